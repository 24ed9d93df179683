/*
 * UDP over IPv4, and the shared table of UDP control blocks that UDP over IPv6 uses too:
 * statistics, settings and the operations of the inet protocol switch's UDP slot.
 * Stack context only.
 */
#ifndef SYS_NETINET_UDP_VAR_H
#define SYS_NETINET_UDP_VAR_H

#include <stdint.h>

#include "sys/netinet/in_pcb.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;

/* udpstat indexes. */
#define UDP_STAT_IPACKETS    0   /* datagrams received */
#define UDP_STAT_HDROPS      1   /* header or mbuf problems */
#define UDP_STAT_BADSUM      2   /* bad checksum */
#define UDP_STAT_BADLEN      3   /* UDP length disagrees with the IP length */
#define UDP_STAT_NOPORT      4   /* no socket on the port */
#define UDP_STAT_NOPORTBCAST 5   /* no socket for a broadcast or multicast datagram */
#define UDP_STAT_FULLSOCK    6   /* socket buffer full */
#define UDP_STAT_PCBHASHMISS 7   /* lookups that missed the connect hash */
#define UDP_STAT_OPACKETS    8   /* datagrams sent */
#define UDP_NSTATS           9

extern uint64_t udpstat[UDP_NSTATS];   /* NL_udpstat, net.inet.udp.stats */
extern struct inpcbtable udbtable;
extern int udbhashsize;                /* 128 */

/* Settings (net.inet.udp). */
extern int udpcksum;                   /* 1: checksum sent datagrams */
extern int udp_sendspace;              /* 9216 */
extern int udp_recvspace;              /* 41600 */
extern int udp_do_loopback_cksum;      /* 0 */
extern int reuseport_unicast;          /* start option: unicast delivered like broadcast */

/* net.inet.udp node numbers. */
#define UDPCTL_CHECKSUM         1
#define UDPCTL_SENDSPACE        2
#define UDPCTL_RECVSPACE        3
#define UDPCTL_LOOPBACKCKSUM    4
#define UDPCTL_STATS            5

/* UDP-level options (level IPPROTO_UDP). */
#define UDP_ENCAP 100
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP         2

/* The NAT-traversal ports tag of an ESP packet taken out of UDP: source then destination port. */
#define PACKET_TAG_IPSEC_NAT_T_PORTS 25

void  udp_init(void);
void  udp_input(struct mbuf *m, ...);
void *udp_ctlinput(int cmd, const struct sockaddr *sa, void *v);
int   udp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   udp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
int   udp_output(struct mbuf *m, struct inpcb *inp);
void  udp_notify(struct inpcb *inp, int error);
void  udp4_sendup(struct mbuf *m, int off, struct sockaddr *src, struct socket *so);
/* 0 when the checksum is acceptable, -1 (counted) otherwise. */
int   udp4_input_checksum(struct mbuf *m, const void *uh, int off, int len);
int   udp_input_checksum(int af, struct mbuf *m, const void *uh, int off, int len);

/* UDP over IPv6, input half (IPv6 blocks share udbtable). */
/* The input operation of IPv6's UDP slot (packet slot, offset slot, protocol): consumes the
   packet and returns IPPROTO_DONE. */
int   udp6_input(struct mbuf **mp, int *offp, int proto);
/*
 * Delivers a UDP datagram (an IPv6 one, or with af AF_INET an IPv4 one whose addresses come
 * IPv4-mapped) to IPv6 sockets: the number of deliveries, 0 for none, -1 when the packet was
 * lost (*mp is then null). off is the offset of the UDP header.
 */
int   udp6_realinput(int af, struct sockaddr_in6 *src, struct sockaddr_in6 *dst, struct mbuf **mp, int off);
void  udp6_sendup(struct mbuf *m, int off, struct sockaddr *src, struct socket *so);
int   udp6_input_checksum(struct mbuf *m, const void *uh, int off, int len);

#ifdef __cplusplus
}
#endif

#endif
