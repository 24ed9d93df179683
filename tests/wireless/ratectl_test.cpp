// Transmit-rate control: AMRR's periods, thresholds and recovery; RSSADAPT's thresholds,
// averages, raise intervals and choices. Both are libraries over a node record and need no
// running stack.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/wireless/ieee80211_ratectl.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// A node with a rate set of n rates (1, 2, 5.5, 11, 6, 9, 12, 18, ... in 500 kbit/s).
struct test_node {
    struct ieee80211com ic {};
    struct ieee80211_node ni {};
    // n must not exceed 12, the size of kRates; the tests use 4 and 8. Indexes do not follow speed
    // throughout: index 3 is 22 (11 Mbit/s) and index 4 is 12 (6 Mbit/s).
    explicit test_node(int n)
    {
        static constexpr uint8_t kRates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
        // The node points into this same object, so a copy's ni_ic would still lead to the first
        // object's ic.
        ni.ni_ic = &ic;
        ni.ni_rates.rs_nrates = static_cast<uint8_t>(n);
        for (int i = 0; i < n; i++)
            ni.ni_rates.rs_rates[i] = kRates[i];
    }
};

TEST(Ieee80211Amrr, PeriodsMoveTheRateOneStep)
{
    // 1 is the threshold a later failure falls back to and 15 the cap: doubling 8 in the capped
    // row would give 16, and 15 is expected.
    const struct ieee80211_amrr amrr = {1, 15};
    // A period: frames sent and retries; the rate index after it; the threshold after it.
    struct period {
        // These are added to the node's counters, so a period too short to judge carries over: in
        // the first row 10 frames change nothing and 1 more makes the 11 that raise the rate.
        uint32_t tx, retry;
        int rate;
        uint32_t threshold;
        bool counters_reset;
    };
    // The counts sit close to the limits: 2 retries in 20 are exactly a tenth and no success,
    // while 4 in 11 and 11 in 30 are just over a third and a failure. A threshold of 4 asks for
    // four clean periods, so three stay at index 1 and the fourth moves to 2. A failure is a later
    // one as soon as one period has passed at the raised rate, as with the 20 clean frames.
    struct row {
        const char *what;
        int start;
        std::vector<period> periods;
    } rows[] = {
        {"ten clean frames are too few to judge", 1, {{10, 0, 1, 1, false}, {1, 0, 2, 1, true}}},
        {"a clean period raises the rate", 1, {{11, 0, 2, 1, true}}},
        {"retries of a tenth or more are no success", 1, {{20, 2, 1, 1, true}}},
        {"a failure right after a rise doubles the threshold",
         1,
         {{11, 0, 2, 1, true}, {11, 4, 1, 2, true}, {11, 0, 1, 2, true}, {11, 0, 2, 2, true}, {30, 11, 1, 4, true}}},
        {"a failure later brings it back to the minimum",
         1,
         {{11, 0, 2, 1, true},
          {11, 4, 1, 2, true},
          {11, 0, 1, 2, true},
          {11, 0, 2, 2, true},
          {20, 0, 2, 2, true},
          {11, 4, 1, 1, true}}},
        {"the threshold is capped",
         1,
         {{11, 0, 2, 1, true},
          {11, 4, 1, 2, true},
          {11, 0, 1, 2, true},
          {11, 0, 2, 2, true},
          {11, 4, 1, 4, true},
          {11, 0, 1, 4, true},
          {11, 0, 1, 4, true},
          {11, 0, 1, 4, true},
          {11, 0, 2, 4, true},
          {11, 4, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 1, 8, true},
          {11, 0, 2, 8, true},
          {11, 4, 1, 15, true}}},
        {"at the lowest rate a failure changes nothing", 0, {{11, 5, 0, 1, true}}},
        {"at the highest rate a success changes nothing", 3, {{11, 0, 3, 1, true}}},
    };
    for (const auto &r : rows) {
        test_node t(4);
        t.ni.ni_txrate = r.start;
        struct ieee80211_amrr_node amn;
        ieee80211_amrr_node_init(&amrr, &amn);
        int n = 0;
        for (const auto &p : r.periods) {
            int before = t.ni.ni_txrate;
            amn.amn_txcnt += p.tx;
            amn.amn_retrycnt += p.retry;
            int changed = ieee80211_amrr_choose(&amrr, &t.ni, &amn);
            EXPECT_EQ(t.ni.ni_txrate, p.rate) << r.what << ", period " << n;
            EXPECT_EQ(changed != 0, p.rate != before) << r.what << ", period " << n;
            EXPECT_EQ(amn.amn_success_threshold, p.threshold) << r.what << ", period " << n;
            // A period adds at least one frame, so a zero here can only come from the call
            // clearing the count.
            EXPECT_EQ(amn.amn_txcnt == 0, p.counters_reset) << r.what << ", period " << n;
            n++;
        }
    }
}

struct ieee80211_rssadapt fresh_rssadapt()
{
    struct ieee80211_rssadapt ra;
    std::memset(&ra, 0, sizeof ra);
    return ra;
}

const uint8_t kDataHeader[IEEE80211_HDR_LEN] = {IEEE80211_FC0_TYPE_DATA};
const uint8_t kCtlHeader[IEEE80211_HDR_LEN] = {IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_RTS};

// One ra runs through the whole test, so the steps depend on their order: the later choices
// compare thresholds with the average of 30 << 8 that the two inputs leave. The first index of
// ra_rate_thresh is a class of frame size: 100 bytes use 0, 500 use 1 and 1500 use 2.
TEST(Ieee80211Rssadapt, ThresholdsAveragesAndChoices)
{
    test_node t(8);
    t.ni.ni_rates.rs_rates[0] |= IEEE80211_RATE_BASIC;
    t.ni.ni_rates.rs_rates[1] |= IEEE80211_RATE_BASIC;
    struct ieee80211_rssadapt ra = fresh_rssadapt();
    // No thresholds and a signal: the highest rate.
    ieee80211_rssadapt_input(&t.ic, &t.ni, &ra, 40);
    EXPECT_EQ(ra.ra_avg_rssi, 20 << 8) << "half way from 0";
    ieee80211_rssadapt_input(&t.ic, &t.ni, &ra, 40);
    EXPECT_EQ(ra.ra_avg_rssi, 30 << 8);
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 1500, -1, nullptr, 0), 7);
    // Control frames only at basic rates.
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kCtlHeader, 20, -1, nullptr, 0), 1);
    // Two failures at the top rate with signal 50 halve the distance to 50 << 8 each time.
    struct ieee80211_rssdesc d = {1500, 7, &t.ni, 50};
    ieee80211_rssadapt_lower_rate(&t.ic, &t.ni, &ra, &d);
    // One failure would not rule the rate out, as 6400 is below the average of 7680. The second
    // adds half of the remaining 6400 and reaches 9600, which is above it.
    EXPECT_EQ(ra.ra_rate_thresh[2][7], 25 << 8);
    ieee80211_rssadapt_lower_rate(&t.ic, &t.ni, &ra, &d);
    EXPECT_EQ(ra.ra_rate_thresh[2][7], (25 << 8) + (25 << 7));
    EXPECT_EQ(ra.ra_nfail, 2u);
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 1500, -1, nullptr, 0), 6)
        << "the top rate's threshold is above the average now";
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 100, -1, nullptr, 0), 7)
        << "short frames have thresholds of their own";
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 1500, -1, nullptr, 1), 7)
        << "not adapting: any rate";
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 1500, 3, nullptr, 0), 3) << "a fixed rate";
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kCtlHeader, 20, 3, nullptr, 0), 1)
        << "a fixed rate that is not basic does not carry control frames";
    // Failures at a rate the node lacks are counted and change no threshold.
    struct ieee80211_rssdesc far = {1500, 11, &t.ni, 90};
    ieee80211_rssadapt_lower_rate(&t.ic, &t.ni, &ra, &far);
    EXPECT_EQ(ra.ra_nfail, 3u);
    EXPECT_EQ(ra.ra_rate_thresh[2][11], 0);
    // Everything above the average: the lowest rate.
    for (int i = 0; i < 8; i++)
        ra.ra_rate_thresh[1][i] = 60 << 8;
    EXPECT_EQ(ieee80211_rssadapt_choose(&ra, &t.ni.ni_rates, kDataHeader, 500, -1, nullptr, 0), 0);
}

TEST(Ieee80211Rssadapt, RaiseIntervalsAndDecay)
{
    // The packet rate is averaged with ten times the frames counted: (0 + 10 * 100) / 2 is 500,
    // and (0 + 10 * 1) / 2 is 5. The interval is 10,000,000 us over ten times that rate, so 5
    // gives 200,000 us; a rate of 0 gives the full 10 s.
    struct row {
        uint32_t ok, fail, pktrate_before;
        uint32_t pktrate;
        long interval_us;
    } rows[] = {
        {0, 0, 0, 0, 10000000},
        {100, 0, 0, 500, 100000},  // 10,000,000 / 5,000 = 2000 us: at least 0.1 s
        {0, 0, 2000, 1000, 100000},
        {1, 0, 0, 5, 200000},
    };
    for (const auto &r : rows) {
        struct ieee80211_rssadapt ra = fresh_rssadapt();
        ra.ra_nok = r.ok;
        ra.ra_nfail = r.fail;
        ra.ra_pktrate = r.pktrate_before;
        ieee80211_rssadapt_updatestats(&ra);
        EXPECT_EQ(ra.ra_pktrate, r.pktrate);
        EXPECT_EQ(ra.ra_raise_interval.tv_sec * 1000000L + ra.ra_raise_interval.tv_usec, r.interval_us)
            << "pktrate " << r.pktrate;
        EXPECT_EQ(ra.ra_nok + ra.ra_nfail, 0u);
    }
    // An acknowledged frame lets the next rate's threshold decay by a sixteenth of the gap, at
    // most once per interval.
    test_node t(4);
    struct ieee80211_rssadapt ra = fresh_rssadapt();
    ra.ra_raise_interval.tv_sec = 3600;
    ra.ra_rate_thresh[0][1] = 100 << 8;
    ra.ra_rate_thresh[0][2] = 260 << 4;
    ra.ra_avg_rssi = 20 << 8;
    // A frame acknowledged at index 1 concerns the threshold of index 2. That one is 4160, already
    // below the 25600 of index 1, so there is nothing to decay.
    struct ieee80211_rssdesc d = {100, 1, &t.ni, 30};
    ieee80211_rssadapt_raise_rate(&t.ic, &ra, &d);
    EXPECT_EQ(ra.ra_rate_thresh[0][2], 260 << 4) << "not above the current rate's: kept";
    d.id_rateidx = 0;
    ra.ra_rate_thresh[0][0] = 0;
    // Clearing the time of the last raise keeps the previous call from holding the next one back.
    ra.ra_last_raise = {};
    ieee80211_rssadapt_raise_rate(&t.ic, &ra, &d);
    // With no threshold at index 0 the average stands in: the gap 25600 - 5120 is 20480, a
    // sixteenth of it is 1280, and 24320 remains.
    EXPECT_EQ(ra.ra_rate_thresh[0][1], ((20 << 8) + 15 * (100 << 8)) / 16) << "from the average when the rate has none";
    uint16_t once = ra.ra_rate_thresh[0][1];
    ieee80211_rssadapt_raise_rate(&t.ic, &ra, &d);
    EXPECT_EQ(ra.ra_rate_thresh[0][1], once) << "the interval has not passed";
    // All three calls count a delivered frame, including the two that left the thresholds alone.
    EXPECT_EQ(ra.ra_nok, 3u);
}

}  // namespace
