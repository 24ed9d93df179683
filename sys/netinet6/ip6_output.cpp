// IPv6 output: one packet whose fixed header the caller built. The extension headers of the
// caller's options and a jumbo payload option are inserted, a type 0 routing header takes the
// destination, the source is checked, traffic class and hop limit filled in, the route and
// interface chosen, the zones checked, multicast looped back, the path MTU found, and the
// packet (or its fragments) handed to neighbour-discovery output.
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"
#include "sys/netipsec/ipsec.h"

extern "C" {
extern struct pfil_head inet6_pfil_hook;
// Hop limit for a multicast packet when neither its options nor the socket's multicast options
// supply one; a value of 1 keeps it from being routed beyond the local link.
int ip6_defmcasthlim = 1;
#pragma weak ip6_mforward
}

namespace {

// Transport checksums that may still be owed on a packet; each one is computed here, left to the
// interface, or skipped on loopback before the packet goes out.
constexpr uint32_t kPendingCsum = M_CSUM_TCPv6 | M_CSUM_UDPv6;

// The copies of the option headers, in the order they go into the packet.
struct exthdrs {
    struct mbuf *ip6 = nullptr; // the fixed header once split from the payload
    struct mbuf *hbh = nullptr;
    struct mbuf *dest1 = nullptr;
    struct mbuf *rthdr = nullptr;
    struct mbuf *dest2 = nullptr;
    // The fixed header in ip6 is left out because it belongs to the packet, which is freed
    // separately. The slots are nulled, so a half-filled set can be freed too.
    void free_copies()
    {
        for (struct mbuf **p : {&hbh, &dest1, &rthdr, &dest2}) {
            m_freem(*p);
            *p = nullptr;
        }
    }
};

// The length byte counts 8-byte units beyond the first 8 bytes: 0 gives 8 bytes, 2 gives 24.
int hdrlen(const uint8_t *h) { return (h[IP6E_LEN] + 1) << 3; }


// Works on copies because later steps rewrite next-header bytes and routing addresses, while the
// caller's options may serve further packets. Either every header given is copied or, on failure,
// none is kept.
int copy_options(const struct ip6_pktopts *opt, exthdrs &x)
{
    if (opt == nullptr)
        return 0;
    const std::pair<const uint8_t *, struct mbuf **> copies[] = {
        {opt->ip6po_hbh, &x.hbh}, {opt->ip6po_dest1, &x.dest1}, {opt->ip6po_rthdr, &x.rthdr}, {opt->ip6po_dest2, &x.dest2}};
    for (auto [h, slot] : copies) {
        if (h == nullptr)
            continue;
        if (int error = ip6_copyexthdr(slot, h, hdrlen(h))) {
            x.free_copies();
            return error;
        }
    }
    return 0;
}

// Leaves the fixed header alone in the first mbuf so that other headers can be chained in behind
// it without moving payload. On failure the packet is already freed, and the caller has only the
// option copies left to free.
int splithdr(struct mbuf *m, exthdrs &x)
{
    if (m->m_len > IP6_HDR_LEN) {
        struct mbuf *mh = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (mh == nullptr) {
            m_freem(m);
            return ENOBUFS;
        }
        // The packet record moves to the new first mbuf. The old one becomes a plain mbuf whose
        // data then starts 40 bytes further on, at the payload.
        m_move_pkthdr(mh, m);
        m_align_end(mh, IP6_HDR_LEN);
        std::memcpy(mtod(mh, void *), mtod(m, void *), IP6_HDR_LEN);
        m->m_data += IP6_HDR_LEN;
        m->m_len -= IP6_HDR_LEN;
        mh->m_len = IP6_HDR_LEN;
        mh->m_next = m;
        m = mh;
    }
    x.ip6 = m;
    return 0;
}

// Puts a header copy between the fixed header and what follows it, taking over the
// next-header value that named what follows.
void insert_after(struct mbuf *ip6m, struct mbuf *h, uint8_t type, uint8_t *prev_nxt)
{
    // With header and payload still in one mbuf, the new header would be chained behind the
    // payload instead of in front of it.
    if (ip6m->m_next == nullptr && ip6m->m_len > IP6_HDR_LEN)
        panic("assumption failed: hdr not split");
    mtod(h, uint8_t *)[IP6E_NXT] = *prev_nxt;
    *prev_nxt = type;
    h->m_next = ip6m->m_next;
    ip6m->m_next = h;
}

// Adds a jumbo payload option (a new header, or 8 bytes more on the caller's).
int insert_jumbo(exthdrs &x, uint32_t plen)
{
    // Two bytes of empty padding, then the 6-byte jumbo option. The padding aligns the option's
    // 32-bit length and keeps the addition a multiple of 8. In a fresh header the next-header and
    // length bytes take its place, so only the last 6 bytes are copied there.
    uint8_t opt[8] = {IP6OPT_PADN, 0, IP6OPT_JUMBO, IP6OPT_JUMBO_LEN, 0, 0, 0, 0};
    // The jumbo length counts everything behind the fixed header, including the 8 bytes being
    // added: a payload of 70000 is written as 70008.
    put_be32(opt, 4, plen + 8);
    if (x.hbh == nullptr) {
        struct mbuf *n = m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr)
            return ENOBUFS;
        uint8_t *p = mtod(n, uint8_t *);
        p[IP6E_NXT] = 0;
        p[IP6E_LEN] = 0;
        std::memcpy(p + 2, opt + 2, 6);
        n->m_len = 8;
        x.hbh = n;
        return 0;
    }
    struct mbuf *h = x.hbh;
    // The caller's header grows in place only if its storage has room and is not shared. Otherwise
    // it moves to a cluster, and x.hbh changes only once that copy is complete, so a failure
    // leaves the old header for the caller to free.
    if (m_trailingspace(h) < 8 || !m_writable(h)) {
        if (h->m_len + 8 > mclbytes)
            return ENOBUFS;
        struct mbuf *n = m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr)
            return ENOBUFS;
        m_clget(n, M_DONTWAIT);
        if (!(n->m_flags & M_EXT)) {
            m_free(n);
            return ENOBUFS;
        }
        std::memcpy(mtod(n, void *), mtod(h, void *), static_cast<size_t>(h->m_len));
        n->m_len = h->m_len;
        m_free(h);
        x.hbh = h = n;
    }
    std::memcpy(mtod(h, uint8_t *) + h->m_len, opt, sizeof opt);
    h->m_len += 8;
    // The 8 bytes added are exactly one unit of the length byte.
    mtod(h, uint8_t *)[IP6E_LEN]++;
    return 0;
}

// A type 0 routing header: its first address becomes the destination and the caller's
// destination moves to its last slot.
int rthdr0_rewrite(struct mbuf *m, struct mbuf *rh, struct in6_addr *finaldst)
{
    uint8_t *r = mtod(rh, uint8_t *);
    if (r[IP6R_TYPE] != IP6R_TYPE0)
        return EINVAL;
    int segs = r[IP6R_SEGLEFT];
    int addrs = r[IP6E_LEN] / 2;
    // With no segments left, or more than there are address slots, the header is left alone and
    // the packet keeps its present destination.
    if (segs == 0 || segs > addrs)
        return 0;
    uint8_t *ip6 = mtod(m, uint8_t *);
    std::memcpy(finaldst, ip6 + IP6H_DST, 16);
    struct sockaddr_in6 first;
    sockaddr_in6_init(&first, nullptr);
    std::memcpy(&first.sin6_addr, r + IP6R0_ADDRS, 16);
    // The zone is embedded in the new destination because route selection and the zone check read
    // it from there.
    if (int error = sa6_embedscope(&first, ip6_use_defzone))
        return error;
    // With slots A, B, C, three segments left and destination D, the packet goes to A and the
    // slots become B, C, D. finaldst keeps D, zone included, for the path MTU lookup.
    std::memmove(r + IP6R0_ADDRS, r + IP6R0_ADDRS + 16, static_cast<size_t>(16 * (segs - 1)));
    struct in6_addr last = *finaldst;
    // This address travels inside the routing header, where nothing later strips the embedded
    // zone, so it is removed now.
    in6_clearscope(&last);
    std::memcpy(r + IP6R0_ADDRS + 16 * (segs - 1), &last, 16);
    std::memcpy(ip6 + IP6H_DST, &first.sin6_addr, 16);
    return 0;
}

// True when a packet on a loopback interface owes a checksum of a protocol whose loopback
// checksumming is switched off. Its callers then drop the pending flag without computing anything.
bool loopback_cksum_skipped(const struct ifnet *ifp, const struct mbuf *m)
{
    if (!(ifp->if_flags & IFF_LOOPBACK))
        return false;
    uint32_t f = m->m_pkthdr.csum_flags;
    return ((f & M_CSUM_TCPv6) && !tcp_do_loopback_cksum) || ((f & M_CSUM_UDPv6) && !udp_do_loopback_cksum);
}

void finish_cksums(struct mbuf *m, const struct ifnet *ifp, bool offloaded_ok)
{
    uint32_t pending = m->m_pkthdr.csum_flags & kPendingCsum;
    if (pending == 0)
        return;
    // One pending checksum the interface cannot do is enough to have it done in software. When the
    // interface can do them, the flags must stay set, since they are the request to the hardware.
    bool offloaded = offloaded_ok && (pending & ~ifp->if_csum_flags_tx) == 0;
    if (!offloaded && !loopback_cksum_skipped(ifp, m))
        in6_delayed_cksum(m);
    if (!offloaded)
        m->m_pkthdr.csum_flags &= ~kPendingCsum;
}

void count_obytes(struct ifnet *ifp, const struct in6_addr &src, int len)
{
    // The lookup may return another address of the interface than the one asked for, so the bytes
    // are counted only on an exact match.
    if (struct in6_ifaddr *ia = in6_ifawithifp(ifp, &src))
        if (in6_are_addr_equal(IA6_IN6(ia), &src))
            ia->ia_ifa.ifa_obytes += static_cast<uint64_t>(len);
}

// The checksums the interface cannot take finished, then the packet to neighbour discovery,
// or cut into its segments first when the interface cannot cut them.
int link_send(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
              struct rtentry *rt, bool tso)
{
    finish_cksums(m, ifp, true);
    if (!tso || (ifp->if_capenable_tx & IFCAP_TSOv6))
        return nd6_output(ifp, origifp, m, dst, rt);
    return ip6_tso_output(ifp, origifp, m, dst, rt);
}

// The source and length are read before the send, because the packet is handed over there and may
// not be touched afterwards.
int send_whole(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
               struct rtentry *rt, bool tso)
{
    struct in6_addr src;
    std::memcpy(&src, mtod(m, uint8_t *) + IP6H_SRC, 16);
    count_obytes(ifp, src, m->m_pkthdr.len);
    return link_send(ifp, origifp, m, dst, rt, tso);
}

// The last header of the unfragmentable part: its next-header byte becomes 44.
struct mbuf *last_unfrag(exthdrs &x, struct mbuf *ip6m)
{
    // Searched from the routing header back towards the fixed one, as the fragment header must
    // follow the last header present. dest2 is not considered: it comes after the routing header
    // and is cut up with the payload.
    if (x.rthdr != nullptr)
        return x.rthdr;
    if (x.dest1 != nullptr)
        return x.dest1;
    if (x.hbh != nullptr)
        return x.hbh;
    return ip6m;
}

// Consumes m on every path. All fragments are built before the first is sent, so running out of
// memory halfway sends none of them.
int fragment(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, exthdrs &x, int unfraglen, uint32_t mtu,
             const struct sockaddr_in6 *dst, struct rtentry *rt)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    // A payload length of 0 marks a jumbo packet, which cannot be fragmented because the offset
    // field does not reach that far.
    if (mtu < IP6_MMTU || ip6h_plen(ip6) == 0) {
        in6_ifstat_inc(ifp, IFS6_OUT_FRAGFAIL);
        m_freem(m);
        return EMSGSIZE;
    }
    uint32_t ident = ip6_randomid();
    if (mtu > IP6_MAXPACKET)
        mtu = IP6_MAXPACKET;
    int hlen = IP6_HDR_LEN + unfraglen;
    // Every fragment but the last must carry a multiple of 8 bytes, as offsets count in 8-byte
    // units. With an MTU of 1500 and no options, 1500 - 8 - 40 = 1452 is rounded down to 1448.
    int piece = static_cast<int>((mtu - IP6F_LEN - static_cast<uint32_t>(hlen)) & ~7u);
    // The subtraction above is unsigned and wraps when the headers exceed the MTU, so the room is
    // worked out again in signed arithmetic.
    if (static_cast<int>(mtu) - IP6F_LEN - hlen < 8 || piece < 8) {
        in6_ifstat_inc(ifp, IFS6_OUT_FRAGFAIL);
        m_freem(m);
        return EMSGSIZE;
    }
    struct mbuf *lh = last_unfrag(x, m);
    uint8_t *nxtp = lh == m ? ip6 + IP6H_NXT : mtod(lh, uint8_t *) + IP6E_NXT;
    // The value is saved for the fragment headers before being overwritten in m itself. The
    // fragments copy their leading headers from m, so they all inherit the new value.
    uint8_t nextproto = *nxtp;
    *nxtp = IPPROTO_FRAGMENT;
    // The checksum covers the whole payload, which no interface will see in one piece, so it has
    // to be settled before the cut.
    if (m->m_pkthdr.csum_flags & kPendingCsum) {
        if (!loopback_cksum_skipped(ifp, m))
            in6_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~kPendingCsum;
    }
    int tlen = m->m_pkthdr.len;
    struct mbuf *first = nullptr, **tail = &first;
    int error = 0;
    // For a 3000-byte packet with hlen 40 and piece 1448, the rounds start at 40, 1488 and 2936
    // and carry 1448, 1448 and 64 bytes; only the last has more false.
    for (int off = hlen; off < tlen; off += piece) {
        int len = tlen - off > piece ? piece : tlen - off;
        bool more = off + len < tlen;
        struct mbuf *f = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (f == nullptr) {
            error = ENOBUFS;
            ip6_statinc(IP6_STAT_ODROPPED);
            break;
        }
        f->m_flags = (f->m_flags & ~M_COPYFLAGS) | (m->m_flags & M_COPYFLAGS) | M_PKTHDR;
        f->m_pkthdr.rcvif = nullptr;
        // Room is kept in front for the link header, so that it need not take another mbuf.
        f->m_data += max_linkhdr;
        std::memcpy(mtod(f, void *), ip6, IP6_HDR_LEN);
        f->m_len = IP6_HDR_LEN;
        f->m_pkthdr.len = IP6_HDR_LEN;
        *tail = f;
        // The fragment joins the list before its other parts exist, so if one of them cannot be
        // allocated the loop below frees it along with the rest.
        tail = &f->m_nextpkt;
        struct mbuf *last = f;
        if (unfraglen > 0) {
            struct mbuf *u = m_copym(m, IP6_HDR_LEN, unfraglen, M_DONTWAIT);
            if (u == nullptr) {
                error = ENOBUFS;
                ip6_statinc(IP6_STAT_ODROPPED);
                break;
            }
            f->m_next = u;
            for (last = u; last->m_next != nullptr; last = last->m_next)
                ;
        }
        uint8_t *fh;
        // A cluster is passed over even when it has room, since m_copym shares clusters and
        // writing behind the data could change another mbuf's bytes.
        if (!(last->m_flags & M_EXT) && m_trailingspace(last) >= IP6F_LEN) {
            fh = mtod(last, uint8_t *) + last->m_len;
            last->m_len += IP6F_LEN;
        } else {
            struct mbuf *n = m_get(M_DONTWAIT, MT_DATA);
            if (n == nullptr) {
                error = ENOBUFS;
                ip6_statinc(IP6_STAT_ODROPPED);
                break;
            }
            n->m_len = IP6F_LEN;
            fh = mtod(n, uint8_t *);
            last->m_next = n;
            last = n;
        }
        // The offset is relative to the fragmentable part, so the first fragment has 0 although
        // its data starts at hlen in m.
        ip6f_init(fh, nextproto, static_cast<uint32_t>(off - hlen), more, ident);
        struct mbuf *payload = m_copym(m, off, len, M_DONTWAIT);
        if (payload == nullptr) {
            error = ENOBUFS;
            ip6_statinc(IP6_STAT_ODROPPED);
            break;
        }
        last->m_next = payload;
        f->m_pkthdr.len = hlen + IP6F_LEN + len;
        ip6h_set_plen(mtod(f, uint8_t *), static_cast<uint16_t>(f->m_pkthdr.len - IP6_HDR_LEN));
        ip6_statinc(IP6_STAT_OFRAGMENTS);
        in6_ifstat_inc(ifp, IFS6_OUT_FRAGCREAT);
    }
    if (error == 0)
        in6_ifstat_inc(ifp, IFS6_OUT_FRAGOK);
    struct in6_addr src;
    // Copied out because ip6 points into m, which is freed next.
    std::memcpy(&src, ip6 + IP6H_SRC, 16);
    m_freem(m);
    for (struct mbuf *f = first; f != nullptr;) {
        struct mbuf *next = f->m_nextpkt;
        f->m_nextpkt = nullptr;
        // Once one send fails, the remaining fragments are freed unsent: the receiver could not
        // reassemble the packet without the missing one.
        if (error == 0) {
            count_obytes(ifp, src, f->m_pkthdr.len);
            error = nd6_output(ifp, origifp, f, dst, rt);
        } else {
            m_freem(f);
        }
        f = next;
    }
    if (error == 0)
        ip6_statinc(IP6_STAT_FRAGMENTED);
    return error;
}

// The own hop-by-hop options checked as a receiver would.
bool own_hopopts_ok(struct mbuf *m, struct ifnet *ifp, struct mbuf *hbh)
{
    // The packet is dressed up as one received by loopback on ifp while the options are parsed,
    // and both marks are taken off again before it is sent.
    m->m_flags |= M_LOOP;
    m->m_pkthdr.rcvif = ifp;
    uint32_t rtalert = 0, plen = 0;
    // The option data starts after the next-header and length bytes, hence 2 bytes on and 2 fewer.
    int r = ip6_process_hopopts(m, mtod(hbh, uint8_t *) + 2, hbh->m_len - 2, &rtalert, &plen);
    if (r < 0)
        return false;
    m->m_flags &= ~M_LOOP;
    m->m_pkthdr.rcvif = nullptr;
    return true;
}

}  // namespace

extern "C" {

// Makes an mbuf of hlen bytes, with a cluster when a plain one is too small. With a null hdr the
// length is set but the contents are left for the caller to fill. *mp is written only on success.
int ip6_copyexthdr(struct mbuf **mp, const uint8_t *hdr, int hlen)
{
    if (hlen > mclbytes)
        return ENOBUFS;
    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return ENOBUFS;
    if (hlen > MLEN) {
        m_clget(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return ENOBUFS;
        }
    }
    m->m_len = hlen;
    if (hdr != nullptr)
        std::memcpy(mtod(m, void *), hdr, static_cast<size_t>(hlen));
    *mp = m;
    return 0;
}

// Takes over m whatever the result, so a caller must not touch it after the call. The copied
// options are separate from the packet until they are chained in; before that point, each error
// path has to free both.
int ip6_output(struct mbuf *m, struct ip6_pktopts *opt, struct route_cache *ro, int flags,
               struct ip6_moptions *im6o, struct socket *so, struct ifnet **ifpp)
{
    exthdrs x;
    // The low half of csum_data is the checksum's offset within the transport header; the high
    // half is where that header starts. For TCP without options that is 40 and 16, so the checksum
    // sits at byte 56.
    m->m_pkthdr.csum_data = (m->m_pkthdr.csum_data & 0xffffu) | (static_cast<uint32_t>(IP6_HDR_LEN) << 16);
    if (int error = copy_options(opt, x)) {
        m_freem(m);
        return error;
    }
    auto len_of = [](struct mbuf *h) { return h != nullptr ? h->m_len : 0; };
    int unfraglen = len_of(x.hbh) + len_of(x.dest1) + len_of(x.rthdr);
    int optlen = unfraglen + len_of(x.dest2);
    // Taken before a jumbo header can be added, so a packet that has only that header does not
    // count as carrying the caller's options.
    bool from_options = optlen != 0;
    if (optlen != 0) {
        if (int error = splithdr(m, x)) {
            x.free_copies();
            return error;
        }
        m = x.ip6;
    }
    m->m_pkthdr.len += optlen;
    uint32_t plen = static_cast<uint32_t>(m->m_pkthdr.len - IP6_HDR_LEN);
    // The 16-bit length field cannot hold this, so it is set to 0 and the real length goes into a
    // hop-by-hop option, which needs the fixed header split off even without options.
    if (plen > IP6_MAXPACKET) {
        if (x.ip6 == nullptr) {
            if (int error = splithdr(m, x)) {
                x.free_copies();
                return error;
            }
            m = x.ip6;
        }
        // A new header and an extended one both add 8 bytes; measuring before and after covers
        // both cases.
        int had = len_of(x.hbh);
        if (insert_jumbo(x, plen) != 0) {
            x.free_copies();
            m_freem(m);
            return ENOBUFS;
        }
        int grew = len_of(x.hbh) - had;
        m->m_pkthdr.len += grew;
        optlen += grew;
        unfraglen += grew;
        ip6h_set_plen(mtod(m, uint8_t *), 0);
    } else {
        ip6h_set_plen(mtod(m, uint8_t *), static_cast<uint16_t>(plen));
    }
    uint8_t *ip6 = mtod(m, uint8_t *);
    // Each header goes directly behind the fixed one, so they are inserted last to first. With
    // TCP, dest2 takes over 6 and the fixed header then says 60; the routing header takes over 60
    // and the fixed header says 43.
    if (x.dest2 != nullptr)
        insert_after(m, x.dest2, IPPROTO_DSTOPTS, ip6 + IP6H_NXT);
    if (x.rthdr != nullptr)
        insert_after(m, x.rthdr, IPPROTO_ROUTING, ip6 + IP6H_NXT);
    if (x.dest1 != nullptr)
        insert_after(m, x.dest1, IPPROTO_DSTOPTS, ip6 + IP6H_NXT);
    if (x.hbh != nullptr)
        insert_after(m, x.hbh, IPPROTO_HOPOPTS, ip6 + IP6H_NXT);
    // The chain owns the copies from here on (x still names them, for fragmentation).
    struct mbuf *hbh = x.hbh;
    struct mbuf *rh = x.rthdr;
    // The transport header has moved back by the inserted headers, so its recorded start moves
    // too; otherwise a checksum would be taken from the wrong place.
    m->m_pkthdr.csum_data = (m->m_pkthdr.csum_data & 0xffffu) | (static_cast<uint32_t>(IP6_HDR_LEN + optlen) << 16);

    struct in6_addr finaldst;
    std::memcpy(&finaldst, ip6 + IP6H_DST, 16);
    if (rh != nullptr) {
        if (int error = rthdr0_rewrite(m, rh, &finaldst)) {
            m_freem(m);
            return error;
        }
    }
    if ((ip6_addr_is_unspecified(ip6h_src(ip6)) && !(flags & IPV6_UNSPECSRC)) ||
        ip6_addr_is_multicast(ip6h_src(ip6))) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        m_freem(m);
        return EOPNOTSUPP;
    }
    ip6_statinc(IP6_STAT_LOCALOUT);

    struct route_cache local;
    std::memset(&local, 0, sizeof local);
    // Two routes can be involved: ro_first leads to the address now in the header, ro_pmtu to the
    // final destination. They differ only with a routing header, whose first hop is cached in the
    // options.
    struct route_cache *ro_pmtu = ro != nullptr ? ro : &local;
    struct route_cache *ro_first = ro_pmtu;
    if (rh != nullptr)
        ro_first = &opt->ip6po_route;
    // Variables used after the checks are declared here or inside their own braces, since C++
    // forbids a goto past an initialised declaration in the same scope.
    int error = 0;
    struct ifnet *ifp = nullptr, *origifp = nullptr;
    struct rtentry *rt = nullptr;
    struct sockaddr_in6 dst;
    const struct sockaddr_in6 *nexthop;
    uint32_t mtu = 0;
    int alwaysfrag = 0;
    bool tso = (m->m_pkthdr.csum_flags & M_CSUM_TSOv6) != 0;

    if (opt != nullptr && opt->ip6po_tclass >= 0) {
        uint32_t flow = ip6h_flow(ip6);
        uint32_t tc = (flow >> IP6_TCLASS_SHIFT) & 0xff;
        uint32_t want = static_cast<uint32_t>(opt->ip6po_tclass) & 0xff;
        // The upper six bits and the two congestion bits are filled in separately, and only where
        // the header has zeros. A header with 0x02 and an option of 0xb9 give 0xba: the congestion
        // bits stay as the caller built them.
        if ((tc & 0xfc) == 0)
            tc |= want & 0xfc;
        if ((tc & 0x03) == 0)
            tc |= want & 0x03;
        ip6h_set_flow(ip6, (flow & ~(0xffu << IP6_TCLASS_SHIFT)) | tc << IP6_TCLASS_SHIFT);
    }
    // -1 means no hop limit was given. A unicast packet then keeps the one already in its header.
    if (opt != nullptr && opt->ip6po_hlim != -1)
        ip6h_set_hlim(ip6, static_cast<uint8_t>(opt->ip6po_hlim & 0xff));
    else if (ip6_addr_is_multicast(ip6h_dst(ip6)))
        ip6h_set_hlim(ip6, im6o != nullptr ? im6o->im6o_multicast_hlim : static_cast<uint8_t>(ip6_defmcasthlim));

    if (zyxvyo_ipsec_enabled) {
        if (from_options) {
            // Headers of the caller's options cannot go through the policy check yet: refused
            // rather than dropped behind a success.
            m_freem(m);
            error = EOPNOTSUPP;
            goto done;
        }
        int ipsec_error = 0;
        // A nonzero return means the packet has been dealt with, so it is not touched again.
        // Otherwise m may point to a different mbuf, and the header pointer is reloaded.
        if (ip6_ipsec_output(&m, so, flags, &ipsec_error)) {
            error = ipsec_error;
            goto done;
        }
        ip6 = mtod(m, uint8_t *);
    }

    sockaddr_in6_init(&dst, reinterpret_cast<const struct in6_addr *>(ip6h_dst(ip6)));
    // Route selection counts the lack of a route itself.
    error = in6_selectroute(&dst, opt, im6o, ro_first, &ifp, &rt, 1);
    if (error != 0) {
        if (ifp != nullptr)
            in6_ifstat_inc(ifp, IFS6_OUT_DISCARD);
        m_freem(m);
        goto done;
    }
    if (rt == nullptr)
        std::memcpy(&ro_first->ro_dst, &dst, sizeof dst);
    if (!(flags & IPV6_FORWARDING))
        in6_ifstat_inc(ifp, IFS6_OUT_REQUEST);
    if (rt != nullptr)
        rt->rt_use++;
    // The interface owning the route's address can differ from the one the packet leaves by, as
    // with a route to an own address through loopback. Zones are checked against the owner.
    origifp = rt != nullptr && rt->rt_ifa != nullptr ? rt->rt_ifa->ifa_ifp : ifp;
    {
        // Each address must carry the zone it has on the interface it leaves by.
        for (int a : {IP6H_SRC, IP6H_DST}) {
            struct in6_addr copy;
            std::memcpy(&copy, ip6 + a, 16);
            struct sockaddr_in6 own;
            sockaddr_in6_init(&own, &copy);
            uint32_t zone = 0;
            // One copy gets the zone of origifp, the other gives up the zone embedded in the
            // header. A mismatch matters only for addresses that embed a zone, so global ones
            // pass.
            if (in6_setscope(&copy, origifp, &zone) != 0 || sa6_recoverscope(&own) != 0 ||
                (ip6_addr_embeds_zone(copy.s6_addr) && own.sin6_scope_id != zone)) {
                ip6_statinc(IP6_STAT_BADSCOPE);
                in6_ifstat_inc(origifp, IFS6_OUT_DISCARD);
                m_freem(m);
                error = EHOSTUNREACH;
                goto done;
            }
        }
    }
    nexthop = &dst;
    if (rt != nullptr && !ip6_addr_is_multicast(dst.sin6_addr.s6_addr)) {
        // A next hop given by the caller wins over the route's gateway, but only when a route to
        // it is held.
        if (opt != nullptr && opt->ip6po_nextroute.ro_rt != nullptr && opt->ip6po_nexthop != nullptr)
            nexthop = opt->ip6po_nexthop;
        else if (rt->rt_flags & RTF_GATEWAY)
            nexthop = csatosin6(rt->rt_gateway);
    }
    if (!ip6_addr_is_multicast(dst.sin6_addr.s6_addr)) {
        m->m_flags &= ~(M_BCAST | M_MCAST);
    } else {
        m->m_flags = (m->m_flags & ~M_BCAST) | M_MCAST;
        in6_ifstat_inc(ifp, IFS6_OUT_MCAST);
        if (!(ifp->if_flags & IFF_MULTICAST)) {
            ip6_statinc(IP6_STAT_NOROUTE);
            in6_ifstat_inc(ifp, IFS6_OUT_DISCARD);
            m_freem(m);
            error = ENETUNREACH;
            goto done;
        }
        if (in6_lookup_multi(&dst.sin6_addr, ifp) != nullptr && (im6o == nullptr || im6o->im6o_multicast_loop)) {
            // ip6_mforward is a weak symbol, so its address is null in a kernel linked without
            // multicast routing and has to be tested before the call. Forwarding is tried only
            // when no copy was looped back.
            ip6_mloopback(ifp, m, &dst);
        } else if (ip6_mrouter != nullptr && !(flags & IPV6_FORWARDING) && &ip6_mforward != nullptr) {
            if (ip6_mforward(ip6, ifp, m) != 0) {
                m_freem(m);
                goto done;
            }
        }
        // Such packets must not leave the host. Dropping them here is not an error, so the call
        // still returns 0.
        if (ip6h_hlim(ip6) == 0 || (ifp->if_flags & IFF_LOOPBACK) ||
            ip6_addr_is_mc_intfacelocal(dst.sin6_addr.s6_addr)) {
            m_freem(m);
            goto done;
        }
    }
    if (ifpp != nullptr)
        *ifpp = ifp;
    // Asks about finaldst rather than the first hop, so that a packet with a routing header uses
    // the MTU stored for its real destination.
    error = ip6_getpmtu(ro_pmtu, ro_first, ifp, &finaldst, &mtu, &alwaysfrag);
    if (error != 0) {
        m_freem(m);
        goto done;
    }
    if (mtu > IP6_MMTU) {
        // Multicast falls back to the minimum MTU unless the options disable that, since one
        // stored MTU cannot speak for the paths to every receiver.
        if ((flags & IPV6_MINMTU) || (opt != nullptr && opt->ip6po_minmtu == IP6PO_MINMTU_ALL) ||
            (ip6_addr_is_multicast(dst.sin6_addr.s6_addr) &&
             (opt == nullptr || opt->ip6po_minmtu != IP6PO_MINMTU_DISABLE)))
            mtu = IP6_MMTU;
    }
    {
        // Embedded zones are local to this host and must not reach the wire. dst keeps its own
        // copy with the zone, which the next-hop lookup still uses.
        auto *s = reinterpret_cast<struct in6_addr *>(ip6 + IP6H_SRC);
        auto *d = reinterpret_cast<struct in6_addr *>(ip6 + IP6H_DST);
        in6_clearscope(s);
        in6_clearscope(d);
    }
    if (hbh != nullptr && !own_hopopts_ok(m, ifp, hbh)) {
        error = EINVAL;
        goto done;
    }
    // A hook that refuses the packet has freed it.
    if ((error = pfil_run_hooks(&inet6_pfil_hook, &m, ifp, PFIL_OUT)) != 0 || m == nullptr)
        goto done;
    {
        bool dontfrag = opt != nullptr && (opt->ip6po_flags & IP6PO_DONTFRAG);
        uint32_t tlen = static_cast<uint32_t>(m->m_pkthdr.len);
        if (!dontfrag) {
            // A packet marked for segmentation may exceed the MTU, as it is cut into segments
            // later. If every packet must carry a fragment header, though, the two cannot be
            // combined and the send fails.
            if (!alwaysfrag && (tlen <= mtu || tso)) {
                error = send_whole(ifp, origifp, m, nexthop, rt, tso);
            } else if (tso) {
                m_freem(m);
                error = EINVAL;
            } else {
                error = fragment(ifp, origifp, m, x, unfraglen, mtu, nexthop, rt);
            }
        } else if (alwaysfrag) {
            m_freem(m);
            // Measured against the link, not the path: a packet that fits the link goes out whole
            // even when it is larger than the path MTU.
            error = EMSGSIZE;
        } else if (!tso && tlen > nd6_linkmtu(ifp)) {
            // Control inputs take a control record: the MTU is its argument, no packet is quoted.
            uint32_t linkmtu = nd6_linkmtu(ifp);
            struct ip6ctlparam ip6cp;
            std::memset(&ip6cp, 0, sizeof ip6cp);
            ip6cp.ip6c_cmdarg = &linkmtu;
            pfctlinput2(PRC_MSGSIZE, &ro_pmtu->ro_dst, &ip6cp);
            m_freem(m);
            error = EMSGSIZE;
        } else {
            error = send_whole(ifp, origifp, m, nexthop, rt, tso);
        }
    }
done:
    // Only the local cache is released; a route in the caller's cache stays there for the next
    // packet. This must follow the send, because rt may come from the local cache.
    if (local.ro_rt != nullptr)
        rtfree(local.ro_rt);
    return error;
}

// Finds the MTU for dst, using a separate route when ro_pmtu is not the first-hop route.
// *alwaysfragp is set when even small packets need a fragment header.
int ip6_getpmtu(struct route_cache *ro_pmtu, struct route_cache *ro, struct ifnet *ifp, const struct in6_addr *dst,
                uint32_t *mtup, int *alwaysfragp)
{
    *alwaysfragp = 0;
    if (ro_pmtu != ro) {
        auto *cached = reinterpret_cast<struct sockaddr_in6 *>(&ro_pmtu->ro_dst);
        // A cached route serves only while it is up and was looked up for this same destination;
        // otherwise it is released and looked up afresh.
        if (ro_pmtu->ro_rt != nullptr &&
            (!(ro_pmtu->ro_rt->rt_flags & RTF_UP) || !in6_are_addr_equal(&cached->sin6_addr, dst))) {
            rtfree(ro_pmtu->ro_rt);
            ro_pmtu->ro_rt = nullptr;
        }
        if (ro_pmtu->ro_rt == nullptr) {
            sockaddr_in6_init(cached, dst);
            rtalloc(ro_pmtu, nullptr);
        }
    }
    struct rtentry *rt = ro_pmtu->ro_rt;
    if (rt != nullptr) {
        if (ifp == nullptr)
            ifp = rt->rt_ifp;
        uint32_t ifmtu = nd6_linkmtu(ifp);
        uint32_t mtu = static_cast<uint32_t>(rt->rt_rmx.rmx_mtu);
        // 0 means nothing is stored, so the link decides. A stored 1000 is below what IPv6 allows,
        // so 1280 is used and every packet gets a fragment header, even one of 500 bytes.
        if (mtu == 0) {
            mtu = ifmtu;
        } else if (mtu < IP6_MMTU) {
            mtu = IP6_MMTU;
            *alwaysfragp = 1;
        } else if (mtu > ifmtu) {
            // A stored 9000 on a link of 1500 becomes 1500, and is corrected in the route as well
            // unless the value is locked.
            mtu = ifmtu;
            if (!(rt->rt_rmx.rmx_locks & RTV_MTU))
                rt->rt_rmx.rmx_mtu = mtu;
        }
        *mtup = mtu;
        return 0;
    }
    if (ifp == nullptr)
        return EHOSTUNREACH;
    *mtup = nd6_linkmtu(ifp);
    return 0;
}

// Sums from the transport header to the end of the packet and stores the result. csum_data must
// already count any inserted extension headers.
void in6_delayed_cksum(struct mbuf *m)
{
    int off = static_cast<int>(m->m_pkthdr.csum_data >> 16);
    int at = off + static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
    uint16_t sum = static_cast<uint16_t>(in6_cksum(m, 0, static_cast<uint32_t>(off),
                                                   static_cast<uint32_t>(m->m_pkthdr.len - off)));
    // In UDP a checksum of 0 means none was computed, so a computed 0 is sent as its equivalent
    // 0xffff.
    if (sum == 0 && (m->m_pkthdr.csum_flags & M_CSUM_UDPv6))
        sum = 0xffff;
    // With options or a split header the checksum usually lies beyond the first mbuf, and
    // m_copyback walks the chain to it.
    if (at + 2 <= m->m_len)
        std::memcpy(mtod(m, uint8_t *) + at, &sum, 2);
    else
        m_copyback(m, at, 2, &sum);
}

// Hands a copy to the loopback interface and leaves m for the caller to send on. When memory runs
// out, the local copy is silently lost.
void ip6_mloopback(struct ifnet *ifp, struct mbuf *m, const struct sockaddr_in6 *dst)
{
    struct mbuf *copy = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (copy == nullptr)
        return;
    if ((copy->m_flags & M_EXT) || copy->m_len < IP6_HDR_LEN) {
        copy = m_pullup(copy, IP6_HDR_LEN);
        if (copy == nullptr)
            return;
    }
    // The addresses are rewritten below, so the header must not share storage with the original
    // packet, whose embedded zones are still needed.
    if (!m_writable(copy) && (copy = m_copyup(copy, IP6_HDR_LEN, max_linkhdr)) == nullptr)
        return;
    uint8_t *ip6 = mtod(copy, uint8_t *);
    in6_clearscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_SRC));
    in6_clearscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_DST));
    (void)looutput(ifp, copy, reinterpret_cast<const struct sockaddr *>(dst), nullptr);
}

// Entry point for a packet that is otherwise ready: only checksums, segmentation and next-hop
// output remain. Whether to segment is read from the packet's own flags.
int ip6_output_link(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *nexthop,
                    struct rtentry *rt)
{
    return link_send(ifp, origifp, m, nexthop, rt, (m->m_pkthdr.csum_flags & M_CSUM_TSOv6) != 0);
}

}  // extern "C"
