// The host name the stack exports, as the platform has it.
#include "sys/kern/hostname.h"

#include <cstddef>

#include "plat/procmgr.h"

extern "C" {

char hostname[MAXHOSTNAMELEN];
int hostnamelen;

void hostname_reread(void)
{
    size_t n = plat_confstr(PLAT_CS_HOSTNAME, hostname, sizeof hostname);
    if (n > sizeof hostname)
        n = sizeof hostname;
    hostnamelen = n > 0 ? static_cast<int>(n) - 1 : 0;
}

}  // extern "C"
