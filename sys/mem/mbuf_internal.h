/*
 * What the mbuf files share among themselves (allocation, chain operations, tags, pull-down).
 */
#ifndef SYS_MEM_MBUF_INTERNAL_H
#define SYS_MEM_MBUF_INTERNAL_H

#include "sys/mem/mbuf.h"

namespace mem {

/*
 * Locked change of a per-type counter of mbstat: any thread may free an mbuf that another
 * allocated.
 */
inline void count_type(int type, int delta)
{
    __atomic_add_fetch(&mbstat.m_mtypes[type & 0xff], (uint32_t)delta, __ATOMIC_RELAXED);
}

/* Locked increment of MCFail, MPFail or MSFail. */
void count_fail(int *counter);

/* Makes n a further holder of m's external storage (n's data pointer is the caller's). */
void share_ext(struct mbuf *n, struct mbuf *m);

/* m_copym0 with control over the copy's packet header (a copy inside a chain has none). */
struct mbuf *copym(struct mbuf *m, int off, int len, int how, bool deep, bool allow_hdr);

/* One past the last byte of the inline area that m's data lives in (m has no external storage). */
inline char *inline_end(struct mbuf *m)
{
    return (m->m_flags & M_PKTHDR) ? m->m_pktdat + MHLEN : m->m_dat + MLEN;
}

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

} // namespace mem

#endif
