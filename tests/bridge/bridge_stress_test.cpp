// The per-thread copies under traffic: four receive threads forward frames between fake
// members (broadcasts, learned and unknown unicast from many sources) while the stack context
// adds and deletes members, flushes, changes the table size and adds and removes static
// entries. Run under ThreadSanitizer and AddressSanitizer: no race, no use after free, and the
// bridge still forwards correctly afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge_env.h"

using namespace bridge_test;
using korvan_test::fake_if_add_source;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using korvan_test::fake_if_remove_source;
using korvan_test::fake_source;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

TEST(BridgeStress, MembersComeAndGoWhileFourThreadsForward)
{
    run({"-t", "4"}, [] {
        constexpr int kMembers = 4;
        fake_if *f[kMembers];
        std::vector<fake_source *> sources;
        struct bridge_softc *sc = nullptr;
        in_stack([&] {
            for (int i = 0; i < kMembers; i++)
                f[i] = fake_if_attach("fake" + std::to_string(i), mac(static_cast<uint8_t>(0x10 + i)));
            sc = make_bridge();
            for (int i = 0; i < kMembers; i++)
                EXPECT_EQ(add(sc, "fake" + std::to_string(i)), 0);
            // Each member is served by one receive work, as a driver's card is, and hears a
            // station broadcasting, that station sending to the next member's station, and a
            // source that changes with every frame.
            for (int i = 0; i < kMembers; i++) {
                // Promiscuous already (another user), so that joining and leaving the bridge
                // only counts: the flag word the receive side reads stays as it is.
                EXPECT_EQ(ifpromisc(f[i]->ifp(), 1), 0);
                Bytes hello = frame(kBcast, mac(static_cast<uint8_t>(0x40 + i), 0x06), ETHERTYPE_ARP);
                Bytes to_next = frame(mac(static_cast<uint8_t>(0x40 + (i + 1) % kMembers), 0x06),
                                      mac(static_cast<uint8_t>(0x40 + i), 0x06), ETHERTYPE_IP);
                fake_source *src = fake_if_add_source(f[i], hello, 1);
                src->work = [i, hello, to_next](fake_if *fif) {
                    static thread_local uint32_t k = 0;
                    for (int n = 0; n < 4; n++) {
                        fif->inject(hello);
                        fif->inject(to_next);
                        Mac roam = mac(static_cast<uint8_t>(k++ & 0xff), static_cast<uint8_t>(0x0a + 2 * i));
                        fif->inject(frame(kBcast, roam, ETHERTYPE_IP));
                    }
                };
                sources.push_back(src);
            }
        });
        std::atomic<bool> stop{false};
        std::thread kicker([&] {
            while (!stop.load()) {
                for (fake_source *s : sources)
                    s->kick();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int round = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            in_stack([&] {
                std::string victim = "fake" + std::to_string(round % kMembers);
                EXPECT_EQ(del(sc, victim), 0);
                if (round % 3 == 0)
                    bridge_rtflush(sc, 0);
                EXPECT_EQ(param(sc, BRCMD_SCACHE, round % 2 ? 5 : 100), 0);
                Mac st = mac(static_cast<uint8_t>(round), 0x0e);
                int err = static_addr(sc, "fake" + std::to_string((round + 1) % kMembers), st);
                EXPECT_TRUE(err == 0 || err == ENOSPC) << err;
                if (err == 0) {
                    struct bridge_addr_req a = {};
                    std::memcpy(a.ifba_dst, st.data(), 6);
                    EXPECT_EQ(ctl(sc, BRCMD_DADDR, &a, false), 0);
                }
                EXPECT_EQ(add(sc, victim), 0);
            });
            round++;
            for (fake_if *x : f)
                x->take_sent();
        }
        stop = true;
        kicker.join();
        uint64_t runs = 0;
        for (fake_source *s : sources)
            runs += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
        EXPECT_GT(runs, 0u);
        EXPECT_GT(round, 10);
        in_stack([&] {
            EXPECT_LE(sc->sc_brtcnt, sc->sc_brtmax);
            EXPECT_EQ(param(sc, BRCMD_SCACHE, 100), 0);
            for (fake_source *s : sources)
                fake_if_remove_source(s);
            for (fake_if *x : f)
                ifpromisc(x->ifp(), 0);
        });
        // Afterwards: a broadcast from fake0 reaches every other member once.
        Bytes probe = frame(kBcast, mac(0x77, 0x06), 0x88b5);
        for (int i = 0; i < kMembers; i++)
            f[i]->take_sent();
        in_stack([&] { f[0]->inject(probe); });
        for (int i = 1; i < kMembers; i++) {
            int seen = 0;
            for (const Bytes &s : f[i]->take_sent())
                seen += s == probe;
            EXPECT_EQ(seen, 1) << "fake" << i;
        }
        in_stack([&] {
            destroy_bridge();
            for (fake_if *x : f)
                fake_if_detach(x);
        });
    });
}

}  // namespace
