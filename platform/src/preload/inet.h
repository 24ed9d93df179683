// What an IPv4 socket of the manager needs beyond the numbering tables for a Linux program to
// see the host's conventions: option values whose layout or length differs, options the host
// has and the manager answers in its own way, and the raw-socket header fields that the two
// keep in different byte orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace preload::inet {

// True for a socket of ours in the manager's inet family.
bool is_inet(int fd);

// Options of an inet socket handled here; false when the caller goes on with the plain
// translation. *result is the call's result (0, or -1 with errno).
bool setsockopt_inet(int fd, int level, int optname, const void *optval, socklen_t optlen, int *result);
bool getsockopt_inet(int fd, int level, int optname, void *optval, socklen_t *optlen, int *result);

// connect with AF_UNSPEC: a datagram socket lets go of its peer (the manager's connect drops
// the old association before it looks at the new address, which it then refuses).
int dissolve(int fd);

// A raw IPv4 socket of protocol IPPROTO_RAW sends with the header included, as on the host.
void socket_created(int fd, int plat_type, int protocol);

// The control room a receive asks the manager for: the manager's answer must fit in the buffer a
// request arrives in, and what IPv4 gives (a time, an address, an interface) is small, so an
// IPv4 socket asks for at most kControlRoom bytes however large the program's buffer is.
constexpr size_t kControlRoom = 512;
size_t control_room(int fd, size_t room);

// A raw IPv4 reader gets the header as the host gives it: the total length (not the payload
// length) and the fragment field, both in network order. The first `got` bytes of the vector
// hold what was received.
void raw_received(int fd, const struct iovec *iov, size_t iovcnt, ssize_t got);

// A send on a raw IPv4 socket with the header included: the manager takes the fragment field
// in host order. Prepare builds, when needed, a vector whose first bytes are a private copy
// of the header with the field converted; the program's memory is left as it was.
class RawSend {
public:
    // Uses the program's vector as it is unless fd is a raw inet socket with the header included.
    RawSend(int fd, const struct iovec *iov, size_t iovcnt);
    const struct iovec *iov() const { return iov_; }
    size_t count() const { return count_; }

private:
    const struct iovec *iov_;
    size_t count_;
    uint8_t header_[8];
    std::vector<struct iovec> copy_;
};

}  // namespace preload::inet
