// Route, interface, source address and hop limit for IPv6 output: the least selection the
// stack's own messages need (a route from the table, the multicast interface from the zone or
// the options, the source from the outgoing interface's ready addresses). The address-selection
// policy of RFC 6724 builds on these.
#include <cerrno>
#include <cstring>

#include "sys/netif/if.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/route/route.h"

extern "C" {
int ip6_defhlim = ND6_DEF_HLIM;
}

namespace {

bool cache_holds(const struct route_cache *ro, const struct sockaddr_in6 *dst)
{
    const auto *cached = reinterpret_cast<const struct sockaddr_in6 *>(&ro->ro_dst);
    return ro->ro_rt != nullptr && (ro->ro_rt->rt_flags & RTF_UP) && cached->sin6_family == AF_INET6 &&
           in6_are_addr_equal(&cached->sin6_addr, &dst->sin6_addr);
}

}  // namespace

extern "C" {

int in6_selectroute(const struct sockaddr_in6 *dst, struct ip6_pktopts *, struct ip6_moptions *mopts,
                    struct route_cache *ro, struct ifnet **retifp, struct rtentry **retrt)
{
    *retifp = nullptr;
    *retrt = nullptr;
    const uint8_t *a = dst->sin6_addr.s6_addr;
    if (ip6_addr_is_multicast(a)) {
        struct ifnet *ifp = nullptr;
        if (mopts != nullptr && mopts->im6o_multicast_ifp != nullptr)
            ifp = mopts->im6o_multicast_ifp;
        else if (ip6_addr_embeds_zone(a) && ip6_addr_zone_word(a) != 0)
            ifp = if_byindex(ip6_addr_zone_word(a));
        if (ifp != nullptr) {
            *retifp = ifp;
            return 0;
        }
    }
    if (ro == nullptr)
        return EHOSTUNREACH;
    if (!cache_holds(ro, dst)) {
        if (ro->ro_rt != nullptr) {
            rtfree(ro->ro_rt);
            ro->ro_rt = nullptr;
        }
        std::memcpy(&ro->ro_dst, dst, sizeof *dst);
        rtalloc(ro, nullptr);
    }
    struct rtentry *rt = ro->ro_rt;
    if (rt == nullptr || rt->rt_ifp == nullptr)
        return EHOSTUNREACH;
    if (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE)) {
        *retifp = rt->rt_ifp;
        return (rt->rt_flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
    }
    *retifp = rt->rt_ifp;
    *retrt = rt;
    return 0;
}

const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts,
                                     struct ip6_moptions *mopts, struct route_cache *ro, const struct in6_addr *laddr,
                                     struct ifnet **ifpp, int *errorp)
{
    *errorp = 0;
    if (ifpp != nullptr)
        *ifpp = nullptr;
    if (laddr != nullptr && !ip6_addr_is_unspecified(laddr->s6_addr))
        return laddr;
    struct ifnet *ifp = nullptr;
    struct rtentry *rt = nullptr;
    if (int error = in6_selectroute(dst, opts, mopts, ro, &ifp, &rt)) {
        *errorp = error;
        return nullptr;
    }
    // A destination reached through the loopback (an own address) is served by the interface
    // the address belongs to.
    if (rt != nullptr && rt->rt_ifa != nullptr && rt->rt_ifa->ifa_ifp != nullptr)
        ifp = rt->rt_ifa->ifa_ifp;
    if (ifpp != nullptr)
        *ifpp = ifp;
    struct in6_ifaddr *ia = in6_ifawithifp(ifp, &dst->sin6_addr);
    if (ia == nullptr) {
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    return IA6_IN6(ia);
}

int in6_selecthlim(const struct ifnet *ifp)
{
    if (const struct nd_ifinfo *nd = ND_IFINFO(ifp))
        return nd->chlim;
    return ip6_defhlim;
}

}  // extern "C"
