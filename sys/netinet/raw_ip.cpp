// Raw IPv4 sockets: delivery of received packets to every matching socket (with the header's
// length and fragment fields in host order, as raw readers expect them), protocol unreachable
// for protocols nobody handles, sending with or without a header the client built, control
// input, options and user requests.
#include "sys/netinet/raw_ip.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_pcb_internal.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/raw_inet.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Connects raw IPv4 sockets to the IP layer, with their control blocks held in rawcbtable.
// rip_usrreq takes the socket layer's requests and creates, binds, connects and detaches blocks;
// its sends go to rip_output, which builds or completes the header and calls ip_output. On input,
// rip_input puts the header in the form readers expect and runs raw_deliver_all with takes and
// deliver as callbacks, undoing the change if nobody wants the packet. rip_ctlinput passes network
// errors to the blocks concerned. rip_init has to set up the table before the rest is used.
struct inpcbtable rawcbtable;
int rip_sendspace = 8192;
int rip_recvspace = 8192;
// The description text of a raw socket: "proto: " and the protocol number.
char raw_protobuf[11];
}

namespace {

// The header fields raw readers get in host order, and the packet's own values to put back.
struct HeaderFields {
    // Bytes as they lay on the wire, kept so that to_wire_order can restore the header without
    // redoing the arithmetic.
    uint16_t len_n, off_n;
};

// The length loses the header: for a 1500-byte packet with hlen 20, readers see 1480. Storing
// through memcpy writes host order without needing alignment.
HeaderFields to_reader_order(uint8_t *ip, int hlen)
{
    HeaderFields saved;
    std::memcpy(&saved.len_n, ip + IPH_LEN, 2);
    std::memcpy(&saved.off_n, ip + IPH_OFF, 2);
    uint16_t len = uint16_t(iph_len(ip) - hlen), off = iph_off(ip);
    std::memcpy(ip + IPH_LEN, &len, 2);
    std::memcpy(ip + IPH_OFF, &off, 2);
    return saved;
}

void to_wire_order(uint8_t *ip, const HeaderFields &saved)
{
    std::memcpy(ip + IPH_LEN, &saved.len_n, 2);
    std::memcpy(ip + IPH_OFF, &saved.off_n, 2);
}

// What rip_input hands the walk over the raw blocks.
struct rip_packet {
    int proto;
    struct inet_ends ends;
    struct sockaddr_in src;
};

// A block with protocol 0 takes any protocol; otherwise the two must match. raw_ends_take then
// applies the bound and connected addresses, where an unset one matches everything.
int takes(struct inpcb_hdr *h, void *arg)
{
    auto *p = static_cast<const rip_packet *>(arg);
    uint8_t want = reinterpret_cast<const struct inpcb *>(h)->inp_ip.ip_p;
    return (want == 0 || want == p->proto) && raw_ends_take(h, &p->ends);
}

// Hands one packet to one socket; false when the socket's policy refused it (the packet is freed).
int deliver(struct inpcb_hdr *h, struct mbuf *m, void *arg)
{
    auto *inp = reinterpret_cast<struct inpcb *>(h);
    struct sockaddr_in *src = &static_cast<rip_packet *>(arg)->src;
    struct socket *so = inp->inp_socket;
    // The policy test comes before anything is queued. The false result becomes RAW_REFUSED when
    // this is the last taker, and nobody up the line frees the packet then.
    if (zyxvyo_ipsec_enabled && ipsec4_in_reject(m, inp)) {
        newipsecstat[0]++;
        m_freem(m);
        return false;
    }
    struct mbuf *opts = nullptr;
    if ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip_savecontrol(inp, &opts, mtod(m, const uint8_t *), m);
    // A result of 0 means nothing was queued, so both chains are still owned here. The loss counts
    // as an overflow, and true is returned because false is reserved for a policy refusal.
    if (sbappendaddr(&so->so_rcv, sintosa(src), m, opts) == 0) {
        m_freem(m);
        if (opts != nullptr)
            m_freem(opts);
        so->so_rcv.sb_overflowed++;
        return true;
    }
    sorwakeup(so);
    return true;
}

// A client-built header: sane and in the first mbuf, else EINVAL (the packet is freed).
int check_client_header(struct mbuf **mp)
{
    struct mbuf *m = *mp;
    if (m->m_pkthdr.len < IP_HDR_LEN) {
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < IP_HDR_LEN && (*mp = m = m_pullup(m, IP_HDR_LEN)) == nullptr)
        return EINVAL;
    int hlen = int(iph_hlen(mtod(m, const uint8_t *)));
    // The header length comes from the client: a length nibble of 4 gives 16 bytes and is refused,
    // as is a header longer than the packet.
    if (hlen < IP_HDR_LEN || hlen > m->m_pkthdr.len) {
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < hlen && (*mp = m = m_pullup(m, hlen)) == nullptr)
        return EINVAL;
    return 0;
}

// Completes a client-built header: the real total length, the fragment field in network order
// and an identification when the client left it 0.
int complete_client_header(struct mbuf **mp)
{
    if (int error = check_client_header(mp))
        return error;
    struct mbuf *m = *mp;
    int hlen = int(iph_hlen(mtod(m, const uint8_t *)));
    // The header is about to be written, so shared storage is copied first. The leading room is
    // max_linkhdr rounded up to a multiple of 4, for example 14 to 16.
    if (!m_writable(m)) {
        *mp = m = m_copyup(m, hlen, (max_linkhdr + 3) & ~3);
        if (m == nullptr)
            return ENOMEM;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    iph_set_len(ip, uint16_t(m->m_pkthdr.len));
    // The client supplies this field in host order, so it is fetched unconverted; iph_set_off then
    // stores it in network order.
    uint16_t off_host;
    std::memcpy(&off_host, ip + IPH_OFF, 2);
    iph_set_off(ip, off_host);
    if (iph_id(ip) == 0)
        iph_set_id(ip, ip_newid(1));
    ip_statinc(IP_STAT_RAWOUT);
    return 0;
}

int build_header(struct mbuf **mp, struct inpcb *inp)
{
    struct mbuf *m = *mp;
    // With a 20-byte header the largest payload is 65535 - 20 = 65515 bytes.
    if (m->m_pkthdr.len + IP_HDR_LEN > IP_MAXPACKET) {
        m_freem(m);
        return EMSGSIZE;
    }
    if (M_LEADINGSPACE(m) >= IP_HDR_LEN) {
        m->m_data -= IP_HDR_LEN;
        m->m_len += IP_HDR_LEN;
    } else {
        *mp = m = m_prepend(m, IP_HDR_LEN, M_DONTWAIT);
        if (m == nullptr)
            return ENOBUFS;
    }
    m->m_pkthdr.len += IP_HDR_LEN;
    uint8_t *ip = mtod(m, uint8_t *);
    std::memset(ip, 0, IP_HDR_LEN);
    iph_set_p(ip, inp->inp_ip.ip_p);
    iph_set_len(ip, uint16_t(m->m_pkthdr.len));
    std::memcpy(ip + IPH_SRC, &inp->inp_laddr.s_addr, 4);
    std::memcpy(ip + IPH_DST, &inp->inp_faddr.s_addr, 4);
    iph_set_ttl(ip, IP_MAXTTL);
    return 0;
}

int attach(struct socket *so, struct inpcb *inp, struct mbuf *nam, struct lwp *l)
{
    if (inp != nullptr)
        return EISCONN;
    if (l == nullptr)
        return EACCES;
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
        if (int error = soreserve(so, (unsigned long)rip_sendspace, (unsigned long)rip_recvspace))
            return error;
    if (int error = in_pcballoc(so, &rawcbtable))
        return error;
    // For an attach, nam carries the protocol number in the pointer itself and is not an mbuf; the
    // low 8 bits are kept.
    sotoinpcb(so)->inp_ip.ip_p = uint8_t((intptr_t)nam);
    return 0;
}

// Owns m and control on every path: they are freed here, or m goes on to rip_output, which
// consumes it.
int send(struct socket *so, struct inpcb *inp, struct mbuf *m, struct mbuf *nam, struct mbuf *control)
{
    if (control != nullptr && control->m_len != 0) {
        m_freem(control);
        m_freem(m);
        return EINVAL;
    }
    if (control != nullptr)
        m_freem(control);
    if (nam == nullptr) {
        if ((so->so_state & SS_ISCONNECTED) == 0) {
            m_freem(m);
            return ENOTCONN;
        }
        return rip_output(m, inp);
    }
    if (so->so_state & SS_ISCONNECTED) {
        m_freem(m);
        return EISCONN;
    }
    // The destination is lent to the block for one send, because build_header reads it from
    // inp_faddr. rip_connect leaves the socket state alone, so SS_ISCONNECTED stays clear
    // throughout.
    if (int error = rip_connect(inp, nam)) {
        m_freem(m);
        return error;
    }
    int error = rip_output(m, inp);
    rip_disconnect(inp);
    return error;
}

// A null nam succeeds with nothing to fill. Otherwise nam is really a pru_text and m the text
// buffer; pair->len goes in as given and comes back as in_pcbformat left it.
int sense(struct inpcb *inp, struct mbuf *m, struct mbuf *nam)
{
    if (nam == nullptr)
        return 0;
    auto *pair = reinterpret_cast<struct pru_text *>(nam);
    if (pair->off != 0)
        return EOPNOTSUPP;
    const char *state = nullptr;
    if (inp != nullptr) {
        // The longest text is "proto: 255", 10 characters, which with the terminator fills the 11
        // bytes exactly.
        std::snprintf(raw_protobuf, sizeof raw_protobuf, "proto: %d", int(inp->inp_ip.ip_p));
        state = raw_protobuf;
    }
    int len = pair->len;
    int error = in_pcbformat(inp, "RAW", state, 0, reinterpret_cast<char *>(m), &len);
    pair->len = len;
    return error;
}

int int_option(struct mbuf *m, int *value)
{
    if (m == nullptr || m->m_len < int(sizeof(int)))
        return EINVAL;
    std::memcpy(value, mtod(m, const void *), sizeof *value);
    return 0;
}

// These numbers go to ip_mrouter_set. The set and get lists differ: 107 and 110 are in both, 106
// and 109 in the get list alone, and 108 is in neither and falls through to ip_ctloutput.
bool mrouter_set_option(int optname)
{
    return (optname >= 100 && optname <= 105) || optname == 107 || (optname >= 110 && optname <= 112);
}

bool mrouter_get_option(int optname) { return optname == 106 || optname == 107 || optname == 109 || optname == 110; }

}  // namespace

extern "C" {

void rip_init(void) { in_pcbinit(&rawcbtable, 1, 1); }

void rip_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int hlen = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);

    uint8_t *ip = mtod(m, uint8_t *);
    rip_packet p;
    p.proto = proto;
    inet_ends_v4(&p.ends, {iph_src(ip)}, 0, {iph_dst(ip)}, 0);
    sockaddr_in_init(&p.src, iph_src(ip), 0);
    // Done before the walk so that the copies and the packet itself reach readers alike.
    HeaderFields wire = to_reader_order(ip, hlen);

    const struct raw_walk walk = {AF_INET, takes, deliver, &p};
    switch (raw_deliver_all(&rawcbtable, &walk, m)) {
    case RAW_DELIVERED:
        return;
    case RAW_REFUSED:
        // Takes the packet back out of the delivered count. A full receive buffer does not lead
        // here, since deliver returns true for it.
        ipstat[IP_STAT_DELIVERED]--;
        return;
    case RAW_NOBODY:
        break;
    }
    // Nobody took it: the error quotes the header as it came.
    to_wire_order(ip, wire);
    // An ICMP error goes out only if this protocol's switch entry is rip_input itself. A protocol
    // with its own input routine is not unreachable, so its packet is dropped quietly. The mask
    // keeps the index within 0 to 255.
    if (inetsw[ip_protox[proto & 0xff]].pr_input == rip_input) {
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, 0);
        ipstat[IP_STAT_NOPROTO]++;
        ipstat[IP_STAT_DELIVERED]--;
    } else {
        m_freem(m);
    }
}

int rip_output(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    auto *inp = va_arg(ap, struct inpcb *);
    va_end(ap);

    struct socket *so = inp->inp_socket;
    int flags = (so->so_options & SO_DONTROUTE) | IP_ALLOWBROADCAST | IP_RETURNMTU;
    struct mbuf *opts;
    if (inp->inp_flags & INP_HDRINCL) {
        if (m->m_pkthdr.len > IP_MAXPACKET) {
            m_freem(m);
            return EMSGSIZE;
        }
        if (int error = complete_client_header(&m))
            return error;
        // A client-built header already contains its options, and IP_RAWOUTPUT tells ip_output
        // that the header is complete.
        opts = nullptr;
        flags |= IP_RAWOUTPUT;
    } else {
        if (int error = build_header(&m, inp))
            return error;
        opts = inp->inp_options;
    }
    // IP_BOUNDIF announces one more variadic argument, so the flag and inp_bindif must be passed
    // together.
    if (so->so_options & SO_BINDTODEVICE)
        return ip_output(m, opts, &inp->inp_route, flags | IP_BOUNDIF, inp->inp_moptions, so, &inp->inp_errormtu,
                         inp->inp_bindif);
    return ip_output(m, opts, &inp->inp_route, flags, inp->inp_moptions, so, &inp->inp_errormtu);
}

// Notifies the blocks whose two addresses both match exactly, and returns how many. Unlike in
// takes, an unset address is no wildcard here; protocol 0 still is.
int rip_pcbnotify(struct inpcbtable *table, struct in_addr faddr, struct in_addr laddr, int proto, int error,
                  in_pcb_notify_fn notify)
{
    int count = 0;
    struct inpcb_hdr *end = inpcbtable_end(table);
    for (struct inpcb_hdr *h = inpcbtable_first(table), *next; h != end; h = next) {
        // Read ahead because notify may remove the block from the table.
        next = h->inph_queue.cqe_next;
        if (h->inph_af != AF_INET)
            continue;
        auto *inp = reinterpret_cast<struct inpcb *>(h);
        if (inp->inp_ip.ip_p != 0 && inp->inp_ip.ip_p != proto)
            continue;
        if (in_hosteq(inp->inp_faddr, faddr) && in_hosteq(inp->inp_laddr, laddr)) {
            (*notify)(inp, error);
            count++;
        }
    }
    return count;
}

void *rip_ctlinput(int cmd, const struct sockaddr *sa, void *v)
{
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
        return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS)
        return nullptr;
    int error = inetctlerrmap[cmd];
    struct in_addr faddr = csatosin(sa)->sin_addr;
    // Handled before the error test, so that the blocks with this peer hear of it even when the
    // map gives 0.
    if (PRC_IS_REDIRECT(cmd) || cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&rawcbtable, faddr, error, in_rtchange);
        return nullptr;
    }
    if (error == 0)
        return nullptr;
    // v is the header of a packet sent from here, so its source is the local address. With the
    // protocol it narrows the notice to matching blocks; without it the notice goes by faddr
    // alone.
    if (v != nullptr) {
        const auto *ip = static_cast<const uint8_t *>(v);
        rip_pcbnotify(&rawcbtable, faddr, {iph_src(ip)}, iph_p(ip), error, in_rtchange);
    } else {
        in_pcbnotifyall(&rawcbtable, faddr, error, in_rtchange);
    }
    return nullptr;
}

int rip_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct inpcb *inp = sotoinpcb(so);
    if (level == SOL_SOCKET && optname == SO_BINDTODEVICE)
        return ip_ctloutput(op, so, level, optname, mp);
    // On a set request the option mbuf is this function's to free, even when the level is refused;
    // clearing *mp keeps the caller from using it.
    if (level != IPPROTO_IP) {
        if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
            m_freem(*mp);
            *mp = nullptr;
        }
        return ENOPROTOOPT;
    }
    if (op == PRCO_SETOPT) {
        if (optname == IP_HDRINCL) {
            int value = 0;
            int error = int_option(*mp, &value);
            if (error == 0) {
                if (value)
                    inp->inp_flags |= INP_HDRINCL;
                else
                    inp->inp_flags &= ~INP_HDRINCL;
            }
            if (*mp != nullptr) {
                m_freem(*mp);
                *mp = nullptr;
            }
            return error;
        }
        if (mrouter_set_option(optname))
            return ip_mrouter_set(so, optname, mp);
        return ip_ctloutput(op, so, level, optname, mp);
    }
    if (op == PRCO_GETOPT) {
        if (optname == IP_HDRINCL) {
            struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
            if (m == nullptr)
                return ENOBUFS;
            int value = (inp->inp_flags & INP_HDRINCL) ? 1 : 0;
            m->m_len = int(sizeof value);
            std::memcpy(mtod(m, void *), &value, sizeof value);
            *mp = m;
            return 0;
        }
        if (mrouter_get_option(optname))
            return ip_mrouter_get(so, optname, mp);
        return ip_ctloutput(op, so, level, optname, mp);
    }
    return 0;
}

int rip_bind(struct inpcb *inp, struct mbuf *nam)
{
    struct sockaddr_in sin;
    if (nam == nullptr || nam->m_len != int(sizeof sin))
        return EINVAL;
    if (!inpcb_have_interfaces())
        return EADDRNOTAVAIL;
    std::memcpy(&sin, mtod(nam, const void *), sizeof sin);
    if (sin.sin_family != AF_INET && sin.sin_family != AF_IMPLINK)
        return EAFNOSUPPORT;
    if (!in_nullhost(sin.sin_addr) && !inpcb_is_local(sin.sin_addr))
        return EADDRNOTAVAIL;
    inp->inp_laddr = sin.sin_addr;
    return 0;
}

// Sets the peer address and nothing else: marking the socket connected is left to PRU_CONNECT. The
// peer also filters input through raw_ends_take.
int rip_connect(struct inpcb *inp, struct mbuf *nam)
{
    struct sockaddr_in sin;
    if (nam == nullptr || nam->m_len != int(sizeof sin))
        return EINVAL;
    if (!inpcb_have_interfaces())
        return EADDRNOTAVAIL;
    std::memcpy(&sin, mtod(nam, const void *), sizeof sin);
    if (sin.sin_family != AF_INET && sin.sin_family != AF_IMPLINK)
        return EAFNOSUPPORT;
    inp->inp_faddr = sin.sin_addr;
    return 0;
}

void rip_disconnect(struct inpcb *inp) { inp->inp_faddr.s_addr = 0; }

int rip_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    // Here the mbuf parameters are carriers: m holds the command and control an interface pointer.
    // This has to precede any treatment of them as mbufs.
    if (req == PRU_CONTROL)
        return in_control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    if (req == PRU_PURGEIF) {
        auto *ifp = reinterpret_cast<struct ifnet *>(control);
        in_pcbpurgeif0(&rawcbtable, ifp);
        in_purgeif(ifp);
        in_pcbpurgeif(&rawcbtable, ifp);
        return 0;
    }
    struct inpcb *inp = sotoinpcb(so);
    // Attach creates the block and sense can answer without one. A send has handed over its
    // chains, so they are freed before the refusal.
    if (inp == nullptr && req != PRU_ATTACH && req != PRU_SENSE) {
        if (req == PRU_SEND || req == PRU_SENDOOB) {
            if (m != nullptr)
                m_freem(m);
            if (control != nullptr)
                m_freem(control);
        }
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH:
        return attach(so, inp, nam, l);
    case PRU_DETACH:
        // The routing daemon's socket is closing, so multicast routing is shut down while its
        // block still exists.
        if (so == ip_mrouter)
            ip_mrouter_done();
        in_pcbdetach(inp);
        return 0;
    case PRU_BIND:
        return rip_bind(inp, nam);
    case PRU_CONNECT: {
        int error = rip_connect(inp, nam);
        if (error == 0)
            soisconnected(so);
        return error;
    }
    case PRU_DISCONNECT:
        soisdisconnected(so);
        rip_disconnect(inp);
        return 0;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        return 0;
    case PRU_SEND:
        return send(so, inp, m, nam, control);
    case PRU_SENSE:
        return sense(inp, m, nam);
    case PRU_SENDOOB:
        if (control != nullptr)
            m_freem(control);
        if (m != nullptr)
            m_freem(m);
        return EOPNOTSUPP;
    case PRU_SOCKADDR:
        in_setsockaddr(inp, nam);
        return 0;
    case PRU_PEERADDR:
        in_setpeeraddr(inp, nam);
        return 0;
    case PRU_LISTEN:
    case PRU_RCVD:
    case PRU_RCVOOB:
    case PRU_CONNECT2:
        return EOPNOTSUPP;
    default:
        panic("rip_usrreq");
    }
}

// Parents are created before their children, so the order of the calls matters. CTL_EOL ends the
// variadic path of names in each call.
void sysctl_net_inet_raw_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc, nullptr, 0,
                   nullptr, 0, CTL_NET, PF_INET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "raw", "Raw IPv4 settings", nullptr, 0,
                   nullptr, 0, CTL_NET, PF_INET, IPPROTO_RAW, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist",
                   "Raw IPv4 control block list", sysctl_inpcblist, 0, &rawcbtable, 0, CTL_NET, PF_INET, IPPROTO_RAW,
                   CTL_CREATE, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet_raw_setup);
