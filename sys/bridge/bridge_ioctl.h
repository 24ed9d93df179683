/*
 * The bridge's control requests as clients send them: the driver-specific get and set ioctls,
 * whose data is a 28-byte header (bridge name, command index, argument length, an unused
 * client address) followed directly by the argument record. Records are little-endian as the
 * client writes them. Shared by the manager and its tools; no stack types.
 */
#ifndef SYS_BRIDGE_BRIDGE_IOCTL_H
#define SYS_BRIDGE_BRIDGE_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SIOCGDRVSPEC
#define SIOCGDRVSPEC 0xc01c697bu   /* driver-specific get */
#define SIOCSDRVSPEC 0x801c697bu   /* driver-specific set */
#endif

#define BRIDGE_NAMSIZ 16

/* The header of a driver-specific request; the argument follows at BRIDGE_DRV_ARG_OFF. */
struct bridge_drv_req {
    char     ifd_name[BRIDGE_NAMSIZ];
    uint32_t ifd_cmd;              /* row of the control table, 0..22 */
    uint32_t ifd_len;              /* argument length */
    uint32_t ifd_data;             /* client address of the argument (not used) */
};
#define BRIDGE_DRV_ARG_OFF 28

/* Command indexes. */
enum {
    BRCMD_ADD = 0,
    BRCMD_DEL = 1,
    BRCMD_GIFFLAGS = 2,
    BRCMD_SIFFLAGS = 3,
    BRCMD_SCACHE = 4,
    BRCMD_GCACHE = 5,
    BRCMD_GIFS = 6,
    BRCMD_RTS = 7,
    BRCMD_SADDR = 8,
    BRCMD_STO = 9,
    BRCMD_GTO = 10,
    BRCMD_DADDR = 11,
    BRCMD_FLUSH = 12,
    BRCMD_GPRI = 13,
    BRCMD_SPRI = 14,
    BRCMD_GHT = 15,
    BRCMD_SHT = 16,
    BRCMD_GFD = 17,
    BRCMD_SFD = 18,
    BRCMD_GMA = 19,
    BRCMD_SMA = 20,
    BRCMD_SIFPRIO = 21,
    BRCMD_SIFCOST = 22,
    BRCMD_COUNT = 23,
};

/* Member flags. */
#define IFBIF_LEARNING 0x1         /* learn source addresses seen on the port */
#define IFBIF_DISCOVER 0x2         /* unknown unicast is flooded to the port */
#define IFBIF_STP      0x4         /* the port runs the spanning tree */

/* Spanning-tree port states. */
#define BSTP_IFSTATE_DISABLED   0
#define BSTP_IFSTATE_LISTENING  1
#define BSTP_IFSTATE_LEARNING   2
#define BSTP_IFSTATE_FORWARDING 3
#define BSTP_IFSTATE_BLOCKING   4

/* Entry flags (the low two bits are the type). */
#define IFBAF_TYPEMASK 0x03
#define IFBAF_DYNAMIC  0x00
#define IFBAF_STATIC   0x01

/* Flush: the flags word of the member request. */
#define IFBF_FLUSHDYN  0x0
#define IFBF_FLUSHALL  0x1

/* A member operation, and an entry of the member list. */
struct bridge_member_req {
    char     ifbr_ifsname[BRIDGE_NAMSIZ];
    uint32_t ifbr_ifsflags;
    uint8_t  ifbr_state;
    uint8_t  ifbr_priority;
    uint8_t  ifbr_path_cost;
    uint8_t  ifbr_portno;
};

/* An address operation, and an entry of the address list. */
struct bridge_addr_req {
    char     ifba_ifsname[BRIDGE_NAMSIZ];
    uint32_t ifba_expire;          /* seconds until a dynamic entry expires; 0 static */
    uint8_t  ifba_flags;
    uint8_t  ifba_dst[6];
    uint8_t  ifba_pad;
};

/* One parameter. */
struct bridge_param {
    union {
        uint32_t ifbrp_csize;      /* cache size */
        uint32_t ifbrp_ctime;      /* entry timeout, seconds */
        uint16_t ifbrp_prio;       /* bridge priority */
        uint8_t  ifbrp_seconds;    /* hello time, forward delay, max age */
        uint8_t  ifbrp_byte;
    };
};

/* A list: buffer length, then an unused address; entries follow the request directly. */
struct bridge_list_req {
    uint32_t ifbic_len;
    uint32_t ifbic_buf;
};

#ifdef __cplusplus
static_assert(sizeof(struct bridge_drv_req) == BRIDGE_DRV_ARG_OFF, "driver request header is 28 bytes");
static_assert(sizeof(struct bridge_member_req) == 24 && offsetof(struct bridge_member_req, ifbr_ifsflags) == 16 &&
                  offsetof(struct bridge_member_req, ifbr_state) == 20 &&
                  offsetof(struct bridge_member_req, ifbr_portno) == 23,
              "member request");
static_assert(sizeof(struct bridge_addr_req) == 28 && offsetof(struct bridge_addr_req, ifba_expire) == 16 &&
                  offsetof(struct bridge_addr_req, ifba_flags) == 20 && offsetof(struct bridge_addr_req, ifba_dst) == 21,
              "address request");
static_assert(sizeof(struct bridge_param) == 4, "parameter");
static_assert(sizeof(struct bridge_list_req) == 8, "list request");
#endif

#ifdef __cplusplus
}
#endif

#endif
