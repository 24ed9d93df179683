/*
 * Stands in for both the driver and the peer of the synchronous PPP layer, within one process.
 * Frames a test builds enter through feed, which copies them into an mbuf for the layer's input;
 * what the layer queues is drained by the start routine into two lists, one emptied by take and
 * one that keeps growing. The handshake helpers look up the layer's requests in those lists and
 * feed back the matching answers. The stack has to be started before a line is attached, and its
 * manual clock advances through the step functions. The stack context, the root lwp and the unit
 * counter are shared by the lines.
 */
#include "sppp_line.h"

#include <cstring>

#include "stack_env.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/kern/lwp.h"
#include "sys/netif/if_ioctl.h"
#include "sys/kauth/kauth.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"
#include "sys/socket/domain.h"

extern "C" struct domain routedomain;

namespace sppp_test {

namespace {

struct work_thread wt;
struct lwp root;
// Grows with each attach and is not given back by detach, so two lines with the same name prefix
// still get distinct interface names.
int units;

// The calling thread holds the stack context with interrupts taken in line, as the receive
// loop keeps it; a pass over the interrupt work gives that up, so it is taken again before each
// step of a test.
void hold()
{
    wt.stk_context = wt.intr_ready = 1;
}

sync_line *line_of(struct ifnet *ifp)
{
    // Valid for interfaces set up by attach, which stores the sync_line itself in if_softc.
    return reinterpret_cast<sync_line *>(ifp->if_softc);
}

// Entered with the send-queue lock taken once, which the layer's dequeue takes itself.
void line_start(struct ifnet *ifp)
{
    if_snd_leave(ifp, nw_thread_istracked_fast());
    sync_line *line = line_of(ifp);
    while (struct mbuf *m = sppp_dequeue(ifp)) {
        Bytes f(static_cast<size_t>(m->m_pkthdr.len));
        m_copydata(m, 0, m->m_pkthdr.len, f.data());
        m_freem(m);
        if (line->pcap != nullptr)
            pcap_write(line->pcap, f);
        line->history.push_back(f);
        line->sent.push_back(std::move(f));
    }
}

void line_tls(struct sppp *sp)
{
    // The cast from the layer's record to the whole line holds because sp is the first member of
    // sync_line; moving it would break the three callbacks.
    reinterpret_cast<sync_line *>(sp)->tls_calls++;
}
void line_tlf(struct sppp *sp)
{
    reinterpret_cast<sync_line *>(sp)->tlf_calls++;
}
void line_chg(struct sppp *sp, int phase)
{
    reinterpret_cast<sync_line *>(sp)->phases.push_back(phase);
}

void put_le32(std::FILE *f, uint32_t v)
{
    // Shifts fix the byte order whatever the host's: 0xa1b2c3d4 is written as d4 c3 b2 a1.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

}  // namespace

void sync_line::feed(const Bytes &f)
{
    hold();
    if (pcap != nullptr)
        pcap_write(pcap, f);
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    // A frame larger than the header mbuf's own room needs a cluster. The copy below fills a
    // single buffer, so a frame must fit in one cluster. When no mbuf or cluster can be had, the
    // frame is dropped silently, though the capture already holds it.
    if (f.size() > MHLEN) {
        m_clget(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_freem(m);
            return;
        }
    }
    std::memcpy(mtod(m, uint8_t *), f.data(), f.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(f.size());
    m->m_pkthdr.rcvif = ifp();
    sppp_input(ifp(), m);
}

std::vector<Bytes> sync_line::take()
{
    std::vector<Bytes> out;
    // The swap leaves sent empty for the next exchange; history is untouched, so requests taken
    // here can still be acknowledged later.
    out.swap(sent);
    return out;
}

void start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    callout_startup();
    domain_attach(&inetdomain);
    domain_attach(&inet6domain);
    domain_attach(&routedomain);
    if_attachdomain();
    spppattach(0);
    root.l_cred = NOCRED;
    clock_source_manual(1ull << 40);
    // The tick counter is set to the same instant as the manual clock, so the first step finds one
    // tick to run and not the whole 2^40 ns.
    hardclock_ticks = static_cast<uint32_t>((1ull << 40) >> TICK_SHIFT);
}

sync_line *attach(const char *name, uint32_t pp_flags)
{
    hold();
    auto *line = new sync_line();
    struct ifnet *ifp = line->ifp();
    if_initname(ifp, name, units++);
    ifp->if_softc = line;
    ifp->if_mtu = 1500;
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifq_init(&ifp->if_snd, 50);
    ifp->if_ioctl = sppp_ioctl;
    ifp->if_start = line_start;
    if_attach(ifp);
    sppp_attach(ifp);
    // Or-ed in after sppp_attach, so mode bits the layer has set itself survive.
    line->sp.pp_flags |= pp_flags;
    line->sp.pp_tls = line_tls;
    line->sp.pp_tlf = line_tlf;
    line->sp.pp_chg = line_chg;
    // Comes last, when the start routine and the callbacks are already in place for whatever
    // coming up sets off.
    if_flags_set(ifp, IFF_UP | IFF_RUNNING);
    return line;
}

void detach(sync_line *line)
{
    // The layer lets go first, then the interface; the record is freed last because the ifnet
    // lives inside it.
    sppp_detach(line->ifp());
    if_detach(line->ifp());
    delete line;
}

void step_ticks(uint32_t ticks)
{
    for (uint32_t i = 0; i < ticks; i++) {
        hold();
        clock_source_step(1ull << TICK_SHIFT);
        // One clock step may take several hardclock calls, repeated until it reports that it has
        // caught up. The bound of 1000 keeps a clock that never does from hanging the test. The
        // packet worklist is cleared after each call.
        for (int guard = 0; guard < 1000 && hardclock(&stk_ctl) != HARDCLOCK_CAUGHT_UP; guard++)
            stk_ctl.pkt_worklist = nullptr;
        stk_ctl.pkt_worklist = nullptr;
    }
}

void step_seconds(uint32_t seconds)
{
    // Whole seconds of uptime: the keepalive reads the clock in seconds.
    uint64_t ns = static_cast<uint64_t>(seconds) * 1000000000ull;
    // Rounds up, so at least the asked time passes: if a tick were 2^20 ns, one second would be
    // 953.67 ticks and 954 would be stepped.
    uint64_t ticks = (ns + (1ull << TICK_SHIFT) - 1) >> TICK_SHIFT;
    step_ticks(static_cast<uint32_t>(ticks));
}

int set_address(sync_line *line, uint32_t local, uint32_t remote)
{
    struct in_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, line->ifp()->if_xname, sizeof r.ifra_name);
    sockaddr_in_init(&r.ifra_addr, hton32(local), 0);
    sockaddr_in_init(&r.ifra_dstaddr, hton32(remote), 0);
    sockaddr_in_init(&r.ifra_mask, hton32(0xffffffffu), 0);
    return in_control(nullptr, SIOCAIFADDR, &r, line->ifp(), &root);
}

int add_link_local(sync_line *line, Bytes *ifid)
{
    hold();
    if (in6ifa_ifpforlinklocal(line->ifp(), 0) == nullptr && in6_ifattach(line->ifp(), nullptr) != 0)
        return -1;
    uint8_t ll[16];
    if (!sppp_get_ip6_ll(&line->sp, ll))
        return -1;
    // The interface identifier is the low 64 bits of the 16-byte address.
    ifid->assign(ll + 8, ll + 16);
    return 0;
}

void addresses(sync_line *line, uint32_t *local, uint32_t *remote)
{
    uint32_t mask = 0;
    sppp_get_ip_addrs(&line->sp, local, remote, &mask);
}

// Acknowledges the last request of `proto` among `sent` (its options as they were).
void ack_last_request(sync_line *line, const std::vector<Bytes> &sent, uint16_t proto)
{
    // Searches newest first. Four bytes of frame header put the packet's code at index 4, where 1
    // is Configure-Request; 8 bytes is the least that holds both headers. Changing the code to 2
    // makes a Configure-Ack with the identifier and options unchanged, as the layer must see them
    // to accept it. Without a match nothing is fed.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (frame_proto(*it) == proto && it->size() >= 8 && (*it)[4] == 1) {
            Bytes p = frame_payload(*it);
            p[0] = 2;
            line->feed(frame(proto, p));
            return;
        }
}

void ack_request(sync_line *line, uint16_t proto)
{
    ack_last_request(line, line->history, proto);
}

void carrier(sync_line *line, bool up)
{
    hold();
    sppp_carrier(&line->sp, up ? 1 : 0);
}

std::vector<Bytes> open_lcp(sync_line *line, const Bytes &peer_options)
{
    carrier(line, true);
    std::vector<Bytes> sent = line->take();
    ack_last_request(line, sent, PPP_LCP);
    // The peer's own request follows our acknowledgement, since LCP opens once both directions are
    // agreed. The result is not filtered, so it can also hold the first requests of the network
    // protocols.
    line->feed(frame(PPP_LCP, packet(1, 0x51, peer_options)));
    std::vector<Bytes> more = line->take();
    sent.insert(sent.end(), more.begin(), more.end());
    return sent;
}

std::vector<Bytes> open_ipcp(sync_line *line, uint32_t peer_addr)
{
    std::vector<Bytes> sent = line->take();
    // Looks in history because a test may have taken the layer's IPCP request before calling this.
    ack_last_request(line, line->history, PPP_IPCP);
    // Option type 3, length 6, then the address in network order: 0xc0000202 becomes 192, 0, 2, 2.
    Bytes opt = {3,
                 6,
                 static_cast<uint8_t>(peer_addr >> 24),
                 static_cast<uint8_t>(peer_addr >> 16),
                 static_cast<uint8_t>(peer_addr >> 8),
                 static_cast<uint8_t>(peer_addr)};
    line->feed(frame(PPP_IPCP, packet(1, 0x61, opt)));
    std::vector<Bytes> more = line->take();
    sent.insert(sent.end(), more.begin(), more.end());
    return sent;
}

Bytes packet(uint8_t code, uint8_t id, const Bytes &data)
{
    Bytes p = {code, id, 0, 0};
    p.insert(p.end(), data.begin(), data.end());
    // The length covers the four header bytes too, so a 6-byte option gives 10.
    put_be16(p.data(), 2, static_cast<uint16_t>(p.size()));
    return p;
}

Bytes frame(uint16_t proto, const Bytes &payload)
{
    Bytes f = {PPP_ALLSTATIONS, PPP_UI, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

uint16_t frame_proto(const Bytes &f)
{
    return f.size() >= 4 ? get_be16(f.data(), 2) : 0;
}

Bytes frame_payload(const Bytes &f)
{
    return f.size() >= 4 ? Bytes(f.begin() + 4, f.end()) : Bytes{};
}

std::vector<Bytes> of_proto(const std::vector<Bytes> &frames, uint16_t proto)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames)
        if (frame_proto(f) == proto)
            out.push_back(frame_payload(f));
    return out;
}

std::FILE *pcap_open(const std::string &path, uint32_t linktype)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return nullptr;
    put_le32(f, 0xa1b2c3d4);
    // Version 2.4 as two little-endian 16-bit numbers; zone offset, accuracy, the longest capture
    // length and the link type complete the 24-byte pcap header.
    uint8_t version[4] = {2, 0, 4, 0};
    std::fwrite(version, 1, 4, f);
    put_le32(f, 0);
    put_le32(f, 0);
    put_le32(f, 65535);
    put_le32(f, linktype);
    return f;
}

void pcap_write(std::FILE *f, const Bytes &fr)
{
    // Shared by the captures of the process, so numbers in one file may have gaps but still rise.
    static uint32_t n;
    n++;
    put_le32(f, n);  // seconds: one a frame, so the capture keeps its order
    put_le32(f, 0);
    put_le32(f, static_cast<uint32_t>(fr.size()));
    put_le32(f, static_cast<uint32_t>(fr.size()));
    std::fwrite(fr.data(), 1, fr.size(), f);
}

}  // namespace sppp_test
