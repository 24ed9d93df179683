/*
 * Plays the remote peer of a TCP conversation against a stack running in a child process. run()
 * starts the child and has setup() configure the fake interface before the scenario starts. The
 * peer's segments go from a Seg through frame_of() and inject_frame() into the interface; sent()
 * collects what the stack transmitted and decodes it. Calls that drive the stack enter its context
 * with in_stack(), and queued packet work is drained before its results are read. The interface
 * pointer and the manual clock are shared by all helpers of a scenario, so these work only inside
 * run().
 */
#include "tcp_wire_env.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/socket/socket.h"

namespace tcpw {

using namespace korvan_test::pkt;

// Grows across calls to sent(), which only appends; a test that wants just the new frames clears
// it first.
std::vector<Bytes> others;

namespace {

// Null until setup() has attached the interface, so nothing can be injected or collected before
// that.
korvan_test::fake_if *fif;
// Network byte order; the buffer must already hold at + 2 bytes.
void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

void drain() { stack_test::drain_packets(); }

// The link destination is separate from the target hardware address because a broadcast request
// goes to ff:ff:ff:ff:ff:ff while its target field is still zero.
Bytes arp_frame(uint16_t op, const std::array<uint8_t, 6> &sha, uint32_t spa, const std::array<uint8_t, 6> &tha,
                uint32_t tpa, const std::array<uint8_t, 6> &dst)
{
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), sha.begin(), sha.end());
    f.push_back(0x08);
    f.push_back(0x06);
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4; the last two
    // bytes are the operation, filled in below.
    Bytes a = {0, 1, 8, 0, 6, 4, 0, 0};
    put16(a, 6, op);
    a.insert(a.end(), sha.begin(), sha.end());
    for (int i = 3; i >= 0; i--)
        a.push_back(static_cast<uint8_t>(spa >> (8 * i)));
    a.insert(a.end(), tha.begin(), tha.end());
    for (int i = 3; i >= 0; i--)
        a.push_back(static_cast<uint8_t>(tpa >> (8 * i)));
    f.insert(f.end(), a.begin(), a.end());
    // 14 header bytes and 28 of ARP make 42; zeros pad them to Ethernet's 60-byte minimum without
    // the checksum.
    f.resize(60, 0);
    return f;
}

// Returns void because the ASSERT macros can only leave a void function.
void setup()
{
    // Frozen where it stands: the clock only moves when the test steps it.
    clock_source_manual(currtime_vyo(0));
    fif = korvan_test::fake_if_attach("fake0", kOurMac);
    ASSERT_NE(fif, nullptr);
    struct in_aliasreq ifra;
    std::memset(&ifra, 0, sizeof ifra);
    std::strncpy(ifra.ifra_name, "fake0", sizeof ifra.ifra_name - 1);
    sockaddr_in_init(&ifra.ifra_addr, hton32(kOurAddr), 0);
    sockaddr_in_init(&ifra.ifra_mask, hton32(0xffffff00u), 0);
    sockaddr_in_init(&ifra.ifra_broadaddr, hton32(0xc00002ffu), 0);
    struct lwp *p0 = stk_ctl.proc0;
    // The address change needs privileges. They are dropped again before the result is asserted,
    // so a failed assertion cannot leave proc0 privileged.
    proc0_getprivs(p0);
    int error = in_control(nullptr, SIOCAIFADDR, &ifra, fif->ifp(), p0);
    proc0_remprivs(p0);
    ASSERT_EQ(error, 0);
    // The peer announces itself, so that the stack knows its link address before it sends.
    Bytes req = arp_frame(1, kPeerMac, kPeerAddr, {0, 0, 0, 0, 0, 0}, kOurAddr, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    // Whatever the stack sent up to here, such as its ARP reply, is discarded afterwards, so the
    // first sent() of a scenario sees only its own traffic.
    fif->inject(req);
    drain();
    (void)fif->take_sent();
}

}  // namespace

// The caller owns the mbuf and frees it after the bind or connect call. Address 0 leaves the local
// address open.
struct mbuf *name_of(uint32_t addr, uint16_t port)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_SONAME);
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, hton32(addr), hton16(port));
    std::memcpy(mtod(m, void *), &sin, sizeof sin);
    m->m_len = sizeof sin;
    return m;
}

void run(const std::function<void()> &scenario, int timeout_s)
{
    // Only setup() is wrapped in stack context; the scenario runs outside it, and its helpers
    // enter one call at a time.
    int status = stack_test::run_stack({}, [&] {
        in_stack([] { setup(); });
        scenario();
    }, timeout_s);
    // A crash, a timeout kill or a non-zero exit in the child becomes a failure of the parent's
    // test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

Bytes opt_mss(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }
Bytes opt_wscale(uint8_t shift) { return {1, 3, 3, shift}; }
Bytes opt_sackperm() { return {1, 1, 4, 2}; }
// Two no-operation bytes bring the 10-byte option to 12, which puts the value at offset 4 and the
// echo at 8.
Bytes opt_ts(uint32_t val, uint32_t ecr)
{
    Bytes b = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    put32(b, 4, val);
    put32(b, 8, ecr);
    return b;
}
Bytes opt_sack(const std::vector<std::pair<uint32_t, uint32_t>> &blocks)
{
    // The length byte covers kind, length and 8 bytes per block: two blocks give 18, or 20 with
    // the leading padding. Four blocks take 36 of the 40 option bytes TCP allows.
    Bytes b = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
    for (auto &[l, r] : blocks) {
        size_t at = b.size();
        b.resize(at + 8);
        put32(b, at, l);
        put32(b, at + 4, r);
    }
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lays out Ethernet, IPv4 and TCP in one zeroed buffer. Without options, 10 data bytes give a TCP
// header of 20, an IP length of 50 and a frame of 64; short frames are not padded.
Bytes frame_of(const Seg &s)
{
    Bytes opts = s.opts;
    while (opts.size() % 4)
        opts.push_back(0);
    size_t thlen = 20 + opts.size();
    size_t iplen = 20 + thlen + s.data.size();
    Bytes f(kOurMac.begin(), kOurMac.end());
    f.insert(f.end(), kPeerMac.begin(), kPeerMac.end());
    f.push_back(0x08);
    f.push_back(0x00);
    size_t ip = f.size();
    f.resize(ip + iplen, 0);
    f[ip] = 0x45;
    f[ip + 1] = s.tos;
    put16(f, ip + 2, static_cast<uint16_t>(iplen));
    // Don't Fragment set, fragment offset 0.
    put16(f, ip + 6, 0x4000);
    f[ip + 8] = 64;
    f[ip + 9] = 6;
    put32(f, ip + 12, s.src);
    put32(f, ip + 16, s.dst);
    // The checksum field must still be zero while the header is summed, so it is written last.
    put16(f, ip + 10, internet_checksum(std::span<const uint8_t>(f.data() + ip, 20)));
    size_t th = ip + 20;
    put16(f, th, s.sport);
    put16(f, th + 2, s.dport);
    put32(f, th + 4, s.seq);
    put32(f, th + 8, s.ack);
    // A forced offset changes only the header field; options and data stay where thlen puts them.
    // The field counts 32-bit words in the upper four bits, so 20 becomes 0x50.
    size_t off = s.data_offset >= 0 ? static_cast<size_t>(s.data_offset) : thlen;
    f[th + 12] = static_cast<uint8_t>((off / 4) << 4);
    f[th + 13] = s.flags;
    put16(f, th + 14, s.win);
    put16(f, th + 18, s.urp);
    std::copy(opts.begin(), opts.end(), f.begin() + static_cast<long>(th + 20));
    std::copy(s.data.begin(), s.data.end(), f.begin() + static_cast<long>(th + thlen));
    // The pseudo header of the TCP checksum: both addresses, a zero byte, protocol 6 and the TCP
    // length. It is only summed, never sent.
    Bytes pseudo(12, 0);
    put32(pseudo, 0, s.src);
    put32(pseudo, 4, s.dst);
    pseudo[9] = 6;
    put16(pseudo, 10, static_cast<uint16_t>(thlen + s.data.size()));
    uint16_t sum = internet_checksum(std::span<const uint8_t>(f.data() + th, thlen + s.data.size()), partial_sum(pseudo));
    put16(f, th + 16, static_cast<uint16_t>(s.bad_sum ? sum + 1 : sum));
    return f;
}

// Returns once the stack has processed the frame; any answers wait in the fake interface for
// sent().
void inject_frame(const Bytes &frame, uint32_t mbuf_flags)
{
    in_stack([&] {
        fif->inject(frame, mbuf_flags);
        drain();
    });
}

void inject(const Seg &s) { inject_frame(frame_of(s), s.mbuf_flags); }

std::vector<Out> sent()
{
    std::vector<Out> out;
    // Answering an ARP request can release a segment the stack was holding back, so another round
    // collects it. The loop ends after a round without such a request, and the limit of four stops
    // a stack that keeps asking.
    for (int round = 0; round < 4; round++) {
        std::vector<Bytes> frames;
        in_stack([&] {
            drain();
            frames = fif->take_sent();
        });
        bool answered = false;
        for (Bytes &f : frames) {
            uint16_t type = f.size() >= 14 ? static_cast<uint16_t>(f[12] << 8 | f[13]) : 0;
            // Byte 21 is the low byte of the ARP operation (1 is a request) and bytes 38 to 41 are
            // the target address. Requests for other addresses fall through to others.
            if (type == 0x0806 && f.size() >= 42 && f[21] == 1) {
                uint32_t tpa = static_cast<uint32_t>(f[38] << 24 | f[39] << 16 | f[40] << 8 | f[41]);
                if (tpa == kPeerAddr) {
                    Bytes reply = arp_frame(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr, kOurMac);
                    in_stack([&] {
                        fif->inject(reply);
                        drain();
                    });
                    answered = true;
                    continue;
                }
            }
            // 34 bytes are the Ethernet header plus a minimal IPv4 header; byte 23 is the IP
            // protocol.
            if (type != 0x0800 || f.size() < 34 || f[23] != 6) {
                others.push_back(f);
                continue;
            }
            Out o;
            o.frame = f;
            o.tos = f[15];
            o.ip_len = static_cast<uint16_t>(f[16] << 8 | f[17]);
            o.df = (f[20] & 0x40) != 0;
            // A segment that fails the checks is still returned, with its findings, so the test
            // decides what to make of it.
            std::vector<std::string> problems =
                failures(f, ether().type(0x0800) / ipv4().protocol(6) / tcp().into(&o.tcp));
            o.well_formed = problems.empty();
            for (const std::string &p : problems)
                o.problems += p + "\n";
            // Taken from the IP length rather than the frame size, so link padding does not count:
            // 60 minus a 20-byte IP and a 32-byte TCP header leaves 8.
            size_t ihl = (f[14] & 0xf) * 4u;
            o.payload = o.ip_len - ihl - o.tcp.header_length;
            out.push_back(std::move(o));
        }
        if (!answered)
            break;
    }
    return out;
}

void advance_ms(uint64_t ms) { stack_test::step_clock_ms(ms); }

// A slow tick is hz / 2 clock ticks, half a second, so 4 of them step the clock by two seconds.
void advance_slow(unsigned slow_ticks) { stack_test::step_clock_ticks(static_cast<uint64_t>(slow_ticks) * (hz / 2)); }

struct socket *bound_to(uint16_t port)
{
    struct socket *so = nullptr;
    in_stack([&] {
        ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, nullptr), 0);
        struct mbuf *nam = name_of(0, port);
        // Bound as root would bind: the tests use reserved ports.
        struct lwp *p0 = stk_ctl.proc0;
        proc0_getprivs(p0);
        int error = sobind(so, nam, p0);
        proc0_remprivs(p0);
        ASSERT_EQ(error, 0);
        m_freem(nam);
    });
    return so;
}

struct socket *listen_on(uint16_t port, int backlog)
{
    struct socket *so = bound_to(port);
    in_stack([&] { ASSERT_EQ(solisten(so, backlog), 0); });
    return so;
}

// A local port of 0 skips the bind and leaves the choice to the stack. This only starts the
// handshake: the SYN is collected by the next sent().
struct socket *connect_to(uint16_t lport, uint16_t fport, uint32_t faddr)
{
    struct socket *so = nullptr;
    in_stack([&] {
        ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, nullptr), 0);
        if (lport != 0) {
            struct mbuf *nam = name_of(0, lport);
            struct lwp *p0 = stk_ctl.proc0;
            proc0_getprivs(p0);
            int error = sobind(so, nam, p0);
            proc0_remprivs(p0);
            ASSERT_EQ(error, 0);
            m_freem(nam);
        }
        struct mbuf *nam = name_of(faddr, fport);
        // EXPECT rather than ASSERT, so the name is freed even when the connect fails.
        EXPECT_EQ(soconnect(so, nam, nullptr), 0);
        m_freem(nam);
    });
    return so;
}

// Does not wait: the handshake must already be complete, or the result is null. The peer's name
// from soaccept() is thrown away.
struct socket *accepted(struct socket *listener)
{
    struct socket *so = nullptr;
    in_stack([&] {
        so = listener->so_q.tqh_first;
        if (so == nullptr)
            return;
        // Taken off the queue as accept takes it: the socket now has a file of its own.
        (void)soqremque(so, 1);
        struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
        EXPECT_EQ(soaccept(so, nam), 0);
        m_freem(nam);
    });
    return so;
}

// Does not enter stack context itself. Null when the socket has no inpcb.
struct tcpcb *tcb(struct socket *so)
{
    struct inpcb *inp = sotoinpcb(so);
    return inp != nullptr ? static_cast<struct tcpcb *>(inp->inp_ppcb) : nullptr;
}

int send_data(struct socket *so, const Bytes &data)
{
    int error = 0;
    in_stack([&] {
        // mp points at the link to fill next, so the first mbuf and later ones are chained alike.
        // Empty data leaves top null.
        struct mbuf *top = nullptr, **mp = &top;
        for (size_t off = 0; off < data.size();) {
            struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
            size_t n = data.size() - off < static_cast<size_t>(mclbytes) ? data.size() - off : static_cast<size_t>(mclbytes);
            std::memcpy(mtod(m, void *), data.data() + off, n);
            m->m_len = static_cast<int>(n);
            *mp = m;
            mp = &m->m_next;
            off += n;
        }
        // Goes straight to the protocol's send request, without the socket layer's send path. The
        // chain is handed over and not freed here.
        error = so->so_proto->pr_usrreq(so, PRU_SEND, top, nullptr, nullptr, nullptr);
        drain();
    });
    return error;
}

Bytes read_all(struct socket *so)
{
    Bytes out;
    in_stack([&] {
        int n = static_cast<int>(so->so_rcv.sb_cc);
        out.resize(static_cast<size_t>(n));
        if (n > 0) {
            m_copydata(so->so_rcv.sb_mb, 0, n, out.data());
            sbdrop(&so->so_rcv, n);
        }
        // Data can outlast the protocol control block, in which case there is nobody to tell.
        // Otherwise the protocol learns of the freed space, and a window update it sends shows up
        // in the next sent().
        if (so->so_pcb != nullptr)
            (void)so->so_proto->pr_usrreq(so, PRU_RCVD, nullptr, nullptr, nullptr, nullptr);
        drain();
    });
    return out;
}

int set_option(struct socket *so, int level, int opt, const void *val, size_t len)
{
    int error = 0;
    in_stack([&] {
        // The value has to fit in one mbuf. Unlike the name mbufs, this one is left to sosetopt().
        struct mbuf *m = m_get(M_DONTWAIT, MT_SOOPTS);
        std::memcpy(mtod(m, void *), val, len);
        m->m_len = static_cast<int>(len);
        error = sosetopt(so, level, opt, m);
    });
    return error;
}

void close_socket(struct socket *so)
{
    in_stack([&] {
        (void)soclose(so);
        drain();
    });
}

// The counters belong to the whole stack, not to one connection, so compare readings from before
// and after a step.
uint64_t stat(enum tcp_stat i)
{
    uint64_t v = 0;
    in_stack([&] { v = tcpstat[i]; });
    return v;
}

int conn_state(const Conn &c)
{
    int st = -1;
    in_stack([&] {
        struct in_addr f, l;
        f.s_addr = hton32(kPeerAddr);
        l.s_addr = hton32(kOurAddr);
        struct inpcb *inp = in_pcblookup_connect(&tcbtable, f, hton16(c.peer_port), l, hton16(c.our_port));
        struct tcpcb *tp = inp != nullptr ? static_cast<struct tcpcb *>(inp->inp_ppcb) : nullptr;
        st = tp != nullptr ? tp->t_state : -1;
    });
    return st;
}

// Does not advance peer_seq: after sending 100 bytes the test adds 100 itself, and 1 more for a
// FIN. The window is the Seg default, not the one used in the handshake.
Seg Conn::seg(uint8_t flags, const Bytes &data) const
{
    Seg s;
    s.sport = peer_port;
    s.dport = our_port;
    s.seq = peer_seq;
    s.ack = our_seq;
    s.flags = flags;
    s.data = data;
    if (ts)
        s.opts = opt_ts(ts_peer, ts_ours);
    return s;
}

namespace {

// Extra segments fail as well as missing ones, and then *o stays untouched. A malformed segment is
// reported but does not by itself make the result false.
bool take_one(Out *o, uint8_t want_flags)
{
    auto outs = sent();
    if (outs.size() != 1) {
        ADD_FAILURE() << outs.size() << " segments where one was expected";
        return false;
    }
    *o = outs[0];
    EXPECT_TRUE(o->well_formed) << o->problems;
    EXPECT_EQ(o->tcp.flags, want_flags);
    return o->tcp.flags == want_flags;
}

}  // namespace

namespace {

// Where the timestamp option's value stands in a segment's options, or -1 without one.
long ts_option_at(const Bytes &b)
{
    size_t pos = 0;
    while (pos < b.size()) {
        if (b[pos] == 0)
            break;
        if (b[pos] == 1) {
            pos++;
            continue;
        }
        // A length below 2 cannot cover its own kind and length bytes, and 0 would keep the walk
        // in place forever.
        if (pos + 1 >= b.size() || b[pos + 1] < 2)
            break;
        // Skips kind and length: in 1, 1, 8, 10 the option starts at 2 and its value at 4. The
        // echo follows 4 bytes later.
        if (b[pos] == 8 && b[pos + 1] == 10 && pos + 10 <= b.size())
            return static_cast<long>(pos + 2);
        pos += b[pos + 1];
    }
    return -1;
}

// The unsigned cast before widening keeps values from 0x80000000 up positive, so none collides
// with the -1 that means no option.
int64_t be32_at(const Bytes &b, long at)
{
    auto i = static_cast<size_t>(at);
    return static_cast<uint32_t>(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

}  // namespace

int64_t ts_val_of(const Out &o)
{
    long at = ts_option_at(o.tcp.options);
    return at < 0 ? -1 : be32_at(o.tcp.options, at);
}

int64_t ts_ecr_of(const Out &o)
{
    long at = ts_option_at(o.tcp.options);
    return at < 0 ? -1 : be32_at(o.tcp.options, at + 4);
}

Conn accept_conn(uint16_t our_port, const Bytes &syn_opts, uint16_t peer_win)
{
    Conn c;
    c.our_port = our_port;
    c.listener = listen_on(our_port);
    c.peer_seq = 0x10000000;
    Seg syn;
    syn.dport = our_port;
    syn.seq = c.peer_seq;
    syn.flags = TH_SYN;
    syn.win = peer_win;
    syn.opts = syn_opts;
    inject(syn);
    Out o;
    if (!take_one(&o, TH_SYN | TH_ACK))
        return c;
    // A SYN takes up one sequence number, so the ACK carries 0x10000001; the stack's own SYN is
    // counted the same way on the next line.
    c.peer_seq++;
    c.our_seq = o.tcp.seq + 1;
    // Timestamps are used only if the SYN+ACK carried them. Without them ts_ours holds a converted
    // -1, which seg() ignores while ts is false.
    c.ts = ts_val_of(o) >= 0;
    c.ts_ours = static_cast<uint32_t>(ts_val_of(o));
    Seg ack = c.seg(TH_ACK);
    ack.win = peer_win;
    inject(ack);
    c.so = accepted(c.listener);
    EXPECT_NE(c.so, nullptr) << "the ACK completes the connection";
    return c;
}

// our_port must not be 0, because the peer's SYN+ACK is addressed to it. The listener stays null
// on this side.
Conn open_conn(uint16_t our_port, uint16_t peer_port, const Bytes &synack_opts, uint16_t peer_win)
{
    Conn c;
    c.our_port = our_port;
    c.peer_port = peer_port;
    c.so = connect_to(our_port, peer_port);
    Out o;
    if (!take_one(&o, TH_SYN))
        return c;
    c.our_seq = o.tcp.seq + 1;
    c.peer_seq = 0x20000000;
    c.ts_ours = static_cast<uint32_t>(ts_val_of(o));
    Seg sa;
    sa.sport = peer_port;
    sa.dport = our_port;
    sa.seq = c.peer_seq;
    sa.ack = c.our_seq;
    sa.flags = TH_SYN | TH_ACK;
    sa.win = peer_win;
    sa.opts = synack_opts;
    inject(sa);
    c.peer_seq++;
    Out a;
    // Judged from the ACK and not the SYN: the SYN shows only what the stack offered, the ACK
    // whether the option is in use after the peer's answer.
    if (take_one(&a, TH_ACK))
        c.ts = ts_val_of(a) >= 0;
    return c;
}

}  // namespace tcpw
