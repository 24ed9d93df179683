// The routing domain and its one raw protocol, and net.route: the table and interface dumps
// (route.rtable) and the routing statistics (route.stats).
#include <cerrno>
#include <cstring>

#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/route/rtsock.h"
#include "sys/socket/domain.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// Just the length and family bytes, so the length is 2. Every routing socket's control block
// points at this same static pair, so neither may be changed or freed on behalf of one socket.
struct sockaddr route_src = {2, AF_ROUTE, {}};
struct sockaddr route_dst = {2, AF_ROUTE, {}};

// Called with 1 on attach and -1 on detach. A socket whose protocol is not listed, 0 included,
// still counts in any_count, so announcements are built for it too.
void count_listener(int family, int delta)
{
    switch (family) {
    case AF_INET: route_cb.ip_count += delta; break;
    case AF_INET6: route_cb.ip6_count += delta; break;
    case AF_IPX: route_cb.ipx_count += delta; break;
    case AF_NS: route_cb.ns_count += delta; break;
    case AF_ISO: route_cb.iso_count += delta; break;
    default: break;
    }
    route_cb.any_count += delta;
}

// A sysctl walk: what to dump, where it goes, and a buffer messages are built in.
struct walkarg {
    int op;
    // For NET_RT_FLAGS a mask of route flags; for the interface lists an interface index, 0
    // meaning all.
    int arg;
    struct lwp *l;
    uint8_t *where;        // client buffer position, or none (size probe)
    size_t given;
    // Total length of every message the walk produced, copied or not; it never goes down during a
    // walk.
    size_t needed;
    // Bytes that really reached the client, at most given.
    size_t written;
    // Owned by the walk, grown by emit and freed by sysctl_rtable on success and failure alike.
    uint8_t *tmp;
    size_t tmplen;
    int error;
};

// Builds a message of len bytes in the walk's buffer and copies it out when it still fits.
template <typename Fill>
int emit(walkarg *w, int type, struct rt_addrinfo *info, Fill fill)
{
    size_t len = rt_msg_build(type, info, nullptr, 0);
    // Counted before the fit test, so once one message does not fit, no later one is copied either
    // and the client holds an unbroken run from the start. With 300 bytes given and messages of
    // 200, 150 and 80, needed goes 200, 350, 430 and only the first is written.
    w->needed += len;
    if (w->where == nullptr || w->needed > w->given)
        return 0;
    // The old buffer is let go only after the new one is obtained, so a failure leaves tmp valid
    // for the caller to free. Nothing is carried over, as each message is built from scratch.
    if (len > w->tmplen) {
        auto *bigger = static_cast<uint8_t *>(malloc_bsd(len, M_RTABLE, M_NOWAIT));
        if (bigger == nullptr)
            return ENOBUFS;
        if (w->tmp != nullptr)
            free_bsd(w->tmp, M_RTABLE);
        w->tmp = bigger;
        w->tmplen = len;
    }
    rt_msg_build(type, info, w->tmp, w->tmplen);
    // Must follow the build, which zeroes the header and sets the address bits in info that the
    // fill functions copy.
    fill(w->tmp);
    int error = sysctl_copyout(w->l, w->tmp, w->where, len);
    if (error != 0)
        return error;
    w->where += len;
    w->written += len;
    return 0;
}

// Called by the radix tree's walk for each entry; a nonzero result is handed back as the walk's
// error.
int sysctl_dumpentry(struct radix_node *rn, void *arg)
{
    auto *w = static_cast<walkarg *>(arg);
    auto *rt = reinterpret_cast<struct rtentry *>(rn);
    // One shared bit is enough to select a route; a mask of 0 selects none.
    if (w->op == NET_RT_FLAGS && (rt->rt_flags & w->arg) == 0)
        return 0;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_GENMASK] = rt->rt_genmask;
    struct ifnet *ifp = rt->rt_ifp;
    if (ifp != nullptr) {
        if (ifp->if_lladdr != nullptr)
            info.rti_info[RTAX_IFP] = ifp->if_lladdr->ifa_addr;
        struct ifaddr *ifa = rt->rt_ifa;
        // Runs before emit, so even a size probe can switch the route to another address.
        if (ifa != nullptr && ifa->ifa_getifa != nullptr) {
            struct ifaddr *chosen = ifa->ifa_getifa(ifa, rt_key(rt));
            if (chosen != nullptr && chosen != ifa) {
                rt_replace_ifa(rt, chosen);   // the route keeps the hook's choice
                ifa = chosen;
            }
        }
        if (ifa != nullptr) {
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            // On a point-to-point interface the broadcast slot carries the address of the far end.
            if (ifp->if_flags & IFF_POINTOPOINT)
                info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        }
    }
    return emit(w, RTM_GET, &info, [&](uint8_t *buf) {
        auto *rtm = reinterpret_cast<struct rt_msghdr *>(buf);
        rtm->rtm_flags = rt->rt_flags;
        rtm->rtm_use = static_cast<int32_t>(rt->rt_use);
        rt_getmetrics(&rt->rt_rmx, &rtm->rtm_rmx);
        rtm->rtm_index = ifp != nullptr ? ifp->if_index : 0;
        rtm->rtm_addrs = info.rti_addrs;
    });
}

// For each interface, one interface message and then one message per address. The family filters
// only the addresses: the interface message goes out even when none of them match.
int sysctl_iflist(int af, walkarg *w, int type)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (w->arg != 0 && w->arg != ifp->if_index)
            continue;
        if (ifp->if_addrlist.tqh_first == nullptr)
            continue;
        struct rt_addrinfo info;
        std::memset(&info, 0, sizeof info);
        if (ifp->if_lladdr != nullptr)
            info.rti_info[RTAX_IFP] = ifp->if_lladdr->ifa_addr;
        int error;
        if (type == NET_RT_IFLIST) {
            error = emit(w, RTM_IFINFO, &info, [&](uint8_t *buf) {
                auto *ifm = reinterpret_cast<struct if_msghdr *>(buf);
                ifm->ifm_index = ifp->if_index;
                ifm->ifm_flags = ifp->if_flags;
                struct if_data d;
                if_data_gather(&d, ifp);
                std::memcpy(ifm->ifm_data, &d, sizeof ifm->ifm_data);
                ifm->ifm_addrs = info.rti_addrs;
            });
        } else {
            error = emit(w, RTM_OIFINFO, &info, [&](uint8_t *buf) {
                auto *ifm = reinterpret_cast<struct oif_msghdr *>(buf);
                ifm->ifm_index = ifp->if_index;
                ifm->ifm_flags = ifp->if_flags;
                if_data_gather14(&ifm->ifm_data, ifp);
                ifm->ifm_addrs = info.rti_addrs;
            });
        }
        if (error != 0)
            return error;
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp) {
            // The link-level address has already gone out as RTAX_IFP in the interface message.
            if (ifa == ifp->if_lladdr || ifa->ifa_addr == nullptr)
                continue;
            if (af != 0 && af != ifa->ifa_addr->sa_family)
                continue;
            // Clears the interface message's slots and address bits, so that RTAX_IFP does not
            // turn up in the address messages.
            std::memset(&info, 0, sizeof info);
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            error = emit(w, RTM_NEWADDR, &info, [&](uint8_t *buf) {
                auto *ifam = reinterpret_cast<struct ifa_msghdr *>(buf);
                ifam->ifam_index = ifp->if_index;
                ifam->ifam_flags = ifa->ifa_flags;
                ifam->ifam_metric = ifa->ifa_metric;
                ifam->ifam_addrs = info.rti_addrs;
            });
            if (error != 0)
                return error;
        }
    }
    return 0;
}

int rtable_walk(int af, walkarg *w)
{
    switch (w->op) {
    case NET_RT_DUMP:
    case NET_RT_FLAGS:
        // Family 0 dumps every table. A family without a table matches nothing, which gives an
        // empty dump and not an error.
        for (int i = 1; i < RT_TABLES; i++) {
            if ((af != 0 && af != i) || rt_tables[i] == nullptr)
                continue;
            int error = rt_tables[i]->rnh_walktree(rt_tables[i], sysctl_dumpentry, w);
            if (error != 0)
                return error;
        }
        return 0;
    case NET_RT_OIFLIST:
    case NET_RT_IFLIST:
        return sysctl_iflist(af, w, w->op);
    default:
        return EINVAL;
    }
}

int sysctl_rtable(SYSCTLFN_ARGS)
{
    // Three numbers are expected: family, operation and argument. A lone CTL_QUERY is passed to
    // the generic query instead.
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (newp != nullptr)
        return EPERM;
    if (namelen != 3)
        return EINVAL;
    walkarg w{};
    w.op = name[1];
    w.arg = name[2];
    w.l = l;
    w.where = static_cast<uint8_t *>(oldp);
    w.given = oldp != nullptr ? *oldlenp : 0;
    int af = name[0];
    int error = rtable_walk(af, &w);
    // ENOBUFS with no buffer means the first allocation failed, so nothing has been copied and the
    // walk can restart from the beginning. A buffer of the given size is enough, since emit builds
    // only messages that fit in that room.
    if (error == ENOBUFS && w.tmp == nullptr && w.where != nullptr) {
        // Once more with a buffer of the size asked for.
        w.tmp = static_cast<uint8_t *>(malloc_bsd(w.given, M_RTABLE, M_NOWAIT));
        w.tmplen = w.tmp != nullptr ? w.given : 0;
        w.where = static_cast<uint8_t *>(oldp);
        w.needed = w.written = 0;
        error = w.tmp != nullptr ? rtable_walk(af, &w) : ENOBUFS;
    }
    if (w.tmp != nullptr)
        free_bsd(w.tmp, M_RTABLE);
    if (error != 0)
        return error;
    if (oldp != nullptr) {
        *oldlenp = w.written;
        // The client keeps the messages that did fit, with their length in oldlenp, and learns
        // from ENOMEM that there were more.
        if (w.needed > w.given)
            return ENOMEM;
    } else {
        *oldlenp = w.needed + w.needed / 10;
    }
    return 0;
}

}  // namespace

extern "C" struct domain routedomain;

extern "C" {

int route_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    if (req == PRU_ATTACH) {
        if (sotorawcb(so) != nullptr)
            return EISCONN;
        auto *rp = static_cast<struct rawcb *>(malloc_bsd(sizeof(struct rawcb), M_PCB, M_NOWAIT | M_ZERO));
        if (rp == nullptr)
            return ENOBUFS;
        if (l == nullptr) {
            free_bsd(rp, M_PCB);
            return EACCES;
        }
        // Set before raw_usrreq so that it can find the control block; on failure it is taken back
        // and freed here.
        so->so_pcb = rp;
        int error = raw_usrreq(so, req, m, nam, control, l);
        if (error != 0) {
            so->so_pcb = nullptr;
            free_bsd(rp, M_PCB);
            return error;
        }
        // Counted only after the attach succeeded, since rcb_proto is still zero until raw_usrreq
        // has run.
        count_listener(rp->rcb_proto.sp_protocol, 1);
        rp->rcb_laddr = &route_src;
        rp->rcb_faddr = &route_dst;
        soisconnected(so);
        // By default a client reads the answers to its own requests; route_output checks this
        // option.
        so->so_options |= SO_USELOOPBACK;
        return 0;
    }
    // The protocol is read before raw_usrreq carries out the detach, as the control block may be
    // gone afterwards.
    if (req == PRU_DETACH) {
        struct rawcb *rp = sotorawcb(so);
        if (rp != nullptr)
            count_listener(rp->rcb_proto.sp_protocol, -1);
    }
    return raw_usrreq(so, req, m, nam, control, l);
}

// Requests written by clients go to route_output. The domain below marks the end of this table
// with routesw + 1, which must move if an entry is added.
struct protosw routesw[] = {
    {SOCK_RAW, &routedomain, 0, PR_ATOMIC | PR_ADDR, raw_input, route_output, raw_ctlinput, nullptr, route_usrreq,
     raw_init, nullptr, nullptr, nullptr},
};

struct domain routedomain = {AF_ROUTE, "route", route_init, nullptr, nullptr, routesw, routesw + 1, nullptr, 0, 0,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
                             {nullptr}};
DOMAIN_DEFINE(routedomain);

SYSCTL_SETUP(sysctl_net_route_setup);

void sysctl_net_route_setup(struct sysctllog **log)
{
    // Filled in when the route node is created; the two nodes after it hang under it, so the order
    // of the calls matters.
    const struct sysctlnode *rnode = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, &rnode, CTLFLAG_PERMANENT, CTLTYPE_NODE, "route", "Routing-socket information",
                   nullptr, 0, nullptr, 0, CTL_NET, PF_ROUTE, CTL_EOL);
    sysctl_createv(log, 0, &rnode, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "rtable",
                   "Routing table and interface list", sysctl_rtable, 0, nullptr, 0, 0, CTL_EOL);
    sysctl_createv(log, 0, &rnode, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "Routing statistics",
                   nullptr, 0, &rtstat, sizeof(rtstat), CTL_CREATE, CTL_EOL);
}

}  // extern "C"
