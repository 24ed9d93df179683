// What the control blocks ask of the layers below: the host's IPv4 addresses, route caches and
// route announcements, and multicast options.
#include <cstring>

#include "sys/netif/if.h"
#include "sys/netinet/in_pcb_internal.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/route.h"
#include "sys/route/rtsock.h"

namespace {

struct sockaddr_in *addr_of(struct in_ifaddr *ia) { return &ia->ia_addr; }

struct sockaddr *sin_sa(struct sockaddr_in *sin) { return reinterpret_cast<struct sockaddr *>(sin); }

}  // namespace

bool inpcb_have_interfaces() { return ifnet.tqh_first != nullptr; }

bool inpcb_have_addresses() { return in_ifaddr_first() != nullptr; }

// Dereferences the list head untested, so a caller must first have seen inpcb_have_addresses()
// return true.
struct in_addr inpcb_first_address() { return addr_of(in_ifaddr_first())->sin_addr; }

// Writes *out only when it returns true; otherwise the caller's value is left as it was.
bool inpcb_first_broadcast(struct in_addr *out)
{
    for (struct in_ifaddr *ia = in_ifaddr_first(); ia != nullptr; ia = in_ifaddr_next(ia))
        if (ia->ia_ifp->if_flags & IFF_BROADCAST) {
            *out = ia->ia_broadaddr.sin_addr;
            return true;
        }
    return false;
}

bool inpcb_in_address_hash(struct in_addr a) { return in_ifaddr_lookup(a) != nullptr; }

bool inpcb_is_local(struct in_addr a)
{
    if (in_ifaddr_lookup(a) != nullptr)
        return true;
    // Only a miss in the address hash gets here. The wider interface lookup also accepts broadcast
    // addresses, which the hash does not hold.
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, a.s_addr, 0);
    return ifa_ifwithaddr(sin_sa(&sin), nullptr) != nullptr;
}

struct sockaddr_in *inpcb_first_address_of(struct ifnet *ifp)
{
    struct in_ifaddr *ia = in_ifaddr_of_ifp(ifp);
    return ia != nullptr ? addr_of(ia) : nullptr;
}

struct sockaddr_in *inpcb_address_on_net(const struct sockaddr_in *dst, struct ifnet *bindif)
{
    // Works on a copy so that the port can be cleared for the lookup while the caller's dst keeps
    // its own.
    struct sockaddr_in probe = *dst;
    probe.sin_port = 0;
    if (struct ifaddr *ifa = ifa_ifwithladdr(sin_sa(&probe), bindif))
        return reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr);
    // Fallback when no network holds dst. Loopback interfaces are passed over even when bindif is
    // one, so that case ends in null.
    for (struct in_ifaddr *ia = in_ifaddr_first(); ia != nullptr; ia = in_ifaddr_next(ia)) {
        if (ia->ia_ifp->if_flags & IFF_LOOPBACK)
            continue;
        if (bindif != nullptr && ia->ia_ifp != bindif)
            continue;
        return addr_of(ia);
    }
    return nullptr;
}

// The family test guards the cast, since a route may carry another family's address or none;
// callers must handle null.
struct sockaddr_in *inpcb_route_address(struct rtentry *rt)
{
    if (rt->rt_ifa == nullptr || rt->rt_ifa->ifa_addr == nullptr || rt->rt_ifa->ifa_addr->sa_family != AF_INET)
        return nullptr;
    return reinterpret_cast<struct sockaddr_in *>(rt->rt_ifa->ifa_addr);
}

// Falls back to src when there is no hook, or when its choice is null or not IPv4. Otherwise the
// result points into the chosen interface address and is not a copy.
struct sockaddr_in *inpcb_source_hook(struct sockaddr_in *src, const struct sockaddr_in *dst)
{
    struct ifaddr *ifa = ifa_ifwithaddr(sin_sa(src), nullptr);
    if (ifa == nullptr || ifa->ifa_getifa == nullptr)
        return src;
    struct ifaddr *chosen = ifa->ifa_getifa(ifa, reinterpret_cast<const struct sockaddr *>(dst));
    if (chosen == nullptr || chosen->ifa_addr == nullptr || chosen->ifa_addr->sa_family != AF_INET)
        return src;
    return reinterpret_cast<struct sockaddr_in *>(chosen->ifa_addr);
}

bool inpcb_cache_is_for(const struct route_cache *ro, struct in_addr dst)
{
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ro->ro_dst);
    // The family test keeps a zeroed cache from matching 0.0.0.0.
    return sin->sin_family == AF_INET && in_hosteq(sin->sin_addr, dst);
}

// Rewrites only the destination key; a route already held in the cache is neither released nor
// replaced here.
void inpcb_cache_set(struct route_cache *ro, struct in_addr dst)
{
    std::memset(ro->ro_dst_space, 0, sizeof ro->ro_dst_space);
    sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&ro->ro_dst), dst.s_addr, 0);
}

void inpcb_announce_losing(struct rtentry *rt)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    rt_missmsg(RTM_LOSING, &info, rt->rt_flags, 0);
}

// Consumes the caller's reference. The delete reads its key, gateway and mask out of rt, so rtfree
// has to come last, and rt must not be used afterwards.
void inpcb_delete_route(struct rtentry *rt)
{
    rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    rtfree(rt);
}

struct ifnet *inpcb_moptions_ifp(struct ip_moptions *imo) { return imo->imo_multicast_ifp; }

void inpcb_purge_moptions(struct ip_moptions *imo, struct ifnet *ifp)
{
    if (imo->imo_multicast_ifp == ifp)
        imo->imo_multicast_ifp = nullptr;
    // Compacts the array in place; kept never passes i, so no entry is overwritten before it is
    // read. With memberships on A, B, A, C and ifp A, slots 0 and 1 become B and C and the count
    // drops to 2.
    int kept = 0;
    for (int i = 0; i < imo->imo_num_memberships; ++i) {
        struct in_multi *inm = imo->imo_membership[i];
        if (inm->inm_ifp == ifp)
            in_delmulti(inm);
        else
            imo->imo_membership[kept++] = inm;
    }
    imo->imo_num_memberships = uint16_t(kept);
}
