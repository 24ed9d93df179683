// The host's own functions behind the ones this library puts in their place: the next
// definitions in the program's search order (the C library's), found once by name.
//
// Code of this library calls the host through these. The platform code linked into the
// library (the client library and message passing) has its calls to the same names bound to
// them at link time (--wrap), so that nothing of ours ever meets its own replacements.
#pragma once

#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

// Each entry: return type, name, parameters, the arguments as passed on.
#define PRELOAD_HOST_FUNCS(X)                                                                              \
    X(int, socket, (int d, int t, int p), (d, t, p))                                                       \
    X(int, socketpair, (int d, int t, int p, int *sv), (d, t, p, sv))                                      \
    X(int, bind, (int fd, const struct sockaddr *a, socklen_t l), (fd, a, l))                              \
    X(int, connect, (int fd, const struct sockaddr *a, socklen_t l), (fd, a, l))                           \
    X(int, listen, (int fd, int b), (fd, b))                                                               \
    X(int, accept, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                                 \
    X(int, accept4, (int fd, struct sockaddr *a, socklen_t *l, int f), (fd, a, l, f))                      \
    X(int, shutdown, (int fd, int h), (fd, h))                                                             \
    X(int, getsockname, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                            \
    X(int, getpeername, (int fd, struct sockaddr *a, socklen_t *l), (fd, a, l))                            \
    X(int, getsockopt, (int fd, int lv, int o, void *v, socklen_t *l), (fd, lv, o, v, l))                  \
    X(int, setsockopt, (int fd, int lv, int o, const void *v, socklen_t l), (fd, lv, o, v, l))             \
    X(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))                                              \
    X(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))                                       \
    X(ssize_t, readv, (int fd, const struct iovec *v, int n), (fd, v, n))                                  \
    X(ssize_t, writev, (int fd, const struct iovec *v, int n), (fd, v, n))                                 \
    X(ssize_t, pread, (int fd, void *b, size_t n, off_t o), (fd, b, n, o))                                 \
    X(ssize_t, pwrite, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))                          \
    X(ssize_t, send, (int fd, const void *b, size_t n, int f), (fd, b, n, f))                              \
    X(ssize_t, recv, (int fd, void *b, size_t n, int f), (fd, b, n, f))                                    \
    X(ssize_t, sendto, (int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l),   \
      (fd, b, n, f, a, l))                                                                                 \
    X(ssize_t, recvfrom, (int fd, void *b, size_t n, int f, struct sockaddr *a, socklen_t *l),            \
      (fd, b, n, f, a, l))                                                                                 \
    X(ssize_t, sendmsg, (int fd, const struct msghdr *m, int f), (fd, m, f))                               \
    X(ssize_t, recvmsg, (int fd, struct msghdr *m, int f), (fd, m, f))                                     \
    X(int, sendmmsg, (int fd, struct mmsghdr *m, unsigned n, int f), (fd, m, n, f))                        \
    X(int, recvmmsg, (int fd, struct mmsghdr *m, unsigned n, int f, struct timespec *t), (fd, m, n, f, t)) \
    X(int, close, (int fd), (fd))                                                                          \
    X(int, close_range, (unsigned a, unsigned b, int f), (a, b, f))                                        \
    X(int, dup, (int fd), (fd))                                                                            \
    X(int, dup2, (int fd, int fd2), (fd, fd2))                                                             \
    X(int, dup3, (int fd, int fd2, int f), (fd, fd2, f))                                                   \
    X(int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))                                          \
    X(int, ppoll, (struct pollfd * p, nfds_t n, const struct timespec *t, const sigset_t *m), (p, n, t, m)) \
    X(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t), (n, r, w, e, t))           \
    X(int, pselect, (int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t, const sigset_t *m), \
      (n, r, w, e, t, m))                                                                                  \
    X(int, epoll_create, (int n), (n))                                                                     \
    X(int, sigaction, (int s, const struct sigaction *a, struct sigaction *o), (s, a, o))                  \
    X(int, epoll_create1, (int f), (f))                                                                    \
    X(int, epoll_ctl, (int ep, int op, int fd, struct epoll_event *e), (ep, op, fd, e))                    \
    X(int, epoll_wait, (int ep, struct epoll_event *e, int n, int t), (ep, e, n, t))                       \
    X(int, epoll_pwait, (int ep, struct epoll_event *e, int n, int t, const sigset_t *m), (ep, e, n, t, m)) \
    X(int, epoll_pwait2, (int ep, struct epoll_event *e, int n, const struct timespec *t, const sigset_t *m), \
      (ep, e, n, t, m))                                                                                    \
    X(ssize_t, sendfile, (int out, int in, off_t *o, size_t n), (out, in, o, n))                           \
    X(ssize_t, splice, (int in, loff_t *oi, int out, loff_t *oo, size_t n, unsigned f), (in, oi, out, oo, n, f)) \
    X(int, execve, (const char *p, char *const *a, char *const *e), (p, a, e))                             \
    X(int, execveat, (int d, const char *p, char *const *a, char *const *e, int f), (d, p, a, e, f))       \
    X(int, fexecve, (int fd, char *const *a, char *const *e), (fd, a, e))                                  \
    X(int, execvpe, (const char *p, char *const *a, char *const *e), (p, a, e))                            \
    X(int, posix_spawn, (pid_t * pid, const char *p, const posix_spawn_file_actions_t *fa,                 \
                         const posix_spawnattr_t *at, char *const *a, char *const *e),                     \
      (pid, p, fa, at, a, e))                                                                              \
    X(int, posix_spawnp, (pid_t * pid, const char *p, const posix_spawn_file_actions_t *fa,                \
                          const posix_spawnattr_t *at, char *const *a, char *const *e),                    \
      (pid, p, fa, at, a, e))                                                                              \
    X(unsigned, if_nametoindex, (const char *n), (n))                                                      \
    X(char *, if_indextoname, (unsigned i, char *b), (i, b))                                               \
    X(struct if_nameindex *, if_nameindex, (void), ())                                                     \
    X(void, if_freenameindex, (struct if_nameindex * p), (p))                                              \
    X(int, getaddrinfo, (const char *n, const char *s, const struct addrinfo *h, struct addrinfo **r),     \
      (n, s, h, r))                                                                                        \
    X(int, getnameinfo,                                                                                    \
      (const struct sockaddr *sa, socklen_t sl, char *h, socklen_t hl, char *s, socklen_t srl, int f),     \
      (sa, sl, h, hl, s, srl, f))

namespace preload::real {

// Uses three of an entry's four parts; the fourth, the arguments as passed on, is for
// PRELOAD_DEFINE in real.cpp. The entry for `dup2` becomes `int dup2(int fd, int fd2);` here and
// the matching body there, so declaration and definition cannot drift apart. The parentheses
// around parameters and arguments are part of the entry: they keep the commas inside from
// splitting it into more macro arguments, and they serve as the parentheses of the declaration and
// of the call. A function without parameters therefore still needs both, as `(void)` and `()` for
// `if_nameindex`.
#define PRELOAD_DECLARE(ret, name, params, args) ret name params;
// The headers above must come first. A `struct pollfd *` whose type had not been seen yet would
// declare a new, unrelated type inside preload::real, and callers' pointers would not match it.
// The word `struct` has to stay in the entries too: once the functions `sigaction` and
// `if_nameindex` are declared here, the bare names mean the functions. Within this namespace an
// unqualified `close(fd)` is the one declared here, while `::close` is the global name. None of
// these functions touches the descriptor table, so whoever makes or closes a descriptor through
// them has to keep its record up to date.
PRELOAD_HOST_FUNCS(PRELOAD_DECLARE)
#undef PRELOAD_DECLARE

// The variadic ones, with their one argument.
int fcntl(int fd, int cmd, long arg);
// Like fcntl, this is kept out of the list because an entry there yields a pointer type with fixed
// parameters, while the host's function is variadic; the definition spells out the ellipsis
// instead. The argument has no default: a command or request that takes none still gets a filler,
// as in `real::fcntl(fd, F_GETFD, 0)` in mark_inheritable_shared, and the host ignores it. A
// request that takes an integer needs it cast to a pointer. For fcntl the argument is a long,
// which on Linux is wide enough for a pointer, so commands that take a struct can cast theirs.
int ioctl(int fd, unsigned long request, void *arg);
// Takes the system call number and always six arguments, the most a Linux system call has; those a
// call does not use are given as 0, as host_pid does with SYS_getpid. Pointers are cast to long.
// It goes through the host's `syscall`, so errors come as -1 with errno set, and a caller that
// expects a descriptor may narrow the result to int without losing the error. No descriptor is
// recorded here: in real.cpp the wrappers around it do that, so code that makes one by calling
// this directly has to mark it itself.
long syscall6(long n, long a, long b, long c, long d, long e, long f);

// Fortified forms keep the host's checks: a buffer smaller than the count asked for ends the
// program as the host's own would.
[[noreturn]] void chk_fail();

}  // namespace preload::real
