/*
 * ICMP for IPv4 inside the stack: statistics, tunables (net.inet.icmp), the control codes that
 * error reports become for the protocols' control inputs and the errors those map to, errors
 * sent about packets, and path-MTU discovery. Stack context only.
 */
#ifndef SYS_NETINET_ICMP_VAR_H
#define SYS_NETINET_ICMP_VAR_H

#include <stdint.h>

#include "sys/netinet/icmp_wire.h"
#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct rtentry;
struct rttimer;
struct rttimer_queue;

/* Control codes of pfctlinput and the protocols' control inputs. */
#define PRC_IFDOWN            0
#define PRC_ROUTEDEAD         1
#define PRC_IFUP              2
#define PRC_QUENCH2           3
#define PRC_QUENCH            4
#define PRC_MSGSIZE           5
#define PRC_HOSTDEAD          6
#define PRC_HOSTUNREACH       7
#define PRC_UNREACH_NET       8
#define PRC_UNREACH_HOST      9
#define PRC_UNREACH_PROTOCOL  10
#define PRC_UNREACH_PORT      11
#define PRC_UNREACH_NEEDFRAG  12
#define PRC_UNREACH_SRCFAIL   13
#define PRC_REDIRECT_NET      14
#define PRC_REDIRECT_HOST     15
#define PRC_REDIRECT_TOSNET   16
#define PRC_REDIRECT_TOSHOST  17
#define PRC_TIMXCEED_INTRANS  18
#define PRC_TIMXCEED_REASS    19
#define PRC_PARAMPROB         20
#define PRC_NCMDS             21
#define PRC_IS_REDIRECT(cmd)  ((cmd) >= PRC_REDIRECT_NET && (cmd) <= PRC_REDIRECT_TOSHOST)

/* The errno each control code reports to sockets (0: not reported). */
extern const int inetctlerrmap[PRC_NCMDS];

/* Statistics: 47 counters. */
enum {
    ICMP_STAT_ERROR = 0,       /* errors generated */
    ICMP_STAT_OLDSHORT = 1,
    ICMP_STAT_OLDICMP = 2,     /* not generated: the packet was an ICMP error itself */
    ICMP_STAT_OUTHIST = 3,     /* 3..21: sent, by type 0..18 */
    ICMP_STAT_BADCODE = 22,
    ICMP_STAT_TOOSHORT = 23,
    ICMP_STAT_CHECKSUM = 24,
    ICMP_STAT_BADLEN = 25,
    ICMP_STAT_REFLECT = 26,    /* answers sent: echo, timestamp, mask */
    ICMP_STAT_INHIST = 27,     /* 27..45: received, by type 0..18 */
    ICMP_STAT_PMTUCHG = 46,    /* path MTUs changed */
    ICMP_NSTATS = 47
};
extern uint64_t icmpstat[ICMP_NSTATS];

/* Tunables. */
extern int icmpmaskrepl;           /* answer address-mask requests */
extern int icmpreturndatabytes;    /* payload bytes quoted in errors (8..512) */
extern int icmperrppslim;          /* errors a second */
extern int icmp_rediraccept;       /* apply received redirects */
extern int icmp_redirtimeout;      /* seconds a redirected route lives */
extern int icmptstamprepl;         /* answer timestamp requests */

/* The destination an error report quotes (for the control inputs and icmp_mtudisc). */
extern struct sockaddr_in icmpsrc;
extern struct rttimer_queue *ip_mtudisc_timeout_q;
extern struct rttimer_queue *icmp_redirect_timeout_q;

/* An error about a packet (consumed): the gateway for redirects, the MTU for fragmentation
 * needed, and for parameter problems the code is the pointer. Network-order gateway. */
void icmp_error(struct mbuf *n, int type, int code, uint32_t dest, int destmtu);
void icmp_reflect(struct mbuf *m);
void icmp_send(struct mbuf *m, struct mbuf *opts);
/* A fragmentation-needed report: icp is the ICMP header (the quoted header follows it),
 * faddr the foreign address the callbacks hear. The destination is icmpsrc. */
void icmp_mtudisc(const uint8_t *icp, struct in_addr faddr);
typedef void (*icmp_mtudisc_callback_t)(struct in_addr faddr);
void icmp_mtudisc_callback_register(icmp_mtudisc_callback_t fn);
void icmp_mtudisc_timeout(struct rtentry *rt, struct rttimer *r);
void icmp_redirect_timeout(struct rtentry *rt, struct rttimer *r);
/* The next plateau below (dir >= 0) or above (dir < 0) an MTU; 0 when none. */
int ip_next_mtu(int mtu, int dir);
/* Changes the lifetime of learnt path MTUs (net.inet.ip.mtudisctimeout). */
int ip_mtudisc_timeout_change(int seconds);

#ifdef __cplusplus
}
#endif

#endif
