// Per-socket IPv4 multicast options: the interface for sending, the TTL, looping back to local
// members, and up to 20 group memberships. A record back at its defaults is freed, so that
// most sockets carry none.
#include <cerrno>
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"

namespace {

// Serves the set, get and free sides of a socket's multicast options. ip_setmoptions creates the
// record on first use, hands the request to join, leave, ip_getoptval or ip_multicast_if, and at
// the end asks at_defaults whether the record still says anything; if not, it frees it and clears
// the caller's pointer. ip_getmoptions therefore reads a null record as the defaults. The slots
// below imo_num_memberships hold in_multi references, taken in join and given back in leave or
// ip_freemoptions.
bool at_defaults(const struct ip_moptions *imo)
{
    return imo->imo_multicast_ifp == nullptr && imo->imo_multicast_ttl == IP_DEFAULT_MULTICAST_TTL &&
           imo->imo_multicast_loop == IP_DEFAULT_MULTICAST_LOOP && imo->imo_num_memberships == 0;
}

// The interface of the route to a group.
struct ifnet *route_interface(struct in_addr group)
{
    struct route_cache ro;
    std::memset(&ro, 0, sizeof ro);
    sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&ro.ro_dst), group.s_addr, 0);
    rtalloc(&ro, nullptr);
    if (ro.ro_rt == nullptr)
        return nullptr;
    struct ifnet *ifp = ro.ro_rt->rt_ifp;
    // The route reference ends here, so the interface pointer handed back carries none of its own.
    rtfree(ro.ro_rt);
    return ifp;
}

// The checks come before in_addmulti, so a refused request leaves no reference behind. With a null
// imr_interface the route to the group picks the interface; otherwise ip_multicast_if reads it as
// a local address or an index.
int join(struct ip_moptions *imo, struct mbuf *m)
{
    if (m == nullptr || m->m_len != static_cast<int>(sizeof(struct ip_mreq)))
        return EINVAL;
    struct ip_mreq mreq;
    std::memcpy(&mreq, mtod(m, void *), sizeof mreq);
    if (!in_multicast_n(mreq.imr_multiaddr.s_addr))
        return EINVAL;
    struct ifnet *ifp = in_nullhost(mreq.imr_interface) ? route_interface(mreq.imr_multiaddr)
                                                        : ip_multicast_if(&mreq.imr_interface, nullptr);
    if (ifp == nullptr || !(ifp->if_flags & IFF_MULTICAST))
        return EADDRNOTAVAIL;
    for (int i = 0; i < imo->imo_num_memberships; i++) {
        struct in_multi *inm = imo->imo_membership[i];
        if (inm->inm_ifp == ifp && in_hosteq(inm->inm_addr, mreq.imr_multiaddr))
            return EADDRINUSE;
    }
    // Tested after the duplicate scan, so that repeating a join on a full record gives EADDRINUSE
    // and not ETOOMANYREFS.
    if (imo->imo_num_memberships == IP_MAX_MEMBERSHIPS)
        return ETOOMANYREFS;
    struct in_multi *inm = in_addmulti(&mreq.imr_multiaddr, ifp);
    if (inm == nullptr)
        return ENOBUFS;
    imo->imo_membership[imo->imo_num_memberships++] = inm;
    return 0;
}

// With a null imr_interface, ifp stays null and the lowest slot holding the group is dropped,
// whatever its interface.
int leave(struct ip_moptions *imo, struct mbuf *m)
{
    if (m == nullptr || m->m_len != static_cast<int>(sizeof(struct ip_mreq)))
        return EINVAL;
    struct ip_mreq mreq;
    std::memcpy(&mreq, mtod(m, void *), sizeof mreq);
    if (!in_multicast_n(mreq.imr_multiaddr.s_addr))
        return EINVAL;
    struct ifnet *ifp = nullptr;
    if (!in_nullhost(mreq.imr_interface) && (ifp = ip_multicast_if(&mreq.imr_interface, nullptr)) == nullptr)
        return EADDRNOTAVAIL;
    int i = 0;
    for (; i < imo->imo_num_memberships; i++) {
        struct in_multi *inm = imo->imo_membership[i];
        if ((ifp == nullptr || inm->inm_ifp == ifp) && in_hosteq(inm->inm_addr, mreq.imr_multiaddr))
            break;
    }
    if (i == imo->imo_num_memberships)
        return EADDRNOTAVAIL;
    in_delmulti(imo->imo_membership[i]);
    // Closes the gap, because join appends at the count and the scans stop there: dropping slot 1
    // of 4 moves slots 2 and 3 down to 1 and 2.
    for (int j = i + 1; j < imo->imo_num_memberships; j++)
        imo->imo_membership[j - 1] = imo->imo_membership[j];
    imo->imo_num_memberships--;
    return 0;
}

}  // namespace

extern "C" {

struct ifnet *ip_multicast_if(struct in_addr *a, int *ifindexp)
{
    if (ifindexp != nullptr)
        *ifindexp = 0;
    uint32_t h = ntoh32(a->s_addr);
    if ((h >> 24) == 0) {
        unsigned idx = h & 0xffffff;
        if (idx >= static_cast<unsigned>(if_indexlim))
            return nullptr;
        struct ifnet *ifp = if_byindex(idx);
        if (ifp != nullptr && ifindexp != nullptr)
            *ifindexp = static_cast<int>(idx);
        return ifp;
    }
    struct in_ifaddr *ia = in_ifaddr_lookup(*a);
    if (ia == nullptr || !(ia->ia_ifp->if_flags & IFF_MULTICAST))
        return nullptr;
    return ia->ia_ifp;
}

// Takes an option sent as a 4-byte int or as a single byte. The range is checked before narrowing,
// so an int of 300 against a limit of 255 is refused rather than stored as 44. On error *val keeps
// its old value.
int ip_getoptval(struct mbuf *m, uint8_t *val, unsigned maxval)
{
    if (m == nullptr)
        return EINVAL;
    unsigned v;
    if (m->m_len == static_cast<int>(sizeof(int32_t))) {
        int32_t i;
        std::memcpy(&i, mtod(m, void *), sizeof i);
        if (i < 0)
            return EINVAL;
        v = static_cast<unsigned>(i);
    } else if (m->m_len == 1) {
        v = *mtod(m, uint8_t *);
    } else {
        return EINVAL;
    }
    if (v > maxval)
        return EINVAL;
    *val = static_cast<uint8_t>(v);
    return 0;
}

// The record may be created or freed here, so callers must read *imop again afterwards. A failed
// request on a socket without a record allocates one and frees it at the end, since nothing in it
// left the defaults.
int ip_setmoptions(int optname, struct ip_moptions **imop, struct mbuf *m)
{
    struct ip_moptions *imo = *imop;
    if (imo == nullptr) {
        imo = static_cast<struct ip_moptions *>(malloc_bsd(sizeof *imo, M_IPMOPTS, M_ZERO));
        if (imo == nullptr)
            return ENOBUFS;
        imo->imo_multicast_ttl = IP_DEFAULT_MULTICAST_TTL;
        imo->imo_multicast_loop = IP_DEFAULT_MULTICAST_LOOP;
        *imop = imo;
    }
    int error = 0;
    switch (optname) {
    case IP_MULTICAST_IF: {
        if (m == nullptr || m->m_len != static_cast<int>(sizeof(struct in_addr))) {
            error = EINVAL;
            break;
        }
        struct in_addr a;
        std::memcpy(&a, mtod(m, void *), sizeof a);
        if (in_nullhost(a)) {
            imo->imo_multicast_ifp = nullptr;
            imo->imo_multicast_addr.s_addr = 0;
            break;
        }
        int ifindex = 0;
        struct ifnet *ifp = ip_multicast_if(&a, &ifindex);
        if (ifp == nullptr || !(ifp->if_flags & IFF_MULTICAST)) {
            error = EADDRNOTAVAIL;
            break;
        }
        imo->imo_multicast_ifp = ifp;
        imo->imo_multicast_addr.s_addr = ifindex != 0 ? a.s_addr : 0;
        break;
    }
    case IP_MULTICAST_TTL:
        error = ip_getoptval(m, &imo->imo_multicast_ttl, IP_MAXTTL);
        break;
    case IP_MULTICAST_LOOP:
        error = ip_getoptval(m, &imo->imo_multicast_loop, 1);
        break;
    case IP_ADD_MEMBERSHIP:
        error = join(imo, m);
        break;
    case IP_DROP_MEMBERSHIP:
        error = leave(imo, m);
        break;
    default:
        error = EOPNOTSUPP;
        break;
    }
    if (at_defaults(imo)) {
        free_bsd(imo, M_IPMOPTS);
        *imop = nullptr;
    }
    return error;
}

// On success the caller owns *mp. TTL and loop come back as one byte, even if they were set with
// an int.
int ip_getmoptions(int optname, struct ip_moptions *imo, struct mbuf **mp)
{
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    *mp = m;
    switch (optname) {
    case IP_MULTICAST_IF: {
        struct in_addr a = {0};
        if (imo != nullptr && imo->imo_multicast_ifp != nullptr) {
            if (!in_nullhost(imo->imo_multicast_addr)) {
                a = imo->imo_multicast_addr;
            } else if (struct in_ifaddr *ia = in_ifaddr_of_ifp(imo->imo_multicast_ifp)) {
                a = ia->ia_addr.sin_addr;
            }
        }
        m->m_len = sizeof a;
        std::memcpy(mtod(m, void *), &a, sizeof a);
        return 0;
    }
    case IP_MULTICAST_TTL:
        m->m_len = 1;
        *mtod(m, uint8_t *) = imo != nullptr ? imo->imo_multicast_ttl : IP_DEFAULT_MULTICAST_TTL;
        return 0;
    case IP_MULTICAST_LOOP:
        m->m_len = 1;
        *mtod(m, uint8_t *) = imo != nullptr ? imo->imo_multicast_loop : IP_DEFAULT_MULTICAST_LOOP;
        return 0;
    default:
        m_freem(m);
        *mp = nullptr;
        return EOPNOTSUPP;
    }
}

// Null is accepted, since a socket at its defaults has no record.
void ip_freemoptions(struct ip_moptions *imo)
{
    if (imo == nullptr)
        return;
    for (int i = 0; i < imo->imo_num_memberships; i++)
        in_delmulti(imo->imo_membership[i]);
    free_bsd(imo, M_IPMOPTS);
}

}  // extern "C"
