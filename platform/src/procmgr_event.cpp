// Host-name change events. The kernel reports a change of any UTS name on its sysctl file with
// POLLPRI/POLLERR; the service thread then compares the host name with the last one it saw and
// delivers the registered event when it differs.
#include "plat/procmgr.h"
#include "signal_event.h"
#include "thread_service.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

const char kHostnameFile[] = "/proc/sys/kernel/hostname";

// Guarded by the service lock.
struct Watch {
    bool active;
    int fd;
    int reg;
    plat_event event;
    pid_t thread;                 // target of a thread-directed signal
    char last[sizeof(utsname::nodename)];
} watch;

void current_name(char *out)
{
    utsname u;
    if (uname(&u) == 0)
        memcpy(out, u.nodename, sizeof u.nodename);
    else
        out[0] = '\0';
}

void stop_locked()
{
    if (!watch.active)
        return;
    plat::svc_del(watch.reg);
    close(watch.fd);
    watch.active = false;
}

void changed(void *, uint32_t events)
{
    if (events == 0) {  // forked: notifications are not inherited
        close(watch.fd);
        watch.active = false;
        return;
    }
    char now[sizeof watch.last];
    current_name(now);
    if (strcmp(now, watch.last) == 0)
        return;  // another namespace's name changed, or a change back and forth
    memcpy(watch.last, now, sizeof now);
    plat::local_event_deliver(&watch.event, watch.thread);
}

} // namespace

extern "C" int procmgr_event_notify(unsigned flags, const struct plat_event *event)
{
    if (flags & ~PROCMGR_EVENT_CONFSTR) {
        errno = EINVAL;
        return -1;
    }
    plat::svc_guard g;
    if (flags == 0 || !event) {
        stop_locked();
        return 0;
    }
    if (int r = plat::local_event_check(event)) {
        errno = -r;
        return -1;
    }
    watch.event = *event;
    watch.thread = static_cast<pid_t>(syscall(SYS_gettid));
    if (watch.active)
        return 0;
    int fd = open(kHostnameFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    current_name(watch.last);
    int reg = plat::svc_add(fd, EPOLLPRI, changed, nullptr);
    if (reg < 0) {
        close(fd);
        errno = -reg;
        return -1;
    }
    watch.fd = fd;
    watch.reg = reg;
    watch.active = true;
    return 0;
}
