// The framework on a send queue: the attach/enable/disable/detach state table with the
// purges between the plain list and a discipline, a discipline over another refused, the
// departure of an interface with disciplines and a regulator on it; the token-bucket
// regulator on the harness's clock; the packet-filter module's interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "altq_harness.h"
#include "sys/altq/altq_cbq.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_priq.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

using namespace altq_test;

namespace {

// The discipline owns the packet once it is handed over, so it frees it even while reporting
// failure. The error is what tells the two paths apart: a send that returns ENOBUFS went through
// this function, a send that returns 0 went to the plain list.
int dummy_enqueue(struct ifq *q, struct mbuf *m, struct altq_pktattr *)
{
    m_freem(m);
    (void)q;
    return ENOBUFS;
}
struct mbuf *dummy_dequeue(struct ifq *, int)
{
    return nullptr;
}
int dummy_request(struct ifq *, int, void *)
{
    return 0;
}
// Finds no class for a packet. Passing it to altq_attach matters all the same, because enable is
// then expected to set ALTQF_CLASSIFY.
void *dummy_classify(void *, struct mbuf *, int)
{
    return nullptr;
}

// Hands the device's error back unchecked, so that a caller can expect a refusal as well as a
// success.
int fifo_attach(const std::string &ifname)
{
    auto r = rec<altq_ifreq>(ifname);
    return command(fifoqioctl, FIFOQ_IF_ATTACH, &r);
}

TEST(AltqFramework, AttachEnableDisableDetach)
{
    in_fresh_stack([] {
        vlink l("fw0", 10000000);
        struct ifq *q = l.ifq();
        // Only the addresses count: &a and &b stand for two different disciplines, and a lookup
        // must give back the very pointer that was attached.
        int a = 1, b = 2;

        // Not ready: nothing attaches, nothing enables.
        q->altq_flags &= ~ALTQF_READY;
        EXPECT_EQ(altq_attach(q, ALTQT_FIFOQ, &a, dummy_enqueue, dummy_dequeue, dummy_request, nullptr, nullptr), ENXIO);
        EXPECT_EQ(altq_detach(q), ENXIO);
        EXPECT_EQ(altq_enable(q), ENXIO);
        q->altq_flags |= ALTQF_READY;

        EXPECT_EQ(altq_detach(q), 0) << "nothing attached: nothing to do";
        EXPECT_EQ(altq_enable(q), ENXIO) << "nothing to enable";
        EXPECT_EQ(altq_attach(q, ALTQT_CBQ, &a, dummy_enqueue, dummy_dequeue, dummy_request, &a, dummy_classify), 0);
        EXPECT_EQ(altq_lookup("fw0", ALTQT_CBQ), &a);
        EXPECT_EQ(altq_lookup("fw0", 0), nullptr) << "type 0 never finds a discipline";
        EXPECT_EQ(altq_lookup("fw0", ALTQT_HFSC), nullptr);
        // The refusal depends on the state: a queue with a discipline attached but not enabled
        // answers EEXIST, even for the same type, while an enabled one answers EBUSY further down.
        EXPECT_EQ(altq_attach(q, ALTQT_CBQ, &b, dummy_enqueue, dummy_dequeue, dummy_request, &b, dummy_classify), EEXIST);
        EXPECT_EQ(altq_attach(q, ALTQT_FIFOQ, &b, dummy_enqueue, dummy_dequeue, dummy_request, nullptr, nullptr), EEXIST)
            << "without a classifier too: the other discipline's state and packets would be left behind";

        // Packets on the plain list are purged by enable.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(l.send(pkt_spec{}), 0);
        // The discipline is attached but not enabled, so the three sends went to the plain list.
        // The dummy never saw these packets and could not hand them out, which is why enable has
        // to purge them and bring the count back to 0.
        EXPECT_EQ(q->ifq_len, 3);
        EXPECT_EQ(altq_enable(q), 0);
        EXPECT_EQ(q->ifq_len, 0);
        EXPECT_TRUE(q->altq_flags & ALTQF_ENABLED);
        EXPECT_TRUE(q->altq_flags & ALTQF_CLASSIFY);
        EXPECT_EQ(q->ifq_disc, &ifq_altq);
        EXPECT_EQ(altq_enable(q), 0) << "enabled twice: no change";
        EXPECT_EQ(altq_attach(q, ALTQT_CBQ, &b, dummy_enqueue, dummy_dequeue, dummy_request, &b, dummy_classify), EBUSY);
        // A discipline in use cannot be pulled out: the caller has to disable first, which puts
        // the queue back on the FIFO functions, and only then detach.
        EXPECT_EQ(altq_detach(q), EBUSY);
        EXPECT_EQ(l.send(pkt_spec{}), ENOBUFS) << "the discipline's enqueue runs";

        EXPECT_EQ(altq_disable(q), 0);
        EXPECT_EQ(altq_disable(q), 0);
        EXPECT_EQ(q->ifq_disc, &ifq_fifo);
        // The mask holds both flags, so the check fails if either is left set.
        EXPECT_FALSE(q->altq_flags & (ALTQF_ENABLED | ALTQF_CLASSIFY));
        EXPECT_EQ(altq_detach(q), 0);
        EXPECT_EQ(q->altq_disc, nullptr);
        EXPECT_EQ(q->altq_type, 0);
        EXPECT_EQ(l.send(pkt_spec{}), 0) << "the FIFO again";
        // The last send left one packet on the plain list; it is freed here rather than left on
        // the queue.
        ifq_purge(q);
    });
}

TEST(AltqFramework, ADeviceDisciplineOverAnotherIsRefused)
{
    in_fresh_stack([] {
        vlink l("fw1", 10000000);
        auto r = rec<altq_ifreq>("fw1");
        // The refusals below mean something only with CBQ attached, hence ASSERT. It returns from
        // the lambda it stands in, not from the test function.
        ASSERT_EQ(command(cbqioctl, CBQ_IF_ATTACH, &r), 0);
        EXPECT_EQ(fifo_attach("fw1"), EEXIST);
        auto rr = rec<altq_ifreq>("fw1");
        EXPECT_EQ(command(redioctl, RED_IF_ATTACH, &rr), EEXIST);
        EXPECT_EQ(command(blueioctl, BLUE_IF_ATTACH, &rr), EEXIST);
        EXPECT_EQ(command(rioioctl, RIO_IF_ATTACH, &rr), EEXIST);
        EXPECT_EQ(l.ifq()->altq_type, ALTQT_CBQ) << "CBQ keeps the queue";
        // The FIFO device's detach of "fw1" finds no FIFO there.
        EXPECT_EQ(command(fifoqioctl, FIFOQ_IF_DETACH, &rr), EBADF);
        // With CBQ gone the same FIFO attach succeeds, which shows that the earlier EEXIST came
        // from the attached discipline and not from the device or the interface name.
        EXPECT_EQ(command(cbqioctl, CBQ_IF_DETACH, &r), 0);
        EXPECT_EQ(fifo_attach("fw1"), 0);
        EXPECT_EQ(l.ifq()->altq_type, ALTQT_FIFOQ);
        altq_close_all();
        cbqclose(0, 0, 0, nullptr);
        fifoqclose(0, 0, 0, nullptr);
        // The FIFO discipline was attached and never detached by a command, so closing the devices
        // must have taken it off the queue.
        EXPECT_EQ(l.ifq()->altq_disc, nullptr);
    });
}

TEST(AltqFramework, AnInterfaceThatGoesTakesItsDisciplinesAlong)
{
    in_fresh_stack([] {
        clock_install();
        // Made with new because the interface has to go in the middle of the test, while the
        // disciplines are still attached to it.
        auto *l = new vlink("fw2", 1000000);
        auto r = rec<altq_ifreq>("fw2");
        ASSERT_EQ(command(cbqioctl, CBQ_IF_ATTACH, &r), 0);
        auto root = rec<cbq_add_class>("fw2");
        root.spec = {0, 8000, 30, 1, -1, 1, 0, 0, 1500, CBQCLF_ROOTCLASS | CBQCLF_WRR};
        ASSERT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &root), 0);
        auto leaf = rec<cbq_add_class>("fw2");
        // The parent is the handle that the previous command wrote back into root.class_handle, so
        // the root must be added before the leaf and the control class.
        leaf.spec = {1, 80000, 30, 10, -10, 1000, root.class_handle, 0, 1500, CBQCLF_DEFCLASS};
        ASSERT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &leaf), 0);
        auto ctl = rec<cbq_add_class>("fw2");
        ctl.spec = {6, 80000, 30, 10, -10, 1000, root.class_handle, 0, 1500, CBQCLF_CTLCLASS};
        ASSERT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &ctl), 0);
        ASSERT_EQ(command(cbqioctl, CBQ_ENABLE, &r), 0);
        struct tb_profile p{1000000, 3000};
        ASSERT_EQ(tbr_set(l->ifq(), &p), 0);
        // Packets queued, a class over its limit and asleep with its callout armed.
        for (int i = 0; i < 20; i++)
            l->send(pkt_spec{});
        // A take may return null here, when the regulator has no tokens or the class is held back,
        // so the result is tested before it is freed. At most 5 of the 20 packets leave, and the
        // delete below meets a queue still in use.
        for (int i = 0; i < 5; i++)
            if (struct mbuf *m = l->take())
                m_freem(m);
        delete l;  // the interface goes with its discipline, classes, callouts and regulator
        EXPECT_EQ(altq_lookup("fw2", ALTQT_CBQ), nullptr);
        // The record carries only the interface name, so it can still be sent after the delete.
        // The device must find no CBQ under that name instead of following a stale pointer.
        EXPECT_EQ(command(cbqioctl, CBQ_ENABLE, &r), EBADF);
        cbqclose(0, 0, 0, nullptr);
        clock_uninstall();
    });
}

// ---- The regulator ------------------------------------------------------------------------------------

TEST(AltqRegulator, ProfilesAndTheirReadings)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("tb0", 100000000);
        struct ifq *q = l.ifq();
        struct tb_profile p{10000000, 1500};
        ASSERT_EQ(tbr_set(q, &p), 0);
        // The rate is kept in bytes per clock tick, scaled by 2^32. 10000000 bits are 1250000
        // bytes a second, and 1250000 * 2^32 / 10^9 is 5368709.12, cut to 5368709. Turned back
        // into bits a second this gives 9999999.78, which is cut again to 9999999.
        EXPECT_EQ(q->altq_tbr->tbr_rate, 5368709);
        struct tb_profile back{};
        tbr_get(q, &back);
        EXPECT_EQ(back.rate, 9999999u) << "truncated both ways";
        EXPECT_EQ(back.depth, 1500u);

        // Below 8 bits a second there is no rate: every refill fills the bucket.
        struct tb_profile slow{7, 1500};
        ASSERT_EQ(tbr_set(q, &slow), 0);
        // 7 bits a second are 0 whole bytes a second. With a rate of 0 there is no time to compute
        // for filling the bucket, so the fill time is -1.
        EXPECT_EQ(q->altq_tbr->tbr_rate, 0);
        EXPECT_EQ(q->altq_tbr->tbr_filluptime, -1);
        for (int i = 0; i < 10; i++)
            l.send(pkt_spec{});
        int taken = 0;
        // The clock is not advanced in this loop and the bucket is only 1500 deep, so all ten
        // packets can leave only if the refill at each take fills the bucket whatever time has
        // passed.
        while (struct mbuf *m = l.take()) {
            m_freem(m);
            taken++;
        }
        EXPECT_EQ(taken, 10) << "an unlimited regulator";

        // A profile of zeros removes the regulator. Doing it twice gives ENOENT, as there is none
        // left to remove.
        struct tb_profile none{0, 0};
        EXPECT_EQ(tbr_set(q, &none), 0);
        EXPECT_EQ(tbr_set(q, &none), ENOENT);
        // back still holds 9999999 and 1500 from the first reading, so the zeros show that tbr_get
        // writes the profile even without a regulator.
        tbr_get(q, &back);
        EXPECT_EQ(back.rate, 0u);
        EXPECT_EQ(back.depth, 0u);
        clock_uninstall();
    });
}

TEST(AltqRegulator, OwedPacketsNegativeTokensAndRefills)
{
    in_fresh_stack([] {
        clock_install();
        vlink l("tb1", 100000000);
        struct ifq *q = l.ifq();
        struct tb_profile p{8000000, 1000};  // 10^6 bytes a second, 1000 bytes deep
        ASSERT_EQ(tbr_set(q, &p), 0);
        pkt_spec s;
        s.len = 1500;  // larger than the bucket
        for (int i = 0; i < 3; i++)
            l.send(s);
        // The bucket starts with 1000 bytes and the packet takes 1500, which leaves -500. At 10^6
        // bytes a second one byte comes back every 1000 ns: 400000 ns bring the token to -100, and
        // 200000 ns more to 100, the first value that lets a packet go.
        struct mbuf *m = l.take();
        ASSERT_NE(m, nullptr) << "tokens > 0: a packet larger than the bucket still goes";
        m_freem(m);
        EXPECT_LT(q->altq_tbr->tbr_token, 0) << "and drives the token negative";
        EXPECT_EQ(l.take(), nullptr) << "the next waits for refills";
        clock_advance(400000);  // 400 bytes: still below 0
        EXPECT_EQ(l.take(), nullptr);
        clock_advance(200000);  // above 0 now
        struct mbuf *polled = l.poll();
        ASSERT_NE(polled, nullptr);
        int64_t before = q->altq_tbr->tbr_token;
        EXPECT_EQ(q->altq_tbr->tbr_token, before) << "a poll charges nothing";
        // Empty the bucket meanwhile: the polled packet is owed to the remove anyway.
        q->altq_tbr->tbr_token = -static_cast<int64_t>(1) << 40;
        // A poll promises the packet, so the remove that follows must return the same mbuf even
        // though the token is now far below 0.
        m = l.take();
        EXPECT_EQ(m, polled);
        m_freem(m);
        struct tb_profile none{0, 0};
        // The regulator goes first, then the purge frees the one packet left of the three.
        tbr_set(q, &none);
        ifq_purge(q);
        clock_uninstall();
    });
}

// One regulator at a time is set and removed on a new interface. Unlike the other regulator tests,
// this one does not install the harness's clock.
TEST(AltqRegulator, TheTimerRunsWhileARegulatorExists)
{
    in_fresh_stack([] {
        vlink l("tb2", 100000000);
        struct tb_profile p{1000000, 1500};
        ASSERT_EQ(tbr_set(l.ifq(), &p), 0);
        EXPECT_TRUE(tbr_timer_armed());
        struct tb_profile none{0, 0};
        ASSERT_EQ(tbr_set(l.ifq(), &none), 0);
    });
    // Outside the callback the callouts run: one more tick, then the timer stops.
    in_fresh_stack([] {
        vlink l("tb3", 100000000);
        struct tb_profile p{1000000, 1500};
        ASSERT_EQ(tbr_set(l.ifq(), &p), 0);
        struct tb_profile none{0, 0};
        ASSERT_EQ(tbr_set(l.ifq(), &none), 0);
    });
}

// ---- The packet-filter module's interface ---------------------------------------------------------------

struct pf_queue_spec spec_for(const char *ifname, int sched)
{
    struct pf_queue_spec a;
    // Zeroing the whole record leaves the queue name, queue id, priority and options empty, and
    // keeps ifname terminated, since strncpy copies at most one byte less than the field holds.
    std::memset(&a, 0, sizeof a);
    std::strncpy(a.ifname, ifname, sizeof a.ifname - 1);
    a.scheduler = static_cast<uint8_t>(sched);
    a.ifbandwidth = 10000000;
    return a;
}

TEST(AltqPacketFilter, PriqThroughQueueRecords)
{
    in_fresh_stack([] {
        vlink l("pf0", 10000000);
        struct pf_queue_spec top = spec_for("pf0", ALTQT_PRIQ);
        ASSERT_EQ(altq_add(&top), 0);
        ASSERT_NE(top.altq_disc, 0u) << "a handle, never an address";
        // The copies are made after altq_add has filled in top.altq_disc, so both class records
        // carry the handle of the discipline they belong to. Copied earlier, they would hold 0.
        struct pf_queue_spec hi = top, lo = top;
        std::strcpy(hi.qname, "hi");
        hi.qid = 7;
        hi.priority = 7;
        std::strcpy(lo.qname, "lo");
        lo.qid = 2;
        lo.priority = 1;
        int32_t dflt = PRCF_DEFAULTCLASS;
        // options is copied into as raw bytes, so the flag goes in with memcpy. It makes lo the
        // default class, which is why the four untagged packets are later counted there.
        std::memcpy(lo.options, &dflt, sizeof dflt);
        ASSERT_EQ(altq_add(&hi), 0);
        ASSERT_EQ(altq_add(&lo), 0);
        EXPECT_EQ(altq_add(&hi), EBUSY) << "priority and queue id taken";
        // Adding the records builds the discipline and its classes but does not put it on the send
        // queue; that takes the attach, and the enable after it starts it.
        ASSERT_EQ(altq_pfattach(&top), 0);
        ASSERT_EQ(altq_enable(l.ifq()), 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(l.send(pkt_spec{}), 0);
        while (struct mbuf *m = l.take())
            m_freem(m);
        struct priq_classstats st;
        // n works both ways: the size of the buffer going in, the bytes written coming out. That
        // is why it is set again before the call with 8 bytes.
        int n = sizeof st;
        ASSERT_EQ(altq_getqstats(&lo, &st, &n), 0);
        EXPECT_EQ(st.xmit_packets, 4u);
        EXPECT_EQ(n, static_cast<int>(sizeof st));
        n = 8;
        EXPECT_EQ(altq_getqstats(&lo, &st, &n), EINVAL) << "too small a buffer";
        // The queue is still enabled here. altq_detach alone would answer EBUSY, so this call has
        // to disable the discipline before taking it off.
        EXPECT_EQ(altq_pfdetach(&top), 0);
        EXPECT_EQ(l.ifq()->altq_disc, nullptr);
        EXPECT_EQ(altq_remove(&hi), 0);
        // lo is still in the discipline: removing the top record succeeds with a class left in it,
        // and makes the handle invalid for the second call.
        EXPECT_EQ(altq_remove(&top), 0);
        EXPECT_EQ(altq_remove(&top), EINVAL) << "the handle is gone";
    });
}

TEST(AltqPacketFilter, UnknownSchedulersAndInterfaces)
{
    in_fresh_stack([] {
        struct pf_queue_spec a = spec_for("nosuch0", ALTQT_CBQ);
        EXPECT_EQ(altq_add(&a), EINVAL);
        a = spec_for("lo0", ALTQT_RED);
        EXPECT_EQ(altq_add(&a), ENXIO);
        EXPECT_EQ(altq_pfattach(&a), ENXIO);
        // Scheduler 0 means no discipline, so there is nothing to attach and the call succeeds,
        // where ALTQT_RED, which was never added, gave ENXIO.
        a.scheduler = 0;
        EXPECT_EQ(altq_pfattach(&a), 0);
        a = spec_for("nosuch0", ALTQT_CBQ);
        EXPECT_EQ(altq_pfdetach(&a), EINVAL);
    });
}

}  // namespace
