/*
 * m_pulldown: makes len bytes at packet offset off contiguous in one mbuf, moving as little as
 * it can, for header parsers that walk a chain. Every failure frees the whole chain. The
 * packet's bytes and its header length stay what they were; only their placement changes.
 */
#include <string.h>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/mbuf_internal.h"

namespace {

struct mbuf *fail(struct mbuf *m)
{
    m_freem(m);
    return nullptr;
}

int chain_bytes(struct mbuf *m)
{
    long total = 0;
    for (; m; m = m->m_next)
        total += m->m_len;
    return total > 0x7fffffff ? 0x7fffffff : (int)total;
}

} // namespace

struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp)
{
    if (!m)
        panic("m == NULL in m_pulldown()");
    if (len > mclbytes || len < 0 || off < 0)
        return fail(m);

    struct mbuf *n = m;
    while (n && off > 0) {
        if (n->m_len > off)
            break;
        off -= n->m_len;
        n = n->m_next;
    }
    while (n && n->m_len == 0)
        n = n->m_next;
    if (!n)
        return fail(m);

    bool shared = (n->m_flags & M_EXT) && !m_writable(n);
    bool in_place_ok = (off == 0 || offp) && !shared;

    if (in_place_ok && len <= n->m_len - off) {
        if (offp)
            *offp = off;
        return n;
    }

    if (len <= n->m_len - off) {
        /*
         * The range lies in n but cannot be used there: n's bytes from off on go to private
         * storage linked after n. The copy carries no packet header, even when n has one: a
         * chain has a single header and a single tag list.
         */
        struct mbuf *o = mem::copym(n, off, n->m_len - off, M_DONTWAIT, true, false);
        if (!o)
            return fail(m);
        if (o->m_len < len) {
            m_freem(o);
            return fail(m);
        }
        struct mbuf *last = o;
        while (last->m_next)
            last = last->m_next;
        n->m_len = off;
        last->m_next = n->m_next;
        n->m_next = o;
        if (offp)
            *offp = 0;
        return o;
    }

    int hlen = n->m_len - off;
    int tlen = len - hlen;
    if (chain_bytes(n->m_next) < tlen)
        return fail(m);

    if (in_place_ok && m_trailingspace(n) >= tlen) {
        m_copydata(n->m_next, 0, tlen, n->m_data + n->m_len);
        n->m_len += tlen;
        m_adj(n->m_next, tlen);
        if (offp)
            *offp = off;
        return n;
    }

    struct mbuf *next = n->m_next;
    if (in_place_ok && m_leadingspace(next) >= hlen && next->m_len >= tlen) {
        next->m_data -= hlen;
        next->m_len += hlen;
        memcpy(next->m_data, n->m_data + off, (size_t)hlen);
        n->m_len -= hlen;
        if (offp)
            *offp = 0;
        return next;
    }

    struct mbuf *o = m_get(M_DONTWAIT, m->m_type);
    if (!o)
        return fail(m);
    if (len > MLEN) {
        m_clget(o, M_DONTWAIT);
        if (!(o->m_flags & M_EXT)) {
            m_free(o);
            return fail(m);
        }
    }
    o->m_len = hlen;
    memcpy(o->m_data, n->m_data + off, (size_t)hlen);
    n->m_len -= hlen;
    m_copydata(n->m_next, 0, tlen, o->m_data + o->m_len);
    o->m_len += tlen;
    m_adj(n->m_next, tlen);
    o->m_next = n->m_next;
    n->m_next = o;
    if (offp)
        *offp = 0;
    return o;
}
