// What an IPv6 socket of the manager needs beyond the numbering tables for a Linux program to
// see the host's conventions: the dual-stack default of new sockets, option values of another
// layout (the ICMPv6 filter, whose bits mean the opposite; socket addresses inside options),
// the host's options that have a counterpart of another shape (path-MTU modes, the checksum of
// raw sockets at the raw level), and the IPv6 control messages both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

namespace preload::inet6 {

// True for a socket of ours in the manager's IPv6 family.
bool is_inet6(int fd);

// A new IPv6 socket takes the host's default for IPv4-mapped use (net.ipv6.bindv6only).
void socket_created(int fd);

// Options of an IPv6 socket handled here; false when the caller goes on with the plain
// translation. *result is the call's result (0, or -1 with errno).
bool setsockopt_inet6(int fd, int level, int optname, const void *optval, socklen_t optlen, int *result);
bool getsockopt_inet6(int fd, int level, int optname, void *optval, socklen_t *optlen, int *result);

// An IPv6 control message of a send (host layout: type, data) appended to out in the manager's
// layout: 0, or -1 with errno (EINVAL for a type the manager has no counterpart of).
int control_in(int type, const uint8_t *data, size_t dlen, std::vector<uint8_t> &out);
// An IPv6 control message the manager delivered (its type and data) as the host's: the type
// and the data, or false when it has no counterpart.
bool control_out(int plat_type, const uint8_t *data, size_t dlen, int *type, std::vector<uint8_t> *host);

// The manager's answer must fit the buffer a request arrives in: an IPv6 socket asks for at most
// kControlRoom bytes of control messages, as an IPv4 one does (room for packet information, hop
// limit, traffic class, the receive time and a few extension headers).
constexpr size_t kControlRoom = 512;

}  // namespace preload::inet6
