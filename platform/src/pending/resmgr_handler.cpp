// Weak stand-in for the resource-manager framework's default handler until the framework
// lands; the real one replaces it. Nothing is dispatched.
#include "plat/resmgr.h"

#include <cerrno>

extern "C" __attribute__((weak)) int _resmgr_handler(resmgr_context_t *)
{
    errno = ENOSYS;
    return -1;
}
