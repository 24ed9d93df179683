// CBQ and its link-sharing engine on the harness: the device's commands and their errors, shares
// with and without borrowing, WRR against PRR, priorities, the efficient mode, the estimator's
// delay action and restart, poll then remove, queue limits, depths, and RED statistics.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "altq_harness.h"
#include "sys/altq/altq_cbq.h"
#include "sys/altq/altq_clock.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

using namespace altq_test;

namespace {

// Builds class trees through the device's commands, pushes packets through the harness's vlink,
// and checks what leaves it, or inspects the engine's class records directly. cbq_tree issues the
// commands for one interface and two_leaves sets up the tree most engine tests share; packets
// reach a leaf by their destination port. A tree goes up in a fixed order: attach, root, classes,
// filters, enable. Tests that use the stack run in a child stack of their own and close the device
// before the vlink goes out of scope. At kLink a byte takes 800 ns, so a 1000-byte packet holds
// the link for 800000 ns.
constexpr uint64_t kLink = 10000000;  // 10 Mbit/s

// Command wrappers for one interface, which is named in each request record, so the tree holds
// only the name and the root's handle. Each command returns 0 or an errno value for the caller to
// check, which lets the error tests use the same wrappers. The vlink of that name must exist
// before attach(): an unknown interface gives ENXIO.
struct cbq_tree {
    std::string ifname;
    uint32_t root = 0;
    explicit cbq_tree(const std::string &n) : ifname(n) {}

    // A second attach on the same interface gives EEXIST, so a tree is attached once.
    int attach()
    {
        auto r = rec<altq_ifreq>(ifname);
        return command(cbqioctl, CBQ_IF_ATTACH, &r);
    }
    // A class of `rate` bits a second (npb from it), with estimator values that allow a
    // burst of a few packets.
    int add(uint32_t parent, uint32_t pri, uint64_t rate, int flags, uint32_t *handle, bool borrow = false,
            uint32_t maxq = 60)
    {
        auto r = rec<cbq_add_class>(ifname);
        // Nanoseconds to send one byte at this rate, the fraction cut off: 10 Mbit/s gives 800, 3
        // Mbit/s gives 2666, 100 kbit/s gives 80000. The rate must not be zero.
        uint32_t npb = static_cast<uint32_t>(8e9 / static_cast<double>(rate));
        r.spec.priority = pri;
        r.spec.nano_sec_per_byte = npb;
        r.spec.maxq = maxq;
        // Dividing by npb cancels the engine's own multiplication by it, so the credit in time is
        // much the same at every rate. At npb 800 this is 160000 / 800 + 1 = 201, at 8000 it is
        // 21. The 1 added keeps the value above zero when the division gives 0.
        r.spec.maxidle = 20000 * 8 / npb + 1;  // about 20 ms of credit
        // Unsigned division first, then the sign: converting before negating keeps the result
        // negative instead of wrapping. At npb 800 it is -121, at 8000 it is -13.
        r.spec.minidle = -static_cast<int32_t>(12000 * 8 / npb) - 1;
        // Scaled by 256 where maxidle is scaled by 8, matching the two limits checked in
        // QueueLimitsRoundingAndDepths. At npb 800 it is 307200 / 800 + 1 = 385.
        r.spec.offtime = 1200 * 256 / npb + 1;
        r.spec.parent_class_handle = parent;
        // A class may borrow only from its parent, so a yes or no is enough here; handle 0 stands
        // for no lender.
        r.spec.borrow_class_handle = borrow ? parent : 0;
        r.spec.pktsize = 1000;
        r.spec.flags = flags;
        int err = command(cbqioctl, CBQ_ADD_CLASS, &r);
        // The handle is written back only on success; after a refused command the caller's
        // variable keeps its old value.
        if (handle != nullptr && err == 0)
            *handle = r.class_handle;
        return err;
    }
    // The root has parent 0 and the whole link's rate. CBQCLF_WRR in flags selects weighted round
    // robin for the tree, and flags of 0 leave it on PRR. A second root is refused with EINVAL.
    int add_root(int flags = CBQCLF_WRR) { return add(0, 0, kLink, CBQCLF_ROOTCLASS | flags, &root); }
    // Matches on the destination port alone, the other fields staying at their defaults. The class
    // must exist already: an unknown handle gives EINVAL.
    int filter_dport(uint32_t cls, uint16_t dport)
    {
        auto r = rec<altq_add_filter>(ifname);
        r.handle = cls;
        r.filter = filter4("", 32, "", 32, dport);
        return command(cbqioctl, CBQ_ADD_FILTER, &r);
    }
    // Needs a root, a default and a control class in place, or it fails with EINVAL and logs what
    // is lacking.
    int enable()
    {
        auto r = rec<altq_ifreq>(ifname);
        return command(cbqioctl, CBQ_ENABLE, &r);
    }
    // Looks the discipline up by name on each call, so no pointer is kept across commands that
    // change the tree. It needs a successful attach() first, as callers dereference the result
    // unchecked.
    cbq_state_t *state() { return static_cast<cbq_state_t *>(altq_lookup(ifname.c_str(), ALTQT_CBQ)); }
    struct rm_class *cls(uint32_t h) { return cbq_class_of(state(), h); }
};

// The port picks the leaf in a two_leaves tree: 1000 for A, 2000 for B. The length is that of the
// whole IP packet.
pkt_spec to_port(uint16_t dport, int len = 1000)
{
    pkt_spec s;
    s.dport = dport;
    s.len = len;
    return s;
}

// A standard tree: root, a default class (port 3000 traffic lands there), a control class, and
// two leaves A (port 1000) and B (port 2000) of the given rates.
struct two_leaves {
    cbq_tree t;
    uint32_t a = 0, b = 0, dflt = 0, ctl = 0;
    // Uses EXPECT rather than ASSERT because a constructor cannot return a value, which ASSERT's
    // early return needs. A failed step is therefore reported while the later ones still run.
    two_leaves(const std::string &ifname, uint64_t ra, uint64_t rb, bool borrow, int root_flags = CBQCLF_WRR,
               int pa = 1, int pb = 1)
        : t(ifname)
    {
        EXPECT_EQ(t.attach(), 0);
        EXPECT_EQ(t.add_root(root_flags), 0);
        // The default class is made before A and B, which puts it ahead of them in the ring of
        // priority 1; ExactOrderOfPrrAndPriorities counts on that position. Neither it nor the
        // control class borrows, whatever the leaves do.
        EXPECT_EQ(t.add(t.root, 1, 100000, CBQCLF_DEFCLASS, &dflt, false), 0);
        EXPECT_EQ(t.add(t.root, 6, 100000, CBQCLF_CTLCLASS, &ctl, false), 0);
        EXPECT_EQ(t.add(t.root, static_cast<uint32_t>(pa), ra, 0, &a, borrow), 0);
        EXPECT_EQ(t.add(t.root, static_cast<uint32_t>(pb), rb, 0, &b, borrow), 0);
        EXPECT_EQ(t.filter_dport(a, 1000), 0);
        EXPECT_EQ(t.filter_dport(b, 2000), 0);
        // Comes last, once the three required classes and both filters are in place, so the first
        // packet sent already finds its leaf.
        EXPECT_EQ(t.enable(), 0);
    }
};

// A tag's fraction of all the bytes counted, from 0 to 1. Nothing sent, or a tag that never left,
// gives 0 rather than a division by zero.
double share(const std::map<std::string, uint64_t> &by, const std::string &tag)
{
    uint64_t total = 0;
    for (auto &[k, v] : by)
        total += v;
    auto it = by.find(tag);
    return total == 0 || it == by.end() ? 0 : static_cast<double>(it->second) / static_cast<double>(total);
}

// Bytes over a span in nanoseconds turned into bits a second: 562500 bytes in 1500000000 ns is
// 3000000. The span must match the period the bytes were counted over, and must not be zero.
double rate_of(const std::map<std::string, uint64_t> &by, const std::string &tag, uint64_t span_ns)
{
    auto it = by.find(tag);
    return it == by.end() ? 0 : static_cast<double>(it->second) * 8e9 / static_cast<double>(span_ns);
}

// ---- Commands ---------------------------------------------------------------------------------------

TEST(AltqCbqCommands, ErrorsOfTheDevice)
{
    in_fresh_stack([] {
        vlink l("cq0", kLink);
        cbq_tree t("cq0");
        // No interface has this name: attaching finds nothing to attach to (ENXIO), while enabling
        // finds no discipline under the name (EBADF).
        auto none = rec<altq_ifreq>("nosuch0");
        EXPECT_EQ(command(cbqioctl, CBQ_IF_ATTACH, &none), ENXIO);
        EXPECT_EQ(command(cbqioctl, CBQ_ENABLE, &none), EBADF);
        ASSERT_EQ(t.attach(), 0);
        EXPECT_EQ(t.attach(), EEXIST);
        EXPECT_EQ(command(cbqioctl, 0x80105177, &none), EINVAL) << "unknown command";

        // A zero or absurd link speed would divide by zero or overflow: refused.
        struct row {
            uint32_t npb, pri, maxq;
            int flags;
            int expect;
        } rows[] = {
            {0, 0, 30, CBQCLF_ROOTCLASS, EINVAL},
            {RM_NS_PER_BYTE_MAX + 1, 0, 30, CBQCLF_ROOTCLASS, EINVAL},
            {800, 8, 30, CBQCLF_ROOTCLASS, EINVAL},
            {800, 0, 201, CBQCLF_ROOTCLASS, EINVAL},
            {800, 1, 30, 0, EINVAL},  // no parent, not a root
        };
        // Each row breaks one rule, with the rest acceptable, so the error points at that field:
        // 800 is the speed of a 10 Mbit/s link, and priority 8 and a queue of 201 lie just past
        // what is taken. No row leaves a class behind, so the add_root() further down still makes
        // the first root.
        for (const row &r : rows) {
            auto c = rec<cbq_add_class>("cq0");
            c.spec = {r.pri, r.npb, r.maxq, 10, -10, 10, 0, 0, 1500, r.flags};
            EXPECT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &c), r.expect) << "npb " << r.npb << " pri " << r.pri;
        }
        std::vector<std::string> logs = log_during([&] {
            auto c = rec<cbq_add_class>("cq0");
            // Parent handle 77 belongs to no class, as the tree is still empty.
            c.spec = {1, 800, 30, 10, -10, 10, 77, 0, 1500, 0};
            EXPECT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &c), EINVAL);
        });
        ASSERT_EQ(t.add_root(), 0);
        EXPECT_EQ(t.add_root(), EINVAL) << "one root";
        uint32_t leaf = 0, other = 0;
        ASSERT_EQ(t.add(t.root, 1, 1000000, CBQCLF_DEFCLASS, &leaf), 0);
        ASSERT_EQ(t.add(t.root, 1, 1000000, 0, &other), 0);
        std::vector<std::string> borrow_logs = log_during([&] {
            auto c = rec<cbq_add_class>("cq0");
            // Both handles name real classes, so what is refused is the relation: the lender is a
            // sibling and not the parent.
            c.spec = {1, 800, 30, 10, -10, 10, leaf, other, 1500, 0};
            EXPECT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &c), EINVAL);
        });
        bool said = false;
        for (auto &s : borrow_logs)
            said = said || s.find("cbq_add_class: borrow class != parent") != std::string::npos;
        EXPECT_TRUE(said);

        // Enable without a control class: the one message about it, EINVAL.
        std::vector<std::string> enable_logs = log_during([&] { EXPECT_EQ(t.enable(), EINVAL); });
        int root_msgs = 0, dflt_msgs = 0, ctl_msgs = 0;
        for (auto &s : enable_logs) {
            root_msgs += s.find("No Root Class for cq0") != std::string::npos;
            dflt_msgs += s.find("No Default Class for cq0") != std::string::npos;
            ctl_msgs += s.find("No Control Class for cq0") != std::string::npos;
        }
        EXPECT_EQ(root_msgs + dflt_msgs, 0);
        EXPECT_EQ(ctl_msgs, 1);

        // A class with children cannot be deleted; an unknown one neither.
        auto d = rec<altq_handle_req>("cq0");
        // The root has two children here. Handle 200 below was never given out.
        d.handle = t.root;
        EXPECT_EQ(command(cbqioctl, CBQ_DEL_CLASS, &d), EINVAL);
        d.handle = 200;
        EXPECT_EQ(command(cbqioctl, CBQ_DEL_CLASS, &d), EINVAL);
        auto m = rec<cbq_add_class>("cq0");
        m.class_handle = leaf;
        m.spec = {1, 0, 30, 10, -10, 10, 0, 0, 1500, 0};
        EXPECT_EQ(command(cbqioctl, CBQ_MODIFY_CLASS, &m), EINVAL) << "modify with a zero speed";
        m.class_handle = 199;
        // The speed is made valid again so that the unknown handle 199 is the only thing left to
        // refuse.
        m.spec.nano_sec_per_byte = 800;
        EXPECT_EQ(command(cbqioctl, CBQ_MODIFY_CLASS, &m), EINVAL);
        EXPECT_EQ(t.filter_dport(199, 80), EINVAL) << "filter for an unknown class";
        auto f = rec<altq_add_filter>("cq0");
        f.handle = leaf;
        f.filter = filter4("192.0.2.1");
        f.filter.bytes[5] = 7;  // neither IPv4 nor IPv6
        EXPECT_EQ(command(cbqioctl, CBQ_ADD_FILTER, &f), EINVAL);
        auto df = rec<altq_handle_req>("cq0");
        df.handle = 12345;
        EXPECT_EQ(command(cbqioctl, CBQ_DEL_FILTER, &df), EINVAL);
        auto gs = rec<cbq_getstats>("cq0");
        gs.nclasses = 0;
        EXPECT_EQ(command(cbqioctl, CBQ_GETSTATS, &gs), EINVAL);

        // Every command but statistics takes the superuser.
        EXPECT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &m, nobody_proc()), EPERM);
        // nclasses goes in as the room for records and comes back as the number written: the tree
        // has three classes, but with room for one it returns 1.
        gs.nclasses = 1;
        std::vector<uint8_t> area(4096);
        altq_copy_area_set(area.data(), area.size());
        // The record's pointer is an offset into area, so 64 means area.data() + 64. With 4090
        // only 6 bytes remain before the end, too few for one record.
        gs.stats = 64;
        EXPECT_EQ(command(cbqioctl, CBQ_GETSTATS, &gs, nobody_proc()), 0);
        EXPECT_EQ(gs.nclasses, 1);
        gs.stats = 4090;  // a region past the client's memory
        EXPECT_EQ(command(cbqioctl, CBQ_GETSTATS, &gs), EFAULT);
        // The harness still points into area, a local vector; the pointer is dropped before the
        // vector is destroyed.
        altq_copy_area_set(nullptr, 0);
        cbqclose(0, 0, 0, nullptr);
    });
}

// Checks the hierarchy's bookkeeping without sending any packet: which class is the default, what
// the statistics records hold for classes of different queue types, and that clearing empties the
// table.
TEST(AltqCbqCommands, DefaultClassesStatisticsAndClear)
{
    in_fresh_stack([] {
        vlink l("cq1", kLink);
        cbq_tree t("cq1");
        ASSERT_EQ(t.attach(), 0);
        ASSERT_EQ(t.add_root(), 0);
        uint32_t d1 = 0, d2 = 0, red = 0, plain = 0;
        ASSERT_EQ(t.add(t.root, 1, 1000000, CBQCLF_DEFCLASS, &d1), 0);
        ASSERT_EQ(t.add(t.root, 1, 1000000, CBQCLF_DEFCLASS, &d2), 0);
        EXPECT_EQ(t.state()->ifnp.default_, t.cls(d2)) << "a second default class replaces the first";
        ASSERT_EQ(t.add(t.root, 2, 1000000, CBQCLF_RED, &red), 0);
        ASSERT_EQ(t.add(t.root, 2, 1000000, 0, &plain), 0);
        EXPECT_EQ(qtype(t.cls(red)->q_), Q_RED);
        EXPECT_EQ(t.root, 1u) << "the first handle is 1";

        // The RED class's records come before the plain one's; the plain one's RED records
        // are all zeros.
        t.cls(red)->red_->drop_forced = 7;
        // Room for eight records after a 16-byte offset, though there are only five classes, so
        // the count that comes back is the tree's and not the buffer's.
        std::vector<uint8_t> area(16 + 8 * sizeof(struct cbq_classstats));
        altq_copy_area_set(area.data(), area.size());
        auto gs = rec<cbq_getstats>("cq1");
        gs.nclasses = 8;
        gs.stats = 16;
        ASSERT_EQ(command(cbqioctl, CBQ_GETSTATS, &gs), 0);
        // Root, d1, d2, red and plain. The records follow the order of creation, hence index 3 for
        // red and 4 for plain.
        ASSERT_EQ(gs.nclasses, 5);
        std::vector<struct cbq_classstats> st(5);
        // Copied out rather than cast, since area is a plain byte buffer.
        std::memcpy(st.data(), area.data() + 16, 5 * sizeof st[0]);
        EXPECT_EQ(st[3].handle, red);
        EXPECT_EQ(st[3].qtype, Q_RED);
        EXPECT_EQ(st[3].red[0].drop_forced, 7u);
        EXPECT_EQ(st[4].handle, plain);
        // The 7 planted in the RED class would show here if its record were carried over into the
        // next one.
        struct redstats zero{};
        for (const struct redstats &r : st[4].red)
            EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
        altq_copy_area_set(nullptr, 0);

        // Clearing removes the classes but not the discipline: state() still finds it afterwards,
        // with its root and default pointers reset.
        auto c = rec<altq_ifreq>("cq1");
        ASSERT_EQ(command(cbqioctl, CBQ_CLEAR_HIERARCHY, &c), 0);
        for (struct rm_class *cl : t.state()->cbq_class_tbl)
            EXPECT_EQ(cl, nullptr);
        EXPECT_EQ(t.state()->ifnp.root_, nullptr);
        EXPECT_EQ(t.state()->ifnp.default_, nullptr);
        cbqclose(0, 0, 0, nullptr);
    });
}

// ---- The engine on the harness ----------------------------------------------------------------------------

TEST(AltqCbqEngine, BorrowingLetsAClassUseWhatTheOthersLeave)
{
    // Each setting gets a child stack of its own, so the second run starts with no classes,
    // counters or clock left from the first.
    for (bool borrow : {false, true}) {
        in_fresh_stack([borrow] {
            clock_install();
            vlink l("cq2", kLink);
            two_leaves tr("cq2", 3000000, 7000000, borrow);
            // Only A sends, at the link's full rate, for two seconds.
            uint64_t t0 = clock_now();
            auto a = flow(to_port(1000), "a", kLink, t0, t0 + 2000000000ull);
            auto out = l.run(a, t0 + 2000000000ull);
            // The first half second is left out, so the opening burst allowed by the idle credit
            // does not count. That leaves 1.5 s, the span given to rate_of below.
            auto by = vlink::bytes_by_tag(out, t0 + 500000000ull);
            double got = rate_of(by, "a", 1500000000ull);
            if (borrow)
                EXPECT_GT(got, 0.9 * kLink) << "borrowing from the root, A takes the idle link";
            else
                EXPECT_NEAR(got, 3000000, 300000) << "without borrowing A keeps its own 30 %";
            struct rm_class *ca = tr.t.cls(tr.a);
            if (!borrow) {
                // A is offered 10 Mbit/s and may send 3, so its queue of 60 packets soon
                // overflows.
                EXPECT_GT(ca->stats_.drop_cnt.packets, 0u);
                EXPECT_GT(ca->stats_.delays, 0u) << "the delay action suspended it";
                EXPECT_GT(ca->stats_.over, 0u);
            }
            cbqclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

TEST(AltqCbqEngine, SharesFollowTheClassesRatesWithBothBusy)
{
    struct row {
        int root_flags;
        uint64_t ra, rb;
    } rows[] = {
        {CBQCLF_WRR, 3000000, 7000000},
        {0, 3000000, 7000000},  // PRR: the estimator alone keeps the shares
        {CBQCLF_WRR, 5000000, 5000000},
    };
    for (const row &r : rows) {
        in_fresh_stack([r] {
            clock_install();
            vlink l("cq3", kLink);
            two_leaves tr("cq3", r.ra, r.rb, true, r.root_flags);
            uint64_t t0 = clock_now(), end = t0 + 3000000000ull;
            // Each flow alone would fill the link, so both leaves stay backlogged and the split is
            // the scheduler's doing.
            auto mix = merge({flow(to_port(1000), "a", kLink, t0, end), flow(to_port(2000), "b", kLink, t0, end)});
            auto out = l.run(mix, end);
            auto by = vlink::bytes_by_tag(out, t0 + 500000000ull);
            // For 3 and 7 Mbit/s this is 0.3, and A may get 0.25 to 0.35 of the bytes. The sum of
            // the two rates is checked as well, since a right split on a half-idle link would also
            // be wrong.
            double want = static_cast<double>(r.ra) / static_cast<double>(r.ra + r.rb);
            EXPECT_NEAR(share(by, "a"), want, 0.05) << "WRR " << (r.root_flags & CBQCLF_WRR);
            EXPECT_GT(rate_of(by, "a", 2500000000ull) + rate_of(by, "b", 2500000000ull), 0.95 * kLink);
            cbqclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

// Drains short fixed queues by hand and compares packet ids one by one, where the tests above
// compare only totals.
TEST(AltqCbqEngine, ExactOrderOfPrrAndPriorities)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("cq4", kLink);
        // PRR, equal rates well above what is offered: strict alternation between the two.
        two_leaves tr("cq4", 5000000, 5000000, true, 0);
        // The clock stands still while the eight packets go in, so arrival times play no part in
        // the order.
        for (int i = 0; i < 4; i++) {
            pkt_spec a = to_port(1000), b = to_port(2000);
            a.id = static_cast<uint16_t>(10 + i);
            b.id = static_cast<uint16_t>(20 + i);
            ASSERT_EQ(l.send(a), 0);
            ASSERT_EQ(l.send(b), 0);
        }
        std::vector<uint32_t> order;
        // take() gives null when the queue is empty and also when no class may send. An early stop
        // would leave order shorter than want, so the comparison covers that case too.
        while (struct mbuf *m = l.take()) {
            order.push_back(packet_id(m));
            m_freem(m);
            clock_advance(1000 * 8 * 100);  // one packet time
        }
        // The ring holds (in priority 1) default, A, B; entry at the default (no packets): A
        // first, then the entry moves on each packet.
        std::vector<uint32_t> want = {10, 20, 11, 21, 12, 22, 13, 23};
        EXPECT_EQ(order, want);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
    in_fresh_stack([] {
        clock_install();
        vlink l("cq5", kLink);
        // A at priority 5, B at priority 2: every A packet goes first.
        two_leaves tr("cq5", 5000000, 5000000, true, CBQCLF_WRR, 5, 2);
        // B's packets are queued first on purpose: first come, first served would give 20, 21, 22
        // ahead of A. The larger priority number wins.
        for (int i = 0; i < 3; i++) {
            pkt_spec b = to_port(2000);
            b.id = static_cast<uint16_t>(20 + i);
            ASSERT_EQ(l.send(b), 0);
        }
        for (int i = 0; i < 3; i++) {
            pkt_spec a = to_port(1000);
            a.id = static_cast<uint16_t>(10 + i);
            ASSERT_EQ(l.send(a), 0);
        }
        std::vector<uint32_t> order;
        while (struct mbuf *m = l.take()) {
            order.push_back(packet_id(m));
            m_freem(m);
            clock_advance(800000);
        }
        std::vector<uint32_t> want = {10, 11, 12, 20, 21, 22};
        EXPECT_EQ(order, want);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// A driver may look at the next packet, then fetch it later. The engine must hand over the packet
// it showed, even if time has passed and another class would now be chosen.
TEST(AltqCbqEngine, PollThenRemoveIsTheSamePacket)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("cq6", kLink);
        two_leaves tr("cq6", 3000000, 7000000, true);
        // Fifteen packets for each leaf, taking turns and well under the 60 a queue holds, so none
        // is dropped and the thirty takes below can empty the queue.
        for (int i = 0; i < 30; i++) {
            pkt_spec a = to_port(i % 2 ? 1000 : 2000);
            a.id = static_cast<uint16_t>(i + 1);
            l.send(a);
        }
        for (int i = 0; i < 30; i++) {
            // A polled packet still belongs to the queue; only the one from take() is freed. The
            // pointers are compared before that.
            struct mbuf *p = l.poll();
            ASSERT_NE(p, nullptr);
            clock_advance(5000000);  // limits change meanwhile
            struct mbuf *m = l.take();
            EXPECT_EQ(m, p);
            m_freem(m);
        }
        EXPECT_EQ(l.take(), nullptr);
        // The interface's own count must reach zero along with the class queues, so polling must
        // not have counted a packet twice.
        EXPECT_EQ(l.ifq()->ifq_len, 0);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

TEST(AltqCbqEngine, EfficientModeWhenEveryClassIsOverItsLimit)
{
    for (bool efficient : {false, true}) {
        in_fresh_stack([efficient] {
            clock_install();
            vlink l("cq7", kLink);
            two_leaves tr("cq7", 1000000, 1000000, true, CBQCLF_WRR | (efficient ? CBQCLF_EFFICIENT : 0));
            // Class records are taken by pointer so that the test can change their undertime
            // directly.
            struct rm_class *a = tr.t.cls(tr.a);
            struct rm_class *root = tr.t.state()->ifnp.root_;
            ASSERT_TRUE(l.send(to_port(1000)) == 0);
            // A and its only ancestor both over their limits, a long way off.
            struct timeval now;
            altq_microtime(&now);
            // The amount is in microseconds, so both classes are barred for one more second. The
            // clock does not move before the poll, and A has no other ancestor to borrow from.
            rm_tv_add(&now, 1000000, &a->undertime_);
            rm_tv_add(&now, 1000000, &root->undertime_);
            struct mbuf *p = l.poll();
            if (efficient) {
                EXPECT_NE(p, nullptr) << "the first borrowing candidate still sends";
                EXPECT_EQ(tr.t.state()->ifnp.cutoff_, root->depth_) << "with the cutoff at its lender's depth";
                struct mbuf *m = l.take();
                EXPECT_EQ(m, p);
                m_freem(m);
            } else {
                // The packet is still queued, yet neither poll() nor take() hands it out: an empty
                // answer does not mean an empty queue.
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(tr.t.state()->ifnp.cutoff_, RM_MAXDEPTH);
                EXPECT_EQ(l.take(), nullptr);
            }
            cbqclose(0, 0, 0, nullptr);
            clock_uninstall();
        });
    }
}

TEST(AltqCbqEngine, DelayActionAndRestart)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("cq8", kLink);
        two_leaves tr("cq8", 1000000, 1000000, false);
        struct rm_class *a = tr.t.cls(tr.a);
        // Forty packets fit the queue of 60, so none is dropped and the loop can only end early
        // because A is suspended.
        for (int i = 0; i < 40; i++)
            l.send(to_port(1000));
        int sent = 0;
        // Draining at link speed takes 0.8 ms a packet, while A's 1 Mbit/s earns 8 ms for each. A
        // soon uses up its credit and, having no lender, is put to sleep with its callout set.
        while (struct mbuf *m = l.take()) {
            m_freem(m);
            sent++;
            clock_advance(800000);  // the link's time of a 1000-byte packet
        }
        EXPECT_LT(sent, 40) << "A ran out of its share";
        EXPECT_TRUE(a->sleeping_) << "and sleeps";
        EXPECT_TRUE(callout_pending(&a->callout_));
        EXPECT_EQ(a->stats_.delays, 1u);
        // A restart that finds the class awake does nothing but leave the lock.
        a->sleeping_ = 0;
        rmc_restart(a);
        EXPECT_EQ(a->sleeping_, 0);
        // Put back by hand, or the check below that the class woke would pass without anything
        // having woken it.
        a->sleeping_ = 1;
        // Once its undertime has passed the class is under its limit again.
        clock_advance(2000000000ull);
        struct mbuf *m = l.take();
        EXPECT_NE(m, nullptr);
        EXPECT_FALSE(a->sleeping_);
        m_freem(m);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// Works on the class records without enabling the discipline. Packets are queued on a class
// directly, past the filters and the interface's send queue.
TEST(AltqCbqEngine, QueueLimitsRoundingAndDepths)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("cq9", kLink);
        cbq_tree t("cq9");
        ASSERT_EQ(t.attach(), 0);
        ASSERT_EQ(t.add_root(), 0);
        // Limits 0 and 1 hold one packet: the head goes as soon as the length exceeds it.
        for (uint32_t limit : {0u, 1u}) {
            uint32_t h = 0;
            ASSERT_EQ(t.add(t.root, 1, 1000000, 0, &h, false, limit), 0);
            struct rm_class *cl = t.cls(h);
            struct mbuf *first = make_packet(to_port(1000));
            struct mbuf *second = make_packet(to_port(1000));
            // A return of -1 says a packet was dropped, not which one. With limit 0 it is the one
            // just added; with limit 1 the second call also gives -1, but the first packet goes
            // and the second stays. Dropped packets belong to the queue, so first is not touched
            // again.
            EXPECT_EQ(rmc_queue_packet(cl, first, nullptr), limit == 0 ? -1 : 0);
            EXPECT_EQ(rmc_queue_packet(cl, second, nullptr), -1);
            EXPECT_EQ(qlen(cl->q_), limit == 0 ? 0 : 1);
            EXPECT_EQ(qhead(cl->q_), limit == 0 ? nullptr : second) << "the new packet stays, the oldest went";
            EXPECT_EQ(cl->stats_.drop_cnt.packets, limit == 0 ? 2u : 1u);
            // Empties the class before the next limit is tried.
            rmc_dropall(cl);
        }
        // maxidle x npb below 8 and offtime x npb below 256 round up to 1.
        auto c = rec<cbq_add_class>("cq9");
        // With npb 1, maxidle 7 gives 7 / 8 and offtime 255 gives 255 / 256; both would be cut to
        // 0 without the rounding up.
        c.spec = {1, 1, 30, 7, 0, 255, t.root, 0, 1500, 0};
        ASSERT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &c), 0);
        EXPECT_EQ(t.cls(c.class_handle)->maxidle_, 1);
        EXPECT_EQ(t.cls(c.class_handle)->offtime_, 1);
        // Depth: a parent of one child has depth 1 (its root 2); deleting the child makes it
        // a leaf of depth 0 again, and the root's depth follows.
        uint32_t mid = 0, leaf = 0;
        ASSERT_EQ(t.add(t.root, 1, 1000000, 0, &mid), 0);
        ASSERT_EQ(t.add(mid, 1, 500000, 0, &leaf), 0);
        EXPECT_EQ(t.cls(mid)->depth_, 1);
        EXPECT_EQ(t.cls(t.root)->depth_, 2);
        EXPECT_FALSE(t.cls(mid)->leaf_);
        auto d = rec<altq_handle_req>("cq9");
        d.handle = leaf;
        ASSERT_EQ(command(cbqioctl, CBQ_DEL_CLASS, &d), 0);
        EXPECT_EQ(t.cls(mid)->depth_, 0);
        EXPECT_TRUE(t.cls(mid)->leaf_);
        // The classes added earlier are leaves under the same root, so with mid a leaf again the
        // deepest child has depth 0 and the root has 1.
        EXPECT_EQ(t.cls(t.root)->depth_, 1);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// Pure arithmetic on time values, so it needs neither a child stack nor the test clock.
TEST(AltqCbqEngine, TimeDifferencesAreCappedAtTwoSeconds)
{
    struct row {
        // The fields run as, bs, au, bu: both seconds, then both microseconds. The second row is
        // 11.000100 - 10.900000, which borrows a second and gives 100100. A difference that goes
        // backwards, 9 - 10, gives the cap as well and not a negative number.
        time_t as, bs;
        suseconds_t au, bu;
        int want;
    } rows[] = {
        {10, 10, 500, 100, 400},     {11, 10, 100, 900000, 100100}, {12, 10, 0, 0, 2000000},
        {13, 10, 999999, 0, 2000000}, {9, 10, 0, 0, 2000000},
    };
    for (const row &r : rows) {
        struct timeval a{r.as, r.au}, b{r.bs, r.bu};
        EXPECT_EQ(rm_tv_delta(&a, &b), r.want) << r.as << "." << r.au << " - " << r.bs << "." << r.bu;
    }
    // 900000 + 250000 = 1150000 microseconds, so one second is carried and 150000 remain.
    struct timeval t{5, 900000}, out;
    rm_tv_add(&t, 250000, &out);
    EXPECT_EQ(out.tv_sec, 6);
    EXPECT_EQ(out.tv_usec, 150000);
    // The fast conversion of nanoseconds: about 1/1000 (within 0.5 %).
    for (int64_t ns : {1000000LL, 12345678LL, 800000LL})
        EXPECT_NEAR(static_cast<double>(rm_ns_to_us(ns)), static_cast<double>(ns) / 1000, ns / 1000 * 0.005 + 1);
}

}  // namespace
