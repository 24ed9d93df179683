// Weak stand-in until descriptors travel with messages (owner: message passing).
#include <cerrno>
#include "plat/kernel.h"

extern "C" __attribute__((weak)) long plat_sendv_fds(int, const iov_t *, int, const iov_t *, int, const int *, int,
                                                     int *, int *)
{
    errno = ENOSYS;
    return -1;
}
