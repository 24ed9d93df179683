// Interfaces: the interface list and the index tables, attach and detach, the inert operations
// of a departing interface, the per-family data of the domains, and the one-second watchdog.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/pfil.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/standin/inet6.h"

extern "C" {

struct ifnet_head ifnet = {nullptr, &ifnet.tqh_first};
struct ifnet **ifindex2ifnet;
struct ifaddr **ifnet_addrs;
int if_indexlim;
int if_index;
struct pfil_head if_pfil;
int ifqmaxlen = 256;
struct callout if_slowtimo_ch;

}  // extern "C"

namespace {

// Set once the domains exist: if_attach then gives a new interface its per-family data itself.
bool domains_ready;

// Grows both index tables by IF_INDEX_GROW slots (zero-filled, old contents kept).
void grow_index_tables()
{
    if (if_indexlim >= IF_INDEX_MAX)
        panic("too many interfaces");
    int n = if_indexlim + IF_INDEX_GROW;
    if (n > IF_INDEX_MAX)
        n = IF_INDEX_MAX;
    auto *ifs = static_cast<struct ifnet **>(malloc_bsd(sizeof(struct ifnet *) * n, M_IFADDR, M_ZERO));
    auto *addrs = static_cast<struct ifaddr **>(malloc_bsd(sizeof(struct ifaddr *) * n, M_IFADDR, M_ZERO));
    if (ifs == nullptr || addrs == nullptr)
        panic("if_attach: no memory for the index tables");
    if (if_indexlim > 0) {
        std::memcpy(ifs, ifindex2ifnet, sizeof(struct ifnet *) * if_indexlim);
        std::memcpy(addrs, ifnet_addrs, sizeof(struct ifaddr *) * if_indexlim);
    }
    struct ifnet **old_ifs = ifindex2ifnet;
    struct ifaddr **old_addrs = ifnet_addrs;
    // Receive threads read the table without a lock: they see the old one or the new one whole.
    __atomic_store_n(&ifnet_addrs, addrs, __ATOMIC_RELEASE);
    __atomic_store_n(&ifindex2ifnet, ifs, __ATOMIC_RELEASE);
    __atomic_store_n(&if_indexlim, n, __ATOMIC_RELEASE);
    if (old_ifs != nullptr) {
        // A receive thread may still be reading the old table: free it with the others parked.
        quiesce_all();
        free_bsd(old_ifs, M_IFADDR);
        free_bsd(old_addrs, M_IFADDR);
        unquiesce_all();
    }
}

// The lowest free index from 1 up; the tables grow when every slot is taken.
int allocate_index()
{
    for (int i = 1; i < if_indexlim; i++)
        if (ifindex2ifnet[i] == nullptr)
            return i;
    int idx = if_indexlim == 0 ? 1 : if_indexlim;
    grow_index_tables();
    return idx;
}

void list_append(struct ifnet *ifp)
{
    ifp->if_list.tqe_next = nullptr;
    ifp->if_list.tqe_prev = ifnet.tqh_last;
    *ifnet.tqh_last = ifp;
    ifnet.tqh_last = &ifp->if_list.tqe_next;
}

void list_remove(struct ifnet *ifp)
{
    if (ifp->if_list.tqe_next != nullptr)
        ifp->if_list.tqe_next->if_list.tqe_prev = ifp->if_list.tqe_prev;
    else
        ifnet.tqh_last = ifp->if_list.tqe_prev;
    *ifp->if_list.tqe_prev = ifp->if_list.tqe_next;
    ifp->if_list.tqe_next = nullptr;
    ifp->if_list.tqe_prev = nullptr;
}

// Asks every protocol of a family (that has a user-request operation) to purge ifp: true when
// at least one was asked.
bool purge_family(struct domain *dp, struct ifnet *ifp, bool only_flagged)
{
    bool asked = false;
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_usrreq == nullptr)
            continue;
        if (only_flagged && !(pr->pr_flags & PR_PURGEIF))
            continue;
        struct socket so;
        std::memset(&so, 0, sizeof so);
        so.so_proto = pr;
        pr->pr_usrreq(&so, PRU_PURGEIF, nullptr, nullptr, reinterpret_cast<struct mbuf *>(ifp), curlwp);
        asked = true;
    }
    return asked;
}

struct ifaddr *first_non_link(struct ifnet *ifp)
{
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family != AF_LINK)
            return ifa;
    return nullptr;
}

// Removes every address but the link addresses. The protocols remove their own; an address
// that is still first after its family was asked is removed here, so that a family whose
// protocols leave it cannot hold the loop (and with it every quiesced thread) forever.
void purge_addresses(struct ifnet *ifp)
{
    while (struct ifaddr *ifa = first_non_link(ifp)) {
        int family = ifa->ifa_addr->sa_family;
        struct domain *dp = pffinddomain(family);
        bool asked = dp != nullptr && purge_family(dp, ifp, false);
        if (asked && first_non_link(ifp) != ifa)
            continue;
        log(LOG_WARNING, "if_detach: WARNING: AF %d not purged\n", family);
        ifa_remove(ifp, ifa);
    }
}

// Drops what the domains' input queues hold for ifp, and what the queues Ethernet input fills
// hold whether or not their family is attached as a domain yet.
void purge_input_queues(struct ifnet *ifp)
{
    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
        for (struct intrq *q : dp->dom_ifqueues)
            if (q != nullptr)
                if_detach_queues(ifp, q);
    for (struct intrq *q : {&ipintrq, &arpintrq, &ip6intrq})
        if_detach_queues(ifp, q);
}

}  // namespace

extern struct intrq bridgeintrq __attribute__((weak));
extern struct intrq ppoediscinq __attribute__((weak));
extern struct intrq ppoeinq __attribute__((weak));

extern "C" {

struct ifnet *if_byindex(unsigned idx)
{
    struct ifnet **tab = __atomic_load_n(&ifindex2ifnet, __ATOMIC_ACQUIRE);
    if (tab == nullptr || idx == 0 || idx >= static_cast<unsigned>(__atomic_load_n(&if_indexlim, __ATOMIC_ACQUIRE)))
        return nullptr;
    return __atomic_load_n(&tab[idx], __ATOMIC_ACQUIRE);
}

void if_initname(struct ifnet *ifp, const char *name, int unit)
{
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s%d", name, unit);
}

uint32_t if_csum_flags_of(uint64_t capenable)
{
    uint32_t f = 0;
    if (capenable & IFCAP_CSUM_IPv4)
        f |= M_CSUM_IPv4;
    if (capenable & IFCAP_CSUM_TCPv4)
        f |= M_CSUM_TCPv4;
    if (capenable & IFCAP_CSUM_UDPv4)
        f |= M_CSUM_UDPv4;
    if (capenable & IFCAP_CSUM_TCPv6)
        f |= M_CSUM_TCPv6;
    if (capenable & IFCAP_CSUM_UDPv6)
        f |= M_CSUM_UDPv6;
    return f;
}

void if_attach(struct ifnet *ifp)
{
    if (int err = ex_init(&ifp->if_snd_ex))
        panic("if_attach: ex_init: %d", err);
    ifp->if_addrlist.tqh_first = nullptr;
    ifp->if_addrlist.tqh_last = &ifp->if_addrlist.tqh_first;
    list_append(ifp);

    int idx = allocate_index();
    ifp->if_index = static_cast<uint16_t>(idx);
    if (idx > if_index)
        if_index = idx;
    __atomic_store_n(&ifindex2ifnet[idx], ifp, __ATOMIC_RELEASE);

    if (ifp->if_snd.ifq_maxlen == 0)
        ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_broadcastaddr = nullptr;
    ifp->if_link_state = LINK_STATE_UNKNOWN;
    ifp->if_capenable_tx = ifp->if_capenable_rx = 0;
    ifp->if_csum_flags_tx = ifp->if_csum_flags_rx = 0;
    struct ifq *q = &ifp->if_snd;
    q->altq_type = 0;
    q->altq_disc = nullptr;
    q->altq_flags &= ALTQF_READY;
    q->altq_tbr = nullptr;
    q->altq_ifp = ifp;
    q->ifq_disc = &ifq_fifo;

    ifp->if_pfil.ph_type = PFIL_TYPE_IFNET;
    ifp->if_pfil.ph_key = ifp;
    ifp->if_pfil.ph_shared = 1;
    if (pfil_head_register(&ifp->if_pfil) != 0)
        log(LOG_WARNING, "%s: WARNING: unable to register pfil hook\n", ifp->if_xname);
    struct mbuf **what = reinterpret_cast<struct mbuf **>(static_cast<uintptr_t>(PFIL_IFNET_ATTACH));
    pfil_run_hooks(&if_pfil, what, ifp, PFIL_IFNET);

    if (domains_ready)
        if_attachdomain1(ifp);
    rt_ifannouncemsg(ifp, IFAN_ARRIVAL);
}

void if_attachdomain(void)
{
    domains_ready = true;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
        if_attachdomain1(ifp);
}

void if_attachdomain1(struct ifnet *ifp)
{
    std::memset(ifp->if_afdata, 0, sizeof ifp->if_afdata);
    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_ifattach != nullptr && dp->dom_family >= 0 && dp->dom_family < IF_NAFDATA)
            ifp->if_afdata[dp->dom_family] = dp->dom_ifattach(ifp);
}

int if_nulloutput(struct ifnet *, struct mbuf *m, const struct sockaddr *, struct rtentry *)
{
    if (m != nullptr)
        m_freem(m);
    return ENXIO;
}

void if_nullinput(struct ifnet *, struct mbuf *m)
{
    if (m != nullptr)
        m_freem(m);
}

void if_nullstart(struct ifnet *ifp)
{
    // The start contract still holds: the caller's lock and deferral are released here.
    if_snd_leave(ifp, nw_thread_istracked_fast());
}

int if_nullioctl(struct ifnet *, unsigned long, void *) { return ENXIO; }
int if_nullinit(struct ifnet *) { return ENXIO; }
void if_nullstop(struct ifnet *, int) {}
void if_nullwatchdog(struct ifnet *) {}
void if_nulldrain(struct ifnet *) {}

void if_deactivate(struct ifnet *ifp)
{
    ifp->if_output = if_nulloutput;
    ifp->if_input = if_nullinput;
    ifp->if_start = if_nullstart;
    ifp->if_ioctl = if_nullioctl;
    ifp->if_init = if_nullinit;
    ifp->if_stop = if_nullstop;
    ifp->if_watchdog = if_nullwatchdog;
    ifp->if_drain = if_nulldrain;
    ifp->if_snd.ifq_maxlen = 0;
}

void if_detach_queues(struct ifnet *ifp, struct intrq *q)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    struct mbuf *dropped = nullptr;
    {
        ex_section guard(&stk_ctl.pkt_ex, wtp);
        struct mbuf *prev = nullptr;
        for (struct mbuf *m = q->head, *next; m != nullptr; m = next) {
            next = m->m_nextpkt;
            if (m->m_pkthdr.rcvif != ifp) {
                prev = m;
                continue;
            }
            if (prev != nullptr)
                prev->m_nextpkt = next;
            else
                q->head = next;
            if (q->tail == m)
                q->tail = prev;
            q->len--;
            q->drops++;
            m->m_nextpkt = dropped;
            dropped = m;
        }
    }
    while (dropped != nullptr) {
        struct mbuf *next = dropped->m_nextpkt;
        dropped->m_nextpkt = nullptr;
        m_freem_wtp(dropped, wtp);
        dropped = next;
    }
}

void if_detach(struct ifnet *ifp)
{
    quiesce_all();
    if_down(ifp);
    struct ifq *q = &ifp->if_snd;
    // altq_disable takes the send-queue lock itself; every other thread is parked anyway.
    if (altq_is_enabled(q))
        altq_disable(q);
    if (altq_is_attached(q))
        altq_detach(q);
    struct mbuf **what = reinterpret_cast<struct mbuf **>(static_cast<uintptr_t>(PFIL_IFNET_DETACH));
    pfil_run_hooks(&if_pfil, what, ifp, PFIL_IFNET);
    pfil_head_unregister(&ifp->if_pfil);
    // Modules were told above; what they left hooked on this interface's head goes with it.
    pfil_head_free_hooks(&ifp->if_pfil);

    purge_addresses(ifp);
    if_free_sadl(ifp);
    if_rt_purge(ifp);

    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        int fam = dp->dom_family;
        if (dp->dom_ifdetach != nullptr && fam >= 0 && fam < IF_NAFDATA && ifp->if_afdata[fam] != nullptr) {
            dp->dom_ifdetach(ifp, ifp->if_afdata[fam]);
            ifp->if_afdata[fam] = nullptr;
        }
        purge_family(dp, ifp, true);
    }
    rt_ifannouncemsg(ifp, IFAN_DEPARTURE);

    __atomic_store_n(&ifindex2ifnet[ifp->if_index], nullptr, __ATOMIC_RELEASE);
    list_remove(ifp);

    purge_input_queues(ifp);
    // Whole frames for PPPoE and the bridge carry the interface too.
    if (&ppoediscinq != nullptr)
        if_detach_queues(ifp, &ppoediscinq);
    if (&ppoeinq != nullptr)
        if_detach_queues(ifp, &ppoeinq);
    if (&bridgeintrq != nullptr)
        if_detach_queues(ifp, &bridgeintrq);
    // Deferred link-state changes name the interface by index, which the next attach may
    // reuse: they must not reach that newcomer.
    if_detach_queues(ifp, &linkstate_intrq);

    ex_destroy(&ifp->if_snd_ex);
    unquiesce_all();
}

void if_slowtimo(void *)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (ifp->if_timer <= 0 || --ifp->if_timer > 0)
            continue;
        if (ifp->if_watchdog != nullptr)
            ifp->if_watchdog(ifp);
    }
    callout_reset(&if_slowtimo_ch, hz, if_slowtimo, nullptr);
}

void ifinit(void)
{
    callout_init(&if_slowtimo_ch);
    callout_reset(&if_slowtimo_ch, hz, if_slowtimo, nullptr);
    if_pfil.ph_type = PFIL_TYPE_IFNET;
    if_pfil.ph_key = nullptr;
    if (pfil_head_register(&if_pfil) != 0)
        log(LOG_WARNING, "WARNING: unable to register pfil hook\n");
}

void if_data_gather(struct if_data *d, const struct ifnet *ifp)
{
    std::memset(d, 0, sizeof *d);
    d->ifi_type = ifp->if_type;
    d->ifi_addrlen = ifp->if_addrlen;
    d->ifi_hdrlen = ifp->if_hdrlen;
    d->ifi_link_state = ifp->if_link_state;
    d->ifi_mtu = ifp->if_mtu;
    d->ifi_metric = ifp->if_metric;
    d->ifi_baudrate = ifp->if_baudrate;
    d->ifi_ipackets = __atomic_load_n(&ifp->if_ipackets, __ATOMIC_RELAXED);
    d->ifi_ierrors = __atomic_load_n(&ifp->if_ierrors, __ATOMIC_RELAXED);
    d->ifi_opackets = __atomic_load_n(&ifp->if_opackets, __ATOMIC_RELAXED);
    d->ifi_oerrors = __atomic_load_n(&ifp->if_oerrors, __ATOMIC_RELAXED);
    d->ifi_collisions = __atomic_load_n(&ifp->if_collisions, __ATOMIC_RELAXED);
    d->ifi_ibytes = __atomic_load_n(&ifp->if_ibytes, __ATOMIC_RELAXED);
    d->ifi_obytes = __atomic_load_n(&ifp->if_obytes, __ATOMIC_RELAXED);
    d->ifi_imcasts = __atomic_load_n(&ifp->if_imcasts, __ATOMIC_RELAXED);
    d->ifi_omcasts = __atomic_load_n(&ifp->if_omcasts, __ATOMIC_RELAXED);
    d->ifi_iqdrops = __atomic_load_n(&ifp->if_iqdrops, __ATOMIC_RELAXED);
    d->ifi_noproto = __atomic_load_n(&ifp->if_noproto, __ATOMIC_RELAXED);
    d->ifi_lastchange_sec = static_cast<int32_t>(ifp->if_lastchange.tv_sec);
    d->ifi_lastchange_usec = static_cast<int32_t>(ifp->if_lastchange.tv_usec);
}

void if_data_clr(struct ifnet *ifp)
{
    for (uint64_t *c : {&ifp->if_ipackets, &ifp->if_ierrors, &ifp->if_opackets, &ifp->if_oerrors,
                        &ifp->if_collisions, &ifp->if_ibytes, &ifp->if_obytes, &ifp->if_imcasts,
                        &ifp->if_omcasts, &ifp->if_iqdrops, &ifp->if_noproto})
        __atomic_store_n(c, 0, __ATOMIC_RELAXED);
    ifp->if_lastchange.tv_sec = 0;
    ifp->if_lastchange.tv_usec = 0;
}

}  // extern "C"
