// The client transfers the socket layer makes, seen through the linker's wrapping of
// MsgReadv_r and MsgWritev_r (the test binary links with --wrap for both).
#pragma once

#include <cstddef>
#include <vector>

namespace socktest {

struct Transfer {
    int parts;
    size_t offset;
    size_t bytes;
};

extern std::vector<Transfer> client_reads;
extern std::vector<Transfer> client_writes;

inline void clear_transfers()
{
    client_reads.clear();
    client_writes.clear();
}

}  // namespace socktest
