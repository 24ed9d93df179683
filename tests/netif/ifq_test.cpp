// The send queue and the start contract: start is entered with the send-queue lock held and
// the caller's deferral raised once, and leaves both exactly once; output bytes are counted
// when queued; a full queue refuses with ENOBUFS and still starts the driver; the no-start
// flag; a deactivated interface; start scheduled into the stack context once per need;
// several receive threads enqueueing while the stack sends; and an interface taken down while
// they enqueue.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "netif_env.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

// A checking start routine: what it saw on entry, and whether the caller got both back.
struct contract {
    int calls = 0;
    int entered_unlocked = 0;       // lock not held on entry
    int entered_without_defer = 0;  // deferral not raised on entry
    int drained = 0;                // packets taken
    int stop_after = -1;            // take at most this many per call (-1: all)
    int32_t depth_at_entry = 0;
};
contract cx;
int32_t base_depth;

bool lock_held(struct ifnet *ifp) { return __atomic_load_n(&ifp->if_snd_ex.mutex.owner, __ATOMIC_RELAXED) != 0; }

void checking_start(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    cx.calls++;
    if (!lock_held(ifp))
        cx.entered_unlocked++;
    cx.depth_at_entry = wtp->intr_defer;
    if (wtp->intr_defer <= base_depth)
        cx.entered_without_defer++;
    int taken = 0;
    while (cx.stop_after < 0 || taken < cx.stop_after) {
        struct mbuf *m = if_snd_dequeue(ifp);
        if (m == nullptr)
            break;
        // Around the packet, as a driver working on hardware does.
        if_snd_leave(ifp, wtp);
        m_freem(m);
        if_snd_enter(ifp, wtp);
        taken++;
        cx.drained++;
    }
    if_snd_leave(ifp, wtp);
}

struct mbuf *packet(int len, bool mcast = false)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = len;
    if (mcast)
        m->m_flags |= M_MCAST;
    return m;
}

TEST(SendQueue, TheStartContract)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            ifp->if_start = checking_start;
            struct work_thread *wtp = wtp_self();
            base_depth = wtp->intr_defer;
            cx = {};
            ifp->if_obytes = ifp->if_omcasts = 0;
            EXPECT_EQ(ifq_enqueue(ifp, packet(100), nullptr), 0);
            EXPECT_EQ(ifq_enqueue(ifp, packet(60, true), nullptr), 0);
            EXPECT_EQ(cx.calls, 2);
            EXPECT_EQ(cx.entered_unlocked, 0);
            EXPECT_EQ(cx.entered_without_defer, 0);
            EXPECT_EQ(cx.depth_at_entry, base_depth + 1) << "raised exactly once by the caller";
            EXPECT_EQ(wtp->intr_defer, base_depth) << "released exactly once";
            EXPECT_FALSE(lock_held(ifp));
            EXPECT_EQ(ifp->if_obytes, 160u);
            EXPECT_EQ(ifp->if_omcasts, 1u);

            // A start that stops early leaves the rest queued; the bytes were counted anyway.
            cx.stop_after = 0;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(ifq_enqueue(ifp, packet(10), nullptr), 0);
            EXPECT_EQ(ifp->if_snd.ifq_len, 3);
            EXPECT_EQ(ifp->if_obytes, 190u);
            EXPECT_EQ(wtp->intr_defer, base_depth);

            // A full queue: ENOBUFS, one drop, start still called (and here drains the queue).
            ifp->if_snd.ifq_maxlen = 3;
            int drops = ifp->if_snd.ifq_drops;
            cx.stop_after = -1;
            int calls = cx.calls;
            EXPECT_EQ(ifq_enqueue(ifp, packet(10), nullptr), ENOBUFS);
            EXPECT_EQ(ifp->if_snd.ifq_drops, drops + 1);
            EXPECT_EQ(cx.calls, calls + 1);
            EXPECT_EQ(ifp->if_snd.ifq_len, 0);
            EXPECT_EQ(ifp->if_obytes, 190u) << "a refused packet is not counted";

            // The no-start flag: queued, lock released, start not called.
            ifp->if_flags2 |= IFF2_NOSTART;
            calls = cx.calls;
            EXPECT_EQ(ifq_enqueue(ifp, packet(10), nullptr), 0);
            EXPECT_EQ(cx.calls, calls);
            EXPECT_FALSE(lock_held(ifp));
            EXPECT_EQ(wtp->intr_defer, base_depth);
            ifp->if_flags2 &= ~IFF2_NOSTART;

            // ifq_enqueue2: no lock, no start; a failure counts a drop and an output error.
            ifp->if_snd.ifq_maxlen = 1;
            calls = cx.calls;
            uint64_t oerrors = ifp->if_oerrors;
            EXPECT_EQ(ifq_enqueue2(ifp, nullptr, packet(10), nullptr), ENOBUFS);
            EXPECT_EQ(ifp->if_oerrors, oerrors + 1);
            EXPECT_EQ(cx.calls, calls);
            ifp->if_snd.ifq_maxlen = 256;
            if_purge_snd(ifp);

            // After if_deactivate every enqueue is refused.
            if_deactivate(ifp);
            EXPECT_EQ(ifq_enqueue(ifp, packet(10), nullptr), ENOBUFS);
            EXPECT_EQ(wtp->intr_defer, base_depth);
            fake_if_detach(fif);
        });
    });
}

// Start routines that need the stack context hand the work over once per need.
std::atomic<int> ctx_starts;
std::atomic<int> checks_outside;
void context_start(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (if_ctxt_check(ifp, nullptr)) {
        checks_outside++;
        if_snd_leave(ifp, wtp);
        return;
    }
    ctx_starts++;
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        if_snd_leave(ifp, wtp);
        m_freem(m);
        if_snd_enter(ifp, wtp);
    }
    if_snd_leave(ifp, wtp);
}

TEST(SendQueue, StartIsHandedToTheStackContextOncePerNeed)
{
    run({"-t", "2"}, [] {
        fake_if *fif = nullptr;
        korvan_test::fake_source *src = nullptr;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            fif->ifp()->if_start = context_start;
            // Receive work that sends three packets, as a bridge or fast-forward path does.
            src = korvan_test::fake_if_add_source(fif, Bytes{}, 0);
            src->work = [](fake_if *f) {
                for (int i = 0; i < 3; i++)
                    ifq_enqueue(f->ifp(), packet(10), nullptr);
            };
            // In the stack context the check answers 0 and start goes on itself.
            EXPECT_EQ(ifq_enqueue(fif->ifp(), packet(10), nullptr), 0);
            EXPECT_EQ(ctx_starts.load(), 1);
        });
        in_stack([&] {
            // As receive work would (not counted as the stack context): three checks while
            // packets wait, one callback on its way.
            struct work_thread *wtp = wtp_self();
            wtp->intr_ready = 0;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(ifq_enqueue(fif->ifp(), packet(10), nullptr), 0);
            wtp->intr_ready = 1;
            EXPECT_EQ(checks_outside.load(), 3);
            EXPECT_EQ(fif->ifp()->if_snd.ifq_len, 3);
        });
        EXPECT_TRUE(eventually([&] {
            int len = -1;
            in_stack([&] { len = fif->ifp()->if_snd.ifq_len; });
            return len == 0;
        }));
        EXPECT_EQ(ctx_starts.load(), 2) << "one callback drained what three checks left";
        // From a real receive thread: whatever the timing, nothing stays queued.
        src->kick();
        EXPECT_TRUE(eventually([&] {
            int len = -1;
            in_stack([&] { len = fif->ifp()->if_snd.ifq_len; });
            return len == 0 && __atomic_load_n(&src->runs, __ATOMIC_RELAXED) == 1;
        }));
        EXPECT_GE(ctx_starts.load(), 3);
        in_stack([&] {
            korvan_test::fake_if_remove_source(src);
            unsigned idx = fif->ifp()->if_index;
            fake_if_detach(fif);
            // A callback for an index whose interface went starts nothing.
            ASSERT_EQ(if_byindex(idx), nullptr);
            int starts = ctx_starts.load();
            if_start_cb(reinterpret_cast<void *>(static_cast<uintptr_t>(idx)));
            EXPECT_EQ(ctx_starts.load(), starts);
        });
    });
}

// Several receive threads enqueue on one interface while the stack context sends on it too.
TEST(SendQueue, ConcurrentSendersKeepTheQueueWhole)
{
    run({"-t", "4"}, [] {
        fake_if *fif = nullptr;
        korvan_test::fake_source *src[3] = {};
        constexpr int kPerRun = 50;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            fif->ifp()->if_snd.ifq_maxlen = 100000;
            for (auto &s : src) {
                s = korvan_test::fake_if_add_source(fif, Bytes{}, 0);
                s->work = [](fake_if *f) {
                    for (int i = 0; i < kPerRun; i++) {
                        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
                        if (m == nullptr)
                            continue;
                        m->m_len = m->m_pkthdr.len = 64;
                        std::memset(mtod(m, void *), 0, 64);
                        ifq_enqueue(f->ifp(), m, nullptr);
                    }
                };
            }
        });
        constexpr int kRounds = 40;
        for (int r = 0; r < kRounds; r++) {
            for (auto *s : src)
                s->kick();
            in_stack([&] {
                for (int i = 0; i < 10; i++) {
                    struct mbuf *m = packet(64);
                    std::memset(mtod(m, void *), 0, 64);
                    ifq_enqueue(fif->ifp(), m, nullptr);
                }
            });
        }
        // Kicks that found their entry already queued add no run: wait until the runs stop
        // and everything they queued was sent.
        auto runs = [&] {
            uint64_t n = 0;
            for (auto *s : src)
                n += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
            return n;
        };
        uint64_t want = 0;
        EXPECT_TRUE(eventually([&] {
            uint64_t before = runs();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            want = runs() * kPerRun + kRounds * 10;
            return runs() == before && fif->sent_count() == want;
        }));
        in_stack([&] {
            struct ifnet *ifp = fif->ifp();
            EXPECT_EQ(ifp->if_snd.ifq_len, 0);
            EXPECT_EQ(ifp->if_opackets, want);
            EXPECT_EQ(ifp->if_obytes, want * 64);
            EXPECT_EQ(ifp->if_snd.ifq_drops, 0);
            for (auto *s : src)
                korvan_test::fake_if_remove_source(s);
            fake_if_detach(fif);
        });
    });
}

// Receive threads keep queueing (as bridged and fast-forwarded frames do) while the stack
// context takes the interface down and up again: the flush of every down meets the senders.
std::atomic<uint64_t> taken_by_queue;
TEST(SendQueue, GoingDownUnderTrafficKeepsTheQueueWhole)
{
    run({"-t", "4"}, [] {
        fake_if *fif = nullptr;
        korvan_test::fake_source *src[3] = {};
        constexpr int kPerRun = 200;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            // Nothing drains the queue but the flush of if_down, so packets are there to flush.
            ifp->if_flags2 |= IFF2_NOSTART;
            ifp->if_snd.ifq_maxlen = 1000000;
            if_up(ifp);
            for (auto &s : src) {
                s = korvan_test::fake_if_add_source(fif, Bytes{}, 0);
                s->work = [](fake_if *f) {
                    for (int i = 0; i < kPerRun; i++)
                        if (struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA)) {
                            m->m_len = m->m_pkthdr.len = 64;
                            if (ifq_enqueue(f->ifp(), m, nullptr) == 0)
                                taken_by_queue++;
                        }
                };
            }
        });
        auto runs = [&] {
            uint64_t n = 0;
            for (auto *s : src)
                n += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
            return n;
        };
        constexpr int kRounds = 200;
        for (int r = 0; r < kRounds; r++) {
            for (auto *s : src)
                s->kick();
            in_stack([&] {
                if_down(fif->ifp());
                if_up(fif->ifp());
            });
        }
        EXPECT_TRUE(eventually([&] {
            uint64_t before = runs();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return runs() == before;
        }));
        in_stack([&] {
            struct ifnet *ifp = fif->ifp();
            // The list and its length still agree: every packet left is reachable once.
            int32_t len = ifp->if_snd.ifq_len;
            int32_t walked = 0;
            {
                ex_section guard(&ifp->if_snd_ex, wtp_self());
                while (struct mbuf *m = if_snd_dequeue(ifp)) {
                    walked++;
                    m_freem(m);
                }
                EXPECT_EQ(ifp->if_snd.ifq_len, 0);
            }
            EXPECT_EQ(walked, len);
            // Every frame the queue took was counted (with those the stack sends itself when the
            // interface comes up, IPv6's among them).
            EXPECT_GT(taken_by_queue.load(), 0u);
            EXPECT_GE(ifp->if_obytes, taken_by_queue.load() * 64);
            for (auto *s : src)
                korvan_test::fake_if_remove_source(s);
            fake_if_detach(fif);
        });
    });
}

}  // namespace
