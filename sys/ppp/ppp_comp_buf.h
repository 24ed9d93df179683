/*
 * What the compressors share about packet buffers: an output chain that grows by buffers as
 * bytes are written (remembering when a buffer could not be had), and byte readers over an
 * input chain. Used by the compressors only.
 */
#ifndef SYS_PPP_PPP_COMP_BUF_H
#define SYS_PPP_PPP_COMP_BUF_H

#include <stddef.h>
#include <stdint.h>

struct mbuf;

namespace ppp_comp {

// Data bytes of a plain buffer and a header buffer.
constexpr int kPlainRoom = 224;
constexpr int kHeaderRoom = 200;

/*
 * An output chain: the first buffer is a packet-header buffer (with a cluster when `first`
 * bytes would not fit inline) whose data begins `skip` bytes in; later buffers get clusters
 * when more than kPlainRoom bytes may follow. Once a buffer cannot be had, writing stops and
 * `short_` stays set; counting goes on.
 */
class OutChain {
public:
    OutChain(int first, int skip);
    ~OutChain();
    OutChain(const OutChain &) = delete;
    OutChain &operator=(const OutChain &) = delete;

    bool have() const { return head_ != nullptr; }
    bool short_of_buffers() const { return short_; }
    // Writes bytes; `more` is how many may still follow (it chooses the next buffer's size).
    void put(const uint8_t *p, size_t n, size_t more);
    void put_byte(uint8_t b, size_t more) { put(&b, 1, more); }
    // Room left in the current buffer, and a pointer there (for engines that write in place).
    size_t room() const;
    uint8_t *cursor();
    void advance(size_t n);
    // Adds a buffer for `more` bytes to come; false when none can be had.
    bool grow(size_t more);
    size_t written() const { return total_; }
    // Hands the chain over (packet length set), or frees it.
    struct mbuf *take();
    void discard();
    // The header buffer, for copying packet-header fields into it.
    struct mbuf *head() { return head_; }

private:
    struct mbuf *head_ = nullptr;
    struct mbuf *tail_ = nullptr;
    size_t total_ = 0;
    bool short_ = false;
};

// Reads a chain byte by byte from an offset.
class InChain {
public:
    InChain(struct mbuf *m, size_t off);
    // The next byte; false at the end.
    bool get(uint8_t *b);
    // The rest of the current buffer as one run (advancing past it); false at the end.
    bool run(const uint8_t **p, size_t *n);
    // Whether nothing but empty buffers is left.
    bool at_end();

private:
    void skip_empty();
    struct mbuf *m_;
    size_t off_;
};

// Total bytes of a chain.
size_t chain_length(struct mbuf *m);
// Copies up to n bytes from offset off of a chain into out; returns how many could be.
size_t chain_copy(struct mbuf *m, size_t off, uint8_t *out, size_t n);

}  // namespace ppp_comp

#endif
