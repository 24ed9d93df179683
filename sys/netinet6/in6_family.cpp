// IPv6's row of the family seam: what TCP, UDP and raw sockets ask of IPv6 under a flow, over
// IPv6's header, output, ICMPv6 and control blocks. A block whose peer is an IPv4-mapped address
// reports IPv4 ends, so that its connection speaks IPv4 on the wire (through IPv4's row).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"

namespace {

// The cast holds only while in6p_head is the first member of in6pcb, and only for a block that
// really is IPv6's. Where a block may belong to another family, as in output and for a listener,
// inph_af is tested first.
struct in6pcb *p6(struct inpcb_hdr *h)
{
    return reinterpret_cast<struct in6pcb *>(h);
}
const struct in6pcb *p6(const struct inpcb_hdr *h)
{
    return reinterpret_cast<const struct in6pcb *>(h);
}
// Passes null through, so that a failed search stays a null result for the caller.
struct inpcb_hdr *head_of(struct in6pcb *p)
{
    return p != nullptr ? &p->in6p_head : nullptr;
}

bool mapped(const struct in6_addr &a)
{
    return ip6_addr_is_v4mapped(a.s6_addr) != 0;
}
bool unspecified(const struct in6_addr &a)
{
    return ip6_addr_is_unspecified(a.s6_addr) != 0;
}

// An IPv4-mapped address keeps the IPv4 address in its last four bytes, already in network order.
// Callers test with mapped first; for other addresses the result has no meaning.
struct in_addr v4_of(const struct in6_addr &a)
{
    struct in_addr v;
    std::memcpy(&v.s_addr, a.s6_addr + 12, 4);
    return v;
}

// Returns a view into the union, not a copy, so it must not outlive the ends it was taken from.
const struct in6_addr &addr_of(const union inet_address &a)
{
    return *reinterpret_cast<const struct in6_addr *>(a.v6);
}

// The offset of the upper-layer header, behind the extension headers.
int transport_offset(const struct mbuf *m, const uint8_t *ip6)
{
    // The common packet has no extension headers and is spared the walk along the chain.
    if (!ip6_nxt_is_ext(ip6h_nxt(ip6)))
        return IP6_HDR_LEN;
    int nxt = -1;
    int off = ip6_lasthdr(const_cast<struct mbuf *>(m), 0, IPPROTO_IPV6, &nxt);
    // A walk that fails gives a value below the fixed header's length; the offset then falls back
    // to the end of the fixed header, so a caller never gets a negative or too small one.
    return off < IP6_HDR_LEN ? IP6_HDR_LEN : off;
}

// Reads the fixed header in place, so the first mbuf must hold it whole; otherwise, or for another
// version, the result is -1 and neither output has been written. The ports are left zero, as they
// lie in the transport header.
int read_ends(const struct mbuf *m, struct inet_ends *e, struct inet_hdrinfo *hi)
{
    if (m->m_len < IP6_HDR_LEN)
        return -1;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    if (ip6h_version(ip6) != IP6_VERSION)
        return -1;
    std::memset(e, 0, sizeof *e);
    e->family = AF_INET6;
    std::memcpy(e->src.v6, ip6h_src(ip6), 16);
    std::memcpy(e->dst.v6, ip6h_dst(ip6), 16);
    uint16_t plen = ip6h_plen(ip6);
    // A jumbogram's length is its packet's.
    hi->total = plen != 0 ? IP6_HDR_LEN + plen : m->m_pkthdr.len;
    hi->hlen = transport_offset(m, ip6);
    // The first word holds 4 bits of version, 8 of traffic class and 20 of flow label. For
    // 0x6b800000 the shift leaves 0x6b8, and the cast to 8 bits cuts off the version, giving 0xb8.
    hi->tclass = static_cast<uint8_t>(ip6h_flow(ip6) >> IP6_TCLASS_SHIFT);
    return 0;
}

uint16_t pseudo_sum(const struct inet_ends *e, uint8_t proto, uint32_t len)
{
    return in6_pseudo_sum(e->src.v6, e->dst.v6, proto, len);
}

int cksum(struct mbuf *m, uint8_t proto, int off, int len)
{
    return in6_cksum(m, proto, static_cast<uint32_t>(off), static_cast<uint32_t>(len));
}

// Writes a header with version, protocol and addresses; the first word starts as 0x60000000. The
// hop limit, traffic class and flow label stay zero until output fills them in, and the payload
// length is not set here.
void put_header(void *hdr, const struct inet_ends *e, uint8_t proto)
{
    auto *ip6 = static_cast<uint8_t *>(hdr);
    std::memset(ip6, 0, IP6_HDR_LEN);
    ip6h_set_flow(ip6, static_cast<uint32_t>(IP6_VERSION) << 28);
    ip6h_set_nxt(ip6, proto);
    std::memcpy(ip6 + IP6H_SRC, e->src.v6, 16);
    std::memcpy(ip6 + IP6H_DST, e->dst.v6, 16);
}

int output(struct mbuf *m, const struct inet_send *how)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    // The sending block may be missing or belong to IPv4's row. In both cases p is null, and the
    // packet goes out without flow label, options or multicast settings of a block.
    const struct in6pcb *p = how->pcb != nullptr && how->pcb->inph_af == AF_INET6 ? p6(how->pcb) : nullptr;
    uint32_t label = p != nullptr ? ntoh32(p->in6p_flowinfo) & 0x000fffffu : 0;
    // The whole word is rewritten, so the version has to be put in again. Class 0x02 and label
    // 0x12345 give 0x60000000 | 0x00200000 | 0x00012345 = 0x60212345. The class comes from the
    // caller, not from the block's flowinfo, whose upper bits are masked off above.
    ip6h_set_flow(ip6, static_cast<uint32_t>(IP6_VERSION) << 28 |
                           static_cast<uint32_t>(how->tclass) << IP6_TCLASS_SHIFT | label);
    int hops = how->hops;
    // A negative value leaves the choice to the stack. The route's interface is taken into account
    // if a route is cached; both arguments can be null here.
    if (hops < 0) {
        struct rtentry *rt = how->ro != nullptr ? how->ro->ro_rt : nullptr;
        hops = in6_selecthlim(p, rt != nullptr ? rt->rt_ifp : nullptr);
    }
    ip6h_set_hlim(ip6, static_cast<uint8_t>(hops));
    return ip6_output(m, p != nullptr ? p->in6p_outputopts : nullptr, how->ro, 0,
                      p != nullptr ? p->in6p_moptions : nullptr, how->so, nullptr);
}

// Any reason other than INET_UNREACH_ADMIN is reported as an unreachable port.
void icmp_unreach(struct mbuf *m, enum inet_unreach why)
{
    icmp6_error(m, ICMP6_DST_UNREACH, why == INET_UNREACH_ADMIN ? ICMP6_DST_UNREACH_ADMIN : ICMP6_DST_UNREACH_NOPORT,
                0);
}

// The interface is not needed, since IPv6 has no broadcast and the address alone tells a group.
int dst_is_group(const struct inet_ends *e, const struct ifnet *)
{
    return ip6_addr_is_multicast(e->dst.v6);
}

// A deprecated address takes no new connections while deprecated addresses may not be used.
int dst_refused(const struct inet_ends *e, const struct ifnet *)
{
    if (ip6_use_deprecated)
        return 0;
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, &addr_of(e->dst));
    return in6_is_addr_deprecated(&sa);
}

// Where the next-header byte that names the protocol at off lies: in the fixed header, or in
// the last of the extension headers between it and off (which must end exactly at off); -1
// otherwise.
int next_header_offset(const uint8_t *ip6, int off)
{
    // at is the offset of the byte that names the header starting at cur. With off at 40 the loop
    // does not run and the answer is the fixed header's own field. With one 8-byte options header
    // in front, at moves to 40 and cur to 48, so off 48 gives 40. The bytes up to off must lie
    // contiguous behind ip6.
    int at = IP6H_NXT, cur = IP6_HDR_LEN;
    while (cur < off) {
        // The next-header and length bytes of this header must both lie before off to be read.
        if (cur + 2 > off)
            return -1;
        int len;
        switch (ip6[at]) {
        case IP6_NXT_HOPOPTS:
        case IP6_NXT_ROUTING:
        case IP6_NXT_DSTOPTS:
            // The length byte counts units of 8 bytes beyond the first 8, so 0 means 8 bytes and 1
            // means 16.
            len = (ip6[cur + 1] + 1) * 8;
            break;
        case IP6_NXT_FRAGMENT:
            len = 8;
            break;
        case IP6_NXT_AH:
            // The authentication header counts in 4-byte units less two: a length byte of 4 means
            // 24 bytes.
            len = (ip6[cur + 1] + 2) * 4;
            break;
        default:
            return -1;
        }
        // An extension header starts with its own next-header byte, so the header just measured
        // names the next one. Its length is at least 8, so the loop always moves on.
        at = cur;
        cur += len;
    }
    // Overshooting off means that off lies inside a header, not at a boundary.
    return cur == off ? at : -1;
}

// The protocol at off takes its place behind the headers in front of it: the byte that named
// it names proto, and the payload length loses the bytes taken out.
int strip_after(struct mbuf *m, int off, int len, uint8_t proto)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    // Found before anything is moved, so a packet that is refused with -1 stays unchanged.
    int nxt = next_header_offset(ip6, off);
    if (nxt < 0)
        return -1;
    // The headers slide forward over the bytes to be removed, and m_adj then cuts the same number
    // off the front. With off 40 and len 8 the header moves to bytes 8 to 47, and a payload length
    // of 100 becomes 92. The ranges overlap, hence memmove, and the first mbuf must hold off + len
    // bytes.
    std::memmove(ip6 + len, ip6, static_cast<size_t>(off));
    m_adj(m, len);
    // m_adj has moved the start of the data, so the old pointer is stale. The offset nxt still
    // fits because it counts from the start of the header.
    ip6 = mtod(m, uint8_t *);
    ip6h_set_plen(ip6, static_cast<uint16_t>(ip6h_plen(ip6) - len));
    ip6[nxt] = proto;
    return 0;
}

struct mbuf *reply_options()
{
    return nullptr;
}

void ipsec_input(struct mbuf *m, int off, uint8_t proto)
{
    // The callee receives the addresses of this function's own copies, so a changed packet pointer
    // or offset does not come back to the caller.
    ipsec6_common_input(&m, &off, static_cast<int>(proto));
}

unsigned link_mtu(const struct ifnet *ifp)
{
    return nd6_linkmtu(ifp);
}
unsigned max_mtu()
{
    // A value that is not positive becomes 0; cast directly, a negative one would turn into a huge
    // MTU.
    return in6_maxmtu > 0 ? static_cast<unsigned>(in6_maxmtu) : 0u;
}
// Routers never fragment IPv6: every connection follows its path's MTU.
int mtudisc()
{
    return 1;
}

void format_addr(const union inet_address *a, char *buf, size_t len)
{
    // The embedded zone is cleared in a copy so that it does not show up in the text. As the zone
    // is not printed, link-local addresses of two interfaces can read alike. The brackets set the
    // colons apart from a port that may follow.
    struct in6_addr copy = addr_of(*a);
    in6_clearscope(&copy);
    char text[IN6_ADDRSTRLEN];
    in6_ntop(&copy, text, sizeof text);
    std::snprintf(buf, len, "[%s]", text);
}

// The caller's buffer must have room for a sockaddr_in6. The port is stored as given, without a
// change of byte order.
void to_sockaddr(const union inet_address *a, uint16_t port, struct sockaddr *sa)
{
    auto *sin6 = satosin6(sa);
    sockaddr_in6_init(sin6, &addr_of(*a));
    sin6->sin6_port = port;
}

// Checks family and length before writing, so a refused address leaves both outputs alone. Only
// the address bytes and the port are taken over; a scope id in sa is not.
int from_sockaddr(const struct sockaddr *sa, union inet_address *a, uint16_t *port)
{
    if (sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6))
        return -1;
    std::memset(a, 0, sizeof *a);
    std::memcpy(a->v6, &csatosin6(sa)->sin6_addr, 16);
    *port = csatosin6(sa)->sin6_port;
    return 0;
}

// The ends are those of a received packet: its source is the block's peer and its destination the
// block's local end.
struct inpcb_hdr *lookup_connect(struct inpcbtable *t, const struct inet_ends *e)
{
    return head_of(in6_pcblookup_connect(t, &addr_of(e->src), e->sport, &addr_of(e->dst), e->dport));
}

struct inpcb_hdr *lookup_bind(struct inpcbtable *t, const struct inet_ends *e)
{
    return head_of(in6_pcblookup_bind(t, &addr_of(e->dst), e->dport, 0));
}

// A connected block must be tried first, or a listener on the same port would take its packets.
// The miss is counted as soon as no connected block fits, even if a bound one is then found.
struct inpcb_hdr *lookup(struct inpcbtable *t, const struct inet_ends *e, int *misses)
{
    if (struct inpcb_hdr *h = lookup_connect(t, e))
        return h;
    ++*misses;
    return lookup_bind(t, e);
}

// The block's flow in the family it speaks on the wire: IPv4 for an IPv4-mapped peer (or, with
// no peer yet, an IPv4-mapped local address).
void pcb_ends(const struct inpcb_hdr *h, struct inet_ends *e)
{
    const struct in6pcb *p = p6(h);
    // The second half serves a block that is bound to an IPv4-mapped address but has no peer. An
    // end that is not mapped becomes the zero IPv4 address, for instance a local address not yet
    // chosen.
    bool v4 = mapped(p->in6p_faddr) || (unspecified(p->in6p_faddr) && mapped(p->in6p_laddr));
    if (v4) {
        struct in_addr l = mapped(p->in6p_laddr) ? v4_of(p->in6p_laddr) : in_addr{0};
        struct in_addr f = mapped(p->in6p_faddr) ? v4_of(p->in6p_faddr) : in_addr{0};
        inet_ends_v4(e, l, p->in6p_lport, f, p->in6p_fport);
        return;
    }
    std::memset(e, 0, sizeof *e);
    e->family = AF_INET6;
    // Here the source is the block's own end and the destination its peer, as in a packet it
    // sends; in the ends of a received packet they are the other way round.
    std::memcpy(e->src.v6, &p->in6p_laddr, 16);
    std::memcpy(e->dst.v6, &p->in6p_faddr, 16);
    e->sport = p->in6p_lport;
    e->dport = p->in6p_fport;
}

struct route_cache *pcb_route_cache(struct inpcb_hdr *h)
{
    return &p6(h)->in6p_route;
}
struct rtentry *pcb_rtentry(struct inpcb_hdr *h)
{
    return in6_pcbrtentry(p6(h));
}
// IPv4 options: an IPv6 block sends none, also when it speaks IPv4.
struct mbuf *pcb_options(const struct inpcb_hdr *)
{
    return nullptr;
}
// With a mapped peer the packets are IPv4 and have no room for IPv6 extension headers, so nothing
// may be reserved for them.
unsigned pcb_optlen(const struct inpcb_hdr *h)
{
    const struct in6pcb *p = p6(h);
    return mapped(p->in6p_faddr) ? 0u : static_cast<unsigned>(ip6_optlen(p));
}
// The mbuf belongs to this function once passed in; it is freed because the options are not kept.
void pcb_set_options(struct inpcb_hdr *, struct mbuf *m)
{
    if (m != nullptr)
        m_freem(m);
}
int pcb_hops(const struct inpcb_hdr *h)
{
    const struct in6pcb *p = p6(h);
    struct rtentry *rt = p->in6p_route.ro_rt;
    return in6_selecthlim(p, rt != nullptr ? rt->rt_ifp : nullptr);
}
uint8_t pcb_tclass(const struct inpcb_hdr *h)
{
    const struct in6pcb *p = p6(h);
    if (mapped(p->in6p_faddr))
        return 0;
    // flowinfo is kept in network order, so it is swapped before the shift; the cast drops
    // whatever stands above the 8 class bits.
    return static_cast<uint8_t>(ntoh32(p->in6p_flowinfo) >> IP6_TCLASS_SHIFT);
}
// A block without a hop limit of its own takes the interface's when it sends.
void pcb_default_hops(struct inpcb_hdr *) {}
int pcb_peer_is_local(const struct inpcb_hdr *h)
{
    const struct in6pcb *p = p6(h);
    // A mapped peer is judged by IPv4's own notion of a local network, since the IPv6 test would
    // not recognise it.
    if (mapped(p->in6p_faddr))
        return in_localaddr(v4_of(p->in6p_faddr));
    return in6_localaddr(&p->in6p_faddr);
}
void pcb_losing(struct inpcb_hdr *h)
{
    in6_losing(p6(h));
}
void pcb_rtchange(struct inpcb_hdr *h, int error)
{
    in6_rtchange(p6(h), error);
}
int pcb_in_reject(struct mbuf *m, struct inpcb_hdr *h)
{
    return ipsec6_in_reject(m, p6(h));
}
int pcb_bind(struct inpcb_hdr *h, struct mbuf *nam, struct lwp *l)
{
    return in6_pcbbind(p6(h), nam, l);
}
int pcb_connect(struct inpcb_hdr *h, struct mbuf *nam, struct lwp *l)
{
    return in6_pcbconnect(p6(h), nam, l);
}
void pcb_disconnect(struct inpcb_hdr *h)
{
    in6_pcbdisconnect(p6(h));
}
void pcb_detach(struct inpcb_hdr *h)
{
    in6_pcbdetach(p6(h));
}

// Only the address is given up. The local port stays, so the block goes back to the bound state
// and can be connected again from another address.
void pcb_forget_local(struct inpcb_hdr *h)
{
    struct in6pcb *p = p6(h);
    p->in6p_laddr = in6addr_any;
    in6_pcbstate(p, INP_BOUND);
}

void pcb_sockaddr(struct inpcb_hdr *h, struct mbuf *nam)
{
    (void)in6_setsockaddr(p6(h), nam);
}
void pcb_peeraddr(struct inpcb_hdr *h, struct mbuf *nam)
{
    (void)in6_setpeeraddr(p6(h), nam);
}

// The block may be null here, and the null is handed on.
int pcb_format(struct inpcb_hdr *h, const char *name, const char *state, int with_ports, char *buf, int *len)
{
    return in6_pcbformat(h != nullptr ? p6(h) : nullptr, name, state, with_ports, buf, len);
}

// The receive options the block asked for, kept from the packet that reached it.
void keep_input_options(struct in6pcb *p, struct mbuf *m)
{
    // A packet that is not IPv6, such as one of a mapped connection, has no IPv6 header to take
    // options from; what was kept before then stays.
    if (!(static_cast<uint32_t>(p->in6p_flags) & IN6P_CONTROLOPTS) || m == nullptr || m->m_len < IP6_HDR_LEN ||
        ip6h_version(mtod(m, const uint8_t *)) != IP6_VERSION)
        return;
    // The old chain is freed and the pointer cleared first, so the options of an earlier packet
    // are neither leaked nor mixed with the new ones.
    if (p->in6p_inputopts != nullptr) {
        m_freem(p->in6p_inputopts);
        p->in6p_inputopts = nullptr;
    }
    ip6_savecontrol(p, &p->in6p_inputopts, mtod(m, const uint8_t *), m);
}

// Connects a block to the sender of a received packet: e->dst becomes the local end and e->src the
// peer. On failure the local end and the inherited flags are already set, so the caller has to
// dispose of the block or reset it.
int pcb_connect_ends(struct inpcb_hdr *h, const struct inpcb_hdr *listener, const struct inet_ends *e, struct mbuf *m)
{
    struct in6pcb *p = p6(h);
    struct in6_addr local, peer;
    if (e->family == AF_INET) {
        struct inet_ends v6;
        // IPv4 ends are stored in mapped form, which is what later makes pcb_ends report the
        // connection as IPv4.
        inet_ends_mapped(e, &v6);
        local = addr_of(v6.dst);
        peer = addr_of(v6.src);
    } else if (e->family == AF_INET6) {
        local = addr_of(e->dst);
        peer = addr_of(e->src);
    } else {
        return EAFNOSUPPORT;
    }
    if (listener != nullptr && listener->inph_af == AF_INET6) {
        // These bits are cleared before the listener's are put in, so an option switched off on
        // the listener ends up off here as well.
        constexpr uint32_t kInherited = IN6P_IPV6_V6ONLY | IN6P_CONTROLOPTS;
        uint32_t from = static_cast<uint32_t>(p6(listener)->in6p_flags) & kInherited;
        p->in6p_flags = static_cast<int>((static_cast<uint32_t>(p->in6p_flags) & ~kInherited) | from);
    }
    in6_pcbsetlocal(p, &local, e->dport);
    // Allocation does not wait, so it can fail under memory pressure and must be checked.
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    if (nam == nullptr)
        return ENOBUFS;
    auto *sin6 = mtod(nam, struct sockaddr_in6 *);
    sockaddr_in6_init(sin6, &peer);
    sin6->sin6_port = e->sport;
    nam->m_len = sizeof *sin6;
    int error = in6_pcbconnect(p, nam, nullptr);
    // The name mbuf is only a vehicle for the peer's address and is freed here whether or not the
    // connect succeeded.
    m_freem(nam);
    if (error == 0)
        keep_input_options(p, m);
    return error;
}

void pcb_input_options(struct inpcb_hdr *h, struct mbuf *m, int)
{
    keep_input_options(p6(h), m);
}

void purgeif(struct inpcbtable *t, struct ifnet *ifp)
{
    // The first call takes no table, while the last is confined to t; the interface's own IPv6
    // state is removed between the two.
    in6_pcbpurgeif0_all(ifp);
    in6_purgeif(ifp);
    in6_pcbpurgeif(t, ifp);
}

}  // namespace

extern "C" {

// The payload length of IPv6 does not count the fixed header, so the largest datagram is 40 +
// 65535 = 65575 bytes. The initialisers must keep the order in which the structure declares its
// members. Entries such as in6_pcballoc, in6_control and ip6_ctloutput already have the right
// signature and are entered without a wrapper.
const struct inet_family_ops in6_family = {
    .family = AF_INET6,
    .hdrlen = IP6_HDR_LEN,
    .max_datagram = IP6_HDR_LEN + IP6_MAXPACKET,
    .csum_tcp = M_CSUM_TCPv6,
    .csum_udp = M_CSUM_UDPv6,
    .csum_tso = M_CSUM_TSOv6,
    .cap_tso = IFCAP_TSOv6,
    .read_ends = read_ends,
    .pseudo_sum = pseudo_sum,
    .cksum = cksum,
    .put_header = put_header,
    .output = output,
    .icmp_error = icmp_unreach,
    .dst_is_group = dst_is_group,
    .dst_refused = dst_refused,
    .strip_after = strip_after,
    .reply_options = reply_options,
    .ipsec_input = ipsec_input,
    .link_mtu = link_mtu,
    .max_mtu = max_mtu,
    .mtudisc = mtudisc,
    .format_addr = format_addr,
    .to_sockaddr = to_sockaddr,
    .from_sockaddr = from_sockaddr,
    .lookup_connect = lookup_connect,
    .lookup_bind = lookup_bind,
    .lookup = lookup,
    .pcb_ends = pcb_ends,
    .pcb_route_cache = pcb_route_cache,
    .pcb_rtentry = pcb_rtentry,
    .pcb_options = pcb_options,
    .pcb_optlen = pcb_optlen,
    .pcb_set_options = pcb_set_options,
    .pcb_hops = pcb_hops,
    .pcb_tclass = pcb_tclass,
    .pcb_default_hops = pcb_default_hops,
    .pcb_peer_is_local = pcb_peer_is_local,
    .pcb_losing = pcb_losing,
    .pcb_rtchange = pcb_rtchange,
    .pcb_in_reject = pcb_in_reject,
    .pcb_alloc = in6_pcballoc,
    .pcb_bind = pcb_bind,
    .pcb_connect = pcb_connect,
    .pcb_disconnect = pcb_disconnect,
    .pcb_detach = pcb_detach,
    .pcb_forget_local = pcb_forget_local,
    .pcb_sockaddr = pcb_sockaddr,
    .pcb_peeraddr = pcb_peeraddr,
    .pcb_format = pcb_format,
    .pcb_connect_ends = pcb_connect_ends,
    .pcb_input_options = pcb_input_options,
    .control = in6_control,
    .ctloutput = ip6_ctloutput,
    .purgeif = purgeif,
};

}  // extern "C"
