/*
 * Internet protocol control blocks: one `inpcb` per IPv4 TCP, UDP and raw socket, with its
 * local and foreign address and port, cached route, IP header template, IP options and
 * multicast options. The blocks of one protocol live in an `inpcbtable` with three hashes: by
 * local port, by bound local address and port, and by the full connection. IPv6 blocks share
 * the tables through the common head (`inpcb_hdr`); lookups here skip them by family.
 * Stack context only.
 */
#ifndef SYS_NETINET_IN_PCB_H
#define SYS_NETINET_IN_PCB_H

#include <stddef.h>
#include <stdint.h>

#include "sys/mem/pool.h"
#include "sys/netinet/in.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct ifnet;
struct ip_moptions;
struct pcbpolicy;
struct inpcbtable;
struct inpcb_hdr;

/* Links of a hash chain: the next entry and the address of the pointer that points here. */
struct inpcb_link {
    struct inpcb_hdr  *le_next;
    struct inpcb_hdr **le_prev;
};

/* Links of the table's circular list of every block (the table itself is the sentinel). */
struct inpcb_qlink {
    struct inpcb_hdr *cqe_next;
    struct inpcb_hdr *cqe_prev;
};

/* States. */
#define INP_ATTACHED  0
#define INP_BOUND     1
#define INP_CONNECTED 2

/* The head every IPv4 and IPv6 block begins with. */
struct inpcb_hdr {
    struct inpcb_link  inph_hash;    /* bind hash while bound, connect hash while connected */
    struct inpcb_link  inph_lhash;   /* port hash, by local port (port 0 until bound) */
    struct inpcb_qlink inph_queue;   /* the table's list of every block */
    int                inph_af;      /* AF_INET, or AF_INET6 for an in6pcb */
    void              *inph_ppcb;    /* the protocol's own block (TCP's tcpcb), or null */
    int                inph_state;   /* INP_* */
    struct socket     *inph_socket;
    struct inpcbtable *inph_table;
    struct pcbpolicy  *inph_sp;      /* IPsec state; only while IPsec is enabled */
};

/* The IPv4 header template a block keeps: TOS and TTL for output, and its addresses. */
struct inpcb_iphdr {
    uint8_t  ip_vhl;
    uint8_t  ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t  ip_ttl;
    uint8_t  ip_p;
    uint16_t ip_sum;
    struct in_addr ip_src;           /* the local address, network order (0: unspecified) */
    struct in_addr ip_dst;           /* the foreign address, network order (0: unspecified) */
};

#ifdef __cplusplus
static_assert(sizeof(struct inpcb_iphdr) == 20, "the header template is an IPv4 header");
#endif

/* Block flags (inp_flags). */
#define INP_RECVOPTS       0x0001   /* deliver received IP options */
#define INP_RECVRETOPTS    0x0002   /* deliver options for a reply */
#define INP_RECVDSTADDR    0x0004   /* deliver the destination address */
#define INP_HDRINCL        0x0008   /* raw IPv4: the sender builds the header */
#define INP_LOWPORT        0x0020   /* anonymous ports from the low (reserved) range */
#define INP_ANONPORT       0x0040   /* the local port was chosen anonymously */
#define INP_RECVIF         0x0080   /* deliver the receiving interface */
#define INP_ESPINUDP       0x0100   /* ESP in UDP with the 4-byte non-ESP marker for IKE */
#define INP_ESPINUDP_NON_IKE 0x0200 /* ESP in UDP behind an 8-byte zero marker */
#define INP_ESPINUDP_ALL   (INP_ESPINUDP | INP_ESPINUDP_NON_IKE)
#define INP_CONTROLOPTS    (INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF)   /* 0x87 */

struct inpcb {
    struct inpcb_hdr   inp_head;
    struct route_cache inp_route;    /* route to the foreign address */
    uint16_t           inp_fport;    /* network order */
    uint16_t           inp_lport;    /* network order */
    int                inp_flags;    /* INP_* */
    struct inpcb_iphdr inp_ip;       /* header template */
    struct mbuf       *inp_options;  /* socket IP options */
    struct ip_moptions *inp_moptions;
    int                inp_errormtu; /* -1 until IPv4 output stores a path MTU */
    struct ifnet      *inp_bindif;   /* the interface the socket is bound to, or null */
};

#define inp_af     inp_head.inph_af
#define inp_ppcb   inp_head.inph_ppcb
#define inp_state  inp_head.inph_state
#define inp_socket inp_head.inph_socket
#define inp_table  inp_head.inph_table
#define inp_sp     inp_head.inph_sp
#define inp_laddr  inp_ip.ip_src
#define inp_faddr  inp_ip.ip_dst

/* The heads of one hash chain. */
struct inpcb_head {
    struct inpcb_hdr *lh_first;
};

struct inpcbtable {
    struct inpcb_qlink  inpt_queue;    /* first and last of every block (the table is the sentinel) */
    struct inpcb_head  *inpt_porthashtbl;
    struct inpcb_head  *inpt_bindhashtbl;
    struct inpcb_head  *inpt_connecthashtbl;
    unsigned long       inpt_porthash;     /* masks */
    unsigned long       inpt_bindhash;
    unsigned long       inpt_connecthash;
    uint16_t            inpt_lastport;     /* last anonymous port, host order */
    uint16_t            inpt_lastlow;      /* last low port, host order */
    /* Blocks on each hash (port, bind, connect): a hash doubles when it holds twice as many
       blocks as it has chains, so that lookups stay short however many sockets there are. */
    unsigned long       inpt_count[3];
};

/* The three hashes, and the unmasked keys a block is hashed by in each. */
#define INPCB_HASH_PORT    0
#define INPCB_HASH_BIND    1
#define INPCB_HASH_CONNECT 2
#define INPCB_HASH_MAXCHAINS (1ul << 16)
struct inpcb_hashkeys {
    uint32_t port, bind, connect;
};
/* Puts a block on a hash at the chain of its key (and grows the hash when due), or takes it off.
   IPv6 blocks go on and off the shared hashes through these too. */
void inpcb_hash_insert(struct inpcbtable *t, int which, struct inpcb_hdr *h, uint32_t key);
void inpcb_hash_remove(struct inpcbtable *t, int which, struct inpcb_hdr *h);
/* Puts a block at the head of the table's list of every block (newest first), or takes it off. */
void inpcb_queue_insert_head(struct inpcbtable *t, struct inpcb_hdr *h);
void inpcb_queue_remove(struct inpcbtable *t, struct inpcb_hdr *h);
/* The keys of an IPv6 block (set by IPv6): a hash that holds IPv6 blocks grows only with it. */
extern int (*inpcb_in6_hashkeys)(const struct inpcb_hdr *h, struct inpcb_hashkeys *keys);

/*
 * The rule between users for a local port, shared by IPv4's and IPv6's bind: may socket `so`
 * bind a port that `other` holds on an overlapping address (the same one, or either is the
 * unspecified address; `same_addr` when it is the very same)? Sockets of different users never
 * share a port, whatever reuse options they set: an unprivileged socket is refused every port
 * another user holds on an overlapping address, and the superuser may bind an address of its
 * own beside another user's wildcard block but joins no other user's port on the same address.
 * 0 or EADDRINUSE. Bind calls it for every block it would meet on the port, multicast addresses
 * excepted (receivers of a group share its port).
 */
int inpcb_port_user_check(const struct socket *so, const struct socket *other, int same_addr);

/* The sentinel of a table's list. */
static inline struct inpcb_hdr *inpcbtable_end(struct inpcbtable *t) { return (struct inpcb_hdr *)(void *)t; }
static inline struct inpcb_hdr *inpcbtable_first(struct inpcbtable *t) { return t->inpt_queue.cqe_next; }

/* Ports below this one are reserved (binding them needs privilege). The anonymous and low port
   ranges are the settings anonportmin..anonportmax and lowportmin..lowportmax of net.inet.ip. */
#define IPPORT_RESERVED 1024

extern struct pool inpcb_pool;   /* "inpcbpl" */

void in_pcbinit(struct inpcbtable *table, int bindhashsize, int connecthashsize);
int  in_pcballoc(struct socket *so, struct inpcbtable *table);
int  in_pcbbind(struct inpcb *inp, struct mbuf *nam, struct lwp *l);
int  in_pcbconnect(struct inpcb *inp, struct mbuf *nam, struct lwp *l);
void in_pcbdisconnect(struct inpcb *inp);
void in_pcbdetach(struct inpcb *inp);
void in_pcbstate(struct inpcb *inp, int state);
void in_setsockaddr(struct inpcb *inp, struct mbuf *nam);
void in_setpeeraddr(struct inpcb *inp, struct mbuf *nam);

struct inpcb *in_pcblookup_port(struct inpcbtable *table, struct in_addr laddr, uint16_t lport, int lookup_wildcard);
struct inpcb *in_pcblookup_bind(struct inpcbtable *table, struct in_addr laddr, uint16_t lport);
struct inpcb *in_pcblookup_connect(struct inpcbtable *table, struct in_addr faddr, uint16_t fport,
                                   struct in_addr laddr, uint16_t lport);

typedef void (*in_pcb_notify_fn)(struct inpcb *inp, int error);
int  in_pcbnotify(struct inpcbtable *table, struct in_addr faddr, uint16_t fport, struct in_addr laddr,
                  uint16_t lport, int error, in_pcb_notify_fn notify);
void in_pcbnotifyall(struct inpcbtable *table, struct in_addr faddr, int error, in_pcb_notify_fn notify);
void in_rtchange(struct inpcb *inp, int error);
void in_losing(struct inpcb *inp);
struct rtentry *in_pcbrtentry(struct inpcb *inp);
struct sockaddr_in *in_selectsrc(struct sockaddr_in *dst, struct route_cache *ro, int soopts,
                                 struct ip_moptions *mopts, int *errorp, struct ifnet *bindif);
void in_pcbpurgeif0(struct inpcbtable *table, struct ifnet *ifp);
void in_pcbpurgeif(struct inpcbtable *table, struct ifnet *ifp);

/*
 * The "pcblist" handler of the inet trees (the node's data is the table; the node is
 * net.<family>.<protocol>.pcblist): 640-byte records, the local-domain list's layout.
 */
#define INPCB_PCBLIST_RECORD 640
struct sysctlnode;
int sysctl_inpcblist(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                     size_t newlen, const int *oname, struct lwp *l, const struct sysctlnode *rnode);
/* TCP fills its state and flags words of a record (set by TCP at start-up). */
extern void (*inpcblist_tcp_fields)(const void *ppcb, uint32_t *state, uint32_t *flags);
/* IPv6 fills the flags word and the two address fields of its blocks' records. */
extern void (*inpcblist_in6_addresses)(const struct inpcb_hdr *h, unsigned char *flags, unsigned char *laddr,
                                       unsigned char *faddr);

/*
 * The one-line description of a socket: "I4" and the protocol name, the local and the foreign
 * address in columns of 21 characters ("*" for 0.0.0.0; with ports ".port" or ".*"), and the
 * state text. *len is the buffer's room on the way in and the text length + 1 on the way out
 * (a text that does not fit is cut and terminated in the last byte). 0 or an errno.
 */
int  in_pcbformat(struct inpcb *inp, const char *name, const char *state, int with_ports, char *buf, int *len);

/* The block of a socket (an IPv4 socket's so_pcb). */
static inline struct inpcb *sotoinpcb(const struct socket *so) { return (struct inpcb *)so->so_pcb; }

#ifdef __cplusplus
}
#endif

#endif
