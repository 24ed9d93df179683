// Raw IPv6 sockets: delivery of the protocols nobody else takes to every matching socket (with
// the checksum a socket asked to have verified), the ICMPv6 messages for raw ICMPv6 sockets
// through their filters, the parameter problem for a next header nobody handles, output with
// the source chosen and the checksum filled at the socket's offset, control input, options,
// user requests and the net.inet6.raw6 subtree.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/raw_inet.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Multicast routing's socket options and its end; absent until multicast routing is built.
__attribute__((weak)) int ip6_mrouter_set(int optname, struct socket *so, struct mbuf *m);
// These symbols are weak, so one that is not linked in has a null address; detach and
// rip6_ctloutput compare the address with nullptr before they call.
__attribute__((weak)) int ip6_mrouter_get(int optname, struct socket *so, struct mbuf **mp);
__attribute__((weak)) int ip6_mrouter_done(void);

// Holds every raw IPv6 block. rip6_init has to set it up before the first attach; input, control
// input, interface purges and the pcblist sysctl all walk this one table.
struct inpcbtable raw6cbtable;
// Bytes that attach reserves for each new socket; changing them leaves sockets already open as
// they are.
int rip6_sendspace = 8192;
int rip6_recvspace = 8192;

// Slots of rip6stat. The array goes out whole through the stats sysctl, so moving a slot changes
// what readers of that node see.
#define RIP6_STAT_IPACKETS    0
// Counts checks, not packets: one packet offered to three sockets that verify checksums adds
// three.
#define RIP6_STAT_ISUM        1
#define RIP6_STAT_BADSUM      2
#define RIP6_STAT_NOSOCK      3
#define RIP6_STAT_NOSOCKMCAST 4
#define RIP6_STAT_FULLSOCK    5
#define RIP6_STAT_OPACKETS    6
#define RIP6_NSTATS           7
uint64_t rip6stat[RIP6_NSTATS];
NLIST_EXPORT(rip6stat);
}

namespace {

// A request without an lwp counts as unprivileged.
bool privileged(struct lwp *l)
{
    return l != nullptr && kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// The protocol given at attach. Input treats 0 as "any protocol"; output writes the value into the
// next-header field.
uint8_t protocol_of(const struct in6pcb *p)
{
    return p->in6p_ip6.ip6_nxt;
}

// The cast holds only while the inpcb_hdr is the first thing in an in6pcb.
struct in6pcb *as_in6pcb(struct inpcb_hdr *h)
{
    return reinterpret_cast<struct in6pcb *>(h);
}

// What a walk over the raw blocks hands each block.
struct rip6_packet {
    struct mbuf *m;
    int proto;
    int off;         // the upper-layer header
    int icmp6_type;  // -1: not an ICMPv6 delivery
    // The packet's addresses, in the form raw_ends_take compares with a block's.
    struct inet_ends ends;
    // The sender as the receiving process sees it, with the zone recovered by source_of.
    struct sockaddr_in6 src;
};

// Reads the IPv6 header at the front of m, so it has to run before anything trims the packet.
// Fields of *e other than the family and the two addresses stay zero.
void ends_of(const struct mbuf *m, struct inet_ends *e)
{
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    std::memset(e, 0, sizeof *e);
    e->family = AF_INET6;
    std::memcpy(e->src.v6, ip6h_src(ip6), 16);
    std::memcpy(e->dst.v6, ip6h_dst(ip6), 16);
}

// A block that asked for its protocol's checksum to be verified takes only a right one.
bool checksum_ok(const struct in6pcb *p, const rip6_packet &pk)
{
    // -1 is the value attach sets: no verification was asked for.
    if (p->in6p_cksum == -1)
        return true;
    rip6stat[RIP6_STAT_ISUM]++;
    int len = pk.m->m_pkthdr.len - pk.off;
    // The two checksum bytes must lie inside the payload: with the offset at 6, a payload of 7
    // bytes fails and one of 8 goes on to the sum. The sum includes the stored checksum, so a
    // right packet gives 0.
    if (len < p->in6p_cksum + 2 || in6_cksum(pk.m, static_cast<uint8_t>(pk.proto), static_cast<uint32_t>(pk.off),
                                             static_cast<uint32_t>(len)) != 0) {
        rip6stat[RIP6_STAT_BADSUM]++;
        return false;
    }
    return true;
}

// The block's protocol, ends and (for ICMPv6) filter admit the packet, and its checksum is right.
int takes(struct inpcb_hdr *h, void *arg)
{
    auto *pk = static_cast<const rip6_packet *>(arg);
    const struct in6pcb *p = as_in6pcb(h);
    uint8_t want = protocol_of(p);
    // A socket of protocol 0 takes any protocol, but its addresses still have to admit the packet.
    if ((want != 0 && want != pk->proto) || !raw_ends_take(h, &pk->ends))
        return 0;
    // ICMPv6 deliveries are settled by the filter alone and never reach checksum_ok; a block
    // without a filter takes every type.
    if (pk->icmp6_type >= 0)
        return p->in6p_icmp6filt == nullptr ||
               icmp6_filter_passes(p->in6p_icmp6filt->icmp6_filt, static_cast<uint8_t>(pk->icmp6_type));
    return checksum_ok(p, *pk);
}

// One packet to one socket, headers before the upper layer cut off; false when the socket's
// policy refused it (the packet is freed).
int deliver(struct inpcb_hdr *h, struct mbuf *m, void *arg)
{
    auto *pk = static_cast<rip6_packet *>(arg);
    struct in6pcb *p = as_in6pcb(h);
    struct socket *so = p->in6p_socket;
    // The policy test comes first, so a refused packet leaves no control data and wakes nobody.
    if (zyxvyo_ipsec_enabled && ipsec6_in_reject(m, p)) {
        m_freem(m);
        return false;
    }
    struct mbuf *opts = nullptr;
    // Has to precede the m_adj below, because ip6_savecontrol is given the IPv6 header that m_adj
    // cuts off.
    if ((static_cast<uint32_t>(p->in6p_flags) & IN6P_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip6_savecontrol(p, &opts, mtod(m, const uint8_t *), m);
    m_adj(m, pk->off);
    // A return of 0 means the buffer took nothing, so both the packet and the control chain are
    // still ours to free.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(&pk->src), m, opts) == 0) {
        m_freem(m);
        if (opts != nullptr)
            m_freem(opts);
        so->so_rcv.sb_overflowed++;
        // Only packets that came through rip6_input count here; ICMPv6 deliveries carry a type of
        // 0 or more.
        if (pk->icmp6_type < 0)
            rip6stat[RIP6_STAT_FULLSOCK]++;
        // Still true, since false is kept for a policy refusal and a full buffer is not one.
        return true;
    }
    sorwakeup(so);
    return true;
}

// Fills *src from the packet's source address and moves an embedded zone into the scope id. False
// means the zone could not be recovered, and both input paths then drop the packet.
bool source_of(const struct mbuf *m, struct sockaddr_in6 *src)
{
    sockaddr_in6_init(src, reinterpret_cast<const struct in6_addr *>(ip6h_src(mtod(m, const uint8_t *))));
    return sa6_recoverscope(src) == 0;
}

// ---- Output -------------------------------------------------------------------------------------

int prepend_header(struct mbuf **mp)
{
    struct mbuf *m = *mp;
    // With room in front of the data the header needs no new mbuf; otherwise m_prepend supplies
    // one.
    if (M_LEADINGSPACE(m) >= IP6_HDR_LEN) {
        m->m_data -= IP6_HDR_LEN;
        m->m_len += IP6_HDR_LEN;
    } else if ((*mp = m = m_prepend(m, IP6_HDR_LEN, M_DONTWAIT)) == nullptr) {
        return ENOBUFS;
    }
    // Neither branch above touches the packet length, so it is raised once here for both.
    m->m_pkthdr.len += IP6_HDR_LEN;
    return 0;
}

// The checksum at off of the payload: zeroed, then the sum over the pseudo-header and payload.
int fill_checksum(struct mbuf **mp, uint8_t nxt, int off)
{
    struct mbuf *m = *mp;
    int plen = m->m_pkthdr.len - IP6_HDR_LEN;
    // With off 2 the payload needs at least 4 bytes. EINVAL leaves the chain intact, unlike
    // ENOBUFS below, and output relies on that difference to decide whether to free it.
    if (plen < off + 2)
        return EINVAL;
    uint16_t zero = 0;
    // The field must be zero while the sum is taken, or whatever the sender left there would enter
    // it. The copy-on-write form keeps the write out of storage shared with other chains.
    if ((*mp = m = m_copyback_cow(m, IP6_HDR_LEN + off, 2, &zero, M_DONTWAIT)) == nullptr)
        return ENOBUFS;
    uint16_t sum = static_cast<uint16_t>(in6_cksum(m, nxt, IP6_HDR_LEN, static_cast<uint32_t>(plen)));
    if ((*mp = m_copyback_cow(m, IP6_HDR_LEN + off, 2, &sum, M_DONTWAIT)) == nullptr)
        return ENOBUFS;
    return 0;
}

// ICMPv6 sockets count in the ICMPv6 statistics, per interface and by type, and everything else in
// rip6stat. The mask keeps the histogram index within 0 to 255.
void count_sent(bool icmp6, struct ifnet *oifp, int type, int code)
{
    if (!icmp6) {
        rip6stat[RIP6_STAT_OPACKETS]++;
        return;
    }
    icmp6_count_output(oifp, type, code);
    icmp6stat[ICMP6_STAT_OUTHIST + (type & 0xff)]++;
}

// Consumes m and control on every path. Errors that leave m intact go to fail, which frees it;
// once a callee has consumed the chain, the jump is to done, so that it is not freed twice.
int output(struct mbuf *m, struct socket *so, struct sockaddr_in6 *dst, struct mbuf *control)
{
    struct in6pcb *p = sotoin6pcb(so);
    // The socket's sticky options serve unless control data comes with this call; then local,
    // built from both, replaces them for this one packet.
    struct ip6_pktopts local, *opts = p->in6p_outputopts;
    bool have_local = false;
    bool icmp6 = so->so_proto->pr_protocol == IPPROTO_ICMPV6;
    int type = 0, code = 0, error = 0;
    struct ifnet *oifp = nullptr;
    bool ambiguous = false;
    const struct in6_addr *src = nullptr;
    if (control != nullptr) {
        kauth_cred_t cred = curlwp != nullptr ? curlwp->l_cred : nullptr;
        int priv = kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
        if ((error = ip6_setpktopts(control, &local, p->in6p_outputopts, priv, so->so_proto->pr_protocol)) != 0)
            goto fail;
        // Set only after ip6_setpktopts succeeds, so that done clears local only when it was
        // filled.
        have_local = true;
        opts = &local;
    }
    if (!(so->so_state & SS_ISCONNECTED)) {
        // Noted before the zone is embedded: no zone was named and no default applies, so it has
        // to come from the outgoing interface once that is known. A connected socket skips this
        // because connect has already stored the address with its zone.
        ambiguous = dst->sin6_scope_id == 0 && !ip6_use_defzone;
        if ((error = sa6_embedscope(dst, ip6_use_defzone)) != 0)
            goto fail;
    }
    if (icmp6) {
        // The type and code for the counters; a message shorter than its header fails below.
        int head = m->m_pkthdr.len < ICMP6_HDR_LEN ? m->m_pkthdr.len : ICMP6_HDR_LEN;
        // Type and code are read through a direct pointer, so the bytes must be contiguous. A
        // failed m_pullup has already freed the chain, hence the jump to done.
        if (head > 0 && m->m_len < head && (m = m_pullup(m, head)) == nullptr) {
            error = ENOBUFS;
            goto done;
        }
        if (head >= 2) {
            type = mtod(m, uint8_t *)[0];
            code = mtod(m, uint8_t *)[1];
        }
    }
    if ((error = prepend_header(&m)) != 0)
        goto done;
    // Picks the source from the options, multicast settings, cached route and bound address, and
    // reports the outgoing interface, which the zone and hop limit below depend on.
    src = in6_selectsrc(dst, opts, p->in6p_moptions, &p->in6p_route, &p->in6p_laddr, &oifp, &error);
    if (src == nullptr) {
        if (error == 0)
            error = EADDRNOTAVAIL;
        goto fail;
    }
    // The zone left open above is now settled by the interface. This must come before the
    // destination is copied into the header and before the checksum covers it.
    if (oifp != nullptr && ambiguous && (error = in6_setscope(&dst->sin6_addr, oifp, nullptr)) != 0)
        goto fail;
    {
        uint8_t *ip6 = mtod(m, uint8_t *);
        // Keeps the low 28 bits of the flow information and forces version 6 on top: 0xf1234567 in
        // host order becomes 0x61234567.
        uint32_t flow = (ntoh32(p->in6p_flowinfo) & ~0xf0000000u) | 0x60000000u;
        std::memset(ip6, 0, IP6_HDR_LEN);
        ip6h_set_flow(ip6, flow);
        ip6h_set_nxt(ip6, protocol_of(p));
        ip6h_set_hlim(ip6, static_cast<uint8_t>(in6_selecthlim(p, oifp)));
        std::memcpy(ip6 + IP6H_SRC, src, 16);
        std::memcpy(ip6 + IP6H_DST, &dst->sin6_addr, 16);
    }
    // ICMPv6 always gets its checksum, at offset 2 whatever in6p_cksum says; other protocols get
    // one only if the socket set an offset. The addresses must already be in the header, as the
    // pseudo-header sum covers them.
    if (icmp6 || p->in6p_cksum != -1)
        if ((error = fill_checksum(&m, protocol_of(p), icmp6 ? 2 : p->in6p_cksum)) != 0) {
            // EINVAL means the payload was too short and m is still held; any other error means
            // the chain is already gone.
            if (error == EINVAL)
                goto fail;
            goto done;
        }
    error = ip6_output(m, opts, &p->in6p_route, 0, p->in6p_moptions, so, &oifp);
    // ip6_output has consumed m by now, which is why type and code were saved earlier.
    count_sent(icmp6, oifp, type, code);
    goto done;
fail:
    m_freem(m);
done:
    if (have_local)
        ip6_clearpktopts(&local, -1);
    if (control != nullptr)
        m_freem(control);
    return error;
}

// ---- User requests ------------------------------------------------------------------------------

bool have_interfaces()
{
    // Looks only at whether the interface list has a first entry.
    return ifnet.tqh_first != nullptr;
}

// The steps run from cheapest to undo to dearest: the checks, the buffer reservation, the block,
// then the filter.
int attach(struct socket *so, struct mbuf *nam, struct lwp *l)
{
    if (so->so_pcb != nullptr)
        return EINVAL;
    if (!privileged(l))
        return EACCES;
    if (int error =
            soreserve(so, static_cast<unsigned long>(rip6_sendspace), static_cast<unsigned long>(rip6_recvspace)))
        return error;
    if (int error = in6_pcballoc(so, &raw6cbtable))
        return error;
    struct in6pcb *p = sotoin6pcb(so);
    // For an attach, nam is not an mbuf but the protocol number cast to a pointer, so it must
    // never be freed or dereferenced.
    p->in6p_ip6.ip6_nxt = static_cast<uint8_t>(reinterpret_cast<intptr_t>(nam));
    p->in6p_cksum = -1;
    // Every raw socket gets a filter, whatever its protocol; detach frees it.
    p->in6p_icmp6filt = static_cast<struct icmp6_filter *>(malloc_bsd(sizeof(struct icmp6_filter), M_PCB, M_NOWAIT));
    if (p->in6p_icmp6filt == nullptr) {
        in6_pcbdetach(p);
        return ENOMEM;
    }
    // All bits set is the BSD pass-all filter, so a new ICMPv6 socket receives every type until it
    // narrows this.
    std::memset(p->in6p_icmp6filt, 0xff, sizeof *p->in6p_icmp6filt);
    return 0;
}

void detach(struct socket *so, struct in6pcb *p)
{
    // If this socket drives multicast routing, routing is shut down while the socket and its block
    // still exist.
    if (so == ip6_mrouter && &ip6_mrouter_done != nullptr)
        ip6_mrouter_done();
    // The filter hangs off the block, so it is freed before in6_pcbdetach gives the block up.
    if (p->in6p_icmp6filt != nullptr) {
        free_bsd(p->in6p_icmp6filt, M_PCB);
        p->in6p_icmp6filt = nullptr;
    }
    in6_pcbdetach(p);
}

int bind(struct in6pcb *p, struct mbuf *nam)
{
    if (nam == nullptr || nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6)))
        return EINVAL;
    // Works on a copy, because embedding the zone rewrites the address and the caller's mbuf
    // should keep what was passed in.
    struct sockaddr_in6 sa;
    std::memcpy(&sa, mtod(nam, const void *), sizeof sa);
    if (!have_interfaces() || sa.sin6_family != AF_INET6)
        return EADDRNOTAVAIL;
    if (int error = sa6_embedscope(&sa, ip6_use_defzone))
        return error;
    if (ip6_addr_is_v4mapped(sa.sin6_addr.s6_addr))
        return EADDRNOTAVAIL;
    // The unspecified address belongs to no interface and skips the lookup; binding to it leaves
    // the source to be chosen at output.
    if (!ip6_addr_is_unspecified(sa.sin6_addr.s6_addr)) {
        // A fresh key carries only the address, so a port, flow label or scope id from the caller
        // cannot spoil the match.
        struct sockaddr_in6 key;
        sockaddr_in6_init(&key, &sa.sin6_addr);
        struct ifaddr *ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr *>(&key), nullptr);
        // An address with any of these flags is refused even though an interface holds it.
        constexpr int kRefused = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED | IN6_IFF_DEPRECATED;
        if (ifa == nullptr || (ifatoia6(ifa)->ia6_flags & kRefused))
            return EADDRNOTAVAIL;
    }
    p->in6p_laddr = sa.sin6_addr;
    return 0;
}

int connect(struct socket *so, struct in6pcb *p, struct mbuf *nam)
{
    if (nam == nullptr || nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6)))
        return EINVAL;
    if (!have_interfaces())
        return EADDRNOTAVAIL;
    struct sockaddr_in6 sa;
    std::memcpy(&sa, mtod(nam, const void *), sizeof sa);
    if (sa.sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    // Same rule as in output: an unnamed zone is filled in from the chosen interface further down.
    bool ambiguous = sa.sin6_scope_id == 0 && !ip6_use_defzone;
    if (int error = sa6_embedscope(&sa, ip6_use_defzone))
        return error;
    int error = 0;
    struct ifnet *ifp = nullptr;
    const struct in6_addr *src =
        in6_selectsrc(&sa, p->in6p_outputopts, p->in6p_moptions, &p->in6p_route, &p->in6p_laddr, &ifp, &error);
    if (src == nullptr)
        return error != 0 ? error : EADDRNOTAVAIL;
    if (ifp != nullptr && ambiguous)
        if ((error = in6_setscope(&sa.sin6_addr, ifp, nullptr)) != 0)
            return error;
    // Both ends are stored only after every check has passed, so a failed connect leaves the
    // earlier addresses in place. The chosen source becomes the local address and also limits what
    // the socket receives.
    p->in6p_laddr = *src;
    p->in6p_faddr = sa.sin6_addr;
    soisconnected(so);
    return 0;
}

// Sends to the address given, or to the connection's; consumes m and control.
int send(struct socket *so, struct in6pcb *p, struct mbuf *m, struct mbuf *nam, struct mbuf *control)
{
    // Exactly one source for the destination: a connected socket must not pass an address, and an
    // unconnected one must.
    struct sockaddr_in6 dst;
    int error = 0;
    if (so->so_state & SS_ISCONNECTED) {
        if (nam != nullptr)
            error = EISCONN;
        else
            sockaddr_in6_init(&dst, &p->in6p_faddr);
    } else if (nam == nullptr) {
        error = ENOTCONN;
    } else if (nam->m_len != static_cast<int>(sizeof dst)) {
        error = EINVAL;
    } else {
        std::memcpy(&dst, mtod(nam, const void *), sizeof dst);
        if (dst.sin6_family != AF_INET6)
            error = EAFNOSUPPORT;
    }
    // rip6_output is not reached on an error, so both chains are freed here to keep the promise
    // that they are consumed.
    if (error != 0) {
        m_freem(m);
        if (control != nullptr)
            m_freem(control);
        return error;
    }
    return rip6_output(m, so, &dst, control);
}

// MRT6_INIT and MRT6_PIM are tested by name beside the range from MRT6_DONE to MRT6_DEL_MFC.
bool mrouter_option(int optname)
{
    return (optname >= MRT6_DONE && optname <= MRT6_DEL_MFC) || optname == MRT6_PIM || optname == MRT6_INIT;
}

// Frees an option's mbuf and clears the caller's pointer, so a second call does nothing.
void consume(struct mbuf **mp)
{
    if (mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
}

}  // namespace

extern "C" {

void rip6_init(void)
{
    in6_pcbinit(&raw6cbtable, 1, 1);
}

// Takes the packet over and clears the caller's pointer. It ends in matching sockets, is dropped,
// or goes back to the sender inside a parameter problem.
int rip6_input(struct mbuf **mp, int *offp, int proto)
{
    struct mbuf *m = *mp;
    *mp = nullptr;
    rip6stat[RIP6_STAT_IPACKETS]++;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    rip6_packet pk;
    pk.m = m;
    pk.proto = proto;
    pk.off = *offp;
    pk.icmp6_type = -1;
    // IPv4-mapped addresses have no place in a real IPv6 header, so such packets are dropped
    // before any socket sees them. source_of runs last and fills pk.src, which deliver needs.
    if (ip6_addr_is_v4mapped(ip6h_src(ip6)) || ip6_addr_is_v4mapped(ip6h_dst(ip6)) || !source_of(m, &pk.src)) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    ends_of(m, &pk.ends);
    const struct raw_walk walk = {AF_INET6, takes, deliver, &pk};
    // raw_deliver_all calls takes to select blocks and deliver to hand packets over. Only
    // RAW_NOBODY leaves m with us.
    switch (raw_deliver_all(&raw6cbtable, &walk, m)) {
    case RAW_DELIVERED:
        return IPPROTO_DONE;
    case RAW_REFUSED:
        // Takes back the delivery already counted for this packet, since policy kept it from the
        // sockets.
        ip6stat[IP6_STAT_DELIVERED]--;
        return IPPROTO_DONE;
    case RAW_NOBODY:
        break;
    }
    rip6stat[RIP6_STAT_NOSOCK]++;
    if (m->m_flags & M_MCAST)
        rip6stat[RIP6_STAT_NOSOCKMCAST]++;
    ip6stat[IP6_STAT_DELIVERED]--;
    // "No next header" is a legitimate end of the header chain, so it earns no error message.
    if (proto == IPPROTO_NONE) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    in6_ifstat_inc(m->m_pkthdr.rcvif, IFS6_IN_NOPROTO);
    // The offset of the next-header field that named proto, which the parameter problem points the
    // sender to.
    int prev = ip6_get_prevhdr(m, *offp);
    if (prev < 0) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, prev);
    return IPPROTO_DONE;
}

// Unlike rip6_input, a message nobody wants is dropped without an error being sent, and the
// rip6stat input counters are not touched.
int icmp6_rip6_input(struct mbuf **mp, int off)
{
    struct mbuf *m = *mp;
    *mp = nullptr;
    rip6_packet pk;
    pk.m = m;
    pk.proto = IPPROTO_ICMPV6;
    pk.off = off;
    uint8_t type;
    // At least the type byte must be present, since the copy below reads one byte at off.
    if (m->m_pkthdr.len < off + 1 || !source_of(m, &pk.src)) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    m_copydata(m, off, 1, &type);
    // A value of 0 or more is what makes takes use the filter and deliver skip the full-socket
    // counter.
    pk.icmp6_type = type;
    ends_of(m, &pk.ends);
    const struct raw_walk walk = {AF_INET6, takes, deliver, &pk};
    if (raw_deliver_all(&raw6cbtable, &walk, m) == RAW_NOBODY) {
        m_freem(m);
        ip6stat[IP6_STAT_DELIVERED]--;
    }
    return IPPROTO_DONE;
}

// The variable arguments must come as socket, destination, control, with exactly these pointer
// types; send passes them so.
int rip6_output(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    auto *so = va_arg(ap, struct socket *);
    auto *dst = va_arg(ap, struct sockaddr_in6 *);
    auto *control = va_arg(ap, struct mbuf *);
    va_end(ap);
    return output(m, so, dst, control);
}

void *rip6_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6))
        return nullptr;
    // Guards the index into inet6ctlerrmap below.
    if (cmd < 0 || cmd >= PRC6_NCMDS)
        return nullptr;
    // Redirects and dead hosts are news about routes rather than about one packet, so d is ignored
    // for them and they pass even without an error mapping.
    bool route_news = PRC_IS_REDIRECT(cmd) || cmd == PRC_HOSTDEAD;
    if (inet6ctlerrmap[cmd] == 0 && cmd != PRC_MSGSIZE && !route_news)
        return nullptr;
    // Stands in for the source when the report does not carry one, so blocks are then matched
    // against the unspecified address.
    static const struct sockaddr_in6 zero = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
    auto *ip6cp = route_news ? nullptr : static_cast<struct ip6ctlparam *>(d);
    const struct sockaddr *src = ip6cp != nullptr && ip6cp->ip6c_src != nullptr
                                     ? ip6cp->ip6c_src
                                     : reinterpret_cast<const struct sockaddr *>(&zero);
    void *cmdarg = ip6cp != nullptr ? ip6cp->ip6c_cmdarg : nullptr;
    if (cmd == PRC_MSGSIZE && ip6cp != nullptr && ip6cp->ip6c_ip6 != nullptr) {
        // A report about one of our own raw flows is believed more readily.
        int valid = 0;
        struct inpcb_hdr *end = inpcbtable_end(&raw6cbtable);
        for (struct inpcb_hdr *h = inpcbtable_first(&raw6cbtable); h != end && !valid; h = h->inph_queue.cqe_next) {
            if (h->inph_af != AF_INET6)
                continue;
            struct in6pcb *p = as_in6pcb(h);
            // A block vouches only if its protocol is set and equal and both addresses match
            // exactly; a protocol 0 or unconnected socket therefore does not. One match ends the
            // walk.
            valid = protocol_of(p) != 0 && protocol_of(p) == ip6cp->ip6c_nxt &&
                    in6_are_addr_equal(&p->in6p_faddr, &csatosin6(sa)->sin6_addr) &&
                    in6_are_addr_equal(&p->in6p_laddr, &csatosin6(src)->sin6_addr);
        }
        // Called with valid 0 as well; the flag tells it whether a flow of ours was found.
        icmp6_mtudisc_update(ip6cp, valid);
    }
    in6_pcbnotify(&raw6cbtable, sa, 0, src, 0, cmd, cmdarg, in6_rtchange);
    return nullptr;
}

int rip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    if (level == IPPROTO_ICMPV6)
        return icmp6_ctloutput(op, so, level, optname, mp);
    // A set request hands over its mbuf, so even a refused one has to free it.
    if (level != IPPROTO_IPV6) {
        if (op == PRCO_SETOPT)
            consume(mp);
        return EINVAL;
    }
    if (mrouter_option(optname)) {
        if (op == PRCO_SETOPT) {
            // The handler only reads the value; the mbuf is freed here whether or not the handler
            // exists or succeeds.
            int error = &ip6_mrouter_set != nullptr ? ip6_mrouter_set(optname, so, *mp) : ENOPROTOOPT;
            consume(mp);
            return error;
        }
        if (op == PRCO_GETOPT)
            return &ip6_mrouter_get != nullptr ? ip6_mrouter_get(optname, so, mp) : ENOPROTOOPT;
        return EINVAL;
    }
    if (optname == IPV6_CHECKSUM)
        return ip6_raw_ctloutput(op, so, level, optname, mp);
    return ip6_ctloutput(op, so, level, optname, mp);
}

int rip6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    // Here m is the ioctl command, nam its data and control an interface, all cast. Returning at
    // once keeps them from the m_freem calls at the end.
    if (req == PRU_CONTROL)
        return in6_control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    if (req == PRU_PURGEIF) {
        // control is again an interface in disguise. Multicast state in the blocks is released
        // before the interface loses its addresses, and this table's remaining references go last.
        auto *ifp = reinterpret_cast<struct ifnet *>(control);
        in6_pcbpurgeif0_all(ifp);
        in6_purgeif(ifp);
        in6_pcbpurgeif(&raw6cbtable, ifp);
        return 0;
    }
    // By BSD convention m is a struct stat here, so this too must leave before the frees.
    if (req == PRU_SENSE)
        return 0;
    struct in6pcb *p = sotoin6pcb(so);
    int error = 0;
    if (p == nullptr && req != PRU_ATTACH) {
        error = EINVAL;
    } else {
        switch (req) {
        case PRU_ATTACH:
            // Returns directly because nam carries the protocol number.
            return attach(so, nam, l);
        case PRU_ABORT:
            soisdisconnected(so);
            [[fallthrough]];
        case PRU_DETACH:
            detach(so, p);
            break;
        case PRU_BIND:
            error = bind(p, nam);
            break;
        case PRU_CONNECT:
            error = connect(so, p, nam);
            break;
        case PRU_DISCONNECT:
            if (!(so->so_state & SS_ISCONNECTED)) {
                error = ENOTCONN;
                break;
            }
            // Only the peer is forgotten; the local address chosen by connect stays in the block.
            p->in6p_faddr = in6addr_any;
            so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
            break;
        case PRU_SHUTDOWN:
            socantsendmore(so);
            break;
        case PRU_SEND:
            // send consumes both m and control on every path, so falling through to the frees
            // below would release them twice.
            return send(so, p, m, nam, control);
        case PRU_SOCKADDR:
            error = in6_setsockaddr(p, nam);
            break;
        case PRU_PEERADDR:
            error = in6_setpeeraddr(p, nam);
            break;
        default:
            error = EOPNOTSUPP;
            break;
        }
    }
    // Requests that break out of the switch do not keep m or control, so leftovers are released
    // here; nam stays with the caller.
    if (m != nullptr)
        m_freem(m);
    if (control != nullptr)
        m_freem(control);
    return error;
}

// Parents are created before children, since each call names its place by the path of numbers from
// CTL_NET down.
void sysctl_net_inet6_raw6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "raw6", "Raw IPv6 settings", nullptr, 0,
                   nullptr, 0, CTL_NET, PF_INET6, IPPROTO_RAW, CTL_EOL);
    // CTL_CREATE lets sysctl assign the node number, while stats below has the fixed number 1. The
    // table is passed along so the shared handler knows which blocks to list.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist",
                   "Raw IPv6 control block list", sysctl_inpcblist, 0, &raw6cbtable, 0, CTL_NET, PF_INET6, IPPROTO_RAW,
                   CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "Raw IPv6 statistics", nullptr,
                   0, rip6stat, sizeof rip6stat, CTL_NET, PF_INET6, IPPROTO_RAW, 1, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet6_raw6_setup);
