/*
 * Registers static callbacks with the crypto framework, each handed the FakeHw as its argument.
 * Symmetric requests enter through process, which refuses them while busy, parks them in held_
 * while holding, or completes them at once. finish_held completes the parked ones later, and m_
 * guards that list between threads.
 */
#include "fake_hw.h"

#include <cerrno>
#include <utility>

namespace cryptotest {

FakeHw::FakeHw(std::vector<int> algs, std::vector<int> kalgs, uint8_t flags)
    : algs_(std::move(algs)), kalgs_(std::move(kalgs)), flags_(flags)
{
    register_all();
}

void FakeHw::register_all()
{
    int32_t id = crypto_get_driverid(flags_);
    id_ = id;
    // A failure leaves gone_ as it was, so a come() that fails can be tried again.
    if (id < 0)
        return;
    for (int alg : algs_)
        crypto_register(static_cast<uint32_t>(id), alg, 0, 0, newsession, freesession, process, this);
    for (int k : kalgs_)
        crypto_kregister(static_cast<uint32_t>(id), k, 0, kprocess, this);
    gone_ = false;
}

void FakeHw::come()
{
    if (gone_)
        register_all();
}

FakeHw::~FakeHw()
{
    go();
}

void FakeHw::go()
{
    // Makes a second go(), such as the destructor's after an explicit one, do nothing.
    if (id_ >= 0 && !gone_)
        crypto_unregister_all(static_cast<uint32_t>(id_.load()));
    gone_ = true;
}

int FakeHw::newsession(void *arg, uint32_t *sesnum, struct crypto_session_init *)
{
    auto *hw = static_cast<FakeHw *>(arg);
    *sesnum = hw->next_session_++;
    hw->sessions_opened++;
    return 0;
}

int FakeHw::freesession(void *arg, uint64_t)
{
    static_cast<FakeHw *>(arg)->sessions_freed++;
    return 0;
}

int FakeHw::process(void *arg, struct cryptop *crp, int)
{
    auto *hw = static_cast<FakeHw *>(arg);
    if (hw->busy_) {
        hw->refused++;
        return ERESTART;
    }
    crp->crp_etype = 0;
    // Driver id 2 gives 1002, so a test can tell which driver did the work.
    crp->crp_olen = hw->marker();
    if (hw->hold_) {
        std::lock_guard<std::mutex> g(hw->m_);
        hw->held_.push_back(crp);
        return 0;
    }
    hw->processed++;
    crypto_done(crp);
    return 0;
}

int FakeHw::kprocess(void *arg, struct crypto_keyop *krp, int)
{
    auto *hw = static_cast<FakeHw *>(arg);
    hw->kprocessed++;
    krp->krp_status = 0;
    crypto_kdone(krp);
    return 0;
}

int FakeHw::finish_held()
{
    std::vector<struct cryptop *> take;
    {
        std::lock_guard<std::mutex> g(m_);
        // Swapped out so crypto_done runs without m_; requests parked meanwhile wait for the next
        // call.
        take.swap(held_);
    }
    for (struct cryptop *crp : take) {
        processed++;
        crypto_done(crp);
    }
    return static_cast<int>(take.size());
}

int FakeHw::held() const
{
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(held_.size());
}

}  // namespace cryptotest
