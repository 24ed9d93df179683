/*
 * The platform's numbering of the socket interface: address families, socket types, levels and
 * socket-level options, message flags, control messages, ioctl encodings and the socket address
 * with its length byte. These are the numbers clients speak (the client library translates a
 * Linux program's numbers to these); stack code uses this header and never the host's
 * networking headers.
 */
#ifndef SYS_SOCKET_SOCKET_DEFS_H
#define SYS_SOCKET_SOCKET_DEFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Address and protocol families -------------------------------------------------------- */

#define AF_UNSPEC     0
#define AF_LOCAL      1
#define AF_UNIX       AF_LOCAL
#define AF_INET       2
#define AF_IMPLINK    3
#define AF_PUP        4
#define AF_CHAOS      5
#define AF_NS         6
#define AF_ISO        7
#define AF_ECMA       8
#define AF_DATAKIT    9
#define AF_CCITT      10
#define AF_SNA        11
#define AF_DECnet     12
#define AF_DLI        13
#define AF_LAT        14
#define AF_HYLINK     15
#define AF_APPLETALK  16
#define AF_ROUTE      17
#define AF_LINK       18
#define pseudo_AF_XTP 19
#define AF_COIP       20
#define AF_CNT        21
#define pseudo_AF_RTIP 22
#define AF_IPX        23
#define AF_INET6      24
#define pseudo_AF_PIP 25
#define AF_ISDN       26
#define AF_NATM       27
#define AF_ARP        28
#define pseudo_AF_KEY 29
#define AF_KEY        pseudo_AF_KEY
#define pseudo_AF_HDRCMPLT 30
#define AF_BLUETOOTH  31
#define AF_IEEE80211  32
#define AF_MPLS       33
#define AF_MAX        34

#define PF_UNSPEC AF_UNSPEC
#define PF_LOCAL  AF_LOCAL
#define PF_UNIX   AF_UNIX
#define PF_INET   AF_INET
#define PF_ROUTE  AF_ROUTE
#define PF_LINK   AF_LINK
#define PF_INET6  AF_INET6
#define PF_ARP    AF_ARP
#define PF_KEY    AF_KEY
#define PF_MAX    AF_MAX

/* ---- Socket types -------------------------------------------------------------------------- */

#define SOCK_STREAM    1
#define SOCK_DGRAM     2
#define SOCK_RAW       3
#define SOCK_RDM       4
#define SOCK_SEQPACKET 5

/* ---- Socket-level options (level SOL_SOCKET) ------------------------------------------------- */

#define SOL_SOCKET 0xffff

/* Option bits (so_options). */
#define SO_DEBUG        0x0001
#define SO_ACCEPTCONN   0x0002   /* set by listen; not settable */
#define SO_REUSEADDR    0x0004
#define SO_KEEPALIVE    0x0008
#define SO_DONTROUTE    0x0010
#define SO_BROADCAST    0x0020
#define SO_USELOOPBACK  0x0040
#define SO_LINGER       0x0080
#define SO_OOBINLINE    0x0100
#define SO_REUSEPORT    0x0200
#define SO_TIMESTAMP    0x0400
#define SO_BINDTODEVICE 0x0800   /* a protocol option at the socket level (the interface to use): the protocol alone sees it */

/* Other options. */
#define SO_SNDBUF       0x1001
#define SO_RCVBUF       0x1002
#define SO_SNDLOWAT     0x1003
#define SO_RCVLOWAT     0x1004
#define SO_SNDTIMEO     0x1005
#define SO_RCVTIMEO     0x1006
#define SO_ERROR        0x1007
#define SO_TYPE         0x1008
#define SO_OVERFLOWED   0x1009   /* appends the receive buffer refused */

/* The value of SO_LINGER: 8 bytes. */
struct linger {
    int32_t l_onoff;
    int32_t l_linger;            /* seconds */
};

/* The value of SO_SNDTIMEO and SO_RCVTIMEO: the platform's 8-byte time value. */
struct so_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

#ifdef __cplusplus
static_assert(sizeof(struct linger) == 8, "SO_LINGER value is 8 bytes");
static_assert(sizeof(struct so_timeval) == 8, "time-out values are 8 bytes");
#endif

/* Largest backlog a listen is granted unless the `somaxconn` option says otherwise. */
#define SOMAXCONN 128

/* ---- Message flags ------------------------------------------------------------------------- */

#define MSG_OOB          0x0001
#define MSG_PEEK         0x0002
#define MSG_DONTROUTE    0x0004
#define MSG_EOR          0x0008
#define MSG_TRUNC        0x0010
#define MSG_CTRUNC       0x0020
#define MSG_WAITALL      0x0040
#define MSG_DONTWAIT     0x0080
#define MSG_BCAST        0x0100
#define MSG_MCAST        0x0200
#define MSG_NOTIFICATION 0x0400     /* result: the record carried the notification mark */
#define MSG_NOSIGNAL     0x0800     /* a broken stream gives EPIPE without SIGPIPE */
#define MSG_RECV32       0x80000000u /* the 32-bit receive-message form (control cookie) */

/* ---- Socket addresses ----------------------------------------------------------------------- */

/* Every socket address starts with its length (of the whole address) and its family. */
struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char    sa_data[14];
};

/* Room for the longest address a name may carry. */
#define SOCK_MAXADDRLEN 255

struct sockaddr_storage {
    uint8_t ss_len;
    uint8_t ss_family;
    char    ss_pad[SOCK_MAXADDRLEN - 1];
};

/* ---- Control messages ------------------------------------------------------------------------ */

struct cmsghdr {
    uint32_t cmsg_len;           /* bytes of header and data (without the trailing pad) */
    int32_t  cmsg_level;
    int32_t  cmsg_type;
    /* data follows at CMSG_ALIGN(sizeof(struct cmsghdr)) */
};

/* Control messages are aligned to 4 bytes. */
#define CMSG_ALIGNMENT 4u
#define CMSG_ALIGN(n)  (((size_t)(n) + CMSG_ALIGNMENT - 1) & ~(size_t)(CMSG_ALIGNMENT - 1))
#define CMSG_HDRLEN    CMSG_ALIGN(sizeof(struct cmsghdr))
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + CMSG_HDRLEN)
#define CMSG_SPACE(l)  (CMSG_HDRLEN + CMSG_ALIGN(l))
#define CMSG_LEN(l)    (CMSG_HDRLEN + (l))

/* Control-message types at level SOL_SOCKET. */
#define SCM_RIGHTS     0x01      /* passed descriptors */
#define SCM_TIMESTAMP  0x08
#define SCM_CREDS      0x04

/* ---- Shutdown ------------------------------------------------------------------------------ */

#define SHUT_RD   0
#define SHUT_WR   1
#define SHUT_RDWR 2

/* ---- Ioctl commands ------------------------------------------------------------------------ */

/*
 * A command word: bit 31 the argument goes in, bit 30 the result comes out, the argument's
 * length from bit 16 (14 bits), the group in bits 8-15, the number in bits 0-7.
 */
#define IOCPARM_MASK     0x3fffu
#define IOCPARM_SHIFT    16
#define IOCPARM_LEN(x)   ((((uint32_t)(x)) >> IOCPARM_SHIFT) & IOCPARM_MASK)
#define IOCBASECMD(x)    (((uint32_t)(x)) & ~(IOCPARM_MASK << IOCPARM_SHIFT))
#define IOCGROUP(x)      ((((uint32_t)(x)) >> 8) & 0xffu)
#define IOC_VOID         0x00000000u
#define IOC_OUT          0x40000000u
#define IOC_IN           0x80000000u
#define IOC_INOUT        (IOC_IN | IOC_OUT)
#define IOC_DIRMASK      0xc0000000u

#define _IOC(inout, group, num, len) \
    ((uint32_t)(inout) | (((uint32_t)(len) & IOCPARM_MASK) << IOCPARM_SHIFT) | \
     ((uint32_t)(group) << 8) | (uint32_t)(num))
#define _IO(g, n)        _IOC(IOC_VOID, (g), (n), 0)
#define _IOR(g, n, t)    _IOC(IOC_OUT, (g), (n), sizeof(t))
#define _IOW(g, n, t)    _IOC(IOC_IN, (g), (n), sizeof(t))
#define _IOWR(g, n, t)   _IOC(IOC_INOUT, (g), (n), sizeof(t))

/* Generic descriptor and socket ioctls. */
#define FIONSPACE   _IOR('f', 120, int)   /* 0x40046678 room left in the send buffer */
#define FIONWRITE   _IOR('f', 121, int)   /* 0x40046679 bytes in the send buffer */
#define FIOGETOWN   _IOR('f', 123, int)   /* 0x4004667b */
#define FIOSETOWN   _IOW('f', 124, int)   /* 0x8004667c */
#define FIOASYNC    _IOW('f', 125, int)   /* 0x8004667d */
#define FIONBIO     _IOW('f', 126, int)   /* 0x8004667e */
#define FIONREAD    _IOR('f', 127, int)   /* 0x4004667f bytes in the receive buffer */
#define SIOCATMARK  _IOR('s', 7, int)     /* 0x40047307 */
#define SIOCSPGRP   _IOW('s', 8, int)     /* 0x80047308 */
#define SIOCGPGRP   _IOR('s', 9, int)     /* 0x40047309 */
#define TIOCSPGRP   _IOW('t', 118, int)   /* 0x80047476 */
#define TIOCGPGRP   _IOR('t', 119, int)   /* 0x40047477 */

/* Interface-list commands, whose argument length is always the one they encode. */
#define SIOCGIFCONF   0xc0086926u
#define OSIOCGIFCONF  0xc0086914u
#define SIOCGIFCONF_ALT 0xc0086924u

#define IOCGROUP_IF    'i'
#define IOCGROUP_ROUTE 'r'

#ifdef __cplusplus
static_assert(FIONREAD == 0x4004667fu && FIONBIO == 0x8004667eu && FIOASYNC == 0x8004667du, "f group");
static_assert(SIOCATMARK == 0x40047307u && SIOCGPGRP == 0x40047309u && TIOCSPGRP == 0x80047476u, "s/t group");
static_assert(FIONSPACE == 0x40046678u && FIOGETOWN == 0x4004667bu && FIOSETOWN == 0x8004667cu, "f group");
#endif

#ifdef __cplusplus
}
#endif

#endif
