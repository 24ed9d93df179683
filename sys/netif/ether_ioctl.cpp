// Ethernet ioctls and multicast ranges.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/copy.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"

extern "C" {

// Handles the control requests an Ethernet interface receives: address, flag and MTU changes,
// multicast membership, and the driver's configuration and statistics reports. ether_ioctl
// dispatches on the command; its helpers update the interface and then call its if_init or if_stop
// so that the driver acts on the new state. Multicast requests first become a low and high
// Ethernet address, and that pair is the key of a reference-counted list in the etherif. ENETRESET
// from the add and delete paths passes through ether_ioctl unchanged and tells the caller that the
// list itself changed.
const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff};
const uint8_t ether_ip6multicast_min[ETHER_ADDR_LEN] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x00};
const uint8_t ether_ip6multicast_max[ETHER_ADDR_LEN] = {0x33, 0x33, 0xff, 0xff, 0xff, 0xff};

}  // extern "C"

namespace {

// Byte offsets of the address within the IPv4 and IPv6 socket addresses: length, family and port
// take 4 bytes, and IPv6 has a 4-byte flow field before its address.
constexpr size_t kSinAddrOff = 4;
constexpr size_t kSin6AddrOff = 8;

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// Accepts 46 to 1500, or up to ETHERMTU_JUMBO when the interface has the jumbo capability, both
// ends included. The MTU is stored before if_init runs, so an interface that is up restarts with
// the new value.
int set_mtu(struct ifnet *ifp, uint32_t mtu)
{
    struct etherif *ec = ifp_to_ether(ifp);
    uint32_t max = (ec->ec_capabilities & ETHERCAP_JUMBO_MTU) ? ETHERMTU_JUMBO : ETHERMTU;
    if (mtu < ETHERMIN || mtu > max)
        return EINVAL;
    if_mtu_set(ifp, mtu);
    if (ifp->if_flags & IFF_UP)
        return ifp->if_init(ifp);
    return 0;
}

// IFF_UP is set before the family is examined, so it stays set even when a later step returns an
// error.
int set_addr(struct ifnet *ifp, struct ifaddr *ifa)
{
    if_flags_set(ifp, IFF_UP);
    const struct sockaddr *sa = ifa->ifa_addr;
    switch (sa->sa_family) {
    case AF_INET:
        // A running interface is not restarted for a new IPv4 address. A stopped one must start
        // first, because arp_ifinit may send on it and is skipped if the start fails.
        if (!(ifp->if_flags & IFF_RUNNING))
            if (int err = ifp->if_init(ifp))
                return err;
        arp_ifinit(ifp, ifa);
        return 0;
    case AF_LINK: {
        auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(sa);
        if (sdl->sdl_type != IFT_ETHER || sdl->sdl_alen != ifp->if_addrlen || ifp->if_sadl == nullptr)
            return EINVAL;
        // Overwrites the interface's own link-level address in place. The checks above ensure that
        // the lengths agree, and if_init follows even on a running interface so that the driver
        // can load the new address.
        std::memcpy(LLADDR(ifp->if_sadl), CLLADDR(sdl), ifp->if_addrlen);
        return ifp->if_init(ifp);
    }
    default:
        if (ifp->if_flags & IFF_RUNNING)
            return 0;
        return ifp->if_init(ifp);
    }
}

// Reconciles IFF_UP, the wanted state, with IFF_RUNNING, the actual one: down but running stops,
// up always re-initialises (even when already running, so other flag changes take effect), and
// down and stopped does nothing.
int set_flags(struct ifnet *ifp)
{
    int f = ifp->if_flags;
    if (!(f & IFF_UP) && (f & IFF_RUNNING)) {
        ifp->if_stop(ifp, 1);
        return 0;
    }
    if (f & IFF_UP)
        return ifp->if_init(ifp);
    return 0;
}

// Offsets count from the start of the request, head included, not from the body. Fields not
// written here stay zero from the caller's memset.
void fill_config(const struct ifnet *ifp, uint8_t *req)
{
    uint32_t flags = 0;
    if (ifp->if_flags & IFF_PROMISC)
        flags |= 0x400;
    if (ifp->if_flags & IFF_BROADCAST)
        flags |= 0x800;
    if (ifp->if_flags & IFF_MULTICAST)
        flags |= 0x200;
    put_le32(req, 28, flags);
    put_le32(req, 36, static_cast<uint32_t>(ifp->if_capenable_tx));
    put_le32(req, 40, static_cast<uint32_t>(ifp->if_capenable_rx));
    put_le32(req, 44, static_cast<uint32_t>(ifp->if_mtu));
    put_le32(req, 48, static_cast<uint32_t>(ifp->if_mtu));
    // The two address copies start 8 bytes apart, at 60 and 68, and the length follows at 76, so a
    // longer address would run into the next field. Such an address leaves all of these fields
    // zero.
    if (ifp->if_addrlen <= 8) {
        put_le32(req, 76, ifp->if_addrlen);
        if (const uint8_t *a = if_lladdr_bytes(ifp)) {
            std::memcpy(req + 60, a, ifp->if_addrlen);
            std::memcpy(req + 68, a, ifp->if_addrlen);
        }
        put_le32(req, 88, 0);
    }
}

// Packet and error counts are stored as 32 bits, so larger values keep only their low half; the
// byte counts get 64 bits.
void fill_stats(const struct ifnet *ifp, uint8_t *req)
{
    put_le32(req, 1056, 0x33);
    put_le32(req, 1060, static_cast<uint32_t>(ifp->if_opackets));
    put_le32(req, 1064, static_cast<uint32_t>(ifp->if_ipackets));
    put_le64(req, 1072, ifp->if_obytes);
    put_le64(req, 1080, ifp->if_ibytes);
    put_le32(req, 1088, static_cast<uint32_t>(ifp->if_omcasts));
    put_le32(req, 1092, static_cast<uint32_t>(ifp->if_imcasts));
    put_le32(req, 1104, static_cast<uint32_t>(ifp->if_oerrors));
    put_le32(req, 1108, static_cast<uint32_t>(ifp->if_ierrors));
}

// The body is built here and copied out: the request encodes only its 24-byte head, so the
// bytes behind it go to the client's reply through the copy routines, which never write past
// the received buffer or the client's reply.
int driver_common(struct ifnet *ifp, void *data)
{
    struct ifdrv_common head;
    std::memcpy(&head, data, sizeof head);
    size_t want;
    if (head.ifd_cmd == IFDRV_CMD_CONFIG)
        want = IFDRV_CONFIG_LEN;
    else if (head.ifd_cmd == IFDRV_CMD_STATS)
        want = IFDRV_STATS_LEN;
    else
        return ENOTTY;
    if (head.ifd_len != want)
        return EINVAL;
    static thread_local uint8_t req[IFDRV_BODY_OFF + IFDRV_STATS_LEN];
    // The buffer outlives the call, so without clearing it an earlier request's values would be
    // copied out in the fields not filled this time.
    std::memset(req, 0, sizeof req);
    std::memcpy(req, &head, sizeof head);
    if (head.ifd_cmd == IFDRV_CMD_CONFIG)
        fill_config(ifp, req);
    else
        fill_stats(ifp, req);
    return copyout(req + IFDRV_BODY_OFF, static_cast<uint8_t *>(data) + IFDRV_BODY_OFF, want);
}

}  // namespace

extern "C" {

// Yields the range of Ethernet addresses to receive for sa. A single group gives lo equal to hi;
// the all-zero address stands for every group and gives the protocol's whole range. On an error,
// lo and hi are left unwritten.
int ether_multiaddr(const struct sockaddr *sa, uint8_t lo[ETHER_ADDR_LEN], uint8_t hi[ETHER_ADDR_LEN])
{
    auto *p = reinterpret_cast<const uint8_t *>(sa);
    switch (sa->sa_family) {
    case AF_INET: {
        if (sa->sa_len < kSinAddrOff + 4)
            return EINVAL;
        const uint8_t *a = p + kSinAddrOff;
        if (all_zero(a, 4)) {
            std::memcpy(lo, ether_ipmulticast_min, ETHER_ADDR_LEN);
            std::memcpy(hi, ether_ipmulticast_max, ETHER_ADDR_LEN);
            return 0;
        }
        // Any other address maps the same way as a group does (its low 23 bits under 01:00:5e).
        const uint8_t m[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7f), a[2], a[3]};
        std::memcpy(lo, m, ETHER_ADDR_LEN);
        std::memcpy(hi, m, ETHER_ADDR_LEN);
        return 0;
    }
    case AF_INET6: {
        if (sa->sa_len < kSin6AddrOff + 16)
            return EINVAL;
        const uint8_t *a = p + kSin6AddrOff;
        if (all_zero(a, 16)) {
            std::memcpy(lo, ether_ip6multicast_min, ETHER_ADDR_LEN);
            std::memcpy(hi, ether_ip6multicast_max, ETHER_ADDR_LEN);
            return 0;
        }
        // The last four bytes of the group follow 33:33, so ff02::1:ff00:1234 gives
        // 33:33:ff:00:12:34.
        const uint8_t m[ETHER_ADDR_LEN] = {0x33, 0x33, a[12], a[13], a[14], a[15]};
        std::memcpy(lo, m, ETHER_ADDR_LEN);
        std::memcpy(hi, m, ETHER_ADDR_LEN);
        return 0;
    }
    case AF_UNSPEC:
        std::memcpy(lo, sa->sa_data, ETHER_ADDR_LEN);
        std::memcpy(hi, sa->sa_data, ETHER_ADDR_LEN);
        return 0;
    default:
        return EAFNOSUPPORT;
    }
}

// Matches only an identical pair: an address lying inside a listed range is not found.
struct ether_multi *ether_lookup_multi(const uint8_t lo[ETHER_ADDR_LEN], const uint8_t hi[ETHER_ADDR_LEN],
                                       const struct etherif *ec)
{
    for (struct ether_multi *e = ec->ec_multiaddrs.lh_first; e != nullptr; e = e->enm_list.le_next)
        if (std::memcmp(e->enm_addrlo, lo, ETHER_ADDR_LEN) == 0 && std::memcmp(e->enm_addrhi, hi, ETHER_ADDR_LEN) == 0)
            return e;
    return nullptr;
}

int ether_addmulti(const struct sockaddr *sa, struct etherif *ec)
{
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (int err = ether_multiaddr(sa, lo, hi))
        return err;
    // AF_UNSPEC supplies raw bytes, so this is where a unicast address is turned away.
    if (!ether_is_multicast(lo) || !ether_is_multicast(hi))
        return EINVAL;
    if (struct ether_multi *e = ether_lookup_multi(lo, hi, ec)) {
        // The range is already listed, so only the count rises, and 0 tells the caller that there
        // is no new address to program.
        e->enm_refcount++;
        return 0;
    }
    auto *e = static_cast<struct ether_multi *>(malloc_bsd(sizeof(struct ether_multi), M_IFMADDR, M_ZERO));
    if (e == nullptr)
        return ENOBUFS;
    std::memcpy(e->enm_addrlo, lo, ETHER_ADDR_LEN);
    std::memcpy(e->enm_addrhi, hi, ETHER_ADDR_LEN);
    e->enm_refcount = 1;
    // Inserts at the head. le_prev holds the address of the pointer that leads to an entry, so the
    // old first entry's le_prev must move to the new entry's le_next.
    e->enm_list.le_next = ec->ec_multiaddrs.lh_first;
    if (e->enm_list.le_next != nullptr)
        e->enm_list.le_next->enm_list.le_prev = &e->enm_list.le_next;
    e->enm_list.le_prev = &ec->ec_multiaddrs.lh_first;
    ec->ec_multiaddrs.lh_first = e;
    ec->ec_multicnt++;
    return ENETRESET;
}

int ether_delmulti(const struct sockaddr *sa, struct etherif *ec)
{
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (int err = ether_multiaddr(sa, lo, hi))
        return err;
    struct ether_multi *e = ether_lookup_multi(lo, hi, ec);
    if (e == nullptr)
        return ENXIO;
    // Each successful add needs its own delete: from a count of 2 the entry stays and 0 is
    // returned; from 1 it is unlinked and freed. Because le_prev may point at the list head, the
    // first entry needs no special case.
    if (--e->enm_refcount > 0)
        return 0;
    *e->enm_list.le_prev = e->enm_list.le_next;
    if (e->enm_list.le_next != nullptr)
        e->enm_list.le_next->enm_list.le_prev = e->enm_list.le_prev;
    free_bsd(e, M_IFMADDR);
    ec->ec_multicnt--;
    return ENETRESET;
}

int ether_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    auto *ifr = static_cast<struct ifreq *>(data);
    // Commands are 32-bit values; the cast drops upper bits that sign extension may have set in a
    // 64-bit unsigned long.
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFADDR:
        return set_addr(ifp, static_cast<struct ifaddr *>(data));
    case SIOCSIFFLAGS:
        return set_flags(ifp);
    case SIOCADDMULTI:
        return ether_addmulti(&ifr->ifr_addr, ifp_to_ether(ifp));
    case SIOCDELMULTI:
        return ether_delmulti(&ifr->ifr_addr, ifp_to_ether(ifp));
    case SIOCSIFMTU:
        // The unsigned cast makes a negative MTU huge (-1 becomes 4294967295), so set_mtu's upper
        // bound rejects it.
        return set_mtu(ifp, static_cast<uint32_t>(ifr->ifr_mtu));
    case SIOCGIFADDR:
        // The added 2 skips the socket address's length and family bytes, which stay as the caller
        // set them. Without a link-level address the request is unchanged and the result is still
        // 0.
        if (const uint8_t *a = if_lladdr_bytes(ifp))
            std::memcpy(reinterpret_cast<uint8_t *>(ifr) + IFREQ_ADDR_OFF + 2, a, ETHER_ADDR_LEN);
        return 0;
    case SIOCGDRVCOMMON:
        return driver_common(ifp, data);
    default:
        return ENOTTY;
    }
}

}  // extern "C"
