// Configuration strings the host's C library does not have.
#include "plat/procmgr.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The system's identity strings come from the host's.
const char *uname_field(int name, const struct utsname &u)
{
    switch (name) {
    case PLAT_CS_SYSNAME:
        return u.sysname;
    case PLAT_CS_RELEASE:
        return u.release;
    case PLAT_CS_VERSION:
        return u.version;
    case PLAT_CS_MACHINE:
    case PLAT_CS_ARCHITECTURE:
        return u.machine;
    default:
        return nullptr;
    }
}

// Returns the size the whole string needs, terminator included, even when less was copied, so a
// caller can ask with a null buffer first. "Linux" into 4 bytes stores "Lin" and returns 6.
size_t copy_out(const char *s, char *buf, size_t len)
{
    size_t n = strlen(s);
    if (buf && len > 0) {
        // len is at least 1 here, so len - 1 cannot wrap.
        size_t copy = n < len - 1 ? n : len - 1;
        memcpy(buf, s, copy);
        buf[copy] = '\0';
    }
    return n + 1;
}

}  // namespace

extern "C" size_t plat_confstr(int name, char *buf, size_t len)
{
    if (name != PLAT_CS_HOSTNAME) {
        struct utsname u;
        const char *s = uname(&u) == 0 ? uname_field(name, u) : nullptr;
        if (s == nullptr) {
            errno = EINVAL;
            return 0;
        }
        return copy_out(s, buf, len);
    }
    char host[HOST_NAME_MAX + 1];
    // A failure counts as an empty name, which returns 1, not the 0 that reports an error.
    if (gethostname(host, sizeof host) < 0)
        host[0] = '\0';
    // A name cut to fit may come back unterminated.
    host[sizeof host - 1] = '\0';
    return copy_out(host, buf, len);
}
