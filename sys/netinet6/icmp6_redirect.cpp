// The ICMPv6 services that act on routes: redirects taken in as a host (RFC 4861 section 8.3)
// and sent as a router (section 8.2), and path-MTU discovery from packet too big (RFC 8201).
// Both kinds of learned routes are dynamic host routes on a route-timer queue that removes
// them again; the number on each queue is bounded, so that spoofed messages cannot fill the
// routing table.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/key.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"

extern "C" {
// Null until icmp6_redirect_init runs. Without a queue, icmp6_mtudisc_update stores no MTU, since
// nothing would later undo it.
struct rttimer_queue *icmp6_mtudisc_timeout_q;
struct rttimer_queue *icmp6_redirect_timeout_q;
// The limit is tested with >=, so with 1280 routes held the next redirect installs none; 0 refuses
// every redirect route.
int icmp6_redirect_maxroutes = 1280;
}

namespace {

// How long learned path MTUs and redirect routes live, in seconds.
constexpr unsigned long kPmtuExpire = 600;
// The smallest MTU IPv6 links have: no path is thought narrower.
constexpr uint32_t kMinPmtu = IP6_MMTU;
// Reports below this are no packet-too-big a router would send.
constexpr uint32_t kMinReport = 56;

// A node of the singly linked callback list. Nodes are pushed at the head and stay for good, so a
// walk needs no care for removal.
struct mtudisc_cb {
    icmp6_mtudisc_callback_t fn;
    mtudisc_cb *next;
};
mtudisc_cb *mtudisc_cbs;

const uint8_t *u8(const struct in6_addr *a)
{
    return a->s6_addr;
}

// Copies the 16 bytes out, so p may point anywhere in a packet, whatever its alignment.
struct in6_addr addr_from(const uint8_t *p)
{
    struct in6_addr a;
    std::memcpy(&a, p, 16);
    return a;
}

// The result lives in one static buffer that the next call overwrites, so use it before formatting
// another. Source and destination are copied to locals first, so the line does not depend on how
// long a result of ip6_sprintf stays valid across further calls.
const char *redirect_diag(const struct in6_addr &src, const struct in6_addr &dst, const struct in6_addr &tgt)
{
    static char buf[1024];
    char s[48], d[48];
    std::snprintf(s, sizeof s, "%s", ip6_sprintf(&src));
    std::snprintf(d, sizeof d, "%s", ip6_sprintf(&dst));
    std::snprintf(buf, sizeof buf, "(src=%s dst=%s tgt=%s)", s, d, ip6_sprintf(&tgt));
    return buf;
}

// Ends the handling of a refused redirect: it consumes m, so the caller must return at once.
void bad_redirect(struct mbuf *m)
{
    icmp6_statinc(ICMP6_STAT_BADREDIRECT);
    m_freem(m);
}

// The first hop the routing table uses for dst is the redirect's sender: only that router may
// name a better one.
bool from_first_hop(const struct sockaddr_in6 &dst, const struct in6_addr &src, const char *diag)
{
    // Holds a reference to the route, which the single rtfree at the end gives back on both the
    // accepting and the refusing path.
    struct rtentry *rt = rtalloc1(reinterpret_cast<const struct sockaddr *>(&dst), 0, nullptr);
    if (rt == nullptr) {
        nd6log(LOG_ERR, "ICMP6 redirect rejected; no route found for redirect dst: %s\n", diag);
        return false;
    }
    bool ok = false;
    const struct sockaddr *gw = rt->rt_gateway;
    // A destination reached directly has no IPv6 gateway, so no router can be its first hop and
    // the redirect is refused.
    if (!(rt->rt_flags & RTF_GATEWAY) || gw == nullptr || gw->sa_family != AF_INET6) {
        nd6log(LOG_ERR, "ICMP6 redirect rejected; no route with inet6 gateway found for redirect dst: %s\n", diag);
    } else {
        const struct in6_addr &g = reinterpret_cast<const struct sockaddr_in6 *>(gw)->sin6_addr;
        // A plain comparison of all 16 bytes: a link-local src must carry its zone in the same
        // form as the gateway in the table.
        ok = in6_are_addr_equal(&g, &src);
        if (!ok) {
            char gws[48];
            std::snprintf(gws, sizeof gws, "%s", ip6_sprintf(&g));
            nd6log(LOG_ERR, "ICMP6 redirect rejected; not equal to gw-for-src=%s (must be same): %s\n", gws, diag);
        }
    }
    rtfree(rt);
    return ok;
}

// Installs the host route through the target and puts it on the redirect queue.
void install_redirect(const struct sockaddr_in6 &dst, const struct in6_addr &target, const struct in6_addr &src,
                      const char *diag)
{
    // Checked before rtredirect, so a full queue leaves the routing table as it was. A negative
    // maximum skips the check, which also keeps it from being cast to a huge unsigned number.
    if (icmp6_redirect_maxroutes >= 0 && icmp6_redirect_timeout_q != nullptr &&
        rt_timer_count(icmp6_redirect_timeout_q) >= static_cast<unsigned long>(icmp6_redirect_maxroutes)) {
        icmp6_statinc(ICMP6_STAT_BADREDIRECT);
        nd6log(LOG_INFO, "ICMP6 redirect ignored; %d redirect routes held: %s\n", icmp6_redirect_maxroutes, diag);
        return;
    }
    struct sockaddr_in6 gw, from;
    sockaddr_in6_init(&gw, &target);
    sockaddr_in6_init(&from, &src);
    struct rtentry *rt = nullptr;
    rtredirect(reinterpret_cast<const struct sockaddr *>(&dst), reinterpret_cast<const struct sockaddr *>(&gw), nullptr,
               RTF_GATEWAY | RTF_HOST, reinterpret_cast<const struct sockaddr *>(&from), &rt);
    // No route came back, so there is nothing to put on the timer and no reference to release.
    if (rt == nullptr)
        return;
    if (icmp6_redirect_timeout_q != nullptr)
        (void)rt_timer_add(rt, icmp6_redirect_timeout, icmp6_redirect_timeout_q);
    rtfree(rt);
}

// The link-layer address option for the next hop when its neighbour entry has one.
size_t put_target_lladdr(uint8_t *p, size_t room, const struct in6_addr &nexthop, struct ifnet *ifp)
{
    // Looks up the entry without creating one. A return of 0 means no option was written, so the
    // caller can add the result to its length either way.
    struct rtentry *nrt = nd6_lookup(&nexthop, 0, ifp);
    if (nrt == nullptr || (nrt->rt_flags & RTF_GATEWAY) || !(nrt->rt_flags & RTF_LLINFO) ||
        nrt->rt_gateway == nullptr || nrt->rt_gateway->sa_family != AF_LINK)
        return 0;
    const auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(nrt->rt_gateway);
    // The whole option must fit, not just the address: a 6-byte address with its type and length
    // bytes takes 8.
    if (sdl->sdl_alen == 0 || nd_opt_lladdr_size(sdl->sdl_alen) > room)
        return 0;
    return nd_opt_lladdr_put(p, ND_OPT_TARGET_LINKADDR, reinterpret_cast<const uint8_t *>(LLADDR(sdl)), sdl->sdl_alen);
}

}  // namespace

extern "C" {

void icmp6_redirect_init(void)
{
    // The null tests make a second call harmless: a queue already in use, with its timers, is
    // kept.
    if (icmp6_mtudisc_timeout_q == nullptr)
        icmp6_mtudisc_timeout_q = rt_timer_queue_create(kPmtuExpire);
    if (icmp6_redirect_timeout_q == nullptr)
        icmp6_redirect_timeout_q = rt_timer_queue_create(static_cast<unsigned long>(icmp6_redirtimeout));
}

const char *icmp6_redirect_diag(const struct in6_addr *src, const struct in6_addr *dst, const struct in6_addr *tgt)
{
    return redirect_diag(*src, *dst, *tgt);
}

void icmp6_redirect_input(struct mbuf *m, int off)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    // Only a host that accepts redirects learns from them; otherwise the packet is dropped without
    // counting it as bad.
    if (ifp == nullptr || ip6_forwarding || !icmp6_rediraccept) {
        m_freem(m);
        return;
    }
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    int icmp6len = m->m_pkthdr.len - off;
    // Source and hop limit are read before ip6_exthdr_get, which may rearrange the chain and leave
    // ip6 stale.
    struct in6_addr src = addr_from(ip6 + IP6H_SRC);
    int hlim = ip6h_hlim(ip6);
    auto *rd = static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, icmp6len));
    // On failure the chain is already gone, so only the counter is raised and m is not freed
    // again.
    if (rd == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    struct in6_addr target = addr_from(rd + ND_RD_TARGET), dst6 = addr_from(rd + ND_RD_DST);
    // Addresses on the wire carry no zone. The receiving interface supplies it here, so that
    // link-local ones match those in the routing and neighbour tables.
    if (in6_setscope(&target, ifp, nullptr) != 0 || in6_setscope(&dst6, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    const char *diag = redirect_diag(src, dst6, target);
    if (!ip6_addr_is_linklocal(u8(&src))) {
        nd6log(LOG_ERR, "ICMP6 redirect sent from %s rejected; must be from linklocal\n", ip6_sprintf(&src));
        return bad_redirect(m);
    }
    // Each router that forwards a packet lowers its hop limit, so 255 shows that the sender is on
    // this link.
    if (hlim != 255) {
        nd6log(LOG_ERR, "ICMP6 redirect sent from %s rejected; hlim=%d (must be 255)\n", ip6_sprintf(&src), hlim);
        return bad_redirect(m);
    }
    struct sockaddr_in6 dst;
    sockaddr_in6_init(&dst, &dst6);
    if (!from_first_hop(dst, src, diag))
        return bad_redirect(m);
    if (ip6_addr_is_multicast(u8(&dst6))) {
        nd6log(LOG_ERR, "ICMP6 redirect rejected; redirect dst must be unicast: %s\n", diag);
        return bad_redirect(m);
    }
    // A link-local target names a better router; a target equal to the destination says that the
    // destination itself is on the link. Both hold for a link-local destination that is its own
    // target, and onlink then decides below.
    bool router = ip6_addr_is_linklocal(u8(&target));
    bool onlink = in6_are_addr_equal(&target, &dst6);
    if (!router && !onlink) {
        nd6log(LOG_ERR, "ICMP6 redirect rejected; neither router case nor onlink case: %s\n", diag);
        return bad_redirect(m);
    }
    struct nd_opts opts;
    if (nd6_options(rd + ND_RD_LEN, static_cast<size_t>(icmp6len - ND_RD_LEN), &opts) < 0) {
        nd6log(LOG_INFO, "icmp6_redirect_input: invalid ND option, rejected: %s\n", diag);
        m_freem(m);
        return;
    }
    const uint8_t *lladdr = nullptr;
    uint32_t lladdrlen = 0;
    if (opts.opt[ND_OPT_TARGET_LINKADDR] != nullptr) {
        // Skips the type and length bytes to the address itself; lladdrlen still counts the whole
        // option.
        lladdr = opts.opt[ND_OPT_TARGET_LINKADDR] + ND_OPT_LLADDR;
        lladdrlen = opts.optlen[ND_OPT_TARGET_LINKADDR];
    }
    // The option size must be the one this interface's addresses give: 8 bytes for a 6-byte
    // address. A redirect without the option passes, with a null lladdr and length 0.
    if (lladdr != nullptr && lladdrlen != nd_opt_lladdr_size(ifp->if_addrlen)) {
        nd6log(LOG_INFO, "icmp6_redirect_input: lladdrlen mismatch for %s (if %d, icmp6 packet %d): %s\n",
               ip6_sprintf(&target), ifp->if_addrlen, static_cast<int>(lladdrlen) - 2, diag);
        return bad_redirect(m);
    }
    // The last argument is 0 for an on-link destination and 1 for a router. An on-link destination
    // gets no host route below, so this neighbour entry is all that is recorded for it.
    nd6_cache_lladdr(ifp, &target, lladdr, static_cast<int>(lladdrlen), ND_REDIRECT, onlink ? 0 : 1);
    if (!onlink)
        install_redirect(dst, target, src, diag);
    // Tells the protocols that the way to dst may have changed, so that they can look up their
    // routes afresh. This also happens when install_redirect added nothing.
    pfctlinput(PRC_REDIRECT_HOST, reinterpret_cast<const struct sockaddr *>(&dst));
    if (zyxvyo_ipsec_enabled)
        key_sa_routechange(reinterpret_cast<const struct sockaddr *>(&dst));
    m_freem(m);
}

void icmp6_redirect_output(struct mbuf *m0, struct rtentry *rt)
{
    // Counted before any check, so this histogram shows redirects attempted, not sent.
    icmp6_errcount(icmp6stat + ICMP6_STAT_OUTERRHIST, ND_REDIRECT, 0);
    if (!ip6_forwarding || rt == nullptr || !(rt->rt_flags & RTF_UP) || rt->rt_ifp == nullptr) {
        m_freem(m0);
        return;
    }
    struct ifnet *ifp = rt->rt_ifp;
    // m_pullup frees the chain when it fails, so there is nothing left to release.
    if (m0->m_len < IP6_HDR_LEN && (m0 = m_pullup(m0, IP6_HDR_LEN)) == nullptr)
        return;
    uint8_t *sip6 = mtod(m0, uint8_t *);
    struct in6_addr osrc = addr_from(sip6 + IP6H_SRC), odst = addr_from(sip6 + IP6H_DST);
    struct sockaddr_in6 src_sa;
    sockaddr_in6_init(&src_sa, &osrc);
    // A redirect helps only a sender on the link the packet leaves by. The rate limiter comes
    // last, so it is asked only about packets that would otherwise get a redirect.
    if (!nd6_is_addr_neighbor(&src_sa, ifp) || ip6_addr_is_multicast(u8(&odst)) ||
        icmp6_ratelimit(&osrc, ND_REDIRECT, 0)) {
        m_freem(m0);
        return;
    }
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m != nullptr)
        m_clget(m, M_DONTWAIT);
    // m_clget reports failure only through the missing M_EXT flag.
    if (m == nullptr || !(m->m_flags & M_EXT)) {
        m_freem(m);
        m_freem(m0);
        return;
    }
    m->m_pkthdr.rcvif = nullptr;
    m->m_len = 0;
    // Leaves space in front for the link header. This must come before m_trailingspace, which
    // measures from the moved data pointer.
    m->m_data += max_linkhdr;
    size_t room = static_cast<size_t>(m_trailingspace(m));
    // The finished message stays within 1280 bytes, which every IPv6 link can carry.
    if (room > IP6_MMTU)
        room = IP6_MMTU;
    size_t lloptsize = nd_opt_lladdr_size(ifp->if_addrlen);
    // The source must be a link-local address of this interface, since receivers refuse a redirect
    // from any other kind.
    struct in6_ifaddr *ia = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
    const bool gateway = (rt->rt_flags & RTF_GATEWAY) != 0;
    struct in6_addr target = odst;
    // With a gateway, the target is its link-local address; without one, it is the destination
    // itself. An unsuitable gateway clears ia, which the test below takes as a reason to give up.
    if (gateway) {
        const struct sockaddr *gw = rt->rt_gateway;
        if (gw == nullptr || gw->sa_family != AF_INET6 ||
            !ip6_addr_is_linklocal(reinterpret_cast<const struct sockaddr_in6 *>(gw)->sin6_addr.s6_addr))
            ia = nullptr;
        else
            target = reinterpret_cast<const struct sockaddr_in6 *>(gw)->sin6_addr;
    }
    if (room < IP6_HDR_LEN + ND_RD_LEN + lloptsize || ia == nullptr) {
        m_freem(m);
        m_freem(m0);
        return;
    }
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6h_init(ip6, 0, 0, 0, IPPROTO_ICMPV6, 255, IA6_IN6(ia)->s6_addr, osrc.s6_addr);
    uint8_t *rd = ip6 + IP6_HDR_LEN;
    std::memset(rd, 0, ND_RD_LEN);
    icmp6h_set_type(rd, ND_REDIRECT);
    icmp6h_set_code(rd, 0);
    // Zones are cleared on copies, because target is still needed with its zone for the neighbour
    // lookup below.
    struct in6_addr wire_target = target, wire_dst = odst;
    in6_clearscope(&wire_target);
    in6_clearscope(&wire_dst);
    std::memcpy(rd + ND_RD_TARGET, &wire_target, 16);
    std::memcpy(rd + ND_RD_DST, &wire_dst, 16);
    size_t len = IP6_HDR_LEN + ND_RD_LEN;
    len += put_target_lladdr(ip6 + len, room - len, target, ifp);

    // The redirected header: as much of the packet as fits, in whole 8-byte units.
    if (!(m0->m_flags & M_DECRYPTED) && room >= len + 8 + 8) {
        // With room 1280 and len 88, optlen is 1192. A 1500-byte packet is cut to 1184, which
        // fills the message to exactly 1280; a 100-byte one is rounded down to 96, giving an
        // option of 104 bytes and a length field of 13.
        size_t optlen = (room - len) / 8 * 8;
        size_t body = static_cast<size_t>(m0->m_pkthdr.len);
        if (body > optlen - 8)
            body = optlen - 8;
        else
            body = body / 8 * 8;
        optlen = body + 8;
        // A quote shorter than an IPv6 header is left out; m0 then stays set and is freed below.
        if (body >= IP6_HDR_LEN) {
            if (static_cast<size_t>(m0->m_pkthdr.len) > body)
                m_adj(m0, static_cast<int>(body) - m0->m_pkthdr.len);
            // The quoted header also goes on the wire, so zones embedded in its addresses must be
            // removed.
            in6_clearscope(reinterpret_cast<struct in6_addr *>(mtod(m0, uint8_t *) + IP6H_SRC));
            in6_clearscope(reinterpret_cast<struct in6_addr *>(mtod(m0, uint8_t *) + IP6H_DST));
            uint8_t *opt = ip6 + len;
            std::memset(opt, 0, 8);
            opt[0] = ND_OPT_REDIRECTED_HEADER;
            opt[1] = static_cast<uint8_t>(optlen / 8);
            len += 8;
            m->m_len = m->m_pkthdr.len = static_cast<int>(len);
            // The packet is linked in rather than copied. Only the first mbuf of a chain may have
            // a packet header, so m0 loses its flag and tags, and setting m0 to null marks it as
            // handed over.
            m->m_next = m0;
            m->m_pkthdr.len += static_cast<int>(body);
            m0->m_flags &= ~M_PKTHDR;
            m_tag_delete_chain(m0, nullptr);
            m0 = nullptr;
        }
    }
    if (m0 != nullptr) {
        m_freem(m0);
        m->m_len = m->m_pkthdr.len = static_cast<int>(len);
    }
    int icmplen = m->m_pkthdr.len - IP6_HDR_LEN;
    ip6h_set_plen(ip6, static_cast<uint16_t>(icmplen));
    // The checksum field must be zero while the sum is taken, and the whole chain must be in place
    // by now, since the sum covers the quoted packet too.
    icmp6h_set_cksum_raw(rd, 0);
    icmp6h_set_cksum_raw(
        rd, static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, IP6_HDR_LEN, static_cast<uint32_t>(icmplen))));
    struct ifnet *outif = nullptr;
    if (ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, &outif) != 0)
        icmp6_ifstat_inc(ifp, ICMP6_IFS_OUT_ERROR);
    icmp6_ifstat_inc(ifp, ICMP6_IFS_OUT_MSG);
    icmp6_ifstat_inc(ifp, ICMP6_IFS_OUT_REDIRECT);
    // The histogram is indexed by type: redirect is 137, so this raises counter 140.
    icmp6_statinc(ICMP6_STAT_OUTHIST + ND_REDIRECT);
}

void icmp6_mtudisc_update(struct ip6ctlparam *ip6cp, int validated)
{
    if (ip6cp == nullptr || ip6cp->ip6c_cmdarg == nullptr || ip6cp->ip6c_finaldst == nullptr ||
        ip6cp->ip6c_m == nullptr)
        return;
    uint32_t mtu = *static_cast<const uint32_t *>(ip6cp->ip6c_cmdarg);
    // A validated report of 1000 is raised to 1280, while the same report unvalidated is ignored.
    // A report of 40 is ignored either way.
    if (mtu < kMinPmtu) {
        if (mtu < kMinReport || !validated)
            return;
        mtu = kMinPmtu;
    }
    // Validated and unvalidated reports have separate limits, and a negative limit means no bound.
    // A report refused here does not reach the callbacks either.
    unsigned long held = icmp6_mtudisc_timeout_q != nullptr ? rt_timer_count(icmp6_mtudisc_timeout_q) : 0;
    if (validated && icmp6_mtudisc_hiwat >= 0 && held > static_cast<unsigned long>(icmp6_mtudisc_hiwat))
        return;
    if (!validated && icmp6_mtudisc_lowat >= 0 && held > static_cast<unsigned long>(icmp6_mtudisc_lowat))
        return;
    struct in6_addr dst;
    std::memcpy(&dst, ip6cp->ip6c_finaldst, 16);
    if (in6_setscope(&dst, ip6cp->ip6c_m->m_pkthdr.rcvif, nullptr) != 0)
        return;
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, &dst);
    struct rtentry *rt = rtalloc1(reinterpret_cast<const struct sockaddr *>(&sa), 1, nullptr);
    // Only a host route may take the MTU, or every destination under the broader route would get
    // it. The new route keeps the same gateway and starts with the old route's metrics; the old
    // one is released only after both have been read.
    if (rt != nullptr && !(rt->rt_flags & RTF_HOST)) {
        struct rtentry *nrt = nullptr;
        int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr *>(&sa), rt->rt_gateway, nullptr,
                              RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &nrt);
        if (error == 0 && nrt != nullptr)
            nrt->rt_rmx = rt->rt_rmx;
        rtfree(rt);
        rt = error == 0 ? nrt : nullptr;
    }
    // The MTU is stored only on a route whose timer is running, as nothing else would take it
    // back.
    if (rt != nullptr &&
        (icmp6_mtudisc_timeout_q == nullptr || rt_timer_add(rt, icmp6_mtudisc_timeout, icmp6_mtudisc_timeout_q) != 0)) {
        rtfree(rt);
        rt = nullptr;
    }
    if (rt != nullptr) {
        // The MTU only ever goes down here, and a locked one is left alone. On a 1500-byte link
        // with none set (0), a report of 1400 is stored and a later one of 1450 changes nothing.
        if (!(rt->rt_rmx.rmx_locks & RTV_MTU) && (rt->rt_rmx.rmx_mtu == 0 || rt->rt_rmx.rmx_mtu > mtu) &&
            mtu < nd6_linkmtu(rt->rt_ifp)) {
            icmp6_statinc(ICMP6_STAT_PMTUCHG);
            rt_set_mtu(rt, mtu);
        }
        rtfree(rt);
    }
    // Runs even when no route was found or its MTU stayed the same.
    icmp6_mtudisc_callbacks_run(&dst);
}

int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn)
{
    // Registering the same function twice succeeds without adding it again, so it is called once
    // per update.
    for (mtudisc_cb *c = mtudisc_cbs; c != nullptr; c = c->next)
        if (c->fn == fn)
            return 0;
    auto *c = static_cast<mtudisc_cb *>(malloc_bsd(sizeof(mtudisc_cb), M_PCB, M_NOWAIT));
    if (c == nullptr)
        panic("icmp6_mtudisc_callback_register");
    c->fn = fn;
    c->next = mtudisc_cbs;
    mtudisc_cbs = c;
    return 0;
}

// Calls the newest registration first. A callback that registers another is not disturbed, as the
// new node goes in at the head, behind this walk.
void icmp6_mtudisc_callbacks_run(struct in6_addr *dst)
{
    for (mtudisc_cb *c = mtudisc_cbs; c != nullptr; c = c->next)
        c->fn(dst);
}

void icmp6_mtudisc_timeout(struct rtentry *rt, struct rttimer *)
{
    if (rt == nullptr)
        panic("icmp6_mtudisc_timeout: bad route to timeout");
    // Both flags must be set for the route to be deleted. Another route, such as a static host
    // route that took a learned MTU, stays and only has its MTU reset to 0, meaning unset, unless
    // it is locked.
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    else if (!(rt->rt_rmx.rmx_locks & RTV_MTU))
        rt_set_mtu(rt, 0);
}

void icmp6_redirect_timeout(struct rtentry *rt, struct rttimer *)
{
    if (rt == nullptr)
        panic("icmp6_redirect_timeout: bad route to timeout");
    constexpr int kLearned = RTF_GATEWAY | RTF_DYNAMIC | RTF_HOST;
    // All three flags must be set, so a route that lacks even one of them outlives its timer.
    if ((rt->rt_flags & kLearned) == kLearned)
        rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}

}  // extern "C"
