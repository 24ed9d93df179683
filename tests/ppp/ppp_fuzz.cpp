// Fuzz target: bytes that arrive on PPP lines, handed to the asynchronous deframer of units in
// a stack of this process: a unit of its own and a bundle of two (head and member), with Van
// Jacobson compression and a receive decompressor (BSD-Compress, Deflate or MPPE) set up as a
// daemon would, IPv4 and IPv6 open. The first byte picks the decompressor, Van Jacobson, the
// bundle and its header format, raw or framed input and address/control rejection; the second
// the receive map. Raw input goes to the deframer as it is; framed input is a list of records
// (line and damage byte, length byte, bytes), each sent as a well-formed frame (or one with a
// broken check sequence), so that the layers after the deframer are reached. Each input starts
// from a fresh decompressor, fresh Van Jacobson slots and an empty bundle; every queue is drained
// after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stack_env.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/intrq.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/ppp/if_ppp.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_line.h"
#include "sys/ppp/ppp_tty.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/socket/domain.h"
#include "sys/standin/inet6.h"

extern "C" struct domain routedomain;

namespace {

using Bytes = std::vector<uint8_t>;

struct work_thread wt;
struct lwp root;
struct ppp_softc *units[3];   // a unit of its own; a bundle head and its member
bool finished;
unsigned long inputs;

void drain_queue(struct intrq *q)
{
    while (struct mbuf *m = q->head) {
        q->head = m->m_nextpkt;
        if (q->head == nullptr)
            q->tail = nullptr;
        m->m_nextpkt = nullptr;
        q->len--;
        q->handler(m);
    }
    q->next = q;
    q->prevp = nullptr;
}

// Every queue the input can reach, until nothing is queued; what the units would send goes.
void drain()
{
    for (int round = 0; round < 64; round++) {
        bool any = ipintrq.head != nullptr || ip6intrq.head != nullptr;
        for (struct ppp_softc *sc : units)
            any = any || sc->sc_inq.head != nullptr;
        if (!any)
            break;
        drain_queue(&ipintrq);
        drain_queue(&ip6intrq);
        for (struct ppp_softc *sc : units)
            drain_queue(&sc->sc_inq);
    }
    stk_ctl.pkt_worklist = nullptr;
    for (struct ppp_softc *sc : units) {
        struct ifnet *ifp = &sc->sc_if;
        if_snd_enter(ifp, &wt);
        while (struct mbuf *m = if_snd_dequeue(ifp))
            m_freem(m);
        if_snd_leave(ifp, &wt);
        ppp_pktq_purge(&sc->sc_fastq);
        ppp_pktq_purge(&sc->sc_ownq);
        ppp_pktq_purge(&sc->sc_rcvq);
    }
}

void command(struct ppp_softc *sc, unsigned long cmd, int32_t v)
{
    (void)pppioctl(sc, cmd, &v, 0, nullptr);
}

// A unit as the control device's open makes it, with a tty record that carries no line.
struct ppp_softc *make_unit()
{
    struct ppp_softc *sc = pppalloc(0, 0);
    struct tty *tp = ttymalloc();
    if (sc == nullptr || tp == nullptr)
        std::abort();
    sc->sc_devp = tp;
    tp->t_sc = sc;
    tp->t_linesw = &ppp_disc;
    if_flags_set(&sc->sc_if, IFF_RUNNING | IFF_UP);
    for (int32_t proto : {0x21, 0x57}) {
        struct npioctl np = {proto, NPMODE_PASS};
        (void)pppioctl(sc, PPPIOCSNPMODE, &np, 0, nullptr);
    }
    return sc;
}

// A point-to-point address pair on the unit, so that IPv4 input takes what is sent to it.
void set_address(struct ifnet *ifp, uint32_t local, uint32_t remote)
{
    struct in_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    sockaddr_in_init(&r.ifra_addr, hton32(local), 0);
    sockaddr_in_init(&r.ifra_dstaddr, hton32(remote), 0);
    sockaddr_in_init(&r.ifra_mask, hton32(0xffffffffu), 0);
    (void)in_control(nullptr, SIOCAIFADDR, &r, ifp, &root);
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    domain_attach(&inetdomain);
    domain_attach(&routedomain);
    pppattach();
    root.l_cred = NOCRED;
    for (struct ppp_softc *&sc : units)
        sc = make_unit();
    int32_t own = -1;
    (void)pppioctl(units[0], PPPIOCATTACH, &own, 0, nullptr);
    int32_t idx = -1;
    (void)pppioctl(units[1], PPPIOCATTACH, &idx, 0, nullptr);
    (void)pppioctl(units[1], PPPIOCCONNECT, &idx, 0, nullptr);
    (void)pppioctl(units[2], PPPIOCCONNECT, &idx, 0, nullptr);
    for (struct ppp_softc *sc : units)
        ppp_mpflags_clear(sc, SC_MP_LINKDOWN | SC_MP_EOF);   // as when a line is attached
    set_address(&units[0]->sc_if, 0xc0000202, 0xc0000201);   // 192.0.2.2 -> 192.0.2.1
    set_address(&units[1]->sc_if, 0xc0000202, 0xc0000203);
}

// The option bytes of each receive decompressor; MPPE's carry their 16-byte master key.
Bytes decompressor_option(unsigned which)
{
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes o;
    switch (which) {
    case 1: return {0x15, 3, 0x20 | 12};
    case 2: return {0x15, 3, 0x20 | 15};
    case 3: return {0x1a, 4, 0x78, 0x00};
    case 4: return {0x1a, 4, 0x18, 0x00};
    case 5: o = {0x12, 6, 0x01, 0, 0, 0x40}; break;   // 128-bit, stateless
    case 6: o = {0x12, 6, 0x00, 0, 0, 0x20}; break;   // 40-bit, stateful
    default: o = {0x12, 6, 0x00, 0, 0, 0x40}; break;  // 128-bit, stateful
    }
    o.insert(o.end(), key.begin(), key.end());
    return o;
}

// A control packet handed to the unit's CCP watch as if received (a Configure-Ack of ours).
void ccp_ack(struct ppp_softc *sc, const Bytes &option)
{
    Bytes p = {0xff, 0x03, 0x80, 0xfd, CP_CONF_ACK, 1, 0, 0};
    size_t opt_len = option[0] == 0x12 ? 6 : option.size();
    p.insert(p.end(), option.begin(), option.begin() + static_cast<long>(opt_len));
    p[6] = static_cast<uint8_t>((p.size() - 4) >> 8);
    p[7] = static_cast<uint8_t>(p.size() - 4);
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    std::memcpy(mtod(m, uint8_t *), p.data(), p.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
    ppp_ccp(sc, m, 1);
    m_freem(m);
}

void configure(struct ppp_softc *sc, uint8_t sel, uint8_t sel2)
{
    uint32_t flags = 0;
    if (sel & 0x80)
        flags |= SC_REJ_COMP_AC;
    if (sel & 0x20)
        flags |= SC_MP_SHORTSEQ_REQ;
    command(sc, PPPIOCSFLAGS, static_cast<int32_t>(flags));
    command(sc, PPPIOCSRASYNCMAP, (sel2 & 1) ? 0x000a0000 : 0);
    command(sc, PPPIOCSMRU, (sel2 & 2) ? 296 : 1500);
    // Fresh Van Jacobson slots (16 or none).
    command(sc, PPPIOCSMAXCID, (sel & 8) ? 15 : -1);
    unsigned which = sel & 7;
    if (which != 0) {
        Bytes opt = decompressor_option(which);
        Bytes rec(sizeof(struct ppp_option_data) + opt.size());
        struct ppp_option_data od = {0, static_cast<uint32_t>(opt.size()), 0};
        std::memcpy(rec.data(), &od, sizeof od);
        std::memcpy(rec.data() + sizeof od, opt.data(), opt.size());
        if (pppioctl(sc, PPPIOCSCOMPRESS, rec.data(), 0, nullptr) == 0) {
            command(sc, PPPIOCSFLAGS, static_cast<int32_t>(flags | SC_CCP_OPEN));
            ccp_ack(sc, opt);
            command(sc, PPPIOCSFLAGS, static_cast<int32_t>(flags | SC_CCP_OPEN | SC_CCP_UP | (sel & 8 ? SC_COMP_TCP : 0)));
        }
    } else {
        command(sc, PPPIOCSFLAGS, static_cast<int32_t>(flags | (sel & 8 ? SC_COMP_TCP : 0)));
    }
}

// The bundle forgets what it held and the numbers it saw.
void reset_bundle()
{
    struct ppp_mpbundle *b = units[1]->sc_mpbundle;
    if (b == nullptr)
        return;
    ex_section guard(&b->mb_ex, &wt);
    ppp_mp_purge(b);
    b->mb_min_seq = b->mb_next_expected = 0;
    b->mb_started = 0;
    units[1]->sc_mplastseq = units[2]->sc_mplastseq = 0;
}

Bytes frame_of(const uint8_t *p, size_t n, bool damage)
{
    uint16_t fcs = pppfcs(PPP_INITFCS, p, n) ^ 0xffff;
    if (damage)
        fcs ^= 0x0100;
    Bytes body(p, p + n);
    body.push_back(static_cast<uint8_t>(fcs));
    body.push_back(static_cast<uint8_t>(fcs >> 8));
    Bytes out = {PPP_FLAG};
    for (uint8_t c : body) {
        if (c == PPP_FLAG || c == PPP_ESCAPE || c < 0x20) {
            out.push_back(PPP_ESCAPE);
            out.push_back(c ^ PPP_TRANS);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(PPP_FLAG);
    return out;
}

void feed(struct ppp_softc *sc, const Bytes &b)
{
    if (!b.empty())
        zyx_pppframeinput(b.data(), static_cast<int>(b.size()), sc->sc_devp, 0);
}

}  // namespace

extern "C" void fuzz_ppp_finish(void)
{
    if (finished)
        return;
    finished = true;
    reset_bundle();
    drain();
    if (std::getenv("KORVAN_FUZZ_STATS")) {
        unsigned long in = 0, err = 0;
        for (struct ppp_softc *sc : units) {
            in += sc->sc_stats.ppp_ipackets;
            err += sc->sc_stats.ppp_ierrors;
        }
        unsigned long long toip = 0;
        for (struct ppp_softc *sc : units)
            toip += sc->sc_if.if_ipackets;
        std::fprintf(stderr, "inputs %lu frames %lu errors %lu passed on %llu ip %llu\n", inputs, in, err, toip,
                     static_cast<unsigned long long>(ipstat[IP_STAT_TOTAL]));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ppp_finish);
    }
    if (size < 2)
        return 0;
    const uint8_t sel = data[0], sel2 = data[1];
    bool bundle = (sel & 0x10) != 0;
    struct ppp_softc *first = bundle ? units[1] : units[0];
    struct ppp_softc *second = bundle ? units[2] : units[0];
    configure(units[0], sel, sel2);
    configure(units[1], sel, sel2);
    configure(units[2], sel, sel2);
    reset_bundle();
    data += 2;
    size -= 2;
    if (!(sel & 0x40)) {
        // Raw bytes, cut in two where the second byte says, as two reads of the line would be.
        size_t cut = size > 0 ? (sel2 >> 2) % (size + 1) : 0;
        feed(first, Bytes(data, data + cut));
        feed(first, Bytes(data + cut, data + size));
    } else {
        size_t i = 0;
        while (i + 2 <= size) {
            uint8_t ctl = data[i];
            size_t n = data[i + 1];
            i += 2;
            if (n > size - i)
                n = size - i;
            // A length of 255 means "the rest", so that frames of any size can be made.
            if (data[i - 1] == 0xff)
                n = size - i;
            feed((ctl & 1) ? second : first, frame_of(data + i, n, (ctl & 2) != 0));
            i += n;
        }
    }
    drain();
    ++inputs;
    return 0;
}
