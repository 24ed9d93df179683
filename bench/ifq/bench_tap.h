// The Linux side of the ifq benchmark, apart from the stack's headers: TAP devices up, and
// the yardstick, a plain loop of write(2) of whole frames.
#pragma once

#include <string>

namespace bench_tap {

// Brings the driver's device `ours` up and makes and brings up `plain`; the descriptor of
// `plain`, or -1.
int open_up(const std::string &ours, const std::string &plain);
// Frames a second that n writes of len-byte frames on fd give.
double write_round(int fd, long n, int len);
void close_fd(int fd);
void remove(const std::string &ours, const std::string &plain);

}  // namespace bench_tap
