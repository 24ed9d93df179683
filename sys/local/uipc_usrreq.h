/*
 * Local-domain sockets (family 1, served at /dev/socket/1): stream, datagram and
 * sequenced-packet sockets between processes of this machine, carried by the stack.
 *
 * A bound name is a socket node in the path space, made on behalf of the binding client with
 * its ownership; connecting resolves the name there (with the connecting client's rights) and
 * finds the bound socket by the node's identity. Descriptors travel in rights messages: a
 * client's own descriptors (files of other servers, pipes, anything) cross as real descriptors
 * that the stack holds while they are in flight; the stack's own sockets cross as references
 * to their files, which the receiving client claims as connections of its own. Credentials
 * come from the kernel. Stack context only; file-system work runs on the main thread.
 */
#ifndef SYS_LOCAL_UIPC_USRREQ_H
#define SYS_LOCAL_UIPC_USRREQ_H

#include <stddef.h>
#include <stdint.h>
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct file;
struct unp_vnode;

/* Flags of a control block (unp_flags). */
#define UNP_WANTCRED  0x1   /* send credentials with the next message to this socket */
#define UNP_CONNWAIT  0x2   /* a connect waits for the listener's accept */
#define UNP_EIDSVALID 0x4   /* unp_connid holds the peer's identity */
#define UNP_EIDSBIND  0x8   /* unp_connid was this socket's own identity, cached at bind */
#define UNP_BINDING   0x100 /* a bind is under way (its file-system work runs elsewhere) */

/* Options at level 0 of local sockets. */
#define LOCAL_CREDS    1    /* int: credentials with the next message received */
#define LOCAL_CONNWAIT 2    /* int: a connect waits for accept */
#define LOCAL_PEEREID  3    /* struct unpcbid (get only) */

/* A process's identity as a local socket records it. */
struct unpcbid {
    int32_t unp_pid;
    int32_t unp_euid;
    int32_t unp_egid;
};

/* Links of the circular list of control blocks (the list head is a bare pair of links). */
struct unp_link {
    struct unp_link *ul_next;
    struct unp_link *ul_prev;
};

struct unpcb {
    struct socket *unp_socket;       /* owning socket */
    struct unp_vnode *unp_vnode;     /* the path node of a bound socket, or none */
    uint32_t unp_ino;                /* from unp_ino on the first stat (0 until then) */
    uint32_t unp_unused;
    struct unpcb *unp_conn;          /* peer (stream: both ways; datagram: the receiver) */
    struct unpcb *unp_refs;          /* first datagram block connected to this one */
    struct unpcb *unp_nextref;       /* link in the receiver's list of those */
    char    *unp_addr;               /* counted copy of the bound address (sref), or none */
    int32_t  unp_addrlen;            /* bound length + 1 */
    int32_t  unp_cc;                 /* receive byte count last passed on to the peer's send limit */
    int32_t  unp_mbcnt;              /* receive storage count last passed on */
    struct { int32_t tv_sec, tv_nsec; } unp_ctime;   /* set at attach */
    int32_t  unp_flags;              /* UNP_* */
    struct unpcbid unp_connid;       /* peer identity (UNP_EIDSVALID) */
    struct unp_link unp_list;        /* on unbtable, newest first */
};

#define sotounpcb(so) ((struct unpcb *)(so)->so_pcb)

/* The local address: length byte, family, then a NUL-terminated path (106 bytes at most). */
#define UNP_ADDR_MAX 106
/* A local address as a record of its full size. */
struct sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;
    char    sun_path[UNP_ADDR_MAX - 2];
};
/* The address of a socket without a name: length 106, family 1, empty path (all 106 bytes
 * are there: a copy takes its length byte's worth). */
extern const struct sockaddr_un sun_noname;
#define SUN_NONAME ((const struct sockaddr *)&sun_noname)

/* Exported state. */
extern struct unp_link unbtable;     /* every local control block, newest first */
extern unsigned long unpst_sendspace; /* 5120 */
extern unsigned long unpst_recvspace; /* 5120 */
extern unsigned long unpdg_sendspace; /* 2048 */
extern unsigned long unpdg_recvspace; /* 4096 */
extern int unp_rights;               /* descriptors the stack holds in flight */
extern uint32_t unp_ino;             /* the next inode number a stat hands out */

/* The protocol switch operations. */
int  uipc_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
int  uipc_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);

/* Control blocks. */
int  unp_attach(struct socket *so);
void unp_detach(struct unpcb *unp);
int  unp_bind(struct unpcb *unp, struct mbuf *nam, struct lwp *l);
int  unp_connect(struct socket *so, struct mbuf *nam, struct lwp *l);
int  unp_connect2(struct socket *so, struct socket *so2, int req);
void unp_disconnect(struct unpcb *unp);
void unp_shutdown(struct unpcb *unp);
void unp_drop(struct unpcb *unp, int errno_);
int  unp_setsockaddr(struct unpcb *unp, struct mbuf *nam);
int  unp_setpeeraddr(struct unpcb *unp, struct mbuf *nam);
/* Datagram delivery to the connected receiver. */
int  unp_output(struct mbuf *m, struct mbuf *control, struct unpcb *unp, struct lwp *l);

/* Counted strings: count 1 from sref_alloc; sref_free lowers it and frees at 0. */
char *sref_alloc(size_t n);
void  sref_hold(char *s);
void  sref_free(char *s);

/*
 * Rights messages (level SOL_SOCKET, type SCM_RIGHTS). internalize turns a client's message
 * of descriptors into records the stack holds; externalize hands them to the receiving client
 * (mode: DOM_EXTERNALIZE_*); dispose discards every record of a chain of records; discard one
 * record (-1 when it held nothing); clearfds the n records that end at the given one.
 */
int  unp_internalize(struct mbuf *control, struct lwp *l);
int  unp_externalize(struct mbuf *control, struct lwp *l, int mode);
void unp_dispose(struct mbuf *control);
void unp_scan(struct mbuf *chain, int (*op)(void *record));
int  unp_discard(void *record);
void clearfds(void *last_record, int n);
/* Credentials message (type SCM_CREDS) of the requesting client, appended to the control
 * chain (returned unchanged when they cannot be had). */
struct mbuf *unp_addsockcred(struct lwp *l, struct mbuf *control);
/* The same for the client of server connection scoid (bytes its ring holds go out on its behalf,
 * whichever request or work moves them). */
struct mbuf *unp_addsockcred_of(int scoid, struct mbuf *control);

/*
 * The claim of a passed stack socket: the receiving client opens a new connection naming its
 * receiving socket's (openfd extended type _IO_OPENFD_CLAIM) with the record's claim id; the
 * new connection is bound to the passed file. fp is the receiving socket's file. 0 or an errno.
 */
int  uipc_claim(struct lwp *l, struct file *fp, uint32_t claim_id);

/* The bound path without its header bytes, cut to size - 1 and terminated: the length
 * written + 1, or -1 without a name. */
int  uipc_path(struct socket *so, char *buf, int size);
/* "UDS <type letter> <path>" into buf; *size becomes the text length + 1 (or stays, the text
 * cut and terminated). */
int  uipc_format(struct socket *so, int type, char *buf, int *size);

/* net.local.stream.pcblist and net.local.dgram.pcblist: 640-byte records. */
#define UNP_PCBLIST_RECORD 640
struct sysctlnode;
int  sysctl_unpcblist(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                      size_t newlen, const int *oname, struct lwp *l, const struct sysctlnode *rnode);

/* The local domain and its protocol switch. */
struct domain;
extern struct domain unixdomain;

#ifdef __cplusplus
}
#endif

#endif
