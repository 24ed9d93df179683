/*
 * gif: point-to-point interfaces that carry IPv4 or IPv6 packets inside an outer IPv4 or IPv6
 * header. A client creates gifN through the cloner "gif", gives it an outer source and
 * destination (SIOCSIFPHYADDR, the _IN6 and long forms) and routes traffic to it. Output
 * queues each packet on the interface's send queue behind a 4-byte family word and at once
 * drains every gif queue through the outer family's encapsulation (in_gif_output,
 * in6_gif_output). Received tunnel packets come back through the encapsulation table to the
 * family's input routine, which hands the inner packet to gif_input. Stack context only.
 *
 * One level of gif at a time: a packet that a gif interface's output routes into a gif again
 * (directly or through another tunnel) is refused with EIO.
 */
#ifndef SYS_NETIF_IF_GIF_H
#define SYS_NETIF_IF_GIF_H

#include <stdint.h>

#include "sys/netif/if.h"
#include "sys/route/route.h"

#ifdef __cplusplus
extern "C" {
#endif

struct encaptab;
struct mbuf;

#define GIF_MTU        1280
#define GIF_MTU_MIN    1280
#define GIF_MTU_MAX    8192
#define GIF_DLT        0 /* null encapsulation: a 4-byte family word */

struct gif_softc {
    struct ifnet gif_if;                  /* first: the record is the interface */
    struct sockaddr *gif_psrc;            /* outer source (M_IFADDR copy), or null */
    struct sockaddr *gif_pdst;            /* outer destination, or null */
    struct route_cache gif_ro;            /* route to the outer destination */
    const struct encaptab *encap_cookie4; /* while an IPv4 tunnel is attached */
    const struct encaptab *encap_cookie6; /* while an IPv6 tunnel is attached */
    struct {
        struct gif_softc *le_next;
        struct gif_softc **le_prev;
    } gif_list;
    int32_t gif_route_expire; /* TIME at which gif_ro is looked up again */
    void *gif_alloc;          /* the block that holds the record */
} __attribute__((aligned(64)));

struct gif_softc_head {
    struct gif_softc *lh_first;
};
/* Every gif interface, newest first. */
extern struct gif_softc_head gif_softc_list;
extern struct if_clone gif_cloner;

/* Start-up: the list and the cloner. */
void gifattach(int count);
int gif_clone_create(struct if_clone *ifc, int unit);
int gif_clone_destroy(struct ifnet *ifp);

int gif_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
/* A decapsulated inner packet of family af onto its input queue, received on ifp. */
void gif_input(struct mbuf *m, int af, struct ifnet *ifp);
int gif_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);

/* New outer addresses (copied): 0, EADDRNOTAVAIL (another gif has the pair), or the attach's
 * error (the old tunnel is then attached again). */
int gif_set_tunnel(struct ifnet *ifp, const struct sockaddr *src, const struct sockaddr *dst);
/* Forgets the outer addresses and leaves the encapsulation table. */
int gif_delete_tunnel(struct ifnet *ifp);

/* The depth of gif output now running (1 inside a drain). */
extern int gif_output_depth;

/* The IPv6 outer side (the IPv6 subsystem's; weak stand-ins until it exists). */
int in6_gif_attach(struct gif_softc *sc);
int in6_gif_detach(struct gif_softc *sc);
int in6_gif_output(struct ifnet *ifp, int family, struct mbuf *m);

#ifdef __cplusplus
static_assert(__builtin_offsetof(struct gif_softc, gif_if) == 0, "the record is its interface");
#endif

#ifdef __cplusplus
}
#endif

#endif
