// The TCP sysctl trees (net.inet.tcp, net.inet6.tcp6 on the same variables, and
// zyx.net.inet.tcp), their handlers, the port-range handler of the IP trees, the owner lookup of
// a connection, and the TCP fields of the control-block list.
#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/clock.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"
#include "sys/standin/inet6.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Filled in by TCP so that the control-block list shows each connection's state and flags.
extern void (*inpcblist_tcp_fields)(const void *ppcb, uint32_t *state, uint32_t *flags);
}

namespace {

// Node numbers below the tcp node.
enum {
    // These values are part of the numeric path by which a program reaches a node, so renumbering
    // one changes that path. The numbers 7, 21 and 28 are not used here; nodes without a constant
    // are made with CTL_CREATE and get their number at creation.
    TCPCTL_RFC1323 = 1,
    TCPCTL_SENDSPACE = 2,
    TCPCTL_RECVSPACE = 3,
    TCPCTL_MSSDFLT = 4,
    TCPCTL_SYN_CACHE_LIMIT = 5,
    TCPCTL_SYN_BUCKET_LIMIT = 6,
    TCPCTL_INIT_WIN = 8,
    TCPCTL_MSS_IFMTU = 9,
    TCPCTL_SACK = 10,
    TCPCTL_WSCALE = 11,
    TCPCTL_TSTAMP = 12,
    TCPCTL_COMPAT_42 = 13,
    TCPCTL_CWM = 14,
    TCPCTL_CWM_BURSTSIZE = 15,
    TCPCTL_ACK_ON_PUSH = 16,
    TCPCTL_KEEPIDLE = 17,
    TCPCTL_KEEPINTVL = 18,
    TCPCTL_KEEPCNT = 19,
    TCPCTL_SLOWHZ = 20,
    TCPCTL_LOG_REFUSED = 22,
    TCPCTL_INIT_WIN_LOCAL = 23,
    TCPCTL_RSTPPSLIMIT = 24,
    TCPCTL_DELACK_TICKS = 25,
    TCPCTL_HIWAT_ADJUST = 26,
    TCPCTL_IDENT = 27,
    TCPCTL_LOOPBACKCKSUM = 29,
    TCPCTL_STATS = 30,
};

// The smallest default segment size a write may set: 32 is taken, 31 is refused with EINVAL.
constexpr int kMssdfltMin = 32;
constexpr int kPortMin = 0, kPortMax = 65535;

// One row for a plain read-write integer that needs no check of its own. A variable with a range
// rule must not go in such a row, because its node gets no handler; see mssdflt.
struct rw_int {
    const char *name;
    const char *desc;
    int num;
    int *var;
};

// Reached through the inpcblist_tcp_fields pointer, so the list code need not know the layout of a
// TCP control block. ppcb is dereferenced at once and must not be null.
void pcblist_fields(const void *ppcb, uint32_t *state, uint32_t *flags)
{
    auto *tp = static_cast<const struct tcpcb *>(ppcb);
    *state = static_cast<uint32_t>(tp->t_state);
    *flags = tp->t_flags;
}

// Gives the user id behind a connection, for both forms of the ident request. A missing block, a
// block without a socket and a socket the caller may not see all give ESRCH, so the error does not
// reveal that a hidden connection exists. A null l skips the visibility check.
int find_owner(struct inpcb_hdr *pcb, struct lwp *l, void *oldp, size_t *oldlenp)
{
    if (pcb == nullptr || pcb->inph_socket == nullptr)
        return ESRCH;
    struct socket *so = pcb->inph_socket;
    // Who owns a connection is shown only to those who may see the socket at all, the rule of
    // the control-block list.
    if (l != nullptr &&
        kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_CANSEE, so, nullptr,
                                nullptr) != 0)
        return ESRCH;
    uint32_t uid = so->so_uidinfo != nullptr ? so->so_uidinfo->ui_uid : 0;
    size_t want = sizeof uid;
    if (oldp != nullptr && oldlenp != nullptr) {
        // A short buffer gets a truncated copy, not an error: with *oldlenp at 2, two bytes are
        // copied and the length then reported is 4. A null oldp with a length pointer just asks
        // for the size.
        size_t n = *oldlenp < want ? *oldlenp : want;
        if (int error = sysctl_copyout(l, &uid, oldp, n))
            return error;
    }
    if (oldlenp != nullptr)
        *oldlenp = want;
    return 0;
}

}  // namespace

extern "C" {

// Works on a local copy, so a refused value does not reach tcp_mssdflt even for a moment. The
// lookup both hands out the old value and fetches the new one.
int sysctl_net_inet_tcp_mssdflt(SYSCTLFN_ARGS)
{
    int value = tcp_mssdflt;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    // With no new value this was a plain read, already answered by the lookup.
    if (error != 0 || newp == nullptr)
        return error;
    if (value < kMssdfltMin)
        return EINVAL;
    tcp_mssdflt = value;
    return 0;
}

// Reads or changes the default congestion control by name. The change goes through
// tcp_congctl_select instead of being written over the global name, so the selection and the name
// can be handled together there.
int sysctl_tcp_congctl(SYSCTLFN_ARGS)
{
    char newname[TCPCC_MAXLEN + 2];
    // Zeroing first keeps the name terminated, since the copy below takes no terminator, and keeps
    // stale stack bytes out of what is copied out.
    std::memset(newname, 0, sizeof newname);
    std::memcpy(newname, tcp_congctl_global_name, strnlen(tcp_congctl_global_name, TCPCC_MAXLEN));
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), newname, sizeof newname);
    if (error != 0 || newp == nullptr)
        return error;
    // A name that fills the buffer might come without a terminator; this cuts it at TCPCC_MAXLEN
    // characters before it is used as a string.
    newname[TCPCC_MAXLEN] = '\0';
    // Writing the current name back succeeds without selecting again.
    if (std::strncmp(newname, tcp_congctl_global_name, TCPCC_MAXLEN) == 0)
        return 0;
    return tcp_congctl_select(nullptr, newname);
}

// One handler for the four port bounds of both IP trees. The family comes from two levels up, as
// in net, inet, ip, anonportmin, and the bound is recognised by the variable the node points to.
// The new value is checked in a local copy and stored only after passing.
int sysctl_net_inet_ip_ports(SYSCTLFN_ARGS)
{
    if (namelen != 0)
        return EINVAL;
    const struct sysctlnode *parent = rnode->sysctl_parent;
    // Both levels must exist before the family number can be read.
    if (parent == nullptr || parent->sysctl_parent == nullptr)
        return EINVAL;
    int *amin, *amax, *lmin, *lmax;
    switch (parent->sysctl_parent->sysctl_num) {
    case PF_INET:
        amin = &anonportmin;
        amax = &anonportmax;
        lmin = &lowportmin;
        lmax = &lowportmax;
        break;
    case PF_INET6:
        amin = &ip6_anonportmin;
        amax = &ip6_anonportmax;
        lmin = &ip6_lowportmin;
        lmax = &ip6_lowportmax;
        break;
    default:
        return EINVAL;
    }
    int *var = static_cast<int *>(rnode->sysctl_data);
    int value = *var;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    // The general range comes first; the tests below then apply the rule for the particular bound.
    if (value < kPortMin || value > kPortMax)
        return EINVAL;
    // Which bound the node is, by its variable (the families number their nodes apart).
    if (var == amin) {
        // The ephemeral range stays at or above IPPORT_RESERVED, 1024, with its minimum strictly
        // below its maximum. Each write is checked against the other bound as it stands, so moving
        // 2000-3000 up to 4000-5000 means raising the maximum first: a minimum of 4000 is refused
        // while the maximum is 3000.
        if (value >= *amax || value < IPPORT_RESERVED)
            return EINVAL;
    } else if (var == amax) {
        if (value <= *amin || value < IPPORT_RESERVED)
            return EINVAL;
    } else if (var == lmin) {
        // The low range lies within 600 to 1023, again with minimum strictly below maximum, so 600
        // is accepted and 599 or 1024 is not.
        if (value >= *lmax || value > IPPORT_RESERVED - 1 || value < 600)
            return EINVAL;
    } else if (var == lmax) {
        if (value <= *lmin || value > IPPORT_RESERVED - 1 || value < 600)
            return EINVAL;
    } else {
        // A node pointing at some other variable is refused before anything is stored.
        return EINVAL;
    }
    *var = value;
    return 0;
}

// Finds who owns a connection, asked in one of two ways: four extra name words for IPv4, or two
// socket addresses passed as the new value for either family. In both the peer comes first and the
// local end second, matching the source and destination of a received segment. The new value is
// just the question; nothing is set.
int sysctl_net_inet_tcp_ident(SYSCTLFN_ARGS)
{
    (void)oname;
    const struct sysctlnode *parent = rnode->sysctl_parent;
    // The node has to sit directly below a tcp node, whose own parent then gives the address
    // family. The tcp6 node carries IPPROTO_TCP too, so this one test serves both trees.
    if (parent == nullptr || parent->sysctl_num != IPPROTO_TCP || parent->sysctl_parent == nullptr)
        return EINVAL;
    int family = parent->sysctl_parent->sysctl_num;
    if (namelen == 4) {
        // The short form names IPv4 addresses and ports as words.
        if (family != PF_INET)
            return EPROTONOSUPPORT;
        struct inet_ends e;
        // Word order is peer address, peer port, local address, local port. The words go in
        // without byte swapping here, and the ports are cut to 16 bits.
        inet_ends_v4(&e, {static_cast<uint32_t>(name[0])}, static_cast<uint16_t>(name[1]),
                     {static_cast<uint32_t>(name[2])}, static_cast<uint16_t>(name[3]));
        return find_owner(in4_family.lookup_connect(&tcbtable, &e), l, oldp, oldlenp);
    }
    if (namelen != 0)
        return EINVAL;
    constexpr size_t kSlot = 128;
    // Each address has a slot of 128 bytes whatever its real length, so the request must be
    // exactly 256 bytes.
    if (newp == nullptr || newlen != 2 * kSlot)
        return EINVAL;
    uint8_t slots[2 * kSlot];
    if (int error = sysctl_copyin(l, newp, slots, sizeof slots))
        return error;
    const uint8_t *f = slots, *lo = slots + kSlot;
    // The second byte of a BSD socket address is its family, after the length byte. Both must
    // agree with the tree that was asked, so an IPv6 pair sent to the inet node fails.
    if (f[1] != family || lo[1] != family)
        return EINVAL;
    const struct inet_family_ops *ops = inet_family(family);
    if (ops == nullptr)
        return EPROTONOSUPPORT;
    struct inet_ends e;
    e.family = family;
    if (ops->from_sockaddr(reinterpret_cast<const struct sockaddr *>(f), &e.src, &e.sport) != 0 ||
        ops->from_sockaddr(reinterpret_cast<const struct sockaddr *>(lo), &e.dst, &e.dport) != 0)
        return EINVAL;
    return find_owner(ops->lookup_connect(&tcbtable, &e), l, oldp, oldlenp);
}

// Until this has run, the control-block list has no TCP function from here to call for state and
// flags.
void tcp_pcblist_hook_init(void) { inpcblist_tcp_fields = pcblist_fields; }

// Builds the tree for one family. The nodes point at the same globals for either family, so a
// write below tcp6 changes tcp as well. Order matters: a parent is created before the nodes whose
// path runs through it.
void sysctl_net_inet_tcp_setup2(struct sysctllog **log, int pf, const char *pfname, const char *tcpname)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, pfname,
                   pf == PF_INET ? net_inet_sysctl_desc : nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, pf, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, tcpname, "TCP related settings",
                   nullptr, 0, nullptr, 0, CTL_NET, pf, IPPROTO_TCP, CTL_EOL);
    const rw_int ints[] = {
        {"rfc1323", "Enable RFC1323 timestamps and window scaling", TCPCTL_RFC1323, &tcp_do_rfc1323},
        {"sendspace", "Default TCP send buffer size", TCPCTL_SENDSPACE, &tcp_sendspace},
        {"recvspace", "Default TCP receive buffer size", TCPCTL_RECVSPACE, &tcp_recvspace},
        {"syn_cache_limit", "Maximum number of entries in the TCP compressed state engine",
         TCPCTL_SYN_CACHE_LIMIT, &tcp_syn_cache_limit},
        {"syn_bucket_limit", "Maximum number of entries per hash bucket in the TCP compressed state engine",
         TCPCTL_SYN_BUCKET_LIMIT, &tcp_syn_bucket_limit},
        {"init_win", "Initial TCP congestion window", TCPCTL_INIT_WIN, &tcp_init_win},
        {"mss_ifmtu", "Use interface MTU for calculating MSS", TCPCTL_MSS_IFMTU, &tcp_mss_ifmtu},
        {"win_scale", "Use RFC1323 window scale options", TCPCTL_WSCALE, &tcp_do_win_scale},
        {"timestamps", "Use RFC1323 time stamp options", TCPCTL_TSTAMP, &tcp_do_timestamps},
        {"compat_42", "Enable workarounds for 4.2BSD TCP bugs", TCPCTL_COMPAT_42, &tcp_compat_42},
        {"cwm", "Hughes/Touch/Heidemann Congestion Window Monitoring algorithm", TCPCTL_CWM, &tcp_cwm},
        {"cwm_burstsize", "Congestion Window Monitoring allowed burst count in packets", TCPCTL_CWM_BURSTSIZE,
         &tcp_cwm_burstsize},
        {"ack_on_push", "Immediately return ACK when PSH is received", TCPCTL_ACK_ON_PUSH, &tcp_ack_on_push},
        {"keepidle", "Allowed connection idle ticks before a keepalive probe is sent", TCPCTL_KEEPIDLE,
         &tcp_keepidle},
        {"keepintvl", "Ticks before next keepalive probe is sent", TCPCTL_KEEPINTVL, &tcp_keepintvl},
        {"keepcnt", "Number of keepalive probes to send", TCPCTL_KEEPCNT, &tcp_keepcnt},
        {"log_refused", "Log refused TCP connections", TCPCTL_LOG_REFUSED, &tcp_log_refused},
        {"init_win_local", "Initial TCP window size (in segments) for local networks", TCPCTL_INIT_WIN_LOCAL,
         &tcp_init_win_local},
        {"rstppslimit", "Maximum number of RST packets per second", TCPCTL_RSTPPSLIMIT, &tcp_rst_ppslim},
        {"delack_ticks", "Number of ticks to delay sending an ACK", TCPCTL_DELACK_TICKS, &tcp_delack_ticks},
        {"hiwat_adjust", "Adjust the send buffer to the segment size", TCPCTL_HIWAT_ADJUST, &tcp_hiwat_adjust},
        {"do_loopback_cksum", "Perform TCP checksum on loopback", TCPCTL_LOOPBACKCKSUM, &tcp_do_loopback_cksum},
    };
    // These nodes have no handler, so a written integer goes into the variable without a range
    // check from this code. The syn cache limits, for example, are read again at the next
    // insertion.
    for (const rw_int &r : ints)
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, r.name, r.desc,
                       nullptr, 0, r.var, 0, CTL_NET, pf, IPPROTO_TCP, r.num, CTL_EOL);
    // Kept out of the table because it needs its handler to enforce the minimum.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "mssdflt",
                   "Default maximum segment size", sysctl_net_inet_tcp_mssdflt, 0, &tcp_mssdflt, 0, CTL_NET, pf,
                   IPPROTO_TCP, TCPCTL_MSSDFLT, CTL_EOL);
    // CTLFLAG_IMMEDIATE means the value lives in the node itself, so no variable is given; without
    // the read-write flag it is constant to users.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_IMMEDIATE, CTLTYPE_INT, "slowhz",
                   "Keepalive ticks per second", nullptr, PR_SLOWHZ_TCP, nullptr, 0, CTL_NET, pf, IPPROTO_TCP,
                   TCPCTL_SLOWHZ, CTL_EOL);
    // Marked writable because the longer request form arrives as a new value, though the handler
    // stores nothing. The size is that of the user id returned.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_STRUCT, "ident",
                   "RFC1413 Identification Protocol lookups", sysctl_net_inet_tcp_ident, 0, nullptr, sizeof(uint32_t),
                   CTL_NET, pf, IPPROTO_TCP, TCPCTL_IDENT, CTL_EOL);
    // Exported whole as raw bytes, so a reader must agree with the layout of tcpstat.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "TCP statistics", nullptr, 0,
                   tcpstat, sizeof tcpstat, CTL_NET, pf, IPPROTO_TCP, TCPCTL_STATS, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist", "TCP protocol control block list",
                   sysctl_inpcblist, 0, &tcbtable, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);

    // Each receives its node when creation succeeds. Children are then created relative to that
    // node, which lets their path be a lone CTL_CREATE and works even when the parent's own number
    // was assigned at creation. If it stays null, the children are skipped.
    const struct sysctlnode *sack = nullptr, *cc = nullptr, *ecn = nullptr, *abc = nullptr;
    sysctl_createv(log, 0, nullptr, &sack, CTLFLAG_PERMANENT, CTLTYPE_NODE, "sack", "RFC2018 Selective ACKnowledgement tunables",
                   nullptr, 0, nullptr, 0, CTL_NET, pf, IPPROTO_TCP, TCPCTL_SACK, CTL_EOL);
    if (sack != nullptr) {
        sysctl_createv(log, 0, &sack, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "enable",
                       "Enable RFC2018 Selective ACKnowledgement", nullptr, 0, &tcp_do_sack, 0, CTL_CREATE, CTL_EOL);
        sysctl_createv(log, 0, &sack, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "maxholes",
                       "Maximum number of TCP SACK holes allowed per connection", nullptr, 0, &tcp_sack_tp_maxholes, 0,
                       CTL_CREATE, CTL_EOL);
        sysctl_createv(log, 0, &sack, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "globalmaxholes",
                       "Global maximum number of TCP SACK holes", nullptr, 0, &tcp_sack_globalmaxholes, 0, CTL_CREATE,
                       CTL_EOL);
        // A running count rather than a setting, hence no read-write flag, unlike the two limits
        // above.
        sysctl_createv(log, 0, &sack, nullptr, CTLFLAG_PERMANENT, CTLTYPE_INT, "globalholes",
                       "Global number of TCP SACK holes", nullptr, 0, &tcp_sack_globalholes, 0, CTL_CREATE, CTL_EOL);
    }
    sysctl_createv(log, 0, nullptr, &cc, CTLFLAG_PERMANENT, CTLTYPE_NODE, "congctl", "TCP Congestion Control", nullptr,
                   0, nullptr, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    if (cc != nullptr) {
        sysctl_createv(log, 0, &cc, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "available",
                       "Available Congestion Control Mechanisms", nullptr, 0, tcp_congctl_avail,
                       sizeof tcp_congctl_avail, CTL_CREATE, CTL_EOL);   // the buffer's size: the list grows
        // No data pointer, since the handler supplies the string from its own buffer. The size
        // given here matches that buffer, TCPCC_MAXLEN + 2, and the two should change together.
        sysctl_createv(log, 0, &cc, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_STRING, "selected",
                       "Selected Congestion Control Mechanism", sysctl_tcp_congctl, 0, nullptr, TCPCC_MAXLEN + 2,
                       CTL_CREATE, CTL_EOL);
    }
    sysctl_createv(log, 0, nullptr, &ecn, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ecn", "RFC3168 Explicit Congestion Notification",
                   nullptr, 0, nullptr, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    if (ecn != nullptr) {
        sysctl_createv(log, 0, &ecn, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "enable",
                       "Enable TCP Explicit Congestion Notification", nullptr, 0, &tcp_do_ecn, 0, CTL_CREATE, CTL_EOL);
        sysctl_createv(log, 0, &ecn, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "maxretries",
                       "Number of times to retry ECN setup before disabling ECN on the connection", nullptr, 0,
                       &tcp_ecn_maxretries, 0, CTL_CREATE, CTL_EOL);
    }
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "iss_hash",
                   "Enable RFC 1948 ISS by cryptographic hash computation", nullptr, 0, &tcp_do_rfc1948, 0, CTL_NET,
                   pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "iss_rfc6528",
                   "Initial sequence numbers keyed per connection as RFC 6528 gives them (0: the forms above)",
                   nullptr, 0, &tcp_iss_rfc6528, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "timestamp_offset",
                   "Timestamps start at an offset keyed per connection (RFC 7323; 0: at 0)", nullptr, 0,
                   &tcp_do_ts_offset, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, &abc, CTLFLAG_PERMANENT, CTLTYPE_NODE, "abc", "RFC3465 Appropriate Byte Counting (ABC)",
                   nullptr, 0, nullptr, 0, CTL_NET, pf, IPPROTO_TCP, CTL_CREATE, CTL_EOL);
    if (abc != nullptr) {
        sysctl_createv(log, 0, &abc, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "enable",
                       "Enable RFC3465 Appropriate Byte Counting", nullptr, 0, &tcp_do_abc, 0, CTL_CREATE, CTL_EOL);
        sysctl_createv(log, 0, &abc, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "aggressive",
                       "1: L=2*SMSS 0: L=1*SMSS", nullptr, 0, &tcp_abc_aggressive, 0, CTL_CREATE, CTL_EOL);
    }

    // A second tree with its own root, again built from the top down. Its hiwat_adjust uses the
    // same variable as the node in the main tree, so a write by either path shows in both.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "zyx", nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, pfname,
                   pf == PF_INET ? net_inet_sysctl_desc : nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, CTL_NET, pf, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, tcpname, nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, CTL_NET, pf, IPPROTO_TCP, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "hiwat_adjust",
                   "Adjust the send buffer to the segment size", nullptr, 0, &tcp_hiwat_adjust, 0, CTL_ZYX, CTL_NET, pf,
                   IPPROTO_TCP, TCPCTL_HIWAT_ADJUST, CTL_EOL);
}

// Declares the two setup functions defined below; each only supplies the family and the node names
// to the shared builder.
SYSCTL_SETUP(sysctl_net_inet_tcp_setup);
SYSCTL_SETUP(sysctl_net_inet6_tcp6_setup);

void sysctl_net_inet_tcp_setup(struct sysctllog **log) { sysctl_net_inet_tcp_setup2(log, PF_INET, "inet", "tcp"); }

void sysctl_net_inet6_tcp6_setup(struct sysctllog **log) { sysctl_net_inet_tcp_setup2(log, PF_INET6, "inet6", "tcp6"); }

}  // extern "C"
