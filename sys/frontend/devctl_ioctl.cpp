// Ioctl support: the long-argument buffer.
#include <cerrno>
#include <cstring>

#include "sys/frontend/devctl.h"
#include "sys/mem/malloc.h"

namespace {

// Each command word carries its argument length in the low 13 bits of its upper half: 0xca70 gives
// 0x0a70, or 2672, equal to IOCTL_LONG_LEN.
constexpr uint32_t LONG_CMDS[] = {0xca704404u, 0xca704406u, 0xca704407u, 0xca70441au};

}  // namespace

extern "C" {

int ioctl_long_cmd(unsigned long cmd)
{
    for (uint32_t c : LONG_CMDS)
        if (cmd == c)
            return 1;
    return 0;
}

void *ioctl_long_alloc(const void *uaddr, unsigned long cmd, size_t *lenp)
{
    if (!ioctl_long_cmd(cmd)) {
        errno = EINVAL;
        return nullptr;
    }
    *lenp = IOCTL_LONG_LEN;
    void *buf = malloc_bsd(IOCTL_LONG_LEN, M_TEMP, 0);
    if (buf == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (int error = copyin(uaddr, buf, IOCTL_LONG_LEN)) {
        // The buffer is released before errno is set, so the release cannot overwrite the copy's
        // error.
        free_bsd(buf, M_TEMP);
        errno = error;
        return nullptr;
    }
    // The caller now owns the buffer and must pass it to ioctl_long_free.
    return buf;
}

void ioctl_long_free(void *buf)
{
    if (buf != nullptr)
        free_bsd(buf, M_TEMP);
}

}  // extern "C"
