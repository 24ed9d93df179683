/*
 * The IPv6 addresses of the host's interfaces and each interface's IPv6 record: the address
 * record `in6_ifaddr` (on its interface's address list and on the global list), the
 * per-interface record `in6_perif` (statistics, neighbour-discovery parameters, zones, group
 * memberships), the creation and removal of addresses, and the group memberships that
 * addresses and sockets join. Stack context only.
 */
#ifndef SYS_NETINET6_IN6_VAR_H
#define SYS_NETINET6_IN6_VAR_H

#include <stdint.h>

#include "sys/kern/callout.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nd_prefix;
struct nd_ifinfo;
struct scope6_id;
struct in6_multi;
struct in6_multi_mship;

struct in6_ifaddr {
    struct ifaddr ia_ifa;           /* its address, destination and netmask point below */
    struct sockaddr_in6 ia_addr;    /* zone embedded */
    struct sockaddr_in6 ia_net;     /* not used */
    struct sockaddr_in6 ia_dstaddr; /* the peer of a point-to-point link; length 0 when unset */
    struct sockaddr_in6 ia_prefixmask; /* length 0 until a mask is set */
    uint32_t ia_plen;               /* not used */
    struct in6_ifaddr *ia_next;     /* the global list */
    struct {
        struct in6_multi *lh_first;
    } ia6_multiaddrs;               /* not used: groups hang on the interface (in6_perif) */
    int32_t ia6_flags;              /* IN6_IFF_* */
    struct in6_addrlifetime ia6_lifetime; /* expire and preferred in stack time, 0 = never */
    uint32_t ia6_createtime;
    uint32_t ia6_updatetime;
    struct nd_prefix *ia6_ndpr;     /* the prefix it counts against (one reference), or null */
    struct {
        struct in6_multi_mship *lh_first;
    } ia6_memberships;              /* groups joined for this address */
    int32_t ia6_learned;            /* made by an advertisement (counted against
                                       nd6_autoaddr_maxlearned) */
};

#define ia_ifp ia_ifa.ifa_ifp
#define ia_flags ia_ifa.ifa_flags
static inline struct in6_ifaddr *ifatoia6(struct ifaddr *ifa)
{
    return (struct in6_ifaddr *)ifa;
}
static inline const struct in6_addr *IA6_IN6(const struct in6_ifaddr *ia)
{
    return &ia->ia_addr.sin6_addr;
}
static inline int ia6_notready(const struct in6_ifaddr *ia)
{
    return (ia->ia6_flags & IN6_IFF_NOTREADY) != 0;
}

/* The per-interface IPv6 counters (in6_ifstat slots). */
#define IFS6_IN_RECEIVE      0
#define IFS6_IN_HDRERR       1
#define IFS6_IN_TOOBIG       2
#define IFS6_IN_ADDRERR      4
#define IFS6_IN_NOPROTO      5
#define IFS6_IN_TRUNCATED    6
#define IFS6_IN_DISCARD      7
#define IFS6_IN_DELIVER      8
#define IFS6_OUT_FORWARD     9
#define IFS6_OUT_REQUEST     10
#define IFS6_OUT_DISCARD     11
#define IFS6_OUT_FRAGOK      12
#define IFS6_OUT_FRAGFAIL    13
#define IFS6_OUT_FRAGCREAT   14
#define IFS6_REASS_REQD      15
#define IFS6_REASS_OK        16
#define IFS6_REASS_FAIL      17
#define IFS6_IN_MCAST        18
#define IFS6_OUT_MCAST       19

/* The per-interface ICMPv6 counters (icmp6_ifstat slots). */
#define ICMP6_IFS_IN_MSG        0
#define ICMP6_IFS_IN_ERROR      1
#define ICMP6_IFS_IN_DSTUNREACH 2
#define ICMP6_IFS_IN_ADMINPROHIB 3
#define ICMP6_IFS_IN_TIMEEXCEED 4
#define ICMP6_IFS_IN_PARAMPROB  5
#define ICMP6_IFS_IN_PKTTOOBIG  6
#define ICMP6_IFS_IN_ECHO       7
#define ICMP6_IFS_IN_ECHOREPLY  8
#define ICMP6_IFS_IN_ROUTERSOLICIT 9
#define ICMP6_IFS_IN_ROUTERADVERT 10
#define ICMP6_IFS_IN_NEIGHBORSOLICIT 11
#define ICMP6_IFS_IN_NEIGHBORADVERT 12
#define ICMP6_IFS_IN_REDIRECT   13
#define ICMP6_IFS_IN_MLDQUERY   14
#define ICMP6_IFS_IN_MLDREPORT  15
#define ICMP6_IFS_IN_MLDDONE    16
#define ICMP6_IFS_OUT_MSG       17
#define ICMP6_IFS_OUT_ERROR     18
#define ICMP6_IFS_OUT_DSTUNREACH 19
#define ICMP6_IFS_OUT_ADMINPROHIB 20
#define ICMP6_IFS_OUT_TIMEEXCEED 21
#define ICMP6_IFS_OUT_PARAMPROB 22
#define ICMP6_IFS_OUT_PKTTOOBIG 23
#define ICMP6_IFS_OUT_ECHO      24
#define ICMP6_IFS_OUT_ECHOREPLY 25
#define ICMP6_IFS_OUT_ROUTERSOLICIT 26
#define ICMP6_IFS_OUT_ROUTERADVERT 27
#define ICMP6_IFS_OUT_NEIGHBORSOLICIT 28
#define ICMP6_IFS_OUT_NEIGHBORADVERT 29
#define ICMP6_IFS_OUT_REDIRECT  30
#define ICMP6_IFS_OUT_MLDQUERY  31
#define ICMP6_IFS_OUT_MLDREPORT 32
#define ICMP6_IFS_OUT_MLDDONE   33

/* A group this interface listens to (one per group and interface). */
struct in6_multi {
    struct in6_multi *in6m_next;
    struct in6_addr in6m_addr;  /* zone embedded */
    struct ifnet *in6m_ifp;
    int32_t in6m_refcount;      /* joins not yet left */
    int32_t in6m_state;         /* MLD_* reporting state */
    int32_t in6m_timer;         /* ticks of a pending report, -1 none */
    uint32_t in6m_timer_expire; /* the tick the pending report is due */
    struct callout in6m_timer_ch; /* fires the pending report */
};
#define MLD_OTHERLISTENER    0
#define MLD_IREPORTEDLAST    1
#define MLD_REPORTPENDING    2

/* One join of a group (by an address or a socket), on the joiner's list. */
struct in6_multi_mship {
    struct in6_multi *i6mm_maddr;
    struct {
        struct in6_multi_mship *le_next;
        struct in6_multi_mship **le_prev;
    } i6mm_chain;
};

/* The interface's IPv6 record, in its per-family slot of family 24. */
struct in6_perif {
    uint64_t *in6_ifstat;     /* IN6_IFSTAT_COUNTERS */
    uint64_t *icmp6_ifstat;   /* ICMP6_IFSTAT_COUNTERS */
    struct nd_ifinfo *nd_ifinfo;
    struct scope6_id *scope6_id;
    struct in6_multi *in6_multiaddrs; /* the groups the interface listens to */
};

/* The interface's IPv6 record, or null before the family attached to it. */
static inline struct in6_perif *in6_perif_of(const struct ifnet *ifp)
{
    return ifp != NULL ? (struct in6_perif *)ifp->if_afdata[AF_INET6] : NULL;
}
/* Counts one on an interface's IPv6 (or ICMPv6) counter; nothing without the record. */
static inline void in6_ifstat_inc(const struct ifnet *ifp, int slot)
{
    struct in6_perif *p = in6_perif_of(ifp);
    if (p != NULL && p->in6_ifstat != NULL)
        p->in6_ifstat[slot]++;
}
static inline void icmp6_ifstat_inc(const struct ifnet *ifp, int slot)
{
    struct in6_perif *p = in6_perif_of(ifp);
    if (p != NULL && p->icmp6_ifstat != NULL)
        p->icmp6_ifstat[slot]++;
}

/* ---- Globals. */
extern struct in6_ifaddr *in6_ifaddr; /* every IPv6 address, oldest first */
extern int in6_maxmtu;
extern int ip6_use_deprecated;

/* ---- Lookups. */
struct in6_ifaddr *in6ifa_ifpwithaddr(const struct ifnet *ifp, const struct in6_addr *a);
struct in6_ifaddr *in6ifa_ifpforlinklocal(const struct ifnet *ifp, int ignoreflags);
struct in6_ifaddr *in6ifa_ifplocaladdr(const struct ifnet *ifp, const struct in6_addr *a);
/* The source fallback for ifp towards dst: not anycast, ready and attached, best match. */
struct in6_ifaddr *in6_ifawithifp(struct ifnet *ifp, const struct in6_addr *dst);
/* The first IPv6 address of ifp, or null. */
struct in6_ifaddr *in6_ifaddr_first(const struct ifnet *ifp);
/* 1 for ::1, link-local addresses and addresses under an own prefix. */
int in6_localaddr(const struct in6_addr *a);
int in6_is_addr_deprecated(const struct sockaddr_in6 *sa6);
/* 1 when addresses of ifp undergo duplicate address detection. */
int in6if_do_dad(const struct ifnet *ifp);
void in6_setmaxmtu(void);

/* ---- Address lifecycle. */
/* Creates or updates an address; flags bit 0x1 asks for random delays before DAD and reports. */
#define IN6_IFAUPDATE_DADDELAY 0x1
int in6_update_ifa(struct ifnet *ifp, struct in6_aliasreq *ifra, struct in6_ifaddr *ia, int flags);
void in6_purgeaddr(struct ifaddr *ifa);
void in6_purgeif(struct ifnet *ifp);
int in6_if_up(struct ifnet *ifp);
void *in6_domifattach(struct ifnet *ifp);
void in6_domifdetach(struct ifnet *ifp, void *aux);
/* Lifetimes: the stack time a lifetime in seconds ends, 0 for an infinite or wrapping one. */
uint32_t in6_lifetime_expiry(uint32_t seconds, uint32_t *adjusted_seconds);

/* ---- Interface identifiers and the link-local address. */
int in6_ifattach(struct ifnet *ifp, struct ifnet *altifp);
void in6_ifdetach(struct ifnet *ifp);
/* A hardware-derived interface identifier into bytes 8 to 15; 0 or -1. */
int in6_get_hw_ifid(struct ifnet *ifp, struct in6_addr *in6);
/* The node-information group of a host name (zone of ifp); 0 or -1. */
int in6_nigroup(struct ifnet *ifp, const char *name, int namelen, struct sockaddr_in6 *sa6);
int in6_get_tmpifid(struct ifnet *ifp, uint8_t *retbuf, const uint8_t *baseid, int generate);
int in6_if2idlen(const struct ifnet *ifp);
void in6_tmpaddrtimer(void *arg);

/* ---- Group memberships. */
/* The group record of ifp for the group (zone embedded), or null. */
struct in6_multi *in6_lookup_multi(const struct in6_addr *group, const struct ifnet *ifp);
struct in6_multi *in6_addmulti(const struct in6_addr *group, struct ifnet *ifp, int *errorp, int delay);
void in6_delmulti(struct in6_multi *in6m);
struct in6_multi_mship *in6_joingroup(struct ifnet *ifp, const struct in6_addr *group, int *errorp, int delay);
int in6_leavegroup(struct in6_multi_mship *imm);
/* Forgets every group of an interface whose IPv6 goes (no leave is reported). */
void in6_purgemulti(struct ifnet *ifp);
/* The listener protocol (mld6.cpp). Start: a group just joined is reported at once and again
   after a random delay (a link-local all-nodes or interface-local group never), or, when it
   was joined with a delay (state MLD_REPORTPENDING, in6m_timer ticks), once that delay is
   over. Stop: the last leave; a done goes to the routers when this host reported last. */
void mld_start_listening(struct in6_multi *in6m);
void mld_stop_listening(struct in6_multi *in6m);
/* Cancels a pending report, saying nothing on the link. */
void mld_stoptimer(struct in6_multi *in6m);

#ifdef __cplusplus
}
#endif

#endif
