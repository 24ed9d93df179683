/*
 * IPv6 multicast routing: packets are copied between multicast interfaces (mifs: physical
 * interfaces and the PIM register interface) as a user-level routing daemon instructs through
 * its raw ICMPv6 socket. The daemon turns routing on with MRT6_INIT (or the old MRT6_OINIT),
 * declares mifs and forwarding-cache entries (origin, group, incoming mif, the set of outgoing
 * mifs), and hears upcalls on that socket: a packet without an entry, a packet on the wrong
 * mif, a packet to register-encapsulate. Stack context.
 *
 * The option values, counter requests and upcalls below are what the daemon reads and writes;
 * their layouts are fixed (host byte order but for the addresses).
 */
#ifndef SYS_NETINET6_IP6_MROUTE_H
#define SYS_NETINET6_IP6_MROUTE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct ifnet;

#define MAXMIFS 64
typedef uint16_t mifi_t;
#define MIFI_INVALID   ((mifi_t)0xffff)
#define MF6CTBLSIZ     256
#define MAX_UPQ6       5 /* packets waiting on a pending entry */
#define UPCALL_EXPIRE6 6 /* expiry ticks (a quarter second each) a pending entry lives */

/* Mif flags. */
#define MIFF_REGISTER 0x1

/* MRT6_ADD_MIF (6 bytes at least). */
#define MIF6CTL_MIFI  0 /* u16 */
#define MIF6CTL_FLAGS 2 /* u8 */
#define MIF6CTL_PIFI  4 /* u16: the interface's index */
#define MIF6CTL_LEN   6

/* The set of outgoing mifs: 256 bits, mif i is bit i % 32 of word i / 32. */
#define IF_SETSIZE6 256
struct if_set6 {
    uint32_t ifs_bits[IF_SETSIZE6 / 32];
};
static inline int if_isset6(const struct if_set6 *s, unsigned i)
{
    return (s->ifs_bits[i / 32] >> (i % 32)) & 1;
}
static inline void if_set6_add(struct if_set6 *s, unsigned i)
{
    s->ifs_bits[i / 32] |= 1u << (i % 32);
}

/* MRT6_ADD_MFC and MRT6_DEL_MFC (92 bytes at least). */
struct mf6cctl {
    struct sockaddr_in6 mf6cc_origin;
    struct sockaddr_in6 mf6cc_mcastgrp;
    mifi_t mf6cc_parent;
    uint16_t mf6cc_pad;
    struct if_set6 mf6cc_ifset;
};

/* SIOCGETSGCNT_IN6 (80 bytes) and SIOCGETMIFCNT_IN6 (40 bytes). */
struct sioc_sg_req6 {
    struct sockaddr_in6 src;
    struct sockaddr_in6 grp;
    uint64_t pktcnt;
    uint64_t bytecnt;
    uint64_t wrong_if;
} __attribute__((packed, aligned(4)));
struct sioc_mif_req6 {
    mifi_t mifi;
    uint16_t pad[3];
    uint64_t icount, ocount, ibytes, obytes;
};

/* Upcalls: the packet's IPv6 header rewritten in place. New form (MRT6_INIT). */
#define MRT6MSG_MBZ  0 /* u8: 0 */
#define MRT6MSG_TYPE 1 /* u8 */
#define MRT6MSG_MIF  2 /* u16 */
/* Old form (MRT6_OINIT). */
#define OMRT6MSG_TYPE    4 /* u8 */
#define OMRT6MSG_MBZ     5 /* u8: 0 */
#define OMRT6MSG_MIF     6 /* u8 */
#define MRT6MSG_SRC      8
#define MRT6MSG_DST      24
#define MRT6MSG_LEN      40
#define MRT6MSG_NOCACHE  1
#define MRT6MSG_WRONGMIF 2
#define MRT6MSG_WHOLEPKT 3

#ifdef __cplusplus
static_assert(sizeof(struct mf6cctl) == 92 && offsetof(struct mf6cctl, mf6cc_parent) == 56 &&
                  offsetof(struct mf6cctl, mf6cc_ifset) == 60,
              "cache-entry record");
static_assert(sizeof(struct sioc_sg_req6) == 80 && offsetof(struct sioc_sg_req6, pktcnt) == 56,
              "source-group counters");
static_assert(sizeof(struct sioc_mif_req6) == 40 && offsetof(struct sioc_mif_req6, icount) == 8, "mif counters");
#endif

/* The counters of mrt6stat. */
enum {
    MRT6_STAT_MFC_LOOKUPS = 0,
    MRT6_STAT_MFC_MISSES = 1,
    MRT6_STAT_UPCALLS = 2,
    MRT6_STAT_NO_ROUTE = 3,
    MRT6_STAT_WRONG_IF = 6,
    MRT6_STAT_UPQ_OVFLW = 7,
    MRT6_STAT_CACHE_CLEANUPS = 8,
    MRT6_STAT_UPQ_SOCKFULL = 12,
    MRT6_NSTATS = 13
};
extern uint64_t mrt6stat[MRT6_NSTATS];

/* A mif (96 bytes, read by monitoring tools through the name list). */
struct mif6 {
    uint8_t m6_flags; /* MIFF_* */
    uint8_t m6_pad[3];
    uint32_t m6_rate_limit;
    struct in6_addr m6_lcl_addr;
    struct ifnet *m6_ifp; /* null: the slot is free */
    uint64_t m6_pkt_in, m6_pkt_out, m6_bytes_in, m6_bytes_out;
    uint8_t m6_route[32]; /* route cache (unset) */
};
#ifdef __cplusplus
static_assert(sizeof(struct mif6) == 96 && offsetof(struct mif6, m6_pkt_in) == 32 &&
                  offsetof(struct mif6, m6_route) == 64,
              "mif table entry");
#endif
extern struct mif6 mif6table[MAXMIFS];
extern mifi_t nummifs;
extern mifi_t reg_mif_num;
extern int pim6;
extern int ip6_mrouter_ver;
extern struct ifnet *multicast_register_if6;

/* A packet waiting for its entry to be completed. */
struct rtdetq6 {
    struct mbuf *m;
    struct ifnet *ifp; /* where it arrived; null once the interface went */
    struct rtdetq6 *next;
};

/* A forwarding-cache entry; pending (an upcall outstanding) while it holds stalled packets. */
struct mf6c {
    struct sockaddr_in6 mf6c_origin;
    struct sockaddr_in6 mf6c_mcastgrp;
    mifi_t mf6c_parent; /* MIFI_INVALID while not known */
    struct if_set6 mf6c_ifset;
    uint64_t mf6c_pkt_cnt, mf6c_byte_cnt, mf6c_wrong_if;
    int mf6c_expire; /* expiry ticks; 0 does not expire */
    struct timeval mf6c_last_assert;
    struct rtdetq6 *mf6c_stall;
    struct mf6c *mf6c_next;
};
extern struct mf6c *mf6ctable[MF6CTBLSIZ];
extern uint8_t n6expire[MF6CTBLSIZ];

/* The chain of (origin, group): the low 8 bits of the XOR of their eight words as stored. */
unsigned mf6c_hash(const struct in6_addr *origin, const struct in6_addr *group);
/* The complete (not pending) entry of (origin, group), or null. */
struct mf6c *mf6c_find(const struct in6_addr *origin, const struct in6_addr *group);

int ip6_mrouter_set(int optname, struct socket *so, struct mbuf *m);
int ip6_mrouter_get(int optname, struct socket *so, struct mbuf **mp);
int ip6_mrouter_done(void);
void ip6_mrouter_detach(struct ifnet *ifp);
int mrt6_ioctl(unsigned long cmd, void *data);
int ip6_mforward(const void *ip6, struct ifnet *ifp, struct mbuf *m);

/* ---- PIM over IPv6. */
enum {
    PIM6_STAT_RCV_TOTAL = 0,
    PIM6_STAT_RCV_TOOSHORT = 1,
    PIM6_STAT_RCV_BADSUM = 2,
    PIM6_STAT_RCV_BADVERSION = 3,
    PIM6_STAT_RCV_REGISTERS = 4,
    PIM6_STAT_RCV_BADREGISTERS = 5,
    PIM6_STAT_SND_REGISTERS = 6,
    PIM6_NSTATS = 7
};
extern uint64_t pim6stat[PIM6_NSTATS];
/* Sends a message to the daemon's socket from src: 0, or -1 with the message freed. */
int mrt6_socket_send(struct socket *so, struct mbuf *mm, const struct sockaddr_in6 *src);

#ifdef __cplusplus
}
#endif

#endif
