// Raw deflate glue: one zlib stream over the whole input with partial flushes, the output
// collected in a list of buffers of the input's length and copied once into the result.
#include "sys/cryptofw/deflate.h"

#include <cstring>
#include <zlib.h>

#include "sys/mem/malloc.h"
#include "sys/sysctl/nlist.h"

extern "C" {

int window_deflate = -12;
int window_inflate = -15;
struct deflate_stats deflate_stats;

}  // extern "C"

// Settable as name=value start options; the names match over their first 11 characters.
NLIST_EXPORT_AS(window_defl, window_deflate);
NLIST_EXPORT_AS(window_infl, window_inflate);

namespace {

struct deflate_buf {
    uint8_t *out;
    uint32_t size;
    int flag;  // in use
};

// The output buffers of one stream, and the stream itself.
class deflate_run {
public:
    explicit deflate_run(int decomp) : decomp_(decomp) {}
    ~deflate_run()
    {
        if (started_)
            (void)(decomp_ ? inflateEnd(&zs_) : deflateEnd(&zs_));
        for (uint32_t i = 0; i < used_; i++)
            free_bsd(bufs_[i].out, M_CRYPTO_DATA);
        free_bsd(bufs_, M_CRYPTO_DATA);
    }
    deflate_run(const deflate_run &) = delete;
    deflate_run &operator=(const deflate_run &) = delete;

    uint32_t run(const uint8_t *data, uint32_t size, uint8_t **out);
    uint32_t run_deflate(uint32_t size, uint8_t **out);
    bool oversize() const { return oversize_; }

private:
    bool start(const uint8_t *data, uint32_t size);
    bool add_buffer(uint32_t len);
    uint32_t collect(uint8_t **out);

    int decomp_;
    z_stream zs_{};
    bool started_ = false;
    deflate_buf *bufs_ = nullptr;
    uint32_t nbufs_ = 0;       // entries of the list
    uint32_t used_ = 0;        // buffers made
    uint64_t total_room_ = 0;  // bytes of all buffers made
    bool oversize_ = false;
};

bool deflate_run::add_buffer(uint32_t len)
{
    if (total_room_ >= DEFLATE_MAX_OUTPUT + 1ull) {
        oversize_ = true;
        return false;
    }
    // The output may reach one byte past the limit, so that a stream that overflows is seen.
    uint64_t left = DEFLATE_MAX_OUTPUT + 1ull - total_room_;
    if (len > left)
        len = static_cast<uint32_t>(left);
    if (used_ == nbufs_) {
        auto *grown = static_cast<deflate_buf *>(
            realloc_bsd(bufs_, sizeof(deflate_buf) * (nbufs_ + ZBUF), M_CRYPTO_DATA, M_ZERO));
        if (grown == nullptr)
            return false;
        bufs_ = grown;
        nbufs_ += ZBUF;
    }
    auto *p = static_cast<uint8_t *>(malloc_bsd(len, M_CRYPTO_DATA, 0));
    if (p == nullptr)
        return false;
    bufs_[used_] = {p, len, 1};
    used_++;
    total_room_ += len;
    zs_.next_out = p;
    zs_.avail_out = len;
    return true;
}

bool deflate_run::start(const uint8_t *data, uint32_t size)
{
    bufs_ = static_cast<deflate_buf *>(malloc_bsd(sizeof(deflate_buf) * ZBUF, M_CRYPTO_DATA, M_ZERO));
    if (bufs_ == nullptr)
        return false;
    nbufs_ = ZBUF;
    zs_.zalloc = ocf_zalloc;
    zs_.zfree = ocf_zfree;
    zs_.opaque = nullptr;
    zs_.next_in = const_cast<Bytef *>(data);
    zs_.avail_in = size;
    uint64_t first = decomp_ ? 4ull * size : size;
    if (!add_buffer(static_cast<uint32_t>(first < DEFLATE_MAX_OUTPUT + 1ull ? first : DEFLATE_MAX_OUTPUT + 1ull)))
        return false;
    int err = decomp_ ? inflateInit2(&zs_, window_inflate)
                      : deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_deflate, 8, Z_DEFAULT_STRATEGY);
    if (err != Z_OK)
        return false;
    started_ = true;
    return true;
}

uint32_t deflate_run::collect(uint8_t **out)
{
    uint32_t total = static_cast<uint32_t>(zs_.total_out);
    // An empty result is a failure to the callers, who then free nothing: allocate none for it.
    if (total == 0)
        return 0;
    auto *result = static_cast<uint8_t *>(malloc_bsd(total, M_CRYPTO_DATA, 0));
    if (result == nullptr)
        return 0;
    uint32_t at = 0;
    for (uint32_t i = 0; i < used_ && at < total; i++) {
        uint32_t n = total - at < bufs_[i].size ? total - at : bufs_[i].size;
        std::memcpy(result + at, bufs_[i].out, n);
        at += n;
    }
    *out = result;
    return total;
}

// Each payload is a deflate stream of its own that ends with its final block (RFC 2394), so
// that any inflater takes it whole.
uint32_t deflate_run::run_deflate(uint32_t size, uint8_t **out)
{
    for (;;) {
        int err = deflate(&zs_, Z_FINISH);
        if (err == Z_STREAM_END)
            break;
        if (err != Z_OK && err != Z_BUF_ERROR)
            return 0;
        if (zs_.avail_out != 0 || !add_buffer(size))
            return 0;
    }
    if (zs_.total_out > DEFLATE_MAX_OUTPUT) {
        oversize_ = true;
        return 0;
    }
    return collect(out);
}

uint32_t deflate_run::run(const uint8_t *data, uint32_t size, uint8_t **out)
{
    *out = nullptr;
    if (size == 0 || !start(data, size))
        return 0;
    if (!decomp_)
        return run_deflate(size, out);
    for (;;) {
        int err = inflate(&zs_, Z_PARTIAL_FLUSH);
        // No progress with all input taken: the output ended exactly at a buffer's end.
        if (err == Z_BUF_ERROR && zs_.avail_in == 0)
            break;
        if (err != Z_OK && err != Z_STREAM_END)
            return 0;
        if (zs_.avail_in == 0 && zs_.avail_out != 0)
            break;
        if (zs_.avail_out == 0) {
            if (!add_buffer(size))
                return 0;
        } else {
            return 0;  // input left and room left: the stream cannot go on
        }
    }
    if (zs_.total_out > DEFLATE_MAX_OUTPUT) {
        oversize_ = true;
        return 0;
    }
    return collect(out);
}

}  // namespace

extern "C" {

uint32_t deflate_global(const uint8_t *data, uint32_t size, int decomp, uint8_t **out)
{
    deflate_run r(decomp);
    uint32_t n = r.run(data, size, out);
    if (n != 0)
        (decomp ? deflate_stats.ds_decompress : deflate_stats.ds_compress)++;
    else
        (r.oversize() ? deflate_stats.ds_oversize : deflate_stats.ds_failed)++;
    return n;
}

uint32_t deflate_compress(const uint8_t *data, uint32_t size, uint8_t **out)
{
    return deflate_global(data, size, 0, out);
}

uint32_t deflate_decompress(const uint8_t *data, uint32_t size, uint8_t **out)
{
    return deflate_global(data, size, 1, out);
}

void *ocf_zalloc(void *, unsigned items, unsigned size)
{
    if (size != 0 && items > SIZE_MAX / size)
        return nullptr;
    return malloc_bsd(static_cast<size_t>(items) * size, M_CRYPTO_DATA, 0);
}

void ocf_zfree(void *, void *addr)
{
    free_bsd(addr, M_CRYPTO_DATA);
}

}  // extern "C"
