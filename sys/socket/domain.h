/*
 * Protocol families (domains) and their protocol switches. The socket layer finds the protocol
 * of a new socket here; input paths reach protocols through the switch's input and control-input
 * operations; the periodic protocol timers and the memory drain walk every protocol of every
 * family. Families are attached once at start (domaininit) or by modules (domain_attach) and
 * never detached. Stack context only.
 */
#ifndef SYS_SOCKET_DOMAIN_H
#define SYS_SOCKET_DOMAIN_H

#include <stddef.h>
#include <stdint.h>
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct ifnet;
struct intrq;
struct route_cache;
struct domain;

typedef uint32_t socklen_t_k;   /* lengths of socket addresses inside the stack */

/* User requests: the second argument of a protocol's user-request operation. */
#define PRU_ATTACH      0   /* name: the protocol number (as an integer) */
#define PRU_DETACH      1
#define PRU_BIND        2   /* name: the address */
#define PRU_LISTEN      3
#define PRU_CONNECT     4   /* name: the address */
#define PRU_ACCEPT      5   /* name: mbuf for the peer's address */
#define PRU_DISCONNECT  6
#define PRU_SHUTDOWN    7   /* no more sending */
#define PRU_RCVD        8   /* the reader took data; name: the receive flags (as an integer) */
#define PRU_SEND        9   /* m: data, name: destination or none, control: control or none */
#define PRU_ABORT       10
#define PRU_CONTROL     11  /* m: command (as an integer), name: argument, control: interface */
#define PRU_SENSE       12  /* m: stat record, or a text buffer with name: a length pair */
#define PRU_RCVOOB      13  /* m: mbuf to fill, name: receive flags (as an integer) */
#define PRU_SENDOOB     14
#define PRU_SOCKADDR    15  /* name: mbuf to fill */
#define PRU_PEERADDR    16  /* name: mbuf to fill */
#define PRU_CONNECT2    17  /* name: the other socket */
#define PRU_FASTTIMO    18  /* not issued by the socket layer */
#define PRU_SLOWTIMO    19
#define PRU_PROTORCV    20
#define PRU_PROTOSEND   21
#define PRU_PURGEIF     22  /* control: the interface that goes */
#define PRU_NREQ        23

/* Protocol flags (pr_flags). */
#define PR_ATOMIC       0x0001  /* each send is one record */
#define PR_ADDR         0x0002  /* addresses travel with the data */
#define PR_CONNREQUIRED 0x0004  /* a connection is required before sending */
#define PR_WANTRCVD     0x0008  /* tell the protocol when the reader consumed data */
#define PR_RIGHTS       0x0010  /* access rights travel in control data */
#define PR_LISTEN       0x0020  /* supports listen */
#define PR_LASTHDR      0x0040  /* IPv6 extension-header chains end here */
#define PR_ABRTACPTDIS  0x0080  /* a connection aborted before accept gives ECONNABORTED */
#define PR_PURGEIF      0x0100  /* tell the protocol about removed interfaces */
#define PR_ADDR_OPT     0x2000  /* a record may begin with a name even without PR_ADDR */
#define PR_RECWAITALL   0x4000  /* a wait-all read is served record by record */
#define PR_DESCRIBE     0x8000  /* can describe a socket as one line of text */

/* Control-output operations. */
#define PRCO_GETOPT 0
#define PRCO_SETOPT 1

/* The pair a text description request (PRU_SENSE with a name) carries: {offset, length}. */
struct pru_text {
    int32_t off;
    int32_t len;
};

struct protosw {
    int      pr_type;              /* SOCK_*; 0: never found by type */
    struct domain *pr_domain;
    int16_t  pr_protocol;          /* 0 for the family's default entry */
    uint16_t pr_flags;             /* PR_* */
    /* Packet input and output; the arguments are the protocol's own (IPv4: mbuf, header
     * length, protocol). */
    void   (*pr_input)(struct mbuf *m, ...);
    int    (*pr_output)(struct mbuf *m, ...);
    /* Errors and routing events from below. */
    void  *(*pr_ctlinput)(int cmd, const struct sockaddr *sa, void *param);
    /* Socket options: PRCO_* operation, socket, level, option, the option mbuf. */
    int    (*pr_ctloutput)(int op, struct socket *so, int level, int optname, struct mbuf **m);
    /* Every socket operation: socket, PRU_* request, mbuf, name, control, lwp. */
    int    (*pr_usrreq)(struct socket *so, int req, struct mbuf *m, struct mbuf *nam,
                        struct mbuf *control, struct lwp *l);
    void   (*pr_init)(void);
    void   (*pr_fasttimo)(void);   /* every fast tick (hz / 5) */
    void   (*pr_slowtimo)(void);   /* every slow tick (hz / 2) */
    void   (*pr_drain)(void);      /* memory runs short */
};

/* Modes of a domain's externalize: 1 peek (keep the rights), 2 the 32-bit receive form. */
#define DOM_EXTERNALIZE_PEEK  1
#define DOM_EXTERNALIZE_HDR32 2

struct domain {
    int          dom_family;       /* AF_* */
    const char  *dom_name;
    void       (*dom_init)(void);
    /* Turns received rights into the receiver's form. */
    int        (*dom_externalize)(struct mbuf *control, struct lwp *l, int mode);
    /* Discards rights held in control data that is thrown away. */
    void       (*dom_dispose)(struct mbuf *control);
    struct protosw *dom_protosw;   /* the protocol table ... */
    struct protosw *dom_protoswNPROTOSW;   /* ... and its end (exclusive) */
    int        (*dom_rtattach)(void **head, int off);
    int          dom_rtoffset;     /* bit offset of the address for the radix tree */
    int          dom_maxrtkey;
    void      *(*dom_ifattach)(struct ifnet *ifp);
    void       (*dom_ifdetach)(struct ifnet *ifp, void *data);
    /* Where the address bytes of a socket address start, and how many there are. */
    const void *(*dom_sockaddr_const_addr)(const struct sockaddr *sa, socklen_t_k *len);
    void      *(*dom_sockaddr_addr)(struct sockaddr *sa, socklen_t_k *len);
    /* The family's order of socket addresses (may be null). */
    int        (*dom_sockaddr_cmp)(const struct sockaddr *a, const struct sockaddr *b);
    const struct sockaddr *dom_sa_any;
    struct intrq *dom_ifqueues[2];
    struct domain *dom_next;       /* next attached domain */
    /* The byte window sockaddr_cmp compares without a compare function. */
    uint8_t      dom_sa_cmpofs;
    uint8_t      dom_sa_cmplen;
    struct { struct route_cache *lh_first; } dom_rtcache;
};

/* Attached domains in attach order. */
extern struct domain *domains;
/* Fast and slow protocol ticks so far. */
extern unsigned pffasttimo_now;
extern unsigned pfslowtimo_now;

/*
 * The start-up table of domains: a family declares its record with DOMAIN_DEFINE at file scope
 * and domaininit attaches every one (the route domain last).
 */
#define DOMAIN_DEFINE(dom)                                                                  \
    static struct domain *const domain_init_rec_##dom                                      \
        __attribute__((used, retain, section("korvan_domain_init"), aligned(sizeof(void *)))) = &(dom)

/* Appends the domain, runs its and its protocols' init and recomputes the header sizes. */
void domain_attach(struct domain *dp);
/* Attaches the start-up table (the route domain last) and arms the protocol timers. */
void domaininit(void);
struct domain  *pffinddomain(int family);
struct protosw *pffindtype(int family, int type);
struct protosw *pffindproto(int family, int protocol, int type);
void pfctlinput(int cmd, const struct sockaddr *sa);
void pfctlinput2(int cmd, const struct sockaddr *sa, void *param);
/* Memory runs short (the mbuf pools' drain): every protocol's drain operation, in the stack
 * context only. */
void domain_drain_all(void);
void pffasttimo(void *arg);
void pfslowtimo(void *arg);
/* The net node and the net.local subtree (a setup function of the sysctl start-up table). */
struct sysctllog;
void sysctl_net_setup(struct sysctllog **log);

/* Fast and slow protocol ticks as periods of the clock. */
#define PR_FASTHZ 5
#define PR_SLOWHZ 2

#ifdef __cplusplus
}
#endif

#endif
