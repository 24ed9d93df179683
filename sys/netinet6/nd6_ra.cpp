// Router solicitations and advertisements on a host (RFC 4861 6.1, 6.3.4, 6.3.7) with
// stateless address autoconfiguration from advertised prefixes (RFC 4862 5.5.3 with its
// two-hour rule): the interface parameters an advertisement carries, its router, its prefixes
// and the addresses made from them, its MTU and the sender's link-layer address; and the
// solicitations a host sends when an interface comes up. A router only learns a soliciting
// host's link-layer address. What advertisements can make a host hold is bounded (routers,
// prefixes, addresses), the refusals counted.
#include <cerrno>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/rt_learned.h"

extern "C" {
int nd6_autoaddr_learned, nd6_autoaddr_maxlearned = 64;
uint64_t nd6_autoaddr_refused;
// The pointers name the running count, the limit and the refusal counter. in6_ifadd asks
// rt_learned_admit before it makes an address and calls rt_learned_take once the address exists,
// so a failed attempt takes up no place.
const struct rt_learned nd6_autoaddr_bound = {&nd6_autoaddr_learned, &nd6_autoaddr_maxlearned, &nd6_autoaddr_refused};
}

namespace {

constexpr uint32_t kTwoHours = 7200;

uint32_t now()
{
    return static_cast<uint32_t>(TIME.tv_sec);
}

const struct in6_addr *src_of(const uint8_t *ip6)
{
    return reinterpret_cast<const struct in6_addr *>(ip6 + IP6H_SRC);
}
const struct in6_addr *dst_of(const uint8_t *ip6)
{
    return reinterpret_cast<const struct in6_addr *>(ip6 + IP6H_DST);
}

// optlen covers the whole option, with its type and length bytes, not the bare address. For a
// 6-byte Ethernet address the expected size is 8, so an option of 16 bytes is refused.
bool lladdr_len_ok(const struct ifnet *ifp, uint32_t optlen)
{
    return optlen == nd_opt_lladdr_size(ifp->if_addrlen);
}

// The source link-layer option of a parsed message: its address bytes and option length.
const uint8_t *source_lladdr(const struct nd_opts &opts, uint32_t *len)
{
    *len = opts.optlen[ND_OPT_SOURCE_LINKADDR];
    const uint8_t *o = opts.opt[ND_OPT_SOURCE_LINKADDR];
    // An absent option gives nullptr; both input routines then skip the length check and hand the
    // null on to nd6_cache_lladdr.
    return o != nullptr ? o + ND_OPT_LLADDR : nullptr;
}

// ---- Solicitations a host sends while an interface comes up.

struct rtsol {
    struct rtsol *next;
    struct ifnet *ifp;
    // Solicitations still to be sent: nd6_rs_start sets it, rtsol_timer counts it down and frees
    // the record at zero.
    int left;
    struct callout timer;
};
// At most one record per interface, since nd6_rs_start looks with rtsol_find before it adds one. A
// record is present just as long as its interface is soliciting.
struct rtsol *rtsol_head;

struct rtsol *rtsol_find(const struct ifnet *ifp)
{
    for (struct rtsol *r = rtsol_head; r != nullptr; r = r->next)
        if (r->ifp == ifp)
            return r;
    return nullptr;
}

void rtsol_free(struct rtsol *r)
{
    // The callout is part of the record and its argument points back at it, so it has to be
    // stopped before the memory goes.
    callout_stop(&r->timer);
    for (struct rtsol **pp = &rtsol_head; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == r) {
            *pp = r->next;
            break;
        }
    free_bsd(r, M_IP6NDP);
}

void rtsol_timer(void *arg)
{
    auto *r = static_cast<struct rtsol *>(arg);
    struct ifnet *ifp = r->ifp;
    // Tested again at each expiry, because forwarding, the accept switches or the interface flags
    // may have changed since nd6_rs_start. Losing either IFF_UP or IFF_RUNNING ends the soliciting
    // until nd6_rs_start is called again.
    if (!nd6_accepts_rtadv(ifp) || ip6_forwarding ||
        (ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        rtsol_free(r);
        return;
    }
    nd6_rs_output(ifp);
    // Counted after sending: a start value of 3 gives three messages, and the record goes right
    // after the third without waiting out another interval.
    if (--r->left <= 0) {
        rtsol_free(r);
        return;
    }
    callout_reset(&r->timer, ND6_RTR_SOLICITATION_INTERVAL * hz, rtsol_timer, r);
}

// ---- Addresses from advertised prefixes.

bool addr_of_prefix(const struct in6_ifaddr *ia, const struct nd_prefix *pr)
{
    // An address tied to a prefix record is matched by that pointer alone. The leading bits are
    // compared just for an address without a record, so one that belongs to another record is not
    // taken over even when the bits agree.
    return ia->ia6_ndpr == pr ||
           (ia->ia6_ndpr == nullptr && in6_are_prefix_equal(IA6_IN6(ia), &pr->ndpr_prefix.sin6_addr, pr->ndpr_plen));
}

// Seconds left of an address's valid lifetime (infinite stays infinite).
uint32_t remaining_lifetime(const struct in6_addrlifetime &lt)
{
    if (lt.ia6t_vltime == ND6_INFINITE_LIFETIME)
        return ND6_INFINITE_LIFETIME;
    uint32_t t = now();
    // An expiry at or before the present gives 0; without the test the unsigned subtraction would
    // wrap to a huge lifetime.
    return lt.ia6t_expire > t ? ti_tireal_small(lt.ia6t_expire - t) : 0;
}

void set_valid(struct in6_addrlifetime *lt, uint32_t seconds)
{
    // The duration and its expiry time are set together, so that they keep describing the same
    // lifetime.
    lt->ia6t_vltime = seconds;
    lt->ia6t_expire = in6_lifetime_expiry(seconds, &lt->ia6t_vltime);
}

void set_preferred(struct in6_addrlifetime *lt, uint32_t seconds)
{
    lt->ia6t_pltime = seconds;
    lt->ia6t_preferred = in6_lifetime_expiry(seconds, &lt->ia6t_pltime);
}

// A temporary address lives no longer than the temporary lifetimes from its creation, also
// when advertisements renew its prefix: the lifetimes are capped, and the times follow them.
void cap_temporary(struct in6_ifaddr *ia, struct in6_addrlifetime *lt)
{
    // The age runs from creation and not from the last renewal, which is what stops repeated
    // advertisements from extending the address without end.
    long age = static_cast<long>(now() - ia->ia6_createtime);
    auto cap = [&](int limit) {
        // Signed arithmetic lets an overrun show as a negative number, which becomes 0. A limit of
        // 86400 with an age of 3600 and a desync of 600 leaves 82200; at an age of 90000 the cap
        // is 0.
        long c = static_cast<long>(limit) - age - ip6_desync_factor;
        return c > 0 ? static_cast<uint32_t>(c) : 0u;
    };
    uint32_t vcap = cap(ip6_temp_valid_lifetime), pcap = cap(ip6_temp_preferred_lifetime);
    if (lt->ia6t_vltime == ND6_INFINITE_LIFETIME || lt->ia6t_vltime > vcap)
        set_valid(lt, vcap);
    if (lt->ia6t_pltime == ND6_INFINITE_LIFETIME || lt->ia6t_pltime > pcap)
        set_preferred(lt, pcap);
}

// The valid lifetime an advertisement gives an existing address (RFC 4862 5.5.3 e: an
// unauthenticated advertisement cannot cut it below two hours).
void update_lifetimes(struct in6_ifaddr *ia, const struct nd_prefixctl *r, const struct mbuf *m)
{
    struct in6_addrlifetime lt = ia->ia6_lifetime;
    // Taken before lt changes: the rules below compare the advertised lifetime with what is left,
    // not with the duration advertised last time.
    uint32_t remaining = remaining_lifetime(lt);
    bool authenticated = (m->m_flags & (M_AUTHIPHDR | M_AUTHIPDGM)) == (M_AUTHIPHDR | M_AUTHIPDGM);
    // With 10000 seconds left, an advertised 600 gives 7200. With 5000 left, 6000 is accepted
    // because it lengthens the lifetime, while 600 changes nothing unless the packet was
    // authenticated.
    if (r->ndpr_vltime > kTwoHours || r->ndpr_vltime > remaining)
        set_valid(&lt, r->ndpr_vltime);
    else if (remaining > kTwoHours)
        set_valid(&lt, kTwoHours);
    else if (authenticated)
        set_valid(&lt, r->ndpr_vltime);
    // The preferred lifetime has no two-hour floor: an advertised 0 deprecates the address at once
    // while it stays valid.
    set_preferred(&lt, r->ndpr_pltime);
    // The cap has to follow both settings above, or the advertised values would overwrite it.
    if (ia->ia6_flags & IN6_IFF_TEMPORARY)
        cap_temporary(ia, &lt);
    ia->ia6_lifetime = lt;
    ia->ia6_updatetime = now();
}

// A new address on the prefix from the interface identifier of the link-local address.
void in6_ifadd(const struct nd_prefixctl *r, struct nd_prefix *pr, bool mcast)
{
    struct ifnet *ifp = r->ndpr_ifp;
    // Prefix and interface identifier must fill the 128 bits exactly: with a 64-bit identifier a
    // /64 passes and a /48 is dropped.
    if (in6_if2idlen(ifp) + pr->ndpr_plen != 128) {
        nd6log(LOG_INFO, "prelist_update: invalid prefixlen %d for %s, ignored\n", pr->ndpr_plen, ifp->if_xname);
        return;
    }
    // The identifier is borrowed from the link-local address, so without one no address can be
    // formed; a later advertisement can try again.
    struct in6_ifaddr *ib = in6ifa_ifpforlinklocal(ifp, 0);
    if (ib == nullptr)
        return;
    // A point-to-point interface is taken to split at 64 bits whatever its link-local mask says;
    // elsewhere the advertised prefix must be as long as that mask.
    int plen0 = (ifp->if_flags & IFF_POINTOPOINT) ? 64 : in6_mask2len(&ib->ia_prefixmask.sin6_addr, nullptr);
    if (r->ndpr_plen != plen0) {
        nd6log(LOG_INFO, "in6_ifadd: wrong prefixlen for %s (prefix=%d ifid=%d)\n", ifp->if_xname, r->ndpr_plen,
               128 - plen0);
        return;
    }
    struct in6_aliasreq ifra;
    std::memset(&ifra, 0, sizeof ifra);
    std::memcpy(ifra.ifra_name, ifp->if_xname, sizeof ifra.ifra_name);
    struct in6_addr mask, a;
    in6_prefixlen2mask(&mask, r->ndpr_plen);
    // Bits set in the mask come from the prefix, the others from the link-local address: for a
    // /64, bytes 0 to 7 and 8 to 15. Masking the prefix also drops stray bits sent beyond its
    // length.
    for (int i = 0; i < 16; i++)
        a.s6_addr[i] = static_cast<uint8_t>((r->ndpr_prefix.sin6_addr.s6_addr[i] & mask.s6_addr[i]) |
                                            (IA6_IN6(ib)->s6_addr[i] & ~mask.s6_addr[i]));
    sockaddr_in6_init(&ifra.ifra_addr, &a);
    sockaddr_in6_init(&ifra.ifra_prefixmask, &mask);
    ifra.ifra_lifetime.ia6t_vltime = r->ndpr_vltime;
    ifra.ifra_lifetime.ia6t_pltime = r->ndpr_pltime;
    ifra.ifra_flags = IN6_IFF_AUTOCONF;
    // Tested before the bound is asked, so that an address already present is not counted as a
    // refusal. It may be one without IN6_IFF_AUTOCONF, which the walk in prelist_update passes
    // over.
    if (in6ifa_ifpwithaddr(ifp, &a) != nullptr) {
        log(LOG_INFO, "in6_ifadd: %s is already configured\n", ip6_sprintf(&a));
        return;
    }
    if (!rt_learned_admit(&nd6_autoaddr_bound)) {
        nd6log(LOG_INFO, "in6_ifadd: too many autoconfigured addresses, %s not made\n", ip6_sprintf(&a));
        return;
    }
    // A multicast advertisement reaches many hosts at the same moment; the flag asks for a delay
    // before duplicate address detection so that they do not probe together.
    if (int error = in6_update_ifa(ifp, &ifra, nullptr, mcast ? IN6_IFAUPDATE_DADDELAY : 0)) {
        nd6log(LOG_ERR, "in6_ifadd: failed to make ifaddr %s on %s (errno=%d)\n", ip6_sprintf(&a), ifp->if_xname,
               error);
        return;
    }
    struct in6_ifaddr *ia = in6ifa_ifpwithaddr(ifp, &a);
    if (ia == nullptr)
        return;
    rt_learned_take(&nd6_autoaddr_bound, &ia->ia6_learned);
    // Pointer and count go together: prelist_remove keeps a prefix listed while ndpr_refcnt is
    // above zero, which keeps ia6_ndpr from pointing at freed memory.
    ia->ia6_ndpr = pr;
    pr->ndpr_refcnt++;
    if (ip6_use_tempaddr)
        if (int e = in6_tmpifadd(ia, 1, 1))
            nd6log(LOG_NOTICE, "prelist_update: failed to create a temporary address, errno=%d\n", e);
    // Run after ia6_ndpr is set, because the check uses that pointer to decide whether the address
    // is attached.
    pfxlist_onlink_check();
}

// One prefix of an advertisement: the prefix list, then the addresses made from it.
void prelist_update(const struct nd_prefixctl *r, struct nd_defrouter *dr, const struct mbuf *m, bool mcast)
{
    struct nd_prefix *pr = nd6_prefix_lookup(r);
    if (pr != nullptr) {
        // Flags are added and not taken away: an advertisement without one of the bits does not
        // withdraw what an earlier one granted.
        pr->ndpr_raf |= r->ndpr_raf & (ND6_PRAF_ONLINK | ND6_PRAF_AUTO);
        if (r->ndpr_raf & ND6_PRAF_ONLINK) {
            uint32_t ovl = pr->ndpr_vltime, opl = pr->ndpr_pltime;
            pr->ndpr_vltime = r->ndpr_vltime;
            pr->ndpr_pltime = r->ndpr_pltime;
            // The call fails, before it writes the expiry times, when the preferred lifetime
            // exceeds the valid one. Putting back the two old durations then leaves durations and
            // expiry times in agreement.
            if (in6_init_prefix_ltimes(pr) != 0) {
                pr->ndpr_vltime = ovl;
                pr->ndpr_pltime = opl;
            }
            pr->ndpr_lastupdate = now();
            // An earlier attempt may have found no interface address, or the same prefix routed
            // through another interface, so an on-link advertisement tries again.
            if (!(pr->ndpr_stateflags & NDPRF_ONLINK))
                if (int e = nd6_prefix_onlink(pr))
                    nd6log(LOG_ERR, "prelist_update: failed to make the prefix %s/%d on-link on %s (errno=%d)\n",
                           ip6_sprintf(&pr->ndpr_prefix.sin6_addr), pr->ndpr_plen, pr->ndpr_ifp->if_xname, e);
        }
        // pfxrtr_add does not look for duplicates, so the lookup here keeps a router from being
        // recorded twice for one prefix.
        if (dr != nullptr && pfxrtr_lookup(pr, dr) == nullptr)
            pfxrtr_add(pr, dr);
    } else {
        // A zero valid lifetime withdraws a prefix, and here there is none to withdraw. With
        // neither flag set the prefix would serve no route and no address.
        if (r->ndpr_vltime == 0 || !(r->ndpr_raf & (ND6_PRAF_ONLINK | ND6_PRAF_AUTO)))
            return;
        if (!rt_learned_admit(&nd6_pfx_bound)) {
            nd6log(LOG_INFO, "prelist_update: too many prefixes, %s/%d on %s ignored\n",
                   ip6_sprintf(&r->ndpr_prefix.sin6_addr), r->ndpr_plen, r->ndpr_ifp->if_xname);
            return;
        }
        if (int e = nd6_prelist_add(r, dr, &pr)) {
            nd6log(LOG_NOTICE, "prelist_update: nd6_prelist_add failed for %s/%d on %s errno=%d, returnpr=%p\n",
                   ip6_sprintf(&r->ndpr_prefix.sin6_addr), r->ndpr_plen, r->ndpr_ifp->if_xname, e,
                   static_cast<void *>(pr));
            return;
        }
        rt_learned_take(&nd6_pfx_bound, &pr->ndpr_learned);
        // An off-link prefix is only there for the addresses made from it: it expires at once.
        if (!(pr->ndpr_raf & ND6_PRAF_ONLINK)) {
            pr->ndpr_vltime = pr->ndpr_pltime = 0;
            in6_init_prefix_ltimes(pr);
        }
    }
    // The prefix list is already updated at this point: a prefix without the autonomous flag is
    // kept but makes no addresses. Lifetimes that contradict each other, such as preferred 7200
    // with valid 3600, change no address either.
    if (!(r->ndpr_raf & ND6_PRAF_AUTO) || r->ndpr_pltime > r->ndpr_vltime)
        return;
    bool matched = false;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, r->ndpr_ifp)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        struct in6_ifaddr *ia = ifatoia6(ifa);
        if (!(ia->ia6_flags & IN6_IFF_AUTOCONF) || (ia->ia6_flags & IN6_IFF_ANYCAST) || !addr_of_prefix(ia, pr))
            continue;
        matched = true;
        update_lifetimes(ia, r, m);
    }
    // A zero valid lifetime may shorten the addresses matched above but must not create a new one.
    if (!matched && r->ndpr_vltime != 0)
        in6_ifadd(r, pr, mcast);
}

// The prefix-information options, from the first to the last the parser recorded.
void prefixes_of(const uint8_t *opts, size_t len, const struct nd_opts &parsed, struct ifnet *ifp,
                 struct nd_defrouter *dr, const struct mbuf *m, bool mcast)
{
    size_t pos = 0;
    struct nd_opt o;
    // The comparison includes pi_last, so the last recorded prefix option is still handled; with
    // none recorded the walk does not start.
    while (parsed.pi_last != nullptr && nd_opt_next(opts, len, &pos, &o) > 0 && o.data <= parsed.pi_last) {
        if (o.type != ND_OPT_PREFIX_INFORMATION)
            continue;
        // A malformed option is passed over by itself, and the other prefixes of the same
        // advertisement still count.
        if (o.len != ND_OPT_PI_LEN) {
            nd6log(LOG_INFO, "nd6_ra_input: invalid option len %d for prefix information option, ignored\n",
                   static_cast<int>(o.data[1]));
            continue;
        }
        int plen = o.data[ND_OPT_PI_PREFIXLEN];
        if (plen > 128) {
            nd6log(LOG_INFO, "nd6_ra_input: invalid prefix len %d for prefix information option, ignored\n", plen);
            continue;
        }
        struct in6_addr prefix;
        std::memcpy(&prefix, o.data + ND_OPT_PI_PREFIX, 16);
        if (ip6_addr_is_multicast(prefix.s6_addr) || ip6_addr_is_linklocal(prefix.s6_addr)) {
            nd6log(LOG_INFO, "nd6_ra_input: invalid prefix %s, ignored\n", ip6_sprintf(&prefix));
            continue;
        }
        struct nd_prefixctl r;
        std::memset(&r, 0, sizeof r);
        r.ndpr_ifp = ifp;
        sockaddr_in6_init(&r.ndpr_prefix, &prefix);
        r.ndpr_plen = static_cast<uint8_t>(plen);
        uint8_t flags = o.data[ND_OPT_PI_FLAGS];
        r.ndpr_raf = ((flags & ND_OPT_PI_FLAG_ONLINK) ? ND6_PRAF_ONLINK : 0) |
                     ((flags & ND_OPT_PI_FLAG_AUTO) ? ND6_PRAF_AUTO : 0);
        r.ndpr_vltime = get_be32(o.data, ND_OPT_PI_VLTIME);
        r.ndpr_pltime = get_be32(o.data, ND_OPT_PI_PLTIME);
        prelist_update(&r, dr, m, mcast);
    }
}

// The interface parameters an advertisement carries (zero: unspecified).
void take_parameters(struct nd_ifinfo *nd, const uint8_t *ra)
{
    uint32_t reachable = get_be32(ra, ND_RA_REACHABLE), retrans = get_be32(ra, ND_RA_RETRANS);
    // Zero, more than an hour in milliseconds, or the value already in force changes nothing.
    // Leaving out the last case keeps repeated advertisements from restarting recalctm each time.
    if (reachable != 0 && reachable <= 3600000 && reachable != nd->basereachable) {
        nd->basereachable = reachable;
        nd->reachable = nd6_compute_reachable(reachable);
        nd->recalctm = nd6_recalc_reachtm_interval;
    }
    if (retrans != 0)
        nd->retrans = retrans;
    if (ra[ND_RA_CURHOPLIMIT] != 0)
        nd->chlim = ra[ND_RA_CURHOPLIMIT];
}

void take_mtu(struct ifnet *ifp, struct nd_ifinfo *nd, const uint8_t *opt, const struct in6_addr &from)
{
    unsigned long mtu = get_be32(opt, ND_OPT_MTU_MTU);
    if (mtu < IP6_MMTU) {
        nd6log(LOG_INFO, "nd6_ra_input: bogus mtu option mtu=%lu sent from %s, ignoring\n", mtu, ip6_sprintf(&from));
        return;
    }
    unsigned long ifmtu = static_cast<unsigned long>(ifp->if_mtu);
    // The smaller of the two limits, with a maxmtu of 0 meaning unset: an if_mtu of 1500 gives
    // 1500 with maxmtu 0 and 1400 with maxmtu 1400. An advertised MTU above that is refused, not
    // cut down.
    unsigned long maxmtu = nd->maxmtu != 0 && nd->maxmtu < ifmtu ? nd->maxmtu : ifmtu;
    if (mtu > maxmtu) {
        nd6log(LOG_INFO, "nd6_ra_input: bogus mtu mtu=%lu sent from %s; exceeds maxmtu %lu, ignoring\n", mtu,
               ip6_sprintf(&from), maxmtu);
        return;
    }
    uint32_t old = nd->linkmtu;
    nd->linkmtu = static_cast<uint32_t>(mtu);
    if (old != nd->linkmtu)
        in6_setmaxmtu();
}

}  // namespace

extern "C" {

int nd6_accepts_rtadv(const struct ifnet *ifp)
{
    // The global switch and the interface's own flag must both be set. Soliciting and receiving
    // ask the same question here, so a host does not solicit answers it would drop.
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    return ip6_accept_rtadv && nd != nullptr && (nd->flags & ND6_IFF_ACCEPT_RTADV);
}

void nd6_rs_input(struct mbuf *m, int off, int icmp6len)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || !ip6_forwarding || ip6_accept_rtadv) {
        m_freem(m);
        return;
    }
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    // Copied by value because ip6_exthdr_get is given &m and may rearrange the chain, after which
    // ip6 may no longer be valid.
    struct in6_addr saddr = *src_of(ip6), daddr = *dst_of(ip6);
    // Forwarding lowers the hop limit, so a packet that still has the full value was sent on this
    // link.
    if (ip6h_hlim(ip6) != ND6_HOPLIMIT) {
        nd6log(LOG_ERR, "nd6_rs_input: invalid hlim (%d) from %s to %s on %s\n", ip6h_hlim(ip6), ip6_sprintf(&saddr),
               ip6_sprintf(&daddr), ifp->if_xname);
        icmp6_statinc(ICMP6_STAT_BADRS);
        m_freem(m);
        return;
    }
    // A host without an address yet gives no neighbour to record; this is legitimate and not
    // counted as bad.
    if (ip6_addr_is_unspecified(saddr.s6_addr)) {
        m_freem(m);
        return;
    }
    const uint8_t *rs = static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, icmp6len));
    if (rs == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    struct nd_opts opts;
    if (nd6_options(rs + ND_RS_LEN, static_cast<size_t>(icmp6len - ND_RS_LEN), &opts) < 0) {
        nd6log(LOG_INFO, "nd6_rs_input: invalid ND option, ignored\n");
        m_freem(m);
        return;
    }
    uint32_t lladdrlen = 0;
    const uint8_t *lladdr = source_lladdr(opts, &lladdrlen);
    if (lladdr != nullptr && !lladdr_len_ok(ifp, lladdrlen)) {
        nd6log(LOG_INFO, "nd6_rs_input: lladdrlen mismatch for %s (if %d, RS packet %d)\n", ip6_sprintf(&saddr),
               ifp->if_addrlen, static_cast<int>(lladdrlen) - 2);
        icmp6_statinc(ICMP6_STAT_BADRS);
        m_freem(m);
        return;
    }
    nd6_cache_lladdr(ifp, &saddr, lladdr, static_cast<int>(lladdrlen), ND_ROUTER_SOLICIT, 0);
    m_freem(m);
}

void nd6_ra_input(struct mbuf *m, int off, int icmp6len)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || !nd6_accepts_rtadv(ifp)) {
        m_freem(m);
        return;
    }
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    struct in6_addr saddr = *src_of(ip6), daddr = *dst_of(ip6);
    // m is captured by reference, so this frees the chain as ip6_exthdr_get left it and not the
    // one that arrived.
    auto bad = [&] {
        icmp6_statinc(ICMP6_STAT_BADRA);
        m_freem(m);
    };
    if (ip6h_hlim(ip6) != ND6_HOPLIMIT) {
        nd6log(LOG_ERR, "nd6_ra_input: invalid hlim (%d) from %s to %s on %s\n", ip6h_hlim(ip6), ip6_sprintf(&saddr),
               ip6_sprintf(&daddr), ifp->if_xname);
        return bad();
    }
    if (!ip6_addr_is_linklocal(saddr.s6_addr)) {
        nd6log(LOG_ERR, "nd6_ra_input: src %s is not link-local\n", ip6_sprintf(&saddr));
        return bad();
    }
    const uint8_t *ra = static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, icmp6len));
    if (ra == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    const uint8_t *options = ra + ND_RA_LEN;
    size_t optlen = static_cast<size_t>(icmp6len - ND_RA_LEN);
    struct nd_opts opts;
    if (nd6_options(options, optlen, &opts) < 0) {
        nd6log(LOG_INFO, "nd6_ra_input: invalid ND option, ignored\n");
        m_freem(m);
        return;
    }
    bool mcast = ip6_addr_is_multicast(daddr.s6_addr);
    struct nd_ifinfo *nd = ND_IFINFO(ifp);
    // A router answered: the interface needs to solicit no more.
    nd6_rs_stop(ifp);
    take_parameters(nd, ra);
    struct nd_defrouter heard;
    std::memset(&heard, 0, sizeof heard);
    heard.rtaddr = saddr;
    heard.flags = ra[ND_RA_FLAGS];
    heard.rtlifetime = get_be16(ra, ND_RA_LIFETIME);
    heard.ifp = ifp;
    // Done before the prefixes, which are tied to dr. It is null for a router that said goodbye,
    // was refused or found no memory; its prefixes are then processed without a router.
    struct nd_defrouter *dr = defrtrlist_update(&heard);
    prefixes_of(options, optlen, opts, ifp, dr, m, mcast);
    if (opts.opt[ND_OPT_MTU] != nullptr && opts.optlen[ND_OPT_MTU] == ND_OPT_MTU_LEN)
        take_mtu(ifp, nd, opts.opt[ND_OPT_MTU], saddr);
    uint32_t lladdrlen = 0;
    const uint8_t *lladdr = source_lladdr(opts, &lladdrlen);
    if (lladdr != nullptr && !lladdr_len_ok(ifp, lladdrlen)) {
        nd6log(LOG_INFO, "nd6_ra_input: lladdrlen mismatch for %s (if %d, RA packet %d)\n", ip6_sprintf(&saddr),
               ifp->if_addrlen, static_cast<int>(lladdrlen) - 2);
        return bad();
    }
    // The sender's link-layer address is learned for a router the host keeps (or a neighbour it
    // knows already): routers refused at the bound make no neighbour entries either.
    if (dr != nullptr || nd6_lookup(&saddr, 0, ifp) != nullptr)
        nd6_cache_lladdr(ifp, &saddr, lladdr, static_cast<int>(lladdrlen), ND_ROUTER_ADVERT, 0);
    // Learning the link-layer address can make this router count as reachable, so the prefixes it
    // advertises are judged again at the end.
    pfxlist_onlink_check();
    m_freem(m);
}

// One solicitation to all routers: from the link-local address with the link-layer address,
// or from :: without it while that address is not ready (RFC 4861 4.1).
void nd6_rs_output(struct ifnet *ifp)
{
    struct in6_ifaddr *ll = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
    const uint8_t *mac = ll != nullptr ? nd6_ifptomac(ifp) : nullptr;
    // For a 6-byte address the option takes 8 bytes and the message 8 + 8 = 16; without an address
    // just the fixed 8 bytes are sent.
    int optlen = mac != nullptr ? static_cast<int>(nd_opt_lladdr_size(ifp->if_addrlen)) : 0;
    int icmplen = ND_RS_LEN + optlen;
    struct in6_addr dst = in6addr_linklocal_allrouters;
    if (in6_setscope(&dst, ifp, nullptr) != 0)
        return;
    struct mbuf *m = nd6_message_mbuf(IP6_HDR_LEN + icmplen);
    if (m == nullptr)
        return;
    m->m_flags |= M_MCAST;
    struct in6_addr src = ll != nullptr ? *IA6_IN6(ll) : in6addr_any;
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6h_init(ip6, 0, 0, static_cast<uint16_t>(icmplen), IPPROTO_ICMPV6, ND6_HOPLIMIT, src.s6_addr, dst.s6_addr);
    uint8_t *rs = ip6 + IP6_HDR_LEN;
    icmp6h_init(rs, ND_ROUTER_SOLICIT, 0, 0);
    if (mac != nullptr)
        nd_opt_lladdr_put(rs + ND_RS_LEN, ND_OPT_SOURCE_LINKADDR, mac, ifp->if_addrlen);
    nd6_message_send(m, ifp, icmplen, 1, ll == nullptr ? IPV6_UNSPECSRC : 0, ND_ROUTER_SOLICIT,
                     ICMP6_IFS_OUT_ROUTERSOLICIT);
}

void nd6_rs_start(struct ifnet *ifp)
{
    if (ip6_forwarding || !nd6_accepts_rtadv(ifp) || (ifp->if_flags & IFF_LOOPBACK) || !(ifp->if_flags & IFF_MULTICAST))
        return;
    struct rtsol *r = rtsol_find(ifp);
    if (r == nullptr) {
        r = static_cast<struct rtsol *>(malloc_bsd(sizeof *r, M_IP6NDP, M_NOWAIT | M_ZERO));
        if (r == nullptr)
            return;
        r->ifp = ifp;
        callout_init(&r->timer);
        r->next = rtsol_head;
        rtsol_head = r;
    }
    // Applies to an existing record too: a new start restores the full count and replaces the
    // pending timer instead of soliciting twice in parallel.
    r->left = ND6_MAX_RTR_SOLICITATIONS;
    // The first message waits a random 0 to hz - 1 ticks, less than a second, so that hosts
    // started together do not solicit in one burst.
    callout_reset(&r->timer, static_cast<int>(arc4random() % static_cast<uint32_t>(hz)), rtsol_timer, r);
}

void nd6_rs_stop(struct ifnet *ifp)
{
    if (struct rtsol *r = rtsol_find(ifp))
        rtsol_free(r);
}

}  // extern "C"
