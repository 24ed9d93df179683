// gif interfaces: the cloner, output through the send queue and the outer family's
// encapsulation, input onto the inner family's queue, tunnel addresses and ioctls.
#include "sys/netif/if_gif.h"

#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_gif.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/ip_var.h"
#include "sys/standin/inet6.h"

extern "C" {
// Runs tunnel interfaces that carry packets of one address family inside IPv4 or IPv6. Output puts
// the inner family as a 4-byte word before the packet and queues it; the drain then takes the word
// off again and passes the packet to the outer family's encapsulation. Input puts an unwrapped
// packet on the IPv4 or IPv6 queue as if it had arrived on the gif interface. The source and
// destination addresses in the softc decide the outer family, and the interface is marked running
// only while both are set. A global list joins the interfaces for duplicate checks and draining,
// and a global depth counter stops output from entering itself.
void bpfattach(struct ifnet *ifp, int dlt, int hdrlen);
void bpfdetach(struct ifnet *ifp);
void bpf_callout(int kind, void *slot, ...);

struct gif_softc_head gif_softc_list;
struct if_clone gif_cloner = IF_CLONE_INITIALIZER("gif", gif_clone_create, gif_clone_destroy);
int gif_output_depth;
}

namespace {

constexpr int kBpfTapMbuf = 1;
constexpr int kBpfTapAf = 3;
constexpr size_t kFamilyWord = sizeof(uint32_t);

// Request offsets of the tunnel-address commands.
constexpr size_t kPhyAddrSrc = 16;
// The second address follows the first directly: 16 + 16 = 32 for IPv4, 16 + 28 = 44 for IPv6, and
// 24 + 128 = 152 in the request that has room for either family.
constexpr size_t kPhyAddrDst = 32;
constexpr size_t kPhyAddrDst6 = 44;
constexpr size_t kLifSrc = 24;
constexpr size_t kLifDst = 152;
constexpr size_t kLifRoom = 128;
constexpr uint8_t kSin6Len = 28;

struct gif_softc *gif_of(struct ifnet *ifp)
{
    return static_cast<struct gif_softc *>(ifp->if_softc);
}

// One output at a time may run a drain: an output entered again from inside one (a tunnel
// whose outer packet is routed into a gif) is refused, and the depth is given back on every
// way out, so that the outer call keeps its guard.
class output_depth {
public:
    output_depth() { gif_output_depth++; }
    ~output_depth() { gif_output_depth--; }
    bool nested() const { return gif_output_depth > 1; }
};

// Returns zero when the caller may change the interface, otherwise an error for the ioctl to pass
// on. Without a current lwp the check runs with a null credential.
int authorize(struct ifnet *ifp, unsigned long cmd)
{
    struct lwp *l = curlwp;
    return kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_INTERFACE,
                                   KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr);
}

// le_prev holds the address of whichever pointer leads to this entry, the head or a neighbour's
// le_next. That lets list_remove unlink an entry without knowing its position.
void list_insert(struct gif_softc *sc)
{
    sc->gif_list.le_next = gif_softc_list.lh_first;
    if (gif_softc_list.lh_first != nullptr)
        gif_softc_list.lh_first->gif_list.le_prev = &sc->gif_list.le_next;
    gif_softc_list.lh_first = sc;
    sc->gif_list.le_prev = &gif_softc_list.lh_first;
}

void list_remove(struct gif_softc *sc)
{
    if (sc->gif_list.le_next != nullptr)
        sc->gif_list.le_next->gif_list.le_prev = sc->gif_list.le_prev;
    *sc->gif_list.le_prev = sc->gif_list.le_next;
}

// The address's own sa_len sets the size of the copy, so callers must have checked that length.
// Null means there was no memory.
struct sockaddr *copy_sa(const struct sockaddr *sa)
{
    auto *c = static_cast<struct sockaddr *>(malloc_bsd(sa->sa_len, M_IFADDR, M_ZERO));
    if (c != nullptr)
        std::memcpy(c, sa, sa->sa_len);
    return c;
}

void free_sa(struct sockaddr *sa)
{
    if (sa != nullptr)
        free_bsd(sa, M_IFADDR);
}

// Compares all bytes of the addresses, port and padding included, so two addresses that differ
// only there count as different. A missing address equals nothing, not even another missing one.
bool sa_equal(const struct sockaddr *a, const struct sockaddr *b)
{
    return a != nullptr && b != nullptr && a->sa_len == b->sa_len && std::memcmp(a, b, a->sa_len) == 0;
}

// Must follow each change of the two addresses; the flag is derived from them alone.
void set_running(struct gif_softc *sc)
{
    if (sc->gif_psrc != nullptr && sc->gif_pdst != nullptr)
        if_flags_set(&sc->gif_if, IFF_RUNNING);
    else
        if_flags_clear(&sc->gif_if, IFF_RUNNING);
}

// Needs a source address to be set, because its family picks the encapsulation.
int attach_family(struct gif_softc *sc)
{
    switch (sc->gif_psrc->sa_family) {
    case AF_INET:
        return in_gif_attach(sc);
    case AF_INET6:
        return in6_gif_attach(sc);
    default:
        return EINVAL;
    }
}

// The family is read from the stored source, so this has to run before that address is replaced.
// Without a source there is nothing to detach.
void detach_family(struct gif_softc *sc)
{
    if (sc->gif_psrc == nullptr)
        return;
    if (sc->gif_psrc->sa_family == AF_INET)
        in_gif_detach(sc);
    else if (sc->gif_psrc->sa_family == AF_INET6)
        in6_gif_detach(sc);
}

// The checks the three setting commands share, then the new tunnel.
int set_addresses(struct ifnet *ifp, const struct sockaddr *src, const struct sockaddr *dst, int only_af)
{
    // Both ends must share a family, and each length must be exact for it, because the lengths
    // later govern the copying and comparing. only_af then narrows the choice for commands tied to
    // one family; AF_UNSPEC accepts both.
    if (src->sa_family != dst->sa_family)
        return EINVAL;
    switch (src->sa_family) {
    case AF_INET:
        if (src->sa_len != sizeof(struct sockaddr_in) || dst->sa_len != sizeof(struct sockaddr_in))
            return EINVAL;
        break;
    case AF_INET6:
        if (src->sa_len != kSin6Len || dst->sa_len != kSin6Len)
            return EINVAL;
        break;
    default:
        return EAFNOSUPPORT;
    }
    if (only_af != AF_UNSPEC && src->sa_family != only_af)
        return EAFNOSUPPORT;
    return gif_set_tunnel(ifp, src, dst);
}

const struct sockaddr *at(void *data, size_t off)
{
    return reinterpret_cast<const struct sockaddr *>(static_cast<uint8_t *>(data) + off);
}

// Copies an outer address to data + off when it fits room bytes.
int get_address(const struct sockaddr *sa, void *data, size_t off, size_t room)
{
    // No tunnel gives EADDRNOTAVAIL. An outer address too long for the request gives EINVAL, as
    // when a 28-byte IPv6 address is asked for through the 16-byte IPv4 command, and nothing is
    // written.
    if (sa == nullptr)
        return EADDRNOTAVAIL;
    if (sa->sa_len > room)
        return EINVAL;
    std::memcpy(static_cast<uint8_t *>(data) + off, sa, sa->sa_len);
    return 0;
}

// Prepends the family word: the packet, or null (freed) without room for it.
struct mbuf *prepend_family(struct mbuf *m, uint32_t af)
{
    // Free space before the data is used when at least four bytes are there. Otherwise m_prepend
    // adds an mbuf, and the packet length is raised here by hand.
    if (m_leadingspace(m) >= static_cast<long>(kFamilyWord)) {
        m->m_data -= kFamilyWord;
        m->m_len += static_cast<int>(kFamilyWord);
        m->m_pkthdr.len += static_cast<int>(kFamilyWord);
    } else if ((m = m_prepend(m, kFamilyWord, M_DONTWAIT)) == nullptr) {
        return nullptr;
    } else {
        m->m_pkthdr.len += static_cast<int>(kFamilyWord);
    }
    // The word is in host order and is copied bytewise, since the data need not be aligned for a
    // 32-bit access. send_one reads it back the same way.
    std::memcpy(mtod(m, void *), &af, sizeof af);
    return m;
}

// Sends one queued packet of sc through its outer family.
void send_one(struct gif_softc *sc, struct mbuf *m)
{
    struct ifnet *ifp = &sc->gif_if;
    // The pullup frees the packet if it fails, so only the error is counted.
    if (m->m_len < static_cast<int>(kFamilyWord) && (m = m_pullup(m, kFamilyWord)) == nullptr) {
        ifp->if_oerrors++;
        return;
    }
    uint32_t af;
    std::memcpy(&af, mtod(m, void *), sizeof af);
    // The tap comes before the trim because bpf was attached with a 4-byte header, the family
    // word.
    if (ifp->if_bpf != nullptr)
        bpf_callout(kBpfTapMbuf, &ifp->if_bpf, m);
    m_adj(m, static_cast<int>(kFamilyWord));
    // The inner length without the family word, saved now because the output call takes the packet
    // away.
    auto len = static_cast<uint64_t>(m->m_pkthdr.len);
    int error;
    // Looked up for each packet, since the tunnel can be removed while packets wait in the queue.
    // Those are freed and counted as output errors.
    int outer = sc->gif_psrc != nullptr ? sc->gif_psrc->sa_family : AF_UNSPEC;
    if (outer == AF_INET) {
        error = in_gif_output(ifp, static_cast<int>(af), m);
    } else if (outer == AF_INET6) {
        error = in6_gif_output(ifp, static_cast<int>(af), m);
    } else {
        m_freem(m);
        error = ENETDOWN;
    }
    if (error == 0) {
        ifp->if_opackets++;
        ifp->if_obytes += len;
    } else {
        ifp->if_oerrors++;
    }
}

// Empties the send queues of all gif interfaces, not just the one that was written to. The caller
// must hold the output depth: a packet routed back into a gif from here is refused instead of
// starting a second drain.
void drain_all()
{
    for (struct gif_softc *sc = gif_softc_list.lh_first; sc != nullptr; sc = sc->gif_list.le_next)
        while (struct mbuf *m = ifq_get(&sc->gif_if.if_snd))
            send_one(sc, m);
}

// Sets up the interface without IFF_UP or IFF_RUNNING: the first comes with an address or a flag
// change, the second with a tunnel. The fields are filled before if_attach makes the interface
// visible.
void gifattach0(struct gif_softc *sc)
{
    struct ifnet *ifp = &sc->gif_if;
    ifp->if_softc = sc;
    ifp->if_mtu = GIF_MTU;
    if_flags_assign(ifp, IFF_POINTOPOINT | IFF_MULTICAST);
    ifp->if_type = IFT_GIF;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = 0;
    ifp->if_dlt = GIF_DLT;
    ifp->if_snd.altq_flags |= ALTQF_READY;
    ifp->if_ioctl = gif_ioctl;
    ifp->if_output = gif_output;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpfattach(ifp, GIF_DLT, static_cast<int>(kFamilyWord));
}

}  // namespace

extern "C" {

// The list must be empty before the cloner is attached, since interfaces can be created from then
// on.
void gifattach(int)
{
    gif_softc_list.lh_first = nullptr;
    if_clone_attach(&gif_cloner);
}

int gif_clone_create(struct if_clone *ifc, int unit)
{
    // The 63 spare bytes let the softc start on a 64-byte boundary wherever the block lies: a
    // block at 0x1010 gives (0x1010 + 63) & ~63 = 0x1040. The block's own address is kept in
    // gif_alloc, because that is the one to free.
    size_t room = sizeof(struct gif_softc) + 63;
    void *block = malloc_bsd(room, M_DEVBUF, M_ZERO);
    if (block == nullptr)
        return ENOMEM;
    auto *sc = reinterpret_cast<struct gif_softc *>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
    sc->gif_alloc = block;
    if_initname(&sc->gif_if, ifc->ifc_name, unit);
    gifattach0(sc);
    list_insert(sc);
    return 0;
}

int gif_clone_destroy(struct ifnet *ifp)
{
    struct gif_softc *sc = gif_of(ifp);
    // The tunnel goes first, so that no outer addresses remain while the interface is taken off
    // the list and detached.
    gif_delete_tunnel(ifp);
    list_remove(sc);
    // A cookie is cleared only when its detach succeeds.
    if (sc->encap_cookie6 != nullptr && encap_detach(sc->encap_cookie6) == 0)
        sc->encap_cookie6 = nullptr;
    if (sc->encap_cookie4 != nullptr && encap_detach(sc->encap_cookie4) == 0)
        sc->encap_cookie4 = nullptr;
    bpfdetach(ifp);
    if_detach(ifp);
    if (sc->gif_ro.ro_rt != nullptr) {
        rtfree(sc->gif_ro.ro_rt);
        sc->gif_ro.ro_rt = nullptr;
    }
    // Frees the block as allocated, not the aligned softc inside it. ifp lies in the same block,
    // so this has to come last.
    free_bsd(sc->gif_alloc, M_DEVBUF);
    return 0;
}

int gif_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *)
{
    struct gif_softc *sc = gif_of(ifp);
    struct ifq *q = &ifp->if_snd;
    struct altq_pktattr pa;
    // Classified before the family word is put in front, while the packet still starts with its
    // own header.
    ifq_classify(q, m, dst->sa_family, &pa);
    // Counts this call until the function returns, on any path, so the guard also covers the drain
    // at the end.
    output_depth depth;
    int error = 0;
    if (depth.nested()) {
        log(LOG_NOTICE, "gif_output: recursively called too many times(%d)\n", gif_output_depth);
        m_freem(m);
        error = EIO;
    } else {
        // The flags describe how the inner packet was to be sent on a link; cleared, they do not
        // make the outer packet a broadcast or multicast.
        m->m_flags &= ~(M_BCAST | M_MCAST);
        if (!(ifp->if_flags & IFF_UP) || sc->gif_psrc == nullptr || sc->gif_pdst == nullptr) {
            m_freem(m);
            error = ENETDOWN;
        } else if ((m = prepend_family(m, dst->sa_family)) == nullptr) {
            error = ENOBUFS;
        } else if ((error = ifq_enqueue2(ifp, nullptr, m, &pa)) != 0) {
            // Returning here skips the error count below, which would otherwise count the same
            // failure twice.
            return error;  // counted as a drop and an output error by the queue
        }
    }
    if (error != 0) {
        ifp->if_oerrors++;
        return error;
    }
    // Failures while draining appear in the interface's counters, not in the result: zero means
    // that the packet was queued.
    drain_all();
    return 0;
}

void gif_input(struct mbuf *m, int af, struct ifnet *ifp)
{
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    // From here on the packet counts as received on the tunnel, not on the interface that brought
    // the outer packet.
    m->m_pkthdr.rcvif = ifp;
    // An incoming packet has no family word, so the family goes to the tap as a separate argument.
    if (ifp->if_bpf != nullptr)
        bpf_callout(kBpfTapAf, &ifp->if_bpf, af, m);
    struct intrq *q = af == AF_INET ? &ipintrq : af == AF_INET6 ? &ip6intrq : nullptr;
    if (q == nullptr) {
        m_freem(m);
        return;
    }
    // Read before queueing, because the packet may already be in use elsewhere or freed
    // afterwards. Only a packet that was queued is counted.
    auto len = static_cast<uint64_t>(m->m_pkthdr.len);
    if (intrq_enqueue(q, m, nw_thread_istracked()) == 0) {
        ifp->if_ipackets++;
        ifp->if_ibytes += len;
    }
}

int gif_set_tunnel(struct ifnet *ifp, const struct sockaddr *src, const struct sockaddr *dst)
{
    struct gif_softc *sc = gif_of(ifp);
    // The pair must be unique among the other interfaces: the same source with a different
    // destination is fine. The interface itself is left out, so setting its present addresses
    // again succeeds.
    for (struct gif_softc *o = gif_softc_list.lh_first; o != nullptr; o = o->gif_list.le_next)
        if (o != sc && sa_equal(o->gif_psrc, src) && sa_equal(o->gif_pdst, dst))
            return EADDRNOTAVAIL;
    // Has to come while the old addresses are still stored, because they tell which family to
    // detach.
    detach_family(sc);
    // The old addresses are held back until the new tunnel is attached, so that a failure can
    // restore them.
    struct sockaddr *osrc = sc->gif_psrc, *odst = sc->gif_pdst;
    sc->gif_psrc = copy_sa(src);
    sc->gif_pdst = copy_sa(dst);
    int error = sc->gif_psrc != nullptr && sc->gif_pdst != nullptr ? attach_family(sc) : ENOBUFS;
    if (error != 0) {
        // free_sa accepts null, which covers the case where just one of the two copies could be
        // allocated.
        free_sa(sc->gif_psrc);
        free_sa(sc->gif_pdst);
        sc->gif_psrc = osrc;
        sc->gif_pdst = odst;
        // The old tunnel goes on receiving; if it cannot, the interface does not claim to run.
        if (osrc != nullptr && odst != nullptr && attach_family(sc) != 0) {
            free_sa(sc->gif_psrc);
            free_sa(sc->gif_pdst);
            sc->gif_psrc = sc->gif_pdst = nullptr;
        }
    } else {
        free_sa(osrc);
        free_sa(odst);
    }
    set_running(sc);
    // The error of the new tunnel is returned even when the old one was restored, so a caller can
    // see an error while the interface still runs.
    return error;
}

int gif_delete_tunnel(struct ifnet *ifp)
{
    struct gif_softc *sc = gif_of(ifp);
    free_sa(sc->gif_psrc);
    free_sa(sc->gif_pdst);
    sc->gif_psrc = sc->gif_pdst = nullptr;
    in_gif_detach(sc);
    int error = in6_gif_detach(sc);
    set_running(sc);
    return error;
}

int gif_ioctl(struct ifnet *ifp, unsigned long ucmd, void *data)
{
    struct gif_softc *sc = gif_of(ifp);
    auto *ifr = static_cast<struct ifreq *>(data);
    // Commands are compared as 32 bits, so whatever the upper half of a wider long holds does not
    // matter.
    auto cmd = static_cast<uint32_t>(ucmd);
    switch (cmd) {
    // Giving the interface an inner address brings it up; it is not running until the outer
    // addresses are set too.
    case SIOCSIFADDR:
        if_flags_set(ifp, IFF_UP);
        return 0;
    case SIOCSIFDSTADDR:
    case SIOCSIFFLAGS:
    case SIOCGIFMTU:
        return 0;
    // There is no hardware filter to program, so joining or leaving a group only checks the
    // family.
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr)
            return EAFNOSUPPORT;
        return ifr->ifr_addr.sa_family == AF_INET || ifr->ifr_addr.sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU: {
        if (int error = authorize(ifp, cmd))
            return error;
        // As an unsigned number a negative MTU becomes very large (-1 gives 4294967295) and fails
        // the upper bound.
        auto mtu = static_cast<uint32_t>(ifr->ifr_mtu);
        if (mtu < GIF_MTU_MIN || mtu > GIF_MTU_MAX)
            return EINVAL;
        if_mtu_set(ifp, mtu);
        return 0;
    }
    case SIOCSIFPHYADDR:
        return set_addresses(ifp, at(data, kPhyAddrSrc), at(data, kPhyAddrDst), AF_INET);
    case SIOCSIFPHYADDR_IN6:
        return set_addresses(ifp, at(data, kPhyAddrSrc), at(data, kPhyAddrDst6), AF_INET6);
    case SIOCSLIFPHYADDR:
        if (int error = authorize(ifp, cmd))
            return error;
        // This request carries either family, so set_addresses is told not to insist on one.
        return set_addresses(ifp, at(data, kLifSrc), at(data, kLifDst), AF_UNSPEC);
    case SIOCDIFPHYADDR:
        if (int error = authorize(ifp, cmd))
            return error;
        gif_delete_tunnel(ifp);
        return 0;
    case SIOCGIFPSRCADDR:
        return get_address(sc->gif_psrc, data, kPhyAddrSrc, sizeof(struct sockaddr_in));
    // The destination is written at the same offset as the source above, because each of these
    // requests returns a single address.
    case SIOCGIFPDSTADDR:
        return get_address(sc->gif_pdst, data, kPhyAddrSrc, sizeof(struct sockaddr_in));
    case SIOCGIFPSRCADDR_IN6:
        return get_address(sc->gif_psrc, data, kPhyAddrSrc, kSin6Len);
    case SIOCGIFPDSTADDR_IN6:
        return get_address(sc->gif_pdst, data, kPhyAddrSrc, kSin6Len);
    case SIOCGLIFPHYADDR:
        // Both ends are checked before the first copy, so a request without a tunnel comes back
        // unchanged.
        if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr)
            return EADDRNOTAVAIL;
        if (int error = get_address(sc->gif_psrc, data, kLifSrc, kLifRoom))
            return error;
        return get_address(sc->gif_pdst, data, kLifDst, kLifRoom);
    default:
        return EINVAL;
    }
}

}  // extern "C"
