// While a client waits for its reply, the signals its application can catch are held back, so
// that no handler can run unseen between a look at the slot and the sleep on it (a handler that
// ran there would leave the wait asleep for a reply the server may never send). The wait looks
// for pending ones itself, lets their handlers run, and ends as a kernel wait would: with EINTR
// when one of them was installed without SA_RESTART, going on otherwise.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "sys.h"

namespace plat::ipc {

class SignalHold {
public:
    SignalHold();
    ~SignalHold() { release(); }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;

    // True when a signal the application lets through waits for delivery.
    bool pending() const;
    // Runs the handlers of the pending signals; true when one of them ends a wait (a handler
    // installed without SA_RESTART).
    bool deliver();
    // For a polling loop: whether a signal waits, which ends the polling. Asking the kernel is a
    // system call, which would cost a polling client a good part of its time: it asks once
    // kLookNs passed since the hold began or the last look (the clock is read without one, every
    // 64th poll), so a signal ends the polling that much later at most.
    bool polled_into(unsigned polls)
    {
        if (polls % 64 != 0)
            return false;
        int64_t t = now_ns();
        if (t < next_look_)
            return false;
        next_look_ = t + kLookNs;
        return pending();
    }
    // One step of the wait while `word` still reads `seen`: the pending signals' handlers run
    // (-EINTR when one of them ends the wait, else 0), or the wait sleeps for at most a slice, so
    // that a signal is seen soon although it is held (0 when woken or when only the slice ended,
    // -ETIMEDOUT once the deadline, monotonic ns or < 0 for none, has passed). `waiting` is set
    // while asleep: it tells the replier to wake the word.
    template <class Flag>
    int sleep_once(std::atomic<uint32_t> &word, uint32_t seen, Flag &waiting, bool shared, int64_t deadline)
    {
        if (pending())
            return deliver() ? -EINTR : 0;
        waiting.store(1, std::memory_order_seq_cst);
        int w = 0;
        if (word.load(std::memory_order_seq_cst) == seen)
            w = futex_wait(&word, seen, shared, sleep_end(deadline));
        waiting.store(0, std::memory_order_relaxed);
        if (w == -ETIMEDOUT && (deadline < 0 || now_ns() < deadline))
            return 0;
        return w == -EINTR || w == -ETIMEDOUT ? w : 0;
    }
    // The application's own mask again (once; the destructor calls it too).
    void release();

    static constexpr int64_t kSliceNs = 10'000'000;
    static constexpr int64_t kLookNs = 50'000;

private:
    static int64_t sleep_end(int64_t deadline);

    sigset_t app_;   // the application's mask, restored at the end
    sigset_t held_;  // what the wait blocks: every catchable signal beside the application's
    bool on_ = false;
    int64_t next_look_ = 0;  // when polling asks the kernel for pending signals next
};

}  // namespace plat::ipc
