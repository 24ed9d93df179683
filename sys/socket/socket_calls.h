/*
 * The socket calls: the system-call layer of the socket interface as the client front end and
 * the devctl and private-message handlers call it once they have decoded a client message.
 *
 * Each call runs in a proc (stack context) and works on the socket of the proc's current file
 * (l_fp; the descriptor fields are not used and are -1), whose use count is raised for the
 * call. Argument records are built by the caller on its own stack:
 *  - names, buffers, option values and control data are client addresses: pointers into the
 *    proc's received message, read and written with copyin and copyout (which go to the
 *    client for what lies beyond the received part);
 *  - lengths passed by pointer, the message header of sendmsg and recvmsg and its vector are
 *    the caller's own memory and are read and written directly.
 * Data of send and receive never passes through these records: it is taken from, or goes to,
 * the client's message at the proc's running offset (the vector's pieces only give lengths).
 */
#ifndef SYS_SOCKET_SOCKET_CALLS_H
#define SYS_SOCKET_SOCKET_CALLS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;
struct mbuf;
struct file;
struct socket;

/*
 * The internal message header (nine words): the front end builds it. sendmsg reads the first
 * seven, recvmsg all nine and updates them.
 */
struct msghdr {
    void     *msg_name;            /* client address, or null */
    uint32_t  msg_namelen;
    iov_t    *msg_iov;             /* the caller's vector (lengths only matter) */
    int32_t   msg_iovlen;
    void     *msg_control;         /* client address, or null */
    uint32_t  msg_controllen;
    int32_t   msg_flags;
    uint32_t  msg_controltot;      /* 32-bit receive form: all control bytes the record held */
    uint32_t  msg_cookie;          /* 32-bit receive form: the control cookie */
};

/* Vector pieces kept on the stack; up to UIO_MAXIOV from M_IOV; more is EMSGSIZE. */
#define UIO_SMALLIOV 8
#define UIO_MAXIOV   1024

struct sys___socket30_args { int domain; int type; int protocol; };
struct sys_bind_args       { int s; const struct sockaddr *name; uint32_t namelen; };
struct sys_connect_args    { int s; const struct sockaddr *name; uint32_t namelen; };
struct sys_listen_args     { int s; int backlog; };
struct sys_shutdown_args   { int s; int how; };
struct sys_accept_args     { int s; struct sockaddr *name; uint32_t *anamelen; };
struct sys_socketpair_args { int domain; int type; int protocol; struct file *fp[2]; };
struct sys_sendto_args {
    int s; const void *buf; size_t len; int flags; const struct sockaddr *to; uint32_t tolen;
};
struct sys_sendmsg_args    { int s; const struct msghdr *msg; int flags; };
struct sys_recvfrom_args {
    int s; void *buf; size_t len; int flags; struct sockaddr *from; uint32_t *fromlenaddr;
};
struct sys_recvmsg_args    { int s; struct msghdr *msg; int flags; };
struct sys_getsockname_args { int fdes; struct sockaddr *asa; uint32_t *alen; };
struct sys_getpeername_args { int fdes; struct sockaddr *asa; uint32_t *alen; };
struct sys_setsockopt_args { int s; int level; int name; const void *val; uint32_t valsize; };
struct sys_getsockopt_args { int s; int level; int name; void *val; uint32_t *avalsize; };

/* A new socket file bound to the client's open (stored at *fpp with its use count lowered). */
int sys___socket30(struct lwp *l, const struct sys___socket30_args *uap, struct file **fpp);
int sys_bind(struct lwp *l, const struct sys_bind_args *uap);
int sys_connect(struct lwp *l, const struct sys_connect_args *uap);
int sys_listen(struct lwp *l, const struct sys_listen_args *uap);
int sys_shutdown(struct lwp *l, const struct sys_shutdown_args *uap);
int sys_accept(struct lwp *l, const struct sys_accept_args *uap, struct file **nfpp);
/* The two sockets exist already (the front end made them): connects them as a pair. */
int sys_socketpair(struct lwp *l, const struct sys_socketpair_args *uap);
int sys_sendto(struct lwp *l, const struct sys_sendto_args *uap, ssize_t *count);
int sys_sendmsg(struct lwp *l, const struct sys_sendmsg_args *uap, ssize_t *count);
int sendit(struct lwp *l, int s, const struct msghdr *mp, int flags, ssize_t *count);
int sys_recvfrom(struct lwp *l, const struct sys_recvfrom_args *uap, ssize_t *count);
int sys_recvmsg(struct lwp *l, const struct sys_recvmsg_args *uap, ssize_t *count);
int recvit(struct lwp *l, int s, struct msghdr *mp, uint32_t *namelenp, ssize_t *count);
int sys_getsockname(struct lwp *l, const struct sys_getsockname_args *uap);
int sys_getpeername(struct lwp *l, const struct sys_getpeername_args *uap);
int sys_setsockopt(struct lwp *l, const struct sys_setsockopt_args *uap);
int sys_getsockopt(struct lwp *l, const struct sys_getsockopt_args *uap);

/*
 * Client bytes into a new mbuf of the given type: names (MT_SONAME) up to 255 bytes, anything
 * else up to pagesize; longer or negative is EINVAL. A name in the old layout (second byte 0,
 * first below 34) has its family moved into place; a name's length byte is set to buflen.
 */
int sockargs(struct mbuf **mp, const void *buf, size_t buflen, int type);
/* A client's address of buflen bytes (at least 2) in the stack's layout, whichever layout it came in. */
void sockargs_name_layout(struct sockaddr *sa, size_t buflen);
/* Discards the passed descriptors that do not fit when a rights message is cut to `len`. */
void adjust_rights(struct mbuf *m, int len);

/*
 * Old 32-byte interface requests. compat_cvtcmd gives the current command (size 144) of an old
 * interface command, anything else unchanged. compat_ifioctl serves an old request `data`
 * (behind the answer pairs when cmd is the embedded-pointer wrapper) for the old command ocmd:
 * ENXIO without such an interface, else the protocol's answer, the address converted both ways.
 */
unsigned long compat_cvtcmd(unsigned long cmd);
int compat_ifioctl(struct socket *so, unsigned long ocmd, unsigned long cmd, void *data, struct lwp *l);

#ifdef __cplusplus
}
#endif

#endif
