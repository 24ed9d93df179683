// IGMP versions 1 and 2, the host side: reports when a group is joined and when a router asks
// (after a random delay, suppressed by another member's report), leaves for version-2
// routers, the version of each interface's routers, and every valid message handed on to the
// raw IGMP sockets.
#include "sys/netinet/igmp_var.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/igmp_wire.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/sysctl/nlist.h"

extern "C" {
uint64_t igmpstat[IGMP_NSTATS];
struct router_info_list rti_head;
struct pool igmp_rti_pool;
int igmp_timers_are_running;
}

POOL_INIT(igmp_rti_pool, sizeof(struct router_info), 0, 0, 0, "igmppl", nullptr);
NLIST_EXPORT(igmpstat);

namespace {

constexpr int kIgmpPacketLen = IP_HDR_LEN + IGMP_MINLEN;
static_assert(kIgmpPacketLen == 28);

void stat(int i) { igmpstat[i]++; }

// A random report delay of 1..n fast ticks. The stack's generator, not an unseeded one: hosts
// on one link that all drew the same delays would all report at once, and the suppression by
// the first report would never work.
unsigned random_delay(unsigned n) { return arc4random() % n + 1; }

bool on_loopback(const struct ifnet *ifp) { return (ifp->if_flags & IFF_LOOPBACK) != 0; }

bool never_reported(const struct in_multi *inm)
{
    return igmp_local_group(inm->inm_addr.s_addr) || on_loopback(inm->inm_ifp);
}

// The router version of a membership's interface; memberships that are never reported have no
// router record and read as version 2.
int router_version(const struct in_multi *inm)
{
    return inm->inm_rti != nullptr ? inm->inm_rti->rti_type : IGMP_v2_ROUTER;
}

int report_type(const struct in_multi *inm)
{
    return router_version(inm) == IGMP_v1_ROUTER ? IGMP_v1_HOST_MEMBERSHIP_REPORT : IGMP_v2_HOST_MEMBERSHIP_REPORT;
}

struct router_info *find_rti(const struct ifnet *ifp)
{
    for (struct router_info *rti = rti_head.lh_first; rti != nullptr; rti = rti->rti_link.le_next)
        if (rti->rti_ifp == ifp)
            return rti;
    return nullptr;
}

struct router_info *find_or_make_rti(struct ifnet *ifp)
{
    if (struct router_info *rti = find_rti(ifp))
        return rti;
    auto *rti = static_cast<struct router_info *>(pool_get(&igmp_rti_pool, 0));
    if (rti == nullptr)
        return nullptr;
    rti->rti_ifp = ifp;
    rti->rti_type = IGMP_v2_ROUTER;
    rti->rti_age = 0;
    rti->rti_link.le_next = rti_head.lh_first;
    if (rti_head.lh_first != nullptr)
        rti_head.lh_first->rti_link.le_prev = &rti->rti_link.le_next;
    rti_head.lh_first = rti;
    rti->rti_link.le_prev = &rti_head.lh_first;
    return rti;
}

void start_timer(struct in_multi *inm, unsigned n)
{
    inm->inm_state = IGMP_DELAYING_MEMBER;
    inm->inm_timer = random_delay(n);
    igmp_timers_are_running = 1;
}

// Every membership of the host (all buckets of the membership hash).
template <class F>
void for_each_membership(F f)
{
    if (in_multihashtbl == nullptr)
        return;
    for (unsigned b = 0; b < IN_MULTI_HASH_SIZE; b++)
        for (struct in_multi *inm = in_multihashtbl[b].lh_first, *next; inm != nullptr; inm = next) {
            next = inm->inm_list.le_next;
            f(inm);
        }
}

void query_v1(struct mbuf *m, const uint8_t *ip, struct ifnet *ifp, bool *drop)
{
    struct router_info *rti = find_or_make_rti(ifp);
    if (rti == nullptr)
        return;
    rti->rti_type = IGMP_v1_ROUTER;
    rti->rti_age = 0;
    if (iph_dst(ip) != hton32(INADDR_ALLHOSTS_GROUP)) {
        stat(IGMP_STAT_RCV_BADQUERIES);
        *drop = true;
        return;
    }
    (void)m;
    for_each_membership([&](struct in_multi *inm) {
        if (inm->inm_ifp == ifp && inm->inm_timer == 0 && !igmp_local_group(inm->inm_addr.s_addr))
            start_timer(inm, IGMP_RANDOM_DELAY_TICKS);
    });
}

void query_v2(const uint8_t *ip, unsigned code, struct ifnet *ifp, bool *drop)
{
    const uint32_t dst = iph_dst(ip);
    if (!in_multicast_n(dst)) {
        stat(IGMP_STAT_RCV_BADQUERIES);
        *drop = true;
        return;
    }
    unsigned n = code * 5 / IGMP_TIMER_SCALE;
    if (n == 0)
        n = 1;
    const bool general = dst == hton32(INADDR_ALLHOSTS_GROUP);
    for_each_membership([&](struct in_multi *inm) {
        if (inm->inm_ifp != ifp || igmp_local_group(inm->inm_addr.s_addr))
            return;
        if (!general && inm->inm_addr.s_addr != dst)
            return;
        switch (inm->inm_state) {
        case IGMP_DELAYING_MEMBER:
            if (inm->inm_timer > n)
                start_timer(inm, n);
            break;
        case IGMP_IDLE_MEMBER:
        case IGMP_LAZY_MEMBER:
        case IGMP_AWAKENING_MEMBER:
            start_timer(inm, n);
            break;
        case IGMP_SLEEPING_MEMBER:
            inm->inm_state = IGMP_AWAKENING_MEMBER;
            break;
        default:
            break;
        }
    });
}

// The checks both report versions make; false when the report is dropped. A source of
// 0.x.y.z is rewritten to the subnet of the interface's first address, when it has one.
bool accept_report(uint8_t *ip, const uint8_t *igmp, struct ifnet *ifp, bool *drop)
{
    stat(IGMP_STAT_RCV_REPORTS);
    if (on_loopback(ifp))
        return false;
    const uint32_t group = igmph_group(igmp);
    if (!in_multicast_n(group) || group != iph_dst(ip)) {
        stat(IGMP_STAT_RCV_BADREPORTS);
        *drop = true;
        return false;
    }
    if (in_first_byte(iph_src(ip)) == 0)
        if (struct in_ifaddr *ia = in_ifaddr_of_ifp(ifp))
            iph_set_src(ip, ia->ia_subnet);
    return true;
}

void report_v1(uint8_t *ip, const uint8_t *igmp, struct ifnet *ifp, bool *drop)
{
    if (!accept_report(ip, igmp, ifp, drop))
        return;
    struct in_multi *inm = in_lookup_multi({igmph_group(igmp)}, ifp);
    if (inm == nullptr)
        return;
    inm->inm_timer = 0;
    stat(IGMP_STAT_RCV_OURREPORTS);
    if (inm->inm_state == IGMP_DELAYING_MEMBER && router_version(inm) == IGMP_v1_ROUTER)
        inm->inm_state = IGMP_LAZY_MEMBER;
    else
        inm->inm_state = IGMP_SLEEPING_MEMBER;
}

void report_v2(uint8_t *ip, const uint8_t *igmp, struct ifnet *ifp, bool *drop)
{
    // Our own report, looped back for the routing daemon: for the raw sockets only.
    struct in_ifaddr *ia = in_ifaddr_of_ifp(ifp);
    if (ia != nullptr && ia->ia_addr.sin_addr.s_addr == iph_src(ip))
        return;
    if (!accept_report(ip, igmp, ifp, drop))
        return;
    struct in_multi *inm = in_lookup_multi({igmph_group(igmp)}, ifp);
    if (inm == nullptr)
        return;
    inm->inm_timer = 0;
    stat(IGMP_STAT_RCV_OURREPORTS);
    switch (inm->inm_state) {
    case IGMP_DELAYING_MEMBER:
    case IGMP_IDLE_MEMBER:
    case IGMP_AWAKENING_MEMBER:
        inm->inm_state = IGMP_LAZY_MEMBER;
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

int igmp_joingroup(struct in_multi *inm)
{
    inm->inm_state = IGMP_IDLE_MEMBER;
    if (never_reported(inm)) {
        inm->inm_timer = 0;
        return 0;
    }
    struct router_info *rti = find_or_make_rti(inm->inm_ifp);
    if (rti == nullptr)
        return ENOMEM;
    inm->inm_rti = rti;
    igmp_sendpkt(inm, report_type(inm));
    start_timer(inm, IGMP_RANDOM_DELAY_TICKS);
    return 0;
}

void igmp_leavegroup(struct in_multi *inm)
{
    if (inm->inm_state != IGMP_DELAYING_MEMBER && inm->inm_state != IGMP_IDLE_MEMBER)
        return;
    if (never_reported(inm) || router_version(inm) == IGMP_v1_ROUTER)
        return;
    igmp_sendpkt(inm, IGMP_HOST_LEAVE_MESSAGE);
}

void igmp_sendpkt(struct in_multi *inm, int type)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr)
        return;
    m->m_data += max_linkhdr;
    m->m_len = kIgmpPacketLen;
    m->m_pkthdr.len = kIgmpPacketLen;
    uint8_t *ip = mtod(m, uint8_t *);
    std::memset(ip, 0, kIgmpPacketLen);
    iph_set_len(ip, kIgmpPacketLen);
    iph_set_p(ip, IPPROTO_IGMP);
    iph_set_dst(ip, inm->inm_addr.s_addr);
    uint8_t *igmp = ip + IP_HDR_LEN;
    igmph_set_type(igmp, static_cast<uint8_t>(type));
    igmph_set_group(igmp, inm->inm_addr.s_addr);
    igmph_set_cksum_raw(igmp, static_cast<uint16_t>(in4_cksum(m, 0, IP_HDR_LEN, IGMP_MINLEN)));

    struct ip_moptions imo;
    std::memset(&imo, 0, sizeof imo);
    imo.imo_multicast_ifp = inm->inm_ifp;
    imo.imo_multicast_ttl = 1;
    // The routing daemon hears this host's own reports through the loopback.
    imo.imo_multicast_loop = ip_mrouter != nullptr;
    ip_output(m, nullptr, nullptr, 0, &imo, nullptr);
    stat(IGMP_STAT_SND_REPORTS);
}

void igmp_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    const int hlen = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    stat(IGMP_STAT_RCV_TOTAL);
    const int len = iph_len(mtod(m, uint8_t *)) - hlen;
    if (len < IGMP_MINLEN) {
        stat(IGMP_STAT_RCV_TOOSHORT);
        m_freem(m);
        return;
    }
    const int need = hlen + IGMP_MINLEN;
    if (m->m_len < need && (m = m_pullup(m, need)) == nullptr) {
        stat(IGMP_STAT_RCV_TOOSHORT);
        return;
    }
    // A report from 0.x.y.z gets its source rewritten below: never in storage a copy shares.
    if (in_first_byte(iph_src(mtod(m, uint8_t *))) == 0 && !m_writable(m) &&
        (m_makewritable(&m, 0, need, M_DONTWAIT) != 0 || m == nullptr)) {
        stat(IGMP_STAT_RCV_TOOSHORT);
        m_freem(m);
        return;
    }
    if (in4_cksum(m, 0, hlen, len) != 0) {
        stat(IGMP_STAT_RCV_BADSUM);
        m_freem(m);
        return;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    const uint8_t *igmp = ip + hlen;
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    bool drop = false;
    switch (igmph_type(igmp)) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        stat(IGMP_STAT_RCV_QUERIES);
        if (ifp == nullptr || on_loopback(ifp))
            break;
        if (igmph_code(igmp) == 0)
            query_v1(m, ip, ifp, &drop);
        else
            query_v2(ip, igmph_code(igmp), ifp, &drop);
        break;
    case IGMP_v1_HOST_MEMBERSHIP_REPORT:
        if (ifp != nullptr)
            report_v1(ip, igmp, ifp, &drop);
        break;
    case IGMP_v2_HOST_MEMBERSHIP_REPORT:
        if (ifp != nullptr)
            report_v2(ip, igmp, ifp, &drop);
        break;
    default:
        break;
    }
    if (drop) {
        m_freem(m);
        return;
    }
    rip_input(m, hlen, proto);
}

void igmp_fasttimo(void)
{
    if (!igmp_timers_are_running)
        return;
    igmp_timers_are_running = 0;
    for_each_membership([](struct in_multi *inm) {
        if (inm->inm_timer == 0)
            return;
        if (--inm->inm_timer == 0) {
            if (inm->inm_state == IGMP_DELAYING_MEMBER) {
                igmp_sendpkt(inm, report_type(inm));
                inm->inm_state = IGMP_IDLE_MEMBER;
            }
        } else {
            igmp_timers_are_running = 1;
        }
    });
}

void igmp_slowtimo(void)
{
    for (struct router_info *rti = rti_head.lh_first; rti != nullptr; rti = rti->rti_link.le_next) {
        if (rti->rti_type != IGMP_v1_ROUTER)
            continue;
        if (++rti->rti_age >= IGMP_AGE_THRESHOLD)
            rti->rti_type = IGMP_v2_ROUTER;
    }
}

void igmp_purgeif(struct ifnet *ifp)
{
    struct router_info *rti = find_rti(ifp);
    if (rti == nullptr)
        return;
    // Memberships that outlive the interface's addresses (the routing daemon's all-groups
    // record goes after this) must not keep a pointer to the freed record.
    for_each_membership([&](struct in_multi *inm) {
        if (inm->inm_rti == rti)
            inm->inm_rti = nullptr;
    });
    *rti->rti_link.le_prev = rti->rti_link.le_next;
    if (rti->rti_link.le_next != nullptr)
        rti->rti_link.le_next->rti_link.le_prev = rti->rti_link.le_prev;
    pool_put(&igmp_rti_pool, rti);
}

}  // extern "C"
