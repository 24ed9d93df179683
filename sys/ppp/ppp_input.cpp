// PPP input, on the reader thread of the receiving line: Multilink reassembly per bundle,
// decompression (CCP) with the watch on CCP packets both ways, Van Jacobson header expansion,
// and dispatch to IPv4, IPv6 or the daemon.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/ppp/if_ppp.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/standin/inet6.h"

namespace {

struct work_thread *self() { return nw_thread_istracked_fast(); }

uint32_t time_seconds()
{
    struct timeval tod;
    time_pairs_read(nullptr, &tod);
    return static_cast<uint32_t>(tod.tv_sec);
}

bool debugging(const struct ppp_softc *sc) { return (ppp_flags(sc) & SC_DEBUG) != 0; }

void count_ierror(struct ppp_softc *sc)
{
    sc->sc_if.if_ierrors++;
    ppp_count(&sc->sc_stats.ppp_ierrors, 1);
}

void inproc(struct ppp_softc *sc, struct mbuf *m, bool reassembled);

// ---- Multilink reassembly ---------------------------------------------------------------

// Sequence numbers live in a 12- or 24-bit space: they are compared by their difference in
// that space, so that the space wraps without every fragment turning old.
struct SeqSpace {
    uint32_t mask;
    int32_t diff(uint32_t a, uint32_t b) const
    {
        uint32_t d = (a - b) & mask;
        return d > (mask >> 1) ? static_cast<int32_t>(d) - static_cast<int32_t>(mask + 1) : static_cast<int32_t>(d);
    }
    bool lt(uint32_t a, uint32_t b) const { return diff(a, b) < 0; }
    uint32_t next(uint32_t a) const { return (a + 1) & mask; }
    uint32_t prev(uint32_t a) const { return (a - 1) & mask; }
};

// A queued fragment keeps its flags and number in the packet header's checksum words (input
// packets have no use for them).
void frag_mark(struct mbuf *m, uint8_t flags, uint32_t seq)
{
    m->m_pkthdr.csum_flags = flags;
    m->m_pkthdr.csum_data = seq;
}
uint8_t frag_flags(const struct mbuf *m) { return static_cast<uint8_t>(m->m_pkthdr.csum_flags); }
uint32_t frag_seq(const struct mbuf *m) { return m->m_pkthdr.csum_data; }

// The fragment header goes; a first fragment's packet gets its full 4-byte PPP header again.
struct mbuf *mptoppp(struct mbuf *m, bool shortseq)
{
    int hlen = PPP_HDRLEN + (shortseq ? MP_SHORT_HDRLEN : MP_LONG_HDRLEN);
    uint8_t flags = frag_flags(m);
    m = m_pullup(m, m->m_pkthdr.len > hlen + 1 ? hlen + 1 : m->m_pkthdr.len);
    if (m == nullptr)
        return nullptr;
    uint8_t *p = mtod(m, uint8_t *);
    if ((flags & MP_BEGIN) && m->m_len > hlen && p[hlen] != PPP_ALLSTATIONS) {
        bool one_byte = (p[hlen] & 1) != 0;
        int add = one_byte ? 3 : 2;
        uint8_t *at = p + hlen - add;
        at[0] = PPP_ALLSTATIONS;
        at[1] = PPP_UI;
        if (one_byte)
            at[2] = 0x00;
        m_adj(m, hlen - add);
    } else {
        m_adj(m, hlen);
    }
    return m;
}

void unlink_front(struct ppp_mpbundle *b)
{
    struct mbuf *f = b->mb_frags;
    b->mb_frags = f->m_nextpkt;
    if (b->mb_frags == nullptr)
        b->mb_fragtail = nullptr;
    f->m_nextpkt = nullptr;
    b->mb_nfrags--;
}

// Inserts a fragment in order; false for a duplicate.
bool insert_fragment(struct ppp_mpbundle *b, const SeqSpace &sp, struct mbuf *m)
{
    uint32_t s = frag_seq(m);
    struct mbuf **pp = &b->mb_frags;
    struct mbuf *prev = nullptr;
    while (*pp != nullptr && sp.lt(frag_seq(*pp), s)) {
        prev = *pp;
        pp = &(*pp)->m_nextpkt;
    }
    if (*pp != nullptr && frag_seq(*pp) == s)
        return false;
    m->m_nextpkt = *pp;
    *pp = m;
    if (m->m_nextpkt == nullptr)
        b->mb_fragtail = m;
    (void)prev;
    b->mb_nfrags++;
    return true;
}

// Drops the frame at the front of the list (up to the next first fragment): one error each.
void drop_front_frame(struct ppp_softc *h, struct ppp_mpbundle *b, const SeqSpace &sp)
{
    bool first = true;
    while (b->mb_frags != nullptr && (first || !(frag_flags(b->mb_frags) & MP_BEGIN))) {
        struct mbuf *f = b->mb_frags;
        unlink_front(b);
        b->mb_next_expected = sp.next(frag_seq(f));
        b->mb_started = 1;
        m_freem(f);
        count_ierror(h);
        first = false;
    }
}

enum class Front { Complete, Lost, Wait };

// What the frame at the front of the list is: complete (B through E in a row), lost (a piece
// that every live link has passed is missing), or still to wait for.
Front front_state(const struct ppp_mpbundle *b, const SeqSpace &sp)
{
    const struct mbuf *f = b->mb_frags;
    if (!(frag_flags(f) & MP_BEGIN))
        return sp.lt(sp.prev(frag_seq(f)), b->mb_min_seq) ? Front::Lost : Front::Wait;
    uint32_t expect = frag_seq(f);
    for (; f != nullptr; f = f->m_nextpkt) {
        if (frag_seq(f) != expect)
            break;
        if (frag_flags(f) & MP_END)
            return Front::Complete;
        if (f != b->mb_frags && (frag_flags(f) & MP_BEGIN))
            return Front::Lost;   // a new frame begins before this one ended
        expect = sp.next(expect);
    }
    return sp.lt(expect, b->mb_min_seq) ? Front::Lost : Front::Wait;
}

// Takes the complete frame at the front of the list as one packet.
struct mbuf *take_front_frame(struct ppp_mpbundle *b, const SeqSpace &sp, bool shortseq)
{
    struct mbuf *chain = nullptr;
    for (;;) {
        struct mbuf *f = b->mb_frags;
        bool last = (frag_flags(f) & MP_END) != 0;
        unlink_front(b);
        b->mb_next_expected = sp.next(frag_seq(f));
        b->mb_started = 1;
        f = mptoppp(f, shortseq);
        if (f != nullptr) {
            if (chain == nullptr) {
                chain = f;
            } else {
                chain->m_pkthdr.len += f->m_pkthdr.len;
                f->m_flags &= ~M_PKTHDR;
                m_cat(chain, f);
            }
        }
        if (last || b->mb_frags == nullptr)
            return chain;
    }
}

// Delivers complete frames in order and drops lost ones from the front of the list (bundle
// lock held). Fragments missing before the front are waited for while a link may still bring
// them, and given up once every live link has passed them.
void drain_frames(struct ppp_softc *h, struct ppp_mpbundle *b, const SeqSpace &sp, bool shortseq)
{
    while (b->mb_frags != nullptr) {
        uint32_t front = frag_seq(b->mb_frags);
        if (b->mb_started && front != b->mb_next_expected) {
            if (!sp.lt(b->mb_next_expected, b->mb_min_seq))
                return;
            b->mb_next_expected = front;
        }
        Front st = front_state(b, sp);
        if (st == Front::Wait)
            return;
        if (st == Front::Lost) {
            drop_front_frame(h, b, sp);
            continue;
        }
        struct mbuf *pkt = take_front_frame(b, sp, shortseq);
        if (pkt != nullptr)
            inproc(h, pkt, true);
    }
}

// The lowest number that every live link of the ring has reached (the new fragment's too).
uint32_t ring_minimum(struct ppp_softc *h, const SeqSpace &sp, uint32_t s)
{
    uint32_t m = s;
    struct ppp_softc *u = h;
    do {
        if (!(ppp_mpflags(u) & SC_MP_LINKDOWN) && sp.lt(u->sc_mplastseq, m))
            m = u->sc_mplastseq;
        u = u->sc_mpnext != nullptr ? u->sc_mpnext : h;
    } while (u != h);
    return m;
}

void mp_input(struct ppp_softc *u, struct mbuf *m)
{
    struct work_thread *wtp = self();
    struct ppp_softc *h;
    {
        rw_section list(&ppp_list_mutex, false, wtp);
        if (list.error() != 0 || !ppp_listed(u)) {
            m_freem(m);
            return;
        }
        h = (ppp_mpflags(u) & SC_MP_ATTACHED) && u->sc_mpbundle != nullptr ? u : u->sc_mphead;
        if (h == nullptr || !ppp_listed(h)) {
            m_freem(m);
            return;
        }
        if (!(ppp_mpflags(u) & SC_MP_ENABLED) || h->sc_mpbundle == nullptr) {
            m_freem(m);
            count_ierror(h);
            return;
        }
    }
    bool shortseq = (ppp_mpflags(h) & SC_MP_SHORTSEQ) != 0;
    int hlen = PPP_HDRLEN + (shortseq ? MP_SHORT_HDRLEN : MP_LONG_HDRLEN);
    // A fragment too short for its own header is refused before anything reads it.
    if (m->m_pkthdr.len < hlen || (m = m_pullup(m, hlen)) == nullptr) {
        if (m != nullptr)
            m_freem(m);
        count_ierror(h);
        return;
    }
    SeqSpace sp{shortseq ? MP_SHORT_SEQ_MASK : MP_LONG_SEQ_MASK};
    const uint8_t *fh = mtod(m, uint8_t *) + PPP_HDRLEN;
    uint8_t flags = mp_flags(fh);
    uint32_t s = mp_seq(fh, shortseq);
    rw_section unit(&h->sc_mplock, false, wtp);
    if (unit.error() != 0 || h->sc_mpbundle == nullptr) {
        m_freem(m);
        return;
    }
    struct ppp_mpbundle *b = h->sc_mpbundle;
    // Old: below what every link reached, below what this link reached, or already taken.
    if (sp.lt(s, b->mb_min_seq) || sp.lt(s, u->sc_mplastseq) ||
        (b->mb_started && sp.lt(s, b->mb_next_expected))) {
        m_freem(m);
        count_ierror(h);
        return;
    }
    u->sc_mplastseq = s;
    uint32_t newmin = ring_minimum(h, sp, s);
    ex_section bundle(&b->mb_ex, wtp);
    b->mb_min_seq = newmin;
    unit.release();
    frag_mark(m, flags, s);
    if (b->mb_frags == nullptr && (flags & (MP_BEGIN | MP_END)) == (MP_BEGIN | MP_END) &&
        (!b->mb_started || s == b->mb_next_expected)) {
        // The common case: the next packet whole in one fragment, nothing waiting.
        b->mb_next_expected = sp.next(s);
        b->mb_started = 1;
        if ((m = mptoppp(m, shortseq)) != nullptr)
            inproc(h, m, true);
        return;
    }
    if (b->mb_nfrags >= b->mb_maxfrags)
        drain_frames(h, b, sp, shortseq);
    if (b->mb_nfrags >= b->mb_maxfrags || !insert_fragment(b, sp, m)) {
        m_freem(m);
        count_ierror(h);
        return;
    }
    drain_frames(h, b, sp, shortseq);
}

// ---- Plain input -------------------------------------------------------------------------

bool data_protocol(uint16_t proto) { return proto >= PPP_IP && proto <= 0x00fa; }

// Decompression of a compressed packet; returns the packet to go on with (the decompressed
// one, or the compressed one after a failure, which reaches the daemon), or null.
struct mbuf *decompress(struct ppp_softc *sc, struct mbuf *m)
{
    uint32_t f = ppp_flags(sc);
    if (sc->sc_rc_state == nullptr || (f & (SC_DECOMP_RUN | SC_DC_ERROR | SC_DC_FERROR)) != SC_DECOMP_RUN)
        return m;
    struct mbuf *dmp = nullptr;
    int rv = sc->sc_rcomp->decompress(sc->sc_rc_state, m, &dmp);
    if (rv != DECOMP_OK) {
        if (debugging(sc))
            printf("%s: decompress failed %d\n", sc->sc_if.if_xname, rv);
        ppp_flags_set(sc, SC_VJ_RESET | (rv == DECOMP_ERROR ? SC_DC_ERROR : SC_DC_FERROR));
        return m;
    }
    m_freem(m);
    if (dmp != nullptr)
        dmp->m_pkthdr.rcvif = &sc->sc_if;
    return dmp;
}

// A new header buffer holding address, control, 0x0021 and the rebuilt TCP/IP header, with
// the rest of the packet after skip bytes of the old first buffer behind it.
struct mbuf *vj_rebuild(struct mbuf *m, const uint8_t *hdr, unsigned hlen, int skip)
{
    struct mbuf *mp = hlen + PPP_HDRLEN > MHLEN ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR)
                                                 : m_gethdr(M_DONTWAIT, MT_DATA);
    if (mp == nullptr)
        return nullptr;
    uint8_t *p = mtod(mp, uint8_t *);
    const uint8_t *old = mtod(m, uint8_t *);
    ppph_put(p, ppph_address(old), ppph_control(old), PPP_IP);
    std::memcpy(p + PPP_HDRLEN, hdr, hlen);
    mp->m_len = static_cast<int32_t>(hlen + PPP_HDRLEN);
    int total = m->m_pkthdr.len - skip;
    m->m_data += skip;
    m->m_len -= skip;
    if (m->m_len <= m_trailingspace(mp)) {
        std::memcpy(mtod(mp, uint8_t *) + mp->m_len, mtod(m, uint8_t *), static_cast<size_t>(m->m_len));
        mp->m_len += m->m_len;
        mp->m_next = m_free(m);
    } else {
        m->m_flags &= ~M_PKTHDR;
        mp->m_next = m;
    }
    mp->m_pkthdr.len = total + static_cast<int>(hlen) + PPP_HDRLEN;
    return mp;
}

// Van Jacobson expansion; null when the packet is refused.
struct mbuf *vj_expand(struct ppp_softc *sc, struct mbuf *m, uint16_t *proto)
{
    struct slcompress *comp = sc->sc_comp;
    if ((ppp_flags(sc) & SC_REJ_COMP_TCP) || comp == nullptr)
        return nullptr;
    int total = m->m_pkthdr.len;
    int want = *proto == PPP_VJC_COMP ? PPP_HDRLEN + VJ_MAX_COMPRESSED : PPP_HDRLEN + VJ_MAX_HDR;
    m = m_pullup(m, total < want ? total : want);
    if (m == nullptr)
        return nullptr;
    const uint8_t *hdr;
    unsigned hlen;
    uint8_t *data = mtod(m, uint8_t *) + PPP_HDRLEN;
    if (*proto == PPP_VJC_COMP) {
        int xlen = sl_uncompress_tcp_core(data, m->m_len - PPP_HDRLEN, total - PPP_HDRLEN, TYPE_COMPRESSED_TCP, comp,
                                          &hdr, &hlen);
        if (xlen <= 0) {
            if (debugging(sc))
                printf("%s: VJ uncompress failed on type comp\n", sc->sc_if.if_xname);
            m_freem(m);
            return nullptr;
        }
        struct mbuf *mp = vj_rebuild(m, hdr, hlen, PPP_HDRLEN + xlen);
        if (mp == nullptr)
            m_freem(m);
        *proto = PPP_IP;
        return mp;
    }
    if (sl_uncompress_tcp_core(data, m->m_len - PPP_HDRLEN, total - PPP_HDRLEN, TYPE_UNCOMPRESSED_TCP, comp, &hdr,
                               &hlen) < 0) {
        if (debugging(sc))
            printf("%s: VJ uncompress failed on type uncomp\n", sc->sc_if.if_xname);
        m_freem(m);
        return nullptr;
    }
    // The connection id stood in the protocol byte: TCP again (the header checksum holds).
    data[9] = 6;
    put_be16(mtod(m, uint8_t *), PPPH_PROTO, PPP_IP);
    *proto = PPP_IP;
    return m;
}

// Small packets leave their clusters early, so that clusters go back to the pool.
struct mbuf *unshare_small(struct mbuf *m)
{
    if (!(m->m_flags & M_EXT) || m->m_pkthdr.len > MHLEN)
        return m;
    struct mbuf *n = m_gethdr(M_DONTWAIT, MT_DATA);
    if (n == nullptr)
        return m;
    m_copydata(m, 0, m->m_pkthdr.len, mtod(n, void *));
    n->m_len = m->m_pkthdr.len;
    m_move_pkthdr(n, m);
    m_freem(m);
    return n;
}

void enqueue_ip(struct ppp_softc *sc, struct mbuf *m, struct intrq *q, bool fastforward)
{
    struct ifnet *ifp = &sc->sc_if;
    m_adj(m, PPP_HDRLEN);
    int len = m->m_pkthdr.len;
    // Only threads with a slot of the fast-forward cache may use it.
    if (fastforward && (self()->flags & WT_FLOW) && ipflow_fastforward(m))
        return;
    if (intrq_enqueue(q, m, self()) != 0) {
        ifp->if_iqdrops++;
        if (debugging(sc))
            printf("%s: input queue full\n", ifp->if_xname);
        count_ierror(sc);
        return;
    }
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(len);
}

// Everything the manager does not handle itself goes to the daemon.
void to_daemon(struct ppp_softc *sc, struct mbuf *m)
{
    struct ifnet *ifp = &sc->sc_if;
    int len = m->m_pkthdr.len;
    if (intrq_enqueue(&sc->sc_inq, m, self()) != 0) {
        ifp->if_iqdrops++;
        if (debugging(sc))
            printf("%s: input queue full\n", ifp->if_xname);
        count_ierror(sc);
        return;
    }
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(len);
}

void inproc(struct ppp_softc *sc, struct mbuf *m, bool reassembled)
{
    struct ifnet *ifp = &sc->sc_if;
    ppp_count(&sc->sc_stats.ppp_ipackets, 1);
    if (ppp_flags(sc) & SC_LOG_INPKT) {
        printf("%s: got %d bytes\n", ifp->if_xname, m->m_pkthdr.len);
        pppdumpm(m);
    }
    if (m->m_pkthdr.len < PPP_HDRLEN || (m = m_pullup(m, PPP_HDRLEN)) == nullptr) {
        if (m != nullptr)
            m_freem(m);
        count_ierror(sc);
        return;
    }
    m->m_pkthdr.rcvif = ifp;
    if (m->m_flags & M_ERRMARK) {
        m->m_flags &= ~M_ERRMARK;
        ppp_flags_set(sc, SC_VJ_RESET);
    }
    uint16_t proto = ppph_protocol(mtod(m, uint8_t *));
    if (proto == PPP_MP) {
        // Fragments inside a reassembled packet have no meaning.
        if (reassembled) {
            m_freem(m);
            count_ierror(sc);
            return;
        }
        mp_input(sc, m);
        return;
    }
    {
        ex_section rlock(&sc->sc_rcomp_ex, self());
        bool encrypted = sc->sc_rc_state != nullptr && ppp_compressor_encrypts(sc->sc_rcomp);
        if (proto == PPP_COMP) {
            m = decompress(sc, m);
            if (m == nullptr)
                return;
            if (m->m_len < PPP_HDRLEN && (m = m_pullup(m, PPP_HDRLEN)) == nullptr)
                return;
            proto = ppph_protocol(mtod(m, uint8_t *));
        } else {
            // While decryption is negotiated, data in the clear is not accepted.
            if (encrypted && data_protocol(proto)) {
                rlock.release();
                m_freem(m);
                count_ierror(sc);
                return;
            }
            if (sc->sc_rc_state != nullptr && (ppp_flags(sc) & SC_DECOMP_RUN))
                sc->sc_rcomp->incomp(sc->sc_rc_state, m);
            if (proto == PPP_CCP)
                ppp_ccp(sc, m, 1);
        }
        if ((ppp_flags(sc) & SC_VJ_RESET) && sc->sc_comp != nullptr) {
            (void)sl_uncompress_tcp(nullptr, 0, TYPE_ERROR, sc->sc_comp);
            ppp_flags_clear(sc, SC_VJ_RESET);
        }
        if (proto == PPP_VJC_COMP || proto == PPP_VJC_UNCOMP) {
            m = vj_expand(sc, m, &proto);
            if (m == nullptr) {
                rlock.release();
                count_ierror(sc);
                return;
            }
        }
    }
    m = unshare_small(m);
    m->m_pkthdr.rcvif = ifp;
    if (proto < 0x8000)
        sc->sc_last_recv = time_seconds();
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    int32_t iff = if_flags_get(ifp);
    switch (proto) {
    case PPP_IP:
        if (!(iff & IFF_UP) || sc->sc_npmode[NP_IP] != NPMODE_PASS) {
            m_freem(m);
            return;
        }
        enqueue_ip(sc, m, &ipintrq, true);
        return;
    case PPP_IPV6:
        if (!(iff & IFF_UP) || sc->sc_npmode[NP_IPV6] != NPMODE_PASS) {
            m_freem(m);
            return;
        }
        enqueue_ip(sc, m, &ip6intrq, false);
        return;
    default:
        to_daemon(sc, m);
        return;
    }
}

// The CCP header of a packet: after the PPP header in the first buffer, or at the start of
// the second when the first holds only that header.
const uint8_t *ccp_header(struct mbuf *m, int *len)
{
    if (m->m_len > PPP_HDRLEN) {
        *len = m->m_len - PPP_HDRLEN;
        return mtod(m, uint8_t *) + PPP_HDRLEN;
    }
    if (m->m_len == PPP_HDRLEN && m->m_next != nullptr) {
        *len = m->m_next->m_len;
        return mtod(m->m_next, uint8_t *);
    }
    return nullptr;
}

}  // namespace

extern "C" {

void ppppktin(struct ppp_softc *sc, struct mbuf *m, int lost)
{
    if (lost)
        m->m_flags |= M_ERRMARK;
    ppp_inproc(sc, m);
}

void ppp_inproc(struct ppp_softc *sc, struct mbuf *m)
{
    inproc(sc, m, false);
}

void ppp_mp_purge(struct ppp_mpbundle *b)
{
    while (b->mb_frags != nullptr) {
        struct mbuf *f = b->mb_frags;
        unlink_front(b);
        m_freem(f);
    }
}

void ppp_ccp(struct ppp_softc *sc, struct mbuf *m, int rcvd)
{
    int avail = 0;
    const uint8_t *dp = ccp_header(m, &avail);
    if (dp == nullptr || avail < CP_HDRLEN)
        return;
    int slen = cph_len(dp);
    if (slen > avail) {
        if (debugging(sc))
            printf("if_ppp/ccp: not enough data in mbuf (%p+%x > %p+%x)\n", static_cast<const void *>(dp), slen,
                   static_cast<const void *>(dp), avail);
        return;
    }
    uint32_t f = ppp_flags(sc);
    int debug = (f & SC_DEBUG) != 0;
    switch (cph_code(dp)) {
    case CP_CONF_REQ:
    case CP_TERM_REQ:
    case CP_TERM_ACK:
        if (f & SC_CCP_UP)
            ppp_flags_clear(sc, SC_CCP_UP | SC_COMP_RUN | SC_DECOMP_RUN);
        break;
    case CP_CONF_ACK: {
        if (!(f & SC_CCP_OPEN) || (f & SC_CCP_UP) || slen <= CP_HDRLEN + 1 || slen < CP_HDRLEN + dp[CP_HDRLEN + 1])
            break;
        const uint8_t *opts = dp + CP_HDRLEN;
        int olen = slen - CP_HDRLEN;
        if (rcvd) {
            // Our request was acknowledged: the decompressor starts.
            if (sc->sc_rc_state != nullptr &&
                sc->sc_rcomp->decomp_init(sc->sc_rc_state, opts, olen, sc->sc_unit, 0, sc->sc_mru, debug)) {
                ppp_flags_set(sc, SC_DECOMP_RUN);
                ppp_flags_clear(sc, SC_DC_ERROR | SC_DC_FERROR);
            }
        } else if (sc->sc_xc_state != nullptr &&
                   sc->sc_xcomp->comp_init(sc->sc_xc_state, opts, olen, sc->sc_unit, 0, debug)) {
            ppp_flags_set(sc, SC_COMP_RUN);
        }
        break;
    }
    case CP_RESET_ACK:
        if (!(f & SC_CCP_UP))
            break;
        if (rcvd) {
            if (sc->sc_rc_state != nullptr && (f & SC_DECOMP_RUN)) {
                sc->sc_rcomp->decomp_reset(sc->sc_rc_state);
                ppp_flags_clear(sc, SC_DC_ERROR);
            }
        } else if (sc->sc_xc_state != nullptr && (f & SC_COMP_RUN)) {
            sc->sc_xcomp->comp_reset(sc->sc_xc_state);
        }
        break;
    default:
        break;
    }
}

void pppdumpm(struct mbuf *m0)
{
    char buf[3 * 192 + 8];
    char *bp = buf;
    int n = 0;
    static const char digits[] = "0123456789abcdef";
    for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
        const uint8_t *rptr = mtod(m, uint8_t *);
        for (int i = 0; i < m->m_len; i++) {
            if (n >= 192) {
                *bp++ = '>';
                goto done;
            }
            *bp++ = digits[rptr[i] >> 4];
            *bp++ = digits[rptr[i] & 0xf];
            n++;
        }
        *bp++ = m->m_next != nullptr ? '|' : ' ';
    }
done:
    *bp = '\0';
    printf("%s\n", buf);
}

void ppp_ctl_arrived(struct mbuf *m)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    struct ppp_softc *sc = ifp != nullptr ? ppp_of(ifp) : nullptr;
    if (sc == nullptr) {
        m_freem(m);
        return;
    }
    if (__atomic_exchange_n(&sc->sc_restart_pending, 0, __ATOMIC_ACQ_REL))
        ppp_restart(sc);
    if (m->m_flags & M_PPP_MARKER) {
        // A line event from the reader: its end of file reached the daemon's readers.
        if (ppp_mpflags(sc) & SC_MP_EOF)
            pppmgr_input_notify(sc);
        m_freem(m);
        return;
    }
    // A unit whose control record is gone (a bundle head its members carry) has no daemon.
    if (sc->sc_ctl == nullptr || ppp_pktq_put(&sc->sc_rcvq, m) != 0) {
        ifp->if_iqdrops++;
        if (ppp_flags(sc) & SC_DEBUG)
            printf("%s: input queue full\n", ifp->if_xname);
        m_freem(m);
        return;
    }
    pppmgr_input_notify(sc);
}

}  // extern "C"
