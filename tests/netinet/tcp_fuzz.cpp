// Fuzz target: arbitrary TCP segments (and what claims to be one) received on a fake Ethernet
// interface by a stack started once in this process, with a listening socket, an established
// connection and a closed port to hit. The first input byte chooses the target, whether the
// sequence and acknowledgement fields count from the connection's own (so that segments land
// in its window and reach the deep paths), whether the checksum is right, and the link-level
// marks; the next bytes are the TCP header with its options and the payload. The stack's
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
#include "sys/socket/socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvan_test::pkt::internet_checksum;
using korvan_test::pkt::partial_sum;

constexpr std::array<uint8_t, 6> kOurMac = {2, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 6> kPeerMac = {2, 0, 0, 0, 0, 2};
constexpr uint32_t kOur = 0xc0000202, kPeer = 0xc0000201;
constexpr uint16_t kListenPort = 80, kConnPort = 81, kPeerPort = 40000;

korvan_test::fake_if *g_fif;
struct socket *g_listener;
struct socket *g_conn;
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
    struct inpcb *inp = so != nullptr ? sotoinpcb(so) : nullptr;
    return inp != nullptr ? static_cast<struct tcpcb *>(inp->inp_ppcb) : nullptr;
}

uint16_t g_conn_port;
struct socket *g_conn_listener;

// The peer connects to kConnPort from a port of its own; the accepted socket is the
// connection the inputs aim at. In stack context.
void make_connection()
{
    g_peer_seq += 0x100000;
    g_conn_port = static_cast<uint16_t>(kPeerPort + (g_inputs % 20000));
    g_fif->inject(frame(segment(g_conn_port, kConnPort, g_peer_seq, 0, TH_SYN, {2, 4, 5, 0xb4, 1, 1, 4, 2}), true));
    uint32_t iss = 0;
    for (const Bytes &f : drain())
        if (f.size() >= 54 && f[23] == 6 && (f[47] & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK))
            iss = static_cast<uint32_t>(f[38] << 24 | f[39] << 16 | f[40] << 8 | f[41]);
    g_fif->inject(frame(segment(g_conn_port, kConnPort, g_peer_seq + 1, iss + 1, TH_ACK), true));
    (void)drain();
    g_conn = g_conn_listener->so_q.tqh_first;
    if (g_conn != nullptr) {
        (void)soqremque(g_conn, 1);
        struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
        (void)soaccept(g_conn, nam);
        m_freem(nam);
        g_peer_seq++;
    }
}

struct socket *listen_socket(uint16_t port)
{
    struct socket *so = nullptr;
    if (socreate(AF_INET, &so, SOCK_STREAM, 0, nullptr) != 0)
        abort();
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, 0, hton16(port));
    std::memcpy(mtod(nam, void *), &sin, sizeof sin);
    nam->m_len = sizeof sin;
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
        g_listener = listen_socket(kListenPort);
        g_conn_listener = listen_socket(kConnPort);
        make_connection();
    });
}

// The segment an input stands for.
Bytes tcp_of(const uint8_t *data, size_t size, uint8_t sel)
{
    Bytes t(data + (size > 1 ? 1 : size), data + size);
    if (t.size() < 20)
        return t;
    uint16_t dport = (sel & 3) == 0 ? kListenPort : (sel & 3) == 1 ? kConnPort : (sel & 3) == 2 ? 7 : static_cast<uint16_t>(t[2] << 8 | t[3]);
    put16(&t[2], dport);
    struct tcpcb *tp = tcb_of(g_conn);
    if ((sel & 3) == 1) {
        put16(&t[0], g_conn_port);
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
        if (g_conn != nullptr)
            (void)soabort(g_conn);
        for (struct socket *so : {g_conn_listener, g_listener})
            (void)soclose(so);
        g_conn = g_conn_listener = g_listener = nullptr;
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
        g_fif->inject(frame(tcp, !(sel & 8)), mflags);
        (void)drain();
        if (sel & 0x10) {
            // Time goes by: timers of the connections run too.
            clock_source_step(uint64_t(1) << 28);
            while (hardclock(&stk_ctl) == HARDCLOCK_PACKETS_WAIT)
                (void)drain();
            (void)drain();
        }
        if (++g_inputs % 64 == 0) {
            for (struct socket *so : {g_listener, g_conn})
                if (so != nullptr)
                    sbflush(&so->so_rcv);
        }
        struct tcpcb *tp = tcb_of(g_conn);
        if (tp == nullptr || tp->t_state != TCPS_ESTABLISHED) {
            if (g_conn != nullptr)
                (void)soclose(g_conn);
            g_conn = nullptr;
            (void)drain();
            make_connection();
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
    stack_test::in_stack([&] {
        segs = tcpstat[TCP_STAT_RCVTOTAL];
        conns = tcpstat[TCP_STAT_ACCEPTS];
        pred = tcpstat[TCP_STAT_RCVPACK];
    });
    std::printf("fuzz_tcp: %zu inputs, %llu segments received, %llu connections accepted, %llu in-order data\n", runs,
                static_cast<unsigned long long>(segs), static_cast<unsigned long long>(conns),
                static_cast<unsigned long long>(pred));
    // Without segments reaching TCP, or connections made, the run would have tested nothing.
    return segs > runs / 2 && conns > 0 ? 0 : 1;
}
#endif
