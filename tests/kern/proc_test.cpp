// Procs: the run queue's order, procs switched on their own stacks, creation limits, once-runs,
// the OCB cache's bounds, and the blown-stack report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kern_support.h"
#include "log_capture.h"
#include "plat/kernel.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/file.h"
#include "sys/kern/proc.h"
#include "sys/kern/run_once.h"
#include "sys/kern/sleep.h"

using korvan_test::LogCapture;
using kern_test::Stack;

namespace {

// ---- The run queue, by itself ------------------------------------------------------------------

class RunQueue : public testing::Test {
protected:
    // Sets up just what proc_put and proc_pull use, without procs or stacks. The table needs one
    // entry per priority, so its 64 entries go with a highest priority of 63. procs_ gets its full
    // size here and is not resized later, because the queue holds pointers into it.
    void SetUp() override
    {
        nw_max_prio = 63;
        table_.assign(64, runq_pri{});
        stk_ctl.runq = table_.data();
        stk_ctl.runq_head = stk_ctl.runq_tail = nullptr;
        procs_.resize(64);
    }
    // The table goes away with the fixture, so the global pointer to it is cleared.
    void TearDown() override { stk_ctl.runq = nullptr; }
    // Resets the record first, so no links remain from an earlier round. Index i must not be
    // queued at that time.
    struct lwp *put(int i, int prio)
    {
        procs_[(size_t)i] = {};
        procs_[(size_t)i].l_priority = prio;
        proc_put(&procs_[(size_t)i]);
        return &procs_[(size_t)i];
    }
    // Turns the pulled pointer back into its index in procs_; -1 stands for an empty queue.
    int pull()
    {
        struct lwp *p = proc_pull(&stk_ctl);
        return p == nullptr ? -1 : (int)(p - procs_.data());
    }
    std::vector<runq_pri> table_;
    std::vector<struct lwp> procs_;
};

struct OrderCase {
    std::vector<int> prios;
    std::vector<int> order;   // indexes in pull order
};

// Each case fills an empty queue and drains it. In the fourth, priorities 10, 30, 12, 28, 20 leave
// as 30, 28, 20, 12, 10, which are indexes 1, 3, 4, 2, 0. In the last, 1000 becomes 63 and shares
// that level with index 3, and -5 becomes 0 and shares that level with index 2, each pair in
// arrival order.
TEST_F(RunQueue, HighestPriorityFirstFifoWithin)
{
    const OrderCase cases[] = {
        {{10, 20, 10}, {1, 0, 2}},
        {{10, 10, 10}, {0, 1, 2}},
        {{10, 5, 30}, {2, 0, 1}},                   // below the head, above the tail
        {{10, 30, 12, 28, 20}, {1, 3, 4, 2, 0}},    // between: near the head, near the tail, middle
        {{3, 7, 3, 7, 5}, {1, 3, 4, 0, 2}},
        {{-5, 1000, 0, 63}, {1, 3, 0, 2}},          // clamped to 0 and the highest priority
    };
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.prios.size(); i++)
            put((int)i, c.prios[i]);
        std::vector<int> got;
        for (int p; (p = pull()) != -1;)
            got.push_back(p);
        EXPECT_EQ(got, c.order);
        EXPECT_EQ(stk_ctl.runq_head, nullptr);
        // A pair left behind would make a later put link to a proc that is no longer queued.
        for (auto &pair : table_)
            EXPECT_TRUE(pair.first == nullptr && pair.last == nullptr);
    }
}

// proc_put returns 1 when the queue was empty and 0 when something was queued already, whatever
// the priorities.
TEST_F(RunQueue, PutReportsAnEmptyQueue)
{
    procs_[0] = {};
    procs_[0].l_priority = 9;
    EXPECT_EQ(proc_put(&procs_[0]), 1);
    procs_[1] = {};
    procs_[1].l_priority = 2;
    EXPECT_EQ(proc_put(&procs_[1]), 0);
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(pull(), 1);
    EXPECT_EQ(pull(), -1);
}

// Random puts and pulls against a model: one FIFO per priority, the highest served first.
TEST_F(RunQueue, RandomOperationsMatchAModel)
{
    // The fixed seed repeats the same run each time, the random one covers new orders; the trace
    // prints the seed so that a failure can be repeated.
    for (uint32_t seed : {3u, (uint32_t)std::random_device{}()}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::map<int, std::deque<int>> model;
        // A proc may be on the run queue just once, so a put is allowed only for an index that is
        // not queued.
        std::vector<bool> queued(64, false);
        for (int step = 0; step < 5000; step++) {
            int i = (int)(rng() % 64);
            // An index that is free is put in two of three cases; in the third, and for a queued
            // index, the step is a pull. That lets the queue fill as well as run empty.
            if (!queued[(size_t)i] && rng() % 3) {
                int prio = (int)(rng() % 64);
                put(i, prio);
                model[prio].push_back(i);
                queued[(size_t)i] = true;
            } else {
                int got = pull();
                int want = -1;
                if (!model.empty()) {
                    // The map is sorted by priority, so its last entry is the highest. Emptied
                    // entries are erased below, so front() has an element.
                    auto top = std::prev(model.end());
                    want = top->second.front();
                    top->second.pop_front();
                    if (top->second.empty())
                        model.erase(top);
                }
                ASSERT_EQ(got, want) << "step " << step;
                if (got >= 0)
                    queued[(size_t)got] = false;
            }
        }
        // Empties the queue, because the model and the queued flags start empty for the next seed.
        while (pull() != -1) {
        }
    }
}

// ---- Procs on their own stacks -------------------------------------------------------------------

std::vector<std::string> trace;

struct Named {
    std::string name;
};

// Returning from the function ends the proc, which is how nprocs_used drops again after the run.
void note_and_exit(void *arg)
{
    trace.push_back(static_cast<Named *>(arg)->name);
}

// proc0 counts as used, so three started procs give 4, and 1 remains when they have ended. Both
// procs of priority 10 wait for the one of 20 and then run in the order they were started.
TEST(Procs, ServedByPriorityThenArrival)
{
    Stack stack;
    trace.clear();
    Named a{"10a"}, b{"20"}, c{"10b"};
    ASSERT_NE(stack.start(10, note_and_exit, &a), nullptr);
    ASSERT_NE(stack.start(20, note_and_exit, &b), nullptr);
    ASSERT_NE(stack.start(10, note_and_exit, &c), nullptr);
    EXPECT_EQ(stack.ctl().nprocs_used, 4);
    stack.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"20", "10a", "10b"}));
    EXPECT_EQ(stack.ctl().nprocs_used, 1);
    EXPECT_EQ(curlwp, stack.ctl().proc0);
}

// The requested 1000 bytes are below the minimum, so the size is raised, and it is a multiple of
// 4096. The guard word lies at the lowest address of the stack. An address just below the base
// still finds the proc, which lets an overrun be reported with its owner.
TEST(Procs, StacksAreLargeGuardedAndSeparate)
{
    Stack stack(4, 1ull << 40, 1000);
    EXPECT_GE(proc_stack_bytes(&stack.ctl()), PROC_STACK_MIN);
    EXPECT_EQ(proc_stack_bytes(&stack.ctl()) % 4096, 0u);
    struct lwp *p = proc_take(&stack.ctl());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(p->l_stackbase), PROC_GUARD_WORD);
    auto *base = static_cast<char *>(p->l_stackbase);
    EXPECT_EQ(proc_of_address(base), p);
    EXPECT_EQ(proc_of_address(base + proc_stack_bytes(&stack.ctl()) - 1), p);
    EXPECT_EQ(proc_of_address(base - 1), p) << "the guard area belongs to the proc above it";
    EXPECT_EQ(proc_stack_fault(base + 64), 0) << "a fault inside the stack is not an overrun";
    // This object lies on the test thread's stack, which belongs to no proc.
    EXPECT_EQ(proc_of_address(&stack), nullptr);
    // A larger stacksize option is honoured.
    Stack big(2, 1ull << 40, 1u << 20);
    EXPECT_GE(proc_stack_bytes(&big.ctl()), 1u << 20);
}

// Six procs are proc0 and five with stacks on the free list. Five additions of two procs each give
// 6 + 10 = 16 procs in 1 + 5 = 6 blocks, which makes the block table grow a second time.
TEST(Procs, BlocksAndTheFreeList)
{
    Stack stack(6);
    struct stk_ctl &sc = stack.ctl();
    EXPECT_EQ(sc.nprocs, 6);
    EXPECT_EQ(sc.nprocs_used, 1);
    EXPECT_EQ(sc.nprocblocks, 1);
    EXPECT_EQ(sc.nprocblocks_max, PROC_BLOCK_GROW);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(sc.limit_rec.pl_words[i], 0x7fffffffu);
    EXPECT_EQ(sc.limit_rec.pl_words[4], 0u);
    EXPECT_EQ(sc.limit_rec.pl_words[5], 1u);
    struct lwp *p0 = sc.proc0;
    EXPECT_EQ(p0->l_pnum, 0);
    EXPECT_EQ(p0->l_stat, (uint32_t)LSRUN);
    EXPECT_EQ(p0->l_proc, &sc.proc_rec);
    int free_count = 0;
    // Free procs are chained through l_sleep_next, the link field that sleeping uses otherwise.
    for (struct lwp *p = sc.freeprocs; p != nullptr; p = p->l_sleep_next) {
        free_count++;
        EXPECT_NE(p->l_stackbase, nullptr);
        EXPECT_EQ(p->l_limit, &sc.limit_rec);
        EXPECT_EQ(p->l_self, p);
    }
    EXPECT_EQ(free_count, 5);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(add_procs(&sc, 2, 2), 0);
    EXPECT_EQ(sc.nprocblocks, 6);
    EXPECT_EQ(sc.nprocblocks_max, 2 * PROC_BLOCK_GROW);
    EXPECT_EQ(sc.nprocs, 16);
    EXPECT_EQ(add_procs(&sc, 2, 3), -1);
    // A refused addition must leave the count as it was.
    EXPECT_EQ(sc.nprocs, 16);
}

struct StackSeen {
    const void *stackaddr = nullptr;
    const void *base = nullptr;
};

// Runs inside the proc and notes the stack named by the thread record next to the stack the proc
// really owns.
void note_stack(void *arg)
{
    auto *seen = static_cast<StackSeen *>(arg);
    seen->stackaddr = plat_tls()->stackaddr;
    seen->base = curlwp->l_stackbase;
}

// A switch must change the thread record's stack address on the way into the proc and restore it
// on the way out; both directions are checked.
TEST(Procs, TheThreadRecordNamesTheStackInUse)
{
    Stack stack;
    void *own = plat_tls()->stackaddr;
    StackSeen seen;
    stack.start(10, note_stack, &seen);
    stack.run();
    EXPECT_EQ(seen.stackaddr, seen.base);
    EXPECT_NE(seen.stackaddr, own);
    EXPECT_EQ(plat_tls()->stackaddr, own) << "back on the thread's own stack";
}

// State shared by all players. The procs run on one thread and switch only when they sleep or end,
// so it needs no lock. The elements of slot serve as sleep channels by their addresses; their
// values are not used.
struct PingPong {
    int n = 0;
    int rounds = 0;
    std::vector<int> slot;
    std::vector<int> bad;
    long total = 0;
};
PingPong pp;

struct Player {
    int index;
};

// Each player sleeps on its own slot and, once woken, wakes the next, so one wakeup travels round
// the ring. By the time it returns to a player, that player is asleep on its slot again. The last
// index wraps: (999 + 1) % 1000 = 0.
void player(void *arg)
{
    int i = static_cast<Player *>(arg)->index;
    for (int r = 0; r < pp.rounds; r++) {
        int v = ltsleep(&pp.slot[(size_t)i], 0, "ping", 0, nullptr);
        if (v != 0)
            pp.bad.push_back(v);
        pp.total++;
        wakeup(&pp.slot[(size_t)(i + 1) % (size_t)pp.n]);
    }
}

TEST(Procs, AThousandProcsPassAWakeupAround)
{
    constexpr int n = 1000;
    // Room for proc0, the thousand players and one spare.
    Stack stack(n + 2);
    pp = {};
    pp.n = n;
    pp.rounds = 3;
    pp.slot.assign(n, 0);
    // Sized before the loop, as the procs keep pointers to the elements.
    std::vector<Player> players(n);
    for (int i = 0; i < n; i++) {
        players[(size_t)i].index = i;
        ASSERT_NE(stack.start(5, player, &players[(size_t)i]), nullptr);
    }
    stack.run();   // every player is now asleep on its slot
    EXPECT_EQ(stack.ctl().nprocs_used, n + 1);
    // A single wakeup has to carry all 1000 * 3 = 3000 turns. One that got lost would stop the
    // ring and leave the total short.
    wakeup(&pp.slot[0]);
    stack.run();
    EXPECT_TRUE(pp.bad.empty());
    EXPECT_EQ(pp.total, (long)n * pp.rounds);
    stack.run();
    EXPECT_EQ(stack.ctl().nprocs_used, 1);
}

void sleep_forever(void *arg)
{
    ltsleep(arg, 0, "forever", 0, nullptr);
}

// Three sleeping threads use up the pool, so the fourth creation returns EAGAIN and leaves its out
// pointer null. After the pool has grown by two, the same call succeeds.
TEST(Procs, NoFreeProcGivesEagain)
{
    Stack stack(4);   // proc0 and three with stacks
    int chan;
    struct lwp *out[3] = {};
    for (auto &o : out)
        ASSERT_EQ(kthread_create1(sleep_forever, &chan, &o), 0);
    stack.run();
    struct lwp *none = nullptr;
    EXPECT_EQ(kthread_create1(sleep_forever, &chan, &none), EAGAIN);
    EXPECT_EQ(none, nullptr);
    // Growing the pool makes room.
    ASSERT_EQ(add_procs(&stack.ctl(), 2, 2), 0);
    EXPECT_EQ(kthread_create1(sleep_forever, &chan, &none), 0);
    // Numbers 0 to 3 are still in use, so the new thread must have come from the added procs.
    EXPECT_GE(none->l_pnum, 4);
    stack.run();
    // All four threads sleep on this one channel, so one wakeup ends them all.
    wakeup(&chan);
    stack.run();
    EXPECT_EQ(stack.ctl().nprocs_used, 1);
}

// What a request leaves in its proc, as the front end leaves it: the file it worked on, the
// client connection, the offset into the client's message, the segment of its copies.
void serve_a_request(void *arg)
{
    struct lwp *l = curlwp;
    l->l_fp = static_cast<struct file *>(arg);
    l->l_ctp.info.scoid = 7;
    l->l_ctp.info.coid = 3;
    l->l_ctp.rcvid = 41;
    l->l_offset = 99;
    l->l_segflg = LSEG_CLIENT;
}

// A kernel thread started on the proc a request used last starts clean: its sleeps are its own,
// not on the list of the request's file (whose close would end them with EBADF, and which may be
// freed by the time the thread wakes).
TEST(Procs, AKernelThreadOnAReusedProcKeepsNothingOfTheLastRequest)
{
    // With a single free proc the second thread has to take the one the request used; the
    // assertion on second and first makes sure of it, as the checks after it would prove nothing
    // otherwise.
    Stack stack(2);   // proc0 and one proc with a stack
    struct file served{};
    struct lwp *first = nullptr, *second = nullptr;
    ASSERT_EQ(kthread_create1(serve_a_request, &served, &first), 0);
    stack.run();
    int chan;
    ASSERT_EQ(kthread_create1(sleep_forever, &chan, &second), 0);
    ASSERT_EQ(second, first) << "the one free proc is reused";
    stack.run();
    EXPECT_EQ(*file_blocked_head(&served), nullptr) << "the thread's sleep joined the old request's file";
    EXPECT_EQ(second->l_fp, nullptr);
    EXPECT_EQ(second->l_ctp.info.scoid, 0);
    EXPECT_EQ(second->l_ctp.info.coid, 0);
    EXPECT_EQ(second->l_ctp.rcvid, 0);
    EXPECT_EQ(second->l_offset, 0u);
    EXPECT_EQ(second->l_segflg, LSEG_LOCAL);
    EXPECT_EQ(second->l_cred, nullptr);
    wakeup(&chan);
    stack.run();
    EXPECT_EQ(stack.ctl().nprocs_used, 1);
}

// The call fills both credential slots and refuses with EINVAL when they are taken, so a second
// call fails until proc0_remprivs has cleared them. Any proc other than proc0 is refused for both
// calls.
TEST(Procs, Proc0PrivilegesOnlyForProc0WithEmptySlots)
{
    Stack stack;
    struct lwp *p0 = stack.ctl().proc0;
    EXPECT_EQ(proc0_getprivs(p0), 0);
    EXPECT_EQ(p0->l_cred, PROC0_PRIVS);
    EXPECT_EQ(p0->l_cred2, PROC0_PRIVS);
    EXPECT_EQ(proc0_getprivs(p0), EINVAL) << "already held";
    EXPECT_EQ(proc0_remprivs(p0), 0);
    EXPECT_EQ(p0->l_cred, nullptr);
    struct lwp *other = proc_take(&stack.ctl());
    EXPECT_EQ(proc0_getprivs(other), EINVAL);
    EXPECT_EQ(proc0_remprivs(other), EINVAL);
}

// ---- Once-runs ---------------------------------------------------------------------------------

int once_calls;
int once_result;
int fail_then_succeed()
{
    once_calls++;
    return once_result;
}

// A failed run passes its error on and leaves the word at 0, so the next call tries again. Success
// sets RUN_ONCE_DONE, and the third call returns 0 without calling the function: two calls in all.
TEST(RunOnce, FailureRetriesSuccessSticks)
{
    Stack stack;
    int once = 0;
    once_calls = 0;
    once_result = ENOMEM;
    EXPECT_EQ(_run_once(&once, fail_then_succeed), ENOMEM);
    EXPECT_EQ(once, 0);
    once_result = 0;
    EXPECT_EQ(_run_once(&once, fail_then_succeed), 0);
    EXPECT_EQ(once, RUN_ONCE_DONE);
    EXPECT_EQ(_run_once(&once, fail_then_succeed), 0);
    EXPECT_EQ(once_calls, 2);
}

int slow_once_word;
int slow_calls;
int slow_chan;
// Sleeps in the middle of the work, so that other callers arrive while the run is still in
// progress.
int slow_init()
{
    slow_calls++;
    ltsleep(&slow_chan, 0, "slowinit", 0, nullptr);
    return 0;
}

// The result starts at -1, so a caller that did not come back differs from one that got 0.
struct OnceCaller {
    int result = -1;
};

void call_once(void *arg)
{
    static_cast<OnceCaller *>(arg)->result = _run_once(&slow_once_word, slow_init);
}

// The first proc enters slow_init and sleeps there; the other two find the run in progress and
// sleep under "runonce". Waking slow_chan lets the first finish, which releases the others, and
// all three get 0 from one call of the function.
TEST(RunOnce, ConcurrentCallersSleepUntilDone)
{
    Stack stack;
    slow_once_word = 0;
    slow_calls = 0;
    OnceCaller callers[3];
    struct lwp *procs[3];
    for (int i = 0; i < 3; i++)
        procs[i] = stack.start(10, call_once, &callers[i]);
    stack.run();
    EXPECT_EQ(slow_calls, 1);
    EXPECT_STREQ(procs[0]->l_wmesg, "slowinit");
    EXPECT_STREQ(procs[1]->l_wmesg, "runonce");
    EXPECT_STREQ(procs[2]->l_wmesg, "runonce");
    wakeup(&slow_chan);
    stack.run();
    for (auto &c : callers)
        EXPECT_EQ(c.result, 0);
    EXPECT_EQ(slow_calls, 1);
    EXPECT_EQ(stack.ctl().nprocs_used, 1);
}

// ---- The OCB cache ---------------------------------------------------------------------------

TEST(OcbCache, LookupsStayInsideTheTable)
{
    ASSERT_EQ(msg_init(), 0);
    ASSERT_GT(ocb_cache_scoid_max, 1);
    int ocb19, ocb0, last;
    // SIDE_CHANNEL is not part of the index: the entry taken here with the flag is found below
    // both with and without it.
    struct ocb_cache_entry *e = ocb_cache_entry_of(5 | SIDE_CHANNEL);
    ASSERT_NE(e, nullptr);
    e->nd = 0;
    e->pid = 4242;
    // 19 is the highest slot a lookup accepts; coid 20 and -1 give null instead of reading outside
    // the array.
    e->ocb[19] = &ocb19;
    e->ocb[0] = &ocb0;
    // The last valid index. The cases below also try one past it and -1, and both must give null.
    struct ocb_cache_entry *top = ocb_cache_entry_of(ocb_cache_scoid_max - 1);
    ASSERT_NE(top, nullptr);
    top->pid = 7;
    top->ocb[3] = &last;
    struct Case {
        int32_t scoid, coid;
        pid_t pid;
        void *want;
    };
    const Case cases[] = {
        {5, 19, 4242, &ocb19},
        {5 | SIDE_CHANNEL, 0, 4242, &ocb0},
        {5, 20, 4242, nullptr},
        {5, -1, 4242, nullptr},
        {5, 19, 4243, nullptr},
        {ocb_cache_scoid_max - 1, 3, 7, &last},
        {ocb_cache_scoid_max, 3, 7, nullptr},
        {-1, 3, 7, nullptr},
    };
    for (const auto &c : cases) {
        // Zeroed, so the node number matches the 0 stored in the entry; the pid must match too, as
        // the case with 4243 shows.
        struct _msg_info info {};
        info.scoid = c.scoid;
        info.coid = c.coid;
        info.pid = c.pid;
        EXPECT_EQ(ocb_local_cache_find(&info), c.want) << c.scoid << " " << c.coid;
    }
    msg_fini();
}

} // namespace
