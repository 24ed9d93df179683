// The host's functions, found once by name; and the bindings of the platform code's calls to
// them (the linker turns that code's calls of `name` into `__wrap_name`). Descriptors that the
// platform code makes for itself are recorded as the library's own, so that a program that
// closes descriptors it never opened cannot take them away.
#include "real.h"

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fdstate.h"

namespace preload::real {
namespace {

// RTLD_NEXT starts the search after the object this code sits in, so a replacement exported by
// this library is passed over and the definition behind it is found. The result is never null: a
// missing name ends the process here, and callers need no check.
void *resolve(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        // Written by ::syscall and not by real::write, which has to come through resolve itself:
        // were `write` the missing name, the report would enter this function again.
        static const char msg[] = "korvan preload: the host lacks a function this library replaces\n";
        ::syscall(SYS_write, 2, msg, sizeof msg - 1);
        ::syscall(SYS_write, 2, name, strlen(name));
        ::syscall(SYS_write, 2, "\n", 1);
        abort();
    }
    return p;
}

// The cast takes T on trust: nothing compares it with the signature of the function found, so name
// and type must be kept in step by hand.
template <typename T> T host(const char *name) { return reinterpret_cast<T>(resolve(name)); }

}  // namespace

// The static is filled on the first call, once even when threads race for it, so these functions
// work before this library's constructors have run, and a function the host lacks ends only a
// program that calls it. For `dup` the body becomes `static const auto fn = host<int(*)(int
// fd)>("dup"); return fn(fd);`.
#define PRELOAD_DEFINE(ret, name, params, args)                                 \
    ret name params                                                             \
    {                                                                           \
        static const auto fn = host<ret(*) params>(#name);                      \
        return fn args;                                                         \
    }
PRELOAD_HOST_FUNCS(PRELOAD_DEFINE)
#undef PRELOAD_DEFINE

int fcntl(int fd, int cmd, long arg)
{
    // The pointer type keeps the ellipsis because the host's function is variadic, and calling it
    // through a fixed parameter list would be undefined.
    static const auto fn = host<int (*)(int, int, ...)>("fcntl");
    return fn(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, void *arg)
{
    static const auto fn = host<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, request, arg);
}

long syscall6(long n, long a, long b, long c, long d, long e, long f)
{
    // This is the C library's `syscall`, so a failure arrives as -1 with errno set, not as the
    // kernel's negative error number.
    static const auto fn = host<long (*)(long, ...)>("syscall");
    return fn(n, a, b, c, d, e, f);
}

void chk_fail()
{
    static const auto fn = host<void (*)()>("__chk_fail");
    fn();
    // The type of fn does not say that it never returns; the abort keeps the [[noreturn]] promise
    // of the declaration in any case.
    abort();
}

}  // namespace preload::real

// ---- The platform code's calls ------------------------------------------------------------------

namespace {

// Hands the descriptor back unchanged, so that it can stand around the call that makes it. A
// failed call's -1 is passed on without a record, and its errno is not disturbed.
int own(int fd)
{
    if (fd >= 0)
        preload::fds::set(fd, preload::fds::Internal);
    return fd;
}

}  // namespace

// The names need C linkage because the linker looks for exactly `__wrap_` plus the plain name.
// Hidden visibility binds them inside this library and keeps them out of the program's symbol
// search.
#define PRELOAD_WRAP(ret, name, params, args)                                                  \
    extern "C" __attribute__((visibility("hidden"))) ret __wrap_##name params                 \
    {                                                                                          \
        return preload::real::name args;                                                      \
    }
// These pass arguments and result through and leave the descriptor table alone. Each name also
// needs its entry in PRELOAD_HOST_FUNCS, since the wrapper calls preload::real::name. `socket`,
// `close` and `epoll_create1` must stay out of this list: their wrappers below update the table,
// and a second definition would clash.
#define PRELOAD_WRAP_PLAIN(X)                                                                       \
    X(int, socketpair, (int d, int t, int p, int *sv), (d, t, p, sv))                              \
    X(int, bind, (int fd, const struct sockaddr *a, socklen_t l), (fd, a, l))                      \
    X(int, connect, (int fd, const struct sockaddr *a, socklen_t l), (fd, a, l))                   \
    X(int, listen, (int fd, int b), (fd, b))                                                       \
    X(int, accept, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                         \
    X(int, accept4, (int fd, struct sockaddr *a, socklen_t *l, int f), (fd, a, l, f))              \
    X(int, shutdown, (int fd, int h), (fd, h))                                                     \
    X(int, getsockname, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                    \
    X(int, getpeername, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                    \
    X(int, getsockopt, (int fd, int lv, int o, void *v, socklen_t *l), (fd, lv, o, v, l))          \
    X(int, setsockopt, (int fd, int lv, int o, const void *v, socklen_t l), (fd, lv, o, v, l))     \
    X(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))                                      \
    X(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))                               \
    X(ssize_t, readv, (int fd, const struct iovec *v, int n), (fd, v, n))                          \
    X(ssize_t, writev, (int fd, const struct iovec *v, int n), (fd, v, n))                         \
    X(ssize_t, pread, (int fd, void *b, size_t n, off_t o), (fd, b, n, o))                         \
    X(ssize_t, pwrite, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))                  \
    X(ssize_t, send, (int fd, const void *b, size_t n, int f), (fd, b, n, f))                      \
    X(ssize_t, recv, (int fd, void *b, size_t n, int f), (fd, b, n, f))                            \
    X(ssize_t, sendto, (int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l), \
      (fd, b, n, f, a, l))                                                                         \
    X(ssize_t, recvfrom, (int fd, void *b, size_t n, int f, struct sockaddr *a, socklen_t *l),    \
      (fd, b, n, f, a, l))                                                                         \
    X(ssize_t, sendmsg, (int fd, const struct msghdr *m, int f), (fd, m, f))                       \
    X(ssize_t, recvmsg, (int fd, struct msghdr *m, int f), (fd, m, f))                             \
    X(int, dup, (int fd), (fd))                                                                    \
    X(int, sigaction, (int s, const struct sigaction *a, struct sigaction *o), (s, a, o))          \
    X(int, dup2, (int fd, int fd2), (fd, fd2))                                                     \
    X(int, dup3, (int fd, int fd2, int f), (fd, fd2, f))                                           \
    X(int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))                                  \
    X(int, ppoll, (struct pollfd * p, nfds_t n, const struct timespec *t, const sigset_t *m), (p, n, t, m)) \
    X(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t), (n, r, w, e, t))   \
    X(int, epoll_ctl, (int ep, int op, int fd, struct epoll_event *e), (ep, op, fd, e))            \
    X(int, epoll_wait, (int ep, struct epoll_event *e, int n, int t), (ep, e, n, t))               \
    X(int, epoll_pwait, (int ep, struct epoll_event *e, int n, int t, const sigset_t *m), (ep, e, n, t, m)) \
    X(int, epoll_pwait2, (int ep, struct epoll_event *e, int n, const struct timespec *t, const sigset_t *m), \
      (ep, e, n, t, m))
PRELOAD_WRAP_PLAIN(PRELOAD_WRAP)
#undef PRELOAD_WRAP

extern "C" __attribute__((visibility("hidden"))) int __wrap_socket(int d, int t, int p)
{
    return own(preload::real::socket(d, t, p));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_close(int fd)
{
    // Forgotten first: once closed, the number may be the program's at once.
    preload::fds::clear(fd);
    // The record is not put back when this fails: on Linux the number can be free even after an
    // error such as EINTR.
    return preload::real::close(fd);
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_epoll_create1(int flags)
{
    return own(preload::real::epoll_create1(flags));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_eventfd(unsigned initval, int flags)
{
    // Made by number because the host list has no `eventfd`. SYS_eventfd2 is the form that takes
    // flags. Narrowing the result to int keeps -1 as -1, which own() leaves unrecorded.
    return own(int(preload::real::syscall6(SYS_eventfd2, long(initval), flags, 0, 0, 0, 0)));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_timerfd_create(int clockid, int flags)
{
    return own(int(preload::real::syscall6(SYS_timerfd_create, clockid, flags, 0, 0, 0, 0)));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_memfd_create(const char *name, unsigned flags)
{
    return own(int(preload::real::syscall6(SYS_memfd_create, long(name), long(flags), 0, 0, 0, 0)));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    int r = preload::real::fcntl(fd, cmd, arg);
    // Only the two duplicating commands return a new descriptor. Other results are plain values:
    // F_GETFD gives 1 for a close-on-exec descriptor, and recording that would mark the program's
    // standard output as Internal.
    return (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) ? own(r) : r;
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return preload::real::ioctl(fd, request, arg);
}

// Platform code that makes a descriptor by system call number gets the same record as one that
// calls the named function.
extern "C" __attribute__((visibility("hidden"))) long __wrap_syscall(long n, ...)
{
    va_list ap;
    va_start(ap, n);
    long a[6];
    // Read in a loop, one by one, because the order in which function arguments are evaluated is
    // unspecified; va_arg calls written straight into the call below could come out swapped.
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    long r = preload::real::syscall6(n, a[0], a[1], a[2], a[3], a[4], a[5]);
    switch (n) {
    case SYS_memfd_create:
    case SYS_eventfd2:
    case SYS_timerfd_create:
#ifdef SYS_pidfd_open
    case SYS_pidfd_open:
#endif
        // Called for the record alone. The caller gets r at full width, since other system calls
        // return values, such as addresses, that do not fit an int.
        own(int(r));
        break;
    default:
        break;
    }
    return r;
}
