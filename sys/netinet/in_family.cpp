// IPv4's row of the family seam, and the registry of the rows: what TCP, UDP and raw IP ask of
// IPv4 under a flow, written over IPv4's header, output, ICMP and control blocks.
#include "sys/netinet/in_family.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/icmp_wire.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netipsec/ipsec.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"

namespace {

// Only the address is reinterpreted, so this holds as long as inp_head is the first member of
// struct inpcb and h belongs to an IPv4 block. Nothing here checks the family; an IPv6 block
// passed in would be read with the wrong layout.
struct inpcb *inp_of(struct inpcb_hdr *h)
{
    return reinterpret_cast<struct inpcb *>(h);
}
const struct inpcb *inp_of(const struct inpcb_hdr *h)
{
    return reinterpret_cast<const struct inpcb *>(h);
}
// A missed lookup has to stay null: without the test, a null block could come back as a non-null
// head if inp_head ever moved from the front.
struct inpcb_hdr *head_of(struct inpcb *inp)
{
    return inp != nullptr ? &inp->inp_head : nullptr;
}

int read_ends(const struct mbuf *m, struct inet_ends *e, struct inet_hdrinfo *hi)
{
    // Only the first buffer counts: a header split over two buffers is refused even when the chain
    // holds all 20 bytes.
    if (m->m_len < IP_HDR_LEN)
        return -1;
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (iph_version(ip) != IPVERSION)
        return -1;
    // The ports are not in the network header, so both stay 0 until the transport fills them in.
    inet_ends_v4(e, {iph_src(ip)}, 0, {iph_dst(ip)}, 0);
    hi->total = iph_len(ip);
    hi->hlen = static_cast<int>(iph_hlen(ip));
    hi->tclass = iph_tos(ip);
    return 0;
}

uint16_t pseudo_sum(const struct inet_ends *e, uint8_t proto, uint32_t len)
{
    return in4_pseudo_sum(&e->src.v4, &e->dst.v4, proto, len);
}

// A proto of 0 makes in4_cksum leave the pseudo-header out. A chain that is too short gives -1,
// which a caller testing for 0 sees as a bad checksum.
int cksum(struct mbuf *m, uint8_t proto, int off, int len)
{
    return in4_cksum(m, proto, off, len);
}

void put_header(void *hdr, const struct inet_ends *e, uint8_t proto)
{
    auto *ip = static_cast<uint8_t *>(hdr);
    // Clearing first leaves the fields not set below at zero, among them the length, TTL and type
    // of service that output fills in later.
    std::memset(ip, 0, IP_HDR_LEN);
    iph_set_vhl(ip, IP_HDR_LEN);
    iph_set_p(ip, proto);
    iph_set_src(ip, e->src.v4.s_addr);
    iph_set_dst(ip, e->dst.v4.s_addr);
}

// The length field has 16 bits, so the packet may be at most 65535 bytes from the network header
// on. how->pcb is not read, because IPv4's default TTL is the same for every block.
int output(struct mbuf *m, const struct inet_send *how)
{
    uint8_t *ip = mtod(m, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
    // Only a negative value selects the default; a hop count of 0 is kept and written as 0.
    iph_set_ttl(ip, static_cast<uint8_t>(how->hops >= 0 ? how->hops : ip_defttl));
    iph_set_tos(ip, how->tclass);
    int flags =
        ((how->flags & INET_SEND_MTUDISC) ? IP_MTUDISC : 0) | ((how->flags & INET_SEND_DONTROUTE) ? IP_ROUTETOIF : 0);
    return ip_output(m, how->opts, how->ro, flags, nullptr, how->so);
}

void icmp_unreach(struct mbuf *m, enum inet_unreach why)
{
    // Any reason other than INET_UNREACH_ADMIN is reported as an unreachable port.
    icmp_error(m, ICMP_UNREACH, why == INET_UNREACH_ADMIN ? ICMP_UNREACH_ADMIN_PROHIBIT : ICMP_UNREACH_PORT, 0, 0);
}

int dst_is_group(const struct inet_ends *e, const struct ifnet *rcvif)
{
    // A multicast address is known by its value alone, while a broadcast address depends on the
    // interface. The cast is there only to pass a const pointer to in_broadcast.
    return in_multicast_n(e->dst.v4.s_addr) || in_broadcast(e->dst.v4, const_cast<struct ifnet *>(rcvif));
}

// No IPv4 destination refuses a connection by its address alone.
int dst_refused(const struct inet_ends *, const struct ifnet *)
{
    return 0;
}

// The headers slide over the bytes to be removed, then the front is trimmed. With off 20 and len
// 8, bytes 0..19 move to 8..27, m_adj drops the first 8, and a length field of 128 becomes 120.
// The first off + len bytes must be contiguous in the first buffer.
int strip_after(struct mbuf *m, int off, int len, uint8_t proto)
{
    uint8_t *ip = mtod(m, uint8_t *);
    // Source and target overlap when len is smaller than off, so this has to be memmove.
    std::memmove(ip + len, ip, static_cast<size_t>(off));
    m_adj(m, len);
    // m_adj moved the start of the data, so the old pointer now stands len bytes before the
    // header.
    ip = mtod(m, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) - len));
    iph_set_p(ip, proto);
    return 0;
}

struct mbuf *reply_options()
{
    return ip_srcroute();
}

void ipsec_input(struct mbuf *m, int off, uint8_t proto)
{
    ipsec4_common_input(m, off, static_cast<int>(proto));
}

unsigned link_mtu(const struct ifnet *ifp)
{
    return static_cast<unsigned>(ifp->if_mtu);
}
unsigned max_mtu()
{
    return in_maxmtu > 0 ? static_cast<unsigned>(in_maxmtu) : 0u;
}
int mtudisc()
{
    return ip_mtudisc;
}

void format_addr(const union inet_address *a, char *buf, size_t len)
{
    uint32_t h = ntoh32(a->v4.s_addr);
    std::snprintf(buf, len, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
}

void to_sockaddr(const union inet_address *a, uint16_t port, struct sockaddr *sa)
{
    sockaddr_in_init(satosin(sa), a->v4.s_addr, port);
}

int from_sockaddr(const struct sockaddr *sa, union inet_address *a, uint16_t *port)
{
    // On a mismatch neither *a nor *port is touched.
    if (sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
        return -1;
    // An IPv4 address fills 4 of the union's 16 bytes; the rest are cleared so that no stale bytes
    // remain.
    std::memset(a, 0, sizeof *a);
    a->v4 = csatosin(sa)->sin_addr;
    *port = csatosin(sa)->sin_port;
    return 0;
}

// The ends are as received, so the peer (src) is passed as the foreign end and dst as the local
// one.
struct inpcb_hdr *lookup_connect(struct inpcbtable *t, const struct inet_ends *e)
{
    return head_of(in_pcblookup_connect(t, e->src.v4, e->sport, e->dst.v4, e->dport));
}

struct inpcb_hdr *lookup_bind(struct inpcbtable *t, const struct inet_ends *e)
{
    return head_of(in_pcblookup_bind(t, e->dst.v4, e->dport));
}

// *misses is added to, never reset. A hit on the IPv4 connection adds 0, a hit on the IPv4 bound
// socket or on a mapped connection adds 1, and reaching the last lookup adds 2, whether or not it
// finds a block.
struct inpcb_hdr *lookup(struct inpcbtable *t, const struct inet_ends *e, int *misses)
{
    if (struct inpcb_hdr *h = lookup_connect(t, e))
        return h;
    ++*misses;
    if (struct inpcb_hdr *h = lookup_bind(t, e))
        return h;
    // IPv6 sockets that take IPv4 traffic, by the IPv4-mapped forms of the addresses.
    const struct inet_family_ops *v6 = inet_family(AF_INET6);
    if (v6 == nullptr)
        return nullptr;
    struct inet_ends mapped;
    inet_ends_mapped(e, &mapped);
    if (struct inpcb_hdr *h = v6->lookup_connect(t, &mapped))
        return h;
    ++*misses;
    return v6->lookup_bind(t, &mapped);
}

void pcb_ends(const struct inpcb_hdr *h, struct inet_ends *e)
{
    const struct inpcb *inp = inp_of(h);
    // The local end goes in as src, the reverse of a received packet's ends; swap them before
    // using them with the lookups above.
    inet_ends_v4(e, inp->inp_laddr, inp->inp_lport, inp->inp_faddr, inp->inp_fport);
}

struct route_cache *pcb_route_cache(struct inpcb_hdr *h)
{
    return &inp_of(h)->inp_route;
}
struct rtentry *pcb_rtentry(struct inpcb_hdr *h)
{
    return in_pcbrtentry(inp_of(h));
}
struct mbuf *pcb_options(const struct inpcb_hdr *h)
{
    return inp_of(h)->inp_options;
}

unsigned pcb_optlen(const struct inpcb_hdr *h)
{
    const struct mbuf *opts = inp_of(h)->inp_options;
    // Only this one mbuf is measured, so the options must not run on into a second.
    return opts != nullptr ? static_cast<unsigned>(opts->m_len) : 0u;
}

// The block takes ownership of m. The old options are freed first, so m must not be the mbuf the
// block already holds.
void pcb_set_options(struct inpcb_hdr *h, struct mbuf *m)
{
    struct inpcb *inp = inp_of(h);
    if (inp->inp_options != nullptr)
        m_freem(inp->inp_options);
    inp->inp_options = m;
}

int pcb_hops(const struct inpcb_hdr *h)
{
    return inp_of(h)->inp_ip.ip_ttl;
}
uint8_t pcb_tclass(const struct inpcb_hdr *h)
{
    return inp_of(h)->inp_ip.ip_tos;
}
void pcb_default_hops(struct inpcb_hdr *h)
{
    inp_of(h)->inp_ip.ip_ttl = static_cast<uint8_t>(ip_defttl);
}
int pcb_peer_is_local(const struct inpcb_hdr *h)
{
    return in_localaddr(inp_of(h)->inp_faddr);
}
void pcb_losing(struct inpcb_hdr *h)
{
    in_losing(inp_of(h));
}
void pcb_rtchange(struct inpcb_hdr *h, int error)
{
    in_rtchange(inp_of(h), error);
}
int pcb_in_reject(struct mbuf *m, struct inpcb_hdr *h)
{
    return ipsec4_in_reject(m, inp_of(h));
}
int pcb_bind(struct inpcb_hdr *h, struct mbuf *nam, struct lwp *l)
{
    return in_pcbbind(inp_of(h), nam, l);
}
int pcb_connect(struct inpcb_hdr *h, struct mbuf *nam, struct lwp *l)
{
    return in_pcbconnect(inp_of(h), nam, l);
}
void pcb_disconnect(struct inpcb_hdr *h)
{
    in_pcbdisconnect(inp_of(h));
}
void pcb_detach(struct inpcb_hdr *h)
{
    in_pcbdetach(inp_of(h));
}

void pcb_forget_local(struct inpcb_hdr *h)
{
    // The port is kept. The address is cleared before in_pcbstate runs, so that call sees the
    // block's new local end.
    inp_of(h)->inp_laddr.s_addr = 0;
    in_pcbstate(inp_of(h), INP_BOUND);
}

void pcb_sockaddr(struct inpcb_hdr *h, struct mbuf *nam)
{
    in_setsockaddr(inp_of(h), nam);
}
void pcb_peeraddr(struct inpcb_hdr *h, struct mbuf *nam)
{
    in_setpeeraddr(inp_of(h), nam);
}

int pcb_format(struct inpcb_hdr *h, const char *name, const char *state, int with_ports, char *buf, int *len)
{
    return in_pcbformat(inp_of(h), name, state, with_ports, buf, len);
}

// The ends are as received: dst becomes the local end, written straight into the block, and src
// the peer. The listener and the segment go unused, as IPv4 takes nothing from them here.
int pcb_connect_ends(struct inpcb_hdr *h, const struct inpcb_hdr *, const struct inet_ends *e, struct mbuf *)
{
    if (e->family != AF_INET)
        return EAFNOSUPPORT;
    struct inpcb *inp = inp_of(h);
    inp->inp_laddr = e->dst.v4;
    inp->inp_lport = e->dport;
    in_pcbstate(inp, INP_BOUND);
    // The mbuf only carries the peer's address to in_pcbconnect and is freed below whether or not
    // that succeeds. If none is to be had without waiting, the block is left bound but
    // unconnected.
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    if (nam == nullptr)
        return ENOBUFS;
    sockaddr_in_init(mtod(nam, struct sockaddr_in *), e->src.v4.s_addr, e->sport);
    nam->m_len = sizeof(struct sockaddr_in);
    int error = in_pcbconnect(inp, nam, nullptr);
    m_freem(nam);
    return error;
}

// IPv4 blocks keep no receive options of a connection's packets.
void pcb_input_options(struct inpcb_hdr *, struct mbuf *, int) {}

// The blocks of t are gone over both before and after in_purgeif, and the order matters.
// in_purgeif takes no table, so it runs again for each table this is called with.
void purgeif(struct inpcbtable *t, struct ifnet *ifp)
{
    in_pcbpurgeif0(t, ifp);
    in_purgeif(ifp);
    in_pcbpurgeif(t, ifp);
}

// Indexed by slot_of. IPv4's entry is a constant address, so it is there before any start-up code
// runs; IPv6's stays null until it registers.
const struct inet_family_ops *rows[2] = {&in4_family, nullptr};

int slot_of(int family)
{
    return family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1;
}

}  // namespace

extern "C" {

// The entries for in_pcballoc, in_control and ip_ctloutput need no wrapper, since they take no
// inpcb_hdr. An operation added to the struct but not named here would be null, and a transport
// calling it would crash.
const struct inet_family_ops in4_family = {
    .family = AF_INET,
    .hdrlen = IP_HDR_LEN,
    .max_datagram = IP_MAXPACKET,
    .csum_tcp = M_CSUM_TCPv4,
    .csum_udp = M_CSUM_UDPv4,
    .csum_tso = M_CSUM_TSOv4,
    .cap_tso = IFCAP_TSOv4,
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
    .pcb_alloc = in_pcballoc,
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
    .control = in_control,
    .ctloutput = ip_ctloutput,
    .purgeif = purgeif,
};

// Null has two causes, an unknown family or an IPv6 row not registered, and callers must be ready
// for both.
const struct inet_family_ops *inet_family(int family)
{
    int i = slot_of(family);
    return i < 0 ? nullptr : rows[i];
}

const struct inet_family_ops *inet_family_of_packet(const struct mbuf *m)
{
    // An empty first buffer gives null even when later buffers hold data.
    if (m->m_len < 1)
        return nullptr;
    // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6.
    unsigned version = mtod(m, const uint8_t *)[0] >> 4;
    return version == IPVERSION ? inet_family(AF_INET) : version == 6 ? inet_family(AF_INET6) : nullptr;
}

const struct inet_family_ops *inet_family_of(const struct inpcb_hdr *pcb)
{
    return inet_family(pcb->inph_af);
}

int inet_family_register(const struct inet_family_ops *ops)
{
    int i = ops != nullptr ? slot_of(ops->family) : -1;
    // This one test turns away a null row and an unknown family (-1) as well as IPv4 (0), whose
    // row cannot be replaced.
    if (i <= 0)
        return EINVAL;
    if (rows[i] != nullptr)
        return EEXIST;
    // The pointer is kept, not a copy, so the row must outlive its registration.
    rows[i] = ops;
    return 0;
}

void inet_family_unregister(int family)
{
    int i = slot_of(family);
    // IPv4's slot 0 and unknown families are left alone. Row pointers that callers fetched earlier
    // are not taken back.
    if (i > 0)
        rows[i] = nullptr;
}

}  // extern "C"
