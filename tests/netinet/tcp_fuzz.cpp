// Fuzz target: arbitrary TCP segments (and what claims to be one) received on a fake Ethernet
// interface by a stack started once in this process, with a listening socket, an established
// connection and a closed port to hit. The first input byte chooses the target, whether the
// sequence and acknowledgement fields count from the connection's own (so that segments land
// in its window and reach the deep paths), whether the checksum is right, and the link-level
// marks, and whether the segment comes over IPv6 (to IPv6 sockets: a listener, a connection of
// its own); the next bytes are the TCP header with its options and the payload. The stack's
// answers are thrown away; receive buffers are emptied now and then, and a connection that
// died is made again, so that a long run keeps reaching established-state processing.
//
// With KORVAN_FUZZ it is a libFuzzer binary; otherwise main() runs mutations of well-formed
// segments and random bytes, then any input files named on the command line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_if.h"
#include "pktcheck.h"
#include "stack_child.h"
#include "sys/init/startup.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/socket/socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvan_test::pkt::internet_checksum;
using korvan_test::pkt::partial_sum;

constexpr std::array<uint8_t, 6> kOurMac = {2, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 6> kPeerMac = {2, 0, 0, 0, 0, 2};
constexpr uint32_t kOur = 0xc0000202, kPeer = 0xc0000201;
constexpr uint16_t kListenPort = 80, kConnPort = 81, kPeerPort = 40000;
// The IPv6 sockets' ports (an IPv6 wildcard would also take IPv4's) and addresses.
constexpr uint16_t kListen6Port = 82, kConn6Port = 83;
constexpr std::array<uint8_t, 16> kOur6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::array<uint8_t, 16> kPeer6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

korvan_test::fake_if *g_fif;
struct socket *g_listener;
uint32_t g_peer_seq = 0x30000000;
unsigned g_inputs;

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// Runs the packet queues; what the stack sent is returned (and gone from the interface).
std::vector<Bytes> drain()
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    for (int i = 0; i < 64; i++) {
        int n = process_pkts(&stk_ctl, wtp);
        nw_ex_leave(&stk_ctl.pkt_ex, wtp);
        if (n == 0)
            break;
    }
    return g_fif->take_sent();
}

// An Ethernet frame with an IPv4 header (length and checksum right) around a TCP segment.
Bytes frame(const Bytes &tcp, bool right_sum)
{
    Bytes f(14, 0);
    std::memcpy(&f[0], kOurMac.data(), 6);
    std::memcpy(&f[6], kPeerMac.data(), 6);
    f[12] = 0x08;
    size_t ip = f.size();
    f.resize(ip + 20, 0);
    f[ip] = 0x45;
    put16(&f[ip + 2], static_cast<uint16_t>(20 + tcp.size()));
    f[ip + 8] = 64;
    f[ip + 9] = 6;
    put32(&f[ip + 12], kPeer);
    put32(&f[ip + 16], kOur);
    put16(&f[ip + 10], internet_checksum(std::span<const uint8_t>(&f[ip], 20)));
    size_t th = f.size();
    f.insert(f.end(), tcp.begin(), tcp.end());
    if (tcp.size() >= 18) {
        f[th + 16] = f[th + 17] = 0;
        Bytes pseudo(12, 0);
        put32(&pseudo[0], kPeer);
        put32(&pseudo[4], kOur);
        pseudo[9] = 6;
        put16(&pseudo[10], static_cast<uint16_t>(tcp.size()));
        uint16_t sum = internet_checksum(std::span<const uint8_t>(&f[th], tcp.size()), partial_sum(pseudo));
        put16(&f[th + 16], right_sum ? sum : static_cast<uint16_t>(sum ^ 0x5a5a));
    }
    return f;
}

// An Ethernet frame with an IPv6 header from the peer around an upper-layer payload (TCP's
// checksum right or not when next is TCP; ICMPv6's always right).
Bytes frame6(const Bytes &payload, bool right_sum, uint8_t next = 6,
             const std::array<uint8_t, 16> &dst = kOur6, const std::array<uint8_t, 6> &dst_mac = kOurMac,
             uint8_t hops = 64)
{
    Bytes f(14, 0);
    std::memcpy(&f[0], dst_mac.data(), 6);
    std::memcpy(&f[6], kPeerMac.data(), 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    size_t ip = f.size();
    f.resize(ip + 40, 0);
    f[ip] = 0x60;
    put16(&f[ip + 4], static_cast<uint16_t>(payload.size()));
    f[ip + 6] = next;
    f[ip + 7] = hops;
    std::memcpy(&f[ip + 8], kPeer6.data(), 16);
    std::memcpy(&f[ip + 24], dst.data(), 16);
    size_t up = f.size();
    f.insert(f.end(), payload.begin(), payload.end());
    size_t at = next == 6 ? 16 : 2;
    if (payload.size() >= at + 2) {
        f[up + at] = f[up + at + 1] = 0;
        Bytes pseudo(40, 0);
        std::memcpy(&pseudo[0], kPeer6.data(), 16);
        std::memcpy(&pseudo[16], dst.data(), 16);
        put32(&pseudo[32], static_cast<uint32_t>(payload.size()));
        pseudo[39] = next;
        uint16_t sum = internet_checksum(std::span<const uint8_t>(&f[up], payload.size()), partial_sum(pseudo));
        put16(&f[up + at], right_sum ? sum : static_cast<uint16_t>(sum ^ 0x5a5a));
    }
    return f;
}

Bytes segment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes &opts = {},
              const Bytes &data = {})
{
    Bytes t(20, 0);
    put16(&t[0], sport);
    put16(&t[2], dport);
    put32(&t[4], seq);
    put32(&t[8], ack);
    t[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
    t[13] = flags;
    put16(&t[14], 65535);
    t.insert(t.end(), opts.begin(), opts.end());
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

struct tcpcb *tcb_of(struct socket *so)
{
    if (so == nullptr || so->so_pcb == nullptr)
        return nullptr;
    if (so->so_proto->pr_domain->dom_family == AF_INET6)
        return static_cast<struct tcpcb *>(static_cast<struct in6pcb *>(so->so_pcb)->in6p_ppcb);
    return static_cast<struct tcpcb *>(sotoinpcb(so)->inp_ppcb);
}

// The peer solicits our address from its own, with its link-layer address: our neighbour
// entry for it is fresh again (time that went by in the inputs lets it lapse, nobody answering
// our probes). In stack context.
void announce_peer6()
{
    const std::array<uint8_t, 16> group = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2};
    const std::array<uint8_t, 6> group_mac = {0x33, 0x33, 0xff, 0, 0, 2};
    Bytes ns = {135, 0, 0, 0, 0, 0, 0, 0};
    ns.insert(ns.end(), kOur6.begin(), kOur6.end());
    ns.insert(ns.end(), {1, 1});
    ns.insert(ns.end(), kPeerMac.begin(), kPeerMac.end());
    g_fif->inject(frame6(ns, true, 58, group, group_mac, 255), M_MCAST);
    (void)drain();
}

// A connection the inputs aim at, of one family: its socket, the listener it came from, the
// peer's port and sequence numbers.
struct Conn {
    bool ipv6;
    uint16_t port;
    struct socket *listener = nullptr, *so = nullptr;
    uint16_t peer_port = 0;
};
Conn g_c4 = {false, kConnPort}, g_c6 = {true, kConn6Port};

Bytes framed(const Conn &c, const Bytes &tcp, bool right_sum)
{
    return c.ipv6 ? frame6(tcp, right_sum) : frame(tcp, right_sum);
}

// The peer connects to the connection's port from a port of its own; the accepted socket is
// the connection the inputs aim at. In stack context.
void make_connection(Conn &c)
{
    if (c.ipv6)
        announce_peer6();
    g_peer_seq += 0x100000;
    c.peer_port = static_cast<uint16_t>(kPeerPort + (g_inputs % 20000));
    g_fif->inject(framed(c, segment(c.peer_port, c.port, g_peer_seq, 0, TH_SYN, {2, 4, 5, 0xb4, 1, 1, 4, 2}), true));
    uint32_t iss = 0;
    const size_t th = c.ipv6 ? 54 : 34;
    for (const Bytes &f : drain())
        if (f.size() >= th + 20 && f[c.ipv6 ? 20 : 23] == 6 && (f[th + 13] & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK))
            iss = static_cast<uint32_t>(f[th + 4] << 24 | f[th + 5] << 16 | f[th + 6] << 8 | f[th + 7]);
    g_fif->inject(framed(c, segment(c.peer_port, c.port, g_peer_seq + 1, iss + 1, TH_ACK), true));
    (void)drain();
    c.so = c.listener->so_q.tqh_first;
    if (c.so != nullptr) {
        (void)soqremque(c.so, 1);
        struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
        (void)soaccept(c.so, nam);
        m_freem(nam);
        g_peer_seq++;
    }
}

// A listening socket of the family on the wildcard address (an IPv6 one takes IPv6 alone).
struct socket *listen_socket(uint16_t port, bool ipv6 = false)
{
    struct socket *so = nullptr;
    if (socreate(ipv6 ? AF_INET6 : AF_INET, &so, SOCK_STREAM, 0, nullptr) != 0)
        abort();
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    if (ipv6) {
        static_cast<struct in6pcb *>(so->so_pcb)->in6p_flags |= IN6P_IPV6_V6ONLY;
        struct sockaddr_in6 sin6;
        struct in6_addr any = {};
        sockaddr_in6_init(&sin6, &any);
        sin6.sin6_port = hton16(port);
        std::memcpy(mtod(nam, void *), &sin6, sizeof sin6);
        nam->m_len = sizeof sin6;
    } else {
        struct sockaddr_in sin;
        sockaddr_in_init(&sin, 0, hton16(port));
        std::memcpy(mtod(nam, void *), &sin, sizeof sin);
        nam->m_len = sizeof sin;
    }
    struct lwp *p0 = stk_ctl.proc0;
    proc0_getprivs(p0);
    int error = sobind(so, nam, p0);
    proc0_remprivs(p0);
    m_freem(nam);
    if (error != 0 || solisten(so, 64) != 0)
        abort();
    return so;
}

char g_root[] = "/tmp/korvan-tcpfuzz-XXXXXX";
struct socket *g_listener6;

// fake0's IPv6 address (usable at once: no duplicate address detection in the fuzz stack), and
// the peer's link-layer address learnt from its solicitation of it. In stack context.
void add_ipv6_address()
{
    ip6_dad_count = 0;
    if (in6_if_up(g_fif->ifp()) != 0)
        abort();
    struct in6_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifra_name, "fake0", sizeof r.ifra_name - 1);
    struct in6_addr a, m;
    std::memcpy(a.s6_addr, kOur6.data(), 16);
    sockaddr_in6_init(&r.ifra_addr, &a);
    in6_prefixlen2mask(&m, 64);
    sockaddr_in6_init(&r.ifra_prefixmask, &m);
    r.ifra_lifetime.ia6t_vltime = r.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    struct lwp *p0 = stk_ctl.proc0;
    proc0_getprivs(p0);
    int error = in6_control(nullptr, SIOCAIFADDR_IN6, &r, g_fif->ifp(), p0);
    proc0_remprivs(p0);
    if (error != 0)
        abort();
    announce_peer6();
}

void start_stack()
{
    if (mkdtemp(g_root) == nullptr)
        abort();
    setenv("KORVAN_ROOT", g_root, 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    char name[] = "korvan-v6-hc";
    char *argv[] = {name, nullptr};
    if (korvan_start(1, argv) != 0)
        abort();
    stack_test::in_stack([] {
        clock_source_manual(currtime_vyo(0));
        g_fif = korvan_test::fake_if_attach("fake0", kOurMac);
        struct in_aliasreq ifra;
        std::memset(&ifra, 0, sizeof ifra);
        std::strncpy(ifra.ifra_name, "fake0", sizeof ifra.ifra_name - 1);
        sockaddr_in_init(&ifra.ifra_addr, hton32(kOur), 0);
        sockaddr_in_init(&ifra.ifra_mask, hton32(0xffffff00u), 0);
        sockaddr_in_init(&ifra.ifra_broadaddr, hton32(0xc00002ffu), 0);
        struct lwp *p0 = stk_ctl.proc0;
        proc0_getprivs(p0);
        int error = in_control(nullptr, SIOCAIFADDR, &ifra, g_fif->ifp(), p0);
        proc0_remprivs(p0);
        if (error != 0)
            abort();
        // The peer's link address is known from its ARP request.
        Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 2, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1,
                     2, 0, 0, 0, 0, 2, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
        arp.resize(60, 0);
        g_fif->inject(arp);
        (void)drain();
        add_ipv6_address();
        g_listener = listen_socket(kListenPort);
        g_listener6 = listen_socket(kListen6Port, true);
        g_c4.listener = listen_socket(kConnPort);
        g_c6.listener = listen_socket(kConn6Port, true);
        make_connection(g_c4);
        make_connection(g_c6);
    });
}

// The segment an input stands for (sel & 0x20: over IPv6, to the IPv6 sockets).
Bytes tcp_of(const uint8_t *data, size_t size, uint8_t sel)
{
    Bytes t(data + (size > 1 ? 1 : size), data + size);
    if (t.size() < 20)
        return t;
    const Conn &c = sel & 0x20 ? g_c6 : g_c4;
    uint16_t listen = sel & 0x20 ? kListen6Port : kListenPort;
    uint16_t dport = (sel & 3) == 0 ? listen : (sel & 3) == 1 ? c.port : (sel & 3) == 2 ? 7 : static_cast<uint16_t>(t[2] << 8 | t[3]);
    put16(&t[2], dport);
    struct tcpcb *tp = tcb_of(c.so);
    if ((sel & 3) == 1) {
        put16(&t[0], c.peer_port);
        if ((sel & 4) && tp != nullptr) {
            // Sequence and acknowledgement as small offsets from the connection's own.
            uint32_t dseq = static_cast<uint32_t>(static_cast<int16_t>(t[6] << 8 | t[7]));
            uint32_t dack = static_cast<uint32_t>(static_cast<int16_t>(t[10] << 8 | t[11]));
            put32(&t[4], tp->rcv_nxt + dseq);
            put32(&t[8], tp->snd_una + dack);
        }
    }
    return t;
}

bool g_finished;

}  // namespace

// Shuts the stack down the way the manager's end does (the sockets closed, the interface gone,
// the timers run out), so that what is still allocated at exit is a leak of the inputs.
extern "C" void fuzz_tcp_finish(void)
{
    if (g_finished)
        return;
    g_finished = true;
    stack_test::in_stack([] {
        for (Conn *c : {&g_c4, &g_c6}) {
            if (c->so != nullptr)
                (void)soabort(c->so);
            (void)soclose(c->listener);
            c->so = c->listener = nullptr;
        }
        for (struct socket *so : {g_listener, g_listener6})
            (void)soclose(so);
        g_listener = g_listener6 = nullptr;
        (void)drain();
        // Connections the inputs left (FIN_WAIT_2 lasts ten minutes), the syn cache and the
        // delayed frees end within a quarter of an hour of stack time.
        for (int i = 0; i < 3600; i++) {
            clock_source_step(uint64_t(1) << 28);
            while (hardclock(&stk_ctl) == HARDCLOCK_PACKETS_WAIT)
                (void)drain();
        }
        korvan_test::fake_if_detach(g_fif);
        g_fif = nullptr;
    });
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    rmdir(g_root);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start_stack(), std::atexit(fuzz_tcp_finish), true);
    (void)started;
    if (size > 65535 - 40)
        return 0;
    uint8_t sel = size > 0 ? data[0] : 0;
    Bytes tcp = tcp_of(data, size, sel);
    uint32_t mflags = (sel & 0x40 ? M_BCAST : 0) | (sel & 0x80 ? M_MCAST : 0);
    stack_test::in_stack([&] {
        g_fif->inject(sel & 0x20 ? frame6(tcp, !(sel & 8)) : frame(tcp, !(sel & 8)), mflags);
        (void)drain();
        if (sel & 0x10) {
            // Time goes by: timers of the connections run too.
            clock_source_step(uint64_t(1) << 28);
            while (hardclock(&stk_ctl) == HARDCLOCK_PACKETS_WAIT)
                (void)drain();
            (void)drain();
        }
        if (++g_inputs % 64 == 0) {
            for (struct socket *so : {g_listener, g_listener6, g_c4.so, g_c6.so})
                if (so != nullptr)
                    sbflush(&so->so_rcv);
        }
        for (Conn *c : {&g_c4, &g_c6}) {
            struct tcpcb *tp = tcb_of(c->so);
            if (tp == nullptr || tp->t_state != TCPS_ESTABLISHED) {
                if (c->so != nullptr)
                    (void)soclose(c->so);
                c->so = nullptr;
                (void)drain();
                make_connection(*c);
            }
        }
    });
    return 0;
}

#ifndef KORVAN_FUZZ
int main(int argc, char **argv)
{
    std::vector<Bytes> seeds;
    auto seed = [&](uint8_t sel, uint8_t flags, const Bytes &opts, const Bytes &data) {
        Bytes v = {sel};
        // For the connection (with offsets) the sequence fields start as its own.
        uint32_t seq = (sel & 3) == 1 ? 0 : 1000;
        Bytes t = segment(kPeerPort, kListenPort, seq, 0, flags, opts, data);
        v.insert(v.end(), t.begin(), t.end());
        seeds.push_back(v);
    };
    seed(0, TH_SYN, {2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, {});
    seed(0, TH_ACK, {}, {});
    seed(0, TH_RST, {}, {});
    seed(1 | 4, TH_ACK, {}, Bytes(100, 'd'));
    seed(1 | 4, TH_ACK | TH_PUSH, {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0}, Bytes(1460, 'e'));
    seed(1 | 4, TH_ACK, {1, 1, 5, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0}, {});
    seed(1 | 4, TH_ACK | TH_FIN, {}, {'f'});
    seed(1 | 4, TH_ACK | TH_URG, {}, Bytes(10, 'u'));
    seed(1 | 4, TH_RST, {}, {});
    seed(1 | 4 | 0x10, TH_SYN, {}, {});
    seed(2, TH_SYN, {}, {});
    seed(1 | 4 | 8, TH_ACK, {}, Bytes(20, 'b'));
    // The same over IPv6.
    seed(0x20, TH_SYN, {2, 4, 5, 0xa0, 1, 3, 3, 7, 4, 2, 1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, {});
    seed(0x20 | 1 | 4, TH_ACK, {}, Bytes(100, 'd'));
    seed(0x20 | 1 | 4, TH_ACK | TH_PUSH, {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0}, Bytes(1440, 'e'));
    seed(0x20 | 1 | 4, TH_ACK | TH_FIN, {}, {'f'});
    seed(0x20 | 1 | 4, TH_RST, {}, {});
    seed(0x20 | 2, TH_SYN, {}, {});
    std::mt19937 rng(12345);
    size_t runs = 0;
    for (int round = 0; round < 40; round++) {
        for (const Bytes &s : seeds) {
            Bytes v = s;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; i++)
                v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            if (rng() % 4 == 0)
                v.resize(rng() % (v.size() + 1));
            LLVMFuzzerTestOneInput(v.data(), v.size());
            runs++;
        }
    }
    for (int i = 0; i < 2000; i++) {
        Bytes v(rng() % 200);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(v.data(), v.size());
        runs++;
    }
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(v.data(), v.size());
        runs++;
    }
    uint64_t segs = 0, conns = 0, pred = 0;
    bool ipv6_connected = false;
    stack_test::in_stack([&] {
        segs = tcpstat[TCP_STAT_RCVTOTAL];
        conns = tcpstat[TCP_STAT_ACCEPTS];
        pred = tcpstat[TCP_STAT_RCVPACK];
        struct tcpcb *tp = tcb_of(g_c6.so);
        ipv6_connected = tp != nullptr && tp->t_state == TCPS_ESTABLISHED;
    });
    std::printf("fuzz_tcp: %zu inputs, %llu segments received, %llu connections accepted, %llu in-order data\n", runs,
                static_cast<unsigned long long>(segs), static_cast<unsigned long long>(conns),
                static_cast<unsigned long long>(pred));
    // Without segments reaching TCP, or connections made (over IPv6 too), the run would have
    // tested nothing.
    if (!ipv6_connected)
        std::printf("fuzz_tcp: no IPv6 connection\n");
    return segs > runs / 2 && conns > 0 && ipv6_connected ? 0 : 1;
}
#endif
