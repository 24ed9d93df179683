// The settings of IPv6 and ICMPv6 with their sysctl nodes (net.inet6.ip6, net.inet6.icmp6)
// and the statistics both export.
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <tuple>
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

// The port-range handler of both families (it checks a bound against the others).
extern "C" int sysctl_net_inet_ip_ports(SYSCTLFN_PROTO);

namespace {

// A writable integer of either tree with the values it may take: a value outside is refused
// with EINVAL and the variable keeps its value. Switches take 0 and 1; hop limits fit their
// byte; a limit whose negative value means "no limit" takes any value.
struct int_param {
    const char *name;
    int num;  // CTL_CREATE: a number the engine picks
    int *var;
    int min, max;
    void (*changed)(int was) = nullptr;  // what a new value sets going
};

constexpr int kAny = INT_MIN, kAnyMax = INT_MAX;

// Turning router advertisements on makes every interface that is up solicit them at once,
// as if it had just come up.
void accept_rtadv_changed(int was)
{
    if (was != 0 || ip6_accept_rtadv == 0)
        return;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            nd6_rs_start(ifp);
    }
}

const int_param ip6_params[] = {
    {"forwarding", 1, &ip6_forwarding, 0, 1},
    {"redirect", 2, &ip6_sendredirects, 0, 1},
    {"hlim", 3, &ip6_defhlim, 1, 255},
    {"maxfragpackets", 9, &ip6_maxfragpackets, kAny, kAnyMax},
    {"accept_rtadv", 12, &ip6_accept_rtadv, 0, 1, accept_rtadv_changed},
    {"keepfaith", 13, &ip6_keepfaith, 0, 1},
    {"log_interval", 14, &ip6_log_interval, 0, kAnyMax},
    {"hdrnestlimit", 15, &ip6_hdrnestlimit, 0, kAnyMax},
    {"dad_count", 16, &ip6_dad_count, 0, kAnyMax},
    {"auto_flowlabel", 17, &ip6_auto_flowlabel, 0, 1},
    {"defmcasthlim", 18, &ip6_defmcasthlim, 0, 255},
    {"gifhlim", 19, &ip6_gif_hlim, 1, 255},
};
// (velto_version, 20, is the read-only version text between these.)
const int_param ip6_params2[] = {
    {"use_deprecated", 21, &ip6_use_deprecated, 0, 1},
    {"rr_prune", 22, &ip6_rr_prune, 0, kAnyMax},
    {"v6only", 24, &ip6_v6only, 0, 1},
};
// (The four port nodes, 28 to 31, check each bound against the others.)
const int_param ip6_params3[] = {
    {"use_tempaddr", CTL_CREATE, &ip6_use_tempaddr, 0, 1},
    {"temppltime", CTL_CREATE, &ip6_temp_preferred_lifetime, 0, kAnyMax},
    {"tempvltime", CTL_CREATE, &ip6_temp_valid_lifetime, 0, kAnyMax},
    {"maxfrags", 41, &ip6_maxfrags, kAny, kAnyMax},
};
// (stats, 6, is read-only.)
const int_param ip6_params4[] = {
    {"use_defaultzone", 39, &ip6_use_defzone, 0, 1},
    {"mcast_pmtu", CTL_CREATE, &ip6_mcast_pmtu, 0, 1},
    {"rht0", CTL_CREATE, &ip6_rht0, -1, 1},
};

// The neighbour-discovery timer re-arms itself every nd6_prune seconds (0 or less would make
// it due at once, for ever, and a large value overflows its ticks); the held-packet queue is
// trimmed down to maxqueuelen, which must leave room for the packet that waits.
const int_param icmp6_params[] = {
    {"rediraccept", 2, &icmp6_rediraccept, 0, 1},
    {"redirtimeout", 3, &icmp6_redirtimeout, 0, kAnyMax},
    {"nd6_prune", 6, &nd6_prune, 1, 86400},
    {"nd6_delay", 8, &nd6_delay, 0, 86400},
    {"nd6_umaxtries", 9, &nd6_umaxtries, 0, kAnyMax},
    {"nd6_mmaxtries", 10, &nd6_mmaxtries, 0, kAnyMax},
    {"nd6_useloopback", 11, &nd6_useloopback, 0, 1},
    {"nodeinfo", 13, &icmp6_nodeinfo, 0, 7},
    {"errppslimit", 14, &icmp6errppslim, kAny, kAnyMax},
    {"nd6_maxnudhint", 15, &nd6_maxnudhint, 0, kAnyMax},
    {"mtudisc_hiwat", 16, &icmp6_mtudisc_hiwat, kAny, kAnyMax},
    {"mtudisc_lowat", 17, &icmp6_mtudisc_lowat, kAny, kAnyMax},
    {"nd6_debug", 18, &nd6_debug, 0, 1},
};
// (nd6_drlist 19 and nd6_prlist 20 are the read-only lists.)
const int_param icmp6_params2[] = {
    {"maxqueuelen", 24, &nd6_maxqueuelen, 1, 1024},
    // The most redirect routes a host holds at once (negative: no bound).
    {"redirect_maxroutes", CTL_CREATE, &icmp6_redirect_maxroutes, kAny, kAnyMax},
};

template <size_t N>
const int_param *find_in(const int_param (&table)[N], const void *var)
{
    for (const int_param &p : table)
        if (p.var == var)
            return &p;
    return nullptr;
}

const int_param *param_of(const void *var)
{
    for (const int_param *p : {find_in(ip6_params, var), find_in(ip6_params2, var), find_in(ip6_params3, var),
                               find_in(ip6_params4, var), find_in(icmp6_params, var), find_in(icmp6_params2, var)})
        if (p != nullptr)
            return p;
    return nullptr;
}

int sysctl_ranged_int(SYSCTLFN_ARGS)
{
    const int_param *p = param_of(rnode->sysctl_data);
    if (p == nullptr)
        return EINVAL;
    int value = *p->var;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < p->min || value > p->max)
        return EINVAL;
    int was = *p->var;
    *p->var = value;
    if (p->changed != nullptr)
        p->changed(was);
    return 0;
}

template <size_t N>
void int_nodes(struct sysctllog **log, int parent, const int_param (&table)[N])
{
    for (const int_param &p : table)
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, p.name, nullptr,
                       sysctl_ranged_int, 0, p.var, sizeof *p.var, CTL_NET, PF_INET6, parent, p.num, CTL_EOL);
}

void struct_node(struct sysctllog **log, int parent, const char *name, int num, void *data, size_t size,
                 sysctlfn fn = nullptr)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, name, nullptr, fn, 0, data, size,
                   CTL_NET, PF_INET6, parent, num, CTL_EOL);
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

// The address-selection policy table, as 72-byte records in list order.
int sysctl_addrctlpolicy(SYSCTLFN_ARGS)
{
    (void)oname;
    (void)l;
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 0)
        return EINVAL;
    return in6_src_sysctl(oldp, oldlenp, newp, newlen);
}

char ip6_version_text[] = "tarsk-current";

}  // namespace

extern "C" {

void sysctl_net_inet6_ip6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ip6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, IPPROTO_IPV6, CTL_EOL);
    const int ip6 = IPPROTO_IPV6;
    int_nodes(log, ip6, ip6_params);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "velto_version", nullptr, nullptr, 0,
                   ip6_version_text, sizeof ip6_version_text, CTL_NET, PF_INET6, ip6, 20, CTL_EOL);
    int_nodes(log, ip6, ip6_params2);
    for (auto [name, num, var] : {std::tuple{"anonportmin", 28, &ip6_anonportmin},
                                  {"anonportmax", 29, &ip6_anonportmax},
                                  {"lowportmin", 30, &ip6_lowportmin},
                                  {"lowportmax", 31, &ip6_lowportmax}})
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, name, nullptr,
                       sysctl_net_inet_ip_ports, 0, var, sizeof *var, CTL_NET, PF_INET6, ip6, num, CTL_EOL);
    int_nodes(log, ip6, ip6_params3);
    struct_node(log, ip6, "stats", 6, ip6stat, sizeof ip6stat);
    int_nodes(log, ip6, ip6_params4);
    struct_node(log, ip6, "addrctlpolicy", CTL_CREATE, nullptr, 0, sysctl_addrctlpolicy);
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
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "icmp6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, IPPROTO_ICMPV6, CTL_EOL);
    const int icmp6 = IPPROTO_ICMPV6;
    struct_node(log, icmp6, "stats", 1, icmp6stat, sizeof icmp6stat);
    int_nodes(log, icmp6, icmp6_params);
    for (auto [name, num] : {std::pair{"nd6_drlist", ND6_SYSCTL_DRLIST}, {"nd6_prlist", ND6_SYSCTL_PRLIST}})
        struct_node(log, icmp6, name, num, nullptr, 0, sysctl_net_inet6_icmp6_nd6);
    int_nodes(log, icmp6, icmp6_params2);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet6_ip6_setup);
SYSCTL_SETUP(sysctl_net_inet6_icmp6_setup);
