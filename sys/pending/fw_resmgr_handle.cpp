// Weak stand-in until the resource-manager framework lands (owner: fw): no connection has a
// bound control block, so a request missing the OCB cache is answered EBADF.
#include "plat/kernel.h"

extern "C" __attribute__((weak)) void *_resmgr_handle(const struct _msg_info *, const void **io_funcs)
{
    if (io_funcs != nullptr)
        *io_funcs = nullptr;
    return nullptr;
}
