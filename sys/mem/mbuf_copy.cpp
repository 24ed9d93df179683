/*
 * Copies of chains: m_copym shares external storage, m_dup copies it, m_copypacket copies a
 * whole packet with its header and tags.
 */
#include <string.h>

#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/mbuf_internal.h"

namespace {

/* Gives the copy n the packet header of m: travelling flags, header fields and copies of the tags. */
bool dup_pkthdr(struct mbuf *n, struct mbuf *m)
{
    // Storage flags describe n's own buffer, so they are kept from n; the rest of its flags are
    // replaced by m's travelling ones.
    n->m_flags = (n->m_flags & (M_EXT | M_EXT_FLAGS)) | (m->m_flags & M_COPYFLAGS);
    n->m_pkthdr = m->m_pkthdr;
    // The struct copy brought m's tag list along; it is dropped before the tags are duplicated, or
    // both headers would point at one list.
    n->m_pkthdr.tags = nullptr;
    if (!(n->m_flags & M_EXT))
        n->m_data = n->m_pktdat;
    return m_tag_copy_chain(n, m) != 0;
}

} // namespace

namespace mem {

struct mbuf *copym(struct mbuf *m, int off0, int len, int how, bool deep, bool allow_hdr)
{
    if (off0 < 0 || len < 0)
        panic("m_copym: off %d, len %d", off0, len);
    int off = off0;
    bool copyhdr = allow_hdr && off == 0 && (m->m_flags & M_PKTHDR);
    // Leaves off relative to m: with mbufs of 100 and 100 bytes, an off of 150 ends as 50 in the
    // second.
    while (off > 0) {
        if (!m)
            panic("m_copym: m == 0, off %d", off);
        if (off < m->m_len)
            break;
        off -= m->m_len;
        m = m->m_next;
    }

    struct mbuf *top = nullptr, **np = &top;
    while (len > 0) {
        if (!m) {
            if (len != M_COPYALL)
                panic("m_copym: m == 0, len %d [!COPYALL]", len);
            break;
        }
        // n is linked before it is tested or filled, so that a failure at any later step frees it
        // with the rest through top.
        struct mbuf *n = m_get(how, m->m_type);
        *np = n;
        if (!n)
            goto nospace;
        if (copyhdr) {
            if (!dup_pkthdr(n, m))
                goto nospace;
            n->m_pkthdr.len = len == M_COPYALL ? m->m_pkthdr.len - off0 : len;
            copyhdr = false;
        }
        n->m_len = imin(len, m->m_len - off);
        if ((m->m_flags & M_EXT) && !deep) {
            n->m_data = m->m_data + off;
            share_ext(n, m);
        } else {
            if (m->m_flags & M_EXT) {
                m_clget(n, how);
                // Without a cluster the smaller inline area is filled and the loop comes back for
                // the rest: if none can be had, 500 external bytes go as 200 behind the header,
                // 224 and 76.
                n->m_len = imin(n->m_len, (int)m_buf_size(n));
            }
            memcpy(n->m_data, m->m_data + off, (size_t)n->m_len);
        }
        // M_COPYALL stays unchanged as a marker, so that the end of the chain can be told from a
        // request that was too long.
        if (len != M_COPYALL)
            len -= n->m_len;
        off += n->m_len;
        if (off >= m->m_len) {
            m = m->m_next;
            off = 0;
        }
        np = &n->m_next;
    }
    // There is no mbuf here when len is 0 or M_COPYALL starts at the very end; the caller gets
    // null, counted as a failure.
    if (!top)
        count_fail(&MCFail);
    return top;

nospace:
    m_freem(top);
    count_fail(&MCFail);
    return nullptr;
}

} // namespace mem

struct mbuf *m_copym0(struct mbuf *m, int off, int len, int how, int deep)
{
    return mem::copym(m, off, len, how, deep != 0, true);
}

struct mbuf *m_copym(struct mbuf *m, int off, int len, int how)
{
    return mem::copym(m, off, len, how, false, true);
}

struct mbuf *m_dup(struct mbuf *m, int off, int len, int how)
{
    return mem::copym(m, off, len, how, true, true);
}

struct mbuf *m_copypacket(struct mbuf *m, int how)
{
    if (!(m->m_flags & M_PKTHDR))
        return m_copym(m, 0, M_COPYALL, how);
    struct mbuf *top = m_get(how, m->m_type);
    if (!top)
        goto nospace;
    {
        // The block ends n's scope before the label, since a goto may not jump past an
        // initialization into its scope.
        struct mbuf *n = top;
        if (!dup_pkthdr(n, m))
            goto nospace;
        for (;;) {
            n->m_len = m->m_len;
            if (m->m_flags & M_EXT) {
                n->m_data = m->m_data;
                mem::share_ext(n, m);
            } else {
                /* Same place in the inline area, so that room in front stays room in front. */
                n->m_data = m_buf_start(n) + (m->m_data - m_buf_start(m));
                memcpy(n->m_data, m->m_data, (size_t)n->m_len);
            }
            m = m->m_next;
            if (!m)
                break;
            n->m_next = m_get(how, m->m_type);
            n = n->m_next;
            if (!n)
                goto nospace;
        }
    }
    return top;

nospace:
    m_freem(top);
    mem::count_fail(&MCFail);
    return nullptr;
}
