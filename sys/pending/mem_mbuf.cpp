// Weak stand-ins for malloc types and mbufs until memory lands; the real ones replace them.
// Without them no cluster can be had (the receive loop takes pulses only), and malloc_bsd is
// the C library's heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/malloc.h"
#include "sys/socket/mbuf.h"

extern "C" {
__attribute__((weak)) int mclbytes = 2048;
__attribute__((weak)) int mbuf_cache_max = 32;
__attribute__((weak)) int pkt_cache_max = 32;
__attribute__((weak)) struct malloc_type M_SOFTINTR[1] = {{0, M_MAGIC, "softintr", {}}};
__attribute__((weak)) struct malloc_type M_INIT[1] = {{0, M_MAGIC, "minit", {}}};

__attribute__((weak)) void *malloc_bsd(size_t size, struct malloc_type *, int flags)
{
    return (flags & M_ZERO) ? std::calloc(1, size) : std::malloc(size);
}
__attribute__((weak)) void free_bsd(void *block, struct malloc_type *) { std::free(block); }

__attribute__((weak)) struct mbuf *m_get_wtp(int, int, struct work_thread *) { return nullptr; }
__attribute__((weak)) struct mbuf *m_getcl_wtp(int, int, int, struct work_thread *) { return nullptr; }
__attribute__((weak)) struct mbuf *m_free_wtp(struct mbuf *, struct work_thread *)
{
    std::fprintf(stderr, "m_free_wtp: mbufs are not there yet\n");
    std::abort();
}
__attribute__((weak)) void m_freem_wtp(struct mbuf *, struct work_thread *)
{
    std::fprintf(stderr, "m_freem_wtp: mbufs are not there yet\n");
    std::abort();
}
}
