// Configuration strings the host's C library does not have.
#include "plat/procmgr.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

extern "C" size_t plat_confstr(int name, char *buf, size_t len)
{
    if (name != PLAT_CS_HOSTNAME) {
        errno = EINVAL;
        return 0;
    }
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) < 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    size_t n = strlen(host);
    if (buf && len > 0) {
        size_t copy = n < len - 1 ? n : len - 1;
        memcpy(buf, host, copy);
        buf[copy] = '\0';
    }
    return n + 1;
}
