// The client library's own records: which descriptors are ours and what they were opened as,
// and the calls every part uses to reach a server.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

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
    // How the server knows the connection: its descriptor number when it was made (a
    // connection moved to another number keeps it). -1: the number it is put under.
    int coid = -1;
};

// The table of our descriptors (thread-safe).
bool fd_get(int fd, Fd *out);
bool fd_ours(int fd);
bool fd_inet_stream(int fd);  // an IPv4 or IPv6 stream socket of ours
bool fd_inet_dgram(int fd);   // an IPv4 or IPv6 datagram socket of ours
// A stream socket of ours that may have rings (IPv4, IPv6 or local): its family, else 0.
int fd_ring_stream(int fd);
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
// send with descriptors (plat_sendv_fds): nfds go with the request, the reply's into rfds
// (room for *nrfds, then how many came).
long send_fds(int fd, const iov_t *siov, int sparts, const iov_t *riov, int rparts, const int *fds, int nfds, int *rfds,
              int *nrfds);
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

// Send rings (sock_ring.cpp). How much of a plain write of `total` bytes of iov went into the
// send ring of fd, an IPv4, IPv6 or local stream socket (the ring is offered to the server at the first
// write; a blocking write waits on the ring for room while the server lets it); 0 when none
// did. The rest goes by message, unless *stop is an errno that ends the write there (EINTR,
// EAGAIN: as plat_ring_write). errno stays as it was.
size_t ring_write(int fd, const iov_t *iov, int parts, size_t total, int *stop);
// How much of a plain read of at most `total` bytes into iov came out of fd's receive ring (the
// ring is offered at the first read); 0 when none did, and the read goes by message, unless
// *stop is an errno that ends the read (EINTR, EAGAIN: as plat_rxring_read). A read that may
// block (`wait`) waits on the ring for bytes while the server lets it. errno stays as it was.
size_t ring_read(int fd, const iov_t *iov, int parts, size_t total, bool wait, int *stop);
// Whether sockets' rings are to be offered at all (KORVAN_SOCK_RING=0 turns them off).
bool rings_wanted();
// Tells the server where a ring of fd's connection lies (the ring-attach message of subtype);
// whether it took it.
bool ring_attach(int fd, uint16_t subtype, uint64_t off, size_t len);
// A ring call that finds no ring yet (ENOENT) offers one (offer: whether the server took it) and
// is made once more; errno stays as it was. What the call returned.
template <class Call, class Offer>
long ring_call(Call call, Offer offer)
{
    int saved = errno;
    long r = call();
    if (r < 0 && errno == ENOENT && offer())
        r = call();
    errno = saved;
    return r;
}
// Datagram rings (sock_dgring.cpp), for IPv4 and IPv6 datagram sockets. Whether the datagram
// of `total` bytes of iov, to `to` (NULL: the socket's peer), went into fd's send ring; when
// not, *gen is what to vet `to` under with dgram_vet once it went by message with success.
bool dgram_write(int fd, const iov_t *iov, int parts, size_t total, const void *to, uint32_t tolen, uint64_t *gen);
void dgram_vet(int fd, const void *to, uint32_t tolen, uint64_t gen);
// Whether a plain read of at most `total` bytes took the next datagram from fd's receive ring:
// *got the bytes copied, *full the datagram's length, the sender into from (*fromlen in: its
// room, out: the address's length; both may be NULL). A read that may block (`wait`) waits on
// an empty ring for a datagram while the server lets it; when none was taken the read goes by
// message, unless *stop is an errno that ends it (EINTR, EAGAIN: as plat_dgring_read).
bool dgram_read(int fd, const iov_t *iov, int parts, size_t total, void *from, uint32_t *fromlen, size_t *got,
                size_t *full, bool wait, int *stop);
// The pieces of v from byte skip on.
inline std::vector<iov_t> iov_from(const iov_t *v, int parts, size_t skip)
{
    std::vector<iov_t> out;
    for (int i = 0; i < parts; ++i) {
        size_t len = v[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        out.push_back(iov_t{static_cast<char *>(v[i].iov_base) + skip, len - skip});
        skip = 0;
    }
    return out;
}
// A write that may go partly into the ring: what the ring took, then the rest by message
// (send_rest(skip) sends the data from skip on and returns its count or -1).
template <typename SendRest>
ssize_t write_through_ring(int fd, const iov_t *iov, int parts, size_t total, SendRest send_rest)
{
    int stop = 0;
    size_t put = ring_write(fd, iov, parts, total, &stop);
    if (put == total && total != 0)
        return ssize_t(put);
    if (stop)
        return put ? ssize_t(put) : fail(stop);
    ssize_t r = send_rest(put);
    if (r < 0)
        return put ? ssize_t(put) : -1;
    return ssize_t(put) + r;
}

// Rights messages of local sockets (rights.cpp). The host descriptors among those a control
// buffer names (the library's own travel by reference): 0, or -1 with errno (EBADF, one is not
// open; ETOOMANYREFS, more than one request carries).
int rights_host_fds(const void *control, uint32_t len, std::vector<int> *host);
// The control room to ask the server for when the caller has `room`.
uint32_t rights_room(uint32_t room);
// The received control data `raw` as the caller gets it in control (room bytes): rights records
// become descriptors (the reply's rfds, claims of passed sockets through the receiving socket
// fd); what does not fit is closed and sets *cut. Returns the bytes written.
uint32_t rights_in(int fd, const Fd &receiver, const uint8_t *raw, uint32_t rawlen, const int *rfds, int nrfds, void *control,
                   uint32_t room, bool *cut);

// Names of local sockets, which live in the host's file system (local_names.cpp).
constexpr size_t kLocalPathMax = 108;  // the host's longest path of a local name
// The path of a platform local address, terminated in out; false for another family, an
// empty path or one that is too long.
bool local_path(const void *addr, uint32_t addrlen, char out[kLocalPathMax + 1]);
// The socket node of a bind, made by this process beneath a directory descriptor it holds.
class LocalNode {
public:
    LocalNode() = default;
    ~LocalNode();
    LocalNode(const LocalNode &) = delete;
    LocalNode &operator=(const LocalNode &) = delete;
    // 0, or the errno a bind of the name gives (EADDRINUSE for a name that exists).
    int make(const char *path);
    // The node's O_PATH descriptor (this object keeps it).
    int fd() const { return fd_; }
    // The bind failed: the node goes again (while the name is still the one made here).
    void undo();

private:
    int dirfd_ = -1, fd_ = -1;
    bool made_ = false;
    std::string leaf_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
// The node a connect or a send to path reaches, looked up as this process: an O_PATH
// descriptor (the caller closes it), or -1 with errno.
int reach_node(const char *path);

}  // namespace plat::clib
