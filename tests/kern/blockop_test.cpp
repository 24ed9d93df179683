// Blocking operations: the proc sleeps while the main thread runs the function, taken from the
// in-memory queue the eventfd announces; the completion pulse wakes the proc in stack context.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "kern_support.h"
#include "plat/kernel.h"
#include "sys/kern/blockop.h"
#include "sys/kern/file.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"

using kern_test::Stack;

namespace {

// The stack channel and its self connection, which carry the completion pulses; a stand-in
// for the main thread that waits on the blocking-operation descriptor.
class Blockops : public testing::Test {
protected:
    void SetUp() override
    {
        stack_ = std::make_unique<Stack>();
        chid_ = ChannelCreate(0);
        ASSERT_GT(chid_, 0);
        stk_ctl.coid = ConnectAttach(0, 0, chid_, SIDE_CHANNEL, 0);
        main_thread_ = std::thread([this] {
            main_tid_ = plat_thread_id();
            struct pollfd p = {blockop_main_fd(), POLLIN, 0};
            while (!stop_.load()) {
                if (poll(&p, 1, -1) == 1)
                    ran_ += blockop_main_take();
            }
        });
    }
    // Stops the main-thread stand-in (ringing the descriptor so that its wait ends at once).
    void stop_main()
    {
        if (!main_thread_.joinable())
            return;
        stop_ = true;
        uint64_t one = 1;
        (void)!write(blockop_main_fd(), &one, sizeof one);
        main_thread_.join();
    }
    void TearDown() override
    {
        stop_main();
        ConnectDetach(stk_ctl.coid);
        ChannelDestroy(chid_);
        stack_.reset();
    }
    // The receive loop's part: waits for the completion pulse and runs it in stack context.
    void serve_one_pulse()
    {
        struct _pulse pulse;
        struct _msg_info info;
        ASSERT_EQ(MsgReceivePulse(chid_, &pulse, sizeof pulse, &info), 0);
        ASSERT_EQ(pulse.code, 6);
        auto *req = static_cast<struct blockop *>(pulse.value.sival_ptr);
        req->bo_complete(req->bo_complete_arg);
        stack_->run();
    }
    std::unique_ptr<Stack> stack_;
    int chid_ = -1;
    std::thread main_thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> ran_{0};
    int main_tid_ = 0;
};

struct Job {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool started = false;
    int ran_on = 0;
    int result = -1;
    bool returned = false;
    struct file *fp = nullptr;
    int next_sleep = -1;
    bool slept = false;
};

void blocking_work(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    std::unique_lock<std::mutex> lock(job->m);
    job->ran_on = plat_thread_id();
    job->started = true;
    job->cv.notify_all();
    job->cv.wait(lock, [&] { return job->release; });
}

void dispatching_proc(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    curlwp->l_fp = job->fp;
    curlwp->l_ctp.rcvid = 77;
    struct blockop bo = {};
    bo.bo_func = blocking_work;
    bo.bo_arg = job;
    bo.bo_prio = 10;
    job->result = blockop_dispatch(&bo);
    job->returned = true;
}

void wait_started(Job &job)
{
    std::unique_lock<std::mutex> lock(job.m);
    job.cv.wait(lock, [&] { return job.started; });
}

void release(Job &job)
{
    std::lock_guard<std::mutex> lock(job.m);
    job.release = true;
    job.cv.notify_all();
}

TEST_F(Blockops, RunOnTheMainThreadWhileTheProcSleeps)
{
    Job job;
    struct lwp *p = stack_->start(10, dispatching_proc, &job);
    stack_->run();
    wait_started(job);
    EXPECT_EQ(LSSTATE(p->l_stat), LSSLEEP);
    EXPECT_STREQ(p->l_wmesg, "blockop");
    EXPECT_FALSE(job.returned);
    release(job);
    serve_one_pulse();
    EXPECT_TRUE(job.returned);
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(job.ran_on, main_tid_);
    EXPECT_NE(job.ran_on, plat_thread_id());
    stop_main();
    EXPECT_EQ(ran_.load(), 1);
}

TEST_F(Blockops, UnblockAndCloseDoNotEndTheWaitEarly)
{
    Job job;
    struct file file {};
    job.fp = &file;
    stack_->start(10, dispatching_proc, &job);
    stack_->run();
    wait_started(job);
    // The client gives up and then closes: the request must stay alive on the proc's stack.
    EXPECT_EQ(unblock(&stk_ctl, job.fp, 77, EINTR), 1);
    stack_->run();
    EXPECT_FALSE(job.returned);
    EXPECT_EQ(unblock(&stk_ctl, job.fp, 77, EBADF), 1);
    stack_->run();
    EXPECT_FALSE(job.returned);
    release(job);
    serve_one_pulse();
    EXPECT_TRUE(job.returned);
    EXPECT_EQ(job.result, 0);
}

// A request whose client asks to be unblocked (or closes) while its blocking operation runs:
// the operation runs to its end, and the request's next sleep ends at once with the value.
void dispatch_then_sleep(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    dispatching_proc(arg);
    int chan;
    job->next_sleep = ltsleep(&chan, 0, "after", 0, nullptr);
    job->slept = true;
}

TEST_F(Blockops, AnUnblockDuringTheOperationEndsTheNextSleep)
{
    struct Case {
        const char *what;
        bool on_a_file;
        std::vector<int> values;   // unblocks while the operation runs, in order
        int next_sleep;
    } cases[] = {
        {"an unblock, the request on a file", true, {EINTR}, EINTR},
        {"an unblock, the request on no file", false, {EINTR}, EINTR},
        {"an unblock, then a close", true, {EINTR, EBADF}, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        struct file file {};
        job.fp = c.on_a_file ? &file : nullptr;
        struct lwp *p = stack_->start(10, dispatch_then_sleep, &job);
        stack_->run();
        wait_started(job);
        for (int v : c.values)
            EXPECT_EQ(unblock(&stk_ctl, &file, 77, v), 1);
        stack_->run();
        EXPECT_FALSE(job.returned) << "the operation's wait is not cut short";
        release(job);
        serve_one_pulse();
        EXPECT_TRUE(job.returned);
        EXPECT_EQ(job.result, 0);
        EXPECT_TRUE(job.slept) << "the next sleep did not end";
        EXPECT_EQ(job.next_sleep, c.next_sleep);
        if (!job.slept) {
            wakeup_one(p->l_wchan);
            stack_->run();
        }
    }
}

TEST_F(Blockops, SeveralRequestsEachCompleteTheirOwnProc)
{
    Job jobs[3];
    for (auto &j : jobs)
        stack_->start(10, dispatching_proc, &j);
    stack_->run();
    for (auto &j : jobs) {
        release(j);
    }
    for (int i = 0; i < 3; i++)
        serve_one_pulse();
    for (auto &j : jobs) {
        EXPECT_TRUE(j.returned);
        EXPECT_EQ(j.ran_on, main_tid_);
    }
    EXPECT_EQ(stk_ctl.nprocs_used, 1);
}

} // namespace
