// Interface addresses: the address lists, the link address record every interface has, the
// lookups that routing and the protocols use, and the route hook of link addresses.
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/socket/sockaddr.h"

namespace {

// Keeps each interface's address list and its link address record, and answers address lookups by
// walking the global interface list. A link address is set in a fixed order: the old record is
// torn down, a new one is built, put on the list and then entered in the index table and
// if_lladdr, so an installed record starts with three references. The lookups skip inactive
// interfaces and return pointers without taking a reference, so a caller that keeps one must count
// it with ifaref. The route hook uses one of these lookups to move a route from the link address
// to an address of the route's own family.
constexpr size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

// (a ^ b) & mask is zero over the mask's bytes from the third on. A byte an address does not
// have counts as zero.
bool masked_equal(const struct sockaddr *a, const struct sockaddr *b, const struct sockaddr *mask)
{
    auto *pa = reinterpret_cast<const uint8_t *>(a);
    auto *pb = reinterpret_cast<const uint8_t *>(b);
    auto *pm = reinterpret_cast<const uint8_t *>(mask);
    for (size_t i = 2; i < mask->sa_len; i++) {
        uint8_t x = i < a->sa_len ? pa[i] : 0;
        uint8_t y = i < b->sa_len ? pb[i] : 0;
        if ((x ^ y) & pm[i])
            return false;
    }
    return true;
}

// m refines n: every bit of n is set in m and the masks differ (bytes past a mask's own length
// count as zero). The radix tree's test is the same, but bounded by the longest key of the
// attached domains; interface netmasks are compared whether or not their family has a table.
bool mask_refines(const struct sockaddr *m, const struct sockaddr *n)
{
    auto *pm = reinterpret_cast<const uint8_t *>(m);
    auto *pn = reinterpret_cast<const uint8_t *>(n);
    size_t len = m->sa_len > n->sa_len ? m->sa_len : n->sa_len;
    bool equal = true;
    for (size_t i = 1; i < len; i++) {
        uint8_t a = i < m->sa_len ? pm[i] : 0, b = i < n->sa_len ? pn[i] : 0;
        if (b & ~a)
            return false;
        if (a != b)
            equal = false;
    }
    return !equal;
}

bool same_family(const struct ifaddr *ifa, const struct sockaddr *addr)
{
    return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == addr->sa_family;
}

bool is_inet_allones(const struct sockaddr *sa)
{
    if (sa->sa_family != AF_INET || sa->sa_len < 8)
        return false;
    auto *p = reinterpret_cast<const uint8_t *>(sa);
    return p[4] == 0xff && p[5] == 0xff && p[6] == 0xff && p[7] == 0xff;
}

bool searched(const struct ifnet *ifp, const struct ifnet *limit)
{
    return if_is_active(ifp) && (limit == nullptr || ifp == limit);
}

// Both references are dropped through if_lladdr, so the table slot must hold the same record. The
// pointers are cleared first because the second release may free it.
void deactivate_sadl(struct ifnet *ifp)
{
    struct ifaddr *ifa = ifp->if_lladdr;
    ifp->if_sadl = nullptr;
    ifp->if_lladdr = nullptr;
    ifnet_addrs[ifp->if_index] = nullptr;
    ifa_release(ifa);   // the table's reference
    ifa_release(ifa);   // if_lladdr's
}

}  // namespace

extern "C" {

void ifafree(struct ifaddr *ifa) { free_bsd(ifa, M_IFADDR); }

void ifa_release(struct ifaddr *ifa)
{
    if (ifa == nullptr)
        return;
    // A record fresh from if_dl_create has count 0, so releasing it before anyone holds it gives
    // -1 and still frees it.
    if (--ifa->ifa_refcnt <= 0)
        ifafree(ifa);
}

void ifa_insert(struct ifnet *ifp, struct ifaddr *ifa)
{
    ifa->ifa_ifp = ifp;
    ifa->ifa_list.tqe_next = nullptr;
    // tqh_last points at the last entry's tqe_next, or at tqh_first when the list is empty, so one
    // store through it links the record in both cases. The head must therefore be initialised
    // before the first insert.
    ifa->ifa_list.tqe_prev = ifp->if_addrlist.tqh_last;
    *ifp->if_addrlist.tqh_last = ifa;
    ifp->if_addrlist.tqh_last = &ifa->ifa_list.tqe_next;
    ifaref(ifa);
}

// The record must be on ifp's list, since tqe_prev is followed unchecked. A null tqe_prev
// afterwards marks it as off the list, which if_free_sadl tests. The release comes last because it
// may free the record.
void ifa_remove(struct ifnet *ifp, struct ifaddr *ifa)
{
    if (ifa->ifa_list.tqe_next != nullptr)
        ifa->ifa_list.tqe_next->ifa_list.tqe_prev = ifa->ifa_list.tqe_prev;
    else
        ifp->if_addrlist.tqh_last = ifa->ifa_list.tqe_prev;
    *ifa->ifa_list.tqe_prev = ifa->ifa_list.tqe_next;
    ifa->ifa_list.tqe_next = nullptr;
    ifa->ifa_list.tqe_prev = nullptr;
    ifa_release(ifa);
}

// The record, its address and its mask share one zeroed block, so ifafree releases all three with
// one call. The interface's name, type, index and address length must be set beforehand, as they
// are copied or give the sizes.
struct ifaddr *if_dl_create(const struct ifnet *ifp, const struct sockaddr_dl **sdlp)
{
    auto namelen = static_cast<uint8_t>(strnlen(ifp->if_xname, IFNAMSIZ));
    uint8_t addrlen = ifp->if_addrlen;
    // Rounding keeps the mask behind the address aligned to 4 bytes: a measured 17 becomes 20. The
    // floor below leaves room for a whole sockaddr_dl even with a short name.
    size_t socksize = round4(sockaddr_dl_measure(namelen, addrlen));
    if (socksize < sizeof(struct sockaddr_dl))
        socksize = sizeof(struct sockaddr_dl);
    size_t ifasize = round4(sizeof(struct ifaddr));
    auto *block = static_cast<char *>(malloc_bsd(ifasize + 2 * socksize, M_IFADDR, M_ZERO));
    if (block == nullptr)
        panic("if_dl_create: no memory");
    auto *ifa = reinterpret_cast<struct ifaddr *>(block);
    auto *sdl = reinterpret_cast<struct sockaddr_dl *>(block + ifasize);
    auto *mask = reinterpret_cast<struct sockaddr_dl *>(block + ifasize + socksize);
    static const uint8_t zeros[255] = {};
    sockaddr_dl_init(sdl, socksize, ifp->if_index, ifp->if_type, ifp->if_xname, namelen, zeros, addrlen);
    mask->sdl_family = AF_LINK;
    // The mask ends after the name, and its bytes before the name stay zero apart from length and
    // family. masked_equal thus compares only names and ignores the index, type and link address
    // bytes.
    mask->sdl_len = sockaddr_dl_measure(namelen, 0);
    std::memset(mask->sdl_data, 0xff, namelen);
    ifa->ifa_addr = reinterpret_cast<struct sockaddr *>(sdl);
    ifa->ifa_netmask = reinterpret_cast<struct sockaddr *>(mask);
    ifa->ifa_rtrequest = link_rtrequest;
    ifa->ifa_ifp = const_cast<struct ifnet *>(ifp);
    if (sdlp != nullptr)
        *sdlp = sdl;
    return ifa;
}

// Each reference is counted before its pointer is stored. Earlier pointers are overwritten without
// a release, so the previous record's references must already have been dropped.
void if_sadl_setrefs(struct ifnet *ifp, struct ifaddr *ifa)
{
    ifaref(ifa);
    ifnet_addrs[ifp->if_index] = ifa;
    ifaref(ifa);
    ifp->if_lladdr = ifa;
    ifp->if_sadl = reinterpret_cast<struct sockaddr_dl *>(ifa->ifa_addr);
}

void if_alloc_sadl(struct ifnet *ifp)
{
    if (ifp->if_lladdr != nullptr || ifnet_addrs[ifp->if_index] != nullptr)
        if_free_sadl(ifp);
    struct ifaddr *ifa = if_dl_create(ifp, nullptr);
    ifa_insert(ifp, ifa);
    if_sadl_setrefs(ifp, ifa);
}

void if_set_sadl(struct ifnet *ifp, const void *lla, uint8_t len)
{
    // The length is set first because if_dl_create sizes the new record from it. lla must not
    // point into the current link address, whose record may be freed before the copy.
    ifp->if_addrlen = len;
    if_alloc_sadl(ifp);
    if (len > 0)
        std::memcpy(LLADDR(ifp->if_sadl), lla, len);
}

void if_free_sadl(struct ifnet *ifp)
{
    struct ifaddr *ifa = ifnet_addrs[ifp->if_index];
    if (ifa == nullptr)
        return;
    // This runs before any reference is dropped, so rtinit works on a live record. For a record
    // with only its three initial references, ifa_remove then takes the count to 2 and
    // deactivate_sadl to 0; a route still holding one keeps the memory.
    rtinit(ifa, 2, 0);
    // The active record may have been replaced by another on the list (SIOCALIFADDR): both go.
    if (ifa->ifa_list.tqe_prev != nullptr)
        ifa_remove(ifp, ifa);
    deactivate_sadl(ifp);
}

const uint8_t *if_lladdr_bytes(const struct ifnet *ifp)
{
    return ifp->if_sadl != nullptr ? CLLADDR(ifp->if_sadl) : nullptr;
}

struct ifaddr *ifa_ifwithaddr(const struct sockaddr *addr, const struct ifnet *limit)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (!searched(ifp, limit))
            continue;
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (!same_family(ifa, addr))
                continue;
            if (sockaddr_cmp(addr, ifa->ifa_addr) == 0)
                return ifa;
            // The broadcast address shares its field with the point-to-point destination, so the
            // flag decides whether it may be read as a broadcast address.
            if (!(ifp->if_flags & IFF_BROADCAST) || ifa->ifa_broadaddr == nullptr)
                continue;
            if (ifa->ifa_broadaddr->sa_len != 0 && sockaddr_cmp(ifa->ifa_broadaddr, addr) == 0)
                return ifa;
            if (limit != nullptr && is_inet_allones(addr))
                return ifa;
        }
    }
    return nullptr;
}

struct ifaddr *ifa_ifwithdstaddr(const struct sockaddr *addr, const struct ifnet *limit)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (!searched(ifp, limit) || !(ifp->if_flags & IFF_POINTOPOINT))
            continue;
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp)
            if (same_family(ifa, addr) && ifa->ifa_dstaddr != nullptr && sockaddr_cmp(addr, ifa->ifa_dstaddr) == 0)
                return ifa;
    }
    return nullptr;
}

struct ifaddr *ifa_ifwithnet(const struct sockaddr *addr, const struct ifnet *limit)
{
    // The length check makes sure the index field lies inside the address. An index that names no
    // searchable interface falls through to the mask search.
    if (addr->sa_family == AF_LINK && addr->sa_len >= SDL_DATA_OFF) {
        auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(addr);
        struct ifnet *ifp = if_byindex(sdl->sdl_index);
        // The index names the interface, which must be one the search may look at.
        if (ifp != nullptr && searched(ifp, limit))
            return ifnet_addrs[sdl->sdl_index];
    }
    struct ifaddr *best = nullptr;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (!searched(ifp, limit))
            continue;
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (!same_family(ifa, addr) || ifa->ifa_netmask == nullptr)
                continue;
            if (!masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask))
                continue;
            if (best == nullptr || mask_refines(ifa->ifa_netmask, best->ifa_netmask))
                best = ifa;
        }
    }
    return best;
}

// Tries the narrowest meaning first: an interface's own or broadcast address, then the far end of
// a point-to-point link, then a network containing the address.
struct ifaddr *ifa_ifwithladdr(const struct sockaddr *addr, const struct ifnet *limit)
{
    struct ifaddr *ifa = ifa_ifwithaddr(addr, limit);
    if (ifa == nullptr)
        ifa = ifa_ifwithdstaddr(addr, limit);
    if (ifa == nullptr)
        ifa = ifa_ifwithnet(addr, limit);
    return ifa;
}

struct ifaddr *ifa_ifwithaf(int af)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (!if_is_active(ifp))
            continue;
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp)
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == af)
                return ifa;
    }
    return nullptr;
}

// The first match in list order wins, without comparing masks as ifa_ifwithnet does. An address
// without a netmask matches only if its own address or its destination equals addr.
struct ifaddr *ifaof_ifpforaddr(const struct sockaddr *addr, struct ifnet *ifp)
{
    if (ifp == nullptr || !if_is_active(ifp) || addr->sa_family >= AF_MAX)
        return nullptr;
    struct ifaddr *fallback = nullptr;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (!same_family(ifa, addr))
            continue;
        if (ifa->ifa_netmask == nullptr) {
            if (sockaddr_cmp(addr, ifa->ifa_addr) == 0 ||
                (ifa->ifa_dstaddr != nullptr && sockaddr_cmp(addr, ifa->ifa_dstaddr) == 0))
                return ifa;
        } else if (masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask)) {
            return ifa;
        }
        // Overwritten on each pass, so when nothing matches the last address of the family is
        // returned, and null only if the interface has none.
        fallback = ifa;
    }
    return fallback;
}

void link_rtrequest(int cmd, struct rtentry *rt, const struct rt_addrinfo *info)
{
    if (cmd != 1 || rt == nullptr)
        return;
    struct ifaddr *cur = rt_get_ifa(rt);
    const struct sockaddr *key = rt_getkey(rt);
    if (cur == nullptr || cur->ifa_ifp == nullptr || key == nullptr)
        return;
    struct ifaddr *ifa = ifaof_ifpforaddr(key, cur->ifa_ifp);
    if (ifa == nullptr)
        return;
    // The old address loses the route's reference here, so cur must not be used afterwards.
    rt_replace_ifa(rt, ifa);
    // The new address's own hook gets the same command. A link-level key can select a link address
    // again, whose hook is this function, and calling it would recurse without end.
    if (ifa->ifa_rtrequest != nullptr && ifa->ifa_rtrequest != link_rtrequest)
        ifa->ifa_rtrequest(cmd, rt, info);
}

}  // extern "C"
