// IPv6 interface addresses: the well-known addresses and masks, the address utilities, the
// creation, update and removal of addresses with their routes, groups and duplicate address
// detection, and the per-interface IPv6 record.
#include "sys/netinet6/in6_var.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/kern/hostname.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_dl.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/route/rt_learned.h"
#include "sys/socket/domain.h"

extern "C" {

const struct in6_addr in6addr_any = {{0}};
const struct in6_addr in6addr_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
// This and the next two constants hold no zone. join_address_groups copies those it needs and runs
// in6_setscope on the copy, because the zone bytes differ from one interface to the next while
// these objects are shared.
const struct in6_addr in6addr_nodelocal_allnodes = {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const struct in6_addr in6addr_linklocal_allnodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const struct in6_addr in6addr_linklocal_allrouters = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const struct in6_addr in6mask0 = {{0}};
const struct in6_addr in6mask32 = {{0xff, 0xff, 0xff, 0xff}};
const struct in6_addr in6mask64 = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const struct in6_addr in6mask96 = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const struct in6_addr in6mask128 = {
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const struct sockaddr_in6 in6_any = {SIN6_LEN, AF_INET6, 0, 0, {{0}}, 0};

// Head of a singly linked list through ia_next, in order of creation. The count of 1 set in
// in6_update_ifa is this list's reference, and whoever unlinks a record here must also release it.
struct in6_ifaddr *in6_ifaddr;
// Written by in6_setmaxmtu, which leaves the old value standing when no interface qualifies.
int in6_maxmtu;
// Nonzero lets in6_ifawithifp fall back on a deprecated address when the interface has no better
// one.
int ip6_use_deprecated = 1;

}  // extern "C"

namespace {

uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

bool p2p_or_loop(const struct ifnet *ifp) { return (ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) != 0; }

int prefixlen_of(const struct in6_ifaddr *ia)
{
    return in6_mask2len(&ia->ia_prefixmask.sin6_addr, nullptr);
}

// Every IPv6 address record of ifp, in list order.
template <typename F>
void each_addr(const struct ifnet *ifp, F f)
{
    // f returns true to end the walk and false to go on. in6_purgeif removes records as it goes,
    // so it does its own walk and reads the next pointer beforehand.
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
    {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6)
            if (f(ifatoia6(ifa)))
                return;
    }
}

void global_list_append(struct in6_ifaddr *ia)
{
    // Walking the links rather than the records lets an empty list take the same path: pp then
    // still points at the head itself.
    struct in6_ifaddr **pp = &in6_ifaddr;
    while (*pp != nullptr)
        pp = &(*pp)->ia_next;
    ia->ia_next = nullptr;
    *pp = ia;
}

bool global_list_remove(struct in6_ifaddr *ia)
{
    // Only unlinks: the list's reference stays with the caller, who drops it with ifa_release.
    // False means the record was not on the list.
    for (struct in6_ifaddr **pp = &in6_ifaddr; *pp != nullptr; pp = &(*pp)->ia_next)
        if (*pp == ia) {
            *pp = ia->ia_next;
            return true;
        }
    return false;
}

struct sockaddr_in6 all_ones()
{
    struct sockaddr_in6 m;
    sockaddr_in6_init(&m, &in6mask128);
    return m;
}

// The loopback host route of an own address: add or delete, announced on the routing socket.
void ifloop_request(int cmd, struct ifaddr *ifa)
{
    struct sockaddr_in6 mask = all_ones();
    struct rtentry *nrt = nullptr;
    // The address serves as both destination and gateway, and the all-ones mask makes it a route
    // for that one host.
    int error = rtrequest(cmd, ifa->ifa_addr, ifa->ifa_addr, reinterpret_cast<struct sockaddr *>(&mask),
                          RTF_UP | RTF_HOST | RTF_LLINFO, &nrt);
    if (error != 0)
        log(LOG_ERR, "in6_ifloop_request: %s operation failed for %s (errno=%d)\n", cmd == RTM_ADD ? "ADD" : "DELETE",
            ip6_sprintf(&ifatoia6(ifa)->ia_addr.sin6_addr), error);
    // Without an entry there is nothing to announce or release. A failure has been logged by now
    // and is not passed on to the caller.
    if (nrt == nullptr)
        return;
    // The routing code may have bound the new route to another address record, so it is rebound to
    // the one it was made for before being announced.
    if (cmd == RTM_ADD && nrt->rt_ifa != ifa)
        rt_replace_ifa(nrt, ifa);
    rt_newaddrmsg(cmd, ifa, error, nrt);
    if (cmd == RTM_ADD) {
        // Gives up the reference that came back with nrt; the routing table keeps the route alive
        // by itself.
        nrt->rt_refcnt--;
    } else if (nrt->rt_refcnt <= 0) {
        // The deleted entry is out of the table and unreferenced. rtfree takes one reference away
        // before it frees, so the count is raised first to let it arrive at zero.
        nrt->rt_refcnt++;
        rtfree(nrt);
    }
}

void ifaddloop(struct ifaddr *ifa)
{
    struct rtentry *rt = rtalloc1(ifa->ifa_addr, 0, nullptr);
    // A covering network route or a host route out of a real interface does not count, so the
    // loopback route is still added. If the same address already has its loopback route through
    // another interface, that route is shared.
    if (rt == nullptr || !(rt->rt_flags & RTF_HOST) || rt->rt_ifp == nullptr || !(rt->rt_ifp->if_flags & IFF_LOOPBACK))
        ifloop_request(RTM_ADD, ifa);
    if (rt != nullptr)
        rt->rt_refcnt--;
}

void ifremloop(struct ifaddr *ifa)
{
    // Counts the holders of this address on the global list, ifa itself included. Exactly 1 means
    // it is the last one and the loopback route may go; with 2, another interface still needs it.
    // ifa must therefore still be on the list when this runs.
    int same = 0;
    const struct in6_addr *a = IA6_IN6(ifatoia6(ifa));
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
        if (in6_are_addr_equal(a, IA6_IN6(ia)))
            same++;
    if (same != 1)
        return;
    struct rtentry *rt = rtalloc1(ifa->ifa_addr, 0, nullptr);
    if (rt == nullptr)
        return;
    // The lookup's reference is dropped before the delete. If it were kept, ifloop_request would
    // find the count above zero and not free the removed entry.
    rt->rt_refcnt--;
    if ((rt->rt_flags & RTF_HOST) && rt->rt_ifp != nullptr && (rt->rt_ifp->if_flags & IFF_LOOPBACK))
        ifloop_request(RTM_DELETE, ifa);
}

// A membership of the address's own list, joined for ifp.
bool join_for(struct in6_ifaddr *ia, struct ifnet *ifp, const struct in6_addr &group, int delay)
{
    int error = 0;
    struct in6_multi_mship *imm = in6_joingroup(ifp, &group, &error, delay);
    // Memberships joined earlier for the address are left alone here; in6_update_ifa gets rid of
    // them by purging the whole address.
    if (imm == nullptr) {
        if (nd6_debug)
            log(LOG_WARNING, "in6_update_ifa: addmulti failed for %s on %s (errno=%d)\n", ip6_sprintf(&group),
                ifp->if_xname, error);
        return false;
    }
    // Pushes the membership at the head of the list. le_prev holds the address of the pointer that
    // leads to an entry, so the old head's must be turned to the new entry's le_next before the
    // new entry takes its place.
    imm->i6mm_chain.le_next = ia->ia6_memberships.lh_first;
    if (imm->i6mm_chain.le_next != nullptr)
        imm->i6mm_chain.le_next->i6mm_chain.le_prev = &imm->i6mm_chain.le_next;
    ia->ia6_memberships.lh_first = imm;
    imm->i6mm_chain.le_prev = &ia->ia6_memberships.lh_first;
    return true;
}

// The cloning route a link-scope group needs (ff02::/32 and ff01::/32), unless one exists.
bool mcast_route(struct in6_ifaddr *ia, const struct in6_addr &group)
{
    struct sockaddr_in6 dst, mask;
    sockaddr_in6_init(&dst, &group);
    sockaddr_in6_init(&mask, &in6mask32);
    struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&dst), 0, nullptr);
    if (rt != nullptr) {
        // The lookup may return a wider route, such as the default one, so the key's first four
        // bytes, the /32, are compared. Bytes 2 and 3 hold the zone: with index 3 the group
        // ff02::1 is ff02:3::1, and a route for another link does not match.
        bool same = std::memcmp(&csatosin6(rt_key(rt))->sin6_addr, &group, 4) == 0;
        // Dropped only after the key has been read, since the reference is what holds the entry.
        rt->rt_refcnt--;
        if (same)
            return true;
    }
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    info.rti_info[RTAX_DST] = reinterpret_cast<struct sockaddr *>(&dst);
    // The interface's own address stands as gateway and as RTAX_IFA, which ties the route to this
    // interface.
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<struct sockaddr *>(&ia->ia_addr);
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<struct sockaddr *>(&mask);
    info.rti_info[RTAX_IFA] = reinterpret_cast<struct sockaddr *>(&ia->ia_addr);
    info.rti_flags = RTF_UP | RTF_CLONING;
    struct rtentry *nrt = nullptr;
    if (rtrequest1(RTM_ADD, &info, &nrt) != 0)
        return false;
    // The table keeps the route; only the reference returned to this function is given up.
    if (nrt != nullptr)
        nrt->rt_refcnt--;
    return true;
}

// The groups every address of a multicast-capable interface listens to; false removes it.
bool join_address_groups(struct in6_ifaddr *ia, struct ifnet *ifp, int flags, struct in6_multi **solicited)
{
    // With the flag, a random wait of 0 to hz - 1 ticks, under one second, keeps hosts that start
    // together from sending their reports at once.
    int delay = (flags & IN6_IFAUPDATE_DADDELAY) ? static_cast<int>(arc4random() % hz) : 0;
    struct in6_addr sol;
    // The group is ff02::1:ff00:0 with the address's last three bytes filled in:
    // 2001:db8::1234:5678 gives ff02::1:ff34:5678.
    ip6_solicited_node(sol.s6_addr, IA6_IN6(ia)->s6_addr);
    if (in6_setscope(&sol, ifp, nullptr) != 0) {
        log(LOG_ERR, "in6_update_ifa: in6_setscope failed\n");
        return false;
    }
    if (!join_for(ia, ifp, sol, delay))
        return false;
    *solicited = in6_lookup_multi(&sol, ifp);
    // The route is made before the join, and a failure of either makes the caller remove the
    // address.
    struct in6_addr all = in6addr_linklocal_allnodes;
    if (in6_setscope(&all, ifp, nullptr) != 0 || !mcast_route(ia, all) || !join_for(ia, ifp, all, 0))
        return false;
    struct sockaddr_in6 ni;
    // This group is optional: neither a failure to form it from the host name nor a failed join
    // counts against the address.
    if (in6_nigroup(ifp, hostname, hostnamelen, &ni) == 0)
        (void)join_for(ia, ifp, ni.sin6_addr, delay);
    struct in6_addr node = in6addr_nodelocal_allnodes;
    if (in6_setscope(&node, ifp, nullptr) != 0 || !mcast_route(ia, node) || !join_for(ia, ifp, node, 0))
        return false;
    return true;
}

// Undoes the creation of a record that failed before its routes and groups were made.
void unlink_new(struct in6_ifaddr *ia, struct ifnet *ifp)
{
    // Takes the record off both lists and then drops the reference set at creation. ia must not be
    // used afterwards. Once routes or memberships exist, in6_purgeaddr has to be used instead.
    ifa_remove(ifp, &ia->ia_ifa);
    global_list_remove(ia);
    ifa_release(&ia->ia_ifa);
}

int check_mask(const struct in6_aliasreq *ifra, const struct in6_ifaddr *ia, int *plen)
{
    const struct sockaddr_in6 &m = ifra->ifra_prefixmask;
    // The length is the client's and decides where reading stops below, so one larger than the
    // record is refused first.
    if (m.sin6_len > sizeof(struct sockaddr_in6))
        return EINVAL;
    // An update may leave the mask out and keeps its present length; a new address must bring one.
    if (ia != nullptr && m.sin6_len == 0) {
        *plen = prefixlen_of(ia);
        return 0;
    }
    if (m.sin6_len == 0)
        return EINVAL;
    // A shortened mask is read only as far as its sin6_len reaches. The address starts at byte 8,
    // so a length of 16 covers eight mask bytes, at most a /64. A length that ends before the
    // address is clamped to its start and gives 0.
    const uint8_t *end = reinterpret_cast<const uint8_t *>(&m) + m.sin6_len;
    int len = in6_mask2len(&m.sin6_addr, end < m.sin6_addr.s6_addr ? m.sin6_addr.s6_addr : end);
    // Refuses both a mask with holes (-1) and an empty one (0), so plen is 1 to 128 on success.
    if (len <= 0)
        return EINVAL;
    *plen = len;
    return 0;
}

}  // namespace

extern "C" {

void sockaddr_in6_init(struct sockaddr_in6 *sin6, const struct in6_addr *a)
{
    // A null address leaves the address all zero with length and family set, which is how
    // in6_update_ifa prepares a mask before filling it.
    std::memset(sin6, 0, sizeof *sin6);
    sin6->sin6_len = SIN6_LEN;
    sin6->sin6_family = AF_INET6;
    if (a != nullptr)
        sin6->sin6_addr = *a;
}

int in6_mask2len(const struct in6_addr *mask, const uint8_t *end)
{
    const uint8_t *p = mask->s6_addr;
    const uint8_t *lim = end != nullptr && end < p + 16 ? end : p + 16;
    int len = 0;
    // Whole 0xff bytes count 8 each, then the first other byte adds its leading ones: ff ff e0
    // gives 8 + 8 + 3 = 19.
    for (; p < lim && *p == 0xff; p++)
        len += 8;
    if (p < lim) {
        uint8_t b = *p;
        // Only a contiguous mask has a length (ff40:: is refused, not taken for /8).
        int ones = 0;
        // For 0xa0 this stops at one leading bit; the bits below it, 0xa0 & 0x7f = 0x20, are not
        // zero, so the mask has a hole and is refused.
        while (ones < 8 && (b & (0x80 >> ones)))
            ones++;
        if (ones < 8 && (b & (0xff >> ones)) != 0)
            return -1;
        len += ones;
        // Past the byte where the ones end, any set bit would also be a hole.
        for (p++; p < lim; p++)
            if (*p != 0)
                return -1;
    }
    return len;
}

void in6_prefixlen2mask(struct in6_addr *mask, int len)
{
    // The unsigned cast makes a negative length a huge number, so one test covers both ends of the
    // range.
    if (static_cast<unsigned>(len) > 128) {
        log(LOG_ERR, "in6_prefixlen2mask: invalid prefix length(%d)\n", len);
        return;
    }
    std::memset(mask, 0, sizeof *mask);
    int bytes = len / 8, bits = len % 8;
    std::memset(mask->s6_addr, 0xff, static_cast<size_t>(bytes));
    // Shifting 0xff00 brings ones into the low byte from the top: for /35, bytes is 4, bits is 3,
    // and 0xff00 >> 3 = 0x1fe0 leaves 0xe0. With /128 bits is 0, and the test keeps the write from
    // landing on byte 16.
    if (bits != 0)
        mask->s6_addr[bytes] = static_cast<uint8_t>(0xff00 >> bits);
}

int in6_are_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, int len)
{
    if (static_cast<unsigned>(len) > 128) {
        log(LOG_ERR, "in6_are_prefix_equal: invalid prefix length(%d)\n", len);
        return 0;
    }
    int bytes = len / 8, bits = len % 8;
    if (std::memcmp(a->s6_addr, b->s6_addr, static_cast<size_t>(bytes)) != 0)
        return 0;
    // The shift discards the bits beyond the prefix: with 3 bits left, 0x20 and 0x3f differ by
    // 0x1f, and 0x1f >> 5 is 0, so they are equal. The test of bits also keeps /128 from reading
    // past the address.
    if (bits != 0 && ((a->s6_addr[bytes] ^ b->s6_addr[bytes]) >> (8 - bits)) != 0)
        return 0;
    return 1;
}

int in6_matchlen(const struct in6_addr *a, const struct in6_addr *b)
{
    int match = 0;
    for (int i = 0; i < 16; i++) {
        uint8_t x = a->s6_addr[i] ^ b->s6_addr[i];
        if (x == 0) {
            match += 8;
            continue;
        }
        // x is not zero here, so the loop ends. Bytes 0x20 and 0x30 differ by 0x10, which takes
        // three shifts to reach the top bit and adds 3 to the count.
        while (!(x & 0x80)) {
            x = static_cast<uint8_t>(x << 1);
            match++;
        }
        break;
    }
    return match;
}

int in6_localaddr(const struct in6_addr *a)
{
    if (ip6_addr_is_loopback(a->s6_addr) || ip6_addr_is_linklocal(a->s6_addr))
        return 1;
    // Otherwise an address is local when it falls inside the prefix of an address on any
    // interface: the differing bits are masked, and nothing may remain in any of the 16 bytes.
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next) {
        bool match = true;
        for (int i = 0; i < 16 && match; i++)
            match = ((a->s6_addr[i] ^ ia->ia_addr.sin6_addr.s6_addr[i]) & ia->ia_prefixmask.sin6_addr.s6_addr[i]) == 0;
        if (match)
            return 1;
    }
    return 0;
}

struct in6_ifaddr *in6ifa_ifpwithaddr(const struct ifnet *ifp, const struct in6_addr *a)
{
    struct in6_ifaddr *found = nullptr;
    // All 16 bytes are compared, so a link-local address must be given with its zone embedded to
    // be found.
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        if (in6_are_addr_equal(a, IA6_IN6(ia)))
            found = ia;
        return found != nullptr;
    });
    return found;
}

struct in6_ifaddr *in6ifa_ifpforlinklocal(const struct ifnet *ifp, int ignoreflags)
{
    struct in6_ifaddr *found = nullptr;
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        // An address that has any of the ignored flags is passed over; 0 accepts the first
        // link-local one whatever its state.
        if (ip6_addr_is_linklocal(IA6_IN6(ia)->s6_addr) && (ia->ia6_flags & ignoreflags) == 0)
            found = ia;
        return found != nullptr;
    });
    return found;
}

struct in6_ifaddr *in6ifa_ifplocaladdr(const struct ifnet *ifp, const struct in6_addr *a)
{
    struct in6_ifaddr *found = nullptr;
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        bool match = true;
        // The same masked comparison as in in6_localaddr, but limited to this interface and
        // returning the first address whose prefix covers a.
        for (int i = 0; i < 16 && match; i++)
            match = ((a->s6_addr[i] ^ ia->ia_addr.sin6_addr.s6_addr[i]) & ia->ia_prefixmask.sin6_addr.s6_addr[i]) == 0;
        if (match)
            found = ia;
        return found != nullptr;
    });
    return found;
}

struct in6_ifaddr *in6_ifaddr_first(const struct ifnet *ifp)
{
    struct in6_ifaddr *found = nullptr;
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        found = ia;
        return true;
    });
    return found;
}

int in6_is_addr_deprecated(const struct sockaddr_in6 *sa6)
{
    // Searches across interfaces and compares the address bytes alone; sin6_scope_id is not
    // consulted, so the zone has to be embedded.
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
        if (in6_are_addr_equal(IA6_IN6(ia), &sa6->sin6_addr) && (ia->ia6_flags & IN6_IFF_DEPRECATED))
            return 1;
    return 0;
}

struct in6_ifaddr *in6_ifawithifp(struct ifnet *ifp, const struct in6_addr *dst)
{
    int scope = in6_addrscope(dst);
    // The choice goes in three steps: the longest match among addresses of dst's scope, then the
    // first usable address of any scope, then a deprecated one if ip6_use_deprecated permits.
    // Anycast, detached, tentative and duplicated addresses are never chosen. The result carries
    // no reference of its own, and is null when nothing fits.
    struct in6_ifaddr *best = nullptr, *dep_first = nullptr, *dep_second = nullptr;
    // Starting below zero lets an address that shares no leading bit with dst still be taken.
    int bestlen = -1;
    auto usable = [](const struct in6_ifaddr *ia) {
        return !(ia->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED));
    };
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        if (!usable(ia))
            return false;
        if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
            if (ip6_use_deprecated)
                dep_first = ia;
            return false;
        }
        if (in6_addrscope(IA6_IN6(ia)) != scope)
            return false;
        int len = in6_matchlen(IA6_IN6(ia), dst);
        // For 2001:db8:1::5, the address 2001:db8:1::1 matches 125 bits and beats 2001:db8:2::1
        // with 46. On a tie the earlier one in the list stays.
        if (len > bestlen) {
            best = ia;
            bestlen = len;
        }
        return false;
    });
    if (best != nullptr)
        return best;
    // Reached only when no address of dst's scope was usable, so the scope test is left out and
    // the first address that is not deprecated ends the walk.
    each_addr(ifp, [&](struct in6_ifaddr *ia) {
        if (!usable(ia))
            return false;
        if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
            if (ip6_use_deprecated)
                dep_second = ia;
            return false;
        }
        best = ia;
        return true;
    });
    if (best != nullptr)
        return best;
    return dep_first != nullptr ? dep_first : dep_second;
}

int in6if_do_dad(const struct ifnet *ifp)
{
    if ((ifp->if_flags & IFF_LOOPBACK) || ifp->if_type == 0xf2)
        return 0;
    // Up is enough: an interface brought up has its link-local address made before its
    // driver runs, and detection waits for the driver (its probes go once it runs, and it
    // gives up when it never does); the address must not go unchecked for that moment.
    return (ifp->if_flags & IFF_UP) != 0;
}

void in6_setmaxmtu(void)
{
    // Loopback and interfaces without an IPv6 record do not count, and a result of zero does not
    // overwrite the last known maximum.
    uint32_t maxmtu = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        if ((ifp->if_flags & IFF_LOOPBACK) || in6_perif_of(ifp) == nullptr)
            continue;
        uint32_t m = nd6_linkmtu(ifp);
        if (m > maxmtu)
            maxmtu = m;
    }
    if (maxmtu != 0)
        in6_maxmtu = static_cast<int>(maxmtu);
}

uint32_t in6_lifetime_expiry(uint32_t seconds, uint32_t *adjusted)
{
    // An expiry of 0 means the lifetime never ends.
    if (seconds == ND6_INFINITE_LIFETIME)
        return 0;
    uint32_t t = now();
    uint32_t e = t + tireal_ti_small(seconds);
    // A sum that passes 32 bits wraps to a value below t: 1,800,000,000 + 3,000,000,000 comes out
    // as 505,032,704. Such a lifetime is treated as infinite, and adjusted is rewritten so that
    // the stored duration agrees with the expiry of 0.
    if (e < t) {
        if (adjusted != nullptr)
            *adjusted = ND6_INFINITE_LIFETIME;
        return 0;
    }
    return e;
}

int in6_update_ifa(struct ifnet *ifp, struct in6_aliasreq *ifra, struct in6_ifaddr *ia, int flags)
{
    if (ifp == nullptr || ifra == nullptr)
        return EINVAL;
    // Works on a copy, since the zone is embedded into it below and the caller's request should
    // stay as it was. Family 0 means that no destination was given.
    struct sockaddr_in6 dst6 = ifra->ifra_dstaddr;
    if ((ifp->if_flags & IFF_POINTOPOINT) && dst6.sin6_family != 0 && dst6.sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    int plen = 0;
    if (int error = check_mask(ifra, ia, &plen))
        return error;
    if (p2p_or_loop(ifp) && dst6.sin6_family == AF_INET6) {
        uint32_t zone = 0;
        if (in6_setscope(&dst6.sin6_addr, ifp, &zone) != 0)
            return EINVAL;
        // A client may leave the zone at 0 and get the interface's, but a zone it does name must
        // be that one.
        if (dst6.sin6_scope_id != 0 && dst6.sin6_scope_id != zone)
            return EINVAL;
        dst6.sin6_scope_id = zone;
        if (sa6_embedscope(&dst6, 0) != 0)
            return EINVAL;
    }
    if (dst6.sin6_family == AF_INET6 && !p2p_or_loop(ifp)) {
        nd6log(LOG_INFO, "in6_update_ifa: a destination can be specified for a p2p or a loopback IF only\n");
        return EINVAL;
    }
    if (dst6.sin6_family == AF_INET6 && plen != 128) {
        nd6log(LOG_INFO, "in6_update_ifa: prefixlen should be 128 when dstaddr is specified\n");
        return EINVAL;
    }
    // An address of embedded kind lies in the zone of its interface: fe80::1%lo0 is not an
    // address of another link (its routes and packets would name lo0's zone there).
    struct in6_addr own = ifra->ifra_addr.sin6_addr;
    // in6_setscope puts the interface's zone into a copy, and the copy must come out unchanged. On
    // interface 3 the request must thus already hold fe80:3::1; an address that carries no
    // embedded zone passes as it is.
    if (in6_setscope(&own, ifp, nullptr) != 0 || !in6_are_addr_equal(&own, &ifra->ifra_addr.sin6_addr)) {
        nd6log(LOG_INFO, "in6_update_ifa: %s is not in the zone of %s\n", ip6_sprintf(&ifra->ifra_addr.sin6_addr),
               ifp->if_xname);
        return EINVAL;
    }
    struct in6_addrlifetime lt = ifra->ifra_lifetime;
    if (lt.ia6t_pltime > lt.ia6t_vltime)
        return EINVAL;
    // With a valid lifetime of 0, a new address is not created, yet the call succeeds; an existing
    // one goes on and is given an expiry of now further down.
    if (lt.ia6t_vltime == 0) {
        nd6log(LOG_INFO, "in6_update_ifa: valid lifetime is 0 for %s\n", ip6_sprintf(&ifra->ifra_addr.sin6_addr));
        if (ia == nullptr)
            return 0;
    }
    // Remembered before ia is filled in, because the error paths and the steps reserved for
    // creation depend on it.
    bool is_new = ia == nullptr;
    if (is_new) {
        // The zeroed record matters below: its mask length of 0 marks the prefix as not yet set,
        // and its membership list starts empty.
        ia = static_cast<struct in6_ifaddr *>(malloc_bsd(sizeof(struct in6_ifaddr), M_IFADDR, M_NOWAIT | M_ZERO));
        if (ia == nullptr)
            return ENOBUFS;
        ia->ia_ifa.ifa_addr = reinterpret_cast<struct sockaddr *>(&ia->ia_addr);
        if (p2p_or_loop(ifp))
            ia->ia_ifa.ifa_dstaddr = reinterpret_cast<struct sockaddr *>(&ia->ia_dstaddr);
        ia->ia_ifa.ifa_netmask = reinterpret_cast<struct sockaddr *>(&ia->ia_prefixmask);
        ia->ia_addr.sin6_family = AF_INET6;
        ia->ia_addr.sin6_len = SIN6_LEN;
        ia->ia6_createtime = ia->ia6_updatetime = now();
        ia->ia_ifa.ifa_ifp = ifp;
        global_list_append(ia);
        ia->ia_ifa.ifa_refcnt = 1; // the global list's
        ifa_insert(ifp, &ia->ia_ifa);
    }
    if (ifra->ifra_prefixmask.sin6_len != 0) {
        // A new record has mask length 0 and passes. An existing address may be given the same
        // length again, but not another.
        if (ia->ia_prefixmask.sin6_len != 0 && prefixlen_of(ia) != plen) {
            nd6log(LOG_INFO, "in6_update_ifa: the prefix length of an existing (%s) address should not be changed\n",
                  ip6_sprintf(IA6_IN6(ia)));
            if (is_new)
                unlink_new(ia, ifp);
            return EINVAL;
        }
        sockaddr_in6_init(&ia->ia_prefixmask, nullptr);
        in6_prefixlen2mask(&ia->ia_prefixmask.sin6_addr, plen);
    }
    // The route to the old destination has to go while ia_dstaddr still names it, as rtinit takes
    // the destination from the record.
    if (dst6.sin6_family == AF_INET6 && !in6_are_addr_equal(&dst6.sin6_addr, &ia->ia_dstaddr.sin6_addr)) {
        if (!(ia->ia_flags & IFA_ROUTE) || rtinit(&ia->ia_ifa, RTM_DELETE, RTF_HOST) == 0)
            ia->ia_flags &= ~IFA_ROUTE;
        else
            nd6log(LOG_ERR, "in6_update_ifa: failed to remove a route to the old destination: %s\n",
                  ip6_sprintf(&ia->ia_dstaddr.sin6_addr));
        ia->ia_dstaddr = dst6;
    }
    ia->ia6_lifetime = lt;
    ia->ia6_lifetime.ia6t_expire = lt.ia6t_vltime == 0 ? now() : in6_lifetime_expiry(lt.ia6t_vltime, &ia->ia6_lifetime.ia6t_vltime);
    ia->ia6_lifetime.ia6t_preferred = in6_lifetime_expiry(lt.ia6t_pltime, &ia->ia6_lifetime.ia6t_pltime);
    ia->ia_addr.sin6_addr = ifra->ifra_addr.sin6_addr;
    // The new record is already on the interface's list, so a count of 1 means this is its sole
    // IPv6 address, and the driver is then told of it.
    int count = 0;
    each_addr(ifp, [&](struct in6_ifaddr *) {
        count++;
        return false;
    });
    if (count == 1 && ifp->if_ioctl != nullptr) {
        int error = ifp->if_ioctl(ifp, SIOCSIFADDR_GENERIC, &ia->ia_ifa);
        // These three codes are taken as a driver that does not handle the request, which is no
        // obstacle to the address.
        if (error != 0 && error != EOPNOTSUPP && error != ENOTTY && error != EINVAL) {
            if (is_new)
                unlink_new(ia, ifp);
            return error;
        }
    }
    ia->ia_ifa.ifa_metric = static_cast<int32_t>(ifp->if_metric);
    // A destination comes with a /128, checked above, and gets a host route. IFA_ROUTE records
    // that the route exists, so a repeated update does not add it twice and in6_purgeaddr knows to
    // delete it.
    if (plen == 128 && ia->ia_dstaddr.sin6_family == AF_INET6 && !(ia->ia_flags & IFA_ROUTE)) {
        int error = rtinit(&ia->ia_ifa, RTM_ADD, RTF_UP | RTF_HOST);
        if (error != 0) {
            if (is_new)
                unlink_new(ia, ifp);
            return error;
        }
        ia->ia_flags |= IFA_ROUTE;
    }
    if (is_new) {
        // The hook is set before the loopback route is made, because the routing code calls it for
        // routes added through this address.
        ia->ia_ifa.ifa_rtrequest = nd6_rtrequest;
        ifaddloop(&ia->ia_ifa);
    }
    ia->ia6_flags = ifra->ifra_flags;
    // A request that marks the address deprecated also ends its preferred lifetime now, so flag
    // and times agree.
    if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
        ia->ia6_lifetime.ia6t_pltime = 0;
        ia->ia6_lifetime.ia6t_preferred = now();
    }
    // Duplicate is a finding of the detection and cannot be set by a request.
    ia->ia6_flags &= ~IN6_IFF_DUPLICATED;
    // An update stops here: the groups were joined and the detection started when the address was
    // created.
    if (!is_new)
        return 0;
    if (in6if_do_dad(ifp))
        ia->ia6_flags |= IN6_IFF_TENTATIVE;
    struct in6_multi *solicited = nullptr;
    if ((ifp->if_flags & IFF_MULTICAST) && !join_address_groups(ia, ifp, flags, &solicited)) {
        // Routes and perhaps some memberships exist by now, so the full removal is needed rather
        // than unlink_new. ia is not touched after it.
        in6_purgeaddr(&ia->ia_ifa);
        return ENOBUFS;
    }
    if (in6if_do_dad(ifp) && !(ifra->ifra_flags & IN6_IFF_NODAD) && (ia->ia6_flags & IN6_IFF_TENTATIVE)) {
        int delay = 0;
        if (flags & IN6_IFAUPDATE_DADDELAY) {
            // The probe waits at least for the pending report of the solicited-node group, and at
            // most about a second. With hz at 100 and a timer of 30 ticks, the delay is 30 plus 0
            // to 69. A timer of hz or more gives 0, which also avoids a modulo by zero.
            int maxd = hz, mind = 0;
            if (solicited != nullptr && solicited->in6m_state == MLD_REPORTPENDING && solicited->in6m_timer > 0)
                mind = solicited->in6m_timer;
            delay = maxd <= mind ? 0 : mind + static_cast<int>(arc4random() % static_cast<uint32_t>(maxd - mind));
        }
        nd6_dad_start(&ia->ia_ifa, delay);
    }
    return 0;
}

void in6_purgeaddr(struct ifaddr *ifa)
{
    struct ifnet *ifp = ifa->ifa_ifp;
    struct in6_ifaddr *ia = ifatoia6(ifa);
    // Detection is stopped first, so that no probe timer works on an address being taken apart.
    nd6_dad_stop(ifa);
    if ((ia->ia_flags & IFA_ROUTE) && ia->ia_dstaddr.sin6_len != 0) {
        int error = rtinit(ifa, RTM_DELETE, RTF_HOST);
        if (error != 0)
            log(LOG_ERR, "in6_purgeaddr: failed to remove a route to the p2p destination: %s on %s, errno=%d\n",
                ip6_sprintf(&ia->ia_addr.sin6_addr), ifp->if_xname, error);
        else
            ia->ia_flags &= ~IFA_ROUTE;
    }
    // Must precede global_list_remove: ifremloop counts this record among the holders, and would
    // find none and leave the route behind.
    ifremloop(ifa);
    while (struct in6_multi_mship *imm = ia->ia6_memberships.lh_first) {
        // Each membership is unlinked before it is left, so the list never points at one that
        // in6_leavegroup has disposed of.
        ia->ia6_memberships.lh_first = imm->i6mm_chain.le_next;
        if (imm->i6mm_chain.le_next != nullptr)
            imm->i6mm_chain.le_next->i6mm_chain.le_prev = &ia->ia6_memberships.lh_first;
        in6_leavegroup(imm);
    }
    ifa_remove(ifp, ifa);
    if (!global_list_remove(ia))
        printf("Couldn't unlink in6_ifaddr from in6_ifaddr\n");
    rt_learned_release(&nd6_autoaddr_bound, &ia->ia6_learned);
    // Hands back the address's count on its prefix; the pointer is cleared with it so that it
    // cannot be given back twice.
    if (struct nd_prefix *pr = ia->ia6_ndpr) {
        pr->ndpr_refcnt--;
        ia->ia6_ndpr = nullptr;
    } else if (ia->ia6_flags & IN6_IFF_AUTOCONF) {
        if (nd6_debug)
            log(LOG_NOTICE, "in6_unlink_ifa: autoconf'ed address %p has no prefix\n", static_cast<void *>(ia));
    }
    // Runs once the address is off both lists and its prefix released, so the check sees the state
    // without it.
    if (ia->ia6_flags & IN6_IFF_AUTOCONF)
        pfxlist_onlink_check();
    // Comes last because it may free the record, whose flags are still read just above.
    ifa_release(ifa);
}

void in6_purgeif(struct ifnet *ifp)
{
    struct ifaddr *ifa = ifp->if_addrlist.tqh_first;
    while (ifa != nullptr) {
        // Read before the purge, which unlinks ifa and may free it.
        struct ifaddr *next = ifa->ifa_list.tqe_next;
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6)
            in6_purgeaddr(ifa);
        ifa = next;
    }
    in6_ifdetach(ifp);
}

int in6_if_up(struct ifnet *ifp)
{
    if (in6_perif_of(ifp) == nullptr)
        return 0;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        // Addresses still tentative get their detection started now, each after its own random
        // delay below one second.
        if (ifatoia6(ifa)->ia6_flags & IN6_IFF_TENTATIVE)
            nd6_dad_start(ifa, static_cast<int>(arc4random() % hz));
    }
    // Follows the loop, so an address made here is not also started by it; in6_update_ifa begins
    // detection for the addresses it creates.
    in6_ifattach(ifp, nullptr);
    nd6_rs_start(ifp);
    return 0;
}

void *in6_domifattach(struct ifnet *ifp)
{
    auto *p = static_cast<struct in6_perif *>(malloc_bsd(sizeof(struct in6_perif), M_IFADDR, M_NOWAIT | M_ZERO));
    if (p == nullptr)
        return nullptr;
    p->in6_ifstat = static_cast<uint64_t *>(malloc_bsd(IN6_IFSTAT_COUNTERS * 8, M_IFADDR, M_NOWAIT | M_ZERO));
    p->icmp6_ifstat = static_cast<uint64_t *>(malloc_bsd(ICMP6_IFSTAT_COUNTERS * 8, M_IFADDR, M_NOWAIT | M_ZERO));
    // IPv6 is attached whole or not at all: every user of the record may then rely on its parts,
    // and an interface without one simply runs no IPv6 (an allocation that fails here leaves the
    // interface without it rather than with a half-made record).
    bool ok = p->in6_ifstat != nullptr && p->icmp6_ifstat != nullptr;
    if (ok) {
        ifp->if_afdata[AF_INET6] = p; // the parts below look the interface's record up
        p->nd_ifinfo = nd6_ifattach(ifp);
        p->scope6_id = scope6_ifattach(ifp);
        // Withdrawn again at once, so that on the failure path below the interface is not left
        // pointing at a freed record.
        ifp->if_afdata[AF_INET6] = nullptr;
        ok = p->nd_ifinfo != nullptr && p->scope6_id != nullptr;
    }
    if (!ok) {
        log(LOG_WARNING, "%s: no memory for IPv6, not enabled\n", ifp->if_xname);
        // The record was allocated zeroed, so parts that were never made are null and the detach
        // skips them.
        in6_domifdetach(ifp, p);
        return nullptr;
    }
    return p;
}

void in6_domifdetach(struct ifnet *ifp, void *aux)
{
    auto *p = static_cast<struct in6_perif *>(aux);
    if (p == nullptr)
        return;
    // Nothing that names the interface outlives it: its solicitations and routers go too.
    nd6_rs_stop(ifp);
    nd6_rtr_purge(ifp);
    if (p->nd_ifinfo != nullptr)
        nd6_ifdetach(p->nd_ifinfo);
    if (p->in6_ifstat != nullptr)
        free_bsd(p->in6_ifstat, M_IFADDR);
    if (p->icmp6_ifstat != nullptr)
        free_bsd(p->icmp6_ifstat, M_IFADDR);
    if (p->scope6_id != nullptr)
        scope6_ifdetach(p->scope6_id);
    // The record itself goes last, since the pointers to its parts are read from it above.
    free_bsd(p, M_IFADDR);
}

}  // extern "C"
