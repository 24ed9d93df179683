// Copies between I/O vectors and flat buffers, and the layer's counters.
#include <cstring>
#include <emmintrin.h>

#include "core.h"

namespace plat::ipc {

Stats &stats()
{
    static Stats s;
    return s;
}

int clamp_priority(int prio) { return prio < 0 ? 0 : prio > 255 ? 255 : prio; }

ssize_t iov_total(const iov_t *iov, int parts)
{
    if (parts < 0 || parts > kMaxIov || (parts > 0 && !iov))
        return -EINVAL;
    size_t total = 0;
    for (int i = 0; i < parts; ++i) {
        if (__builtin_add_overflow(total, iov[i].iov_len, &total) || total > size_t(SSIZE_MAX))
            return -EINVAL;
    }
    return ssize_t(total);
}

namespace {

// Walks a vector from a byte offset.
struct Cursor {
    const iov_t *iov;
    int parts;
    int i = 0;
    size_t off = 0;  // within iov[i]
    Cursor(const iov_t *v, int n, size_t skip) : iov(v), parts(n)
    {
        while (i < parts && skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            ++i;
        }
        off = skip;
    }
    // The next contiguous piece of at most max bytes; len 0 at the end.
    std::pair<uint8_t *, size_t> next(size_t max)
    {
        while (i < parts && off >= iov[i].iov_len) {
            ++i;
            off = 0;
        }
        if (i >= parts || max == 0)
            return {nullptr, 0};
        size_t n = iov[i].iov_len - off;
        if (n > max)
            n = max;
        uint8_t *p = static_cast<uint8_t *>(iov[i].iov_base) + off;
        off += n;
        return {p, n};
    }
};

}  // namespace

size_t iov_scatter(const iov_t *iov, int parts, size_t skip, const void *src, size_t n)
{
    Cursor c(iov, parts, skip);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    size_t done = 0;
    while (done < n) {
        auto [p, len] = c.next(n - done);
        if (!len)
            break;
        memcpy(p, s + done, len);
        done += len;
    }
    return done;
}

size_t iov_gather(const iov_t *iov, int parts, size_t skip, void *dst, size_t n)
{
    Cursor c(iov, parts, skip);
    uint8_t *d = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n) {
        auto [p, len] = c.next(n - done);
        if (!len)
            break;
        memcpy(d + done, p, len);
        done += len;
    }
    return done;
}

namespace {

// Copies into memory another process reads next. Plain stores first take each line away
// from the reader's cache (which still holds it from the last exchange); streaming stores
// write around the caches, but then the reader reads every line back from memory. Where the
// copy fits the caches (a 64 KiB write through a local socket: into the region, into the
// stack's buffers, out to the reader's region and its own buffer), plain stores leave each
// line where the next copy finds it and win end to end; past a size no cache keeps anyway,
// streaming stores win.
constexpr size_t kStreamAbove = 1u << 20;

void copy_streaming(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t head = (16 - (uintptr_t(dst) & 15)) & 15;
    if (head > n)
        head = n;
    memcpy(dst, src, head);
    dst += head, src += head, n -= head;
    for (; n >= 64; dst += 64, src += 64, n -= 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 48), d);
    }
    memcpy(dst, src, n);
}

}  // namespace

size_t iov_gather_shared(const iov_t *iov, int parts, void *dst, size_t n)
{
    if (n < kStreamAbove)
        return iov_gather(iov, parts, 0, dst, n);
    Cursor c(iov, parts, 0);
    uint8_t *d = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n) {
        auto [p, len] = c.next(n - done);
        if (!len)
            break;
        copy_streaming(d + done, p, len);
        done += len;
    }
    // Streaming stores are not ordered with later stores: the state that publishes the data
    // must not overtake them.
    _mm_sfence();
    return done;
}

size_t iov_copy(const iov_t *dst, int dparts, size_t dskip, const iov_t *src, int sparts, size_t sskip,
                size_t n)
{
    Cursor d(dst, dparts, dskip);
    Cursor s(src, sparts, sskip);
    size_t done = 0;
    std::pair<uint8_t *, size_t> dp{nullptr, 0}, sp{nullptr, 0};
    while (done < n) {
        if (!dp.second && !(dp = d.next(n - done)).second)
            break;
        if (!sp.second && !(sp = s.next(n - done)).second)
            break;
        size_t len = dp.second < sp.second ? dp.second : sp.second;
        memmove(dp.first, sp.first, len);
        dp.first += len;
        dp.second -= len;
        sp.first += len;
        sp.second -= len;
        done += len;
    }
    return done;
}

}  // namespace plat::ipc
