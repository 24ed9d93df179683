/*
 * What the stack needs of IPsec, key management and the crypto framework, in its least form
 * until that subsystem is built: its switches, its start-up calls and the /dev/crypto open.
 * Every definition is weak: the subsystem's own replaces it.
 */
#ifndef SYS_STANDIN_IPSEC_H
#define SYS_STANDIN_IPSEC_H

#include <stdint.h>
#include <stdlib.h>
#include "sys/kern/arc4random.h"
#include "sys/kern/intrq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;
struct file;

/* Switches (exported): the `ipsec`, `pfil_ipsec` and `usetime_zero` options. */
extern int zyxvyo_ipsec_enabled;
extern int pfil_ipsec;
extern int usetime_zero;         /* 1 unless the option clears it */
extern int ipsec_debug;
extern uint32_t ipsec_spdgen;    /* generation of the policy database */

/* The crypto framework's driver table and completion queue. */
#define CRYPTO_DRIVERS_INITIAL 4
#define CRYPTO_INTRQ_MAXLEN    256
struct cryptocap {
    uint32_t cc_flags;           /* CRYPTOCAP_F_* */
    uint32_t cc_sessions;
};
#define CRYPTOCAP_F_SOFTWARE 0x1u
#define CRYPTOCAP_F_TAKEN    0x2u
extern struct cryptocap *crypto_drivers;
extern int crypto_drivers_num;
extern struct intrq crypto_intrq;

/* Makes the driver table and the completion queue, once. */
void crypto_init(void);
/* A driver id (index in the driver table), or -1 when none is free. */
int32_t crypto_get_driverid(uint32_t flags);
/* The crypto device's start-up hook: nothing to do. */
void cryptoattach(int n);
/* Registers the software driver; stops the process when no driver id can be had. */
void swcryptoattach(int n);
/* The IPsec transforms' start-up (called whether or not `ipsec` is on). */
void ipsec_attach(void);

/* Opens /dev/crypto for the requesting proc: 0 with the new file stored, or an errno. */
int cryptodev_open(struct lwp *l, struct file **fpp);
/* The file operations of /dev/crypto. */
struct fileops;
extern const struct fileops cryptofops;

#ifdef __cplusplus
}
#endif

#endif
