/*
 * The operations the inet protocol switch names, with the argument forms IPv4 input and the
 * socket layer call them with. Inputs take (packet, header length, protocol number); control
 * inputs (command, address, offending IPv4 header or null).
 */
#ifndef SYS_NETINET_IN_PROTO_H
#define SYS_NETINET_IN_PROTO_H

#include "sys/socket/domain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct sockaddr;

/* IPv4 itself (slot 0). */
int  ip_output(struct mbuf *m, ...);
void ip_init(void);

/* UDP (slot 1). */
void  udp_input(struct mbuf *m, ...);
void *udp_ctlinput(int cmd, const struct sockaddr *sa, void *ip);
int   udp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   udp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
void  udp_init(void);

/* TCP (slot 2). */
void  tcp_input(struct mbuf *m, ...);
void *tcp_ctlinput(int cmd, const struct sockaddr *sa, void *ip);
int   tcp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   tcp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
void  tcp_init(void);
void  tcp_slowtimo(void);
void  tcp_drain(void);

/* Raw IPv4 (slot 6 and the raw operations of slots 7, 11 to 16). */
void  rip_input(struct mbuf *m, ...);
int   rip_output(struct mbuf *m, ...);
void *rip_ctlinput(int cmd, const struct sockaddr *sa, void *ip);
int   rip_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   rip_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
void  rip_init(void);

/* ICMP (slot 7). */
void icmp_input(struct mbuf *m, ...);
void icmp_init(void);

/* IPsec transforms (slots 8 to 10). */
void  ipsec4_common_input(struct mbuf *m, ...);
/* IPsec input of an IPv6 packet (packet slot, offset slot, protocol); IPPROTO_DONE. */
int   ipsec6_common_input(struct mbuf **mp, int *offp, int proto);
void *ah4_ctlinput(int cmd, const struct sockaddr *sa, void *ip);
void *esp4_ctlinput(int cmd, const struct sockaddr *sa, void *ip);

/* Encapsulation, GRE and minimal encapsulation (slots 11 to 14). */
void encap4_input(struct mbuf *m, ...);
void encap_init(void);
void gre_input(struct mbuf *m, ...);
void gre_mobile_input(struct mbuf *m, ...);

/* IGMP (slot 15). */
void igmp_input(struct mbuf *m, ...);
void igmp_fasttimo(void);
void igmp_slowtimo(void);

/* The routing-table attach of the family, and its match filter: a route through the given
 * interface (the hint of a lookup bound to an interface). */
struct radix_node;
int rn_inithead_inet(void **head, int off);
int rnh_match_hint_inet(struct radix_node *rn, void *hint);

#ifdef __cplusplus
}
#endif

#endif
