// The IPv6 groups each interface listens to: one record per group and interface, counted by
// the joins (addresses, sockets, proxies) that have not left, with the driver's receive filter
// changed on the first join and the last leave. The listener protocol is told of each group
// that starts or stops being listened to.
#include <cerrno>
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/in6_var.h"

namespace {

int driver_filter(struct ifnet *ifp, unsigned long cmd, const struct in6_addr &group)
{
    if (ifp->if_ioctl == nullptr)
        return ENXIO;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, ifp->if_xname, sizeof ifr.ifr_name);
    struct sockaddr_in6 sin6;
    sockaddr_in6_init(&sin6, &group);
    std::memcpy(ifr.ifr_ifru.ifru_space, &sin6, sizeof sin6);
    int error = ifp->if_ioctl(ifp, cmd, &ifr);
    // A driver that reprograms its filter asks for a reset; the group is in the filter.
    return error == ENETRESET ? 0 : error;
}

}  // namespace

extern "C" {

struct in6_multi *in6_lookup_multi(const struct in6_addr *group, const struct ifnet *ifp)
{
    struct in6_perif *p = in6_perif_of(ifp);
    if (p == nullptr)
        return nullptr;
    for (struct in6_multi *m = p->in6_multiaddrs; m != nullptr; m = m->in6m_next)
        if (in6_are_addr_equal(&m->in6m_addr, group))
            return m;
    return nullptr;
}

struct in6_multi *in6_addmulti(const struct in6_addr *group, struct ifnet *ifp, int *errorp, int delay)
{
    *errorp = 0;
    struct in6_perif *p = in6_perif_of(ifp);
    if (p == nullptr) {
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    if (struct in6_multi *m = in6_lookup_multi(group, ifp)) {
        m->in6m_refcount++;
        return m;
    }
    auto *m = static_cast<struct in6_multi *>(malloc_bsd(sizeof(struct in6_multi), M_IPMADDR, M_NOWAIT | M_ZERO));
    if (m == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    m->in6m_addr = *group;
    m->in6m_ifp = ifp;
    m->in6m_refcount = 1;
    m->in6m_timer = -1;
    callout_init(&m->in6m_timer_ch);
    if (int error = driver_filter(ifp, SIOCADDMULTI, *group)) {
        free_bsd(m, M_IPMADDR);
        *errorp = error;
        return nullptr;
    }
    m->in6m_next = p->in6_multiaddrs;
    p->in6_multiaddrs = m;
    if (delay > 0) {
        m->in6m_state = MLD_REPORTPENDING;
        m->in6m_timer = delay;
    }
    mld_start_listening(m);
    return m;
}

void in6_delmulti(struct in6_multi *m)
{
    // A leave that keeps the group keeps its pending report too: the group is still listened
    // to, and a query's answer or the first report after a join delay must still go out.
    if (--m->in6m_refcount > 0)
        return;
    mld_stop_listening(m);
    struct in6_perif *p = in6_perif_of(m->in6m_ifp);
    if (p != nullptr)
        for (struct in6_multi **pp = &p->in6_multiaddrs; *pp != nullptr; pp = &(*pp)->in6m_next)
            if (*pp == m) {
                *pp = m->in6m_next;
                break;
            }
    (void)driver_filter(m->in6m_ifp, SIOCDELMULTI, m->in6m_addr);
    free_bsd(m, M_IPMADDR);
}

struct in6_multi_mship *in6_joingroup(struct ifnet *ifp, const struct in6_addr *group, int *errorp, int delay)
{
    auto *imm = static_cast<struct in6_multi_mship *>(
        malloc_bsd(sizeof(struct in6_multi_mship), M_IPMADDR, M_NOWAIT | M_ZERO));
    if (imm == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    imm->i6mm_maddr = in6_addmulti(group, ifp, errorp, delay);
    if (imm->i6mm_maddr == nullptr) {
        free_bsd(imm, M_IPMADDR);
        return nullptr;
    }
    return imm;
}

int in6_leavegroup(struct in6_multi_mship *imm)
{
    if (imm->i6mm_maddr != nullptr)
        in6_delmulti(imm->i6mm_maddr);
    free_bsd(imm, M_IPMADDR);
    return 0;
}

// Leaves every group of an interface that goes (the records die with its IPv6 record).
void in6_purgemulti(struct ifnet *ifp)
{
    struct in6_perif *p = in6_perif_of(ifp);
    if (p == nullptr)
        return;
    while (struct in6_multi *m = p->in6_multiaddrs) {
        p->in6_multiaddrs = m->in6m_next;
        mld_stoptimer(m);
        free_bsd(m, M_IPMADDR);
    }
}

}  // extern "C"
