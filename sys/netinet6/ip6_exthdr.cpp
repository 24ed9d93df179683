// IPv6 extension headers: hop-by-hop options (which input and the sender's own check run),
// options of unknown type, destination options, the routing header, and the helpers that find
// headers in a chain. Options are walked with ip6_opt_next and chains with ip6_ext_next
// (ip6_wire.h), so a chain split over any number of buffers is read the same way and nothing
// is ever read past the bytes a header claims.
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"

extern "C" {
// A value above 0 makes route6_input process type 0 routing headers, 0 does so only while
// ip6_forwarding is set, and a negative value never does. An unprocessed type 0 header is treated
// like an unknown routing type.
int ip6_rht0 = -1;
int ip6_hdrnestlimit = 50;
}

namespace {

// The packet offset of a byte of a header that was made contiguous at hdr (offset off).
int pkt_off(int off, const uint8_t *hdr, const uint8_t *p) { return off + static_cast<int>(p - hdr); }

bool rejected_address(const uint8_t a[16])
{
    return ip6_addr_is_multicast(a) || ip6_addr_is_unspecified(a) || ip6_addr_is_v4mapped(a) ||
           ip6_addr_is_v4compat(a);
}

// Takes one routing step. With no segments left it moves *offp past the header and returns the
// next header's type; otherwise the packet is used up and the result is IPPROTO_DONE. The caller
// must supply rhlen contiguous bytes at rh and, when segments are left, writable storage, because
// both this header and the fixed header are rewritten.
int process_rthdr0(struct mbuf **mp, int *offp, uint8_t *rh, int rhlen)
{
    struct mbuf *m = *mp;
    int off = *offp;
    if (rh[IP6R_SEGLEFT] == 0) {
        *offp += rhlen;
        return rh[IP6E_NXT];
    }
    // The length field counts 8-byte units and an address takes two of them, so an odd length
    // cannot hold whole addresses.
    if (rh[IP6E_LEN] % 2 != 0) {
        ip6_statinc(IP6_STAT_BADOPTIONS);
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, off + IP6E_LEN);
        return IPPROTO_DONE;
    }
    int addrs = rh[IP6E_LEN] / 2;
    if (rh[IP6R_SEGLEFT] > addrs) {
        ip6_statinc(IP6_STAT_BADOPTIONS);
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, off + IP6R_SEGLEFT);
        return IPPROTO_DONE;
    }
    // With a length field of 6 there are 3 addresses; 2 segments left gives index 1, the second
    // address, and leaves 1 segment for the next hop to find.
    int index = addrs - rh[IP6R_SEGLEFT];
    rh[IP6R_SEGLEFT]--;
    uint8_t *next = rh + IP6R0_ADDRS + 16 * index;
    uint8_t *ip6 = mtod(m, uint8_t *);
    // The current destination is tested as well as the next one, since the swap below writes it
    // into the address list.
    if (rejected_address(next) || rejected_address(ip6 + IP6H_DST)) {
        ip6_statinc(IP6_STAT_BADOPTIONS);
        m_freem(m);
        return IPPROTO_DONE;
    }
    struct in6_ifaddr *ia = ip6_getdstifaddr(m);
    if (ia == nullptr) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    struct in6_addr nexthop;
    std::memcpy(&nexthop, next, 16);
    // An address in the routing header carries no zone, so the next hop takes the zone of the
    // interface that owns the address the packet was sent to.
    if (in6_setscope(&nexthop, ia->ia_ifp, nullptr) != 0) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        m_freem(m);
        return IPPROTO_DONE;
    }
    // The two addresses trade places: the old destination goes into the list with its zone
    // removed, as the list travels on the wire, while the new destination keeps its embedded zone
    // for forwarding. The old one must be saved before it is overwritten.
    struct in6_addr old;
    std::memcpy(&old, ip6 + IP6H_DST, 16);
    in6_clearscope(&old);
    std::memcpy(next, &old, 16);
    std::memcpy(ip6 + IP6H_DST, &nexthop, 16);
    if (&ip6_forward != nullptr)
        ip6_forward(m, 1);
    else
        m_freem(m);
    return IPPROTO_DONE;
}

}  // namespace


extern "C" {

// Acts on the option type's action bits. Returns the option's data length when it may be skipped,
// or -1 once the packet is used up, after which the caller must not touch m. The off argument is
// the option's packet offset, which an ICMPv6 error reports as the place of the problem.
int ip6_unknown_opt(const uint8_t *optp, struct mbuf *m, int off)
{
    switch (IP6OPT_TYPE(optp[0])) {
    case IP6OPT_TYPE_SKIP:
        return optp[1];
    case IP6OPT_TYPE_DISCARD:
        m_freem(m);
        return -1;
    case IP6OPT_TYPE_FORCEICMP:
        ip6_statinc(IP6_STAT_BADOPTIONS);
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, off);
        return -1;
    // Unlike the forced case above, this one stays silent for packets sent to a group or received
    // as link-layer broadcast or multicast, so that one packet does not draw an error from every
    // receiver.
    default: {
        ip6_statinc(IP6_STAT_BADOPTIONS);
        const uint8_t *ip6 = mtod(m, const uint8_t *);
        if (ip6_addr_is_multicast(ip6h_dst(ip6)) || (m->m_flags & (M_BCAST | M_MCAST)))
            m_freem(m);
        else
            icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, off);
        return -1;
    }
    }
}

// Here opthead points past the header's two-byte head and hbhlen counts the bytes from there.
// Returns 0, or -1 with the packet used up. Since *plen also serves to detect a repeated jumbo
// option, it must be 0 on entry for a jumbo option to be accepted.
int ip6_process_hopopts(struct mbuf *m, const uint8_t *opthead, int hbhlen, uint32_t *rtalert, uint32_t *plen)
{
    // Option offsets in the packet: the header is right after the fixed header and its options
    // after its two-byte head.
    const int base = IP6_HDR_LEN + 2;
    size_t pos = 0;
    struct ip6_opt o;
    int r;
    while ((r = ip6_opt_next(opthead, static_cast<size_t>(hbhlen), &pos, &o)) != 0) {
        if (r < 0) {
            ip6_statinc(IP6_STAT_TOOSMALL);
            m_freem(m);
            return -1;
        }
        // An option at position 6 sits at packet offset 48; at + 1 is then its length byte and at
        // + 2 its data.
        int at = base + static_cast<int>(o.pos);
        switch (o.type) {
        case IP6OPT_PADN:
            if (!ip6_opt_fits(&o)) {
                ip6_statinc(IP6_STAT_TOOSMALL);
                m_freem(m);
                return -1;
            }
            break;
        case IP6OPT_RTALERT:
            // The room left counts from the type byte, hence the extra 2. A truncated option is
            // dropped silently, whereas a whole one with the wrong length is answered with an
            // error.
            if (o.left < 2 + IP6OPT_RTALERT_LEN) {
                ip6_statinc(IP6_STAT_TOOSMALL);
                m_freem(m);
                return -1;
            }
            if (o.len != IP6OPT_RTALERT_LEN) {
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at + 1);
                return -1;
            }
            *rtalert = get_be16(o.data, 0);
            break;
        case IP6OPT_JUMBO: {
            if (o.left < 2 + IP6OPT_JUMBO_LEN) {
                ip6_statinc(IP6_STAT_TOOSMALL);
                m_freem(m);
                return -1;
            }
            if (o.len != IP6OPT_JUMBO_LEN) {
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at + 1);
                return -1;
            }
            // A jumbo length replaces the fixed header's payload length, so that field has to be
            // zero.
            if (ip6h_plen(mtod(m, const uint8_t *)) != 0) {
                ip6_statinc(IP6_STAT_BADOPTIONS);
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at);
                return -1;
            }
            uint32_t jumbo = get_be32(o.data, 0);
            // A nonzero *plen means a jumbo option was already taken. A length of exactly
            // IP6_MAXPACKET is refused too, because the ordinary field can express it.
            if (*plen != 0 || jumbo <= IP6_MAXPACKET) {
                ip6_statinc(IP6_STAT_BADOPTIONS);
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at + 2);
                return -1;
            }
            *plen = jumbo;
            break;
        }
        default:
            if (ip6_unknown_opt(opthead + o.pos, m, at) < 0)
                return -1;
            break;
        }
    }
    return 0;
}

// Fetches two bytes to learn the length, then the whole header, taking h afresh because the second
// fetch may move it. On success *offp is past the header and the next header's type is returned.
int dest6_input(struct mbuf **mp, int *offp, int)
{
    int off = *offp;
    uint8_t *h = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, 2));
    if (h == nullptr)
        return IPPROTO_DONE;
    int len = (h[IP6E_LEN] + 1) << 3;
    if ((h = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, len))) == nullptr)
        return IPPROTO_DONE;
    uint8_t nxt = h[IP6E_NXT];
    const uint8_t *opts = h + 2;
    size_t pos = 0;
    struct ip6_opt o;
    int r;
    while ((r = ip6_opt_next(opts, static_cast<size_t>(len - 2), &pos, &o)) != 0) {
        if (r < 0 || !ip6_opt_fits(&o)) {
            ip6_statinc(IP6_STAT_TOOSMALL);
            m_freem(*mp);
            *mp = nullptr;
            return IPPROTO_DONE;
        }
        if (o.type == IP6OPT_PADN)
            continue;
        if (ip6_unknown_opt(opts + o.pos, *mp, pkt_off(off, h, opts + o.pos)) < 0) {
            *mp = nullptr;
            return IPPROTO_DONE;
        }
    }
    *offp = off + len;
    return nxt;
}

int route6_input(struct mbuf **mp, int *offp, int)
{
    int off = *offp;
    uint8_t *rh = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, IP6R_HEAD_LEN));
    if (rh == nullptr) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        return IPPROTO_DONE;
    }
    // Only the first IP6R_HEAD_LEN bytes are contiguous so far, which is enough to skip or refuse
    // a header that will not be processed.
    bool type0 = rh[IP6R_TYPE] == IP6R_TYPE0 && (ip6_rht0 > 0 || (ip6_rht0 == 0 && ip6_forwarding));
    int rhlen = (rh[IP6E_LEN] + 1) << 3;
    if (!type0) {
        if (rh[IP6R_SEGLEFT] == 0) {
            *offp = off + rhlen;
            return rh[IP6E_NXT];
        }
        ip6_statinc(IP6_STAT_BADOPTIONS);
        icmp6_error(*mp, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, off + IP6R_TYPE);
        *mp = nullptr;
        return IPPROTO_DONE;
    }
    if ((rh = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, rhlen))) == nullptr) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        return IPPROTO_DONE;
    }
    // The header is rewritten in place below: it must be the packet's own storage.
    if (rh[IP6R_SEGLEFT] != 0) {
        if (m_makewritable(mp, 0, off + rhlen, M_DONTWAIT) != 0) {
            *mp = nullptr;
            return IPPROTO_DONE;
        }
        // Making the chain writable can replace its buffers, so the old rh is stale. The fixed
        // header must be contiguous as well, since process_rthdr0 rewrites the destination in it.
        if ((rh = static_cast<uint8_t *>(ip6_exthdr_get(mp, off, rhlen))) == nullptr ||
            (*mp)->m_len < IP6_HDR_LEN) {
            return IPPROTO_DONE;
        }
    }
    int nxt = process_rthdr0(mp, offp, rh, rhlen);
    if (nxt == IPPROTO_DONE)
        *mp = nullptr;
    return nxt;
}

// Returns the packet offset of the byte that names the header at off, or -1. With a fragment
// header at 40 and its payload at 48, asking for 48 gives 40, and asking for 40 gives IP6H_NXT.
int ip6_get_prevhdr(struct mbuf *m, int off)
{
    if (off < IP6_HDR_LEN)
        return -1;
    if (off == IP6_HDR_LEN)
        return IP6H_NXT;
    uint8_t ip6[IP6_HDR_LEN];
    if (ip6_read_chain(m, 0, ip6, IP6_HDR_LEN) != 0)
        return -1;
    struct ip6_chain_walk w;
    ip6_ext_walk_start(&w, ip6h_nxt(ip6), static_cast<uint32_t>(m->m_pkthdr.len));
    struct ip6_ext e;
    while (w.off < static_cast<uint32_t>(off)) {
        // Every header counts here, a later fragment's too: the caller names the header by
        // its offset, and only the length of each header before it matters.
        if (w.nxt == IP6_NXT_FRAGMENT) {
            w.prev_off = w.off;
            uint8_t n;
            if (ip6_read_chain(m, w.off, &n, 1) != 0)
                return -1;
            w.nxt = n;
            w.off += IP6F_LEN;
            continue;
        }
        if (ip6_ext_next(m, ip6_read_chain, &w, &e, 0) != 1)
            return -1;
    }
    // An offset inside a header is overshot and refused: 44 within an 8-byte header at 40 leaves
    // the walk at 48.
    return w.off == static_cast<uint32_t>(off) ? static_cast<int>(w.prev_off) : -1;
}

// Makes one step: proto names the header at off, and the result is the offset of the header after
// it, with its type in *nxtp. Returns -1 when proto is not an extension header or the step fails.
int ip6_nexthdr(struct mbuf *m, int off, int proto, int *nxtp)
{
    if (m == nullptr)
        panic("ip6_nexthdr: m == NULL");
    if (!(m->m_flags & M_PKTHDR) || off < 0 || off > m->m_pkthdr.len)
        return -1;
    uint32_t pktlen = static_cast<uint32_t>(m->m_pkthdr.len);
    if (proto == IPPROTO_IPV6) {
        if (off != 0 || pktlen < IP6_HDR_LEN)
            return -1;
        uint8_t nxt;
        m_copydata(m, IP6H_NXT, 1, &nxt);
        if (nxtp != nullptr)
            *nxtp = nxt;
        return IP6_HDR_LEN;
    }
    // The range is checked before the narrowing, which would otherwise turn 256 into 0, the
    // hop-by-hop type.
    if (proto < 0 || proto > 255 || !ip6_nxt_is_ext(static_cast<uint8_t>(proto)))
        return -1;
    struct ip6_chain_walk w;
    ip6_ext_walk_at(&w, static_cast<uint32_t>(off), static_cast<uint8_t>(proto), pktlen);
    struct ip6_ext e;
    if (ip6_ext_next(m, ip6_read_chain, &w, &e, 1) != 1)
        return -1;
    if (nxtp != nullptr)
        *nxtp = e.nxt;
    return static_cast<int>(w.off);
}

// Repeats ip6_nexthdr until it fails and returns the last offset reached. From proto IPPROTO_IPV6
// at 0, an 8-byte hop-by-hop header before TCP gives 40, then 48, where TCP ends the walk. If the
// first step fails, *nxtp is left as the caller set it.
int ip6_lasthdr(struct mbuf *m, int off, int proto, int *nxtp)
{
    int local;
    if (nxtp == nullptr)
        nxtp = &local;
    // Every step moves forward by at least 8 bytes, so the walk ends within the packet.
    for (;;) {
        int nxt = -1;
        int newoff = ip6_nexthdr(m, off, proto, &nxt);
        if (newoff < 0)
            return off;
        if (newoff < off)
            return -1;
        if (newoff == off)
            return newoff;
        off = newoff;
        proto = nxt;
        *nxtp = nxt;
    }
}

}  // extern "C"
