/*
 * What the stack needs of IPsec, key management and the crypto framework, in its least form
 * until that subsystem is built: its switches and its start-up calls.
 * Every definition is weak: the subsystem's own replaces it.
 */
#ifndef SYS_STANDIN_IPSEC_H
#define SYS_STANDIN_IPSEC_H

#include <stdint.h>
#include <stdlib.h>
#include "sys/kern/arc4random.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Switches (exported): the `ipsec`, `pfil_ipsec` and `usetime_zero` options. */
extern int zyxvyo_ipsec_enabled;
extern int pfil_ipsec;
extern int usetime_zero;         /* 1 unless the option clears it */
extern int ipsec_debug;
extern uint32_t ipsec_spdgen;    /* generation of the policy database */

/* The IPsec transforms' start-up (called whether or not `ipsec` is on). */
void ipsec_attach(void);

#ifdef __cplusplus
}
#endif

#endif
