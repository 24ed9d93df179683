/*
 * Packet tags: a singly linked list on the packet header, newest first. Operations on an mbuf
 * without a packet header find nothing and change nothing.
 */
#include "sys/mem/m_tag.h"

#include <string.h>

#include "sys/mem/malloc.h"

namespace {

// Keeps a packet's tags as a singly linked list whose head lies in the mbuf's packet header. The
// functions that work on a packet's list reach it through one helper, which yields null for an
// mbuf without a header. Each tag is one heap block, head and data together, so a single free
// releases both. A tag belongs to its creator until it is prepended, and again once it is
// unlinked.
struct m_tag **tag_head(struct mbuf *m)
{
    return (m->m_flags & M_PKTHDR) ? &m->m_pkthdr.tags : nullptr;
}

} // namespace

/* A length the 16-bit length field cannot hold is refused rather than stored truncated. */
struct m_tag *m_tag_get(int type, int len, int how)
{
    if (len < 0 || len > M_TAG_MAXLEN)
        return nullptr;
    struct m_tag *t = (struct m_tag *)malloc_bsd(sizeof(struct m_tag) + (size_t)len, M_PACKET_TAGS,
                                                 how == M_WAIT ? 0 : M_NOWAIT);
    if (!t)
        return nullptr;
    // The data bytes stay uninitialised; the caller fills them in.
    t->m_tag_next = nullptr;
    t->m_tag_id = (uint16_t)type;
    t->m_tag_len = (uint16_t)len;
    return t;
}

void m_tag_free(struct m_tag *t)
{
    free_bsd(t, M_PACKET_TAGS);
}

void m_tag_prepend(struct mbuf *m, struct m_tag *t)
{
    struct m_tag **head = tag_head(m);
    if (!head)
        return;
    t->m_tag_next = *head;
    *head = t;
}

void m_tag_unlink(struct mbuf *m, struct m_tag *t)
{
    struct m_tag **head = tag_head(m);
    if (!head)
        return;
    // pp points at the link that leads to the current tag, so the first tag needs no special case.
    // A tag that is not on the list leaves everything unchanged.
    for (struct m_tag **pp = head; *pp; pp = &(*pp)->m_tag_next) {
        if (*pp == t) {
            *pp = t->m_tag_next;
            t->m_tag_next = nullptr;
            return;
        }
    }
}

void m_tag_delete(struct mbuf *m, struct m_tag *t)
{
    // Unlinking comes first because it reads the tag's own link. The tag is freed even if it was
    // not on the list.
    m_tag_unlink(m, t);
    m_tag_free(t);
}

void m_tag_delete_chain(struct mbuf *m, struct m_tag *t)
{
    struct m_tag **head = tag_head(m);
    if (!head)
        return;
    struct m_tag *p = t ? t : *head;
    if (!p)
        return;
    // Frees what follows p, then p itself; tags ahead of p stay. With A, B, C and t = B, C goes
    // first, then B, and A remains.
    while (struct m_tag *q = p->m_tag_next) {
        p->m_tag_next = q->m_tag_next;
        m_tag_free(q);
    }
    m_tag_delete(m, p);
}

void m_tag_delete_nonpersistent(struct mbuf *m)
{
    m_tag_delete_chain(m, nullptr);
}

/* The stored 16-bit type is compared with the full argument: a type above 65535 never matches. */
struct m_tag *m_tag_find(struct mbuf *m, int type, struct m_tag *t)
{
    struct m_tag **head = tag_head(m);
    if (!head)
        return nullptr;
    // The search starts after t, so passing the previous match finds the next one.
    for (struct m_tag *p = t ? t->m_tag_next : *head; p; p = p->m_tag_next)
        if ((int)p->m_tag_id == type)
            return p;
    return nullptr;
}

struct m_tag *m_tag_first(struct mbuf *m)
{
    struct m_tag **head = tag_head(m);
    return head ? *head : nullptr;
}

struct m_tag *m_tag_next(struct mbuf *m, struct m_tag *t)
{
    (void)m;
    return t->m_tag_next;
}

void m_tag_init(struct mbuf *m)
{
    if (struct m_tag **head = tag_head(m))
        *head = nullptr;
}

struct m_tag *m_tag_copy(struct m_tag *t)
{
    struct m_tag *p = m_tag_get(t->m_tag_id, t->m_tag_len, M_DONTWAIT);
    if (!p)
        return nullptr;
    memcpy(m_tag_data(p), m_tag_data(t), t->m_tag_len);
    return p;
}

int m_tag_copy_chain(struct mbuf *to, struct mbuf *from)
{
    struct m_tag **head = tag_head(to);
    if (!head)
        return 0;
    // The old tags of to go first, so from must be a different mbuf.
    m_tag_delete_chain(to, nullptr);
    struct m_tag **tail = head;
    for (struct m_tag *p = m_tag_first(from); p; p = p->m_tag_next) {
        struct m_tag *t = m_tag_copy(p);
        if (!t) {
            m_tag_delete_chain(to, nullptr);
            return 0;
        }
        *tail = t;
        // Appending at the tail keeps the order of from; prepending would reverse it.
        tail = &t->m_tag_next;
    }
    return 1;
}
