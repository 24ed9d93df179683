// TCP's arithmetic on a control block, without the network: the round-trip estimator and the
// retransmit time-out it gives, the back-off of successive time-outs up to the drop, the persist
// intervals, the initial send sequence numbers of both modes (with an MD5 known answer), the
// send-buffer marks, and the MSS taken from the peer. Output is watched through the linker's
// wrapping of tcp_output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "stack_env.h"
#include "sys/kern/callout.h"
#include "sys/kern/work_thread.h"
#include "sys/kern/clock.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"

namespace {
int output_calls;
}

extern "C" int __wrap_tcp_output(struct tcpcb *)
{
    output_calls++;
    return 0;
}

namespace {

constexpr int kSlowTick = 119 / 2;   // clock ticks per slow tick

class TcpRules : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static struct work_thread wt;
        socktest::hold_stack_context(&wt);
        socktest::start_stack_once();
        (void)callout_startup();
        tcp_congctl_init();
        tcp_timer_init();
    }
    void SetUp() override
    {
        output_calls = 0;
        std::memset(&tp_, 0, sizeof tp_);
        for (auto &c : tp_.t_timer)
            callout_init(&c);
        callout_init(&tp_.t_delack_ch);
        tp_.t_family = AF_INET;
        tp_.t_segsz = tp_.t_peermss = tp_.t_ourmss = 1460;
        tp_.t_partialacks = -1;
        tp_.t_rttmin = TCPTV_MIN;
        tp_.t_congctl = &tcp_newreno_ctl;
        TCP_TQ_INIT(&tp_.segq);
        TCP_TQ_INIT(&tp_.timeq);
        TCP_TQ_INIT(&tp_.snd_holes);
    }
    void TearDown() override { tcp_canceltimers(&tp_); }
    // Slow ticks until the timer fires.
    long armed_for(int timer) const
    {
        const struct callout &c = tp_.t_timer[timer];
        if (!(c.c_flags & CALLOUT_PENDING))
            return -1;
        return static_cast<int32_t>(c.c_time - hardclock_ticks) / kSlowTick;
    }
    struct tcpcb tp_;
};

TEST_F(TcpRules, RoundTripSamplesSetTheTimeOut)
{
    struct Step {
        uint32_t rtt;
        int srtt, rttvar;
        uint32_t rxtcur;
    } steps[] = {
        // The first sample sets the estimate; later ones move it by 1/8 and 1/4.
        {4, 128, 32, 12},
        {4, 128, 24, 10},
        {12, 160, 50, 17},
        {2, 148, 50, 17},
    };
    for (const Step &s : steps) {
        tp_.t_rxtshift = 3;
        tp_.t_softerror = EHOSTUNREACH;
        tp_.t_rtttime = 77;
        tcp_xmit_timer(&tp_, s.rtt);
        EXPECT_EQ(tp_.t_srtt, s.srtt) << "rtt " << s.rtt;
        EXPECT_EQ(tp_.t_rttvar, s.rttvar) << "rtt " << s.rtt;
        EXPECT_EQ(tp_.t_rxtcur, s.rxtcur) << "rtt " << s.rtt;
        EXPECT_EQ(tp_.t_rxtshift, 0);
        EXPECT_EQ(tp_.t_softerror, 0);
        EXPECT_EQ(tp_.t_rtttime, 0u);
    }
    // A time-out is never shorter than the sample plus a tick, nor longer than 64 s.
    SetUp();
    tcp_xmit_timer(&tp_, 0);
    EXPECT_EQ(tp_.t_rxtcur, 2u);
    SetUp();
    tcp_xmit_timer(&tp_, 200);
    EXPECT_EQ(tp_.t_rxtcur, 128u);
}

TEST_F(TcpRules, TimeOutsBackOffToSixtyFourSecondsThenDrop)
{
    tp_.t_state = TCPS_ESTABLISHED;
    tp_.t_rttvar = 8;                 // a time-out of two slow ticks before back-off
    tp_.t_mtudisc = 1;
    tp_.snd_una = 1000;
    tp_.snd_nxt = tp_.snd_max = 5000;
    tp_.snd_cwnd = 20000;
    tp_.snd_wnd = 65535;
    uint64_t timeouts = tcpstat[TCP_STAT_REXMTTIMEO], drops = tcpstat[TCP_STAT_TIMEOUTDROP];
    uint64_t blackholes = tcpstat[TCP_STAT_PMTUBLACKHOLE];
    const long want[] = {4, 8, 16, 32, 64, 128, 128, 128, 128, 128, 128, 128};
    for (int i = 0; i < 12; i++) {
        tcp_timer_rexmt(&tp_);
        EXPECT_EQ(tp_.t_rxtshift, i + 1);
        EXPECT_EQ(armed_for(TCPT_REXMT), want[i]) << "time-out " << i + 1;
        EXPECT_EQ(tp_.snd_nxt, 1000u) << "resend from the first unacknowledged byte";
        EXPECT_EQ(tp_.snd_high, 5000u);
        EXPECT_EQ(tp_.snd_cwnd, 1460u);
        EXPECT_EQ(tp_.t_mtudisc, i + 1 >= 3 ? 0 : 1) << "path-MTU discovery off from the third";
        tp_.snd_nxt = 5000;
    }
    EXPECT_EQ(output_calls, 12);
    EXPECT_EQ(tcpstat[TCP_STAT_REXMTTIMEO] - timeouts, 12u);
    EXPECT_EQ(tcpstat[TCP_STAT_PMTUBLACKHOLE] - blackholes, 1u);
    tcp_timer_rexmt(&tp_);
    EXPECT_EQ(tcpstat[TCP_STAT_TIMEOUTDROP] - drops, 1u) << "the thirteenth drops";
    EXPECT_EQ(tcpstat[TCP_STAT_REXMTTIMEO] - timeouts, 12u);
    EXPECT_EQ(output_calls, 12);
}

TEST_F(TcpRules, ARetransmittedSynIsMarked)
{
    tp_.t_state = TCPS_SYN_SENT;
    tp_.t_rttvar = 48;
    tcp_timer_rexmt(&tp_);
    EXPECT_TRUE(tp_.t_flags & TF_SYN_REXMT);
    EXPECT_EQ(armed_for(TCPT_REXMT), 24) << "the first SYN waits 6 s, the second 12 s";
}

TEST_F(TcpRules, PersistIntervalsGrowFromFiveToSixtySeconds)
{
    tp_.t_rttvar = 48;   // the initial estimate: 6 s
    const long want[] = {10, 12, 24, 48, 96, 120, 120, 120, 120, 120, 120, 120, 120};
    for (int i = 0; i < 13; i++) {
        tcp_setpersist(&tp_);
        EXPECT_EQ(armed_for(TCPT_PERSIST), want[i]) << "probe " << i + 1;
        EXPECT_EQ(tp_.t_rxtshift, i + 1 < TCP_MAXRXTSHIFT ? i + 1 : TCP_MAXRXTSHIFT);
    }
}

TEST_F(TcpRules, InitialSequenceNumbersOfTheRandomMode)
{
    tcp_iss_rfc6528 = 0;
    tcp_do_rfc1948 = 0;
    tcp_compat_42 = 0;
    for (int i = 0; i < 50; i++) {
        tcp_seq addin = 0x40000000u + static_cast<uint32_t>(i) * 977;
        tcp_seq iss = tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40000, 4, addin);
        EXPECT_GE(iss - addin, 0x1000000u);
        EXPECT_LE(iss - addin, 0x1ffffffu);
    }
    tcp_iss_seq = 0x5000000;
    tcp_seq iss = tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40000, 4, 0);
    EXPECT_GE(iss, 0x5000000u);
    EXPECT_LE(iss, 0x5ffffffu);
    EXPECT_EQ(tcp_iss_seq, 0x6000000u) << "the counter steps per connection";
    tcp_slowtimo();
    EXPECT_EQ(tcp_iss_seq, 0x7000000u) << "and per slow tick";
    tcp_compat_42 = 1;
    tcp_iss_seq = 0xf0000000u;
    EXPECT_EQ(tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40000, 4, 0) & 0x80000000u, 0u);
    tcp_compat_42 = 0;
    tcp_iss_rfc6528 = 1;
}

TEST_F(TcpRules, InitialSequenceNumbersOfTheHashMode)
{
    (void)tcp_new_iss1("\0\0\0\0", "\0\0\0\0", 0, 0, 4, 0);   // the secret is drawn on first use
    for (int i = 0; i < 16; i++)
        tcp_iss_secret[i] = static_cast<uint8_t>(i);
    tcp_iss_rfc6528 = 0;
    tcp_do_rfc1948 = 1;
    tcp_iss_seq = 0;
    // MD5 of c0000202 0050 c0000201 9c40 000102...0f is 47203bb8...; its first four bytes read
    // as a host word.
    tcp_seq iss = tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40000, 4, 0);
    EXPECT_EQ(iss, 0xb83b2047u + 0x1000000u);
    EXPECT_EQ(tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40000, 4, 5), 0xb83b2047u + 0x2000000u + 5u);
    EXPECT_NE(tcp_new_iss1("\xc0\x00\x02\x02", "\xc0\x00\x02\x01", 80, 40001, 4, 0) - 0x3000000u, 0xb83b2047u)
        << "another port, another hash";
    tcp_do_rfc1948 = 0;
    tcp_iss_rfc6528 = 1;
}

// The default: RFC 6528's clock of 4 microsecond steps plus a keyed hash of the four values.
// The same four climb with the clock; other ports land anywhere; the counter of the older
// forms is not touched (it tells nothing about connections); the timestamp offset is a keyed
// hash of the same kind, one per four-tuple.
TEST_F(TcpRules, InitialSequenceNumbersKeyedPerConnection)
{
    ASSERT_EQ(tcp_iss_rfc6528, 1) << "the default";
    const char *l = "\xc0\x00\x02\x02", *f = "\xc0\x00\x02\x01";
    tcp_iss_seq = 0x5000000;
    tcp_seq first = tcp_new_iss1(l, f, 80, 40000, 4, 0);
    usleep(20000);
    tcp_seq later = tcp_new_iss1(l, f, 80, 40000, 4, 0);
    uint32_t climbed = later - first;
    EXPECT_GE(climbed, 20000u / 4) << "20 ms of the 4 us clock";
    EXPECT_LT(climbed, 2000000u / 4) << "no more than two seconds of it";
    EXPECT_EQ(tcp_iss_seq, 0x5000000u);
    int near = 0;
    for (uint16_t port = 40001; port < 40065; port++) {
        uint32_t d = tcp_new_iss1(l, f, 80, port, 4, 0) - later;
        if (d < (64u << 20) || d > 0u - (64u << 20))
            near++;
    }
    EXPECT_LE(near, 8) << "another connection's number tells nothing of this one's";
    EXPECT_EQ(tcp_ts_offset1(l, f, 80, 40000, 4), tcp_ts_offset1(l, f, 80, 40000, 4));
    EXPECT_NE(tcp_ts_offset1(l, f, 80, 40000, 4), tcp_ts_offset1(l, f, 80, 40001, 4));
    tcp_do_ts_offset = 0;
    EXPECT_EQ(tcp_ts_offset1(l, f, 80, 40000, 4), 0u);
    tcp_do_ts_offset = 1;
}

TEST_F(TcpRules, SendBufferMarksFollowTheSegmentSize)
{
    struct Case {
        int adjust;
        unsigned long hiwat;
        uint16_t peermss;
        unsigned long want_hiwat;
        int32_t want_lowat;
    } cases[] = {
        {1, 8192, 1460, 8192, 2048},
        {1, 4096, 1460, 4968, 2048},
        {1, 1000, 1460, 4968, 2048},
        {1, 65536, 9000, 65536, 28672},
        {0, 4096, 1460, 4096, 2048},
        {0, 1024, 1460, 1024, 1024},
    };
    for (const Case &c : cases) {
        struct socket so;
        std::memset(&so, 0, sizeof so);
        ASSERT_EQ(sbreserve(&so.so_snd, c.hiwat, &so), 1);
        tp_.t_peermss = c.peermss;
        tcp_hiwat_adjust = c.adjust;
        tcp_check_sndbuf(&so, &tp_);
        EXPECT_EQ(so.so_snd.sb_hiwat, c.want_hiwat) << c.hiwat << " adjust " << c.adjust;
        EXPECT_EQ(so.so_snd.sb_lowat, c.want_lowat) << c.hiwat << " adjust " << c.adjust;
        if (c.adjust) {
            EXPECT_EQ(so.so_snd.sb_mbmax, 2 * c.want_hiwat);
        }
        sbrelease(&so.so_snd, &so);
    }
    tcp_hiwat_adjust = 1;
    tcp_check_sndbuf(nullptr, &tp_);   // nothing to do, nothing touched
}

TEST_F(TcpRules, PeerOffersAreFlooredAtTwoHundredFiftySix)
{
    struct Case {
        int offer;
        uint16_t want;
    } cases[] = {{0, 536}, {100, 256}, {536, 536}, {1460, 1460}, {65535, 65535}};
    for (const Case &c : cases) {
        tcp_mss_from_peer(&tp_, c.offer);
        EXPECT_EQ(tp_.t_peermss, c.want) << "offer " << c.offer;
        EXPECT_EQ(tp_.t_segsz, c.want) << "offer " << c.offer;
    }
    tp_.t_flags = TF_REQ_TSTMP | TF_RCVD_TSTMP;
    tcp_mss_from_peer(&tp_, 1460);
    EXPECT_EQ(tp_.t_peermss, 1460);
    EXPECT_EQ(tp_.t_segsz, 1448) << "timestamps take 12 bytes of every segment";
}

TEST_F(TcpRules, HeaderSizesAndTheInitialWindow)
{
    EXPECT_EQ(tcp_optlen(&tp_), 0u);
    EXPECT_EQ(tcp_hdrsz(&tp_), 40u);
    tp_.t_flags = TF_REQ_TSTMP | TF_RCVD_TSTMP;
    EXPECT_EQ(tcp_optlen(&tp_), 12u);
    EXPECT_EQ(tcp_hdrsz(&tp_), 52u);
    tp_.t_flags |= TF_NOOPT;
    EXPECT_EQ(tcp_optlen(&tp_), 0u);
    tcp_init_win = 0;
    EXPECT_EQ(tcp_initial_window(&tp_, 1460), 4380u) << "three segments of 1460";
    EXPECT_EQ(tcp_initial_window(&tp_, 536), 2144u) << "four small segments";
    EXPECT_EQ(tcp_initial_window(&tp_, 9000), 18000u) << "two large ones";
    tcp_init_win = 10;
    EXPECT_EQ(tcp_initial_window(&tp_, 1460), 14600u);
    tcp_init_win = 0;
}

}  // namespace
