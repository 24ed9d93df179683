// A client's request on a routing socket: the message is parsed with every address bounded by
// its family's length, authorised, carried out on the table, and answered to every listener
// (the sender included when it asked for its own messages). The answer is built afresh, so a
// report longer than the request (RTM_GET names more addresses than it asks with) goes out
// whole.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/rtsock.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/socket.h"

namespace {

const struct sockaddr route_src = {2, AF_ROUTE, {}};
const struct sockaddr route_dst = {2, AF_ROUTE, {}};

// The addresses of a request, each inside the message and within its family's length.
int parse_addrs(const uint8_t *cp, const uint8_t *end, int type, struct rt_addrinfo *info)
{
    int taken = 0;
    int last = -1;
    for (int i = 0; i < RTAX_MAX && cp < end; i++) {
        if ((info->rti_addrs & (1 << i)) == 0)
            continue;
        auto *sa = reinterpret_cast<const struct sockaddr *>(cp);
        size_t avail = static_cast<size_t>(end - cp);
        if (avail < 2 && sa->sa_len != 0)
            return EINVAL;
        size_t space = rt_sa_space(sa->sa_len);
        if (space > avail) {
            // Only a trailing netmask may end right after its own length.
            if (!(i == RTAX_NETMASK && sa->sa_len == avail))
                return EINVAL;
            space = avail;
        }
        // A client names a scoped IPv6 address with its zone as a scope ID; the table keeps the
        // zone inside the address (the message is the stack's own copy).
        if (i != RTAX_NETMASK && i != RTAX_GENMASK && space >= sizeof(struct sockaddr_in6))
            if (int error = sa6_from_client(const_cast<struct sockaddr *>(sa)))
                return error;
        info->rti_info[i] = sa;
        taken |= 1 << i;
        last = i;
        cp += space;
    }
    (void)last;
    int extra = info->rti_addrs & ~taken;
    if (type == RTM_GET)
        extra &= ~(RTA_IFP | RTA_IFA);
    if (extra != 0 || cp != end)
        return EINVAL;
    return 0;
}

// Each address's length bound: the destination's family for the masks, the own family else.
int check_lengths(struct rt_addrinfo *info)
{
    const struct sockaddr *dst = info->rti_info[RTAX_DST];
    if (dst == nullptr || dst->sa_len < 2 || dst->sa_family > AF_MPLS)
        return EINVAL;
    const struct sockaddr *gw = info->rti_info[RTAX_GATEWAY];
    if (gw != nullptr && (gw->sa_len < 2 || gw->sa_family > AF_MPLS))
        return EINVAL;
    for (int i = 0; i < RTAX_MAX; i++) {
        const struct sockaddr *sa = info->rti_info[i];
        if (sa == nullptr)
            continue;
        bool mask = i == RTAX_NETMASK || i == RTAX_GENMASK;
        int limit = rt_sa_maxlen(mask ? dst->sa_family : sa->sa_family);
        if (sa->sa_len > limit)
            return EINVAL;
        if (!mask && i != RTAX_DST && sa->sa_len != 0 && sa->sa_len < 2)
            return EINVAL;
    }
    return 0;
}

// The route's addresses and figures into a report of it.
size_t report_route(struct rt_msghdr **rtmp, size_t *room, struct rtentry *rt, struct rt_addrinfo *info, int asked)
{
    std::memset(info->rti_info, 0, sizeof info->rti_info);
    info->rti_info[RTAX_DST] = rt_key(rt);
    info->rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info->rti_info[RTAX_NETMASK] = rt_mask(rt);
    info->rti_info[RTAX_GENMASK] = rt->rt_genmask;
    struct ifnet *ifp = rt->rt_ifp;
    if ((asked & (RTA_IFP | RTA_IFA)) && ifp != nullptr) {
        if (ifp->if_lladdr != nullptr)
            info->rti_info[RTAX_IFP] = ifp->if_lladdr->ifa_addr;
        struct ifaddr *ifa = rt->rt_ifa;
        if (ifa != nullptr && ifa->ifa_getifa != nullptr) {
            struct ifaddr *chosen = ifa->ifa_getifa(ifa, rt_key(rt));
            if (chosen != nullptr)
                ifa = chosen;
        }
        if (ifa != nullptr) {
            info->rti_info[RTAX_IFA] = ifa->ifa_addr;
            if (ifp->if_flags & IFF_POINTOPOINT)
                info->rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        }
    }
    struct rt_msghdr *rtm = *rtmp;
    size_t len = rt_msg_build(rtm->rtm_type, info, nullptr, 0);
    if (len > *room) {
        auto *bigger = static_cast<struct rt_msghdr *>(malloc_bsd(len, M_RTABLE, M_NOWAIT | M_ZERO));
        if (bigger == nullptr)
            return 0;
        std::memcpy(bigger, rtm, sizeof *rtm);
        free_bsd(rtm, M_RTABLE);
        *rtmp = rtm = bigger;
        *room = len;
    }
    struct rt_msghdr saved = *rtm;
    rt_msg_build(rtm->rtm_type, info, rtm, *room);
    rtm->rtm_index = ifp != nullptr ? ifp->if_index : 0;
    rtm->rtm_pid = saved.rtm_pid;
    rtm->rtm_seq = saved.rtm_seq;
    rtm->rtm_inits = saved.rtm_inits;
    rtm->rtm_flags = rt->rt_flags;
    rtm->rtm_use = static_cast<int32_t>(rt->rt_use);
    rt_getmetrics(&rt->rt_rmx, &rtm->rtm_rmx);
    rtm->rtm_addrs = info->rti_addrs;
    return len;
}

// The entry of a key's chain with exactly the given netmask (canonical), or none.
struct rtentry *exact_entry(struct radix_head *rnh, const struct sockaddr *dst, const struct sockaddr *netmask)
{
    const char *mask = nullptr;
    if (netmask != nullptr) {
        struct radix_node *m = rn_addmask(netmask, 1, rnh->rnh_treetop->rn_offset);
        if (m == nullptr)
            return nullptr;
        mask = m->rn_key;
        if (m->rn_flags & RNF_ROOT)
            mask = m->rn_key;
    }
    struct radix_node *rn = rn_search(dst, rnh->rnh_treetop);
    for (; rn != nullptr; rn = rn->rn_dupedkey)
        if ((rn->rn_flags & RNF_ROOT) == 0 && rn->rn_mask == mask)
            return reinterpret_cast<struct rtentry *>(rn);
    return nullptr;
}

int change_route(struct rtentry *rt, struct rt_addrinfo *info, struct rt_msghdr *rtm)
{
    // A change that names no interface, address or gateway (metrics alone) keeps the route's
    // interface and address: the destination would otherwise choose them, moving a route onto
    // the interface whose network holds it, or failing one that no network holds.
    bool names_interface = info->rti_info[RTAX_IFP] != nullptr || info->rti_info[RTAX_IFA] != nullptr ||
                           info->rti_info[RTAX_GATEWAY] != nullptr;
    if (names_interface) {
        if (int error = rt_getifa(info))
            return error;
    }
    const struct sockaddr *gate = info->rti_info[RTAX_GATEWAY];
    if (gate != nullptr && rt_setgate(rt, rt_key(rt), gate) != 0)
        return EDQUOT;
    struct ifaddr *ifa = info->rti_ifa;
    if (ifa != nullptr && ifa != rt->rt_ifa) {
        if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_rtrequest != nullptr)
            rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, info);
        rt_replace_ifa(rt, ifa);
        rt->rt_ifp = info->rti_ifp != nullptr ? info->rti_ifp : ifa->ifa_ifp;
    }
    rt_setmetrics(rtm->rtm_inits, &rtm->rtm_rmx, &rt->rt_rmx);
    if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_rtrequest != nullptr)
        rt->rt_ifa->ifa_rtrequest(RTM_ADD, rt, info);
    if (info->rti_info[RTAX_GENMASK] != nullptr)
        rt_set_genmask(rt, info->rti_info[RTAX_GENMASK]);
    return 0;
}

void set_locks(struct rtentry *rt, const struct rt_msghdr *rtm)
{
    rt->rt_rmx.rmx_locks &= ~rtm->rtm_inits;
    rt->rt_rmx.rmx_locks |= rtm->rtm_inits & rtm->rtm_rmx.rmx_locks;
}

// Carries out a parsed request; the route to report (referenced) in *report.
int act(struct rt_msghdr *rtm, struct rt_addrinfo *info, struct rtentry **report)
{
    const struct sockaddr *dst = info->rti_info[RTAX_DST];
    const struct sockaddr *netmask = info->rti_info[RTAX_NETMASK];
    struct rtentry *rt = nullptr;
    switch (rtm->rtm_type) {
    case RTM_ADD: {
        if (info->rti_info[RTAX_GATEWAY] == nullptr)
            return EINVAL;
        int error = rtrequest1(RTM_ADD, info, &rt);
        if (error == 0) {
            rt_setmetrics(rtm->rtm_inits, &rtm->rtm_rmx, &rt->rt_rmx);
            rt_set_genmask(rt, info->rti_info[RTAX_GENMASK]);
            rt->rt_refcnt--;
        }
        return error;
    }
    case RTM_DELETE: {
        int error = rtrequest1(RTM_DELETE, info, &rt);
        if (error == 0) {
            rt->rt_refcnt++;   // held until reported
            *report = rt;
        }
        return error;
    }
    case RTM_GET:
    case RTM_CHANGE:
    case RTM_LOCK: {
        struct radix_head *rnh = dst->sa_family < RT_TABLES ? rt_tables[dst->sa_family] : nullptr;
        if (rnh == nullptr)
            return EAFNOSUPPORT;
        struct radix_node *rn = rnh->rnh_lookup(dst, netmask, rnh);
        if (rn == nullptr || (rn->rn_flags & RNF_ROOT))
            return ESRCH;
        rt = reinterpret_cast<struct rtentry *>(rn);
        if (rtm->rtm_type != RTM_GET) {
            const struct sockaddr *key = rt_key(rt);
            if (key->sa_len != dst->sa_len || std::memcmp(key, dst, dst->sa_len) != 0)
                return ESRCH;
            rt = exact_entry(rnh, dst, netmask);
            if (rt == nullptr)
                return ETOOMANYREFS;
        }
        rt->rt_refcnt++;
        if (rtm->rtm_type == RTM_GET) {
            *report = rt;
            return 0;
        }
        int error = 0;
        if (rtm->rtm_type == RTM_CHANGE)
            error = change_route(rt, info, rtm);
        if (error == 0) {
            set_locks(rt, rtm);
            rt_generation_bump();
        }
        rtfree(rt);
        return error;
    }
    default:
        return EOPNOTSUPP;
    }
}

pid_t caller_pid(struct lwp *l) { return l != nullptr ? l->l_ctp.info.pid : 0; }

}  // namespace

extern "C" int route_output(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    struct socket *so = va_arg(ap, struct socket *);
    va_end(ap);
    if (m == nullptr || (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr))
        return ENOBUFS;
    if ((m->m_flags & M_PKTHDR) == 0)
        panic("route_output");
    int len = m->m_pkthdr.len;
    if (len < static_cast<int>(sizeof(struct rt_msghdr)) || len != *mtod(m, uint16_t *)) {
        m_freem(m);
        return EINVAL;
    }
    size_t room = static_cast<size_t>(len);
    auto *rtm = static_cast<struct rt_msghdr *>(malloc_bsd(room, M_RTABLE, M_NOWAIT | M_ZERO));
    if (rtm == nullptr) {
        m_freem(m);
        return ENOBUFS;
    }
    m_copydata(m, 0, len, rtm);
    m_freem(m);
    struct lwp *l = curlwp;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    int family = 0;
    struct rtentry *report = nullptr;
    int error = 0;
    if (rtm->rtm_version != RTM_VERSION) {
        error = EPROTONOSUPPORT;
    } else {
        rtm->rtm_pid = caller_pid(l);
        info.rti_addrs = rtm->rtm_addrs;
        const uint8_t *base = reinterpret_cast<const uint8_t *>(rtm);
        error = parse_addrs(base + sizeof *rtm, base + len, rtm->rtm_type, &info);
        if (error == 0)
            error = check_lengths(&info);
        if (error == 0) {
            family = info.rti_info[RTAX_DST]->sa_family;
            info.rti_flags = rtm->rtm_flags;
        }
        // The request is authorised before it may change anything of the manager's, the
        // shared mask tree included.
        if (error == 0 && kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_ROUTE, 0, rtm,
                                                  nullptr, nullptr) != 0)
            error = EACCES;
        struct radix_node *genmask = nullptr;
        if (error == 0) {
            if (const struct sockaddr *g = info.rti_info[RTAX_GENMASK]) {
                // Held while the request runs: a route that keeps it holds it on its own.
                genmask = rn_addmask(g, 0, 2);
                if (genmask == nullptr)
                    error = ENOBUFS;
                else
                    info.rti_info[RTAX_GENMASK] = reinterpret_cast<const struct sockaddr *>(genmask->rn_key);
                rn_mask_hold(genmask != nullptr ? genmask->rn_key : nullptr);
            }
        }
        if (error == 0)
            error = act(rtm, &info, &report);
        if (genmask != nullptr)
            rn_mask_release(genmask->rn_key);
    }
    if (report != nullptr) {
        int asked = rtm->rtm_addrs;
        if (report_route(&rtm, &room, report, &info, asked) == 0)
            error = ENOBUFS;
        rtfree(report);
    }
    if (error != 0)
        rtm->rtm_errno = error;
    else
        rtm->rtm_flags |= RTF_DONE;
    // The answer: to every listener of the family, the sender only when it wants its own.
    struct rawcb *rp = so != nullptr ? sotorawcb(so) : nullptr;
    bool own = so != nullptr && (so->so_options & SO_USELOOPBACK);
    if (own || route_cb.any_count > 1) {
        struct mbuf *answer = nullptr;
        if (rtm->rtm_msglen <= room) {
            answer = m_gethdr(M_DONTWAIT, MT_DATA);
            if (answer != nullptr) {
                answer->m_len = answer->m_pkthdr.len = 0;
                if (m_copyback0(&answer, 0, rtm->rtm_msglen, rtm, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0) {
                    m_freem(answer);
                    answer = nullptr;
                }
            }
        }
        if (answer == nullptr) {
            rt_msg_drops++;
        } else {
            struct sockproto proto = {AF_ROUTE, static_cast<uint16_t>(family)};
            uint16_t hidden = 0;
            if (!own && rp != nullptr) {
                hidden = rp->rcb_proto.sp_family;
                rp->rcb_proto.sp_family = 0;
            }
            raw_input1(answer, &proto, &route_src, &route_dst);
            if (!own && rp != nullptr)
                rp->rcb_proto.sp_family = hidden;
        }
    }
    free_bsd(rtm, M_RTABLE);
    return error;
}
