// Whether a descriptor is a socket connected to this process.
#include "plat/uds.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int plat_uds_fd_is_self(int fd)
{
    struct ucred uc = {};
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc)
        return 0;
    return uc.pid == getpid();
}
