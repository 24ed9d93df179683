// Becoming a daemon.
#include "plat/procmgr.h"
#include "thread_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool stay_in_foreground()
{
    const char *v = getenv("KORVAN_FOREGROUND");
    return v && strcmp(v, "1") == 0;
}

int redirect_to_null(unsigned flags)
{
    if (flags & PROCMGR_DAEMON_NOCLOSE)
        return 0;
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int last = (flags & PROCMGR_DAEMON_NODEVNULL) ? STDOUT_FILENO : STDERR_FILENO;
    for (int std = STDIN_FILENO; std <= last; std++)
        if (fd != std && dup2(fd, std) < 0) {
            close(fd);
            return -1;
        }
    if (fd > STDERR_FILENO)
        close(fd);
    return 0;
}

} // namespace

extern "C" int procmgr_daemon(int status, unsigned flags)
{
    if (flags & ~(PROCMGR_DAEMON_NOCHDIR | PROCMGR_DAEMON_NOCLOSE | PROCMGR_DAEMON_NODEVNULL)) {
        errno = EINVAL;
        return -1;
    }
    if (stay_in_foreground())
        return 0;

    plat::svc_wait_until_serving();
    // The service lock stays held in the parent until it exits, so that it takes no timer
    // expiry meant for the daemon.
    plat::svc_lock();
    plat::svc_keep_across_fork(true);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        plat::svc_keep_across_fork(false);
        plat::svc_unlock();
        errno = e;
        return -1;
    }
    if (pid > 0)
        _exit(status);

    // The child: the service lock was made anew by the fork handlers.
    plat::svc_resume_after_daemon();
    if (setsid() < 0)
        return -1;
    if (!(flags & PROCMGR_DAEMON_NOCHDIR) && chdir("/") < 0)
        return -1;
    return redirect_to_null(flags);
}
