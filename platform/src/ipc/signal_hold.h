// A client waiting for its reply must see every handler of its application that runs meanwhile,
// however close to the sleep: a handler that ran unseen between a look at the slot and the sleep
// on it would leave the wait asleep for a reply the server may never send. The wait ends as a
// kernel wait would: with EINTR when a handler installed without SA_RESTART ran, going on
// otherwise.
//
// Where the application's handlers run through a handler of ours that notes each run in its
// thread (plat_signals_tracked: the preloaded library does so), the wait keeps the application's
// mask, so that a signal sent to the process finds the waiting thread as eligible as a kernel
// wait's, and it sleeps on the awaited word and the thread's note together (one futex_waitv),
// so that a handler that runs just before the sleep ends it at once. Otherwise the signals the
// application can catch are held back while it waits: it looks for pending ones itself and lets
// their handlers run, between its sleeps.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "plat/client.h"
#include "sys.h"

namespace plat::ipc {

class SignalHold {
public:
    SignalHold();
    ~SignalHold() { release(); }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;

    // What deliver() found: no handler ran, only handlers that restart calls, or one that ends
    // the wait (installed without SA_RESTART).
    enum Ran {
        kNone = 0,
        kRestarting = 1,
        kInterrupting = 2
    };

    // True when a handler ran since the last look (tracked), or a signal the application lets
    // through waits for delivery (held).
    bool pending() const;
    // Lets the pending signals' handlers run (held) and says what ran since the last look.
    Ran deliver();
    // For a polling loop: whether a signal came, which ends the polling. Held, asking the kernel
    // is a system call, which would cost a polling client a good part of its time: it asks once
    // kLookNs passed since the hold began or the last look (the clock is read without one, every
    // 64th poll), so a signal ends the polling that much later at most.
    bool polled_into(unsigned polls)
    {
        if (tracked_)
            return pending();
        if (polls % 64 != 0)
            return false;
        int64_t t = now_ns();
        if (t < next_look_)
            return false;
        next_look_ = t + kLookNs;
        return pending();
    }
    // One step of the wait while `word` still reads `seen`: the handlers that came run (-EINTR
    // when one of them ends the wait, kRestarted when only handlers that restart calls ran), or
    // the wait sleeps (0 when woken or when a slice ended, -ETIMEDOUT once the deadline,
    // monotonic ns or < 0 for none, has passed). `waiting` is set while asleep: it tells the
    // replier to wake the word.
    template <class Flag>
    int sleep_once(std::atomic<uint32_t> &word, uint32_t seen, Flag &waiting, bool shared, int64_t deadline)
    {
        if (pending()) {
            Ran r = deliver();
            return r == kInterrupting ? -EINTR : r == kRestarting ? kRestarted : 0;
        }
        waiting.store(1, std::memory_order_seq_cst);
        int w = 0;
        if (word.load(std::memory_order_seq_cst) == seen)
            w = sleep_on(word, seen, shared, deadline);
        waiting.store(0, std::memory_order_relaxed);
        if (w == -ETIMEDOUT && (deadline < 0 || now_ns() < deadline))
            return 0;
        return w == -EINTR || w == -ETIMEDOUT ? w : 0;
    }
    // Sleeps while `word` reads `seen`, until the deadline (monotonic ns, < 0 for none) or a
    // slice at most, or (tracked) until a handler runs: 0 (woken, or a signal came), -ETIMEDOUT
    // or -EAGAIN (the word had changed), as futex_wait.
    int sleep_on(std::atomic<uint32_t> &word, uint32_t seen, bool shared, int64_t deadline);
    // The application's own mask again (once; the destructor calls it too).
    void release();

    static constexpr int kRestarted = 1;
    static constexpr int64_t kSliceNs = 10'000'000;
    static constexpr int64_t kLookNs = 50'000;

private:
    static int64_t sleep_end(int64_t deadline);

    bool tracked_ = false;
    sigset_t app_;   // held: the application's mask, restored at the end
    sigset_t held_;  // held: what the wait blocks, every catchable signal beside the application's
    bool on_ = false;
    int64_t next_look_ = 0;     // held: when polling asks the kernel for pending signals next
    uint32_t seen_runs_ = 0;    // tracked: the thread's handler runs at the last look
    uint32_t seen_ending_ = 0;  // tracked: of them, those of handlers that interrupt calls
};

}  // namespace plat::ipc
