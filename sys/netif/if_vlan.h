/*
 * VLAN interfaces: IEEE 802.1Q over an Ethernet parent. "vlan" clones them unconfigured (type
 * 135, down); SIOCSETVLAN binds one to a parent and a VLAN identifier, after which it is an
 * Ethernet interface of its own with the parent's address: frames sent on it are tagged (in
 * software, or through a packet tag when the parent tags in hardware) and queued on the parent;
 * frames the parent receives with its identifier are untagged and handed to Ethernet input as
 * received on it.
 *
 * vlan_input runs in receive threads and reads the VLAN list, parents and tags without a lock:
 * whatever changes them (create, destroy, configure, unconfigure) parks the other threads.
 */
#ifndef SYS_NETIF_IF_VLAN_H
#define SYS_NETIF_IF_VLAN_H

#include <stdint.h>

#include "sys/netif/if_ether.h"
#include "sys/netif/if_vlan_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifreq;
struct vlan_softc;

/* The parent's multicast operations of a configured VLAN. */
struct vlan_multisw {
    int (*vmsw_addmulti)(struct vlan_softc *ifv, struct ifreq *ifr);
    int (*vmsw_delmulti)(struct vlan_softc *ifv, struct ifreq *ifr);
    void (*vmsw_purgemulti)(struct vlan_softc *ifv);
};

/* One multicast address the VLAN passed on to its parent. */
struct vlan_mc_entry {
    struct vlan_mc_entry *mc_next;
    struct vlan_mc_entry **mc_prevp;
    struct ether_multi *mc_enm;
    uint8_t mc_addr[128];            /* the socket address */
};

#define IFVF_PROMISC 0x01            /* this VLAN put its parent into promiscuous mode */

struct vlan_softc {
    struct etherif ifv_ec;           /* first: the interface */
    struct ifnet *ifv_p;             /* the parent, null while unconfigured */
    const struct vlan_multisw *ifv_msw;
    uint32_t ifv_encaplen;           /* 4 */
    uint32_t ifv_mtufudge;           /* 0 when the parent carries a full frame and a tag, else 4 */
    uint32_t ifv_mintu;              /* 46 */
    uint16_t ifv_tag;
    struct vlan_mc_entry *ifv_mc_listhead;
    struct vlan_softc *ifv_next;     /* ifv_list, newest first */
    struct vlan_softc **ifv_prevp;
    uint32_t ifv_flags;              /* IFVF_* */
    void *ifv_raw;                   /* the allocation the record was aligned in */
} __attribute__((aligned(64)));

extern struct vlan_softc *ifv_list;

void vlanattach(int n);
/*
 * What SIOCSETVLAN does once the request is read: an empty parent name unconfigures; else
 * EINVAL (a tag above 4095), ENOENT (no such parent), EBUSY (configured already),
 * EPROTONOSUPPORT (a parent that is not Ethernet), EEXIST (the parent has a VLAN with that tag),
 * the parent's error when it cannot take the VLAN MTU; 0.
 */
int vlan_set(struct ifnet *ifp, const char *parent, uint32_t tag);
int vlan_clone_create(struct if_clone *ifc, int unit);
int vlan_clone_destroy(struct ifnet *ifp);
void vlan_input(struct ifnet *ifp, struct mbuf *m);
void vlan_ifdetach(struct ifnet *ifp);

#ifdef __cplusplus
}
#endif

#endif
