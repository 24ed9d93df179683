// IPsec's parameters and statistics: the switches every IPsec part reads, the statistics blocks
// they count into, and the sysctl trees that show both (net.inet.{ipip,esp,ah,ipcomp,ipsec} and
// net.inet6.ipsec6 with its aliases). Writes of a default policy or level are checked and make
// every socket's policy cache stale. Statistics are read-only to clients.
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "sys/netinet/in.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

// Holds the storage for IPsec's switches and counters and publishes it in two ways: through
// exported names, and through two sysctl trees built by the setup functions at the end. Most
// leaves point straight at a variable here, so a change through sysctl is seen by whatever reads
// that variable next. Writes of default levels and policies go through handlers that work on a
// copy, check it, invalidate the cached policies and then store. Within a setup function, order
// matters: a parent node has to exist before the leaves whose paths run through it. Several
// variables appear under more than one name, and both trees show the same newipsecstat block.
int zyxvyo_ipsec_enabled = 0;
int pfil_ipsec = 0;
int ipsec_debug = 0;
// The eight default levels start at use (1); the handler below accepts only that or require (2).
// Each family, protocol and mode has its own variable, so changing one leaves the other seven
// alone.
int ip4_esp_trans_deflev = IPSEC_LEVEL_USE;
int ip4_esp_net_deflev = IPSEC_LEVEL_USE;
int ip4_ah_trans_deflev = IPSEC_LEVEL_USE;
int ip4_ah_net_deflev = IPSEC_LEVEL_USE;
int ip6_esp_trans_deflev = IPSEC_LEVEL_USE;
int ip6_esp_net_deflev = IPSEC_LEVEL_USE;
int ip6_ah_trans_deflev = IPSEC_LEVEL_USE;
int ip6_ah_net_deflev = IPSEC_LEVEL_USE;
int ah_cleartos = 1;
int ip4_ah_offsetmask = 0;
int ip4_ipsec_dfbit = 2;
int ip4_ipsec_ecn = 0;
int ip6_ipsec_ecn = 0;
int ah_enable = 1;
int esp_enable = 1;
int ipcomp_enable = 1;
int ipip_allow = 0;

// The counters start at zero as static storage, and their positions come from the enums in
// ipsec_var.h. Clients read whole blocks, so inserting a counter in the middle would shift the
// meaning of those after it; the header's static_assert catches a changed size but not a changed
// order.
uint64_t newipsecstat[IPSEC_NSTATS];
uint64_t ahstat[AH_NSTATS];
uint64_t espstat[ESP_NSTATS];
uint64_t ipcompstat[IPCOMP_NSTATS];
uint64_t ipipstat[IPIP_NSTATS];

}  // extern "C"

NLIST_EXPORT_IPSEC(newipsecstat);
// Settable as name=value start options (the names are cut to 11 characters).
NLIST_EXPORT(ah_enable);
NLIST_EXPORT(esp_enable);
// ipcomp_enable has 13 characters, so it is exported under its first 11, ipcomp_enab. The other
// three names have 9 or 10 and fit as they are.
NLIST_EXPORT_AS(ipcomp_enab, ipcomp_enable);
NLIST_EXPORT(ipip_allow);

namespace {

constexpr int kNetInet = PF_INET;
constexpr int kNetInet6 = PF_INET6;

// A write of a default policy (0 discard or 1 none) or a default level (1 use or 2 require):
// checked on a copy, then every socket's cached policy goes stale before it is stored.
int sysctl_fast_ipsec(SYSCTLFN_ARGS)
{
    // The node carries the address that int_leaf was given, so one handler serves the level
    // variables of both families without knowing which one it changes.
    int *var = static_cast<int *>(rnode->sysctl_data);
    int value = *var;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, sizeof value);
    // A plain read ends here, before the checks and the invalidation: without newp there is no new
    // value to store.
    if (error != 0 || newp == nullptr)
        return error;
    // The node's number selects the permitted range, so these leaves must be created with their
    // IPSECCTL numbers. Writing 0 to a node numbered 3 (IPSECCTL_DEF_ESP_TRANSLEV) gives EINVAL
    // and leaves the variable as it was.
    switch (rnode->sysctl_num) {
    case IPSECCTL_DEF_POLICY:
        if (value != IPSEC_POLICY_DISCARD && value != IPSEC_POLICY_NONE)
            return EINVAL;
        break;
    case IPSECCTL_DEF_ESP_TRANSLEV:
    case IPSECCTL_DEF_ESP_NETLEV:
    case IPSECCTL_DEF_AH_TRANSLEV:
    case IPSECCTL_DEF_AH_NETLEV:
        if (value != IPSEC_LEVEL_USE && value != IPSEC_LEVEL_REQUIRE)
            return EINVAL;
        break;
    default:
        // A leaf attached to this handler with a number not listed above can be read, but every
        // write to it fails.
        return EINVAL;
    }
    // Reached only by an accepted write, so a rejected value costs no socket its cached policy.
    // Writing the value already in place still invalidates.
    ipsec_invalpcbcacheall();
    *var = value;
    return 0;
}

// A default policy's kind as an int node reads it (the record keeps it in 16 bits).
int def_policy_handler(SYSCTLFN_ARGS, struct secpolicy *sp)
{
    // Widening into a full int gives the lookup an object of the size an int node exchanges; the
    // 16-bit field could not be handed over directly.
    int value = sp->policy;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, sizeof value);
    if (error != 0 || newp == nullptr)
        return error;
    if (value != IPSEC_POLICY_DISCARD && value != IPSEC_POLICY_NONE)
        return EINVAL;
    ipsec_invalpcbcacheall();
    // The check above leaves only 0 or 1, so narrowing to 16 bits loses nothing.
    sp->policy = static_cast<uint16_t>(value);
    return 0;
}
// The extra record argument keeps def_policy_handler from being a sysctlfn itself; this wrapper
// and the next supply the record for their family.
int sysctl_def_policy4(SYSCTLFN_ARGS)
{
    return def_policy_handler(SYSCTLFN_CALL(rnode), &ip4_def_policy);
}
int sysctl_def_policy6(SYSCTLFN_ARGS)
{
    return def_policy_handler(SYSCTLFN_CALL(rnode), &ip6_def_policy);
}

void node(struct sysctllog **log, int pf, int num, const char *name, const char *desc, int under = -1)
{
    if (under < 0)
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, name, desc, nullptr, 0, nullptr, 0,
                       CTL_NET, pf, num, CTL_EOL);
}

// Without fn, the engine's standard handling reads and writes var in place, and none of this
// file's range checks or cache invalidation applies. Pass a handler for any value that cached
// policies depend on.
void int_leaf(struct sysctllog **log, int pf, int parent, int num, const char *name, const char *desc, int *var,
              sysctlfn fn = nullptr)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, name, desc, fn, 0, var,
                   0, CTL_NET, pf, parent, num, CTL_EOL);
}

// Leaving out CTLFLAG_READWRITE is what makes the block read-only. The size must be taken by the
// caller, where the array type is still known: for ipipstat, 10 counters of 8 bytes give 80.
void stats_leaf(struct sysctllog **log, int pf, int parent, int num, const char *name, const char *desc, void *block,
                size_t size)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, name, desc, nullptr, 0, block, size,
                   CTL_NET, pf, parent, num, CTL_EOL);
}

// The number the engine gave a node created with CTL_CREATE.
int created_node(struct sysctllog **log, int pf, const char *name, const char *desc)
{
    // Stays null if creation fails, which turns into the result -1; callers must test for it
    // before using the number as a parent.
    const struct sysctlnode *n = nullptr;
    sysctl_createv(log, 0, nullptr, &n, CTLFLAG_PERMANENT, CTLTYPE_NODE, name, desc, nullptr, 0, nullptr, 0, CTL_NET,
                   pf, CTL_CREATE, CTL_EOL);
    return n != nullptr ? n->sysctl_num : -1;
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_inet_fast_ipsec_setup);

void sysctl_net_inet_fast_ipsec_setup(struct sysctllog **log)
{
    // The two upper levels come first because every later path in this function starts with
    // CTL_NET and kNetInet.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc, nullptr, 0,
                   nullptr, 0, CTL_NET, kNetInet, CTL_EOL);

    node(log, kNetInet, IPPROTO_IPIP, "ipip", "IP-in-IP settings");
    // CTL_CREATE lets the engine pick the leaf's number, so clients should find the statistics by
    // name rather than by a fixed number.
    stats_leaf(log, kNetInet, IPPROTO_IPIP, CTL_CREATE, "ipip_stats", "IP-in-IP statistics", ipipstat, sizeof ipipstat);

    node(log, kNetInet, IPPROTO_ESP, "esp", "ESP settings");
    // The same variable is shown again below as net.inet.ipsec.esp_trans_deflev, so a write
    // through either name is seen through both. The other ESP and AH leaves here are paired in the
    // same way.
    int_leaf(log, kNetInet, IPPROTO_ESP, IPSECCTL_DEF_ESP_TRANSLEV, "trans_deflev", "Default ESP transport level",
             &ip4_esp_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, IPPROTO_ESP, IPSECCTL_DEF_ESP_NETLEV, "net_deflev", "Default ESP tunnel level",
             &ip4_esp_net_deflev, sysctl_fast_ipsec);
    stats_leaf(log, kNetInet, IPPROTO_ESP, CTL_CREATE, "esp_stats", "ESP statistics", espstat, sizeof espstat);

    node(log, kNetInet, IPPROTO_AH, "ah", "AH settings");
    int_leaf(log, kNetInet, IPPROTO_AH, IPSECCTL_AH_CLEARTOS, "cleartos", "Clear TOS in AH authentication",
             &ah_cleartos);
    int_leaf(log, kNetInet, IPPROTO_AH, IPSECCTL_AH_OFFSETMASK, "offsetmask", "AH fragment offset mask",
             &ip4_ah_offsetmask);
    int_leaf(log, kNetInet, IPPROTO_AH, IPSECCTL_DEF_AH_TRANSLEV, "trans_deflev", "Default AH transport level",
             &ip4_ah_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, IPPROTO_AH, IPSECCTL_DEF_AH_NETLEV, "net_deflev", "Default AH tunnel level",
             &ip4_ah_net_deflev, sysctl_fast_ipsec);
    stats_leaf(log, kNetInet, IPPROTO_AH, CTL_CREATE, "ah_stats", "AH statistics", ahstat, sizeof ahstat);

    node(log, kNetInet, IPPROTO_IPCOMP, "ipcomp", "IPComp settings");
    stats_leaf(log, kNetInet, IPPROTO_IPCOMP, CTL_CREATE, "ipcomp_stats", "IPComp statistics", ipcompstat,
               sizeof ipcompstat);

    // This node has no fixed number, unlike the protocol nodes above, so the one assigned has to
    // be fetched before its leaves can be placed.
    int ipsec = created_node(log, kNetInet, "ipsec", "IPsec settings");
    // Without a parent number the leaves below have no valid path. The ipip, esp, ah and ipcomp
    // nodes already created stay in place.
    if (ipsec < 0)
        return;
    // The handler reads and writes the policy record itself; the node only points at it.
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEF_POLICY, "def_policy", "Default policy (0 discard, 1 none)",
             reinterpret_cast<int *>(&ip4_def_policy), sysctl_def_policy4);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEF_ESP_TRANSLEV, "esp_trans_deflev", "Default ESP transport level",
             &ip4_esp_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEF_ESP_NETLEV, "esp_net_deflev", "Default ESP tunnel level",
             &ip4_esp_net_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEF_AH_TRANSLEV, "ah_trans_deflev", "Default AH transport level",
             &ip4_ah_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEF_AH_NETLEV, "ah_net_deflev", "Default AH tunnel level",
             &ip4_ah_net_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_AH_CLEARTOS, "ah_cleartos", "Clear TOS in AH authentication", &ah_cleartos);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_AH_OFFSETMASK, "ah_offsetmask", "AH fragment offset mask",
             &ip4_ah_offsetmask);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DFBIT, "dfbit", "DF bit of tunnel headers (0 clear, 1 set, 2 copy)",
             &ip4_ipsec_dfbit);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_ECN, "ecn", "ECN at tunnel decapsulation", &ip4_ipsec_ecn);
    int_leaf(log, kNetInet, ipsec, IPSECCTL_DEBUG, "debug", "IPsec diagnostics", &ipsec_debug);
    stats_leaf(log, kNetInet, ipsec, CTL_CREATE, "ipsecstats", "IPsec statistics", newipsecstat, sizeof newipsecstat);
}

SYSCTL_SETUP(sysctl_net_inet6_fast_ipsec6_setup);

void sysctl_net_inet6_fast_ipsec6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, kNetInet6, CTL_EOL);
    // The ipsec6 node sits at the fixed number IPPROTO_AH, so its leaves can name their parent
    // directly and no created_node call is needed.
    node(log, kNetInet6, IPPROTO_AH, "ipsec6", "IPv6 IPsec settings");
    // Statistics are read-only here too: a client may not rewrite what IPsec counted.
    stats_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_STATS, "stats", "IPsec statistics", newipsecstat,
               sizeof newipsecstat);
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEF_POLICY, "def_policy", "Default policy (0 discard, 1 none)",
             reinterpret_cast<int *>(&ip6_def_policy), sysctl_def_policy6);
    // The same numbers and handler as in the IPv4 tree, but pointing at the ip6 variables, so the
    // two families' levels are set independently.
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEF_ESP_TRANSLEV, "esp_trans_deflev", "Default ESP transport level",
             &ip6_esp_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEF_ESP_NETLEV, "esp_net_deflev", "Default ESP tunnel level",
             &ip6_esp_net_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEF_AH_TRANSLEV, "ah_trans_deflev", "Default AH transport level",
             &ip6_ah_trans_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEF_AH_NETLEV, "ah_net_deflev", "Default AH tunnel level",
             &ip6_ah_net_deflev, sysctl_fast_ipsec);
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_ECN, "ecn", "ECN at tunnel decapsulation", &ip6_ipsec_ecn);
    // Shares ipsec_debug with net.inet.ipsec.debug: one switch covers both families.
    int_leaf(log, kNetInet6, IPPROTO_AH, IPSECCTL_DEBUG, "debug", "IPsec diagnostics", &ipsec_debug);
    // Each alias leads to the node at IPPROTO_AH, passed in the argument after the null handler,
    // so net.inet6.esp6.def_policy reaches the same leaf as net.inet6.ipsec6.def_policy. esp6 and
    // ipcomp6 take their own protocol numbers, but ah6 cannot, because ipsec6 already occupies
    // IPPROTO_AH; it gets a number from the engine instead.
    for (auto [num, name] :
         {std::pair{IPPROTO_ESP, "esp6"}, std::pair{IPPROTO_IPCOMP, "ipcomp6"}, std::pair{CTL_CREATE, "ah6"}})
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_ALIAS, CTLTYPE_NODE, name, nullptr,
                       nullptr, IPPROTO_AH, nullptr, 0, CTL_NET, kNetInet6, num, CTL_EOL);
}

}  // extern "C"
