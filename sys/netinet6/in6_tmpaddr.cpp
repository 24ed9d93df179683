// Temporary addresses (RFC 4941): beside an autoconfigured public address, one on the same
// prefix with a random interface identifier and shorter lifetimes, and its successor made
// before it stops being preferred. They count against the bound of autoconfigured addresses.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/route/rt_learned.h"

namespace {

uint32_t now()
{
    return static_cast<uint32_t>(TIME.tv_sec);
}

bool on_global_list(const struct in6_addr &a)
{
    for (const struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
        if (in6_are_addr_equal(IA6_IN6(ia), &a))
            return true;
    return false;
}

// What is left of a public lifetime (infinite: the temporary limit), at most the limit. The
// time left is read from the public address's own end time, so that the temporary address
// never outlives it.
uint32_t temporary_lifetime(uint32_t lifetime, uint32_t ends, long limit)
{
    uint32_t cap = limit > 0 ? static_cast<uint32_t>(limit) : 0;
    if (lifetime == ND6_INFINITE_LIFETIME)
        return cap;
    uint32_t t = now();
    if (ends < t)
        return 0;
    uint32_t left = ti_tireal_small(ends - t);
    return left < cap ? left : cap;
}

bool still_preferred(const struct in6_ifaddr *ia)
{
    return ia->ia6_lifetime.ia6t_pltime == ND6_INFINITE_LIFETIME || ia->ia6_lifetime.ia6t_preferred >= now();
}

}  // namespace

extern "C" {

int in6_tmpifadd(const struct in6_ifaddr *ia0, int forcegen, int dad_delay)
{
    struct ifnet *ifp = ia0->ia_ifp;
    struct in6_aliasreq ifra;
    std::memset(&ifra, 0, sizeof ifra);
    std::memcpy(ifra.ifra_name, ifp->if_xname, sizeof ifra.ifra_name);
    const struct in6_addr &mask = ia0->ia_prefixmask.sin6_addr;
    struct in6_addr a = *IA6_IN6(ia0);
    uint8_t id[8];
    for (int attempt = 0;; attempt++) {
        if (in6_get_tmpifid(ifp, id, IA6_IN6(ia0)->s6_addr + 8, attempt > 0 ? 1 : forcegen) != 0) {
            nd6log(LOG_NOTICE, "in6_tmpifadd: failed to find a good random IFID\n");
            return EINVAL;
        }
        for (int i = 0; i < 16; i++)
            a.s6_addr[i] = static_cast<uint8_t>((IA6_IN6(ia0)->s6_addr[i] & mask.s6_addr[i]) |
                                                (i >= 8 ? id[i - 8] & ~mask.s6_addr[i] : 0));
        if (!on_global_list(a))
            break;
        if (attempt == 3) {
            nd6log(LOG_NOTICE, "in6_tmpifadd: failed to find a unique random IFID\n");
            return EEXIST;
        }
    }
    sockaddr_in6_init(&ifra.ifra_addr, &a);
    sockaddr_in6_init(&ifra.ifra_prefixmask, &mask);
    const struct in6_addrlifetime &lt = ia0->ia6_lifetime;
    uint32_t vl = temporary_lifetime(lt.ia6t_vltime, lt.ia6t_expire, ip6_temp_valid_lifetime);
    uint32_t pl = temporary_lifetime(lt.ia6t_pltime, lt.ia6t_preferred,
                                     static_cast<long>(ip6_temp_preferred_lifetime) - ip6_desync_factor);
    if (pl > vl)
        pl = vl;
    if (pl <= static_cast<uint32_t>(ip6_temp_regen_advance))
        return 0;
    ifra.ifra_lifetime.ia6t_vltime = vl;
    ifra.ifra_lifetime.ia6t_pltime = pl;
    ifra.ifra_flags = IN6_IFF_AUTOCONF | IN6_IFF_TEMPORARY;
    if (!rt_learned_admit(&nd6_autoaddr_bound)) {
        nd6log(LOG_INFO, "in6_tmpifadd: too many autoconfigured addresses, %s not made\n", ip6_sprintf(&a));
        return ENOBUFS;
    }
    if (int error = in6_update_ifa(ifp, &ifra, nullptr, dad_delay ? IN6_IFAUPDATE_DADDELAY : 0))
        return error;
    struct in6_ifaddr *ia = in6ifa_ifpwithaddr(ifp, &a);
    if (ia == nullptr) {
        nd6log(LOG_ERR, "in6_tmpifadd: ifa update succeeded, but we got no ifaddr\n");
        return EINVAL;
    }
    rt_learned_take(&nd6_autoaddr_bound, &ia->ia6_learned);
    ia->ia6_ndpr = ia0->ia6_ndpr;
    if (ia->ia6_ndpr != nullptr)
        ia->ia6_ndpr->ndpr_refcnt++;
    pfxlist_onlink_check();
    return 0;
}

// A successor for a temporary address that is about to stop being preferred (or to end),
// unless another temporary address of its prefix is still preferred.
int regen_tmpaddr(const struct in6_ifaddr *ia0)
{
    const struct in6_ifaddr *base = nullptr;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ia0->ia_ifp)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const struct in6_ifaddr *it = ifatoia6(ifa);
        if (it == ia0 || !(it->ia6_flags & IN6_IFF_AUTOCONF) || it->ia6_ndpr == nullptr ||
            it->ia6_ndpr != ia0->ia6_ndpr)
            continue;
        if (!still_preferred(it))
            continue;
        if (it->ia6_flags & IN6_IFF_TEMPORARY)
            return -1;
        base = it;
    }
    if (base == nullptr)
        return -1;
    if (int e = in6_tmpifadd(base, 0, 0)) {
        log(LOG_NOTICE, "regen_tmpaddr: failed to create a new tmp addr, errno=%d\n", e);
        return -1;
    }
    return 0;
}

}  // extern "C"
