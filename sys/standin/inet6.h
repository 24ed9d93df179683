/*
 * IPv6 for the parts outside it: the headers of sys/netinet6/ and the path-MTU callback
 * registry (ICMPv6's, icmp6_redirect.cpp; icmp6_var.h declares it as well).
 */
#ifndef SYS_STANDIN_INET6_H
#define SYS_STANDIN_INET6_H

#include <stdint.h>

#include "sys/kern/intrq.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Path-MTU callbacks, run with the destination whenever a path MTU changes. */
typedef void (*icmp6_mtudisc_callback_t)(struct in6_addr *dst);
/* Registers fn once (a second registration does nothing). */
int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn);
/* Runs every registered callback with dst. */
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst);

#ifdef __cplusplus
}
#endif

#endif
