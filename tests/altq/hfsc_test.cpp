// HFSC: the curve arithmetic against exact references (the segment functions, the runtime
// curve's minimum with a new curve, sums modulo 2^64), and on the harness a concave real-time
// curve's burst, link sharing by the curves' slopes, the upper limit, and the device's rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "altq_harness.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_hfsc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"

using namespace altq_test;

namespace {

using u128 = unsigned __int128;

// ---- Curve arithmetic --------------------------------------------------------------------------------

TEST(AltqHfscCurves, SegmentFunctionsAgainstExactProducts)
{
    // The fixed seed gives the same inputs on every run, so a failing pair can be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        // The random shifts vary the sizes: x is up to 25 to 64 bits wide and sm up to 5 to 24, so
        // both short intervals and products far beyond 64 bits come up.
        uint64_t x = rng() >> (rng() % 40);
        uint64_t sm = rng() >> (40 + rng() % 20);
        // (x * sm) / 2^24, exactly, modulo 2^64; the function splits x and may lose one unit.
        uint64_t exact = static_cast<uint64_t>((static_cast<u128>(x) * sm) >> SM_SHIFT);
        uint64_t got = hfsc_seg_x2y(x, sm);
        // The difference is unsigned: a result one below the exact value gives 1 and passes, while
        // a result above it wraps to a huge number and fails. The function may therefore round
        // down but never up.
        EXPECT_LE(exact - got, 1u) << "x " << x << " sm " << sm;
        uint64_t ism = rng() >> (30 + rng() % 30);
        // An infinite inverse slope and a length of 0 are special cases, not products; they are
        // checked on their own after the loop.
        if (ism == HT_INFINITY || x == 0)
            continue;
        uint64_t exact_inv = static_cast<uint64_t>((static_cast<u128>(x) * ism) >> ISM_SHIFT);
        EXPECT_LE(exact_inv - hfsc_seg_y2x(x, ism), 1u);
    }
    EXPECT_EQ(hfsc_seg_y2x(0, 12345), 0u);
    // A slope of zero never delivers a byte, so the time to reach any amount above 0 is infinite.
    EXPECT_EQ(hfsc_seg_y2x(99, HT_INFINITY), HT_INFINITY);
}

TEST(AltqHfscCurves, SlopesOfTheClientsCurves)
{
    in_fresh_stack([] {
        init_machclk();
        // The expected numbers below assume one tick per nanosecond.
        ASSERT_EQ(machclk_freq, 1000000000u);
        struct service_curve sc {
            8000000, 25, 1000000
        };  // 1 MB/s for 25 ms, then 125 kB/s
        struct internal_sc isc;
        hfsc_sc2isc(&sc, &isc);
        // Slopes are bytes per tick scaled by 2^24; the shift is 21 because dividing bits by 8
        // takes 3 away. 8000000 gives 16777.2, cut to 16777. The inverse is ticks per byte scaled
        // by 2^10, with 3 added for the bits: 1000 ticks a byte give 1024000.
        EXPECT_EQ(isc.sm1, (8000000ull << 21) / 1000000000u);
        EXPECT_EQ(isc.ism1, (1000000000ull << 13) / 8000000);
        EXPECT_EQ(isc.dx, 25000000u);
        // 25000000 ticks at the truncated slope of 16777 come to 24999 bytes, one less than the
        // ideal 25000, hence the tolerance.
        EXPECT_NEAR(static_cast<double>(isc.dy), 25000, 2) << "bytes of the first piece";
        // Curves a class cannot use: no slope after the first piece, slopes the clock cannot
        // express.
        struct row {
            struct service_curve sc;
            int want;
        } rows[] = {
            {{1000000, 10, 0}, EINVAL}, {{0, 0, 100}, EINVAL}, {{100, 10, 1000000}, EINVAL},
            {{0, 0, 1000000}, 0},       {{0, 0, 0}, 0},        {{5000000, 10, 1000000}, 0},
        };
        // A rate of 100 bits a second shifted by 21 and divided by 10^9 is 0.2, which truncates to
        // no slope at all; the smallest rate that gives a slope of 1 is 477. A curve of zeros
        // throughout passes, as it simply means no curve.
        for (const row &r : rows)
            EXPECT_EQ(hfsc_curve_check(&r.sc), r.want) << r.sc.m1 << " " << r.sc.d << " " << r.sc.m2;
    });
}

// The exact value of a runtime curve at x (rational arithmetic in doubles of integers).
double curve_at(const struct runtime_sc &r, double x)
{
    // Before its origin the curve is taken as flat at the starting y.
    if (x <= static_cast<double>(r.x))
        return static_cast<double>(r.y);
    double dx = x - static_cast<double>(r.x);
    // Dividing by 2^24 takes the scaling off and gives bytes per tick as a fraction, without the
    // truncation of the integer functions.
    double sm1 = static_cast<double>(r.sm1) / (1 << SM_SHIFT), sm2 = static_cast<double>(r.sm2) / (1 << SM_SHIFT);
    if (dx <= static_cast<double>(r.dx))
        return static_cast<double>(r.y) + dx * sm1;
    // The second piece starts from the stored dy and not from dx times the first slope, so it
    // begins where the curve under test places its corner.
    return static_cast<double>(r.y) + static_cast<double>(r.dy) + (dx - static_cast<double>(r.dx)) * sm2;
}

TEST(AltqHfscCurves, TheMinimumOfARuntimeCurveAndANewOne)
{
    in_fresh_stack([] {
        init_machclk();
        std::mt19937_64 rng(11);
        for (int i = 0; i < 400; i++) {
            // Even cases are concave, with the first slope steeper, and odd ones convex. The two
            // kinds matter because the minimum of two concave curves can cross in the middle,
            // while for convex ones one curve may lie below the other throughout.
            bool concave = i % 2 == 0;
            uint32_t m1 = static_cast<uint32_t>(1000000 + rng() % 50000000);
            uint32_t m2 = static_cast<uint32_t>(1000000 + rng() % 50000000);
            // The rates are drawn without regard to the kind, then swapped when their order does
            // not fit it. Equal rates are neither kind and are skipped.
            if (concave != (m1 > m2))
                std::swap(m1, m2);
            if (m1 == m2)
                continue;
            struct service_curve sc {
                m1, static_cast<uint32_t>(1 + rng() % 100), m2
            };
            struct internal_sc isc;
            hfsc_sc2isc(&sc, &isc);
            struct runtime_sc rt;
            uint64_t x0 = 1000000000ull + rng() % 1000000000ull, y0 = rng() % 1000000;
            hfsc_rtsc_init(&rt, &isc, x0, y0);
            // hfsc_rtsc_min changes rt in place, so the old curve is copied to compare with later.
            struct runtime_sc before = rt;
            // The curve placed again later, at a point on or below the old one.
            uint64_t x1 = x0 + rng() % 200000000ull;
            uint64_t y_old = hfsc_rtsc_x2y(&rt, x1);
            // The new origin lies between y0 and the old curve's value at x1, both included: the
            // remainder is at most y_old - y0. Starting above the old curve would break the
            // precondition of this comparison.
            uint64_t y1 = y_old - (y_old > y0 ? rng() % (y_old - y0 + 1) : 0);
            hfsc_rtsc_min(&rt, &isc, x1, y1);
            struct runtime_sc placed;
            hfsc_rtsc_init(&placed, &isc, x1, y1);
            // From x1 on the result is the smaller of the two curves (within rounding).
            for (int k = 0; k < 20; k++) {
                // The points reach 400 ms past x1 while a first piece lasts at most 100 ms, so
                // both pieces of the placed curve are sampled, and the corner the minimum may
                // introduce as well.
                double x = static_cast<double>(x1) + static_cast<double>(rng() % 400000000ull);
                double want = std::min(curve_at(before, x), curve_at(placed, x));
                double got = curve_at(rt, x);
                // The fixed 2 bytes cover units lost in the integer arithmetic; the relative part
                // grows with the value, because a slope's rounding error adds up over a long
                // interval.
                EXPECT_NEAR(got, want, 2 + want * 1e-6) << (concave ? "concave" : "convex") << " case " << i;
            }
        }
    });
}

TEST(AltqHfscCurves, SumsWrapModulo64Bits)
{
    // Origins near 2^64: the pieces are added modulo 2^64 and stay consistent.
    struct internal_sc isc {};
    isc.sm1 = 1 << 21;  // 1 Gbit/s at 1 GHz
    isc.ism1 = 1 << 13;
    // At a slope of 2^21 / 2^24, an eighth of a byte per tick, 1000 ticks give a dy of 125 bytes.
    // The second slope is half of that, with twice the inverse.
    isc.dx = 1000;
    isc.dy = hfsc_seg_x2y(isc.dx, isc.sm1);
    isc.sm2 = 1 << 20;
    isc.ism2 = 1 << 14;
    struct runtime_sc rt;
    uint64_t y0 = ~0ull - 50;  // the y values wrap past 2^64
    hfsc_rtsc_init(&rt, &isc, 5000, y0);
    // x is exactly at the end of the first piece. y0 is 2^64 - 51, so adding 125 wraps to 74. The
    // next check goes 2000 ticks further at a sixteenth of a byte each, another 125, and ends at
    // 199.
    EXPECT_EQ(hfsc_rtsc_x2y(&rt, 6000), y0 + isc.dy);
    EXPECT_EQ(hfsc_rtsc_x2y(&rt, 8000), y0 + isc.dy + hfsc_seg_x2y(2000, isc.sm2));
    EXPECT_EQ(hfsc_seg_x2y(~0ull, 1), (~0ull) >> SM_SHIFT) << "no overflow inside the split";
    EXPECT_EQ(hfsc_seg_y2x(~0ull, 1u << ISM_SHIFT), ~0ull) << "the largest y at one tick a byte";
}

// ---- On the harness ------------------------------------------------------------------------------------

constexpr uint64_t kLink = 10000000;

// Drives one interface's HFSC discipline through the device's commands, as a client would.
// Constructing it attaches the discipline; then come the root, the classes below it, their curves
// and filters, and enable last, which is refused while there is no default class. It does not
// detach: a test closes the device itself.
struct hfsc_tree {
    std::string ifname;
    explicit hfsc_tree(const std::string &n) : ifname(n)
    {
        auto r = rec<altq_ifreq_arg>(ifname);
        r.arg = static_cast<uint32_t>(kLink);
        EXPECT_EQ(command(hfscioctl, HFSC_IF_ATTACH, &r), 0);
    }
    // A parent of 0 asks for the root class. The curve given here becomes the real-time curve
    // only; link-sharing and upper-limit curves need modify afterwards. The handle returned is of
    // use only when the command was expected to succeed.
    uint32_t add(uint32_t parent, struct service_curve rt, int flags = 0, int qlimit = 0, int expect = 0)
    {
        auto r = rec<hfsc_add_class>(ifname);
        r.parent_handle = parent;
        r.service_curve = rt;
        r.flags = flags;
        r.qlimit = qlimit;
        EXPECT_EQ(command(hfscioctl, HFSC_ADD_CLASS, &r), expect);
        return r.class_handle;
    }
    // Returns the error instead of checking it, since some callers expect a refusal. The last
    // argument selects which of the class's three curves is replaced.
    int modify(uint32_t cls, struct service_curve sc, int which)
    {
        auto r = rec<hfsc_modify_class>(ifname);
        r.class_handle = cls;
        r.service_curve = sc;
        r.sctype = which;
        return command(hfscioctl, HFSC_MOD_CLASS, &r);
    }
    // Sends packets for one destination port to a class. The tests give a filter to port 1000 only
    // and leave port 2000 without one, so that its packets fall to the default class.
    void port(uint32_t cls, uint16_t dport)
    {
        auto r = rec<altq_add_filter>(ifname);
        r.handle = cls;
        r.filter = filter4("", 32, "", 32, dport);
        EXPECT_EQ(command(hfscioctl, HFSC_ADD_FILTER, &r), 0);
    }
    int enable()
    {
        auto r = rec<altq_ifreq>(ifname);
        return command(hfscioctl, HFSC_ENABLE, &r);
    }
};

pkt_spec to_port(uint16_t p)
{
    pkt_spec s;
    s.dport = p;
    return s;
}

// Counts departures after from and up to to, inclusive, so two windows that meet at one instant
// never count a packet twice.
uint64_t bytes_between(const std::vector<departure> &d, const std::string &tag, uint64_t from, uint64_t to)
{
    uint64_t n = 0;
    for (const departure &x : d)
        if (x.tag == tag && x.t_ns > from && x.t_ns <= to)
            n += static_cast<uint64_t>(x.len);
    return n;
}

TEST(AltqHfscScheduling, AConcaveRealTimeCurveBurstsAtItsFirstSlope)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("hf0", kLink);
        hfsc_tree t("hf0");
        uint32_t root = t.add(0, {0, 0, 0});
        ASSERT_EQ(t.modify(root, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
        // A: real time only, 5 Mbit/s for 20 ms, then 1 Mbit/s. B: link sharing, the default.
        uint32_t a = t.add(root, {5000000, 20, 1000000});
        // The real-time curve is zero, so B has no guarantee and lives on what link sharing gives
        // it once its curve is set in the next line.
        uint32_t b = t.add(root, {0, 0, 0}, HFCF_DEFAULTCLASS);
        ASSERT_EQ(t.modify(b, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
        t.port(a, 1000);
        ASSERT_EQ(t.enable(), 0);
        uint64_t t0 = clock_now();
        // B is busy from the start; A arrives at 100 ms with a backlog it keeps.
        auto mix = merge({flow(to_port(2000), "b", 2 * kLink, t0, t0 + 600000000ull),
                          flow(to_port(1000), "a", 2 * kLink, t0 + 100000000ull, t0 + 600000000ull)});
        // Both flows offer twice the link rate, so neither class runs empty and the departures
        // show the scheduler's choice, not the arrivals.
        auto out = l.run(mix, t0 + 500000000ull);
        uint64_t act = t0 + 100000000ull;
        // 5 Mbit/s over 20 ms are 100000 bits, or 12500 bytes. That is only about eight full-size
        // packets, so the tolerance has to allow for a packet or so at each edge.
        uint64_t burst = bytes_between(out, "a", act, act + 20000000ull);
        EXPECT_NEAR(static_cast<double>(burst), 12500, 2500) << "5 Mbit/s for the first 20 ms";
        // The window opens 100 ms after A became active, well past its 20 ms first piece: 1 Mbit/s
        // over 200 ms gives 25000 bytes.
        uint64_t later = bytes_between(out, "a", act + 100000000ull, act + 300000000ull);
        EXPECT_NEAR(static_cast<double>(later), 25000, 3000) << "then 1 Mbit/s";
        // The link carries 375000 bytes in 300 ms and A's curve asks for about 47500 of them,
        // which leaves B some 327500.
        EXPECT_GT(bytes_between(out, "b", act, act + 300000000ull), 300000u) << "B takes the rest";
        hfscclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqHfscScheduling, LinkSharingFollowsTheSlopes)
{
    struct row {
        uint32_t ma, mb;
    } rows[] = {{3000000, 7000000}, {5000000, 5000000}, {1000000, 9000000}};
    // Each pair adds up to the link rate and runs in its own stack, so no virtual time or class
    // carries over from the pair before.
    for (const row &r : rows) {
        in_fresh_stack([r] {
            clock_install();
            vlink l("hf1", kLink);
            hfsc_tree t("hf1");
            uint32_t root = t.add(0, {0, 0, 0});
            ASSERT_EQ(t.modify(root, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
            uint32_t a = t.add(root, {0, 0, 0});
            uint32_t b = t.add(root, {0, 0, 0}, HFCF_DEFAULTCLASS);
            ASSERT_EQ(t.modify(a, {0, 0, r.ma}, HFSC_LINKSHARINGSC), 0);
            ASSERT_EQ(t.modify(b, {0, 0, r.mb}, HFSC_LINKSHARINGSC), 0);
            t.port(a, 1000);
            ASSERT_EQ(t.enable(), 0);
            uint64_t t0 = clock_now(), end = t0 + 2000000000ull;
            // Each flow alone would fill the link, so both classes stay backlogged and the split
            // depends on their curves alone.
            auto out =
                l.run(merge({flow(to_port(1000), "a", kLink, t0, end), flow(to_port(2000), "b", kLink, t0, end)}), end);
            // The first 200 ms are left out, so that the start does not weigh on the ratio. For 3
            // and 7 Mbit/s A's share must lie between 0.27 and 0.33.
            double ba = static_cast<double>(bytes_between(out, "a", t0 + 200000000ull, end));
            double bb = static_cast<double>(bytes_between(out, "b", t0 + 200000000ull, end));
            EXPECT_NEAR(ba / (ba + bb), static_cast<double>(r.ma) / (r.ma + r.mb), 0.03);
            hfscclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

TEST(AltqHfscScheduling, TheUpperLimitHoldsPacketsBack)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("hf2", kLink);
        hfsc_tree t("hf2");
        uint32_t root = t.add(0, {0, 0, 0});
        ASSERT_EQ(t.modify(root, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
        uint32_t a = t.add(root, {0, 0, 0}, HFCF_DEFAULTCLASS);
        // Link sharing alone would give the class the whole link, so only the upper limit set next
        // can hold it at 2 Mbit/s.
        ASSERT_EQ(t.modify(a, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
        ASSERT_EQ(t.modify(a, {0, 0, 2000000}, HFSC_UPPERLIMITSC), 0);
        ASSERT_EQ(t.enable(), 0);
        for (int i = 0; i < 10; i++)
            l.send(pkt_spec{});
        int taken = 0;
        // The loop ends on the first null, which here does not mean an empty queue: the class has
        // reached its limit and has to wait for the clock.
        while (struct mbuf *m = l.take()) {
            m_freem(m);
            taken++;
        }
        EXPECT_LT(taken, 10) << "the limit stops the class with packets queued";
        EXPECT_GT(l.ifq()->ifq_len, 0);
        uint64_t t0 = clock_now(), end = t0 + 2000000000ull;
        auto out = l.run(flow(pkt_spec{}, "a", kLink, t0, end), end);
        // The window runs from 200 ms to 2 s, hence 1.8 seconds; the factor 8 turns bytes into
        // bits.
        double rate = static_cast<double>(bytes_between(out, "a", t0 + 200000000ull, end)) * 8 / 1.8;
        EXPECT_NEAR(rate, 2000000, 100000);
        hfscclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// The statistics of every class of the tree, by handle.
std::map<uint32_t, struct hfsc_classstats> class_stats(const std::string &ifname)
{
    // Room for eight records after a 16-byte lead. st.stats gives the same 16 as the place to
    // write, and the copies below read from there.
    std::vector<uint8_t> area(16 + 8 * sizeof(struct hfsc_classstats));
    altq_copy_area_set(area.data(), area.size());
    auto st = rec<hfsc_class_stats>(ifname);
    st.stats = 16;
    // Going in, the number of records that fit; coming back, the number written, which is why the
    // loop below can use it as its bound.
    st.nclasses = 8;
    EXPECT_EQ(command(hfscioctl, HFSC_GETSTATS, &st), 0);
    std::map<uint32_t, struct hfsc_classstats> by_handle;
    for (int i = 0; i < st.nclasses; i++) {
        struct hfsc_classstats cs;
        // The area is a plain byte buffer, so each record is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&cs, area.data() + 16 + static_cast<size_t>(i) * sizeof cs, sizeof cs);
        by_handle[cs.class_handle] = cs;
    }
    return by_handle;
}

// When a parent's backlog ends, it keeps the largest virtual time its children reached; the
// first child of its next backlog period raises the offset of every child by that much (a child
// that stays idle keeps the raise), and a class added later gets none of the raises before it.
TEST(AltqHfscScheduling, ANewBacklogPeriodRaisesEveryChildsOffset)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("hf5", kLink);
        hfsc_tree t("hf5");
        uint32_t root = t.add(0, {0, 0, 0});
        ASSERT_EQ(t.modify(root, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
        uint32_t a = t.add(root, {0, 0, 0});
        uint32_t b = t.add(root, {0, 0, 0}, HFCF_DEFAULTCLASS);
        ASSERT_EQ(t.modify(a, {0, 0, 5000000}, HFSC_LINKSHARINGSC), 0);
        ASSERT_EQ(t.modify(b, {0, 0, 5000000}, HFSC_LINKSHARINGSC), 0);
        t.port(a, 1000);
        ASSERT_EQ(t.enable(), 0);
        // No class here has an upper limit, so taking until null really empties the queue and ends
        // the root's backlog period.
        auto drain = [&] {
            while (struct mbuf *m = l.take())
                m_freem(m);
        };
        // A backlog period of A alone, then one of B alone: A idles through B's.
        for (int i = 0; i < 3; i++)
            l.send(to_port(1000));
        drain();
        auto before = class_stats("hf5");
        // Read while the root is idle: this is the largest virtual time reached in the period just
        // ended, and the amount the next period must add to the offsets.
        uint64_t raise = before[root].cvtmax;
        ASSERT_GT(raise, 0u) << "A's virtual time when the backlog ended";
        // One packet is enough to open the next period, and the statistics are read before it is
        // taken, while the period is still running.
        l.send(to_port(2000));
        auto during = class_stats("hf5");
        EXPECT_EQ(during[a].vtoff, before[a].vtoff + raise) << "the idle child's offset is raised";
        // The maximum starts again from 0 once it has gone into the offsets; otherwise the same
        // raise would be added a second time.
        EXPECT_EQ(during[root].cvtmax, 0u);
        for (int i = 0; i < 2; i++)
            l.send(to_port(2000));
        drain();
        // A class that joins now starts without the raises before it; the next period raises it
        // with the others.
        uint32_t c = t.add(root, {0, 0, 0});
        ASSERT_EQ(t.modify(c, {0, 0, 5000000}, HFSC_LINKSHARINGSC), 0);
        auto joined = class_stats("hf5");
        EXPECT_EQ(joined[c].vtoff, 0u);
        // Taken from the snapshot in which C already exists but has not yet been raised, so it is
        // the only raise C should get. A and B carry the first raise as well.
        uint64_t raise2 = joined[root].cvtmax;
        ASSERT_GT(raise2, 0u);
        // A opens the third period, while B and C are idle and must be raised with it.
        for (int i = 0; i < 2; i++)
            l.send(to_port(1000));
        auto next = class_stats("hf5");
        EXPECT_EQ(next[c].vtoff, raise2);
        EXPECT_EQ(next[b].vtoff, joined[b].vtoff + raise2);
        drain();
        hfscclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// A real-time-only class (no link-sharing curve) beside a link-sharing one under an inner class:
// each time the real-time class empties, the flooded sibling must stay reachable by link sharing
// and take what the link has left, with the inner class limited or not.
TEST(AltqHfscScheduling, ARealTimeOnlySiblingLeavesLinkSharingToTheOthers)
{
    struct row {
        bool upper_limit;
    } rows[] = {{true}, {false}};
    for (const row &r : rows) {
        in_fresh_stack([r] {
            clock_install();
            vlink l("hf5", kLink);
            hfsc_tree t("hf5");
            uint32_t root = t.add(0, {0, 0, 0});
            ASSERT_EQ(t.modify(root, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
            uint32_t top = t.add(root, {0, 0, 0});
            ASSERT_EQ(t.modify(top, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_LINKSHARINGSC), 0);
            // The limit equals the link rate, so it takes no bandwidth away; it only brings the
            // upper-limit handling into play. The expected rates are therefore the same for both
            // rows.
            if (r.upper_limit) {
                ASSERT_EQ(t.modify(top, {0, 0, static_cast<uint32_t>(kLink)}, HFSC_UPPERLIMITSC), 0);
            }
            uint32_t bulk = t.add(top, {0, 0, 0});
            ASSERT_EQ(t.modify(bulk, {0, 0, static_cast<uint32_t>(kLink * 11 / 12)}, HFSC_LINKSHARINGSC), 0);
            // The handle is not needed: as the default class it receives the voice packets, whose
            // port has no filter. It is never given a link-sharing curve.
            t.add(top, {0, 0, 500000}, HFCF_DEFAULTCLASS);
            t.port(bulk, 1000);
            ASSERT_EQ(t.enable(), 0);
            uint64_t t0 = clock_now(), end = t0 + 2000000000ull;
            pkt_spec voice = to_port(2000);
            // At 250 kbit/s a 100-byte packet arrives every 3.2 ms, half of what the class is
            // guaranteed at 500 kbit/s. Its queue therefore empties over and over, which is the
            // event this test is about.
            voice.len = 100;
            auto out = l.run(merge({flow(to_port(1000), "bulk", 2 * kLink, t0, end),
                                    flow(voice, "voice", 250000, t0 + 100000000ull, end)}),
                             end);
            // Names the row in any failure reported below, since both rows run the same checks.
            SCOPED_TRACE(r.upper_limit ? "inner class limited" : "inner class unlimited");
            double bulk_bps = static_cast<double>(bytes_between(out, "bulk", t0 + 200000000ull, end)) * 8 / 1.8;
            double voice_bps = static_cast<double>(bytes_between(out, "voice", t0 + 200000000ull, end)) * 8 / 1.8;
            EXPECT_NEAR(voice_bps, 250000, 25000) << "the real-time class keeps its rate";
            // Voice leaves 9750000 bits a second, and bulk must get more than 90 percent of that,
            // 8775000. If the sibling dropped out of link sharing whenever voice went idle, it
            // would fall far short.
            EXPECT_GT(bulk_bps, 0.9 * (kLink - 250000)) << "the bulk class takes the rest of the link";
            hfscclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

TEST(AltqHfscDevice, RulesOfTheClassesAndStatistics)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("hf3", kLink);
        hfsc_tree t("hf3");
        auto e = rec<altq_ifreq>("hf3");
        // No class exists yet, so enable is refused. The log is captured around this one call, so
        // the message can only come from it.
        std::vector<std::string> logs = log_during([&] { EXPECT_EQ(t.enable(), EINVAL); });
        bool said = false;
        for (auto &s : logs)
            said = said || s.find("hfsc: no default class") != std::string::npos;
        EXPECT_TRUE(said);
        uint32_t root = t.add(0, {0, 0, 0});
        // The three refused additions must leave nothing behind: the statistics further down still
        // count exactly three classes, the root, inner and leaf.
        t.add(0, {0, 0, 0}, 0, 0, EINVAL);            // a second root
        t.add(99, {0, 0, 0}, 0, 0, EINVAL);           // no such parent
        t.add(root, {1000000, 10, 0}, 0, 0, EINVAL);  // a zero second slope
        uint32_t inner = t.add(root, {0, 0, 0});
        uint32_t leaf = t.add(inner, {0, 0, 1000000}, HFCF_DEFAULTCLASS);
        ASSERT_EQ(t.enable(), 0);
        auto d = rec<altq_handle_req>("hf3");
        // inner has leaf below it, and deleting it would leave the child without a parent.
        d.handle = inner;
        EXPECT_EQ(command(hfscioctl, HFSC_DEL_CLASS, &d), EBUSY);
        d.handle = 55;
        EXPECT_EQ(command(hfscioctl, HFSC_DEL_CLASS, &d), EINVAL);
        // Only leaf classes hold packets, so a filter that pointed at an inner class would have
        // nowhere to queue what it matches.
        std::vector<std::string> flogs = log_during([&] {
            auto f = rec<altq_add_filter>("hf3");
            f.handle = inner;
            f.filter = filter4("192.0.2.1");
            EXPECT_EQ(command(hfscioctl, HFSC_ADD_FILTER, &f), EINVAL);
        });
        said = false;
        for (auto &s : flogs)
            said = said || s.find("hfsccmd_add_filter: not a leaf class!") != std::string::npos;
        EXPECT_TRUE(said);
        EXPECT_EQ(t.modify(leaf, {0, 0, 0}, HFSC_UPPERLIMITSC), 0) << "removing an absent curve";
        EXPECT_EQ(t.modify(77, {0, 0, 100000}, HFSC_LINKSHARINGSC), EINVAL);

        // A class made by the device has only its real-time curve: link sharing never serves
        // the inner class's children until their curves are set.
        auto *hif = static_cast<struct hfsc_if *>(altq_lookup("hf3", ALTQT_HFSC));
        // A class sits in the table at its handle modulo the table size, so the slot can be read
        // directly.
        EXPECT_EQ(hif->hif_class_tbl[leaf % HFSC_MAX_CLASSES]->cl_fsc, nullptr);

        // A packet tagged for an inner class goes to the default class.
        struct mbuf *m = make_packet(pkt_spec{});
        struct m_tag *tag = m_tag_get(PACKET_TAG_ALTQ_QID, sizeof(struct altq_tag), M_DONTWAIT);
        struct altq_tag at {
            inner, 2, nullptr
        };
        // The tag's contents are filled in before it is linked to the packet, and from then on the
        // tag goes with the packet.
        std::memcpy(m_tag_data(tag), &at, sizeof at);
        m_tag_prepend(m, tag);
        ASSERT_EQ(l.send(m), 0);
        // The packet is in the leaf's own queue, so the unusable tag neither dropped it nor put it
        // on the inner class.
        EXPECT_EQ(qlen(hif->hif_class_tbl[leaf % HFSC_MAX_CLASSES]->cl_q), 1);

        // Statistics: skip counts past the classes, or negative, are refused.
        std::vector<uint8_t> area(16 + 4 * sizeof(struct hfsc_classstats));
        altq_copy_area_set(area.data(), area.size());
        auto st = rec<hfsc_class_stats>("hf3");
        st.stats = 16;
        st.nclasses = 4;
        // Skipping the root leaves two of the three classes, so nclasses comes back as 2 although
        // there is room for 4.
        st.nskip = 1;
        ASSERT_EQ(command(hfscioctl, HFSC_GETSTATS, &st), 0);
        EXPECT_EQ(st.nclasses, 2);
        EXPECT_EQ(st.hif_classes, 3u);
        EXPECT_EQ(st.hif_packets, 1u);
        EXPECT_EQ(st.machclk_freq, 1000000000u);
        struct hfsc_classstats cs;
        // With the root skipped, record 0 is inner and record 1 is the leaf, hence the one extra
        // record size in the offset.
        std::memcpy(&cs, area.data() + 16 + sizeof cs, sizeof cs);
        EXPECT_EQ(cs.class_handle, leaf);
        // 1000000 becomes a slope of 2097.15, cut to 2097, and that reads back as about 999927.
        // The rate given by the client cannot be recovered exactly.
        EXPECT_NEAR(cs.rsc.m2, 1000000.0, 1000) << "slopes read back in bits a second";
        EXPECT_EQ(cs.qlength, 1u);
        // Four is more than the three classes there are. Each of the next calls has one bad field,
        // and nskip is set back to 0 before the negative count is tried, so that the count alone
        // causes the refusal.
        st.nskip = 4;
        EXPECT_EQ(command(hfscioctl, HFSC_GETSTATS, &st), EINVAL);
        st.nskip = -1;
        EXPECT_EQ(command(hfscioctl, HFSC_GETSTATS, &st), EINVAL);
        st.nskip = 0;
        st.nclasses = -3;
        EXPECT_EQ(command(hfscioctl, HFSC_GETSTATS, &st), EINVAL);
        // The area is a local vector, so the harness is told to forget it before it goes out of
        // scope.
        altq_copy_area_set(nullptr, 0);

        auto c = rec<altq_ifreq>("hf3");
        ASSERT_EQ(command(hfscioctl, HFSC_CLEAR_HIERARCHY, &c), 0);
        // Clearing removes every class, the root included, and frees the queued packet, but the
        // discipline itself stays attached, so hif can still be read.
        EXPECT_EQ(hif->hif_rootclass, nullptr);
        EXPECT_EQ(hif->hif_classes, 0u);
        EXPECT_EQ(l.ifq()->ifq_len, 0);
        (void)e;
        hfscclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqHfscDevice, RedClassesTakeMicrosecondPacketTimes)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("hf4", kLink);
        hfsc_tree t("hf4");
        uint32_t root = t.add(0, {0, 0, 0});
        uint32_t a = t.add(root, {0, 0, 10000000}, HFCF_RED | HFCF_DEFAULTCLASS);
        uint32_t b = t.add(root, {0, 0, 4000}, HFCF_RIO);
        auto *hif = static_cast<struct hfsc_if *>(altq_lookup("hf4", ALTQT_HFSC));
        // 1500 bytes are 12000 bits, which take 1.2 ms at 10 Mbit/s.
        EXPECT_EQ(hif->hif_class_tbl[a]->cl_red->red_pkttime, 1200) << "1500 bytes at 10 Mbit/s, in microseconds";
        EXPECT_EQ(hif->hif_class_tbl[a]->cl_red->red_weight, 512);
        // At 4000 bits a second a packet takes 3 seconds, or 3000000 microseconds, and the value
        // is held at 1000000. In nanoseconds it would be 3 * 10^9, past the largest signed 32-bit
        // number.
        EXPECT_EQ(hif->hif_class_tbl[b]->cl_rio->rio_pkttime, 1000000) << "a slow class stays within 32 bits";
        // The thresholds are shares of a queue limit the client may set near 2^31.
        uint32_t c = t.add(root, {0, 0, 100000}, HFCF_RED, 2000000000);
        // The thresholds are 10 and 30 percent of the limit. Multiplying 2000000000 by 10 or 30 in
        // 32 bits before dividing by 100 would overflow, so these exact values show that the
        // product is formed without losing its upper bits.
        EXPECT_EQ(hif->hif_class_tbl[c]->cl_red->red_thmin, 200000000);
        EXPECT_EQ(hif->hif_class_tbl[c]->cl_red->red_thmax, 600000000);
        hfscclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

}  // namespace
