/*
 * The client library: what the platform's C library does for an application, as a C API for
 * our own tools and tests. Calls speak the platform's numbering (address families, socket
 * types, levels and options, message flags, open flags, ioctl commands, socket addresses with
 * their length byte); the translation from a Linux program's numbering is at the end of this
 * header and is what a preloaded wrapper uses.
 *
 * Descriptors: a descriptor of the library is the connection id of its connection (a host
 * descriptor of this process). A call given a descriptor that is not the library's passes it
 * to the host (read, write, close, fcntl, poll and select mix both kinds), so a program can
 * use one set of calls for all of its descriptors.
 *
 * Errors: -1 with errno, the host's values (a server's EMSGOVERRUN becomes EMSGSIZE, EENDIAN
 * EPROTO, ERESTART EINTR). A signal caught while a call waits for its server asks the server
 * to unblock it (the call then usually fails with EINTR); signals the server sends (SIGPIPE,
 * owner signals) are raised in this process.
 *
 * Paths are platform paths inside the path space (plat/pathspace.h); ".." and symbolic links
 * that would leave it are refused, as are paths longer than _IO_CONNECT_PATH_MAX - 1.
 * Socket paths are "<prefix>/dev/socket/<family>", the prefix from $KORVAN_SOCK_PREFIX.
 */
#ifndef PLAT_CLIB_H
#define PLAT_CLIB_H

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include "plat/iomsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The platform's numbering (what these calls take and give) --------------------------- */

#define PLAT_AF_UNSPEC  0
#define PLAT_AF_LOCAL   1
#define PLAT_AF_INET    2
#define PLAT_AF_ROUTE   17
#define PLAT_AF_LINK    18
#define PLAT_AF_INET6   24
#define PLAT_AF_KEY     29

#define PLAT_SOCK_STREAM    1
#define PLAT_SOCK_DGRAM     2
#define PLAT_SOCK_RAW       3
#define PLAT_SOCK_RDM       4
#define PLAT_SOCK_SEQPACKET 5

#define PLAT_SOL_SOCKET 0xffff
#define PLAT_SO_DEBUG       0x0001
#define PLAT_SO_ACCEPTCONN  0x0002
#define PLAT_SO_REUSEADDR   0x0004
#define PLAT_SO_KEEPALIVE   0x0008
#define PLAT_SO_DONTROUTE   0x0010
#define PLAT_SO_BROADCAST   0x0020
#define PLAT_SO_USELOOPBACK 0x0040
#define PLAT_SO_LINGER      0x0080
#define PLAT_SO_OOBINLINE   0x0100
#define PLAT_SO_REUSEPORT   0x0200
#define PLAT_SO_TIMESTAMP   0x0400
#define PLAT_SO_BINDTODEVICE 0x0800
#define PLAT_SO_SNDBUF      0x1001
#define PLAT_SO_RCVBUF      0x1002
#define PLAT_SO_SNDLOWAT    0x1003
#define PLAT_SO_RCVLOWAT    0x1004
#define PLAT_SO_SNDTIMEO    0x1005
#define PLAT_SO_RCVTIMEO    0x1006
#define PLAT_SO_ERROR       0x1007
#define PLAT_SO_TYPE        0x1008
#define PLAT_SO_OVERFLOWED  0x1009

#define PLAT_IPPROTO_IP     0
#define PLAT_IPPROTO_ICMP   1
#define PLAT_IPPROTO_TCP    6
#define PLAT_IPPROTO_UDP    17
#define PLAT_IPPROTO_IPV6   41
#define PLAT_IPPROTO_ICMPV6 58
#define PLAT_IPPROTO_RAW    255

#define PLAT_IP_OPTIONS         1
#define PLAT_IP_HDRINCL         2
#define PLAT_IP_TOS             3
#define PLAT_IP_TTL             4
#define PLAT_IP_RECVOPTS        5
#define PLAT_IP_RECVRETOPTS     6
#define PLAT_IP_RECVDSTADDR     7
#define PLAT_IP_RETOPTS         8
#define PLAT_IP_MULTICAST_IF    9
#define PLAT_IP_MULTICAST_TTL   10
#define PLAT_IP_MULTICAST_LOOP  11
#define PLAT_IP_ADD_MEMBERSHIP  12
#define PLAT_IP_DROP_MEMBERSHIP 13
#define PLAT_IP_RECVIF          20
#define PLAT_IP_ERRORMTU        21

#define PLAT_TCP_NODELAY    1
#define PLAT_TCP_MAXSEG     2
#define PLAT_TCP_KEEPIDLE   4
#define PLAT_TCP_CONGCTL    0x20   /* the congestion-control algorithm's name, a string */

#define PLAT_IPV6_UNICAST_HOPS   4
#define PLAT_IPV6_MULTICAST_IF   9
#define PLAT_IPV6_MULTICAST_HOPS 10
#define PLAT_IPV6_MULTICAST_LOOP 11
#define PLAT_IPV6_JOIN_GROUP     12
#define PLAT_IPV6_LEAVE_GROUP    13
#define PLAT_IPV6_PORTRANGE      14
#define PLAT_IPV6_2292PKTINFO    19
#define PLAT_IPV6_2292HOPLIMIT   20
#define PLAT_IPV6_2292NEXTHOP    21
#define PLAT_IPV6_2292HOPOPTS    22
#define PLAT_IPV6_2292DSTOPTS    23
#define PLAT_IPV6_2292RTHDR      24
#define PLAT_IPV6_2292PKTOPTIONS 25
#define PLAT_IPV6_CHECKSUM       26
#define PLAT_IPV6_V6ONLY         27
#define PLAT_IPV6_RTHDRDSTOPTS   35
#define PLAT_IPV6_RECVPKTINFO    36
#define PLAT_IPV6_RECVHOPLIMIT   37
#define PLAT_IPV6_RECVRTHDR      38
#define PLAT_IPV6_RECVHOPOPTS    39
#define PLAT_IPV6_RECVDSTOPTS    40
#define PLAT_IPV6_USE_MIN_MTU    42
#define PLAT_IPV6_RECVPATHMTU    43
#define PLAT_IPV6_PATHMTU        44
#define PLAT_IPV6_PKTINFO        46
#define PLAT_IPV6_HOPLIMIT       47
#define PLAT_IPV6_NEXTHOP        48
#define PLAT_IPV6_HOPOPTS        49
#define PLAT_IPV6_DSTOPTS        50
#define PLAT_IPV6_RTHDR          51
#define PLAT_IPV6_RECVTCLASS     57
#define PLAT_IPV6_TCLASS         61
#define PLAT_IPV6_DONTFRAG       62
/* The ICMPv6 filter (level PLAT_IPPROTO_ICMPV6): 256 bits, a set bit passes its type. */
#define PLAT_ICMP6_FILTER        18

#define PLAT_MSG_OOB        0x0001
#define PLAT_MSG_PEEK       0x0002
#define PLAT_MSG_DONTROUTE  0x0004
#define PLAT_MSG_EOR        0x0008
#define PLAT_MSG_TRUNC      0x0010
#define PLAT_MSG_CTRUNC     0x0020
#define PLAT_MSG_WAITALL    0x0040
#define PLAT_MSG_DONTWAIT   0x0080
#define PLAT_MSG_NOSIGNAL   0x0800

#define PLAT_SHUT_RD   0
#define PLAT_SHUT_WR   1
#define PLAT_SHUT_RDWR 2

#define PLAT_SCM_RIGHTS 0x01
#define PLAT_SCM_CREDS  0x04
/* The receive time of a datagram: {i32 seconds, i32 microseconds}. Datagram protocols give it
   type 2; the socket layer's own number for it is 8. */
#define PLAT_SCM_TIMESTAMP      0x02
#define PLAT_SCM_TIMESTAMP_ALT  0x08
/* IPv4 control messages (level PLAT_IPPROTO_IP): the destination address (4 bytes) and the
   receiving interface (an 8-byte link-level address: length, family 18, index, ...). */
#define PLAT_IP_CMSG_RECVDSTADDR 7
#define PLAT_IP_CMSG_RECVIF      20

/* Ioctl commands: the BSD encoding of plat/iomsg.h (DEVCTL_CMD). */
#define PLAT_FIONREAD   0x4004667fu
#define PLAT_FIONBIO    0x8004667eu
#define PLAT_FIOASYNC   0x8004667du
#define PLAT_FIOSETOWN  0x8004667cu
#define PLAT_FIOGETOWN  0x4004667bu
#define PLAT_FIONWRITE  0x40046679u
#define PLAT_FIONSPACE  0x40046678u
#define PLAT_SIOCATMARK 0x40047307u
#define PLAT_SIOCSPGRP  0x80047308u
#define PLAT_SIOCGPGRP  0x40047309u

/* Socket addresses: a length byte, a family byte, then the family's data. */
struct plat_sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char    sa_data[14];
};
struct plat_sockaddr_in {
    uint8_t  sin_len;      /* 16 */
    uint8_t  sin_family;   /* PLAT_AF_INET */
    uint16_t sin_port;     /* network order */
    uint32_t sin_addr;     /* network order */
    uint8_t  sin_zero[8];
};
struct plat_sockaddr_in6 {
    uint8_t  sin6_len;     /* 28 */
    uint8_t  sin6_family;  /* PLAT_AF_INET6 */
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint8_t  sin6_addr[16];
    uint32_t sin6_scope_id;
};
struct plat_sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;    /* PLAT_AF_LOCAL */
    char    sun_path[104];
};
IOMSG_SIZE(struct plat_sockaddr_in, 16);
IOMSG_SIZE(struct plat_sockaddr_in6, 28);
IOMSG_SIZE(struct plat_sockaddr_un, 106);

/* A control-message header of the platform: length (header included), level, type. */
struct plat_cmsghdr {
    uint32_t cmsg_len;
    int32_t  cmsg_level;
    int32_t  cmsg_type;
};
#define PLAT_CMSG_ALIGN(n) (((size_t)(n) + 3u) & ~(size_t)3u)

/* The message header of clib_sendmsg/clib_recvmsg (host pointers; platform numbering inside). */
struct clib_msghdr {
    void         *msg_name;
    uint32_t      msg_namelen;
    struct iovec *msg_iov;
    int           msg_iovlen;
    void         *msg_control;
    uint32_t      msg_controllen;
    int           msg_flags;
};

/*
 * Fixes the manager this process talks to for the rest of its life at the one its environment
 * names now: the path space ($KORVAN_ROOT, plat_root_fix) and the prefix of the socket paths
 * ($KORVAN_SOCK_PREFIX). Later changes of the environment (a program that empties it, a
 * worker that changes its user) then change nothing.
 */
void clib_settings_fix(void);

/* ---- Files and descriptors ----------------------------------------------------------------- */

/* oflag: PLAT_O_*; mode for PLAT_O_CREAT. */
int clib_open(const char *path, int oflag, ...);
int clib_close(int fd);
ssize_t clib_read(int fd, void *buf, size_t nbytes);
ssize_t clib_write(int fd, const void *buf, size_t nbytes);
ssize_t clib_readv(int fd, const struct iovec *iov, int iovcnt);
ssize_t clib_writev(int fd, const struct iovec *iov, int iovcnt);
ssize_t clib_pread(int fd, void *buf, size_t nbytes, off_t offset);
off_t clib_lseek(int fd, off_t offset, int whence);
int clib_fstat(int fd, struct plat_stat *st);
/* The path the descriptor was opened through, with the 72-byte header (NULL: not wanted);
 * returns the length of the whole path with its zero. */
int clib_fdinfo(int fd, struct _fdinfo *info, char *path, size_t pathlen);
/* cmd: the host's F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL (flags in
 * PLAT_O_*), F_GETOWN, F_SETOWN. */
int clib_fcntl(int fd, int cmd, ...);
int clib_dup(int fd);
/* A new connection named after fd at descriptor number fd2 (flags: 0 or O_CLOEXEC); what fd2
 * was is closed first, as the host's dup3 closes it. A host descriptor fd goes to the host. */
int clib_dup2(int fd, int fd2);
int clib_dup3(int fd, int fd2, int flags);
/* Lets go of descriptor fd of the library without a close message: the server closes what it
 * names once no process holds the descriptor any more (another process may share it after
 * fork, exec or descriptor passing). */
int clib_release(int fd);
/* Takes over the connection behind fd, a descriptor this process holds without it (a child's
 * copy after fork, a descriptor kept across exec, a socket that came in a rights message): a
 * connection of this process to the same server takes its place under the same number. The
 * server grants it only to a holder of the old connection's transport. 0, or -1 with errno
 * (the descriptor is then left as it was). */
int clib_takeover(int fd);
/* True when fd is a descriptor of the library. */
int clib_is_ours(int fd);

/* Devctl in place: data (nbytes) goes to the server and the result comes back into it;
 * *ret gets the command's return value (when ret is given). 0 or an errno (not -1). */
int clib_devctl(int fd, int dcmd, void *data, size_t nbytes, int *ret);
/* An ioctl without embedded pointers: the argument is as long as cmd encodes (0: none). */
int clib_ioctl(int fd, unsigned long cmd, void *arg);

/* An ioctl whose argument (arglen bytes, in the platform's layout) holds pointer fields: each
 * clib_embed names a 32-bit pointer field of the argument and the memory it stands for. The
 * library asks the server how long each region is (DCMD_EMBED_QUERY), sends the regions behind
 * the argument, and copies the argument and the regions back (at most len bytes each). */
struct clib_embed {
    uint32_t field;       /* offset of the pointer field in the argument */
    void    *addr;        /* the memory it stands for */
    size_t   len;         /* how much of it may be used */
};
int clib_ioctl_embedded(int fd, uint32_t cmd, void *arg, size_t arglen, const struct clib_embed *ptrs, int nptrs);

/* Readiness, for the library's and the host's descriptors together (the host's POLL* bits). */
int clib_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
/* As clib_poll with the host's ppoll conventions: timeout NULL waits for ever, sigmask (when
 * given) is the signal mask while waiting. */
int clib_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *sigmask);
/* Readiness of one descriptor of the library: the host's POLL* bits of events that are true
 * now. With action _NOTIFY_ACTION_POLLARM (none true) or _NOTIFY_ACTION_TRANARM (always) the
 * server also arms a pulse (code, value) to coid, a connection of this process's own channel,
 * for when one becomes true. POLLHUP when the server went; -1 with errno on other failures. */
int clib_poll_arm(int fd, short events, int action, int coid, int code, uint64_t value);
int clib_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout);

/* ---- The networking manager ---------------------------------------------------------------- */

int clib_socket(int domain, int type, int protocol);
int clib_socketpair(int domain, int type, int protocol, int sv[2]);
int clib_bind(int fd, const void *addr, uint32_t addrlen);
int clib_connect(int fd, const void *addr, uint32_t addrlen);
int clib_listen(int fd, int backlog);
int clib_accept(int fd, void *addr, uint32_t *addrlen);
int clib_shutdown(int fd, int how);
int clib_getsockname(int fd, void *addr, uint32_t *addrlen);
int clib_getpeername(int fd, void *addr, uint32_t *addrlen);
int clib_getsockopt(int fd, int level, int optname, void *optval, uint32_t *optlen);
int clib_setsockopt(int fd, int level, int optname, const void *optval, uint32_t optlen);
ssize_t clib_send(int fd, const void *buf, size_t len, int flags);
ssize_t clib_sendto(int fd, const void *buf, size_t len, int flags, const void *to, uint32_t tolen);
ssize_t clib_sendmsg(int fd, const struct clib_msghdr *msg, int flags);
ssize_t clib_recv(int fd, void *buf, size_t len, int flags);
ssize_t clib_recvfrom(int fd, void *buf, size_t len, int flags, void *from, uint32_t *fromlen);
ssize_t clib_recvmsg(int fd, struct clib_msghdr *msg, int flags);
/* The family, type and protocol socket fd was made with (any may be NULL). */
int clib_sockinfo(int fd, int *domain, int *type, int *protocol);
/* A second socket of the same family, type and protocol as fd (openfd form 0). */
int clib_socket_like(int fd);
/* The association `assoc` of fd peeled off into a socket of its own (openfd form 4). */
int clib_peeloff(int fd, uint32_t assoc);
/* A one-line description of the socket (cut to len - 1, terminated); its length, or -1. */
int clib_describe(int fd, char *buf, size_t len);
/* The 168 bytes of file-system information. */
int clib_fstatvfs(int fd, void *buf168);
/* recvmsg in the message form with 16-bit fields (clib_recvmsg uses the 32-bit one). */
ssize_t clib_recvmsg16(int fd, struct clib_msghdr *msg, int flags);
/* Socket options and sysctl in the private forms with 16-bit fields. */
int clib_setsockopt16(int fd, int level, int optname, const void *optval, uint32_t optlen);
int clib_getsockopt16(int fd, int level, int optname, void *optval, uint32_t *optlen);
int clib_sysctl16(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);

/* sysctl on the manager; oldlenp in/out. */
int clib_sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
/* The private message (manager id 6) of one subtype on a socket: send (slen bytes from 8 on)
 * and reply; returns the status, or -1. For tools with needs of their own. */
long clib_private(int fd, uint16_t subtype, const void *data, size_t slen, void *reply, size_t rlen);
/* Exported-statistics lookup: each entry (24 bytes) names a variable and gets its address and size. */
int clib_nlist(void *entries, size_t count);

/* A mount request: flags (_MOUNT_REQUEST is added), the module file, the mount type
 * ("tcpip", "korvan<i>", "dravel<i>"), the options text; offered to every mount handler of
 * the path space until one takes it. 0 or -1 with errno (ENOSYS when none does). */
int clib_mount(const char *special, const char *dir, uint32_t flags, const char *type, const char *options);

/* ---- Linux numbering, translated (for a program that speaks Linux's) ------------------------ */

/* Each returns the other side's number, or -1 when it has none. */
int clib_af_to_plat(int linux_af);
int clib_af_from_plat(int plat_af);
/* The type without the host's SOCK_NONBLOCK/SOCK_CLOEXEC bits (given back in *extra as PLAT_O_*). */
int clib_socktype_to_plat(int linux_type, int *extra_oflags);
int clib_socktype_from_plat(int plat_type);
/* Level and option together (levels and some options differ); 0 or -1. */
int clib_sockopt_to_plat(int level, int optname, int *plat_level, int *plat_optname);
int clib_sockopt_from_plat(int plat_level, int plat_optname, int *level, int *optname);
/* Flag words: unknown bits are dropped (and reported in *unknown when given). */
int clib_msgflags_to_plat(int linux_flags, int *unknown);
int clib_msgflags_from_plat(int plat_flags);
int clib_oflags_to_plat(int linux_oflags);
int clib_oflags_from_plat(int plat_oflags);
/* Ioctl commands (FIONREAD, FIONBIO, FIOASYNC, SIOCATMARK, owner commands ...); 0 when unknown. */
uint32_t clib_ioctl_to_plat(unsigned long linux_cmd);
/* Socket addresses: a Linux sockaddr to the platform's layout (length byte set) and back.
 * Return the length written, or -1 (EAFNOSUPPORT, EINVAL, or ENOSPC when out is too small). */
int clib_sockaddr_to_plat(const void *linux_sa, uint32_t len, void *out, uint32_t cap);
int clib_sockaddr_from_plat(const void *plat_sa, uint32_t len, void *out, uint32_t cap);
/* A server's error as a Linux program should see it. */
int clib_errno_from_plat(int err);

#ifdef __cplusplus
}
#endif

#endif
