// The host side of Multicast Listener Discovery version 1 (RFC 2710) over the groups the
// interfaces listen to (in6_mcast.cpp): a report when a group is joined and again after a random
// delay, answers to the routers' queries after a random part of the delay they allow, silence
// when another listener reported first, and a done to the routers when this host reported last.
// Every message goes with hop limit 1, a router alert and the link-local source (:: while that
// address is still tentative). Stack context.
#include "sys/netinet6/mld6_var.h"

#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/mld6_wire.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

namespace {

// The hop-by-hop header with the router alert and the output options that carry it; the hop
// limit comes from the multicast options.
uint8_t mld_hbh[MLD_HBH_LEN];
struct ip6_pktopts mld_opts;

constexpr int kUnsolicitedIntervalSec = 10;

// Groups that are never reported: the link-local all-nodes group, which every node is in, and
// the reserved and interface-local scopes, which no router serves.
bool reportable(const struct in6_multi *m)
{
    struct in6_addr all = in6addr_linklocal_allnodes;
    if (in6_setscope(&all, m->in6m_ifp, nullptr) == 0 && in6_are_addr_equal(&m->in6m_addr, &all))
        return false;
    return ip6_mc_scope(m->in6m_addr.s6_addr) >= IP6_MC_SCOPE_LINKLOCAL;
}

void mld_timeo(void *arg);

void mld_starttimer(struct in6_multi *m)
{
    m->in6m_timer_expire = ticks_now() + static_cast<uint32_t>(m->in6m_timer);
    callout_reset(&m->in6m_timer_ch, m->in6m_timer, mld_timeo, m);
}

// Milliseconds until the running timer fires, 0 once its time has passed.
uint32_t remaining_ms(const struct in6_multi *m)
{
    int32_t left = tick_diff(m->in6m_timer_expire, ticks_now());
    return left <= 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(left) * 1000 / static_cast<uint32_t>(hz));
}

// One listener message about the group, to dst (zone embedded) or else to the group itself.
void mld_sendpkt(const struct in6_multi *in6m, uint8_t type, const struct in6_addr *dst)
{
    struct ifnet *ifp = in6m->in6m_ifp;
    struct in6_ifaddr *ll = in6ifa_ifpforlinklocal(ifp, IN6_IFF_DUPLICATED | IN6_IFF_ANYCAST);
    if (ll == nullptr)
        return;
    bool unspec = (ll->ia6_flags & IN6_IFF_TENTATIVE) != 0;
    struct in6_addr src = unspec ? in6addr_any : *IA6_IN6(ll);
    struct mbuf *m = nd6_message_mbuf(IP6_HDR_LEN + MLD_MINLEN);
    if (m == nullptr)
        return;
    m->m_flags |= M_MCAST;
    const struct in6_addr &to = dst != nullptr ? *dst : in6m->in6m_addr;
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6h_init(ip6, 0, 0, MLD_MINLEN, IPPROTO_ICMPV6, 1, src.s6_addr, to.s6_addr);
    struct in6_addr group = in6m->in6m_addr;
    in6_clearscope(&group);
    uint8_t *msg = ip6 + IP6_HDR_LEN;
    mldh_init(msg, type, group.s6_addr);
    icmp6h_set_cksum_raw(msg, static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, IP6_HDR_LEN, MLD_MINLEN)));
    // Our own messages come back only for a multicast router, which must see this host's
    // memberships like any other listener's.
    struct ip6_moptions im6o = {ifp, 1, static_cast<uint8_t>(ip6_mrouter != nullptr ? 1 : 0), {nullptr}};
    struct route_cache ro;
    std::memset(&ro, 0, sizeof ro);
    struct ifnet *outif = nullptr;
    icmp6_statinc(ICMP6_STAT_OUTHIST + type);
    icmp6_count_output(ifp, type, 0);
    ip6_output(m, &mld_opts, &ro, unspec ? IPV6_UNSPECSRC : 0, &im6o, nullptr, &outif);
    if (ro.ro_rt != nullptr)
        rtfree(ro.ro_rt);
}

void report_now(struct in6_multi *m)
{
    mld_sendpkt(m, MLD_LISTENER_REPORT, nullptr);
    m->in6m_state = MLD_IREPORTEDLAST;
}

void mld_timeo(void *arg)
{
    auto *m = static_cast<struct in6_multi *>(arg);
    m->in6m_timer = -1;
    callout_stop(&m->in6m_timer_ch);
    if (m->in6m_state == MLD_REPORTPENDING) {
        m->in6m_state = MLD_OTHERLISTENER;
        mld_start_listening(m);
        return;
    }
    // The answer to a query (or the repeat of the first report): this host is now the one
    // that reported last, so its leave is announced.
    report_now(m);
}

// A query for the group (or every group): report now when the router allows no delay, else
// within its maximum delay unless a report is already due sooner.
void answer_query(struct in6_multi *m, uint32_t maxdelay_ms)
{
    if (maxdelay_ms == 0) {
        mld_stoptimer(m);
        report_now(m);
        return;
    }
    if (m->in6m_timer != -1 && remaining_ms(m) <= maxdelay_ms)
        return;
    m->in6m_timer =
        1 + static_cast<int32_t>(static_cast<uint64_t>(arc4random() % maxdelay_ms) * static_cast<uint32_t>(hz) / 1000);
    mld_starttimer(m);
}

void query_input(struct ifnet *ifp, const struct in6_addr &addr, uint32_t maxdelay_ms)
{
    if (ifp->if_flags & IFF_LOOPBACK)
        return;
    bool general = ip6_addr_is_unspecified(addr.s6_addr);
    if (!general && !ip6_addr_is_multicast(addr.s6_addr))
        return;
    struct in6_perif *p = in6_perif_of(ifp);
    if (p == nullptr)
        return;
    for (struct in6_multi *m = p->in6_multiaddrs; m != nullptr; m = m->in6m_next) {
        if (!reportable(m) || m->in6m_state == MLD_REPORTPENDING)
            continue;
        if (general || in6_are_addr_equal(&m->in6m_addr, &addr))
            answer_query(m, maxdelay_ms);
    }
}

// Another listener's report: it speaks for the link, ours is not needed.
void report_input(struct ifnet *ifp, const struct in6_addr &addr, const struct mbuf *m)
{
    if ((m->m_flags & M_LOOP) || !ip6_addr_is_multicast(addr.s6_addr))
        return;
    if (struct in6_multi *in6m = in6_lookup_multi(&addr, ifp)) {
        mld_stoptimer(in6m);
        in6m->in6m_state = MLD_OTHERLISTENER;
    }
}

}  // namespace

extern "C" {

void mld_init(void)
{
    mld_hbh_init(mld_hbh);
    ip6_initpktopts(&mld_opts);
    mld_opts.ip6po_hbh = mld_hbh;
}

void mld_start_listening(struct in6_multi *m)
{
    if (m->in6m_state == MLD_REPORTPENDING && m->in6m_timer > 0) {
        mld_starttimer(m);
        return;
    }
    if (!reportable(m)) {
        m->in6m_timer = -1;
        m->in6m_state = MLD_OTHERLISTENER;
        return;
    }
    report_now(m);
    m->in6m_timer = static_cast<int32_t>(arc4random() % static_cast<uint32_t>(kUnsolicitedIntervalSec * hz));
    mld_starttimer(m);
}

void mld_stop_listening(struct in6_multi *m)
{
    mld_stoptimer(m);
    if (m->in6m_state != MLD_IREPORTEDLAST || !reportable(m))
        return;
    struct in6_addr routers = in6addr_linklocal_allrouters;
    if (in6_setscope(&routers, m->in6m_ifp, nullptr) == 0)
        mld_sendpkt(m, MLD_LISTENER_DONE, &routers);
}

void mld_stoptimer(struct in6_multi *m)
{
    if (m->in6m_timer == -1)
        return;
    callout_stop(&m->in6m_timer_ch);
    m->in6m_timer = -1;
}

void mld_input(struct mbuf *m, int off)
{
    auto *msg = static_cast<uint8_t *>(ip6_exthdr_get(&m, off, MLD_MINLEN));
    if (msg == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    const uint8_t *src = mtod(m, const uint8_t *) + IP6H_SRC;
    struct in6_addr addr;
    std::memcpy(addr.s6_addr, mldh_addr(msg), 16);
    // Listener messages are link-local business: from elsewhere they are forged or misrouted.
    if (ifp != nullptr && ip6_addr_is_linklocal(src) && in6_setscope(&addr, ifp, nullptr) == 0) {
        if (mldh_type(msg) == MLD_LISTENER_QUERY)
            query_input(ifp, addr, mldh_maxdelay(msg));
        else if (mldh_type(msg) == MLD_LISTENER_REPORT)
            report_input(ifp, addr, m);
    }
    m_freem(m);
}

}  // extern "C"
