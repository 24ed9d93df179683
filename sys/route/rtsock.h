/*
 * The routing socket (family 17) and net.route: clients write requests and every routing
 * socket reads the answers and the table's and interfaces' announcements; the sysctl subtree
 * dumps the table and the interface list in the same messages. Stack context only.
 */
#ifndef SYS_ROUTE_RTSOCK_H
#define SYS_ROUTE_RTSOCK_H

#include <stddef.h>
#include <stdint.h>
#include "sys/route/route.h"
#include "sys/route/rtsock_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifaddr;
struct mbuf;
struct socket;

/* Listener counts; announcements are built only while any_count is nonzero. */
struct route_cb {
    int ip_count;
    int ip6_count;
    int ipx_count;
    int ns_count;
    int iso_count;
    int any_count;
};
extern struct route_cb route_cb;
/* Announcements that could not be built or queued (too long, no memory). */
extern uint64_t rt_msg_drops;

int route_output(struct mbuf *m, ...);
int route_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                 struct lwp *l);

/*
 * Lays out a message of type with info's addresses into buf (when buf is not null and room is
 * enough), zeroing the header and every pad byte and setting the address bits in info; the
 * length it needs either way. Header fields other than length, version and type are the
 * caller's to fill in after.
 */
size_t rt_msg_build(int type, struct rt_addrinfo *info, void *buf, size_t room);
/* The same message as an mbuf chain, or none (too long for an announcement, or no memory). */
struct mbuf *rt_msg1(int type, struct rt_addrinfo *info, const void *hdr, size_t hdrlen);

void rt_missmsg(int type, struct rt_addrinfo *info, int flags, int error);
void rt_ifmsg(struct ifnet *ifp);
void rt_newaddrmsg(int cmd, struct ifaddr *ifa, int error, struct rtentry *rt);
void rt_ifannouncemsg(struct ifnet *ifp, int what);
void rt_ieee80211msg(struct ifnet *ifp, int what, const void *data, size_t data_len);
/* Copies the metrics named by bits; an expiry is converted between seconds and TIME units. */
void rt_setmetrics(uint32_t bits, const struct rt_metrics *in, struct rt_metrics *out);
void rt_getmetrics(const struct rt_metrics *in, struct rt_metrics *out);
void if_data_gather14(struct if_data14 *d, const struct ifnet *ifp);

/* The most bytes an address of a family may have in a request. */
int rt_sa_maxlen(int family);

#ifdef __cplusplus
}
#endif

#endif
