// PRIQ and the FIFO queue on the harness: strict order, the device's rules for classes
// (re-creation, moves, deletion of the default or the highest priority), statistics; the FIFO's
// limit and backlog periods.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "altq_harness.h"
#include "sys/altq/altq_priq.h"
#include "sys/mem/mbuf.h"

using namespace altq_test;

namespace {

// Looks the state up by interface name on each call, so a test sees the discipline as it stands
// after the latest command, including after a detach and a new attach.
struct priq_if *state_of(const char *ifname)
{
    return static_cast<struct priq_if *>(altq_lookup(ifname, ALTQT_PRIQ));
}

// Issues PRIQ_ADD_CLASS and checks the result against expect, an errno value with 0 for success.
// The returned handle is what the ioctl left in the request record, so callers that expect an
// error ignore it.
uint32_t add_class(const char *ifname, int pri, int flags, int qlimit = 0, int expect = 0)
{
    auto r = rec<priq_add_class>(ifname);
    r.pri = pri;
    r.flags = flags;
    r.qlimit = qlimit;
    EXPECT_EQ(command(priqioctl, PRIQ_ADD_CLASS, &r), expect) << "priority " << pri;
    return r.class_handle;
}

// ASSERT_EQ needs a function that returns void. A failure returns from this helper only; the
// calling test carries on with its next command.
void attach(const char *ifname, uint32_t bw)
{
    auto r = rec<altq_ifreq_arg>(ifname);
    r.arg = bw;
    ASSERT_EQ(command(priqioctl, PRIQ_IF_ATTACH, &r), 0);
}

TEST(AltqPriq, StrictOrderByPriority)
{
    in_fresh_stack([] {
        vlink l("pq0", 10000000);
        attach("pq0", 10000000);
        uint32_t lo = add_class("pq0", 0, PRCF_DEFAULTCLASS);
        uint32_t hi = add_class("pq0", 15, 0);
        // A handle is normally the priority plus one, so priority 0 gives 1 and priority 15 gives
        // 16. ClassRules shows the exception, when that number is already taken.
        EXPECT_EQ(lo, 1u);
        EXPECT_EQ(hi, 16u);
        auto f = rec<priq_add_filter>("pq0");
        f.class_handle = hi;
        // The mask 0xfc leaves the low two bits of the TOS byte out of the comparison with 0xb8.
        f.filter = filter4("", 32, "", 32, 0, 0, 0, 0xb8, 0xfc);
        ASSERT_EQ(command(priqioctl, PRIQ_ADD_FILTER, &f), 0);
        auto e = rec<altq_ifreq_arg>("pq0");
        ASSERT_EQ(command(priqioctl, PRIQ_ENABLE, &e), 0);
        // All six packets are queued before the first take, so the order they come out in is the
        // scheduler's work and not that of arrival.
        for (int i = 0; i < 6; i++) {
            pkt_spec s;
            s.id = static_cast<uint16_t>(i + 1);
            s.tos = i % 2 ? 0xb8 : 0;  // odd ids are EF
            ASSERT_EQ(l.send(s), 0);
        }
        std::vector<uint32_t> order;
        while (struct mbuf *m = l.take()) {
            order.push_back(packet_id(m));
            m_freem(m);
        }
        // Ids are i + 1, so i = 1, 3, 5 carry TOS 0xb8 and become packets 2, 4, 6 in the priority
        // 15 class. Within one class the packets keep their arrival order.
        std::vector<uint32_t> want = {2, 4, 6, 1, 3, 5};
        EXPECT_EQ(order, want) << "priority 15 before 0";
        priqclose(0, 0, 0, nullptr);
    });
}

TEST(AltqPriq, ClassRules)
{
    in_fresh_stack([] {
        vlink l("pq1", 10000000);
        attach("pq1", 10000000);
        // Priorities run from 0 to 15; the values just outside either end are refused.
        add_class("pq1", 16, 0, 0, EINVAL);
        add_class("pq1", -1, 0, 0, EINVAL);
        uint32_t d = add_class("pq1", 1, PRCF_DEFAULTCLASS);
        uint32_t top = add_class("pq1", 9, 0, 5);
        // PRIQ_ADD_CLASS does not replace a class in an occupied slot; changing one takes
        // PRIQ_MOD_CLASS.
        add_class("pq1", 9, 0, 0, EBUSY);
        auto e = rec<altq_ifreq_arg>("pq1");
        ASSERT_EQ(command(priqioctl, PRIQ_ENABLE, &e), 0);

        // Modifying a class to its own priority re-creates it: its packets go.
        auto f = rec<priq_add_filter>("pq1");
        f.class_handle = top;
        f.filter = filter4("", 32, "", 32, 9000);
        ASSERT_EQ(command(priqioctl, PRIQ_ADD_FILTER, &f), 0);
        pkt_spec s;
        s.dport = 9000;
        for (int i = 0; i < 3; i++)
            l.send(s);
        // The class limit is 5, so all three packets fit, and the drop to 0 below can only come
        // from the modification.
        EXPECT_EQ(l.ifq()->ifq_len, 3);
        auto m = rec<priq_modify_class>("pq1");
        m.class_handle = top;
        m.pri = 9;
        m.qlimit = 7;
        ASSERT_EQ(command(priqioctl, PRIQ_MOD_CLASS, &m), 0);
        EXPECT_EQ(l.ifq()->ifq_len, 0) << "purged by the re-creation";
        EXPECT_EQ(qlimit(state_of("pq1")->pif_classes[9]->cl_q), 7);
        m.pri = 1;
        // The refused move leaves the class usable under its old handle, which the next move
        // relies on.
        EXPECT_EQ(command(priqioctl, PRIQ_MOD_CLASS, &m), EEXIST) << "priority 1 is the default's";

        // A class moved down leaves the highest priority to what is really there.
        m.pri = 4;
        ASSERT_EQ(command(priqioctl, PRIQ_MOD_CLASS, &m), 0);
        EXPECT_EQ(state_of("pq1")->pif_maxpri, 4);
        // A new class at the freed priority gets a handle of its own (the moved one keeps 10).
        uint32_t again = add_class("pq1", 9, 0);
        // The usual handle for priority 9 would be 10, but the class now at priority 4 still holds
        // it.
        EXPECT_NE(again, top);
        // Deleting the highest lowers it to the next occupied slot.
        auto del = rec<priq_delete_class>("pq1");
        del.handle = again;
        ASSERT_EQ(command(priqioctl, PRIQ_DEL_CLASS, &del), 0);
        EXPECT_EQ(state_of("pq1")->pif_maxpri, 4);
        del.handle = top;
        ASSERT_EQ(command(priqioctl, PRIQ_DEL_CLASS, &del), 0);
        EXPECT_EQ(state_of("pq1")->pif_maxpri, 1);
        // The handle was freed by the deletion just above, so a second deletion finds no class.
        EXPECT_EQ(command(priqioctl, PRIQ_DEL_CLASS, &del), EINVAL);

        // Without the default class, unclassified packets are dropped.
        del.handle = d;
        ASSERT_EQ(command(priqioctl, PRIQ_DEL_CLASS, &del), 0);
        EXPECT_EQ(l.send(pkt_spec{}), ENOBUFS);
        // With the last class gone no slot is occupied, and -1 marks that, since 0 is a valid
        // priority.
        EXPECT_EQ(state_of("pq1")->pif_maxpri, -1);

        // Statistics with no classes: highest priority -1, nothing copied.
        std::vector<uint8_t> area(64, 0xee);
        altq_copy_area_set(area.data(), area.size());
        auto st = rec<priq_class_stats>("pq1");
        st.stats = 16;
        ASSERT_EQ(command(priqioctl, PRIQ_GETSTATS, &st), 0);
        EXPECT_EQ(st.maxpri, -1);
        EXPECT_EQ(area[16], 0xee);
        // The area is a local vector, so the harness must let go of it before the vector is
        // destroyed.
        altq_copy_area_set(nullptr, 0);
        priqclose(0, 0, 0, nullptr);
    });
}

TEST(AltqPriq, DropsAndStatistics)
{
    in_fresh_stack([] {
        vlink l("pq2", 10000000);
        attach("pq2", 10000000);
        uint32_t d = add_class("pq2", 3, PRCF_DEFAULTCLASS, 4);
        auto e = rec<altq_ifreq_arg>("pq2");
        ASSERT_EQ(command(priqioctl, PRIQ_ENABLE, &e), 0);
        int refused = 0;
        for (int i = 0; i < 10; i++)
            refused += l.send(pkt_spec{}) == ENOBUFS;
        EXPECT_EQ(refused, 6) << "a drop-tail queue of 4";
        // Draining comes before the statistics because packets count as transmitted, and a backlog
        // period as finished, when they are dequeued.
        while (struct mbuf *m = l.take())
            m_freem(m);
        // Records are written for each slot from 0 up to the highest priority, so a single class
        // at priority 3 still needs room for four.
        std::vector<uint8_t> area(16 + 4 * sizeof(struct priq_classstats));
        altq_copy_area_set(area.data(), area.size());
        auto st = rec<priq_class_stats>("pq2");
        st.stats = 16;
        ASSERT_EQ(command(priqioctl, PRIQ_GETSTATS, &st), 0);
        ASSERT_EQ(st.maxpri, 3);
        struct priq_classstats cs[4];
        std::memcpy(cs, area.data() + 16, sizeof cs);
        EXPECT_EQ(cs[0].class_handle, 0u) << "empty slots give zeroed records";
        EXPECT_EQ(cs[3].class_handle, d);
        EXPECT_EQ(cs[3].xmit_packets, 4u);
        EXPECT_EQ(cs[3].drop_packets, 6u);
        // Six drops of 1000 bytes each, the length of a default pkt_spec packet as counted here.
        EXPECT_EQ(cs[3].drop_bytes, 6000u);
        EXPECT_EQ(cs[3].period, 1u);
        EXPECT_EQ(cs[3].qtype, Q_DROPTAIL);
        altq_copy_area_set(nullptr, 0);
        priqclose(0, 0, 0, nullptr);
    });
}

TEST(AltqPriq, RedAndRioClassesTakeMicrosecondPacketTimes)
{
    in_fresh_stack([] {
        vlink l("pq3", 10000000);
        struct row {
            uint32_t bw;
            int flags;
            int want_us;
        } rows[] = {
            {10000000, PRCF_RED, 1200},   // 1500 bytes at 10 Mbit/s
            {100000000, PRCF_RIO, 120},
            {4000, PRCF_RED, 1000000},   // slow links stay within 32 bits
            {7, PRCF_RIO, 1000000},
        };
        for (const row &r : rows) {
            attach("pq3", r.bw);
            add_class("pq3", 2, r.flags | PRCF_DEFAULTCLASS);
            struct priq_class *cl = state_of("pq3")->pif_classes[2];
            // A class has either a RED or a RIO state, depending on its flags, so a null cl_red
            // means the time is in cl_rio.
            int pkttime = cl->cl_red != nullptr ? cl->cl_red->red_pkttime : cl->cl_rio->rio_pkttime;
            EXPECT_EQ(pkttime, r.want_us) << "bandwidth " << r.bw;
            auto d = rec<altq_ifreq_arg>("pq3");
            // Detaching removes the class too, so the next row can attach with another bandwidth
            // and use priority 2 again.
            ASSERT_EQ(command(priqioctl, PRIQ_IF_DETACH, &d), 0);
        }
        // The RED thresholds are shares of a queue limit the client may set near 2^31.
        attach("pq3", 10000000);
        add_class("pq3", 3, PRCF_RED | PRCF_DEFAULTCLASS, 2000000000);
        // The thresholds are 10% and 30% of the limit. Multiplying 2000000000 by 10 before
        // dividing gives 20000000000, which does not fit in 32 bits.
        EXPECT_EQ(state_of("pq3")->pif_classes[3]->cl_red->red_thmin, 200000000);
        EXPECT_EQ(state_of("pq3")->pif_classes[3]->cl_red->red_thmax, 600000000);
        priqclose(0, 0, 0, nullptr);
    });
}

// ---- The FIFO queue ------------------------------------------------------------------------------------

TEST(AltqFifo, LimitsAndPeriods)
{
    in_fresh_stack([] {
        vlink l("fq0", 10000000);
        auto a = rec<altq_ifreq>("fq0");
        ASSERT_EQ(command(fifoqioctl, FIFOQ_IF_ATTACH, &a), 0);
        ASSERT_EQ(command(fifoqioctl, FIFOQ_ENABLE, &a), 0);
        auto c = rec<fifoq_conf>("fq0");
        c.fifoq_limit = -5;
        ASSERT_EQ(command(fifoqioctl, FIFOQ_CONFIG, &c), 0);
        // The ioctl writes the limit it applied back into the request, so the caller can see the
        // correction.
        EXPECT_EQ(c.fifoq_limit, 0) << "a negative limit is 0";
        EXPECT_EQ(l.send(pkt_spec{}), ENOBUFS) << "limit 0 drops every packet";
        c.fifoq_limit = 3;
        ASSERT_EQ(command(fifoqioctl, FIFOQ_CONFIG, &c), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(l.send(pkt_spec{}), 0);
        EXPECT_EQ(l.send(pkt_spec{}), ENOBUFS);
        c.fifoq_limit = 1;
        ASSERT_EQ(command(fifoqioctl, FIFOQ_CONFIG, &c), 0);
        EXPECT_EQ(l.ifq()->ifq_len, 3) << "packets above a lowered limit stay";
        while (struct mbuf *m = l.take())
            m_freem(m);
        // The queue is empty again, so this packet fits under the limit of 1 and starts a second
        // backlog, which the purge then discards.
        l.send(pkt_spec{});
        ifq_purge(l.ifq());  // a purge is no transition to empty by dequeue
        auto s = rec<fifoq_getstats>("fq0");
        ASSERT_EQ(command(fifoqioctl, FIFOQ_GETSTATS, &s), 0);
        // Only the drain of three packets ended a period. The two drops are the send at limit 0
        // and the fourth send at limit 3; the purged packet counts neither as transmitted nor as
        // dropped.
        EXPECT_EQ(s.period, 1u);
        EXPECT_EQ(s.xmit_packets, 3u);
        EXPECT_EQ(s.drop_packets, 2u);
        EXPECT_EQ(s.q_len, 0);
        EXPECT_EQ(s.q_limit, 1);
        // Changing the configuration needs privilege, while reading the statistics is open to an
        // unprivileged process.
        EXPECT_EQ(command(fifoqioctl, FIFOQ_CONFIG, &c, nobody_proc()), EPERM);
        EXPECT_EQ(command(fifoqioctl, FIFOQ_GETSTATS, &s, nobody_proc()), 0);
        fifoqclose(0, 0, 0, nullptr);
        EXPECT_EQ(l.ifq()->altq_disc, nullptr) << "the last close detaches";
    });
}

}  // namespace
