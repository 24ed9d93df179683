// The process the library runs in: its start (sockets of ours it inherited through exec), fork
// (the child's copies are taken over on first use), exec and spawn (what a child may hold is
// shared), and letting go of a socket.
//
// A socket of ours is the transport of a client-library connection. A process that holds such
// a descriptor without the connection behind it (a child of fork, a program after exec, the
// receiver of a passed descriptor) takes it over: it opens a connection of its own to the same
// socket, proving to the manager that it holds the old one, and puts the new connection in the
// old one's place under the same number.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "plat/kernel.h"
#include "preload.h"

namespace preload {
namespace {

std::atomic<pid_t> g_pid{0};
std::mutex g_take_mutex;

pid_t host_pid() { return pid_t(real::syscall6(SYS_getpid, 0, 0, 0, 0, 0, 0)); }

// A descriptor that may be the transport of someone else's connection: a connected local
// sequenced-packet socket whose peer is another process.
bool maybe_transport(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int v = 0;
    socklen_t l = sizeof v;
    if (real::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &l) != 0 || v != AF_UNIX)
        return false;
    l = sizeof v;
    if (real::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &l) != 0 || v != SOCK_SEQPACKET)
        return false;
    struct ucred cr{};
    l = sizeof cr;
    return real::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && cr.pid > 0 && cr.pid != host_pid();
}

void before_fork() { g_take_mutex.lock(); }

void after_fork_parent()
{
    g_take_mutex.unlock();
    fds::each(fds::Ours, [](int fd) { fds::mark_shared(fd); });
}

void after_fork_child()
{
    g_take_mutex.unlock();
    g_pid.store(host_pid(), std::memory_order_relaxed);
    fds::each(fds::Ours, [](int fd) { fds::set(fd, fds::Inherited, true); });
}

// Sockets of ours this program was started with (it was exec'd while holding them).
void find_inherited()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    int own = dirfd(d);
    std::vector<int> found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own)
            found.push_back(fd);
    }
    closedir(d);
    for (int fd : found)
        if (maybe_transport(fd)) {
            fds::set(fd, fds::Inherited, true);
            trace("descriptor %d may be an inherited socket", fd);
            if (fd <= 2)
                std_stream_follow(fd);
        }
}

__attribute__((constructor)) void start()
{
    g_pid.store(host_pid(), std::memory_order_relaxed);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    find_inherited();
}

}  // namespace

bool foreign_process() { return host_pid() != g_pid.load(std::memory_order_relaxed); }

bool take(int fd)
{
    if (fds::kind(fd) == fds::Ours)
        return true;
    if (fds::kind(fd) != fds::Inherited || foreign_process())
        return false;
    KeepErrno keep;
    std::lock_guard<std::mutex> g(g_take_mutex);
    if (fds::kind(fd) != fds::Inherited)
        return fds::kind(fd) == fds::Ours;
    if (clib_takeover(fd) == 0) {
        fds::set(fd, fds::Ours, true);
        trace("descriptor %d taken over", fd);
        return true;
    }
    trace("descriptor %d stays the host's (%s)", fd, strerror(errno));
    fds::clear(fd);
    return false;
}

void consider_inherited(int fd)
{
    if (fds::kind(fd) == fds::Linux && maybe_transport(fd))
        fds::set(fd, fds::Inherited, true);
}

int let_go(int fd)
{
    epoll_forget_fd(fd);
    uint8_t raw = fds::raw(fd);
    // Hidden from the program at once; the number is free again once the transport is closed.
    fds::set(fd, fds::Internal);
    if (!clib_is_ours(fd)) {
        fds::clear(fd);
        return real::close(fd);
    }
    if ((raw & fds::kShared) || (raw & fds::kKindMask) == fds::Inherited)
        return clib_release(fd);
    return clib_close(fd);
}

void mark_inheritable_shared()
{
    fds::each(fds::Ours, [](int fd) {
        int f = real::fcntl(fd, F_GETFD, 0);
        if (f >= 0 && !(f & FD_CLOEXEC))
            fds::mark_shared(fd);
    });
}

}  // namespace preload

using namespace preload;

// ---- Exec and spawn: what the new program keeps, another process may hold; it gets the settings
// that choose the manager even from a program that emptied its environment ----------------------

PRELOAD_EXPORT int execve(const char *path, char *const argv[], char *const envp[])
{
    mark_inheritable_shared();
    return real::execve(path, argv, PRELOAD_EXEC_ENV(envp));
}

PRELOAD_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags)
{
    mark_inheritable_shared();
    return real::execveat(dirfd, path, argv, PRELOAD_EXEC_ENV(envp), flags);
}

PRELOAD_EXPORT int fexecve(int fd, char *const argv[], char *const envp[])
{
    mark_inheritable_shared();
    return real::fexecve(fd, argv, PRELOAD_EXEC_ENV(envp));
}

PRELOAD_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[])
{
    mark_inheritable_shared();
    return real::execvpe(file, argv, PRELOAD_EXEC_ENV(envp));
}

PRELOAD_EXPORT int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }
PRELOAD_EXPORT int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

namespace {

// The argument list of the execl forms (after the first), ending with its null; the
// environment after it for execle.
std::vector<char *> arg_list(const char *arg0, va_list ap, char *const **envp)
{
    std::vector<char *> v{const_cast<char *>(arg0)};
    while (v.back())
        v.push_back(va_arg(ap, char *));
    if (envp)
        *envp = va_arg(ap, char *const *);
    return v;
}

}  // namespace

PRELOAD_EXPORT int execl(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char *> v = arg_list(arg, ap, nullptr);
    va_end(ap);
    return execve(path, v.data(), environ);
}

PRELOAD_EXPORT int execlp(const char *file, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char *> v = arg_list(arg, ap, nullptr);
    va_end(ap);
    return execvpe(file, v.data(), environ);
}

PRELOAD_EXPORT int execle(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    char *const *envp = nullptr;
    std::vector<char *> v = arg_list(arg, ap, &envp);
    va_end(ap);
    return execve(path, v.data(), envp);
}

PRELOAD_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                               const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    mark_inheritable_shared();
    return real::posix_spawn(pid, path, fa, attr, argv, PRELOAD_EXEC_ENV(envp));
}

PRELOAD_EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    mark_inheritable_shared();
    return real::posix_spawnp(pid, file, fa, attr, argv, PRELOAD_EXEC_ENV(envp));
}
