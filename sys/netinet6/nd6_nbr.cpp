// Neighbour solicitations and advertisements (RFC 4861 sections 4.3, 4.4, 7.2) with their
// duplicate-address-detection side (RFC 4862 section 5.4): building and sending both
// messages, answering solicitations (for own and proxied addresses), learning from
// advertisements, and the probes that decide whether a tentative address may be used.
#include <cerrno>
#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/route/rt_learned.h"

extern "C" {
// Number of probes each detection run sends. Zero turns detection off: nd6_dad_start then clears
// the tentative flag at once. The value is copied into the record at start, so a change affects
// later runs only.
int ip6_dad_count = 1;
}

namespace {

// Both helpers return a pointer into the packet itself, so callers that need the address after the
// mbuf changes or is freed copy it out first.
const struct in6_addr *src_of(const uint8_t *ip6) { return reinterpret_cast<const struct in6_addr *>(ip6 + IP6H_SRC); }
const struct in6_addr *dst_of(const uint8_t *ip6) { return reinterpret_cast<const struct in6_addr *>(ip6 + IP6H_DST); }

// optlen is the whole option in bytes, type and length bytes included, so it is compared with the
// padded option size and not with if_addrlen. For a 6-byte Ethernet address that is 2 + 6 = 8.
bool lladdr_len_ok(const struct ifnet *ifp, uint32_t optlen)
{
    return optlen == nd_opt_lladdr_size(ifp->if_addrlen);
}

// The detection records.
struct dadq {
    // One record per address under detection, linked from dad_head. It holds a reference on ia
    // from nd6_dad_start until dad_free.
    struct dadq *next;
    struct in6_ifaddr *ia;
    // count is the number of probes wanted and sent the number handed to output. attempts counts
    // tries in a row that found the interface down, and returns to 0 with each probe. ns_in and
    // na_in count what came back from others.
    int count, attempts, sent, ns_in, na_in;
    struct callout timer;
};
struct dadq *dad_head;

// Compares pointers only and does not read through ifa, which lets dad_timer call it before it
// trusts its argument.
struct dadq *dad_find(const struct ifaddr *ifa)
{
    for (struct dadq *d = dad_head; d != nullptr; d = d->next)
        if (&d->ia->ia_ifa == ifa)
            return d;
    return nullptr;
}

// The timer is stopped and the record unlinked before the memory goes, so neither can reach it
// afterwards. The address reference is dropped while d->ia is still readable; callers must not use
// d after this, nor ia unless they hold a reference of their own.
void dad_free(struct dadq *d)
{
    callout_stop(&d->timer);
    for (struct dadq **pp = &dad_head; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == d) {
            *pp = d->next;
            break;
        }
    ifa_release(&d->ia->ia_ifa);
    free_bsd(d, M_IP6NDP);
}

// Sends one probe if the interface is up and running. Otherwise only attempts grows, and sent
// stays put, so the timer keeps trying instead of taking silence on a dead link as proof of
// uniqueness.
void dad_ns_output(struct dadq *d)
{
    struct ifnet *ifp = d->ia->ia_ifp;
    d->attempts++;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
        return;
    d->attempts = 0;
    d->sent++;
    // The null destination selects the solicited-node group of the address, and the last argument
    // asks for an unspecified source, since a tentative address may not be used as one.
    nd6_ns_output(ifp, nullptr, IA6_IN6(d->ia), nullptr, 1);
}

// Wait between probes, in clock ticks. The interval is in milliseconds, so 1000 with hz at 100
// gives 1000 * 100 / 1000 = 100 ticks.
int retrans_ticks(const struct ifnet *ifp)
{
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    return static_cast<int>((nd != nullptr ? nd->retrans : ND6_RETRANS_TIMER) * static_cast<uint32_t>(hz) / 1000);
}

// Runs one step of a detection: send another probe and rearm, or decide. With a count of 1 and a
// start tick of 0, the first probe goes out in nd6_dad_start, and the first expiry finds sent
// equal to count and decides.
void dad_timer(void *arg)
{
    auto *ia = static_cast<struct in6_ifaddr *>(arg);
    // The argument is the address and not the record, so a record that is already gone shows up
    // here as a failed lookup instead of a stale pointer.
    struct dadq *d = dad_find(&ia->ia_ifa);
    if (d == nullptr) {
        log(LOG_ERR, "nd6_dad_timer: DAD structure not found\n");
        return;
    }
    if (ia->ia6_flags & IN6_IFF_DUPLICATED) {
        log(LOG_ERR, "nd6_dad_timer: called with duplicate address %s(%s)\n", ip6_sprintf(IA6_IN6(ia)),
            ia->ia_ifp->if_xname);
        return;
    }
    if (!(ia->ia6_flags & IN6_IFF_TENTATIVE)) {
        log(LOG_ERR, "nd6_dad_timer: called with non-tentative address %s(%s)\n", ip6_sprintf(IA6_IN6(ia)),
            ia->ia_ifp->if_xname);
        return;
    }
    // Reached after 16 tries in a row with the interface down. The run ends without a verdict: the
    // address stays tentative and the record is freed, so nd6_dad_start can begin again.
    if (d->attempts > 15) {
        nd6log(LOG_INFO, "%s: could not run DAD, driver problem?\n", ia->ia_ifp->if_xname);
        dad_free(d);
        return;
    }
    if (d->sent < d->count) {
        dad_ns_output(d);
        callout_reset(&d->timer, retrans_ticks(ia->ia_ifp), dad_timer, ia);
        return;
    }
    // All probes are out and the last wait is over, so the counters are final. nd6_dad_duplicated
    // frees the record, hence the return right after it.
    if (d->ns_in != 0 || d->na_in != 0) {
        nd6_dad_duplicated(&ia->ia_ifa);
        return;
    }
    // Clearing the flag makes the address usable. It must precede dad_free, which drops the
    // record's reference on ia.
    ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
    nd6log(LOG_DEBUG, "%s: DAD complete for %s - no duplicates found\n", ia->ia_ifp->if_xname,
           ip6_sprintf(IA6_IN6(ia)));
    dad_free(d);
}

}  // namespace

extern "C" {

// A packet for one message: header mbuf (with a cluster when it does not fit), room for the
// link header in front.
struct mbuf *nd6_message_mbuf(int len)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    // The link header room counts towards the fit. m_clget reports failure only by leaving M_EXT
    // unset, so the flag is tested and the small mbuf given back.
    if (max_linkhdr + len >= MHLEN) {
        m_clget(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return nullptr;
        }
    }
    m->m_pkthdr.rcvif = nullptr;
    // Moving the data pointer forward leaves max_linkhdr bytes in front, so the link layer can
    // prepend its header without another mbuf.
    m->m_data += max_linkhdr;
    m->m_len = m->m_pkthdr.len = len;
    return m;
}

// Last step for both messages: checksum, output and counters. icmplen covers the ICMPv6 part
// without the IPv6 header, and slot names the per-interface counter to raise. The mbuf belongs to
// ip6_output from that call on, so callers must not touch it afterwards.
void nd6_message_send(struct mbuf *m, struct ifnet *ifp, int icmplen, int multicast, int flags, int type, int slot)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    // The checksum covers the pseudo-header, the body and the options, so it is computed after
    // everything else has been written.
    uint16_t sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, IP6_HDR_LEN, static_cast<uint32_t>(icmplen)));
    icmp6h_set_cksum_raw(ip6 + IP6_HDR_LEN, sum);
    // The multicast options pin the outgoing interface and the hop limit. A unicast message passes
    // none and relies on the hop limit already in its header and on routing.
    struct ip6_moptions im6o = {ifp, ND6_HOPLIMIT, 0};
    struct route_cache ro;
    std::memset(&ro, 0, sizeof ro);
    struct ifnet *outif = nullptr;
    ip6_output(m, nullptr, &ro, flags, multicast ? &im6o : nullptr, nullptr, &outif);
    if (outif != nullptr) {
        icmp6_ifstat_inc(outif, ICMP6_IFS_OUT_MSG);
        icmp6_ifstat_inc(outif, slot);
    }
    // The type histogram rises whether or not output reported an interface; the two counters above
    // need one.
    icmp6_statinc(ICMP6_STAT_OUTHIST + type);
    if (ro.ro_rt != nullptr)
        rtfree(ro.ro_rt);
}

// Builds a solicitation for taddr6. A null daddr6 means the solicited-node group of the target,
// used for resolution and probes; a given one is used as it is. ln may carry a waiting packet that
// suggests the source. With dad set, the source is unspecified and no link-layer option is added.
// Failures drop the message silently or with a debug line.
void nd6_ns_output(struct ifnet *ifp, const struct in6_addr *daddr6, const struct in6_addr *taddr6,
                   struct llinfo_nd6 *ln, int dad)
{
    if (ip6_addr_is_multicast(taddr6->s6_addr))
        return;
    // A probe with an unspecified source must not carry a source link-layer option; nd6_ns_input
    // rejects such a packet.
    const uint8_t *mac = dad ? nullptr : nd6_ifptomac(ifp);
    int optlen = mac != nullptr ? static_cast<int>(nd_opt_lladdr_size(ifp->if_addrlen)) : 0;
    // The body is 24 bytes, so an Ethernet solicitation has icmplen 24 + 8 = 32 and a probe has
    // 24.
    int icmplen = ND_NS_LEN + optlen;
    struct mbuf *m = nd6_message_mbuf(IP6_HDR_LEN + icmplen);
    if (m == nullptr)
        return;
    bool multicast = daddr6 == nullptr || ip6_addr_is_multicast(daddr6->s6_addr);
    if (multicast)
        m->m_flags |= M_MCAST;
    struct in6_addr dst;
    if (daddr6 != nullptr) {
        dst = *daddr6;
    } else {
        ip6_solicited_node(dst.s6_addr, taddr6->s6_addr);
        // A link-local group is ambiguous without its interface, so the zone is set before the
        // address is used for source selection or output.
        if (in6_setscope(&dst, ifp, nullptr) != 0) {
            m_freem(m);
            return;
        }
    }
    struct in6_addr src = in6addr_any;
    if (!dad) {
        bool found = false;
        // The source of the packet waiting for this resolution is preferred, provided it is an
        // address of this interface. The neighbour then learns the address that the traffic will
        // really come from. A forwarded packet fails the test and falls through to normal
        // selection.
        if (ln != nullptr && ln->ln_hold != nullptr && ln->ln_hold->m_len > IP6_HDR_LEN) {
            const struct in6_addr *hs = src_of(mtod(ln->ln_hold, uint8_t *));
            if (in6ifa_ifpwithaddr(ifp, hs) != nullptr) {
                src = *hs;
                found = true;
            }
        }
        if (!found) {
            struct sockaddr_in6 dsa;
            sockaddr_in6_init(&dsa, &dst);
            struct route_cache ro;
            std::memset(&ro, 0, sizeof ro);
            struct ip6_moptions im6o = {ifp, ND6_HOPLIMIT, 0};
            int error = 0;
            // The chosen address is copied before the route used in choosing it is released.
            // Afterwards s is only compared with null.
            const struct in6_addr *s = in6_selectsrc(&dsa, nullptr, multicast ? &im6o : nullptr, &ro, nullptr,
                                                     nullptr, &error);
            if (s != nullptr)
                src = *s;
            if (ro.ro_rt != nullptr)
                rtfree(ro.ro_rt);
            if (s == nullptr) {
                nd6log(LOG_DEBUG, "nd6_ns_output: source can't be determined: dst=%s, error=%d\n",
                       ip6_sprintf(&dst), error);
                m_freem(m);
                return;
            }
        }
    }
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6h_init(ip6, 0, 0, static_cast<uint16_t>(icmplen), IPPROTO_ICMPV6, ND6_HOPLIMIT, src.s6_addr, dst.s6_addr);
    uint8_t *ns = ip6 + IP6_HDR_LEN;
    icmp6h_init(ns, ND_NEIGHBOR_SOLICIT, 0, 0);
    struct in6_addr target = *taddr6;
    // The zone set inside an address is local to this host and must not appear on the wire, so it
    // is cleared in a copy and the caller's address stays as it was.
    in6_clearscope(&target);
    std::memcpy(ns + ND_NS_TARGET, &target, 16);
    if (mac != nullptr)
        nd_opt_lladdr_put(ns + ND_NS_LEN, ND_OPT_SOURCE_LINKADDR, mac, ifp->if_addrlen);
    nd6_message_send(m, ifp, icmplen, multicast, dad ? IPV6_UNSPECSRC : 0, ND_NEIGHBOR_SOLICIT,
                    ICMP6_IFS_OUT_NEIGHBORSOLICIT);
}

// Builds an advertisement for taddr6. flags holds the flag bits in the low byte, as the callers'
// shifts by 24 show. tlladdr asks for the target link-layer option, taken from sdl0 for a proxied
// address and from the interface when sdl0 is null.
void nd6_na_output(struct ifnet *ifp, const struct in6_addr *daddr6, const struct in6_addr *taddr6, uint32_t flags,
                   int tlladdr, const struct sockaddr *sdl0)
{
    const uint8_t *mac = nullptr;
    if (tlladdr) {
        if (sdl0 == nullptr) {
            mac = nd6_ifptomac(ifp);
        } else if (sdl0->sa_family == AF_LINK) {
            auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(sdl0);
            // An address of another length would not fit the option built below, so mac stays null
            // and the message goes without it.
            if (sdl->sdl_alen == ifp->if_addrlen)
                mac = CLLADDR(sdl);
        }
    }
    // Override tells the receiver to replace its cached address, which makes no sense when none is
    // supplied. Solicited plus override, 0x60, becomes 0x40 here.
    if (mac == nullptr)
        flags &= ~(ND_NA_FLAG_OVERRIDE >> 24);
    int optlen = mac != nullptr ? static_cast<int>(nd_opt_lladdr_size(ifp->if_addrlen)) : 0;
    int icmplen = ND_NA_LEN + optlen;
    struct mbuf *m = nd6_message_mbuf(IP6_HDR_LEN + icmplen);
    if (m == nullptr)
        return;
    struct in6_addr dst = *daddr6;
    // An unspecified destination cannot be replied to, so the answer goes to all nodes on the
    // link. The solicited bit is cleared with it, because receivers reject a multicast
    // advertisement that carries it, as nd6_na_input does.
    if (ip6_addr_is_unspecified(dst.s6_addr)) {
        dst = in6addr_linklocal_allnodes;
        if (in6_setscope(&dst, ifp, nullptr) != 0) {
            m_freem(m);
            return;
        }
        flags &= ~(ND_NA_FLAG_SOLICITED >> 24);
    }
    bool multicast = ip6_addr_is_multicast(dst.s6_addr);
    if (multicast)
        m->m_flags |= M_MCAST;
    struct sockaddr_in6 dsa;
    sockaddr_in6_init(&dsa, &dst);
    struct route_cache ro;
    std::memset(&ro, 0, sizeof ro);
    struct ip6_moptions im6o = {ifp, ND6_HOPLIMIT, 0};
    int error = 0;
    const struct in6_addr *s = in6_selectsrc(&dsa, nullptr, multicast ? &im6o : nullptr, &ro, nullptr, nullptr, &error);
    struct in6_addr src = s != nullptr ? *s : in6addr_any;
    if (ro.ro_rt != nullptr)
        rtfree(ro.ro_rt);
    if (s == nullptr) {
        nd6log(LOG_DEBUG, "nd6_na_output: source can't be determined: dst=%s, error=%d\n", ip6_sprintf(&dst), error);
        m_freem(m);
        return;
    }
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6h_init(ip6, 0, 0, static_cast<uint16_t>(icmplen), IPPROTO_ICMPV6, ND6_HOPLIMIT, src.s6_addr, dst.s6_addr);
    uint8_t *na = ip6 + IP6_HDR_LEN;
    // Moves the flag byte to the top of the 32-bit flags word: 0x60 becomes 0x60000000.
    icmp6h_init(na, ND_NEIGHBOR_ADVERT, 0, (flags & 0xff) << 24);
    struct in6_addr target = *taddr6;
    in6_clearscope(&target);
    std::memcpy(na + ND_NA_TARGET, &target, 16);
    if (mac != nullptr)
        nd_opt_lladdr_put(na + ND_NA_LEN, ND_OPT_TARGET_LINKADDR, mac, ifp->if_addrlen);
    nd6_message_send(m, ifp, icmplen, multicast, 0, ND_NEIGHBOR_ADVERT, ICMP6_IFS_OUT_NEIGHBORADVERT);
}

// Validates a solicitation, finds the address it asks about, and then feeds detection or answers.
// Every check comes before the neighbour cache is touched. Malformed packets go through bad, which
// counts them; well-formed ones that need no answer are just freed.
void nd6_ns_input(struct mbuf *m, int off, int icmp6len)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    // The call may replace m, so the IPv6 header is located only afterwards, and the addresses are
    // copied to outlive the mbuf.
    const uint8_t *ns = static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, icmp6len));
    if (ns == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    struct in6_addr saddr = *src_of(ip6), daddr = *dst_of(ip6), taddr;
    std::memcpy(&taddr, ns + ND_NS_TARGET, 16);
    // Captures by reference, so it logs the addresses as they stand and frees the current m. Each
    // use is followed by a return.
    auto bad = [&] {
        nd6log(LOG_ERR, "nd6_ns_input: src=%s\n", ip6_sprintf(&saddr));
        nd6log(LOG_ERR, "nd6_ns_input: dst=%s\n", ip6_sprintf(&daddr));
        nd6log(LOG_ERR, "nd6_ns_input: tgt=%s\n", ip6_sprintf(&taddr));
        icmp6_statinc(ICMP6_STAT_BADNS);
        m_freem(m);
    };
    if (ifp == nullptr || in6_setscope(&taddr, ifp, nullptr) != 0)
        return bad();
    // Routers lower the hop limit, so a packet that still has the full value was sent on this
    // link.
    if (ip6h_hlim(ip6) != ND6_HOPLIMIT) {
        nd6log(LOG_ERR, "nd6_ns_input: invalid hlim (%d) from %s to %s on %s\n", ip6h_hlim(ip6), ip6_sprintf(&saddr),
               ip6_sprintf(&daddr), ifp->if_xname);
        return bad();
    }
    // An unspecified source marks a probe from a node that is testing the address for itself.
    bool dad = ip6_addr_is_unspecified(saddr.s6_addr);
    if (dad) {
        const uint8_t *d = daddr.s6_addr;
        static const uint8_t tail[9] = {0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
        // A probe must go to a solicited-node group such as ff02::1:ff12:3456. Bytes 4 to 12 are
        // compared with the fixed part and the last three are free. Bytes 2 and 3 are skipped
        // because the zone may be embedded there.
        if (!(d[0] == 0xff && d[1] == 0x02 && std::memcmp(d + 4, tail, 9) == 0)) {
            nd6log(LOG_INFO, "nd6_ns_input: bad DAD packet (wrong ip6 dst)\n");
            return bad();
        }
    } else if (in6ifa_ifplocaladdr(ifp, &saddr) == nullptr) {
        nd6log(LOG_INFO, "nd6_ns_input: NS packet from non-neighbor\n");
        return bad();
    }
    if (ip6_addr_is_multicast(taddr.s6_addr)) {
        nd6log(LOG_INFO, "nd6_ns_input: bad NS target (multicast)\n");
        return bad();
    }
    struct nd_opts opts;
    if (nd6_options(ns + ND_NS_LEN, static_cast<size_t>(icmp6len - ND_NS_LEN), &opts) < 0) {
        nd6log(LOG_INFO, "nd6_ns_input: invalid ND option, ignored\n");
        m_freem(m);
        return;
    }
    const uint8_t *lladdr = nullptr;
    uint32_t lladdrlen = 0;
    if (opts.opt[ND_OPT_SOURCE_LINKADDR] != nullptr) {
        lladdr = opts.opt[ND_OPT_SOURCE_LINKADDR] + ND_OPT_LLADDR;
        lladdrlen = opts.optlen[ND_OPT_SOURCE_LINKADDR];
    }
    if (dad && lladdr != nullptr) {
        nd6log(LOG_INFO, "nd6_ns_input: bad DAD packet (link-layer address option)\n");
        return bad();
    }
    // A multicast solicitation means the asker does not know our link-layer address, so the answer
    // has to include it. A unicast one shows it already does.
    bool tlladdr = ip6_addr_is_multicast(daddr.s6_addr);
    struct in6_ifaddr *ifa = in6ifa_ifpwithaddr(ifp, &taddr);
    bool proxy = false;
    const struct sockaddr *proxydl = nullptr;
    // The target is not ours, so a route marked RTF_ANNOUNCE is looked for. If it has a link-layer
    // gateway, we answer on its behalf with that address, and ifa becomes a ready link-local
    // address of this interface. Without one there is no answer.
    if (ifa == nullptr) {
        struct sockaddr_in6 tsa;
        sockaddr_in6_init(&tsa, &taddr);
        struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&tsa), 0, nullptr);
        if (rt != nullptr) {
            if ((rt->rt_flags & RTF_ANNOUNCE) && rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK) {
                ifa = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
                if (ifa != nullptr) {
                    proxy = true;
                    proxydl = rt->rt_gateway;
                }
            }
            rt->rt_refcnt--;
        }
    }
    if (ifa == nullptr || (ifa->ia6_flags & IN6_IFF_DUPLICATED)) {
        m_freem(m);
        return;
    }
    if (lladdr != nullptr && !lladdr_len_ok(ifp, lladdrlen)) {
        nd6log(LOG_INFO, "nd6_ns_input: lladdrlen mismatch for %s (if %d, NS packet %d)\n", ip6_sprintf(&taddr),
               ifp->if_addrlen, static_cast<int>(lladdrlen) - 2);
        return bad();
    }
    if (lladdr != nullptr && nd6_lladdr_is_group(ifp, lladdr)) {
        nd6log(LOG_INFO, "nd6_ns_input: group link-layer address %s for %s\n", ether_sprintf(lladdr),
               ip6_sprintf(&saddr));
        return bad();
    }
    // The sender uses the very address found above, so an answer would go to ourselves. It is
    // logged and dropped.
    if (in6_are_addr_equal(IA6_IN6(ifa), &saddr)) {
        nd6log(LOG_INFO, "nd6_ns_input: duplicate IP6 address %s\n", ip6_sprintf(&saddr));
        m_freem(m);
        return;
    }
    // A tentative address is not ours to defend yet, so nothing is answered. A probe from another
    // node counts against it; an ordinary solicitation says nothing about a conflict and is
    // ignored.
    if (ifa->ia6_flags & IN6_IFF_TENTATIVE) {
        if (dad)
            nd6_dad_ns_input(&ifa->ia_ifa);
        m_freem(m);
        return;
    }
    uint32_t router = ip6_forwarding && !proxy ? ND_NA_FLAG_ROUTER >> 24 : 0;
    // Override is claimed only for an address held by this node alone, and only when the
    // link-layer address goes along. Anycast and proxied answers must not displace an entry that
    // another node may have supplied.
    uint32_t override =
        !(ifa->ia6_flags & IN6_IFF_ANYCAST) && !proxy && tlladdr ? ND_NA_FLAG_OVERRIDE >> 24 : 0;
    // The prober has no address to reply to, so the defence goes to all nodes without the
    // solicited bit, and no cache entry is made for it.
    if (dad) {
        struct in6_addr all = in6addr_linklocal_allnodes;
        if (in6_setscope(&all, ifp, nullptr) != 0)
            return bad();
        nd6_na_output(ifp, &all, &taddr, (ip6_forwarding ? ND_NA_FLAG_ROUTER >> 24 : 0) | override, tlladdr,
                      proxydl);
        m_freem(m);
        return;
    }
    // At the bound of learned entries a new sender is not answered: the answer would need an
    // entry for it all the same (resolution, and a solicitation of ours), which is what the
    // bound refuses. Known neighbours are answered as ever.
    if (nd6_lookup(&saddr, 0, ifp) == nullptr && !rt_learned_admit(&nd6_bound)) {
        m_freem(m);
        return;
    }
    // The sender is recorded before the reply, so the advertisement can use the link-layer address
    // it just gave instead of starting a resolution of its own.
    nd6_cache_lladdr(ifp, &saddr, lladdr, static_cast<int>(lladdrlen), ND_NEIGHBOR_SOLICIT, 0);
    nd6_na_output(ifp, &saddr, &taddr, router | override | (ND_NA_FLAG_SOLICITED >> 24), tlladdr, proxydl);
    m_freem(m);
}

// Takes in an advertisement: one for our own address is a conflict, one for a known neighbour
// updates its entry, and one for an unknown neighbour is dropped, so it cannot create entries. At
// the end, packets that waited for resolution are sent.
void nd6_na_input(struct mbuf *m, int off, int icmp6len)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    // Copied before ip6_exthdr_get below, which may replace m and leave ip6 pointing at old data.
    struct in6_addr saddr = *src_of(ip6), daddr = *dst_of(ip6);
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    if (ip6h_hlim(ip6) != ND6_HOPLIMIT) {
        nd6log(LOG_ERR, "nd6_na_input: invalid hlim (%d) from %s to %s on %s\n", ip6h_hlim(ip6), ip6_sprintf(&saddr),
               ip6_sprintf(&daddr), ifp->if_xname);
        icmp6_statinc(ICMP6_STAT_BADNA);
        m_freem(m);
        return;
    }
    const uint8_t *na = static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, icmp6len));
    if (na == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    auto bad = [&] {
        icmp6_statinc(ICMP6_STAT_BADNA);
        m_freem(m);
    };
    uint32_t flags = nd_na_flags(na);
    bool is_router = flags & ND_NA_FLAG_ROUTER, is_solicited = flags & ND_NA_FLAG_SOLICITED,
         is_override = flags & ND_NA_FLAG_OVERRIDE;
    struct in6_addr taddr;
    std::memcpy(&taddr, na + ND_NA_TARGET, 16);
    if (in6_setscope(&taddr, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    if (ip6_addr_is_multicast(taddr.s6_addr)) {
        nd6log(LOG_ERR, "nd6_na_input: invalid target address %s\n", ip6_sprintf(&taddr));
        return bad();
    }
    // Solicited confirms reachability to the one node that asked, so it contradicts a multicast
    // destination.
    if (is_solicited && ip6_addr_is_multicast(daddr.s6_addr)) {
        nd6log(LOG_ERR, "nd6_na_input: a solicited adv is multicasted\n");
        return bad();
    }
    struct nd_opts opts;
    if (nd6_options(na + ND_NA_LEN, static_cast<size_t>(icmp6len - ND_NA_LEN), &opts) < 0) {
        nd6log(LOG_INFO, "nd6_na_input: invalid ND option, ignored\n");
        m_freem(m);
        return;
    }
    const uint8_t *lladdr = nullptr;
    uint32_t lladdrlen = 0;
    if (opts.opt[ND_OPT_TARGET_LINKADDR] != nullptr) {
        lladdr = opts.opt[ND_OPT_TARGET_LINKADDR] + ND_OPT_LLADDR;
        lladdrlen = opts.optlen[ND_OPT_TARGET_LINKADDR];
    }
    // Somebody advertises an address configured here. While it is tentative this settles the
    // detection at once; later it is only logged, and the address is kept.
    if (struct in6_ifaddr *ifa = in6ifa_ifpwithaddr(ifp, &taddr)) {
        if (ifa->ia6_flags & IN6_IFF_TENTATIVE) {
            nd6_dad_na_input(&ifa->ia_ifa);
        } else {
            // Anyone on the link can send these: the log line is rate limited.
            static struct timeval last;
            static const struct timeval interval = {1, 0};
            if (ratecheck(&last, &interval))
                log(LOG_ERR, "nd6_na_input: duplicate IP6 address %s\n", ip6_sprintf(&taddr));
        }
        m_freem(m);
        return;
    }
    if (in6ifa_ifplocaladdr(ifp, &saddr) == nullptr) {
        nd6log(LOG_INFO, "nd6_ns_input: ND packet from non-neighbor\n");
        return bad();
    }
    if (lladdr != nullptr && !lladdr_len_ok(ifp, lladdrlen)) {
        nd6log(LOG_INFO, "nd6_na_input: lladdrlen mismatch for %s (if %d, NA packet %d)\n", ip6_sprintf(&taddr),
               ifp->if_addrlen, static_cast<int>(lladdrlen) - 2);
        return bad();
    }
    if (lladdr != nullptr && nd6_lladdr_is_group(ifp, lladdr)) {
        nd6log(LOG_INFO, "nd6_na_input: group link-layer address %s for %s\n", ether_sprintf(lladdr),
               ip6_sprintf(&taddr));
        return bad();
    }
    struct rtentry *rt = nd6_lookup(&taddr, 0, ifp);
    if (rt == nullptr || rt->rt_llinfo == nullptr || rt->rt_gateway == nullptr ||
        rt->rt_gateway->sa_family != AF_LINK) {
        m_freem(m);
        return;
    }
    auto *ln = static_cast<struct llinfo_nd6 *>(rt->rt_llinfo);
    auto *sdl = reinterpret_cast<struct sockaddr_dl *>(rt->rt_gateway);
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    // reachable is kept in seconds, with 30 as the default, and turned into ticks for the timer.
    long reachable = nd != nullptr ? static_cast<long>(nd->reachable) * hz : 30L * hz;
    auto become = [&](int state, long ticks) {
        ln->ln_state = static_cast<int16_t>(state);
        if (state == ND6_LLINFO_STALE || ln->ln_expire != 0)
            nd6_llinfo_settimer(ln, ticks);
    };
    // First answer for an unresolved neighbour. On a link with addresses, one without the option
    // gives nothing to send to, so the entry stays incomplete and the held packets keep waiting.
    if (ln->ln_state == ND6_LLINFO_INCOMPLETE) {
        if (ifp->if_addrlen != 0 && lladdr == nullptr) {
            m_freem(m);
            return;
        }
        if (lladdr != nullptr) {
            std::memcpy(LLADDR(sdl), lladdr, ifp->if_addrlen);
            sdl->sdl_alen = ifp->if_addrlen;
        }
        // Only a reply to our own solicitation proves that the path works both ways. An
        // unsolicited one supplies the address but leaves the entry stale, to be verified when it
        // is used.
        if (is_solicited) {
            ln->ln_byhint = 0;
            nd6_confirmed(ln);
            ln->ln_state = ND6_LLINFO_REACHABLE;
            nd6_llinfo_settimer(ln, reachable);
        } else {
            become(ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
        }
        ln->ln_router = is_router;
        if (is_router)
            pfxlist_onlink_check();
    } else {
        // A missing option never counts as a change, while an entry without a stored address
        // counts as changed as soon as one is offered.
        bool changed = lladdr != nullptr && (sdl->sdl_alen == 0 || std::memcmp(lladdr, LLADDR(sdl), ifp->if_addrlen) != 0);
        // Without override a differing address is not accepted. It does cast doubt on the stored
        // one, so a reachable entry becomes stale; other states stay. Nothing below runs, so the
        // router flag and held packets are untouched.
        if (!is_override && changed) {
            if (ln->ln_state == ND6_LLINFO_REACHABLE) {
                become(ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
                // Flows sent to the neighbour without asking must ask again.
                rt_generation_bump();
            }
            m_freem(m);
            return;
        }
        if (lladdr != nullptr) {
            std::memcpy(LLADDR(sdl), lladdr, ifp->if_addrlen);
            sdl->sdl_alen = ifp->if_addrlen;
        }
        // Whatever was sent to the old address (a cached forwarding decision) must be made again.
        if (changed)
            rt_generation_bump();
        // A solicited reply confirms the entry even when it has no option. An unsolicited one
        // changes the state only if the address changed, so repeating a known address does not
        // extend reachability.
        if (is_solicited) {
            ln->ln_byhint = 0;
            nd6_confirmed(ln);
            ln->ln_state = ND6_LLINFO_REACHABLE;
            if (ln->ln_expire != 0)
                nd6_llinfo_settimer(ln, reachable);
        } else if (changed) {
            become(ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
        }
        // The neighbour that stopped being a router is the target (the sender differs when
        // the advertisement comes from a proxy): the routes through it go.
        if (ln->ln_router && !is_router) {
            if (struct nd_defrouter *dr = defrouter_lookup(&taddr, ifp))
                defrtrlist_del(dr);
            else if (!ip6_forwarding)
                rt6_flush(&taddr, ifp);
        }
        ln->ln_router = is_router;
    }
    // The neighbour is resolved, so the route stops rejecting traffic and the count of unanswered
    // solicitations starts over.
    rt->rt_flags &= ~RTF_REJECT;
    ln->ln_asked = 0;
    struct mbuf *held = ln->ln_hold;
    // The queue is detached before anything is sent, so a packet that nd6_output puts back on
    // ln_hold is not mixed into the list walked here. next is read first because each packet is
    // given away by the call.
    ln->ln_hold = nullptr;
    while (held != nullptr) {
        struct mbuf *next = held->m_nextpkt;
        held->m_nextpkt = nullptr;
        nd6_output(ifp, ifp, held, csatosin6(rt_key(rt)), rt);
        held = next;
    }
    m_freem(m);
}

// Starts detection for a tentative address. With tick 0 the first probe goes out now, otherwise
// after that many ticks. The address stays tentative if the interface is down or memory is short,
// so a later call can try again.
void nd6_dad_start(struct ifaddr *ifa, int tick)
{
    struct in6_ifaddr *ia = ifatoia6(ifa);
    if (!(ia->ia6_flags & IN6_IFF_TENTATIVE)) {
        log(LOG_DEBUG, "nd6_dad_start: called with non-tentative address %s(%s)\n", ip6_sprintf(IA6_IN6(ia)),
            ifa->ifa_ifp != nullptr ? ifa->ifa_ifp->if_xname : "???");
        return;
    }
    // Several nodes may hold the same anycast address, so a duplicate is no conflict there. It
    // becomes usable at once, as does every address when detection is off.
    if ((ia->ia6_flags & IN6_IFF_ANYCAST) || ip6_dad_count == 0) {
        ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
        return;
    }
    if (ifa->ifa_ifp == nullptr)
        panic("nd6_dad_start: ifa->ifa_ifp == NULL");
    // A second record for the same address would leave dad_find returning only the first, so a run
    // in progress is left alone.
    if (!(ifa->ifa_ifp->if_flags & IFF_UP) || dad_find(ifa) != nullptr)
        return;
    auto *d = static_cast<struct dadq *>(malloc_bsd(sizeof(struct dadq), M_IP6NDP, M_NOWAIT | M_ZERO));
    if (d == nullptr) {
        log(LOG_ERR, "nd6_dad_start: memory allocation failed for %s(%s)\n", ip6_sprintf(IA6_IN6(ia)),
            ifa->ifa_ifp->if_xname);
        return;
    }
    struct dadq **pp = &dad_head;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    *pp = d;
    nd6log(LOG_DEBUG, "%s: starting DAD for %s\n", ifa->ifa_ifp->if_xname, ip6_sprintf(IA6_IN6(ia)));
    // Paired with ifa_release in dad_free; it keeps the address in memory while the record and its
    // timer point at it.
    ifaref(ifa);
    d->ia = ia;
    d->count = ip6_dad_count;
    callout_init(&d->timer);
    if (tick == 0) {
        dad_ns_output(d);
        callout_reset(&d->timer, retrans_ticks(ifa->ifa_ifp), dad_timer, ia);
    } else {
        callout_reset(&d->timer, tick, dad_timer, ia);
    }
}

// Abandons a run without a verdict. The flags are left alone, so a tentative address remains
// tentative.
void nd6_dad_stop(struct ifaddr *ifa)
{
    if (struct dadq *d = dad_find(ifa))
        dad_free(d);
}

// Declares the address a duplicate and ends its run. It needs a record, whose counters it logs,
// and it frees that record, so callers must not use theirs afterwards.
void nd6_dad_duplicated(struct ifaddr *ifa)
{
    struct dadq *d = dad_find(ifa);
    if (d == nullptr) {
        log(LOG_ERR, "nd6_dad_duplicated: DAD structure not found\n");
        return;
    }
    struct in6_ifaddr *ia = ifatoia6(ifa);
    struct ifnet *ifp = ifa->ifa_ifp;
    log(LOG_ERR, "%s: DAD detected duplicate IPv6 address %s: NS in/out=%d/%d, NA in=%d\n", ifp->if_xname,
        ip6_sprintf(IA6_IN6(ia)), d->ns_in, d->sent, d->na_in);
    // The two flags change together: dropping tentative alone would make the address look usable.
    ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
    ia->ia6_flags |= IN6_IFF_DUPLICATED;
    callout_stop(&d->timer);
    log(LOG_ERR, "%s: DAD complete for %s - duplicate found\n", ifp->if_xname, ip6_sprintf(IA6_IN6(ia)));
    log(LOG_ERR, "%s: manual intervention required\n", ifp->if_xname);
    if (ip6_addr_is_linklocal(IA6_IN6(ia)->s6_addr)) {
        switch (ifp->if_type) {
        case IFT_ETHER:
        case 15:
        case 37:
        case 71:
        case IFT_IEEE1394: {
            struct in6_addr hw = *IA6_IN6(ia);
            // hw starts as a copy, so the parts that in6_get_hw_ifid leaves alone compare equal. A
            // match means the address was formed from the hardware address, so another node
            // probably has the same hardware address and every address formed this way would
            // clash. IPv6 is then disabled on the interface.
            if (in6_get_hw_ifid(ifp, &hw) == 0 && in6_are_addr_equal(&hw, IA6_IN6(ia))) {
                if (struct nd_ifinfo *nd = ND_IFINFO(ifp))
                    nd->flags |= ND6_IFF_IFDISABLED;
                log(LOG_ERR, "%s: possible hardware address duplication detected, disable IPv6\n", ifp->if_xname);
            }
            break;
        }
        default:
            break;
        }
    }
    dad_free(d);
}

// Handles another node's probe for our tentative address. If our own first probe has already gone
// out, it is only counted, and dad_timer gives the verdict when the wait ends.
void nd6_dad_ns_input(struct ifaddr *ifa)
{
    struct dadq *d = dad_find(ifa);
    if (d == nullptr || d->sent == 0) {
        // Someone else probes for the address before our first probe went out: it is theirs.
        if (d == nullptr) {
            // With no record there is nothing to count: a record is made to be declared.
            struct in6_ifaddr *ia = ifatoia6(ifa);
            // The flags are switched directly and no record is allocated, because
            // nd6_dad_duplicated returns early when it finds none.
            ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
            ia->ia6_flags |= IN6_IFF_DUPLICATED;
            log(LOG_ERR, "%s: DAD complete for %s - duplicate found\n", ifa->ifa_ifp->if_xname,
                ip6_sprintf(IA6_IN6(ia)));
            log(LOG_ERR, "%s: manual intervention required\n", ifa->ifa_ifp->if_xname);
            return;
        }
        nd6_dad_duplicated(ifa);
        return;
    }
    d->ns_in++;
}

// An advertisement means a node already uses the address, so there is no waiting for the timer. It
// is counted first so that the log line includes it; without a record, nd6_dad_duplicated only
// logs and leaves the flags unchanged.
void nd6_dad_na_input(struct ifaddr *ifa)
{
    if (struct dadq *d = dad_find(ifa))
        d->na_in++;
    nd6_dad_duplicated(ifa);
}

}  // extern "C"
