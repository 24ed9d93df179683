/*
 * The operations the inet6 protocol switch names that IPv6 sockets and the parts above IPv6
 * provide, with the forms IPv6 input and the socket layer call them in. Header inputs take
 * (packet slot, offset slot, next header) and return the next header or IPPROTO_DONE; control
 * inputs take (command, address, struct ip6ctlparam).
 */
#ifndef SYS_NETINET6_IN6_PROTO_H
#define SYS_NETINET6_IN6_PROTO_H

#include "sys/socket/domain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct sockaddr;

/* The errno each control command gives IPv6 sockets (0: not reported). */
#define PRC6_NCMDS 21
extern const int inet6ctlerrmap[PRC6_NCMDS];

/* UDP over IPv6 (slot 1). */
void *udp6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
int   udp6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   udp6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
void  udp6_init(void);
/* Raw IPv6 (slot 3 and the raw operations of 4, 11 to 14). */
int   rip6_input(struct mbuf **mp, int *offp, int proto);
int   rip6_output(struct mbuf *m, ...);
void *rip6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
int   rip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   rip6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
void  rip6_init(void);
/* IPsec control input, PIM. */
void *ah6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
void *esp6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
int   pim6_input(struct mbuf **mp, int *offp, int proto);

/* Fills ip6_protox from the switch (IPv6 start). */
void ip6_protox_fill(void);

#ifdef __cplusplus
}
#endif

#endif
