// Holding the application's catchable signals back while a client waits for its reply.
#include "signal_hold.h"

#include <pthread.h>

#include "plat/client.h"

#include "sys.h"

namespace plat::ipc {
namespace {

// Faults raised by the thread's own instructions cannot wait: blocked, they end the process.
constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

thread_local unsigned t_handlers_run = 0;

// The default actions and SIG_IGN either end the process or leave a call alone; only a handler
// of the application's interrupts one.
bool handler_of(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool has_handler(int sig)
{
    struct sigaction sa{};
    return sigaction(sig, nullptr, &sa) == 0 && handler_of(sa);
}

bool ends_a_wait(int sig)
{
    struct sigaction sa{};
    if (sigaction(sig, nullptr, &sa) != 0)
        return false;
    return handler_of(sa) && !(sa.sa_flags & SA_RESTART);
}

}  // namespace

SignalHold::SignalHold()
{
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

bool SignalHold::deliver()
{
    if (!on_)
        return false;
    sigset_t p;
    if (sigpending(&p) != 0)
        return false;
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
    return ends;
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

extern "C" unsigned plat_wait_handlers_run(void) { return plat::ipc::t_handlers_run; }
