// Weak stand-ins until the message passing lands: no client can be asked for its ids.
#include <cerrno>
#include "plat/kernel.h"

extern "C" {
__attribute__((weak)) int ConnectClientInfo_r(int, struct _client_info *, int) { return -ENOSYS; }
__attribute__((weak)) int ConnectClientInfo(int, struct _client_info *, int)
{
    errno = ENOSYS;
    return -1;
}
}
