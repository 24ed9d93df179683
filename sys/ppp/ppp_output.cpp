// PPP output: the interface's output operation (queues: send, fast, pending), the choice and
// shaping of the next packet (Van Jacobson, CCP, header compression), and the start operation
// of a line: whole frames on a single line, fragments spread over the links of a bundle.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netinet/ip_wire.h"
#include "sys/ppp/if_ppp.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/ppp/ppp_line.h"
#include "sys/ppp/ppp_tty.h"

namespace {

// A daemon frame: it leaves on the unit's own line as a plain frame, even on a bundle head.
constexpr uint32_t M_OWNLINE = M_LINK0;

struct work_thread *self() { return nw_thread_istracked_fast(); }

uint32_t time_seconds()
{
    struct timeval tod;
    time_pairs_read(nullptr, &tod);
    return static_cast<uint32_t>(tod.tv_sec);
}

// Interactive IPv4 traffic: the low-delay type of service.
bool low_delay(struct mbuf *m)
{
    return m->m_len >= 2 && (mtod(m, uint8_t *)[IPH_TOS] & IPTOS_LOWDELAY) != 0;
}

// The PPP header in front of the packet, which grows by it: the methods that copy a packet
// whole (MPPE) take its length from the packet header.
struct mbuf *put_header(struct mbuf *m, uint8_t address, uint8_t control, uint16_t proto)
{
    if (m_leadingspace(m) >= PPP_HDRLEN && m_writable(m)) {
        m->m_data -= PPP_HDRLEN;
        m->m_len += PPP_HDRLEN;
    } else if ((m = m_prepend(m, PPP_HDRLEN, M_DONTWAIT)) == nullptr) {
        return nullptr;
    }
    m->m_pkthdr.len += PPP_HDRLEN;
    ppph_put(mtod(m, uint8_t *), address, control, proto);
    return m;
}

// The packet's IPv4 header: after the PPP header in the first buffer, or at the start of the
// second when the first holds only the header. Null when neither.
struct mbuf *ip_buffer(struct mbuf *m, uint8_t **ip)
{
    if (m->m_len > PPP_HDRLEN) {
        *ip = mtod(m, uint8_t *) + PPP_HDRLEN;
        return m;
    }
    if (m->m_len == PPP_HDRLEN && m->m_next != nullptr) {
        *ip = mtod(m->m_next, uint8_t *);
        return m->m_next;
    }
    return nullptr;
}

size_t chain_len(struct mbuf *m)
{
    size_t n = 0;
    for (; m != nullptr; m = m->m_next)
        n += static_cast<size_t>(m->m_len);
    return n;
}

// Van Jacobson compression of a TCP/IPv4 packet; returns the (possibly new) protocol.
uint16_t vj_compress(struct ppp_softc *sc, struct mbuf **mp, uint16_t proto, uint8_t address, uint8_t control)
{
    struct mbuf *m = *mp;
    uint8_t *ip;
    struct mbuf *mip = ip_buffer(m, &ip);
    if (mip == nullptr || !m_writable(mip))
        return proto;
    long avail = mip->m_len - (ip - mtod(mip, uint8_t *));
    if (avail < IP_HDR_LEN || iph_p(ip) != 6)
        return proto;
    unsigned type = sl_compress_tcp(mip, ip, sc->sc_comp, !(ppp_flags(sc) & SC_NO_TCP_CCID));
    if (type == TYPE_UNCOMPRESSED_TCP) {
        proto = PPP_VJC_UNCOMP;
        put_be16(mtod(m, uint8_t *), PPPH_PROTO, proto);
    } else if (type == TYPE_COMPRESSED_TCP) {
        proto = PPP_VJC_COMP;
        if (mip == m) {
            // The header went with the cut: it goes in front of the compressed header again.
            m->m_data -= PPP_HDRLEN;
            m->m_len += PPP_HDRLEN;
            ppph_put(mtod(m, uint8_t *), address, control, proto);
        } else {
            put_be16(mtod(m, uint8_t *), PPPH_PROTO, proto);
        }
        m->m_pkthdr.len = static_cast<int32_t>(chain_len(m));
    }
    return proto;
}

// CCP compression (or encryption). A method that encrypts never lets a data packet it did not
// encrypt leave in the clear: such a packet is dropped (null).
struct mbuf *ccp_compress(struct ppp_softc *sc, struct mbuf *m, uint16_t *proto)
{
    const struct compressor *xc = sc->sc_xcomp;
    bool encrypts = xc != nullptr && sc->sc_xc_state != nullptr && ppp_compressor_encrypts(xc);
    bool data = *proto >= PPP_IP && *proto <= 0x00fa;
    uint32_t f = ppp_flags(sc);
    struct mbuf *mcomp = nullptr;
    if (sc->sc_xc_state != nullptr && (f & SC_COMP_RUN)) {
        int max = static_cast<int>(if_mtu_get(&sc->sc_if)) + PPP_HDRLEN;
        (void)xc->compress(sc->sc_xc_state, &mcomp, m, m->m_pkthdr.len, max);
    }
    if (mcomp != nullptr) {
        if (f & SC_CCP_UP) {
            m_freem(m);
            *proto = ppph_protocol(mtod(mcomp, uint8_t *));
            return mcomp;
        }
        m_freem(mcomp);
    }
    if (encrypts && data) {
        m_freem(m);
        sc->sc_if.if_oerrors++;
        ppp_count(&sc->sc_stats.ppp_oerrors, 1);
        return nullptr;
    }
    return m;
}

// Address/control and protocol-field compression.
struct mbuf *compress_header(struct ppp_softc *sc, struct mbuf *m, uint16_t proto, uint8_t address,
                             uint8_t control)
{
    bool mp = (ppp_mpflags(sc) & SC_MP_ENABLED) && !(m->m_flags & M_OWNLINE);
    uint32_t f = ppp_flags(sc);
    bool acfc = (mp || (f & SC_COMP_AC)) && address == PPP_ALLSTATIONS && control == PPP_UI &&
                proto != 0x00ff && proto != PPP_LCP;
    bool pfc = (mp || (f & SC_COMP_PROT)) && proto < 0xff;
    if (m->m_len < PPP_HDRLEN)
        return m;
    uint8_t *p = mtod(m, uint8_t *);
    if (acfc) {
        m->m_data += 2;
        m->m_len -= 2;
        m->m_pkthdr.len -= 2;
        p = mtod(m, uint8_t *);
    }
    if (pfc) {
        // The protocol's leading zero goes; what stands before it moves up one byte.
        size_t before = acfc ? 0 : 2;
        std::memmove(p + 1, p, before);
        m->m_data += 1;
        m->m_len -= 1;
        m->m_pkthdr.len -= 1;
    }
    return m;
}

// Takes the next packet: at most the quota of fast packets in a row while others wait.
struct mbuf *take_next(struct ppp_softc *sc)
{
    struct ifnet *ifp = &sc->sc_if;
    struct work_thread *wtp = self();
    if_snd_enter(ifp, wtp);
    struct mbuf *m;
    if (sc->sc_fastq_run < sc->sc_fastq_quota) {
        m = ppp_pktq_get(&sc->sc_fastq);
        if (m != nullptr)
            sc->sc_fastq_run++;
        else
            m = if_snd_dequeue(ifp);
    } else {
        sc->sc_fastq_run = 0;
        m = if_snd_dequeue(ifp);
        if (m == nullptr)
            m = ppp_pktq_get(&sc->sc_fastq);
    }
    if_snd_leave(ifp, wtp);
    return m;
}

// ---- Multilink output -------------------------------------------------------------------

bool live(struct ppp_softc *m)
{
    return !(ppp_mpflags(m) & SC_MP_LINKDOWN) && m->sc_devp != nullptr && m->sc_line != nullptr;
}

struct ppp_softc *after(struct ppp_softc *head, struct ppp_softc *m)
{
    return m->sc_mpnext != nullptr ? m->sc_mpnext : head;
}

// The bundle's packet in progress cannot go on: it is dropped and counted.
void drop_in_progress(struct ppp_softc *head, struct ppp_mpbundle *b)
{
    m_freem(b->mb_outm);
    b->mb_outm = nullptr;
    b->mb_frag_member = nullptr;
    b->mb_frag_state = 0;
    head->sc_if.if_oerrors++;
    ppp_count(&head->sc_stats.ppp_oerrors, 1);
}

// The first member from the cursor on whose line is free for a fragment (working, and not in
// the middle of a frame of its own); *any_live tells whether some member works at all. The
// walk goes round the ring once at most.
struct ppp_softc *next_free_member(struct ppp_softc *head, bool *any_live)
{
    *any_live = false;
    struct ppp_softc *start = head->sc_mphead != nullptr ? head->sc_mphead : head;
    struct ppp_softc *m = start;
    do {
        if (live(m)) {
            *any_live = true;
            if (m->sc_outm == nullptr)
                return m;
        }
        m = after(head, m);
    } while (m != start);
    return nullptr;
}

// Whether a fragment begun at `m` holds the rest of the packet: fragments are cut only between
// buffers, so the first is written whole however long it is and the walk stops at the first
// buffer that would pass the limit. The end flag goes in the fragment's header, before its
// payload, so the cut is found ahead of writing.
bool fragment_ends_packet(const struct mbuf *m, size_t limit)
{
    size_t written = static_cast<size_t>(m->m_len);
    for (const struct mbuf *n = m->m_next; n != nullptr; n = n->m_next) {
        if (written + static_cast<size_t>(n->m_len) > limit)
            return false;
        written += static_cast<size_t>(n->m_len);
    }
    return true;
}

// Starts a fragment on member m: the flag (always: fragments on one line are separate
// frames), the 0x003d header, the check sequence begun over the header. False when the
// member's list has no room for all of it.
bool begin_fragment(struct ppp_softc *head, struct ppp_mpbundle *b, struct ppp_softc *m, bool shortseq,
                    uint8_t flags)
{
    struct clist *q = &m->sc_devp->t_outq;
    size_t hlen = shortseq ? 2 + MP_SHORT_HDRLEN : 2 + MP_LONG_HDRLEN;
    if (q->c_cn - q->c_cc < static_cast<int>(1 + 2 * hlen))
        return false;
    uint8_t hdr[2 + MP_LONG_HDRLEN];
    hdr[0] = 0x00;
    hdr[1] = PPP_MP & 0xff;
    mp_put(hdr + 2, shortseq, flags, b->mb_xmit_seq);
    uint32_t *obytes = &head->sc_stats.ppp_obytes;
    (void)ppp_put_flag(q, obytes);
    (void)ppp_escape_out(q, m->sc_asyncmap, hdr, hlen, obytes);
    b->mb_frag_fcs = pppfcs(PPP_INITFCS, hdr, hlen);
    b->mb_xmit_seq++;
    b->mb_intr_flags = flags;
    b->mb_frag_payload = 0;
    b->mb_frag_state = MPF_IN_FRAG;
    b->mb_frag_member = m;
    return true;
}

// Writes the payload of the fragment in progress: whole buffers, cut between buffers where
// the next one would pass the member's limit. True when only the trailer is left; false when
// the member's list filled in the middle of a buffer.
bool write_payload(struct ppp_softc *head, struct ppp_mpbundle *b, struct ppp_softc *m, size_t limit)
{
    struct clist *q = &m->sc_devp->t_outq;
    uint32_t *obytes = &head->sc_stats.ppp_obytes;
    while (!(b->mb_frag_state & MPF_TRAILER)) {
        struct mbuf *cur = b->mb_outm;
        if (!(b->mb_frag_state & MPF_FCS_DONE)) {
            b->mb_frag_fcs = pppfcs(b->mb_frag_fcs, mtod(cur, uint8_t *), static_cast<size_t>(cur->m_len));
            b->mb_frag_state |= MPF_FCS_DONE;
        }
        size_t done = ppp_escape_out(q, m->sc_asyncmap, mtod(cur, uint8_t *), static_cast<size_t>(cur->m_len), obytes);
        cur->m_data += done;
        cur->m_len -= static_cast<int32_t>(done);
        b->mb_frag_payload += static_cast<uint32_t>(done);
        if (cur->m_len > 0)
            return false;
        struct mbuf *next = cur->m_next;
        if (next == nullptr) {
            b->mb_frag_state |= MPF_TRAILER;
        } else if (b->mb_frag_payload + static_cast<size_t>(next->m_len) > limit) {
            b->mb_frag_state |= MPF_TRAILER | MPF_CUT;
        } else {
            cur->m_next = nullptr;
            m_free(cur);
            b->mb_outm = next;
            b->mb_frag_state &= static_cast<uint8_t>(~MPF_FCS_DONE);
        }
    }
    return true;
}

// The trailer of the fragment; then the written buffer goes and, after a cut, the rest of the
// packet waits for the next member.
bool end_fragment(struct ppp_softc *head, struct ppp_mpbundle *b, struct ppp_softc *m)
{
    if (!ppp_put_trailer(&m->sc_devp->t_outq, m->sc_asyncmap, b->mb_frag_fcs, &head->sc_stats.ppp_obytes))
        return false;
    struct mbuf *cur = b->mb_outm;
    if (b->mb_frag_state & MPF_CUT) {
        b->mb_outm = cur->m_next;
        cur->m_next = nullptr;
        m_free(cur);
    } else {
        m_freem(cur);
        b->mb_outm = nullptr;
    }
    b->mb_intr_flags &= static_cast<uint8_t>(~MP_BEGIN);
    b->mb_frag_state = 0;
    b->mb_frag_member = nullptr;
    head->sc_mphead = after(head, m);
    return true;
}

// Whole frames of the unit's own on its line (a plain unit's packets, a member's or a head's
// daemon frames), filled and drained in turn while the line takes bytes, so that a burst's
// tail never waits for a later packet. A pass that encodes nothing may be one whose list was
// still full from before: one more pass after the drain, and a second such pass means there
// is nothing to send now. True when the line took everything.
bool own_output(struct ppp_softc *sc, struct tty *tp)
{
    bool idle_pass = false;
    for (;;) {
        bool wrote = ppp_async_encode(sc, tp);
        if (!ppp_line_drain(sc, tp))
            return false;
        bool more = sc->sc_outm != nullptr || ppp_output_pending(sc);
        if (!more || (!wrote && idle_pass))
            return true;
        idle_pass = !wrote;
    }
}

// A bundle's output: each member's own frames first (a line in the middle of a fragment
// finishes the fragment, then sends them), then packets as fragments over the members' lines
// until nothing is left or no line is free (a full line's writable report, or the end of a
// member's own frame, starts this again).
void mp_start(struct ppp_softc *head)
{
    rw_section lock(&head->sc_mplock, false, self());
    if (lock.error() != 0)
        return;
    struct ppp_mpbundle *b = head->sc_mpbundle;
    if (b == nullptr)
        return;
    struct ppp_softc *u = head;
    do {
        if (b->mb_frag_member != u && live(u))
            (void)own_output(u, u->sc_devp);
        u = after(head, u);
    } while (u != head);
    bool shortseq = (ppp_mpflags(head) & SC_MP_SHORTSEQ) != 0;
    size_t hlen = shortseq ? 4 : 6;
    for (;;) {
        if (b->mb_outm == nullptr) {
            struct mbuf *m = ppp_dequeue(head);
            if (m == nullptr)
                return;
            if (m->m_flags & M_OWNLINE) {
                // A daemon frame for the head's own line waits with the head's own frames.
                if (head->sc_devp == nullptr || head->sc_line == nullptr || ppp_pktq_put(&head->sc_ownq, m) != 0) {
                    m_freem(m);
                    head->sc_if.if_oerrors++;
                    ppp_count(&head->sc_stats.ppp_oerrors, 1);
                } else if (b->mb_frag_member != head) {
                    (void)own_output(head, head->sc_devp);
                }
                continue;
            }
            b->mb_outm = m;
            b->mb_frag_state = 0;
            b->mb_frag_member = nullptr;
            b->mb_intr_flags = MP_BEGIN;
        }
        struct ppp_softc *mem = b->mb_frag_member;
        if (mem == nullptr) {
            bool any_live = false;
            mem = next_free_member(head, &any_live);
            if (mem == nullptr) {
                if (any_live)
                    return;   // every working line is busy with a frame of its own
                // No link works: the packet cannot wait for one without holding all others.
                drop_in_progress(head, b);
                continue;
            }
            head->sc_mphead = mem;
        } else if (!live(mem)) {
            drop_in_progress(head, b);
            continue;
        }
        struct tty *tp = mem->sc_devp;
        size_t limit = static_cast<size_t>(if_mtu_get(&mem->sc_if)) + hlen;
        if (!(b->mb_frag_state & MPF_IN_FRAG)) {
            uint8_t flags = b->mb_intr_flags & MP_BEGIN;
            if (fragment_ends_packet(b->mb_outm, limit))
                flags |= MP_END;
            if (tp->t_outq.c_cs == nullptr && clalloc(&tp->t_outq, TTY_OUTQ_SIZE, 0) != 0) {
                drop_in_progress(head, b);
                continue;
            }
            if (!begin_fragment(head, b, mem, shortseq, flags)) {
                if (!ppp_line_drain(mem, tp))
                    return;
                if (!begin_fragment(head, b, mem, shortseq, flags)) {
                    // An empty list too small for a header: this line cannot carry fragments.
                    drop_in_progress(head, b);
                    continue;
                }
            }
        }
        if (!write_payload(head, b, mem, limit) || !end_fragment(head, b, mem)) {
            if (!ppp_line_drain(mem, tp))
                return;
            continue;
        }
        // The line's own frames that waited for the fragment to end go now, before the next
        // fragment: when the bundle has nothing more to send, nothing else would start them.
        (void)own_output(mem, tp);
    }
}

// The bundle head of a unit in a bundle (itself for the head), or null.
struct ppp_softc *bundle_head(struct ppp_softc *sc)
{
    uint32_t mp = ppp_mpflags(sc);
    if ((mp & (SC_MP_ENABLED | SC_MP_ATTACHED)) == (SC_MP_ENABLED | SC_MP_ATTACHED) && sc->sc_mpbundle != nullptr)
        return sc;
    if ((mp & (SC_MP_ENABLED | SC_MP_MEMBER)) != (SC_MP_ENABLED | SC_MP_MEMBER))
        return nullptr;
    rw_section list(&ppp_list_mutex, false, self());
    if (list.error() != 0 || sc->sc_mphead == nullptr || !ppp_listed(sc->sc_mphead))
        return nullptr;
    struct ppp_softc *head = sc->sc_mphead;
    return (ppp_mpflags(head) & SC_MP_ATTACHED) && head->sc_mpbundle != nullptr ? head : nullptr;
}

bool is_bundle_head(const struct ppp_softc *sc)
{
    return (ppp_mpflags(sc) & (SC_MP_ENABLED | SC_MP_ATTACHED)) == (SC_MP_ENABLED | SC_MP_ATTACHED) &&
           sc->sc_mpbundle != nullptr;
}

}  // namespace

extern "C" {

int pppoutput(struct ifnet *ifp, struct mbuf *m0, const struct sockaddr *dst, struct rtentry *)
{
    struct ppp_softc *sc = ppp_of(ifp);
    int32_t iff = if_flags_get(ifp);
    int err = 0;
    if (!(iff & IFF_RUNNING) || (!(iff & IFF_UP) && dst->sa_family != AF_UNSPEC) ||
        (sc->sc_devp == nullptr && !(ppp_mpflags(sc) & SC_MP_NOLINK))) {
        m_freem(m0);
        return ENETDOWN;
    }
    m0->m_flags &= ~M_HIGHPRI;
    uint8_t address = PPP_ALLSTATIONS, control = PPP_UI;
    uint16_t proto;
    int mode;
    switch (dst->sa_family) {
    case AF_INET:
        proto = PPP_IP;
        mode = sc->sc_npmode[NP_IP];
        if (low_delay(m0))
            m0->m_flags |= M_HIGHPRI;
        break;
    case AF_INET6:
        proto = PPP_IPV6;
        mode = sc->sc_npmode[NP_IPV6];
        break;
    case AF_UNSPEC: {
        const auto *h = reinterpret_cast<const uint8_t *>(dst->sa_data);
        address = h[0];
        control = h[1];
        proto = static_cast<uint16_t>((h[2] << 8) | h[3]);
        mode = NPMODE_PASS;
        break;
    }
    default:
        printf("%s: af%d not supported\n", ifp->if_xname, dst->sa_family);
        m_freem(m0);
        return EAFNOSUPPORT;
    }
    if (mode == NPMODE_ERROR) {
        m_freem(m0);
        return ENETDOWN;
    }
    if (mode == NPMODE_DROP) {
        m_freem(m0);
        return 0;
    }
    struct mbuf *m = put_header(m0, address, control, proto);
    if (m == nullptr)
        return ENOBUFS;
    uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
    if (ppp_flags(sc) & SC_LOG_OUTPKT) {
        printf("%s output: ", ifp->if_xname);
        pppdumpm(m);
    }
    if (proto < 0x8000)
        sc->sc_last_sent = time_seconds();
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);

    struct work_thread *wtp = self();
    bool wake_daemon = false;
    if_snd_enter(ifp, wtp);
    if (mode == NPMODE_QUEUE) {
        // Held for demand dialling: the daemon hears of the first held packet.
        wake_daemon = sc->sc_npq.len == 0;
        err = ppp_pktq_put(&sc->sc_npq, m);
        if_snd_leave(ifp, wtp);
        if (err != 0) {
            m_freem(m);
            ifp->if_oerrors++;
            ppp_count(&sc->sc_stats.ppp_oerrors, 1);
            return ENOBUFS;
        }
        ifp->if_opackets++;
        ifp->if_obytes += len;
        if (wake_daemon)
            pppmgr_demand_wakeup(sc);
        return 0;
    }
    if (m->m_flags & M_HIGHPRI) {
        err = ppp_pktq_put(&sc->sc_fastq, m);
        if (err != 0) {
            if_snd_leave(ifp, wtp);
            m_freem(m);
            return ENOBUFS;
        }
    } else {
        err = ifq_enqueue2(ifp, nullptr, m, nullptr);
    }
    if (err == 0) {
        ifp->if_opackets++;
        ifp->if_obytes += len;
    } else {
        ppp_count(&sc->sc_stats.ppp_oerrors, 1);
    }
    if_snd_leave(ifp, wtp);
    if (err == 0)
        ppp_restart(sc);
    return err;
}

// A daemon frame: the same output, marked to leave on the unit's own line as a plain frame.
int ppp_output_pending(struct ppp_softc *sc)
{
    struct ifnet *ifp = &sc->sc_if;
    struct work_thread *wtp = self();
    if (is_bundle_head(sc))
        return sc->sc_ownq.len > 0;
    if_snd_enter(ifp, wtp);
    int pending = sc->sc_fastq.len > 0 || ifp->if_snd.ifq_len > 0;
    if_snd_leave(ifp, wtp);
    return pending;
}

int ppp_output_ownline(struct ppp_softc *sc, struct mbuf *m, const struct sockaddr *dst)
{
    m->m_flags |= M_OWNLINE;
    return pppoutput(&sc->sc_if, m, dst, nullptr);
}

void ppp_ifstart(struct ifnet *ifp)
{
    struct ppp_softc *sc = ppp_of(ifp);
    if_snd_leave(ifp, self());
    ppp_restart(sc);
}

void ppp_restart(struct ppp_softc *sc)
{
    ppp_flags_clear(sc, SC_TBUSY);
    // Output touches the lines' lists: it runs in the stack context only, where it is asked
    // to when another thread (a fast-forwarding receive thread) queued the packet.
    if (!wtp_in_stack(self())) {
        if (sc->sc_if.if_index != 0)
            (void)if_ctxt_check(&sc->sc_if, nullptr);
        return;
    }
    if (sc->sc_start != nullptr)
        sc->sc_start(sc);
}

struct mbuf *ppp_dequeue(struct ppp_softc *sc)
{
    for (;;) {
        struct mbuf *m = take_next(sc);
        if (m == nullptr)
            return nullptr;
        ppp_count(&sc->sc_stats.ppp_opackets, 1);
        if (m->m_len < PPP_HDRLEN) {
            m = m_pullup(m, PPP_HDRLEN);
            if (m == nullptr)
                continue;
        }
        uint8_t *h = mtod(m, uint8_t *);
        uint8_t address = ppph_address(h), control = ppph_control(h);
        uint16_t proto = ppph_protocol(h);
        if (proto == PPP_IP && (ppp_flags(sc) & SC_COMP_TCP) && sc->sc_comp != nullptr)
            proto = vj_compress(sc, &m, proto, address, control);
        if (proto == PPP_CCP)
            ppp_ccp(sc, m, 0);
        if (proto != PPP_CCP && proto != PPP_LCP) {
            m = ccp_compress(sc, m, &proto);
            if (m == nullptr)
                continue;
        }
        return compress_header(sc, m, proto, address, control);
    }
}

void pppasyncstart(struct ppp_softc *sc)
{
    // A unit in a bundle: the bundle's output, which covers the unit's own frames.
    if (struct ppp_softc *head = bundle_head(sc)) {
        mp_start(head);
        return;
    }
    struct tty *tp = sc->sc_devp;
    if (tp == nullptr || sc->sc_line == nullptr)
        return;
    (void)own_output(sc, tp);
}

struct mbuf *ppp_own_next(struct ppp_softc *sc)
{
    if (is_bundle_head(sc))
        return ppp_pktq_get(&sc->sc_ownq);
    return ppp_dequeue(sc);
}

}  // extern "C"
