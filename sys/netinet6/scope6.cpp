// Scope zones: classification, the per-interface zone tables, and the embedded and scope-ID
// forms of scoped addresses.
#include "sys/netinet6/scope6_var.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_var.h"

extern "C" {
// Maps IPv6 addresses to scope zones and moves a zone between the address itself and
// sin6_scope_id. in6_addrscope gives the scope number, which indexes either an interface's own
// table, found by zones_of, or the shared default table. in6_setscope takes the zone from an
// interface, sa6_embedscope from the socket address or, when allowed, from the defaults;
// sa6_recoverscope and sa6_to_client go the other way. scope6_set and scope6_get return EINVAL
// until the interface has a table from scope6_ifattach.
int ip6_use_defzone = 0;
}

namespace {

// Only the interface-local and link-local entries are ever filled, by scope6_setdefault; the other
// scopes stay 0, meaning no default.
struct scope6_id sid_default;

const struct scope6_id *zones_of(const struct ifnet *ifp)
{
    struct in6_perif *p = in6_perif_of(ifp);
    return p != nullptr ? p->scope6_id : nullptr;
}

// Overwrites bytes 2 and 3 in network order: fe80::1 with zone 3 becomes fe80:3::1. Zone 0 wipes
// whatever was embedded.
void embed(struct in6_addr *a, uint32_t zone)
{
    put_be16(a->s6_addr, 2, static_cast<uint16_t>(zone & 0xffff));
}

// A zone that names an attached interface.
bool zone_names_interface(uint32_t zone)
{
    // The range test comes first so that if_byindex is not asked about an index beyond the limit.
    return zone < static_cast<uint32_t>(if_indexlim) && if_byindex(zone) != nullptr;
}

}  // namespace

extern "C" {

// Unicast is classed by prefix: fe80 to febf is link-local, fec0 to feff site-local, and fe00 to
// fe7f global. Multicast uses the low four bits of the second byte, so ff02::1 gives 2; values
// other than the three listed count as global. ::1 is link-local, which is why callers that want
// its zone test for loopback first.
int in6_addrscope(const struct in6_addr *a)
{
    const uint8_t *b = a->s6_addr;
    if (b[0] == 0xfe) {
        if (b[1] >= 0x80 && b[1] <= 0xbf)
            return IPV6_ADDR_SCOPE_LINKLOCAL;
        if (b[1] >= 0xc0)
            return IPV6_ADDR_SCOPE_SITELOCAL;
        return IPV6_ADDR_SCOPE_GLOBAL;
    }
    if (b[0] == 0xff) {
        switch (b[1] & 0x0f) {
        case IPV6_ADDR_SCOPE_INTFACELOCAL:
        case IPV6_ADDR_SCOPE_LINKLOCAL:
        case IPV6_ADDR_SCOPE_SITELOCAL:
            return b[1] & 0x0f;
        default:
            return IPV6_ADDR_SCOPE_GLOBAL;
        }
    }
    if (ip6_addr_is_loopback(b))
        return IPV6_ADDR_SCOPE_LINKLOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
}

void scope6_init(void) { std::memset(&sid_default, 0, sizeof sid_default); }

struct scope6_id *scope6_ifattach(struct ifnet *ifp)
{
    auto *sid = static_cast<struct scope6_id *>(malloc_bsd(sizeof(struct scope6_id), M_IFADDR, M_NOWAIT | M_ZERO));
    if (sid == nullptr)
        return nullptr;
    // The remaining scopes stay 0 from M_ZERO. The caller owns the table and must release it with
    // scope6_ifdetach.
    sid->s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = ifp->if_index;
    sid->s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = ifp->if_index;
    return sid;
}

void scope6_ifdetach(struct scope6_id *sid) { free_bsd(sid, M_IFADDR); }

int scope6_set(struct ifnet *ifp, const struct scope6_id *idlist)
{
    auto *sid = const_cast<struct scope6_id *>(zones_of(ifp));
    if (sid == nullptr)
        return EINVAL;
    for (int i = 0; i < SCOPE6_NZONES; i++) {
        uint32_t v = idlist->s6id_list[i];
        // Zero means "leave this scope alone", so a list holding only a site-local entry changes
        // just that one, and no zone can be reset to 0 here.
        if (v == 0 || v == sid->s6id_list[i])
            continue;
        if (i == IPV6_ADDR_SCOPE_INTFACELOCAL && v != ifp->if_index)
            return EINVAL;
        // Link-local zones get embedded in addresses and are later looked up as interface indexes,
        // hence the limit.
        if (i == IPV6_ADDR_SCOPE_LINKLOCAL && v >= static_cast<uint32_t>(if_indexlim))
            return EINVAL;
        sid->s6id_list[i] = v;
    }
    return 0;
}

int scope6_get(const struct ifnet *ifp, struct scope6_id *idlist)
{
    const struct scope6_id *sid = zones_of(ifp);
    if (sid == nullptr)
        return EINVAL;
    *idlist = *sid;
    return 0;
}

void scope6_setdefault(const struct ifnet *ifp)
{
    uint32_t z = ifp != nullptr ? ifp->if_index : 0;
    sid_default.s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = z;
    sid_default.s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = z;
}

void scope6_get_default(struct scope6_id *idlist) { *idlist = sid_default; }

uint32_t scope6_addr2default(const struct in6_addr *a)
{
    // Without this test ::1, being classed link-local, would receive the default interface's zone.
    if (ip6_addr_is_loopback(a->s6_addr))
        return 0;
    return sid_default.s6id_list[in6_addrscope(a)];
}

int in6_setscope(struct in6_addr *a, const struct ifnet *ifp, uint32_t *zonep)
{
    if (ip6_addr_is_loopback(a->s6_addr)) {
        if (!(ifp->if_flags & IFF_LOOPBACK))
            return EINVAL;
        if (zonep != nullptr)
            *zonep = 0;
        return 0;
    }
    uint32_t zone = 0;
    const struct scope6_id *sid = zones_of(ifp);
    int scope = in6_addrscope(a);
    if (scope == IPV6_ADDR_SCOPE_INTFACELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL ||
        scope == IPV6_ADDR_SCOPE_SITELOCAL || scope == IPV6_ADDR_SCOPE_ORGLOCAL) {
        // An interface IPv6 has not attached to yet has its index as its only zone.
        zone = sid != nullptr ? sid->s6id_list[scope]
                              : (scope <= IPV6_ADDR_SCOPE_LINKLOCAL ? ifp->if_index : 0);
    }
    // The zone is reported for site-local addresses too, though only the embedded kinds have their
    // bytes changed below.
    if (zonep != nullptr)
        *zonep = zone;
    if (ip6_addr_embeds_zone(a->s6_addr))
        embed(a, zone);
    return 0;
}

int in6_clearscope(struct in6_addr *a)
{
    if (!ip6_addr_embeds_zone(a->s6_addr))
        return 0;
    int had = a->s6_addr[2] != 0 || a->s6_addr[3] != 0;
    a->s6_addr[2] = a->s6_addr[3] = 0;
    return had;
}

int sa6_embedscope(struct sockaddr_in6 *sin6, int defaultok)
{
    uint32_t zone = sin6->sin6_scope_id;
    if (zone == 0 && defaultok)
        zone = scope6_addr2default(&sin6->sin6_addr);
    if (zone == 0)
        return 0;
    if (!ip6_addr_embeds_zone(sin6->sin6_addr.s6_addr))
        return 0;
    // Checked before anything is written, so on ENXIO the address and its scope ID are both as the
    // caller passed them.
    if (!zone_names_interface(zone))
        return ENXIO;
    embed(&sin6->sin6_addr, zone);
    // The zone must live in one place only; a scope ID left here would trigger the log message in
    // sa6_recoverscope.
    sin6->sin6_scope_id = 0;
    return 0;
}

int sa6_recoverscope(struct sockaddr_in6 *sin6)
{
    if (sin6->sin6_scope_id != 0)
        log(LOG_NOTICE, "sa6_recoverscope: assumption failure (non 0 ID): %s%%%d\n", ip6_sprintf(&sin6->sin6_addr),
            static_cast<int>(sin6->sin6_scope_id));
    if (!ip6_addr_embeds_zone(sin6->sin6_addr.s6_addr))
        return 0;
    uint32_t zone = ip6_addr_zone_word(sin6->sin6_addr.s6_addr);
    if (zone == 0)
        return 0;
    if (!zone_names_interface(zone))
        return ENXIO;
    sin6->sin6_addr.s6_addr[2] = sin6->sin6_addr.s6_addr[3] = 0;
    sin6->sin6_scope_id = zone;
    return 0;
}

void sa6_to_client(struct sockaddr *sa)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len < sizeof(struct sockaddr_in6))
        return;
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
    if (!ip6_addr_embeds_zone(sin6->sin6_addr.s6_addr))
        return;
    uint32_t zone = ip6_addr_zone_word(sin6->sin6_addr.s6_addr);
    sin6->sin6_addr.s6_addr[2] = sin6->sin6_addr.s6_addr[3] = 0;
    // With no embedded zone, the scope ID already present is kept.
    if (zone != 0)
        sin6->sin6_scope_id = zone_names_interface(zone) ? zone : 0;
}

int sa6_from_client(struct sockaddr *sa)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len < sizeof(struct sockaddr_in6))
        return 0;
    // Default zones are not applied: a scope ID of 0 leaves the address as the client gave it.
    return sa6_embedscope(reinterpret_cast<struct sockaddr_in6 *>(sa), 0);
}

}  // extern "C"
