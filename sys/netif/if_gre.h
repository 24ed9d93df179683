/*
 * gre: point-to-point interfaces that tunnel IPv4 and IPv6 packets to one IPv4 peer in one of
 * three encapsulations, chosen per interface: GRE over IPv4 (protocol 47, the default),
 * minimal encapsulation (protocol 55, IPv4 inside only) or GRE inside UDP datagrams. In the
 * first two, output builds the outer header and calls ip_output; received packets come through
 * the inet switch (ip_gre.cpp). In UDP mode a kernel proc of the interface owns a UDP socket
 * (its own, or a client's handed over with GRESSOCK): output queues the GRE-framed packet and
 * wakes the proc, which sends it and reads what arrives. Stack context only.
 *
 * The link0 and link2 flags mirror the mode: 47 link0, 55 neither, 17 both.
 */
#ifndef SYS_NETIF_IF_GRE_H
#define SYS_NETIF_IF_GRE_H

#include <stdint.h>

#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/route/route.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct mbuf;
struct socket;

#define IFT_TUNNEL   0x83
#define GREMTU       1476
#define GRE_MTU_MIN  576
#define GRE_HDRLEN   24 /* the link header length the interface announces */
#define GRE_DLT      0
#define GRE_SNDQ_MAX 256

/* What the UDP-mode proc's socket is made from; it is rebuilt when these change. */
struct gre_soparm {
    struct in_addr sp_src; /* local address, 0.0.0.0 when unset */
    struct in_addr sp_dst; /* remote address */
    uint16_t sp_srcport;   /* network order; 0: let bind choose */
    uint16_t sp_dstport;
    struct file *sp_fp; /* a client's UDP socket (GRESSOCK), or null */
};

struct gre_softc {
    struct ifnet sc_if; /* first; its softc pointer is the record */
    void *sc_alloc;     /* the block that holds the record */
    int sc_waitchan;    /* wake flag: the proc's wait channel */
    int sc_thread;      /* 1 while a proc exists; destroy's wait channel */
    struct ifq sc_snd;  /* GRE-framed packets for the proc (UDP mode) */
    struct gre_soparm sc_soparm;
    struct {
        struct gre_softc *le_next;
        struct gre_softc **le_prev;
    } sc_list;
    struct route_cache route; /* the outer route of modes 47 and 55 */
    int sc_proto;             /* 47, 55 or 17 */
    int sc_dying;             /* destroy has begun: nothing starts on the record again */
} __attribute__((aligned(64)));

#define g_src     sc_soparm.sp_src
#define g_dst     sc_soparm.sp_dst
#define g_srcport sc_soparm.sp_srcport
#define g_dstport sc_soparm.sp_dstport
#define sc_fp     sc_soparm.sp_fp

struct gre_softc_head {
    struct gre_softc *lh_first;
};
/* Every gre interface, newest first. */
extern struct gre_softc_head gre_softc_list;
extern struct if_clone gre_cloner;
/* Depth of GRE output now running: a packet routed into a gre again is refused. */
extern int gre_output_depth;
/* Input drops by reason, for tests and diagnostics. */
struct gre_stats {
    uint64_t gs_version;   /* a version or flag bit no receiver here knows */
    uint64_t gs_cksum;     /* a GRE or minimal-encapsulation checksum that does not hold */
    uint64_t gs_short;     /* shorter than the header says */
    uint64_t gs_ethertype; /* a protocol type that is neither IPv4 nor IPv6 */
};
extern struct gre_stats gre_stats;

/* Commands (group 'i'). */
#define GRESADDRS 0x80906965u
#define GRESADDRD 0x80906966u
#define GREGADDRS 0xc0906967u
#define GREGADDRD 0xc0906968u
#define GRESPROTO 0x80906969u
#define GREGPROTO 0xc090696au
#define GRESSOCK  0x8090696bu
#define GREDSOCK  0x8090696cu

void greattach(int count);
int gre_clone_create(struct if_clone *ifc, int unit);
int gre_clone_destroy(struct ifnet *ifp);
int gre_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
int gre_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
/*
 * Decapsulates a GRE packet whose GRE header starts hlen bytes in (gh points at it): 1 when
 * the packet was consumed, 0 when it was not processed (the caller keeps it: the routing bit,
 * a protocol other than 47, an unknown protocol type), EINVAL when it was dropped (short, a bad
 * version or checksum).
 */
int gre_input3(struct gre_softc *sc, struct mbuf *m, int hlen, int proto, const uint8_t *gh);
/* The Internet checksum of a buffer, as the value to store big-endian; 0 over bytes whose
 * checksum holds. */
uint16_t gre_in_cksum(const void *buf, int len);

/* The UDP-mode proc. */
int gre_kick(struct gre_softc *sc);
void gre_wakeup(struct gre_softc *sc);
void gre_stop(int *thread_flag);
void gre_thread(void *arg);
void gre_upcall_add(struct socket *so, struct gre_softc *sc);
void gre_upcall_remove(struct socket *so);
void gre_sodestroy(struct socket **sop);

#ifdef __cplusplus
}
#endif

#endif
