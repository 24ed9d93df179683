// Stand-ins until module loading lands (owner: the module-loading task): no module can be
// loaded, and mount requests are not served.
#include <cerrno>

#include "plat/resmgr.h"
#include "sys/log.h"

extern "C" {
__attribute__((weak)) int nw_dlload_module(int, const char *name, const char *)
{
    log(LOG_WARNING, "%s: not loaded: module loading is not available", name);
    return ENOSYS;
}

__attribute__((weak)) int lsm_mount(resmgr_context_t *, io_mount_t *, void *, io_mount_extra_t *)
{
    return ENOSYS;
}
}
