// Socket addresses: heap copies, bounded copies and their order.
#include "sys/socket/sockaddr.h"

#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/socket/domain.h"

namespace {

// Unsigned byte order of n bytes: -1, 0 or +1.
int compare_bytes(const unsigned char *a, const unsigned char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

}  // namespace

extern "C" {

struct sockaddr *sockaddr_alloc(int family, size_t len, int)
{
    // Both header bytes are written below, so even a shorter request gets room for them.
    if (len < 2)
        len = 2;
    // The bound has to come before the cast to the one-byte sa_len, which would otherwise truncate
    // a longer length.
    if (len > SOCK_MAXADDRLEN)
        return nullptr;
    auto *sa = static_cast<struct sockaddr *>(malloc_bsd(len, M_SOCKADDR, M_ZERO));
    if (sa == nullptr)
        return nullptr;
    sa->sa_len = static_cast<uint8_t>(len);
    sa->sa_family = static_cast<uint8_t>(family);
    return sa;
}

int sockaddr_fits(const struct sockaddr *src, size_t size)
{
    return src->sa_len >= 2 && src->sa_len <= size;
}

struct sockaddr *sockaddr_copy(struct sockaddr *dst, size_t size, const struct sockaddr *src)
{
    if (src->sa_len > size)
        panic("%s: source too long, %d < %d bytes", "sockaddr_copy", static_cast<int>(size),
              static_cast<int>(src->sa_len));
    // Only sa_len bytes are written, so whatever dst held beyond them stays as it was.
    std::memcpy(dst, src, src->sa_len);
    return dst;
}

void sockaddr_free(struct sockaddr *sa)
{
    free_bsd(sa, M_SOCKADDR);
}

int sockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return a->sa_family - b->sa_family;
    // The order of the addresses is decided by the family first, then its own comparison if it has
    // one, then its byte window, then all bytes.
    const struct domain *dom = pffinddomain(a->sa_family);
    if (dom != nullptr && dom->dom_sockaddr_cmp != nullptr)
        return dom->dom_sockaddr_cmp(a, b);
    auto *pa = reinterpret_cast<const unsigned char *>(a);
    auto *pb = reinterpret_cast<const unsigned char *>(b);
    size_t la = a->sa_len, lb = b->sa_len;
    size_t m = la < lb ? la : lb;
    // The window is cut to the shorter address, so neither is read past its length; one that ends
    // before the window leaves n at 0.
    if (dom != nullptr && dom->dom_sa_cmplen != 0) {
        size_t off = dom->dom_sa_cmpofs, len = dom->dom_sa_cmplen;
        size_t start = off < m ? off : m;
        size_t n = m - start < len ? m - start : len;
        if (int r = compare_bytes(pa + off, pb + off, n))
            return r;
        size_t end = off + len;
        // Lengths count only up to the end of the window. With offset 4 and length 4, equal bytes
        // and lengths 16 and 28 compare as 8 and 8, hence equal, while 16 and 6 give 8 - 6 = 2.
        return static_cast<int>(la < end ? la : end) - static_cast<int>(lb < end ? lb : end);
    }
    if (int r = compare_bytes(pa, pb, m))
        return r;
    return static_cast<int>(la) - static_cast<int>(lb);
}

}  // extern "C"
