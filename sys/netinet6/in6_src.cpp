// Route, interface, source address and hop limit for IPv6 output: the route and interface of a
// destination (the packet information's interface, the multicast interface, an explicit next
// hop and its own route, then the caller's route cache), the source address after the rules of
// RFC 3484 section 5 (the same address, scope, deprecated addresses, the outgoing interface, the
// policy table's labels, interfaces that are up, then the longest matching prefix), the policy
// table those labels come from, and the hop limit.
#include <cerrno>
#include <cstring>

#include "sys/kern/copy.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

extern "C" {
int ip6_defhlim = ND6_DEF_HLIM;
}

namespace {

constexpr int kUnusable = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED;

bool multicast(const struct in6_addr &a)
{
    return ip6_addr_is_multicast(a.s6_addr) != 0;
}

// The cache holds an up route looked up for this IPv6 address.
bool cache_holds(const struct route_cache *ro, const struct in6_addr &dst)
{
    const auto *cached = reinterpret_cast<const struct sockaddr_in6 *>(&ro->ro_dst);
    return ro->ro_rt != nullptr && (ro->ro_rt->rt_flags & RTF_UP) && cached->sin6_family == AF_INET6 &&
           in6_are_addr_equal(&cached->sin6_addr, &dst);
}

void release(struct route_cache *ro)
{
    if (ro->ro_rt != nullptr) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
}

void cache_for(struct route_cache *ro, const struct in6_addr &dst)
{
    std::memset(ro->ro_dst_space, 0, sizeof ro->ro_dst_space);
    sockaddr_in6_init(reinterpret_cast<struct sockaddr_in6 *>(&ro->ro_dst), &dst);
}

// The explicit next hop of the options: its own route, which must reach it directly.
int nexthop_route(struct ip6_pktopts *opts, struct ifnet **ifp, struct rtentry **rt)
{
    const struct sockaddr_in6 *nh = opts->ip6po_nexthop;
    if (nh->sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    struct route_cache *nro = &opts->ip6po_nextroute;
    if (nro->ro_rt != nullptr && ((nro->ro_rt->rt_flags & RTF_GATEWAY) || !cache_holds(nro, nh->sin6_addr)))
        release(nro);
    if (nro->ro_rt == nullptr) {
        cache_for(nro, nh->sin6_addr);
        rtalloc(nro, nullptr);
        if (nro->ro_rt == nullptr || (nro->ro_rt->rt_flags & RTF_GATEWAY))
            return EHOSTUNREACH;
    }
    if (!nd6_is_addr_neighbor(nh, nro->ro_rt->rt_ifp)) {
        release(nro);
        return EHOSTUNREACH;
    }
    *rt = nro->ro_rt;
    *ifp = nro->ro_rt->rt_ifp;
    return 0;
}

// The route cache's route to dst, looked up again when stale.
struct rtentry *cached_route(struct route_cache *ro, const struct in6_addr &dst, bool clone)
{
    if (ro->ro_rt != nullptr && !cache_holds(ro, dst))
        release(ro);
    if (ro->ro_rt == nullptr) {
        struct in6_addr key = dst;
        cache_for(ro, key);
        if (clone)
            rtalloc(ro, nullptr);
        else
            ro->ro_rt = rtalloc1(&ro->ro_dst, 0, nullptr);
    }
    return ro->ro_rt;
}

uint32_t pktinfo_index(const struct ip6_pktopts *opts)
{
    return opts != nullptr && opts->ip6po_pktinfo != nullptr ? opts->ip6po_pktinfo->ipi6_ifindex : 0;
}

// The route and interface of an output towards dst. With no_route_ok an interface alone is
// enough (source selection needs no route).
int selectroute(const struct sockaddr_in6 *dstsock, struct ip6_pktopts *opts, struct ip6_moptions *mopts,
                struct route_cache *ro, struct ifnet **retifp, struct rtentry **retrt, bool clone, bool no_route_ok)
{
    const struct in6_addr &dst = dstsock->sin6_addr;
    struct ifnet *ifp = nullptr;
    struct rtentry *rt = nullptr;
    int error = 0;
    uint32_t index = pktinfo_index(opts);
    bool have_nexthop = opts != nullptr && opts->ip6po_nexthop != nullptr;
    if (index != 0) {
        ifp = if_byindex(index);
        if (ifp != nullptr && (no_route_ok || retrt == nullptr || multicast(dst)))
            goto done;
    } else if (multicast(dst) && mopts != nullptr && mopts->im6o_multicast_ifp != nullptr) {
        ifp = mopts->im6o_multicast_ifp;
        goto done;
    }
    if (have_nexthop) {
        if ((error = nexthop_route(opts, &ifp, &rt)) != 0)
            goto done;
        if (!clone)
            goto done;
    }
    if (ro != nullptr) {
        struct rtentry *found = cached_route(ro, dst, clone);
        if (have_nexthop) {
            rt = found != nullptr ? found : rt;
            goto done;
        }
        if (found != nullptr && found->rt_ifp == nullptr) {
            release(ro);
            found = nullptr;
        }
        if (found == nullptr) {
            error = EHOSTUNREACH;
            goto done;
        }
        rt = found;
        ifp = found->rt_ifp;
        if (index != 0 && !(ifp->if_flags & IFF_LOOPBACK) && ifp->if_index != index) {
            error = EHOSTUNREACH;
            goto done;
        }
    }
done:
    if (ifp == nullptr && rt == nullptr)
        error = EHOSTUNREACH;
    if (error == EHOSTUNREACH)
        ip6_statinc(IP6_STAT_NOROUTE);
    *retifp = ifp;
    if (retrt != nullptr)
        *retrt = rt;
    return error;
}

// ---- Source selection ---------------------------------------------------------------------------

bool deprecated(const struct in6_ifaddr *ia)
{
    if (ia->ia6_flags & IN6_IFF_DEPRECATED)
        return true;
    uint32_t preferred = ia->ia6_lifetime.ia6t_preferred;
    return preferred != 0 && preferred <= static_cast<uint32_t>(TIME.tv_sec);
}

// The zone a scoped address has on an interface (0 for a global one); false when it has none
// there (::1 away from a loopback interface).
bool zone_on(const struct in6_addr &a, const struct ifnet *ifp, uint32_t *zone)
{
    struct in6_addr copy = a;
    *zone = 0;
    return in6_setscope(&copy, ifp, zone) == 0;
}

const struct in6_addrpolicy *policy_of(const struct in6_addr &a)
{
    struct sockaddr_in6 key;
    sockaddr_in6_init(&key, &a);
    in6_clearscope(&key.sin6_addr);
    return lookup_addrsel_policy(&key);
}

// What the comparison knows of one candidate (policy and match length found when first needed).
struct candidate {
    struct in6_ifaddr *ia = nullptr;
    int scope = 0;
    const struct in6_addrpolicy *policy = nullptr;
    int matchlen = -1;
};

const struct in6_addrpolicy *policy_of(candidate &c)
{
    if (c.policy == nullptr)
        c.policy = policy_of(*IA6_IN6(c.ia));
    return c.policy;
}

int matchlen_of(candidate &c, const struct in6_addr &dst)
{
    if (c.matchlen < 0)
        c.matchlen = in6_matchlen(IA6_IN6(c.ia), &dst);
    return c.matchlen;
}

enum class verdict {
    undecided,
    replace,
    pass
};

// The rules as RFC 3484 orders them, each deciding between the best so far and a candidate.
struct selection {
    const struct in6_addr &dst;
    const struct ifnet *ifp;
    int dst_scope;
    const struct in6_addrpolicy *dst_policy = nullptr;

    const struct in6_addrpolicy *destination_policy()
    {
        if (dst_policy == nullptr)
            dst_policy = policy_of(dst);
        return dst_policy;
    }

    // Rule 2: an address of the destination's scope, or nearest above it.
    verdict scope(const candidate &best, const candidate &c) const
    {
        if (best.scope < c.scope)
            return best.scope < dst_scope ? verdict::replace : verdict::pass;
        if (c.scope < best.scope)
            return c.scope < dst_scope ? verdict::pass : verdict::replace;
        return verdict::undecided;
    }
    // Rule 3: avoid deprecated addresses.
    static verdict not_deprecated(const candidate &best, const candidate &c)
    {
        bool b = deprecated(best.ia), n = deprecated(c.ia);
        return b == n ? verdict::undecided : b ? verdict::replace : verdict::pass;
    }
    // Rule 5: an address of the outgoing interface.
    verdict outgoing_interface(const candidate &best, const candidate &c) const
    {
        bool b = best.ia->ia_ifp == ifp, n = c.ia->ia_ifp == ifp;
        return b == n ? verdict::undecided : n ? verdict::replace : verdict::pass;
    }
    // Rule 6: the label of the destination's policy.
    verdict label(candidate &best, candidate &c)
    {
        int want = destination_policy()->label;
        if (want == -1)
            return verdict::undecided;
        bool b = policy_of(best)->label == want, n = policy_of(c)->label == want;
        return b == n ? verdict::undecided : n ? verdict::replace : verdict::pass;
    }
    // Rule 8: an interface that is up.
    static verdict interface_up(const candidate &best, const candidate &c)
    {
        bool b = (best.ia->ia_ifp->if_flags & IFF_UP) != 0, n = (c.ia->ia_ifp->if_flags & IFF_UP) != 0;
        return b == n ? verdict::undecided : n ? verdict::replace : verdict::pass;
    }
    // Then the longest prefix in common with the destination; a tie keeps the earlier.
    verdict longest_match(candidate &best, candidate &c) const
    {
        return matchlen_of(c, dst) > matchlen_of(best, dst) ? verdict::replace : verdict::pass;
    }

    verdict compare(candidate &best, candidate &c)
    {
        verdict v = scope(best, c);
        if (v == verdict::undecided)
            v = not_deprecated(best, c);
        if (v == verdict::undecided)
            v = outgoing_interface(best, c);
        if (v == verdict::undecided)
            v = label(best, c);
        if (v == verdict::undecided)
            v = interface_up(best, c);
        if (v == verdict::undecided)
            v = longest_match(best, c);
        return v;
    }
};

// A candidate the rules may consider: one whose zones agree with the outgoing interface's, and
// that is usable.
bool admissible(const struct in6_ifaddr *ia, const struct in6_addr &dst, const struct ifnet *ifp, uint32_t dst_zone)
{
    uint32_t zone, own_out, own_home;
    if (!zone_on(dst, ia->ia_ifp, &zone) || zone != dst_zone)
        return false;
    if (!zone_on(*IA6_IN6(ia), ifp, &own_out) || !zone_on(*IA6_IN6(ia), ia->ia_ifp, &own_home) || own_out != own_home)
        return false;
    if (ia->ia6_flags & kUnusable)
        return false;
    return ip6_use_deprecated || !deprecated(ia);
}

const struct in6_addr *pktinfo_source(struct in6_pktinfo *pi, struct ifnet *ifp, int *errorp)
{
    struct sockaddr_in6 src;
    sockaddr_in6_init(&src, &pi->ipi6_addr);
    if (ifp != nullptr)
        if (int error = in6_setscope(&src.sin6_addr, ifp, nullptr)) {
            *errorp = error;
            return nullptr;
        }
    struct ifaddr *ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr *>(&src), nullptr);
    if (ifa == nullptr || (ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY))) {
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    pi->ipi6_addr = src.sin6_addr;
    return IA6_IN6(ifatoia6(ifa));
}

// ---- The policy table ---------------------------------------------------------------------------

struct addrsel_policyent {
    struct addrsel_policyent *next;
    struct in6_addrpolicy pol;
};

struct addrsel_policyent *policytab;
struct in6_addrpolicy defaultaddrpolicy = {{}, {}, 0, -1, 0};

bool same_key(const struct in6_addrpolicy &a, const struct in6_addrpolicy &b)
{
    return in6_are_addr_equal(&a.addr.sin6_addr, &b.addr.sin6_addr) &&
           in6_are_addr_equal(&a.addrmask.sin6_addr, &b.addrmask.sin6_addr);
}

// The length of the key's match with the entry, or -1 when it does not match.
int policy_match(const struct in6_addrpolicy &pol, const struct in6_addr &key)
{
    int len = 0;
    for (int i = 0; i < 16; ++i) {
        uint8_t m = pol.addrmask.sin6_addr.s6_addr[i];
        if (m == 0)
            break;
        if ((key.s6_addr[i] & m) != pol.addr.sin6_addr.s6_addr[i])
            return -1;
        if (m == 0xff) {
            len += 8;
            continue;
        }
        for (uint8_t b = m; b & 0x80; b = static_cast<uint8_t>(b << 1))
            len++;
    }
    return len;
}

}  // namespace

extern "C" {

int in6_selectroute(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts, struct ip6_moptions *mopts,
                    struct route_cache *ro, struct ifnet **retifp, struct rtentry **retrt, int clone)
{
    return selectroute(dst, opts, mopts, ro, retifp, retrt, clone != 0, false);
}

const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dstsock, struct ip6_pktopts *opts,
                                     struct ip6_moptions *mopts, struct route_cache *ro, const struct in6_addr *laddr,
                                     struct ifnet **ifpp, int *errorp)
{
    *errorp = 0;
    if (ifpp != nullptr)
        *ifpp = nullptr;
    struct in6_addr dst = dstsock->sin6_addr;
    struct ifnet *ifp = nullptr;
    struct rtentry *rt = nullptr;
    int route_error = selectroute(dstsock, opts, mopts, ro, &ifp, &rt, !multicast(dst), true);
    // A packet looped back to an own address belongs to the interface owning it; a reject or
    // blackhole route keeps its own interface (output refuses or drops there, as for IPv4).
    if (route_error == 0 && rt != nullptr && !(rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE)) && rt->rt_ifa != nullptr &&
        rt->rt_ifa->ifa_ifp != nullptr)
        ifp = rt->rt_ifa->ifa_ifp;
    if (ifpp != nullptr)
        *ifpp = ifp;
    if (opts != nullptr && opts->ip6po_pktinfo != nullptr &&
        !ip6_addr_is_unspecified(opts->ip6po_pktinfo->ipi6_addr.s6_addr))
        return pktinfo_source(opts->ip6po_pktinfo, ifp, errorp);
    if (laddr != nullptr && !ip6_addr_is_unspecified(laddr->s6_addr))
        return laddr;
    if (ifp == nullptr) {
        *errorp = route_error != 0 ? route_error : EHOSTUNREACH;
        return nullptr;
    }
    uint32_t dst_zone = 0;
    if (int error = in6_setscope(&dst, ifp, &dst_zone)) {
        *errorp = error;
        return nullptr;
    }
    selection sel{dst, ifp, in6_addrscope(&dst)};
    candidate best;
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next) {
        if (ia->ia_ifp == nullptr || !admissible(ia, dst, ifp, dst_zone))
            continue;
        if (in6_are_addr_equal(IA6_IN6(ia), &dst))
            return IA6_IN6(ia);
        candidate c;
        c.ia = ia;
        c.scope = in6_addrscope(IA6_IN6(ia));
        if (best.ia == nullptr || sel.compare(best, c) == verdict::replace)
            best = c;
    }
    if (best.ia == nullptr) {
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    return IA6_IN6(best.ia);
}

int in6_selecthlim(const struct in6pcb *in6p, const struct ifnet *ifp)
{
    if (in6p != nullptr && in6p->in6p_hops >= 0)
        return in6p->in6p_hops;
    if (ifp != nullptr)
        if (const struct nd_ifinfo *nd = ND_IFINFO(ifp))
            return nd->chlim;
    return ip6_defhlim;
}

void addrsel_policy_init(void)
{
    while (struct addrsel_policyent *e = policytab) {
        policytab = e->next;
        free_bsd(e, M_IFADDR);
    }
    std::memset(&defaultaddrpolicy, 0, sizeof defaultaddrpolicy);
    defaultaddrpolicy.label = -1;
}

const struct in6_addrpolicy *lookup_addrsel_policy(const struct sockaddr_in6 *key)
{
    struct addrsel_policyent *match = nullptr;
    int matchlen = -1;
    for (struct addrsel_policyent *e = policytab; e != nullptr; e = e->next) {
        int len = policy_match(e->pol, key->sin6_addr);
        if (len > matchlen) {
            match = e;
            matchlen = len;
        }
    }
    if (match == nullptr)
        return &defaultaddrpolicy;
    match->pol.use++;
    return &match->pol;
}

int in6_src_ioctl(unsigned long cmd, void *data)
{
    auto c = static_cast<uint32_t>(cmd);
    if (c != SIOCAADDRCTL_POLICY && c != SIOCDADDRCTL_POLICY)
        return EOPNOTSUPP;
    struct in6_addrpolicy pol;
    std::memcpy(&pol, data, sizeof pol);
    if (pol.label == -1)
        return EINVAL;
    if (in6_mask2len(&pol.addrmask.sin6_addr, nullptr) < 0)
        return EINVAL;
    for (int i = 0; i < 16; ++i)
        pol.addr.sin6_addr.s6_addr[i] &= pol.addrmask.sin6_addr.s6_addr[i];
    pol.use = 0;
    struct addrsel_policyent **at = &policytab;
    for (; *at != nullptr; at = &(*at)->next)
        if (same_key((*at)->pol, pol))
            break;
    if (c == SIOCAADDRCTL_POLICY) {
        if (*at != nullptr)
            return EEXIST;
        auto *e =
            static_cast<struct addrsel_policyent *>(malloc_bsd(sizeof(struct addrsel_policyent), M_IFADDR, M_ZERO));
        if (e == nullptr)
            return ENOBUFS;
        e->pol = pol;
        *at = e;
        return 0;
    }
    if (*at == nullptr)
        return ESRCH;
    struct addrsel_policyent *gone = *at;
    *at = gone->next;
    free_bsd(gone, M_IFADDR);
    return 0;
}

int in6_src_sysctl(void *oldp, size_t *oldlenp, const void *newp, size_t)
{
    if (newp != nullptr)
        return EPERM;
    if (oldp != nullptr && oldlenp == nullptr)
        return EINVAL;
    if (oldlenp == nullptr)
        return 0;
    size_t room = oldp != nullptr ? *oldlenp : 0, needed = 0;
    auto *out = static_cast<uint8_t *>(oldp);
    int error = 0;
    for (struct addrsel_policyent *e = policytab; e != nullptr; e = e->next) {
        if (out != nullptr && needed <= room && room - needed >= sizeof e->pol) {
            if ((error = copyout(&e->pol, out + needed, sizeof e->pol)) != 0)
                break;
        }
        needed += sizeof e->pol;
    }
    *oldlenp = needed;
    if (error == 0 && out != nullptr && needed > room)
        error = ENOMEM;
    return error;
}

}  // extern "C"
