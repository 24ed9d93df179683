// Many threads take the stack context in turn to open sessions, dispatch and drain, while
// drivers of the tests' own come, go, turn busy and finish requests on threads of their own:
// every dispatched request comes back exactly once. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "crypto_env.h"
#include "fake_hw.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"

namespace {

using namespace cryptotest;

std::mutex holder;  // who may take the stack context
std::atomic<int> dispatched{0}, completed{0}, failed{0};
const Bytes kKey = repeat(0x24, 16);
uint8_t buffer[32];

int resubmit_cb(struct cryptop *crp)
{
    if (crp->crp_etype == EAGAIN) {
        crp->crp_etype = 0;
        if (crypto_dispatch(crp) == 0)
            return 0;
    }
    if (crp->crp_etype != 0)
        failed++;
    completed++;
    crypto_freereq(crp);
    return 0;
}

void dispatch_one(uint64_t sid)
{
    struct cryptop *crp = crypto_getreq(1);
    ASSERT_NE(crp, nullptr);
    struct cryptodesc *crd = crp->crp_desc;
    crd->crd_alg = CRYPTO_AES_CBC;
    crd->crd_klen = 128;
    crd->crd_key = const_cast<uint8_t *>(kKey.data());
    crd->crd_len = 32;
    crd->crd_flags = CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT;
    crp->crp_sid = sid;
    crp->crp_ilen = 32;
    crp->crp_buf = buffer;
    crp->crp_callback = resubmit_cb;
    dispatched++;
    ASSERT_EQ(crypto_dispatch(crp), 0);
}

int drain_held()
{
    struct work_thread *wtp = nw_thread_istracked();
    int n = process_pkts(&stk_ctl, wtp);
    nw_ex_leave(&stk_ctl.pkt_ex, wtp);
    return n;
}

// Runs fn as the holder of the stack context on this thread's work record.
template <typename F>
void as_holder(memtest::ThreadRecord &rec, F fn)
{
    std::lock_guard<std::mutex> g(holder);
    // Taken and given under the stack-context lock, as the receive loops do.
    ex_lock(&stk_ctl.stk_ex);
    stk_context_take(rec.wtp());
    ex_unlock(&stk_ctl.stk_ex);
    rec.wtp()->intr_ready = 1;
    fn();
    drain_held();
    rec.wtp()->intr_ready = 0;
    ex_lock(&stk_ctl.stk_ex);
    stk_context_give(rec.wtp());
    ex_unlock(&stk_ctl.stk_ex);
}

TEST(FrameworkStress, ThreadsSessionsAndDriversThatComeAndGo)
{
    constexpr int kWorkers = 4, kRounds = 150, kFakes = 3;
    std::vector<std::unique_ptr<FakeHw>> fakes;
    memtest::ThreadRecord rec(false);
    {
        as_holder(rec, [&] {
            memtest::ensure_mbinit();
            crypto_init();
            if (swcr_id < 0)
                swcryptoattach(1);
            for (int i = 0; i < kFakes; i++) {
                fakes.push_back(std::make_unique<FakeHw>(std::vector<int>{CRYPTO_AES_CBC}));
                fakes.back()->set_hold(true);
            }
            // The workers and the driver thread call into the stack beside each other.
            for (int i = 0; i < kWorkers + 1; i++)
                EXPECT_EQ(nw_thread_untracked_add(), 0);
        });
    }
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        while (!stop) {
            for (auto &hw : fakes) {
                hw->finish_held();
                hw->set_busy(false);
                (void)crypto_unblock(static_cast<uint32_t>(hw->id()), CRYPTO_SYMQ);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            memtest::ThreadRecord own(false);
            std::mt19937 rng(static_cast<unsigned>(w) + 1);
            for (int round = 0; round < kRounds; round++) {
                as_holder(own, [&] {
                    unsigned pick = rng() % 20;
                    FakeHw &hw = *fakes[rng() % kFakes];
                    if (pick < 12) {
                        uint64_t sid = 0;
                        std::vector<struct crypto_session_init> cri(1);
                        cri[0].cri_alg = CRYPTO_AES_CBC;
                        cri[0].cri_klen = 128;
                        cri[0].cri_key = const_cast<uint8_t *>(kKey.data());
                        if (crypto_newsession(&sid, cri.data(), 0) != 0)
                            return;
                        for (int i = 0; i < 3; i++)
                            dispatch_one(sid);
                        drain_held();
                        (void)crypto_freesession(sid);
                    } else if (pick < 16) {
                        if (hw.registered())
                            hw.go();
                        else
                            hw.come();
                    } else if (pick < 18) {
                        hw.set_busy(true);
                    }
                });
            }
        });
    }
    for (auto &t : workers)
        t.join();
    stop = true;
    driver.join();

    // Whatever is still out comes back: drivers finish, unblock, and the holder drains.
    for (int i = 0; i < 2000 && completed < dispatched; i++) {
        as_holder(rec, [&] {
            for (auto &hw : fakes) {
                hw->finish_held();
                hw->set_busy(false);
                (void)crypto_unblock(static_cast<uint32_t>(hw->id()), CRYPTO_SYMQ);
            }
        });
    }
    EXPECT_GT(dispatched.load(), 100);
    EXPECT_EQ(completed.load(), dispatched.load()) << "every request came back exactly once";
    EXPECT_EQ(failed.load(), 0);
    as_holder(rec, [&] {
        EXPECT_EQ(crypto_held_requests(), 0);
        fakes.clear();
        for (int i = 0; i < kWorkers + 1; i++)
            EXPECT_EQ(nw_thread_untracked_sub(), 0);
    });
}

}  // namespace
