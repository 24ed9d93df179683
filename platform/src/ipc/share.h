// What one client may tie up in a server process: connections (each holds three of the
// server's descriptors: its socket, its region and its pidfd), connections still setting up,
// and descriptors parked ahead of requests not yet posted. The budget follows the process's
// descriptor limit; every user but the privileged ones (root and the server's own user) gets
// a share of it, every process a share too, and a reserve stays for the privileged ones, so
// that one user can never lock everyone else out.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace plat::ipc {

struct ShareLimits {
    unsigned conn_max;      // connections of the whole process
    unsigned conn_reserve;  // of those, kept for privileged users
    unsigned user_conns;    // one unprivileged user's
    unsigned proc_conns;    // one process's (privileged or not)
    unsigned user_setup;    // one unprivileged user's connections still setting up
    unsigned park_max;      // descriptors parked ahead of requests, whole process
    unsigned park_user;     // one unprivileged user's
    unsigned park_conn;     // one connection's
};

// Descriptors the budget leaves to the process itself (its files, listeners, modules).
constexpr unsigned kFdsKept = 64;
// Descriptors a live connection holds.
constexpr unsigned kFdsPerConn = 3;
// How long a connection may take to set up, and how long descriptors may stay parked ahead of
// a request the client does not post.
constexpr int64_t kSetupNs = 5'000'000'000;
constexpr int64_t kParkNs = 5'000'000'000;

const ShareLimits &share_limits();
// Re-reads the descriptor limit (a server that raised it gets a larger budget).
void share_refresh();
bool share_privileged(uid_t uid);

// A new connection of (uid, pid): 0, or the error it is refused with: EMFILE past the
// process's share, EAGAIN past the user's, ENFILE when the process has no room left (for
// unprivileged users, the reserve counts as taken).
int share_take_conn(uid_t uid, pid_t pid);
void share_put_conn(uid_t uid, pid_t pid);
// Set-up: EAGAIN past the user's share of connections setting up.
int share_take_setup(uid_t uid);
void share_put_setup(uid_t uid);
// n descriptors parked by a connection that has `held` parked already: false past a share.
bool share_take_parked(uid_t uid, unsigned held, unsigned n);
void share_put_parked(uid_t uid, unsigned n);

// Logs a refused connection, at most once a second (with the count of those not logged).
void share_note_refusal(uid_t uid, pid_t pid, int err, const char *why);

}  // namespace plat::ipc
