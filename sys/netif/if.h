/*
 * Network interfaces: the interface record, its send queue, its addresses, the interface list
 * and index tables, attach and detach, bringing interfaces up and down, link-state changes and
 * the one-second watchdog.
 *
 * Every interface, a driver's card or a pseudo-interface (loopback, bridge, VLAN, tunnels),
 * is an `ifnet` that its owner allocates inside its private record, fills and hands to
 * if_attach. The owner is reached through if_softc, never by casting the interface record.
 *
 * The record keeps three groups of fields: the general group, the send group and the receive
 * group; the last two each begin a 64-byte line of their own, so that the thread that sends
 * on an interface and the thread that receives on it do not share lines.
 *
 * Unless a comment says otherwise, everything here runs in the stack context. Receive threads
 * read the index table, interface records and link addresses without locks; these change only
 * in the stack context, and removal quiesces the other threads.
 */
#ifndef SYS_NETIF_IF_H
#define SYS_NETIF_IF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/ifq.h"
#include "sys/netif/pfil.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct sockaddr_dl;
struct ifnet;
struct ifaddr;
struct sysctllog;
struct callout;

#define IFNAMSIZ 16
#define IF_NAFDATA 34           /* afdata slots: one per address family 0 to 33 */
#define IF_INDEX_MAX 0xffff     /* the index tables never grow past this many slots */
#define IF_INDEX_GROW 8

/* Interface flags (if_flags). */
#define IFF_UP          0x0001
#define IFF_BROADCAST   0x0002
#define IFF_DEBUG       0x0004
#define IFF_LOOPBACK    0x0008
#define IFF_POINTOPOINT 0x0010
#define IFF_NOTRAILERS  0x0020
#define IFF_RUNNING     0x0040
#define IFF_NOARP       0x0080
#define IFF_PROMISC     0x0100
#define IFF_ALLMULTI    0x0200
#define IFF_OACTIVE     0x0400
#define IFF_SIMPLEX     0x0800
#define IFF_LINK0       0x1000
#define IFF_LINK1       0x2000
#define IFF_LINK2       0x4000
#define IFF_MULTICAST   0x8000
/* The bits a client may change with SIOCSIFFLAGS; the others keep their values. */
#define IFF_CANTCHANGE  0x80008f52u
#define IFF_USERMASK    0x7fff70adu

/* Second flag word (if_flags2). */
#define IFF2_NOSTART    0x0400  /* the enqueue path does not call start (driver modules only) */

/* Interface types (if_type). */
#define IFT_OTHER       0x01
#define IFT_ETHER       0x06
#define IFT_LOOP        0x18
#define IFT_PPP         0x17
#define IFT_GIF         0xf0    /* generic tunnel */
#define IFT_L2VLAN      0x87
#define IFT_IEEE1394    0x90
#define IFT_BRIDGE      0xd1
#define IFT_CARP        0xf8

/* Link states (if_link_state). */
#define LINK_STATE_UNKNOWN 0
#define LINK_STATE_DOWN    1
#define LINK_STATE_UP      2

/* Capability bits, the same in both directions, and the checksum flags they map to. */
#define IFCAP_CSUM_IPv4 0x0001
#define IFCAP_CSUM_TCPv4 0x0002
#define IFCAP_CSUM_UDPv4 0x0004
#define IFCAP_CSUM_TCPv6 0x0008
#define IFCAP_CSUM_UDPv6 0x0010
#define IFCAP_TSOv4     0x0020
#define IFCAP_TSOv6     0x0040
/* The checksum flags (mbuf M_CSUM_*) that enabled capabilities give. */
uint32_t if_csum_flags_of(uint64_t capenable);

typedef int  (*if_output_fn)(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
typedef void (*if_input_fn)(struct ifnet *ifp, struct mbuf *m);
typedef void (*if_start_fn)(struct ifnet *ifp);
typedef int  (*if_ioctl_fn)(struct ifnet *ifp, unsigned long cmd, void *data);

/* The interface record. */
struct ifnet {
    /* General group. */
    void        *if_softc;              /* owner's private record */
    struct {
        struct ifnet  *tqe_next;
        struct ifnet **tqe_prev;
    } if_list;                          /* on the interface list `ifnet` */
    struct {
        struct ifaddr  *tqh_first;
        struct ifaddr **tqh_last;
    } if_addrlist;                      /* addresses, in insertion order */
    char         if_xname[IFNAMSIZ];
    int32_t      if_pcount;             /* promiscuous-mode users */
    void        *if_bpf;                /* BPF tap, or null */
    uint16_t     if_index;              /* 1 to 65534 */
    int32_t      if_flags;              /* IFF_* */
    if_ioctl_fn  if_ioctl;
    int        (*if_init)(struct ifnet *ifp);
    void       (*if_stop)(struct ifnet *ifp, int disable);
    void       (*if_watchdog)(struct ifnet *ifp);
    void       (*if_drain)(struct ifnet *ifp);
    struct ifaddr *if_lladdr;           /* the link address record (AF_LINK) */
    struct sockaddr_dl *if_sadl;        /* its link-level address */
    const uint8_t *if_broadcastaddr;    /* link-level broadcast address, or null */
    int32_t      if_dlt;                /* BPF data-link type */
    struct pfil_head if_pfil;           /* the interface's own hook head */
    void        *if_afdata[IF_NAFDATA]; /* per-family data, by address family */
    uint8_t      if_type;               /* IFT_* */
    uint8_t      if_addrlen;
    uint8_t      if_hdrlen;
    int32_t      if_link_state;         /* LINK_STATE_* as last reported */
    uint64_t     if_mtu;
    uint64_t     if_metric;
    uint64_t     if_baudrate;
    struct timeval if_lastchange;       /* last up or down */

    /* Send group. */
    if_output_fn if_output __attribute__((aligned(64)));
    if_start_fn  if_start;              /* the driver's send routine (see ifq_enqueue_wtp) */
    uint32_t     if_csum_flags_tx;      /* M_CSUM_* the hardware computes on output */
    void        *if_bridge;             /* the bridge this interface belongs to, or null */
    int32_t      if_timer;              /* watchdog seconds; 0 off */
    uint64_t     if_capabilities_tx;
    uint64_t     if_capenable_tx;
    uint64_t     if_opackets;
    uint64_t     if_oerrors;
    uint64_t     if_obytes;
    uint64_t     if_omcasts;
    uint64_t     if_collisions;
    ex_lock_t    if_snd_ex;             /* the send-queue lock */
    struct ifq   if_snd;
    int32_t      if_flags2;             /* IFF2_* */

    /* Receive group. */
    if_input_fn  if_input __attribute__((aligned(64)));
    uint64_t     if_capabilities_rx;
    uint64_t     if_capenable_rx;
    uint32_t     if_csum_flags_rx;
    void        *if_bridge_rx;          /* copy of if_bridge, read by the receiving thread */
    uint64_t     if_ipackets;
    uint64_t     if_ierrors;
    uint64_t     if_ibytes;
    uint64_t     if_imcasts;
    uint64_t     if_iqdrops;
    uint64_t     if_noproto;
} __attribute__((aligned(64)));

#ifdef __cplusplus
static_assert(offsetof(struct ifnet, if_output) % 64 == 0, "send group on a line of its own");
static_assert(offsetof(struct ifnet, if_input) % 64 == 0, "receive group on a line of its own");
#endif

/* The statistics record clients read (SIOCGIFDATA, routing socket, sysctl): 128 bytes. */
struct if_data {
    uint8_t  ifi_type;
    uint8_t  ifi_addrlen;
    uint8_t  ifi_hdrlen;
    uint8_t  ifi_pad;
    int32_t  ifi_link_state;
    uint64_t ifi_mtu;
    uint64_t ifi_metric;
    uint64_t ifi_baudrate;
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    int32_t  ifi_lastchange_sec;
    int32_t  ifi_lastchange_usec;
};
#ifdef __cplusplus
static_assert(sizeof(struct if_data) == 128, "if_data is a client record");
static_assert(offsetof(struct if_data, ifi_ipackets) == 32 && offsetof(struct if_data, ifi_noproto) == 112,
              "if_data counters");
static_assert(offsetof(struct if_data, ifi_lastchange_sec) == 120, "if_data lastchange");
#endif

void if_data_gather(struct if_data *d, const struct ifnet *ifp);
void if_data_clr(struct ifnet *ifp);

/* An interface address (M_IFADDR). Families' records (in_ifaddr ...) begin with it. */
struct ifaddr {
    struct sockaddr *ifa_addr;
    struct sockaddr *ifa_dstaddr;       /* destination, or broadcast address (ifa_broadaddr) */
    struct sockaddr *ifa_netmask;
    struct ifnet    *ifa_ifp;
    struct {
        struct ifaddr  *tqe_next;
        struct ifaddr **tqe_prev;
    } ifa_list;
    uint64_t ifa_ibytes;
    uint64_t ifa_obytes;
    /* Called by the routing table when a route through this address is added, deleted or cloned. */
    void   (*ifa_rtrequest)(int cmd, struct rtentry *rt, const struct rt_addrinfo *info);
    int32_t  ifa_flags;                 /* IFA_* */
    int32_t  ifa_refcnt;
    int32_t  ifa_metric;
    struct ifaddr *(*ifa_getifa)(struct ifaddr *ifa, const struct sockaddr *dst);
    int32_t *ifa_seqno;                 /* copied into routes that use the address */
    int16_t  ifa_preference;
};
#define ifa_broadaddr ifa_dstaddr
#define IFA_ROUTE 0x01                  /* a route is installed */

/* Each holder counts one reference: the address list, ifnet_addrs, if_lladdr, every route. */
static inline void ifaref(struct ifaddr *ifa) { ifa->ifa_refcnt++; }
void ifafree(struct ifaddr *ifa);       /* frees the record (M_IFADDR) */
/* Drops one reference and frees at 0. */
void ifa_release(struct ifaddr *ifa);
#define IFAREF(ifa)  ifaref(ifa)
#define IFAFREE(ifa) ifa_release(ifa)

/* Walks an interface's addresses. */
#define IFADDR_FOREACH(ifa, ifp) \
    for ((ifa) = (ifp)->if_addrlist.tqh_first; (ifa) != NULL; (ifa) = (ifa)->ifa_list.tqe_next)
/* Walks the interface list. */
#define IFNET_FOREACH(ifp) \
    for ((ifp) = ifnet.tqh_first; (ifp) != NULL; (ifp) = (ifp)->if_list.tqe_next)

/* The interface list and the index tables. */
struct ifnet_head {
    struct ifnet  *tqh_first;
    struct ifnet **tqh_last;
};
extern struct ifnet_head ifnet;
extern struct ifnet **ifindex2ifnet;    /* if_indexlim slots; slot 0 unused */
extern struct ifaddr **ifnet_addrs;     /* link address records by index */
extern int if_indexlim;                 /* slots of both tables (0 at start, grows by 8) */
extern int if_index;                    /* highest index ever given (not lowered on detach) */
extern struct pfil_head if_pfil;        /* hears every attach and detach, address changes */
extern int ifqmaxlen;                   /* default send-queue limit, 256 */
extern struct intrq linkstate_intrq;    /* deferred link-state changes, limit 256 */
extern struct callout if_slowtimo_ch;

/* An interface is active while its output is not if_nulloutput. */
int if_nulloutput(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
void if_nullinput(struct ifnet *ifp, struct mbuf *m);
void if_nullstart(struct ifnet *ifp);
int if_nullioctl(struct ifnet *ifp, unsigned long cmd, void *data);
int if_nullinit(struct ifnet *ifp);
void if_nullstop(struct ifnet *ifp, int disable);
void if_nullwatchdog(struct ifnet *ifp);
void if_nulldrain(struct ifnet *ifp);
static inline int if_is_active(const struct ifnet *ifp) { return ifp->if_output != if_nulloutput; }

/*
 * The flags word is changed in the stack context (and by drivers) while receive threads and
 * drivers read it: changes go through these, and code that may run outside the stack context
 * reads it with if_flags_get, so that no thread ever sees a torn or stale-forever word.
 */
static inline int32_t if_flags_get(const struct ifnet *ifp) { return __atomic_load_n(&ifp->if_flags, __ATOMIC_RELAXED); }
static inline void if_flags_set(struct ifnet *ifp, int32_t bits) { __atomic_fetch_or(&ifp->if_flags, bits, __ATOMIC_RELAXED); }
static inline void if_flags_clear(struct ifnet *ifp, int32_t bits) { __atomic_fetch_and(&ifp->if_flags, ~bits, __ATOMIC_RELAXED); }
static inline void if_flags_assign(struct ifnet *ifp, int32_t v) { __atomic_store_n(&ifp->if_flags, v, __ATOMIC_RELAXED); }
/* The MTU likewise: receive threads that forward without the stack context read it. */
static inline uint64_t if_mtu_get(const struct ifnet *ifp) { return __atomic_load_n(&ifp->if_mtu, __ATOMIC_RELAXED); }
static inline void if_mtu_set(struct ifnet *ifp, uint64_t mtu) { __atomic_store_n(&ifp->if_mtu, mtu, __ATOMIC_RELAXED); }

/* The interface at an index, or null (also for an index out of range). Any thread. */
struct ifnet *if_byindex(unsigned idx);

/* Attach and detach. */
void if_initname(struct ifnet *ifp, const char *name, int unit);
void if_attach(struct ifnet *ifp);
void if_attachdomain(void);
void if_attachdomain1(struct ifnet *ifp);
void if_deactivate(struct ifnet *ifp);
void if_detach(struct ifnet *ifp);
/* Drops every input-queue packet received on ifp, counting each as a drop of its queue. */
void if_detach_queues(struct ifnet *ifp, struct intrq *q);
void ifinit(void);
void if_slowtimo(void *arg);

/* Link-level address. */
void if_alloc_sadl(struct ifnet *ifp);
void if_set_sadl(struct ifnet *ifp, const void *lla, uint8_t len);
void if_free_sadl(struct ifnet *ifp);
/* A new link address record for ifp (address bytes zero), one reference held by no one yet. */
struct ifaddr *if_dl_create(const struct ifnet *ifp, const struct sockaddr_dl **sdlp);
/* Makes ifa ifp's active link address (the table slot and if_lladdr each take a reference). */
void if_sadl_setrefs(struct ifnet *ifp, struct ifaddr *ifa);
/* The link address bytes of ifp, or null. */
const uint8_t *if_lladdr_bytes(const struct ifnet *ifp);

/* Address list. */
void ifa_insert(struct ifnet *ifp, struct ifaddr *ifa);
void ifa_remove(struct ifnet *ifp, struct ifaddr *ifa);

/* Lookups: all skip inactive interfaces; ifp limits the search to one interface. */
struct ifaddr *ifa_ifwithaddr(const struct sockaddr *addr, const struct ifnet *ifp);
struct ifaddr *ifa_ifwithdstaddr(const struct sockaddr *addr, const struct ifnet *ifp);
struct ifaddr *ifa_ifwithnet(const struct sockaddr *addr, const struct ifnet *ifp);
struct ifaddr *ifa_ifwithladdr(const struct sockaddr *addr, const struct ifnet *ifp);
struct ifaddr *ifa_ifwithaf(int af);
struct ifaddr *ifaof_ifpforaddr(const struct sockaddr *addr, struct ifnet *ifp);
void link_rtrequest(int cmd, struct rtentry *rt, const struct rt_addrinfo *info);

/* State. */
void if_up(struct ifnet *ifp);
void if_down(struct ifnet *ifp);
int ifpromisc(struct ifnet *ifp, int on);
/* Any thread: applied at once in the stack context, else deferred through linkstate_intrq. */
void if_link_state_change(struct ifnet *ifp, int state);
/* Frees every packet of the send queue through its discipline, under the send-queue lock (senders
 * in other threads may be queueing on it meanwhile). */
void if_purge_snd(struct ifnet *ifp);

/* Send queue and start (any tracked thread unless noted). */
int ifq_enqueue_wtp(struct ifnet *ifp, struct mbuf *m, struct altq_pktattr *pa, struct work_thread *wtp);
int ifq_enqueue(struct ifnet *ifp, struct mbuf *m, struct altq_pktattr *pa);
/* Stack context: no lock, no start; a failure counts a drop and an oerror. */
int ifq_enqueue2(struct ifnet *ifp, struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);
/*
 * For a start routine that must run in the stack context: 0 when the caller holds it; else 1,
 * and start is scheduled to run there. One callback per interface is on its way at a time;
 * the interface layer keeps that record itself, by index, so that a callback still on its way
 * when its interface goes never touches freed memory (rec is not used and may be null).
 */
int if_ctxt_check(struct ifnet *ifp, struct stk_request *rec);
void if_start_cb(void *index_as_ptr);

/*
 * Helpers of the start contract for drivers: start is entered holding the send-queue lock
 * with the caller's deferral raised once; it dequeues under the lock, may leave and re-enter
 * around each packet, and ends by leaving exactly once more than it entered.
 */
static inline void if_snd_enter(struct ifnet *ifp, struct work_thread *wtp) { nw_ex_enter(&ifp->if_snd_ex, wtp); }
static inline void if_snd_leave(struct ifnet *ifp, struct work_thread *wtp) { nw_ex_leave(&ifp->if_snd_ex, wtp); }
/* The next packet to send (through the regulator or the discipline), with the lock held; null
 * when none. */
static inline struct mbuf *if_snd_dequeue(struct ifnet *ifp) { return ifq_get(&ifp->if_snd); }
/* The length of the packet the next dequeue takes, 0 when none; takes the send-queue lock. */
int32_t if_snd_next_len(struct ifnet *ifp);

/* Cloners. */
struct if_clone {
    struct {
        struct if_clone  *le_next;
        struct if_clone **le_prev;
    } ifc_list;
    const char *ifc_name;
    int32_t     ifc_namelen;
    int       (*ifc_create)(struct if_clone *ifc, int unit);
    int       (*ifc_destroy)(struct ifnet *ifp);
};
#define IF_CLONE_INITIALIZER(name, create, destroy) {{NULL, NULL}, (name), sizeof(name) - 1, (create), (destroy)}
extern int if_cloners_count;
void if_clone_attach(struct if_clone *ifc);
void if_clone_detach(struct if_clone *ifc);
struct if_clone *if_clone_lookup(const char *name, int *unitp);
int if_clone_create(const char *name);
int if_clone_destroy(const char *name);
/* Copies up to n cloner names (16-byte NUL-padded records, newest first) to a client address. */
int if_clone_list(char *dst, size_t n);

/* Names, ioctls and the interface list (if_ioctl.h has the request layouts). */
struct socket;
struct lwp;
struct ifreq;
struct ifnet *ifunit(const char *name);
struct ifnet *ifunit_iter(const char *name, int depth);
int ifioctl(struct socket *so, unsigned long cmd, void *data, struct lwp *l);
int ifioctl_common(struct ifnet *ifp, unsigned long cmd, void *data);
int ifconf(unsigned long cmd, void *data);
int compat_ifconf(unsigned long cmd, void *data);
int ifreq_setaddr(unsigned long cmd, struct ifreq *ifr, const struct sockaddr *sa);
/* "en" followed by a number maps onto Ethernet interfaces (start option enmap, zyx.kern.enmap). */
extern int dravel_enmap;

/* Input-queue sysctl nodes. */
/* pfdesc and ipdesc: the descriptions the family's own parts give the two nodes above the queue's. */
void sysctl_net_ifq_setup(struct sysctllog **log, int pf, const char *pfname, const char *pfdesc, int ipn,
                          const char *ipname, const char *ipdesc, int qid, struct intrq *q);
void sysctl_net_inet_ip_ifq_setup(struct sysctllog **log);
void sysctl_net_inet6_ip6_ifq_setup(struct sysctllog **log);

/*
 * What the interface layer calls of routing, IPv4 and IPv6 (their subsystems define these).
 */
int  rtinit(struct ifaddr *ifa, int cmd, int flags);
void rt_ifmsg(struct ifnet *ifp);
void rt_ifannouncemsg(struct ifnet *ifp, int what);
void rt_newaddrmsg(int cmd, struct ifaddr *ifa, int error, struct rtentry *rt);
/* Deletes every route through ifp (if_detach); the routing table's own walk. */
void if_rt_purge(struct ifnet *ifp);
/* The few route fields the interface layer's route hooks touch. */
const struct sockaddr *rt_getkey(const struct rtentry *rt);
struct ifaddr *rt_get_ifa(const struct rtentry *rt);
/* New address for rt: a reference on ifa, the old one's dropped, ifa's sequence number copied. */
void rt_replace_ifa(struct rtentry *rt, struct ifaddr *ifa);
void rt_set_mtu(struct rtentry *rt, uint64_t mtu);
uint32_t rt_get_flags(const struct rtentry *rt);
void nd6_setmtu(struct ifnet *ifp);
/* rt_ifannouncemsg's what. */
#define IFAN_ARRIVAL   0
#define IFAN_DEPARTURE 1

#ifdef __cplusplus
}
#endif

#include "sys/mem/mbuf.h"

#endif
