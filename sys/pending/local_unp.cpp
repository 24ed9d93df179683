// Weak stand-ins until local-domain sockets land (owner: the local-domain task): no rights are
// ever passed, so there is nothing to discard, and no control block exists, so a listing is
// empty.
#include <cerrno>
#include "sys/sysctl.h"

extern "C" {
__attribute__((weak)) int unp_discard(void *) { return -1; }
__attribute__((weak)) int sysctl_unpcblist(SYSCTLFN_ARGS)
{
    (void)name, (void)namelen, (void)oldp, (void)newp, (void)newlen, (void)oname, (void)l, (void)rnode;
    if (oldlenp != nullptr)
        *oldlenp = 0;
    return 0;
}
}
