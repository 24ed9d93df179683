// The congestion-control registry and the Reno and NewReno operations, as pure operations on a
// control block: what each does to the window, the threshold, the recovery state and the
// sequence it resends from. Output is watched through the linker's wrapping of tcp_output,
// which records the window and the next sequence it was called with.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "stack_env.h"
#include "sys/kern/callout.h"
#include "sys/kern/work_thread.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_var.h"

namespace {

// Each call is copied as it happens, because the recovery operations put snd_nxt and snd_cwnd back
// afterwards and the control block alone would no longer show what was sent.
struct output_call {
    uint32_t snd_nxt;
    uint32_t snd_cwnd;
};
// Shared by the whole file because the wrapper below has C linkage and cannot reach the fixture.
// SetUp clears it, so a test counts its own calls alone.
std::vector<output_call> outputs;

}  // namespace

// The linker matches this symbol by its exact name, hence C linkage and a place outside the
// unnamed namespace. It reports success but does not advance snd_nxt, so a test sees just what the
// operation itself did to the control block.
extern "C" int __wrap_tcp_output(struct tcpcb *tp)
{
    outputs.push_back({tp->snd_nxt, tp->snd_cwnd});
    return 0;
}

namespace {

constexpr uint32_t kSeg = 1000;
constexpr uint32_t kIss = 100000;

class Congctl : public ::testing::Test {
protected:
    // Runs once per suite. Growth inherits it and is a suite of its own, so a full run comes here
    // twice. The thread is static so that it outlives this call.
    static void SetUpTestSuite()
    {
        static struct work_thread wt;
        socktest::hold_stack_context(&wt);
        socktest::start_stack_once();
        (void)callout_startup();
    }
    void SetUp() override
    {
        // The registry and the two counting switches are global and keep what an earlier test did
        // to them, so they are put back before each test.
        tcp_congctl_init();
        tcp_do_abc = 1;
        tcp_abc_aggressive = 1;
        outputs.clear();
        // Must come before the callouts and the hole list are initialised, since it would wipe
        // them.
        std::memset(&tp_, 0, sizeof tp_);
        for (auto &c : tp_.t_timer)
            callout_init(&c);
        callout_init(&tp_.t_delack_ch);
        TCP_TQ_INIT(&tp_.snd_holes);
        tp_.t_segsz = kSeg;
        // -1 means no recovery is under way. The 0 left by memset would mean recovery with no
        // partial acknowledgement yet, and NewReno would then refuse to grow the window.
        tp_.t_partialacks = -1;
        tp_.snd_una = kIss;
        // Ten segments are in flight, 100000 to 110000. The window of 10000 is below both the
        // peer's 64000 and the threshold, so a test starts in slow start unless it changes these.
        tp_.snd_nxt = tp_.snd_max = kIss + 10 * kSeg;
        tp_.snd_wnd = 64 * kSeg;
        tp_.snd_cwnd = 10 * kSeg;
        tp_.snd_ssthresh = 64 * kSeg;
        // Assigned directly, without raising the module's reference count; a test that looks at
        // the counts sets them itself.
        tp_.t_congctl = &tcp_newreno_ctl;
    }
    // The SACK fast retransmit leaves a hole on the list, which has to be released before tp_ goes
    // away with the fixture.
    void TearDown() override { tcp_free_sackholes(&tp_); }
    // The number is in host order, to be compared directly with snd_una. The operations are called
    // before snd_una moves, so the bytes newly acknowledged are a - snd_una.
    struct tcphdr ack(uint32_t a)
    {
        struct tcphdr th {};
        th.th_ack = a;
        th.th_flags = TH_ACK;
        return th;
    }
    struct tcpcb tp_;
};

TEST_F(Congctl, RegistryStartsWithRenoAndNewRenoSelected)
{
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno");
    EXPECT_STREQ(tcp_congctl_global_name, "newreno");
    EXPECT_EQ(tcp_congctl_global, &tcp_newreno_ctl);
    EXPECT_STREQ(tcp_congctl_bystruct(&tcp_reno_ctl), "reno");
    EXPECT_EQ(tcp_congctl_bystruct(nullptr), nullptr);
}

TEST_F(Congctl, RegisterAndUnregisterFollowTheirRules)
{
    // Static because the registry keeps the pointer itself, not a copy. Copying Reno also copies
    // its reference count, so that is zeroed next.
    static struct tcp_congctl second = tcp_reno_ctl;
    second.refcnt = 0;
    // Duplicates are judged by name: this structure is not registered yet, but the name is taken.
    EXPECT_EQ(tcp_congctl_register("reno", &second), EEXIST);
    // An 11-character name is kept, and found, under its first 10 characters.
    ASSERT_EQ(tcp_congctl_register("elevenchars", &second), 0);
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno elevenchar");
    EXPECT_EQ(tcp_congctl_select(nullptr, "elevenchars"), 0);
    EXPECT_STREQ(tcp_congctl_global_name, "elevenchar");
    EXPECT_EQ(tcp_congctl_global, &second);
    EXPECT_EQ(tcp_congctl_unregister("elevenchar"), EBUSY) << "selected";
    // Moving the selection away leaves the reference count as the one reason for the next EBUSY.
    EXPECT_EQ(tcp_congctl_select(nullptr, "reno"), 0);
    second.refcnt = 1;
    EXPECT_EQ(tcp_congctl_unregister("elevenchar"), EBUSY) << "in use by a connection";
    second.refcnt = 0;
    EXPECT_EQ(tcp_congctl_unregister("elevenchar"), 0);
    EXPECT_EQ(tcp_congctl_unregister("elevenchar"), ENOENT);
    EXPECT_EQ(tcp_congctl_select(nullptr, "nosuch"), EINVAL);
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno");
    EXPECT_EQ(tcp_congctl_unregister("newreno"), 0) << "neither selected nor used";
    EXPECT_EQ(tcp_congctl_unregister("reno"), EBUSY) << "the only one";
    tcp_congctl_init();
}

TEST_F(Congctl, NamesThatDoNotFitStayOutOfTheListAndNothingOverflows)
{
    static struct tcp_congctl many[20];
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) {
        many[i] = tcp_reno_ctl;
        names.push_back("module" + std::to_string(1000 + i));   // 10 characters each
        ASSERT_EQ(tcp_congctl_register(names.back().c_str(), &many[i]), 0);
    }
    // Bounded, so that a list without a terminator yields the array size; the assertion then stops
    // the test before std::string would read past the end.
    size_t len = strnlen(tcp_congctl_avail, sizeof tcp_congctl_avail);
    ASSERT_LT(len, sizeof tcp_congctl_avail) << "the list stays terminated";
    std::string avail(tcp_congctl_avail);
    EXPECT_EQ(avail.rfind("reno newreno module1000 ", 0), 0u) << avail;
    // The digits before the last are 1s and 0s, so a name cut short could not end in 8. It also
    // shows that the list stopped before module1019.
    EXPECT_EQ(avail.back(), '8') << "only whole names: " << avail;
    // Every registered name can still be selected, listed or not.
    EXPECT_EQ(tcp_congctl_select(nullptr, "module1019"), 0);
    tcp_congctl_init();
}

TEST_F(Congctl, PerConnectionSelectionMovesTheReferences)
{
    tp_.t_congctl = &tcp_newreno_ctl;
    tcp_newreno_ctl.refcnt = 1;
    tcp_reno_ctl.refcnt = 0;
    EXPECT_EQ(tcp_congctl_select(&tp_, "reno"), 0);
    EXPECT_EQ(tp_.t_congctl, &tcp_reno_ctl);
    EXPECT_EQ(tcp_newreno_ctl.refcnt, 0);
    EXPECT_EQ(tcp_reno_ctl.refcnt, 1);
    // A failed selection must leave the connection on its old module with the counts unmoved.
    EXPECT_EQ(tcp_congctl_select(&tp_, "cubic"), EINVAL);
    EXPECT_EQ(tp_.t_congctl, &tcp_reno_ctl);
    // The counts live in the global modules, not in tp_, and would outlast this test.
    tcp_reno_ctl.refcnt = 0;
}

// The new-ack growth: one row per (window, threshold, flight, acknowledged) case.
struct GrowthCase {
    const char *what;
    uint32_t cwnd, ssthresh, bytes_acked;
    // False puts snd_nxt one segment behind snd_max, which is how a retransmission in progress
    // looks.
    bool snd_nxt_at_max;
    int abc, aggressive;
    uint32_t acked;
    uint32_t want_cwnd, want_bytes_acked;
};

class Growth : public Congctl, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(Growth, WindowGrowsAsTheCountingSays)
{
    const GrowthCase &c = GetParam();
    tp_.snd_cwnd = c.cwnd;
    tp_.snd_ssthresh = c.ssthresh;
    tp_.t_bytes_acked = c.bytes_acked;
    if (!c.snd_nxt_at_max)
        tp_.snd_nxt = tp_.snd_max - kSeg;
    tcp_do_abc = c.abc;
    tcp_abc_aggressive = c.aggressive;
    struct tcphdr th = ack(tp_.snd_una + c.acked);
    tcp_newreno_ctl.newack(&tp_, &th);
    EXPECT_EQ(tp_.snd_cwnd, c.want_cwnd) << c.what;
    EXPECT_EQ(tp_.t_bytes_acked, c.want_bytes_acked) << c.what;
    EXPECT_TRUE(outputs.empty());
}

// With counting, slow start adds the bytes acknowledged up to L segments: 3000 acknowledged adds
// 2000 for L = 2 and 1000 for L = 1. Avoidance adds a segment once a window's worth is counted and
// keeps the rest: 9000 + 2000 passes 10000, leaving 1000. Without counting it adds 1000 * 1000 /
// 10000 = 100 per acknowledgement. In the last row 65525 + 1000 is cut to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, Growth,
    ::testing::Values(
        GrowthCase{"slow start, 1 segment acked", 4 * kSeg, 64 * kSeg, 0, true, 1, 1, kSeg, 5 * kSeg, 0},
        GrowthCase{"slow start, 2 segments acked", 4 * kSeg, 64 * kSeg, 0, true, 1, 1, 2 * kSeg, 6 * kSeg, 0},
        GrowthCase{"slow start, 3 segments acked: L = 2", 4 * kSeg, 64 * kSeg, 0, true, 1, 1, 3 * kSeg, 6 * kSeg, 0},
        GrowthCase{"slow start, 3 acked, retransmitting: L = 1", 4 * kSeg, 64 * kSeg, 0, false, 1, 1, 3 * kSeg,
                   5 * kSeg, 0},
        GrowthCase{"slow start, 3 acked, not aggressive", 4 * kSeg, 64 * kSeg, 0, true, 1, 0, 3 * kSeg, 5 * kSeg, 0},
        GrowthCase{"slow start, half a segment", 4 * kSeg, 64 * kSeg, 0, true, 1, 1, kSeg / 2, 4 * kSeg + kSeg / 2, 0},
        GrowthCase{"avoidance, counting below the window", 10 * kSeg, 8 * kSeg, 3 * kSeg, true, 1, 1, 2 * kSeg,
                   10 * kSeg, 5 * kSeg},
        GrowthCase{"avoidance, a window's worth counted", 10 * kSeg, 8 * kSeg, 9 * kSeg, true, 1, 1, 2 * kSeg,
                   11 * kSeg, kSeg},
        GrowthCase{"avoidance without counting", 10 * kSeg, 8 * kSeg, 0, true, 0, 1, kSeg, 10 * kSeg + kSeg / 10, 0},
        GrowthCase{"slow start without counting", 4 * kSeg, 64 * kSeg, 0, true, 0, 1, 3 * kSeg, 5 * kSeg, 0},
        GrowthCase{"capped at the largest window", 65535 - 10, 1u << 30, 0, true, 1, 1, kSeg, 65535, 0}));

TEST_F(Congctl, NewRenoDoesNotGrowTheWindowInRecovery)
{
    tp_.t_partialacks = 0;
    struct tcphdr th = ack(tp_.snd_una + kSeg);
    tcp_newreno_ctl.newack(&tp_, &th);
    EXPECT_EQ(tp_.snd_cwnd, 10 * kSeg);
    // snd_una has not moved, so Reno sees the same 1000 new bytes, and in slow start adds them
    // all.
    tcp_reno_ctl.newack(&tp_, &th);
    EXPECT_EQ(tp_.snd_cwnd, 11 * kSeg) << "Reno does";
}

TEST_F(Congctl, FastRetransmitResendsTheFirstMissingSegmentAndInflates)
{
    tp_.t_dupacks = 3;
    // Recovery may start because the acknowledgement is not before snd_high.
    tp_.snd_high = kIss;
    struct tcphdr th = ack(tp_.snd_una);
    EXPECT_EQ(tcp_newreno_ctl.fast_retransmit(&tp_, &th), 0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].snd_nxt, kIss) << "from the acknowledgement";
    EXPECT_EQ(outputs[0].snd_cwnd, kSeg) << "one segment";
    // The smaller of the two windows is 10000, and half of it is 5000.
    EXPECT_EQ(tp_.snd_ssthresh, 5 * kSeg) << "half the flight of 10";
    EXPECT_EQ(tp_.snd_cwnd, 5 * kSeg + 3 * kSeg) << "threshold plus the three duplicates";
    EXPECT_EQ(tp_.snd_nxt, kIss + 10 * kSeg) << "restored";
    EXPECT_EQ(tp_.snd_recover, tp_.snd_max);
    EXPECT_EQ(tp_.t_partialacks, 0);
    EXPECT_EQ(tp_.t_rtttime, 0u);
}

TEST_F(Congctl, FastRetransmitWithSackLeavesTheResendToTheScoreboard)
{
    tp_.t_flags |= TF_WILL_SACK;
    // With SACK, recovery can be entered before the third duplicate; the operation itself raises
    // the count to 3.
    tp_.t_dupacks = 1;
    struct tcphdr th = ack(tp_.snd_una);
    EXPECT_EQ(tcp_newreno_ctl.fast_retransmit(&tp_, &th), 0);
    EXPECT_EQ(tp_.t_dupacks, 3);
    EXPECT_EQ(tp_.sack_newdata, kIss + 10 * kSeg);
    EXPECT_EQ(tp_.snd_cwnd, kSeg);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].snd_nxt, kIss + 10 * kSeg);
    // No SACK block told of anything yet: the first segment is the scoreboard's one hole, so
    // that output resends it.
    const struct sackhole *h = TCP_TQ_FIRST(&tp_.snd_holes);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->start, kIss);
    EXPECT_EQ(h->end, kIss + kSeg);
    EXPECT_EQ(h->rxmit, kIss);
    EXPECT_EQ(TCP_TQ_NEXT(h, sackhole_q), nullptr);
}

TEST_F(Congctl, DuplicatesOfDataSentBeforeATimeOutStartNoRecovery)
{
    // The acknowledgement, 100000, lies before snd_high, 105000, so NewReno returns 1, clears the
    // duplicate count and leaves the window alone.
    tp_.snd_high = tp_.snd_una + 5 * kSeg;
    tp_.t_dupacks = 3;
    struct tcphdr th = ack(tp_.snd_una);
    EXPECT_EQ(tcp_newreno_ctl.fast_retransmit(&tp_, &th), 1) << "a false fast retransmit";
    EXPECT_EQ(tp_.t_dupacks, 0);
    EXPECT_EQ(tp_.t_partialacks, -1);
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(tp_.snd_cwnd, 10 * kSeg);
    EXPECT_EQ(tcp_reno_ctl.fast_retransmit(&tp_, &th), 0) << "Reno has no such rule";
}

TEST_F(Congctl, NewRenoPartialAckResendsTheNextHoleAndDeflates)
{
    tp_.t_partialacks = 0;
    tp_.snd_recover = tp_.snd_max;
    tp_.snd_cwnd = 8 * kSeg;
    tp_.snd_ssthresh = 5 * kSeg;
    struct tcphdr th = ack(tp_.snd_una + 2 * kSeg);
    tcp_newreno_ctl.fast_retransmit_newack(&tp_, &th);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].snd_nxt, kIss + 2 * kSeg) << "the segment after the acknowledged ones";
    // snd_una is still the old one, so the window must span the 2000 bytes just acknowledged plus
    // the 1000 to resend.
    EXPECT_EQ(outputs[0].snd_cwnd, 3 * kSeg) << "room for exactly that one";
    // 8000 - 2000 + 1000 = 7000.
    EXPECT_EQ(tp_.snd_cwnd, 7 * kSeg) << "less the two acknowledged, plus one";
    EXPECT_EQ(tp_.t_partialacks, 1);
    EXPECT_EQ(tp_.snd_nxt, kIss + 10 * kSeg);
}

TEST_F(Congctl, APartialAckLargerThanTheWindowLeavesOneSegment)
{
    tp_.t_partialacks = 1;
    tp_.snd_recover = tp_.snd_max;
    tp_.snd_cwnd = 2 * kSeg;
    struct tcphdr th = ack(tp_.snd_una + 8 * kSeg);
    tcp_newreno_ctl.fast_retransmit_newack(&tp_, &th);
    // 2000 - 8000 would wrap in unsigned arithmetic, so the window is taken down to 0 before the
    // one segment is added.
    EXPECT_EQ(tp_.snd_cwnd, kSeg) << "not wrapped round to a huge window";
}

TEST_F(Congctl, FullAckEndsRecovery)
{
    struct Row {
        const char *what;
        uint32_t left;       // unacknowledged after the ack
        uint32_t want;
    } rows[] = {
        {"little left: flight plus one segment", 2 * kSeg, 3 * kSeg},
        {"more than the threshold left: the threshold", 7 * kSeg, 5 * kSeg},
    };
    for (const Row &r : rows) {
        // Each row needs a fresh block, because the row before has ended recovery and changed the
        // window.
        SetUp();
        tp_.t_partialacks = 2;
        tp_.t_dupacks = 5;
        tp_.t_bytes_acked = 77;
        tp_.snd_recover = tp_.snd_una + 2 * kSeg;
        tp_.snd_ssthresh = 5 * kSeg;
        // Both acknowledgements, 108000 and 103000, are past snd_recover at 102000, so they are
        // full ones. The window becomes the smaller of the threshold and what is left plus a
        // segment: 3000, then 5000 rather than 8000.
        struct tcphdr th = ack(tp_.snd_max - r.left);
        tcp_newreno_ctl.fast_retransmit_newack(&tp_, &th);
        EXPECT_EQ(tp_.snd_cwnd, r.want) << r.what;
        EXPECT_EQ(tp_.t_partialacks, -1) << r.what;
        EXPECT_EQ(tp_.t_dupacks, 0) << r.what;
        EXPECT_EQ(tp_.t_bytes_acked, 0u) << r.what;
        EXPECT_TRUE(outputs.empty()) << r.what;
    }
}

TEST_F(Congctl, RenoEndsRecoveryAtTheFirstNewAck)
{
    tp_.t_partialacks = 0;
    tp_.snd_cwnd = 9 * kSeg;
    tp_.snd_ssthresh = 5 * kSeg;
    // The acknowledgement, 101000, is well short of this mark. NewReno would call it partial; Reno
    // drops the window to the threshold and leaves recovery.
    tp_.snd_recover = tp_.snd_max;
    struct tcphdr th = ack(tp_.snd_una + kSeg);
    tcp_reno_ctl.fast_retransmit_newack(&tp_, &th);
    EXPECT_EQ(tp_.snd_cwnd, 5 * kSeg);
    EXPECT_EQ(tp_.t_partialacks, -1);
    EXPECT_TRUE(outputs.empty());
}

TEST_F(Congctl, RetransmitTimeOutFallsBackToOneSegment)
{
    tp_.t_partialacks = 2;
    tp_.t_dupacks = 4;
    tp_.snd_cwnd = 20 * kSeg;
    tp_.snd_wnd = 12 * kSeg;
    tcp_newreno_ctl.slow_retransmit(&tp_);
    EXPECT_EQ(tp_.snd_cwnd, kSeg);
    EXPECT_EQ(tp_.snd_ssthresh, 6 * kSeg) << "half the smaller of the windows";
    EXPECT_EQ(tp_.t_partialacks, -1);
    EXPECT_EQ(tp_.t_dupacks, 0);
    // Half of 1000 is less than a segment, so the lower limit of two segments decides the
    // threshold.
    tp_.snd_cwnd = kSeg;
    tcp_newreno_ctl.slow_retransmit(&tp_);
    EXPECT_EQ(tp_.snd_ssthresh, 2 * kSeg) << "at least two segments";
}

TEST_F(Congctl, CongestionExperiencedHalvesAndAnnouncesCwr)
{
    tp_.snd_cwnd = 11 * kSeg;
    tcp_newreno_ctl.cong_exp(&tp_);
    // Half of 11000 is 5500, rounded down to whole segments.
    EXPECT_EQ(tp_.snd_cwnd, 5 * kSeg);
    EXPECT_EQ(tp_.snd_ssthresh, 5 * kSeg);
    EXPECT_EQ(tp_.snd_recover, tp_.snd_max);
    EXPECT_FALSE(tp_.t_flags & TF_ECN_SND_CWR) << "without ECN agreed";
    tp_.t_flags |= TF_ECN_PERMIT;
    tcp_newreno_ctl.cong_exp(&tp_);
    EXPECT_TRUE(tp_.t_flags & TF_ECN_SND_CWR);
}

}  // namespace
