/*
 * Writing into chains: m_copyback (in place, growing the chain), m_copyback_cow (never writing
 * shared or read-only storage in place) and m_makewritable (private storage for a range).
 */
#include <errno.h>
#include <string.h>

#include "sys/mem/mbuf.h"
#include "sys/mem/mbuf_internal.h"

using mem::imin;

namespace {

long chain_length(struct mbuf *m)
{
    long total = 0;
    for (; m; m = m->m_next)
        total += m->m_len;
    return total;
}

/*
 * Appends `need` zeroed bytes: first into the last mbuf's writable tail room (an empty plain
 * mbuf gets a cluster first when the need is cluster-sized), then in new mbufs. ENOBUFS when an
 * mbuf could not be had; what was added stays.
 */
int extend_zeroed(struct mbuf *m, long need, int how)
{
    while (m->m_next)
        m = m->m_next;
    if (m->m_len == 0 && !(m->m_flags & M_EXT) && need >= MINCLSIZE)
        m_clget(m, how);
    long room = m_trailingspace(m);
    long n = room < need ? room : need;
    if (n > 0) {
        memset(m->m_data + m->m_len, 0, (size_t)n);
        m->m_len += (int32_t)n;
        need -= n;
    }
    while (need > 0) {
        struct mbuf *mn = m_get(how, m->m_type);
        if (!mn)
            return ENOBUFS;
        if (need >= MINCLSIZE)
            m_clget(mn, how);
        long size = (long)m_buf_size(mn);
        n = size < need ? size : need;
        memset(mn->m_data, 0, (size_t)n);
        mn->m_len = (int32_t)n;
        need -= n;
        m->m_next = mn;
        m = mn;
    }
    return 0;
}

/*
 * Puts private storage in place of the first `want` bytes of the chain at *mp (which start at
 * an mbuf's start): one new mbuf of as many bytes as it holds, filled from the old bytes when
 * preserving and from *cpp when copying. The replaced mbufs are trimmed or freed.
 */
int replace_front(struct mbuf **mp, int want, const char **cpp, int flags, int how, int *eaten)
{
    struct mbuf *m = *mp;
    struct mbuf *n;
    int room;
    if (m->m_flags & M_PKTHDR) {
        n = m_get(how, m->m_type);
        if (!n)
            return ENOBUFS;
        m_move_pkthdr(n, m);
        room = MHLEN;
    } else if (want >= MINCLSIZE) {
        n = m_getcl(how, m->m_type, 0);
        if (!n)
            return ENOBUFS;
        room = mclbytes;
    } else {
        n = m_get(how, m->m_type);
        if (!n)
            return ENOBUFS;
        room = MLEN;
    }
    int eat = imin(room, want);
    if (flags & M_COPYBACK0_PRESERVE)
        m_copydata(m, 0, eat, n->m_data);
    if (flags & M_COPYBACK0_COPYBACK) {
        memcpy(n->m_data, *cpp, (size_t)eat);
        *cpp += eat;
    }
    n->m_len = eat;
    for (int e = eat; e > 0;) {
        if (m->m_len <= e) {
            e -= m->m_len;
            m = m_free(m);
        } else {
            m->m_data += e;
            m->m_len -= e;
            e = 0;
        }
    }
    n->m_next = m;
    *mp = n;
    *eaten = eat;
    return 0;
}

} // namespace

int m_copyback0(struct mbuf **mp0, int off, int len, const void *vp, int flags, int how)
{
    if (!mp0 || !*mp0 || off < 0 || len < 0)
        return EINVAL;
    const char *cp = (const char *)vp;
    int error = 0;
    long end = (long)off + len;
    long total = chain_length(*mp0);
    if (end > total && (flags & M_COPYBACK0_EXTEND)) {
        error = extend_zeroed(*mp0, end - total, how);
        total = chain_length(*mp0);
    }
    long reached = end < total ? end : total;
    int remaining = off < reached ? (int)(reached - off) : 0;

    struct mbuf **mp = mp0;
    struct mbuf *m = *mp;
    int moff = off;
    while (remaining > 0) {
        while (m && moff >= m->m_len) {
            moff -= m->m_len;
            mp = &m->m_next;
            m = m->m_next;
        }
        if (!m)
            break;
        if (!(flags & M_COPYBACK0_COW) || m_writable(m)) {
            int n = imin(m->m_len - moff, remaining);
            if (flags & M_COPYBACK0_COPYBACK) {
                memcpy(m->m_data + moff, cp, (size_t)n);
                cp += n;
            }
            remaining -= n;
            moff += n;
            continue;
        }
        if (moff > 0) {
            /* The range starts inside shared storage: cut there, so that the front stays shared. */
            struct mbuf *tail = m_split0(m, moff, how, 0);
            if (!tail) {
                error = ENOBUFS;
                break;
            }
            m->m_next = tail;
            mp = &m->m_next;
            m = tail;
            moff = 0;
        }
        int eaten = 0;
        error = replace_front(mp, remaining, &cp, flags, how, &eaten);
        if (error)
            break;
        remaining -= eaten;
        mp = &(*mp)->m_next;
        m = *mp;
    }

    struct mbuf *head = *mp0;
    if ((head->m_flags & M_PKTHDR) && head->m_pkthdr.len < reached)
        head->m_pkthdr.len = (int32_t)reached;
    return error;
}

/* In place and growing the chain; a chain that could not grow loses the part past its end. */
void m_copyback(struct mbuf *m, int off, int len, const void *buf)
{
    if (!m)
        return;
    if (m_copyback0(&m, off, len, buf, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0)
        mem::count_fail(&MCFail);
}

struct mbuf *m_copyback_cow(struct mbuf *m, int off, int len, const void *buf, int how)
{
    if (!m)
        return nullptr;
    if (m_copyback0(&m, off, len, buf, M_COPYBACK0_COPYBACK | M_COPYBACK0_COW, how) != 0) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

int m_makewritable(struct mbuf **mp, int off, int len, int how)
{
    return m_copyback0(mp, off, len, nullptr, M_COPYBACK0_PRESERVE | M_COPYBACK0_COW, how);
}
