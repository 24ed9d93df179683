// VLAN interfaces: the cloner, configuration, multicast and promiscuous mode passed to the
// parent, tagging on output and untagging on input.
#include "sys/netif/if_vlan.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "plat/iomsg.h"
#include "sys/kern/copy.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/printf.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/socket/socket_defs.h"

extern "C" {

// Holds each VLAN interface from its create to its destroy, configured or not. vlan_input searches
// it by parent and tag, pair_taken keeps such a pair unique in it, and vlan_ifdetach walks it when
// a parent goes away. An unconfigured entry has a null parent, so it matches no received frame.
struct vlan_softc *ifv_list;

}  // extern "C"

namespace {

constexpr size_t kDevctlHdr = 16;
// Both offsets are 16 because the request's address and its data pointer share the space behind
// the 16-byte interface name.
constexpr size_t kIfreqAddrOff = 16;
constexpr size_t kIfreqDataOff = 16;
constexpr uint32_t kMinMtu = ETHERMIN;

struct vlan_softc *softc_of(struct ifnet *ifp) { return static_cast<struct vlan_softc *>(ifp->if_softc); }
struct ifnet *ifp_of(struct vlan_softc *ifv) { return &ifv->ifv_ec.ec_if; }

// Request pointers arrive as 32-bit offsets from the start of the calling thread's message, not as
// addresses. The result is null when there is no current thread or it has no message.
void *client_ptr(uint32_t off)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr)
        return nullptr;
    return static_cast<char *>(l->l_ctp.msg) + off;
}

const struct sockaddr *ifreq_addr(const void *ifr)
{
    return reinterpret_cast<const struct sockaddr *>(static_cast<const uint8_t *>(ifr) + kIfreqAddrOff);
}

// ---- Multicast, passed on to the parent --------------------------------------------------------

int parent_multi(struct vlan_softc *ifv, unsigned long cmd, const struct sockaddr *sa)
{
    struct ifnet *p = ifv->ifv_p;
    if (p->if_ioctl == nullptr)
        return EOPNOTSUPP;
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, p->if_xname, IFNAMSIZ);
    ifreq_setaddr(cmd, &req, sa);
    return p->if_ioctl(p, cmd, &req);
}

// Only an address new to the VLAN's own list goes to the parent. ether_addmulti reports that case
// as ENETRESET; a repeated address just gains a reference there and returns 0, so the parent sees
// one add however many joins there are.
int vlan_ether_addmulti(struct vlan_softc *ifv, struct ifreq *ifr)
{
    const struct sockaddr *sa = ifreq_addr(ifr);
    // The address is later copied by its own stated length into the 128-byte mc_addr, so a longer
    // one must be refused before anything is changed.
    if (sa->sa_len > sizeof(((struct vlan_mc_entry *)nullptr)->mc_addr))
        return EINVAL;
    int err = ether_addmulti(sa, &ifv->ifv_ec);
    if (err != ENETRESET)
        return err;
    auto *mc = static_cast<struct vlan_mc_entry *>(malloc_bsd(sizeof(struct vlan_mc_entry), M_DEVBUF, M_ZERO));
    if (mc == nullptr) {
        ether_delmulti(sa, &ifv->ifv_ec);
        return ENOMEM;
    }
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    ether_multiaddr(sa, lo, hi);
    // The entry remembers the list record itself, so that the delete path can find the entry by
    // comparing pointers.
    mc->mc_enm = ether_lookup_multi(lo, hi, &ifv->ifv_ec);
    std::memcpy(mc->mc_addr, sa, sa->sa_len);
    mc->mc_next = ifv->ifv_mc_listhead;
    if (mc->mc_next != nullptr)
        mc->mc_next->mc_prevp = &mc->mc_next;
    mc->mc_prevp = &ifv->ifv_mc_listhead;
    ifv->ifv_mc_listhead = mc;
    err = parent_multi(ifv, SIOCADDMULTI, sa);
    // ENETRESET from the parent means its address list changed, which is success for this caller.
    // Any other error takes back both the entry and the VLAN's own membership.
    if (err == ENETRESET)
        err = 0;
    if (err != 0) {
        *mc->mc_prevp = mc->mc_next;
        if (mc->mc_next != nullptr)
            mc->mc_next->mc_prevp = mc->mc_prevp;
        free_bsd(mc, M_DEVBUF);
        ether_delmulti(sa, &ifv->ifv_ec);
    }
    return err;
}

int vlan_ether_delmulti(struct vlan_softc *ifv, struct ifreq *ifr)
{
    const struct sockaddr *sa = ifreq_addr(ifr);
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (int err = ether_multiaddr(sa, lo, hi))
        return err;
    // The record has to be looked up before ether_delmulti, which releases it with the last
    // reference. Afterwards enm serves only for comparison with mc_enm and is not dereferenced.
    struct ether_multi *enm = ether_lookup_multi(lo, hi, &ifv->ifv_ec);
    int err = ether_delmulti(sa, &ifv->ifv_ec);
    // A return of 0 means other references remain, so the parent must keep the address; only
    // ENETRESET, the last one gone, goes on to the parent.
    if (err != ENETRESET)
        return err;
    err = parent_multi(ifv, SIOCDELMULTI, sa);
    if (err == ENETRESET)
        err = 0;
    if (err != 0) {
        ether_addmulti(sa, &ifv->ifv_ec);
        return err;
    }
    for (struct vlan_mc_entry *mc = ifv->ifv_mc_listhead; mc != nullptr; mc = mc->mc_next) {
        if (mc->mc_enm == enm) {
            *mc->mc_prevp = mc->mc_next;
            if (mc->mc_next != nullptr)
                mc->mc_next->mc_prevp = mc->mc_prevp;
            free_bsd(mc, M_DEVBUF);
            break;
        }
    }
    return 0;
}

// Withdraws from the parent each address this VLAN had passed on, using the saved copies. The
// parent's errors are ignored, so the list is empty afterwards in any case.
void vlan_ether_purgemulti(struct vlan_softc *ifv)
{
    while (struct vlan_mc_entry *mc = ifv->ifv_mc_listhead) {
        parent_multi(ifv, SIOCDELMULTI, reinterpret_cast<const struct sockaddr *>(mc->mc_addr));
        ifv->ifv_mc_listhead = mc->mc_next;
        if (mc->mc_next != nullptr)
            mc->mc_next->mc_prevp = &ifv->ifv_mc_listhead;
        free_bsd(mc, M_DEVBUF);
    }
}

const struct vlan_multisw vlan_ether_multisw = {vlan_ether_addmulti, vlan_ether_delmulti, vlan_ether_purgemulti};

// ---- Configuration ----------------------------------------------------------------------------

int vlan_set_promisc(struct ifnet *ifp)
{
    struct vlan_softc *ifv = softc_of(ifp);
    int err = 0;
    if (ifp->if_flags & IFF_PROMISC) {
        if (!(ifv->ifv_flags & IFVF_PROMISC)) {
            err = ifpromisc(ifv->ifv_p, 1);
            if (err == 0)
                ifv->ifv_flags |= IFVF_PROMISC;
        }
    } else if (ifv->ifv_flags & IFVF_PROMISC) {
        err = ifpromisc(ifv->ifv_p, 0);
        if (err == 0)
            ifv->ifv_flags &= ~IFVF_PROMISC;
    }
    return err;
}

// The parent's set-flags request with its current flags, so that its driver applies a changed
// capability.
int reinit_parent(struct ifnet *p)
{
    // A parent that is down is left alone and counts as success, as there is no running driver to
    // reprogram.
    if (!(p->if_flags & IFF_UP) || p->if_ioctl == nullptr)
        return 0;
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, p->if_xname, IFNAMSIZ);
    req.ifr_flags = p->if_flags;
    return p->if_ioctl(p, SIOCSIFFLAGS, &req);
}

void reset_linkname(struct ifnet *ifp)
{
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
}

// Undoes vlan_config and does nothing on an unconfigured interface. The interface itself stays on
// ifv_list and can be bound again.
void vlan_unconfig(struct ifnet *ifp)
{
    struct vlan_softc *ifv = softc_of(ifp);
    struct ifnet *p = ifv->ifv_p;
    if (p == nullptr)
        return;
    // The multicast purge and the promiscuous release both talk to the parent, so they come before
    // ifv_p is cleared.
    if (ifv->ifv_msw != nullptr)
        ifv->ifv_msw->vmsw_purgemulti(ifv);
    if (ifv->ifv_flags & IFVF_PROMISC) {
        ifpromisc(p, 0);
        ifv->ifv_flags &= ~IFVF_PROMISC;
    }
    struct etherif *pec = ifp_to_ether(p);
    // Receive threads find VLANs by parent and tag without a lock.
    quiesce_all();
    // The larger frame size is shared by all VLANs of the parent, so it is switched off only when
    // the last one leaves. With two VLANs the first removal takes the count from 2 to 1 and leaves
    // the parent's setting as it is.
    if (--pec->ec_nvlans == 0 && (pec->ec_capenable & ETHERCAP_VLAN_MTU)) {
        pec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
        reinit_parent(p);
    }
    // Cleared while the other threads are parked: once they run again, vlan_input can no longer
    // match this VLAN, and the rest of the teardown needs no parking.
    ifv->ifv_p = nullptr;
    unquiesce_all();
    ether_ifdetach(ifp);
    reset_linkname(ifp);
    ifp->if_mtu = 0;
    ifv->ifv_flags = 0;
    if_down(ifp);
    if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
    ifp->if_capenable_tx = ifp->if_capenable_rx = 0;
    ifp->if_csum_flags_tx = ifp->if_csum_flags_rx = 0;
}

// Binds an unconfigured VLAN to a parent; vlan_set has already checked the tag, the parent's type
// and that the pair is free. The other threads stay parked from the parent's count to the RUNNING
// flag, so none sees a half-bound interface.
int vlan_config(struct vlan_softc *ifv, struct ifnet *p, uint16_t tag)
{
    struct ifnet *ifp = ifp_of(ifv);
    struct etherif *pec = ifp_to_ether(p);
    ifv->ifv_msw = &vlan_ether_multisw;
    ifv->ifv_encaplen = ETHER_VLAN_ENCAP_LEN;
    ifv->ifv_mintu = kMinMtu;
    quiesce_all();
    // Only the first VLAN of a parent turns on the larger frame size. If the driver refuses, the
    // count and the capability are put back and ifv_p is still null, so the interface remains
    // unconfigured.
    if (pec->ec_nvlans++ == 0 && (pec->ec_capabilities & ETHERCAP_VLAN_MTU)) {
        pec->ec_capenable |= ETHERCAP_VLAN_MTU;
        if (int err = reinit_parent(p)) {
            pec->ec_nvlans--;
            pec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
            unquiesce_all();
            return err;
        }
    }
    // Without the larger frame size the tag must fit inside the parent's ordinary frame, which
    // costs the VLAN 4 bytes: a parent MTU of 1500 gives 1496 here, or 1500 when the capability is
    // on.
    ifv->ifv_mtufudge = (pec->ec_capenable & ETHERCAP_VLAN_MTU) ? 0 : ETHER_VLAN_ENCAP_LEN;
    // Offload settings are taken over, limited to the low five bits, only when the parent tags in
    // hardware. The checksum flags are then derived from the enabled capabilities, not copied from
    // the parent.
    if (pec->ec_capenable & ETHERCAP_VLAN_HWTAGGING) {
        ifp->if_capabilities_tx = p->if_capabilities_tx & 0x1f;
        ifp->if_capabilities_rx = p->if_capabilities_rx & 0x1f;
        ifp->if_capenable_tx = p->if_capenable_tx & 0x1f;
        ifp->if_capenable_rx = p->if_capenable_rx & 0x1f;
        ifp->if_csum_flags_tx = if_csum_flags_of(ifp->if_capenable_tx);
        ifp->if_csum_flags_rx = if_csum_flags_of(ifp->if_capenable_rx);
    }
    ether_ifattach(ifp, if_lladdr_bytes(p));
    ifp->if_hdrlen = ETHER_VLAN_HDR_LEN;
    if_mtu_set(ifp, p->if_mtu - ifv->ifv_mtufudge);
    // These four flags follow the parent's values at this moment, so a VLAN bound to a parent that
    // is up comes up with it.
    ifp->if_flags = (ifp->if_flags & ~(IFF_UP | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST)) |
                    (p->if_flags & (IFF_UP | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST));
    ifp->if_type = p->if_type;
    ifv->ifv_tag = tag;
    ifv->ifv_p = p;
    ifp->if_flags |= IFF_RUNNING;
    unquiesce_all();
    return vlan_set_promisc(ifp);
}

bool pair_taken(const struct ifnet *p, uint16_t tag)
{
    for (struct vlan_softc *v = ifv_list; v != nullptr; v = v->ifv_next)
        if (v->ifv_p == p && v->ifv_tag == tag)
            return true;
    return false;
}

int set_vlan(struct ifnet *ifp, void *data)
{
    struct lwp *l = curlwp;
    if (l != nullptr) {
        // The privilege check comes before the request is read from the client. It is skipped when
        // there is no current thread.
        if (int err = kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV,
                                              ifp, reinterpret_cast<void *>(static_cast<uintptr_t>(SIOCSETVLAN)),
                                              nullptr))
            return err;
    }
    uint32_t ptr;
    std::memcpy(&ptr, static_cast<uint8_t *>(data) + kIfreqDataOff, sizeof ptr);
    struct vlanreq vlr;
    std::memset(&vlr, 0, sizeof vlr);
    if (int err = copyin(client_ptr(ptr), &vlr, VLANREQ_LEN))
        return err;
    // The name is a fixed 16-byte field from the client and may lack its terminator; vlan_set
    // reads it as a string.
    vlr.vlr_parent[sizeof vlr.vlr_parent - 1] = '\0';
    return vlan_set(ifp, vlr.vlr_parent, vlr.vlr_tag);
}

// An unconfigured interface answers with an empty name and tag 0. The record is zeroed first so
// that no leftover stack bytes reach the client.
int get_vlan(struct ifnet *ifp, void *data)
{
    struct vlan_softc *ifv = softc_of(ifp);
    struct vlanreq vlr;
    std::memset(&vlr, 0, sizeof vlr);
    if (ifv->ifv_p != nullptr) {
        std::memcpy(vlr.vlr_parent, ifv->ifv_p->if_xname, strnlen(ifv->ifv_p->if_xname, IFNAMSIZ - 1));
        vlr.vlr_tag = ifv->ifv_tag;
    }
    uint32_t ptr;
    std::memcpy(&ptr, static_cast<uint8_t *>(data) + kIfreqDataOff, sizeof ptr);
    return copyout(&vlr, client_ptr(ptr), VLANREQ_LEN);
}

// Answers which part of the client's memory a VLAN request points to, so that it can be sent along
// with the message. The data holds the query, then npairs pairs, then the request's own argument,
// whose pointer lies 16 bytes in.
int embed_query(void *data)
{
    struct _io_embed_query q;
    std::memcpy(&q, data, sizeof q);
    // The bound comes before npairs is used to compute the argument's position.
    if (q.npairs > 64)
        return EINVAL;
    if (q.dcmd != SIOCSETVLAN && q.dcmd != SIOCGETVLAN)
        return EOPNOTSUPP;
    const uint8_t *arg = static_cast<uint8_t *>(data) + sizeof q + q.npairs * sizeof(struct _io_embed_pair);
    uint32_t ptr;
    std::memcpy(&ptr, arg + kIfreqDataOff, sizeof ptr);
    if (ptr == 0)
        return EFAULT;
    // ioctl_getptrembed takes the whole message, which starts one devctl header ahead of the data.
    // A query with no pairs is passed on as one.
    void *msg = static_cast<char *>(data) - kDevctlHdr;
    return ioctl_getptrembed(msg, ptr, VLANREQ_LEN, q.npairs > 0 ? static_cast<int>(q.npairs) : 1);
}

int vlan_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct vlan_softc *ifv = softc_of(ifp);
    // The command is compared in its low 32 bits, so whatever stands above them in an unsigned
    // long does not matter.
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFADDR: {
        if (ifv->ifv_p == nullptr)
            return EINVAL;
        if_flags_set(ifp, IFF_UP);
        auto *ifa = static_cast<struct ifaddr *>(data);
        if (ifa != nullptr && ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
            arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS:
        return ifv->ifv_p != nullptr ? vlan_set_promisc(ifp) : 0;
    case SIOCADDMULTI:
        return ifv->ifv_p != nullptr ? ifv->ifv_msw->vmsw_addmulti(ifv, static_cast<struct ifreq *>(data)) : EINVAL;
    case SIOCDELMULTI:
        return ifv->ifv_p != nullptr ? ifv->ifv_msw->vmsw_delmulti(ifv, static_cast<struct ifreq *>(data)) : EINVAL;
    case SIOCSETVLAN:
        return set_vlan(ifp, data);
    case SIOCGETVLAN:
        return get_vlan(ifp, data);
    case SIOCSIFMTU: {
        if (ifv->ifv_p == nullptr)
            return EINVAL;
        int32_t mtu;
        std::memcpy(&mtu, static_cast<uint8_t *>(data) + kIfreqAddrOff, sizeof mtu);
        // Both limits are lowered by the tag's cost. With a parent MTU of 1500 the range is 46 to
        // 1500 when the fudge is 0, and 42 to 1496 when it is 4. Signed 64-bit arithmetic keeps
        // the subtractions from wrapping and lets a negative request fail the lower limit.
        const int64_t low = static_cast<int64_t>(ifv->ifv_mintu) - ifv->ifv_mtufudge;
        const int64_t high = static_cast<int64_t>(ifv->ifv_p->if_mtu) - ifv->ifv_mtufudge;
        if (mtu < low || mtu > high)
            return EINVAL;
        if_mtu_set(ifp, static_cast<uint64_t>(mtu));
        return 0;
    }
    case SIOCGIFADDR: {
        const uint8_t *lla = if_lladdr_bytes(ifp);
        // The 2 skips the length and family bytes of the socket address, so the link-level address
        // lands in its data.
        if (lla != nullptr && ifp->if_addrlen == ETHER_ADDR_LEN)
            std::memcpy(static_cast<uint8_t *>(data) + kIfreqAddrOff + 2, lla, ETHER_ADDR_LEN);
        return 0;
    }
    case DCMD_EMBED_QUERY:
        return embed_query(data);
    default:
        return EINVAL;
    }
}

// ---- Output -------------------------------------------------------------------------------------

// The frame tagged in software: 4 bytes opened behind the addresses, the tag written, short
// frames padded. The frame, or null (freed, counted by the caller).
struct mbuf *tag_in_software(struct vlan_softc *ifv, struct mbuf *m)
{
    const char *pname = ifv->ifv_p->if_xname;
    bool room = m_leadingspace(m) >= ETHER_VLAN_ENCAP_LEN;
    if (!room) {
        m = m_prepend(m, ETHER_VLAN_ENCAP_LEN, M_DONTWAIT);
        if (m == nullptr) {
            printf("%s: unable to prepend encap header", pname);
            return nullptr;
        }
    } else {
        m->m_data -= ETHER_VLAN_ENCAP_LEN;
        m->m_len += ETHER_VLAN_ENCAP_LEN;
    }
    // The packet length grows here once for both ways of making room.
    m->m_pkthdr.len += ETHER_VLAN_ENCAP_LEN;
    // The code below writes into the first 18 bytes directly, so they must lie in one buffer.
    // m_pullup frees the chain when it fails.
    if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) {
        printf("%s: unable to pullup encap header", pname);
        return nullptr;
    }
    uint8_t *p = mtod(m, uint8_t *);
    // The addresses move to the new start; the frame's own type already stands at 16.
    std::memmove(p, p + ETHER_VLAN_ENCAP_LEN, 2 * ETHER_ADDR_LEN);
    evl_put_tag(p, evl_makedtag(ifv->ifv_tag, 0, 0));
    // A 42-byte ARP frame is 46 bytes once tagged and gets 22 zero bytes here. At 68 bytes, 64
    // remain after a receiver strips the tag.
    if (m->m_pkthdr.len < ETHER_VLAN_MIN_FRAME) {
        static const uint8_t zeros[ETHER_VLAN_MIN_FRAME] = {};
        int pad = ETHER_VLAN_MIN_FRAME - m->m_pkthdr.len;
        if (m_copyback0(&m, m->m_pkthdr.len, pad, zeros, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0) {
            m_freem(m);
            return nullptr;
        }
    }
    return m;
}

// Queues a tagged frame on the parent and starts it.
void enqueue_on_parent(struct vlan_softc *ifv, struct mbuf *m, struct work_thread *wtp)
{
    struct ifnet *ifp = ifp_of(ifv), *p = ifv->ifv_p;
    struct ifq *q = &p->if_snd;
    struct altq_pktattr pa;
    altq_etherclassify(q, m, &pa);
    // The length is read before the frame is queued, because from ifq_put on the frame belongs to
    // the queue, or is already freed if it was dropped.
    const auto len = static_cast<uint64_t>(m->m_pkthdr.len);
    if_snd_enter(p, wtp);
    if (ifq_put(q, m, &pa) != 0) {
        ifp->if_oerrors++;
        if_snd_leave(p, wtp);
        return;
    }
    ifp->if_opackets++;
    p->if_obytes += len;
    // The parent's start releases the lock taken above, so this function leaves it only when it
    // does not call start. A parent that is busy or not running keeps the frame on its queue.
    if ((if_flags_get(p) & (IFF_RUNNING | IFF_OACTIVE)) == IFF_RUNNING && !(p->if_flags2 & IFF2_NOSTART))
        p->if_start(p);
    else
        if_snd_leave(p, wtp);
}

// Entered with the send-queue lock held by the caller. Each round drops the lock while one frame
// is tagged and passed on, so this queue's lock is not held while the parent's is taken, and then
// takes it again. The final leave on the empty queue has no matching enter here and releases the
// caller's hold.
void vlan_start(struct ifnet *ifp)
{
    struct vlan_softc *ifv = softc_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    // Start runs in whatever thread starts the queue, while the stack changes the flags.
    if_flags_set(ifp, IFF_OACTIVE);
    for (;;) {
        struct mbuf *m = if_snd_dequeue(ifp);
        if (m == nullptr) {
            if_flags_clear(ifp, IFF_OACTIVE);
            if_snd_leave(ifp, wtp);
            return;
        }
        if_snd_leave(ifp, wtp);
        struct ifnet *p = ifv->ifv_p;
        // Frames still queued after an unconfigure are counted as errors and freed, so the queue
        // drains.
        if (p == nullptr) {
            ifp->if_oerrors++;
            m_freem_wtp(m, wtp);
        } else {
            // Listeners on the VLAN interface see the frame before it is tagged.
            bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
            if (ifp_to_ether(p)->ec_capenable & ETHERCAP_VLAN_HWTAGGING) {
                struct m_tag *t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), M_DONTWAIT);
                if (t == nullptr) {
                    ifp->if_oerrors++;
                    m_freem_wtp(m, wtp);
                    m = nullptr;
                } else {
                    // The identifier travels as a 32-bit host-order value in the packet tag, the
                    // same form vlan_input reads.
                    uint32_t vid = ifv->ifv_tag;
                    std::memcpy(m_tag_data(t), &vid, sizeof vid);
                    m_tag_prepend(m, t);
                }
            } else if ((m = tag_in_software(ifv, m)) == nullptr) {
                ifp->if_oerrors++;
            }
            if (m != nullptr)
                enqueue_on_parent(ifv, m, wtp);
        }
        if_snd_enter(ifp, wtp);
    }
}

void link_softc(struct vlan_softc *ifv)
{
    ifv->ifv_next = ifv_list;
    if (ifv_list != nullptr)
        ifv_list->ifv_prevp = &ifv->ifv_next;
    ifv->ifv_prevp = &ifv_list;
    ifv_list = ifv;
}

// ifv_prevp points at whichever pointer leads to this record, the list head or a neighbour's
// ifv_next, so the first entry needs no special case.
void unlink_softc(struct vlan_softc *ifv)
{
    *ifv->ifv_prevp = ifv->ifv_next;
    if (ifv->ifv_next != nullptr)
        ifv->ifv_next->ifv_prevp = ifv->ifv_prevp;
}

struct if_clone vlan_cloner = IF_CLONE_INITIALIZER("vlan", vlan_clone_create, vlan_clone_destroy);

}  // namespace

extern "C" {

int vlan_set(struct ifnet *ifp, const char *parent, uint32_t tag)
{
    struct vlan_softc *ifv = softc_of(ifp);
    if (parent[0] == '\0') {
        vlan_unconfig(ifp);
        return 0;
    }
    // Rejected rather than masked: 4095 passes, while 4096 (0x1000) would otherwise turn silently
    // into tag 0 and 0x1064 into 100.
    if (tag & ~static_cast<uint32_t>(EVL_VLID_MASK))
        return EINVAL;
    struct ifnet *p = ifunit(parent);
    if (p == nullptr)
        return ENOENT;
    if (ifv->ifv_p != nullptr)
        return EBUSY;
    if (p->if_type != IFT_ETHER)
        return EPROTONOSUPPORT;
    // Frames of a pair go to one VLAN only: a second with the same pair would never hear any.
    if (pair_taken(p, static_cast<uint16_t>(tag)))
        return EEXIST;
    return vlan_config(ifv, p, static_cast<uint16_t>(tag));
}

// Makes an unconfigured interface that joins ifv_list only once it is fully set up and attached.
int vlan_clone_create(struct if_clone *, int unit)
{
    constexpr size_t align = alignof(struct vlan_softc);
    void *raw = malloc_bsd(sizeof(struct vlan_softc) + align, M_DEVBUF, M_ZERO);
    if (raw == nullptr)
        return ENOMEM;
    // The allocator need not honour the record's 64-byte alignment, so 64 spare bytes are
    // requested and the address is rounded up: 0x1010 becomes 0x1040. ifv_raw keeps the original
    // pointer, the only one that may be freed.
    auto at = (reinterpret_cast<uintptr_t>(raw) + align - 1) & ~static_cast<uintptr_t>(align - 1);
    auto *ifv = new (reinterpret_cast<void *>(at)) vlan_softc();
    ifv->ifv_raw = raw;
    struct ifnet *ifp = ifp_of(ifv);
    if_initname(ifp, "vlan", unit);
    ifp->if_softc = ifv;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_start = vlan_start;
    ifp->if_ioctl = vlan_ioctl;
    ifp->if_snd.altq_flags |= ALTQF_READY;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    quiesce_all();
    link_softc(ifv);
    unquiesce_all();
    return 0;
}

// The record leaves the list with the other threads parked, then gives up its parent, then
// detaches, and is freed last. Unconfiguring needs the interface still attached and the record
// intact.
int vlan_clone_destroy(struct ifnet *ifp)
{
    struct vlan_softc *ifv = softc_of(ifp);
    quiesce_all();
    unlink_softc(ifv);
    unquiesce_all();
    vlan_unconfig(ifp);
    if_detach(ifp);
    free_bsd(ifv->ifv_raw, M_DEVBUF);
    return 0;
}

void vlanattach(int)
{
    ifv_list = nullptr;
    if_clone_attach(&vlan_cloner);
}

// Called for a parent that is going away. Its VLANs are unconfigured but not destroyed, and as
// vlan_unconfig leaves the list links alone, the walk can continue from the same record.
void vlan_ifdetach(struct ifnet *p)
{
    for (struct vlan_softc *ifv = ifv_list; ifv != nullptr; ifv = ifv->ifv_next)
        if (ifv->ifv_p == p)
            vlan_unconfig(ifp_of(ifv));
}

// Takes ownership of the frame: it is either handed to the VLAN's input or freed. The tag comes
// from a packet tag when the hardware stripped it, otherwise from the frame itself.
void vlan_input(struct ifnet *ifp, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    uint16_t tag;
    struct m_tag *mt = m_tag_find(m, PACKET_TAG_VLAN, nullptr);
    if (mt != nullptr) {
        uint32_t v;
        std::memcpy(&v, m_tag_data(mt), sizeof v);
        tag = static_cast<uint16_t>(v & EVL_VLID_MASK);
        m_tag_delete(m, mt);
    } else if (ifp->if_type == IFT_ETHER) {
        if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) {
            printf("%s: no memory for VLAN header, dropping packet.\n", ifp->if_xname);
            return;
        }
        uint8_t *p = mtod(m, uint8_t *);
        // Only the identifier selects the VLAN; priority and drop bits are discarded. Tag control
        // 0xA064 gives VLAN 100, its priority 5 being ignored.
        tag = evl_vlanofdtag(evl_get_tci(p));
        // The inner type is copied over the 0x8100 at offset 12, so that the first 14 bytes form a
        // plain Ethernet header. Without this the move further down would carry 0x8100 onto the
        // inner type at offset 16.
        std::memcpy(p + ETHER_TYPE_OFF, p + EVL_PROTO_OFF, ETHER_TYPE_LEN);
    } else {
        ifp->if_noproto++;
        m_freem_wtp(m, wtp);
        return;
    }
    struct vlan_softc *ifv = ifv_list;
    while (ifv != nullptr && !(ifv->ifv_p == ifp && ifv->ifv_tag == tag))
        ifv = ifv->ifv_next;
    // The VLAN must be both up and running. A frame with no such VLAN is freed and counted on the
    // parent.
    if (ifv == nullptr || (if_flags_get(ifp_of(ifv)) & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem_wtp(m, wtp);
        ifp->if_noproto++;
        return;
    }
    // mt was deleted above and now only tells the two cases apart; it must not be dereferenced. A
    // frame untagged by hardware has no tag bytes to remove.
    if (mt == nullptr) {
        // The header moves over the tag, and the tag's 4 bytes go from the front.
        std::memmove(mtod(m, uint8_t *) + ETHER_VLAN_ENCAP_LEN, mtod(m, uint8_t *), ETHER_HDR_LEN);
        m_adj(m, ETHER_VLAN_ENCAP_LEN);
    }
    struct ifnet *vifp = ifp_of(ifv);
    // From here the frame counts as received on the VLAN, so listeners and the Ethernet input see
    // that interface instead of the parent.
    m->m_pkthdr.rcvif = vifp;
    vifp->if_ipackets++;
    bpf_callout(BPF_TAP_MBUF, &vifp->if_bpf, m);
    vifp->if_input(vifp, m);
}

}  // extern "C"
