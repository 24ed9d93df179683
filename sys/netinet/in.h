/*
 * IPv4 addresses and socket addresses as the whole stack and its clients see them: `in_addr`
 * (a 32-bit address kept in network order), `sockaddr_in` (16 bytes, the same layout in client
 * messages and in the stack), the protocol numbers of the IPv4 header, the well-known addresses
 * and the IPv4 socket options (level 0).
 */
#ifndef SYS_NETINET_IN_H
#define SYS_NETINET_IN_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol numbers (the protocol field of the IPv4 header, the third argument of socket). */
#define IPPROTO_IP       0
#define IPPROTO_ICMP     1
#define IPPROTO_IGMP     2
#define IPPROTO_IPV4     4
#define IPPROTO_IPIP     IPPROTO_IPV4
#define IPPROTO_TCP      6
#define IPPROTO_UDP      17
#define IPPROTO_IPV6     41
#define IPPROTO_GRE      47
#define IPPROTO_ESP      50
#define IPPROTO_AH       51
#define IPPROTO_MOBILE   55
#define IPPROTO_ICMPV6   58
#define IPPROTO_PIM      103
#define IPPROTO_IPCOMP   108
#define IPPROTO_SCTP     132
#define IPPROTO_RAW      255
#define IPPROTO_MAX      256
#define IPPROTO_DONE     257   /* what an IPv6 input operation returns: the packet is consumed */

/* An IPv4 address, network order. */
struct in_addr {
    uint32_t s_addr;
};

struct sockaddr_in {
    uint8_t  sin_len;            /* 16 */
    uint8_t  sin_family;         /* AF_INET */
    uint16_t sin_port;           /* network order */
    struct in_addr sin_addr;     /* network order */
    uint8_t  sin_zero[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes on the wire");
static_assert(offsetof(struct sockaddr_in, sin_port) == 2, "port at 2");
static_assert(offsetof(struct sockaddr_in, sin_addr) == 4, "address at 4");
#endif

/* Addresses in host order (compare with ntoh32 of an s_addr). */
#define INADDR_ANY              0x00000000u
#define INADDR_BROADCAST        0xffffffffu
#define INADDR_LOOPBACK         0x7f000001u
#define INADDR_UNSPEC_GROUP     0xe0000000u
#define INADDR_ALLHOSTS_GROUP   0xe0000001u
#define INADDR_ALLRTRS_GROUP    0xe0000002u
#define INADDR_MAX_LOCAL_GROUP  0xe00000ffu
#define IN_LOOPBACKNET          127

/* Classes of a host-order address. */
#define IN_CLASSA(a)        (((uint32_t)(a) & 0x80000000u) == 0)
#define IN_CLASSA_NET       0xff000000u
#define IN_CLASSB(a)        (((uint32_t)(a) & 0xc0000000u) == 0x80000000u)
#define IN_CLASSB_NET       0xffff0000u
#define IN_CLASSC(a)        (((uint32_t)(a) & 0xe0000000u) == 0xc0000000u)
#define IN_CLASSC_NET       0xffffff00u
#define IN_CLASSD(a)        (((uint32_t)(a) & 0xf0000000u) == 0xe0000000u)
#define IN_MULTICAST(a)     IN_CLASSD(a)
#define IN_EXPERIMENTAL(a)  (((uint32_t)(a) & 0xf0000000u) == 0xf0000000u)
#define IN_BADCLASS(a)      IN_EXPERIMENTAL(a)
#define IN_LOCAL_GROUP(a)   (((uint32_t)(a) & 0xffffff00u) == 0xe0000000u)

/* The same tests on network-order addresses. */
static inline int in_nullhost(struct in_addr a) { return a.s_addr == 0; }
static inline int in_hosteq(struct in_addr a, struct in_addr b) { return a.s_addr == b.s_addr; }
static inline int in_multicast_n(uint32_t a) { return IN_MULTICAST(ntoh32(a)); }
static inline int in_first_byte(uint32_t a) { return (int)(ntoh32(a) >> 24); }

/* IPv4 socket options (level IPPROTO_IP). */
#define IP_OPTIONS          1   /* buf: IP options to send */
#define IP_HDRINCL          2   /* raw sockets: the caller gives the header */
#define IP_TOS              3
#define IP_TTL              4
#define IP_RECVOPTS         5   /* receive all IP options with datagrams */
#define IP_RECVRETOPTS      6   /* receive the options for a reply */
#define IP_RECVDSTADDR      7   /* receive the destination address */
#define IP_RETOPTS          8
#define IP_MULTICAST_IF     9
#define IP_MULTICAST_TTL    10
#define IP_MULTICAST_LOOP   11
#define IP_ADD_MEMBERSHIP   12
#define IP_DROP_MEMBERSHIP  13
#define IP_PORTRANGE        19
#define IP_RECVIF           20
#define IP_ERRORMTU         21
#define IP_IPSEC_POLICY     22

/* IP_PORTRANGE values. */
#define IP_PORTRANGE_DEFAULT 0
#define IP_PORTRANGE_HIGH    1
#define IP_PORTRANGE_LOW     2

/* Multicast defaults and limits of the per-socket options. */
#define IP_DEFAULT_MULTICAST_TTL  1
#define IP_DEFAULT_MULTICAST_LOOP 1
#define IP_MAX_MEMBERSHIPS        20

/* Control-message types at level IPPROTO_IP. */
#define IP_CMSG_RECVDSTADDR IP_RECVDSTADDR   /* 4-byte destination address */
#define IP_CMSG_RECVIF      IP_RECVIF        /* 8-byte link-level address of the receiving interface */

/* Argument of IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP. */
struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
};

/* The any address: length 16, family 2, port 0, address 0. */
extern const struct sockaddr_in in_any;

/* The descriptions of the net.inet and net.inet.ip sysctl nodes. Every part that creates one of
   them passes this one pointer: a creation of an existing node counts as done only with the same
   description. */
extern const char net_inet_sysctl_desc[];
extern const char net_inet_ip_sysctl_desc[];

/* Length of the address part of a socket address (its length less 4, clamped to 0..4). */
void sockaddr_in_addrlen(const struct sockaddr *sa, socklen_t_k *slenp);
const void *sockaddr_in_const_addr(const struct sockaddr *sa, socklen_t_k *slenp);
void *sockaddr_in_addr(struct sockaddr *sa, socklen_t_k *slenp);

/* A sockaddr_in of an address (network order) and port (network order). */
static inline void sockaddr_in_init(struct sockaddr_in *sin, uint32_t addr, uint16_t port)
{
    sin->sin_len = (uint8_t)sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    sin->sin_addr.s_addr = addr;
    for (int i = 0; i < 8; i++)
        sin->sin_zero[i] = 0;
}

static inline struct sockaddr_in *satosin(struct sockaddr *sa) { return (struct sockaddr_in *)(void *)sa; }
static inline const struct sockaddr_in *csatosin(const struct sockaddr *sa)
{
    return (const struct sockaddr_in *)(const void *)sa;
}
static inline struct sockaddr *sintosa(struct sockaddr_in *sin) { return (struct sockaddr *)(void *)sin; }

#ifdef __cplusplus
}
#endif

#endif
