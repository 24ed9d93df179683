// The settings of IPv6 and ICMPv6 with their sysctl nodes (net.inet6.ip6, net.inet6.icmp6)
// and the statistics both export.
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "sys/netif/if.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/rt_learned.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
int ip6_forwarding = 0;
int ip6_sendredirects = 1;
int ip6_maxfragpackets = 200;
int ip6_maxfrags = 200;
int ip6_accept_rtadv = 0;
int ip6_keepfaith = 0;
int ip6_log_interval = 5;
int ip6_auto_flowlabel = 1;
int ip6_gif_hlim = 30;
int ip6_rr_prune = 5;
int ip6_v6only = 1;
int ip6_anonportmin = 49152;
int ip6_anonportmax = 65535;
int ip6_lowportmin = 600;
int ip6_lowportmax = 1023;
int ip6_mcast_pmtu = 0;
}

NLIST_EXPORT(ip6stat);
NLIST_EXPORT(icmp6stat);

namespace {

int sysctl_rht0(SYSCTLFN_ARGS)
{
    int value = ip6_rht0;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &value;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr)
        return error;
    if (value < -1 || value > 1)
        return EINVAL;
    ip6_rht0 = value;
    return 0;
}

// Turning router advertisements on makes every interface that is up solicit them at once,
// as if it had just come up.
int sysctl_accept_rtadv(SYSCTLFN_ARGS)
{
    int value = ip6_accept_rtadv;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &value;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr)
        return error;
    bool was = ip6_accept_rtadv != 0;
    ip6_accept_rtadv = value;
    if (!was && value != 0) {
        struct ifnet *ifp;
        IFNET_FOREACH(ifp)
        {
            if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
                nd6_rs_start(ifp);
        }
    }
    return 0;
}

// The router and prefix lists; extra name components are refused.
int sysctl_net_inet6_icmp6_nd6(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 0)
        return EINVAL;
    return nd6_sysctl(rnode->sysctl_num, oldp, oldlenp, newp, newlen, l);
}

void int_node(struct sysctllog **log, int parent, const char *name, int num, int *var)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, name, nullptr,
                   nullptr, 0, var, 0, CTL_NET, PF_INET6, parent, num, CTL_EOL);
}

}  // namespace

extern "C" {

void sysctl_net_inet6_ip6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr,
                   0, CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ip6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, IPPROTO_IPV6, CTL_EOL);
    const int ip6 = IPPROTO_IPV6;
    int_node(log, ip6, "forwarding", 1, &ip6_forwarding);
    int_node(log, ip6, "redirect", 2, &ip6_sendredirects);
    int_node(log, ip6, "hlim", 3, &ip6_defhlim);
    int_node(log, ip6, "maxfragpackets", 9, &ip6_maxfragpackets);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "accept_rtadv",
                   nullptr, sysctl_accept_rtadv, 0, &ip6_accept_rtadv, 0, CTL_NET, PF_INET6, ip6, 12, CTL_EOL);
    int_node(log, ip6, "keepfaith", 13, &ip6_keepfaith);
    int_node(log, ip6, "log_interval", 14, &ip6_log_interval);
    int_node(log, ip6, "hdrnestlimit", 15, &ip6_hdrnestlimit);
    int_node(log, ip6, "dad_count", 16, &ip6_dad_count);
    int_node(log, ip6, "auto_flowlabel", 17, &ip6_auto_flowlabel);
    int_node(log, ip6, "defmcasthlim", 18, &ip6_defmcasthlim);
    int_node(log, ip6, "gifhlim", 19, &ip6_gif_hlim);
    int_node(log, ip6, "use_deprecated", 21, &ip6_use_deprecated);
    int_node(log, ip6, "rr_prune", 22, &ip6_rr_prune);
    int_node(log, ip6, "v6only", 24, &ip6_v6only);
    int_node(log, ip6, "use_tempaddr", CTL_CREATE, &ip6_use_tempaddr);
    int_node(log, ip6, "temppltime", CTL_CREATE, &ip6_temp_preferred_lifetime);
    int_node(log, ip6, "tempvltime", CTL_CREATE, &ip6_temp_valid_lifetime);
    int_node(log, ip6, "maxfrags", 41, &ip6_maxfrags);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", nullptr, nullptr, 0, ip6stat,
                   sizeof ip6stat, CTL_NET, PF_INET6, ip6, 6, CTL_EOL);
    int_node(log, ip6, "use_defaultzone", 39, &ip6_use_defzone);
    int_node(log, ip6, "mcast_pmtu", CTL_CREATE, &ip6_mcast_pmtu);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "rht0", nullptr,
                   sysctl_rht0, 0, &ip6_rht0, 0, CTL_NET, PF_INET6, ip6, CTL_CREATE, CTL_EOL);
    // The neighbour cache's bound of entries made on a sender's word alone.
    rt_learned_sysctl_setup(log, &nd6_bound, PF_INET6, ip6, "nd6_", "Neighbour entries");
    // What router advertisements may make the host hold.
    rt_learned_sysctl_setup(log, &nd6_rtr_bound, PF_INET6, ip6, "nd6_rtr_", "Default routers");
    rt_learned_sysctl_setup(log, &nd6_pfx_bound, PF_INET6, ip6, "nd6_pfx_", "Advertised prefixes");
    rt_learned_sysctl_setup(log, &nd6_autoaddr_bound, PF_INET6, ip6, "nd6_autoaddr_", "Autoconfigured addresses");

}

void sysctl_net_inet6_icmp6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr,
                   0, CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "icmp6", nullptr, nullptr, 0, nullptr,
                   0, CTL_NET, PF_INET6, IPPROTO_ICMPV6, CTL_EOL);
    const int icmp6 = IPPROTO_ICMPV6;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", nullptr, nullptr, 0,
                   icmp6stat, sizeof icmp6stat, CTL_NET, PF_INET6, icmp6, 1, CTL_EOL);
    int_node(log, icmp6, "rediraccept", 2, &icmp6_rediraccept);
    int_node(log, icmp6, "redirtimeout", 3, &icmp6_redirtimeout);
    int_node(log, icmp6, "nd6_prune", 6, &nd6_prune);
    int_node(log, icmp6, "nd6_delay", 8, &nd6_delay);
    int_node(log, icmp6, "nd6_umaxtries", 9, &nd6_umaxtries);
    int_node(log, icmp6, "nd6_mmaxtries", 10, &nd6_mmaxtries);
    int_node(log, icmp6, "nd6_useloopback", 11, &nd6_useloopback);
    int_node(log, icmp6, "nodeinfo", 13, &icmp6_nodeinfo);
    int_node(log, icmp6, "errppslimit", 14, &icmp6errppslim);
    int_node(log, icmp6, "nd6_maxnudhint", 15, &nd6_maxnudhint);
    int_node(log, icmp6, "mtudisc_hiwat", 16, &icmp6_mtudisc_hiwat);
    int_node(log, icmp6, "mtudisc_lowat", 17, &icmp6_mtudisc_lowat);
    int_node(log, icmp6, "nd6_debug", 18, &nd6_debug);
    for (auto [name, num] : {std::pair{"nd6_drlist", ND6_SYSCTL_DRLIST}, {"nd6_prlist", ND6_SYSCTL_PRLIST}})
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, name, nullptr,
                       sysctl_net_inet6_icmp6_nd6, 0, nullptr, 0, CTL_NET, PF_INET6, icmp6, num, CTL_EOL);
    int_node(log, icmp6, "maxqueuelen", 24, &nd6_maxqueuelen);
    // The most redirect routes a host holds at once (negative: no bound).
    int_node(log, icmp6, "redirect_maxroutes", CTL_CREATE, &icmp6_redirect_maxroutes);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet6_ip6_setup);
SYSCTL_SETUP(sysctl_net_inet6_icmp6_setup);
