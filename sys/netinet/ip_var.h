/*
 * IPv4 inside the stack: the statistics block, the tunables of net.inet.ip, the protocol switch
 * and its protocol-number map, the input queue, identification, reassembly, and the entry
 * points of input, output and forwarding that the protocols above and the link layers below
 * call. Everything here runs in the stack context unless said otherwise.
 */
#ifndef SYS_NETINET_IP_VAR_H
#define SYS_NETINET_IP_VAR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sys/kern/intrq.h"
#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct ifnet;
struct protosw;
struct route_cache;
struct ip_moptions;
struct inpcb;
struct in_ifaddr;

/* ---- Statistics ---------------------------------------------------------------------------- */

/* The slots of ipstat, read whole by net.inet.ip.stats and the exported-statistics table. */
enum {
    IP_STAT_TOTAL = 0,        /* packets received (with an IPv4 address configured) */
    IP_STAT_BADSUM,           /* bad header checksum */
    IP_STAT_TOOSHORT,         /* shorter than the total length says */
    IP_STAT_TOOSMALL,         /* shorter than a minimal header */
    IP_STAT_BADHLEN,          /* header length below 20 or longer than the packet */
    IP_STAT_BADLEN,           /* total length below the header length */
    IP_STAT_FRAGMENTS,        /* fragments received */
    IP_STAT_FRAGDROPPED,      /* fragments dropped */
    IP_STAT_FRAGTIMEOUT,      /* fragments timed out */
    IP_STAT_FORWARD,          /* packets forwarded */
    IP_STAT_FASTFORWARD,      /* packets fast-forwarded */
    IP_STAT_CANTFORWARD,      /* packets not forwarded */
    IP_STAT_REDIRECTSENT,     /* redirects sent */
    IP_STAT_NOPROTO,          /* no protocol for the packet */
    IP_STAT_DELIVERED,        /* delivered to a protocol */
    IP_STAT_LOCALOUT,         /* sent from this host */
    IP_STAT_ODROPPED,         /* output dropped for lack of buffers */
    IP_STAT_REASSEMBLED,      /* packets reassembled */
    IP_STAT_FRAGMENTED,       /* packets fragmented */
    IP_STAT_OFRAGMENTS,       /* fragments created */
    IP_STAT_CANTFRAG,         /* not fragmented because DF was set */
    IP_STAT_BADOPTIONS,       /* bad options */
    IP_STAT_NOROUTE,          /* no route on output */
    IP_STAT_BADVERS,          /* not version 4 */
    IP_STAT_RAWOUT,           /* raw packets with a caller-built header */
    IP_STAT_BADFRAGS,         /* fragment length not a non-zero multiple of 8 */
    IP_STAT_RCVMEMDROP,       /* fragments dropped for lack of memory */
    IP_STAT_TOOLONG,          /* reassembled datagram over 65535 bytes */
    IP_STAT_NOGIF,            /* no gif interface for a tunnelled packet */
    IP_STAT_BADADDR,          /* bad source or destination address */
    IP_NSTATS
};
extern uint64_t ipstat[IP_NSTATS];
static inline void ip_statinc(int i) { ipstat[i]++; }
static inline void ip_statadd(int i, uint64_t n) { ipstat[i] += n; }

/* ---- Tunables (net.inet.ip) -------------------------------------------------------------- */

extern int ipforwarding;          /* forwarding: forward packets not for this host */
extern int ipsendredirects;       /* redirect */
extern int ip_defttl;             /* ttl */
extern int ip_forwsrcrt;          /* forwsrcrt */
extern int ip_directedbcast;      /* directed-broadcast */
extern int ip_allowsrcrt;         /* allowsrcrt */
extern int subnetsarelocal;
extern int ip_mtudisc;            /* mtudisc */
extern int anonportmin, anonportmax;
extern int ip_anonportalgo;       /* anonportalgo: 1 random (RFC 6056), 0 counting down */
extern int ip_mtudisc_timeout;    /* mtudisctimeout, seconds */
extern int ip_maxflows;
extern int hostzeroisbroadcast;
extern int ip_gif_ttl;
extern int lowportmin, lowportmax;
extern int ip_maxfragpackets;     /* negative: no limit */
extern int ip_gre_ttl;
extern int ip_checkinterface;
extern int ip_do_randomid;        /* random_id: 1 by default (0: one counter for every header) */
extern int ip_do_loopback_cksum;

/* ---- Protocol switch ---------------------------------------------------------------------- */

/* The inet domain's switch as the domain holds it (17 entries), and the pointer that IPv4
 * input, ICMP and raw IPv4 index (a module may point it at a replacement of the same shape). */
#define INETSW_NENTRIES 17
extern struct protosw inetsw_default[INETSW_NENTRIES];
extern struct protosw *inetsw;
/* Slot of inetsw for each protocol number. */
extern uint8_t ip_protox[IPPROTO_MAX];
/* Fills ip_protox from the domain's table (the first step of ip_init). */
void ip_protox_fill(void);
extern struct domain inetdomain;

/* ---- Input queue ---------------------------------------------------------------------------- */

#define IPQMAXLEN 256
extern struct intrq ipintrq;
void ip_intr(struct mbuf *m);

/* ---- Identification ----------------------------------------------------------------------- */

/* The sequential identification (host order), seeded from the time of day by ip_init. */
extern uint16_t ip_id;

/* The state of the random identification generator. */
struct ip_randomid_state {
    uint16_t ru_x;          /* state of the congruential generator */
    uint16_t ru_seed, ru_seed2;
    uint16_t ru_a, ru_b;
    uint16_t ru_g;
    uint16_t ru_counter;    /* identifications in this cycle */
    uint16_t ru_msb;        /* 0 or 0x8000 */
    int32_t  ru_reseed;     /* TIME at which the cycle ends */
    uint32_t tmp;
};
#define RU_OUT   180        /* cycle duration in TIME units */
#define RU_MAX   30000      /* identifications per cycle */
#define RU_M     31104      /* modulus of the congruential generator, 2^7 * 3^5 */
#define RU_N     32749      /* the prime of the exponentiation */
#define RU_GEN   2
#define RU_AGEN  7

/* base^exp mod m by square and multiply, each product reduced at once. */
uint16_t pmod(uint16_t base, uint16_t exp, uint16_t mod);
/* The next identification of a generator, with its random source and the current TIME. */
uint16_t ip_randomid_next(struct ip_randomid_state *st, uint32_t (*rnd)(void), int32_t now);
/* The next random identification of the host's generator. */
uint16_t ip_randomid(void);
/* The identification of a locally built header (random or sequential as configured);
 * `count` identifications are used up (segments that segmentation will make). */
uint16_t ip_newid(unsigned count);

/* ---- Input, forwarding, output ------------------------------------------------------------ */

/* Flags of ip_output. */
#define IP_FORWARDING     0x0001   /* forwarding: the header is not rebuilt */
#define IP_RAWOUTPUT      0x0002   /* the caller built the header */
#define IP_RETURNMTU      0x0004   /* an int pointer argument receives the MTU that refused the packet */
#define IP_ROUTETOIF      0x0010   /* SO_DONTROUTE: only a directly attached network */
#define IP_ALLOWBROADCAST 0x0020   /* SO_BROADCAST */
#define IP_MTUDISC        0x0400   /* path-MTU discovery: DF unless the route's MTU is locked */
#define IP_BOUNDIF        0x0800   /* an interface argument (after the MTU pointer) restricts the route */

/* The IPv4 packet-filter head (type 1, key 2) and the forwarding route cache. */
extern struct pfil_head inet_pfil_hook;
extern struct route_cache ipforward_rt;

/* Output: (packet, options, route cache, flags, multicast options, socket[, MTU out][, bound
 * interface]); always consumes the packet. */
int  ip_output(struct mbuf *m, ...);
void ip_input(struct mbuf *m);
void ip_forward(struct mbuf *m, int srcrt);
/* 1 when the options consumed the packet (forwarded by a source route, or an ICMP error). */
int  ip_dooptions(struct mbuf *m);
/* The reverse of the source route saved from the packet being processed, or null. */
struct mbuf *ip_srcroute(void);
void ip_stripoptions(struct mbuf *m);
struct in_ifaddr *ip_rtaddr(struct in_addr dst);
/* 0 for addresses that are never forwarded (0/8, 127/8, 224/3 and above). */
int  in_canforward(struct in_addr in);
/* Milliseconds since midnight UT, network order. */
uint32_t iptime(void);
/* The control messages a datagram socket asked for, chained on *mp. */
void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, const uint8_t *ip, struct mbuf *m);

/* Output; ip_output itself is the first slot's output operation (in_proto.h). */
int  ip_fragment(struct mbuf *m, struct ifnet *ifp, unsigned long mtu);
int  ip_optcopy(const uint8_t *src, uint8_t *dst);
int  ip_optlen(struct inpcb *inp);
int  ip_pcbopts(struct mbuf **pcbopt, struct mbuf *m);
int  ip_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
void in_delayed_cksum(struct mbuf *m);

/* Per-socket multicast options (M_IPMOPTS). */
struct ip_moptions {
    struct ifnet *imo_multicast_ifp;      /* null: route by the group */
    struct in_addr imo_multicast_addr;    /* 0.0.0.N when the interface was named by index */
    uint8_t imo_multicast_ttl;
    uint8_t imo_multicast_loop;
    uint16_t imo_num_memberships;
    struct in_multi *imo_membership[IP_MAX_MEMBERSHIPS];
};
int  ip_setmoptions(int optname, struct ip_moptions **imop, struct mbuf *m);
int  ip_getmoptions(int optname, struct ip_moptions *imo, struct mbuf **mp);
void ip_freemoptions(struct ip_moptions *imo);
struct ifnet *ip_multicast_if(struct in_addr *a, int *ifindexp);
int  ip_getoptval(struct mbuf *m, uint8_t *val, unsigned maxval);

/* ---- Reassembly ----------------------------------------------------------------------------- */

/* One fragment held (pool "ipqepl"). The header stays in front of the data; its total-length
 * field holds the fragment's data length and its offset field the data offset in bytes. */
struct ipqent {
    struct ipqent *ipqe_next;
    struct ipqent *ipqe_prev;
    uint8_t *ipqe_ip;
    struct mbuf *ipqe_m;
    uint8_t ipqe_mff;       /* more fragments follow */
};

/* One datagram being reassembled (malloc type M_FTABLE). */
struct ipq {
    struct ipq *ipq_next;   /* bucket link */
    struct ipq *ipq_prev;
    uint8_t  ipq_ttl;       /* slow-timer ticks left */
    uint8_t  ipq_p;
    uint16_t ipq_id;        /* as in the header */
    struct ipqent *ipq_head, *ipq_tail;
    uint32_t ipq_src, ipq_dst;    /* network order */
    uint16_t ipq_nfrags;
};

#define IPREASS_NHASH 64
#define IPFRAGTTL     60    /* slow ticks a datagram may take to complete */

struct ipq_bucket {
    struct ipq *first;
};
extern struct ipq_bucket ipq[IPREASS_NHASH];
extern int ip_nfrags, ip_nfragpackets, ip_maxfrags;
extern int ipq_locked;
extern uint32_t fragttl_histo[IPFRAGTTL + 1];
extern struct pool ipqent_pool;

/* The bucket of a datagram: source and identification as they stand in memory. */
static inline unsigned ipq_hash(uint32_t src_raw, uint16_t id_raw)
{
    return (((src_raw & 0xf) | (((src_raw >> 8) & 0xf) << 4)) ^ id_raw) & (IPREASS_NHASH - 1);
}
static inline unsigned ipq_bucket_of(const uint8_t *ip)
{
    uint16_t id_raw;
    memcpy(&id_raw, ip + 4, sizeof id_raw);
    uint32_t src_raw;
    memcpy(&src_raw, ip + 12, sizeof src_raw);
    return ipq_hash(src_raw, id_raw);
}
/* The queue of the datagram a header belongs to in its bucket, or null. */
struct ipq *ip_reass_lookup(unsigned bucket, const uint8_t *ip);
/* Empties the buckets (ip_init). */
void ip_reass_init(void);
struct mbuf *ip_reass(struct ipqent *ipqe, struct ipq *fp, unsigned bucket);
/*
 * Input's part for a fragment addressed to this host (MF or an offset; the header is
 * contiguous): queues it and returns the whole datagram, its total length back to header plus
 * data, once every byte is there; else null (held, or dropped and counted).
 */
struct mbuf *ip_reass_packet(struct mbuf *m);
void ip_freef(struct ipq *fp);
int  ip_reass_ttl_decr(int ticks);
void ip_slowtimo(void);
void ip_drain(void);
void ip_nmbclusters_changed(void);

#ifdef __cplusplus
}
#endif

#endif
