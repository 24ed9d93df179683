// Children started without zombies: a reaper thread waits on their process descriptors,
// reaps each one as it ends, counts the deaths and delivers the death notice.
#include "platform/periph/spawn.h"

#include <cerrno>
#include <mutex>
#include <spawn.h>
#include <thread>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/kernel.h"

extern char **environ;

namespace {

// Never destroyed: the reaper may still use it while the process exits.
std::mutex &g_mu = *new std::mutex;
unsigned g_deaths = 0;
bool g_notify = false;
plat_event g_event{};
int g_epoll = -1;

// One more death: counted, and the registered event delivered.
void died() {
    plat_event ev{};
    bool notify;
    {
        std::lock_guard lk(g_mu);
        ++g_deaths;
        notify = g_notify;
        ev = g_event;
    }
    if (notify) MsgSendPulsePtr(ev.coid, ev.priority, ev.code, ev.value.sival_ptr);
}

void reap_loop() {
    epoll_event ev[16];
    for (;;) {
        int n = epoll_wait(g_epoll, ev, 16, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (int k = 0; k < n; ++k) {
            int pidfd = ev[k].data.fd;
            siginfo_t si{};
            // The daemon may have reaped it already (ECHILD): it is dead either way.
            syscall(SYS_waitid, P_PIDFD, pidfd, &si, WEXITED | WNOHANG, nullptr);
            epoll_ctl(g_epoll, EPOLL_CTL_DEL, pidfd, nullptr);
            close(pidfd);
            died();
        }
    }
}

bool watch(pid_t pid) {
    static std::once_flag once;
    std::call_once(once, [] {
        g_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (g_epoll >= 0) std::thread(reap_loop).detach();
    });
    if (g_epoll < 0) return false;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    return epoll_ctl(g_epoll, EPOLL_CTL_ADD, pidfd, &ev) == 0;
}

}  // namespace

extern "C" pid_t periph_spawn(const char *path, char *const argv[], unsigned flags) {
    if (!path || !argv) {
        errno = EINVAL;
        return -1;
    }
    pid_t pid;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signals blocked and default dispositions, whatever the daemon's threads block.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = (flags & SPAWN_SEARCH_PATH) ? posix_spawnp(&pid, path, nullptr, &attr, argv, environ)
                                         : posix_spawn(&pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if ((flags & SPAWN_NOZOMBIE) && !watch(pid)) {
        // Without a watcher the child must still never linger: reap it from a thread of its own.
        std::thread([pid] {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            died();
        }).detach();
    }
    return pid;
}

extern "C" unsigned periph_child_deaths(void) {
    std::lock_guard lk(g_mu);
    return g_deaths;
}

extern "C" int periph_death_notify(const struct plat_event *event) {
    if (event && event->notify != PEV_PULSE) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    g_notify = event != nullptr;
    if (event) g_event = *event;
    return 0;
}
