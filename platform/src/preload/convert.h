// Translations between a Linux program's layouts and the manager's that go beyond the client
// library's numbering tables: socket addresses with the host's length rules, control messages,
// and option values whose layout differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

namespace preload::convert {

// Room for any address of the manager's (its length byte counts to 255).
constexpr size_t kAddrMax = 256;

// The program's address as the manager's: its length, or -1 with errno. A local name is a path
// of the host's file system, kept as the program wrote it; abstract and automatically bound
// names have no counterpart (EINVAL).
int addr_in(const struct sockaddr *sa, socklen_t len, uint8_t *out, size_t cap);

// The manager's address (plen bytes; 0 for none) into the program's buffer as the host gives
// one: cut to the room *len says, *len set to the whole length. An empty local name is the
// family alone, or nothing (length 0) as the sender of what is received. plat_domain: the
// socket's family at the manager.
void addr_out(const uint8_t *p, uint32_t plen, int plat_domain, struct sockaddr *sa, socklen_t *len, bool sender = false);

// The program's control messages (host layout) in the manager's layout, appended to out.
// Descriptors passed go as they are; credentials the program writes are dropped (the manager
// adds the real ones when the receiver asked for them). 0, or -1 with errno (EINVAL).
int control_in(const void *ctl, size_t len, std::vector<uint8_t> &out, std::vector<int> *passed_fds);

// The manager's control messages (plen bytes) into the program's buffer (room bytes), host
// layout. Returns the bytes used; *cut is set when something did not fit. Descriptors that
// did not fit are closed, as the host closes them; with cloexec the others get FD_CLOEXEC.
size_t control_out(const uint8_t *p, size_t plen, void *ctl, size_t room, bool cloexec, bool *cut);

// How much manager-side room a host-side control buffer of `room` bytes stands for.
size_t control_room_in(size_t room);

// Option values whose layout differs: Linux's struct timeval (16 bytes) and the manager's
// (two 32-bit words).
bool is_time_option(int level, int name);
bool timeval_in(const void *v, socklen_t len, uint8_t out[8]);
socklen_t timeval_out(const uint8_t in[8], void *v, socklen_t room);

}  // namespace preload::convert
