// Signals: waiting for them, and events of this process delivered as pulses or signals.
#include "kerncall.h"
#include "plat/kernel.h"
#include "signal_event.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

// Waits for signals, and delivers events to this process as pulses or queued signals.
// local_event_check vets an event's kind and ranges; local_event_deliver switches on the same
// kinds without testing the ranges or the pointer again, so the check has to come first.
extern "C" int SignalWaitinfo_r(const sigset_t *set, siginfo_t *info)
{
    if (!set)
        return -EINVAL;
    return plat::neg_errno(sigwaitinfo(set, info));
}

extern "C" int SignalWaitinfo(const sigset_t *set, siginfo_t *info)
{
    return plat::plain_result(SignalWaitinfo_r(set, info));
}

namespace plat {
namespace {

constexpr int kInheritedPriority = 10;  // a pulse of priority -1: the priority of a thread nobody set

} // namespace

int local_event_check(const plat_event *ev)
{
    if (!ev)
        return -EINVAL;
    switch (ev->notify) {
    case PEV_NONE:
        return 0;
    case PEV_PULSE:
        return ev->code >= -128 && ev->code <= 127 ? 0 : -EINVAL;  // a pulse code is 8 bits
    case PEV_SIGNAL:
    case PEV_SIGNAL_CODE:
    case PEV_SIGNAL_THREAD:
        // For signal events coid holds the signal number. Zero is refused because sigqueue would
        // accept it and send nothing.
        return ev->coid >= 1 && ev->coid <= SIGRTMAX ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

int local_event_deliver(const plat_event *ev, pid_t thread)
{
    switch (ev->notify) {
    case PEV_NONE:
        return 0;
    case PEV_PULSE:
        // Any negative priority becomes 10, not just -1; zero and above pass unchanged.
        return MsgSendPulsePtr_r(ev->coid, ev->priority < 0 ? kInheritedPriority : ev->priority, ev->code,
                                 ev->value.sival_ptr);
    case PEV_SIGNAL:
    case PEV_SIGNAL_CODE:
        return neg_errno(sigqueue(getpid(), ev->coid, ev->value));
    case PEV_SIGNAL_THREAD: {
        // The raw system call takes a siginfo built by the caller, so the sender and value that
        // sigqueue would supply are filled in here.
        siginfo_t si;
        memset(&si, 0, sizeof si);
        si.si_signo = ev->coid;
        si.si_code = SI_QUEUE;
        si.si_pid = getpid();
        si.si_uid = getuid();
        si.si_value = ev->value;
        return neg_errno(static_cast<int>(syscall(SYS_rt_tgsigqueueinfo, getpid(), thread, ev->coid, &si)));
    }
    default:
        return -EINVAL;
    }
}

} // namespace plat
