/*
 * Reading chains and building them from flat buffers: m_copydata, m_getptr, m_apply,
 * m_move_pkthdr and m_devget.
 */
#include <errno.h>
#include <string.h>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/mbuf_internal.h"

using mem::imin;

// Both walks panic when the chain runs out, so the caller must know that off + len bytes exist and
// that vp has room for len.
void m_copydata(struct mbuf *m, int off, int len, void *vp)
{
    char *cp = (char *)vp;
    if (off < 0 || len < 0)
        panic("m_copydata: off %d, len %d", off, len);
    while (off > 0) {
        if (!m)
            panic("m_copydata: m == NULL, off %d", off);
        if (off < m->m_len)
            break;
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (!m)
            panic("m_copydata: m == NULL, len %d", len);
        int count = imin(m->m_len - off, len);
        memcpy(cp, m->m_data + off, (size_t)count);
        len -= count;
        cp += count;
        off = 0;
        m = m->m_next;
    }
}

// A loc on a boundary belongs to the next mbuf, but the very end of the chain is accepted: with
// mbufs of 100 and 50 bytes, 100 gives the second at 0, 150 the second at 50, and 151 null with
// *off untouched.
struct mbuf *m_getptr(struct mbuf *m, int loc, int *off)
{
    while (m && loc >= 0) {
        if (m->m_len > loc) {
            *off = loc;
            return m;
        }
        loc -= m->m_len;
        if (!m->m_next) {
            if (loc == 0) {
                *off = m->m_len;
                return m;
            }
            return nullptr;
        }
        m = m->m_next;
    }
    return nullptr;
}

/* EINVAL, without calling fn further, when the chain is shorter than off + len. */
int m_apply(struct mbuf *m, int off, int len, int (*fn)(void *arg, void *data, unsigned len), void *arg)
{
    if (off < 0 || len < 0)
        return EINVAL;
    while (off > 0) {
        if (!m)
            return EINVAL;
        if (off < m->m_len)
            break;
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (!m)
            return EINVAL;
        int count = imin(m->m_len - off, len);
        // Empty mbufs are stepped over, so fn is not called with a length of 0. A nonzero result
        // ends the walk; pieces already handed over stay processed.
        if (count > 0) {
            int rval = fn(arg, m->m_data + off, (unsigned)count);
            if (rval)
                return rval;
        }
        len -= count;
        off = 0;
        m = m->m_next;
    }
    return 0;
}

void m_move_pkthdr(struct mbuf *to, struct mbuf *from)
{
    // m_data is about to be pointed at the inline area, which would lose the place of data in
    // external storage.
    if (to->m_flags & M_EXT)
        panic("m_move_pkthdr: destination has external storage");
    to->m_flags = from->m_flags & M_COPYFLAGS;
    to->m_data = to->m_pktdat;
    to->m_pkthdr = from->m_pkthdr;
    // The tag list now hangs on the new header; from goes on as a plain mbuf with its data where
    // they were.
    from->m_flags &= ~M_PKTHDR;
}

/*
 * The source may wrap: with off0 the data starts 4 bytes after buf + off0, runs to the end of
 * the buffer and continues at its start. Copies are cut at the wrap so that nothing past the
 * buffer is read.
 */
struct mbuf *m_devget(char *buf, int totlen, int off0, struct ifnet *ifp,
                      void (*copy)(const void *from, void *to, size_t len))
{
    char *const epkt = buf + totlen;
    char *cp = buf;
    // With totlen 100 and off0 60, the copy takes 36 bytes from buf + 64, then 60 from buf, 96 in
    // all; epkt keeps the full 100 as the wrap point.
    if (off0) {
        cp += off0 + 4;
        totlen -= 4;
    }
    if (totlen <= 0 || cp > epkt)
        return nullptr;
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (!m)
        return nullptr;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = totlen;
    int len = MHLEN;
    struct mbuf *top = nullptr, **mp = &top;
    while (totlen > 0) {
        if (top) {
            m = m_get(M_DONTWAIT, MT_DATA);
            if (!m) {
                m_freem(top);
                return nullptr;
            }
            len = MLEN;
        }
        if (totlen >= MINCLSIZE) {
            m_clget(m, M_DONTWAIT);
            if (!(m->m_flags & M_EXT)) {
                // m is not linked yet, so freeing top alone would leak it.
                m_free(m);
                m_freem(top);
                return nullptr;
            }
            len = mclbytes;
        } else if (!top && totlen + max_linkhdr <= len) {
            // Room for a link header is left only when the whole packet still fits the first mbuf:
            // at a max_linkhdr of 16, up to 184 of the 200 inline bytes.
            m->m_data += max_linkhdr;
            len -= max_linkhdr;
        }
        len = imin(totlen, len);
        m->m_len = len;
        for (char *dst = m->m_data; len > 0;) {
            if (cp == epkt)
                cp = buf;
            int piece = imin(len, (int)(epkt - cp));
            // The callback takes source before destination, the reverse of memcpy.
            if (copy)
                copy(cp, dst, (size_t)piece);
            else
                memcpy(dst, cp, (size_t)piece);
            cp += piece;
            dst += piece;
            len -= piece;
            totlen -= piece;
        }
        if (cp == epkt)
            cp = buf;
        *mp = m;
        mp = &m->m_next;
    }
    return top;
}
