// Ethernet attach, detach, input and output.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/pfil.h"
#include "sys/standin/inet6.h"
#include "sys/ppp/pppoe_queues.h"

extern "C" {

// Carries Ethernet frames between drivers and the protocols. On input a frame passes length
// checks, the shared hook head, the bridge or promiscuous test, the interface's own hooks and the
// VLAN and PPPoE cases, then goes to a protocol queue, a fast-forward path or a registered type
// handler. On output the destination's family decides the hardware address and type, the header is
// put in front, and the frame goes to the bridge or the send queue. Hooks, pullups and the bridge
// may replace the mbuf, so header pointers and types are read again after them. Receive threads
// walk the handler list without a lock, and so its writers quiesce them first.
const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
struct pfil_head eth_input_pfil_hook;
struct ether_stats ether_stats;

void bpfattach(struct ifnet *ifp, int dlt, int hdrlen);
void bpfdetach(struct ifnet *ifp);

}  // extern "C"

namespace {

constexpr size_t kSinAddrOff = 4;       // the IPv4 address in a sockaddr_in
constexpr size_t kArpFixed = 8;         // ARP: hrd, pro, hln, pln, op
constexpr uint16_t kArpHrdEther = 1;
constexpr uint16_t kArpHrdIeee1394 = 24;

void count(uint64_t *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

// The oversize message is rate-limited to 2 a second across every receive thread: a second
// number and a count in one word, changed by compare-exchange.
uint64_t oversize_state;

// The high 32 bits of the state hold the second and the low 32 bits the messages allowed in it. In
// second 100 the first two calls store counts 1 and 2; the third computes 3 and returns false
// without storing. The first call in second 101 finds another second and starts again at 1.
bool oversize_log_allowed()
{
    struct timeval now;
    microtime(&now);
    auto sec = static_cast<uint64_t>(now.tv_sec) & 0xffffffffu;
    uint64_t old = __atomic_load_n(&oversize_state, __ATOMIC_RELAXED);
    for (;;) {
        uint64_t n = (old >> 32) == sec ? (old & 0xffffffffu) + 1 : 1;
        if (n > 2)
            return false;
        // A failed exchange reloads old with the current word, so the next turn counts from what
        // the other thread stored.
        if (__atomic_compare_exchange_n(&oversize_state, &old, (sec << 32) | n, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return true;
    }
}


// An IPv6 packet of the largest payload length, the longest a joined segment can be.
constexpr size_t kJoinedMax = 65535 + 40;

// Puts a frame on a protocol input queue; a full queue counts a drop (and frees the frame).
void queue_input(struct ifnet *ifp, struct intrq *q, struct mbuf *m, struct work_thread *wtp)
{
    if (intrq_enqueue(q, m, wtp) != 0)
        ifp->if_iqdrops++;
}

// The longest frame taken: the MTU, or for a TCP segment the interface joined from several
// (marked for segmentation, with its segment size), the longest IPv4 or IPv6 packet.
size_t size_limit(const struct ifnet *ifp, const struct mbuf *m, uint16_t etype)
{
    bool joined = (m->m_pkthdr.csum_flags & (M_CSUM_TSOv4 | M_CSUM_TSOv6)) && m->m_pkthdr.segsz != 0;
    // With an MTU of 1500 the limit is 1514 bytes, 1518 when the FCS is still attached, and 1522
    // for a PPPoE frame without FCS. A joined segment may reach 65575 + 14 = 65589 bytes whatever
    // the MTU is.
    size_t limit = (joined ? kJoinedMax : ifp->if_mtu) + ETHER_HDR_LEN;
    if (m->m_flags & M_HASFCS)
        limit += ETHER_CRC_LEN;
    if (etype == ETHERTYPE_VLAN)
        limit += ETHER_VLAN_ENCAP_LEN;
    else if (etype == ETHERTYPE_PPPOE)
        limit += ETHER_PPPOE_ENCAP_LEN;
    return limit;
}

// Ends processing when a hook consumed the frame or failed: true when the frame goes on.
bool run_in_hooks(struct pfil_head *ph, struct mbuf **mp, struct ifnet *ifp)
{
    if (pfil_head_is_empty_dir(ph, PFIL_IN))
        return true;
    // The frame is passed by address because a hook may replace it or take it. One still held
    // after an error is freed here, so on false the caller must not touch it again.
    if (pfil_run_hooks(ph, mp, ifp, PFIL_IN) != 0 || *mp == nullptr) {
        if (*mp != nullptr)
            m_freem(*mp);
        count(&ether_stats.es_hook_consumed);
        return false;
    }
    return true;
}

// A handler for one Ethernet type, in a singly linked list. Type and handler are set before the
// entry is linked and stay unchanged while dispatch can see it.
struct etype_entry {
    etype_entry *next;
    int type;
    etype_handler_t handler;
};
etype_entry *etype_list_head;

void drop(struct mbuf *m, struct work_thread *wtp, uint64_t *counter)
{
    if (counter != nullptr)
        count(counter);
    m_freem_wtp(m, wtp);
}

// Hands the frame (header removed where the protocol wants it so) to its protocol.
void dispatch(struct ifnet *ifp, struct mbuf *m, uint16_t etype, struct work_thread *wtp)
{
    switch (etype) {
    case ETHERTYPE_ARP:
        m_adj(m, ETHER_HDR_LEN);
        // The frame is already trimmed here, which does no harm because this path frees it.
        if (if_flags_get(ifp) & IFF_NOARP)
            return drop(m, wtp, &ether_stats.es_noarp);
        queue_input(ifp, &arpintrq, m, wtp);
        return;
    case ETHERTYPE_IP:
        m_adj(m, ETHER_HDR_LEN);
        // A nonzero result means the fast path took the packet, so it must not be queued as well.
        // The Ethernet header is gone by then: both the fast path and the queue get a packet that
        // starts at its IP header.
        if (ipflow_fastforward(m))
            return;
        queue_input(ifp, &ipintrq, m, wtp);
        return;
    case ETHERTYPE_REVARP:
        m_adj(m, ETHER_HDR_LEN);
        revarpinput(m);
        return;
    case ETHERTYPE_IPV6:
        m_adj(m, ETHER_HDR_LEN);
        if (ip6flow_fastforward(m))
            return;
        queue_input(ifp, &ip6intrq, m, wtp);
        return;
    default:
        // The acquire load pairs with the release store in etype_list_insert, so an entry reached
        // through the head has its type and handler filled in. The handler gets the frame with its
        // Ethernet header. If it returns nonzero it must leave the frame unfreed, because the
        // search goes on and the frame is dropped below.
        for (etype_entry *e = __atomic_load_n(&etype_list_head, __ATOMIC_ACQUIRE); e != nullptr; e = e->next)
            if (e->type == etype)
                if (e->handler(ifp, m) == 0)
                    return;
        ifp->if_noproto++;
        drop(m, wtp, &ether_stats.es_unknown_type);
        return;
    }
}

}  // namespace

extern "C" {

// The ifnet must be the one inside an etherif, since the multicast fields are reached by casting
// back to that record. Type, MTU, input and output are overwritten, so a driver that wants other
// values has to set them after this call.
void ether_ifattach(struct ifnet *ifp, const uint8_t *lla)
{
    struct etherif *ec = ifp_to_ether(ifp);
    if (ifp->if_stop == nullptr) {
        log(LOG_INFO, "ether_ifattach: %s null if_stop", ifp->if_xname);
        ifp->if_stop = if_nullstop;
    }
    if (ifp->if_init == nullptr) {
        log(LOG_INFO, "ether_ifattach: %s null if_init", ifp->if_xname);
        ifp->if_init = if_nullinit;
    }
    eth_input_pfil_hook.ph_type = PFIL_TYPE_IFT;
    eth_input_pfil_hook.ph_key = reinterpret_cast<void *>(static_cast<uintptr_t>(IFT_ETHER));
    eth_input_pfil_hook.ph_shared = 1;
    // All Ethernet interfaces share this head, so it is registered on the first attach and skipped
    // later; EEXIST counts as success. A failed registration is logged but does not stop the
    // attach.
    if (!eth_input_pfil_hook.ph_registered) {
        int err = pfil_head_register(&eth_input_pfil_hook);
        if (err != 0 && err != EEXIST)
            log(LOG_WARNING, "ether_ifattach: unable to register pfil hook");
    }
    ifp->if_type = IFT_ETHER;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = 1;
    ifp->if_mtu = ETHERMTU;
    ifp->if_output = ether_output;
    ifp->if_input = ether_input;
    // A speed the driver has already set is kept; 10 Mbit/s is the fallback.
    if (ifp->if_baudrate == 0)
        ifp->if_baudrate = 10000000;
    if_set_sadl(ifp, lla, ETHER_ADDR_LEN);
    // The list is emptied without freeing anything, so ranges must be added after the attach.
    ec->ec_multiaddrs.lh_first = nullptr;
    ec->ec_multicnt = 0;
    ifp->if_broadcastaddr = etherbroadcastaddr;
    bpfattach(ifp, 1, ETHER_HDR_LEN);
}

void ether_ifdetach(struct ifnet *ifp)
{
    struct etherif *ec = ifp_to_ether(ifp);
    if (ifp->if_bridge != nullptr)
        bridge_ifdetach(ifp);
    bpfdetach(ifp);
    if (ec->ec_nvlans > 0)
        vlan_ifdetach(ifp);
    // The head moves on before the free because the link lies inside the block being freed.
    // Reference counts are ignored and le_prev is not repaired, since the whole list goes.
    while (struct ether_multi *enm = ec->ec_multiaddrs.lh_first) {
        ec->ec_multiaddrs.lh_first = enm->enm_list.le_next;
        free_bsd(enm, M_IFMADDR);
    }
    ec->ec_multicnt = 0;
}

void ether_input(struct ifnet *ifp, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (!(if_flags_get(ifp) & IFF_UP))
        return m_freem_wtp(m, wtp);
    // The header must be whole and in the first mbuf before anything reads it.
    if (!(m->m_flags & M_PKTHDR) || m->m_pkthdr.len < ETHER_HDR_LEN) {
        ifp->if_ierrors++;
        return drop(m, wtp, &ether_stats.es_runt);
    }
    // m_pullup frees the chain when it fails, so this path only counts and returns; going through
    // drop would free the frame twice.
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
        ifp->if_ierrors++;
        count(&ether_stats.es_runt);
        return;
    }
    if (!run_in_hooks(&eth_input_pfil_hook, &m, ifp))
        return;
    // A hook may have handed back a different mbuf whose first part is shorter than a header, so
    // the check is repeated before the header is read.
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
        count(&ether_stats.es_runt);
        return;
    }
    const uint8_t *eh = mtod(m, const uint8_t *);
    uint16_t etype = ether_get_type(eh);
    // Taken while the FCS may still be attached; size_limit allows for it by the same flag.
    size_t len = static_cast<size_t>(m->m_pkthdr.len);
    if (len > size_limit(ifp, m, etype)) {
        if (oversize_log_allowed())
            log(LOG_WARNING, "%s: discarding oversize frame (len=%d)\n", ifp->if_xname, m->m_pkthdr.len);
        ifp->if_ierrors++;
        return drop(m, wtp, &ether_stats.es_oversize);
    }
    if (ether_is_multicast(ether_dhost(eh))) {
        const uint8_t *own = if_lladdr_bytes(ifp);
        // An interface without IFF_SIMPLEX hears its own transmissions. A group frame with its own
        // source address is such an echo and is dropped.
        if (!(if_flags_get(ifp) & IFF_SIMPLEX) && own != nullptr && std::memcmp(ether_shost(eh), own, ETHER_ADDR_LEN) == 0)
            return drop(m, wtp, &ether_stats.es_own_mcast);
        m->m_flags |= ether_is_broadcast(ether_dhost(eh)) ? M_BCAST : M_MCAST;
        ifp->if_imcasts++;
    }
    // A negative count trims from the tail. Clearing the flag with it keeps the later FCS step
    // from cutting four bytes of payload.
    if (m->m_flags & M_HASFCS) {
        m_adj(m, -ETHER_CRC_LEN);
        m->m_flags &= ~M_HASFCS;
    }
    ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.len);

    // From here on rcv is the interface the frame is credited to. It differs from ifp when the
    // bridge passes the frame up on behalf of another interface.
    struct ifnet *rcv = ifp;
    // A member's bridge pointer changes in the stack context while frames arrive.
    if (__atomic_load_n(&ifp->if_bridge_rx, __ATOMIC_RELAXED) != nullptr) {
        m->m_flags &= ~M_PROMISC;
        m = bridge_input(ifp, m);
        if (m == nullptr)
            return;
        // The bridge names the receiving interface in the packet header; without one the frame
        // stays with the interface it came in on.
        rcv = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif : ifp;
        if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
            return;
    } else if (!(m->m_flags & (M_BCAST | M_MCAST)) && (if_flags_get(ifp) & IFF_PROMISC)) {
        // In promiscuous mode the hardware also delivers unicast frames for other hosts. The frame
        // begins with its destination address, so comparing the first six bytes with the
        // interface's address tells them apart.
        const uint8_t *own = if_lladdr_bytes(ifp);
        if (own == nullptr || std::memcmp(mtod(m, const uint8_t *), own, ETHER_ADDR_LEN) != 0)
            m->m_flags |= M_PROMISC;
    }
    // Frames for other hosts skip the interface's hooks. For the rest the type is read again,
    // since the bridge or a hook may have changed the header.
    if (!(m->m_flags & M_PROMISC)) {
        if (!run_in_hooks(&rcv->if_pfil, &m, rcv))
            return;
        if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
            return;
        etype = ether_get_type(mtod(m, const uint8_t *));
    }
    // This catches a VLAN tag carried beside the frame as an mbuf tag; a tag inside the frame is
    // handled by the ETHERTYPE_VLAN case below.
    if (ifp_to_ether(ifp)->ec_nvlans > 0 && m_tag_find(m, PACKET_TAG_VLAN, nullptr) != nullptr) {
        vlan_input(rcv, m);
        return;
    }
    switch (etype) {
    case ETHERTYPE_SLOWPROTOCOLS: {
        // Zero stands for a frame with nothing behind its header, which then fails the range test.
        // Subtypes 1 to 10 leave the switch and reach a registered handler through dispatch.
        uint8_t subtype = 0;
        if (m->m_pkthdr.len > ETHER_HDR_LEN)
            m_copydata(m, ETHER_HDR_LEN, 1, &subtype);
        if (subtype < 1 || subtype > 10)
            return drop(m, wtp, &ether_stats.es_slowproto_bad);
        break;
    }
    case ETHERTYPE_VLAN:
        if (ifp_to_ether(rcv)->ec_nvlans > 0) {
            vlan_input(rcv, m);
            return;
        }
        return drop(m, wtp, &ether_stats.es_vlan_none);
    case ETHERTYPE_PPPOEDISC:
    case ETHERTYPE_PPPOE:
        // This case returns before the general promiscuous test below, so it needs its own. The
        // frame is queued with its Ethernet header still on.
        if (m->m_flags & M_PROMISC)
            return drop(m, wtp, &ether_stats.es_promisc);
        m->m_pkthdr.rcvif = rcv;
        queue_input(rcv, etype == ETHERTYPE_PPPOE ? &ppoeinq : &ppoediscinq, m, wtp);
        return;
    default:
        break;
    }
    if (m->m_flags & M_PROMISC)
        return drop(m, wtp, &ether_stats.es_promisc);
    if (m->m_flags & M_HASFCS) {
        m_adj(m, -ETHER_CRC_LEN);
        m->m_flags &= ~M_HASFCS;
    }
    // Smaller values are 802.3 lengths, not types: 1514 is dropped here, while IPv4's 0x0800
    // (2048) goes on.
    if (etype < ETHER_TYPE_MIN_IN)
        return drop(m, wtp, &ether_stats.es_8023);
    m->m_pkthdr.rcvif = rcv;
    dispatch(rcv, m, etype, wtp);
}

// Where an ARP packet goes: broadcast, or its target hardware address. False when it has
// none (a unicast packet of hardware type 24 names no target): such a packet is not sent.
static bool arp_destination(struct mbuf **mp, uint8_t *dst, uint16_t *etype)
{
    struct mbuf *m = *mp;
    // The new chain is stored through mp as well, so that the caller sees null after a failed
    // pullup and does not free the packet again.
    if (m->m_len < static_cast<int>(kArpFixed) && (m = *mp = m_pullup(m, kArpFixed)) == nullptr)
        return false;
    uint8_t *ah = mtod(m, uint8_t *);
    // Kept before the field is overwritten with the Ethernet type below; the test for type 24
    // needs the value the packet came with.
    uint16_t hrd = get_be16(ah, 0);
    size_t hln = ah[4], pln = ah[5];
    uint16_t op = get_be16(ah, 6);
    put_be16(ah, 0, kArpHrdEther);
    *etype = (op == 3 || op == 4) ? ETHERTYPE_REVARP : ETHERTYPE_ARP;
    if (m->m_flags & M_BCAST) {
        std::memcpy(dst, etherbroadcastaddr, ETHER_ADDR_LEN);
        return true;
    }
    // For IPv4 over Ethernet this is 8 + 6 + 4 = 18, so the target address fills bytes 18 to 23
    // and the packet must hold at least 24. The lengths come from the packet itself, hence the
    // check against its total length before the copy.
    size_t tha = kArpFixed + hln + pln;   // behind the sender's hardware and protocol addresses
    if (hrd == kArpHrdIeee1394 || hln != ETHER_ADDR_LEN || static_cast<size_t>(m->m_pkthdr.len) < tha + hln)
        return false;
    m_copydata(m, static_cast<int>(tha), ETHER_ADDR_LEN, dst);
    return true;
}

// Takes over the frame on success and failure alike. Zero does not prove that it was sent: a hook
// may have taken it, address resolution may be unfinished, or an ARP packet may have had no
// target.
int ether_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt0)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (!pfil_head_is_empty_dir(&eth_input_pfil_hook, PFIL_OUT)) {
        // These hooks run before the Ethernet header exists and see the bare packet; the
        // interface's own hooks further down see the whole frame.
        if (int err = pfil_run_hooks(&eth_input_pfil_hook, &m, ifp, PFIL_OUT))
            return err;
        if (m == nullptr)
            return 0;
    }
    if ((if_flags_get(ifp) & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem_wtp(m, wtp);
        return ENETDOWN;
    }
    // Set outside the stack context and passed on to the route check and ARP.
    int noctxt = !wtp_in_stack(wtp);
    struct rtentry *rt = nullptr;
    if (rt0 != nullptr) {
        if (int err = rt_check(&rt, &rt0, dst, noctxt)) {
            m_freem_wtp(m, wtp);
            return err;
        }
    }
    uint8_t edst[ETHER_ADDR_LEN];
    const uint8_t *esrc = if_lladdr_bytes(ifp);
    uint8_t esrc_given[ETHER_ADDR_LEN];
    uint16_t etype;
    switch (dst->sa_family) {
    case AF_INET: {
        auto *a = reinterpret_cast<const uint8_t *>(dst) + kSinAddrOff;
        if (m->m_flags & M_BCAST) {
            std::memcpy(edst, etherbroadcastaddr, ETHER_ADDR_LEN);
        } else if (m->m_flags & M_MCAST) {
            const uint8_t map[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7f), a[2], a[3]};
            std::memcpy(edst, map, ETHER_ADDR_LEN);
        } else if (!arpresolve(ifp, rt, m, dst, edst, noctxt)) {
            // Without an address yet, the frame now belongs to arpresolve and must not be touched
            // or freed here.
            return 0;
        }
        if ((m->m_flags & M_BCAST) && (if_flags_get(ifp) & IFF_SIMPLEX)) {
            // The hardware does not hear itself: the host's own copy goes through loopback.
            if (struct mbuf *copy = m_dup(m, 0, M_COPYALL, M_DONTWAIT))
                looutput(ifp, copy, dst, rt);
        }
        etype = ETHERTYPE_IP;
        break;
    }
    case AF_INET6:
        if (!nd6_storelladdr(ifp, rt, m, dst, edst, sizeof edst))
            return 0;
        etype = ETHERTYPE_IPV6;
        break;
    case AF_ARP:
        if (!arp_destination(&m, edst, &etype)) {
            ifp->if_oerrors++;
            if (m != nullptr)
                m_freem_wtp(m, wtp);
            return 0;
        }
        break;
    // The caller supplies the source address too. It is copied to a local buffer, and esrc is
    // pointed there in place of the interface's address.
    case pseudo_AF_HDRCMPLT: {
        auto *h = reinterpret_cast<const uint8_t *>(dst->sa_data);
        std::memcpy(edst, ether_dhost(h), ETHER_ADDR_LEN);
        std::memcpy(esrc_given, ether_shost(h), ETHER_ADDR_LEN);
        esrc = esrc_given;
        etype = ether_get_type(h);
        break;
    }
    // Destination and type come from the caller's header, but the source stays the interface's
    // own.
    case AF_UNSPEC: {
        auto *h = reinterpret_cast<const uint8_t *>(dst->sa_data);
        std::memcpy(edst, ether_dhost(h), ETHER_ADDR_LEN);
        etype = ether_get_type(h);
        break;
    }
    default:
        log(LOG_ERR, "%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem_wtp(m, wtp);
        return EAFNOSUPPORT;
    }
    // A zero type asks for an 802.3 frame, whose field holds the payload length. It has to be
    // taken before the header is added to the packet length.
    if (etype == 0)
        etype = static_cast<uint16_t>(m->m_pkthdr.len);
    // Room in front of the data is used in place when there is enough; otherwise m_prepend
    // supplies another mbuf and frees the chain if it cannot.
    if (m_leadingspace(m) >= ETHER_HDR_LEN) {
        m->m_data -= ETHER_HDR_LEN;
        m->m_len += ETHER_HDR_LEN;
        m->m_pkthdr.len += ETHER_HDR_LEN;
    } else if ((m = m_prepend(m, ETHER_HDR_LEN, M_DONTWAIT)) != nullptr) {
        m->m_pkthdr.len += ETHER_HDR_LEN;   // m_prepend leaves the packet length to its caller
    } else {
        return ENOBUFS;
    }
    static constexpr uint8_t kNoSource[ETHER_ADDR_LEN] = {};
    ether_put_header(mtod(m, uint8_t *), edst, esrc != nullptr ? esrc : kNoSource, etype);
    if (!pfil_head_is_empty_dir(&ifp->if_pfil, PFIL_OUT)) {
        if (int err = pfil_run_hooks(&ifp->if_pfil, &m, ifp, PFIL_OUT))
            return err;
        if (m == nullptr)
            return 0;
    }
    // Only a thread marked WT_BRIDGE sends through the bridge; in others a member's frame goes
    // straight to its own send queue.
    if (__atomic_load_n(&ifp->if_bridge, __ATOMIC_RELAXED) != nullptr && wtp != nullptr && (wtp->flags & WT_BRIDGE))
        return bridge_output(ifp, m, nullptr, nullptr);
    struct altq_pktattr pa;
    altq_etherclassify(&ifp->if_snd, m, &pa);
    return ifq_enqueue_wtp(ifp, m, &pa, wtp);
}

// Returns EAGAIN when the type already has a handler, so dispatch finds at most one match per
// type.
int etype_list_insert(int type, etype_handler_t handler)
{
    for (etype_entry *e = etype_list_head; e != nullptr; e = e->next)
        if (e->type == type)
            return EAGAIN;
    auto *n = static_cast<etype_entry *>(malloc_bsd(sizeof(etype_entry), M_DEVBUF, M_ZERO));
    if (n == nullptr)
        return ENOMEM;
    n->type = type;
    n->handler = handler;
    // The allocation is done before the threads are stopped, which keeps the pause down to the
    // walk and one store. New entries go to the tail.
    quiesce_all();
    etype_entry **pp = &etype_list_head;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    __atomic_store_n(pp, n, __ATOMIC_RELEASE);
    unquiesce_all();
    return 0;
}

int etype_list_remove(int type)
{
    // With the other threads quiesced, none can be inside dispatch holding the entry, so it can be
    // freed as soon as it is unlinked. EINVAL remains when no entry matches.
    quiesce_all();
    int err = EINVAL;
    // pp points at the link that leads to the entry, so removing the first one needs no special
    // case.
    for (etype_entry **pp = &etype_list_head; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->type != type)
            continue;
        etype_entry *e = *pp;
        *pp = e->next;
        free_bsd(e, M_DEVBUF);
        err = 0;
        break;
    }
    unquiesce_all();
    return err;
}

}  // extern "C"
