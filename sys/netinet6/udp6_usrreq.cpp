// UDP for AF_INET6 sockets: the user requests, datagram output (IPv6, and IPv4 for IPv4-mapped
// destinations), the UDP-level option, the ICMPv6 errors that become socket errors and path-MTU
// news, and the net.inet6.udp6 subtree. Input is UDP's own (udp6_input.cpp, on the same table).
#include "sys/netinet6/udp6_var.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet/udp_wire.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Carries the requests of AF_INET6 UDP sockets and turns ICMPv6 reports into socket errors or
// route changes. udp6_usrreq is the entry: it handles sends, interface control and purges itself
// and passes the rest to request. A send runs through udp6_output, which settles both ends of the
// datagram, makes room for the headers and hands the packet to send_ipv6 or, for IPv4-mapped
// peers, send_ipv4. udp6_ctlinput finds the affected sockets by the ports in the quoted packet.
// All of them work on udbtable, and a block's cached route is shared by source selection and
// output.
uint64_t udp6stat[UDP6_NSTATS];
// Both sizes are read when a socket is attached, so a change through sysctl affects only sockets
// created afterwards.
int udp6_sendspace = 9216;
int udp6_recvspace = 42080;
NLIST_EXPORT(udp6stat);
}

namespace {

constexpr uint32_t kVersion6 = 0x60000000u;

void drop(struct mbuf *m, struct mbuf *control)
{
    if (m != nullptr)
        m_freem(m);
    if (control != nullptr)
        m_freem(control);
}

bool unspecified(const struct in6_addr &a)
{
    return ip6_addr_is_unspecified(a.s6_addr) != 0;
}
bool mapped(const struct in6_addr &a)
{
    return ip6_addr_is_v4mapped(a.s6_addr) != 0;
}
// Copies the last four bytes without reordering them, so the result stays in network order, ready
// for an IPv4 header.
uint32_t v4_part(const struct in6_addr &a)
{
    uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    return v;
}

bool privileged(struct lwp *l)
{
    return l != nullptr && kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// Where a datagram goes, from where.
struct ends {
    struct in6_addr laddr, faddr;
    uint16_t fport;
    bool ipv4;
};

// The ends of a datagram sent to an address: the source chosen for it; an unbound block gets an
// anonymous port and keeps its unspecified local address.
int ends_to(struct in6pcb *p, struct sockaddr_in6 *dst, bool ambiguous, struct ip6_pktopts *opts, struct lwp *l,
            ends *e)
{
    if (dst->sin6_port == 0)
        return EADDRNOTAVAIL;
    // A connected socket may not name another destination, not even its own peer.
    if (!unspecified(p->in6p_faddr))
        return EISCONN;
    e->faddr = dst->sin6_addr;
    e->fport = dst->sin6_port;
    e->ipv4 = mapped(dst->sin6_addr);
    int error = 0;
    if (e->ipv4) {
        if (p->in6p_flags & IN6P_IPV6_V6ONLY)
            return EINVAL;
        // A socket bound to a real IPv6 address has no IPv4 source to offer; only an unspecified
        // or mapped local address can go on.
        if (!unspecified(p->in6p_laddr) && !mapped(p->in6p_laddr))
            return EINVAL;
        if (unspecified(p->in6p_laddr)) {
            struct sockaddr_in sin;
            sockaddr_in_init(&sin, v4_part(dst->sin6_addr), dst->sin6_port);
            struct sockaddr_in *s =
                in_selectsrc(&sin, &p->in6p_route, p->in6p_socket->so_options, nullptr, &error, nullptr);
            if (s == nullptr)
                return error != 0 ? error : EADDRNOTAVAIL;
            e->laddr = in6addr_any;
            e->laddr.s6_addr[10] = e->laddr.s6_addr[11] = 0xff;
            std::memcpy(e->laddr.s6_addr + 12, &s->sin_addr.s_addr, 4);
        } else {
            e->laddr = p->in6p_laddr;
        }
    } else {
        // An IPv4-mapped local address has no IPv6 packet to be the source of.
        if (mapped(p->in6p_laddr))
            return EINVAL;
        struct ifnet *ifp = nullptr;
        const struct in6_addr *s =
            in6_selectsrc(dst, opts, p->in6p_moptions, &p->in6p_route, &p->in6p_laddr, &ifp, &error);
        if (s == nullptr)
            return error != 0 ? error : EADDRNOTAVAIL;
        // The caller gave no zone and defaults are off, so the zone comes from the interface that
        // source selection picked. This can fail: ::1 with an interface that is not a loopback
        // gives EINVAL.
        if (ifp != nullptr && ambiguous)
            if ((error = in6_setscope(&dst->sin6_addr, ifp, nullptr)) != 0)
                return error;
        e->laddr = *s;
        // Copied again because in6_setscope may just have embedded a zone in dst.
        e->faddr = dst->sin6_addr;
    }
    // The port is stored in the block and so serves later sends too. It is chosen last, once the
    // source is known, so an earlier failure leaves the socket without a port.
    if (p->in6p_lport == 0)
        if ((error = in6_pcbsetport(&e->laddr, p, l)) != 0)
            return error;
    return 0;
}

int ends_of_connection(const struct in6pcb *p, ends *e)
{
    if (unspecified(p->in6p_faddr))
        return ENOTCONN;
    e->ipv4 = mapped(p->in6p_faddr);
    // The option may have been set after a mapped peer was connected, so it has to be tested on
    // each send.
    if (e->ipv4 && (p->in6p_flags & IN6P_IPV6_V6ONLY)) {
        log(LOG_INFO, "udp6_output: IPV6_V6ONLY option was set for a connected socket\n");
        return EINVAL;
    }
    e->laddr = p->in6p_laddr;
    e->faddr = p->in6p_faddr;
    e->fport = p->in6p_fport;
    return 0;
}

// Room for the network and UDP headers in front of the payload.
int prepend_headers(struct mbuf **mp, int hlen)
{
    struct mbuf *m = *mp;
    // Uses free space ahead of the data when there is enough, 48 bytes for IPv6 or 28 for IPv4,
    // and otherwise links a new mbuf in front. On failure m_prepend has already freed the chain
    // and *mp is null, so the caller must not free it again.
    if (M_LEADINGSPACE(m) >= hlen) {
        m->m_data -= hlen;
        m->m_len += hlen;
    } else if ((*mp = m = m_prepend(m, hlen, M_DONTWAIT)) == nullptr) {
        return ENOBUFS;
    }
    // Neither branch above touches the packet's total length, so it is raised here once for both.
    m->m_pkthdr.len += hlen;
    return 0;
}

// Ports arrive in network order and are copied as they are. A length that does not fit in 16 bits
// is written as 0, the convention for IPv6 jumbograms: 65535 is stored, 65536 becomes 0. The
// checksum field is zeroed so that summing the segment does not count stale bytes.
void fill_udp(uint8_t *uh, uint16_t sport, uint16_t dport, uint32_t ulen)
{
    std::memcpy(uh + UDPH_SPORT, &sport, 2);
    std::memcpy(uh + UDPH_DPORT, &dport, 2);
    udph_set_ulen(uh, ulen < 65536 ? static_cast<uint16_t>(ulen) : 0);
    udph_set_sum(uh, 0);
}

// Consumes the packet. Both headers must already have room at the front of the first mbuf, which
// prepend_headers provides.
int send_ipv6(struct in6pcb *p, struct mbuf *m, const ends &e, struct ip6_pktopts *opts, uint32_t ulen)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    struct rtentry *rt = p->in6p_route.ro_rt;
    int hlim = in6_selecthlim(p, rt != nullptr ? rt->rt_ifp : nullptr);
    // Keeps the traffic class and flow label from the socket's flow information and forces the top
    // four bits to version 6; a flowinfo of 0x00012345 gives 0x60012345.
    uint32_t flow = (ntoh32(p->in6p_flowinfo) & ~0xf0000000u) | kVersion6;
    std::memset(ip6, 0, IP6_HDR_LEN);
    ip6h_set_flow(ip6, flow);
    ip6h_set_nxt(ip6, IPPROTO_UDP);
    ip6h_set_hlim(ip6, static_cast<uint8_t>(hlim));
    std::memcpy(ip6 + IP6H_SRC, &e.laddr, 16);
    std::memcpy(ip6 + IP6H_DST, &e.faddr, 16);
    uint8_t *uh = ip6 + IP6_HDR_LEN;
    fill_udp(uh, p->in6p_lport, e.fport, ulen);
    // The pseudo-header seeds the checksum that output or the interface completes.
    uint16_t seed = in6_pseudo_sum(e.laddr.s6_addr, e.faddr.s6_addr, IPPROTO_UDP, ulen);
    std::memcpy(uh + UDPH_SUM, &seed, 2);
    m->m_pkthdr.csum_flags = M_CSUM_UDPv6;
    // Offset of the checksum field inside the UDP header, telling whoever completes the sum where
    // to store it.
    m->m_pkthdr.csum_data = UDPH_SUM;
    udp6stat[UDP6_STAT_OPACKETS]++;
    return ip6_output(m, opts, &p->in6p_route, 0, p->in6p_moptions, p->in6p_socket, nullptr);
}

// Consumes the packet, also on error.
int send_ipv4(struct in6pcb *p, struct mbuf *m, const ends &e, uint32_t ulen)
{
    // The IPv4 total length field has 16 bits: with a 20-byte header the UDP part may be at most
    // 65515 bytes, which leaves 65507 for the payload.
    if (ulen > 65535 - IP_HDR_LEN) {
        m_freem(m);
        return EMSGSIZE;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    std::memset(ip, 0, IP_HDR_LEN);
    iph_set_p(ip, IPPROTO_UDP);
    // in4_cksum is given no addresses of its own and takes them from this header, so they must be
    // written before the call.
    uint32_t src = v4_part(e.laddr), dst = v4_part(e.faddr);
    std::memcpy(ip + IPH_SRC, &src, 4);
    std::memcpy(ip + IPH_DST, &dst, 4);
    uint8_t *uh = ip + IP_HDR_LEN;
    fill_udp(uh, p->in6p_lport, e.fport, ulen);
    uint16_t sum = static_cast<uint16_t>(in4_cksum(m, IPPROTO_UDP, IP_HDR_LEN, static_cast<int>(ulen)));
    // In IPv4 a zero UDP checksum means that none was computed. 0xffff is the same value in ones'
    // complement arithmetic, so the receiver still verifies it.
    if (sum == 0)
        sum = 0xffff;
    std::memcpy(uh + UDPH_SUM, &sum, 2);
    iph_set_len(ip, static_cast<uint16_t>(IP_HDR_LEN + ulen));
    iph_set_ttl(ip, static_cast<uint8_t>(in6_selecthlim(p, nullptr)));
    iph_set_tos(ip, 0);
    struct socket *so = p->in6p_socket;
    // These two socket options share their bit values with the matching ip_output flags, so they
    // can be passed on directly.
    int flags = so->so_options & (SO_DONTROUTE | SO_BROADCAST);
    // Counted in UDP's own statistics, not in udp6stat, because the packet leaves as IPv4.
    udpstat[UDP_STAT_OPACKETS]++;
    return ip_output(m, nullptr, &p->in6p_route, flags, nullptr, so);
}

int attach(struct socket *so)
{
    if (so->so_pcb != nullptr)
        return EINVAL;
    if (int error = in6_pcballoc(so, &udbtable))
        return error;
    if (int error =
            soreserve(so, static_cast<unsigned long>(udp6_sendspace), static_cast<unsigned long>(udp6_recvspace))) {
        // The block exists by now and has to be undone, or the failed attach would leave it in the
        // table.
        in6_pcbdetach(sotoin6pcb(so));
        return error;
    }
    sotoin6pcb(so)->in6p_cksum = -1;
    return 0;
}

// Here the arguments are not mbufs: nam points to a pru_text and m is the caller's character
// buffer. The length goes in as the buffer size and comes back as in6_pcbformat set it. The text
// is made in one piece, so only offset 0 is served.
int sense(struct in6pcb *p, struct mbuf *m, struct mbuf *nam)
{
    if (nam == nullptr)
        return 0;
    auto *pair = reinterpret_cast<struct pru_text *>(nam);
    if (pair->off != 0)
        return EOPNOTSUPP;
    int len = pair->len;
    int error = in6_pcbformat(p, "UDP", nullptr, 1, reinterpret_cast<char *>(m), &len);
    pair->len = len;
    return error;
}

// Does not free m or control; udp6_usrreq drops both after the return, whatever the result.
int request(struct socket *so, struct in6pcb *p, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
            struct lwp *l)
{
    switch (req) {
    case PRU_ATTACH:
        return attach(so);
    case PRU_DETACH:
        in6_pcbdetach(p);
        return 0;
    case PRU_BIND:
        return in6_pcbbind(p, nam, l);
    case PRU_CONNECT: {
        if (!unspecified(p->in6p_faddr))
            return EISCONN;
        int error = in6_pcbconnect(p, nam, l);
        if (error == 0)
            soisconnected(so);
        return error;
    }
    case PRU_DISCONNECT:
        if (unspecified(p->in6p_faddr))
            return ENOTCONN;
        in6_pcbdisconnect(p);
        // Forgets the local address, even one set by bind, so that the next send or connect
        // selects a source again. The port is not touched, hence the bound state below.
        p->in6p_laddr = in6addr_any;
        // Clears just this flag instead of calling soisdisconnected, which would also shut both
        // directions; the socket must remain usable for sending and reconnecting.
        so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
        in6_pcbstate(p, INP_BOUND);
        return 0;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        return 0;
    case PRU_ABORT:
        // Has to precede the detach, which gives up the protocol block.
        soisdisconnected(so);
        in6_pcbdetach(p);
        return 0;
    case PRU_SOCKADDR:
        return in6_setsockaddr(p, nam);
    case PRU_PEERADDR:
        return in6_setpeeraddr(p, nam);
    default:
        (void)m;
        (void)control;
        return EOPNOTSUPP;
    }
}

}  // namespace

extern "C" {

void udp6_init(void) {}

// Readers and writers are both woken, since either may be sleeping and has to see the error. A
// block without a socket is ignored.
void udp6_notify(struct in6pcb *p, int error)
{
    struct socket *so = p->in6p_socket;
    if (so == nullptr)
        return;
    so->so_error = static_cast<uint16_t>(error);
    sorwakeup(so);
    sowwakeup(so);
}

// Takes ownership of m and control on every path, while addr6 stays with the caller. With addr6
// the socket must be unconnected; without it the connected peer is used.
int udp6_output(struct in6pcb *p, struct mbuf *m, struct mbuf *addr6, struct mbuf *control, struct lwp *l)
{
    struct ip6_pktopts local;
    struct ip6_pktopts *opts = p->in6p_outputopts;
    bool have_local = false;
    int error = 0;
    ends e = {};
    struct sockaddr_in6 dst;
    bool ambiguous = false;
    // Taken before the headers are prepended, while the packet length is still the payload alone:
    // 100 bytes of data give 108.
    uint32_t ulen = static_cast<uint32_t>(m->m_pkthdr.len) + UDP_HDR_LEN;
    if (addr6 != nullptr) {
        if (addr6->m_len != static_cast<int>(sizeof dst)) {
            error = EINVAL;
            goto release;
        }
        // Works on a copy, because embedding the zone rewrites the address and the caller's mbuf
        // should not change.
        std::memcpy(&dst, mtod(addr6, const void *), sizeof dst);
        if (dst.sin6_family != AF_INET6) {
            error = EAFNOSUPPORT;
            goto release;
        }
        // Must be evaluated before the next call, which clears sin6_scope_id once the zone has
        // moved into the address.
        ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
        if ((error = sa6_embedscope(&dst, ip6_use_defzone)) != 0)
            goto release;
    }
    if (control != nullptr) {
        if ((error = ip6_setpktopts(control, &local, p->in6p_outputopts, privileged(l), IPPROTO_UDP)) != 0)
            goto release;
        // Set only after success, so the cleanup at the end never clears options that were not
        // completely built.
        have_local = true;
        // Options given with this datagram replace the socket's own for this send only; those were
        // passed as the base to start from.
        opts = &local;
    }
    error = addr6 != nullptr ? ends_to(p, &dst, ambiguous, opts, l, &e) : ends_of_connection(p, &e);
    if (error != 0)
        goto release;
    if ((error = prepend_headers(&m, (e.ipv4 ? IP_HDR_LEN : IP6_HDR_LEN) + UDP_HDR_LEN)) != 0)
        goto done;
    error = e.ipv4 ? send_ipv4(p, m, e, ulen) : send_ipv6(p, m, e, opts, ulen);
    goto done;
release:
    m_freem(m);
done:
    // Waits until output has returned, since ip6_output is given a pointer to these options.
    if (have_local)
        ip6_clearpktopts(&local, -1);
    if (control != nullptr)
        m_freem(control);
    return error;
}

// The result is null in every case; the work is done through in6_pcbnotify. Commands outside the
// PRC range, or with no entry in the error map and no special handling here, are ignored.
void *udp6_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6))
        return nullptr;
    if (cmd < 0 || cmd >= PRC6_NCMDS)
        return nullptr;
    in6_pcb_notify_fn notify = udp6_notify;
    if (PRC_IS_REDIRECT(cmd)) {
        notify = in6_rtchange;
        // Dropping the parameter discards the quoted packet, so the notification goes out with
        // ports 0 and is not narrowed to one conversation. A redirect or a dead host concerns the
        // destination as a whole.
        d = nullptr;
    } else if (cmd == PRC_HOSTDEAD) {
        d = nullptr;
    } else if (cmd == PRC_MSGSIZE) {
        notify = in6_rtchange;
    } else if (inet6ctlerrmap[cmd] == 0) {
        return nullptr;
    }
    static const struct sockaddr_in6 zero = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
    auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
    if (ip6cp == nullptr || ip6cp->ip6c_ip6 == nullptr) {
        const struct sockaddr *src = ip6cp != nullptr && ip6cp->ip6c_src != nullptr
                                         ? ip6cp->ip6c_src
                                         : reinterpret_cast<const struct sockaddr *>(&zero);
        in6_pcbnotify(&udbtable, sa, 0, src, 0, cmd, ip6cp != nullptr ? ip6cp->ip6c_cmdarg : nullptr, notify);
        return nullptr;
    }
    struct mbuf *m = ip6cp->ip6c_m;
    int off = ip6cp->ip6c_off;
    // The first four bytes of the UDP header, the two ports, must be present. Without them no
    // socket can be singled out, but a packet-too-big report is still passed on as unconfirmed.
    if (m == nullptr || off < 0 || m->m_pkthdr.len < off + 4) {
        if (cmd == PRC_MSGSIZE)
            icmp6_mtudisc_update(ip6cp, 0);
        return nullptr;
    }
    uint16_t ports[2];
    // Copied out because the ports may straddle two mbufs. The quoted packet is one sent from
    // here, so ports[0] is the local port and ports[1] the remote one: a datagram from 5000 to 53
    // is looked up with foreign port 53 and local port 5000.
    m_copydata(m, off, sizeof ports, ports);
    const struct sockaddr *src =
        ip6cp->ip6c_src != nullptr ? ip6cp->ip6c_src : reinterpret_cast<const struct sockaddr *>(&zero);
    if (cmd == PRC_MSGSIZE) {
        // A report about a connection of ours is believed more readily.
        int valid = in6_pcblookup_connect(&udbtable, &csatosin6(sa)->sin6_addr, ports[1], &csatosin6(src)->sin6_addr,
                                          ports[0]) != nullptr;
        icmp6_mtudisc_update(ip6cp, valid);
    }
    in6_pcbnotify(&udbtable, sa, ports[1], src, ports[0], cmd, ip6cp->ip6c_cmdarg, notify);
    return nullptr;
}

int udp6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    // The UDP level is the same for both families; the rest is the IPv6 level's.
    return udp_ctloutput(op, so, level, optname, mp);
}

int udp6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    // For this request the pointers carry other things: m is the ioctl command and control the
    // interface. It and the purge must return before any code that would free them as mbufs.
    if (req == PRU_CONTROL)
        return in6_control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    if (req == PRU_PURGEIF) {
        auto *ifp = reinterpret_cast<struct ifnet *>(control);
        // Runs over the blocks before in6_purgeif removes the interface's IPv6 state; the UDP
        // table is then purged once more for what still refers to the interface.
        in6_pcbpurgeif0_all(ifp);
        in6_purgeif(ifp);
        in6_pcbpurgeif(&udbtable, ifp);
        return 0;
    }
    struct in6pcb *p = sotoin6pcb(so);
    // Attach has no block yet by definition, and sense is let through as well. For sends the mbufs
    // are freed here, since udp6_output will not be reached to do it.
    if (p == nullptr && req != PRU_ATTACH && req != PRU_SENSE) {
        if (req == PRU_SEND || req == PRU_SENDOOB)
            drop(m, control);
        return EINVAL;
    }
    switch (req) {
    // Sends return directly because udp6_output frees its own mbufs; falling through to the final
    // drop would free them twice. Sense returns early for another reason: its m is a text buffer.
    case PRU_SEND:
        return udp6_output(p, m, nam, control, l);
    case PRU_SENSE:
        return sense(p, m, nam);
    case PRU_RCVD:
    case PRU_RCVOOB:
        return EOPNOTSUPP;
    case PRU_SENDOOB:
        drop(m, control);
        return EOPNOTSUPP;
    default:
        break;
    }
    int error = request(so, p, req, m, nam, control, l);
    drop(m, control);
    return error;
}

// Parents are created before children, as each node is placed by its numeric path. The integer
// nodes point straight at the variables, so a write takes effect without a handler.
void sysctl_net_inet6_udp6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "udp6", "UDPv6 related settings", nullptr,
                   0, nullptr, 0, CTL_NET, PF_INET6, IPPROTO_UDP, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "sendspace",
                   "Default UDP send buffer size", nullptr, 0, &udp6_sendspace, 0, CTL_NET, PF_INET6, IPPROTO_UDP, 1,
                   CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "recvspace",
                   "Default UDP receive buffer size", nullptr, 0, &udp6_recvspace, 0, CTL_NET, PF_INET6, IPPROTO_UDP, 2,
                   CTL_EOL);
    // This variable belongs to UDP as a whole, so setting it here also changes the behaviour for
    // IPv4.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "do_loopback_cksum",
                   "Perform UDP checksum on loopback", nullptr, 0, &udp_do_loopback_cksum, 0, CTL_NET, PF_INET6,
                   IPPROTO_UDP, 3, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist",
                   "UDP protocol control block list", sysctl_inpcblist, 0, &udbtable, 0, CTL_NET, PF_INET6, IPPROTO_UDP,
                   CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "UDPv6 statistics", nullptr, 0,
                   udp6stat, sizeof udp6stat, CTL_NET, PF_INET6, IPPROTO_UDP, 4, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet6_udp6_setup);
