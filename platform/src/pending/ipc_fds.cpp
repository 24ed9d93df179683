// Weak stand-ins until descriptors travel with messages (owner: the message-passing task):
// no request carries any, and none can go with a reply or a send.
#include <cerrno>

#include "plat/uds.h"

extern "C" {

__attribute__((weak)) int plat_msg_fds_r(int, int *, int) { return 0; }
__attribute__((weak)) int plat_msg_reply_fds_r(int, const int *, int) { return -ENOSYS; }
__attribute__((weak)) long plat_sendv_fds_r(int, const iov_t *, int, const iov_t *, int, const int *, int, int *,
                                            int *)
{
    return -ENOSYS;
}

}  // extern "C"
