// What a PF_KEY socket of the manager needs for a Linux program: its messages carry socket
// addresses and policy requests in the host's layouts, which differ from the manager's.
// Messages are translated whole on their way in and out; everything else in them (numbers,
// lengths in 8-byte units, host byte order) is the same on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <vector>

namespace preload::key {

// True for a socket of ours in the manager's PF_KEY family.
bool is_key(int fd);

// A program's message in the manager's form, and a manager's message in the program's:
// socket addresses of address extensions (the host's 16-bit family against the manager's
// length and family bytes) and the requests of a policy extension (the host's 16-byte request
// header, with a 32-bit reqid, against the manager's 8-byte one). A message that does not walk
// as whole extensions is given as it is, for the manager to refuse.
std::vector<uint8_t> to_manager(const uint8_t *msg, size_t len);
std::vector<uint8_t> to_program(const uint8_t *msg, size_t len);

// One message sent from the program's vector: the program's length, or -1 with errno.
ssize_t send(int fd, const struct iovec *iov, size_t iovcnt, int pflags);
// One message received into the program's vector: the bytes given (the message cut to the
// vector's room, *cut then set), or -1 with errno.
ssize_t recv(int fd, const struct iovec *iov, size_t iovcnt, int pflags, bool *cut);

}  // namespace preload::key
