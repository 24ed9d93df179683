/*
 * Media lists: how a driver publishes the media it supports (speed, duplex, options) and lets
 * clients read and select them with SIOCGIFMEDIA and SIOCSIFMEDIA.
 *
 * A media word: bits 0-4 the subtype (0 automatic), bits 5-7 the network type, bits 28-31 the
 * instance (PHY) number; the rest are options and flags.
 */
#ifndef SYS_NETIF_IF_MEDIA_H
#define SYS_NETIF_IF_MEDIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifreq;

#define IFM_NMASK     0x000000e0
#define IFM_TMASK     0x0000001f
#define IFM_IMASK     0xf0000000
#define IFM_ISHIFT    28
#define IFM_ETHER     0x00000020
#define IFM_TOKEN     0x00000040
#define IFM_FDDI      0x00000060
#define IFM_IEEE80211 0x00000080
#define IFM_AUTO      0
#define IFM_MANUAL    1
#define IFM_NONE      2
#define IFM_10_T      3
#define IFM_100_TX    6
#define IFM_1000_T    16
#define IFM_10G_T     22
#define IFM_FDX       0x00100000
#define IFM_HDX       0x00200000
#define IFM_AVALID    0x00000001   /* status word: the active bit is valid */
#define IFM_ACTIVE    0x00000002
#define IFM_INSTANCE_ANY (-1)

#define IFM_TYPE(x)     ((x) & IFM_NMASK)
#define IFM_SUBTYPE(x)  ((x) & IFM_TMASK)
#define IFM_INST(x)     (((unsigned)(x) & IFM_IMASK) >> IFM_ISHIFT)

struct ifmedia_entry {
    struct {
        struct ifmedia_entry  *tqe_next;
        struct ifmedia_entry **tqe_prev;
    } ifm_list;
    int32_t ifm_media;
    int32_t ifm_data;
    void   *ifm_aux;
};

typedef int  (*ifm_change_cb_t)(struct ifnet *ifp);
struct ifmediareq;
typedef void (*ifm_stat_cb_t)(struct ifnet *ifp, struct ifmediareq *req);

struct ifmedia {
    int32_t ifm_mask;                   /* bits that do not take part in matching */
    int32_t ifm_media;                  /* the word last selected */
    struct ifmedia_entry *ifm_cur;
    struct {
        struct ifmedia_entry  *tqh_first;
        struct ifmedia_entry **tqh_last;
    } ifm_entries;
    ifm_change_cb_t ifm_change;
    ifm_stat_cb_t   ifm_status;
};

void ifmedia_init(struct ifmedia *ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status);
void ifmedia_add(struct ifmedia *ifm, int mword, int data, void *aux);
void ifmedia_list_add(struct ifmedia *ifm, const struct ifmedia_entry *lp, int count);
struct ifmedia_entry *ifmedia_match(struct ifmedia *ifm, int target, int mask);
void ifmedia_set(struct ifmedia *ifm, int target);
void ifmedia_delete_instance(struct ifmedia *ifm, int inst);
int ifmedia_ioctl(struct ifnet *ifp, struct ifreq *ifr, struct ifmedia *ifm, unsigned long cmd);
uint64_t ifmedia_baudrate(int mword);

#ifdef __cplusplus
}
#endif

#endif
