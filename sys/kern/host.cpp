// The host's services that the parts above the runtime use, each behind one call.
#include "sys/kern/host.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "plat/kernel.h"
#include "sys/kern/blockop.h"
#include "sys/kern/stk_ctl.h"

namespace {

// Wraps the system calls for memory, threads, signals and process end. Stopping ties several of
// them together: nw_host_stop records a status and sends SIGTERM, nw_host_main_wait returns on
// that signal, and nw_host_exit_status then gives the status. The wait relies on SIGTERM and
// SIGINT being blocked beforehand, as nw_host_block_signals does. A fault takes a separate path
// through segv_handler.
constexpr size_t kAltStackSize = 64 * 1024;

void (*fault_fn)(const void *addr);

void segv_handler(int sig, siginfo_t *info, void *)
{
    if (fault_fn != nullptr)
        fault_fn(info->si_addr);
    // The handler was reset to the default action: the fault ends the process, whether it
    // recurs when the handler returns or the signal was sent without a fault.
    raise(sig);
}

// The status nw_host_stop asked the process to end with.
std::atomic<int> stop_status;

}  // namespace

extern "C" {

long nw_host_page_size(void)
{
    return sysconf(_SC_PAGESIZE);
}

int nw_host_priority_min(int policy)
{
    return sched_get_priority_min(policy);
}

int nw_host_priority_max(int policy)
{
    return sched_get_priority_max(policy);
}

void nw_host_name_thread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

int nw_host_work_key_make(void)
{
    return pthread_key_create(&stk_ctl.work_key, nullptr);
}

void nw_host_work_key_delete(void)
{
    pthread_key_delete(stk_ctl.work_key);
}

void nw_host_close(int fd)
{
    close(fd);
}

void *nw_host_map_zeroed(size_t len)
{
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers that
    // test for null.
    return map == MAP_FAILED ? nullptr : map;
}

void nw_host_unmap(void *p, size_t len)
{
    if (p != nullptr)
        munmap(p, len);
}

int nw_host_ignore_signal(int sig)
{
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    return sigaction(sig, &ign, nullptr) == 0 ? 0 : errno;
}

void nw_host_block_signals(void)
{
    sigset_t all;
    sigfillset(&all);
    // If SIGSEGV were blocked, a real fault would end the process without running the handler.
    sigdelset(&all, SIGSEGV);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

int nw_host_on_fault(void (*fault)(const void *addr))
{
    fault_fn = fault;
    stack_t cur{};
    // Alternate stacks belong to a single thread, so this checks and equips only the calling one.
    // A stack already in place is kept.
    bool have = sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp != nullptr;
    void *stack = have ? nullptr : std::malloc(kAltStackSize);
    if (stack != nullptr) {
        stack_t ss{};
        ss.ss_sp = stack;
        ss.ss_size = kAltStackSize;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa{};
    sa.sa_sigaction = segv_handler;
    // SA_ONSTACK lets the handler run even when the fault is an overflow of the normal stack.
    // SA_RESETHAND makes a second fault, inside the callback, end the process instead of entering
    // the handler again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGSEGV, &sa, nullptr) == 0 ? 0 : errno;
}

void nw_host_stop(int status)
{
    // Stored before the signal is sent, so the status is in place when the main thread wakes.
    stop_status.store(status, std::memory_order_release);
    kill(getpid(), SIGTERM);
}

int nw_host_exit_status(void) { return stop_status.load(std::memory_order_acquire); }

void nw_host_main_wait(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The descriptor only reports signals that are blocked; an unblocked SIGTERM would take its
    // default action instead.
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd == -1) {
        siginfo_t si;
        while (SignalWaitinfo(&set, &si) == -1 && errno == EINTR) {
        }
        return;
    }
    for (;;) {
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {blockop_main_fd(), POLLIN, 0}};
        // With no blocking-operation descriptor (negative), only the signal entry is polled. The
        // descriptor is asked for again on each round.
        int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Handled before the signal, so an operation ready in the same round is still taken before
        // the loop ends.
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN))
            blockop_main_take();
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) &&
                (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT))
                break;
        }
    }
    close(sfd);
}

}  // extern "C"
