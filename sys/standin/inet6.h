/*
 * What the stack needs of the IPv6 parts not built yet: the path-MTU callback registry. The rest of
 * IPv6 is in sys/netinet6/ (included here for the users of this header). Every definition is
 * weak: the owning part's replaces it.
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
/* Registers fn once (a second registration does nothing); 0 or ENOMEM. */
int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn);
/* Runs every registered callback with dst. */
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst);

#ifdef __cplusplus
}
#endif

#endif
