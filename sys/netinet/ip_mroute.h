/*
 * IPv4 multicast routing: packets are copied between virtual interfaces (vifs: physical
 * interfaces, IP-in-IP tunnels to other routers, the PIM register vif) as a user-level routing
 * daemon instructs through its raw IGMP socket. The daemon turns routing on with MRT_INIT,
 * installs vifs and forwarding-cache entries (origin, group, incoming vif, a TTL threshold per
 * outgoing vif), and hears upcalls on that socket: a packet without an entry, a packet on the
 * wrong vif, a packet to register-encapsulate, a bandwidth meter that fired. Stack context.
 *
 * The option values and upcalls below are what the daemon reads and writes; their byte
 * layouts are fixed (addresses in network order, other integers in host order).
 */
#ifndef SYS_NETINET_IP_MROUTE_H
#define SYS_NETINET_IP_MROUTE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "sys/kern/callout.h"
#include "sys/netinet/in.h"
#include "sys/route/route.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct ifnet;
struct encaptab;

/* ---- Socket options of the daemon's raw IGMP socket (level IPPROTO_IP) ------------------- */

#define MRT_INIT          100   /* int 1: this socket becomes the routing daemon's */
#define MRT_DONE          101   /* routing off */
#define MRT_ADD_VIF       102   /* struct vifctl */
#define MRT_DEL_VIF       103   /* vif index (u16) */
#define MRT_ADD_MFC       104   /* mfcctl, or mfcctl2 once an API flag is configured */
#define MRT_DEL_MFC       105   /* mfcctl */
#define MRT_VERSION       106   /* get: 0x0305 */
#define MRT_ASSERT        107   /* int: wrong-vif upcalls on or off */
#define MRT_PIM           MRT_ASSERT
#define MRT_API_SUPPORT   109   /* get: the API flags this stack has */
#define MRT_API_CONFIG    110   /* u32: the API flags the daemon enables */
#define MRT_ADD_BW_UPCALL 111   /* struct bw_upcall */
#define MRT_DEL_BW_UPCALL 112   /* struct bw_upcall */

#define MRT_VERSION_VALUE 0x0305

/* API flags. */
#define MRT_MFC_FLAGS_DISABLE_WRONGVIF 0x0001   /* wrong-vif upcalls may be disabled per vif */
#define MRT_MFC_FLAGS_BORDER_VIF       0x0002   /* border vifs (the register's border bit) */
#define MRT_MFC_RP                     0x0100   /* the rendezvous point in the cache entry */
#define MRT_MFC_BW_UPCALL              0x0200   /* bandwidth upcalls */
#define MRT_MFC_FLAGS_ALL (MRT_MFC_FLAGS_DISABLE_WRONGVIF | MRT_MFC_FLAGS_BORDER_VIF)
#define MRT_API_FLAGS_ALL (MRT_MFC_FLAGS_ALL | MRT_MFC_RP | MRT_MFC_BW_UPCALL)

/* ---- Limits -------------------------------------------------------------------------------- */

#define MAXVIFS       32
typedef uint16_t vifi_t;
#define VIFI_INVALID  ((vifi_t)0xffff)
#define MFCTBLSIZ     256
#define MAX_UPQ       5        /* packets waiting on an unresolved entry */
#define MAXQSIZE      10       /* packets on a rate-limited vif's queue */
#define MAX_BKT_SIZE  10000    /* bytes in a vif's token bucket */
#define UPCALL_EXPIRE 6        /* quarter seconds an unresolved entry lives */
#define ASSERT_MSG_TIME 3000000 /* microseconds between wrong-vif upcalls of one entry */

/* ---- Option and ioctl values --------------------------------------------------------------- */

/* Vif flags. */
#define VIFF_TUNNEL   0x1      /* IP-in-IP tunnel */
#define VIFF_SRCRT    0x2      /* source-routed tunnel (refused) */
#define VIFF_REGISTER 0x4      /* the PIM register vif */

/* MRT_ADD_VIF (16 bytes). */
struct vifctl {
    vifi_t vifc_vifi;
    uint8_t vifc_flags;
    uint8_t vifc_threshold;    /* minimum TTL to forward on the vif */
    uint32_t vifc_rate_limit;  /* kbit/s, 0 unlimited */
    struct in_addr vifc_lcl_addr;
    struct in_addr vifc_rmt_addr;
};

/* MRT_ADD_MFC and MRT_DEL_MFC: mfcctl (42 bytes) and mfcctl2 (78), read by offset since the
 * rendezvous point of mfcctl2 is unaligned. */
#define MFCCTL_ORIGIN  0
#define MFCCTL_GROUP   4
#define MFCCTL_PARENT  8       /* u16 */
#define MFCCTL_TTLS    10      /* MAXVIFS bytes */
#define MFCCTL_LEN     42
#define MFCCTL2_FLAGS  42      /* MAXVIFS bytes */
#define MFCCTL2_RP     74
#define MFCCTL2_LEN    78

/* An mfcctl2 as the stack reads it. */
struct mfcctl2 {
    struct in_addr mfcc_origin;
    struct in_addr mfcc_mcastgrp;
    vifi_t mfcc_parent;
    uint8_t mfcc_ttls[MAXVIFS];
    uint8_t mfcc_flags[MAXVIFS];
    struct in_addr mfcc_rp;
};
/* Parses `len` bytes (MFCCTL_LEN or more; the extension zero below MFCCTL2_LEN). */
void mfcctl2_read(struct mfcctl2 *out, const uint8_t *p, int len);

/* Per-vif flags of a cache entry. */
#define MRT_MFC_FLAGS_DISABLE_WRONGVIF_BIT 0x1
#define MRT_MFC_FLAGS_BORDER_VIF_BIT       0x2

/* SIOCGETVIFCNT (20 bytes). */
struct sioc_vif_req {
    vifi_t vifi;
    uint16_t pad;
    uint32_t icount, ocount, ibytes, obytes;
};
/* SIOCGETSGCNT (20 bytes). */
struct sioc_sg_req {
    struct in_addr src, grp;
    uint32_t pktcnt, bytecnt, wrong_if;
};

/* An upcall's header: it stands where an IPv4 header would, and byte 9 (0 here, the protocol
 * 2 in an IGMP packet) tells the two apart. */
struct igmpmsg {
    uint32_t unused1, unused2;
    uint8_t im_msgtype;
    uint8_t im_mbz;
    uint8_t im_vif;
    uint8_t unused3;
    struct in_addr im_src, im_dst;
};
#define IGMPMSG_NOCACHE     1   /* no cache entry: a copy of the header */
#define IGMPMSG_WRONGVIF    2   /* arrived on the wrong vif: a copy of the header */
#define IGMPMSG_WHOLEPKT    3   /* the whole packet, to be register-encapsulated */
#define IGMPMSG_BW_UPCALL   4   /* bandwidth records follow */

/* Times as the option values and records carry them: 32-bit seconds and microseconds. */
struct bw_time {
    uint32_t tv_sec;
    uint32_t tv_usec;
};

/* MRT_ADD_BW_UPCALL and MRT_DEL_BW_UPCALL, and each record of a bandwidth upcall (64 bytes). */
struct bw_upcall {
    struct in_addr bu_src;
    struct in_addr bu_dst;
    uint32_t bu_flags;
    uint32_t bu_pad;
    struct bw_time bu_threshold_time;
    uint64_t bu_threshold_packets;
    uint64_t bu_threshold_bytes;
    struct bw_time bu_measured_time;
    uint64_t bu_measured_packets;
    uint64_t bu_measured_bytes;
};
#define BW_UPCALL_UNIT_PACKETS 0x1
#define BW_UPCALL_UNIT_BYTES   0x2
#define BW_UPCALL_GEQ          0x4    /* fire when the measure is at or above the threshold */
#define BW_UPCALL_LEQ          0x8    /* fire when it is at or below, at the interval's end */
#define BW_UPCALL_DELETE_ALL   0x10   /* delete request: every meter of the entry */
#define BW_UPCALL_USER_FLAGS   0xf
#define BW_UPCALL_MAX          128    /* records in one upcall */
#define BW_UPCALL_THRESHOLD_INTERVAL_MIN_SEC 3

#ifdef __cplusplus
static_assert(sizeof(struct vifctl) == 16 && offsetof(struct vifctl, vifc_lcl_addr) == 8, "vifctl");
static_assert(sizeof(struct sioc_vif_req) == 20 && sizeof(struct sioc_sg_req) == 20, "counter requests");
static_assert(sizeof(struct igmpmsg) == 20 && offsetof(struct igmpmsg, im_msgtype) == 8 &&
                  offsetof(struct igmpmsg, im_vif) == 10 && offsetof(struct igmpmsg, im_src) == 12,
              "upcall header");
static_assert(sizeof(struct bw_upcall) == 64 && offsetof(struct bw_upcall, bu_threshold_time) == 16 &&
                  offsetof(struct bw_upcall, bu_threshold_packets) == 24 &&
                  offsetof(struct bw_upcall, bu_measured_time) == 40 &&
                  offsetof(struct bw_upcall, bu_measured_bytes) == 56,
              "bandwidth record");
#endif

/* ---- The stack's records -------------------------------------------------------------------- */

/* Statistics (13 u32, exported as NL_mrtstat). */
struct mrtstat {
    uint32_t mrts_mfc_lookups;      /* cache lookups */
    uint32_t mrts_mfc_misses;       /* cache misses */
    uint32_t mrts_upcalls;          /* upcalls sent */
    uint32_t mrts_no_route;         /* no route (cache misses) */
    uint32_t mrts_bad_tunnel;       /* bad tunnel packets */
    uint32_t mrts_cant_tunnel;      /* tunnel packets that could not be built */
    uint32_t mrts_wrong_if;         /* packets on a wrong interface */
    uint32_t mrts_upq_ovflw;        /* upcall queue overflows */
    uint32_t mrts_cache_cleanups;   /* entries expired */
    uint32_t mrts_drop_sel;         /* dropped by priority */
    uint32_t mrts_q_overflow;       /* dropped on a full vif queue */
    uint32_t mrts_pkt2large;        /* too large for a vif's bucket */
    uint32_t mrts_upq_sockfull;     /* upcalls dropped: the daemon's socket was full */
};
extern struct mrtstat mrtstat;

/* One vif. */
struct vif {
    struct mbuf *tbf_q;             /* queue of a rate-limited vif */
    struct mbuf **tbf_t;            /* its tail link */
    struct timeval tbf_last_pkt_t;  /* last token update */
    uint32_t tbf_n_tok;             /* tokens, bytes */
    uint32_t tbf_q_len;
    uint32_t tbf_max_q_len;
    uint8_t v_flags;                /* VIFF_* */
    uint8_t v_threshold;
    uint32_t v_rate_limit;          /* kbit/s x 1024 / 1000; 0 unlimited */
    struct in_addr v_lcl_addr;      /* 0: the slot is free */
    struct in_addr v_rmt_addr;
    struct ifnet *v_ifp;            /* the interface; a tunnel's own dummy interface */
    uint32_t v_pkt_in, v_pkt_out, v_bytes_in, v_bytes_out;
    struct route_cache v_route;     /* a tunnel's route to its remote end */
    struct callout v_repq_ch;       /* the queue's reprocessing */
    const struct encaptab *v_encap_cookie;
};
extern struct vif viftable[MAXVIFS];
extern vifi_t numvifs;
extern vifi_t reg_vif_num;
extern struct ifnet multicast_register_if;

/* A packet waiting for its cache entry to be resolved. */
struct rtdetq {
    struct mbuf *m;
    struct ifnet *ifp;              /* where it arrived; null once the interface went */
    struct rtdetq *next;
};

struct bw_meter;

/* A forwarding-cache entry (M_MRTABLE). */
struct mfc {
    struct {
        struct mfc  *le_next;
        struct mfc **le_prev;
    } mfc_hash;
    struct in_addr mfc_origin;
    struct in_addr mfc_mcastgrp;
    vifi_t mfc_parent;
    uint8_t mfc_ttls[MAXVIFS];      /* per vif: the TTL threshold, 0 not forwarded */
    uint32_t mfc_pkt_cnt, mfc_byte_cnt, mfc_wrong_if;
    int mfc_expire;                 /* quarter seconds; 0 not expiring */
    struct timeval mfc_last_assert;
    struct rtdetq *mfc_stall;       /* non-null only while an upcall is unanswered */
    uint8_t mfc_flags[MAXVIFS];
    struct in_addr mfc_rp;
    struct bw_meter *mfc_bw_meter;
};

struct mfchashhdr {
    struct mfc *lh_first;
};
extern struct mfchashhdr *mfchashtbl;
extern unsigned long mfchash;
extern uint8_t nexpire[MFCTBLSIZ];

/* The daemon's socket; null while routing is off. */
extern struct socket *ip_mrouter;
extern int ip_mrtproto;             /* 19, reported to tools */
extern int mrtdebug;                /* log bits below */
extern int tbfdebug;
extern uint32_t mrt_api_config;
extern int pim_assert;
#define DEBUG_MFC   0x02
#define DEBUG_FORWARD 0x04
#define DEBUG_EXPIRE 0x08
#define DEBUG_XMIT  0x10
#define DEBUG_PIM   0x20

/* The bucket of (origin, group): each address's four bytes read as a little-endian word. */
unsigned mfc_hash_of(struct in_addr o, struct in_addr g);

/* ---- Entry points ---------------------------------------------------------------------------- */

/* Options 100..112 (set); always frees *mp. */
int ip_mrouter_set(struct socket *so, int optname, struct mbuf **mp);
int ip_mrouter_get(struct socket *so, int optname, struct mbuf **mp);
int ip_mrouter_done(void);
void ip_mrouter_detach(struct ifnet *ifp);
int mrt_ioctl(struct socket *so, unsigned long cmd, void *data);
/* From input and output for a multicast packet: 0 go on, nonzero drop it. */
int ip_mforward(struct mbuf *m, struct ifnet *ifp);
void reset_vif(struct vif *vifp);
int vif_encapcheck(struct mbuf *m, int off, int proto, void *arg);
void vif_input(struct mbuf *m, ...);
/* The entry of (origin, group) without stalled packets, or null. */
struct mfc *mfc_find(struct in_addr o, struct in_addr g);

/* Internal to multicast routing's files. */
/* Appends an upcall to the socket with the source address: 0, or -1 (the message freed). */
int socket_send(struct socket *so, struct mbuf *mm, const struct sockaddr_in *src);
/* Sends on a vif, at once or through its token bucket (consumes m). */
void mroute_vif_output(struct vif *vifp, struct mbuf *m, const uint8_t *ip, unsigned len);
/* PIM register send (pim.cpp): a data packet on the register vif. */
int pim_register_send(const uint8_t *ip, struct vif *vifp, struct mbuf *m, struct mfc *rt);

/* Bandwidth meters (ip_mroute_bw.cpp). */
struct bw_meter {
    struct bw_meter *bm_mfc_next;    /* next meter of the entry */
    struct bw_meter *bm_time_next;   /* next meter of the timer bucket */
    uint32_t bm_time_hash;           /* bucket; BW_METER_BUCKETS: not scheduled */
    struct mfc *bm_mfc;
    uint32_t bm_flags;               /* BW_METER_* */
    struct timeval bm_threshold_time;
    uint64_t bm_threshold_packets;
    uint64_t bm_threshold_bytes;
    uint64_t bm_measured_packets;
    uint64_t bm_measured_bytes;
    struct timeval bm_start_time;
};
#define BW_METER_BUCKETS 1024
#define BW_METER_UPCALL_DELIVERED 0x1000000u
extern struct bw_meter *bw_meter_timers[BW_METER_BUCKETS];
extern struct bw_upcall bw_upcalls[BW_UPCALL_MAX];
extern unsigned bw_upcalls_n;

int add_bw_upcall(const struct bw_upcall *req);
int del_bw_upcall(const struct bw_upcall *req);
/* A forwarded packet of `plen` payload bytes at time now. */
void bw_meter_receive_packet(struct bw_meter *x, int plen, const struct timeval *now);
void bw_meter_prepare_upcall(struct bw_meter *x, const struct timeval *now);
void bw_upcalls_send(void);
void schedule_bw_meter(struct bw_meter *x, const struct timeval *now);
void unschedule_bw_meter(struct bw_meter *x);
void free_bw_list(struct bw_meter *list);
/* The meter scan for the time given (the callout passes the current time). */
void bw_meter_process(const struct timeval *now);
void expire_bw_meter_process(void *arg);
void expire_bw_upcalls_send(void *arg);
/* Drops pending records and empties the wheel (routing off). */
void bw_meters_reset(void);

#ifdef __cplusplus
}
#endif

#endif
