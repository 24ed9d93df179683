// Seeing the application's signal handlers that run while a client waits for its reply.
#include "signal_hold.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>

#include "plat/client.h"

#include "sys.h"

namespace plat::ipc {
namespace {

// Faults raised by the thread's own instructions cannot wait: blocked, they end the process.
constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

std::atomic<bool> g_tracked{false};

thread_local unsigned t_handlers_run = 0;
// Tracked: every run of a handler of the application in this thread (the word a wait sleeps on
// beside the awaited one), and the runs of handlers that interrupt calls.
thread_local std::atomic<uint32_t> t_runs{0};
thread_local std::atomic<uint32_t> t_ending{0};
// Tracked: futex_waitv is missing (an old kernel): waits sleep in slices instead.
std::atomic<bool> g_no_waitv{false};

// The default actions and SIG_IGN either end the process or leave a call alone; only a handler
// of the application's interrupts one.
bool handler_of(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr
                                      : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool has_handler(int sig)
{
    struct sigaction sa {};
    return sigaction(sig, nullptr, &sa) == 0 && handler_of(sa);
}

bool ends_a_wait(int sig)
{
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0)
        return false;
    return handler_of(sa) && !(sa.sa_flags & SA_RESTART);
}

// Sleeps while word reads seen and the thread's handler runs read runs: the first change of
// either, the deadline or a signal ends it.
int wait_two(std::atomic<uint32_t> &word, uint32_t seen, bool shared, uint32_t runs, int64_t deadline)
{
    struct futex_waitv w[2] = {};
    w[0].val = seen;
    w[0].uaddr = reinterpret_cast<uintptr_t>(&word);
    w[0].flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    w[1].val = runs;
    w[1].uaddr = reinterpret_cast<uintptr_t>(&t_runs);
    w[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    timespec abs;
    timespec *tp = nullptr;
    if (deadline >= 0) {
        abs = ns_to_timespec(deadline);
        tp = &abs;
    }
    long r = syscall(SYS_futex_waitv, w, 2, 0, tp, CLOCK_MONOTONIC);
    if (r >= 0)
        return 0;
    if (errno == ENOSYS) {
        g_no_waitv.store(true, std::memory_order_relaxed);
        return -EAGAIN;
    }
    return errno == ETIMEDOUT ? -ETIMEDOUT : errno == EINTR ? -EINTR : -EAGAIN;
}

}  // namespace

SignalHold::SignalHold()
{
    if (g_tracked.load(std::memory_order_relaxed)) {
        tracked_ = true;
        seen_runs_ = t_runs.load(std::memory_order_relaxed);
        seen_ending_ = t_ending.load(std::memory_order_relaxed);
        return;
    }
    sigfillset(&held_);
    for (int s : kSynchronous)
        sigdelset(&held_, s);
    on_ = pthread_sigmask(SIG_BLOCK, &held_, &app_) == 0;
    if (on_)
        sigorset(&held_, &held_, &app_);
    next_look_ = now_ns() + kLookNs;
}

bool SignalHold::pending() const
{
    if (tracked_)
        return t_runs.load(std::memory_order_relaxed) != seen_runs_;
    if (!on_)
        return false;
    sigset_t p;
    if (sigpending(&p) != 0)
        return false;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&p, s) == 1 && sigismember(&app_, s) == 0)
            return true;
    return false;
}

SignalHold::Ran SignalHold::deliver()
{
    if (tracked_) {
        uint32_t runs = t_runs.load(std::memory_order_relaxed);
        if (runs == seen_runs_)
            return kNone;
        // The handlers ran already, where the signals found the thread.
        uint32_t ending = t_ending.load(std::memory_order_relaxed);
        bool ends = ending != seen_ending_;
        seen_runs_ = runs;
        seen_ending_ = ending;
        ++t_handlers_run;
        return ends ? kInterrupting : kRestarting;
    }
    if (!on_)
        return kNone;
    sigset_t p;
    if (sigpending(&p) != 0)
        return kNone;
    bool ends = false, handled = false;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&p, s) == 1 && sigismember(&app_, s) == 0) {
            handled |= has_handler(s);
            ends |= ends_a_wait(s);
        }
    if (handled)
        ++t_handlers_run;
    // The handlers run as the application's mask comes back, before the call returns.
    pthread_sigmask(SIG_SETMASK, &app_, nullptr);
    pthread_sigmask(SIG_SETMASK, &held_, nullptr);
    return ends ? kInterrupting : handled ? kRestarting : kNone;
}

int SignalHold::sleep_on(std::atomic<uint32_t> &word, uint32_t seen, bool shared, int64_t deadline)
{
    // Slices bound the sleep either way: what else ends a wait (the connection's end) is looked
    // at between them. A signal's end of the sleep is no news: the next look sees its handler.
    int r = -EAGAIN;
    if (tracked_ && !g_no_waitv.load(std::memory_order_relaxed))
        r = wait_two(word, seen, shared, seen_runs_, sleep_end(deadline));
    if (!tracked_ || g_no_waitv.load(std::memory_order_relaxed))
        r = futex_wait(&word, seen, shared, sleep_end(deadline));
    return r == -EINTR ? 0 : r;
}

int64_t SignalHold::sleep_end(int64_t deadline)
{
    int64_t end = now_ns() + kSliceNs;
    return deadline >= 0 && deadline < end ? deadline : end;
}

void SignalHold::release()
{
    if (on_)
        pthread_sigmask(SIG_SETMASK, &app_, nullptr);
    on_ = false;
}

}  // namespace plat::ipc

extern "C" unsigned plat_wait_handlers_run(void)
{
    // Tracked, every handler that ran in the thread counts, in a wait or beside one.
    if (plat::ipc::g_tracked.load(std::memory_order_relaxed))
        return plat::ipc::t_runs.load(std::memory_order_relaxed);
    return plat::ipc::t_handlers_run;
}

extern "C" void plat_signals_tracked(int on)
{
    plat::ipc::g_tracked.store(on != 0, std::memory_order_relaxed);
}

extern "C" void plat_signal_handled(int interrupts)
{
    // Only this thread's own handler writes these; a wait of this thread reads them.
    if (interrupts)
        ++plat::ipc::t_ending;
    plat::ipc::t_runs.fetch_add(1, std::memory_order_seq_cst);
}
