// Whether a descriptor is a socket connected to this process; how many this process may have.
#include "plat/uds.h"

#include <climits>
#include <sys/resource.h>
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

extern "C" int plat_uds_fd_budget(void)
{
    struct rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rlim_t(INT_MAX / 2))
        return INT_MAX / 2;
    return int(rl.rlim_cur);
}
