// WFQ, the diffserv conditioner and the flow-to-queue map: WFQ's hashing, quotas, fairness
// and overflow; the two-rate marker against an RFC 2698 model written here, the sliding-window
// marker's shares, the meter, the element graph's lifetime rules and the marks on the wire
// bytes; the flow map's matching and its device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "altq_harness.h"
#include "plat/byteorder.h"
#include "sys/altq/altq_afmap.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/kern/arc4random.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

// Drives WFQ and the conditioner through their ioctl handlers, each behind a small struct that
// attaches a simulated link and fills in the request records. WFQ packets are sent and taken on
// that link, while conditioner packets are handed straight to altq_cdnr_input, declared here, and
// judged by the DS byte they carry afterwards. The marker tests step an installed clock and feed
// the same times to a model of their own. Handles returned when elements are added connect
// filters, chained elements and statistics, and each device is closed before its test ends. The
// flow map is called directly as well as through its device.
extern "C" int altq_cdnr_input(struct mbuf *m, int af);

using namespace altq_test;

namespace {

// ---- WFQ -------------------------------------------------------------------------------------------------

struct wfq_dev {
    vlink l;
    // Attaching comes first, since configuring and enabling name an interface that must already be
    // known to the device. A qlimit of 0 leaves the limit to the driver.
    explicit wfq_dev(const char *name, int policy = WFQ_HASH_DSTADDR, int nq = 256, int hwm = 0) : l(name, 10000000)
    {
        auto a = rec<altq_ifreq>(name);
        EXPECT_EQ(command(wfqioctl, WFQ_IF_ATTACH, &a), 0);
        auto c = rec<wfq_conf>(name);
        c.hash_policy = policy;
        c.nqueues = nq;
        c.qlimit = hwm;
        EXPECT_EQ(command(wfqioctl, WFQ_CONFIG, &c), 0);
        EXPECT_EQ(command(wfqioctl, WFQ_ENABLE, &a), 0);
    }
    // Asks the driver which queue a packet would go to. The flow is extracted from a packet that
    // is built for this and freed at once; nothing is sent. The result holds until the hash policy
    // or the number of queues changes.
    uint32_t qid(const pkt_spec &s)
    {
        auto r = rec<wfq_getqid>(l.name());
        struct mbuf *m = make_packet(s);
        altq_extractflow(m, s.family == 4 ? 2 : 24, &r.flow, FIMB_ALL);
        m_freem(m);
        EXPECT_EQ(command(wfqioctl, WFQ_GET_QID, &r), 0);
        return r.qid;
    }
    struct wfq_getstats stats(int q)
    {
        auto r = rec<wfq_getstats>(l.name());
        r.qid = q;
        EXPECT_EQ(command(wfqioctl, WFQ_GET_STATS, &r), 0);
        return r;
    }
    // Hands the error back instead of expecting success, because several tests ask for weights
    // that must be refused.
    int weight(int q, int w)
    {
        auto r = rec<wfq_setweight>(l.name());
        r.qid = q;
        r.weight = w;
        return command(wfqioctl, WFQ_SET_WEIGHT, &r);
    }
};

// Varies only the destination and the length, so under the destination hash the address alone
// picks the queue.
pkt_spec to(const std::string &dst, int len = 1000)
{
    pkt_spec s;
    s.dst = dst;
    s.len = len;
    return s;
}

TEST(AltqWfq, HashingAndConfiguration)
{
    in_fresh_stack([] {
        wfq_dev w("wq0", WFQ_HASH_DSTADDR, 16);
        // 192.0.2.1 and 192.0.2.17 fold to values 16 apart: one queue of 16.
        EXPECT_EQ(w.qid(to("192.0.2.1")), w.qid(to("192.0.2.17")));
        // Neighbouring addresses differ by 1, which modulo 16 is another queue.
        EXPECT_NE(w.qid(to("192.0.2.1")), w.qid(to("192.0.2.2")));
        auto c = rec<wfq_conf>("wq0");
        c.hash_policy = WFQ_HASH_SRCPORT;
        c.nqueues = 5000;
        ASSERT_EQ(command(wfqioctl, WFQ_CONFIG, &c), 0);
        EXPECT_EQ(c.nqueues, 256) << "out of range: the default, written back";
        pkt_spec a, b;
        a.sport = 0x1234;
        b.sport = 0x1234;
        // The destination differs while the source port is the same, so equal queues show that the
        // address no longer counts.
        b.dst = "198.51.100.9";
        EXPECT_EQ(w.qid(a), w.qid(b)) << "by source port only";
        c.hash_policy = 7;
        EXPECT_EQ(command(wfqioctl, WFQ_CONFIG, &c), EINVAL);
        // Back to a valid policy, so that the negative limit is what gets refused.
        c.hash_policy = 0;
        c.qlimit = -1;
        EXPECT_EQ(command(wfqioctl, WFQ_CONFIG, &c), EINVAL);
        std::vector<std::string> logs = log_during([&] { EXPECT_EQ(w.weight(3, 0), EINVAL); });
        bool said = false;
        for (auto &s : logs)
            said = said || s.find("set weight in natural number") != std::string::npos;
        EXPECT_TRUE(said);
        EXPECT_EQ(w.weight(3, 5000000), EINVAL) << "a weight whose quota would wrap";
        // With 256 queues the numbers run from 0 to 255, so 256 is the first one out of range.
        EXPECT_EQ(w.weight(256, 100), EINVAL);
        EXPECT_EQ(w.weight(3, 300), 0);
        auto r = rec<wfq_setweight>("wq0");
        r.qid = 3;
        // The weight field goes both ways: 100 is stored, and the 300 set just before comes back
        // in its place.
        r.weight = 100;
        ASSERT_EQ(command(wfqioctl, WFQ_SET_WEIGHT, &r), 0);
        EXPECT_EQ(r.weight, 300) << "the previous weight back";
        auto s = rec<wfq_getstats>("wq0");
        s.qid = -1;
        EXPECT_EQ(command(wfqioctl, WFQ_GET_STATS, &s), EINVAL);
        // The same record was accepted a moment ago, so the refusal comes from the caller's
        // privilege.
        EXPECT_EQ(command(wfqioctl, WFQ_SET_WEIGHT, &r, nobody_proc()), EPERM);
        auto q = rec<wfq_getqid>("wq0");
        EXPECT_EQ(command(wfqioctl, WFQ_GET_QID, &q, nobody_proc()), 0) << "anyone may ask";
        wfqclose(0, 0, 0, nullptr);
    });
}

TEST(AltqWfq, WeightsAndFairness)
{
    in_fresh_stack([] {
        wfq_dev w("wq1");
        uint32_t qa = w.qid(to("192.0.2.1", 100)), qb = w.qid(to("192.0.2.2", 100));
        // Queue A keeps the default weight of 100, so 200 gives B twice its quota.
        ASSERT_EQ(w.weight(static_cast<int>(qb), 200), 0);
        // Both backlogged with 100-byte packets: B's quota is 1024 a round against A's 512.
        for (int i = 0; i < 300; i++) {
            w.l.send(to("192.0.2.1", 100));
            w.l.send(to("192.0.2.2", 100));
        }
        // Takes half of the 600 queued packets, about 100 of A and 200 of B, so both queues are
        // still backlogged at the end. Taking all of them would make the byte counts equal and
        // hide the weights.
        for (int i = 0; i < 300; i++)
            if (struct mbuf *m = w.l.take())
                m_freem(m);
        double a = static_cast<double>(w.stats(static_cast<int>(qa)).xmit_bytes);
        double b = static_cast<double>(w.stats(static_cast<int>(qb)).xmit_bytes);
        EXPECT_NEAR(b / a, 2.0, 0.15);
        wfqclose(0, 0, 0, nullptr);
    });
    in_fresh_stack([] {
        clock_install();
        wfq_dev w("wq2");
        // Sixteen flows of one class, each offered twice its fair share of the link.
        std::vector<std::vector<vlink::arrival>> flows;
        // Two seconds of arrivals, in nanoseconds.
        uint64_t t0 = clock_now(), end = t0 + 2000000000ull;
        std::vector<uint32_t> qids;
        for (int i = 0; i < 16; i++) {
            std::string dst = "192.0.2." + std::to_string(10 + i);
            qids.push_back(w.qid(to(dst)));
            // Each flow offers 1.25 Mbit/s, 20 Mbit/s together on a link of 10, so every queue
            // stays backlogged and the fair share is 0.625 Mbit/s.
            flows.push_back(flow(to(dst), dst, 10000000 / 8, t0, end));
        }
        // Sorted so that equal queue numbers become neighbours. Two flows in one queue would split
        // a single quota, and the shares below would fail for a reason that has nothing to do with
        // fairness.
        std::sort(qids.begin(), qids.end());
        ASSERT_EQ(std::adjacent_find(qids.begin(), qids.end()), qids.end()) << "sixteen queues";
        auto out = w.l.run(merge(flows), end);
        // Leaves out the first 200 ms, while the queues are still filling.
        auto by = vlink::bytes_by_tag(out, t0 + 200000000ull);
        uint64_t total = 0;
        for (auto &[k, v] : by)
            total += v;
        // A flow that got nothing would have no entry here and so escape the loop below.
        ASSERT_EQ(by.size(), 16u);
        // Each share has to lie within a tenth of 1/16.
        for (auto &[k, v] : by)
            EXPECT_NEAR(static_cast<double>(v) / static_cast<double>(total), 1.0 / 16, 0.1 / 16) << k;
        wfqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqWfq, OverflowDropsFromTheLongestQueue)
{
    in_fresh_stack([] {
        // The limit is 10000 bytes over all queues, ten packets of 1000.
        wfq_dev w("wq3", WFQ_HASH_DSTADDR, 256, 10000);
        uint32_t qa = w.qid(to("192.0.2.1")), qb = w.qid(to("192.0.2.2"));
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(w.l.send(to("192.0.2.1")), 0);
        EXPECT_EQ(w.l.send(to("192.0.2.2")), 0) << "10 000 bytes: at the mark, not above it";
        // The next packet of B pushes over the mark, and A's head goes.
        EXPECT_EQ(w.l.send(to("192.0.2.2")), 0) << "not B's own packet dropped";
        EXPECT_EQ(w.stats(static_cast<int>(qa)).drop_packets, 1u);
        EXPECT_EQ(w.stats(static_cast<int>(qb)).drop_packets, 0u);
        // Nine of A, two of B and one of A dropped leave 8 + 2 = 10 packets, again exactly at the
        // mark.
        EXPECT_EQ(w.l.ifq()->ifq_len, 10);
        // A's own packet over the mark, A the longest: ENOBUFS.
        EXPECT_EQ(w.l.send(to("192.0.2.1")), ENOBUFS);
        EXPECT_EQ(w.stats(static_cast<int>(qa)).drop_packets, 2u);
        wfqclose(0, 0, 0, nullptr);
    });
}

// ---- The conditioner -------------------------------------------------------------------------------------

struct cdnr {
    std::string ifname;
    vlink l;
    // Attaches without enabling, so that a test can build its elements first or check what happens
    // while the conditioner is off.
    explicit cdnr(const char *name) : ifname(name), l(name, 10000000)
    {
        auto a = rec<altq_ifreq>(name);
        EXPECT_EQ(command(cdnrioctl, CDNR_IF_ATTACH, &a), 0);
    }
    int enable(bool on)
    {
        auto a = rec<altq_ifreq>(ifname);
        return command(cdnrioctl, on ? CDNR_ENABLE : CDNR_DISABLE, &a);
    }
    // Adds a plain element and returns its handle. Callers that pass an error in expect must
    // ignore the return value, since no element was made.
    uint32_t element(struct tc_action act, int expect = 0)
    {
        auto r = rec<cdnr_add_element>(ifname);
        r.action = act;
        EXPECT_EQ(command(cdnrioctl, CDNR_ADD_ELEM, &r), expect);
        return r.cdnr_handle;
    }
    // Each colour marks a DS byte of its own, so the byte on the packet afterwards tells the
    // colour. These are the same three bytes that the colour-aware case uses for its pre-coloured
    // packets.
    uint32_t trtcm(uint32_t cir, uint32_t cbs, uint32_t pir, uint32_t pbs, bool aware)
    {
        auto r = rec<cdnr_add_trtcm>(ifname);
        r.cmtd_profile = {cir, cbs};
        r.peak_profile = {pir, pbs};
        r.green_action = {TCACODE_MARK, 0x28};
        r.yellow_action = {TCACODE_MARK, 0x30};
        r.red_action = {TCACODE_MARK, 0x38};
        r.coloraware = aware;
        EXPECT_EQ(command(cdnrioctl, CDNR_ADD_TCM, &r), 0);
        return r.cdnr_handle;
    }
    void filter_all(uint32_t h)
    {
        auto f = rec<altq_add_filter>(ifname);
        f.handle = h;
        f.filter = filter4("", 32, "", 32, 0, 0, 17);
        EXPECT_EQ(command(cdnrioctl, CDNR_ADD_FILTER, &f), 0);
    }
    // One received packet through the conditioner: its DS byte afterwards, or -1 if dropped.
    int input(pkt_spec s, std::vector<uint8_t> *bytes = nullptr)
    {
        struct mbuf *m = make_packet(s);
        // The conditioner looks up its state by the receiving interface, so this has to be set
        // before the call.
        m->m_pkthdr.rcvif = l.ifp();
        // On 0 the conditioner has consumed the packet, so it must be neither read nor freed here.
        // Otherwise it is still ours, and it is freed after the copy.
        if (altq_cdnr_input(m, s.family == 4 ? 2 : 24) == 0)
            return -1;
        std::vector<uint8_t> b = packet_data(m);
        m_freem(m);
        if (bytes != nullptr)
            *bytes = b;
        // In IPv6 the traffic class lies across the first two bytes, in bits 20 to 27 of the first
        // word: 0x6b800000 >> 20 is 0x6b8, and the low eight bits are 0xb8.
        return s.family == 4 ? b[1] : static_cast<int>((get_be32(b.data(), 0) >> 20) & 0xff);
    }
};

// RFC 2698, computed here with the buckets' own fixed point (bytes << 32, rates per clock
// tick), updated at every arrival: the colour of each packet.
struct rfc2698 {
    uint64_t tc, tp, cbs, pbs, cir, pir, last;
    bool aware;
    // Both buckets start full. The rate loses its fraction in the same places as the scaled rate
    // it models: 4000000 bit/s is 500000 bytes a second, and (500000 << 32) / 1000000000 is cut to
    // 2147483 for each nanosecond. Another order of operations would round differently and could
    // shift a colour at a bucket's edge.
    rfc2698(uint32_t cir_bps, uint32_t cbs_b, uint32_t pir_bps, uint32_t pbs_b, bool colour_aware, uint64_t now)
        : tc(static_cast<uint64_t>(cbs_b) << 32), tp(static_cast<uint64_t>(pbs_b) << 32),
          cbs(static_cast<uint64_t>(cbs_b) << 32), pbs(static_cast<uint64_t>(pbs_b) << 32),
          cir((static_cast<uint64_t>(cir_bps / 8) << 32) / 1000000000u),
          pir((static_cast<uint64_t>(pir_bps / 8) << 32) / 1000000000u), last(now), aware(colour_aware)
    {
    }
    // Refills first, then tests the peak bucket before the committed one. Red takes no tokens,
    // yellow takes from the peak bucket alone and green takes from both.
    int colour(uint64_t now, int len, int pre)  // 0 green 1 yellow 2 red
    {
        uint64_t dt = now - last;
        last = now;
        // Capped at the depth, so a long pause cannot save up more than one burst. The product
        // fits in 64 bits for the gaps used here, at most 4 ms.
        tc = std::min(cbs, tc + dt * cir);
        tp = std::min(pbs, tp + dt * pir);
        uint64_t b = static_cast<uint64_t>(len) << 32;
        if ((aware && pre == 2) || tp < b)
            return 2;
        if ((aware && pre == 1) || tc < b) {
            tp -= b;
            return 1;
        }
        tp -= b;
        tc -= b;
        return 0;
    }
};

TEST(AltqConditioner, TheTwoRateMarkerAgainstRfc2698)
{
    struct row {
        uint64_t gap_ns;  // between packets of 1000 bytes
        bool aware;
    } rows[] = {
        {500000, false},   // 16 Mbit/s: above the peak rate
        {1000000, false},  // 8 Mbit/s: between the rates
        {4000000, false},  // 2 Mbit/s: below the committed rate
        {1000000, true},   // pre-coloured, between the rates
    };
    // A fresh stack for each row, so both buckets start full every time.
    for (const row &r : rows) {
        in_fresh_stack([r] {
            clock_install();
            cdnr c("cd0");
            uint32_t m = c.trtcm(4000000, 10000, 10000000, 15000, r.aware);
            c.filter_all(m);
            ASSERT_EQ(c.enable(true), 0);
            // Made without moving the clock after the marker was added, so that both start
            // counting from the same instant.
            rfc2698 ref(4000000, 10000, 10000000, 15000, r.aware, clock_now());
            const uint8_t ds[3] = {0x28, 0x30, 0x38};
            int agree = 0, n = 2000;
            int counts[3] = {};
            for (int i = 0; i < n; i++) {
                // At a gap of 500 microseconds the peak bucket gains 625 bytes and the committed
                // one 250 for every 1000 sent, so both run down and all three colours appear.
                clock_advance(r.gap_ns);
                pkt_spec s;
                // In the colour-aware row the packets come in as green, yellow and red in turn; in
                // the others they all carry the green byte.
                int pre = r.aware ? i % 3 : 0;
                s.tos = ds[pre];
                int got = c.input(s);
                int want = ref.colour(clock_now(), s.len, pre);
                agree += got == ds[want];
                // Reports at most the first five disagreements: i - agree is one less than the
                // number of mismatches so far.
                if (got != ds[want] && i - agree < 5)
                    ADD_FAILURE() << "packet " << i << " got " << std::hex << got << " want " << int(ds[want]);
                counts[want]++;
            }
            EXPECT_EQ(agree, n) << "green " << counts[0] << " yellow " << counts[1] << " red " << counts[2];
            cdnrclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

TEST(AltqConditioner, TheSlidingWindowMarkersShares)
{
    in_fresh_stack([] {
        clock_install();
        uint8_t seed[2] = {4, 2};
        arc4random_seed(seed, sizeof seed);
        cdnr c("cd1");
        auto r = rec<cdnr_add_tswtcm>("cd1");
        r.cmtd_rate = 2000000;
        r.peak_rate = 6000000;
        r.avg_interval = 100;
        r.green_action = {TCACODE_MARK, 0x28};
        r.yellow_action = {TCACODE_MARK, 0x30};
        r.red_action = {TCACODE_MARK, 0x38};
        ASSERT_EQ(command(cdnrioctl, CDNR_ADD_TSW, &r), 0);
        c.filter_all(r.cdnr_handle);
        ASSERT_EQ(c.enable(true), 0);
        // 10 Mbit/s offered: about 2/10 green, 4/10 yellow, 4/10 red once the average settles.
        int counts[256] = {};
        for (int i = 0; i < 20000; i++) {
            // 1000 bytes every 800 microseconds make the 10 Mbit/s.
            clock_advance(800000);
            int ds = c.input(pkt_spec{});
            // Skips the beginning, about 1.6 seconds, in which the measured rate is still
            // climbing.
            if (i > 2000)
                counts[ds]++;
        }
        double n = counts[0x28] + counts[0x30] + counts[0x38];
        // Green is the committed part, 2 of 10; yellow the part up to the peak, 6 - 2 = 4; red
        // what lies above it, 10 - 6 = 4. The marker chooses at random in these proportions, hence
        // the tolerance.
        EXPECT_NEAR(counts[0x28] / n, 0.2, 0.03);
        EXPECT_NEAR(counts[0x30] / n, 0.4, 0.03);
        EXPECT_NEAR(counts[0x38] / n, 0.4, 0.03);
        arc4random_seed(nullptr, 0);
        cdnrclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqConditioner, ElementsActionsAndTheirRules)
{
    in_fresh_stack([] {
        clock_install();
        cdnr c("cd2");
        vlink other("cd3", 10000000);
        // Not enabled: no conditioning, and no input hook while no interface conditions.
        EXPECT_EQ(altq_input, nullptr);
        EXPECT_EQ(c.input(pkt_spec{}), 0);
        uint32_t drop = c.element({TCACODE_DROP, 0});
        uint32_t mark = c.element({TCACODE_MARK, 0xb9});  // the two low bits are cut
        // An element whose action leads on to another by handle. From here on, mark is referenced.
        uint32_t chain = c.element({TCACODE_HANDLE, mark});
        c.element({TCACODE_HANDLE, 0x7777}, EINVAL);
        c.element({TCACODE_RETURN, 0}, EINVAL);
        c.element({TCACODE_NEXT, mark}, EINVAL);  // clients use handles, not the internal form
        ASSERT_EQ(c.enable(true), 0);
        EXPECT_EQ(altq_input, altq_cdnr_input);
        // Nothing matches: the root's pass.
        EXPECT_EQ(c.input(pkt_spec{}), 0);
        // A filter on port 9 to the chain: marked EF (0xb8), ECN bits kept, checksum right.
        auto f = rec<altq_add_filter>("cd2");
        f.handle = chain;
        f.filter = filter4("", 32, "", 32, 9);
        ASSERT_EQ(command(cdnrioctl, CDNR_ADD_FILTER, &f), 0);
        pkt_spec s;
        s.dport = 9;
        s.tos = 0x01;
        std::vector<uint8_t> b;
        // The filter leads to chain, chain to mark, and mark writes 0xb8 while the packet's own
        // ECN bits 0x01 stay: 0xb9.
        EXPECT_EQ(c.input(s, &b), 0xb9);
        EXPECT_TRUE(ipv4_checksum_ok(b)) << "the mark updates the header checksum";
        f.handle = drop;
        f.filter = filter4("", 32, "", 32, 10);
        ASSERT_EQ(command(cdnrioctl, CDNR_ADD_FILTER, &f), 0);
        s.dport = 10;
        EXPECT_EQ(c.input(s), -1) << "dropped";
        // The other interface does not condition.
        struct mbuf *m = make_packet(s);
        m->m_pkthdr.rcvif = other.ifp();
        // 1 means that the packet may go on, and it still belongs to the caller.
        EXPECT_EQ(altq_cdnr_input(m, 2), 1);
        m_freem(m);
        // A referenced element cannot go before what refers to it.
        auto d = rec<altq_handle_req>("cd2");
        d.handle = mark;
        // chain still refers to mark, so the order has to be chain first, then mark. The filter on
        // port 9 that names chain does not hold chain back in the same way.
        EXPECT_EQ(command(cdnrioctl, CDNR_DEL_ELEM, &d), EBUSY);
        d.handle = chain;
        EXPECT_EQ(command(cdnrioctl, CDNR_DEL_ELEM, &d), 0);
        d.handle = mark;
        EXPECT_EQ(command(cdnrioctl, CDNR_DEL_ELEM, &d), 0);
        EXPECT_EQ(command(cdnrioctl, CDNR_DEL_ELEM, &d), EINVAL) << "a handle is valid while its element exists";
        // The counters of the root's actions.
        auto st = rec<cdnr_get_stats>("cd2");
        ASSERT_EQ(command(cdnrioctl, CDNR_GETSTATS, &st), 0);
        // Just the packet that matched no filter; the one sent before enabling is not counted. The
        // port 9 packet counts twice, once as NEXT at chain and once as MARK, and the packet on
        // the other interface not at all.
        EXPECT_EQ(st.cnts[TCACODE_PASS].packets, 1u);
        EXPECT_EQ(st.cnts[TCACODE_MARK].packets, 1u);
        EXPECT_EQ(st.cnts[TCACODE_DROP].packets, 1u);
        EXPECT_EQ(st.cnts[TCACODE_NEXT].packets, 1u);
        ASSERT_EQ(c.enable(false), 0);
        // The hook goes away with the last interface that conditions, and this was the only one.
        EXPECT_EQ(altq_input, nullptr);
        cdnrclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqConditioner, MetersAndMarkersConfiguration)
{
    in_fresh_stack([] {
        clock_install();
        cdnr c("cd4");
        // A meter below 8 bits a second never refills: after its depth, everything is out.
        auto t = rec<cdnr_add_tbmeter>("cd4");
        // 7 bits a second are 0 whole bytes, hence no refill even though a second passes before
        // each packet. The depth of 2500 lets two packets of 1000 in and leaves 500, too little
        // for the third.
        t.profile = {7, 2500};
        t.in_action = {TCACODE_MARK, 0x28};
        t.out_action = {TCACODE_MARK, 0x38};
        ASSERT_EQ(command(cdnrioctl, CDNR_ADD_TBM, &t), 0);
        c.filter_all(t.cdnr_handle);
        ASSERT_EQ(c.enable(true), 0);
        std::vector<int> got;
        for (int i = 0; i < 4; i++) {
            clock_advance(1000000000ull);
            got.push_back(c.input(pkt_spec{}));
        }
        std::vector<int> want = {0x28, 0x28, 0x38, 0x38};
        EXPECT_EQ(got, want);
        auto ts = rec<cdnr_tbmeter_stats>("cd4");
        ts.cdnr_handle = t.cdnr_handle;
        ASSERT_EQ(command(cdnrioctl, CDNR_TBM_STATS, &ts), 0);
        EXPECT_EQ(ts.in_cnt.packets, 2u);
        EXPECT_EQ(ts.out_cnt.packets, 2u);
        // Modifying a two-rate marker keeps its colour awareness.
        uint32_t m = c.trtcm(1000000, 3000, 2000000, 3000, true);
        auto mod = rec<cdnr_modify_trtcm>("cd4");
        mod.cdnr_handle = m;
        mod.cmtd_profile = {2000000, 3000};
        mod.peak_profile = {4000000, 3000};
        mod.coloraware = 0;
        ASSERT_EQ(command(cdnrioctl, CDNR_MOD_TCM, &mod), 0);
        auto f = rec<altq_add_filter>("cd4");
        f.handle = m;
        f.filter = filter4("", 32, "", 32, 77);
        ASSERT_EQ(command(cdnrioctl, CDNR_ADD_FILTER, &f), 0);
        pkt_spec red;
        red.dport = 77;
        red.tos = 0x38;
        EXPECT_EQ(c.input(red), 0x38) << "still colour aware: a red packet stays red";
        // The handle is valid but belongs to another type of element, so the refusal shows that
        // the type is checked too.
        mod.cdnr_handle = t.cdnr_handle;
        EXPECT_EQ(command(cdnrioctl, CDNR_MOD_TCM, &mod), EINVAL) << "a meter is no marker";
        // The sliding-window marker: a peak below the committed rate, or no averaging window.
        struct row {
            uint32_t cmtd, peak, interval;
            int want;
        } rows[] = {{2000000, 1000000, 100, EINVAL}, {2000000, 3000000, 0, EINVAL}, {2000000, 3000000, 100, 0}};
        for (const row &r : rows) {
            auto w = rec<cdnr_add_tswtcm>("cd4");
            w.cmtd_rate = r.cmtd;
            w.peak_rate = r.peak;
            w.avg_interval = r.interval;
            w.green_action = w.yellow_action = w.red_action = {TCACODE_PASS, 0};
            EXPECT_EQ(command(cdnrioctl, CDNR_ADD_TSW, &w), r.want) << r.cmtd << " " << r.peak << " " << r.interval;
            if (r.want == 0) {
                auto mw = rec<cdnr_modify_tswtcm>("cd4");
                mw.cdnr_handle = w.cdnr_handle;
                mw.cmtd_rate = 1;
                mw.peak_rate = 2;
                // The rates are in order here, so the missing averaging window alone makes the
                // change fail.
                mw.avg_interval = 0;
                EXPECT_EQ(command(cdnrioctl, CDNR_MOD_TSW, &mw), EINVAL);
            }
        }
        // Statistics of the elements, newest first, skipping as asked.
        std::vector<uint8_t> area(16 + 8 * sizeof(struct tce_stats));
        altq_copy_area_set(area.data(), area.size());
        auto st = rec<cdnr_get_stats>("cd4");
        st.nelements = 8;
        st.tce_stats = 16;
        ASSERT_EQ(command(cdnrioctl, CDNR_GETSTATS, &st), 0);
        // The meter, the two-rate marker and the one sliding-window marker that was accepted. The
        // two refused ones left nothing behind.
        EXPECT_EQ(st.nelements, 3);
        struct tce_stats first;
        std::memcpy(&first, area.data() + 16, sizeof first);
        EXPECT_EQ(first.tce_type, TCETYPE_TSWTCM);
        // The field is the room on the way in and the number copied on the way out, so it has to
        // be set again. Skipping two of the three leaves the oldest, the meter.
        st.nelements = 8;
        st.nskip = 2;
        ASSERT_EQ(command(cdnrioctl, CDNR_GETSTATS, &st), 0);
        EXPECT_EQ(st.nelements, 1);
        std::memcpy(&first, area.data() + 16, sizeof first);
        EXPECT_EQ(first.tce_type, TCETYPE_TBMETER);
        // The area belongs to a local vector, so it is withdrawn before the vector goes out of
        // scope.
        altq_copy_area_set(nullptr, 0);
        auto a = rec<altq_ifreq>("cd4");
        EXPECT_EQ(command(cdnrioctl, CDNR_IF_ATTACH, &a), EBUSY);
        auto none = rec<altq_ifreq>("nosuch0");
        EXPECT_EQ(command(cdnrioctl, CDNR_IF_ATTACH, &none), EBADF);
        cdnrclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// ---- The flow-to-queue map -----------------------------------------------------------------------------

struct flowinfo flow_of(const pkt_spec &s)
{
    struct flowinfo f;
    struct mbuf *m = make_packet(s);
    // The result is used after the packet is freed, so the flow has to hold values rather than
    // pointers into it.
    altq_extractflow(m, s.family == 4 ? 2 : 24, &f, FIMB_ALL);
    m_freem(m);
    return f;
}

TEST(AltqFlowMap, MatchingAndTheDevice)
{
    in_fresh_stack([] {
        vlink l("fm0", 10000000);
        struct ifnet *ifp = l.ifp();
        // The missing head is noticed before the map is looked at, which is why a null map can be
        // passed here.
        EXPECT_EQ(afm_add(ifp, nullptr), -1) << "no map head yet";
        ASSERT_EQ(afm_alloc(ifp), 0);
        struct atm_flowmap fm{};
        fm.vpi = 1;
        fm.vci = 32;
        // Zeroed first, since a field left at 0 matches anything; only the port set below
        // restricts the flow.
        struct flowinfo_in fin{};
        fin.fi_len = 48;
        fin.fi_family = ALTQ_FLOW_INET;
        fin.fi_dport = hton16(5001);
        std::memcpy(&fm.flow, &fin, sizeof fin);
        ASSERT_EQ(afm_add(ifp, &fm), 0);
        // The length must fit the address family, and 40 is refused. The map added before stays in
        // place, as the match below shows.
        fm.flow.fi_len = 40;
        EXPECT_EQ(afm_add(ifp, &fm), EINVAL);
        pkt_spec s;
        s.dport = 5001;
        s.dst = "198.51.100.7";
        struct flowinfo f = flow_of(s);
        struct afm *e = afm_match(ifp, &f);
        ASSERT_NE(e, nullptr) << "only a destination port: every flow to that port";
        EXPECT_EQ(e->afm_vci, 32);
        s.dport = 5002;
        f = flow_of(s);
        EXPECT_EQ(afm_match(ifp, &f), nullptr);
        // Looking up by vpi and vci finds the same entry that matching by flow found.
        EXPECT_EQ(afm_lookup(ifp, 1, 32), e);
        EXPECT_EQ(afm_lookup(ifp, 1, 33), nullptr);
        // The device reaches the driver only while the interface runs.
        struct atm_flowmap req{};
        // The record is zeroed, so the three copied characters end in a null byte.
        std::memcpy(req.ifname, "fm0", 3);
        ifp->if_flags &= ~IFF_RUNNING;
        EXPECT_EQ(afmioctl(0, AFM_GETFMAP, &req, 0, nullptr), ENXIO);
        ifp->if_flags |= IFF_RUNNING;
        // Only shows that the check for a running interface is passed; what comes back after that
        // is the driver's own answer.
        EXPECT_NE(afmioctl(0, AFM_GETFMAP, &req, 0, nullptr), ENXIO);
        EXPECT_EQ(afmioctl(0, AFM_CLEANFMAP, &req, 0, nobody_proc()), EPERM);
        // Frees the entries, so e must not be used from here on.
        EXPECT_EQ(afm_removeall(ifp), 0);
        EXPECT_EQ(afm_top(ifp), nullptr);
        EXPECT_EQ(afm_dealloc(ifp), 0);
        // The head is gone after the first call, so the second finds nothing to free.
        EXPECT_EQ(afm_dealloc(ifp), -1);
    });
}

}  // namespace
