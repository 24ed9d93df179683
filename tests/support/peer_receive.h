// A receive that waits for peer processes' messages only while a peer lives, and never longer
// than a bound: a test serving clients it started fails with the clients' ends when they could
// not start or died, instead of waiting in MsgReceive until ctest's time-out.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <sys/types.h>

#include "plat/kernel.h"

namespace korvan_test {

// MsgReceive on chid in short slices while one of the peers (children of this process; they are
// not reaped) has not ended: the receive id (0 for a pulse); -ESRCH once every peer has ended
// with nothing received, -ETIMEDOUT after timeout_ms, or the receive's own -errno.
int receive_while_alive(std::span<const pid_t> peers, int chid, void *msg, size_t bytes, struct _msg_info *info,
                        int timeout_ms = 60000);
int receive_while_alive(pid_t peer, int chid, void *msg, size_t bytes, struct _msg_info *info,
                        int timeout_ms = 60000);

// True once the child has ended (without reaping it).
bool child_has_ended(pid_t pid);

// "running", or how the child ended (without reaping it), for failure messages.
std::string child_state(pid_t pid);

}  // namespace korvan_test
