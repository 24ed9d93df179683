// A variable of the manager's exported-statistics table, read from the running manager's
// memory the way a monitoring tool reads it: its address from the name lookup, then the bytes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstring>

#include "plat/clib.h"
#include "sys/sysctl/nlist.h"

namespace peertest {

template <class T>
bool read_exported(int pid, const char *name, T *out)
{
    uint8_t entry[NLIST_ENTRY_SIZE] = {};
    std::strncpy(reinterpret_cast<char *>(entry), name, NLIST_NAME_LEN - 1);
    if (clib_nlist(entry, 1) != 0)
        return false;
    uint64_t addr = 0;
    std::memcpy(&addr, entry + NLIST_ENTRY_ADDR, sizeof addr);
    if (addr == 0)
        return false;
    struct iovec local{out, sizeof *out};
    struct iovec remote{reinterpret_cast<void *>(uintptr_t(addr)), sizeof *out};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(sizeof *out);
}

}  // namespace peertest
