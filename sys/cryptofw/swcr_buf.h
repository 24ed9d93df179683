// The three kinds of buffer a request may carry (mbuf chain, iovecs, flat), read through one
// cursor that hands out contiguous pieces. The software driver's own; no other part includes it.
#ifndef SYS_CRYPTOFW_SWCR_BUF_H
#define SYS_CRYPTOFW_SWCR_BUF_H

#include <cstddef>
#include <cstdint>

#include "plat/kernel.h"

struct mbuf;
struct uio;
struct cryptop;

namespace swcr {

enum class bufkind {
    flat,
    mbuf,
    iov
};

struct crbuf {
    bufkind kind;
    void *buf;
    int64_t len;  // bytes the buffer holds

    // The request's buffer; a flat buffer is crp_ilen bytes long.
    static crbuf of(struct cryptop *crp);
    // A region that lies inside the buffer.
    bool holds(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off <= len && n <= len - off; }
};

// A position in a buffer: the contiguous bytes from there to the end of its piece.
class cursor {
public:
    cursor(const crbuf &b, int64_t off);
    uint8_t *ptr() const { return p_; }
    size_t avail() const { return avail_; }
    // Moves on by n bytes (at most to the buffer's end).
    void advance(size_t n);

private:
    void load();  // p_ and avail_ of the current piece, skipping empty ones

    bufkind kind_;
    struct mbuf *m_ = nullptr;
    const iov_t *iov_ = nullptr;
    int iovleft_ = 0;
    size_t off_ = 0;  // inside the current piece (mbuf, iovec) or the flat buffer
    uint8_t *flat_ = nullptr;
    size_t flatlen_ = 0;
    uint8_t *p_ = nullptr;
    size_t avail_ = 0;
};

// Copies n bytes out of or into the buffer at a region already checked with holds().
void copy_out(const crbuf &b, int64_t off, void *dst, size_t n);
void copy_in(const crbuf &b, int64_t off, const void *src, size_t n);

}  // namespace swcr

#endif
