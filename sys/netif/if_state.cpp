// Interface state: up and down, promiscuous mode, and link-state changes, which drivers
// report from any thread and which reach the stack through linkstate_intrq.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/socket/domain.h"
#include "sys/standin/inet6.h"

namespace {

constexpr int PRC_IFDOWN = 0;

struct link_change {
    uint32_t index;
    int32_t state;
};

void linkstate_intr(struct mbuf *m)
{
    struct link_change lc;
    std::memcpy(&lc, mtod(m, void *), sizeof lc);
    m_freem(m);
    struct ifnet *ifp = if_byindex(lc.index);
    if (ifp != nullptr)
        if_link_state_change(ifp, lc.state);
}

}  // namespace

extern "C" {

struct intrq linkstate_intrq = {nullptr, nullptr, 0, 256, 0, linkstate_intr, &linkstate_intrq, nullptr, nullptr};

// Receive threads queue on the same interface while it goes down (bridged and fast-forwarded
// frames): the purge holds the send-queue lock like every other user of the queue.
void if_purge_snd(struct ifnet *ifp)
{
    ex_section guard(&ifp->if_snd_ex, nw_thread_istracked_fast());
    ifq_purge(&ifp->if_snd);
}

void if_up(struct ifnet *ifp)
{
    if_flags_set(ifp, IFF_UP);
    microtime(&ifp->if_lastchange);
    rt_ifmsg(ifp);
    in6_if_up(ifp);
}

void if_down(struct ifnet *ifp)
{
    if_flags_clear(ifp, IFF_UP);
    microtime(&ifp->if_lastchange);
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
        pfctlinput(PRC_IFDOWN, ifa->ifa_addr);
    if_purge_snd(ifp);
    rt_ifmsg(ifp);
}

int ifpromisc(struct ifnet *ifp, int on)
{
    int old_pcount = ifp->if_pcount;
    int old_flags = ifp->if_flags;
    if (on) {
        if (ifp->if_pcount++ != 0)
            return 0;
        if_flags_set(ifp, IFF_PROMISC);
    } else {
        if (ifp->if_pcount <= 0 || --ifp->if_pcount > 0)
            return 0;
        if_flags_clear(ifp, IFF_PROMISC);
    }
    if (!(ifp->if_flags & IFF_UP))
        return 0;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = ifp->if_flags;
    int error = ifp->if_ioctl != nullptr ? ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr) : 0;
    if (error != 0) {
        ifp->if_pcount = old_pcount;
        if_flags_assign(ifp, old_flags);
    }
    return error;
}

void if_link_state_change(struct ifnet *ifp, int state)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (wtp_in_stack(wtp)) {
        if (ifp->if_link_state == state)
            return;
        ifp->if_link_state = state;
        rt_ifmsg(ifp);
        return;
    }
    // Outside the stack context the interface record is not touched: the change travels by
    // index (and the receiving interface, so that a detach drops it with the interface).
    struct mbuf *m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, wtp);
    if (m == nullptr)
        return;
    struct link_change lc = {ifp->if_index, state};
    std::memcpy(mtod(m, void *), &lc, sizeof lc);
    m->m_len = m->m_pkthdr.len = sizeof lc;
    m->m_pkthdr.rcvif = ifp;
    intrq_enqueue(&linkstate_intrq, m, wtp);
}

}  // extern "C"
