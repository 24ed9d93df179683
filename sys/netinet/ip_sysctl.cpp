// net.inet.ip: the IPv4 tunables and the statistics block, with the handlers of the nodes
// whose writes do more than store a value.
#include <cerrno>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

// Defines the variables that tune IPv4 and the counters of its statistics, and publishes them as
// nodes under net.inet.ip. The setup function builds the path net, inet, ip and then hangs the
// leaves on it; a leaf without a handler exposes its variable directly. The integer handlers
// defined here let the lookup work on a local copy and store the global only once the lookup and
// any check have passed, so a refused write leaves the old setting in force.
const char net_inet_sysctl_desc[] = "PF_INET related settings";
const char net_inet_ip_sysctl_desc[] = "IPv4 related settings";

// Indexed by the IP_STAT_ constants and counted up in place by ip_statinc and ip_statadd. Static
// storage starts every counter at zero.
uint64_t ipstat[IP_NSTATS];

int ipforwarding = 0;
int ipsendredirects = 1;
int ip_defttl = IP_DEFTTL;
int ip_forwsrcrt = 1;
int ip_directedbcast = 0;
int ip_allowsrcrt = 1;
int subnetsarelocal = 1;
int ip_mtudisc = 1;
// Both ends belong to the range: 49152 to 65535 gives 16384 ports.
int anonportmin = 49152;
int anonportmax = 65535;
int ip_anonportalgo = 1;
int ip_mtudisc_timeout = 600;
int ip_maxflows = 256;
int hostzeroisbroadcast = 1;
int ip_gif_ttl = 30;
// The privileged counterpart of the range above, also inclusive: 600 to 1023 gives 424 ports.
int lowportmin = 600;
int lowportmax = 1023;
int ip_gre_ttl = 30;
int ip_checkinterface = 0;
int ip_do_loopback_cksum = 0;

// Parts that are not all built yet: without them the nodes are plain integers.
int sysctl_net_inet_ip_ports(SYSCTLFN_PROTO);
int ip_mtudisc_timeout_change(int seconds);
#pragma weak sysctl_net_inet_ip_ports
#pragma weak ip_mtudisc_timeout_change

}  // extern "C"

NLIST_EXPORT(ipstat);

namespace {

// Node numbers under net.inet.ip.
enum {
    // These numbers form the last component of a node's numeric name, so changing one breaks
    // callers that address the node by number. The sequence has gaps at 4 and 21, and anonportalgo
    // has no constant because its number is assigned at creation.
    IPCTL_FORWARDING = 1,
    IPCTL_SENDREDIRECTS = 2,
    IPCTL_DEFTTL = 3,
    IPCTL_FORWSRCRT = 5,
    IPCTL_DIRECTEDBCAST = 6,
    IPCTL_ALLOWSRCRT = 7,
    IPCTL_SUBNETSARELOCAL = 8,
    IPCTL_MTUDISC = 9,
    IPCTL_ANONPORTMIN = 10,
    IPCTL_ANONPORTMAX = 11,
    IPCTL_MTUDISCTIMEOUT = 12,
    IPCTL_MAXFLOWS = 13,
    IPCTL_HOSTZEROBROADCAST = 14,
    IPCTL_GIF_TTL = 15,
    IPCTL_LOWPORTMIN = 16,
    IPCTL_LOWPORTMAX = 17,
    IPCTL_MAXFRAGPACKETS = 18,
    IPCTL_GRE_TTL = 19,
    IPCTL_CHECKINTERFACE = 20,
    IPCTL_RANDOMID = 22,
    IPCTL_LOOPBACKCKSUM = 23,
    IPCTL_STATS = 24,
};

// Reading is open to everyone who reaches the node; changing the value also needs the network
// authorization for source-route forwarding.
int sysctl_ip_forwsrcrt(SYSCTLFN_ARGS)
{
    int value = ip_forwsrcrt;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    // A failed lookup or a plain read ends here, before the authorization is asked for.
    if (error != 0 || newp == nullptr)
        return error;
    // A call without an lwp has no credentials of its own, so NOCRED stands in for them.
    kauth_cred_t cred = l != nullptr ? l->l_cred : NOCRED;
    if (kauth_authorize_network(cred, KAUTH_NETWORK_FORWSRCRT, 0, nullptr, nullptr, nullptr) != 0)
        return EPERM;
    ip_forwsrcrt = value;
    return 0;
}

// Accepts zero and positive lifetimes, refuses negative ones with EINVAL, and passes a real change
// on to the path-MTU code.
int sysctl_ip_mtudisc_timeout(SYSCTLFN_ARGS)
{
    int value = ip_mtudisc_timeout;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 0)
        return EINVAL;
    // The hook is a weak symbol whose address is null when nothing defines it, hence the test
    // before the call. It runs before the store, so ip_mtudisc_timeout still holds the old
    // lifetime during the call; writing 600 over 600 skips it.
    if (value != ip_mtudisc_timeout && ip_mtudisc_timeout_change)
        ip_mtudisc_timeout_change(value);
    ip_mtudisc_timeout = value;
    return 0;
}

int sysctl_ip_maxflows(SYSCTLFN_ARGS)
{
    int value = ip_maxflows;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0)
        return error;
    // The new limit is in place before ipflow_reap runs. That call stands outside this test, so a
    // plain read reaches it too.
    if (newp != nullptr)
        ip_maxflows = value;
    ipflow_reap(0);
    return 0;
}

// Hands out the whole array in one piece: 30 slots of 8 bytes make 240 bytes. A slot added to the
// enum changes that size for readers.
int sysctl_ip_stats(SYSCTLFN_ARGS)
{
    return sysctl_lookup_copy(SYSCTLFN_CALL(rnode), ipstat, sizeof ipstat);
}

// Creates one writable integer leaf directly under net.inet.ip. With fn left null the node works
// on *var itself; with a handler, the handler decides what is stored.
void int_leaf(struct sysctllog **log, const char *nm, const char *desc, int num, int *var, sysctlfn fn = nullptr)
{
    // The numeric path is a variable argument list that ends at CTL_EOL, so the terminator must
    // stay last.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, nm, desc, fn, 0,
                   var, sizeof *var, CTL_NET, PF_INET, IPPROTO_IP, num, CTL_EOL);
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_inet_ip_setup);

void sysctl_net_inet_ip_setup(struct sysctllog **log)
{
    // Parents come first, from the top down, because each later path runs through the nodes
    // created here.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc,
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ip", net_inet_ip_sysctl_desc, nullptr,
                   0, nullptr, 0, CTL_NET, PF_INET, IPPROTO_IP, CTL_EOL);

    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "forwarding",
                   "Enable forwarding of INET datagrams", nullptr, 0, &ipforwarding, sizeof ipforwarding, CTL_NET,
                   PF_INET, IPPROTO_IP, IPCTL_FORWARDING, CTL_EOL);
    int_leaf(log, "redirect", "Enable sending of ICMP redirect messages", IPCTL_SENDREDIRECTS, &ipsendredirects);
    int_leaf(log, "ttl", "Default TTL for an INET datagram", IPCTL_DEFTTL, &ip_defttl);
    int_leaf(log, "forwsrcrt", "Enable forwarding of source-routed datagrams (only while forwarding)",
             IPCTL_FORWSRCRT, &ip_forwsrcrt, sysctl_ip_forwsrcrt);
    int_leaf(log, "directed-broadcast", "Enable forwarding of broadcast datagrams", IPCTL_DIRECTEDBCAST,
             &ip_directedbcast);
    int_leaf(log, "allowsrcrt", "Accept source-routed datagrams", IPCTL_ALLOWSRCRT, &ip_allowsrcrt);
    int_leaf(log, "subnetsarelocal", "Whether logical subnets are considered local", IPCTL_SUBNETSARELOCAL,
             &subnetsarelocal);
    int_leaf(log, "mtudisc", "Use RFC1191 Path MTU Discovery", IPCTL_MTUDISC, &ip_mtudisc);
    // The handler is weak: if undefined, its address is null, which equals the default argument of
    // int_leaf. The same four-fold use covers both ends of both port ranges.
    int_leaf(log, "anonportmin", "Lowest ephemeral port number to assign", IPCTL_ANONPORTMIN, &anonportmin,
             sysctl_net_inet_ip_ports);
    int_leaf(log, "anonportmax", "Highest ephemeral port number to assign", IPCTL_ANONPORTMAX, &anonportmax,
             sysctl_net_inet_ip_ports);
    int_leaf(log, "mtudisctimeout", "Lifetime of a Path MTU Discovered route (seconds)", IPCTL_MTUDISCTIMEOUT,
             &ip_mtudisc_timeout, sysctl_ip_mtudisc_timeout);
    int_leaf(log, "maxflows", "Number of flows for fast forwarding", IPCTL_MAXFLOWS, &ip_maxflows,
             sysctl_ip_maxflows);
    int_leaf(log, "hostzerobroadcast", "All zeroes address is broadcast address", IPCTL_HOSTZEROBROADCAST,
             &hostzeroisbroadcast);
    int_leaf(log, "gifttl", "Default TTL for a gif tunnel datagram", IPCTL_GIF_TTL, &ip_gif_ttl);
    int_leaf(log, "lowportmin", "Lowest privileged ephemeral port number to assign", IPCTL_LOWPORTMIN, &lowportmin,
             sysctl_net_inet_ip_ports);
    int_leaf(log, "lowportmax", "Highest privileged ephemeral port number to assign", IPCTL_LOWPORTMAX, &lowportmax,
             sysctl_net_inet_ip_ports);
    // A negative value is meaningful here, standing for no limit, so the leaf needs no range
    // check.
    int_leaf(log, "maxfragpackets", "Maximum number of fragments to retain for possible reassembly",
             IPCTL_MAXFRAGPACKETS, &ip_maxfragpackets);
    int_leaf(log, "grettl", "Default TTL for a gre tunnel datagram", IPCTL_GRE_TTL, &ip_gre_ttl);
    int_leaf(log, "checkinterface", "Enable receive side of Strong ES model from RFC1122", IPCTL_CHECKINTERFACE,
             &ip_checkinterface);
    int_leaf(log, "random_id", "Assign random ip_id values", IPCTL_RANDOMID, &ip_do_randomid);
    // CTL_CREATE in place of a fixed number asks for a free one, so this leaf is found by name.
    // That is why it bypasses int_leaf, whose callers supply constants.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "anonportalgo",
                   "Ephemeral ports chosen at random within their range as RFC 6056 gives it (0: counting down)",
                   nullptr, 0, &ip_anonportalgo, sizeof ip_anonportalgo, CTL_NET, PF_INET, IPPROTO_IP, CTL_CREATE,
                   CTL_EOL);
    int_leaf(log, "do_loopback_cksum", "Perform IP checksum on loopback", IPCTL_LOOPBACKCKSUM,
             &ip_do_loopback_cksum);
    // Lacks CTLFLAG_READWRITE, so the counters cannot be set through it. The data pointer is null
    // because sysctl_ip_stats supplies the array itself.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "IP statistics",
                   sysctl_ip_stats, 0, nullptr, sizeof ipstat, CTL_NET, PF_INET, IPPROTO_IP, IPCTL_STATS, CTL_EOL);
}

}  // extern "C"
