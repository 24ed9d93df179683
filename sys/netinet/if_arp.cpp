// ARP over Ethernet: the route hook that keeps a record on every neighbour route, resolution
// for Ethernet output with one held packet and a bounded number of requests, input (answers,
// cache updates, duplicate addresses, proxies), the refresh and expiry timer, and reverse ARP.
//
// A packet is only ever read as far as its head says, and the head must say what this stack
// speaks: 4-byte protocol addresses and the receiving interface's hardware address length.
// Anything else is counted as a bad length and dropped before any address is read, so a reply
// never carries bytes beyond our own link address.
#include "sys/netinet/if_arp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/sleep.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/ether_wire.h"
#include "sys/netinet/arp_wire.h"
#include "sys/netinet/in_var.h"
#include "sys/route/route.h"
#include "sys/route/rt_learned.h"
#include "sys/socket/domain.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

uint64_t arpstat[ARP_NSTATS];
struct intrq arpintrq;
struct intrq revarpintrq;
int arpt_prune = 300;
int arpt_keep = 1200;
int arpt_down = 20;
int arpt_refresh = 300;
int arp_maxtries = 5;
int useloopback = 1;
int arp_inuse;
int arp_allocated;
// Room for the entries of a link a few thousand neighbours share (a /20 of them talking to us),
// and a bound on what anyone on the link can make us keep by asking.
int arp_learned;
int arp_maxlearned = 4096;
uint64_t arp_refused;
const struct rt_learned arp_bound = {&arp_learned, &arp_maxlearned, &arp_refused};

}  // extern "C"

NLIST_EXPORT(arpstat);
NLIST_EXPORT(arpintrq);
// Names are looked up over their first 11 characters: "arp_maxtries=N" at start finds it.
NLIST_EXPORT_AS(arp_maxtrie, arp_maxtries);
NLIST_EXPORT(useloopback);

namespace {

struct {
    struct llinfo_arp *lh_first;
} llinfo_arp_head;

int arp_locked;
bool arp_started;
// arpt_keep in TIME units, taken from the seconds of arpt_keep at the first route hook.
uint32_t arpt_keep_time;
struct callout arptimer_ch;

// A reverse-ARP exchange in progress: the interface, and the answer once taken.
struct revarp_state {
    struct ifnet *ifp;
    bool answered;
    struct in_addr server, self;
} revarp;

inline void stat(int i) { arpstat[i]++; }
inline uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

// The reverse guard around every change of the record list.
struct arp_lock_section {
    arp_lock_section() { arp_locked++; }
    ~arp_lock_section() { arp_locked--; }
    arp_lock_section(const arp_lock_section &) = delete;
    arp_lock_section &operator=(const arp_lock_section &) = delete;
};

struct sockaddr_dl *gateway_dl(struct rtentry *rt) { return reinterpret_cast<struct sockaddr_dl *>(rt->rt_gateway); }

bool gateway_is_link(const struct rtentry *rt)
{
    return rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK;
}

struct in_addr key_addr(const struct rtentry *rt) { return csatosin(rt_key(rt))->sin_addr; }

bool ieee1394(const struct ifnet *ifp) { return ifp->if_type == IFT_IEEE1394; }

const uint8_t *own_lladdr(const struct ifnet *ifp) { return if_lladdr_bytes(ifp); }

// The address of ifp to send requests from: the route's interface address, else the first.
bool source_of(struct rtentry *rt, struct ifnet *ifp, struct in_addr *out)
{
    if (rt != nullptr && rt->rt_ifa != nullptr && rt->rt_ifa->ifa_addr != nullptr &&
        rt->rt_ifa->ifa_addr->sa_family == AF_INET) {
        *out = csatosin(rt->rt_ifa->ifa_addr)->sin_addr;
        return true;
    }
    if (struct in_ifaddr *ia = in_ifaddr_of_ifp(ifp)) {
        *out = ia->ia_addr.sin_addr;
        return true;
    }
    return false;
}

void la_free(struct rtentry *rt)
{
    auto *la = static_cast<struct llinfo_arp *>(rt->rt_llinfo);
    if (la == nullptr)
        return;
    arp_lock_section guard;
    if (la->la_list.le_next != nullptr)
        la->la_list.le_next->la_list.le_prev = la->la_list.le_prev;
    *la->la_list.le_prev = la->la_list.le_next;
    m_freem(la->la_hold);
    rt_learned_release(&arp_bound, &la->la_learned);
    free_bsd(la, M_RTABLE);
    arp_inuse--;
    rt->rt_llinfo = nullptr;
    rt->rt_flags &= ~RTF_LLINFO;
}

// The host's address equal to a on ifp, or null.
struct in_ifaddr *own_on(struct in_addr a, const struct ifnet *ifp)
{
    if (in_ifaddrhashtbl == nullptr)
        return nullptr;
    for (struct in_ifaddr *ia = in_ifaddr_bucket_of(a)->lh_first; ia != nullptr; ia = ia->ia_hash.le_next)
        if (in_hosteq(ia->ia_addr.sin_addr, a) && ia->ia_ifp == ifp)
            return ia;
    return nullptr;
}

// Once: the entry lifetime in TIME units and the timer.
void arp_start()
{
    if (arp_started)
        return;
    arp_started = true;
    if (TIME.tv_sec == 0)
        log(LOG_ERR, "arp: no ticker?");
    arpt_keep_time = tireal_ti_small(static_cast<uint32_t>(arpt_keep));
    callout_init(&arptimer_ch);
    callout_reset(&arptimer_ch, hz, arptimer, nullptr);
}

// Output goes through the entry: it is no longer one that only a sender's packet made.
void la_used(struct llinfo_arp *la) { rt_learned_release(&arp_bound, &la->la_learned); }

void send_arp(struct ifnet *ifp, struct mbuf *m)
{
    struct sockaddr sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_len = 2;
    sa.sa_family = AF_ARP;
    ifp->if_output(ifp, m, &sa, nullptr);
}

// Looks the neighbour up (making its route when create is set): its record, or null. sha is
// the sender hardware address of the ARP packet that asked, for the log (null from output).
struct llinfo_arp *arplookup(struct ifnet *ifp, struct in_addr addr, bool create, bool proxy, const uint8_t *sha,
                             int shalen)
{
    struct sockaddr_inarp sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    if (proxy) {
        sin.sin_other = SIN_PROXY;
        sin.sin_index = ifp != nullptr ? ifp->if_index : 0;
    }
    auto *key = reinterpret_cast<struct sockaddr *>(&sin);
    struct rtentry *rt = rtalloc1(key, create, nullptr);
    if (rt == nullptr && proxy && sin.sin_index != 0) {
        sin.sin_index = 0;
        rt = rtalloc1(key, create, nullptr);
    }
    if (rt == nullptr)
        return nullptr;
    rt->rt_refcnt--;
    if ((rt->rt_flags & RTF_LLINFO) && !(rt->rt_flags & RTF_GATEWAY) && gateway_is_link(rt) && rt->rt_llinfo != nullptr)
        return static_cast<struct llinfo_arp *>(rt->rt_llinfo);
    if (create) {
        const char *why = "gateway route is not ours";
        if (rt->rt_flags & RTF_GATEWAY) {
            why = "host is not on local network";
        } else if (!(rt->rt_flags & RTF_LLINFO)) {
            why = "could not allocate llinfo";
            stat(ARP_STAT_ALLOCFAIL);
        }
        char a[16];
        std::snprintf(a, sizeof a, "%s", in_fmtaddr(addr));
        log(LOG_DEBUG, "arplookup: unable to enter address for %s@%s on %s (%s)\n", a,
            sha != nullptr ? lla_snprintf(sha, shalen) : "?", ifp != nullptr ? ifp->if_xname : "?", why);
        if (rt->rt_refcnt <= 0 && (rt->rt_flags & RTF_CLONED))
            rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    }
    return nullptr;
}

// The request of resolution: one more from the route's address, or REJECT after arp_maxtries.
void resolve_ask(struct ifnet *ifp, struct rtentry *rt, struct llinfo_arp *la, const struct sockaddr *dst)
{
    if (rt->rt_rmx.rmx_expire == 0)
        return;
    rt->rt_flags &= ~RTF_REJECT;
    if (la->la_asked > 0 && rt->rt_rmx.rmx_expire == now())
        return;
    rt->rt_rmx.rmx_expire = now();
    if (la->la_asked < arp_maxtries) {
        struct in_addr src;
        if (source_of(rt, ifp, &src))
            arprequest(ifp, &src, &csatosin(dst)->sin_addr, own_lladdr(ifp));
        la->la_asked++;
    } else {
        rt->rt_flags |= RTF_REJECT;
        rt->rt_rmx.rmx_expire += static_cast<uint32_t>(arpt_down);
        la->la_asked = 0;
    }
}

struct arp_view {
    uint8_t *ah;
    int hln;
    bool has_tha;
    struct in_addr spa, tpa;
    uint8_t *sha() const { return arph_sha(ah); }
    uint8_t *tha() const { return arph_tha(ah); }
};

// Takes the sender's link address into its entry; false when the packet must be dropped (the
// entry belongs to another interface, or is static with another address).
bool store_in_cache(struct ifnet *ifp, struct llinfo_arp *la, const arp_view &v, const uint8_t *lladdr)
{
    struct rtentry *rt = la->la_rt;
    struct sockaddr_dl *sdl = gateway_dl(rt);
    if (rt->rt_ifp != ifp) {
        char sha[64], spa[16];
        std::snprintf(sha, sizeof sha, "%s", lla_snprintf(v.sha(), v.hln));
        std::snprintf(spa, sizeof spa, "%s", in_fmtaddr(v.spa));
        stat(ARP_STAT_RCVOVERINT);
        log(LOG_INFO, "%s on %s tried to write arp info %s on %s\n", sha, ifp->if_xname, spa, rt->rt_ifp->if_xname);
        return false;
    }
    if (sdl->sdl_alen != 0 && std::memcmp(lladdr, CLLADDR(sdl), sdl->sdl_alen) != 0) {
        char sha[64], spa[16];
        std::snprintf(sha, sizeof sha, "%s", lla_snprintf(v.sha(), v.hln));
        std::snprintf(spa, sizeof spa, "%s", in_fmtaddr(v.spa));
        if (rt->rt_flags & RTF_STATIC) {
            stat(ARP_STAT_RCVOVERPERM);
            log(LOG_INFO, "%s tried to overwrite permanent arp info for %s\n", sha, spa);
            return false;
        }
        stat(ARP_STAT_RCVOVER);
        log(LOG_INFO, "arp info overwritten for %s by %s\n", spa, sha);
    }
    if (sdl->sdl_alen != 0 && sdl->sdl_alen != v.hln) {
        stat(ARP_STAT_RCVLENCHG);
        log(LOG_WARNING, "arp from %s: new addr len %d, was %d", in_fmtaddr(v.spa), v.hln, sdl->sdl_alen);
    }
    if (v.hln != ifp->if_addrlen || static_cast<int>(sdl->sdl_len) < SDL_DATA_OFF + sdl->sdl_nlen + v.hln) {
        stat(ARP_STAT_RCVBADLEN);
        log(LOG_WARNING, "arp from %s: addr len: new %d, i/f %d (ignored)", in_fmtaddr(v.spa), v.hln, ifp->if_addrlen);
        return true;
    }
    // Whatever was sent to the old address (a cached forwarding decision) must be made again.
    if (sdl->sdl_alen != 0 && (sdl->sdl_alen != v.hln || std::memcmp(lladdr, CLLADDR(sdl), v.hln) != 0))
        rt_generation_bump();
    std::memcpy(LLADDR(sdl), lladdr, static_cast<size_t>(v.hln));
    sdl->sdl_alen = static_cast<uint8_t>(v.hln);
    if (rt->rt_rmx.rmx_expire != 0)
        rt->rt_rmx.rmx_expire = now() + arpt_keep_time;
    rt->rt_flags &= ~RTF_REJECT;
    la->la_asked = 0;
    if (struct mbuf *held = la->la_hold) {
        la->la_hold = nullptr;
        stat(ARP_STAT_DFRSENT);
        ifp->if_output(ifp, held, rt_key(rt), rt);
    }
    return true;
}

// The local address a packet is for: the host's address equal to tpa (also on a bridge
// member), then equal to spa, then the interface's first. by_tpa tells which it was; *out_ifp
// the interface the answer leaves by.
struct in_ifaddr *local_address(struct ifnet *ifp, const arp_view &v, bool *by_tpa, struct ifnet **out_ifp)
{
    *out_ifp = ifp;
    *by_tpa = true;
    if (struct in_ifaddr *ia = own_on(v.tpa, ifp))
        return ia;
    if (ifp->if_bridge != nullptr) {
        for (struct in_ifaddr *ia = in_ifaddr_bucket_of(v.tpa)->lh_first; ia != nullptr; ia = ia->ia_hash.le_next)
            if (in_hosteq(ia->ia_addr.sin_addr, v.tpa) && ia->ia_ifp->if_bridge == ifp->if_bridge) {
                *out_ifp = ia->ia_ifp;
                return ia;
            }
    }
    *by_tpa = false;
    if (struct in_ifaddr *ia = own_on(v.spa, ifp))
        return ia;
    return in_ifaddr_of_ifp(ifp);
}

// The entry of the sender of a packet, made when the packet is for us and the entries made so
// and not used yet are fewer than arp_maxlearned. At the bound the entries already there stay
// (a flood of made-up senders cannot push out neighbours we know, nor make the table churn);
// the packet is still answered, and a sender we then talk to gets its entry from output.
struct llinfo_arp *learn_sender(struct ifnet *ifp, const arp_view &v, bool create)
{
    if (create && *arp_bound.learned >= *arp_bound.max) {
        struct llinfo_arp *la = arplookup(ifp, v.spa, false, false, v.sha(), v.hln);
        if (la == nullptr)
            rt_learned_admit(&arp_bound);  // counts the refusal
        return la;
    }
    int made = arp_allocated;
    struct llinfo_arp *la = arplookup(ifp, v.spa, create, false, v.sha(), v.hln);
    if (la != nullptr && arp_allocated != made)
        rt_learned_take(&arp_bound, &la->la_learned);
    return la;
}

void free_and_count(struct mbuf *m, int counter)
{
    stat(counter);
    m_freem(m);
}

// The packet writable and whole in its first buffer, and the view of it (the target hardware
// address is absent on IEEE 1394); null when it is gone.
struct mbuf *arp_packet(struct mbuf *m, bool has_tha, arp_view *v)
{
    const int len = static_cast<int>(arph_total_len(mtod(m, const uint8_t *), has_tha));
    if (m_makewritable(&m, 0, len, M_DONTWAIT) != 0 || m == nullptr) {
        m_freem(m);
        return nullptr;
    }
    if (m->m_len < len && (m = m_pullup(m, len)) == nullptr)
        return nullptr;
    *v = arp_view{mtod(m, uint8_t *), arph_hln(mtod(m, uint8_t *)), has_tha, {0}, {0}};
    if (!has_tha)
        arph_set_hrd(v->ah, ARPHRD_IEEE1394);
    std::memcpy(&v->spa.s_addr, arph_spa(v->ah), 4);
    std::memcpy(&v->tpa.s_addr, arph_tpa(v->ah, has_tha), 4);
    return m;
}

// Whether a sender's hardware address names a group: the individual/group bit of an IEEE 802
// address (the broadcast address has it too). No station sends from one.
bool is_group_lladdr(const arp_view &v) { return v.hln == ETHER_ADDR_LEN && (v.sha()[0] & 0x01) != 0; }

// A sender with our own link address is our packet come back; one with the broadcast or a
// group address is lying (and logged): learning it would send our unicast traffic for that
// host to every station of the group.
bool sender_is_plausible(struct ifnet *ifp, const arp_view &v)
{
    const uint8_t *ours = own_lladdr(ifp);
    if (ours != nullptr && std::memcmp(v.sha(), ours, static_cast<size_t>(v.hln)) == 0) {
        stat(ARP_STAT_RCVLOCALSHA);
        return false;
    }
    if (ifp->if_broadcastaddr != nullptr &&
        std::memcmp(v.sha(), ifp->if_broadcastaddr, static_cast<size_t>(v.hln)) == 0) {
        stat(ARP_STAT_RCVBCASTSHA);
        log(LOG_ERR, "%s: arp: link address is broadcast for IP address %s!\n", ifp->if_xname, in_fmtaddr(v.spa));
        return false;
    }
    if (is_group_lladdr(v)) {
        stat(ARP_STAT_RCVBCASTSHA);
        log(LOG_ERR, "%s: arp: link address is multicast for IP address %s!\n", ifp->if_xname, in_fmtaddr(v.spa));
        return false;
    }
    return true;
}

// What the sender tells: nothing without a source address; a duplicate of our address
// (logged, and the answer defends it); else its link address, learnt (a sender claiming the
// broadcast address of the network is taken as the broadcast link address). False when the
// packet must be dropped.
bool note_sender(struct ifnet *ifp, struct in_ifaddr *ia, bool by_tpa, struct in_addr myaddr, arp_view *v)
{
    if (in_nullhost(v->spa)) {
        stat(ARP_STAT_RCVZEROSPA);
        return true;
    }
    if (in_hosteq(v->spa, myaddr)) {
        stat(ARP_STAT_RCVLOCALSPA);
        char a[16];
        std::snprintf(a, sizeof a, "%s", in_fmtaddr(v->spa));
        log(LOG_ERR, "duplicate IP address %s sent from link address %s\n", a, lla_snprintf(v->sha(), v->hln));
        v->tpa = myaddr;
        return true;
    }
    const uint8_t *lladdr = v->sha();
    if (by_tpa && (ia->ia_ifp->if_flags & IFF_BROADCAST) && in_hosteq(v->spa, ia->ia_broadaddr.sin_addr) &&
        ifp->if_broadcastaddr != nullptr)
        lladdr = ifp->if_broadcastaddr;
    struct llinfo_arp *la = learn_sender(ifp, *v, in_hosteq(v->tpa, myaddr));
    return la == nullptr || la->la_rt == nullptr || la->la_rt->rt_gateway == nullptr ||
           store_in_cache(ifp, la, *v, lladdr);
}

// The link address a request is answered with, written as the reply's sender (the requester's
// moving to the target): ours for our address, a published entry's for another (a proxy
// answer, never across a redundancy interface). False when there is none to give.
bool answer_with(struct ifnet *ifp, struct ifnet *out_ifp, struct in_addr myaddr, arp_view &v)
{
    const uint8_t *lladdr;
    if (in_hosteq(v.tpa, myaddr)) {
        lladdr = own_lladdr(out_ifp);
        if (lladdr == nullptr)
            return false;
    } else {
        struct llinfo_arp *la = arplookup(ifp, v.tpa, false, true, nullptr, 0);
        if (la == nullptr || la->la_rt == nullptr)
            return false;
        struct rtentry *rt = la->la_rt;
        if (rt->rt_ifp->if_type == IFT_CARP && ifp->if_type != IFT_CARP)
            return false;
        struct sockaddr_dl *sdl = gateway_dl(rt);
        if (sdl->sdl_alen != v.hln)
            return false;
        lladdr = CLLADDR(sdl);
    }
    if (v.has_tha)
        std::memcpy(v.tha(), v.sha(), static_cast<size_t>(v.hln));
    std::memcpy(v.sha(), lladdr, static_cast<size_t>(v.hln));
    return true;
}

// The request turned into its reply in place and sent back.
void send_reply(struct ifnet *out_ifp, struct mbuf *m, const arp_view &v)
{
    std::memcpy(arph_tpa(v.ah, v.has_tha), &v.spa.s_addr, 4);
    std::memcpy(arph_spa(v.ah), &v.tpa.s_addr, 4);
    arph_set_op(v.ah, ARPOP_REPLY);
    arph_set_pro(v.ah, ARP_PRO_IP);
    if (v.has_tha) {
        m->m_flags &= ~(M_BCAST | M_MCAST);
        m->m_len = m->m_pkthdr.len = ARPH_LEN + 2 * v.hln + 2 * ARP_IP_PLN;
    } else {
        m->m_flags |= M_BCAST;
        m->m_len = m->m_pkthdr.len = ARPH_LEN + v.hln + 2 * ARP_IP_PLN;
    }
    m_freem(m->m_next);
    m->m_next = nullptr;
    m->m_pkthdr.rcvif = nullptr;
    stat(ARP_STAT_SNDTOTAL);
    stat(ARP_STAT_SNDREPLY);
    send_arp(out_ifp, m);
}

}  // namespace

extern "C" {

void arpinit(void)
{
    intrq_init(&arpintrq, arpintr1, ARPINTRQ_MAXLEN);
    intrq_init(&revarpintrq, in_revarpinput, ARPINTRQ_MAXLEN);
}

void arp_ifinit(struct ifnet *ifp, struct ifaddr *ifa)
{
    struct in_addr a = csatosin(ifa->ifa_addr)->sin_addr;
    if (!in_nullhost(a))
        arprequest(ifp, &a, &a, own_lladdr(ifp));
    ifa->ifa_rtrequest = arp_rtrequest;
    ifa->ifa_flags |= RTF_CLONING;
}

void arp_rtrequest(int req, struct rtentry *rt, const struct rt_addrinfo *info)
{
    (void)info;
    arp_start();
    if (rt->rt_flags & RTF_GATEWAY)
        return;
    arp_lock_section guard;
    struct ifnet *ifp = rt->rt_ifp;
    switch (req) {
    case RTM_ADD: {
        if (!(rt->rt_flags & RTF_HOST) && rt_mask(rt) != nullptr &&
            csatosin(rt_mask(rt))->sin_addr.s_addr != INADDR_BROADCAST)
            rt->rt_flags |= RTF_CLONING;
        if (rt->rt_flags & RTF_CLONING) {
            // The prefix route: its clones start with an empty link address.
            struct sockaddr_dl null_sdl;
            sockaddr_dl_init(&null_sdl, sizeof null_sdl, ifp->if_index, ifp->if_type, nullptr, 0, nullptr, 0);
            null_sdl.sdl_len = sizeof null_sdl;
            rt_setgate(rt, rt_key(rt), reinterpret_cast<struct sockaddr *>(&null_sdl));
            rt->rt_rmx.rmx_expire = now();
            return;
        }
        if ((rt->rt_flags & RTF_ANNOUNCE) && gateway_is_link(rt)) {
            struct in_addr k = key_addr(rt);
            arprequest(ifp, &k, &k, CLLADDR(gateway_dl(rt)));
        }
    }
        [[fallthrough]];
    case RTM_RESOLVE: {
        if (!gateway_is_link(rt) || rt->rt_gateway->sa_len < sizeof(struct sockaddr_dl)) {
            log(LOG_DEBUG, "arp_rtrequest: bad gateway value\n");
            return;
        }
        struct sockaddr_dl *sdl = gateway_dl(rt);
        sdl->sdl_type = ifp->if_type;
        sdl->sdl_index = ifp->if_index;
        if (rt->rt_llinfo == nullptr) {
            auto *la = static_cast<struct llinfo_arp *>(malloc_bsd(sizeof(struct llinfo_arp), M_RTABLE, M_ZERO));
            if (la == nullptr) {
                log(LOG_DEBUG, "arp_rtrequest: malloc failed\n");
                return;
            }
            arp_inuse++;
            arp_allocated++;
            la->la_rt = rt;
            la->la_list.le_next = llinfo_arp_head.lh_first;
            if (llinfo_arp_head.lh_first != nullptr)
                llinfo_arp_head.lh_first->la_list.le_prev = &la->la_list.le_next;
            llinfo_arp_head.lh_first = la;
            la->la_list.le_prev = &llinfo_arp_head.lh_first;
            rt->rt_llinfo = la;
            rt->rt_flags |= RTF_LLINFO;
        }
        // A route to one of our own addresses: permanent, our own link address, and through
        // the loopback interface when useloopback says so.
        if (struct in_ifaddr *ia = own_on(key_addr(rt), ifp)) {
            rt->rt_rmx.rmx_expire = 0;
            const uint8_t *ll = own_lladdr(ifp);
            if (ll != nullptr && rt->rt_gateway->sa_len >= SDL_DATA_OFF + sdl->sdl_nlen + ifp->if_addrlen) {
                std::memcpy(LLADDR(sdl), ll, ifp->if_addrlen);
                sdl->sdl_alen = ifp->if_addrlen;
            }
            if (useloopback && lo0ifp != nullptr)
                rt->rt_ifp = lo0ifp;
            if (rt->rt_ifa != &ia->ia_ifa)
                rt_replace_ifa(rt, &ia->ia_ifa);
        }
        return;
    }
    case RTM_DELETE:
        la_free(rt);
        return;
    default:
        return;
    }
}

int arpresolve(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst, uint8_t *desten,
               int noctxt)
{
    struct llinfo_arp *la = nullptr;
    if (rt != nullptr) {
        la = static_cast<struct llinfo_arp *>(rt->rt_llinfo);
    } else if (noctxt) {
        m_freem(m);
        return 0;
    } else if ((la = arplookup(ifp, csatosin(dst)->sin_addr, true, false, nullptr, 0)) != nullptr) {
        rt = la->la_rt;
    }
    if (la == nullptr || rt == nullptr) {
        stat(ARP_STAT_ALLOCFAIL);
        if (!(ifp->if_flags & IFF_NOARP))
            log(LOG_DEBUG, "arpresolve: can't allocate llinfo on %s for %s\n", ifp->if_xname,
                in_fmtaddr(csatosin(dst)->sin_addr));
        m_freem(m);
        return 0;
    }
    // (Receive threads leave the mark to the stack context, which owns the count.)
    if (!noctxt)
        la_used(la);
    struct sockaddr_dl *sdl = gateway_dl(rt);
    if ((rt->rt_rmx.rmx_expire == 0 || rt->rt_rmx.rmx_expire > now()) && gateway_is_link(rt) && sdl->sdl_alen != 0) {
        size_t n = sdl->sdl_alen < ifp->if_addrlen ? sdl->sdl_alen : ifp->if_addrlen;
        std::memcpy(desten, CLLADDR(sdl), n);
        rt->rt_rmx.rmx_pksent = now();
        return 1;
    }
    if (noctxt || (ifp->if_flags & IFF_NOARP)) {
        m_freem(m);
        return 0;
    }
    stat(ARP_STAT_DFRTOTAL);
    if (la->la_hold != nullptr) {
        m_freem(la->la_hold);
        stat(ARP_STAT_DFRDROPPED);
    }
    la->la_hold = m;
    resolve_ask(ifp, rt, la, dst);
    return 0;
}

int arp_isresolved(struct rtentry *rt)
{
    return (rt->rt_flags & (RTF_UP | RTF_REJECT)) == RTF_UP && rt->rt_llinfo != nullptr && gateway_is_link(rt) &&
           gateway_dl(rt)->sdl_alen != 0;
}

void arprequest(struct ifnet *ifp, const struct in_addr *sip, const struct in_addr *tip, const uint8_t *enaddr)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    const int hln = ifp->if_addrlen;
    const bool fw = ieee1394(ifp);
    const int len = fw ? hln + 16 : 2 * hln + 16;
    m->m_len = m->m_pkthdr.len = len;
    MH_ALIGN(m, len);
    uint8_t *ah = mtod(m, uint8_t *);
    std::memset(ah, 0, static_cast<size_t>(len));
    arph_set_hrd(ah, fw ? ARPHRD_IEEE1394 : 0);
    arph_set_pro(ah, ARP_PRO_IP);
    arph_set_hln(ah, static_cast<uint8_t>(hln));
    arph_set_pln(ah, ARP_IP_PLN);
    arph_set_op(ah, ARPOP_REQUEST);
    if (enaddr != nullptr)
        std::memcpy(arph_sha(ah), enaddr, static_cast<size_t>(hln));
    std::memcpy(arph_spa(ah), &sip->s_addr, 4);
    std::memcpy(arph_tpa(ah, !fw), &tip->s_addr, 4);
    m->m_flags |= M_BCAST;
    stat(ARP_STAT_SNDTOTAL);
    stat(ARP_STAT_SENDREQUEST);
    send_arp(ifp, m);
}

void arpintr1(struct mbuf *m)
{
    if (!(m->m_flags & M_PKTHDR))
        panic("arpintr");
    stat(ARP_STAT_RCVTOTAL);
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || m->m_len < ARPH_LEN)
        return free_and_count(m, ARP_STAT_RCVBADLEN);
    const uint8_t *ah = mtod(m, const uint8_t *);
    const bool has_tha = !ieee1394(ifp);
    if (static_cast<size_t>(m->m_len) < arph_total_len(ah, has_tha))
        return free_and_count(m, ARP_STAT_RCVBADLEN);
    if (arph_pro(ah) != ARP_PRO_IP && arph_pro(ah) != ARP_PRO_IPTRL)
        return free_and_count(m, ARP_STAT_RCVBADPROTO);
    // Only what this stack speaks is read further: IPv4 addresses and the interface's own
    // hardware address length.
    if (arph_pln(ah) != ARP_IP_PLN || arph_hln(ah) != ifp->if_addrlen)
        return free_and_count(m, ARP_STAT_RCVBADLEN);
    in_arpinput(m);
}

void in_arpinput(struct mbuf *m)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    arp_view v;
    if ((m = arp_packet(m, !ieee1394(ifp), &v)) == nullptr)
        return;
    if (m->m_flags & (M_BCAST | M_MCAST))
        stat(ARP_STAT_RCVMCAST);
    if (in_nullhost(v.tpa))
        return free_and_count(m, ARP_STAT_RCVZEROTPA);
    bool by_tpa;
    struct ifnet *out_ifp;
    struct in_ifaddr *ia = local_address(ifp, v, &by_tpa, &out_ifp);
    if (ia == nullptr)
        return free_and_count(m, ARP_STAT_RCVNOINT);
    struct in_addr myaddr = by_tpa ? v.tpa : ia->ia_addr.sin_addr;
    if (!sender_is_plausible(ifp, v)) {
        m_freem(m);
        return;
    }
    if (!note_sender(ifp, ia, by_tpa, myaddr, &v)) {
        m_freem(m);
        return;
    }
    uint16_t op = arph_op(v.ah);
    if (op != ARPOP_REQUEST) {
        if (op == ARPOP_REPLY)
            stat(ARP_STAT_RCVREPLY);
        m_freem(m);
        return;
    }
    stat(ARP_STAT_RCVREQUEST);
    if (!answer_with(ifp, out_ifp, myaddr, v)) {
        m_freem(m);
        return;
    }
    send_reply(out_ifp, m, v);
}

void arptimer(void *)
{
    callout_reset(&arptimer_ch, arpt_prune * hz, arptimer, nullptr);
    if (arp_locked)
        return;
    arp_lock_section guard;
    uint32_t t = now();
    struct llinfo_arp *la = llinfo_arp_head.lh_first;
    while (la != nullptr) {
        struct llinfo_arp *next = la->la_list.le_next;
        struct rtentry *rt = la->la_rt;
        if (rt == nullptr)
            panic("arptfree");
        uint32_t expire = rt->rt_rmx.rmx_expire;
        if (expire == 0) {
            la = next;
            continue;
        }
        bool soon = static_cast<int32_t>(expire - t) < arpt_refresh;
        bool used = static_cast<int32_t>(t - rt->rt_rmx.rmx_pksent) < static_cast<int32_t>(arpt_keep_time);
        if (soon && used && !(rt->rt_flags & RTF_REJECT)) {
            struct in_addr src, dst = key_addr(rt);
            if (source_of(rt, rt->rt_ifp, &src))
                arprequest(rt->rt_ifp, &src, &dst, own_lladdr(rt->rt_ifp));
        } else if (static_cast<int32_t>(expire - t) <= 0) {
            if (rt->rt_refcnt > 0 && gateway_is_link(rt)) {
                if (gateway_dl(rt)->sdl_alen != 0)
                    rt_generation_bump();
                gateway_dl(rt)->sdl_alen = 0;
                la->la_asked = 0;
                rt->rt_flags &= ~RTF_REJECT;
            } else {
                rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), 0, nullptr);
            }
        }
        la = next;
    }
}

void arp_drain(void)
{
    if (arp_locked) {
        printf("arp_drain: locked; punting\n");
        return;
    }
    for (struct llinfo_arp *la = llinfo_arp_head.lh_first; la != nullptr; la = la->la_list.le_next) {
        if (la->la_hold != nullptr) {
            m_freem(la->la_hold);
            la->la_hold = nullptr;
            stat(ARP_STAT_DFRDROPPED);
        }
    }
}

int arpioctl(unsigned long, void *) { return EOPNOTSUPP; }

void revarprequest(struct ifnet *ifp)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    const int hln = ifp->if_addrlen;
    const int len = 2 * hln + 16;
    m->m_len = m->m_pkthdr.len = len;
    MH_ALIGN(m, len);
    uint8_t *ah = mtod(m, uint8_t *);
    std::memset(ah, 0, static_cast<size_t>(len));
    arph_set_pro(ah, ARP_PRO_IP);
    arph_set_hln(ah, static_cast<uint8_t>(hln));
    arph_set_pln(ah, ARP_IP_PLN);
    arph_set_op(ah, ARPOP_REVREQUEST);
    if (const uint8_t *ll = own_lladdr(ifp)) {
        std::memcpy(arph_sha(ah), ll, static_cast<size_t>(hln));
        std::memcpy(arph_tha(ah), ll, static_cast<size_t>(hln));
    }
    m->m_flags |= M_BCAST;
    send_arp(ifp, m);
}

void revarpinput(struct mbuf *m)
{
    // The receiving thread only checks the frame: answers and cache changes belong to the
    // stack context, where the queue's handler runs.
    if (m->m_len < ARPH_LEN) {
        m_freem(m);
        return;
    }
    const uint8_t *ah = mtod(m, const uint8_t *);
    if (static_cast<size_t>(m->m_len) < arph_total_len(ah, 1) ||
        (arph_pro(ah) != ARP_PRO_IP && arph_pro(ah) != ARP_PRO_IPTRL)) {
        m_freem(m);
        return;
    }
    intrq_enqueue(&revarpintrq, m, nw_thread_istracked());
}

void in_revarpinput(struct mbuf *m)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || ieee1394(ifp)) {
        m_freem(m);
        return;
    }
    const uint8_t *ah = mtod(m, const uint8_t *);
    switch (arph_op(ah)) {
    case ARPOP_REQUEST:
    case ARPOP_REPLY:
        arpintr1(m);
        return;
    case ARPOP_REVREPLY:
        break;
    default:
        m_freem(m);
        return;
    }
    if (arph_pln(ah) == ARP_IP_PLN && arph_hln(ah) == ifp->if_addrlen && revarp.ifp == ifp && !revarp.answered) {
        const uint8_t *ll = own_lladdr(ifp);
        if (ll != nullptr && std::memcmp(arph_ctha(ah), ll, ifp->if_addrlen) == 0) {
            std::memcpy(&revarp.server.s_addr, arph_cspa(ah), 4);
            std::memcpy(&revarp.self.s_addr, arph_ctpa(ah, 1), 4);
            revarp.answered = true;
        }
        wakeup(&revarp);
    }
    m_freem(m);
}

int revarpwhoarewe(struct ifnet *ifp, struct in_addr *serv_in, struct in_addr *clnt_in)
{
    revarp.ifp = ifp;
    revarp.answered = false;
    for (int tries = 0; tries < 20 && !revarp.answered; tries++) {
        revarprequest(ifp);
        int error = ltsleep(&revarp, 0, "revarp", hz / 2, nullptr);
        if (error != EWOULDBLOCK)
            break;
    }
    revarp.ifp = nullptr;
    if (!revarp.answered)
        return ENETUNREACH;
    *serv_in = revarp.server;
    *clnt_in = revarp.self;
    return 0;
}

const char *lla_snprintf(const uint8_t *addr, int len)
{
    static char bufs[3][3 * 16];
    static int next;
    char *buf = bufs[next];
    next = (next + 1) % 3;
    if (len > 16)
        len = 16;
    char *p = buf;
    for (int i = 0; i < len; i++) {
        std::snprintf(p, 4, i == 0 ? "%02x" : ":%02x", addr[i]);
        p += i == 0 ? 2 : 3;
    }
    *p = '\0';
    return buf;
}

}  // extern "C"

// ---- net.inet.arp ---------------------------------------------------------------------------

namespace {

// keep: seconds, whenever it is read or written; the entries' lifetime follows a new value.
int sysctl_arp_keep(SYSCTLFN_ARGS)
{
    int value = arpt_keep;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 0)
        return EINVAL;
    arpt_keep = value;
    if (arp_started)
        arpt_keep_time = tireal_ti_small(static_cast<uint32_t>(value));
    return 0;
}

// prune: at least a second (0 would run the timer without a pause); a new interval takes
// effect at once rather than after the interval already armed.
int sysctl_arp_prune(SYSCTLFN_ARGS)
{
    int value = arpt_prune;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 1 || value > INT32_MAX / hz)
        return EINVAL;
    arpt_prune = value;
    if (arp_started)
        callout_reset(&arptimer_ch, arpt_prune * hz, arptimer, nullptr);
    return 0;
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_inet_arp_setup);

void sysctl_net_inet_arp_setup(struct sysctllog **log)
{
    const struct sysctlnode *node = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc,
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, &node, CTLFLAG_PERMANENT, CTLTYPE_NODE, "arp", "Address Resolution Protocol",
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, CTL_CREATE, CTL_EOL);
    if (node == nullptr)
        return;
    int arp = node->sysctl_num;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "prune",
                   "ARP cache pruning interval in seconds", sysctl_arp_prune, 0, &arpt_prune, sizeof arpt_prune, CTL_NET,
                   PF_INET, arp, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "keep",
                   "Valid ARP entry lifetime in seconds", sysctl_arp_keep, 0, &arpt_keep, sizeof arpt_keep,
                   CTL_NET, PF_INET, arp, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "down",
                   "Failed ARP entry lifetime in TIME units (1.07 s each)", nullptr, 0, &arpt_down,
                   sizeof arpt_down, CTL_NET, PF_INET, arp, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "refresh",
                   "ARP entry refresh interval in TIME units (1.07 s each) before expiry", nullptr, 0,
                   &arpt_refresh, sizeof arpt_refresh, CTL_NET, PF_INET, arp, CTL_CREATE, CTL_EOL);
    rt_learned_sysctl_setup(log, &arp_bound, PF_INET, arp, "", "ARP entries");
}

// The ARP family: only its drain, which the memory reclaim reaches through the domains.
extern struct domain arpdomain;
struct protosw arpsw[] = {
    {0, &arpdomain, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, arp_drain},
};
struct domain arpdomain = {
    AF_ARP, "arp",   nullptr, nullptr, nullptr, arpsw,   arpsw + 1, nullptr, 0, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr},
};

}  // extern "C"

DOMAIN_DEFINE(arpdomain);
