// Weak stand-ins for the channel and message calls until message passing lands; the real ones
// replace them. Each fails with ENOSYS.
#include "plat/kernel.h"

#include <cerrno>

// Expands to one complete C-linkage definition per use; the variadic part carries the parameter
// types, left unnamed because the body ignores its arguments. Being weak, a definition yields to a
// strong one of the same name at link time instead of clashing with it.
#define KORVAN_IPC_STANDIN(ret, name, ...)                     \
    extern "C" __attribute__((weak)) ret name(__VA_ARGS__)     \
    {                                                          \
        errno = ENOSYS;                                        \
        return -1;                                             \
    }

// C linkage keeps parameter types out of the symbol, so the linker won't notice a list that
// differs from the real function's.
KORVAN_IPC_STANDIN(int, ChannelCreate, unsigned)
KORVAN_IPC_STANDIN(int, ChannelDestroy, int)
KORVAN_IPC_STANDIN(int, ConnectAttach, uint32_t, pid_t, int, unsigned, int)
KORVAN_IPC_STANDIN(int, ConnectDetach, int)
KORVAN_IPC_STANDIN(int, MsgSendPulse, int, int, int, int)
KORVAN_IPC_STANDIN(int, MsgSendPulsePtr, int, int, int, void *)
KORVAN_IPC_STANDIN(int, MsgReceive, int, void *, size_t, struct _msg_info *)
KORVAN_IPC_STANDIN(int, MsgReceivev, int, const iov_t *, int, struct _msg_info *)
KORVAN_IPC_STANDIN(int, MsgReceivePulse, int, void *, size_t, struct _msg_info *)
KORVAN_IPC_STANDIN(int, MsgReply, int, long, const void *, size_t)
KORVAN_IPC_STANDIN(int, MsgError, int, int)
KORVAN_IPC_STANDIN(long, MsgSend, int, const void *, size_t, void *, size_t)

extern "C" __attribute__((weak)) ssize_t MsgReadv_r(int, const iov_t *, int, size_t)
{
    // The `_r` form carries the error in its result and leaves errno alone; the macro's -1 would
    // read here as -EPERM.
    return -ENOSYS;
}
