// The stack core running: receive threads handing the stack context between them, interrupt
// entries from driver threads, packets on input queues, callbacks in stack context,
// quiescing, the single-thread entry, out-of-band threads and the single-thread loop. Each
// scenario runs the real start path in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core_env.h"
#include "log_capture.h"
#include "plat/kernel.h"
#include "marker.h"
#include "stack_child.h"
#include "sys/kern/clock.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/intrq.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/oob.h"
#include "sys/init/startup.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/sysctl/sysctl_kern.h"
#include "sys/kern/thread.h"
#include "sys/kern/blockop.h"
#include "sys/kern/hooks.h"
#include "sys/kern/proc.h"
#include <sys/syscall.h>

#pragma weak clock_intr_destroy

using stack_test::count_threads;
using stack_test::eventually;
using stack_test::in_stack;
using stack_test::run_stack;

namespace {

// The stack-context flags, read under their lock.
struct ctx_flags {
    int held, recv_waiting, msg_pending;
};
ctx_flags flags_now()
{
    ex_lock(&stk_ctl.stk_ex);
    ctx_flags f{stk_ctl.stack_held, stk_ctl.recv_waiting, stk_ctl.msg_pending};
    ex_unlock(&stk_ctl.stk_ex);
    return f;
}

void no_timer()
{
    in_stack([] {
        if (clock_intr_destroy)
            clock_intr_destroy(&stk_ctl);
    });
}

// An interrupt entry whose receive work is a function of the test.
struct entry {
    struct ient ient{};
    std::function<void(struct work_thread *)> work;
    std::atomic<int> runs{0};
    std::atomic<struct work_thread *> last{nullptr};
    std::atomic<int> enables{0};  // the source may raise its interrupt again
    entry()
    {
        ient.process = [](void *arg, struct work_thread *wtp) {
            auto *e = static_cast<entry *>(arg);
            e->last = wtp;
            if (e->work)
                e->work(wtp);
            e->runs++;
            return 1;
        };
        ient.enable = [](void *arg) {
            auto *e = static_cast<entry *>(arg);
            e->enables++;
            e->enables.notify_all();
            return 0;
        };
        ient.arg = this;
    }
};

int register_entry(entry &e, uint32_t flags, struct plat_event **evp = nullptr, int prio = -1)
{
    int err = -1;
    in_stack([&] { err = interrupt_entry_init(&e.ient, flags, evp, prio); });
    return err;
}

int remove_entry(entry &e, struct plat_event *ev = nullptr)
{
    int err = -1;
    in_stack([&] { err = interrupt_entry_remove(&e.ient, ev); });
    return err;
}

// Packets here are bare records: nothing frees them but their handler.
struct mbuf *new_pkt()
{
    auto *m = new struct mbuf;
    *m = {};
    return m;
}

// Checks that code runs only in the stack context and never in two threads at once.
std::atomic<int> inside{0};
std::atomic<int> violations{0};
void stack_section()
{
    if (inside.fetch_add(1) != 0 || !stk_context_held_by_me())
        violations++;
    inside.fetch_sub(1);
}

// Runs a scenario in a child; its failures are reported there and make it exit 1.
void run(const std::vector<std::string> &args, const std::function<void()> &scenario, int timeout_s = 120)
{
    int status = run_stack(args, scenario, timeout_s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

TEST(Stack, ThreadsOfTheStack)
{
    run({"-t", "3"}, [] {
        EXPECT_EQ(count_threads("korvan#0x"), 3);
        std::ifstream comm("/proc/self/task/" + std::to_string(getpid()) + "/comm");
        std::string main_name;
        std::getline(comm, main_name);
        EXPECT_EQ(main_name, "korvan main");
        EXPECT_EQ(stk_ctl.ncore, 3);
        EXPECT_EQ(stk_ctl.ncore_target, 3);
        EXPECT_EQ(ex_multithread(), 1);
        cleanup();
        EXPECT_EQ(stk_ctl.ntracked, 0);
        EXPECT_EQ(count_threads("korvan#0x"), 0) << "all joined";
    });
}

// A callback that never finishes holds the stack context: the child reports it and ends with
// status 1 (the waiting frames stay alive until the end, so the late callback cannot run on
// freed memory and abort instead).
// A test may run several stacks one after the other, a row of a table each: every call runs
// its own arguments and scenario in a child of its own, not the first call's again.
TEST(Stack, EachRunOfATestRunsItsOwnScenario)
{
    const char *root = std::getenv("KORVAN_TEST_ROOT");
    std::string base = std::string(root != nullptr ? root : "/tmp") + "/stack-rows-" +
                       std::to_string(stack_test::test_pid()) + "-";
    const int threads[] = {1, 2, 3};
    for (int t : threads) {
        SCOPED_TRACE("receive threads " + std::to_string(t));
        std::string seen = base + std::to_string(t);
        run({"-t", std::to_string(t)}, [&] {
            EXPECT_EQ(stk_ctl.ncore_target, t);
            std::ofstream(seen) << stk_ctl.ncore_target << "\n";
        });
    }
    for (int t : threads) {
        std::ifstream in(base + std::to_string(t));
        int got = 0;
        EXPECT_TRUE(in >> got) << "the row with " << t << " receive threads never ran";
        EXPECT_EQ(got, t);
        std::remove((base + std::to_string(t)).c_str());
    }
}

TEST(Stack, StuckCallbackFailsTheChildCleanly)
{
    int status = run_stack({}, [] {
        static std::mutex m;
        static std::condition_variable cv;
        in_stack([] {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [] { return false; });
        }, 2);
        ADD_FAILURE() << "in_stack returned after a stuck callback";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status 0x" << std::hex << status;
}

TEST(Stack, ReceiveThreadsGrowWithInterruptSources)
{
    run({}, [] {
        EXPECT_EQ(stk_ctl.ncore, 1) << "without -t one receive thread starts";
        entry a, b;
        ASSERT_EQ(register_entry(a, 0), 0);
        EXPECT_EQ(stk_ctl.ncore, 2);
        ASSERT_EQ(register_entry(b, 0), 0);
        EXPECT_EQ(stk_ctl.ncore, 3);
        EXPECT_EQ(count_threads("korvan#0x"), 3);
        EXPECT_EQ(remove_entry(a), 0);
        EXPECT_EQ(remove_entry(b), 0);
    });
}

// A receiver blocked on the stack channel receives a callback while another thread holds the
// stack context: the holder runs it before it gives the context up.
TEST(Stack, PendingMessageIsProcessedByTheHolder)
{
    run({"-t", "4"}, [] {
        no_timer();
        static struct intrq q;
        static std::mutex m;
        static std::condition_variable cv;
        static bool in_handler = false, release = false;
        static uint64_t handler_gen;
        static struct work_thread *handler_wtp;
        intrq_init(&q, [](struct mbuf *pkt) {
            delete pkt;
            std::unique_lock<std::mutex> l(m);
            handler_gen = stk_context_generation();
            handler_wtp = nw_thread_istracked();
            in_handler = true;
            cv.notify_all();
            cv.wait(l, [] { return release; });
        }, 64);
        entry first, e;
        // The entry's work queues a packet without waking the stack: the thread that ran it
        // finds the context free and takes it.
        e.work = [](struct work_thread *wtp) {
            nw_ex_enter(&stk_ctl.pkt_ex, wtp);
            intrq_append_locked(&q, new_pkt());
            ex_unlock(&stk_ctl.pkt_ex);
            nw_defer_leave(wtp);
        };
        ASSERT_EQ(register_entry(first, 0), 0);
        ASSERT_EQ(register_entry(e, 0), 0);
        ASSERT_NE(e.ient.qidx, 0) << "served by a thread waiting for interrupt pulses";
        ASSERT_TRUE(eventually([] {
            ctx_flags f = flags_now();
            return !f.held && f.recv_waiting;
        })) << "a receiver and no holder";

        std::thread driver([&e] { interrupt_queue_deliver(korvan_selfp, &e.ient); });
        driver.join();
        {
            std::unique_lock<std::mutex> l(m);
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [] { return in_handler; }));
        }
        EXPECT_TRUE(flags_now().recv_waiting) << "the receiver still waits on the stack channel";

        static std::atomic<uint64_t> cb_gen{0};
        static std::atomic<struct work_thread *> cb_wtp{nullptr};
        static struct stk_request req{[](void *) {
                                          cb_wtp = nw_thread_istracked();
                                          cb_gen = stk_context_generation();
                                      },
                                      nullptr};
        ASSERT_EQ(stk_context_callback(&req), 0);
        EXPECT_TRUE(eventually([] { return flags_now().msg_pending == 1; })) << "left pending for the holder";
        {
            std::lock_guard<std::mutex> g(m);
            release = true;
            cv.notify_all();
        }
        ASSERT_TRUE(eventually([] { return cb_gen.load() != 0; }));
        EXPECT_EQ(cb_wtp.load(), handler_wtp) << "the holder ran it";
        EXPECT_EQ(cb_gen.load(), handler_gen) << "in the same holding, before it gave the context up";
        remove_entry(first);
        remove_entry(e);
    });
}

// Callbacks from several threads, interrupt entries from driver threads and packets on input
// queues: whatever is stack work runs in the holder, one thread at a time.
TEST(Stack, OneHolderAtATimeUnderLoad)
{
    run({"-t", "6"}, [] {
        constexpr int kSenders = 4, kCallbacks = 3000, kDrivers = 3, kRounds = 3000;
        static struct intrq q1, q2;
        static std::atomic<long> handled{0};
        auto handler = [](struct mbuf *pkt) {
            stack_section();
            handled++;
            delete pkt;
        };
        intrq_init(&q1, handler, 1 << 20);
        intrq_init(&q2, handler, 1 << 20);
        static std::atomic<long> queued{0};
        std::vector<std::unique_ptr<entry>> entries;
        for (int i = 0; i < 5; i++) {
            entries.push_back(std::make_unique<entry>());
            entries.back()->work = [i](struct work_thread *wtp) {
                if (intrq_enqueue(i % 2 ? &q1 : &q2, new_pkt(), wtp) == 0)
                    queued++;
            };
            ASSERT_EQ(register_entry(*entries.back(), 0), 0);
        }
        static std::atomic<long> callbacks{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < kSenders; s++)
            threads.emplace_back([] {
                std::vector<struct stk_request> reqs(kCallbacks);
                for (auto &r : reqs) {
                    r.func = [](void *) {
                        stack_section();
                        callbacks++;
                    };
                    r.arg = nullptr;
                    ASSERT_EQ(stk_context_callback(&r), 0);
                }
                // The records live until their callbacks ran.
                eventually([] { return callbacks.load() >= kSenders * kCallbacks; }, 120);
            });
        for (int d = 0; d < kDrivers; d++)
            threads.emplace_back([&entries, d] {
                for (int r = 0; r < kRounds; r++)
                    interrupt_queue_deliver(korvan_selfp, &entries[(r + d) % entries.size()]->ient);
            });
        for (auto &t : threads)
            t.join();
        EXPECT_TRUE(eventually([] { return handled.load() == queued.load(); }, 60))
            << handled.load() << " of " << queued.load();
        EXPECT_EQ(callbacks.load(), kSenders * kCallbacks);
        EXPECT_EQ(violations.load(), 0);
        long runs = 0, hits = 0;
        for (auto &e : entries) {
            runs += e->runs;
            hits += e->ient.hits;
        }
        EXPECT_TRUE(eventually([&] {
            long r = 0;
            for (auto &e : entries)
                r += e->runs;
            return r + hits == kDrivers * kRounds;
        })) << "every queueing either ran or was a hit";
        for (auto &e : entries)
            remove_entry(*e);
    });
}

// Quiesce and resume over and over while receive threads are in every state: waiting for
// interrupt pulses, draining queues, receiving on the stack channel, holding.
TEST(Stack, QuiesceCyclesWithTrafficFlowing)
{
    run({"-t", "4"}, [] {
        std::vector<std::unique_ptr<entry>> entries;
        for (int i = 0; i < 4; i++) {
            entries.push_back(std::make_unique<entry>());
            ASSERT_EQ(register_entry(*entries.back(), 0), 0);
        }
        entry oob;
        ASSERT_EQ(register_entry(oob, IENT_OOB_LOW), 0);
        // Each source raises its interrupt again once the stack re-enabled the entry, as a
        // device does: traffic flows as fast as the stack serves it, and no source spins (at
        // the stack's priority a spinning source would keep receive threads off a processor).
        std::atomic<bool> stop{false};
        std::vector<entry *> sourced;
        for (auto &e : entries)
            sourced.push_back(e.get());
        sourced.push_back(&oob);
        std::vector<std::thread> drivers;
        for (entry *e : sourced)
            drivers.emplace_back([&stop, e] {
                while (!stop.load()) {
                    int enabled = e->enables.load();
                    interrupt_queue_deliver(korvan_selfp, &e->ient);
                    e->enables.wait(enabled);
                }
            });
        // Callbacks in batches, each sent once the batch before it ran.
        std::thread sender([&] {
            std::vector<struct stk_request> reqs(64);
            static std::atomic<int> ran{0};
            while (!stop.load()) {
                int target = ran.load();
                for (auto &r : reqs) {
                    r.func = [](void *) {
                        ran++;
                        ran.notify_all();
                    };
                    if (stk_context_callback(&r) == 0)
                        target++;
                }
                for (int now = ran.load(); now < target; now = ran.load())
                    ran.wait(now);
            }
        });
        int bad = 0;
        in_stack([&bad] {
            for (int cycle = 0; cycle < 10000; cycle++) {
                quiesce_all();
                if (quiesce_parked_count() != stk_ctl.ntracked - 1)
                    bad++;
                unquiesce_all();
            }
        });
        EXPECT_EQ(bad, 0) << "every other thread parked each time";
        stop = true;
        for (auto &t : drivers)
            t.join();
        sender.join();
        for (auto &e : entries)
            remove_entry(*e);
        remove_entry(oob);
    }, 240);
}

// A single-thread entry makes the other receive threads end; an entry queued on a queue whose
// thread went away moves to the holder; removing the entry brings threads back.
TEST(Stack, SingleThreadEntryAndDeadQueues)
{
    run({"-t", "4"}, [] {
        korvan_test::LogCapture log;
        std::vector<std::unique_ptr<entry>> entries;
        for (int i = 0; i < 4; i++) {
            entries.push_back(std::make_unique<entry>());
            ASSERT_EQ(register_entry(*entries.back(), 0), 0);
        }
        int stale_q = entries[2]->ient.qidx;
        ASSERT_GT(stale_q, 0);
        entry single;
        ASSERT_EQ(register_entry(single, IENT_SINGLE), 0);
        EXPECT_EQ(count_threads("korvan#0x"), 1);
        EXPECT_EQ(stk_ctl.ncore, 1);
        for (auto &e : entries)
            EXPECT_EQ(e->ient.qidx, 0) << "the entries of the threads that went run on the holder's queue";

        // A driver that still uses the old queue number reaches the holder through pulse 4.
        entry &stale = *entries[2];
        __atomic_store_n(&stale.ient.qidx, stale_q, __ATOMIC_RELAXED);
        int before = stale.runs;
        interrupt_queue_deliver(korvan_selfp, &stale.ient);
        EXPECT_TRUE(eventually([&] { return stale.runs > before; }));
        EXPECT_TRUE(stale.last.load()->flags & WT_CORE);
        EXPECT_TRUE(eventually([&] { return log.contains("dead itp"); }));

        EXPECT_EQ(remove_entry(single), 0);
        EXPECT_EQ(count_threads("korvan#0x"), 4) << "one more receive thread per entry after the first";
        int before2 = entries[3]->runs;
        interrupt_queue_deliver(korvan_selfp, &entries[3]->ient);
        EXPECT_TRUE(eventually([&] { return entries[3]->runs > before2; }));
        for (auto &e : entries)
            remove_entry(*e);
    });
}

TEST(Stack, OutOfBandThreads)
{
    run({"-t", "2"}, [] {
        korvan_test::LogCapture log;
        entry both;
        EXPECT_EQ(register_entry(both, IENT_OOB_HIGH | IENT_OOB_LOW), EINVAL);
        entry q;
        ASSERT_EQ(register_entry(q, IENT_OOB_HIGH), 0);
        EXPECT_EQ(count_threads("korvan oob"), 1);
        EXPECT_EQ(oob_ctl_high.running, 1);
        // Only the table message is served on the thread's channel.
        struct oob_table_msg bogus{0x123, 0, 0, nullptr};
        errno = 0;
        EXPECT_EQ(MsgSend(oob_ctl_high.coid, &bogus, sizeof bogus, nullptr, 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        interrupt_queue_deliver(korvan_selfp, &q.ient);
        ASSERT_TRUE(eventually([&] { return q.runs == 1; }));
        EXPECT_TRUE(q.last.load()->flags & WT_OOB);

        // Registrants with an event of their own: one slot each, the table growing.
        entry r1, r2, r3;
        struct plat_event *ev1 = nullptr, *ev2 = nullptr, *ev3 = nullptr;
        ASSERT_EQ(register_entry(r1, IENT_OOB_HIGH, &ev1), 0);
        ASSERT_EQ(register_entry(r2, IENT_OOB_HIGH, &ev2), 0);
        ASSERT_NE(ev1, nullptr);
        EXPECT_EQ(r1.ient.qidx, -1);
        EXPECT_EQ(ev1->value.sival_int, 0);
        EXPECT_EQ(ev2->value.sival_int, 1);
        EXPECT_EQ(ev1->code, IRUPT_CODE_OOB);
        nw_event_send(ev2);
        ASSERT_TRUE(eventually([&] { return r2.runs == 1; }));
        EXPECT_EQ(r1.runs, 0);
        EXPECT_TRUE(r2.last.load()->flags & WT_OOB);

        EXPECT_EQ(remove_entry(r1, ev1), 0);
        EXPECT_EQ(log.count("oob rem found count"), 0) << "exactly one slot held it";
        EXPECT_EQ(remove_entry(r1, ev1), EINVAL) << "no longer registered";
        ASSERT_EQ(register_entry(r3, IENT_OOB_HIGH, &ev3), 0);
        EXPECT_EQ(ev3->value.sival_int, 0) << "the free slot is used again";
        nw_event_send(ev3);
        ASSERT_TRUE(eventually([&] { return r3.runs == 1; }));

        entry low;
        ASSERT_EQ(register_entry(low, IENT_OOB_LOW), 0);
        EXPECT_EQ(count_threads("korvan oob"), 2);
        int parked = -1, tracked = 0;
        in_stack([&] {
            quiesce_all();
            parked = quiesce_parked_count();
            tracked = stk_ctl.ntracked;
            unquiesce_all();
        });
        EXPECT_EQ(parked, tracked - 1) << "the out-of-band threads park too";
        EXPECT_EQ(remove_entry(r2, ev2), 0);
        EXPECT_EQ(remove_entry(r3, ev3), 0);
        EXPECT_EQ(remove_entry(q), 0);
        EXPECT_EQ(remove_entry(low), 0);
    });
}

TEST(Stack, SingleThreadLoop)
{
    run({"-t", "1"}, [] {
        EXPECT_EQ(count_threads("korvan#0x"), 1);
        EXPECT_EQ(pii_chid, -1) << "no private channels";
        EXPECT_EQ(stk_ctl.ncore, 1);
        EXPECT_EQ(ex_multithread(), 0) << "one tracked thread: the locks are no-ops";
        static struct intrq q;
        static std::atomic<int> handled{0};
        intrq_init(&q, [](struct mbuf *m) {
            stack_section();
            handled++;
            delete m;
        }, 64);
        // Announced: a driver thread of its own queues packets; the stack wakes for them.
        in_stack([] { EXPECT_EQ(nw_thread_untracked_add(), 0); });
        EXPECT_EQ(ex_multithread(), 1);
        std::thread driver([] {
            for (int i = 0; i < 10; i++)
                EXPECT_EQ(intrq_enqueue(&q, new_pkt(), nullptr), 0);
        });
        driver.join();
        EXPECT_TRUE(eventually([] { return handled.load() == 10; }));
        in_stack([] { EXPECT_EQ(nw_thread_untracked_sub(), 0); });
        EXPECT_EQ(ex_multithread(), 0);
        EXPECT_EQ(violations.load(), 0);
    });
}


TEST(Stack, OrderlyShutdownRunsTheHooks)
{
    stack_test::marker m;
    run({"-t", "2"}, [] { ASSERT_NE(shutdownhook_establish(stack_test::mark_from_hook, nullptr), nullptr); });
    EXPECT_TRUE(m.present());
}

// Pulse 3: the stack re-reads the host name.
TEST(Stack, HostNamePulseRereadsTheName)
{
    stack_test::own_uts_namespace = true;
    run({"-t", "2"}, [] {
        static const char name[] = "korvan-core-test";
        ASSERT_EQ(sethostname(name, sizeof name - 1), 0);
        ASSERT_EQ(MsgSendPulse(stk_ctl.coid, 21, STK_PULSE_HOSTNAME, 0), 0);
        in_stack([] {
            EXPECT_STREQ(hostname, name);
            EXPECT_EQ(hostnamelen, static_cast<int>(sizeof name - 1));
        });
    });
    stack_test::own_uts_namespace = false;
}

// Client messages arrive in the receive vector's clusters and are run by a proc; messages
// larger than one cluster, and larger than the whole vector, are received the same way.
TEST(Stack, ClientMessagesReachAProc)
{
    run({"-t", "2"}, [] {
        int coid = ConnectAttach(0, 0, stk_ctl.chid, SIDE_CHANNEL, 0);
        ASSERT_NE(coid, -1);
        for (size_t size : {size_t{16}, size_t{3000}, size_t{70000}, size_t{300000}}) {
            std::vector<uint16_t> msg(size / 2, 0xabcd);
            msg[0] = 0x106;     // a devctl on a connection that has no file: EBADF
            errno = 0;
            EXPECT_EQ(MsgSend(coid, msg.data(), size, nullptr, 0), -1) << size;
            EXPECT_EQ(errno, EBADF) << size;
        }
        // Several clients at once.
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int c = 0; c < 8; c++)
            clients.emplace_back([coid, &answered] {
                for (int i = 0; i < 200; i++) {
                    uint16_t msg[8] = {0x106};
                    if (MsgSend(coid, msg, sizeof msg, nullptr, 0) == -1 && errno == EBADF)
                        answered++;
                }
            });
        for (auto &t : clients)
            t.join();
        EXPECT_EQ(answered.load(), 8 * 200);
        ConnectDetach(coid);
    });
}

// A blocking operation runs on the main thread, in memory (no signal carries it), while the
// proc that asked sleeps; the proc goes on in stack context once it completed.
TEST(Stack, BlockingOperationRunsOnTheMainThread)
{
    run({"-t", "2"}, [] {
        static std::atomic<int> on_main{0}, result{-1}, after_in_stack{0}, done{0};
        in_stack([] {
            struct lwp *l = nullptr;
            ASSERT_EQ(kthread_create1(
                          [](void *) {
                              struct blockop bo{};
                              bo.bo_func = [](void *) {
                                  on_main = nw_thread_istracked() == nullptr && syscall(SYS_gettid) == getpid();
                              };
                              bo.bo_prio = 21;
                              result = blockop_dispatch(&bo);
                              after_in_stack = stk_context_held_by_me();
                              done = 1;
                              kthread_exit(0);
                          },
                          nullptr, &l),
                      0);
        });
        ASSERT_TRUE(eventually([] { return done.load() != 0; }));
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(on_main.load(), 1) << "the blocking function ran on the main thread";
        EXPECT_EQ(after_in_stack.load(), 1);
    });
}

} // namespace
