// IPv6 fragment reassembly: one queue per (identification, source, destination), newest at
// the front of the list. A fragment that overlaps another of its datagram abandons the whole
// datagram (an exact duplicate is only dropped itself), so no two readings of one datagram
// can be built from its pieces. An atomic fragment (offset 0, no more fragments) is taken in
// alone, whatever queue its identification may have. The queues and the fragments held are
// bounded by ip6_maxfragpackets and ip6_maxfrags (negative: no bound, 0: none accepted), and
// every queue waits at most IP6_FRAGTTL slow-timer runs. Fragments are kept as their received
// chains and joined without copying.
#include "sys/netinet6/frag6.h"

#include <cstring>

#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/icmp6_wire.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"

namespace {

constexpr int kMaxDatagram = 65535;

// One stored fragment: its chain and where its fragmentable part lies.
struct ip6asfrag {
    struct ip6asfrag *next;  // by offset
    struct mbuf *m;
    int dataoff;  // data behind the fragment header
    int fraglen;  // bytes of the fragmentable part
    int offset;   // fragment offset in bytes
    bool more;
};

struct ip6q {
    struct ip6q *next, *prev;
    uint32_t ident;
    uint8_t src[16], dst[16];  // as received, with their embedded zones
    uint8_t nxt;               // next header of the offset-0 fragment's fragment header
    int ttl;
    int unfraglen;  // -1 until the offset-0 fragment arrived
    int nfrag;
    struct ip6asfrag *frags;
};

// The list head, used only for its links (an empty list points to itself).
struct ip6q ip6q_head = {&ip6q_head, &ip6q_head, 0, {}, {}, 0, 0, -1, 0, nullptr};
// Set while reassembly walks the list, so that draining under memory pressure waits.
bool ip6q_locked;

// Marks the list in use for a scope (unless an outer scope already did).
class list_use {
public:
    list_use() : took_(!ip6q_locked) { ip6q_locked = true; }
    ~list_use()
    {
        if (took_)
            ip6q_locked = false;
    }
    list_use(const list_use &) = delete;
    list_use &operator=(const list_use &) = delete;

private:
    bool took_;
};

bool limit_reached(int limit, int count)
{
    return limit >= 0 && count >= limit;
}

// The interface the datagram is for (the address it arrived for), else the one it came in on.
struct ifnet *stats_ifp(struct mbuf *m)
{
    if (struct in6_ifaddr *ia = ip6_getdstifaddr(m))
        return ia->ia_ifp;
    return m->m_pkthdr.rcvif;
}

void remque(struct ip6q *q)
{
    q->prev->next = q->next;
    q->next->prev = q->prev;
    frag6_nfrags -= q->nfrag;
    frag6_nfragpackets--;
    free_bsd(q, M_FTABLE);
}

// Frees a queue with its fragments; with `report`, the offset-0 fragment (when present) is
// answered with time exceeded in reassembly.
void freef(struct ip6q *q, bool report)
{
    while (struct ip6asfrag *f = q->frags) {
        q->frags = f->next;
        if (report && f->offset == 0)
            icmp6_error(f->m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_REASSEMBLY, 0);
        else
            m_freem(f->m);
        free_bsd(f, M_FTABLE);
    }
    remque(q);
}

struct ip6q *find_queue(uint32_t ident, const uint8_t *hdr)
{
    for (struct ip6q *q = ip6q_head.next; q != &ip6q_head; q = q->next)
        if (q->ident == ident && memcmp(q->src, hdr + IP6H_SRC, 16) == 0 && memcmp(q->dst, hdr + IP6H_DST, 16) == 0)
            return q;
    return nullptr;
}

struct ip6q *new_queue(uint32_t ident, const uint8_t *hdr)
{
    auto *q = static_cast<struct ip6q *>(malloc_bsd(sizeof(struct ip6q), M_FTABLE, M_NOWAIT | M_ZERO));
    if (q == nullptr)
        return nullptr;
    frag6_nfragpackets++;
    q->next = ip6q_head.next;
    q->prev = &ip6q_head;
    ip6q_head.next->prev = q;
    ip6q_head.next = q;
    q->ident = ident;
    q->ttl = IP6_FRAGTTL;
    memcpy(q->src, hdr + IP6H_SRC, 16);
    memcpy(q->dst, hdr + IP6H_DST, 16);
    q->unfraglen = -1;
    return q;
}

// Removes the 8-byte fragment header at hoff, naming `nxt` in the byte before it: 0, or -1
// when the chain could not be split (the chain is then freed).
int remove_frag_header(struct mbuf **mp, int hoff, uint8_t nxt)
{
    struct mbuf *m = *mp;
    int prev = ip6_get_prevhdr(m, hoff);
    if (prev < 0) {
        m_freem(m);
        return -1;
    }
    m_copyback(m, prev, 1, &nxt);
    if (m->m_len >= hoff + IP6F_LEN) {
        memmove(mtod(m, uint8_t *) + IP6F_LEN, mtod(m, uint8_t *), static_cast<size_t>(hoff));
        m->m_data += IP6F_LEN;
        m->m_len -= IP6F_LEN;
    } else {
        struct mbuf *t = m_split(m, hoff, M_DONTWAIT);
        if (t == nullptr) {
            m_freem(m);
            return -1;
        }
        m_adj(t, IP6F_LEN);
        m_cat(m, t);
    }
    int len = 0;
    for (struct mbuf *n = m; n != nullptr; n = n->m_next)
        len += n->m_len;
    m->m_pkthdr.len = len;
    return 0;
}

void set_plen(struct mbuf *m, int plen)
{
    uint8_t b[2] = {static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen)};
    m_copyback(m, IP6H_PLEN, 2, b);
}

// Stored fragments that the now known unfragmentable part pushes past 65535 bytes are each
// answered with a parameter problem at their fragment-offset field and given up.
void prune_oversized(struct ip6q *q)
{
    for (struct ip6asfrag **pp = &q->frags; *pp != nullptr;) {
        struct ip6asfrag *f = *pp;
        if (q->unfraglen + f->offset + f->fraglen <= kMaxDatagram) {
            pp = &f->next;
            continue;
        }
        *pp = f->next;
        q->nfrag--;
        frag6_nfrags--;
        icmp6_error(f->m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, f->dataoff - IP6F_LEN + IP6F_OFFLG);
        free_bsd(f, M_FTABLE);
    }
}

enum class placed {
    stored,
    duplicate,
    overlap
};

// Puts f in offset order, unless it overlaps a stored fragment.
placed insert_fragment(struct ip6q *q, struct ip6asfrag *f)
{
    struct ip6asfrag **pp = &q->frags, *prev = nullptr;
    while (*pp != nullptr && (*pp)->offset < f->offset) {
        prev = *pp;
        pp = &(*pp)->next;
    }
    struct ip6asfrag *next = *pp;
    if (next != nullptr && next->offset == f->offset && next->fraglen == f->fraglen && next->more == f->more)
        return placed::duplicate;
    if ((prev != nullptr && prev->offset + prev->fraglen > f->offset) ||
        (next != nullptr && (f->offset + f->fraglen > next->offset || next->offset == f->offset)))
        return placed::overlap;
    f->next = next;
    *pp = f;
    q->nfrag++;
    frag6_nfrags++;
    return placed::stored;
}

// The bytes of the fragmentable part when every fragment is there, else -1.
int complete_length(const struct ip6q *q)
{
    int expect = 0;
    const struct ip6asfrag *last = nullptr;
    for (const struct ip6asfrag *f = q->frags; f != nullptr; f = f->next) {
        if (f->offset != expect)
            return -1;
        expect += f->fraglen;
        last = f;
    }
    return last != nullptr && !last->more && q->unfraglen >= 0 ? expect : -1;
}

// Joins the fragments into the first one's chain and takes the fragment header out: the
// next header, with the chain and the header offset handed back; IPPROTO_DONE on failure.
int reassemble(struct ip6q *q, int total, struct mbuf **mp, int *offp)
{
    struct ip6asfrag *first = q->frags;
    struct mbuf *m = first->m;
    int hoff = first->dataoff - IP6F_LEN;
    for (struct ip6asfrag *f = first->next; f != nullptr;) {
        struct ip6asfrag *n = f->next;
        m_adj(f->m, f->dataoff);
        // Joined behind the first fragment, it has no packet header (nor tags) of its own.
        m_tag_delete_chain(f->m, nullptr);
        f->m->m_flags &= ~M_PKTHDR;
        m_cat(m, f->m);
        free_bsd(f, M_FTABLE);
        f = n;
    }
    free_bsd(first, M_FTABLE);
    q->frags = nullptr;
    uint8_t nxt = q->nxt;
    remque(q);
    set_plen(m, hoff - IP6_HDR_LEN + total);
    if (remove_frag_header(&m, hoff, nxt) != 0)
        return IPPROTO_DONE;
    *mp = m;
    *offp = hoff;
    return nxt;
}

// An atomic fragment is a whole datagram: only its fragment header goes.
int take_atomic(struct mbuf **mp, int off, uint8_t nxt, int plen, struct ifnet *ifp)
{
    set_plen(*mp, plen - IP6F_LEN);
    if (remove_frag_header(mp, off, nxt) != 0) {
        *mp = nullptr;
        in6_ifstat_inc(ifp, IFS6_REASS_FAIL);
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        return IPPROTO_DONE;
    }
    ip6_statinc(IP6_STAT_REASSEMBLED);
    in6_ifstat_inc(ifp, IFS6_REASS_OK);
    return nxt;
}

int drop(struct mbuf **mp, struct ifnet *ifp)
{
    in6_ifstat_inc(ifp, IFS6_REASS_FAIL);
    ip6_statinc(IP6_STAT_FRAGDROPPED);
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}

// Bytes of an upper-layer header that a first fragment must hold whole (0: a protocol whose
// header we do not know).
constexpr int upper_header_len(uint8_t nxt)
{
    switch (nxt) {
    case IPPROTO_TCP: return 20;
    case IPPROTO_UDP: return 8;
    case IPPROTO_ICMPV6: return 4;
    default: return 0;
    }
}

// Whether a first fragment holds the whole header chain: every extension header behind the
// fragment header and the upper-layer header (RFC 7112). Without it a filter cannot see the
// ports or ICMPv6 type before reassembly, and the datagram would pass unseen.
bool holds_header_chain(struct mbuf *m, int dataoff, uint8_t nxt, int pktlen)
{
    struct ip6_chain_walk w;
    ip6_ext_walk_at(&w, static_cast<uint32_t>(dataoff), nxt, static_cast<uint32_t>(pktlen));
    struct ip6_ext e;
    int step;
    // Each header takes 8 bytes at least: the walk ends within the fragment.
    while ((step = ip6_ext_next(m, ip6_read_chain, &w, &e, 0)) == 1) {
    }
    if (step < 0)
        return false;
    return w.off + static_cast<uint32_t>(upper_header_len(w.nxt)) <= static_cast<uint32_t>(pktlen);
}

int problem(struct mbuf **mp, struct ifnet *ifp, int pointer, int code = ICMP6_PARAMPROB_HEADER)
{
    in6_ifstat_inc(ifp, IFS6_REASS_FAIL);
    icmp6_error(*mp, ICMP6_PARAM_PROB, code, pointer);
    *mp = nullptr;
    return IPPROTO_DONE;
}

}  // namespace

extern "C" {

int frag6_nfragpackets;
int frag6_nfrags;

void frag6_init(void)
{
    ip6q_head.next = ip6q_head.prev = &ip6q_head;
    frag6_nfragpackets = frag6_nfrags = 0;
}

int frag6_input(struct mbuf **mp, int *offp, int proto)
{
    (void)proto;
    int off = *offp;
    auto *fh = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, IP6F_LEN));
    if (fh == nullptr)
        return IPPROTO_DONE;
    uint8_t frag[IP6F_LEN], hdr[IP6_HDR_LEN];
    memcpy(frag, fh, IP6F_LEN);
    m_copydata(*mp, 0, IP6_HDR_LEN, hdr);
    struct ifnet *ifp = stats_ifp(*mp);

    int plen = ip6h_plen(hdr);
    if (plen == 0)  // a jumbo payload is never fragmented
        return problem(mp, ifp, off);
    int dataoff = off + IP6F_LEN;
    int fraglen = IP6_HDR_LEN + plen - dataoff;
    bool more = ip6f_more(frag);
    if (fraglen < 0 || (more && fraglen % 8 != 0))
        return problem(mp, ifp, IP6H_PLEN);
    ip6_statinc(IP6_STAT_FRAGMENTS);
    in6_ifstat_inc(ifp, IFS6_REASS_REQD);
    int offset = static_cast<int>(ip6f_offset(frag));
    if (offset == 0 && !more)
        return take_atomic(mp, off, frag[IP6F_NXT], plen, ifp);
    if (offset == 0 && !holds_header_chain(*mp, dataoff, frag[IP6F_NXT], IP6_HDR_LEN + plen)) {
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        return problem(mp, ifp, 0, ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN);
    }

    list_use in_use;
    if (limit_reached(ip6_maxfrags, frag6_nfrags))
        return drop(mp, ifp);
    uint32_t ident = get_be32(frag, IP6F_IDENT);
    struct ip6q *q = find_queue(ident, hdr);
    if (q == nullptr) {
        if (limit_reached(ip6_maxfragpackets, frag6_nfragpackets) || (q = new_queue(ident, hdr)) == nullptr)
            return drop(mp, ifp);
    }
    int unfraglen = offset == 0 ? off - IP6_HDR_LEN : q->unfraglen;
    if ((unfraglen > 0 ? unfraglen : 0) + offset + fraglen > kMaxDatagram) {
        if (q->frags == nullptr)
            remque(q);
        return problem(mp, ifp, off + IP6F_OFFLG);
    }
    if (offset == 0) {
        q->unfraglen = unfraglen;
        q->nxt = frag[IP6F_NXT];
        prune_oversized(q);
    }
    auto *f = static_cast<struct ip6asfrag *>(malloc_bsd(sizeof(struct ip6asfrag), M_FTABLE, M_NOWAIT | M_ZERO));
    if (f == nullptr) {
        if (q->frags == nullptr)
            remque(q);
        return drop(mp, ifp);
    }
    *f = {nullptr, *mp, dataoff, fraglen, offset, more};
    switch (insert_fragment(q, f)) {
    case placed::stored:
        break;
    case placed::duplicate:
        free_bsd(f, M_FTABLE);
        return drop(mp, ifp);
    case placed::overlap:
        // The datagram is abandoned with every piece of it; no error goes back.
        free_bsd(f, M_FTABLE);
        freef(q, false);
        return drop(mp, ifp);
    }
    *mp = nullptr;
    int total = complete_length(q);
    if (total < 0)
        return IPPROTO_DONE;
    int nxt = reassemble(q, total, mp, offp);
    if (nxt == IPPROTO_DONE) {
        in6_ifstat_inc(ifp, IFS6_REASS_FAIL);
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        return IPPROTO_DONE;
    }
    ip6_statinc(IP6_STAT_REASSEMBLED);
    in6_ifstat_inc(ifp, IFS6_REASS_OK);
    return nxt;
}

void frag6_slowtimo(void)
{
    list_use in_use;
    for (struct ip6q *q = ip6q_head.next; q != &ip6q_head;) {
        struct ip6q *next = q->next;
        if (--q->ttl <= 0) {
            ip6_statinc(IP6_STAT_FRAGTIMEOUT);
            freef(q, true);
        }
        q = next;
    }
    // A lowered limit frees the oldest queues (a negative limit never does).
    while (ip6_maxfragpackets >= 0 && frag6_nfragpackets > ip6_maxfragpackets && ip6q_head.prev != &ip6q_head) {
        ip6_statinc(IP6_STAT_FRAGOVERFLOW);
        freef(ip6q_head.prev, true);
    }
}

void frag6_drain(void)
{
    if (ip6q_locked)
        return;
    list_use in_use;
    while (ip6q_head.next != &ip6q_head) {
        ip6_statinc(IP6_STAT_FRAGDROPPED);
        freef(ip6q_head.next, false);
    }
}

}  // extern "C"
