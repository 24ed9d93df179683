// The program's signal handlers run through a handler of this library, which notes in the
// thread that one ran (plat_signal_handled) before it calls the program's. A thread that waits
// for the manager can then wait with the program's own signal mask, as it would in the host's
// call: a signal sent to the process finds it as eligible as on Linux (a thread that held every
// signal back would leave it to another thread of the program), and the wait still sees each
// handler that ran, however close to its sleep. What the program asks and is told by sigaction
// and its relatives is its own handler, flags and mask.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "plat/client.h"
#include "preload.h"
#include "real.h"

namespace {

using Plain = void (*)(int);
using Full = void (*)(int, siginfo_t *, void *);

// The program's handler of a signal whose host handler is ours; flags as the program gave them.
struct AppHandler {
    std::atomic<void *> fn{nullptr};
    std::atomic<int> flags{0};
};
AppHandler g_app[NSIG];
std::mutex g_m;  // one change of a signal's handling at a time

// Faults that the thread's own instructions raise never interrupt a wait: left as they are.
bool tracked(int sig)
{
    return sig > 0 && sig < NSIG && sig != SIGKILL && sig != SIGSTOP && sig != SIGSEGV && sig != SIGBUS &&
           sig != SIGFPE && sig != SIGILL && sig != SIGTRAP && sig != SIGSYS;
}

void on_signal(int sig, siginfo_t *si, void *uc)
{
    int flags = g_app[sig].flags.load(std::memory_order_acquire);
    void *fn = g_app[sig].fn.load(std::memory_order_acquire);
    plat_signal_handled(!(flags & SA_RESTART));
    if (!fn)
        return;
    if (flags & SA_SIGINFO)
        reinterpret_cast<Full>(fn)(sig, si, uc);
    else
        reinterpret_cast<Plain>(fn)(sig);
}

bool is_ours(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_signal;
}

bool names_handler(const struct sigaction &sa)
{
    if (sa.sa_flags & SA_SIGINFO)
        return sa.sa_sigaction != nullptr;
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_ERR;
}

// What the program sees of the host's handling cur.
struct sigaction app_view(int sig, const struct sigaction &cur)
{
    struct sigaction v = cur;
    if (is_ours(cur)) {
        int flags = g_app[sig].flags.load(std::memory_order_acquire);
        void *fn = g_app[sig].fn.load(std::memory_order_acquire);
        v.sa_flags = flags;
        if (flags & SA_SIGINFO)
            v.sa_sigaction = reinterpret_cast<Full>(fn);
        else
            v.sa_handler = reinterpret_cast<Plain>(fn);
    }
    return v;
}

int set_action(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (!tracked(sig))
        return preload::real::sigaction(sig, act, old);
    std::lock_guard<std::mutex> g(g_m);
    struct sigaction cur {};
    if (preload::real::sigaction(sig, nullptr, &cur) != 0)
        return -1;
    if (act && names_handler(*act)) {
        struct sigaction host = *act;
        host.sa_flags |= SA_SIGINFO;
        host.sa_sigaction = on_signal;
        void *fn = (act->sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(act->sa_sigaction)
                                                : reinterpret_cast<void *>(act->sa_handler);
        // A signal that comes while the entry changes finds either handler whole: the flags are
        // read after the function, and a handler of ours in place knows both.
        g_app[sig].fn.store(fn, std::memory_order_release);
        g_app[sig].flags.store(act->sa_flags, std::memory_order_release);
        if (preload::real::sigaction(sig, &host, nullptr) != 0)
            return -1;
    } else if (act && preload::real::sigaction(sig, act, nullptr) != 0) {
        return -1;
    }
    if (old)
        *old = app_view(sig, cur);
    return 0;
}

Plain set_plain(int sig, Plain h, int flags)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    if (!(flags & SA_NODEFER) && sig > 0 && sig < NSIG)
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = flags;
    if (set_action(sig, &sa, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

}  // namespace

PRELOAD_EXPORT int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    return set_action(sig, act, old);
}

PRELOAD_EXPORT Plain signal(int sig, Plain h)
{
    return set_plain(sig, h, SA_RESTART);
}

PRELOAD_EXPORT Plain bsd_signal(int sig, Plain h)
{
    return set_plain(sig, h, SA_RESTART);
}

PRELOAD_EXPORT Plain sysv_signal(int sig, Plain h)
{
    return set_plain(sig, h, SA_RESETHAND | SA_NODEFER);
}

PRELOAD_EXPORT Plain __sysv_signal(int sig, Plain h)
{
    return set_plain(sig, h, SA_RESETHAND | SA_NODEFER);
}

// The System V form: SIG_HOLD adds the signal to the mask, anything else takes it out again.
PRELOAD_EXPORT Plain sigset(int sig, Plain h)
{
    sigset_t one, was;
    sigemptyset(&one);
    if (sig <= 0 || sig >= NSIG || sigaddset(&one, sig) != 0) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction old{};
    if (set_action(sig, nullptr, &old) != 0 || pthread_sigmask(SIG_BLOCK, nullptr, &was) != 0)
        return SIG_ERR;
    Plain before = sigismember(&was, sig) ? SIG_HOLD : old.sa_handler;
    if (h == SIG_HOLD) {
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        return before;
    }
    if (set_plain(sig, h, 0) == SIG_ERR)
        return SIG_ERR;
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    return before;
}

PRELOAD_EXPORT int siginterrupt(int sig, int flag)
{
    struct sigaction sa {};
    if (set_action(sig, nullptr, &sa) != 0)
        return -1;
    if (flag)
        sa.sa_flags &= ~SA_RESTART;
    else
        sa.sa_flags |= SA_RESTART;
    return set_action(sig, &sa, nullptr);
}

namespace {

__attribute__((constructor)) void track_signals()
{
    plat_signals_tracked(1);
}

}  // namespace
