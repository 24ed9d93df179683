// The host name the stack exports, as the platform has it.
#include "sys/kern/hostname.h"

#include <cstddef>
#include <cstring>

#include "plat/procmgr.h"

extern "C" {

char hostname[MAXHOSTNAMELEN];
int hostnamelen;

/* IPv6 node information listens to a group named after the host (its subsystem defines this). */
void ni6_hostname_changed(const char *old, int oldlen);
#pragma weak ni6_hostname_changed

void hostname_reread(void)
{
    char old[MAXHOSTNAMELEN];
    int oldlen = hostnamelen;
    std::memcpy(old, hostname, sizeof old);
    size_t n = plat_confstr(PLAT_CS_HOSTNAME, hostname, sizeof hostname);
    if (n > sizeof hostname)
        n = sizeof hostname;
    hostnamelen = n > 0 ? static_cast<int>(n) - 1 : 0;
    bool changed = oldlen != hostnamelen || std::memcmp(old, hostname, static_cast<size_t>(hostnamelen)) != 0;
    if (changed && &ni6_hostname_changed != nullptr)
        ni6_hostname_changed(old, oldlen);
}

}  // extern "C"
