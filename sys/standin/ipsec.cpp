// The IPsec services the stack calls, in their least form while that subsystem is absent.
// Weak: the subsystem's definitions replace them.
#include "sys/standin/ipsec.h"

#include "sys/kern/printf.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK int zyxvyo_ipsec_enabled = 0;
WEAK int pfil_ipsec = 0;
WEAK int ipsec_debug = 0;
WEAK uint32_t ipsec_spdgen = 1;

WEAK void ipsec_attach(void)
{
    printf("initializing IPsec...");
    printf(" done\n");
}

} // extern "C"
