// Header insertion and removal in packet buffers: room opened after the IP header for AH,
// ESP, IPComp or a NAT-traversal UDP header, a header taken out after processing, padding and
// authentication data appended, and a chain made writable before a transform changes it (its
// clusters may be shared with a socket's retransmission queue or a capture copy). Each counts
// its effort in newipsecstat.
#include <cerrno>
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

namespace {

bool writable_cluster(struct mbuf *m)
{
    return (m->m_flags & M_EXT) && (m->m_flags & M_EXT_CLUSTER) && m_writable(m);
}

// Room behind the data that may be written: an internal mbuf's to the end of its record, a
// writable cluster's to the end of the cluster, none in any other storage.
long trailing(struct mbuf *m)
{
    if (!(m->m_flags & M_EXT) || writable_cluster(m))
        return m_trailingspace(m);
    return 0;
}

// A copy of len bytes as a new chain of the given type: internal mbufs while what is left fits
// one, clusters otherwise. Its last link in *lastp; none (nothing left behind) without memory.
struct mbuf *copy_tail(const char *src, int len, int type, struct mbuf **lastp, int *count)
{
    struct mbuf *head = nullptr, **np = &head, *last = nullptr;
    while (len > 0) {
        struct mbuf *n;
        int room;
        if (len <= MHLEN) {
            n = m_get(M_DONTWAIT, type);
            room = MHLEN;
        } else {
            n = m_getcl(M_DONTWAIT, type, 0);
            room = mclbytes;
        }
        if (n == nullptr) {
            m_freem(head);
            return nullptr;
        }
        int cc = len < room ? len : room;
        std::memcpy(mtod(n, char *), src, static_cast<size_t>(cc));
        n->m_len = cc;
        src += cc;
        len -= cc;
        *np = last = n;
        np = &n->m_next;
        ++*count;
    }
    *lastp = last;
    return head;
}

// Appends m's data behind prev's when it fits prev's writable room.
bool coalesce_into(struct mbuf *prev, struct mbuf *m)
{
    if (prev == nullptr || !(prev->m_flags & M_EXT) || m->m_len > trailing(prev))
        return false;
    std::memcpy(mtod(prev, char *) + prev->m_len, mtod(m, char *), static_cast<size_t>(m->m_len));
    prev->m_len += m->m_len;
    prev->m_next = m->m_next;
    m->m_next = nullptr;
    m_free(m);
    return true;
}

// m's data copied into new clusters of its own (the packet header moved along): the first and
// last of them, or false when memory runs out (the caller then frees the chain; a header that
// had moved went with the copies).
bool copy_to_clusters(struct mbuf *m, struct mbuf **firstp, struct mbuf **lastp)
{
    struct mbuf *first;
    if (m->m_flags & M_PKTHDR) {
        first = m_gethdr(M_DONTWAIT, m->m_type);
        if (first == nullptr)
            return false;
        m_move_pkthdr(first, m);
        m_clget(first, M_DONTWAIT);
        if (!(first->m_flags & M_EXT)) {
            m_free(first);
            return false;
        }
    } else {
        first = m_getcl(M_DONTWAIT, m->m_type, 0);
        if (first == nullptr)
            return false;
    }
    struct mbuf *n = first;
    int off = 0;
    for (int left = m->m_len;;) {
        int cc = left < mclbytes ? left : mclbytes;
        std::memcpy(mtod(n, char *), mtod(m, char *) + off, static_cast<size_t>(cc));
        n->m_len = cc;
        newipsecstat[IPSEC_STAT_CLCOPIED]++;
        off += cc;
        left -= cc;
        if (left == 0)
            break;
        n->m_next = m_getcl(M_DONTWAIT, m->m_type, 0);
        if (n->m_next == nullptr) {
            m_freem(first);
            return false;
        }
        n = n->m_next;
    }
    *firstp = first;
    *lastp = n;
    return true;
}

}  // namespace

extern "C" {

struct mbuf *m_makespace(struct mbuf *m0, int skip, int hlen, int *off)
{
    struct mbuf *m = m0;
    for (; m != nullptr && skip > m->m_len; m = m->m_next)
        skip -= m->m_len;
    if (m == nullptr || hlen < 0)
        return nullptr;
    int remain = m->m_len - skip;
    if (hlen > trailing(m)) {
        // The bytes behind the offset move to a chain of their own.
        int inserted = 0;
        struct mbuf *tail = nullptr;
        struct mbuf *copy = copy_tail(mtod(m, char *) + skip, remain, m->m_type, &tail, &inserted);
        if (remain > 0 && copy == nullptr)
            return nullptr;
        if (hlen <= trailing(m) + remain) {
            m->m_len = skip + hlen;
            *off = skip;
            if (copy != nullptr) {
                tail->m_next = m->m_next;
                m->m_next = copy;
            }
        } else {
            struct mbuf *room = m_get(M_DONTWAIT, m->m_type);
            if (room == nullptr || hlen > MLEN) {
                m_free(room);
                m_freem(copy);
                return nullptr;
            }
            inserted++;
            room->m_len = hlen;
            if (copy != nullptr) {
                tail->m_next = m->m_next;
                room->m_next = copy;
            } else {
                room->m_next = m->m_next;
            }
            m->m_len = skip;
            m->m_next = room;
            m = room;
            *off = 0;
        }
        newipsecstat[IPSEC_STAT_MBINSERTED] += static_cast<uint64_t>(inserted);
    } else {
        char *at = mtod(m, char *) + skip;
        std::memmove(at + hlen, at, static_cast<size_t>(remain));
        m->m_len += hlen;
        *off = skip;
    }
    m0->m_pkthdr.len += hlen;
    return m;
}

int m_striphdr(struct mbuf *m, int skip, int hlen)
{
    int roff;
    struct mbuf *m1 = m_getptr(m, skip, &roff);
    if (m1 == nullptr || hlen < 0 || skip + hlen > m->m_pkthdr.len)
        return EINVAL;
    if (roff == 0) {
        newipsecstat[IPSEC_STAT_INPUT_FRONT]++;
        m_adj(m1, hlen);
        if (!(m1->m_flags & M_PKTHDR))
            m->m_pkthdr.len -= hlen;
    } else if (roff + hlen >= m1->m_len) {
        newipsecstat[IPSEC_STAT_INPUT_END]++;
        // The part of the header in m1 is its tail; the rest starts the mbufs after it.
        int beyond = roff + hlen - m1->m_len;
        if (beyond > 0)
            m_adj(m1->m_next, beyond);
        m1->m_len = roff;
        m->m_pkthdr.len -= hlen;
    } else {
        newipsecstat[IPSEC_STAT_INPUT_MIDDLE]++;
        char *at = mtod(m1, char *) + roff;
        std::memmove(at, at + hlen, static_cast<size_t>(m1->m_len - (roff + hlen)));
        m1->m_len -= hlen;
        m->m_pkthdr.len -= hlen;
    }
    return 0;
}

struct mbuf *m_clone(struct mbuf *m0)
{
    struct mbuf *prev = nullptr;
    for (struct mbuf *m = m0, *next; m != nullptr; m = next) {
        next = m->m_next;
        if (!(m->m_flags & M_EXT)) {
            if (coalesce_into(prev, m)) {
                newipsecstat[IPSEC_STAT_MBCOALESCED]++;
                continue;
            }
            prev = m;
            continue;
        }
        if (writable_cluster(m)) {
            prev = m;
            continue;
        }
        if (coalesce_into(prev, m)) {
            newipsecstat[IPSEC_STAT_CLCOALESCED]++;
            continue;
        }
        struct mbuf *first, *last;
        if (!copy_to_clusters(m, &first, &last)) {
            m_freem(m0);
            return nullptr;
        }
        last->m_next = next;
        if (prev != nullptr)
            prev->m_next = first;
        else
            m0 = first;
        m->m_next = nullptr;
        m_free(m);
        prev = last;
    }
    return m0;
}

uint8_t *m_pad(struct mbuf *m, int n)
{
    if (n <= 0 || n > MLEN) {
        if (ipsec_debug)
            printf("m_pad: pad length invalid (%d)\n", n);
        m_freem(m);
        return nullptr;
    }
    int len = m->m_pkthdr.len;
    struct mbuf *m0 = m;
    while (m0 != nullptr && m0->m_len < len) {
        len -= m0->m_len;
        m0 = m0->m_next;
    }
    bool mismatch = m0 == nullptr || m0->m_len != len;
    // Mbufs past the end must be empty; the last of them takes the padding.
    for (struct mbuf *m1 = m0 != nullptr ? m0->m_next : nullptr; !mismatch && m1 != nullptr; m1 = m1->m_next) {
        if (m1->m_len != 0)
            mismatch = true;
        m0 = m1;
    }
    if (mismatch) {
        if (ipsec_debug)
            printf("m_pad: length mismatch (should be %d instead of %d)\n", m->m_pkthdr.len,
                   m->m_pkthdr.len + m0->m_len - len);
        m_freem(m);
        return nullptr;
    }
    if (n > trailing(m0)) {
        struct mbuf *m1 = m_get(M_DONTWAIT, MT_DATA);
        if (m1 == nullptr) {
            if (ipsec_debug)
                printf("m_pad: unable to get extra mbuf\n");
            m_freem(m);
            return nullptr;
        }
        m1->m_len = 0;
        m0->m_next = m1;
        m0 = m1;
    }
    uint8_t *p = mtod(m0, uint8_t *) + m0->m_len;
    m0->m_len += n;
    m->m_pkthdr.len += n;
    return p;
}

void m_checkalignment(const char *where, struct mbuf *m0, int off, int len)
{
    int roff;
    struct mbuf *m = m_getptr(m0, off, &roff);
    printf("%s (off %u len %u): ", where, static_cast<unsigned>(off), static_cast<unsigned>(len));
    for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
        auto addr = reinterpret_cast<uintptr_t>(mtod(n, char *) + (n == m ? roff : 0));
        if (addr & 3) {
            printf("addr misaligned %p,", mtod(n, void *));
            break;
        }
        if (n->m_next != nullptr && (n->m_len & 3)) {
            printf("len mismatch %u,", static_cast<unsigned>(n->m_len));
            break;
        }
    }
    for (struct mbuf *n = m0; n != nullptr; n = n->m_next)
        printf(" [%p:%u]", mtod(n, void *), static_cast<unsigned>(n->m_len));
    printf("\n");
}

}  // extern "C"
