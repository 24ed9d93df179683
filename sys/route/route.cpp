// The routing table: lookups with cloning, requests that add, delete and resolve routes, the
// interface-address helpers, gateways, the output-time check, interface routes and redirects.
#include "sys/route/route.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/netif/if.h"
#include "sys/route/rtsock.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockaddr.h"

// Keeps one radix tree for each address family and sends changes to them through rtrequest1, which
// rtrequest, rtdeletemsg, rtinit and the redirect functions all reach. The tree's nodes sit at the
// start of each rtentry, so a leaf pointer is cast straight to its route. An entry stays allocated
// while it is in the tree (RTF_UP) or counted in rt_refcnt; deletion unlinks it, and the rtfree
// that drops the last reference returns the memory. Changes that can alter where packets go bump
// rt_generation. route_init has to run before any lookup can succeed.
struct radix_head *rt_tables[RT_TABLES];
struct rtstat rtstat;
// Routes out of the tree but not yet given up: request_delete adds one and rtfree takes it off.
int rttrash;

static struct pool rtentry_pool;
POOL_INIT(rtentry_pool, sizeof(struct rtentry), 0, 0, 0, "rtentpl", nullptr);

namespace {

// Gives null for a null address, a family outside the array and a family without a tree; callers
// must handle all three alike.
struct radix_head *table_of(const struct sockaddr *sa)
{
    if (sa == nullptr || sa->sa_family >= RT_TABLES)
        return nullptr;
    return rt_tables[sa->sa_family];
}

// The length test comes first, so memcmp stays within both addresses.
bool same_sa(const struct sockaddr *a, const struct sockaddr *b)
{
    return a->sa_len == b->sa_len && std::memcmp(a, b, a->sa_len) == 0;
}

// The key block: the key, then the gateway, each rounded to 4 bytes.
char *key_block(struct rtentry *rt) { return const_cast<char *>(rt->rt_nodes[0].rn_key); }

void rt_free_entry(struct rtentry *rt)
{
    // The masks the entry holds go when nothing else holds them.
    rn_mask_release(rt->rt_nodes[0].rn_mask);
    rt_set_genmask(rt, nullptr);
    if (rt->rt_ifa != nullptr)
        ifa_release(rt->rt_ifa);
    // The gateway lies in the same block as the key, so this one call frees both.
    if (key_block(rt) != nullptr)
        free_bsd(key_block(rt), M_RTABLE);
    pool_put(&rtentry_pool, rt);
}

void announce_add(struct rtentry *rt)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    if (rt->rt_ifp != nullptr && rt->rt_ifp->if_lladdr != nullptr)
        info.rti_info[RTAX_IFP] = rt->rt_ifp->if_lladdr->ifa_addr;
    if (rt->rt_ifa != nullptr)
        info.rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
    rt_missmsg(RTM_ADD, &info, rt->rt_flags, 0);
}

void announce_one(int type, const struct sockaddr *dst, int flags, int error)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = dst;
    rt_missmsg(type, &info, flags, error);
}

// The first route through ifp in a table (a walk's stop result).
// The routes of an interface that could not be deleted: the purge passes over them.
constexpr int PURGE_FAILURES = 16;
// The array lives in the caller's frame and holds pointers for comparison only; no references are
// taken on these routes.
struct purge_arg {
    struct ifnet *ifp;
    struct rtentry *found;
    struct rtentry *failed[PURGE_FAILURES];
    int nfailed;
};
// Returning 1 stops the walk with the route in found; 0 moves on to the next leaf.
int find_through(struct radix_node *rn, void *arg)
{
    auto *pa = static_cast<purge_arg *>(arg);
    auto *rt = reinterpret_cast<struct rtentry *>(rn);
    if (rt->rt_ifp != pa->ifp || std::find(pa->failed, pa->failed + pa->nfailed, rt) != pa->failed + pa->nfailed)
        return 0;
    pa->found = rt;
    return 1;
}

}  // namespace

extern "C" {

// Seconds become nanoseconds and then units of 2^COARSE_SHIFT nanoseconds, cut to 32 bits. Both
// directions round down, so a trip there and back can lose a second: were the shift 20, 1 second
// would give 953 units, and those would give 0 seconds.
uint32_t rt_expire_to_time(uint64_t seconds)
{
    return static_cast<uint32_t>(seconds * 1000000000ull >> COARSE_SHIFT);
}

uint32_t rt_expire_to_seconds(uint64_t time_units)
{
    return static_cast<uint32_t>((time_units << COARSE_SHIFT) / 1000000000ull);
}

uint64_t rt_time_now(void) { return static_cast<uint64_t>(TIME.tv_sec); }

// A domain without an attach function, or with a family beyond the array, leaves its slot
// untouched, and table_of then finds whatever the slot held before.
void rtable_init(void **table)
{
    for (struct domain *dom = domains; dom != nullptr; dom = dom->dom_next) {
        if (dom->dom_rtattach != nullptr && dom->dom_family < RT_TABLES)
            dom->dom_rtattach(&table[dom->dom_family], dom->dom_rtoffset);
    }
}

void route_init(void)
{
    // This goes first because rn_inithead makes no head before rn_init has set up the keys and the
    // mask tree.
    rn_init();
    rtable_init(reinterpret_cast<void **>(rt_tables));
}

// Returns the best match with one reference counted for the caller, or null. A nonzero report does
// two things: a miss is announced, and a match on a cloning route makes a clone for dst. With
// report 0 the cloning route itself comes back and the tree is left as it was.
struct rtentry *rtalloc1(const struct sockaddr *dst, int report, void *hint)
{
    struct radix_head *rnh = table_of(dst);
    struct radix_node *rn = rnh != nullptr ? rnh->rnh_matchaddr(dst, rnh, hint) : nullptr;
    // A match on a root leaf is no route, only the end marker of the tree.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) {
        rtstat.rts_unreach++;
        if (report)
            announce_one(RTM_MISS, dst, 0, 0);
        return nullptr;
    }
    auto *rt = reinterpret_cast<struct rtentry *>(rn);
    if (!report || (rt->rt_flags & RTF_CLONING) == 0) {
        rt->rt_refcnt++;
        return rt;
    }
    struct rtentry *newrt = rt;
    // newrt carries the parent in and the clone out. make_route has already counted the caller's
    // reference on the clone, so none is added below.
    int error = rtrequest(RTM_RESOLVE, dst, nullptr, nullptr, 0, &newrt);
    if (error != 0) {
        // Without a clone the caller still gets a usable route: the cloning parent, counted here.
        rt->rt_refcnt++;
        announce_one(RTM_MISS, dst, 0, error);
        return rt;
    }
    if (newrt->rt_flags & RTF_XRESOLVE)
        announce_one(RTM_RESOLVE, dst, newrt->rt_flags, 0);
    else
        announce_add(newrt);
    return newrt;
}

void rtalloc(struct route_cache *ro, void *hint)
{
    // A cached route is kept while it is up and has an interface. It is not compared with ro_dst,
    // so a caller that changes the destination has to drop the cached route itself.
    if (ro->ro_rt != nullptr) {
        if (ro->ro_rt->rt_ifp != nullptr && (ro->ro_rt->rt_flags & RTF_UP))
            return;
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    ro->ro_rt = rtalloc1(&ro->ro_dst, 1, hint);
}

// Gives back one reference. The memory goes only when none is left and the route is out of the
// tree; a route still up with a count of 0 simply stays there. Null panics.
void rtfree(struct rtentry *rt)
{
    if (rt == nullptr)
        panic("rtfree");
    rt->rt_refcnt--;
    if (rt->rt_refcnt > 0 || (rt->rt_flags & RTF_UP))
        return;
    // An entry still linked here would leave the tree pointing into freed memory.
    if (rt->rt_nodes[0].rn_flags & (RNF_ACTIVE | RNF_ROOT))
        panic("rtfree 2");
    rttrash--;
    // A count below zero means more releases than references, so the entry is left allocated. This
    // is why callers holding a route with a count of 0 raise it to 1 before calling rtfree.
    if (rt->rt_refcnt < 0) {
        printf("rtfree: %p not freed (neg refs)\n", static_cast<void *>(rt));
        return;
    }
    // Timers refer to the route, so they go before its memory does.
    rt_timer_remove_all(rt, 0);
    rt_free_entry(rt);
}

void rt_maskedcopy(const struct sockaddr *src, struct sockaddr *dst, const struct sockaddr *netmask)
{
    auto *s = reinterpret_cast<const uint8_t *>(src);
    auto *d = reinterpret_cast<uint8_t *>(dst);
    auto *m = reinterpret_cast<const uint8_t *>(netmask);
    int slen = s[0];
    int mlen = m[0] < slen ? m[0] : slen;
    d[0] = s[0];
    if (slen > 1)
        d[1] = s[1];
    int i = 2;
    for (; i < mlen; i++)
        d[i] = s[i] & m[i];
    for (; i < slen; i++)
        d[i] = 0;
}

// Stores the gateway behind the key and looks up the route to it. A new block is made only when
// the rounded gateway does not fit the present one: going from 16 bytes to 20 allocates, from 16
// to 8 reuses. Returns 1 without memory, before anything in the route has changed.
int rt_setgate(struct rtentry *rt, const struct sockaddr *dst, const struct sockaddr *gate)
{
    size_t dlen = rt_sa_space(dst->sa_len);
    size_t glen = rt_sa_space(gate->sa_len);
    if (rt->rt_gateway == nullptr || glen > rt_sa_space(rt->rt_gateway->sa_len)) {
        auto *block = static_cast<char *>(malloc_bsd(dlen + glen, M_RTABLE, M_NOWAIT | M_ZERO));
        if (block == nullptr)
            return 1;
        // dst can be the route's own key, as in redirect_apply, so it is copied before the old
        // block is freed.
        std::memcpy(block, dst, dst->sa_len);
        char *old = key_block(rt);
        rt->rt_nodes[0].rn_key = block;
        rt->rt_gateway = reinterpret_cast<struct sockaddr *>(block + dlen);
        if (old != nullptr)
            free_bsd(old, M_RTABLE);
    }
    // Clears the longer of the old and new gateways, so that no tail of a longer old one remains.
    // In a fresh block the old length reads as 0 and the new one decides.
    std::memset(rt->rt_gateway, 0, rt_sa_space(rt->rt_gateway->sa_len > gate->sa_len ? rt->rt_gateway->sa_len
                                                                                      : gate->sa_len));
    std::memcpy(rt->rt_gateway, gate, gate->sa_len);
    // The cached route led to the former gateway; the pointer is cleared before its reference is
    // given back.
    if (rt->rt_gwroute != nullptr) {
        struct rtentry *gw = rt->rt_gwroute;
        rt->rt_gwroute = nullptr;
        rtfree(gw);
    }
    rt_generation_bump();
    if (rt->rt_flags & RTF_GATEWAY) {
        // The reference from this lookup stays with rt_gwroute. The result may be null, and
        // rt_check then tries again at output time.
        rt->rt_gwroute = rtalloc1(gate, 1, nullptr);
        // A route through a gateway with a smaller MTU takes that MTU unless it is locked.
        struct rtentry *gw = rt->rt_gwroute;
        // With 9000 on this route and 1500 on the gateway's, it becomes 1500. An MTU of 0 here is
        // left at 0.
        if (gw != nullptr && (rt->rt_rmx.rmx_locks & RTV_MTU) == 0 && rt->rt_rmx.rmx_mtu != 0 &&
            rt->rt_rmx.rmx_mtu > gw->rt_rmx.rmx_mtu)
            __atomic_store_n(&rt->rt_rmx.rmx_mtu, gw->rt_rmx.rmx_mtu, __ATOMIC_RELAXED);
    }
    return 0;
}

// Finds an interface address for a route, from the closest fit to the loosest: a point-to-point
// peer or, for a direct route, the gateway as a local address; then an attached network holding
// the gateway; last, the address used by the present route to dst. Null when none fits.
struct ifaddr *ifa_ifwithroute(int flags, const struct sockaddr *dst, const struct sockaddr *gateway)
{
    struct ifaddr *ifa = nullptr;
    if ((flags & RTF_GATEWAY) == 0) {
        if (flags & RTF_HOST)
            ifa = ifa_ifwithdstaddr(dst, nullptr);
        if (ifa == nullptr)
            ifa = ifa_ifwithaddr(gateway, nullptr);
    } else {
        ifa = ifa_ifwithdstaddr(gateway, nullptr);
    }
    if (ifa == nullptr)
        ifa = ifa_ifwithnet(gateway, nullptr);
    if (ifa == nullptr) {
        struct rtentry *rt = rtalloc1(dst, 0, nullptr);
        if (rt == nullptr)
            return nullptr;
        // Only the address is wanted, so the lookup's reference is dropped at once; the route was
        // just found in the tree and stays there.
        rt->rt_refcnt--;
        ifa = rt->rt_ifa;
        if (ifa == nullptr)
            return nullptr;
    }
    // An address of another family is swapped for one on the same interface that suits dst; if
    // there is none, the first find stands.
    if (ifa->ifa_addr->sa_family != dst->sa_family) {
        struct ifaddr *better = ifaof_ifpforaddr(dst, ifa->ifa_ifp);
        if (better != nullptr)
            ifa = better;
    }
    return ifa;
}

// Completes rti_ifp and rti_ifa for an add. Values the caller has already set are kept, and
// explicit interface and address entries are tried before anything is derived from the gateway or
// destination. Returns ENETUNREACH when no address is found.
int rt_getifa(struct rt_addrinfo *info)
{
    const struct sockaddr *dst = info->rti_info[RTAX_DST];
    const struct sockaddr *gateway = info->rti_info[RTAX_GATEWAY];
    const struct sockaddr *ifaaddr = info->rti_info[RTAX_IFA];
    const struct sockaddr *ifpaddr = info->rti_info[RTAX_IFP];
    if (info->rti_ifp == nullptr && ifpaddr != nullptr && ifpaddr->sa_family == AF_LINK) {
        struct ifaddr *ifa = ifa_ifwithnet(ifpaddr, nullptr);
        if (ifa != nullptr)
            info->rti_ifp = ifa->ifa_ifp;
    }
    if (info->rti_ifa == nullptr && ifaaddr != nullptr)
        info->rti_ifa = ifa_ifwithaddr(ifaaddr, nullptr);
    if (info->rti_ifa == nullptr) {
        // The address to match is the given interface address, else the gateway, else the
        // destination. A known interface limits the choice to its own addresses; otherwise the
        // search goes through ifa_ifwithroute.
        const struct sockaddr *sa = ifaaddr != nullptr ? ifaaddr : gateway != nullptr ? gateway : dst;
        if (sa != nullptr && info->rti_ifp != nullptr)
            info->rti_ifa = ifaof_ifpforaddr(sa, info->rti_ifp);
        else if (dst != nullptr && gateway != nullptr)
            info->rti_ifa = ifa_ifwithroute(info->rti_flags, dst, gateway);
        else if (sa != nullptr)
            info->rti_ifa = ifa_ifwithroute(info->rti_flags, sa, sa);
    }
    struct ifaddr *ifa = info->rti_ifa;
    if (ifa == nullptr)
        return ENETUNREACH;
    // The address may substitute another for this destination, so an interface still missing is
    // taken from the substitute below.
    if (ifa->ifa_getifa != nullptr)
        info->rti_ifa = ifa = ifa->ifa_getifa(ifa, dst);
    if (info->rti_ifp == nullptr)
        info->rti_ifp = ifa->ifa_ifp;
    return 0;
}

int rtflushclone1(struct radix_node *rn, void *parent)
{
    auto *rt = reinterpret_cast<struct rtentry *>(rn);
    // This deletes the very leaf the walk is visiting. Clones are made without RTF_CLONING, so the
    // deletion takes no further leaves along.
    if ((rt->rt_flags & RTF_CLONED) && rt->rt_parent == parent)
        rtdeletemsg(rt);
    return 0;
}

void rtflushclone(struct radix_head *table, struct rtentry *parent)
{
    if (table != nullptr)
        table->rnh_walktree(table, rtflushclone1, parent);
}

namespace {

// Unlinks a route and cuts its ties. With ret the caller gets the entry without a reference and
// must free it when its count is 0, as rtdeletemsg and rtinit do; this differs from make_route,
// which counts one. Without ret an unreferenced entry is freed here.
int request_delete(struct radix_head *rnh, struct rt_addrinfo *info, const struct sockaddr *dst,
                   const struct sockaddr *netmask, struct rtentry **ret)
{
    uint8_t masked[SOCK_MAXADDRLEN + 1];
    if (netmask != nullptr) {
        rt_maskedcopy(dst, reinterpret_cast<struct sockaddr *>(masked), netmask);
        dst = reinterpret_cast<struct sockaddr *>(masked);
    }
    struct radix_node *rn = rnh->rnh_lookup(dst, netmask, rnh);
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT))
        return ESRCH;
    auto *found = reinterpret_cast<struct rtentry *>(rn);
    // Only the route being deleted loses its clones (a best match of another key does not).
    if ((found->rt_flags & RTF_CLONING) && same_sa(rt_key(found), dst))
        rtflushclone(rnh, found);
    // Flushing the clones first lets each give back the reference it holds on this route.
    rn = rnh->rnh_deladdr(dst, netmask, rnh);
    if (rn == nullptr)
        return ESRCH;
    if (rn->rn_flags & (RNF_ACTIVE | RNF_ROOT))
        panic("rtrequest delete");
    auto *rt = reinterpret_cast<struct rtentry *>(rn);
    if (rt->rt_gwroute != nullptr) {
        struct rtentry *gw = rt->rt_gwroute;
        rt->rt_gwroute = nullptr;
        rtfree(gw);
    }
    // Gives back the reference make_route took on the parent when it made this clone.
    if (rt->rt_parent != nullptr) {
        rt->rt_parent->rt_refcnt--;
        rt->rt_parent = nullptr;
    }
    // Holders of cached pointers notice the cleared flag in rtalloc and rt_check and look up
    // again; it also lets rtfree release the entry.
    rt->rt_flags &= ~RTF_UP;
    if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_rtrequest != nullptr)
        rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, info);
    rttrash++;
    if (ret != nullptr) {
        *ret = rt;
    } else if (rt->rt_refcnt <= 0) {
        // Raised to 1 so that rtfree brings it to 0 and frees, instead of to -1, which would keep
        // the entry.
        rt->rt_refcnt++;
        rtfree(rt);
    }
    return 0;
}

// The cloned route with exactly this key and mask, if one is in the tree.
struct rtentry *clone_in_the_way(struct radix_head *rnh, const struct sockaddr *key, const struct sockaddr *netmask)
{
    const char *mask = nullptr;
    if (netmask != nullptr) {
        // Searches without adding, so the probe leaves no mask behind. The canonical pointer found
        // here allows the plain pointer comparison with rn_mask below.
        struct radix_node *m = rn_addmask(netmask, 1, rnh->rnh_treetop->rn_offset);
        if (m == nullptr)
            return nullptr;   // a mask no route has
        mask = m->rn_key;
    }
    struct radix_node *old = rnh->rnh_lookup(key, netmask, rnh);
    auto *ort = reinterpret_cast<struct rtentry *>(old);
    if (old == nullptr || (old->rn_flags & RNF_ROOT) || (ort->rt_flags & RTF_CLONED) == 0)
        return nullptr;
    // The lookup may return a different key or mask; only an exact collision may be removed for
    // the new route.
    if (!same_sa(rt_key(ort), key) || old->rn_mask != mask)
        return nullptr;
    return ort;
}

// Builds an entry and puts it in the tree, for RTM_ADD with no parent and for RTM_RESOLVE with the
// cloning route as parent. Key and gateway come first, then the address, then the insertion; the
// parent's reference and the address's hook wait until the insertion has succeeded. A route
// returned through ret is counted for the caller.
int make_route(int req, struct radix_head *rnh, struct rt_addrinfo *info, struct ifaddr *ifa, int flags,
               const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask,
               struct rtentry *parent, struct rtentry **ret)
{
    auto *rt = static_cast<struct rtentry *>(pool_get(&rtentry_pool, 0));
    if (rt == nullptr)
        return ENOBUFS;
    std::memset(rt, 0, sizeof(*rt));
    rt->rt_flags = RTF_UP | flags;
    if (parent != nullptr)
        rt->rt_rmx = parent->rt_rmx;
    if (rt_setgate(rt, dst, gateway) != 0) {
        // The entry holds no address, mask or key block yet, so returning it to the pool is
        // enough.
        pool_put(&rtentry_pool, rt);
        return ENOBUFS;
    }
    // rt_setgate copied dst unmasked; the key is masked in place, and this must happen before the
    // tree sees it.
    auto *key = reinterpret_cast<struct sockaddr *>(key_block(rt));
    if (netmask != nullptr)
        rt_maskedcopy(dst, key, netmask);
    // The entry's own reference on the address, which rt_free_entry gives back.
    ifaref(ifa);
    rt->rt_ifa = ifa;
    rt->rt_ifa_seqno = ifa->ifa_seqno != nullptr ? *ifa->ifa_seqno : 0;
    rt->rt_ifp = ifa->ifa_ifp;
    // The tree links the two nodes inside the entry, so the entry must not move or be freed while
    // it is in the tree.
    struct radix_node *rn = rnh->rnh_addaddr(key, netmask, rnh, rt->rt_nodes);
    if (rn == nullptr) {
        // A clone in the way gives its place to the new route.
        struct rtentry *ort = clone_in_the_way(rnh, key, netmask);
        if (ort != nullptr) {
            rtdeletemsg(ort);
            rn = rnh->rnh_addaddr(key, netmask, rnh, rt->rt_nodes);
        }
    }
    if (rn == nullptr) {
        // The entry is marked up but never got into the tree, so rtfree would not free it. The
        // gateway's route is released by hand because rt_free_entry does not touch it.
        if (rt->rt_gwroute != nullptr)
            rtfree(rt->rt_gwroute);
        rt_free_entry(rt);
        return EEXIST;
    }
    if (parent != nullptr) {
        rt->rt_parent = parent;
        // Keeps the parent's memory while a clone points to it; taken only now, so the failure
        // path above has nothing to undo.
        parent->rt_refcnt++;
    }
    if (ifa->ifa_rtrequest != nullptr)
        ifa->ifa_rtrequest(req, rt, info);
    if (ret != nullptr) {
        *ret = rt;
        rt->rt_refcnt++;
    }
    return 0;
}

}  // namespace

// Carries out one request. A family without a table gives ESRCH, and a request other than delete,
// resolve or add returns 0 and does nothing. Successful adds and deletes bump the generation.
int rtrequest1(int req, struct rt_addrinfo *info, struct rtentry **ret)
{
    const struct sockaddr *dst = info->rti_info[RTAX_DST];
    struct radix_head *rnh = table_of(dst);
    if (rnh == nullptr)
        return ESRCH;
    int flags = info->rti_flags;
    // A host route has no mask, so one passed along with RTF_HOST is ignored.
    const struct sockaddr *netmask = (flags & RTF_HOST) ? nullptr : info->rti_info[RTAX_NETMASK];
    const struct sockaddr *gateway = info->rti_info[RTAX_GATEWAY];
    switch (req) {
    case RTM_DELETE: {
        int error = request_delete(rnh, info, dst, netmask, ret);
        if (error == 0)
            rt_generation_bump();
        return error;
    }
    case RTM_RESOLVE: {
        // For this request ret is input as well as output: it names the cloning route and is
        // overwritten with the clone.
        if (ret == nullptr || *ret == nullptr)
            return EINVAL;
        struct rtentry *parent = *ret;
        if ((parent->rt_flags & RTF_CLONING) == 0)
            return EINVAL;
        // Without RTF_CLONING, a later lookup that finds the clone returns it instead of cloning
        // again.
        flags = (parent->rt_flags & ~(RTF_CLONING | RTF_STATIC)) | RTF_CLONED;
        // The parent's genmask decides how wide the clone is; with none, it covers the single host
        // dst.
        netmask = parent->rt_genmask;
        if (netmask == nullptr)
            flags |= RTF_HOST;
        return make_route(req, rnh, info, parent->rt_ifa, flags, dst, parent->rt_gateway, netmask, parent, ret);
    }
    case RTM_ADD: {
        if (gateway == nullptr)
            return EINVAL;
        // rtinit and redirect_add name the address themselves and skip this search.
        if (info->rti_ifa == nullptr) {
            int error = rt_getifa(info);
            if (error != 0)
                return error;
        }
        // A new route may take destinations from the routes that held them. (A clone made
        // by a lookup only details its parent, so RTM_RESOLVE changes nothing that was sent.)
        int error = make_route(req, rnh, info, info->rti_ifa, flags, dst, gateway, netmask, nullptr, ret);
        if (error == 0)
            rt_generation_bump();
        return error;
    }
    default:
        return 0;
    }
}

int rtrequest(int req, const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask,
              int flags, struct rtentry **ret)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_flags = flags;
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    return rtrequest1(req, &info, ret);
}

// Deletes a route by its key and mask and announces the outcome, failed deletions included. The
// caller needs a reference of its own if it wants to use rt afterwards.
int rtdeletemsg(struct rtentry *rt)
{
    // A route already out of the tree has nothing left to delete: its key and mask may by now
    // name a newer route (a timer of a route that is still held runs after its deletion).
    if ((rt->rt_flags & RTF_UP) == 0)
        return ESRCH;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    // Taken before the deletion, so the message still shows the route as up.
    info.rti_flags = rt->rt_flags;
    // The announcement reads the route's own addresses: hold it until it went out.
    rt->rt_refcnt++;
    struct rtentry *gone = nullptr;
    int error = rtrequest1(RTM_DELETE, &info, &gone);
    rt_missmsg(RTM_DELETE, &info, info.rti_flags, error);
    // The deletion goes by key and mask and can return an entry other than rt. It comes without a
    // reference, so an unused one is freed here.
    if (error == 0 && gone != nullptr && gone != rt && gone->rt_refcnt <= 0) {
        gone->rt_refcnt++;
        rtfree(gone);
    }
    // Drops the hold taken above; after a successful delete with no other holder, this frees rt.
    rtfree(rt);
    return error;
}

// Chooses the route to send through: *rtp gets the gateway's route for an indirect one, *rt0p the
// route to the destination. On error neither is written. With noctxt set nothing is looked up or
// replaced, and a stale route gives EHOSTUNREACH. A null route passes through with 0.
int rt_check(struct rtentry **rtp, struct rtentry **rt0p, const struct sockaddr *dst, int noctxt)
{
    struct rtentry *rt0 = *rt0p;
    struct rtentry *rt = rt0;
    if (rt != nullptr && (rt->rt_flags & RTF_UP) == 0) {
        if (noctxt)
            return EHOSTUNREACH;
        rt = rtalloc1(dst, 1, nullptr);
        if (rt == nullptr)
            return EHOSTUNREACH;
        // The replacement is handed back uncounted, so the caller borrows it from the tree.
        rt->rt_refcnt--;
        rt0 = rt;
    }
    if (rt != nullptr && (rt->rt_flags & RTF_GATEWAY) && dst->sa_family != AF_NS) {
        struct rtentry *gw = rt->rt_gwroute;
        // A missing or deleted gateway route is looked up afresh, and its reference stays in
        // rt_gwroute for later packets.
        if (gw == nullptr || (gw->rt_flags & RTF_UP) == 0) {
            if (noctxt)
                return EHOSTUNREACH;
            if (gw != nullptr) {
                rt->rt_gwroute = nullptr;
                rtfree(gw);
            }
            gw = rt->rt_gwroute = rtalloc1(rt->rt_gateway, 1, nullptr);
            if (gw == nullptr)
                return EHOSTUNREACH;
        }
        // A gateway has to be reached directly; if its own route needs another gateway, the cached
        // route is dropped and the packet refused.
        if (gw->rt_flags & RTF_GATEWAY) {
            rt->rt_gwroute = nullptr;
            rtfree(gw);
            return EHOSTUNREACH;
        }
        rt = gw;
    }
    // An expiry of 0 rejects without end; otherwise rejection lasts until that second: with 100 it
    // refuses at 99 and passes at 100. The error is EHOSTDOWN when the destination's own route
    // rejects and EHOSTUNREACH when its gateway's does.
    if (rt != nullptr && (rt->rt_flags & RTF_REJECT) &&
        (rt->rt_rmx.rmx_expire == 0 || rt_time_now() < rt->rt_rmx.rmx_expire))
        return rt == rt0 ? EHOSTDOWN : EHOSTUNREACH;
    *rtp = rt;
    *rt0p = rt0;
    return 0;
}

// Adds or deletes the route that belongs to an interface address: to the peer with RTF_HOST, else
// to the attached network. A missing peer or own address gives EINVAL.
int rtinit(struct ifaddr *ifa, int cmd, int flags)
{
    const struct sockaddr *dst = (flags & RTF_HOST) ? ifa->ifa_dstaddr : ifa->ifa_addr;
    if (dst == nullptr)
        return EINVAL;
    uint8_t masked[SOCK_MAXADDRLEN + 1];
    if (cmd == RTM_DELETE) {
        // Masked as the stored key is, or the comparison with rt_key below would fail.
        if ((flags & RTF_HOST) == 0 && ifa->ifa_netmask != nullptr) {
            rt_maskedcopy(dst, reinterpret_cast<struct sockaddr *>(masked), ifa->ifa_netmask);
            dst = reinterpret_cast<struct sockaddr *>(masked);
        }
        struct rtentry *rt = rtalloc1(dst, 0, nullptr);
        if (rt != nullptr) {
            rt->rt_refcnt--;
            // With two addresses on one network the route belongs to one of them, and removing the
            // other must not take it away.
            if (rt->rt_ifa != ifa && same_sa(rt_key(rt), dst))
                return (flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
        }
    }
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_ifa = ifa;
    info.rti_flags = flags | ifa->ifa_flags;
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = ifa->ifa_addr;
    info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
    struct rtentry *nrt = nullptr;
    int error = rtrequest1(cmd, &info, &nrt);
    if (cmd == RTM_DELETE && error == 0 && nrt != nullptr) {
        // The message reads the route, so it goes out before the entry can be freed.
        rt_newaddrmsg(cmd, ifa, error, nrt);
        if (nrt->rt_refcnt <= 0) {
            nrt->rt_refcnt++;
            rtfree(nrt);
        }
    }
    if (cmd == RTM_ADD && error == 0 && nrt != nullptr) {
        // The tree keeps the route, so the reference make_route counted for ret is not needed.
        nrt->rt_refcnt--;
        // make_route set rt_ifa to ifa, so a difference means it changed during the request. The
        // old address hears of the removal while the route still names it, and the new one hears
        // of the addition after the swap.
        if (nrt->rt_ifa != ifa) {
            printf("rtinit: wrong ifa (%p) was (%p)\n", static_cast<void *>(ifa), static_cast<void *>(nrt->rt_ifa));
            if (nrt->rt_ifa->ifa_rtrequest != nullptr)
                nrt->rt_ifa->ifa_rtrequest(RTM_DELETE, nrt, nullptr);
            rt_replace_ifa(nrt, ifa);
            nrt->rt_ifp = ifa->ifa_ifp;
            if (ifa->ifa_rtrequest != nullptr)
                ifa->ifa_rtrequest(RTM_ADD, nrt, nullptr);
        }
        rt_newaddrmsg(cmd, ifa, error, nrt);
    }
    return error;
}

namespace {

// On success *rt holds a counted route, and *flags takes over the route's flags, which rtredirect
// then announces.
int redirect_add(const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask,
                 int *flags, struct ifaddr *ifa, struct rtentry **rt)
{
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    info.rti_ifa = ifa;
    *flags |= RTF_GATEWAY | RTF_DYNAMIC;
    info.rti_flags = *flags;
    *rt = nullptr;
    int error = rtrequest1(RTM_ADD, &info, rt);
    if (error == 0) {
        *flags = (*rt)->rt_flags;
        rtstat.rts_dynamic++;
    }
    return error;
}

// Decides whether a redirect is believed and how it is applied: a new dynamic route, or a new
// gateway in the existing one. *rtp is set before the checks, so that rtredirect releases the
// looked-up route on any error.
int redirect_apply(const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask,
                   int *flags, const struct sockaddr *src, struct rtentry **rtp)
{
    // The new gateway must lie on an attached network.
    struct ifaddr *ifa = ifa_ifwithnet(gateway, nullptr);
    if (ifa == nullptr)
        return ENETUNREACH;
    struct rtentry *rt = rtalloc1(dst, 0, nullptr);
    *rtp = rt;
    // Unless RTF_DONE is set, the redirect must come from the gateway now in use, and the new
    // gateway must belong to the same interface address.
    if ((*flags & RTF_DONE) == 0 && rt != nullptr && (!same_sa(src, rt->rt_gateway) || rt->rt_ifa != ifa))
        return EINVAL;
    // One of this host's own addresses as gateway would send the packets back to itself.
    if (ifa_ifwithaddr(gateway, nullptr) != nullptr)
        return EHOSTUNREACH;
    // redirect_add overwrites *rtp, so the reference from the lookup is given back before it runs.
    if (rt == nullptr || (rt_mask(rt) != nullptr && rt_mask(rt)->sa_len < 2)) {
        // No route, or only a wildcard: a dynamic route of its own.
        if (rt != nullptr)
            rtfree(rt);
        return redirect_add(dst, gateway, netmask, flags, ifa, rtp);
    }
    if ((rt->rt_flags & RTF_GATEWAY) == 0)
        return EHOSTUNREACH;
    // A redirect for one host gets its own route, leaving the network route unchanged for its
    // other hosts.
    if ((rt->rt_flags & RTF_HOST) == 0 && (*flags & RTF_HOST)) {
        rtfree(rt);
        return redirect_add(dst, gateway, netmask, flags, ifa, rtp);
    }
    // Changes the gateway in place; rt_setgate bumps the generation itself, so none is needed
    // here.
    if (rt_setgate(rt, rt_key(rt), gateway) != 0)
        return ENOBUFS;
    rt->rt_flags |= RTF_MODIFIED;
    *flags |= RTF_MODIFIED;
    rtstat.rts_newgateway++;
    return 0;
}

}  // namespace

void rtredirect(const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask, int flags,
                const struct sockaddr *src, struct rtentry **rtp)
{
    struct rtentry *rt = nullptr;
    int error = redirect_apply(dst, gateway, netmask, &flags, src, &rt);
    // The route passes to the caller, with its reference, only on success and when asked for;
    // otherwise the reference ends here.
    if (rt != nullptr) {
        if (rtp != nullptr && error == 0)
            *rtp = rt;
        else
            rtfree(rt);
    }
    if (error != 0)
        rtstat.rts_badredirect++;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    info.rti_info[RTAX_AUTHOR] = src;
    // Failed redirects are announced too, with their error.
    rt_missmsg(RTM_REDIRECT, &info, flags, error);
}

int rtioctl(unsigned long, void *, struct lwp *) { return EOPNOTSUPP; }

void if_rt_purge(struct ifnet *ifp)
{
    // One route at a time: deleting a cloning route takes its clones with it, so a walk must
    // not hold on to a next leaf across the deletion. A route that will not go is reported and
    // passed over, so that one bad entry neither keeps the walk going for ever nor leaves the
    // interface's other routes behind.
    for (int af = 1; af < RT_TABLES; af++) {
        struct radix_head *rnh = rt_tables[af];
        if (rnh == nullptr)
            continue;
        // The list of failures starts empty for each table.
        purge_arg pa{ifp, nullptr, {}, 0};
        for (;;) {
            pa.found = nullptr;
            // Each walk starts again from the beginning and stops at the first route not yet on
            // the failure list; when it finds none, the table is done.
            rnh->rnh_walktree(rnh, find_through, &pa);
            if (pa.found == nullptr)
                break;
            if (int error = rtdeletemsg(pa.found)) {
                log(LOG_WARNING, "%s: warning: unable to delete rtentry @ %p, error = %d\n", ifp->if_xname,
                    static_cast<void *>(pa.found), error);
                // The list holds 16 entries, so a seventeenth failure ends the work on this table.
                if (pa.nfailed == PURGE_FAILURES)
                    break;
                pa.failed[pa.nfailed++] = pa.found;
            }
        }
    }
}

const struct sockaddr *rt_getkey(const struct rtentry *rt) { return rt_key(rt); }
struct ifaddr *rt_get_ifa(const struct rtentry *rt) { return rt->rt_ifa; }

void rt_replace_ifa(struct rtentry *rt, struct ifaddr *ifa)
{
    // The new reference is taken first, so replacing an address by itself cannot release it in
    // between.
    ifaref(ifa);
    struct ifaddr *old = rt->rt_ifa;
    rt->rt_ifa = ifa;
    rt->rt_ifa_seqno = ifa->ifa_seqno != nullptr ? *ifa->ifa_seqno : 0;
    if (old != nullptr)
        ifa_release(old);
}

void rt_set_genmask(struct rtentry *rt, const struct sockaddr *genmask)
{
    const auto *mask = reinterpret_cast<const char *>(genmask);
    // Hold before release, so setting the same mask again does not free it. The route stores the
    // pointer and no copy, so this hold keeps the mask alive. Both calls can be given null, as
    // when rt_free_entry clears the mask.
    rn_mask_hold(mask);
    rn_mask_release(reinterpret_cast<const char *>(rt->rt_genmask));
    rt->rt_genmask = genmask;
}

void rt_set_mtu(struct rtentry *rt, uint64_t mtu)
{
    // Receive threads read it as they fast-forward (sys/netinet/ip_flow.cpp).
    __atomic_store_n(&rt->rt_rmx.rmx_mtu, static_cast<uint32_t>(mtu), __ATOMIC_RELAXED);
    // Comes after the store: a reader that loads the new generation with acquire order also sees
    // the new MTU.
    rt_generation_bump();
}

uint32_t rt_generation;

// The read and the store are not one atomic step, so bumps must not run at the same time. Release
// order makes changes written before the bump visible to a thread that acquires the new value.
void rt_generation_bump(void) { __atomic_store_n(&rt_generation, rt_generation + 1, __ATOMIC_RELEASE); }
uint32_t rt_get_flags(const struct rtentry *rt) { return static_cast<uint32_t>(rt->rt_flags); }

}  // extern "C"
