// The IPsec and crypto-framework services the stack calls, in their least form while that
// subsystem is absent. Weak: the subsystem's definitions replace them.
#include "sys/standin/ipsec.h"

#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/printf.h"
#include "sys/kern/rnd.h"
#include "sys/kern/run_once.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK int zyxvyo_ipsec_enabled = 0;
WEAK int pfil_ipsec = 0;
WEAK int usetime_zero = 1;
WEAK int ipsec_debug = 0;
WEAK uint32_t ipsec_spdgen = 1;
WEAK struct cryptocap *crypto_drivers;
WEAK int crypto_drivers_num;
WEAK struct intrq crypto_intrq;

}

namespace {

int crypto_once;

// Completed requests would come back here; with no crypto driver none ever does.
void crypto_intr(struct mbuf *m)
{
    m_freem_wtp(m, nw_thread_istracked());
}

int crypto_make(void)
{
    auto *table = static_cast<struct cryptocap *>(
        malloc_bsd(sizeof(struct cryptocap) * CRYPTO_DRIVERS_INITIAL, M_CRYPTO_DATA, M_ZERO));
    if (table == nullptr) {
        printf("crypto_init: cannot malloc driver table\n");
        return 0;
    }
    crypto_drivers = table;
    crypto_drivers_num = CRYPTO_DRIVERS_INITIAL;
    intrq_init(&crypto_intrq, crypto_intr, CRYPTO_INTRQ_MAXLEN);
    return 0;
}

} // namespace

extern "C" {

WEAK void crypto_init(void)
{
    _run_once(&crypto_once, crypto_make);
}

WEAK int32_t crypto_get_driverid(uint32_t flags)
{
    for (int i = 0; i < crypto_drivers_num; i++) {
        if (crypto_drivers[i].cc_flags & CRYPTOCAP_F_TAKEN)
            continue;
        crypto_drivers[i].cc_flags = flags | CRYPTOCAP_F_TAKEN;
        crypto_drivers[i].cc_sessions = 0;
        return i;
    }
    return -1;
}

WEAK void cryptoattach(int) {}

WEAK void swcryptoattach(int)
{
    if (crypto_get_driverid(CRYPTOCAP_F_SOFTWARE) < 0)
        panic("Software crypto device cannot initialize!");
}

WEAK void ipsec_attach(void)
{
    printf("initializing IPsec...");
    printf(" done\n");
}

} // extern "C"
