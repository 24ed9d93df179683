/*
 * What the stack needs of the IPv6 subsystem, in its least form until that subsystem is built:
 * its settings, its input queue (which drops what reaches it), the start-up call for an
 * interface and the path-MTU callback registry. Every definition is weak: the IPv6 subsystem's
 * own replaces it.
 */
#ifndef SYS_STANDIN_INET6_H
#define SYS_STANDIN_INET6_H

#include <stdint.h>
#include "sys/kern/intrq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct in6_addr;

/* Settings (exported): forwarding (option `forward6`), hop limits, port ranges, MTU. */
extern int ip6_forwarding;
extern int ip6_defhlim;
extern int ip6_auto_flowlabel;
extern int ip6_use_deprecated;
extern int in6_maxmtu;
extern int ip6_anonportmin;
extern int ip6_anonportmax;
extern int ip6_lowportmin;
extern int ip6_lowportmax;
extern int ip6_gif_hlim;
extern int nd6_maxnudhint;

/* The IPv6 input queue; until IPv6 exists its handler frees every packet and counts it. */
extern struct intrq ip6intrq;
#define IP6INTRQ_MAXLEN 256
/* Packets the absent IPv6 input dropped. */
extern uint64_t ip6_absent_drops;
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
/* IPv6 statistics: 400 64-bit counters; UDP counts a header it cannot have as too short. */
#define IP6_STAT_TOOSHORT 1
#define IP6_NSTATS 400
extern uint64_t ip6stat[IP6_NSTATS];

/* Attaches IPv6 to an interface that came up; 0 (nothing to attach while IPv6 is absent). */
int in6_if_up(struct ifnet *ifp);

/* Path-MTU callbacks, run with the destination whenever a path MTU changes. */
typedef void (*icmp6_mtudisc_callback_t)(struct in6_addr *dst);
/* Registers fn once (a second registration does nothing); 0 or ENOMEM. */
int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn);
/* Runs every registered callback with dst. */
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst);

/* A random 20-bit flow label. */
uint32_t ip6_randomflowlabel(void);

/* Prepares the input queue (called at start with the protocol families). */
void ip6_absent_init(void);

#ifdef __cplusplus
}
#endif

#endif
