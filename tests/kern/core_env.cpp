#include "core_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "plat/slog.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

namespace core_test {

namespace {

void holder_quiesce(void *, int) {}

int holder_init(void *)
{
    struct work_thread *wtp = nw_thread_istracked();
    wtp->quiesce = holder_quiesce;
    wtp->quiesce_arg = wtp;
    return 0;
}

void *holder_start(void *arg)
{
    auto *fn = static_cast<const std::function<void()> *>(arg);
    struct work_thread *wtp = nw_thread_istracked();
    stk_context_take(wtp);
    (*fn)();
    stk_context_give(wtp);
    return nullptr;
}

} // namespace

void env_init(int ncore)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    stk_ctl.ncore_target = ncore;
    stk_ctl.nslots = ncore;
    stk_ctl.noob_max = STK_NOOB_MAX;
    stk_ctl.rx_prio = STK_RX_PRIO_DEFAULT;
    nw_max_prio = 99;
    ASSERT_EQ(korvan_self_alloc(ncore + STK_NOOB_MAX), 0);
    ASSERT_EQ(nw_thread_init(), 0);
    ASSERT_EQ(pthread_key_create(&stk_ctl.work_key, nullptr), 0);
    ASSERT_EQ(interrupt_pre_main_init(), 0);
    ASSERT_EQ(quiesce_init(), 0);
    ASSERT_EQ(ex_init(&stk_ctl.stk_ex), 0);
    ASSERT_EQ(ex_init(&stk_ctl.pkt_ex), 0);
}

void run_as_holder(const std::function<void()> &fn)
{
    int tid = 0;
    std::function<void()> body = fn;
    ASSERT_EQ(nw_pthread_create(&tid, nullptr, holder_start, &body, WT_CORE, holder_init, nullptr), 0);
    struct work_thread *wtp = nw_thread_at(tid - 2);
    ASSERT_NE(wtp, nullptr);
    ASSERT_EQ(plat_thread_join(tid, nullptr), 0);
    ASSERT_EQ(nw_pthread_cleanup(wtp), 0);
}

void module_thread::quiesce_fn(void *arg, int die)
{
    auto *t = static_cast<module_thread *>(arg);
    std::lock_guard<std::mutex> g(t->m_);
    t->asked_ = true;
    t->die_ = die;
    t->cv_.notify_all();
}

int module_thread::init_fn(void *arg)
{
    auto *t = static_cast<module_thread *>(arg);
    t->wtp = nw_thread_istracked();
    t->wtp->quiesce = quiesce_fn;
    t->wtp->quiesce_arg = t;
    return 0;
}

void *module_thread::start_fn(void *arg)
{
    auto *t = static_cast<module_thread *>(arg);
    for (;;) {
        int die;
        {
            std::unique_lock<std::mutex> l(t->m_);
            t->cv_.wait(l, [t] { return t->asked_; });
            t->asked_ = false;
            t->in_block_ = true;
            die = t->die_;
        }
        int end = quiesce_block(die);
        {
            std::lock_guard<std::mutex> g(t->m_);
            t->in_block_ = false;
        }
        if (end) {
            std::lock_guard<std::mutex> g(t->m_);
            t->ended_ = true;
            t->cv_.notify_all();
            return nullptr;
        }
        std::lock_guard<std::mutex> g(t->m_);
        t->parks_++;
        t->cv_.notify_all();
    }
}

int module_thread::start(unsigned flags)
{
    return nw_pthread_create(&tid_, nullptr, start_fn, this, flags, init_fn, this);
}

int module_thread::parks() const
{
    std::lock_guard<std::mutex> g(m_);
    return parks_;
}

bool module_thread::parked() const
{
    std::lock_guard<std::mutex> g(m_);
    return in_block_;
}

bool module_thread::ended() const
{
    std::lock_guard<std::mutex> g(m_);
    return ended_;
}

bool module_thread::wait_parked(int n)
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [this, n] { return parks_ >= n || ended_; }) && parks_ >= n;
}

} // namespace core_test
