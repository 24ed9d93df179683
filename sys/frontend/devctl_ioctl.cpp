// Ioctl support: answers to embedded-pointer queries and the long-argument buffer.
#include <cerrno>
#include <cstring>

#include "sys/frontend/devctl.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"

namespace {

constexpr size_t EMBED_PAIRS_OFF = 32;
constexpr size_t EMBED_PAIR = 8;
constexpr uint32_t LONG_CMDS[] = {0xca704404u, 0xca704406u, 0xca704407u, 0xca70441au};

int write_pair(void *msg, size_t index, uint32_t ptr, uint32_t len)
{
    uint32_t pair[2] = {ptr, len};
    return copyout(pair, static_cast<char *>(msg) + EMBED_PAIRS_OFF + index * EMBED_PAIR, sizeof pair);
}

// The pairs a client's reply buffer can take (no bound when its size is not known).
size_t pairs_that_fit(size_t count)
{
    struct lwp *l = curlwp;
    size_t room = l != nullptr ? l->l_ctp.info.dstmsglen : 0;
    if (room == 0)
        return count;
    size_t fit = room > EMBED_PAIRS_OFF ? (room - EMBED_PAIRS_OFF) / EMBED_PAIR : 0;
    return count < fit ? count : fit;
}

}  // namespace

extern "C" {

int ioctl_getoneptrembed(void *msg, uint32_t ptr, uint32_t len, int index)
{
    if (index < 0)
        return EINVAL;
    return write_pair(msg, static_cast<size_t>(index), ptr, len);
}

int ioctl_getptrembed(void *msg, uint32_t ptr, uint32_t len, int count)
{
    if (int error = write_pair(msg, 0, ptr, len))
        return error;
    if (count < 2)
        return 0;
    size_t zeros = pairs_that_fit(static_cast<size_t>(count)) ;
    static const unsigned char nothing[EMBED_PAIR * 64] = {};
    for (size_t i = 1; i < zeros;) {
        size_t n = zeros - i < 64 ? zeros - i : 64;
        if (int error = copyout(nothing, static_cast<char *>(msg) + EMBED_PAIRS_OFF + i * EMBED_PAIR, n * EMBED_PAIR))
            return error;
        i += n;
    }
    return 0;
}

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
        free_bsd(buf, M_TEMP);
        errno = error;
        return nullptr;
    }
    return buf;
}

void ioctl_long_free(void *buf)
{
    if (buf != nullptr)
        free_bsd(buf, M_TEMP);
}

}  // extern "C"
