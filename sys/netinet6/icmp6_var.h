/*
 * ICMPv6: the statistics, the settings, the control-event record handed to the protocols an
 * error names, and the input, error and reply operations. Stack context only.
 */
#ifndef SYS_NETINET6_ICMP6_VAR_H
#define SYS_NETINET6_ICMP6_VAR_H

#include <stdint.h>

#include "sys/netinet/icmp_var.h"
#include "sys/netinet6/icmp6_wire.h"
#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct rtentry;
struct in6_addr;
struct ifnet;
struct socket;
struct sockaddr;

/* icmp6stat: 541 counters. */
#define ICMP6_NSTATS 541
#define ICMP6_STAT_ERROR      0
#define ICMP6_STAT_CANTERROR  1
#define ICMP6_STAT_TOOFREQ    2
#define ICMP6_STAT_OUTHIST    3   /* 256, by type */
#define ICMP6_STAT_BADCODE    259
#define ICMP6_STAT_TOOSHORT   260
#define ICMP6_STAT_CHECKSUM   261
#define ICMP6_STAT_BADLEN     262
#define ICMP6_STAT_REFLECT    263
#define ICMP6_STAT_INHIST     264 /* 256, by type */
#define ICMP6_STAT_ND_TOOMANYOPT 520
#define ICMP6_STAT_OUTERRHIST 521 /* 13 */
#define ICMP6_STAT_PMTUCHG    534
#define ICMP6_STAT_ND_BADOPT  535
#define ICMP6_STAT_BADNS      536
#define ICMP6_STAT_BADNA      537
#define ICMP6_STAT_BADRS      538
#define ICMP6_STAT_BADRA      539
#define ICMP6_STAT_BADREDIRECT 540
/* Slots of the output-error histogram. */
#define ICMP6_ERRSTAT_DST_UNREACH_NOROUTE 0
#define ICMP6_ERRSTAT_DST_UNREACH_ADMIN   1
#define ICMP6_ERRSTAT_DST_UNREACH_BEYONDSCOPE 2
#define ICMP6_ERRSTAT_DST_UNREACH_ADDR    3
#define ICMP6_ERRSTAT_DST_UNREACH_NOPORT  4
#define ICMP6_ERRSTAT_PACKET_TOO_BIG      5
#define ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT 6
#define ICMP6_ERRSTAT_TIME_EXCEED_REASSEMBLY 7
#define ICMP6_ERRSTAT_PARAMPROB_HEADER    8
#define ICMP6_ERRSTAT_PARAMPROB_NEXTHEADER 9
#define ICMP6_ERRSTAT_PARAMPROB_OPTION    10
#define ICMP6_ERRSTAT_REDIRECT            11
#define ICMP6_ERRSTAT_UNKNOWN             12
extern uint64_t icmp6stat[ICMP6_NSTATS];
static inline void icmp6_statinc(int i) { icmp6stat[i]++; }

/* Settings (net.inet6.icmp6). */
extern int icmp6errppslim, icmp6_rediraccept, icmp6_redirtimeout, icmp6_nodeinfo;
extern int icmp6_mtudisc_hiwat, icmp6_mtudisc_lowat;

/* The record a protocol's control input gets with an ICMPv6 error. */
struct ip6ctlparam {
    struct mbuf *ip6c_m;             /* the ICMPv6 packet */
    void *ip6c_icmp6;                /* its ICMPv6 header */
    void *ip6c_ip6;                  /* the quoted IPv6 header */
    int ip6c_off;                    /* offset of the quoted upper-layer header */
    const struct sockaddr *ip6c_src; /* the quoted source (sockaddr_in6, zone from the link) */
    const struct sockaddr *ip6c_dst; /* not filled */
    const void *ip6c_finaldst;       /* the final destination (16 bytes) */
    void *ip6c_cmdarg;               /* packet too big: the MTU (host order) */
    uint8_t ip6c_nxt;                /* the quoted upper-layer protocol */
};


void icmp6_init(void);
int icmp6_input(struct mbuf **mp, int *offp, int proto);
void icmp6_error(struct mbuf *m, int type, int code, int param);
void icmp6_error2(struct mbuf *m, int type, int code, int param, struct ifnet *ifp);
void icmp6_reflect(struct mbuf *m, int off);
int icmp6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
/* Counts an ICMPv6 message sent on outif (nothing without one) in its per-interface counters. */
void icmp6_count_output(struct ifnet *outif, int type, int code);
void icmp6_errcount(uint64_t *hist, int type, int code);
int icmp6_ratelimit(const struct in6_addr *dst, int type, int code);
/* Raw delivery of a received ICMPv6 message (raw IPv6 sockets define it). */
int icmp6_rip6_input(struct mbuf **mp, int off);
/* Path-MTU discovery: a packet-too-big report (validated: matched to a connected socket)
   lowers the MTU of a dynamic host route to its destination, which expires after 600 s; the
   registered callbacks (once each; TCP's) then hear of the destination. */
void icmp6_mtudisc_update(struct ip6ctlparam *ip6cp, int validated);
typedef void (*icmp6_mtudisc_callback_t)(struct in6_addr *dst);
int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn);
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst);

/* Redirects: taken in as a host (the route through the target held on the redirect queue,
   at most icmp6_redirect_maxroutes of them; negative: no bound), sent as a router about the
   forwarded packet m (its head) that left by the route rt. Both consume the packet. */
void icmp6_redirect_input(struct mbuf *m, int off);
void icmp6_redirect_output(struct mbuf *m, struct rtentry *rt);
/* "(src=... dst=... tgt=...)" for log lines, in a static buffer. */
const char *icmp6_redirect_diag(const struct in6_addr *src, const struct in6_addr *dst, const struct in6_addr *tgt);
/* The route-timer queues of learned path MTUs and redirect routes (ICMPv6's start makes them),
   and their actions. */
struct rttimer;
struct rttimer_queue;
extern struct rttimer_queue *icmp6_mtudisc_timeout_q, *icmp6_redirect_timeout_q;
extern int icmp6_redirect_maxroutes;
void icmp6_redirect_init(void);
void icmp6_mtudisc_timeout(struct rtentry *rt, struct rttimer *r);
void icmp6_redirect_timeout(struct rtentry *rt, struct rttimer *r);

#ifdef __cplusplus
}
#endif

#endif
