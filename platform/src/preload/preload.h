// What the parts of the preloaded library share: errors, the process it runs in, taking over
// inherited sockets, and the setting of which families go to the manager.
#pragma once

#include <alloca.h>
#include <cerrno>
#include <cstddef>

#include "fdstate.h"
#include "real.h"

// The replacements of the host's functions: the only names the library exports.
#define PRELOAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace preload {

inline int fail(int err)
{
    errno = err;
    return -1;
}

// The errno of a call, kept across the clean-up that follows a failure.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// ---- The process ---------------------------------------------------------------------------

// True in a child made by vfork (or by clone sharing memory) before it executes: it shares the
// parent's memory, so calls that would change this library's records only go to the host
// there. A child of fork is not foreign: it has its own copy of everything.
bool foreign_process();

// Makes fd a working socket of ours when it is one to take over (inherited through fork or
// exec). True when fd is ours now; false when it is the host's (errno untouched then).
bool take(int fd);

// Where a call naming fd goes: the host, the client library, or nowhere (a descriptor of the
// library's own, or one of ours being closed: the program has no such descriptor).
enum class Route { Host, Ours, Bad };
inline Route route(int fd)
{
    uint8_t r = fds::raw(fd);
    if (r == 0)
        return Route::Host;
    switch (fds::Kind(r & fds::kKindMask)) {
    case fds::Ours:
        return Route::Ours;
    case fds::Inherited:
        return take(fd) ? Route::Ours : Route::Host;
    case fds::Internal:
        return Route::Bad;
    default:
        return Route::Host;
    }
}
inline bool ours(int fd) { return route(fd) == Route::Ours; }

// The opening of every replacement that takes a descriptor: the host's call, EBADF, or on.
#define PRELOAD_ROUTE(fd, host_call)             \
    switch (::preload::route(fd)) {              \
    case ::preload::Route::Host:                 \
        return host_call;                        \
    case ::preload::Route::Bad:                  \
        return ::preload::fail(EBADF);           \
    case ::preload::Route::Ours:                 \
        break;                                   \
    }

// A descriptor that came in a rights message: it may be a socket of ours to take over.
void consider_inherited(int fd);

// Records a new socket of ours: its close-on-exec and non-blocking state as the program asked.
int adopt_new(int fd, bool nonblock, bool cloexec);
// Lets go of one of ours: a close message when nobody else can hold it, else only the
// descriptor (the manager closes the socket at its hang-up). Its epoll memberships go too.
int let_go(int fd);

// Marks every socket of ours that a child made now would inherit as shared.
void mark_inheritable_shared();

// ---- Settings --------------------------------------------------------------------------------

// Whether sockets of the host's family `af` go to the manager, and its number there. With the
// default setting (every family the manager serves) `fallback` is set: a family the manager
// turns out not to serve then goes to the host after all.
bool family_to_manager(int af, int *plat_af, bool *fallback);

// The environment of a program this one executes: envp with the settings that choose the
// manager added where it lacks them and this library first in LD_PRELOAD, built without the
// heap (a child of vfork may execute) in room the caller gives: exec_env_slots(envp) bytes for
// the list and exec_env_text(envp) for its text.
size_t exec_env_slots(char *const *envp);
size_t exec_env_text(char *const *envp);
char **exec_env_fill(char *const *envp, char **slots, char *text);
#define PRELOAD_EXEC_ENV(envp)                                                                  \
    ::preload::exec_env_fill(envp, static_cast<char **>(alloca(::preload::exec_env_slots(envp))), \
                             static_cast<char *>(alloca(::preload::exec_env_text(envp))))

// A line on standard error when KORVAN_PRELOAD_DEBUG is set.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Standard streams ------------------------------------------------------------------------

// Descriptor fd (0, 1 or 2) is a socket of ours (or one to take over): its standard stream goes
// through this library's read and write from now on.
void std_stream_follow(int fd);

// ---- Epoll sets ------------------------------------------------------------------------------

// fd (ours) goes away: it leaves every epoll set that holds it.
void epoll_forget_fd(int fd);
// An epoll set of the program is closed or replaced.
void epoll_forget_set(int epfd);

}  // namespace preload
