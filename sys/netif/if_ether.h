/*
 * Ethernet interfaces: the Ethernet record that drivers allocate in place of a plain ifnet,
 * its multicast ranges, attach and detach, input and output, the Ethernet ioctls, the registry
 * of handlers for other Ethernet types, CRC-32 for multicast hash filters and address text.
 *
 * ether_input runs in the thread that runs the driver's receive processing (a receive thread
 * that may not hold the stack context); ether_output runs in the stack context or, for
 * fast-forwarded and bridged frames, in receive threads, where it makes no route and no ARP
 * entry. Drivers hand ether_input frames of at least ETHER_HDR_LEN bytes; shorter frames are
 * counted as input errors and dropped, and a header split over mbufs is pulled up first.
 */
#ifndef SYS_NETIF_IF_ETHER_H
#define SYS_NETIF_IF_ETHER_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netif/ether_wire.h"
#include "sys/netif/if.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETHER_PPPOE_ENCAP_LEN 8
#define ETHERMTU_JUMBO 9000

/* Below this an Ethernet type field is an 802.3 length (input). */
#define ETHER_TYPE_MIN_IN  1515

/* Ethernet capabilities (ec_capabilities, ec_capenable). */
#define ETHERCAP_VLAN_MTU     0x1
#define ETHERCAP_VLAN_HWTAGGING 0x2
#define ETHERCAP_JUMBO_MTU    0x4

/* Mbuf flags of Ethernet frames. */
#define M_HASFCS   M_LINK0      /* the frame still carries its FCS */
#define M_PROMISC  M_LINK1      /* received promiscuously, not for this host */


/* Address family "header complete": the destination holds a whole Ethernet header. */
#define pseudo_AF_HDRCMPLT 30

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];
/* The ranges ether_multiaddr gives for "all groups". */
extern const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN];
extern const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN];
extern const uint8_t ether_ip6multicast_min[ETHER_ADDR_LEN];
extern const uint8_t ether_ip6multicast_max[ETHER_ADDR_LEN];

/* One multicast range (M_IFMADDR); single addresses have lo == hi. */
struct ether_multi {
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];
    int32_t enm_refcount;
    struct {
        struct ether_multi  *le_next;
        struct ether_multi **le_prev;
    } enm_list;
};

/* The Ethernet interface record. */
struct etherif {
    struct ifnet ec_if;
    struct {
        struct ether_multi *lh_first;
    } ec_multiaddrs;
    int32_t ec_multicnt;
    int32_t ec_capabilities;
    int32_t ec_capenable;
    int32_t ec_nvlans;
};
#define ethercom etherif

/* The Ethernet record of an Ethernet interface. */
static inline struct etherif *ifp_to_ether(struct ifnet *ifp)
{
    return (struct etherif *)((char *)ifp - offsetof(struct etherif, ec_if));
}

/* The head shared by every Ethernet interface (type 16, key 6). */
extern struct pfil_head eth_input_pfil_hook;

void ether_ifattach(struct ifnet *ifp, const uint8_t *lla);
void ether_ifdetach(struct ifnet *ifp);
void ether_input(struct ifnet *ifp, struct mbuf *m);
int ether_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
int ether_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
int ether_addmulti(const struct sockaddr *sa, struct etherif *ec);
int ether_delmulti(const struct sockaddr *sa, struct etherif *ec);
int ether_multiaddr(const struct sockaddr *sa, uint8_t lo[ETHER_ADDR_LEN], uint8_t hi[ETHER_ADDR_LEN]);
/* The range equal to [lo, hi], or null. */
struct ether_multi *ether_lookup_multi(const uint8_t lo[ETHER_ADDR_LEN], const uint8_t hi[ETHER_ADDR_LEN],
                                       const struct etherif *ec);

/* Handlers of other Ethernet types: (receiving interface, whole frame) -> 0 when taken. */
typedef int (*etype_handler_t)(struct ifnet *ifp, struct mbuf *m);
int etype_list_insert(int type, etype_handler_t handler);
int etype_list_remove(int type);

void altq_etherclassify(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);

uint32_t ether_crc32_le(const uint8_t *buf, size_t len);
uint32_t ether_crc32_be(const uint8_t *buf, size_t len);
/* Text of an address in a per-thread buffer (valid until the thread's next call). */
char *ether_sprintf(const uint8_t *ap);
char *ether_snprintf(char *buf, size_t len, const uint8_t *ap);
int ether_nonstatic_aton(uint8_t *dest, char *str);

/* Counters of the interface layer's Ethernet input drops (exported statistics). */
struct ether_stats {
    uint64_t es_runt;           /* shorter than a header, or header not pulled up */
    uint64_t es_oversize;
    uint64_t es_own_mcast;      /* own multicast looped back */
    uint64_t es_slowproto_bad;
    uint64_t es_vlan_none;
    uint64_t es_promisc;
    uint64_t es_8023;           /* 802.3 length frames */
    uint64_t es_noarp;
    uint64_t es_unknown_type;
    uint64_t es_hook_consumed;
};
extern struct ether_stats ether_stats;

/* What Ethernet input and output call of other parts (their subsystems define these). */
struct mbuf *bridge_input(struct ifnet *ifp, struct mbuf *m);
int bridge_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *sa, struct rtentry *rt);
void bridge_ifdetach(struct ifnet *ifp);
void vlan_input(struct ifnet *ifp, struct mbuf *m);
void vlan_ifdetach(struct ifnet *ifp);
int ipflow_fastforward(struct mbuf *m);
int ip6flow_fastforward(struct mbuf *m);
void revarpinput(struct mbuf *m);
void arp_ifinit(struct ifnet *ifp, struct ifaddr *ifa);
int arpresolve(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst, uint8_t *desten,
               int noctxt);
int rt_check(struct rtentry **rtp, struct rtentry **rt0p, const struct sockaddr *dst, int noctxt);
int nd6_storelladdr(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst,
                    uint8_t *desten, size_t dstsize);
extern struct intrq arpintrq;
extern struct intrq ipintrq;

#ifdef __cplusplus
static_assert(offsetof(struct etherif, ec_if) == 0, "an etherif begins with its ifnet");
#endif

#ifdef __cplusplus
}
#endif

#endif
