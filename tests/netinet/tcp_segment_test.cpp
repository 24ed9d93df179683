// TCP on the scripted wire: the test plays the peer with hand-built segments on a fake
// interface and a hand-stepped clock, and judges every segment the stack sends (the packet
// checker also checks their checksums and option lists). Handshakes both ways with their
// options, refused connections and the reset rate limit, acknowledgement rules, Nagle,
// retransmission and persist timing, keepalive, closing states, RST and SYN within and outside
// the window, duplicate acknowledgements, hostile headers, client options, and the size of a
// segmentation-offload packet.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log_capture.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/tcp.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netipsec/ipsec_var.h"
#include "sys/socket/socket.h"
#include "tcp_wire_env.h"

using namespace tcpw;
using korvan_test::pkt::from_hex;

namespace {

constexpr uint8_t SYN = TH_SYN, ACK = TH_ACK, RST = TH_RST, FIN = TH_FIN, PSH = TH_PUSH;

Bytes bytes(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The one segment the stack sent, or a failure.
Out only(const std::vector<Out> &outs)
{
    EXPECT_EQ(outs.size(), 1u);
    if (outs.empty())
        return {};
    EXPECT_TRUE(outs[0].well_formed) << outs[0].problems;
    return outs[0];
}

int state_of(struct socket *so)
{
    int st = -1;
    in_stack([&] {
        struct tcpcb *tp = tcb(so);
        st = tp != nullptr ? tp->t_state : -1;
    });
    return st;
}

TEST(TcpHandshake, PassiveOpenAnswersWithTheNegotiatedOptions)
{
    run([] {
        struct socket *l = listen_on(80);
        Seg syn;
        syn.seq = 0x10000000;
        syn.flags = SYN;
        syn.opts = cat({opt_mss(1460), opt_sackperm(), opt_ts(1000, 0), opt_wscale(7)});
        uint64_t added = stat(TCP_STAT_SC_ADDED);
        inject(syn);
        Out sa = only(sent());
        EXPECT_EQ(sa.tcp.flags, SYN | ACK);
        EXPECT_EQ(sa.tcp.ack, 0x10000001u);
        EXPECT_EQ(sa.tcp.window, 32768) << "the listener's receive buffer, unscaled";
        // MSS (the interface's 1500 less 40), window scale 0 (the buffer fits 16 bits),
        // timestamps echoing the peer's, SACK permitted: in this order. Our clock starts at the
        // connection's keyed offset, not at 0.
        int64_t ours = ts_val_of(sa);
        ASSERT_GE(ours, 0);
        EXPECT_NE(ours, 0) << "timestamps start at the connection's offset";
        Bytes want = cat({opt_mss(1460), opt_wscale(0), opt_ts(uint32_t(ours), 1000), from_hex("04 02 01 01")});
        EXPECT_EQ(sa.tcp.options, want);
        EXPECT_EQ(stat(TCP_STAT_SC_ADDED) - added, 1u);
        EXPECT_EQ(accepted(l), nullptr) << "no socket before the ACK";

        Seg ack;
        ack.seq = 0x10000001;
        ack.ack = sa.tcp.seq + 1;
        ack.flags = ACK;
        ack.win = 1000;      // scaled by 7: 128000
        ack.opts = opt_ts(1001, 0);
        inject(ack);
        EXPECT_TRUE(sent().empty());
        struct socket *so = accepted(l);
        ASSERT_NE(so, nullptr);
        in_stack([&] {
            struct tcpcb *tp = tcb(so);
            EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
            EXPECT_EQ(tp->snd_scale, 7);
            EXPECT_EQ(tp->rcv_scale, 0);
            EXPECT_EQ(tp->snd_wnd, 128000u);
            EXPECT_EQ(tp->t_peermss, 1460);
            EXPECT_EQ(tp->t_flags & (TF_RCVD_TSTMP | TF_REQ_TSTMP), TF_RCVD_TSTMP | TF_REQ_TSTMP);
            EXPECT_TRUE(tp->t_flags & TF_WILL_SACK);
            // The connection took no echo from the syn cache; the acknowledgement at
            // last_ack_sent gives it one (RFC 7323 4.3).
            EXPECT_EQ(tp->ts_recent, 1001u);
            EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
        });
    });
}

TEST(TcpHandshake, ActiveOpenOffersOptionsAndTakesThePeers)
{
    run([] {
        struct socket *so = connect_to(5000, 8080);
        Out syn = only(sent());
        EXPECT_EQ(syn.tcp.flags, SYN);
        EXPECT_EQ(syn.tcp.sport, 5000);
        EXPECT_EQ(syn.tcp.dport, 8080);
        EXPECT_TRUE(syn.df) << "path-MTU discovery is on";
        int64_t ours = ts_val_of(syn);
        ASSERT_GE(ours, 0);
        EXPECT_NE(ours, 0) << "timestamps start at the connection's offset";
        Bytes want = cat({opt_mss(1460), opt_wscale(0), from_hex("04 02 01 01"), opt_ts(uint32_t(ours), 0)});
        EXPECT_EQ(syn.tcp.options, want);
        EXPECT_EQ(state_of(so), TCPS_SYN_SENT);

        Seg sa;
        sa.sport = 8080;
        sa.dport = 5000;
        sa.seq = 0x20000000;
        sa.ack = syn.tcp.seq + 1;
        sa.flags = SYN | ACK;
        sa.win = 2000;
        sa.opts = cat({opt_mss(1000), opt_wscale(2), opt_sackperm(), opt_ts(555, 0)});
        inject(sa);
        Out a = only(sent());
        EXPECT_EQ(a.tcp.flags, ACK);
        EXPECT_EQ(a.tcp.seq, syn.tcp.seq + 1);
        EXPECT_EQ(a.tcp.ack, 0x20000001u);
        in_stack([&] {
            struct tcpcb *tp = tcb(so);
            EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
            EXPECT_EQ(tp->t_peermss, 1000);
            EXPECT_EQ(tp->snd_scale, 2);
            EXPECT_EQ(tp->snd_wnd, 2000u) << "the window of a SYN is never scaled";
            EXPECT_TRUE(tp->t_flags & TF_WILL_SACK);
            EXPECT_EQ(tp->snd_cwnd, 4000u) << "four segments of 1000 bytes";
            EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
        });
    });
}

TEST(TcpHandshake, APeerWithoutOptionsGetsTheDefaults)
{
    run([] {
        struct socket *so = connect_to(5001, 8080);
        Out syn = only(sent());
        Seg sa;
        sa.sport = 8080;
        sa.dport = 5001;
        sa.seq = 77;
        sa.ack = syn.tcp.seq + 1;
        sa.flags = SYN | ACK;
        inject(sa);
        Out a = only(sent());
        EXPECT_TRUE(a.tcp.options.empty()) << "no timestamps when the peer sent none";
        in_stack([&] {
            struct tcpcb *tp = tcb(so);
            EXPECT_EQ(tp->t_peermss, 536);
            EXPECT_EQ(tp->snd_scale, 0);
            EXPECT_EQ(tp->rcv_scale, 0);
            EXPECT_FALSE(tp->t_flags & TF_WILL_SACK);
        });
    });
}

TEST(TcpHandshake, AnInvalidWindowShiftIsLoggedAndCapped)
{
    run([] {
        in_stack([] {});
        korvan_test::LogCapture log;
        struct socket *so = connect_to(5002, 8080);
        Out syn = only(sent());
        Seg sa;
        sa.sport = 8080;
        sa.dport = 5002;
        sa.seq = 9;
        sa.ack = syn.tcp.seq + 1;
        sa.flags = SYN | ACK;
        sa.opts = opt_wscale(15);
        inject(sa);
        (void)sent();
        EXPECT_EQ(log.count("TCP: invalid wscale 15, assuming 14"), 1);
        in_stack([&] { EXPECT_EQ(tcb(so)->snd_scale, 14); });
    });
}

TEST(TcpRefused, ClosedPortsAnswerWithResetsWithinTheBudget)
{
    run([] {
        Seg syn;
        syn.dport = 81;
        syn.seq = 500;
        syn.flags = SYN;
        uint64_t noport = stat(TCP_STAT_NOPORT);
        inject(syn);
        Out r = only(sent());
        EXPECT_EQ(r.tcp.flags, RST | ACK);
        EXPECT_EQ(r.tcp.seq, 0u);
        EXPECT_EQ(r.tcp.ack, 501u);
        EXPECT_EQ(r.tcp.window, 0);
        EXPECT_EQ(stat(TCP_STAT_NOPORT) - noport, 1u);

        Seg ack = syn;
        ack.flags = ACK;
        ack.ack = 12345;
        inject(ack);
        Out ra = only(sent());
        EXPECT_EQ(ra.tcp.flags, RST) << "an ACK is answered with its acknowledgement as the sequence";
        EXPECT_EQ(ra.tcp.seq, 12345u);

        Seg rst = syn;
        rst.flags = RST;
        inject(rst);
        EXPECT_TRUE(sent().empty()) << "never a reset for a reset";

        // The clock stands still: the rest of this second's budget of 100 (the RST above took
        // its share, though nothing answered it), then silence.
        for (int i = 0; i < 110; i++) {
            syn.sport = static_cast<uint16_t>(41000 + i);
            inject(syn);
        }
        EXPECT_EQ(sent().size(), 97u);
        advance_ms(1100);
        inject(syn);
        EXPECT_EQ(sent().size(), 1u) << "a new second, a new budget";
    });
}

// A port that a socket is bound to without listening has no connection to offer: a SYN gets a
// reset (the sender's connect is refused at once instead of waiting to time out), an ACK one
// with its acknowledgement as the sequence, a reset nothing.
TEST(TcpRefused, BoundPortsThatDoNotListenAnswerWithResets)
{
    run([] {
        (void)bound_to(82);
        Seg syn;
        syn.dport = 82;
        syn.seq = 700;
        syn.flags = SYN;
        inject(syn);
        Out r = only(sent());
        EXPECT_EQ(r.tcp.flags, RST | ACK);
        EXPECT_EQ(r.tcp.ack, 701u);
        Seg ack = syn;
        ack.flags = ACK;
        ack.ack = 4321;
        inject(ack);
        Out ra = only(sent());
        EXPECT_EQ(ra.tcp.flags, RST);
        EXPECT_EQ(ra.tcp.seq, 4321u);
        Seg rst = syn;
        rst.flags = RST;
        inject(rst);
        EXPECT_TRUE(sent().empty()) << "never a reset for a reset";
    });
}

TEST(TcpRefused, ListenersDropWhatNoHandshakeStarts)
{
    run([] {
        (void)listen_on(80);
        struct Row {
            const char *what;
            Seg seg;
            uint8_t reply;     // 0: silence
            uint64_t badsyn;
        };
        Seg ack;
        ack.seq = 1000;
        ack.ack = 2000;
        ack.flags = ACK;
        Seg synack = ack;
        synack.flags = SYN | ACK;
        Seg self;
        self.flags = SYN;
        self.src = kOurAddr;
        self.sport = 80;
        Seg bcast;
        bcast.flags = SYN;
        bcast.dst = 0xc00002ff;
        Seg rst = ack;
        rst.flags = RST;
        Row rows[] = {
            {"an ACK without a pending entry", ack, RST, 1},
            {"SYN and ACK together", synack, RST, 1},
            {"a SYN from our own address and port", self, 0, 1},
            {"a SYN to the broadcast address", bcast, 0, 0},
            {"an RST without an entry", rst, 0, 0},
        };
        for (const Row &r : rows) {
            uint64_t before = stat(TCP_STAT_BADSYN);
            inject(r.seg);
            auto outs = sent();
            if (r.reply == 0) {
                EXPECT_TRUE(outs.empty()) << r.what;
            } else {
                ASSERT_EQ(outs.size(), 1u) << r.what;
                EXPECT_EQ(outs[0].tcp.flags, r.reply) << r.what;
                EXPECT_EQ(outs[0].tcp.seq, r.seg.ack) << r.what;
            }
            EXPECT_EQ(stat(TCP_STAT_BADSYN) - before, r.badsyn) << r.what;
        }
    });
}

TEST(TcpData, InOrderDataIsDeliveredAndAcknowledgedAsTheRulesSay)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        // One small segment: the acknowledgement waits for the delayed-ACK timer (200 ms).
        inject(c.seg(ACK | PSH, bytes(100)));
        c.peer_seq += 100;
        EXPECT_TRUE(sent().empty());
        uint64_t delacks = stat(TCP_STAT_DELACK);
        advance_ms(210);
        Out a = only(sent());
        EXPECT_EQ(a.tcp.flags, ACK);
        EXPECT_EQ(a.tcp.ack, c.peer_seq);
        EXPECT_EQ(stat(TCP_STAT_DELACK) - delacks, 1u);
        EXPECT_EQ(read_all(c.so), bytes(100));

        // Two small segments: the second is acknowledged at once.
        inject(c.seg(ACK, bytes(10)));
        c.peer_seq += 10;
        EXPECT_TRUE(sent().empty());
        inject(c.seg(ACK, bytes(10)));
        c.peer_seq += 10;
        Out b = only(sent());
        EXPECT_EQ(b.tcp.ack, c.peer_seq);

        // Two full segments behind a pending delayed acknowledgement: the timer answers both.
        inject(c.seg(ACK, bytes(1460)));
        c.peer_seq += 1460;
        inject(c.seg(ACK, bytes(1460)));
        c.peer_seq += 1460;
        EXPECT_TRUE(sent().empty()) << "no immediate acknowledgement of a second full segment";
        advance_ms(210);
        Out d = only(sent());
        EXPECT_EQ(d.tcp.ack, c.peer_seq);
        EXPECT_EQ(read_all(c.so).size(), 20u + 2920u);
    });
}

// Out-of-order data holds a bounded share of storage: past it, more is dropped and counted. The
// segment that fills the first gap is still taken, and what queued behind it is delivered.
TEST(TcpData, OutOfOrderStorageIsBoundedButTheMissingSegmentAlwaysGetsIn)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        uint64_t memdrops = stat(TCP_STAT_RCVMEMDROP);
        // One byte every other sequence number after a missing one: each pins a buffer.
        int sent_ooo = 0;
        for (int k = 0; k < 2000 && stat(TCP_STAT_RCVMEMDROP) == memdrops; k++) {
            Seg s = c.seg(ACK, bytes(1));
            s.seq = c.peer_seq + 1 + 2 * static_cast<uint32_t>(k);
            inject(s);
            sent_ooo++;
        }
        (void)sent();
        ASSERT_GT(stat(TCP_STAT_RCVMEMDROP), memdrops) << sent_ooo << " out-of-order segments and no drop";
        EXPECT_GT(sent_ooo, 10);
        in_stack([&] {
            struct tcpcb *tp = tcb(c.so);
            EXPECT_LE(tp->t_segq_mbcnt, std::max(c.so->so_rcv.sb_mbmax, static_cast<uint32_t>(2 * c.so->so_rcv.sb_hiwat)));
        });
        // The missing byte: taken, and the first queued byte with it.
        inject(c.seg(ACK, bytes(1)));
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(outs.back().tcp.ack, c.peer_seq + 2) << "the segment at the next sequence number was refused";
        EXPECT_EQ(read_all(c.so).size(), 2u);
    });
}

TEST(TcpData, SmallWritesWaitForTheAcknowledgementUnlessNoDelay)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(100)), 0);
        Out first = only(sent());
        EXPECT_EQ(first.payload, 100u) << "an idle connection sends at once";
        EXPECT_EQ(first.tcp.seq, c.our_seq);
        EXPECT_TRUE(first.tcp.flags & PSH);
        ASSERT_EQ(send_data(c.so, bytes(50)), 0);
        EXPECT_TRUE(sent().empty()) << "Nagle: a small segment waits while data is in flight";
        c.our_seq += 100;
        inject(c.seg(ACK));
        Out second = only(sent());
        EXPECT_EQ(second.payload, 50u);
        EXPECT_EQ(second.tcp.seq, c.our_seq);
        c.our_seq += 50;

        int one = 1;
        ASSERT_EQ(set_option(c.so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
        ASSERT_EQ(send_data(c.so, bytes(30)), 0);
        EXPECT_EQ(only(sent()).payload, 30u);
        ASSERT_EQ(send_data(c.so, bytes(30)), 0);
        EXPECT_EQ(only(sent()).payload, 30u) << "no delay: sent with data in flight";
    });
}

TEST(TcpData, PureAcknowledgementsCarrySndMax)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(300)), 0);
        (void)sent();
        // Data from the peer while ours is unacknowledged: the acknowledgement's sequence is
        // the highest sent.
        inject(c.seg(ACK, bytes(10)));
        inject(c.seg(ACK, bytes(10)));
        Out a = only(sent());
        EXPECT_EQ(a.payload, 0u);
        EXPECT_EQ(a.tcp.seq, c.our_seq + 300);
    });
}

TEST(TcpTimers, UnacknowledgedDataIsResentWithBackOffThenTheConnectionDrops)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(100)), 0);
        ASSERT_EQ(only(sent()).payload, 100u);
        // With no round-trip estimate the first time-out is 6 s, then it doubles up to 64 s.
        const unsigned waits[] = {12, 24, 48, 96, 128, 128, 128, 128, 128, 128, 128, 128};
        for (unsigned w : waits) {
            advance_slow(w - 1);
            EXPECT_TRUE(sent().empty()) << "before " << w;
            advance_slow(1);
            Out r = only(sent());
            EXPECT_EQ(r.tcp.seq, c.our_seq);
            EXPECT_EQ(r.payload, 100u);
        }
        advance_slow(128);
        Out rst = only(sent());
        EXPECT_EQ(rst.tcp.flags, RST | ACK) << "the thirteenth time-out drops with a reset";
        in_stack([&] { EXPECT_EQ(c.so->so_error, ETIMEDOUT); });
    });
}

TEST(TcpTimers, AZeroWindowIsProbedFromFiveToSixtySeconds)
{
    run([] {
        // The peer's window is closed from the handshake's last ACK on.
        Conn c = accept_conn(80, opt_mss(1460), 0);
        ASSERT_NE(c.so, nullptr);
        Seg closed = c.seg(ACK);
        closed.win = 0;
        ASSERT_EQ(send_data(c.so, bytes(5000)), 0);
        EXPECT_TRUE(sent().empty());
        uint64_t probes = stat(TCP_STAT_SNDPROBE);
        const unsigned waits[] = {10, 12, 24, 48, 96, 120, 120};
        for (unsigned w : waits) {
            advance_slow(w - 1);
            EXPECT_TRUE(sent().empty()) << "before " << w;
            advance_slow(1);
            Out p = only(sent());
            EXPECT_EQ(p.payload, 1u) << "one byte";
            EXPECT_EQ(p.tcp.seq, c.our_seq) << "at the window's edge";
            EXPECT_FALSE(p.tcp.flags & FIN);
            Seg still = closed;
            inject(still);
        }
        EXPECT_EQ(stat(TCP_STAT_SNDPROBE) - probes, 7u);
        // The window opens: data flows.
        Seg open = c.seg(ACK);
        open.win = 65535;
        inject(open);
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(outs[0].tcp.seq, c.our_seq);
    });
}

TEST(TcpTimers, KeepaliveProbesAnIdleConnectionAndDropsIt)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        int one = 1;
        ASSERT_EQ(set_option(c.so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
        advance_slow(14400 - 1);
        EXPECT_TRUE(sent().empty());
        advance_slow(1);
        for (int i = 0; i < 8; i++) {
            Out p = only(sent());
            EXPECT_EQ(p.tcp.flags, ACK);
            EXPECT_EQ(p.tcp.seq, c.our_seq - 1) << "a sequence the peer has seen";
            EXPECT_EQ(p.tcp.ack, c.peer_seq);
            EXPECT_EQ(p.payload, 0u);
            advance_slow(150);
        }
        // The clock that measures the idle time ticks apart from the timer that probes, so the
        // drop comes with the eighth interval or, by the phase between them, one later.
        Out last = only(sent());
        if (last.tcp.flags == ACK) {
            advance_slow(150);
            last = only(sent());
        }
        EXPECT_EQ(last.tcp.flags, RST | ACK);
        in_stack([&] { EXPECT_EQ(c.so->so_error, ETIMEDOUT); });
    });
}

TEST(TcpTimers, KeepaliveIdleTimeIsPerConnection)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        int one = 1, sixty = 60;
        ASSERT_EQ(set_option(c.so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
        ASSERT_EQ(set_option(c.so, IPPROTO_TCP, TCP_KEEPIDLE, &sixty, sizeof sixty), 0);
        in_stack([&] { EXPECT_EQ(tcb(c.so)->t_keepidle, 120u); });
        advance_slow(119);
        EXPECT_TRUE(sent().empty());
        advance_slow(1);
        EXPECT_EQ(only(sent()).tcp.seq, c.our_seq - 1) << "probed after 60 s";
    });
}

TEST(TcpClose, BothWaysThroughTimeWait)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        close_socket(c.so);
        Out fin = only(sent());
        EXPECT_EQ(fin.tcp.flags, FIN | ACK);
        EXPECT_EQ(conn_state(c), TCPS_FIN_WAIT_1);
        c.our_seq++;
        inject(c.seg(ACK));
        EXPECT_EQ(conn_state(c), TCPS_FIN_WAIT_2);
        inject(c.seg(FIN | ACK));
        c.peer_seq++;
        Out a = only(sent());
        EXPECT_EQ(a.tcp.ack, c.peer_seq);
        EXPECT_EQ(conn_state(c), TCPS_TIME_WAIT);
        advance_slow(119);
        EXPECT_EQ(conn_state(c), TCPS_TIME_WAIT);
        advance_slow(1);
        EXPECT_EQ(conn_state(c), -1) << "TIME_WAIT lasts 60 s";
    });
}

TEST(TcpClose, FinWait2WithoutTheirFinExpires)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        close_socket(c.so);
        (void)sent();
        c.our_seq++;
        inject(c.seg(ACK));
        EXPECT_EQ(conn_state(c), TCPS_FIN_WAIT_2);
        advance_slow(1200);
        EXPECT_EQ(conn_state(c), TCPS_FIN_WAIT_2) << "600 s after the last segment it still waits";
        advance_slow(160);
        EXPECT_EQ(conn_state(c), -1) << "then it goes";
    });
}

TEST(TcpClose, PeerFinThenOurs)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        inject(c.seg(FIN | ACK));
        c.peer_seq++;
        EXPECT_EQ(only(sent()).tcp.ack, c.peer_seq);
        EXPECT_EQ(conn_state(c), TCPS_CLOSE_WAIT);
        in_stack([&] { EXPECT_TRUE(c.so->so_state & SS_CANTRCVMORE); });
        // Half-closed: data still goes the other way.
        ASSERT_EQ(send_data(c.so, bytes(20)), 0);
        EXPECT_EQ(only(sent()).payload, 20u);
        c.our_seq += 20;
        close_socket(c.so);
        Out fin = only(sent());
        EXPECT_TRUE(fin.tcp.flags & FIN);
        EXPECT_EQ(conn_state(c), TCPS_LAST_ACK);
        c.our_seq++;
        inject(c.seg(ACK));
        EXPECT_EQ(conn_state(c), -1);
    });
}

TEST(TcpClose, LingerZeroResets)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        struct linger lg = {1, 0};
        ASSERT_EQ(set_option(c.so, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        close_socket(c.so);
        Out r = only(sent());
        EXPECT_EQ(r.tcp.flags, RST | ACK);
        EXPECT_EQ(r.tcp.seq, c.our_seq);
    });
}

TEST(TcpClose, AbortResetsOnlyWhatHasSeenASyn)
{
    run([] {
        struct socket *so = connect_to(5003, 8080);
        (void)sent();
        in_stack([&] { (void)so->so_proto->pr_usrreq(so, PRU_ABORT, nullptr, nullptr, nullptr, nullptr); });
        EXPECT_TRUE(sent().empty()) << "a connection in SYN_SENT goes silently";
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        in_stack([&] { (void)c.so->so_proto->pr_usrreq(c.so, PRU_ABORT, nullptr, nullptr, nullptr, nullptr); });
        EXPECT_EQ(only(sent()).tcp.flags, RST | ACK);
    });
}

TEST(TcpWindowChecks, ResetsAreAcceptedOnlyAtTheExpectedSequence)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        struct Row {
            const char *what;
            int32_t offset;      // from rcv_nxt
            bool challenged;
        } rows[] = {
            {"in the window, not exact", 100, true},
            {"before the window", -100, false},
            {"beyond the window", 100000, false},
        };
        for (const Row &r : rows) {
            Seg rst = c.seg(RST | ACK);
            rst.seq = c.peer_seq + static_cast<uint32_t>(r.offset);
            inject(rst);
            auto outs = sent();
            if (r.challenged) {
                Out a = only(outs);
                EXPECT_EQ(a.tcp.flags, ACK) << r.what;
                EXPECT_EQ(a.tcp.ack, c.peer_seq) << r.what;
            } else {
                EXPECT_TRUE(outs.empty()) << r.what;
            }
            EXPECT_EQ(state_of(c.so), TCPS_ESTABLISHED) << r.what;
        }
        inject(c.seg(RST));
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(conn_state(c), -1);
        in_stack([&] { EXPECT_EQ(c.so->so_error, ECONNRESET); });
    });
}

TEST(TcpWindowChecks, ASynInTheWindowIsAnsweredNotObeyed)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        Seg syn = c.seg(SYN);
        syn.seq = c.peer_seq + 10;
        inject(syn);
        Out a = only(sent());
        EXPECT_EQ(a.tcp.flags, ACK);
        EXPECT_EQ(a.tcp.ack, c.peer_seq);
        // Exactly at the next sequence the answer is the odd acknowledgement the stack has
        // always given: sequence one below the SYN's acknowledgement field, acknowledgement 0.
        Seg at = c.seg(SYN | ACK);
        inject(at);
        Out b = only(sent());
        EXPECT_EQ(b.tcp.flags, ACK);
        EXPECT_EQ(b.tcp.seq, c.our_seq - 1);
        EXPECT_EQ(b.tcp.ack, 0u);
        EXPECT_EQ(state_of(c.so), TCPS_ESTABLISHED);
    });
}

TEST(TcpWindowChecks, AcknowledgementsOfUnsentDataAreAnsweredAndDropped)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        uint64_t toomuch = stat(TCP_STAT_RCVACKTOOMUCH);
        Seg s = c.seg(ACK, bytes(10));
        s.ack = c.our_seq + 5000;
        inject(s);
        Out a = only(sent());
        EXPECT_EQ(a.tcp.ack, c.peer_seq) << "the data is not taken";
        EXPECT_EQ(stat(TCP_STAT_RCVACKTOOMUCH) - toomuch, 1u);
        EXPECT_TRUE(read_all(c.so).empty());
    });
}

TEST(TcpWindowChecks, OldTimestampsAreDuplicates)
{
    run([] {
        Conn c = accept_conn(80, cat({opt_mss(1460), opt_ts(5000, 0)}));
        ASSERT_NE(c.so, nullptr);
        ASSERT_TRUE(c.ts);
        Conn d = c;
        d.ts_peer = 5001;
        inject(d.seg(ACK, bytes(10)));
        d.peer_seq += 10;
        d.ts_peer = 4000;   // older than the last one accepted
        uint64_t paws = stat(TCP_STAT_PAWSDROP);
        inject(d.seg(ACK, bytes(10)));
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(outs.back().tcp.ack, c.peer_seq + 10) << "acknowledged, not taken";
        EXPECT_EQ(stat(TCP_STAT_PAWSDROP) - paws, 1u);
        EXPECT_EQ(read_all(c.so).size(), 10u);
    });
}

// A peer that moves its window's right edge back (RFC 9293 3.8.6.2.1 asks it not to, but must
// be lived with): nothing goes beyond the new edge; a window closed on data already in flight is
// probed; once it opens again, sending goes on from where the peer's acknowledgement stands,
// and every byte ends acknowledged.
TEST(TcpWindowChecks, APeerWindowThatShrinksIsRespected)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, opt_mss(1000), 8000);
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(20000)), 0);
        auto first = sent();
        ASSERT_EQ(first.size(), 8u) << "the peer's window of 8000";
        // Acknowledges 2000 and offers 1000 more: the right edge moves from 8000 back to 3000.
        Seg shrink = c.seg(ACK);
        shrink.ack = c.our_seq + 2000;
        shrink.win = 1000;
        inject(shrink);
        for (const Out &o : sent())
            EXPECT_LT(o.tcp.seq - c.our_seq, 3000u) << "sent beyond the shrunken window";
        // Everything acknowledged, the window closed: probed after the persist time, no sooner.
        Seg closed = c.seg(ACK);
        closed.ack = c.our_seq + 8000;
        closed.win = 0;
        inject(closed);
        EXPECT_TRUE(sent().empty());
        advance_slow(10);
        Out probe = only(sent());
        EXPECT_EQ(probe.payload, 1u);
        EXPECT_EQ(probe.tcp.seq, c.our_seq + 8000);
        // Open again: the rest follows from 8000, and ends acknowledged.
        uint32_t acked = 8000;
        Seg open = c.seg(ACK);
        open.ack = c.our_seq + acked;
        open.win = 65535;
        inject(open);
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(outs[0].tcp.seq, c.our_seq + 8000);
        for (int round = 0; round < 50 && acked < 20000; round++) {
            for (const Out &o : outs) {
                uint32_t end = o.tcp.seq - c.our_seq + static_cast<uint32_t>(o.payload);
                if (end > acked)
                    acked = end;
            }
            Seg a = c.seg(ACK);
            a.ack = c.our_seq + acked;
            inject(a);
            outs = sent();
            if (outs.empty() && acked < 20000) {
                advance_slow(4);   // whatever waits for a timer
                outs = sent();
            }
        }
        EXPECT_EQ(acked, 20000u) << "every byte sent once the window opened";
        in_stack([&] { EXPECT_EQ(tcb(c.so)->snd_una, c.our_seq + 20000); });
    });
}

// A peer that shrinks its receive buffer to well below half the window it offered at first
// (a program that sets a small SO_RCVBUF once connected): with nothing in flight, each window it
// opens again is filled at once, never left to the persist timer.
TEST(TcpWindowChecks, APeerThatShrinksItsBufferGetsEachWindowAtOnce)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, opt_mss(1000), 8000);
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(20000)), 0);
        ASSERT_EQ(sent().size(), 8u) << "the peer's window of 8000";
        uint32_t acked = 8000;
        struct Round {
            uint16_t win;  // what the peer offers with everything acknowledged
        } rounds[] = {{500}, {500}, {700}, {999}, {1}};
        for (const Round &r : rounds) {
            SCOPED_TRACE(r.win);
            Seg a = c.seg(ACK);
            a.ack = c.our_seq + acked;
            a.win = r.win;
            inject(a);
            Out o = only(sent());
            EXPECT_EQ(o.tcp.seq, c.our_seq + acked);
            EXPECT_EQ(o.payload, r.win) << "the whole window, without waiting";
            acked += static_cast<uint32_t>(o.payload);
        }
        // Bytes in flight: a small window beside them still waits (the sender's side of silly
        // window avoidance).
        Seg part = c.seg(ACK);
        part.ack = c.our_seq + acked - 1;
        part.win = 400;
        inject(part);
        EXPECT_TRUE(sent().empty()) << "nothing sent beside a byte in flight";
    });
}

// A connection accepted from a peer whose timestamp clock reads `clock` echoes the peer's
// latest value, wherever that clock stands (peers start theirs at random; Linux's are often
// past half the range).
TEST(TcpHandshake, TheAcceptedConnectionEchoesThePeersClockWhereverItStands)
{
    const uint32_t clocks[] = {5000, 0x7ffffff0u, 0x80000000u, 0x90000000u, 0xfffffff0u};
    run([&] {
        uint16_t port = 80;
        for (uint32_t clock : clocks) {
            SCOPED_TRACE(clock);
            Conn c;
            c.our_port = ++port;
            c.listener = listen_on(c.our_port);
            Seg syn;
            syn.dport = c.our_port;
            syn.seq = c.peer_seq = 0x10000000;
            syn.flags = SYN;
            syn.opts = cat({opt_mss(1460), opt_ts(clock, 0)});
            inject(syn);
            Out sa = only(sent());
            ASSERT_EQ(ts_ecr_of(sa), clock);
            c.peer_seq++;
            c.our_seq = sa.tcp.seq + 1;
            c.ts = true;
            c.ts_peer = clock + 1;
            inject(c.seg(ACK));
            c.so = accepted(c.listener);
            ASSERT_NE(c.so, nullptr);
            for (uint32_t step : {2u, 40u}) {
                c.ts_peer = clock + step;
                inject(c.seg(ACK | PSH, bytes(10)));
                c.peer_seq += 10;
                advance_ms(300);
                Out a = only(sent());
                EXPECT_EQ(a.tcp.ack, c.peer_seq);
                EXPECT_EQ(ts_ecr_of(a), static_cast<uint32_t>(clock + step)) << "the echo of the latest value";
            }
        }
    });
}

// A pure acknowledgement at last_ack_sent updates the timestamp we echo whichever way input
// takes it: header prediction (the peer's window unchanged and within the congestion window)
// or the full path (the window grows). A sender whose peer only acknowledges would otherwise
// be echoed the first value for ever (RFC 7323 4.3).
TEST(TcpTimestamps, APureAckUpdatesTheEchoOnEitherPath)
{
    struct Row {
        const char *what;
        uint16_t ack_win;  // the window the acknowledgement offers (4000: unchanged)
        bool predicted;
    } rows[] = {
        {"header prediction", 4000, true},
        {"the full path", 8000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        run([&] {
            Conn c = accept_conn(80, cat({opt_mss(1460), opt_ts(1000, 0)}), 4000);
            ASSERT_NE(c.so, nullptr);
            ASSERT_TRUE(c.ts);
            ASSERT_EQ(send_data(c.so, bytes(100)), 0);
            Out d = only(sent());
            ASSERT_EQ(d.payload, 100u);
            EXPECT_EQ(ts_ecr_of(d), 1000);
            c.ts_ours = static_cast<uint32_t>(ts_val_of(d));
            c.our_seq += 100;
            uint64_t predack = stat(TCP_STAT_PREDACK);
            c.ts_peer = 5000;
            Seg ack = c.seg(ACK);
            ack.win = r.ack_win;
            inject(ack);
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(stat(TCP_STAT_PREDACK) - predack, r.predicted ? 1u : 0u);
            in_stack([&] { EXPECT_EQ(tcb(c.so)->ts_recent, 5000u); });
            ASSERT_EQ(send_data(c.so, bytes(10)), 0);
            EXPECT_EQ(ts_ecr_of(only(sent())), 5000) << "our next segment echoes the peer's latest value";
        });
    }
}

// The SACK blocks of an option list.
std::vector<std::pair<uint32_t, uint32_t>> sack_blocks(const Bytes &opts)
{
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (size_t i = 0; i < opts.size();) {
        if (opts[i] == 0)
            break;
        if (opts[i] == 1 || i + 1 >= opts.size() || opts[i + 1] < 2) {
            i++;
            continue;
        }
        if (opts[i] == 5)
            for (size_t b = i + 2; b + 8 <= i + opts[i + 1] && b + 8 <= opts.size(); b += 8) {
                auto be32 = [&](size_t k) {
                    return uint32_t(opts[k]) << 24 | uint32_t(opts[k + 1]) << 16 | uint32_t(opts[k + 2]) << 8 | opts[k + 3];
                };
                blocks.push_back({be32(b), be32(b + 4)});
            }
        i += opts[i + 1];
    }
    return blocks;
}

// A duplicate is reported to a SACK peer as the bytes it repeated (D-SACK); a duplicate that
// carries no data (an acknowledgement overtaken by a newer one, a keepalive probe) gets a plain
// acknowledgement, never a block of no bytes. A segment dropped for its older timestamp (PAWS)
// repeats only what lies below the acknowledgement: data beyond it was not kept, and a block
// for it would tell the peer of data the receiver does not hold.
TEST(TcpWindowChecks, DuplicatesAreReportedByTheBytesTheyRepeat)
{
    struct row {
        const char *what;
        int seq_back;         // below the next expected sequence number
        size_t len;
        bool old_ts;
        size_t block;  // the length of the D-SACK block [seq, seq + block); 0: none
    } rows[] = {
        {"an acknowledgement with an older timestamp", 0, 0, true, 0},
        {"new data with an older timestamp", 0, 10, true, 0},
        {"old data with an older timestamp", 10, 10, true, 10},
        {"old and new data with an older timestamp", 4, 10, true, 4},
        {"a keepalive probe without data", 1, 0, false, 0},
        {"a keepalive probe with its old byte", 1, 1, false, 1},
        {"old data", 10, 10, false, 10},
    };
    run([&] {
        Conn c = accept_conn(80, cat({opt_mss(1460), opt_sackperm(), opt_ts(5000, 0)}));
        ASSERT_NE(c.so, nullptr);
        ASSERT_TRUE(c.ts);
        in_stack([&] { ASSERT_TRUE(tcb(c.so)->t_flags & TF_WILL_SACK); });
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            c.ts_peer += 10;
            inject(c.seg(ACK | PSH, bytes(10)));
            c.peer_seq += 10;
            advance_ms(300);   // the delayed acknowledgement goes out
            sent();
            Conn d = c;
            d.peer_seq -= static_cast<uint32_t>(r.seq_back);
            if (r.old_ts)
                d.ts_peer -= 5;
            inject(d.seg(ACK, bytes(r.len)));
            auto outs = sent();
            ASSERT_EQ(outs.size(), 1u) << "one acknowledgement in answer";
            EXPECT_EQ(outs[0].tcp.ack, c.peer_seq);
            auto blocks = sack_blocks(outs[0].tcp.options);
            for (const auto &b : blocks)
                EXPECT_NE(b.first, b.second) << "a SACK block of no bytes";
            if (r.block != 0) {
                ASSERT_EQ(blocks.size(), 1u);
                EXPECT_EQ(blocks[0].first, d.peer_seq);
                EXPECT_EQ(blocks[0].second, d.peer_seq + r.block);
            } else {
                EXPECT_TRUE(blocks.empty());
            }
        }
        EXPECT_EQ(read_all(c.so).size(), 10u * std::size(rows));
    });
}

TEST(TcpRecovery, DuplicateAcksStartFastRetransmitAndEachFurtherOneSendsNewData)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, opt_mss(1000));
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(30000)), 0);
        auto first = sent();
        ASSERT_EQ(first.size(), 10u) << "an initial window of ten segments";
        // The second segment is lost: the peer acknowledges the first, then repeats itself.
        Seg dup = c.seg(ACK);
        dup.ack = c.our_seq + 1000;
        inject(dup);
        auto grown = sent();
        size_t after_first = grown.size();
        uint32_t next = c.our_seq + 1000 * static_cast<uint32_t>(10 + after_first);
        for (int i = 0; i < 2; i++) {
            inject(dup);
            // Limited transmit: one new segment for each of the first two.
            Out lt = only(sent());
            EXPECT_EQ(lt.tcp.seq, next) << "duplicate " << i + 1;
            next += 1000;
        }
        inject(dup);
        Out rx = only(sent());
        EXPECT_EQ(rx.tcp.seq, c.our_seq + 1000) << "the third duplicate resends the missing segment";
        // Further duplicates inflate the window by one segment each: once the inflated window
        // (half the window plus three) covers the flight (the two limited-transmit segments
        // with it), each one lets one new segment out.
        size_t released = 0;
        for (int i = 0; i < 8; i++) {
            inject(dup);
            released += sent().size();
        }
        EXPECT_GE(released, 3u) << "after " << after_first << " segments released by the first ack";
        in_stack([&] {
            struct tcpcb *tp = tcb(c.so);
            EXPECT_GE(tp->t_partialacks, 0) << "in recovery";
        });
    });
}

// A flight too small for three duplicates: limited transmit sends one new segment on each of
// the first two (while the peer's window has room), so the third duplicate comes and the loss is
// repaired without the retransmit timer.
TEST(TcpRecovery, LimitedTransmitGetsASmallFlightItsThirdDuplicate)
{
    struct Case {
        const char *what;
        int enabled;
        uint16_t peer_win;     // bytes, unscaled
        size_t new_on_dup[2];  // segments sent for the first and second duplicates
    } cases[] = {
        {"room in the window", 1, 20000, {1, 1}},
        {"the window full after the first", 1, 4000, {1, 0}},
        {"the window already full", 1, 3000, {0, 0}},
        {"switched off", 0, 20000, {0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        run([k] {
            in_stack([&] {
                tcp_init_win = tcp_init_win_local = 3;
                tcp_do_limited_transmit = k.enabled;
            });
            Conn c = accept_conn(80, opt_mss(1000), k.peer_win);
            ASSERT_NE(c.so, nullptr);
            ASSERT_EQ(send_data(c.so, bytes(20000)), 0);
            ASSERT_EQ(sent().size(), 3u) << "an initial window of three segments";
            // The first segment is lost; the peer repeats its acknowledgement for the others.
            Seg dup = c.seg(ACK);
            dup.ack = c.our_seq;
            dup.win = k.peer_win;
            uint32_t next = c.our_seq + 3000;
            for (int i = 0; i < 2; i++) {
                inject(dup);
                auto out = sent();
                ASSERT_EQ(out.size(), k.new_on_dup[i]) << "duplicate " << i + 1;
                for (const Out &o : out) {
                    EXPECT_EQ(o.tcp.seq, next);
                    EXPECT_EQ(o.payload, 1000u);
                    next += 1000;
                }
            }
            inject(dup);
            auto third = sent();
            ASSERT_FALSE(third.empty());
            EXPECT_EQ(third.front().tcp.seq, c.our_seq) << "the third duplicate resends the lost segment";
            in_stack([&] {
                struct tcpcb *tp = tcb(c.so);
                EXPECT_EQ(tp->snd_max, next + (third.size() > 1 ? 1000u * (third.size() - 1) : 0u));
                EXPECT_GE(tp->t_partialacks, 0) << "in recovery";
                tcp_do_limited_transmit = 1;
            });
        });
    }
}

// Wherever the sequence numbers start: the older counter form places the initial sequence
// number near each start (below and above 2^31, just below the wrap), and the default keyed
// one anywhere. (The forward-most SACKed sequence number once started at 0 instead of the
// initial one, and sequence comparisons with it failed for every number from 2^31 on.)
TEST(TcpRecovery, SackBlocksDriveRecoveryWhileThePeersWindowGrows)
{
    for (int64_t start : {int64_t{-1}, int64_t{0}, int64_t{0x7f000000}, int64_t{0x80000000}, int64_t{0xc0000000},
                          int64_t{0xfe000000}}) {
        run([start] {
            SCOPED_TRACE(start < 0 ? std::string("keyed") : "from " + std::to_string(start));
            in_stack([start] {
                tcp_init_win = tcp_init_win_local = 10;
                if (start >= 0) {
                    tcp_iss_rfc6528 = 0;
                    tcp_iss_seq = uint32_t(start);
                }
            });
            Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}), 20000);
            ASSERT_NE(c.so, nullptr);
            in_stack([&] { EXPECT_TRUE(tcb(c.so)->t_flags & TF_WILL_SACK); });
            ASSERT_EQ(send_data(c.so, bytes(40000)), 0);
            ASSERT_EQ(sent().size(), 10u);
            // The second segment is lost. Each acknowledgement SACKs one more segment and, as a
            // Linux receiver's does while it opens its window, offers a larger window.
            uint16_t win = 20000;
            Out rx;
            bool resent = false;
            for (int k = 1; k <= 3 && !resent; k++) {
                Seg d = c.seg(ACK);
                d.ack = c.our_seq + 1000;
                d.win = static_cast<uint16_t>(win += 1000);
                d.opts = opt_sack({{c.our_seq + 2000, c.our_seq + 2000 + 1000u * static_cast<uint32_t>(k)}});
                inject(d);
                for (const Out &o : sent())
                    if (o.tcp.seq == c.our_seq + 1000) {
                        resent = true;
                        rx = o;
                    }
            }
            EXPECT_TRUE(resent) << "three segments SACKed beyond the hole start fast retransmit";
            // Every further acknowledgement with news lets data go.
            size_t released = 0;
            for (int k = 4; k <= 9; k++) {
                Seg d = c.seg(ACK);
                d.ack = c.our_seq + 1000;
                d.win = static_cast<uint16_t>(win += 1000);
                d.opts = opt_sack({{c.our_seq + 2000, c.our_seq + 2000 + 1000u * static_cast<uint32_t>(k)}});
                inject(d);
                released += sent().size();
            }
            EXPECT_GE(released, 3u) << "SACK recovery is clocked by the acknowledgements";
        });
    }
}

// A SACK peer whose duplicates carry no blocks (a receiver that has nothing above the hole yet
// to report, or whose blocks were lost with their segments): recovery starts on the third and
// resends the first unacknowledged segment at once, and only once, instead of cutting the window
// and waiting for the retransmit timer.
TEST(TcpRecovery, ThreeDuplicatesWithoutSackBlocksResendTheFirstSegment)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}), 20000);
        ASSERT_NE(c.so, nullptr);
        in_stack([&] { EXPECT_TRUE(tcb(c.so)->t_flags & TF_WILL_SACK); });
        ASSERT_EQ(send_data(c.so, bytes(40000)), 0);
        ASSERT_EQ(sent().size(), 10u);
        Seg dup = c.seg(ACK);
        dup.ack = c.our_seq;
        dup.win = 20000;
        size_t resends = 0;
        auto count = [&](const std::vector<Out> &outs) {
            for (const Out &o : outs)
                if (o.tcp.seq == c.our_seq && o.payload == 1000u)
                    resends++;
        };
        for (int i = 0; i < 2; i++) {
            inject(dup);
            count(sent());
        }
        EXPECT_EQ(resends, 0u) << "the first two duplicates start no recovery";
        inject(dup);
        count(sent());
        EXPECT_EQ(resends, 1u) << "the third duplicate resends the first segment";
        for (int i = 0; i < 4; i++) {
            inject(dup);
            count(sent());
        }
        EXPECT_EQ(resends, 1u) << "the retransmission is remembered";
        in_stack([&] { EXPECT_GE(tcb(c.so)->t_partialacks, 0) << "in recovery"; });
        // The retransmission arrives: everything sent before recovery is acknowledged, and
        // recovery ends.
        uint32_t recover = 0;
        in_stack([&] { recover = tcb(c.so)->snd_recover; });
        Seg ack = c.seg(ACK);
        ack.ack = recover;
        ack.win = 20000;
        inject(ack);
        (void)sent();
        in_stack([&] { EXPECT_LT(tcb(c.so)->t_partialacks, 0) << "recovery over"; });
    });
}

// The flight's last segment is lost as well as one inside it: once the inner one is resent and
// arrives, the peer acknowledges up to the lost tail and has nothing above it to report. That
// partial acknowledgement resends the tail at once; nothing else would (no hole, no new data)
// before the retransmit timer.
TEST(TcpRecovery, APartialAckThatLeavesNoHoleResendsTheLostTail)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}), 20000);
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, bytes(10000)), 0);
        ASSERT_EQ(sent().size(), 10u);
        // Segments 2 and 10 are lost; the peer SACKs 3 to 9 as they arrive.
        bool inner = false;
        for (uint32_t k = 1; k <= 7; k++) {
            Seg d = c.seg(ACK);
            d.ack = c.our_seq + 1000;
            d.win = 20000;
            d.opts = opt_sack({{c.our_seq + 2000, c.our_seq + 2000 + 1000 * k}});
            inject(d);
            for (const Out &o : sent())
                inner = inner || o.tcp.seq == c.our_seq + 1000;
        }
        ASSERT_TRUE(inner) << "the SACK blocks start recovery and resend segment 2";
        Seg partial = c.seg(ACK);
        partial.ack = c.our_seq + 9000;
        partial.win = 20000;
        inject(partial);
        auto outs = sent();
        bool tail = false;
        for (const Out &o : outs)
            tail = tail || (o.tcp.seq == c.our_seq + 9000 && o.payload == 1000u);
        EXPECT_TRUE(tail) << "the partial acknowledgement resends the lost tail (" << outs.size() << " segments sent)";
        Seg all = c.seg(ACK);
        all.ack = c.our_seq + 10000;
        all.win = 20000;
        inject(all);
        (void)sent();
        in_stack([&] {
            EXPECT_LT(tcb(c.so)->t_partialacks, 0) << "recovery over";
            EXPECT_EQ(tcb(c.so)->snd_una, c.our_seq + 10000);
        });
    });
}

// A flight with nothing more to send behind it, whose resent segment is lost again: once the
// peer has SACKed everything else, an acknowledgement that leaves room resends, once, the
// segment that ends at the highest byte the peer has not SACKed (the rescue retransmission)
// instead of leaving it to the retransmit timer. Further duplicates send nothing more. A tail the
// peer has not SACKed (it may still be on its way) is not rescued. The counters tell the
// recovery, the hole and the rescue apart.
TEST(TcpRecovery, TheRescueRetransmissionResendsALostRetransmissionOnce)
{
    struct Case {
        const char *what;
        uint32_t sacked_to;  // the peer SACKs segments 3 up to this one (1-based) as they arrive
        int rescues;
    } cases[] = {
        {"all but segment 2 SACKed", 10, 1},
        {"the tail not SACKed", 9, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        run([k] {
            in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
            Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}), 20000);
            ASSERT_NE(c.so, nullptr);
            ASSERT_EQ(send_data(c.so, bytes(10000)), 0);
            ASSERT_EQ(sent().size(), 10u);
            uint64_t recoveries = stat(TCP_STAT_FASTRECOVERY), fast = stat(TCP_STAT_FASTREXMIT);
            uint64_t holes = stat(TCP_STAT_SACKREXMIT), rescues = stat(TCP_STAT_RESCUEREXMIT);
            std::map<uint32_t, int> resent;  // by segment, 1-based
            // Segment 2 is lost, and so is its retransmission; the peer SACKs 3 onwards as they
            // arrive, then repeats itself.
            for (uint32_t last = 3; last <= k.sacked_to + 4; last++) {
                Seg d = c.seg(ACK);
                d.ack = c.our_seq + 1000;
                d.win = 20000;
                d.opts = opt_sack({{c.our_seq + 2000, c.our_seq + 1000 * std::min(last, k.sacked_to)}});
                inject(d);
                for (const Out &o : sent())
                    if (o.payload > 0)
                        resent[(o.tcp.seq - c.our_seq) / 1000 + 1]++;
            }
            EXPECT_EQ(stat(TCP_STAT_FASTRECOVERY) - recoveries, 1u) << "one recovery";
            EXPECT_EQ(resent[2], 1 + k.rescues) << "segment 2: the hole, then the rescue";
            for (auto [segment, n] : resent)
                if (segment != 2)
                    ADD_FAILURE() << "segment " << segment << " resent " << n << " times";
            EXPECT_EQ(stat(TCP_STAT_SACKREXMIT) - holes, 1u);
            EXPECT_EQ(stat(TCP_STAT_RESCUEREXMIT) - rescues, uint64_t(k.rescues));
            EXPECT_EQ(stat(TCP_STAT_FASTREXMIT) - fast, uint64_t(1 + k.rescues));
            in_stack([&] { EXPECT_GE(tcb(c.so)->t_partialacks, 0) << "still in recovery"; });
        });
    }
}

TEST(TcpHostile, MalformedSegmentsAreCountedAndDropped)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        struct Row {
            const char *what;
            Seg seg;
            enum tcp_stat counter;
        };
        Seg badsum = c.seg(ACK, bytes(10));
        badsum.bad_sum = true;
        Seg shortoff = c.seg(ACK, bytes(10));
        shortoff.data_offset = 16;
        Seg longoff = c.seg(ACK);
        longoff.data_offset = 60;
        Row rows[] = {
            {"bad checksum", badsum, TCP_STAT_RCVBADSUM},
            {"data offset below 20", shortoff, TCP_STAT_RCVBADOFF},
            {"data offset past the segment", longoff, TCP_STAT_RCVBADOFF},
        };
        for (const Row &r : rows) {
            uint64_t before = stat(r.counter);
            inject(r.seg);
            EXPECT_TRUE(sent().empty()) << r.what;
            EXPECT_EQ(stat(r.counter) - before, 1u) << r.what;
        }
        // Malformed options stop the option walk; the segment itself is good.
        Seg opts0 = c.seg(ACK, bytes(5));
        opts0.opts = {2, 0, 0, 0};
        inject(opts0);
        Seg opts1 = c.seg(ACK, bytes(5));
        opts1.seq += 5;
        opts1.opts = {8, 1, 0, 0};
        inject(opts1);
        Seg past = c.seg(ACK, bytes(5));
        past.seq += 10;
        past.opts = {1, 8, 40, 0};
        inject(past);
        advance_ms(210);
        (void)sent();
        EXPECT_EQ(read_all(c.so).size(), 15u);
        // A segment that arrived as a link-level broadcast is dropped silently.
        Seg bc = c.seg(ACK, bytes(5));
        bc.seq += 15;
        bc.mbuf_flags = M_BCAST;
        inject(bc);
        advance_ms(210);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(read_all(c.so).empty());
        EXPECT_EQ(state_of(c.so), TCPS_ESTABLISHED);
    });
}

TEST(TcpOptions, ClientOptionsAreBounded)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        struct Row {
            const char *what;
            int opt;
            int value;
            int want;
        } rows[] = {
            {"a segment size of 10", TCP_MAXSEG, 10, EINVAL},
            {"a segment size of 63", TCP_MAXSEG, 63, EINVAL},
            {"a segment size above the peer's", TCP_MAXSEG, 1461, EINVAL},
            {"a segment size of 64", TCP_MAXSEG, 64, 0},
            {"an idle time of 0", TCP_KEEPIDLE, 0, EINVAL},
            {"a negative idle time", TCP_KEEPIDLE, -5, EINVAL},
            {"an idle time beyond 32767 s", TCP_KEEPIDLE, 32768, EINVAL},
            {"an idle time of 60 s", TCP_KEEPIDLE, 60, 0},
            {"an unknown option", 99, 1, ENOPROTOOPT},
        };
        for (const Row &r : rows)
            EXPECT_EQ(set_option(c.so, IPPROTO_TCP, r.opt, &r.value, sizeof r.value), r.want) << r.what;
        in_stack([&] {
            struct mbuf *m = nullptr;
            ASSERT_EQ(sogetopt(c.so, IPPROTO_TCP, TCP_KEEPIDLE, &m), 0);
            int v = 0;
            std::memcpy(&v, mtod(m, void *), sizeof v);
            EXPECT_EQ(v, 60);
            m_freem(m);
            m = nullptr;
            ASSERT_EQ(sogetopt(c.so, IPPROTO_TCP, TCP_MAXSEG, &m), 0);
            std::memcpy(&v, mtod(m, void *), sizeof v);
            EXPECT_EQ(v, 64);
            m_freem(m);
        });
        // With the smallest segment size and timestamps the stack still sends whole data.
        ASSERT_EQ(send_data(c.so, bytes(200)), 0);
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        for (const Out &o : outs)
            EXPECT_LE(o.payload, 64u);
        struct socket *fresh = connect_to(0, 9);
        in_stack([&] {
            struct mbuf *m = nullptr;
            ASSERT_EQ(sogetopt(fresh, IPPROTO_TCP, TCP_MAXSEG, &m), 0);
            int v = 0;
            std::memcpy(&v, mtod(m, void *), sizeof v);
            EXPECT_EQ(v, 536) << "a new socket's segment size is the default";
            m_freem(m);
        });
    });
}

TEST(TcpOptions, CongestionControlIsChosenPerConnection)
{
    run([] {
        Conn c = accept_conn(80, opt_mss(1460));
        ASSERT_NE(c.so, nullptr);
        char reno[12] = "reno";
        EXPECT_EQ(set_option(c.so, IPPROTO_TCP, TCP_CONGCTL, reno, sizeof reno), 0);
        char bad[12] = "cubic";
        EXPECT_EQ(set_option(c.so, IPPROTO_TCP, TCP_CONGCTL, bad, sizeof bad), EINVAL);
        in_stack([&] {
            struct mbuf *m = nullptr;
            ASSERT_EQ(sogetopt(c.so, IPPROTO_TCP, TCP_CONGCTL, &m), 0);
            EXPECT_STREQ(mtod(m, const char *), "reno");
            m_freem(m);
        });
    });
}

TEST(TcpOffload, SuperSegmentsFitTheTotalLengthField)
{
    run([] {
        in_stack([] {
            struct ifnet *ifp = ifunit("fake0");
            ASSERT_NE(ifp, nullptr);
            ifp->if_mtu = 9000;
            ifp->if_capenable_tx |= IFCAP_TSOv4;
            tcp_init_win = 64;
        });
        // A peer MSS of 1501 with timestamps gives segments of 1489 bytes: 44 of them and the
        // headers would overflow 65535.
        Conn c = accept_conn(80, cat({opt_mss(1501), opt_ts(7, 0)}), 65535);
        ASSERT_NE(c.so, nullptr);
        in_stack([&] { tcb(c.so)->snd_wnd = 1u << 20; });
        ASSERT_EQ(send_data(c.so, bytes(200000)), 0);
        auto outs = sent();
        ASSERT_FALSE(outs.empty());
        bool super = false;
        for (const Out &o : outs) {
            EXPECT_LE(o.ip_len, 65535u);
            if (o.payload > 1489) {
                super = true;
                EXPECT_EQ(o.payload % 1489, 0u) << "whole segments";
            }
        }
        EXPECT_TRUE(super) << "the interface segments; the stack hands it large packets";
    });
}

// With IPsec on, offload is decided per connection: a connection that no policy covers still
// hands the interface super-segments, one whose socket policy asks for ESP gets none (IPsec
// protects whole packets).
TEST(TcpOffload, SuperSegmentsOnlyForConnectionsNoIPsecPolicyCovers)
{
    struct Case {
        const char *what;
        int ipsec;
        bool esp_policy;
        bool super;
    } cases[] = {
        {"IPsec off", 0, false, true},
        {"IPsec on, no policy covers the connection", 1, false, true},
        {"IPsec on, the socket's policy asks for ESP", 1, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        run([k] {
            in_stack([&] {
                struct ifnet *ifp = ifunit("fake0");
                ASSERT_NE(ifp, nullptr);
                ifp->if_mtu = 9000;
                ifp->if_capenable_tx |= IFCAP_TSOv4;
                tcp_init_win = 64;
                zyxvyo_ipsec_enabled = k.ipsec;
            });
            Conn c = accept_conn(80, cat({opt_mss(1501), opt_ts(7, 0)}), 65535);
            ASSERT_NE(c.so, nullptr);
            if (k.esp_policy) {
                // An outbound policy: ESP in transport mode, required.
                uint8_t pol[24] = {};
                pol[0] = sizeof pol / 8;
                pol[2] = 18;   // policy extension
                pol[4] = 2;    // IPsec
                pol[6] = 2;    // outbound
                pol[16] = 8;   // the request's length
                pol[18] = 50;  // ESP
                pol[20] = 1;   // transport
                pol[21] = 2;   // required
                ASSERT_EQ(set_option(c.so, IPPROTO_IP, IP_IPSEC_POLICY, pol, sizeof pol), 0);
            }
            in_stack([&] { tcb(c.so)->snd_wnd = 1u << 20; });
            uint64_t packets = stat(TCP_STAT_SNDPACK), bytes_sent = stat(TCP_STAT_SNDBYTE);
            ASSERT_EQ(send_data(c.so, bytes(200000)), 0);
            (void)sent();
            uint64_t n = stat(TCP_STAT_SNDPACK) - packets, b = stat(TCP_STAT_SNDBYTE) - bytes_sent;
            uint32_t segsz = 0;
            in_stack([&] {
                segsz = tcb(c.so)->t_segsz;
                zyxvyo_ipsec_enabled = 0;
            });
            ASSERT_GT(n, 0u);
            if (k.super)
                EXPECT_GT(b / n, uint64_t(segsz)) << n << " packets for " << b << " bytes";
            else
                EXPECT_LE(b, n * segsz) << "every packet one segment (" << n << " for " << b << " bytes)";
        });
    }
}

}  // namespace
