// The neighbour cache: an entry on the host route of every neighbour, its reachability state
// machine and timer, the route hook that makes and frees entries, address resolution for
// output with held packets, the option parser of received messages, the per-interface
// parameters, the periodic expiry of addresses and prefixes, and the neighbour-discovery
// ioctls. Entries that packets for us make (a solicitation names its sender) are bounded: at
// nd6_maxlearned such entries the known neighbours stay and no new one is made on a sender's
// word alone.
#include "sys/netinet6/nd6.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/route/rt_learned.h"
#include "sys/sysctl/sysctl.h"

extern "C" {
// Tuning values, mostly read where a timer is armed or a retry counted, so a change reaches the
// next arming and leaves a running timer alone. This one is the number of seconds between runs of
// nd6_timer.
int nd6_prune = 1;
// Seconds a used stale entry waits in DELAY before nd6_llinfo_timer starts to probe it.
int nd6_delay = 5;
// Limit on ln_asked for unicast probes in PROBE; the next one limits the multicast solicitations
// of INCOMPLETE. The first solicitation is counted too, so 3 means three messages and then the
// entry is freed.
int nd6_umaxtries = 3;
int nd6_mmaxtries = 3;
int nd6_useloopback = 1;
// Seconds a STALE entry stays before it is collected; an entry that is used leaves STALE and
// escapes this.
int nd6_gctimer = 86400;
int nd6_maxndopt = 10;
// At 0 every unforced hint is ignored: nd6_nud_hint raises ln_byhint to 1 before comparing, and 1
// is already above the limit.
int nd6_maxnudhint = 0;
// Packets held per unresolved neighbour; when one more comes, the oldest held packet is dropped.
int nd6_maxqueuelen = 1;
int nd6_debug = 0;
int nd6_recalc_reachtm_interval = 7200;
// The first counts live entries and falls again on delete; the second goes up with each entry made
// and is not lowered here.
int nd6_inuse, nd6_allocated;
int nd6_learned;
int nd6_maxlearned = 4096;
uint64_t nd6_refused;
// Ties the count, the limit and the refusal counter together for the rt_learned helpers, so a
// change of nd6_maxlearned acts at the next admission.
const struct rt_learned nd6_bound = {&nd6_learned, &nd6_maxlearned, &nd6_refused};
}

namespace {

// Sentinel of the circular list of all entries. It links to itself when the list is empty, so
// inserting and unlinking need no null checks, and a walk ends when it is back at this address.
struct llinfo_nd6 llinfo_head = {&llinfo_head, &llinfo_head, nullptr, nullptr, 0, 0, 0, 0, 0, {}, 0};
// The all-ones host mask nd6_lookup passes when it adds a host route; nd6_init must have filled it
// before that.
struct sockaddr_in6 all1_sa;
bool nd6_init_done;
struct callout slowtimo_ch;

uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

struct sockaddr_dl *gw_dl(struct rtentry *rt) { return reinterpret_cast<struct sockaddr_dl *>(rt->rt_gateway); }
bool gw_is_link(const struct rtentry *rt) { return rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK; }
struct llinfo_nd6 *ln_of(struct rtentry *rt) { return static_cast<struct llinfo_nd6 *>(rt->rt_llinfo); }
const struct in6_addr &key6(const struct rtentry *rt) { return csatosin6(rt_key(rt))->sin6_addr; }

// The interface's retransmission time in timer ticks, rounded down: 1000 ms at hz 100 gives 100
// ticks. An interface without a neighbour-discovery record gets the default.
int retrans_ticks(const struct ifnet *ifp)
{
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    uint32_t ms = nd != nullptr ? nd->retrans : ND6_RETRANS_TIMER;
    return static_cast<int>(ms * static_cast<uint32_t>(hz) / 1000);
}

// A prefix's expiry in stack time from its last update and valid lifetime (0x7fffffff when
// that would pass the clock's half range).
uint32_t prefix_expiry(const struct nd_prefix *pr)
{
    // The test subtracts instead of adding so the sum cannot wrap. With a last update of 1000, any
    // lifetime from 0x7ffffc17 seconds up gives the cap, and the infinite lifetime falls here as
    // well.
    if (pr->ndpr_vltime >= 0x7fffffffu - pr->ndpr_lastupdate)
        return 0x7fffffffu;
    return pr->ndpr_lastupdate + tireal_ti_small(pr->ndpr_vltime);
}

// Stack time in client seconds.
uint32_t seconds_of(uint32_t t) { return static_cast<uint32_t>((static_cast<uint64_t>(t) << 30) / 1000000000ull); }

void ln_unlearn(struct llinfo_nd6 *ln) { rt_learned_release(&nd6_bound, &ln->ln_learned); }


// A neighbour whose entry lives: a non-gateway link-info route with an entry and a
// link-level gateway.
bool valid_neighbour(struct rtentry *rt)
{
    return rt != nullptr && !(rt->rt_flags & RTF_GATEWAY) && (rt->rt_flags & RTF_LLINFO) && rt->rt_llinfo != nullptr &&
           gw_is_link(rt);
}

}  // namespace

// Once the neighbour is confirmed, its entry gives back its place under nd6_maxlearned, so the
// bound weighs on unproven senders and not on neighbours known to answer.
extern "C" void nd6_confirmed(struct llinfo_nd6 *ln) { ln_unlearn(ln); }

namespace {

// Negative ticks stop the timer and make the entry permanent, see nd6_llinfo_settimer.
void set_state(struct llinfo_nd6 *ln, int state, long ticks)
{
    ln->ln_state = static_cast<int16_t>(state);
    nd6_llinfo_settimer(ln, ticks);
}

// Sends what waited for the link-level address, oldest first. The caller must have moved the entry
// past INCOMPLETE, or nd6_output would queue each packet again.
void send_held(struct rtentry *rt, struct llinfo_nd6 *ln)
{
    struct mbuf *m = ln->ln_hold;
    // The queue is detached before the first send because nd6_output may itself append to ln_hold;
    // the loop then runs over a private chain.
    ln->ln_hold = nullptr;
    struct ifnet *ifp = rt->rt_ifp;
    while (m != nullptr) {
        // The link is read and cleared before the packet is handed over: nd6_output takes the
        // packet, and it may be gone when the call returns.
        struct mbuf *next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        nd6_output(ifp, ifp, m, csatosin6(rt_key(rt)), rt);
        m = next;
    }
}

void clear_llinfo_pqueue(struct llinfo_nd6 *ln)
{
    struct mbuf *m = ln->ln_hold;
    ln->ln_hold = nullptr;
    while (m != nullptr) {
        struct mbuf *next = m->m_nextpkt;
        m_freem(m);
        m = next;
    }
}

// The timer half of the state machine; nd6_output, nd6_cache_lladdr and nd6_nud_hint make the
// other moves. INCOMPLETE and PROBE repeat solicitations and then give up, REACHABLE ages to
// STALE, STALE is collected, and DELAY turns into PROBE. After nd6_free has deleted the route,
// neither ln nor dst, which refers to the route's key, may be used.
void nd6_llinfo_timer(void *arg)
{
    auto *ln = static_cast<struct llinfo_nd6 *>(arg);
    struct rtentry *rt = ln->ln_rt;
    // The route and its entry must point at each other. A timer left running past the delete would
    // show up here, so these checks stop the system before freed memory is worked on.
    if (rt == nullptr)
        panic("ln->ln_rt == NULL");
    if (rt->rt_ifp == nullptr)
        panic("ln->ln_rt->rt_ifp == NULL");
    if (rt->rt_llinfo != ln)
        panic("rt_llinfo(%p) is not equal to ln(%p)", rt->rt_llinfo, static_cast<void *>(ln));
    struct ifnet *ifp = rt->rt_ifp;
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    const struct in6_addr &dst = key6(rt);
    switch (ln->ln_state) {
    case ND6_LLINFO_INCOMPLETE:
        // nd6_output sent the first solicitation and set ln_asked to 1. With a limit of 3 the
        // timer sends the second and third, and its next run gives up. The null destination
        // address, unlike the one given in PROBE, is there because no link-level address is known
        // yet.
        if (ln->ln_asked < nd6_mmaxtries) {
            ln->ln_asked++;
            nd6_llinfo_settimer(ln, retrans_ticks(ifp));
            nd6_ns_output(ifp, nullptr, &dst, ln, 0);
            return;
        }
        // Resolution failed. The oldest held packet is taken off the queue first, so that clearing
        // the rest does not free it, and it goes back to its sender as an address-unreachable
        // error; the others are dropped without one.
        if (struct mbuf *m = ln->ln_hold) {
            ln->ln_hold = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            clear_llinfo_pqueue(ln);
            icmp6_error2(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, ifp);
        }
        nd6_free(rt, 0);
        return;
    case ND6_LLINFO_REACHABLE:
        // A zero ln_expire marks a permanent entry, such as one of our own addresses, which must
        // not age; the same test guards the STALE case.
        if (ln->ln_expire != 0)
            set_state(ln, ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
        return;
    case ND6_LLINFO_STALE:
        if (ln->ln_expire != 0)
            nd6_free(rt, 1);
        return;
    case ND6_LLINFO_DELAY:
        // No confirmation came during the delay. With unreachability detection on, the first
        // unicast probe goes out and counts as ln_asked 1; with it off, the entry just returns to
        // STALE for another collection period.
        if (nd != nullptr && (nd->flags & ND6_IFF_PERFORMNUD)) {
            ln->ln_asked = 1;
            set_state(ln, ND6_LLINFO_PROBE, retrans_ticks(ifp));
            nd6_ns_output(ifp, &dst, &dst, ln, 0);
        } else {
            set_state(ln, ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
        }
        return;
    case ND6_LLINFO_PROBE:
        if (ln->ln_asked < nd6_umaxtries) {
            ln->ln_asked++;
            nd6_llinfo_settimer(ln, retrans_ticks(ifp));
            nd6_ns_output(ifp, &dst, &dst, ln, 0);
        } else {
            // The neighbour left its probes unanswered. With gc 0 the entry is deleted even if it
            // belongs to a default router, so that another router can be chosen.
            nd6_free(rt, 0);
        }
        return;
    default:
        return;
    }
}

void draw_reachable(struct nd_ifinfo *nd) { nd->reachable = nd6_compute_reachable(nd->basereachable); }

// Addresses whose valid lifetime ended go, those past their preferred lifetime are
// deprecated; a temporary address that ends or is deprecated gets a successor first (the walk
// starts again when one was made: the list changed).
void expire_addresses()
{
    uint32_t t = now();
    struct in6_ifaddr *ia = in6_ifaddr;
    while (ia != nullptr) {
        // Read before in6_purgeaddr, which takes this address off the list.
        struct in6_ifaddr *next = ia->ia_next;
        const struct in6_addrlifetime &lt = ia->ia6_lifetime;
        bool temporary = ip6_use_tempaddr && (ia->ia6_flags & IN6_IFF_TEMPORARY);
        if (lt.ia6t_vltime != ND6_INFINITE_LIFETIME && lt.ia6t_expire != 0 && lt.ia6t_expire < t) {
            // The successor is made from this address, so it has to come before the purge. When
            // one was made, the saved next pointer is no longer relied on and the walk restarts at
            // the head.
            bool regen = temporary && regen_tmpaddr(ia) == 0;
            in6_purgeaddr(&ia->ia_ifa);
            if (regen)
                next = in6_ifaddr;
        } else if (lt.ia6t_pltime != ND6_INFINITE_LIFETIME && lt.ia6t_preferred != 0 && lt.ia6t_preferred < t) {
            // The restarted walk meets this address again. The remembered flag shows that it was
            // deprecated already, so it does not get a second successor.
            bool was = ia->ia6_flags & IN6_IFF_DEPRECATED;
            ia->ia6_flags |= IN6_IFF_DEPRECATED;
            if (temporary && !was && regen_tmpaddr(ia) == 0)
                next = in6_ifaddr;
        } else {
            // A lifetime renewed since the last run makes a deprecated address preferred again.
            ia->ia6_flags &= ~IN6_IFF_DEPRECATED;
            // Its successor comes a little before it is deprecated, so that one is always
            // preferred.
            if (temporary && lt.ia6t_pltime != ND6_INFINITE_LIFETIME && lt.ia6t_preferred != 0 &&
                lt.ia6t_preferred - t <= tireal_ti_small(static_cast<uint32_t>(ip6_temp_regen_advance)) &&
                regen_tmpaddr(ia) == 0)
                next = in6_ifaddr;
        }
        ia = next;
    }
}

void expire_prefixes()
{
    uint32_t t = now();
    struct nd_prefix *pr = nd_prefix_head;
    while (pr != nullptr) {
        // Saved first because prelist_remove takes the prefix off the list being walked.
        struct nd_prefix *next = pr->ndpr_next;
        // The lifetime is counted in the stack's time units, like the time it is compared
        // with (the advertised seconds converted), so a prefix ends when it says it does.
        if (pr->ndpr_vltime != ND6_INFINITE_LIFETIME && t - pr->ndpr_lastupdate > tireal_ti_small(pr->ndpr_vltime))
            prelist_remove(pr);
        pr = next;
    }
}

}  // namespace

extern "C" {

// Draws the reachable time in seconds from a base in milliseconds, around half to one and a half
// times the base, so that hosts do not probe in step. Base 30000 gives b = 29, a fixed part of
// 14848 and a random part of at most 29696, so the result lies between 14 and 44. A base below
// 1024 gives 0.
uint32_t nd6_compute_reachable(uint32_t base)
{
    uint32_t b = base >> 10;
    return (512 * b + (arc4random() & (1024 * b))) / 1000;
}

// The MTU IPv6 uses on the link: a set linkmtu if it is below the interface's MTU, else maxmtu if
// that is below it, else the interface's own. With an interface MTU of 1500, a linkmtu of 1400
// gives 1400, while one of 9000 is passed over. Zero in either field means not set, and a null
// interface gives 0.
uint32_t nd6_linkmtu(const struct ifnet *ifp)
{
    if (ifp == nullptr)
        return 0;
    uint32_t ifmtu = static_cast<uint32_t>(ifp->if_mtu);
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    if (nd != nullptr && nd->linkmtu != 0 && nd->linkmtu < ifmtu)
        return nd->linkmtu;
    if (nd != nullptr && nd->maxmtu != 0 && nd->maxmtu < ifmtu)
        return nd->maxmtu;
    return ifmtu;
}

// Must run before an entry is made, since it fills all1_sa. It starts the hourly callout; a second
// call is logged and ignored, because arming slowtimo_ch anew would disturb the running one.
void nd6_init(void)
{
    if (nd6_init_done) {
        log(LOG_NOTICE, "nd6_init called more than once(ignored)\n");
        return;
    }
    nd6_init_done = true;
    sockaddr_in6_init(&all1_sa, &in6mask128);
    callout_init(&slowtimo_ch);
    callout_reset(&slowtimo_ch, 3600 * hz, nd6_slowtimo, nullptr);
}

namespace {
// Takes the record as an argument because nd6_ifattach calls it on one it has not returned yet,
// which ND_IFINFO could not find.
void setmtu0(struct ifnet *ifp, struct nd_ifinfo *nd)
{
    uint32_t omaxmtu = nd->maxmtu;
    uint32_t mtu = static_cast<uint32_t>(ifp->if_mtu);
    // These two link types carry no more than the given sizes, whatever the interface claims.
    if (ifp->if_type == 35 && mtu > 60480)
        mtu = 60480;
    else if (ifp->if_type == 15 && mtu > 4352)
        mtu = 4352;
    nd->maxmtu = mtu;
    // Logged just when the MTU falls from a usable value to one below the IPv6 minimum. A fresh
    // record starts with maxmtu 0, so attaching a small link stays quiet, and repeated calls with
    // the same small MTU do too.
    if (omaxmtu >= IP6_MMTU && nd->maxmtu < IP6_MMTU)
        log(LOG_NOTICE, "nd6_setmtu0: new link MTU on %s (%lu) is too small for IPv6 which needs %lu\n", ifp->if_xname,
            static_cast<unsigned long>(nd->maxmtu), static_cast<unsigned long>(IP6_MMTU));
    // The stack-wide maximum is worked out again when this link exceeds it; a link that shrinks
    // does not trigger that here.
    if (nd->maxmtu > static_cast<uint32_t>(in6_maxmtu))
        in6_setmaxmtu();
}
}  // namespace

// Returns null when memory is short, and so users of ND_IFINFO in this code test for null. The
// zeroed allocation leaves linkmtu unset and recalctm at 0, which makes the first hourly run draw
// a new reachable time.
struct nd_ifinfo *nd6_ifattach(struct ifnet *ifp)
{
    auto *nd = static_cast<struct nd_ifinfo *>(malloc_bsd(sizeof(struct nd_ifinfo), M_IP6NDP, M_NOWAIT | M_ZERO));
    if (nd == nullptr)
        return nullptr;
    nd->initialized = 1;
    nd->chlim = ND6_DEF_HLIM;
    nd->basereachable = ND6_BASE_REACHABLE;
    draw_reachable(nd);
    nd->retrans = ND6_RETRANS_TIMER;
    nd->flags = ND6_IFF_PERFORMNUD | ND6_IFF_ACCEPT_RTADV;
    setmtu0(ifp, nd);
    return nd;
}

void nd6_ifdetach(struct nd_ifinfo *nd) { free_bsd(nd, M_IP6NDP); }

void nd6_setmtu(struct ifnet *ifp)
{
    if (struct nd_ifinfo *nd = ND_IFINFO(ifp))
        setmtu0(ifp, nd);
}

// Tells whether the link type resolves neighbours. For the others nd6_output skips the cache and
// hands the packet straight to the interface.
int nd6_need_cache(const struct ifnet *ifp)
{
    switch (ifp->if_type) {
    case IFT_ETHER:
    case 15:
    case IFT_PPP:
    case 35:
    case 131:
    case IFT_IEEE1394:
    case IFT_GIF:
    case IFT_CARP:
        return 1;
    default:
        return 0;
    }
}

const uint8_t *nd6_ifptomac(const struct ifnet *ifp)
{
    switch (ifp->if_type) {
    case IFT_ETHER:
    case 15:
    case 35:
    case 53:
    case 71:
    case IFT_L2VLAN:
    case IFT_IEEE1394:
    case IFT_CARP:
        return if_lladdr_bytes(ifp);
    default:
        return nullptr;
    }
}

// Finds the neighbour entry of an address and, with create set, makes one. The returned route
// carries no reference for the caller: it must not be freed, and it lasts only as long as the
// table keeps it. Null means no usable entry, or one that belongs to another interface.
struct rtentry *nd6_lookup(const struct in6_addr *a, int create, struct ifnet *ifp)
{
    struct sockaddr_in6 sin6;
    sockaddr_in6_init(&sin6, a);
    struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&sin6), create, nullptr);
    // The route found is no neighbour entry, perhaps because nd6_rtrequest cleared RTF_LLINFO on a
    // clone. Its reference is given back and a host route is added explicitly below.
    if (rt != nullptr && !(rt->rt_flags & RTF_LLINFO) && create) {
        rtfree(rt);
        rt = nullptr;
    }
    if (rt == nullptr && create && ifp != nullptr) {
        struct ifaddr *ifa = ifaof_ifpforaddr(reinterpret_cast<struct sockaddr *>(&sin6), ifp);
        if (ifa == nullptr)
            return nullptr;
        // The interface address passed as gateway is a placeholder: on the add, nd6_rtrequest sees
        // RTF_LLINFO without an entry and puts an empty link-level address there. RTF_CLONING is
        // masked out because a single host's route must not spawn others.
        if (rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&sin6), ifa->ifa_addr,
                      reinterpret_cast<struct sockaddr *>(&all1_sa),
                      (ifa->ifa_flags | RTF_HOST | RTF_LLINFO) & ~RTF_CLONING, &rt) != 0)
            return nullptr;
        // nd6_rtrequest starts added routes as REACHABLE, which suits configured entries. Nothing
        // is known of this neighbour yet, so the state goes back and the next output starts
        // resolution.
        if (rt != nullptr && ln_of(rt) != nullptr)
            ln_of(rt)->ln_state = ND6_LLINFO_NOSTATE;
    }
    if (rt == nullptr)
        return nullptr;
    // Dropped ahead of the checks so that the failing return below does not leak the reference.
    rt->rt_refcnt--;
    // The interface is compared through the route's address and not through rt_ifp, because
    // nd6_rtrequest may point rt_ifp at the loopback interface for our own addresses.
    if (!valid_neighbour(rt) || (ifp != nullptr && (rt->rt_ifa == nullptr || rt->rt_ifa->ifa_ifp != ifp))) {
        if (create)
            nd6log(LOG_DEBUG, "nd6_lookup: failed to lookup %s (if = %s)\n", ip6_sprintf(a),
                   ifp != nullptr ? ifp->if_xname : "unspec");
        return nullptr;
    }
    return rt;
}

// Decides whether an address is on the interface's link, trying the cheap tests first: the zone
// for a link-local address, then the on-link prefixes, then the default interface of a host
// without routers, and last an existing cache entry.
int nd6_is_addr_neighbor(const struct sockaddr_in6 *sin6, struct ifnet *ifp)
{
    const struct in6_addr &a = sin6->sin6_addr;
    if (ip6_addr_is_linklocal(a.s6_addr)) {
        // The interface's own zone is found by embedding it into a cleared copy. It must match the
        // zone the caller names, from sin6_scope_id or, when that is 0, from the address itself.
        struct in6_addr probe = a;
        in6_clearscope(&probe);
        uint32_t zone = 0;
        if (in6_setscope(&probe, ifp, &zone) != 0)
            return 0;
        uint32_t given = sin6->sin6_scope_id != 0 ? sin6->sin6_scope_id : ip6_addr_zone_word(a.s6_addr);
        return given == zone;
    }
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next) {
        if (pr->ndpr_ifp != ifp || !(pr->ndpr_stateflags & NDPRF_ONLINK))
            continue;
        bool match = true;
        for (int i = 0; i < 16 && match; i++)
            match = ((a.s6_addr[i] ^ pr->ndpr_prefix.sin6_addr.s6_addr[i]) & pr->ndpr_mask.s6_addr[i]) == 0;
        // Each step of the match looks only at masked bits: address byte 0x2a against prefix byte
        // 0x20 under mask 0xf0 differs by 0x0a, masked to 0, and so agrees. The loop stops at the
        // first byte that does not.
        if (match)
            return 1;
    }
    // A host that knows no router has nowhere else to send, so on the chosen default interface it
    // treats every destination as a neighbour.
    if (!ip6_forwarding && nd6_defrouter_list_empty() && nd6_defifindex == ifp->if_index)
        return 1;
    // The lookup must not create: nd6_rtrequest asks this very question while a route is being
    // cloned.
    return nd6_lookup(&a, 0, ifp) != nullptr;
}

// The route hook: RTM_ADD and RTM_RESOLVE give a route its neighbour entry, RTM_DELETE takes it
// away. When it returns early the route is left without an entry, and callers learn that from
// rt_llinfo being null.
void nd6_rtrequest(int req, struct rtentry *rt, const struct rt_addrinfo *)
{
    if (rt->rt_flags & RTF_GATEWAY)
        return;
    struct ifnet *ifp = rt->rt_ifp;
    if (ifp == nullptr)
        return;
    if (!nd6_need_cache(ifp) && !(rt->rt_flags & RTF_HOST))
        return;
    struct llinfo_nd6 *ln = ln_of(rt);
    if (req == RTM_ADD || req == RTM_RESOLVE) {
        // A cloning route, or a new link-info route without an entry, gets an empty link-level
        // gateway, with length 0 as the sign that no address is known. A cloning route needs no
        // more than that, since entries belong to its clones.
        if (req == RTM_ADD && ((rt->rt_flags & RTF_CLONING) || ((rt->rt_flags & RTF_LLINFO) && ln == nullptr))) {
            struct sockaddr_dl null_sdl;
            sockaddr_dl_init(&null_sdl, sizeof null_sdl, ifp->if_index, ifp->if_type, nullptr, 0, nullptr, 0);
            null_sdl.sdl_len = sizeof null_sdl;
            rt_setgate(rt, rt_key(rt), reinterpret_cast<struct sockaddr *>(&null_sdl));
            if (ln != nullptr)
                nd6_llinfo_settimer(ln, 0);
            if (rt->rt_flags & RTF_CLONING)
                return;
        }
        // A cloned route to something that is no neighbour on this link loses RTF_LLINFO and gets
        // no entry, so output does not try to resolve it here.
        if (req == RTM_RESOLVE &&
            (!nd6_need_cache(ifp) || !nd6_is_addr_neighbor(csatosin6(rt_key(rt)), ifp))) {
            rt->rt_flags &= ~RTF_LLINFO;
            return;
        }
        // Link-level addresses are later copied into this gateway in place, so it must be a
        // link-level address of full size.
        if (!(ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) &&
            (!gw_is_link(rt) || rt->rt_gateway->sa_len < sizeof(struct sockaddr_dl))) {
            log(LOG_DEBUG, "nd6_rtrequest: bad gateway value: %s\n", ifp->if_xname);
            return;
        }
        if (gw_is_link(rt)) {
            gw_dl(rt)->sdl_type = ifp->if_type;
            gw_dl(rt)->sdl_index = ifp->if_index;
        }
        // The route has its entry already; a second one would leak the first and put the route on
        // the list twice.
        if (ln != nullptr)
            return;
        ln = static_cast<struct llinfo_nd6 *>(malloc_bsd(sizeof(struct llinfo_nd6), M_RTABLE, M_NOWAIT | M_ZERO));
        if (ln == nullptr) {
            log(LOG_DEBUG, "nd6_rtrequest: malloc failed\n");
            return;
        }
        nd6_inuse++;
        nd6_allocated++;
        ln->ln_rt = rt;
        callout_init(&ln->ln_timer_ch);
        rt->rt_llinfo = ln;
        // An added route starts as REACHABLE and, from the zeroed allocation, with ln_expire 0, so
        // it does not age. A cloned one gets a zero timer; in NOSTATE its firing does nothing, but
        // ln_expire is set by then and marks the entry as one that may expire.
        if (req == RTM_ADD) {
            ln->ln_state = ND6_LLINFO_REACHABLE;
            ln->ln_byhint = 0;
        } else {
            ln->ln_state = ND6_LLINFO_NOSTATE;
            nd6_llinfo_settimer(ln, 0);
        }
        rt->rt_flags |= RTF_LLINFO;
        ln->ln_next = llinfo_head.ln_next;
        ln->ln_prev = &llinfo_head;
        llinfo_head.ln_next->ln_prev = ln;
        llinfo_head.ln_next = ln;
        // The route leads to one of our own addresses: the entry is made permanent and holds our
        // own link-level address. With nd6_useloopback the traffic is turned to the loopback
        // interface, while the route keeps the address it belongs to, which nd6_lookup checks.
        if (struct in6_ifaddr *own = in6ifa_ifpwithaddr(ifp, &key6(rt))) {
            ln->ln_expire = 0;
            ln->ln_state = ND6_LLINFO_REACHABLE;
            ln->ln_byhint = 0;
            callout_stop(&ln->ln_timer_ch);
            const uint8_t *mac = nd6_ifptomac(ifp);
            if (mac != nullptr && gw_is_link(rt)) {
                std::memcpy(LLADDR(gw_dl(rt)), mac, ifp->if_addrlen);
                gw_dl(rt)->sdl_alen = ifp->if_addrlen;
            }
            if (nd6_useloopback && lo0ifp != nullptr) {
                rt->rt_ifp = lo0ifp;
                if (rt->rt_ifa != &own->ia_ifa)
                    rt_replace_ifa(rt, &own->ia_ifa);
            }
        } else if (rt->rt_flags & RTF_ANNOUNCE) {
            // An address announced on behalf of another host is permanent too. Its solicited-node
            // group is joined so that solicitations for it reach us; the delete branch below
            // leaves the group again.
            ln->ln_expire = 0;
            ln->ln_state = ND6_LLINFO_REACHABLE;
            ln->ln_byhint = 0;
            if (ifp->if_flags & IFF_MULTICAST) {
                struct in6_addr sol;
                ip6_solicited_node(sol.s6_addr, key6(rt).s6_addr);
                int error = 0;
                if (in6_setscope(&sol, ifp, nullptr) != 0 || in6_addmulti(&sol, ifp, &error, 0) == nullptr)
                    nd6log(LOG_ERR, "%s: failed to join %s (errno=%d)\n", ifp->if_xname, ip6_sprintf(&sol), error);
            }
        }
        return;
    }
    if (req != RTM_DELETE || ln == nullptr)
        return;
    if ((rt->rt_flags & RTF_ANNOUNCE) && (ifp->if_flags & IFF_MULTICAST)) {
        struct in6_addr sol;
        ip6_solicited_node(sol.s6_addr, key6(rt).s6_addr);
        if (in6_setscope(&sol, ifp, nullptr) == 0)
            if (struct in6_multi *m = in6_lookup_multi(&sol, ifp))
                in6_delmulti(m);
    }
    // The entry comes off the list and its timer is stopped before the memory goes, otherwise a
    // list walk or a late callout would touch freed memory. Packets still held are freed with it,
    // without an error to their senders.
    nd6_inuse--;
    ln_unlearn(ln);
    ln->ln_next->ln_prev = ln->ln_prev;
    ln->ln_prev->ln_next = ln->ln_next;
    callout_stop(&ln->ln_timer_ch);
    rt->rt_llinfo = nullptr;
    rt->rt_flags &= ~RTF_LLINFO;
    clear_llinfo_pqueue(ln);
    free_bsd(ln, M_RTABLE);
}

// Arms the entry's timer and records when it ends. Negative ticks stop it and set ln_expire to 0,
// the mark of a permanent entry.
void nd6_llinfo_settimer(struct llinfo_nd6 *ln, long ticks)
{
    if (ticks < 0) {
        ln->ln_expire = 0;
        callout_stop(&ln->ln_timer_ch);
        return;
    }
    // ln_expire counts whole seconds, so a wait shorter than a second records the present time;
    // the callout keeps the exact ticks.
    ln->ln_expire = now() + tireal_ti_small(static_cast<uint32_t>(ticks / hz));
    callout_reset(&ln->ln_timer_ch, static_cast<int>(ticks), nd6_llinfo_timer, ln);
}

// A default router's stale entry is kept while the router's lifetime lasts (the collector
// comes back then); a router that goes takes the routes through it, and the prefix states and
// the choice of default router no longer count it.
struct llinfo_nd6 *nd6_free(struct rtentry *rt, int gc)
{
    struct llinfo_nd6 *ln = ln_of(rt);
    // Read while ln still exists, because the delete below frees it; nd6_purge goes on from the
    // returned entry.
    struct llinfo_nd6 *next = ln->ln_next;
    callout_stop(&ln->ln_timer_ch);
    struct nd_defrouter *dr = nullptr;
    if (!ip6_forwarding) {
        dr = defrouter_lookup(&key6(rt), rt->rt_ifp);
        if (dr != nullptr && dr->expire != 0 && ln->ln_state == ND6_LLINFO_STALE && gc) {
            // The wait is the rest of the router's lifetime, turned from stack time into ticks. If
            // that lifetime has passed, the usual collection period is used, which leaves the
            // removal to the router's own expiry.
            uint32_t t = now();
            long ticks = dr->expire > t ? static_cast<long>(ti_tireal_small(dr->expire - t)) * hz
                                        : static_cast<long>(nd6_gctimer) * hz;
            nd6_llinfo_settimer(ln, ticks);
            return next;
        }
    }
    if (ln->ln_router || dr != nullptr)
        rt6_flush(&key6(rt), rt->rt_ifp);
    if (dr != nullptr) {
        // The entry is still found while the prefixes and routers are judged anew. INCOMPLETE
        // makes this router count as unreachable there, so the order before the delete matters.
        ln->ln_state = ND6_LLINFO_INCOMPLETE;
        pfxlist_onlink_check();
        defrouter_select();
    }
    rtrequest(RTM_DELETE, rt_key(rt), nullptr, rt_mask(rt), 0, nullptr);
    return next;
}

// Removes what neighbour discovery holds for an interface that goes away: solicitations, routers,
// prefixes, the default interface and the entries. On a host a default router is then chosen from
// what is left.
void nd6_purge(struct ifnet *ifp)
{
    nd6_rs_stop(ifp);
    nd6_rtr_purge(ifp);
    for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr;) {
        struct nd_prefix *next = pr->ndpr_next;
        if (pr->ndpr_ifp == ifp) {
            pr->ndpr_refcnt = 0;
            prelist_remove(pr);
        }
        pr = next;
    }
    if (nd6_defifindex == ifp->if_index)
        nd6_setdefaultiface(0);
    struct llinfo_nd6 *ln = llinfo_head.ln_next;
    while (ln != &llinfo_head) {
        struct rtentry *rt = ln->ln_rt;
        // Matched by the index in the link-level gateway, because the entries of our own addresses
        // may have rt_ifp set to loopback and would be missed. With gc 0 nd6_free deletes in each
        // case, so no entry outlives the interface.
        if (gw_is_link(rt) && gw_dl(rt)->sdl_index == ifp->if_index)
            ln = nd6_free(rt, 0);
        else
            ln = ln->ln_next;
    }
    if (!ip6_forwarding && ip6_accept_rtadv)
        defrouter_select();
}

// Takes word from elsewhere in the stack that the neighbour answers and makes the entry REACHABLE
// without a probe. The neighbour can be given by its route or, with a null route, by its address.
void nd6_nud_hint(struct rtentry *rt, const struct in6_addr *dst6, int force)
{
    if (rt == nullptr) {
        if (dst6 == nullptr)
            return;
        rt = nd6_lookup(dst6, 0, nullptr);
    }
    if (!valid_neighbour(rt))
        return;
    struct llinfo_nd6 *ln = ln_of(rt);
    // Below REACHABLE there is no link-level address yet, so a hint must not make the entry
    // usable.
    if (ln->ln_state < ND6_LLINFO_REACHABLE)
        return;
    if (!force && ++ln->ln_byhint > nd6_maxnudhint)
        return;
    ln_unlearn(ln);
    ln->ln_state = ND6_LLINFO_REACHABLE;
    // A permanent entry keeps ln_expire 0 and gets no timer; the others count the reachable time,
    // kept in seconds, from now.
    if (ln->ln_expire != 0)
        if (const struct nd_ifinfo *nd = ND_IFINFO(rt->rt_ifp))
            nd6_llinfo_settimer(ln, static_cast<long>(nd->reachable) * hz);
}

// The lowest bit of the first byte marks an Ethernet group address: 0x33 is one, 0x02 is not.
// Taking such an address for a neighbour would send its unicast traffic to many stations, so
// nd6_cache_lladdr refuses it.
int nd6_lladdr_is_group(const struct ifnet *ifp, const uint8_t *lladdr)
{
    return ifp->if_addrlen == ETHER_ADDR_LEN && (lladdr[0] & 0x01) != 0;
}

// Learns from a received message that names its sender: it finds or makes the entry, stores the
// link-level address and sets state and router flag. lladdr may be null; otherwise it must hold at
// least if_addrlen bytes, since lladdrlen is not consulted. Null is returned when nothing may be
// learned, which includes static entries, and the route returned carries no reference.
struct rtentry *nd6_cache_lladdr(struct ifnet *ifp, const struct in6_addr *from, const uint8_t *lladdr, int lladdrlen,
                                 int type, int code)
{
    if (ifp == nullptr)
        panic("ifp == NULL in nd6_cache_lladdr");
    if (from == nullptr)
        panic("from == NULL in nd6_cache_lladdr");
    (void)lladdrlen;
    if (ip6_addr_is_unspecified(from->s6_addr) || (lladdr != nullptr && nd6_lladdr_is_group(ifp, lladdr)))
        return nullptr;
    bool is_new = false;
    struct rtentry *rt = nd6_lookup(from, 0, ifp);
    if (rt == nullptr) {
        // A new entry on the sender's word alone counts against the bound of learned ones.
        if (!rt_learned_admit(&nd6_bound))
            return nullptr;
        rt = nd6_lookup(from, 1, ifp);
        if (rt == nullptr)
            return nullptr;
        is_new = true;
        rt_learned_take(&nd6_bound, &ln_of(rt)->ln_learned);
    } else if (rt->rt_flags & RTF_STATIC) {
        return nullptr;
    }
    if (!valid_neighbour(rt)) {
        if (rt->rt_llinfo != nullptr)
            nd6_free(rt, 0);
        return nullptr;
    }
    struct llinfo_nd6 *ln = ln_of(rt);
    struct sockaddr_dl *sdl = gw_dl(rt);
    // Both comparisons must come before the copy below overwrites the stored address.
    bool had = sdl->sdl_alen != 0;
    bool changed = lladdr != nullptr && had && std::memcmp(lladdr, LLADDR(sdl), ifp->if_addrlen) != 0;
    if (lladdr != nullptr) {
        std::memcpy(LLADDR(sdl), lladdr, ifp->if_addrlen);
        sdl->sdl_alen = ifp->if_addrlen;
    }
    // Whatever was sent to the old address (a cached forwarding decision) must be made again.
    if (changed)
        rt_generation_bump();
    bool updated = false;
    if (is_new) {
        // A first or different address makes the entry STALE: usable, but unconfirmed until
        // probing or a reply proves it. The address already stored changes nothing, so a REACHABLE
        // entry stays so when its neighbour repeats itself.
        ln->ln_state = lladdr != nullptr ? ND6_LLINFO_STALE : ND6_LLINFO_NOSTATE;
        updated = lladdr != nullptr;
    } else if (lladdr != nullptr && (!had || changed)) {
        ln->ln_state = ND6_LLINFO_STALE;
        updated = true;
    }
    if (updated && ln->ln_state == ND6_LLINFO_STALE) {
        // With the state past INCOMPLETE the held packets can go out. The first of them moves the
        // entry on to DELAY in nd6_output, which replaces the collection timer set here.
        nd6_llinfo_settimer(ln, static_cast<long>(nd6_gctimer) * hz);
        send_held(rt, ln);
    }
    // The message type tells whether the sender is a router. One that solicits routers is none; a
    // neighbour solicitation says nothing about it and so leaves a known entry's flag alone; a
    // redirect with code 1 names a router.
    switch (type) {
    case ND_ROUTER_SOLICIT:
        ln->ln_router = 0;
        break;
    case ND_NEIGHBOR_SOLICIT:
        if (is_new)
            ln->ln_router = 0;
        break;
    case ND_ROUTER_ADVERT:
        if (lladdr != nullptr || had)
            ln->ln_router = 1;
        break;
    case ND_REDIRECT:
        if (code == 1)
            ln->ln_router = 1;
        else if (is_new)
            ln->ln_router = 0;
        break;
    default:
        break;
    }
    // A router's new or changed address can alter which default router is best.
    if (updated && ln->ln_router && !ip6_forwarding && ip6_accept_rtadv)
        defrouter_select();
    return rt;
}

// The argument is the callout itself, which lets the function arm itself again. That happens
// before the work, so the time the work takes is not added to the period.
void nd6_timer(void *arg)
{
    callout_reset(static_cast<struct callout *>(arg), nd6_prune * hz, nd6_timer, arg);
    nd6_defrtr_timer();
    expire_addresses();
    expire_prefixes();
}

void nd6_slowtimo(void *)
{
    callout_reset(&slowtimo_ch, 3600 * hz, nd6_slowtimo, nullptr);
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        struct nd_ifinfo *nd = ND_IFINFO(ifp);
        if (nd == nullptr || nd->basereachable == 0)
            continue;
        // Hourly countdown per interface. From 7200 it goes to 3600 and then 0, so a new reachable
        // time is drawn every second run.
        nd->recalctm -= 3600;
        if (nd->recalctm <= 0) {
            nd->recalctm = nd6_recalc_reachtm_interval;
            draw_reachable(nd);
        }
    }
}

// Does for a caller that has just the route in hand what nd6_output does for a stale entry: it
// starts the delay that leads to a probe. Otherwise a neighbour in steady use would stay STALE and
// be collected.
void nd6_flow_used(struct rtentry *rt)
{
    if (rt == nullptr || !(rt->rt_flags & RTF_LLINFO) || ln_of(rt) == nullptr)
        return;
    struct llinfo_nd6 *ln = ln_of(rt);
    if (ln->ln_state == ND6_LLINFO_STALE) {
        ln->ln_asked = 0;
        set_state(ln, ND6_LLINFO_DELAY, static_cast<long>(nd6_delay) * hz);
    }
}

// Sends the packet to its next hop or holds it until the neighbour is resolved. The packet is
// consumed on each path; 0 is also returned when it was merely queued, so success does not mean
// that it was sent.
int nd6_output(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
               struct rtentry *rt)
{
    struct llinfo_nd6 *ln = nullptr;
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    if (ip6_addr_is_multicast(dst->sin6_addr.s6_addr) || !nd6_need_cache(ifp))
        goto sendpkt;
    if (rt != nullptr && !(rt->rt_flags & RTF_UP)) {
        // The caller's route has gone down, so a fresh one is looked up. Its reference is dropped
        // at once, as the table keeps the route, and it must still lead out of the same interface.
        rt = rtalloc1(reinterpret_cast<const struct sockaddr *>(dst), 1, nullptr);
        if (rt != nullptr)
            rt->rt_refcnt--;
        if (rt == nullptr || rt->rt_ifp != ifp) {
            m_freem(m);
            return EHOSTUNREACH;
        }
    }
    if (rt != nullptr && (rt->rt_flags & RTF_GATEWAY)) {
        const struct sockaddr_in6 *gw = csatosin6(rt->rt_gateway);
        // The next hop must be on this link and must not be ourselves, or the packet would go
        // nowhere or loop. A point-to-point link has one other end, so there the packet goes out
        // regardless.
        if (!nd6_is_addr_neighbor(gw, ifp) || in6ifa_ifpwithaddr(ifp, &gw->sin6_addr) != nullptr) {
            if (ifp->if_flags & IFF_POINTOPOINT)
                goto sendpkt;
            m_freem(m);
            return EHOSTUNREACH;
        }
        // The route to the gateway is cached in the route with its reference held. A dead one must
        // be released before a new one is fetched, and one that is itself indirect or on another
        // interface is not kept.
        if (rt->rt_gwroute != nullptr && !(rt->rt_gwroute->rt_flags & RTF_UP)) {
            rtfree(rt->rt_gwroute);
            rt->rt_gwroute = nullptr;
        }
        if (rt->rt_gwroute == nullptr)
            rt->rt_gwroute = rtalloc1(rt->rt_gateway, 1, nullptr);
        struct rtentry *g = rt->rt_gwroute;
        if (g == nullptr || (g->rt_flags & RTF_GATEWAY) || g->rt_ifp != ifp) {
            if (g != nullptr) {
                rtfree(g);
                rt->rt_gwroute = nullptr;
            }
            m_freem(m);
            return EHOSTUNREACH;
        }
        // From here on the gateway is the neighbour to resolve, in place of the packet's final
        // destination.
        rt = g;
        dst = csatosin6(rt_key(rt));
    }
    if (rt != nullptr && (rt->rt_flags & RTF_LLINFO))
        ln = ln_of(rt);
    else if (nd6_is_addr_neighbor(dst, ifp) && (rt = nd6_lookup(&dst->sin6_addr, 1, ifp)) != nullptr)
        ln = ln_of(rt);
    if (ln == nullptr || rt == nullptr) {
        if (!(ifp->if_flags & IFF_POINTOPOINT) && !(nd != nullptr && (nd->flags & ND6_IFF_PERFORMNUD))) {
            log(LOG_DEBUG, "nd6_output: can't allocate llinfo for %s (ln=%p, rt=%p)\n", ip6_sprintf(&dst->sin6_addr),
                static_cast<void *>(ln), static_cast<void *>(rt));
            m_freem(m);
            return EIO;
        }
        goto sendpkt;
    }
    // The far end of a point-to-point link needs no address resolution, so an unresolved entry is
    // made usable. The next test moves it on to DELAY, and the packet is sent instead of held.
    if ((ifp->if_flags & IFF_POINTOPOINT) && ln->ln_state < ND6_LLINFO_REACHABLE)
        set_state(ln, ND6_LLINFO_STALE, static_cast<long>(nd6_gctimer) * hz);
    if (ln->ln_state == ND6_LLINFO_STALE) {
        ln->ln_asked = 0;
        set_state(ln, ND6_LLINFO_DELAY, static_cast<long>(nd6_delay) * hz);
    }
    if (ln->ln_state > ND6_LLINFO_INCOMPLETE)
        goto sendpkt;
    if (ln->ln_state == ND6_LLINFO_NOSTATE)
        ln->ln_state = ND6_LLINFO_INCOMPLETE;
    {
        m->m_nextpkt = nullptr;
        int held = 0;
        struct mbuf **tail = &ln->ln_hold;
        for (; *tail != nullptr; tail = &(*tail)->m_nextpkt)
            held++;
        *tail = m;
        held++;
        // The new packet is appended first and the queue then trimmed from its oldest end. With a
        // limit of 1, a second packet pushes out the first. The last test keeps the new packet
        // even if the limit is 0.
        while (held > nd6_maxqueuelen && ln->ln_hold != nullptr && ln->ln_hold != m) {
            struct mbuf *old = ln->ln_hold;
            ln->ln_hold = old->m_nextpkt;
            m_freem(old);
            held--;
        }
    }
    // Only the first packet starts resolution. Later ones find ln_asked above 0 and just join the
    // queue, so a burst causes no burst of solicitations; nd6_llinfo_timer sends the repeats.
    if (ln->ln_asked == 0) {
        ln->ln_asked = 1;
        nd6_llinfo_settimer(ln, retrans_ticks(ifp));
        nd6_ns_output(ifp, nullptr, &dst->sin6_addr, ln, 0);
    }
    return 0;

sendpkt:
    if (nd != nullptr && (nd->flags & ND6_IFF_IFDISABLED)) {
        m_freem(m);
        return ENETDOWN;
    }
    // The loopback interface is given origifp, the interface the packet was meant for, in place of
    // itself.
    if (ifp->if_flags & IFF_LOOPBACK)
        return ifp->if_output(origifp, m, reinterpret_cast<const struct sockaddr *>(dst), rt);
    return ifp->if_output(ifp, m, reinterpret_cast<const struct sockaddr *>(dst), rt);
}

// Writes the link-level destination for a driver. It returns 1 on success; on 0 the packet is
// already freed and the caller must not touch it.
int nd6_storelladdr(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst, uint8_t *desten,
                    size_t size)
{
    const uint8_t *a = csatosin6(dst)->sin6_addr.s6_addr;
    if (m->m_flags & M_MCAST) {
        switch (ifp->if_type) {
        case IFT_ETHER:
        case 15:
            if (size < 6)
                break;
            // Ethernet multicast needs no resolution: 33 33 is followed by the last four bytes of
            // the group, so a group ending in ff 01 02 03 goes to 33 33 ff 01 02 03.
            desten[0] = 0x33;
            desten[1] = 0x33;
            std::memcpy(desten + 2, a + 12, 4);
            return 1;
        case IFT_IEEE1394:
            if (ifp->if_broadcastaddr == nullptr || size < ifp->if_addrlen)
                break;
            std::memcpy(desten, ifp->if_broadcastaddr, ifp->if_addrlen);
            return 1;
        case 35:
            if (size < 1)
                break;
            desten[0] = 0;
            return 1;
        default:
            break;
        }
        m_freem(m);
        return 0;
    }
    if (rt == nullptr) {
        m_freem(m);
        return 0;
    }
    if (!gw_is_link(rt)) {
        printf("nd6_storelladdr: something odd happens\n");
        m_freem(m);
        return 0;
    }
    struct sockaddr_dl *sdl = gw_dl(rt);
    // An entry without an address, or with one longer than the caller's buffer, cannot be used.
    if (sdl->sdl_alen == 0 || sdl->sdl_alen > size) {
        printf("nd6_storelladdr: sdl_alen == 0, dst=%s, if=%s\n", ip6_sprintf(&csatosin6(dst)->sin6_addr),
               ifp->if_xname);
        m_freem(m);
        return 0;
    }
    std::memcpy(desten, LLADDR(sdl), sdl->sdl_alen);
    return 1;
}

// Sorts the options of a message by type. What is stored are pointers and not copies, so the
// option bytes must stay in place while out is used. A malformed option clears out and gives -1;
// unknown types are skipped.
int nd6_options(const uint8_t *opts, size_t len, struct nd_opts *out)
{
    std::memset(out, 0, sizeof *out);
    size_t pos = 0;
    struct nd_opt o;
    int count = 0, r;
    while ((r = nd_opt_next(opts, len, &pos, &o)) != 0) {
        if (r < 0) {
            icmp6_statinc(ICMP6_STAT_ND_BADOPT);
            std::memset(out, 0, sizeof *out);
            return -1;
        }
        switch (o.type) {
        case ND_OPT_SOURCE_LINKADDR:
        case ND_OPT_TARGET_LINKADDR:
        case ND_OPT_REDIRECTED_HEADER:
        case ND_OPT_MTU:
            // The first option of a type wins and a repeat is logged. The type from the message
            // serves as an index just inside these cases, so an unknown value cannot reach past
            // the array.
            if (out->opt[o.type] == nullptr) {
                out->opt[o.type] = o.data;
                out->optlen[o.type] = o.len;
            } else {
                nd6log(LOG_INFO, "duplicated ND6 option found (type=%d)\n", o.type);
            }
            break;
        case ND_OPT_PREFIX_INFORMATION:
            if (out->opt[o.type] == nullptr) {
                out->opt[o.type] = o.data;
                out->optlen[o.type] = o.len;
                out->pi_first = o.data;
            }
            // Prefix options may repeat: the first and last pointers and the count let the reader
            // walk from one to the other.
            out->pi_last = o.data;
            out->pi_count++;
            break;
        default:
            nd6log(LOG_DEBUG, "nd6_options: unsupported option %d - option ignored\n", o.type);
            break;
        }
        // The test follows the storing, so with a limit of 10 the eleventh option is still
        // recorded and the scan then ends. The rest is ignored and the message still counts as
        // good.
        if (++count > nd6_maxndopt) {
            icmp6_statinc(ICMP6_STAT_ND_TOOMANYOPT);
            nd6log(LOG_INFO, "too many loop in nd opt\n");
            break;
        }
    }
    return 0;
}

int nd6_ioctl(unsigned long ucmd, void *data, struct ifnet *ifp)
{
    // The request is compared in its low 32 bits, so a code widened to 64 bits with its sign still
    // matches.
    uint32_t cmd = static_cast<uint32_t>(ucmd);
    auto *bytes = static_cast<uint8_t *>(data);
    struct nd_ifinfo *nd = ND_IFINFO(ifp);
    switch (cmd) {
    case SIOCSDEFIFACE_IN6:
        return nd6_setdefaultiface(static_cast<int>(reinterpret_cast<struct in6_ndifreq *>(data)->ifindex));
    case SIOCGDEFIFACE_IN6:
        reinterpret_cast<struct in6_ndifreq *>(data)->ifindex = static_cast<uint32_t>(nd6_defifindex);
        return 0;
    case OSIOCGIFINFO_IN6:
    case SIOCGIFINFO_IN6: {
        if (nd == nullptr)
            return EINVAL;
        if (cmd == SIOCGIFINFO_IN6) {
            std::memcpy(bytes + 16, nd, sizeof *nd);
            return 0;
        }
        // The older layout is written field by field at fixed offsets. The 32 bytes are cleared
        // first so that the padding after the hop limit at 44 carries nothing over. linkmtu is
        // here the effective MTU, not the stored field.
        std::memset(bytes + 16, 0, 32);
        put_le32(bytes, 16, nd6_linkmtu(ifp));
        put_le32(bytes, 20, nd->maxmtu);
        put_le32(bytes, 24, nd->basereachable);
        put_le32(bytes, 28, nd->reachable);
        put_le32(bytes, 32, nd->retrans);
        put_le32(bytes, 36, nd->flags);
        put_le32(bytes, 40, static_cast<uint32_t>(nd->recalctm));
        bytes[44] = nd->chlim;
        return 0;
    }
    case SIOCSIFINFO_IN6: {
        if (nd == nullptr)
            return EINVAL;
        struct nd_ifinfo in;
        std::memcpy(&in, bytes + 16, sizeof in);
        // Zero in linkmtu, basereachable, retrans or chlim means keep the present value, while
        // flags are replaced in each case, so a caller should read them first. The MTU is checked
        // before anything is stored, and a refused request therefore changes nothing.
        if (in.linkmtu != 0) {
            if (in.linkmtu < IP6_MMTU || in.linkmtu > nd6_linkmtu(ifp))
                return EINVAL;
            nd->linkmtu = in.linkmtu;
        }
        if (in.basereachable != 0) {
            uint32_t old = nd->basereachable;
            nd->basereachable = in.basereachable;
            if (old != in.basereachable)
                draw_reachable(nd);
        }
        if (in.retrans != 0)
            nd->retrans = in.retrans;
        if (in.chlim != 0)
            nd->chlim = in.chlim;
        nd->flags = in.flags;
        return 0;
    }
    case SIOCSIFINFO_FLAGS:
        if (nd == nullptr)
            return EINVAL;
        nd->flags = get_le32(bytes, 36);
        return 0;
    case SIOCGNBRINFO_IN6: {
        auto *nb = reinterpret_cast<struct in6_nbrinfo *>(data);
        struct in6_addr a = nb->addr;
        // The addresses in the routing table carry their zone, so the interface's zone must be
        // embedded before the lookup.
        if (in6_setscope(&a, ifp, nullptr) != 0)
            return EINVAL;
        struct rtentry *rt = nd6_lookup(&a, 0, ifp);
        if (rt == nullptr)
            return EINVAL;
        struct llinfo_nd6 *ln = ln_of(rt);
        nb->asked = ln->ln_asked;
        nb->isrouter = ln->ln_router;
        nb->state = ln->ln_state;
        nb->expire = static_cast<int32_t>((static_cast<uint64_t>(ln->ln_expire) << 30) / 1000000000ull);
        return 0;
    }
    case SIOCSNDFLUSH_IN6:
        defrouter_reset();
        defrouter_select();
        return 0;
    case SIOCSRTRFLUSH_IN6:
        defrouter_reset();
        // Takes the head each time instead of following links, because the deletion removes the
        // entry it stands on.
        while (nd_defrouter_head != nullptr)
            defrtrlist_del(nd_defrouter_head);
        defrouter_select();
        return 0;
    case SIOCSPFXFLUSH_IN6:
        for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr;) {
            struct nd_prefix *next = pr->ndpr_next;
            if (!ip6_addr_is_linklocal(pr->ndpr_prefix.sin6_addr.s6_addr)) {
                // Addresses formed from the prefix point to it through ia6_ndpr, so they go before
                // the prefix does. Link-local prefixes are kept, as the interface's own addressing
                // rests on them.
                for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr;) {
                    struct in6_ifaddr *n = ia->ia_next;
                    if ((ia->ia6_flags & IN6_IFF_AUTOCONF) && ia->ia6_ndpr == pr)
                        in6_purgeaddr(&ia->ia_ifa);
                    ia = n;
                }
                prelist_remove(pr);
            }
            pr = next;
        }
        return 0;
    case SIOCGDRLST_IN6: {
        // The reply is a 16-byte name followed by ten entries of 28 bytes, 296 in all; the third
        // entry starts at 72. Clearing first leaves unused entries zero, and routers past the
        // tenth are left out.
        std::memset(bytes + 16, 0, 296 - 16);
        int i = 0;
        for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr && i < 10; dr = dr->dr_next, i++) {
            uint8_t *e = bytes + 16 + 28 * i;
            struct in6_addr a = dr->rtaddr;
            in6_clearscope(&a);
            std::memcpy(e, &a, 16);
            e[16] = dr->flags;
            put_le16(e, 18, dr->rtlifetime);
            put_le32(e, 20, seconds_of(dr->expire));
            put_le16(e, 24, static_cast<uint16_t>(dr->ifp->if_index));
        }
        return 0;
    }
    case SIOCGPRLST_IN6: {
        // Ten entries of 200 bytes after the 16-byte name make 2016. Each entry holds 40 bytes of
        // fields and room for ten 16-byte router addresses.
        std::memset(bytes + 16, 0, 2016 - 16);
        int i = 0;
        for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr && i < 10; pr = pr->ndpr_next, i++) {
            uint8_t *e = bytes + 16 + 200 * i;
            struct in6_addr p = pr->ndpr_prefix.sin6_addr;
            in6_clearscope(&p);
            std::memcpy(e, &p, 16);
            put_le32(e, 16, pr->ndpr_raf);
            e[20] = pr->ndpr_plen;
            put_le32(e, 24, pr->ndpr_vltime);
            put_le32(e, 28, pr->ndpr_pltime);
            uint32_t expire = prefix_expiry(pr);
            // The capped value stands for an expiry beyond the clock's range and is passed on as
            // it is; converting it would turn the mark into an ordinary time.
            put_le32(e, 32, expire == 0x7fffffffu ? expire : seconds_of(expire));
            put_le16(e, 36, pr->ndpr_ifp->if_index);
            int n = 0;
            for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next, n++)
                if (n < 10) {
                    struct in6_addr r = pfr->router->rtaddr;
                    in6_clearscope(&r);
                    std::memcpy(e + 40 + 16 * n, &r, 16);
                }
            // The count covers all advertising routers, even those past the ten whose addresses
            // fit.
            put_le16(e, 38, static_cast<uint16_t>(n));
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Read-only listing of routers or prefixes. With a null oldp nothing is copied and the caller
// learns the size needed; with too short a buffer the records that fit are copied, the full size
// is reported and ENOMEM returned.
int nd6_sysctl(int name, void *oldp, size_t *oldlenp, const void *newp, size_t, struct lwp *l)
{
    if (newp != nullptr)
        return EPERM;
    if (oldp != nullptr && oldlenp == nullptr)
        return EINVAL;
    // Each record is built and copied out alone: what the stack holds for the answer never
    // depends on the length the client names.
    size_t given = oldp != nullptr ? *oldlenp : 0, needed = 0;
    auto *where = static_cast<uint8_t *>(oldp);
    switch (name) {
    case ND6_SYSCTL_DRLIST:
        for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next) {
            uint8_t rec[ND6_DRLIST_RECLEN];
            std::memset(rec, 0, sizeof rec);
            struct sockaddr_in6 a;
            sockaddr_in6_init(&a, &dr->rtaddr);
            if (sa6_recoverscope(&a) != 0)
                log(LOG_ERR, "scope error in router list (%s)\n", ip6_sprintf(&dr->rtaddr));
            std::memcpy(rec, &a, sizeof a);
            rec[28] = dr->flags;
            put_le16(rec, 30, dr->rtlifetime);
            put_le32(rec, 32, seconds_of(dr->expire));
            put_le16(rec, 36, static_cast<uint16_t>(dr->ifp->if_index));
            // needed grows whether or not the record was copied. Once one does not fit, the offset
            // is past the end of the buffer, so no later record is written and the output has no
            // gaps.
            if (where != nullptr && needed + sizeof rec <= given)
                if (int error = sysctl_copyout(l, rec, where + needed, sizeof rec))
                    return error;
            needed += sizeof rec;
        }
        break;
    case ND6_SYSCTL_PRLIST:
        for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next) {
            uint8_t rec[ND6_PRLIST_RECLEN];
            std::memset(rec, 0, sizeof rec);
            struct sockaddr_in6 prefix = pr->ndpr_prefix;
            if (sa6_recoverscope(&prefix) != 0)
                log(LOG_ERR, "scope error in prefix list (%s)\n", ip6_sprintf(&pr->ndpr_prefix.sin6_addr));
            std::memcpy(rec, &prefix, sizeof prefix);
            put_le32(rec, 28, pr->ndpr_raf);
            rec[32] = pr->ndpr_plen;
            uint32_t vltime = pr->ndpr_vltime, expire = 0;
            if (vltime != ND6_INFINITE_LIFETIME) {
                expire = seconds_of(prefix_expiry(pr));
                if (expire < now()) {
                    expire = 0;
                    vltime = ND6_INFINITE_LIFETIME;
                }
            }
            put_le32(rec, 36, vltime);
            put_le32(rec, 40, pr->ndpr_pltime);
            put_le32(rec, 44, expire);
            put_le32(rec, 48, pr->ndpr_stateflags);
            put_le32(rec, 52, static_cast<uint32_t>(pr->ndpr_refcnt));
            put_le16(rec, 56, static_cast<uint16_t>(pr->ndpr_ifp->if_index));
            int routers = 0;
            for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next)
                routers++;
            // A reader needs this count to find the next prefix, as that many socket addresses
            // follow this record directly.
            put_le16(rec, 58, static_cast<uint16_t>(routers));
            if (where != nullptr && needed + sizeof rec <= given) {
                if (int error = sysctl_copyout(l, rec, where + needed, sizeof rec))
                    return error;
            }
            needed += sizeof rec;
            for (struct nd_pfxrouter *pfr = pr->ndpr_advrtrs; pfr != nullptr; pfr = pfr->pfr_next) {
                struct sockaddr_in6 a;
                sockaddr_in6_init(&a, &pfr->router->rtaddr);
                if (sa6_recoverscope(&a) != 0)
                    log(LOG_ERR, "scope error in prefix list (%s)\n", ip6_sprintf(&pfr->router->rtaddr));
                if (where != nullptr && needed + sizeof a <= given)
                    if (int error = sysctl_copyout(l, &a, where + needed, sizeof a))
                        return error;
                needed += sizeof a;
            }
        }
        break;
    case ND6_SYSCTL_MAXQUEUELEN:
        return 0;
    default:
        return ENOPROTOOPT;
    }
    *oldlenp = needed;
    return where != nullptr && needed > given ? ENOMEM : 0;
}

}  // extern "C"
