/*
 * Routing-socket messages (family 17), as clients write and read them and as the sysctl dumps
 * of net.route carry them: every field in host byte order. A message is a header (its kind fixed
 * by the type) followed by the socket addresses its address bits name, in bit order, each
 * occupying its length rounded up to a multiple of 4 (a length of 0 takes 4). The message
 * length covers header and addresses. Padding is always zero.
 *
 * No stack types here: the interface statistics travel as bytes of the interface layer's
 * client records (128 and 68 bytes).
 */
#ifndef SYS_ROUTE_RTSOCK_WIRE_H
#define SYS_ROUTE_RTSOCK_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_VERSION 3

/* Message types. */
#define RTM_ADD        0x1
#define RTM_DELETE     0x2
#define RTM_CHANGE     0x3
#define RTM_GET        0x4
#define RTM_LOSING     0x5
#define RTM_REDIRECT   0x6
#define RTM_MISS       0x7
#define RTM_LOCK       0x8
#define RTM_RESOLVE    0xb
#define RTM_NEWADDR    0xc
#define RTM_DELADDR    0xd
#define RTM_OIFINFO    0xe
#define RTM_IFINFO     0xf
#define RTM_IFANNOUNCE 0x10
#define RTM_IEEE80211  0x11

/* Route flags (rtm_flags, and the route entry's own). */
#define RTF_UP        0x1
#define RTF_GATEWAY   0x2
#define RTF_HOST      0x4
#define RTF_REJECT    0x8
#define RTF_DYNAMIC   0x10
#define RTF_MODIFIED  0x20
#define RTF_DONE      0x40     /* the answer to a request */
#define RTF_CLONING   0x100
#define RTF_XRESOLVE  0x200
#define RTF_LLINFO    0x400
#define RTF_STATIC    0x800
#define RTF_BLACKHOLE 0x1000
#define RTF_CLONED    0x2000
#define RTF_ANNOUNCE  0x4000

/* Address bits (rtm_addrs) and their indices. */
#define RTA_DST     0x01
#define RTA_GATEWAY 0x02
#define RTA_NETMASK 0x04
#define RTA_GENMASK 0x08
#define RTA_IFP     0x10
#define RTA_IFA     0x20
#define RTA_AUTHOR  0x40
#define RTA_BRD     0x80
#define RTAX_DST     0
#define RTAX_GATEWAY 1
#define RTAX_NETMASK 2
#define RTAX_GENMASK 3
#define RTAX_IFP     4
#define RTAX_IFA     5
#define RTAX_AUTHOR  6
#define RTAX_BRD     7
#define RTAX_MAX     8

/* Metric bits (rtm_inits, and the locks). */
#define RTV_MTU      0x1
#define RTV_HOPCOUNT 0x2
#define RTV_EXPIRE   0x4
#define RTV_RPIPE    0x8
#define RTV_SPIPE    0x10
#define RTV_SSTHRESH 0x20
#define RTV_RTT      0x40
#define RTV_RTTVAR   0x80

/* rt_ifannouncemsg's what. */
#ifndef IFAN_ARRIVAL
#define IFAN_ARRIVAL   0
#define IFAN_DEPARTURE 1
#endif

/* net.route.rtable operations (the second name below the node). */
#define NET_RT_DUMP    1
#define NET_RT_FLAGS   2
#define NET_RT_OIFLIST 3
#define NET_RT_IFLIST  4

/* The longest message an announcement may make. */
#define RTM_ANNOUNCE_MAX 424

struct rt_metrics {
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    uint32_t rmx_expire;     /* seconds on the wire; the route keeps its own units */
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
};

struct rt_msghdr {
    uint16_t rtm_msglen;
    uint8_t  rtm_version;
    uint8_t  rtm_type;
    uint16_t rtm_index;
    uint16_t rtm_pad;
    int32_t  rtm_flags;
    int32_t  rtm_addrs;
    int32_t  rtm_pid;
    int32_t  rtm_seq;
    int32_t  rtm_errno;
    int32_t  rtm_use;
    uint32_t rtm_inits;
    struct rt_metrics rtm_rmx;
};

struct ifa_msghdr {
    uint16_t ifam_msglen;
    uint8_t  ifam_version;
    uint8_t  ifam_type;
    int32_t  ifam_addrs;
    int32_t  ifam_flags;
    uint16_t ifam_index;
    uint16_t ifam_pad;
    int32_t  ifam_metric;
};

struct if_msghdr {
    uint16_t ifm_msglen;
    uint8_t  ifm_version;
    uint8_t  ifm_type;
    int32_t  ifm_addrs;
    int32_t  ifm_flags;
    uint16_t ifm_index;
    uint16_t ifm_pad;
    uint8_t  ifm_data[128];   /* the interface's statistics record */
};

/* The older statistics of RTM_OIFINFO (low 32 bits of each counter, no link state). */
struct if_data14 {
    uint8_t  ifi_type;
    uint8_t  ifi_addrlen;
    uint8_t  ifi_hdrlen;
    uint8_t  ifi_pad;
    uint32_t ifi_mtu;
    uint32_t ifi_metric;
    uint32_t ifi_baudrate;
    uint32_t ifi_ipackets;
    uint32_t ifi_ierrors;
    uint32_t ifi_opackets;
    uint32_t ifi_oerrors;
    uint32_t ifi_collisions;
    uint32_t ifi_ibytes;
    uint32_t ifi_obytes;
    uint32_t ifi_imcasts;
    uint32_t ifi_omcasts;
    uint32_t ifi_iqdrops;
    uint32_t ifi_noproto;
    uint32_t ifi_lastchange_sec;
    uint32_t ifi_lastchange_usec;
};

struct oif_msghdr {
    uint16_t ifm_msglen;
    uint8_t  ifm_version;
    uint8_t  ifm_type;
    int32_t  ifm_addrs;
    int32_t  ifm_flags;
    uint16_t ifm_index;
    uint16_t ifm_pad;
    struct if_data14 ifm_data;
};

struct if_announcemsghdr {
    uint16_t ifan_msglen;
    uint8_t  ifan_version;
    uint8_t  ifan_type;
    uint16_t ifan_index;
    char     ifan_name[16];
    uint16_t ifan_what;
};

/* Bytes an address of length len occupies in a message. */
static inline size_t rt_sa_space(uint8_t len) { return len == 0 ? 4u : ((size_t)len + 3u) & ~(size_t)3u; }

/* The header size of a message type as the builders use it. */
static inline size_t rt_msg_hdrlen(int type)
{
    switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return sizeof(struct ifa_msghdr);
    case RTM_OIFINFO:
        return sizeof(struct oif_msghdr);
    case RTM_IFINFO:
        return sizeof(struct if_msghdr);
    case RTM_IFANNOUNCE:
    case RTM_IEEE80211:
        return sizeof(struct if_announcemsghdr);
    default:
        return sizeof(struct rt_msghdr);
    }
}

#ifdef __cplusplus
}

static_assert(sizeof(struct rt_metrics) == 40, "ten metric words");
static_assert(sizeof(struct rt_msghdr) == 76, "route header");
static_assert(offsetof(struct rt_msghdr, rtm_index) == 4 && offsetof(struct rt_msghdr, rtm_pad) == 6);
static_assert(offsetof(struct rt_msghdr, rtm_flags) == 8 && offsetof(struct rt_msghdr, rtm_addrs) == 12);
static_assert(offsetof(struct rt_msghdr, rtm_pid) == 16 && offsetof(struct rt_msghdr, rtm_seq) == 20);
static_assert(offsetof(struct rt_msghdr, rtm_errno) == 24 && offsetof(struct rt_msghdr, rtm_use) == 28);
static_assert(offsetof(struct rt_msghdr, rtm_inits) == 32 && offsetof(struct rt_msghdr, rtm_rmx) == 36);
static_assert(offsetof(struct rt_msghdr, rtm_rmx) + offsetof(struct rt_metrics, rmx_expire) == 48);
static_assert(offsetof(struct rt_msghdr, rtm_rmx) + offsetof(struct rt_metrics, rmx_pksent) == 72);
static_assert(sizeof(struct ifa_msghdr) == 20, "address header");
static_assert(offsetof(struct ifa_msghdr, ifam_addrs) == 4 && offsetof(struct ifa_msghdr, ifam_flags) == 8);
static_assert(offsetof(struct ifa_msghdr, ifam_index) == 12 && offsetof(struct ifa_msghdr, ifam_metric) == 16);
static_assert(sizeof(struct if_msghdr) == 144, "interface header");
static_assert(offsetof(struct if_msghdr, ifm_index) == 12 && offsetof(struct if_msghdr, ifm_data) == 16);
static_assert(sizeof(struct if_data14) == 68, "older statistics");
static_assert(offsetof(struct if_data14, ifi_mtu) == 4 && offsetof(struct if_data14, ifi_noproto) == 56);
static_assert(offsetof(struct if_data14, ifi_lastchange_sec) == 60);
static_assert(sizeof(struct oif_msghdr) == 84, "old interface header");
static_assert(sizeof(struct if_announcemsghdr) == 24, "announcement header");
static_assert(offsetof(struct if_announcemsghdr, ifan_name) == 6 && offsetof(struct if_announcemsghdr, ifan_what) == 22);
#endif

#endif
