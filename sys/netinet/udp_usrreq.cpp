// UDP's user requests, its socket option, its settings and the net.inet.udp subtree.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_internal.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Carries out socket requests on the UDP control blocks kept in udbtable, which udp_init must set
// up before the first attach. udp_usrreq first serves the two requests that need no block, then
// refuses a missing block for all but attach and sense, and dispatches the rest to the helpers
// here or to the in_pcb routines. Data goes through send, which connects the block for one
// datagram when a destination comes with it, and then to udp_output. The settings are plain
// integers read at the moment of use, and some can be written through sysctl.
uint64_t udpstat[UDP_NSTATS];
struct inpcbtable udbtable;
int udbhashsize = 128;
int udpcksum = 1;
int udp_sendspace = 9216;
int udp_recvspace = 41600;
int udp_do_loopback_cksum = 0;
int reuseport_unicast = 0;
NLIST_EXPORT(udpstat);
NLIST_EXPORT(udbtable);
}

namespace {

// Frees what a request that fails hands over.
void drop(struct mbuf *m, struct mbuf *control)
{
    if (m != nullptr)
        m_freem(m);
    if (control != nullptr)
        m_freem(control);
}

// Gives a new socket its buffers and its control block. The inp passed in is null on the path that
// succeeds, so the block in_pcballoc made is fetched from the socket to set its TTL.
int attach(struct socket *so, struct inpcb *inp)
{
    if (inp != nullptr)
        return EISCONN;
    // Sizes set earlier survive only if both are nonzero; when either is 0, both are reserved from
    // the defaults.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
        if (int error = soreserve(so, (unsigned long)udp_sendspace, (unsigned long)udp_recvspace))
            return error;
    if (int error = in_pcballoc(so, &udbtable))
        return error;
    sotoinpcb(so)->inp_ip.ip_ttl = uint8_t(ip_defttl);
    return 0;
}

// A sockaddr_in of the connection's foreign end, in an mbuf (for a reconnect).
struct mbuf *peer_name(struct inpcb *inp)
{
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    if (nam != nullptr)
        in_setpeeraddr(inp, nam);
    return nam;
}

// A connected socket whose source the connect chose and lost picks one again.
int reselect_source(struct inpcb *inp, struct lwp *l)
{
    // The foreign address is copied out first, because the disconnect clears it from the block.
    struct mbuf *nam = peer_name(inp);
    if (nam == nullptr)
        return ENOBUFS;
    in_pcbdisconnect(inp);
    int error = in_pcbconnect(inp, nam, l);
    m_freem(nam);
    return error;
}

// Takes over m and control: a failure before udp_output frees them here, and from that call on the
// data belongs to the output path. nam is not freed here.
int send(struct socket *so, struct inpcb *inp, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    if (control != nullptr) {
        // The stack takes no control data on a send.
        drop(m, control);
        return EINVAL;
    }
    int error;
    if (nam != nullptr) {
        if (so->so_state & SS_ISCONNECTED) {
            m_freem(m);
            return EISCONN;
        }
        struct in_addr laddr = inp->inp_laddr;
        if ((error = in_pcbconnect(inp, nam, l)) != 0) {
            m_freem(m);
            return error;
        }
        error = udp_output(m, inp);
        in_pcbdisconnect(inp);
        inp->inp_laddr = laddr;
        // Runs after the address is restored, because in_pcbstate files the block by the addresses
        // it holds.
        in_pcbstate(inp, INP_BOUND);
        return error;
    }
    if ((so->so_state & SS_ISCONNECTED) == 0) {
        m_freem(m);
        return ENOTCONN;
    }
    // A zero source on a connected socket is the mark left by the EHOSTUNREACH case below.
    // SS_ISAPIPE tells that the connect chose the source, so replacing it overrides no bind.
    if (in_nullhost(inp->inp_laddr) && (so->so_state & SS_ISAPIPE)) {
        if ((error = reselect_source(inp, l)) != 0) {
            m_freem(m);
            return error;
        }
    }
    error = udp_output(m, inp);
    // The caller still gets the error for this datagram; nothing is sent again here.
    if (error == EHOSTUNREACH && (so->so_state & SS_ISCONNECTED) && (so->so_state & SS_ISAPIPE)) {
        // The route went away: the next send chooses the source again.
        inp->inp_laddr.s_addr = 0;
        in_pcbstate(inp, INP_CONNECTED);
    }
    return error;
}

// Formats the block as text. Here m is a character buffer and nam a pru_text, neither an mbuf; the
// length goes in as the buffer's size and comes back as in_pcbformat left it. inp may be null,
// since udp_usrreq lets this request through without a block.
int sense(struct socket *so, struct inpcb *inp, struct mbuf *m, struct mbuf *nam)
{
    (void)so;
    if (nam == nullptr)
        return 0;
    auto *pair = reinterpret_cast<struct pru_text *>(nam);
    // The text is produced in one piece, so a read that continues at a later offset is refused.
    if (pair->off != 0)
        return EOPNOTSUPP;
    int len = pair->len;
    int error = in_pcbformat(inp, "UDP", nullptr, 1, reinterpret_cast<char *>(m), &len);
    pair->len = len;
    return error;
}

}  // namespace

extern "C" {

// udbhashsize is read only here, so changing it afterwards does not resize the table.
void udp_init(void) { in_pcbinit(&udbtable, udbhashsize, udbhashsize); }

int udp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    // Handled ahead of the block check because the arguments have other meanings: m carries the
    // ioctl command as an integer and control is an interface pointer, so neither may be freed as
    // an mbuf.
    if (req == PRU_CONTROL)
        return in_control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    if (req == PRU_PURGEIF) {
        auto *ifp = reinterpret_cast<struct ifnet *>(control);
        // The control blocks are purged in two passes, one before and one after in_purgeif takes
        // the interface's addresses away; keep this order.
        in_pcbpurgeif0(&udbtable, ifp);
        in_purgeif(ifp);
        in_pcbpurgeif(&udbtable, ifp);
        return 0;
    }
    struct inpcb *inp = sotoinpcb(so);
    if (inp == nullptr && req != PRU_ATTACH && req != PRU_SENSE) {
        // Only the two send requests hand over mbufs to free; for the others the pointers stay
        // with the caller.
        if (req == PRU_SEND || req == PRU_SENDOOB)
            drop(m, control);
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH:
        return attach(so, inp);
    case PRU_DETACH:
        in_pcbdetach(inp);
        return 0;
    case PRU_BIND:
        return in_pcbbind(inp, nam, l);
    case PRU_LISTEN:
    case PRU_RCVD:
    case PRU_RCVOOB:
    case PRU_CONNECT2:
        return EOPNOTSUPP;
    case PRU_CONNECT: {
        // Tested before in_pcbconnect, which fills in the source and would hide that none was
        // bound. send relies on this flag to choose a source again.
        if (in_nullhost(inp->inp_laddr))
            so->so_state |= SS_ISAPIPE;
        int error = in_pcbconnect(inp, nam, l);
        if (error == 0)
            soisconnected(so);
        return error;
    }
    case PRU_DISCONNECT:
        so->so_state &= uint16_t(~SS_ISCONNECTED);
        in_pcbdisconnect(inp);
        // Cleared even if a bind had set it, and before in_pcbstate so that the block is filed
        // under the zero address.
        inp->inp_laddr.s_addr = 0;
        in_pcbstate(inp, INP_BOUND);
        return 0;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        return 0;
    case PRU_SEND:
        return send(so, inp, m, nam, control, l);
    case PRU_SENSE:
        return sense(so, inp, m, nam);
    case PRU_SENDOOB:
        drop(m, control);
        return EOPNOTSUPP;
    case PRU_SOCKADDR:
        in_setsockaddr(inp, nam);
        return 0;
    case PRU_PEERADDR:
        in_setpeeraddr(inp, nam);
        return 0;
    default:
        panic("udp_usrreq");
    }
}

// Passes options of other levels to the IP layer of the socket's family and handles UDP_ENCAP
// itself, for setting only. Once the family is accepted, a set request's mbuf is freed and *mp
// nulled on success and error alike.
int udp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    int family = so->so_proto->pr_domain->dom_family;
    if (level != IPPROTO_UDP) {
        if (family == AF_INET)
            return ip_ctloutput(op, so, level, optname, mp);
        if (family == AF_INET6)
            return ip6_ctloutput(op, so, level, optname, mp);
        return EAFNOSUPPORT;
    }
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    struct mbuf *m = mp != nullptr ? *mp : nullptr;
    int error = 0;
    if (op != PRCO_SETOPT) {
        error = EINVAL;
    } else if (optname != UDP_ENCAP) {
        error = ENOPROTOOPT;
    } else if (m == nullptr || m->m_len < int(sizeof(int))) {
        error = EINVAL;
    } else {
        int value;
        std::memcpy(&value, mtod(m, const void *), sizeof value);
        // The two families use different control block types, so the flag word is picked first and
        // one switch serves both.
        int *flagsp = family == AF_INET ? &sotoinpcb(so)->inp_flags : &sotoin6pcb(so)->in6p_flags;
        // A new mode replaces the old one: going from value 1 to 2 clears INP_ESPINUDP_NON_IKE and
        // then sets INP_ESPINUDP. An unknown value leaves the flags as they were.
        switch (value) {
        case 0:
            *flagsp &= ~INP_ESPINUDP_ALL;
            break;
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            *flagsp = (*flagsp & ~INP_ESPINUDP_ALL) | INP_ESPINUDP_NON_IKE;
            break;
        case UDP_ENCAP_ESPINUDP:
            *flagsp = (*flagsp & ~INP_ESPINUDP_ALL) | INP_ESPINUDP;
            break;
        default:
            error = EINVAL;
            break;
        }
    }
    if (op == PRCO_SETOPT && m != nullptr) {
        m_freem(m);
        *mp = nullptr;
    }
    return error;
}

// Creates parents before children, as each path must already exist down to its last part. The
// integer nodes point at the variables themselves: a new checksum setting acts on the next
// datagram, while new buffer sizes reach only sockets attached later.
void sysctl_net_inet_udp_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc, nullptr, 0,
                   nullptr, 0, CTL_NET, PF_INET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "udp", "UDPv4 related settings",
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, IPPROTO_UDP, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "checksum",
                   "Compute UDP checksums", nullptr, 0, &udpcksum, 0, CTL_NET, PF_INET, IPPROTO_UDP,
                   UDPCTL_CHECKSUM, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "sendspace",
                   "Default UDP send buffer size", nullptr, 0, &udp_sendspace, 0, CTL_NET, PF_INET, IPPROTO_UDP,
                   UDPCTL_SENDSPACE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "recvspace",
                   "Default UDP receive buffer size", nullptr, 0, &udp_recvspace, 0, CTL_NET, PF_INET, IPPROTO_UDP,
                   UDPCTL_RECVSPACE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT,
                   "do_loopback_cksum", "Perform UDP checksum on loopback", nullptr, 0, &udp_do_loopback_cksum, 0,
                   CTL_NET, PF_INET, IPPROTO_UDP, UDPCTL_LOOPBACKCKSUM, CTL_EOL);
    // CTL_CREATE has the number assigned at creation, as pcblist has no UDPCTL_ constant.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist", "UDP protocol control block list",
                   sysctl_inpcblist, 0, &udbtable, 0, CTL_NET, PF_INET, IPPROTO_UDP, CTL_CREATE, CTL_EOL);
    // Without CTLFLAG_READWRITE the counters can be read but not reset from here.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "UDP statistics", nullptr, 0,
                   udpstat, sizeof udpstat, CTL_NET, PF_INET, IPPROTO_UDP, UDPCTL_STATS, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet_udp_setup);
