// The stack's tap interface under traffic from receive threads: its start routine runs in
// whatever thread sends and marks the interface busy, while the stack context changes the
// flags word for the administrator; no change of either may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netif_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_tap.h"

using namespace netif_test;
using korvan_test::fake_if;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

struct ifnet *tap_ifp;
std::atomic<uint64_t> sends;

// Receive work that sends a burst to the tap (a full queue refuses the frames and still
// starts the tap).
void send_burst(fake_if *)
{
    for (int i = 0; i < 2000; i++)
        if (struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA)) {
            m->m_len = m->m_pkthdr.len = 60;
            ifq_enqueue(tap_ifp, m, nullptr);
            sends.fetch_add(1, std::memory_order_relaxed);
        }
}

TEST(TapFlags, StartUnderTrafficLosesNoFlagChange)
{
    run({"-t", "4"}, [] {
        fake_if *fif = nullptr;
        korvan_test::fake_source *src[2] = {};
        in_stack([&] {
            ASSERT_EQ(if_clone_create("tap3"), 0);
            tap_ifp = ifunit("tap3");
            ASSERT_NE(tap_ifp, nullptr);
            auto *sc = static_cast<struct tap_softc *>(tap_ifp->if_softc);
            // As a client's open does: frames now wait for a reader instead of being dropped.
            __atomic_fetch_or(&sc->sc_flags, TAP_INUSE, __ATOMIC_RELAXED);
            if_flags_set(tap_ifp, IFF_UP | IFF_RUNNING);
            fif = korvan_test::fake_if_attach("fake0", kOurMac);
            for (auto &s : src) {
                s = korvan_test::fake_if_add_source(fif, Bytes{}, 0);
                s->work = send_burst;
            }
        });
        // Two receive threads keep sending while the stack context changes the flags.
        std::atomic<bool> sending{true};
        std::thread kicker([&] {
            while (sending.load())
                for (auto *s : src)
                    s->kick();
        });
        ASSERT_TRUE(eventually([] { return sends.load() > 0; }));
        int lost = 0;
        in_stack([&] {
            for (int i = 0; i < 1000000; i++) {
                if_flags_set(tap_ifp, IFF_LINK0);
                if (!(if_flags_get(tap_ifp) & IFF_LINK0))
                    lost++;
                if_flags_clear(tap_ifp, IFF_LINK0);
                if (if_flags_get(tap_ifp) & IFF_LINK0)
                    lost++;
            }
        });
        sending = false;
        kicker.join();
        EXPECT_EQ(lost, 0) << "flag changes undone by the tap's start (" << sends.load() << " frames sent)";
        in_stack([&] {
            EXPECT_TRUE(if_flags_get(tap_ifp) & IFF_OACTIVE) << "frames wait for a reader";
            for (auto *s : src)
                korvan_test::fake_if_remove_source(s);
            korvan_test::fake_if_detach(fif);
            auto *sc = static_cast<struct tap_softc *>(tap_ifp->if_softc);
            __atomic_fetch_and(&sc->sc_flags, ~TAP_INUSE, __ATOMIC_RELAXED);
            EXPECT_EQ(if_clone_destroy("tap3"), 0);
        });
    });
}

}  // namespace
