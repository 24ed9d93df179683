/*
 * What the stack needs of the IPv6 parts not built yet: UDP over IPv6's statistics, the
 * path-MTU callback registry, random flow labels and fragment identifications. The rest of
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

/* UDP over IPv6 statistics: ten 64-bit counters. */
#define UDP6_STAT_IPACKETS  0   /* datagrams received */
#define UDP6_STAT_BADSUM    2   /* bad checksum */
#define UDP6_STAT_NOSUM     3   /* no checksum */
#define UDP6_STAT_BADLEN    4   /* bad length */
#define UDP6_STAT_NOPORT    5   /* no socket for the port */
#define UDP6_STAT_NOPORTMCAST 6 /* no socket for a multicast datagram */
#define UDP6_STAT_FULLSOCK  7   /* socket buffer full */
#define UDP6_NSTATS 10
extern uint64_t udp6stat[UDP6_NSTATS];

/* Path-MTU callbacks, run with the destination whenever a path MTU changes. */
typedef void (*icmp6_mtudisc_callback_t)(struct in6_addr *dst);
/* Registers fn once (a second registration does nothing); 0 or ENOMEM. */
int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn);
/* Runs every registered callback with dst. */
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst);

/* IPv6's row of the family seam. Until IPv6 defines it, a stand-in with only the packet
   operations ESP in UDP needs (strip_after, ipsec_input); IPv6 registers the real one. */
extern const struct inet_family_ops in6_family;

/* A random 20-bit flow label. */
uint32_t ip6_randomflowlabel(void);

#ifdef __cplusplus
}
#endif

#endif
