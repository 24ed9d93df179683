// IPv4 addresses of interfaces: the address ioctls, installing and removing an address with
// the route of its prefix (one route per prefix, handed between addresses of the prefix), the
// address and membership hashes, multicast memberships, and the small questions other parts
// ask (is this a broadcast address, is it on one of our networks).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sys/kauth/kauth.h"
#include "sys/kern/hash.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/route.h"

extern "C" {

// Requests enter through in_control, which picks the address record meant and hands it to a small
// handler. Setting or adding an address ends in in_ifinit, which rehashes the record, tells the
// driver, derives the networks and installs the prefix route; in_purgeaddr takes the same things
// down. A record sits on the host list, on its interface's list and, once it has an address, in
// the address hash, and IFA_ROUTE marks the one that owns its prefix's route. in_ifscrub passes
// that ownership on before a record changes its prefix or goes. in_init_hashes must run before the
// first address is set, because hash_insert uses the table unchecked.
struct in_ifaddrhead_t in_ifaddrhead = {nullptr, &in_ifaddrhead.tqh_first};
struct in_ifaddr_bucket *in_ifaddrhashtbl;
unsigned long in_ifaddrhash;
struct in_multi_bucket *in_multihashtbl;
unsigned long in_multihash;
// Counts membership records, not references: a second join of the same group on the same interface
// leaves it alone.
int in_multientries;
// The largest MTU among non-loopback interfaces that are up and have an IPv4 address. It keeps its
// last value when no such interface is left.
int in_maxmtu;
struct pool inmulti_pool;

// IGMP and multicast routing are parts of their own; until they are there a join sends
// nothing and there is no multicast router to detach or ask.
#pragma weak igmp_joingroup
#pragma weak igmp_leavegroup
#pragma weak igmp_purgeif
#pragma weak ip_mrouter_detach
#pragma weak mrt_ioctl

}  // extern "C"

POOL_INIT(inmulti_pool, sizeof(struct in_multi), 0, 0, 0, "inmltpl", nullptr);

namespace {

// A 16-byte interface name followed by three 16-byte socket addresses: 16 + 3 * 16 = 64. The size
// is part of the request's layout, so a changed field must not move the others.
constexpr unsigned kAliasReq = sizeof(struct in_aliasreq);
static_assert(kAliasReq == 64);

inline uint32_t addr_of(const struct sockaddr_in &sin) { return sin.sin_addr.s_addr; }
inline struct sockaddr *sa(struct sockaddr_in *sin) { return sintosa(sin); }

// A client's request as an ifreq's address or an alias request: the first address is at
// offset 16 in both.
struct sockaddr_in *req_addr(void *data) { return &static_cast<struct in_aliasreq *>(data)->ifra_addr; }

// A request without a calling thread has no credentials to check and is refused. Whatever error
// the authorization gives, the caller sees EPERM.
int authorize(struct lwp *l, struct ifnet *ifp, unsigned long cmd)
{
    if (l == nullptr)
        return EPERM;
    if (kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr) != 0)
        return EPERM;
    return 0;
}

// Puts the record at the head of the bucket its current address selects. The address must
// therefore be stored first, and a record already hashed must be removed before its address
// changes, or lookups would search the wrong bucket.
void hash_insert(struct in_ifaddr *ia)
{
    struct in_ifaddr_bucket *b = in_ifaddr_bucket_of(ia->ia_addr.sin_addr);
    ia->ia_hash.le_next = b->lh_first;
    if (b->lh_first != nullptr)
        b->lh_first->ia_hash.le_prev = &ia->ia_hash.le_next;
    b->lh_first = ia;
    ia->ia_hash.le_prev = &b->lh_first;
}

void hash_remove(struct in_ifaddr *ia)
{
    // A null le_prev means the record is not hashed. This makes a second removal harmless, which a
    // failed first in_ifinit followed by in_purgeaddr relies on.
    if (ia->ia_hash.le_prev == nullptr)
        return;
    if (ia->ia_hash.le_next != nullptr)
        ia->ia_hash.le_next->ia_hash.le_prev = ia->ia_hash.le_prev;
    *ia->ia_hash.le_prev = ia->ia_hash.le_next;
    // Clearing the links restores the not-hashed mark that the test above reads.
    ia->ia_hash.le_next = nullptr;
    ia->ia_hash.le_prev = nullptr;
}

void list_append(struct in_ifaddr *ia)
{
    ia->ia_list.tqe_next = nullptr;
    // tqh_last points at the last record's next field, or at tqh_first when the list is empty, so
    // one store links the record in either case.
    ia->ia_list.tqe_prev = in_ifaddrhead.tqh_last;
    *in_ifaddrhead.tqh_last = ia;
    in_ifaddrhead.tqh_last = &ia->ia_list.tqe_next;
}

void list_remove(struct in_ifaddr *ia)
{
    if (ia->ia_list.tqe_prev == nullptr)
        return;
    // The last record has no successor to fix, so the list's tail pointer moves back instead;
    // otherwise the next append would write into the removed record.
    if (ia->ia_list.tqe_next != nullptr)
        ia->ia_list.tqe_next->ia_list.tqe_prev = ia->ia_list.tqe_prev;
    else
        in_ifaddrhead.tqh_last = ia->ia_list.tqe_prev;
    *ia->ia_list.tqe_prev = ia->ia_list.tqe_next;
    ia->ia_list.tqe_next = nullptr;
    ia->ia_list.tqe_prev = nullptr;
}

// A new address record for an interface: zeroed, its three socket addresses linked, on the
// host's list (one reference) and on the interface's list.
struct in_ifaddr *ia_create(struct ifnet *ifp)
{
    auto *ia = static_cast<struct in_ifaddr *>(malloc_bsd(sizeof(struct in_ifaddr), M_IFADDR, M_ZERO));
    if (ia == nullptr)
        return nullptr;
    list_append(ia);
    // This reference belongs to the host list and is the one in_purgeaddr drops with IFAFREE.
    ifaref(&ia->ia_ifa);
    // Generic code reaches the addresses through these pointers. They normally point into the
    // record itself, and are turned to an old copy for a moment while a route under the old
    // address is deleted.
    ia->ia_ifa.ifa_addr = sa(&ia->ia_addr);
    ia->ia_ifa.ifa_dstaddr = sa(&ia->ia_dstaddr);
    ia->ia_ifa.ifa_netmask = sa(&ia->ia_sockmask);
    ia->ia_sockmask.sin_len = 8;
    if (ifp->if_flags & IFF_BROADCAST) {
        ia->ia_broadaddr.sin_len = sizeof(struct sockaddr_in);
        ia->ia_broadaddr.sin_family = AF_INET;
    }
    ia->ia_ifa.ifa_ifp = ifp;
    ifa_insert(ifp, &ia->ia_ifa);
    return ia;
}

// Loopback and point-to-point interfaces get a host route to the peer; the others get a network
// route.
bool host_route(const struct ifnet *ifp) { return (ifp->if_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0; }

// The destination of an address's prefix route: its peer on loopback and point-to-point
// interfaces, else its network (address AND mask), with the mask.
struct prefix {
    uint32_t target, mask;
    bool host;
};
// Read through the record's address pointers: while an address is replaced they show the old one.
uint32_t sa_addr(const struct sockaddr *s) { return csatosin(s)->sin_addr.s_addr; }
prefix prefix_of(const struct in_ifaddr *ia)
{
    if (host_route(ia->ia_ifp))
        return {sa_addr(ia->ia_ifa.ifa_dstaddr), 0xffffffffu, true};
    uint32_t mask = sa_addr(ia->ia_ifa.ifa_netmask);
    return {sa_addr(ia->ia_ifa.ifa_addr) & mask, mask, false};
}

// The host flag is compared too, so a network route with a 32-bit mask does not pass for a host
// route to the same address.
bool same_prefix(const prefix &a, const prefix &b) { return a.target == b.target && a.mask == b.mask && a.host == b.host; }

// Another address whose prefix route is (owns) or could be the same as ia's.
struct in_ifaddr *other_with_prefix(const struct in_ifaddr *ia, bool owning)
{
    prefix p = prefix_of(ia);
    struct in_ifaddr *o;
    IN_ADDRLIST_FOREACH(o) {
        // ia_create lists a record before it has an address, so records whose family is not yet
        // AF_INET are passed over.
        if (o == ia || o->ia_addr.sin_family != AF_INET)
            continue;
        // A point-to-point record without a peer has no route destination to compare.
        if (host_route(o->ia_ifp) && o->ia_dstaddr.sin_family != AF_INET)
            continue;
        if (!same_prefix(prefix_of(o), p))
            continue;
        // With owning true this finds the current holder of the prefix's route, as add_prefix
        // needs. With false it finds a record that could take the route over, as in_ifscrub needs.
        if (owning == ((o->ia_flags & IFA_ROUTE) != 0))
            return o;
    }
    return nullptr;
}

// Installs the prefix route of an address unless another address of the prefix owns it.
int add_prefix(struct in_ifaddr *ia, int flags)
{
    if (other_with_prefix(ia, true) != nullptr)
        return 0;
    int error = rtinit(&ia->ia_ifa, RTM_ADD, flags);
    if (error == 0)
        ia->ia_flags |= IFA_ROUTE;
    return error;
}

void run_ifaddr_hooks(unsigned long cmd, struct ifnet *ifp)
{
    // The command number travels in the packet argument. A hook called with PFIL_IFADDR must read
    // it as a number and not follow it as a pointer.
    pfil_run_hooks(&if_pfil, reinterpret_cast<struct mbuf **>(static_cast<uintptr_t>(cmd)), ifp, PFIL_IFADDR);
}

int mask_len(uint32_t mask_n)
{
    uint32_t m = ntoh32(mask_n);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        n++;
    return n;
}

// The address of the interface equal to the request's (family 2), or null.
struct in_ifaddr *exact_on(struct ifnet *ifp, const struct sockaddr_in *sin)
{
    struct in_ifaddr *ia;
    IN_ADDRLIST_FOREACH(ia)
    if (ia->ia_ifp == ifp && in_hosteq(ia->ia_addr.sin_addr, sin->sin_addr))
        return ia;
    return nullptr;
}

int set_destination(struct in_ifaddr *ia, struct ifnet *ifp, const struct sockaddr_in *dst)
{
    // The new peer is stored before the driver is asked, since the driver gets the record and
    // reads the peer from it. The copy allows undoing this on refusal and names the old route
    // below.
    struct sockaddr_in old = ia->ia_dstaddr;
    ia->ia_dstaddr = *dst;
    if (ifp->if_ioctl != nullptr) {
        if (int error = ifp->if_ioctl(ifp, SIOCSIFDSTADDR, &ia->ia_ifa)) {
            ia->ia_dstaddr = old;
            return error;
        }
    }
    if (ia->ia_flags & IFA_ROUTE) {
        // The route to delete is the one to the old peer, so the record's pointer shows the old
        // copy for that call. It must be turned back before returning, because the copy lives on
        // this stack frame.
        ia->ia_ifa.ifa_dstaddr = sa(&old);
        rtinit(&ia->ia_ifa, RTM_DELETE, RTF_HOST);
        ia->ia_ifa.ifa_dstaddr = sa(&ia->ia_dstaddr);
        rtinit(&ia->ia_ifa, RTM_ADD, RTF_HOST | RTF_UP);
    }
    return 0;
}

// Add alias: the request's address (or the record's when the request's length is 0), mask,
// peer and broadcast address.
int add_alias(struct in_ifaddr *ia, struct ifnet *ifp, struct in_aliasreq *ifra)
{
    // A record that has just been created has no family yet, so host_new stays true and its
    // address is set up below even when the request gives no mask.
    bool host_new = true, mask_new = false;
    if (ia->ia_addr.sin_family == AF_INET) {
        // A zero length means "keep the address". It is copied into the request so that the
        // in_ifinit call below has a single source for the address.
        if (ifra->ifra_addr.sin_len == 0) {
            ifra->ifra_addr = ia->ia_addr;
            host_new = false;
        } else if (in_hosteq(ia->ia_addr.sin_addr, ifra->ifra_addr.sin_addr)) {
            host_new = false;
        }
    }
    if (ifra->ifra_mask.sin_len != 0) {
        // The route must go while the record still holds the old mask, because the mask is part of
        // what identifies it. mask_new then makes in_ifinit install the route for the new prefix.
        in_ifscrub(ifp, ia);
        ia->ia_sockmask = ifra->ifra_mask;
        ia->ia_subnetmask = addr_of(ia->ia_sockmask);
        mask_new = true;
    }
    if ((ifp->if_flags & IFF_POINTOPOINT) && ifra->ifra_dstaddr.sin_family == AF_INET) {
        // The same order for the peer: drop the route to the old one first. After a mask change
        // the first scrub has already cleared IFA_ROUTE, and this call does nothing.
        in_ifscrub(ifp, ia);
        ia->ia_dstaddr = ifra->ifra_dstaddr;
        mask_new = true;
    }
    int error = 0;
    if (ifra->ifra_addr.sin_family == AF_INET && (host_new || mask_new))
        error = in_ifinit(ifp, ia, &ifra->ifra_addr, 0);
    // This comes after in_ifinit, which computes a broadcast address from the mask and would
    // overwrite the one requested.
    if ((ifp->if_flags & IFF_BROADCAST) && ifra->ifra_broadaddr.sin_family == AF_INET)
        ia->ia_broadaddr = ifra->ifra_broadaddr;
    return error;
}

bool is_sin(const uint8_t *p)
{
    auto *s = reinterpret_cast<const struct sockaddr_in *>(p);
    return s->sin_len == sizeof(struct sockaddr_in) && s->sin_family == AF_INET;
}

// Reading the preference needs no privilege, setting it does. The address must match one on the
// interface exactly, and a read also returns the stored address in full.
int ifaddrpref_ioctl(unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    if (ifp == nullptr || data == nullptr)
        return EINVAL;
    auto *req = static_cast<struct if_addrprefreq *>(data);
    if (cmd == SIOCSIFADDRPREF)
        if (int error = authorize(l, ifp, cmd))
            return error;
    if (!is_sin(req->ifap_addr))
        return EINVAL;
    auto *want = reinterpret_cast<struct sockaddr_in *>(req->ifap_addr);
    struct in_ifaddr *ia = exact_on(ifp, want);
    if (ia == nullptr)
        return EADDRNOTAVAIL;
    if (cmd == SIOCSIFADDRPREF) {
        ia->ia_ifa.ifa_preference = static_cast<int16_t>(req->ifap_preference);
    } else {
        std::memcpy(req->ifap_addr, &ia->ia_addr, sizeof ia->ia_addr);
        req->ifap_preference = static_cast<uint16_t>(ia->ia_ifa.ifa_preference);
    }
    return 0;
}

// The prefix forms of add, get and delete.
int lifaddr_ioctl(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    if (ifp == nullptr)
        return EINVAL;
    auto *req = static_cast<struct if_laddrreq_in *>(data);
    constexpr uint32_t kPrefix = 0x8000;
    auto *dst = reinterpret_cast<const struct sockaddr_in *>(req->dstaddr);
    // A plain get ignores the address in the request and reports the interface's first one, so the
    // address is checked only for add, delete and the prefix form of get.
    if (cmd != SIOCGLIFADDR || (req->flags & kPrefix)) {
        if (!is_sin(req->addr))
            return EINVAL;
        // The destination may be left out, with family AF_UNSPEC and length 0, but what is given
        // must look like an IPv4 socket address.
        if ((dst->sin_family != AF_UNSPEC && dst->sin_family != AF_INET) ||
            (dst->sin_len != 0 && dst->sin_len != sizeof(struct sockaddr_in)))
            return EINVAL;
    }
    if (req->prefixlen > 32)
        return EINVAL;
    if (cmd == SIOCALIFADDR) {
        if (req->flags & kPrefix)
            return EINVAL;
        struct in_aliasreq ifra;
        // An add is rewritten as an ordinary alias request and sent back through in_control. A
        // destination left zeroed has no AF_INET family, so add_alias leaves the peer unchanged.
        std::memset(&ifra, 0, sizeof ifra);
        std::memcpy(ifra.ifra_name, req->iflr_name, sizeof ifra.ifra_name);
        std::memcpy(&ifra.ifra_addr, req->addr, sizeof ifra.ifra_addr);
        if (dst->sin_family != AF_UNSPEC)
            std::memcpy(&ifra.ifra_dstaddr, req->dstaddr, sizeof ifra.ifra_dstaddr);
        // add_alias takes the mask only when its length is not zero. A prefix length of 0 gives a
        // zero mask, which in_ifinit treats as no mask and replaces by the class's.
        ifra.ifra_mask.sin_len = sizeof(struct sockaddr_in);
        ifra.ifra_mask.sin_family = AF_INET;
        in_len2mask(&ifra.ifra_mask.sin_addr, req->prefixlen);
        return in_control(so, SIOCAIFADDR, &ifra, ifp, l);
    }
    // Get and delete: the address meant.
    struct in_ifaddr *found = nullptr;
    auto *want = reinterpret_cast<const struct sockaddr_in *>(req->addr);
    if (req->flags & kPrefix) {
        struct in_addr mask;
        in_len2mask(&mask, req->prefixlen);
        if ((want->sin_addr.s_addr & ~mask.s_addr) != 0)
            return EINVAL;
        struct in_ifaddr *ia;
        IN_ADDRLIST_FOREACH(ia) {
            // The first match in the host list's order wins when several addresses of the
            // interface lie within the prefix.
            if (ia->ia_ifp == ifp && (addr_of(ia->ia_addr) & mask.s_addr) == want->sin_addr.s_addr) {
                found = ia;
                break;
            }
        }
    } else if (cmd == SIOCGLIFADDR) {
        found = in_ifaddr_of_ifp(ifp);
    } else {
        found = exact_on(ifp, want);
    }
    if (found == nullptr)
        return EADDRNOTAVAIL;
    if (cmd == SIOCGLIFADDR) {
        std::memset(req->addr, 0, sizeof req->addr);
        std::memcpy(req->addr, &found->ia_addr, sizeof found->ia_addr);
        std::memset(req->dstaddr, 0, sizeof req->dstaddr);
        if (ifp->if_flags & IFF_POINTOPOINT)
            std::memcpy(req->dstaddr, &found->ia_dstaddr, sizeof found->ia_dstaddr);
        req->prefixlen = static_cast<uint32_t>(mask_len(addr_of(found->ia_sockmask)));
        req->flags = 0;
        return 0;
    }
    // The delete names the full address that was found, so in_control removes exactly that record
    // even if the caller gave just a prefix.
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, req->iflr_name, sizeof ifr.ifr_name);
    std::memcpy(&ifr.ifr_addr, &found->ia_addr, sizeof found->ia_addr);
    return in_control(so, SIOCDIFADDR, &ifr, ifp, l);
}

// The requests with records of their own: the address-and-prefix forms, the source
// preference, the multicast-routing counters. No value for every other request.
std::optional<int> other_requests(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCALIFADDR:
    case SIOCGLIFADDR:
    case SIOCDLIFADDR:
        if (data == nullptr)
            return EINVAL;
        if (cmd != SIOCGLIFADDR)
            if (int error = authorize(l, ifp, cmd))
                return error;
        return lifaddr_ioctl(so, cmd, data, ifp, l);
    case SIOCSIFADDRPREF:
    case SIOCGIFADDRPREF:
        return ifaddrpref_ioctl(cmd, data, ifp, l);
    case SIOCGETVIFCNT:
    case SIOCGETSGCNT:
        // The routing entry point is a weak symbol, so its address is null when multicast routing
        // is not linked in.
        return mrt_ioctl != nullptr ? mrt_ioctl(so, cmd, data) : EINVAL;
    default:
        return {};
    }
}

bool changes_addresses(uint32_t c)
{
    return c == SIOCSIFADDR || c == SIOCSIFDSTADDR || c == SIOCSIFBRDADDR || c == SIOCSIFNETMASK || c == SIOCAIFADDR ||
           c == SIOCDIFADDR;
}

bool reads_addresses(uint32_t c)
{
    return c == SIOCGIFALIAS || c == SIOCGIFADDR || c == SIOCGIFDSTADDR || c == SIOCGIFBRDADDR || c == SIOCGIFNETMASK;
}

// The address record a request is about: the one it names for adding, deleting and reading
// an alias (the interface's first for an add without an address), else the interface's first.
int record_of_request(uint32_t c, struct ifnet *ifp, struct sockaddr_in *sin, struct in_ifaddr **iap)
{
    // These three requests name a particular address. The rest work on the interface's first one,
    // which may be null here; their handlers check for that.
    if (c != SIOCAIFADDR && c != SIOCDIFADDR && c != SIOCGIFALIAS) {
        *iap = in_ifaddr_of_ifp(ifp);
        return 0;
    }
    // A delete that leaves the family unset is taken as IPv4.
    if (c == SIOCDIFADDR && sin->sin_family == AF_UNSPEC)
        sin->sin_family = AF_INET;
    if (sin->sin_family != AF_INET)
        return EAFNOSUPPORT;
    *iap = sin->sin_len == 0 && c == SIOCAIFADDR ? in_ifaddr_of_ifp(ifp) : exact_on(ifp, sin);
    // An add may find nothing: the null record tells set_or_add_address to make a new one.
    if (*iap == nullptr && c != SIOCAIFADDR)
        return EADDRNOTAVAIL;
    return 0;
}

// An address set or added (a new record when the interface has none to change); a record
// made for a request that then fails goes again.
int set_or_add_address(unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l, const struct sockaddr_in *sin,
                       struct in_ifaddr *ia)
{
    bool set = static_cast<uint32_t>(cmd) == SIOCSIFADDR;
    if (set && sin->sin_family != AF_INET)
        return EAFNOSUPPORT;
    // Permission is checked before ia_create, so a refused caller leaves no record behind.
    if (int error = authorize(l, ifp, cmd))
        return error;
    bool created = false;
    if (ia == nullptr) {
        if ((ia = ia_create(ifp)) == nullptr)
            return ENOBUFS;
        created = true;
    }
    // Setting replaces the record's address and asks in_ifinit to scrub the old route. Adding
    // leaves scrubbing to add_alias, which does it when the mask or the peer changes.
    int error = set ? in_ifinit(ifp, ia, sin, 1) : add_alias(ia, ifp, static_cast<struct in_aliasreq *>(data));
    if (error == 0)
        run_ifaddr_hooks(cmd, ifp);
    else if (created)
        in_purgeaddr(&ia->ia_ifa, ifp);
    return error;
}

int set_destination_request(unsigned long cmd, struct ifnet *ifp, struct lwp *l, const struct sockaddr_in *sin,
                            struct in_ifaddr *ia)
{
    if (sin->sin_family != AF_INET)
        return EAFNOSUPPORT;
    if (ia == nullptr)
        return EADDRNOTAVAIL;
    if (int error = authorize(l, ifp, cmd))
        return error;
    if (!(ifp->if_flags & IFF_POINTOPOINT))
        return EINVAL;
    return set_destination(ia, ifp, sin);
}

int set_broadcast(unsigned long cmd, struct ifnet *ifp, struct lwp *l, const struct sockaddr_in *sin,
                  struct in_ifaddr *ia)
{
    if (int error = authorize(l, ifp, cmd))
        return error;
    if (ia == nullptr)
        return EADDRNOTAVAIL;
    if (!(ifp->if_flags & IFF_BROADCAST))
        return EINVAL;
    // The value holds until the next in_ifinit on this record, which computes the broadcast
    // address afresh; a mask change therefore resets it.
    ia->ia_broadaddr = *sin;
    return 0;
}

int set_netmask(unsigned long cmd, struct ifnet *ifp, struct lwp *l, const struct sockaddr_in *sin,
                struct in_ifaddr *ia)
{
    if (ia == nullptr)
        return EADDRNOTAVAIL;
    if (int error = authorize(l, ifp, cmd))
        return error;
    // Scrub with the old mask, change it, then let in_ifinit derive the networks and install the
    // new route. The null address keeps the current one.
    in_ifscrub(ifp, ia);
    ia->ia_sockmask.sin_addr = sin->sin_addr;
    ia->ia_subnetmask = addr_of(ia->ia_sockmask);
    return in_ifinit(ifp, ia, nullptr, 0);
}

// An alias's mask and its destination or broadcast address, whichever the interface has.
void get_alias(struct in_aliasreq *ifra, const struct ifnet *ifp, const struct in_ifaddr *ia)
{
    ifra->ifra_mask = ia->ia_sockmask;
    if ((ifp->if_flags & IFF_POINTOPOINT) && ia->ia_dstaddr.sin_family == AF_INET)
        ifra->ifra_dstaddr = ia->ia_dstaddr;
    else if ((ifp->if_flags & IFF_BROADCAST) && ia->ia_broadaddr.sin_family == AF_INET)
        ifra->ifra_broadaddr = ia->ia_broadaddr;
    else
        std::memset(&ifra->ifra_dstaddr, 0, sizeof ifra->ifra_dstaddr);
}

// One field of the interface's first address: the address, the destination (point to point
// only), the broadcast address (broadcast interfaces only), the mask.
int get_address_field(uint32_t c, const struct ifnet *ifp, struct sockaddr_in *sin, const struct in_ifaddr *ia)
{
    if (ia == nullptr)
        return EADDRNOTAVAIL;
    switch (c) {
    case SIOCGIFADDR:
        *sin = ia->ia_addr;
        return 0;
    case SIOCGIFDSTADDR:
        if (!(ifp->if_flags & IFF_POINTOPOINT))
            return EINVAL;
        *sin = ia->ia_dstaddr;
        return 0;
    case SIOCGIFBRDADDR:
        if (!(ifp->if_flags & IFF_BROADCAST))
            return EINVAL;
        *sin = ia->ia_broadaddr;
        return 0;
    case SIOCGIFNETMASK:
        *sin = ia->ia_sockmask;
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

// The address is one of the host's IPv4 records.
bool on_host_list(const struct in_ifaddr *ia)
{
    // Compares pointers without reading through the argument, so a record that is not an in_ifaddr
    // may be asked about.
    for (struct in_ifaddr *x = in_ifaddr_first(); x != nullptr; x = in_ifaddr_next(x))
        if (x == ia)
            return true;
    return false;
}

}  // namespace

extern "C" {

void in_init_hashes(void)
{
    // Each table is made once; further calls keep the existing one and its entries.
    if (in_ifaddrhashtbl == nullptr)
        in_ifaddrhashtbl = static_cast<struct in_ifaddr_bucket *>(
            hashinit(IN_IFADDR_HASH_SIZE, HASH_LIST, M_IFADDR, 0, &in_ifaddrhash));
    if (in_multihashtbl == nullptr)
        in_multihashtbl = static_cast<struct in_multi_bucket *>(
            hashinit(IN_MULTI_HASH_SIZE, HASH_LIST, M_IPMADDR, 0, &in_multihash));
}

struct in_ifaddr_bucket *in_ifaddr_bucket_of(struct in_addr a)
{
    return &in_ifaddrhashtbl[get_le32(&a.s_addr, 0) % IN_IFADDR_HASH_SIZE];
}

struct in_multi_bucket *in_multi_bucket_of(struct in_addr group, const struct ifnet *ifp)
{
    // The interface index is mixed in because the same group is often joined on several
    // interfaces, and each membership is a record of its own.
    return &in_multihashtbl[(get_le32(&group.s_addr, 0) ^ ifp->if_index) % IN_MULTI_HASH_SIZE];
}

struct in_ifaddr *in_ifaddr_lookup(struct in_addr a)
{
    if (in_ifaddrhashtbl == nullptr)
        return nullptr;
    for (struct in_ifaddr *ia = in_ifaddr_bucket_of(a)->lh_first; ia != nullptr; ia = ia->ia_hash.le_next)
        if (in_hosteq(ia->ia_addr.sin_addr, a))
            return ia;
    return nullptr;
}

struct in_ifaddr *in_ifaddr_of_ifp(const struct ifnet *ifp)
{
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
        return ifatoia(ifa);
    return nullptr;
}

struct in_multi *in_lookup_multi(struct in_addr group, const struct ifnet *ifp)
{
    if (in_multihashtbl == nullptr || ifp == nullptr)
        return nullptr;
    for (struct in_multi *inm = in_multi_bucket_of(group, ifp)->lh_first; inm != nullptr; inm = inm->inm_list.le_next)
        if (inm->inm_ifp == ifp && in_hosteq(inm->inm_addr, group))
            return inm;
    return nullptr;
}

int in_control(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    // The test asks whether there is a result, not whether it is zero: a request handled with
    // success holds 0 and returns here.
    if (std::optional<int> r = other_requests(so, cmd, data, ifp, l))
        return *r;
    uint32_t c = static_cast<uint32_t>(cmd);
    struct sockaddr_in *sin = data != nullptr ? req_addr(data) : nullptr;
    // A request that changes addresses names its interface (the interface ioctl path always
    // does; a caller that does not gets an error rather than a stopped manager).
    bool sets = changes_addresses(c);
    if (sets && ifp == nullptr)
        return EINVAL;
    if (!sets && !reads_addresses(c)) {
        if (ifp == nullptr || ifp->if_ioctl == nullptr)
            return EOPNOTSUPP;
        int error = ifp->if_ioctl(ifp, cmd, data);
        // The driver may have changed the MTU or the interface's flags, both of which in_maxmtu
        // depends on.
        in_setmaxmtu();
        return error;
    }
    if (ifp == nullptr || sin == nullptr)
        return EINVAL;
    struct in_ifaddr *ia = nullptr;
    if (int error = record_of_request(c, ifp, sin, &ia))
        return error;
    switch (c) {
    case SIOCSIFADDR:
    case SIOCAIFADDR:
        return set_or_add_address(cmd, data, ifp, l, sin, ia);
    case SIOCSIFDSTADDR:
        return set_destination_request(cmd, ifp, l, sin, ia);
    case SIOCSIFBRDADDR:
        return set_broadcast(cmd, ifp, l, sin, ia);
    case SIOCSIFNETMASK:
        return set_netmask(cmd, ifp, l, sin, ia);
    case SIOCDIFADDR:
        if (int error = authorize(l, ifp, cmd))
            return error;
        // The record cannot be null here, as record_of_request has failed with EADDRNOTAVAIL when
        // the address was not found.
        in_purgeaddr(&ia->ia_ifa, ifp);
        run_ifaddr_hooks(cmd, ifp);
        return 0;
    case SIOCGIFALIAS:
        get_alias(static_cast<struct in_aliasreq *>(data), ifp, ia);
        return 0;
    default:
        return get_address_field(c, ifp, sin, ia);
    }
}

int in_ifinit(struct ifnet *ifp, struct in_ifaddr *ia, const struct sockaddr_in *sin, int scrub)
{
    // This copy serves twice: to restore the record if the driver refuses, and to name the old
    // route when scrubbing.
    struct sockaddr_in old = ia->ia_addr;
    bool was_set = old.sin_family == AF_INET;
    if (was_set)
        hash_remove(ia);
    if (sin != nullptr)
        ia->ia_addr = *sin;
    hash_insert(ia);

    // The driver is called with the new address already in the record. On refusal the address and
    // its hash entry return to what they were, and no route has been touched yet.
    if (ifp->if_ioctl != nullptr) {
        if (int error = ifp->if_ioctl(ifp, SIOCSIFADDR, &ia->ia_ifa)) {
            hash_remove(ia);
            ia->ia_addr = old;
            if (was_set)
                hash_insert(ia);
            return error;
        }
    }
    if (scrub && was_set) {
        // in_ifscrub and rtinit read the address through this pointer, so pointing it at the copy
        // deletes the old prefix's route. On loopback the peer still holds the old address too, as
        // it is replaced further down.
        ia->ia_ifa.ifa_addr = sa(&old);
        in_ifscrub(ifp, ia);
        ia->ia_ifa.ifa_addr = sa(&ia->ia_addr);
    }

    uint32_t i = ntoh32(addr_of(ia->ia_addr));
    uint32_t classful = IN_CLASSA(i) ? IN_CLASSA_NET : IN_CLASSB(i) ? IN_CLASSB_NET : IN_CLASSC_NET;
    ia->ia_netmask = hton32(classful);
    if (ia->ia_subnetmask == 0) {
        ia->ia_subnetmask = ia->ia_netmask;
        ia->ia_sockmask.sin_addr.s_addr = ia->ia_subnetmask;
    } else {
        ia->ia_netmask &= ia->ia_subnetmask;
    }
    ia->ia_net = addr_of(ia->ia_addr) & ia->ia_netmask;
    ia->ia_subnet = addr_of(ia->ia_addr) & ia->ia_subnetmask;
    in_socktrim(&ia->ia_sockmask);
    in_setmaxmtu();
    ia->ia_ifa.ifa_metric = static_cast<int32_t>(ifp->if_metric);

    int flags = RTF_UP;
    if (ifp->if_flags & IFF_BROADCAST) {
        ia->ia_broadaddr.sin_addr.s_addr = ia->ia_subnet | ~ia->ia_subnetmask;
        ia->ia_netbroadcast = ia->ia_net | ~ia->ia_netmask;
    } else if (ifp->if_flags & IFF_LOOPBACK) {
        // A loopback address is its own peer, so its host route leads to itself. This must precede
        // add_prefix, which takes the target from the peer.
        ia->ia_dstaddr = ia->ia_addr;
        flags |= RTF_HOST;
    } else if (ifp->if_flags & IFF_POINTOPOINT) {
        // Without a peer there is nothing to route to. The address stands, and the route follows
        // when an alias request supplies the peer and runs in_ifinit again.
        if (ia->ia_dstaddr.sin_family != AF_INET)
            return 0;
        flags |= RTF_HOST;
    }
    int error = add_prefix(ia, flags);
    // Each address holds its own reference to the all-hosts membership, taken once however often
    // the address is set up again. A failed join leaves the pointer null and does not fail the
    // request.
    if (error == 0 && (ifp->if_flags & IFF_MULTICAST) && ia->ia_allhosts == nullptr) {
        struct in_addr allhosts = {hton32(INADDR_ALLHOSTS_GROUP)};
        ia->ia_allhosts = in_addmulti(&allhosts, ifp);
    }
    return error;
}

void in_ifscrub(struct ifnet *ifp, struct in_ifaddr *ia)
{
    (void)ifp;
    // A record that does not own the route has nothing to delete; the owner's route must stay.
    if (!(ia->ia_flags & IFA_ROUTE))
        return;
    int host = host_route(ia->ia_ifp) ? RTF_HOST : 0;
    struct in_ifaddr *heir = other_with_prefix(ia, false);
    rtinit(&ia->ia_ifa, RTM_DELETE, host);
    ia->ia_flags &= ~IFA_ROUTE;
    if (heir != nullptr && rtinit(&heir->ia_ifa, RTM_ADD, RTF_UP | host) == 0)
        heir->ia_flags |= IFA_ROUTE;
}

void in_purgeaddr(struct ifaddr *ifa, struct ifnet *ifp)
{
    struct in_ifaddr *ia = ifatoia(ifa);
    // The route goes first, while the record still has its addresses. The reference is dropped
    // last, after every list has let go, because the record may be freed with it.
    in_ifscrub(ifp, ia);
    hash_remove(ia);
    ifa_remove(ifp, &ia->ia_ifa);
    list_remove(ia);
    if (ia->ia_allhosts != nullptr) {
        in_delmulti(ia->ia_allhosts);
        ia->ia_allhosts = nullptr;
    }
    IFAFREE(&ia->ia_ifa);
    in_setmaxmtu();
}

void in_purgeif(struct ifnet *ifp)
{
    struct ifaddr *ifa = ifp->if_addrlist.tqh_first;
    while (ifa != nullptr) {
        // Read the successor first: in_purgeaddr unlinks this record and may free it.
        struct ifaddr *next = ifa->ifa_list.tqe_next;
        // Only the records IPv4 made (on the host's list): an address of the family that
        // another part hung on the interface is not an in_ifaddr, and interface removal takes
        // what the families leave.
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET && on_host_list(ifatoia(ifa)))
            in_purgeaddr(ifa, ifp);
        ifa = next;
    }
    if (igmp_purgeif != nullptr)
        igmp_purgeif(ifp);
    if (ip_mrouter_detach != nullptr)
        ip_mrouter_detach(ifp);
}

struct in_multi *in_addmulti(struct in_addr *group, struct ifnet *ifp)
{
    // A repeated join just takes another reference, to be matched by its own in_delmulti. The
    // driver and IGMP hear of the first join alone.
    if (struct in_multi *inm = in_lookup_multi(*group, ifp)) {
        inm->inm_refcount++;
        return inm;
    }
    if (in_multihashtbl == nullptr || ifp->if_ioctl == nullptr)
        return nullptr;
    auto *inm = static_cast<struct in_multi *>(pool_get(&inmulti_pool, 0));
    if (inm == nullptr)
        return nullptr;
    std::memset(inm, 0, sizeof *inm);
    inm->inm_addr = *group;
    inm->inm_ifp = ifp;
    inm->inm_refcount = 1;
    struct in_multi_bucket *b = in_multi_bucket_of(*group, ifp);
    inm->inm_list.le_next = b->lh_first;
    if (b->lh_first != nullptr)
        b->lh_first->inm_list.le_prev = &inm->inm_list.le_next;
    b->lh_first = inm;
    inm->inm_list.le_prev = &b->lh_first;

    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr), group->s_addr, 0);
    // If the driver cannot receive the group, the record is unlinked and given back, and the
    // caller gets null.
    if (ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr) != 0) {
        *inm->inm_list.le_prev = inm->inm_list.le_next;
        if (inm->inm_list.le_next != nullptr)
            inm->inm_list.le_next->inm_list.le_prev = inm->inm_list.le_prev;
        pool_put(&inmulti_pool, inm);
        return nullptr;
    }
    // IGMP reports the new membership; without a record of the interface's routers it cannot,
    // and the membership is undone, the driver's filter with it.
    if (igmp_joingroup != nullptr && igmp_joingroup(inm) != 0) {
        *inm->inm_list.le_prev = inm->inm_list.le_next;
        if (inm->inm_list.le_next != nullptr)
            inm->inm_list.le_next->inm_list.le_prev = inm->inm_list.le_prev;
        ifp->if_ioctl(ifp, SIOCDELMULTI, &ifr);
        pool_put(&inmulti_pool, inm);
        return nullptr;
    }
    // Counted after the last step that can fail, so the undo paths above need not touch the
    // counter.
    in_multientries++;
    return inm;
}

void in_delmulti(struct in_multi *inm)
{
    if (--inm->inm_refcount != 0)
        return;
    // The leave is sent while the record is whole, since it reads the group, the interface and the
    // membership state from it.
    if (igmp_leavegroup != nullptr)
        igmp_leavegroup(inm);
    *inm->inm_list.le_prev = inm->inm_list.le_next;
    if (inm->inm_list.le_next != nullptr)
        inm->inm_list.le_next->inm_list.le_prev = inm->inm_list.le_prev;
    in_multientries--;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr), inm->inm_addr.s_addr, 0);
    if (inm->inm_ifp->if_ioctl != nullptr)
        inm->inm_ifp->if_ioctl(inm->inm_ifp, SIOCDELMULTI, &ifr);
    pool_put(&inmulti_pool, inm);
}

int in_broadcast(struct in_addr in, struct ifnet *ifp)
{
    if (in.s_addr == INADDR_BROADCAST || in.s_addr == INADDR_ANY)
        return 1;
    if (ifp == nullptr || !(ifp->if_flags & IFF_BROADCAST))
        return 0;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        struct in_ifaddr *ia = ifatoia(ifa);
        // The interface's own address is not a broadcast by this record, even if it equals one of
        // the values below, as it can with a mask of 32 bits.
        if (in_hosteq(in, ia->ia_addr.sin_addr))
            continue;
        if (in.s_addr == ia->ia_broadaddr.sin_addr.s_addr || in.s_addr == ia->ia_netbroadcast ||
            (hostzeroisbroadcast && (in.s_addr == ia->ia_subnet || in.s_addr == ia->ia_net)))
            return 1;
    }
    return 0;
}

int in_localaddr(struct in_addr in)
{
    struct in_ifaddr *ia;
    IN_ADDRLIST_FOREACH(ia) {
        if (subnetsarelocal ? (in.s_addr & ia->ia_netmask) == ia->ia_net
                            : (in.s_addr & ia->ia_subnetmask) == ia->ia_subnet)
            return 1;
    }
    return 0;
}

void in_setmaxmtu(void)
{
    uint64_t maxmtu = 0;
    struct in_ifaddr *ia;
    IN_ADDRLIST_FOREACH(ia) {
        struct ifnet *ifp = ia->ia_ifp;
        if ((ifp->if_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP)
            continue;
        if (ifp->if_mtu > maxmtu)
            maxmtu = ifp->if_mtu;
    }
    // With no interface up, the previous maximum is kept rather than becoming 0.
    if (maxmtu != 0)
        in_maxmtu = static_cast<int>(maxmtu);
}

void in_socktrim(struct sockaddr_in *ap)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&ap->sin_addr);
    int n = 4;
    while (n > 0 && a[n - 1] == 0)
        n--;
    ap->sin_len = static_cast<uint8_t>(n == 0 ? 0 : 4 + n);
}

void in_len2mask(struct in_addr *mask, unsigned len)
{
    // Length 24 gives ~0x000000ff = 0xffffff00. Lengths of 32 and more are handled apart, because
    // shifting a 32-bit value by 32 or more is undefined in C++.
    uint32_t m = len == 0 ? 0 : len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len);
    mask->s_addr = hton32(m);
}

const char *in_fmtaddr(struct in_addr addr)
{
    // Room for the longest text, 15 characters and the terminator. The buffer is shared by all
    // calls, intoa's too, so a result must be used or copied before the next one.
    static char buf[16];
    uint32_t a = ntoh32(addr.s_addr);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return buf;
}

const char *intoa(uint32_t addr)
{
    struct in_addr a;
    a.s_addr = addr;
    return in_fmtaddr(a);
}

}  // extern "C"
