/*
 * Interface ioctls: the request records clients send (the same layout in client messages) and
 * the command codes of the interface group 'i'. Commands are the platform's encoded numbers:
 * direction bits, argument size, group, number.
 *
 * Pointer fields inside a request are never addresses: they hold the offset, from the start of
 * the client's message, of the data placed behind the argument (0: none).
 */
#ifndef SYS_NETIF_IF_IOCTL_H
#define SYS_NETIF_IF_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IFREQ_NAMSIZ 16

/* The common request: a name, then a 128-byte union. */
struct ifreq {
    char ifr_name[IFREQ_NAMSIZ];
    union {
        struct sockaddr ifru_addr;
        uint8_t         ifru_space[128];
        int32_t         ifru_flags;
        int32_t         ifru_metric;
        int32_t         ifru_mtu;
        int32_t         ifru_dlt;
        int32_t         ifru_media;
        uint8_t         ifru_data[128];
    } ifr_ifru;
};
#define ifr_addr    ifr_ifru.ifru_addr
#define ifr_flags   ifr_ifru.ifru_flags
#define ifr_metric  ifr_ifru.ifru_metric
#define ifr_mtu     ifr_ifru.ifru_mtu
#define ifr_dlt     ifr_ifru.ifru_dlt
#define ifr_media   ifr_ifru.ifru_media
#define IFREQ_ADDR_OFF 16
#define IFREQ_SIZE  144
#define OIFREQ_SIZE 32              /* the older form: name plus 16 bytes */

/* Capabilities. */
struct ifcapreq {
    char     ifcr_name[IFREQ_NAMSIZ];
    uint64_t ifcr_capabilities_rx;
    uint64_t ifcr_capabilities_tx;
    uint64_t ifcr_capenable_rx;
    uint64_t ifcr_capenable_tx;
};

/* Link addresses (add, get, delete). */
#define IFLR_ACTIVE 0x4000
#define IFLR_PREFIX 0x8000
struct if_laddrreq {
    char     iflr_name[IFREQ_NAMSIZ];
    uint32_t flags;
    uint32_t prefixlen;
    uint8_t  addr[128];             /* a sockaddr_dl */
    uint8_t  dstaddr[128];
};

/* The cloner list. */
struct if_clonereq {
    int32_t  ifcr_total;
    int32_t  ifcr_count;
    uint32_t ifcr_buffer;           /* message offset of 16-byte names, 0: none */
};

/* Media. The list of media words follows the request in the reply. */
struct ifmediareq {
    char     ifm_name[IFREQ_NAMSIZ];
    int32_t  ifm_current;
    int32_t  ifm_mask;
    int32_t  ifm_status;
    int32_t  ifm_active;
    int32_t  ifm_count;
    uint32_t ifm_ulist;             /* message offset of the list, 0: none */
};

/* The interface list: a length and the message offset of the buffer (0: size only). */
struct ifconf {
    int32_t  ifc_len;
    uint32_t ifc_buf;
};

/* The driver-common request (SIOCGDRVCOMMON): a body of `len` bytes follows. */
struct ifdrv_common {
    char     ifd_name[IFREQ_NAMSIZ];
    uint32_t ifd_cmd;
    uint32_t ifd_len;
};
#define IFDRV_CMD_CONFIG 1
#define IFDRV_CMD_STATS  2
#define IFDRV_CONFIG_LEN 672
#define IFDRV_STATS_LEN  1216
#define IFDRV_BODY_OFF   24

#ifdef __cplusplus
static_assert(sizeof(struct ifreq) == IFREQ_SIZE, "ifreq");
static_assert(sizeof(struct ifcapreq) == 48, "ifcapreq");
static_assert(sizeof(struct if_laddrreq) == 280 && offsetof(struct if_laddrreq, addr) == 24 &&
                  offsetof(struct if_laddrreq, dstaddr) == 152, "if_laddrreq");
static_assert(sizeof(struct if_clonereq) == 12, "if_clonereq");
static_assert(sizeof(struct ifmediareq) == 40 && offsetof(struct ifmediareq, ifm_count) == 32, "ifmediareq");
static_assert(sizeof(struct ifconf) == 8, "ifconf");
static_assert(sizeof(struct ifdrv_common) == 24, "ifdrv_common");
#endif

/* Commands. */
#define SIOCSIFADDR      0x8090690cu
#define SIOCGIFADDR      0xc0906921u
#define SIOCSIFDSTADDR   0x8090690eu
#define SIOCGIFDSTADDR   0xc0906922u
#define SIOCSIFBRDADDR   0x80906913u
#define SIOCGIFBRDADDR   0xc0906923u
#define SIOCSIFNETMASK   0x80906916u
#define SIOCGIFNETMASK   0xc0906925u
#define SIOCDIFADDR      0x80906919u
#define SIOCAIFADDR      0x8040691au
#define SIOCGIFALIAS     0xc040691bu
#define SIOCSIFFLAGS     0x80906910u
#define SIOCGIFFLAGS     0xc0906911u
#define SIOCSIFMETRIC    0x80906918u
#define SIOCGIFMETRIC    0xc0906917u
#define SIOCADDMULTI     0x80906931u
#define SIOCDELMULTI     0x80906932u
#define SIOCSIFMEDIA     0xc0906935u
#define SIOCGIFMEDIA     0xc0286936u
#define SIOCSIFPHYADDR   0x80406946u
#define SIOCGIFPSRCADDR  0xc0906947u
#define SIOCGIFPDSTADDR  0xc0906948u
#define SIOCDIFPHYADDR   0x80906949u
#define SIOCSLIFPHYADDR  0x8118694au
#define SIOCGLIFPHYADDR  0xc118694bu
#define SIOCSIFPHYADDR_IN6  0x80786946u
#define SIOCGIFPSRCADDR_IN6 0xc1206947u
#define SIOCGIFPDSTADDR_IN6 0xc1206948u
#define SIOCALIFADDR     0x8118691cu   /* add a link address */
#define SIOCGLIFADDR     0xc118691du   /* get a link address */
#define SIOCDLIFADDR     0x8118691fu   /* delete a link address */
#define SIOCSIFCAP       0x80306975u
#define SIOCGIFCAP       0xc0306976u
#define SIOCGIFDLT       0xc0906977u
#define SIOCIFGCLONERS   0xc00c6978u
#define SIOCIFDESTROY    0x80906979u
#define SIOCIFCREATE     0x8090697au
#define SIOCGDRVCOMMON   0xc018697bu   /* the driver-common request */
#define SIOCGDRVSPEC     0xc01c697bu   /* driver-specific get */
#define SIOCSDRVSPEC     0x801c697bu
#define SIOCGIFMTU       0xc090697eu
#define SIOCSIFMTU       0x8090697fu
#define SIOCGIFDATA      0xc0906980u
#define SIOCZIFDATA      0xc0906981u

#ifdef __cplusplus
static_assert(_IOWR('i', 54, struct ifmediareq) == SIOCGIFMEDIA, "media command encodes its request");
static_assert(_IOWR('i', 120, struct if_clonereq) == SIOCIFGCLONERS, "cloner command encodes its request");
static_assert(_IOWR('i', 118, struct ifcapreq) == SIOCGIFCAP, "capability command encodes its request");
static_assert(_IOW('i', 28, struct if_laddrreq) == SIOCALIFADDR, "link-address command encodes its request");
static_assert(_IOWR('i', 123, struct ifdrv_common) == SIOCGDRVCOMMON, "driver-common request");
#endif

#ifdef __cplusplus
}
#endif

#endif
