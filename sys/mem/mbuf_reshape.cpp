/*
 * Operations that change the shape of a chain: m_split, m_pullup, m_copyup, m_prepend, m_cat
 * and m_adj.
 */
#include <limits.h>
#include <string.h>

#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/mbuf_internal.h"

using mem::imax;
using mem::imin;

struct mbuf *m_split0(struct mbuf *m0, int len0, int how, int copyhdr)
{
    if (len0 < 0)
        return nullptr;
    struct mbuf *m = m0;
    int len = len0;
    for (; m && len > m->m_len; m = m->m_next)
        len -= m->m_len;
    if (!m)
        return nullptr;
    int remain = m->m_len - len;
    struct mbuf *n;
    if (copyhdr && (m0->m_flags & M_PKTHDR)) {
        n = m_gethdr(how, m0->m_type);
        if (!n)
            return nullptr;
        n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
        n->m_pkthdr.len = m0->m_pkthdr.len - len0;
        int32_t olen = m0->m_pkthdr.len;
        m0->m_pkthdr.len = len0;
        if (!(m->m_flags & M_EXT) && remain > MHLEN) {
            /* The tail does not fit the header mbuf: it follows it in a plain mbuf of its own. */
            MH_ALIGN(n, 0);
            n->m_len = 0;
            n->m_next = m_split0(m, len, how, 0);
            if (!n->m_next) {
                m_free(n);
                m0->m_pkthdr.len = olen;
                return nullptr;
            }
            return n;
        }
        if (!(m->m_flags & M_EXT))
            MH_ALIGN(n, remain);
    } else if (remain == 0) {
        n = m->m_next;
        m->m_next = nullptr;
        return n;
    } else {
        n = m_get(how, m->m_type);
        if (!n)
            return nullptr;
        if (!(m->m_flags & M_EXT))
            M_ALIGN(n, remain);
    }
    if (m->m_flags & M_EXT) {
        n->m_data = m->m_data + len;
        mem::share_ext(n, m);
    } else {
        memcpy(n->m_data, m->m_data + len, (size_t)remain);
    }
    n->m_len = remain;
    m->m_len = len;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    return n;
}

struct mbuf *m_split(struct mbuf *m, int len0, int how)
{
    return m_split0(m, len0, how, 1);
}

namespace {

/*
 * Moves up to len bytes from the chain n into m's inline area behind its data, at least
 * max_protohdr at a time while room lasts; emptied source mbufs are freed. Returns the rest
 * of the chain and the bytes still missing.
 */
struct mbuf *gather(struct mbuf *m, struct mbuf *n, int *lenp)
{
    int len = *lenp;
    int space = (int)(mem::inline_end(m) - (m->m_data + m->m_len));
    do {
        int count = imin(imin(imax(len, max_protohdr), space), n->m_len);
        memcpy(m->m_data + m->m_len, n->m_data, (size_t)count);
        len -= count;
        m->m_len += count;
        n->m_len -= count;
        space -= count;
        if (n->m_len)
            n->m_data += count;
        else
            n = m_free(n);
    } while (len > 0 && n);
    *lenp = len;
    return n;
}

} // namespace

struct mbuf *m_pullup(struct mbuf *n, int len)
{
    /* Whatever its storage, a first mbuf that already holds len bytes needs nothing. */
    if (n->m_len >= len)
        return n;
    struct mbuf *m;
    if (!(n->m_flags & M_EXT) && n->m_data + len <= mem::inline_end(n) && n->m_next) {
        m = n;
        n = n->m_next;
        len -= m->m_len;
    } else {
        if (len > MHLEN)
            goto bad;
        m = m_get(M_DONTWAIT, n->m_type);
        if (!m)
            goto bad;
        m->m_len = 0;
        if (n->m_flags & M_PKTHDR)
            m_move_pkthdr(m, n);
    }
    n = gather(m, n, &len);
    if (len > 0) {
        m_free(m);
        goto bad;
    }
    m->m_next = n;
    return m;

bad:
    m_freem(n);
    mem::count_fail(&MPFail);
    return nullptr;
}

struct mbuf *m_copyup(struct mbuf *n, int len, int dstoff)
{
    struct mbuf *m;
    if (dstoff < 0 || len > MHLEN - dstoff)
        goto bad;
    m = m_get(M_DONTWAIT, n->m_type);
    if (!m)
        goto bad;
    m->m_len = 0;
    if (n->m_flags & M_PKTHDR)
        m_move_pkthdr(m, n);
    m->m_data += dstoff;
    n = gather(m, n, &len);
    if (len > 0) {
        m_free(m);
        goto bad;
    }
    m->m_next = n;
    return m;

bad:
    m_freem(n);
    mem::count_fail(&MSFail);
    return nullptr;
}

/*
 * A length above what the new mbuf holds inline (200 with a header, 224 without) is refused
 * like a failed allocation: the chain is freed and none returned.
 */
struct mbuf *m_prepend(struct mbuf *m, int len, int how)
{
    int room = (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
    if (len < 0 || len > room) {
        m_freem(m);
        return nullptr;
    }
    struct mbuf *mn = m_get(how, m->m_type);
    if (!mn) {
        m_freem(m);
        return nullptr;
    }
    if (m->m_flags & M_PKTHDR)
        m_move_pkthdr(mn, m);
    mn->m_next = m;
    if (len < MHLEN)
        mn->m_data = m_buf_start(mn) + ((MHLEN - len) & ~3);
    mn->m_len = len;
    return mn;
}

void m_cat(struct mbuf *m, struct mbuf *n)
{
    while (m->m_next)
        m = m->m_next;
    while (n) {
        if (!m_writable(m) || m_trailingspace(m) < n->m_len) {
            m->m_next = n;
            return;
        }
        memcpy(m->m_data + m->m_len, n->m_data, (size_t)n->m_len);
        m->m_len += n->m_len;
        n = m_free(n);
    }
}

void m_adj(struct mbuf *mp, int req_len)
{
    if (!mp)
        return;
    struct mbuf *m;
    if (req_len >= 0) {
        int len = req_len;
        m = mp;
        while (m && len > 0) {
            if (m->m_len <= len) {
                len -= m->m_len;
                m->m_len = 0;
                m = m->m_next;
            } else {
                m->m_len -= len;
                m->m_data += len;
                len = 0;
            }
        }
        if (mp->m_flags & M_PKTHDR)
            mp->m_pkthdr.len -= req_len - len;
        return;
    }

    int len = req_len == INT_MIN ? INT_MAX : -req_len;
    long count = 0;
    for (m = mp;; m = m->m_next) {
        count += m->m_len;
        if (!m->m_next)
            break;
    }
    if (m->m_len >= len) {
        m->m_len -= len;
        if (mp->m_flags & M_PKTHDR)
            mp->m_pkthdr.len -= len;
        return;
    }
    count -= len;
    if (count < 0)
        count = 0;
    if (mp->m_flags & M_PKTHDR)
        mp->m_pkthdr.len = (int32_t)count;
    for (m = mp; m; m = m->m_next) {
        if (m->m_len >= count) {
            m->m_len = (int32_t)count;
            break;
        }
        count -= m->m_len;
    }
    if (m)
        while ((m = m->m_next))
            m->m_len = 0;
}
