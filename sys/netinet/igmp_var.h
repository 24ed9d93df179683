/*
 * IGMP, the host side of versions 1 and 2: reports of this host's group memberships when a
 * group is joined and when routers ask, a leave when a group is left, per interface whether
 * the routers there speak version 1, and every valid message passed on to raw IGMP sockets
 * (where a multicast-routing daemon reads them). The memberships themselves (`in_multi`)
 * belong to the address code, which calls igmp_joingroup and igmp_leavegroup. Stack context.
 */
#ifndef SYS_NETINET_IGMP_VAR_H
#define SYS_NETINET_IGMP_VAR_H

#include <stdint.h>

#include "sys/mem/pool.h"
#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct in_multi;
struct mbuf;

/* The slots of igmpstat (exported whole as NL_igmpstat). */
enum {
    IGMP_STAT_RCV_TOTAL = 0,      /* messages received */
    IGMP_STAT_RCV_TOOSHORT,       /* too short */
    IGMP_STAT_RCV_BADSUM,         /* bad checksum */
    IGMP_STAT_RCV_QUERIES,        /* queries received */
    IGMP_STAT_RCV_BADQUERIES,     /* invalid queries */
    IGMP_STAT_RCV_REPORTS,        /* reports received */
    IGMP_STAT_RCV_BADREPORTS,     /* invalid reports */
    IGMP_STAT_RCV_OURREPORTS,     /* reports for groups this host is a member of */
    IGMP_STAT_SND_REPORTS,        /* reports sent */
    IGMP_NSTATS
};
extern uint64_t igmpstat[IGMP_NSTATS];

/* What the host knows of the routers of one interface (pool "igmppl"). */
struct router_info {
    struct {
        struct router_info  *le_next;
        struct router_info **le_prev;
    } rti_link;                   /* in rti_head, newest first */
    struct ifnet *rti_ifp;
    int rti_type;                 /* IGMP_v1_ROUTER or IGMP_v2_ROUTER */
    int rti_age;                  /* slow ticks since the last version-1 query */
};
#define IGMP_v1_ROUTER 1
#define IGMP_v2_ROUTER 2

struct router_info_list {
    struct router_info *lh_first;
};
extern struct router_info_list rti_head;
extern struct pool igmp_rti_pool;

/* Membership states (in_multi's inm_state). */
#define IGMP_DELAYING_MEMBER 1    /* a report is scheduled */
#define IGMP_IDLE_MEMBER     2
#define IGMP_LAZY_MEMBER     3    /* another host reported, version-1 routers */
#define IGMP_SLEEPING_MEMBER 4    /* another host reported */
#define IGMP_AWAKENING_MEMBER 5   /* asked again after another host's report */

/* Report delays in fast ticks (five a second). */
#define IGMP_MAX_HOST_REPORT_DELAY 10   /* seconds */
#define IGMP_TIMER_SCALE           10   /* the code's unit: tenths of a second */
#define IGMP_RANDOM_DELAY_TICKS    (IGMP_MAX_HOST_REPORT_DELAY * 5)
/* Slow ticks (two a second) without a version-1 query before the routers count as version 2. */
#define IGMP_AGE_THRESHOLD 540

/* Set whenever a report timer was started; the fast timer does nothing while it is 0. */
extern int igmp_timers_are_running;

/* 0, or ENOMEM when no router record could be made for the interface. */
int  igmp_joingroup(struct in_multi *inm);
void igmp_leavegroup(struct in_multi *inm);
/* (packet, header length, protocol): the input of the protocol switch's IGMP slot. */
void igmp_input(struct mbuf *m, ...);
void igmp_fasttimo(void);
void igmp_slowtimo(void);
void igmp_purgeif(struct ifnet *ifp);
/* Sends one report or leave of the membership (type IGMP_v*_HOST_MEMBERSHIP_REPORT or
 * IGMP_HOST_LEAVE_MESSAGE). */
void igmp_sendpkt(struct in_multi *inm, int type);

/* Groups that are never reported: 224.0.0.0/24, and the all-groups record 0.0.0.0 that
 * multicast routing joins to receive every group (network order). */
static inline int igmp_local_group(uint32_t group_n)
{
    uint32_t g = ntoh32(group_n);
    return (g & 0xffffff00u) == INADDR_UNSPEC_GROUP || !IN_MULTICAST(g);
}

#ifdef __cplusplus
}
#endif

#endif
