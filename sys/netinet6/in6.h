/*
 * IPv6 addresses as the stack and its clients exchange them: the address and socket address
 * records, the well-known addresses and masks, the address ioctls with their request records,
 * and the small address utilities every IPv6 part uses (prefix masks and lengths, scope
 * classification, text forms).
 *
 * Inside the stack a link-local unicast address and an interface-local or link-local multicast
 * address carry their zone (the interface index) big-endian in bytes 2 and 3; socket addresses
 * exchanged with clients carry it in sin6_scope_id instead (scope6.h converts).
 */
#ifndef SYS_NETINET6_IN6_H
#define SYS_NETINET6_IN6_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netinet6/ip6_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Next-header values of IPv6's own headers (the others are in netinet/in.h). */
#define IPPROTO_HOPOPTS  0
#define IPPROTO_ROUTING  43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_NONE     59
#define IPPROTO_DSTOPTS  60

struct in6_addr {
    uint8_t s6_addr[16];
};

struct sockaddr_in6 {
    uint8_t         sin6_len;      /* 28 */
    uint8_t         sin6_family;   /* AF_INET6 */
    uint16_t        sin6_port;     /* network order */
    uint32_t        sin6_flowinfo; /* network order */
    struct in6_addr sin6_addr;
    uint32_t        sin6_scope_id; /* the zone, for scoped addresses given to or by clients */
};

#ifdef __cplusplus
static_assert(sizeof(struct in6_addr) == 16, "an IPv6 address");
static_assert(sizeof(struct sockaddr_in6) == 28, "an IPv6 socket address");
#endif

#define SIN6_LEN 28

extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;
extern const struct in6_addr in6addr_nodelocal_allnodes;  /* ff01::1 */
extern const struct in6_addr in6addr_linklocal_allnodes;  /* ff02::1 */
extern const struct in6_addr in6addr_linklocal_allrouters; /* ff02::2 */
extern const struct in6_addr in6mask0, in6mask32, in6mask64, in6mask96, in6mask128;
extern const struct sockaddr_in6 in6_any; /* the family's any address (all zero) */

static inline int in6_are_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
    return memcmp(a->s6_addr, b->s6_addr, 16) == 0;
}
struct sockaddr;
static inline const struct sockaddr_in6 *csatosin6(const struct sockaddr *sa)
{
    return (const struct sockaddr_in6 *)(const void *)sa;
}
static inline struct sockaddr_in6 *satosin6(struct sockaddr *sa)
{
    return (struct sockaddr_in6 *)(void *)sa;
}
/* A socket address for the address (no port, no zone). */
void sockaddr_in6_init(struct sockaddr_in6 *sin6, const struct in6_addr *a);

/* Scopes (RFC 4007 numbers). */
#define IPV6_ADDR_SCOPE_INTFACELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL    0x02
#define IPV6_ADDR_SCOPE_SITELOCAL    0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL     0x08
#define IPV6_ADDR_SCOPE_GLOBAL       0x0e

/* ---- Address utilities. */

/* Prefix length of a mask: 8 per leading 0xff byte plus the leading one bits of the next; -1
   for a mask that is not contiguous. end (null: 16 bytes on) bounds the bytes looked at. */
int in6_mask2len(const struct in6_addr *mask, const uint8_t *end);
/* A mask of that length (above 128 is logged and leaves the mask alone). */
void in6_prefixlen2mask(struct in6_addr *mask, int len);
int in6_are_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, int len);
/* Leading equal bits, 0 to 128. */
int in6_matchlen(const struct in6_addr *a, const struct in6_addr *b);
/* Scope of an address (IPV6_ADDR_SCOPE_*): ::1 is link-local, the unspecified one global. */
int in6_addrscope(const struct in6_addr *a);

/* Text forms. ip6_sprintf is the form of log lines: eight groups of four digits (leading zeros
   kept) with the first run of two or more zero groups compressed, the embedded zone shown as
   stored; it rotates through eight static buffers. in6_ntop is the recommended text form
   (RFC 5952), in6_pton reads any RFC 4291 text form; both as inet_ntop and inet_pton do. */
const char *ip6_sprintf(const struct in6_addr *a);
#define IN6_ADDRSTRLEN 46
const char *in6_ntop(const struct in6_addr *a, char *buf, size_t size);
int in6_pton(const char *text, struct in6_addr *out);

/* ---- Address flags (in6_ifaddr's ia6_flags and the flags ioctl). */
#define IN6_IFF_ANYCAST    0x01
#define IN6_IFF_TENTATIVE  0x02
#define IN6_IFF_DUPLICATED 0x04
#define IN6_IFF_DETACHED   0x08
#define IN6_IFF_DEPRECATED 0x10
#define IN6_IFF_NODAD      0x20
#define IN6_IFF_AUTOCONF   0x40
#define IN6_IFF_TEMPORARY  0x80
#define IN6_IFF_NOTREADY   (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)

#define ND6_INFINITE_LIFETIME 0xffffffffu

/* ---- Request records (host order unless noted). */

struct in6_addrlifetime {
    uint32_t ia6t_expire;    /* absolute stack time the valid lifetime ends (seconds when read) */
    uint32_t ia6t_preferred; /* absolute stack time the preferred lifetime ends */
    uint32_t ia6t_vltime;    /* valid lifetime, seconds */
    uint32_t ia6t_pltime;    /* preferred lifetime, seconds */
};

#define IN6_IFSTAT_COUNTERS   20
#define ICMP6_IFSTAT_COUNTERS 34

/* A request's 64-bit counter: requests arrive in place in the message buffer, which is only
 * 4-byte aligned, so nothing in them may ask for more. */
typedef uint64_t in6_counter_t __attribute__((aligned(4)));

/* The address request: a name and one of the values. */
struct in6_ifreq {
    char ifr_name[16];
    union {
        struct sockaddr_in6 ifru_addr;
        struct sockaddr_in6 ifru_dstaddr;
        int32_t ifru_flags;
        int32_t ifru_flags6;
        int32_t ifru_metric;
        struct in6_addrlifetime ifru_lifetime;
        in6_counter_t ifru_stat[IN6_IFSTAT_COUNTERS];
        in6_counter_t ifru_icmp6stat[ICMP6_IFSTAT_COUNTERS];
    } ifr_ifru;
};

/* The alias request: add or update one address. */
struct in6_aliasreq {
    char ifra_name[16];
    struct sockaddr_in6 ifra_addr;
    struct sockaddr_in6 ifra_dstaddr;
    struct sockaddr_in6 ifra_prefixmask;
    int32_t ifra_flags;
    struct in6_addrlifetime ifra_lifetime;
};

/* The address-and-prefix request is the interface layer's struct if_laddrreq (if_ioctl.h). */
#define IFLR_PREFIX 0x8000

#ifdef __cplusplus
static_assert(sizeof(struct in6_ifreq) == 288 && alignof(struct in6_ifreq) == 4, "address request");
static_assert(alignof(struct in6_aliasreq) == 4, "alias request");
static_assert(sizeof(struct in6_aliasreq) == 120 && offsetof(struct in6_aliasreq, ifra_dstaddr) == 44 &&
                  offsetof(struct in6_aliasreq, ifra_prefixmask) == 72 &&
                  offsetof(struct in6_aliasreq, ifra_flags) == 100 &&
                  offsetof(struct in6_aliasreq, ifra_lifetime) == 104,
              "alias request");
#endif

/* ---- Address ioctls (the platform's encoding: direction, size, group 'i', number). */
#define SIOCSIFADDR_GENERIC   0x8090690cu /* refused: the generic forms carry no IPv6 */
#define SIOCSIFDSTADDR_GENERIC 0x8090690eu
#define SIOCSIFADDR_IN6       0x8120690cu
#define SIOCSIFDSTADDR_IN6    0x8120690eu
#define SIOCSIFNETMASK_IN6    0x81206916u
#define SIOCDIFADDR_IN6       0x81206919u
#define SIOCAIFADDR_IN6       0x8078691au
#define SIOCGIFADDR_IN6       0xc1206921u
#define SIOCGIFDSTADDR_IN6    0xc1206922u
#define SIOCGIFNETMASK_IN6    0xc1206925u
#define SIOCGIFAFLAG_IN6      0xc1206949u
#define SIOCGIFALIFETIME_IN6  0xc1206951u
#define SIOCSIFALIFETIME_IN6  0xc1206952u
#define SIOCGIFSTAT_IN6       0xc1206953u
#define SIOCGIFSTAT_ICMP6     0xc1206954u
#define SIOCALIFADDR          0x8118691cu
#define SIOCGLIFADDR          0xc118691du
#define SIOCDLIFADDR          0x8118691fu
/* Multicast-routing counters, served by multicast routing. */
#define SIOCGETSGCNT_IN6      0xc050756au
#define SIOCGETMIFCNT_IN6     0xc028756bu
/* The old prefix requests, no longer served. */
#define SIOCSIFPREFIX_IN6     0x80486964u
#define SIOCGIFPREFIX_IN6     0xc0486965u
#define SIOCDIFPREFIX_IN6     0x80486966u
#define SIOCAIFPREFIX_IN6     0x806c6967u
#define SIOCCIFPREFIX_IN6     0x806c6968u
#define SIOCSGIFPREFIX_IN6    0x806c6969u
/* Neighbour discovery (nd6.h has the records). */
#define SIOCSDEFIFACE_IN6     0xc0146955u
#define SIOCGDEFIFACE_IN6     0xc0146956u
#define SIOCSIFINFO_FLAGS     0xc0486957u
#define SIOCSIFINFO_IN6       0xc048696du
#define SIOCGIFINFO_IN6       0xc048696cu
#define OSIOCGIFINFO_IN6      0xc030694cu
#define SIOCSNDFLUSH_IN6      0xc120694du
#define SIOCSPFXFLUSH_IN6     0xc120694fu
#define SIOCSRTRFLUSH_IN6     0xc1206950u
#define SIOCGNBRINFO_IN6      0xc030694eu
#define SIOCGDRLST_IN6        0xc128694au
#define SIOCGPRLST_IN6        0xc7e0694bu

/* ---- Socket options of level IPPROTO_IPV6 (41), the platform's numbers (RFC 3542, with the
   RFC 2292 forms 19 to 25). */
#define IPV6_UNICAST_HOPS     4
#define IPV6_MULTICAST_IF     9
#define IPV6_MULTICAST_HOPS   10
#define IPV6_MULTICAST_LOOP   11
#define IPV6_JOIN_GROUP       12
#define IPV6_LEAVE_GROUP      13
#define IPV6_PORTRANGE        14
#define IPV6_2292PKTINFO      19
#define IPV6_2292HOPLIMIT     20
#define IPV6_2292NEXTHOP      21
#define IPV6_2292HOPOPTS      22
#define IPV6_2292DSTOPTS      23
#define IPV6_2292RTHDR        24
#define IPV6_2292PKTOPTIONS   25
#define IPV6_CHECKSUM         26
#define IPV6_V6ONLY           27
#define IPV6_IPSEC_POLICY     28
#define IPV6_FAITH            29
#define IPV6_RTHDRDSTOPTS     35
#define IPV6_RECVPKTINFO      36
#define IPV6_RECVHOPLIMIT     37
#define IPV6_RECVRTHDR        38
#define IPV6_RECVHOPOPTS      39
#define IPV6_RECVDSTOPTS      40
#define IPV6_RECVRTHDRDSTOPTS 41
#define IPV6_USE_MIN_MTU      42
#define IPV6_RECVPATHMTU      43
#define IPV6_PATHMTU          44
#define IPV6_PKTINFO          46
#define IPV6_HOPLIMIT         47
#define IPV6_NEXTHOP          48
#define IPV6_HOPOPTS          49
#define IPV6_DSTOPTS          50
#define IPV6_RTHDR            51
#define IPV6_RECVTCLASS       57
#define IPV6_OTCLASS          58   /* the traffic class as one byte */
#define IPV6_TCLASS           61
#define IPV6_DONTFRAG         62
/* The multicast-routing options of raw sockets. */
#define MRT6_OINIT     100  /* the old router start */
#define MRT6_DONE      101
#define MRT6_ADD_MIF   102
#define MRT6_DEL_MIF   103
#define MRT6_ADD_MFC   104
#define MRT6_DEL_MFC   105
#define MRT6_PIM       107
#define MRT6_INIT      108

#define IPV6_PORTRANGE_DEFAULT 0
#define IPV6_PORTRANGE_HIGH    1
#define IPV6_PORTRANGE_LOW     2

/* The ICMPv6 filter (level IPPROTO_ICMPV6): a bit per type, set = passes. */
#define ICMP6_FILTER 18
struct icmp6_filter {
    uint32_t icmp6_filt[8];
};

/* Records of the options and control messages. */
struct in6_pktinfo {
    struct in6_addr ipi6_addr;
    uint32_t ipi6_ifindex;
};
struct ipv6_mreq {
    struct in6_addr ipv6mr_multiaddr;
    uint32_t ipv6mr_interface;
};
struct ip6_mtuinfo {
    struct sockaddr_in6 ip6m_addr;
    uint32_t ip6m_mtu;
};
#ifdef __cplusplus
static_assert(sizeof(struct in6_pktinfo) == 20 && sizeof(struct ipv6_mreq) == 20, "option records");
static_assert(sizeof(struct ip6_mtuinfo) == 32 && sizeof(struct icmp6_filter) == 32, "option records");
#endif

struct socket;
struct ifnet;
struct lwp;
/* The IPv6 address ioctls of a socket's control request (PRU_CONTROL). */
int in6_control(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l);

#ifdef __cplusplus
}
#endif

#endif
