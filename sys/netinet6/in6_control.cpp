// The IPv6 address ioctls: adding, updating, reading and deleting addresses with their
// prefixes, their lifetimes and the per-interface statistics, the address-and-prefix forms,
// and the hand-over of neighbour-discovery and multicast-routing requests. Every setting
// request needs the superuser; reads do not.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sys/kauth/kauth.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"

extern "C" {
/* Multicast routing's counters (its subsystem defines it; EINVAL until it exists). */
int mrt6_ioctl(unsigned long cmd, void *data);
#pragma weak mrt6_ioctl
}

namespace {

// A request without a calling thread (l is null) counts as unprivileged, so code that passes no
// lwp cannot make the guarded changes.
bool privileged(struct lwp *l)
{
    return l != nullptr && kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// The seconds are cut to 32 bits to match the width of the expiry fields they are compared with.
uint32_t now() { return static_cast<uint32_t>(TIME.tv_sec); }

// N is deduced from the array, so a table can gain or lose entries without any count to keep in
// step.
template <size_t N>
bool among(const uint32_t (&list)[N], uint32_t c)
{
    for (uint32_t v : list)
        if (v == c)
            return true;
    return false;
}

constexpr uint32_t kPrefixCmds[] = {SIOCSIFPREFIX_IN6, SIOCGIFPREFIX_IN6, SIOCDIFPREFIX_IN6,
                                    SIOCAIFPREFIX_IN6, SIOCCIFPREFIX_IN6, SIOCSGIFPREFIX_IN6};
// The two neighbour-discovery lists differ in who may ask: in6_control checks the caller before
// passing these on, but not for the kNdGetCmds ones. A request in neither list ends up in
// address_requests instead of nd6_ioctl.
constexpr uint32_t kNdSetCmds[] = {SIOCSDEFIFACE_IN6, SIOCSIFINFO_FLAGS, SIOCSIFINFO_IN6,
                                   SIOCSNDFLUSH_IN6,  SIOCSPFXFLUSH_IN6, SIOCSRTRFLUSH_IN6};
constexpr uint32_t kNdGetCmds[] = {SIOCGDEFIFACE_IN6, OSIOCGIFINFO_IN6, SIOCGNBRINFO_IN6,
                                   SIOCGIFINFO_IN6,   SIOCGDRLST_IN6,   SIOCGPRLST_IN6};
// The requests whose address (offset 16) names the record they act on.
constexpr uint32_t kAddrCmds[] = {SIOCAIFADDR_IN6,     SIOCSIFPHYADDR_IN6,  SIOCSIFADDR_IN6,      SIOCSIFDSTADDR_IN6,
                                  SIOCSIFNETMASK_IN6,  SIOCDIFADDR_IN6,     SIOCGIFADDR_IN6,      SIOCGIFDSTADDR_IN6,
                                  SIOCGIFNETMASK_IN6,  SIOCGIFPSRCADDR_IN6, SIOCGIFPDSTADDR_IN6,  SIOCGIFAFLAG_IN6,
                                  SIOCGIFALIFETIME_IN6, SIOCSIFALIFETIME_IN6, SIOCGIFSTAT_IN6,    SIOCGIFSTAT_ICMP6};

// Works on the raw buffer because the requests in kAddrCmds have different structures but keep
// their address at the same offset. It must not be used for a request outside that list.
struct sockaddr_in6 *req_addr(void *data)
{
    return reinterpret_cast<struct sockaddr_in6 *>(static_cast<char *>(data) + 16);
}

// The record a request names, with the zone of its address made explicit in place.
int lookup_record(uint32_t cmd, void *data, struct ifnet *ifp, struct in6_ifaddr **iap)
{
    *iap = nullptr;
    // Success with a null record is a normal result here and for a foreign family below; the
    // caller decides whether its request can do without one.
    if (!among(kAddrCmds, cmd))
        return 0;
    struct sockaddr_in6 *sa6 = req_addr(data);
    if (sa6->sin6_family != AF_INET6)
        return 0;
    // Stored addresses carry their zone inside the address bytes, so the key must be put in the
    // same form before the search. A zone named by the client wins; with a scope id of 0 the zone
    // is taken from ifp. The request itself is rewritten, so later steps such as add_address work
    // on the embedded form too.
    int error = sa6->sin6_scope_id != 0 ? sa6_embedscope(sa6, 0) : in6_setscope(&sa6->sin6_addr, ifp, nullptr);
    if (error != 0)
        return error;
    *iap = in6ifa_ifpwithaddr(ifp, &sa6->sin6_addr);
    return 0;
}

void run_ifaddr_hooks(unsigned long cmd, struct ifnet *ifp)
{
    // For PFIL_IFADDR the command number travels in the place of the packet pointer. A hook must
    // turn it back into a number and never follow it as an mbuf. The hooks' result is dropped, so
    // they can observe a change but not veto it.
    struct mbuf *m = reinterpret_cast<struct mbuf *>(static_cast<uintptr_t>(cmd));
    (void)pfil_run_hooks(&if_pfil, &m, ifp, PFIL_IFADDR);
}

// Seconds of a stored expiry for a client; an expiry that has passed reads as none.
void lifetime_to_client(struct in6_addrlifetime *lt)
{
    for (uint32_t *t : {&lt->ia6t_expire, &lt->ia6t_preferred}) {
        // A stored zero means that no expiry is set; it stays zero, and its lifetime is left as it
        // is.
        if (*t == 0)
            continue;
        // The stored count is in units of 2^30 nanoseconds, a little over a second each. A stored
        // 1000 becomes 1000 * 1073741824 / 1000000000 = 1073 seconds. The widening to 64 bits must
        // come before the shift, which would otherwise lose the upper bits.
        uint32_t secs = static_cast<uint32_t>((static_cast<uint64_t>(*t) << 30) / 1000000000ull);
        if (secs < now()) {
            *t = 0;
            if (t == &lt->ia6t_expire)
                lt->ia6t_vltime = ND6_INFINITE_LIFETIME;
            else
                lt->ia6t_pltime = ND6_INFINITE_LIFETIME;
        } else {
            *t = secs;
        }
    }
}

int delete_address(struct in6_ifaddr *ia, unsigned long cmd, struct ifnet *ifp)
{
    // The prefix is read out first because ia must not be touched once in6_purgeaddr has run. The
    // prefix is dropped only if no other address still counts on it, the counterpart of the
    // increment in add_address.
    struct nd_prefix *pr = ia->ia6_ndpr;
    in6_purgeaddr(&ia->ia_ifa);
    if (pr != nullptr && pr->ndpr_refcnt == 0)
        prelist_remove(pr);
    run_ifaddr_hooks(cmd, ifp);
    return 0;
}

// Creates the address, or updates it when ia is not null, then makes sure that its prefix is in
// the prefix list and tied to it. A failure in the prefix part is returned without undoing the
// address update.
int add_address(struct in6_aliasreq *ifra, struct in6_ifaddr *ia, unsigned long cmd, struct ifnet *ifp)
{
    if (int error = in6_update_ifa(ifp, ifra, ia, 0))
        return error;
    // The record is searched again because ia was null if the address has just been created. The
    // search relies on lookup_record having embedded the zone in ifra_addr.
    ia = in6ifa_ifpwithaddr(ifp, &ifra->ifra_addr.sin6_addr);
    if (ia == nullptr)
        return 0;
    // A 128-bit prefix covers just the address itself, so there is no on-link network to enter in
    // the prefix list.
    int plen = in6_mask2len(&ifra->ifra_prefixmask.sin6_addr, nullptr);
    if (plen == 128)
        return 0;
    struct nd_prefixctl pr;
    std::memset(&pr, 0, sizeof pr);
    pr.ndpr_ifp = ifp;
    pr.ndpr_plen = static_cast<uint8_t>(plen);
    sockaddr_in6_init(&pr.ndpr_prefix, &ifra->ifra_addr.sin6_addr);
    // Clears the host bits, so that all addresses of one network find the same prefix entry. With
    // a 60-bit mask, byte 7 is ANDed with 0xf0: 0x12 and 0x1f both become 0x10.
    for (int i = 0; i < 16; i++)
        pr.ndpr_prefix.sin6_addr.s6_addr[i] &= ifra->ifra_prefixmask.sin6_addr.s6_addr[i];
    pr.ndpr_raf = ND6_PRAF_ONLINK;
    pr.ndpr_vltime = ifra->ifra_lifetime.ia6t_vltime;
    pr.ndpr_pltime = ifra->ifra_lifetime.ia6t_pltime;
    // An entry that exists already is shared as it stands; the lifetimes filled in above are used
    // only when a new one is added.
    struct nd_prefix *p = nd6_prefix_lookup(&pr);
    if (p == nullptr) {
        if (int error = nd6_prelist_add(&pr, nullptr, &p))
            return error;
        if (p == nullptr) {
            log(LOG_ERR, "nd6_prelist_add succeeded but no prefix\n");
            return EINVAL;
        }
    }
    // The reference is taken once per address. Updating an address that already has its prefix
    // must not count again, or the count would not fall back to zero in delete_address and the
    // prefix would stay behind.
    if (ia->ia6_ndpr == nullptr) {
        ia->ia6_ndpr = p;
        p->ndpr_refcnt++;
    }
    pfxlist_onlink_check();
    run_ifaddr_hooks(cmd, ifp);
    return 0;
}

// Both lifetimes are tested before the record is written, so a refused request leaves the old
// lifetimes whole. An infinite lifetime skips the test, as it has no end that could wrap past 32
// bits.
int set_lifetime(struct in6_ifaddr *ia, const struct in6_addrlifetime *lt)
{
    uint32_t t = now();
    for (uint32_t v : {lt->ia6t_vltime, lt->ia6t_pltime})
        if (v != ND6_INFINITE_LIFETIME && t + tireal_ti_small(v) < t)
            return EINVAL;
    ia->ia6_lifetime = *lt;
    // The expiry is worked out from the request's value, while the second argument points at the
    // copy in the record. The structure assignment above must therefore come first, or it would
    // overwrite both results.
    ia->ia6_lifetime.ia6t_expire = in6_lifetime_expiry(lt->ia6t_vltime, &ia->ia6_lifetime.ia6t_vltime);
    ia->ia6_lifetime.ia6t_preferred = in6_lifetime_expiry(lt->ia6t_pltime, &ia->ia6_lifetime.ia6t_pltime);
    return 0;
}

// Resolves the named record once for all cases. A null ia is an error for most of them, but for
// SIOCAIFADDR_IN6 it means that a new address is to be created.
int address_requests(struct socket *so, uint32_t cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    struct in6_ifaddr *ia = nullptr;
    if (int error = lookup_record(cmd, data, ifp, &ia))
        return error;
    auto *ifr = static_cast<struct in6_ifreq *>(data);
    switch (cmd) {
    case SIOCSIFADDR_IN6:
    case SIOCSIFDSTADDR_IN6:
    case SIOCSIFNETMASK_IN6:
        return EINVAL;
    case SIOCDIFADDR_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        if (ifr->ifr_ifru.ifru_addr.sin6_len != SIN6_LEN || ifr->ifr_ifru.ifru_addr.sin6_family != AF_INET6)
            return EAFNOSUPPORT;
        if (!privileged(l))
            return EPERM;
        return delete_address(ia, cmd, ifp);
    case SIOCAIFADDR_IN6: {
        auto *ifra = static_cast<struct in6_aliasreq *>(data);
        if (ifra->ifra_addr.sin6_len != SIN6_LEN || ifra->ifra_addr.sin6_family != AF_INET6)
            return EAFNOSUPPORT;
        if (!privileged(l))
            return EPERM;
        // These flags are refused outright, not masked off, so a client learns that its request
        // was not carried out as written.
        if (ifra->ifra_flags & (IN6_IFF_DUPLICATED | IN6_IFF_DETACHED | IN6_IFF_NODAD | IN6_IFF_AUTOCONF))
            return EINVAL;
        return add_address(ifra, ia, cmd, ifp);
    }
    case SIOCGIFADDR_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        ifr->ifr_ifru.ifru_addr = ia->ia_addr;
        // Undoes the embedding of the zone in the client's copy: the zone moves from the address
        // bytes to the scope id.
        return sa6_recoverscope(&ifr->ifr_ifru.ifru_addr);
    case SIOCGIFDSTADDR_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        if (!(ifp->if_flags & IFF_POINTOPOINT))
            return EINVAL;
        ifr->ifr_ifru.ifru_dstaddr = ia->ia_dstaddr;
        return sa6_recoverscope(&ifr->ifr_ifru.ifru_dstaddr);
    case SIOCGIFNETMASK_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        ifr->ifr_ifru.ifru_addr = ia->ia_prefixmask;
        return 0;
    case SIOCGIFAFLAG_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        ifr->ifr_ifru.ifru_flags6 = ia->ia6_flags;
        return 0;
    case SIOCGIFALIFETIME_IN6:
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        // The conversion works on the reply's copy; the record must keep its expiry in stored
        // units. Request and reply share one union, so the address that named the record is
        // overwritten here, after the search has used it.
        ifr->ifr_ifru.ifru_lifetime = ia->ia6_lifetime;
        lifetime_to_client(&ifr->ifr_ifru.ifru_lifetime);
        return 0;
    case SIOCSIFALIFETIME_IN6:
        if (!privileged(l))
            return EPERM;
        if (ia == nullptr)
            return EADDRNOTAVAIL;
        return set_lifetime(ia, &ifr->ifr_ifru.ifru_lifetime);
    case SIOCGIFSTAT_IN6:
    case SIOCGIFSTAT_ICMP6: {
        // The counters belong to the interface, not to an address, so ia is not looked at. They
        // are 64 bits wide, hence the factor 8.
        struct in6_perif *p = in6_perif_of(ifp);
        if (p == nullptr)
            return EINVAL;
        if (cmd == SIOCGIFSTAT_IN6)
            std::memcpy(ifr->ifr_ifru.ifru_stat, p->in6_ifstat, IN6_IFSTAT_COUNTERS * 8);
        else
            std::memcpy(ifr->ifr_ifru.ifru_icmp6stat, p->icmp6_ifstat, ICMP6_IFSTAT_COUNTERS * 8);
        return 0;
    }
    default:
        (void)so;
        return ifp->if_ioctl != nullptr ? ifp->if_ioctl(ifp, cmd, data) : EOPNOTSUPP;
    }
}

void mask_of(int len, struct sockaddr_in6 *m)
{
    sockaddr_in6_init(m, nullptr);
    in6_prefixlen2mask(&m->sin6_addr, len);
}

// Compares only the bits set in the mask. Under a 0xf0 mask byte 0x12 equals 0x1f but not 0x22; an
// all-ones mask asks for an exact match.
bool masked_equal(const struct in6_addr &a, const struct in6_addr &b, const struct in6_addr &mask)
{
    for (int i = 0; i < 16; i++)
        if ((a.s6_addr[i] & mask.s6_addr[i]) != (b.s6_addr[i] & mask.s6_addr[i]))
            return false;
    return true;
}

// Translates the address-and-prefix forms into the plain ones: adding and deleting build a new
// request and go back through in6_control, so the checks there apply to them as well. Reading is
// answered directly.
int lifaddr_requests(struct socket *so, uint32_t cmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    auto *iflr = static_cast<struct if_laddrreq *>(data);
    struct sockaddr_in6 addr, dst;
    std::memcpy(&addr, iflr->addr, sizeof addr);
    std::memcpy(&dst, iflr->dstaddr, sizeof dst);
    // A plain read takes no address from the client, so its buffers may hold anything. The other
    // forms use the address as input and have it checked first.
    if (cmd != SIOCGLIFADDR || (iflr->flags & IFLR_PREFIX)) {
        if (addr.sin6_family != AF_INET6 || addr.sin6_len != SIN6_LEN)
            return EINVAL;
        if ((dst.sin6_family != 0 && dst.sin6_family != AF_INET6) || (dst.sin6_len != 0 && dst.sin6_len != SIN6_LEN))
            return EINVAL;
    }
    // Must precede the calls to mask_of, which expect a length within the 128 bits of an address.
    if (iflr->prefixlen > 128)
        return EINVAL;
    if (cmd == SIOCALIFADDR) {
        struct in6_aliasreq ifra;
        std::memset(&ifra, 0, sizeof ifra);
        std::memcpy(ifra.ifra_name, iflr->iflr_name, sizeof ifra.ifra_name);
        ifra.ifra_addr = addr;
        if (dst.sin6_family != 0)
            ifra.ifra_dstaddr = dst;
        // In the prefix form the client gives the upper 64 bits and the interface's link-local
        // address supplies the lower 64. That is why a longer prefix, or a nonzero byte among the
        // last eight, is refused, and why an interface without a link-local address cannot serve
        // it.
        if (iflr->flags & IFLR_PREFIX) {
            struct in6_ifaddr *ll = in6ifa_ifpforlinklocal(ifp, 0);
            if (ll == nullptr)
                return EADDRNOTAVAIL;
            if (iflr->prefixlen > 64)
                return EINVAL;
            for (int i = 8; i < 16; i++)
                if (addr.sin6_addr.s6_addr[i] != 0)
                    return EINVAL;
            std::memcpy(ifra.ifra_addr.sin6_addr.s6_addr + 8, ll->ia_addr.sin6_addr.s6_addr + 8, 8);
            if (dst.sin6_family != 0)
                std::memcpy(ifra.ifra_dstaddr.sin6_addr.s6_addr + 8, ll->ia_addr.sin6_addr.s6_addr + 8, 8);
        }
        mask_of(static_cast<int>(iflr->prefixlen), &ifra.ifra_prefixmask);
        ifra.ifra_lifetime.ia6t_vltime = ND6_INFINITE_LIFETIME;
        ifra.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
        // IFLR_PREFIX has meaning only for this request and must not reach the address flags,
        // where the same bit would be read differently.
        ifra.ifra_flags = static_cast<int32_t>(iflr->flags & ~IFLR_PREFIX);
        return in6_control(so, SIOCAIFADDR_IN6, &ifra, ifp, l);
    }
    struct sockaddr_in6 mask;
    bool prefix_form = (iflr->flags & IFLR_PREFIX) != 0;
    if (prefix_form) {
        mask_of(static_cast<int>(iflr->prefixlen), &mask);
        // A prefix to search for may have no bits beyond its length. With length 60 the mask of
        // byte 7 is 0xf0, so 0x12 leaves 0x02 and is refused, while 0x10 passes.
        for (int i = 0; i < 16; i++)
            if (addr.sin6_addr.s6_addr[i] & ~mask.sin6_addr.s6_addr[i])
                return EINVAL;
    } else {
        mask_of(128, &mask);
    }
    struct in6_ifaddr *match = nullptr;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        struct in6_ifaddr *ia = ifatoia6(ifa);
        // A plain read names no address and gets the first IPv6 address in the interface's list.
        if (cmd == SIOCGLIFADDR && !prefix_form) {
            match = ia;
            break;
        }
        // The client's address is compared without an embedded zone, so the zone is cleared from a
        // copy; clearing it in ia would damage the live record.
        struct in6_addr candidate = ia->ia_addr.sin6_addr;
        in6_clearscope(&candidate);
        if (masked_equal(candidate, addr.sin6_addr, mask.sin6_addr)) {
            match = ia;
            break;
        }
    }
    if (match == nullptr)
        return EADDRNOTAVAIL;
    if (cmd == SIOCGLIFADDR) {
        struct sockaddr_in6 a = match->ia_addr;
        if (int error = sa6_recoverscope(&a))
            return error;
        std::memset(iflr->addr, 0, sizeof iflr->addr);
        std::memcpy(iflr->addr, &a, sizeof a);
        std::memset(iflr->dstaddr, 0, sizeof iflr->dstaddr);
        // Off a point-to-point link the destination in the reply stays all zero.
        if (ifp->if_flags & IFF_POINTOPOINT) {
            struct sockaddr_in6 d = match->ia_dstaddr;
            if (int error = sa6_recoverscope(&d))
                return error;
            std::memcpy(iflr->dstaddr, &d, sizeof d);
        }
        iflr->prefixlen = static_cast<uint32_t>(in6_mask2len(&match->ia_prefixmask.sin6_addr, nullptr));
        iflr->flags = static_cast<uint32_t>(match->ia6_flags);
        return 0;
    }
    struct in6_ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, iflr->iflr_name, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_addr = match->ia_addr;
    // The zone goes back to the scope id because in6_control will embed it again in lookup_record,
    // and so arrives at this same record.
    if (int error = sa6_recoverscope(&ifr.ifr_ifru.ifru_addr))
        return error;
    return in6_control(so, SIOCDIFADDR_IN6, &ifr, ifp, l);
}

}  // namespace

extern "C" {

// The order of the tests matters: multicast routing needs no interface and comes before the null
// check, while everything after that check may use ifp and data freely. Whatever no earlier test
// claims goes to address_requests. The function is also entered again from lifaddr_requests with a
// translated request.
int in6_control(struct socket *so, unsigned long ucmd, void *data, struct ifnet *ifp, struct lwp *l)
{
    // Keeps the low 32 bits, so a command that was sign-extended on its way into an unsigned long
    // still matches the tables.
    uint32_t cmd = static_cast<uint32_t>(ucmd);
    if (cmd == SIOCSIFADDR_GENERIC || cmd == SIOCSIFDSTADDR_GENERIC)
        return EOPNOTSUPP;
    // The symbol is weak, so its address is null when nothing defines it; it must be tested before
    // the call.
    if (cmd == SIOCGETSGCNT_IN6 || cmd == SIOCGETMIFCNT_IN6)
        return mrt6_ioctl != nullptr ? mrt6_ioctl(cmd, data) : EINVAL;
    if (ifp == nullptr || data == nullptr)
        return EOPNOTSUPP;
    if (among(kPrefixCmds, cmd)) {
        log(LOG_NOTICE, "prefix ioctls are now invalidated. please use ifconfig.\n");
        return EOPNOTSUPP;
    }
    if (cmd == SIOCALIFADDR || cmd == SIOCDLIFADDR) {
        if (!privileged(l))
            return EPERM;
        return lifaddr_requests(so, cmd, data, ifp, l);
    }
    if (cmd == SIOCGLIFADDR)
        return lifaddr_requests(so, cmd, data, ifp, l);
    if (among(kNdSetCmds, cmd)) {
        if (!privileged(l))
            return EPERM;
        return nd6_ioctl(cmd, data, ifp);
    }
    if (among(kNdGetCmds, cmd)) {
        int error = nd6_ioctl(cmd, data, ifp);
        // The temporary-identifier state would let anyone predict the next temporary
        // addresses of the interface: only the superuser sees it.
        if (error == 0 && cmd == SIOCGIFINFO_IN6 && !privileged(l)) {
            // The wipe has to follow nd6_ioctl, which fills this same buffer; the other fields
            // remain readable by everyone.
            auto *ndi = static_cast<struct in6_ndireq *>(data);
            std::memset(ndi->ndi.randomseed0, 0, sizeof ndi->ndi.randomseed0);
            std::memset(ndi->ndi.randomseed1, 0, sizeof ndi->ndi.randomseed1);
            std::memset(ndi->ndi.randomid, 0, sizeof ndi->ndi.randomid);
        }
        return error;
    }
    return address_requests(so, cmd, data, ifp, l);
}

}  // extern "C"
