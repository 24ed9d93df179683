// The prefix list: prefixes that addresses were made from (the address ioctls and, later,
// router advertisements), each with the interface route that makes it on-link. No default
// router list is kept here yet: a host that learns no routers has every prefix on-link.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_dl.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/route/rtsock.h"

extern "C" {
struct nd_prefix *nd_prefix_head;
int nd6_defifindex;
struct ifnet *nd6_defifp;
}

namespace {

uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

bool same_prefix(const struct nd_prefix *a, const struct nd_prefix *b)
{
    return a->ndpr_plen == b->ndpr_plen &&
           in6_are_prefix_equal(&a->ndpr_prefix.sin6_addr, &b->ndpr_prefix.sin6_addr, a->ndpr_plen);
}

void rtmsg(int cmd, struct rtentry *rt)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    if (rt->rt_ifp != nullptr && rt->rt_ifp->if_lladdr != nullptr)
        info.rti_info[RTAX_IFP] = rt->rt_ifp->if_lladdr->ifa_addr;
    if (rt->rt_ifa != nullptr)
        info.rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
    rt_missmsg(cmd, &info, rt->rt_flags, 0);
}

struct sockaddr_in6 mask_sa(const struct nd_prefix *pr)
{
    struct sockaddr_in6 m;
    sockaddr_in6_init(&m, &pr->ndpr_mask);
    return m;
}

int init_prefix_ltimes(struct nd_prefix *pr)
{
    if (pr->ndpr_pltime > pr->ndpr_vltime) {
        nd6log(LOG_INFO, "in6_init_prefix_ltimes: preferred lifetime(%d) is greater than valid lifetime(%d)\n",
               static_cast<int>(pr->ndpr_pltime), static_cast<int>(pr->ndpr_vltime));
        return EINVAL;
    }
    pr->ndpr_expire = in6_lifetime_expiry(pr->ndpr_vltime, nullptr);
    pr->ndpr_preferred = in6_lifetime_expiry(pr->ndpr_pltime, nullptr);
    return 0;
}

}  // namespace

extern "C" {

struct nd_prefix *nd6_prefix_lookup(const struct nd_prefixctl *key)
{
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
        if (pr->ndpr_ifp == key->ndpr_ifp && pr->ndpr_plen == key->ndpr_plen &&
            in6_are_prefix_equal(&key->ndpr_prefix.sin6_addr, &pr->ndpr_prefix.sin6_addr, key->ndpr_plen))
            return pr;
    return nullptr;
}

int nd6_prelist_add(const struct nd_prefixctl *req, void *, struct nd_prefix **newp)
{
    auto *pr = static_cast<struct nd_prefix *>(malloc_bsd(sizeof(struct nd_prefix), M_IP6NDP, M_NOWAIT | M_ZERO));
    if (pr == nullptr)
        return ENOMEM;
    pr->ndpr_ifp = req->ndpr_ifp;
    pr->ndpr_prefix = req->ndpr_prefix;
    pr->ndpr_plen = req->ndpr_plen;
    pr->ndpr_vltime = req->ndpr_vltime;
    pr->ndpr_pltime = req->ndpr_pltime;
    pr->ndpr_raf = req->ndpr_raf;
    if (int error = init_prefix_ltimes(pr)) {
        free_bsd(pr, M_IP6NDP);
        return error;
    }
    pr->ndpr_lastupdate = now();
    if (newp != nullptr)
        *newp = pr;
    in6_prefixlen2mask(&pr->ndpr_mask, pr->ndpr_plen);
    for (int i = 0; i < 16; i++)
        pr->ndpr_prefix.sin6_addr.s6_addr[i] &= pr->ndpr_mask.s6_addr[i];
    pr->ndpr_next = nd_prefix_head;
    if (nd_prefix_head != nullptr)
        nd_prefix_head->ndpr_prevp = &pr->ndpr_next;
    nd_prefix_head = pr;
    pr->ndpr_prevp = &nd_prefix_head;
    if (pr->ndpr_raf & ND6_PRAF_ONLINK) {
        int error = nd6_prefix_onlink(pr);
        if (error != 0)
            nd6log(LOG_ERR, "nd6_prelist_add: failed to make the prefix %s/%d on-link on %s (errno=%d)\n",
                   ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, error);
    }
    return 0;
}

void prelist_remove(struct nd_prefix *pr)
{
    pr->ndpr_vltime = 0;
    pr->ndpr_pltime = 0;
    if (pr->ndpr_stateflags & NDPRF_ONLINK) {
        int error = nd6_prefix_offlink(pr);
        if (error != 0)
            nd6log(LOG_ERR, "prelist_remove: failed to make %s/%d offlink on %s, errno=%d\n",
                   ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, error);
    }
    if (pr->ndpr_refcnt > 0)
        return;
    *pr->ndpr_prevp = pr->ndpr_next;
    if (pr->ndpr_next != nullptr)
        pr->ndpr_next->ndpr_prevp = pr->ndpr_prevp;
    free_bsd(pr, M_IP6NDP);
    pfxlist_onlink_check();
}

int nd6_prefix_onlink(struct nd_prefix *pr)
{
    struct ifnet *ifp = pr->ndpr_ifp;
    if (pr->ndpr_stateflags & NDPRF_ONLINK) {
        nd6log(LOG_ERR, "nd6_prefix_onlink: %s/%d is already on-link\n", ip6_sprintf(&pr->ndpr_prefix.sin6_addr),
               pr->ndpr_plen);
        return EEXIST;
    }
    for (struct nd_prefix *o = nd_prefix_head; o != nullptr; o = o->ndpr_next)
        if (o != pr && (o->ndpr_stateflags & NDPRF_ONLINK) && same_prefix(o, pr))
            return 0;
    struct in6_ifaddr *ia = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
    if (ia == nullptr)
        ia = in6_ifaddr_first(ifp);
    if (ia == nullptr) {
        nd6log(LOG_NOTICE, "nd6_prefix_onlink: failed to find any ifaddr to add route for a prefix(%s/%d) on %s\n",
               ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, ifp->if_xname);
        return 0;
    }
    struct sockaddr_in6 mask = mask_sa(pr);
    int flags = ia->ia_ifa.ifa_flags | RTF_UP;
    if (nd6_need_cache(ifp))
        flags |= RTF_CLONING;
    else
        flags &= ~RTF_CLONING;
    struct rtentry *rt = nullptr;
    int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr *>(&pr->ndpr_prefix), ia->ia_ifa.ifa_addr,
                          reinterpret_cast<const struct sockaddr *>(&mask), flags, &rt);
    if (error == 0) {
        if (rt != nullptr)
            rtmsg(RTM_ADD, rt);
        pr->ndpr_stateflags |= NDPRF_ONLINK;
    } else {
        nd6log(LOG_ERR,
               "nd6_prefix_onlink: failed to add route for a prefix (%s/%d) on %s, gw=%s, mask=%s, flags=%lx "
               "errno = %d\n",
               ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, ifp->if_xname, ip6_sprintf(IA6_IN6(ia)),
               ip6_sprintf(&mask.sin6_addr), static_cast<unsigned long>(flags), error);
    }
    if (rt != nullptr)
        rt->rt_refcnt--;
    return error;
}

int nd6_prefix_offlink(struct nd_prefix *pr)
{
    if (!(pr->ndpr_stateflags & NDPRF_ONLINK)) {
        nd6log(LOG_ERR, "nd6_prefix_offlink: %s/%d is already off-link\n", ip6_sprintf(&pr->ndpr_prefix.sin6_addr),
               pr->ndpr_plen);
        return EEXIST;
    }
    struct sockaddr_in6 mask = mask_sa(pr);
    struct rtentry *rt = nullptr;
    int error = rtrequest(RTM_DELETE, reinterpret_cast<const struct sockaddr *>(&pr->ndpr_prefix), nullptr,
                          reinterpret_cast<const struct sockaddr *>(&mask), 0, &rt);
    if (error == 0) {
        pr->ndpr_stateflags &= ~NDPRF_ONLINK;
        if (rt != nullptr)
            rtmsg(RTM_DELETE, rt);
        for (struct nd_prefix *o = nd_prefix_head; o != nullptr; o = o->ndpr_next) {
            if (o == pr || !same_prefix(o, pr) || (o->ndpr_stateflags & (NDPRF_ONLINK | NDPRF_DETACHED)))
                continue;
            if (int e = nd6_prefix_onlink(o))
                nd6log(LOG_ERR, "nd6_prefix_offlink: failed to recover a prefix %s/%d from %s to %s (errno = %d)\n",
                       ip6_sprintf(&o->ndpr_prefix.sin6_addr), o->ndpr_plen, pr->ndpr_ifp->if_xname,
                       o->ndpr_ifp->if_xname, e);
        }
    } else {
        nd6log(LOG_ERR, "nd6_prefix_offlink: failed to delete route: %s/%d on %s (errno = %d)\n",
               ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, error);
    }
    if (rt != nullptr && rt->rt_refcnt <= 0) {
        rt->rt_refcnt++;
        rtfree(rt);
    }
    return error;
}

// With no router list every prefix is attached: each on-link one gets its route back and each
// detached autoconfigured address is taken up again.
void pfxlist_onlink_check(void)
{
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next) {
        if (ip6_addr_is_linklocal(pr->ndpr_prefix.sin6_addr.s6_addr) || !(pr->ndpr_raf & ND6_PRAF_ONLINK))
            continue;
        pr->ndpr_stateflags &= ~NDPRF_DETACHED;
        if (!(pr->ndpr_stateflags & NDPRF_ONLINK) && pr->ndpr_vltime != 0)
            if (int e = nd6_prefix_onlink(pr))
                nd6log(LOG_ERR, "pfxlist_onlink_check: failed to make %s/%d onlink, errno=%d\n",
                       ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, e);
    }
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
        if ((ia->ia6_flags & IN6_IFF_AUTOCONF) && (ia->ia6_flags & IN6_IFF_DETACHED)) {
            ia->ia6_flags &= ~IN6_IFF_DETACHED;
            ia->ia6_flags |= IN6_IFF_TENTATIVE;
            nd6_dad_start(&ia->ia_ifa, 0);
        }
}

int nd6_defrouter_list_empty(void) { return 1; }

// Removes the host routes (redirects, neighbours) through a link-local gateway.
void rt6_flush(const struct in6_addr *gateway, struct ifnet *)
{
    if (!ip6_addr_is_linklocal(gateway->s6_addr) || rt_tables[AF_INET6] == nullptr)
        return;
    // Routes are collected first and deleted after the walk, a batch at a time, so that the
    // walk never steps on a node it freed.
    struct batch {
        const struct in6_addr *gw;
        struct rtentry *rt[32];
        int n;
    } b;
    do {
        b.gw = gateway;
        b.n = 0;
        rn_walktree(rt_tables[AF_INET6], [](struct radix_node *rn, void *arg) -> int {
            auto *bp = static_cast<struct batch *>(arg);
            auto *rt = reinterpret_cast<struct rtentry *>(rn);
            if (!(rt->rt_flags & RTF_HOST) || (rt->rt_flags & RTF_STATIC) || rt->rt_gateway == nullptr ||
                rt->rt_gateway->sa_family != AF_INET6 ||
                !in6_are_addr_equal(&csatosin6(rt->rt_gateway)->sin6_addr, bp->gw))
                return 0;
            bp->rt[bp->n++] = rt;
            return bp->n == 32 ? 1 : 0;
        }, &b);
        for (int i = 0; i < b.n; i++)
            rtrequest(RTM_DELETE, rt_key(b.rt[i]), b.rt[i]->rt_gateway, rt_mask(b.rt[i]), 0, nullptr);
    } while (b.n == 32);
}

int nd6_setdefaultiface(int ifindex)
{
    if (ifindex < 0 || ifindex >= if_indexlim || (ifindex != 0 && if_byindex(static_cast<unsigned>(ifindex)) == nullptr))
        return EINVAL;
    if (nd6_defifindex != ifindex) {
        nd6_defifindex = ifindex;
        nd6_defifp = ifindex > 0 ? if_byindex(static_cast<unsigned>(ifindex)) : nullptr;
        scope6_setdefault(nd6_defifp);
    }
    return 0;
}

}  // extern "C"
