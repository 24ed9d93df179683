// The client library's own records: which descriptors are ours and what they were opened as,
// and the calls every part uses to reach a server.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/kernel.h"
#include "wire.h"

namespace plat::clib {

enum class Kind : uint8_t { File = 1, Socket = 2 };

struct Fd {
    Kind kind = Kind::File;
    bool cloexec = false;
    int domain = 0, type = 0, protocol = 0;   // sockets
    std::string path;                         // the platform path it was opened through
};

// The table of our descriptors (thread-safe).
bool fd_get(int fd, Fd *out);
bool fd_ours(int fd);
void fd_put(int fd, const Fd &f);
void fd_set_cloexec(int fd, bool on);
void fd_drop(int fd);

inline int fail(int err)
{
    errno = err;
    return -1;
}

// MsgSendv to a descriptor of ours; the status, or -1 with a server's error as a Linux
// program should see it.
long send(int fd, const iov_t *siov, int sparts, const iov_t *riov, int rparts);
long send1(int fd, const void *smsg, size_t slen, void *rmsg, size_t rlen);

// A connection to `path` whose first message is the connect message given; the descriptor,
// or -1 (the connection is gone again). The reply, when asked for, goes to reply.
int open_connection(const char *path, const void *connect, size_t len, void *reply = nullptr, size_t rlen = 0);
// A new connection to `path` whose first message (a dup or an openfd) names an existing one;
// the descriptor, or -1 (the connection is gone again). *status gets the reply's status.
int named_connection(const char *path, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                     long *status = nullptr);
// How a server names our connection fd.
int conninfo_of(int fd, wire::ConnInfo *ci);

// "<prefix>/dev/socket/<domain>".
std::string socket_path(int domain);
// A path the library may send: absolute, short enough.
bool path_ok(const char *path);

// A socket of ours (EBADF for another descriptor, ENOTSOCK for a file).
int socket_of(int fd, Fd *out);

}  // namespace plat::clib
