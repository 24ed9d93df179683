// RED, RIO and BLUE on the harness: the average against the formulas computed here (with idle
// ageing and the reset after a minute), the thresholds, early drops' frequency, ECN marks with
// their checksums, the weight's rounding, packet times in microseconds, configuration checks;
// RIO's precedences and its purge; BLUE's probability and victims.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "altq_harness.h"
#include "plat/byteorder.h"
#include "sys/altq/altq_classq.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_rio.h"
#include "sys/kern/arc4random.h"
#include "sys/mem/mbuf.h"

using namespace altq_test;

namespace {

// Exercises the three droppers inside in_fresh_stack: RED and RIO mostly by direct calls on the
// bare class queue below, the ioctl handlers and all of BLUE through a vlink. Tests that depend on
// time install a clock and step it with clock_advance, so idle periods and hold times are exact
// numbers. State is reached either by choosing the weight and thresholds or by writing the RED
// fields, and then return codes, counters and packet bytes are compared. A test that installs the
// clock uninstalls it last, and one that opens a device calls that device's close function before
// its link goes away.
struct queue {
    class_queue_t q{};
    explicit queue(int limit)
    {
        qlimit(&q) = limit;
        // The RIO tests overwrite this with Q_RIO before they add their first packet.
        qtype(&q) = Q_RED;
    }
    // Runs when the test's lambda ends, after red_destroy or rio_destroy, so it empties the list
    // through the queue alone and must not need the dropper's state.
    ~queue() { _flushq(&q); }
};

// Builds one packet with the given TOS byte. When pa is given it points at the packet's own header
// bytes, so it is good only as long as the mbuf lives and has to be filled again for each packet.
struct mbuf *pkt(uint8_t tos = 0, struct altq_pktattr *pa = nullptr)
{
    pkt_spec s;
    s.tos = tos;
    struct mbuf *m = make_packet(s);
    if (pa != nullptr)
        *pa = {nullptr, ALTQ_AF_INET, mtod(m, char *)};
    return m;
}

TEST(AltqRed, TheAverageFollowsTheFormula)
{
    in_fresh_stack([] {
        clock_install();
        // Thresholds far off: no drops, only the average.
        red_t *rp = red_alloc(512, 10, 20000, 30000, 0, 1000);
        ASSERT_NE(rp, nullptr);
        // The weight is kept as a shift: 512 is 2 to the 9th, which is why the reference below
        // shifts by 9.
        EXPECT_EQ(rp->red_wshift, 9);
        // The table works with 4096 as 1.0. For n = 100 the exact value is about 0.822, so pow_w
        // should give about 3369; the tolerance of 0.01 allows some 40 units for the rounding of
        // the fixed-point products.
        for (int n : {1, 10, 49, 100, 1000}) {
            double exact = 1;
            for (int i = 0; i < n; i++)
                exact *= 1 - 1.0 / 512;
            EXPECT_NEAR(pow_w(rp->red_wtab, n) / 4096.0, exact, 0.01) << "(1 - 1/512)^" << n;
        }
        EXPECT_EQ(pow_w(rp->red_wtab, 0), 4096);
        EXPECT_EQ(pow_w(rp->red_wtab, 1 << 20), 0) << "beyond the table's limit";
        queue q(1000);
        // The reference: avg += (qlen << 12) - (avg >> 9) at every arrival, ageing over idle
        // periods by (1 - 1/512)^(idle / pkttime - 1).
        int64_t avg = 0;
        // The reference has to be advanced before red_addq, because the formula uses the queue
        // length without the arriving packet. From empty, the first arrival leaves 0, the second
        // gives 4096, and the third gives 4096 + 8192 - 8 = 12280. The average therefore carries
        // the queue length times 512 times 4096.
        auto arrive = [&](int n) {
            for (int i = 0; i < n; i++) {
                avg += (static_cast<int64_t>(qlen(&q.q)) << 12) - (avg >> 9);
                ASSERT_EQ(red_addq(rp, &q.q, pkt(), nullptr), 0);
                EXPECT_EQ(rp->red_avg, avg);
            }
        };
        arrive(400);
        // The loop ends on the call that finds the queue empty, and the clock stands still
        // meanwhile, so the idle period begins exactly here.
        while (struct mbuf *m = red_getq(rp, &q.q))
            m_freem(m);
        EXPECT_EQ(rp->red_idle, 1);
        clock_advance(50000000);  // idle 50 ms = 50 packet times
        // Aged by (1 - 1/512)^(50 - 1), in the fixed point of the average.
        avg = (avg >> 12) * pow_w(rp->red_wtab, 49);
        // The queue is empty at this arrival, so the ordinary update only takes away avg >> 9.
        // That is the 50th factor of (1 - 1/512), which is why the ageing above uses 49 for 50
        // packet times.
        arrive(1);
        // The packet just added must leave again, or no idle period would precede the next step.
        while (struct mbuf *m = red_getq(rp, &q.q))
            m_freem(m);
        clock_advance(61000000000ull);  // more than a minute: the average restarts at 0
        // With an average of 0 and an empty queue the update adds 0 and subtracts 0, so the value
        // checked after the arrival is exactly 0.
        avg = 0;
        arrive(1);
        EXPECT_EQ(rp->red_avg, 0);
        red_destroy(rp);
        clock_uninstall();
    });
}

TEST(AltqRed, ThresholdsAndEarlyDrops)
{
    in_fresh_stack([] {
        clock_install();
        uint8_t seed[4] = {1, 2, 3, 4};
        // A fixed seed makes the sequence of early drops the same on each run.
        arc4random_seed(seed, sizeof seed);
        // With one packet queued there is no early drop, whatever the average.
        red_t *slow = red_alloc(4096, 10, 5, 15, 0, 1000);
        queue one(100);
        ASSERT_EQ(red_addq(slow, &one.q, pkt(), nullptr), 0);
        // Weight 4096 moves the average by a small step for each arrival, so a value just under
        // the maximum is still between the thresholds after the next update.
        slow->red_avg = slow->red_thmax_s - 1;
        slow->red_old = 1;
        // Makes an early drop certain if it were considered at all: the average is about 10 above
        // the minimum, and 2 * 10 * 10 - 1000 * 10 is far below 0. The packet can get in only
        // because a single packet is queued.
        slow->red_count = 1000;
        EXPECT_EQ(red_addq(slow, &one.q, pkt(), nullptr), 0);
        // Shows that the average really was in the early-drop range, so that the acceptance above
        // cannot come from a low average.
        EXPECT_GE(slow->red_avg, slow->red_thmin_s);
        red_destroy(slow);
        // Weight 1: the average is the queue. At or above the maximum threshold every arrival
        // is dropped (forced), so nothing above 15 stays.
        red_t *rp = red_alloc(1, 10, 5, 15, 0, 1000);
        queue q(100);
        // Early drops already refuse some arrivals from 5 packets on, so filling to 15 takes an
        // unknown number of tries; 500 bounds them. The arrival that finds 14 still sees an
        // average below 15 and can be queued.
        for (int i = 0; i < 500 && qlen(&q.q) < 15; i++)
            red_addq(rp, &q.q, pkt(), nullptr);
        ASSERT_EQ(qlen(&q.q), 15);
        EXPECT_EQ(red_addq(rp, &q.q, pkt(), nullptr), -1);
        EXPECT_EQ(red_addq(rp, &q.q, pkt(), nullptr), -1);
        // Exactly 2 also proves that the filling loop had no forced drop, since it stopped as soon
        // as 15 were queued.
        EXPECT_EQ(rp->drop_forced, 2u);
        EXPECT_EQ(qlen(&q.q), 15);
        red_destroy(rp);

        // drop_early's frequency halfway between the thresholds: a drop probability of
        // (avg - min) / (2 (max - min) inv_pmax) = 1/40, spread uniformly over 1 to 39
        // packets by the count: one drop in 20 on average.
        int64_t len = 5 << 12, probd = (2 * 10 * 10) << 12;
        int drops = 0, count = 0, n = 200000;
        for (int i = 0; i < n; i++) {
            // The count includes the packet being judged, so it is 1 right after a drop. The
            // chance is 5 / (200 - 5 * count): 1/39 at count 1, 1/20 at count 20 and certain at
            // count 39. Each gap from 1 to 39 is thus equally likely, and the mean is (1 + 39) / 2
            // = 20.
            if (drop_early(len, probd, ++count)) {
                drops++;
                count = 0;
            }
        }
        // About 10000 drops are expected from 200000 packets. The mean gap then varies by roughly
        // 0.11, so 0.6 leaves more than five deviations.
        EXPECT_NEAR(static_cast<double>(n) / drops, 20.0, 0.6);
        // Here the denominator is 3 * len - 3 * len = 0.
        EXPECT_TRUE(drop_early(len, len * 3, 3)) << "a denominator at 0 or below always drops";
        arc4random_seed(nullptr, 0);
        clock_uninstall();
    });
}

TEST(AltqRed, EcnMarksInsteadOfDropping)
{
    in_fresh_stack([] {
        clock_install();
        red_t *rp = red_alloc(1, 10, 5, 15, REDF_ECN, 1000);
        queue q(100);
        // Filled with _addq, past RED, so no packet can be lost to chance. With weight 1 the
        // average is then 8, between the thresholds 5 and 15.
        for (int i = 0; i < 8; i++)
            _addq(&q.q, pkt());
        // The low two bits are the ECN field. 0x02 and 0x01 are the two ECN-capable codes and
        // become 0x03; 0x03 is marked already, stays as it is and still counts as a mark; 0x00 is
        // not capable. 0xb9 becomes 0xbb, which shows that the upper six bits survive.
        struct row {
            uint8_t tos;
            bool queued;
            uint8_t after;
        } rows[] = {{0x02, true, 0x03}, {0x01, true, 0x03}, {0x03, true, 0x03}, {0x00, false, 0}, {0xb9, true, 0xbb}};
        for (const row &r : rows) {
            // Set anew for every row, so that each arrival starts from the same state whatever the
            // previous row did to it.
            rp->red_old = 1;
            rp->red_count = 100000;  // the next arrival is chosen for early action
            struct altq_pktattr pa;
            struct mbuf *m = pkt(r.tos, &pa);
            int before = qlen(&q.q);
            uint32_t marked = rp->marked_packets;
            int res = red_addq(rp, &q.q, m, &pa);
            if (r.queued) {
                EXPECT_EQ(res, 0) << "TOS " << int(r.tos);
                EXPECT_EQ(qlen(&q.q), before + 1);
                // The queue owns the packet by now, but the pointer remains good while it is
                // queued. It has to be unlinked with _removeq before it is freed, and that also
                // brings the length back to 8 for the next row.
                std::vector<uint8_t> b = packet_data(m);
                EXPECT_EQ(b[1], r.after) << "CE set";
                EXPECT_TRUE(ipv4_checksum_ok(b)) << "and the checksum updated";
                EXPECT_EQ(rp->marked_packets, marked + 1);
                _removeq(&q.q, m);
                m_freem(m);
            } else {
                // A refused packet is not freed here: red_addq has disposed of it, so m must not
                // be used after -1.
                EXPECT_EQ(res, -1) << "not ECN-capable: dropped";
                EXPECT_EQ(rp->drop_unforced, 1u);
            }
        }
        red_destroy(rp);
        clock_uninstall();
    });
}

TEST(AltqRed, WeightsAndPacketTimes)
{
    in_fresh_stack([] {
        std::vector<std::string> logs = log_during([] {
            // Every argument but the weight is 0 and takes its default. A weight must be a power
            // of two, and 100 is rounded down to 64.
            red_t *rp = red_alloc(100, 0, 0, 0, 0, 0);
            EXPECT_EQ(rp->red_weight, 64);
            EXPECT_EQ(rp->red_pkttime, 800) << "microseconds";
            red_destroy(rp);
        });
        bool said = false;
        for (auto &s : logs)
            said = said || s.find("invalid weight value 100 for red! use 64") != std::string::npos;
        EXPECT_TRUE(said);
        // With weight 0 the weight follows from the packet time. Slower links see fewer packets,
        // so a smaller weight lets the average keep up; it stops falling at 64.
        struct row {
            int pkttime, weight;
        } rows[] = {{800, 512}, {5000, 128}, {30000, 64}, {1000000, 64}};
        for (const row &r : rows) {
            red_t *rp = red_alloc(0, 0, 0, 0, 0, r.pkttime);
            EXPECT_EQ(rp->red_weight, r.weight) << "packet time " << r.pkttime;
            red_destroy(rp);
        }
        // 1500 bytes are 12000 bits: at 10 Mbit/s that takes 1200 microseconds. At 5000 bit/s it
        // would be 2.4 seconds, held to one second, and at 8 Gbit/s 1.5 microseconds is cut to 1.
        EXPECT_EQ(altq_pkttime_us(1500, 10000000), 1200);
        EXPECT_EQ(altq_pkttime_us(1500, 5000), 1000000) << "slow links stay bounded";
        EXPECT_EQ(altq_pkttime_us(1500, 1000000000ull * 8), 1);
    });
}

TEST(AltqRed, TheDevicesConfigurationChecks)
{
    in_fresh_stack([] {
        vlink l("rd0", 10000000);
        auto a = rec<altq_ifreq>("rd0");
        ASSERT_EQ(command(redioctl, RED_IF_ATTACH, &a), 0);
        ASSERT_EQ(command(redioctl, RED_ENABLE, &a), 0);
        // A 0 asks for the default, so the first and last rows pass. The others each break one
        // rule: a negative value, or a minimum threshold that is not below the maximum (20 and 10,
        // but also 10 and 10).
        struct row {
            int weight, inv_pmax, thmin, thmax, limit, pkttime, want;
        } rows[] = {
            {0, 0, 0, 0, 10, 0, 0},      {-1, 0, 0, 0, 10, 0, EINVAL}, {0, -5, 0, 0, 10, 0, EINVAL},
            {0, 0, 20, 10, 10, 0, EINVAL}, {0, 0, 10, 10, 10, 0, EINVAL}, {0, 0, -1, 5, 10, 0, EINVAL},
            {0, 0, 0, 0, -1, 0, EINVAL}, {0, 0, 0, 0, 0, -7, EINVAL},   {0, 0, 3, 9, 0, 0, 0},
        };
        for (const row &r : rows) {
            // A new record for every row, because RED_CONFIG writes the values it settled on back
            // into the record.
            auto c = rec<red_conf>("rd0");
            c.red_weight = r.weight;
            c.red_inv_pmax = r.inv_pmax;
            c.red_thmin = r.thmin;
            c.red_thmax = r.thmax;
            c.red_limit = r.limit;
            c.red_pkttime = r.pkttime;
            EXPECT_EQ(command(redioctl, RED_CONFIG, &c), r.want)
                << r.weight << " " << r.inv_pmax << " " << r.thmin << " " << r.thmax << " " << r.limit;
        }
        auto c = rec<red_conf>("rd0");
        c.red_limit = 10;
        c.red_thmax = 15;
        ASSERT_EQ(command(redioctl, RED_CONFIG, &c), 0);
        EXPECT_EQ(c.red_limit, 15) << "the limit is at least the maximum threshold";
        EXPECT_EQ(c.red_thmin, 5);
        EXPECT_EQ(c.red_inv_pmax, 10);
        // Set defaults: later states take them, the running one keeps its own.
        struct redparams d{3, 12, 20};
        ASSERT_EQ(command(redioctl, RED_SETDEFAULTS, &d), 0);
        auto s = rec<red_stats>("rd0");
        ASSERT_EQ(command(redioctl, RED_GETSTATS, &s), 0);
        EXPECT_EQ(s.th_min, 5);
        EXPECT_EQ(s.q_limit, 15);
        // Allocated with zeros straight after the new defaults were set, so it shows them: minimum
        // 3 and inverse probability 20.
        red_t *later = red_alloc(0, 0, 0, 0, 0, 0);
        EXPECT_EQ(later->red_thmin, 3);
        EXPECT_EQ(later->red_inv_pmax, 20);
        red_destroy(later);
        // The defaults are shared by every state allocated later, so the earlier ones, 5, 15 and
        // 10, are put back.
        struct redparams back{5, 15, 10};
        command(redioctl, RED_SETDEFAULTS, &back);
        struct redparams bad{10, 5, 10};
        EXPECT_EQ(command(redioctl, RED_SETDEFAULTS, &bad), EINVAL);
        // The same invalid record now gives EPERM instead of EINVAL, so the caller's privilege is
        // checked before the values.
        EXPECT_EQ(command(redioctl, RED_SETDEFAULTS, &bad, nobody_proc()), EPERM);
        redclose(0, 0, 0, nullptr);
    });
}

TEST(AltqRed, TheFlowValvePenalisesAFlowThatKeepsSending)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("rd1", 10000000);
        auto a = rec<altq_ifreq>("rd1");
        ASSERT_EQ(command(redioctl, RED_IF_ATTACH, &a), 0);
        ASSERT_EQ(command(redioctl, RED_ENABLE, &a), 0);
        auto c = rec<red_conf>("rd1");
        // Weight 1 with low thresholds makes RED react to the queue itself, so drops begin within
        // the first few packets.
        c.red_weight = 1;
        c.red_thmin = 2;
        c.red_thmax = 6;
        c.red_limit = 6;
        c.red_flags = REDF_FLOWVALVE;
        ASSERT_EQ(command(redioctl, RED_CONFIG, &c), 0);
        // One flow that sends twice what the link takes.
        for (int i = 0; i < 5000; i++) {
            // One packet arrives every 100 microseconds and one is taken every 200, so about half
            // of the 5000 have to be dropped, all from the same flow.
            l.send(pkt_spec{});
            if (i % 2 == 0)
                if (struct mbuf *m = l.take())
                    m_freem(m);
            clock_advance(100000);
        }
        auto s = rec<red_stats>("rd1");
        ASSERT_EQ(command(redioctl, RED_GETSTATS, &s), 0);
        EXPECT_GE(s.fv_alloc, 1u) << "the flow got an entry at its first drop";
        EXPECT_GT(s.fv_predrop, 0u) << "and its packets were blocked ahead of RED";
        // The valve must also have let packets through, not just blocked the flow for good.
        EXPECT_GT(s.fv_pass, 0u);
        redclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// ---- RIO ----------------------------------------------------------------------------------------------

TEST(AltqRio, PrecedencesOfTheDsField)
{
    in_fresh_stack([] {
        clock_install();
        // The precedence sits in the two bits under mask 0x18: 0x08 gives 0, 0x10 gives 1 and 0x18
        // gives 2, and no bits at all counts as 0. 0x38 & 0x18 is 0x18, hence 2, whatever the
        // upper bits say.
        struct row {
            uint8_t ds;
            int prec;
        } rows[] = {{0x00, 0}, {0x28, 0}, {0x30, 1}, {0x38, 2}, {0x08, 0}, {0x10, 1}, {0x18, 2}};
        for (const row &r : rows)
            EXPECT_EQ(rio_dropprec(r.ds), r.prec) << std::hex << int(r.ds);
        rio_t *rp = rio_alloc(512, nullptr, 0, 1000);
        queue q(100);
        qtype(&q.q) = Q_RIO;
        struct altq_pktattr pa;
        // 0x28 is precedence 0 and updates all three averages (the queue is empty: counts).
        ASSERT_EQ(rio_addq(rp, &q.q, pkt(0x28, &pa), &pa), 0);
        // Each state covers its own precedence and all lower ones, so a packet of precedence 0
        // appears in all three.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(rp->rio_precstate[i].count, 1) << i;
            EXPECT_EQ(rp->rio_precstate[i].qlen, 1) << i;
        }
        // 0x38 is precedence 2 and updates only the last.
        ASSERT_EQ(rio_addq(rp, &q.q, pkt(0x38, &pa), &pa), 0);
        EXPECT_EQ(rp->rio_precstate[0].count, 1);
        EXPECT_EQ(rp->rio_precstate[1].count, 1);
        EXPECT_EQ(rp->rio_precstate[2].count, 2);
        EXPECT_EQ(rp->rio_precstate[2].qlen, 2);
        EXPECT_EQ(rp->rio_precstate[0].qlen, 1);
        // The 0x28 packet comes out first and is taken off all three lengths, which go from 1, 1,
        // 2 to 0, 0, 1.
        struct mbuf *m = rio_getq(rp, &q.q);
        EXPECT_EQ(m->m_flags & M_ALTQ_PREC, 0u) << "the label goes at dequeue";
        m_freem(m);
        EXPECT_EQ(rp->rio_precstate[0].qlen, 0);
        EXPECT_EQ(rp->rio_precstate[2].qlen, 1);
        // A purge leaves no packet of any precedence counted.
        ASSERT_EQ(rio_addq(rp, &q.q, pkt(0x30, &pa), &pa), 0);
        // _flushq empties the list without touching RIO's lengths, which still stand at 0, 1, 2,
        // so rio_purged has to follow it.
        _flushq(&q.q);
        rio_purged(rp);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rp->rio_precstate[i].qlen, 0) << "precedence " << i;
        rio_destroy(rp);

        // With the clear-DSCP flag AF13 leaves with 0x00 (ECN bits kept), judged as precedence 2.
        rio_t *clear = rio_alloc(512, nullptr, RIOF_CLEARDSCP, 1000);
        struct mbuf *af13 = pkt(0x39, &pa);
        ASSERT_EQ(rio_addq(clear, &q.q, af13, &pa), 0);
        // The precedence is read before the DSCP is cleared; otherwise the packet would count as 0
        // and raise all three lengths.
        EXPECT_EQ(clear->rio_precstate[2].qlen, 1);
        EXPECT_EQ(clear->rio_precstate[1].qlen, 0);
        std::vector<uint8_t> b = packet_data(af13);
        EXPECT_EQ(b[1], 0x01);
        EXPECT_TRUE(ipv4_checksum_ok(b));
        _flushq(&q.q);
        rio_destroy(clear);
        clock_uninstall();
    });
}

TEST(AltqRio, HighDropPrecedenceIsDroppedFirst)
{
    in_fresh_stack([] {
        clock_install();
        uint8_t seed[1] = {9};
        arc4random_seed(seed, 1);
        // The packet time equals the 100 microseconds between arrivals.
        rio_t *rp = rio_alloc(8, nullptr, 0, 100);
        queue q(60);
        qtype(&q.q) = Q_RIO;
        int sent[3] = {}, dropped[3] = {};
        const uint8_t ds[3] = {0x28, 0x30, 0x38};
        for (int i = 0; i < 30000; i++) {
            // The three precedences arrive in turn, 10000 packets each. At most 15000 of the 30000
            // can be served, so about 15000 must go; if precedence 2 pays first, it loses more
            // than half of its own.
            int p = i % 3;
            struct altq_pktattr pa;
            sent[p]++;
            if (rio_addq(rp, &q.q, pkt(ds[p], &pa), &pa) < 0)
                dropped[p]++;
            if (i % 2 == 0)  // served at half of what is offered
                if (struct mbuf *m = rio_getq(rp, &q.q))
                    m_freem(m);
            clock_advance(100000);
        }
        EXPECT_GT(dropped[2], dropped[1]);
        EXPECT_GE(dropped[1], dropped[0]);
        EXPECT_GT(dropped[1], 0);
        EXPECT_GT(dropped[2], sent[2] / 2);
        _flushq(&q.q);
        rio_destroy(rp);
        arc4random_seed(nullptr, 0);
        clock_uninstall();
    });
}

TEST(AltqRio, TheDevicesConfiguration)
{
    in_fresh_stack([] {
        vlink l("ro0", 10000000);
        auto a = rec<altq_ifreq>("ro0");
        ASSERT_EQ(command(rioioctl, RIO_IF_ATTACH, &a), 0);
        auto c = rec<rio_conf>("ro0");
        c.rio_limit = 10;
        // Only precedence 2 is given. The zeros of the other two ask for the defaults, and the
        // limit of 10 is raised to this maximum threshold of 15.
        c.q_params[2] = {5, 15, 10};
        ASSERT_EQ(command(rioioctl, RIO_CONFIG, &c), 0);
        EXPECT_EQ(c.rio_limit, 15);
        EXPECT_EQ(c.q_params[0].th_min, 35) << "the defaults written back";
        c.q_params[1] = {30, 20, 10};
        EXPECT_EQ(command(rioioctl, RIO_CONFIG, &c), EINVAL) << "thresholds out of order";
        // Cleared again so that the negative weight is the sole reason for the next refusal.
        c.q_params[1] = {};
        c.rio_weight = -3;
        EXPECT_EQ(command(rioioctl, RIO_CONFIG, &c), EINVAL);
        auto s = rec<rio_stats>("ro0");
        ASSERT_EQ(command(rioioctl, RIO_GETSTATS, &s), 0);
        // Still the first configuration: the two refused ones changed nothing here.
        EXPECT_EQ(s.q_limit, 15);
        EXPECT_EQ(s.q_params[2].th_max, 15);
        rioclose(0, 0, 0, nullptr);
    });
}

// ---- BLUE ----------------------------------------------------------------------------------------------

struct blue_dev {
    vlink l;
    // Attaches before enabling. The test itself has to call blueclose, since there is no
    // destructor for it.
    explicit blue_dev(const char *name) : l(name, 10000000)
    {
        auto a = rec<altq_ifreq>(name);
        EXPECT_EQ(command(blueioctl, BLUE_IF_ATTACH, &a), 0);
        EXPECT_EQ(command(blueioctl, BLUE_ENABLE, &a), 0);
    }
    struct blue_stats stats()
    {
        auto s = rec<blue_stats>(l.name());
        EXPECT_EQ(command(blueioctl, BLUE_GETSTATS, &s), 0);
        return s;
    }
    // Returns the error for the caller to check. The hold time is in microseconds, while
    // clock_advance takes nanoseconds.
    int configure(int limit, int scale, int hold, int flags = 0)
    {
        auto c = rec<blue_conf>(l.name());
        c.blue_limit = limit;
        c.blue_max_pmark = scale;
        c.blue_hold_time = hold;
        c.blue_flags = flags;
        return command(blueioctl, BLUE_CONFIG, &c);
    }
};

TEST(AltqBlue, ProbabilityVictimsAndIdle)
{
    in_fresh_stack([] {
        clock_install();
        blue_dev b("bl0");
        EXPECT_EQ(b.stats().q_limit, 200);
        ASSERT_EQ(b.configure(4, 1000, 10000), 0);
        // Overflow: a random victim goes, and after the hold time the probability rises by
        // scale / 8.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(b.l.send(pkt_spec{}), 0);
        // 20 ms, past the hold time of 10 ms, so the overflow that follows may raise the
        // probability.
        clock_advance(20000000);
        EXPECT_EQ(b.l.send(pkt_spec{}), ENOBUFS);
        struct blue_stats s = b.stats();
        // The victim is drawn at random, perhaps from the packets already queued, but the sender
        // gets ENOBUFS and the length stays at the limit.
        EXPECT_EQ(s.q_len, 4);
        EXPECT_EQ(s.drop_forced, 1u);
        // 1000 / 8 = 125 from a single overflow.
        EXPECT_EQ(s.q_pmark, 125);
        // A zero scale keeps the old one.
        ASSERT_EQ(b.configure(4, 0, 0), 0);
        EXPECT_EQ(b.stats().q_pmark, 125) << "configuring keeps the probability";
        // Idle for more than a second: the probability restarts at 1.
        while (struct mbuf *m = b.l.take())
            m_freem(m);
        EXPECT_EQ(b.l.take(), nullptr);
        // Two seconds, counted from the moment the queue was found empty.
        clock_advance(2000000000ull);
        EXPECT_EQ(b.l.send(pkt_spec{}), 0);
        EXPECT_EQ(b.stats().q_pmark, 1);
        blueclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqBlue, AtFullProbabilityEveryArrivalToTwoPacketsIsMarkedOrDropped)
{
    in_fresh_stack([] {
        clock_install();
        blue_dev b("bl1");
        ASSERT_EQ(b.configure(1000, 8, 1000000, BLUEF_ECN), 0);
        // Drive the probability to the scale: overflows a hold time apart.
        ASSERT_EQ(b.configure(1, 8, 1), 0);
        // The first packet goes into the empty queue and the other 11 overflow, each 10
        // microseconds after the last, with a hold time of 1. Each adds 8 / 8 = 1, enough to reach
        // the scale of 8, where the probability must stop.
        for (int i = 0; i < 12; i++) {
            b.l.send(pkt_spec{});
            clock_advance(10000);
        }
        while (struct mbuf *m = b.l.take())
            m_freem(m);
        ASSERT_EQ(b.stats().q_pmark, 8);
        // Raises the limit so that nothing overflows, and sets a hold time far longer than the
        // test so that the probability stays at 8. No time passes after the draining, so the idle
        // restart does not happen either.
        ASSERT_EQ(b.configure(1000, 8, 1000000000, BLUEF_ECN), 0);
        pkt_spec ect;
        ect.tos = 0x02;
        pkt_spec plain;
        EXPECT_EQ(b.l.send(plain), 0);
        EXPECT_EQ(b.l.send(plain), 0) << "one packet queued: no early action";
        // The earlier overflows have already moved the counters, so only differences are compared.
        struct blue_stats before = b.stats();
        EXPECT_EQ(b.l.send(ect), 0) << "marked and queued";
        EXPECT_EQ(b.l.send(plain), ENOBUFS) << "not ECN-capable: dropped early";
        struct blue_stats after = b.stats();
        EXPECT_EQ(after.marked_packets, before.marked_packets + 1);
        EXPECT_EQ(after.drop_unforced, before.drop_unforced + 1);
        blueclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

}  // namespace
