// The default-router list and the prefix list of a host (RFC 4861 6.3, router preferences of
// RFC 4191): the routers heard in advertisements in order of preference, the one installed as
// the ::/0 route, the prefixes that addresses were made from (the address ioctls and router
// advertisements) with the routers that advertise them, and the interface route that makes a
// prefix on-link while some router that advertises it is reachable. What advertisements can
// make the lists hold is bounded (routers, prefixes), the refusals counted.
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
#include "sys/route/rt_learned.h"
#include "sys/route/rtsock.h"

extern "C" {
// New prefixes go to the front. ndpr_prevp holds the address of the pointer that leads to a
// record, this head for the first one, so a record can be taken out without a walk.
struct nd_prefix *nd_prefix_head;
// Kept in falling order of rtpref by router_insert. defrouter_select relies on that when it takes
// the first reachable router, so one whose preference changes has to be unlinked and inserted
// again.
struct nd_defrouter *nd_defrouter_head, *nd_defrouter_tail;
int nd6_defifindex;
struct ifnet *nd6_defifp;
int nd6_rtr_learned, nd6_rtr_maxlearned = 16;
uint64_t nd6_rtr_refused;
// A new router passes rt_learned_admit before memory is allocated and rt_learned_take once it is
// filled in; defrtrlist_del gives the place back through dr->learned. Prefixes follow the same
// pattern with nd6_pfx_bound, released in prelist_remove.
const struct rt_learned nd6_rtr_bound = {&nd6_rtr_learned, &nd6_rtr_maxlearned, &nd6_rtr_refused};
int nd6_pfx_learned, nd6_pfx_maxlearned = 32;
uint64_t nd6_pfx_refused;
const struct rt_learned nd6_pfx_bound = {&nd6_pfx_learned, &nd6_pfx_maxlearned, &nd6_pfx_refused};
}

namespace {

uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

// The interface is left out on purpose: equal prefixes on two interfaces compete for one route,
// and nd6_prefix_onlink and nd6_prefix_offlink use this test to share it.
bool same_prefix(const struct nd_prefix *a, const struct nd_prefix *b)
{
    return a->ndpr_plen == b->ndpr_plen &&
           in6_are_prefix_equal(&a->ndpr_prefix.sin6_addr, &b->ndpr_prefix.sin6_addr, a->ndpr_plen);
}

struct sockaddr_in6 mask_sa(const struct nd_prefix *pr)
{
    struct sockaddr_in6 m;
    sockaddr_in6_init(&m, &pr->ndpr_mask);
    return m;
}

// The neighbour entry of a router is past resolution (it has a link-layer address).
bool neighbour_known(const struct in6_addr *addr, struct ifnet *ifp)
{
    // The 0 asks for an existing entry, so testing a router does not create a neighbour. The
    // callers treat a true result as reachable, though it shows that an address was resolved and
    // not that the router still answers.
    struct rtentry *rt = nd6_lookup(addr, 0, ifp);
    if (rt == nullptr || rt->rt_llinfo == nullptr)
        return false;
    return static_cast<const struct llinfo_nd6 *>(rt->rt_llinfo)->ln_state > ND6_LLINFO_INCOMPLETE;
}

bool advertises_a_prefix(const struct nd_defrouter *dr)
{
    // The links between prefixes and routers are stored on the prefix side, so answering this for
    // a router means walking the lists of the prefixes until it turns up.
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
        for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next)
            if (pfr->router == dr)
                return true;
    return false;
}

void pfxrtr_del(struct nd_pfxrouter *pfr)
{
    *pfr->pfr_prevp = pfr->pfr_next;
    // The successor must take over pfr_prevp, or its own removal would later write through the
    // entry freed here.
    if (pfr->pfr_next != nullptr)
        pfr->pfr_next->pfr_prevp = pfr->pfr_prevp;
    free_bsd(pfr, M_IP6NDP);
}

// Takes the router off the list without freeing it, so that defrtrlist_update can insert it again
// at another place and defrtrlist_del can go on using it.
void router_unlink(struct nd_defrouter *dr)
{
    if (dr->dr_prev != nullptr)
        dr->dr_prev->dr_next = dr->dr_next;
    else
        nd_defrouter_head = dr->dr_next;
    if (dr->dr_next != nullptr)
        dr->dr_next->dr_prev = dr->dr_prev;
    else
        nd_defrouter_tail = dr->dr_prev;
    dr->dr_next = dr->dr_prev = nullptr;
}

// Before the first router of lower preference, else at the tail: equal ones keep their order
// of arrival.
void router_insert(struct nd_defrouter *dr)
{
    // With preferences 1, 0, 0, -1 listed, a new 0 passes the first three and stops at the -1, in
    // front of which it goes.
    struct nd_defrouter *at = nd_defrouter_head;
    while (at != nullptr && rtpref(at) >= rtpref(dr))
        at = at->dr_next;
    dr->dr_next = at;
    // When the walk ran off the end, the predecessor is the old tail. On an empty list that is
    // null too, and dr becomes both head and tail.
    dr->dr_prev = at != nullptr ? at->dr_prev : nd_defrouter_tail;
    if (dr->dr_prev != nullptr)
        dr->dr_prev->dr_next = dr;
    else
        nd_defrouter_head = dr;
    if (at != nullptr)
        at->dr_prev = dr;
    else
        nd_defrouter_tail = dr;
}

// Used for the destination and for the mask of the default route alike: a mask of zeros makes ::
// match as a /0.
struct sockaddr_in6 unspecified_sa()
{
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, &in6addr_any);
    return sa;
}

// A lifetime of 0 does not get here, since defrtrlist_update deals with it first; nd6_defrtr_timer
// reads an expiry of 0 as no expiry.
uint32_t router_expiry(uint16_t lifetime) { return now() + tireal_ti_small(lifetime); }

// A router whose lifetime ended (or that said goodbye) goes, and with it the neighbour entry
// its advertisements made if the host never used it: routers that come and go cannot fill
// the neighbour cache with entries on their word alone.
void router_ends(struct nd_defrouter *dr)
{
    // Address and interface are copied first because defrtrlist_del frees dr. The neighbour is
    // looked up after that call, which may itself have removed host routes through this router.
    struct in6_addr addr = dr->rtaddr;
    struct ifnet *ifp = dr->ifp;
    defrtrlist_del(dr);
    struct rtentry *rt = nd6_lookup(&addr, 0, ifp);
    if (rt != nullptr && rt->rt_llinfo != nullptr && static_cast<const struct llinfo_nd6 *>(rt->rt_llinfo)->ln_learned)
        nd6_free(rt, 0);
}

}  // namespace

extern "C" {

int rtpref(const struct nd_defrouter *dr)
{
    // Gives the two preference bits as a signed rank: 0x08 is 1, 0x18 is -1, and both 0x00 and
    // 0x10 are 0. Callers compare ranks directly, a higher one being preferred.
    switch (dr->flags & ND_RA_FLAG_RTPREF_MASK) {
    case 0x08: return 1;
    case 0x18: return -1;
    default: return 0;  // medium, and the reserved value taken as medium
    }
}

struct nd_defrouter *defrouter_lookup(const struct in6_addr *addr, const struct ifnet *ifp)
{
    // The interface is part of the key because a link-local address is unique just on its own
    // link: routers on two interfaces may have the same one.
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next)
        if (dr->ifp == ifp && in6_are_addr_equal(&dr->rtaddr, addr))
            return dr;
    return nullptr;
}

void nd6_rtmsg(int cmd, struct rtentry *rt)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    // The interface entries are filled in when known; the others keep the null that memset gave
    // them.
    if (rt->rt_ifp != nullptr && rt->rt_ifp->if_lladdr != nullptr)
        info.rti_info[RTAX_IFP] = rt->rt_ifp->if_lladdr->ifa_addr;
    if (rt->rt_ifa != nullptr)
        info.rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
    rt_missmsg(cmd, &info, rt->rt_flags, 0);
}

void defrouter_addreq(struct nd_defrouter *dr)
{
    struct sockaddr_in6 def = unspecified_sa(), mask = unspecified_sa(), gate;
    sockaddr_in6_init(&gate, &dr->rtaddr);
    struct rtentry *rt = nullptr;
    int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr *>(&def),
                          reinterpret_cast<const struct sockaddr *>(&gate),
                          reinterpret_cast<const struct sockaddr *>(&mask), RTF_GATEWAY, &rt);
    // RTM_ADD returns the route with a reference held for the caller. It is needed for the message
    // and then dropped, or the entry could not be freed after a later delete.
    if (rt != nullptr) {
        nd6_rtmsg(RTM_ADD, rt);
        rt->rt_refcnt--;
    }
    // Set on success alone, so that after a failed add defrouter_select still sees the router as
    // not installed and can try it again.
    if (error == 0)
        dr->installed = 1;
}

void defrouter_delreq(struct nd_defrouter *dr)
{
    struct sockaddr_in6 def = unspecified_sa(), mask = unspecified_sa(), gate;
    sockaddr_in6_init(&gate, &dr->rtaddr);
    struct rtentry *rt = nullptr;
    rtrequest(RTM_DELETE, reinterpret_cast<const struct sockaddr *>(&def),
              reinterpret_cast<const struct sockaddr *>(&gate), reinterpret_cast<const struct sockaddr *>(&mask),
              RTF_GATEWAY, &rt);
    if (rt != nullptr) {
        nd6_rtmsg(RTM_DELETE, rt);
        // The entry has left the table and now belongs to this caller. rtfree drops one reference
        // before it frees, so a count of 0 is raised to 1 first; a higher count means another
        // holder still uses it.
        if (rt->rt_refcnt <= 0) {
            rt->rt_refcnt++;
            rtfree(rt);
        }
    }
    dr->installed = 0;
}

void defrouter_reset(void)
{
    // The routers stay listed and no replacement is chosen; a later defrouter_select can install
    // one again.
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next)
        defrouter_delreq(dr);
}

// The one router installed as the default route: the first reachable one in order of
// preference, unless the installed one is reachable and the other is not preferred to it;
// with none reachable, the next one round the list each time.
void defrouter_select(void)
{
    if (ip6_forwarding || !ip6_accept_rtadv) {
        nd6log(LOG_WARNING, "defrouter_select: called unexpectedly (forwarding=%d, accept_rtadv=%d)\n",
               ip6_forwarding, ip6_accept_rtadv);
        return;
    }
    if (nd_defrouter_head == nullptr)
        return;
    struct nd_defrouter *selected = nullptr, *installed = nullptr;
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next) {
        // The list is sorted, so the first router that passes has the highest preference among the
        // reachable ones.
        if (selected == nullptr && neighbour_known(&dr->rtaddr, dr->ifp))
            selected = dr;
        if (dr->installed) {
            if (installed == nullptr)
                installed = dr;
            else
                log(LOG_ERR, "defrouter_select: more than one router is installed\n");
        }
    }
    if (selected == nullptr) {
        // With A, B and C listed and none reachable, an installed B gives way to C and the next
        // call moves from C to A. A single router selects itself again, and the route is left
        // alone.
        selected = installed != nullptr && installed->dr_next != nullptr ? installed->dr_next : nd_defrouter_head;
    } else if (installed != nullptr && neighbour_known(&installed->rtaddr, installed->ifp) &&
               rtpref(selected) <= rtpref(installed)) {
        // Keeping a working router avoids switching between equals: an installed router of rank 0
        // stays against another 0 and yields to a 1.
        selected = installed;
    }
    if (selected != installed) {
        // The old route goes first because both routers use the same ::/0 destination, and adding
        // the new one would collide with it.
        if (installed != nullptr)
            defrouter_delreq(installed);
        defrouter_addreq(selected);
    }
}

void defrtrlist_del(struct nd_defrouter *dr)
{
    bool reselect = false;
    // Host routes through this gateway, such as those from redirects, would go on sending traffic
    // to it after it left the list.
    if (!ip6_forwarding && ip6_accept_rtadv)
        rt6_flush(&dr->rtaddr, dr->ifp);
    if (dr->installed) {
        // Remembered here because defrouter_delreq clears dr->installed, while the new selection
        // has to wait until dr is off the list.
        reselect = true;
        defrouter_delreq(dr);
    }
    // Unlinked before the prefix check and the selection below, so that neither counts or picks
    // the router that is leaving. The entries that point to it from the prefixes must also be gone
    // before its memory is freed.
    router_unlink(dr);
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
        if (struct nd_pfxrouter *pfr = pfxrtr_lookup(pr, dr))
            pfxrtr_del(pfr);
    pfxlist_onlink_check();
    if (reselect)
        defrouter_select();
    rt_learned_release(&nd6_rtr_bound, &dr->learned);
    free_bsd(dr, M_IP6NDP);
}

struct nd_defrouter *defrtrlist_update(const struct nd_defrouter *heard)
{
    struct nd_defrouter *dr = defrouter_lookup(&heard->rtaddr, heard->ifp);
    if (dr != nullptr) {
        // A lifetime of 0 withdraws the router. The null result tells nd6_ra_input not to tie the
        // advertised prefixes to it.
        if (heard->rtlifetime == 0) {
            router_ends(dr);
            return nullptr;
        }
        int oldpref = rtpref(dr);
        dr->flags = heard->flags;
        dr->rtlifetime = heard->rtlifetime;
        dr->expire = router_expiry(heard->rtlifetime);
        // With the rank unchanged the place in the list still holds, so the refreshed lifetime is
        // enough and no route is touched.
        if (rtpref(dr) == oldpref)
            return dr;
        router_unlink(dr);
        router_insert(dr);
        defrouter_select();
        return dr;
    }
    if (heard->rtlifetime == 0)
        return nullptr;
    // A router already listed was refreshed above without asking the bound, so a full list turns
    // away newcomers but keeps its own routers alive.
    if (!rt_learned_admit(&nd6_rtr_bound)) {
        nd6log(LOG_INFO, "defrtrlist_update: too many routers, %s on %s ignored\n", ip6_sprintf(&heard->rtaddr),
               heard->ifp->if_xname);
        return nullptr;
    }
    dr = static_cast<struct nd_defrouter *>(malloc_bsd(sizeof *dr, M_IP6NDP, M_NOWAIT | M_ZERO));
    if (dr == nullptr)
        return nullptr;
    dr->rtaddr = heard->rtaddr;
    dr->flags = heard->flags;
    dr->rtlifetime = heard->rtlifetime;
    dr->expire = router_expiry(heard->rtlifetime);
    dr->ifp = heard->ifp;
    rt_learned_take(&nd6_rtr_bound, &dr->learned);
    router_insert(dr);
    defrouter_select();
    return dr;
}

void nd6_defrtr_timer(void)
{
    uint32_t t = now();
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr;) {
        // Read before router_ends, which frees dr.
        struct nd_defrouter *next = dr->dr_next;
        // The comparison is strict: a router that expires at 1000 is still kept at second 1000 and
        // goes at 1001.
        if (dr->expire != 0 && dr->expire < t)
            router_ends(dr);
        dr = next;
    }
}

void nd6_rtr_purge(struct ifnet *ifp)
{
    // The routers that are not installed go first, so that removing the installed one selects
    // none of the interface's others.
    for (int pass = 0; pass < 2; pass++)
        for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr;) {
            struct nd_defrouter *next = dr->dr_next;
            // The second pass takes the routers of this interface that the first one spared, which
            // are the installed ones.
            if (dr->ifp == ifp && (pass == 1 || !dr->installed))
                defrtrlist_del(dr);
            dr = next;
        }
}

struct nd_pfxrouter *pfxrtr_lookup(struct nd_prefix *pr, const struct nd_defrouter *dr)
{
    for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next)
        if (pfr->router == dr)
            return pfr;
    return nullptr;
}

// Does not look for an existing entry: prelist_update tests with pfxrtr_lookup, and
// nd6_prelist_add has a fresh prefix. Without memory the pair goes unrecorded, and a later
// advertisement tries again.
void pfxrtr_add(struct nd_prefix *pr, struct nd_defrouter *dr)
{
    auto *pfr = static_cast<struct nd_pfxrouter *>(malloc_bsd(sizeof(struct nd_pfxrouter), M_IP6NDP, M_NOWAIT | M_ZERO));
    if (pfr == nullptr)
        return;
    pfr->router = dr;
    pfr->pfr_next = pr->ndpr_advrtrs;
    // The former first entry is now reached through pfr->pfr_next, so its back pointer has to move
    // from the list head to that field.
    if (pfr->pfr_next != nullptr)
        pfr->pfr_next->pfr_prevp = &pfr->pfr_next;
    pfr->pfr_prevp = &pr->ndpr_advrtrs;
    pr->ndpr_advrtrs = pfr;
    pfxlist_onlink_check();
}

struct nd_pfxrouter *find_pfxlist_reachable_router(struct nd_prefix *pr)
{
    for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next)
        if (neighbour_known(&pfr->router->rtaddr, pfr->router->ifp))
            return pfr;
    return nullptr;
}

int in6_init_prefix_ltimes(struct nd_prefix *pr)
{
    // Refused before the expiry times are written, so a caller that restores the old durations has
    // a consistent record again.
    if (pr->ndpr_pltime > pr->ndpr_vltime) {
        nd6log(LOG_INFO, "in6_init_prefix_ltimes: preferred lifetime(%d) is greater than valid lifetime(%d)\n",
               static_cast<int>(pr->ndpr_pltime), static_cast<int>(pr->ndpr_vltime));
        return EINVAL;
    }
    pr->ndpr_expire = in6_lifetime_expiry(pr->ndpr_vltime, nullptr);
    pr->ndpr_preferred = in6_lifetime_expiry(pr->ndpr_pltime, nullptr);
    return 0;
}


struct nd_prefix *nd6_prefix_lookup(const struct nd_prefixctl *key)
{
    // Just the leading key->ndpr_plen bits are compared, so the key may carry stray bits after its
    // prefix. The same prefix on two interfaces has two records.
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
        if (pr->ndpr_ifp == key->ndpr_ifp && pr->ndpr_plen == key->ndpr_plen &&
            in6_are_prefix_equal(&key->ndpr_prefix.sin6_addr, &pr->ndpr_prefix.sin6_addr, key->ndpr_plen))
            return pr;
    return nullptr;
}

// Neither duplicates nor the bound are checked here; prelist_update does both beforehand. The
// caller also sets ndpr_learned afterwards, and a prefix without it and without a router is left
// alone by pfxlist_onlink_check.
int nd6_prelist_add(const struct nd_prefixctl *req, struct nd_defrouter *dr, struct nd_prefix **newp)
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
    if (int error = in6_init_prefix_ltimes(pr)) {
        free_bsd(pr, M_IP6NDP);
        return error;
    }
    pr->ndpr_lastupdate = now();
    if (newp != nullptr)
        *newp = pr;
    in6_prefixlen2mask(&pr->ndpr_mask, pr->ndpr_plen);
    // Bits beyond the prefix length are cleared before the record is listed, because this address
    // becomes the destination of the interface route.
    for (int i = 0; i < 16; i++)
        pr->ndpr_prefix.sin6_addr.s6_addr[i] &= pr->ndpr_mask.s6_addr[i];
    pr->ndpr_next = nd_prefix_head;
    if (nd_prefix_head != nullptr)
        nd_prefix_head->ndpr_prevp = &pr->ndpr_next;
    nd_prefix_head = pr;
    pr->ndpr_prevp = &nd_prefix_head;
    if (pr->ndpr_raf & ND6_PRAF_ONLINK) {
        // A failure to add the route is logged and the prefix is kept: pfxlist_onlink_check or the
        // next advertisement can try again.
        int error = nd6_prefix_onlink(pr);
        if (error != 0)
            nd6log(LOG_ERR, "nd6_prelist_add: failed to make the prefix %s/%d on-link on %s (errno=%d)\n",
                   ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, error);
    }
    // Comes last because pfxrtr_add runs pfxlist_onlink_check, which needs to find the prefix
    // complete and on the list.
    if (dr != nullptr)
        pfxrtr_add(pr, dr);
    return 0;
}

void prelist_remove(struct nd_prefix *pr)
{
    // The zero valid lifetime keeps pfxlist_onlink_check from giving the route back while
    // addresses still hold the record on the list.
    pr->ndpr_vltime = 0;
    pr->ndpr_pltime = 0;
    if (pr->ndpr_stateflags & NDPRF_ONLINK) {
        int error = nd6_prefix_offlink(pr);
        if (error != 0)
            nd6log(LOG_ERR, "prelist_remove: failed to make %s/%d offlink on %s, errno=%d\n",
                   ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, error);
    }
    // Addresses still point at this record through ia6_ndpr. It stays listed without its route,
    // and a call made once the count is zero completes the removal.
    if (pr->ndpr_refcnt > 0)
        return;
    *pr->ndpr_prevp = pr->ndpr_next;
    if (pr->ndpr_next != nullptr)
        pr->ndpr_next->ndpr_prevp = pr->ndpr_prevp;
    // pfxrtr_del moves ndpr_advrtrs on to the next entry through pfr_prevp, so the loop ends with
    // an empty list.
    while (pr->ndpr_advrtrs != nullptr)
        pfxrtr_del(pr->ndpr_advrtrs);
    rt_learned_release(&nd6_pfx_bound, &pr->ndpr_learned);
    free_bsd(pr, M_IP6NDP);
    // A router that advertised just this prefix now advertises none, which can change which of the
    // remaining prefixes are detached.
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
    // One route serves equal prefixes. Success is reported here without NDPRF_ONLINK, and
    // nd6_prefix_offlink passes the route on when its present holder gives it up.
    for (struct nd_prefix *o = nd_prefix_head; o != nullptr; o = o->ndpr_next)
        if (o != pr && (o->ndpr_stateflags & NDPRF_ONLINK) && same_prefix(o, pr))
            return 0;
    // The interface route needs an address of the interface as its gateway: a link-local one that
    // is ready is preferred, else the first the interface has.
    struct in6_ifaddr *ia = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
    if (ia == nullptr)
        ia = in6_ifaddr_first(ifp);
    // Having no address yet is not an error: NDPRF_ONLINK stays clear, which lets a later call try
    // again.
    if (ia == nullptr) {
        nd6log(LOG_NOTICE, "nd6_prefix_onlink: failed to find any ifaddr to add route for a prefix(%s/%d) on %s\n",
               ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, ifp->if_xname);
        return 0;
    }
    struct sockaddr_in6 mask = mask_sa(pr);
    int flags = ia->ia_ifa.ifa_flags | RTF_UP;
    // A cloning route makes a host route for each neighbour used, and the neighbour's link-layer
    // entry hangs on it. An interface that needs no neighbour cache goes without.
    if (nd6_need_cache(ifp))
        flags |= RTF_CLONING;
    else
        flags &= ~RTF_CLONING;
    struct rtentry *rt = nullptr;
    int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr *>(&pr->ndpr_prefix), ia->ia_ifa.ifa_addr,
                          reinterpret_cast<const struct sockaddr *>(&mask), flags, &rt);
    if (error == 0) {
        if (rt != nullptr)
            nd6_rtmsg(RTM_ADD, rt);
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
        // Cleared before the loop, because nd6_prefix_onlink adds no route for o while it still
        // sees an equal prefix marked on-link.
        pr->ndpr_stateflags &= ~NDPRF_ONLINK;
        if (rt != nullptr)
            nd6_rtmsg(RTM_DELETE, rt);
        for (struct nd_prefix *o = nd_prefix_head; o != nullptr; o = o->ndpr_next) {
            // After one equal prefix has taken over the route, nd6_prefix_onlink finds it on-link
            // and returns 0 for the rest without adding another.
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
    // Freed after the message above has read the entry; the count is raised first for the same
    // reason as in defrouter_delreq.
    if (rt != nullptr && rt->rt_refcnt <= 0) {
        rt->rt_refcnt++;
        rtfree(rt);
    }
    return error;
}

// Which prefixes are on-link: while some prefix has a reachable advertising router (or some
// router advertises no prefix at all), the prefixes without one are detached and lose their
// interface route; otherwise every prefix is attached. Autoconfigured addresses follow their
// prefixes, an address taken up again being probed anew.
void pfxlist_onlink_check(void)
{
    // A prefix configured by hand that no router advertises is the administrator's word: other
    // routers' advertisements do not take it off the link.
    auto considered = [](const struct nd_prefix *pr) {
        return !ip6_addr_is_linklocal(pr->ndpr_prefix.sin6_addr.s6_addr) && (pr->ndpr_raf & ND6_PRAF_ONLINK) &&
               (pr->ndpr_learned || pr->ndpr_advrtrs != nullptr);
    };
    bool some_reachable = false;
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr && !some_reachable; pr = pr->ndpr_next)
        some_reachable = considered(pr) && find_pfxlist_reachable_router(pr) != nullptr;
    if (!some_reachable)
        for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr && !some_reachable; dr = dr->dr_next)
            some_reachable = !advertises_a_prefix(dr);
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next) {
        if (!considered(pr))
            continue;
        // If P has a reachable router and Q has none, Q is detached and P attached. If neither has
        // one and the listed routers each advertise some prefix, both stay attached, so that a
        // silent link does not cost the host its routes.
        if (some_reachable && find_pfxlist_reachable_router(pr) == nullptr)
            pr->ndpr_stateflags |= NDPRF_DETACHED;
        else
            pr->ndpr_stateflags &= ~NDPRF_DETACHED;
    }
    // Routes change in a second walk, once the marks are complete: nd6_prefix_offlink offers a
    // freed route to equal prefixes that are not marked detached, and a stale mark would mislead
    // it.
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next) {
        if (!considered(pr))
            continue;
        if ((pr->ndpr_stateflags & NDPRF_DETACHED) && (pr->ndpr_stateflags & NDPRF_ONLINK)) {
            if (int e = nd6_prefix_offlink(pr))
                nd6log(LOG_ERR, "pfxlist_onlink_check: failed to make %s/%d offlink, errno=%d\n",
                       ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, e);
        }
        // A prefix whose lifetime ended stays listed only for the addresses still made from it;
        // it gets no route back.
        if (!(pr->ndpr_stateflags & (NDPRF_DETACHED | NDPRF_ONLINK)) && pr->ndpr_vltime != 0) {
            if (int e = nd6_prefix_onlink(pr))
                nd6log(LOG_ERR, "pfxlist_onlink_check: failed to make %s/%d onlink, errno=%d\n",
                       ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, e);
        }
    }
    bool some_attached = false;
    // Addresses are judged by their own prefixes: one autoconfigured address with a reachable
    // router is enough to detach those whose prefix has none.
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr && !some_attached; ia = ia->ia_next)
        some_attached = (ia->ia6_flags & IN6_IFF_AUTOCONF) && ia->ia6_ndpr != nullptr &&
                        find_pfxlist_reachable_router(ia->ia6_ndpr) != nullptr;
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next) {
        if (!(ia->ia6_flags & IN6_IFF_AUTOCONF))
            continue;
        bool reattach;
        if (some_attached) {
            // An address without a prefix record cannot be judged, so it keeps its present state.
            if (ia->ia6_ndpr == nullptr)
                continue;
            reattach = find_pfxlist_reachable_router(ia->ia6_ndpr) != nullptr;
            if (!reattach) {
                ia->ia6_flags |= IN6_IFF_DETACHED;
                continue;
            }
        } else {
            // With no address attached there is no better one to prefer, so detached addresses are
            // taken up again rather than left unusable.
            reattach = true;
        }
        // Just the step out of the detached state starts a probe, so running this check often does
        // not disturb addresses in use. The address is tentative until the probe ends, since
        // another host may have taken it meanwhile.
        if (reattach && (ia->ia6_flags & IN6_IFF_DETACHED)) {
            ia->ia6_flags &= ~IN6_IFF_DETACHED;
            ia->ia6_flags |= IN6_IFF_TENTATIVE;
            nd6_dad_start(&ia->ia_ifa, 0);
        }
    }
}

int nd6_defrouter_list_empty(void) { return nd_defrouter_head == nullptr; }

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
            // Static routes are kept, as are network routes and those whose gateway is not exactly
            // this IPv6 address.
            if (!(rt->rt_flags & RTF_HOST) || (rt->rt_flags & RTF_STATIC) || rt->rt_gateway == nullptr ||
                rt->rt_gateway->sa_family != AF_INET6 ||
                !in6_are_addr_equal(&csatosin6(rt->rt_gateway)->sin6_addr, bp->gw))
                return 0;
            bp->rt[bp->n++] = rt;
            // A non-zero result stops the walk, which also keeps n within the array. With 70
            // matching routes the rounds collect 32, 32 and 6; fewer than 32 shows that the walk
            // reached the end of the table.
            return bp->n == 32 ? 1 : 0;
        }, &b);
        for (int i = 0; i < b.n; i++)
            rtrequest(RTM_DELETE, rt_key(b.rt[i]), b.rt[i]->rt_gateway, rt_mask(b.rt[i]), 0, nullptr);
    } while (b.n == 32);
}

int nd6_setdefaultiface(int ifindex)
{
    // Index 0 is accepted without a lookup and means no default interface; other values must be
    // below if_indexlim and name an existing interface.
    if (ifindex < 0 || ifindex >= if_indexlim || (ifindex != 0 && if_byindex(static_cast<unsigned>(ifindex)) == nullptr))
        return EINVAL;
    // The index, the pointer and the scope default change together, and setting the same index
    // again changes nothing.
    if (nd6_defifindex != ifindex) {
        nd6_defifindex = ifindex;
        nd6_defifp = ifindex > 0 ? if_byindex(static_cast<unsigned>(ifindex)) : nullptr;
        scope6_setdefault(nd6_defifp);
    }
    return 0;
}

}  // extern "C"
