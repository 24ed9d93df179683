// The per-thread copies: slots other than the stack holder's are simulated by work records of
// their own on the holder's thread (their real owners are idle receive threads that see no
// frame), so that refreshes and removals happen exactly when the test says. Additions wait
// until a slot refreshes; two slots learning one address make one entry; a record deleted
// before some slots ever saw it is freed when the last holder lets go; a slot given back and
// claimed again rebuilds its view; destroying a bridge frees everything.
#include <gtest/gtest.h>

#include "bridge_env.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/pool.h"

using namespace bridge_test;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;

namespace {

const Mac kA = mac(0xa1, 0x06), kB = mac(0xb1, 0x06), kC = mac(0xc1, 0x06);

// A simulated slot owner.
struct sim {
    alignas(64) struct work_thread wt;
    explicit sim(int slot)
    {
        std::memset(&wt, 0, sizeof wt);
        wt.flags = WT_BRIDGE;
        wt.tidx = -1;
        wt.bridge_slot = &bridge_threads[slot];
    }
    struct work_thread *w() { return &wt; }
};

// Serves bridgeintrq here and now, as the stack context does between requests.
void serve_queue()
{
    for (;;) {
        struct mbuf *m;
        {
            ex_section g(&stk_ctl.pkt_ex, nw_thread_istracked());
            m = bridgeintrq.head;
            if (m == nullptr)
                return;
            bridgeintrq.head = m->m_nextpkt;
            if (bridgeintrq.head == nullptr)
                bridgeintrq.tail = nullptr;
            bridgeintrq.len--;
            m->m_nextpkt = nullptr;
        }
        bridge_intr_input(m);
    }
}

bool has_work(struct bridge_softc *sc, struct work_thread *w)
{
    return __atomic_load_n(&bridge_view_of(sc, w)->work, __ATOMIC_ACQUIRE) != 0;
}

TEST(BridgeSlots, CopiesFollowRefreshesAndRemovalsWaitForTheLastHolder)
{
    run({"-t", "4"}, [] {
        in_stack([] {
            ASSERT_EQ(bridge_nslots, 4);
            struct work_thread *holder = nw_thread_istracked();
            ASSERT_TRUE(holder->flags & WT_BRIDGE);
            int own = static_cast<int>(static_cast<struct bridge_slot *>(holder->bridge_slot)->index);
            std::vector<int> others;
            for (int i = 0; i < 4; i++)
                if (i != own)
                    others.push_back(i);
            sim s1(others[0]), s2(others[1]), s3(others[2]);
            uint32_t base_out = bridge_rtnode_pool.pr_nout;

            fake_if *f0 = fake_if_attach("fake0", mac(0x10));
            fake_if *f1 = fake_if_attach("fake1", mac(0x11));
            fake_if *f2 = fake_if_attach("fake2", mac(0x12));
            struct bridge_softc *sc = make_bridge();
            ASSERT_EQ(add(sc, "fake0"), 0);
            ASSERT_EQ(add(sc, "fake1"), 0);

            // Additions: the holder's own view at once, the others on their next refresh.
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f0->ifp(), holder), nullptr);
            EXPECT_EQ(_bridge_lookup_member_if_self(sc, f0->ifp(), s1.w()), nullptr);
            EXPECT_TRUE(has_work(sc, s1.w()));
            _bridge_refresh_private_self(sc, s1.w());
            EXPECT_FALSE(has_work(sc, s1.w()));
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f0->ifp(), s1.w()), nullptr);
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f1->ifp(), s1.w()), nullptr);
            ASSERT_EQ(bridge_rtupdate(sc, kA.data(), f0->ifp(), 0, 0), 0);
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), holder), f0->ifp());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), s1.w()), nullptr);
            bridge_view_fresh(sc, s1.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), s1.w()), f0->ifp());

            // Two slots learn one address before the stack serves them: one entry, behind the
            // interface of the later request.
            uint32_t n = sc->sc_brtcnt;
            int queued = bridgeintrq.len;
            _bridge_rtupdate_self(sc, kB.data(), f0->ifp(), 0, 0, s1.w());
            _bridge_rtupdate_self(sc, kB.data(), f1->ifp(), 0, 0, s2.w());
            EXPECT_EQ(bridgeintrq.len, queued + 2);
            serve_queue();
            EXPECT_EQ(sc->sc_brtcnt, n + 1);
            ASSERT_NE(entry(sc, kB), nullptr);
            EXPECT_EQ(entry(sc, kB)->brt_ifp, f1->ifp());

            // An entry deleted while s1 holds it and s2, s3 never took it: s2 and s3 never
            // see it; it stays allocated until s1 lets go.
            ASSERT_EQ(bridge_rtupdate(sc, kC.data(), f1->ifp(), 0, 0), 0);
            bridge_view_fresh(sc, s1.w());
            uint32_t out_before = bridge_rtnode_pool.pr_nout;
            bridge_rtnode_destroy(sc, entry(sc, kC));
            EXPECT_EQ(bridge_rtnode_pool.pr_nout, out_before) << "freed while a slot still holds it";
            EXPECT_EQ(_bridge_rtlookup_self(sc, kC.data(), s1.w()), f1->ifp()) << "s1 has not let go yet";
            bridge_view_fresh(sc, s2.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kC.data(), s2.w()), nullptr);
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), s2.w()), f0->ifp());
            bridge_view_fresh(sc, s1.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kC.data(), s1.w()), nullptr);
            EXPECT_EQ(bridge_rtnode_pool.pr_nout, out_before - 1) << "the last holder frees it";

            // The same for a member: s1 took fake2, s2 and s3 never did.
            ASSERT_EQ(add(sc, "fake2"), 0);
            bridge_view_fresh(sc, s1.w());
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f2->ifp(), s1.w()), nullptr);
            ASSERT_EQ(del(sc, "fake2"), 0);
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f2->ifp(), s1.w()), nullptr) << "held until s1 refreshes";
            bridge_view_fresh(sc, s1.w());
            bridge_view_fresh(sc, s3.w());
            EXPECT_EQ(_bridge_lookup_member_if_self(sc, f2->ifp(), s1.w()), nullptr);
            EXPECT_EQ(_bridge_lookup_member_if_self(sc, f2->ifp(), s3.w()), nullptr);
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f1->ifp(), s3.w()), nullptr);

            // A slot given back and claimed again rebuilds its whole view on the first refresh.
            void *slot = s1.wt.bridge_slot;
            ASSERT_EQ(bridge_deregister(slot), 0);
            EXPECT_EQ(bridge_deregister(slot), EINVAL) << "not in use any more";
            void *again = nullptr;
            ASSERT_EQ(bridge_register(&again), 0);
            EXPECT_EQ(again, slot) << "the lowest free slot";
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), s1.w()), nullptr) << "the view went back to pending";
            bridge_view_fresh(sc, s1.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kA.data(), s1.w()), f0->ifp());
            EXPECT_EQ(_bridge_rtlookup_self(sc, kB.data(), s1.w()), f1->ifp());
            EXPECT_NE(_bridge_lookup_member_if_self(sc, f0->ifp(), s1.w()), nullptr);

            // Delete everything while s2 and s3 hold records and s1 half of them, then destroy:
            // nothing is left allocated.
            ASSERT_EQ(bridge_rtupdate(sc, kC.data(), f1->ifp(), 0, 0), 0);
            ASSERT_EQ(del(sc, "fake0"), 0);
            destroy_bridge();
            EXPECT_EQ(bridge_rtnode_pool.pr_nout, base_out) << "entries left after destroy";
            for (fake_if *f : {f0, f1, f2})
                fake_if_detach(f);
        });
    });
}

TEST(BridgeSlots, AThreadWithoutASlotLeavesFramesToLocalDelivery)
{
    run({"-t", "2"}, [] {
        in_stack([] {
            fake_if *f0 = fake_if_attach("fake0", mac(0x10));
            fake_if *f1 = fake_if_attach("fake1", mac(0x11));
            struct bridge_softc *sc = make_bridge();
            ASSERT_EQ(add(sc, "fake0"), 0);
            ASSERT_EQ(add(sc, "fake1"), 0);
            struct work_thread *holder = nw_thread_istracked();
            void *slot = holder->bridge_slot;
            holder->flags &= ~WT_BRIDGE;
            Bytes f = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kA, ETHERTYPE_IP);
            f0->inject(f);
            holder->flags |= WT_BRIDGE;
            holder->bridge_slot = slot;
            EXPECT_EQ(f1->take_sent().size(), 0u) << "forwarded without a slot";
            f0->inject(f);
            EXPECT_EQ(f1->take_sent().size(), 1u);
            destroy_bridge();
            fake_if_detach(f0);
            fake_if_detach(f1);
        });
    });
}

// With many slots an entry's links no longer fit a pool page twice: entries come from the
// general allocator, and learning, removal and destruction work the same.
TEST(BridgeSlots, ManySlotsStillLearnAndForget)
{
    run({"-t", "90"}, [] {
        in_stack([] {
            ASSERT_EQ(bridge_nslots, 90);
            fake_if *f0 = fake_if_attach("fake0", mac(0x10));
            fake_if *f1 = fake_if_attach("fake1", mac(0x11));
            struct bridge_softc *sc = make_bridge();
            ASSERT_EQ(add(sc, "fake0"), 0);
            ASSERT_EQ(add(sc, "fake1"), 0);
            sim other(static_cast<struct bridge_slot *>(nw_thread_istracked()->bridge_slot)->index == 0 ? 1 : 0);
            for (uint8_t i = 0; i < 20; i++)
                ASSERT_EQ(bridge_rtupdate(sc, mac(i, 0x0a).data(), i % 2 ? f1->ifp() : f0->ifp(), 0, 0), 0);
            bridge_view_fresh(sc, other.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, mac(3, 0x0a).data(), other.w()), f1->ifp());
            EXPECT_EQ(del(sc, "fake1"), 0);
            EXPECT_EQ(sc->sc_brtcnt, 10u);
            bridge_view_fresh(sc, other.w());
            EXPECT_EQ(_bridge_rtlookup_self(sc, mac(3, 0x0a).data(), other.w()), nullptr);
            EXPECT_EQ(_bridge_rtlookup_self(sc, mac(4, 0x0a).data(), other.w()), f0->ifp());
            destroy_bridge();
            fake_if_detach(f0);
            fake_if_detach(f1);
        });
    });
}

}  // namespace
