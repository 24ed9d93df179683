// The loopback interface and its cloner.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/standin/inet6.h"

extern "C" {

// Carries packets back into the host. looutput puts a packet straight on the IPv4 or IPv6 input
// queue or, when the send queue is regulated, queues it behind a 4-byte address-family header,
// which lostart later reads and strips. Both ways end in input_queue and to_input. queue_output
// takes the send-queue lock and lostart releases it. loop_clone_create fills a new interface with
// these functions; lo0ifp, set for unit 0, supplies the MTU for routes and marks the interface
// that cannot be destroyed.
struct ifnet *lo0ifp;
struct if_clone loop_cloner = IF_CLONE_INITIALIZER("lo", loop_clone_create, loop_clone_destroy);

void bpfattach(struct ifnet *ifp, int dlt, int hdrlen);
void bpfdetach(struct ifnet *ifp);
void bpf_callout(int kind, void *slot, ...);

}  // extern "C"

namespace {

constexpr int kBpfTapAf = 3;        // a tap with the address family as its 4-byte header
constexpr uint32_t kRtfReject = 0x8;
constexpr uint32_t kRtfHost = 0x4;
constexpr uint32_t kRtfBlackhole = 0x1000;
constexpr int kLoopDlt = 0;

// The input queue of a family, or null.
struct intrq *input_queue(int af, struct mbuf *m)
{
    // For an unknown family the packet is not freed here: both callers still own it, log the
    // family and free it.
    switch (af) {
    case AF_INET:
        return &ipintrq;
    case AF_INET6:
        m->m_flags |= M_LOOP;
        return &ip6intrq;
    default:
        return nullptr;
    }
}

// Appends to a protocol input queue under the work-list lock: 0 or ENOBUFS (packet freed).
int to_input(struct ifnet *ifp, struct intrq *q, struct mbuf *m, struct work_thread *wtp)
{
    // Read before the enqueue, since afterwards the packet belongs to the queue or has been freed.
    int len = m->m_pkthdr.len;
    if (intrq_enqueue(q, m, wtp) != 0)
        return ENOBUFS;
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(len);
    return 0;
}

uint32_t route_flags(struct rtentry *rt) { return rt != nullptr ? rt_get_flags(rt) : 0; }

// The queueing path: a discipline or regulator is active on this loopback interface.
int queue_output(struct ifnet *ifp, struct mbuf *m, int af, struct work_thread *wtp)
{
    struct ifq *q = &ifp->if_snd;
    struct altq_pktattr pa;
    ifq_classify(q, m, af, &pa);
    // Uses the room in front of the data if it holds 4 bytes; otherwise an mbuf is prepended, and
    // a failure there leaves no packet to free.
    if (m_leadingspace(m) >= static_cast<long>(sizeof(uint32_t))) {
        m->m_data -= sizeof(uint32_t);
        m->m_len += sizeof(uint32_t);
    } else if ((m = m_prepend(m, sizeof(uint32_t), M_DONTWAIT)) == nullptr) {
        return ENOBUFS;
    }
    m->m_pkthdr.len += sizeof(uint32_t);
    auto word = static_cast<uint32_t>(af);
    std::memcpy(mtod(m, void *), &word, sizeof word);
    // lostart expects this lock held and releases it, so it must run even when ifq_put fails.
    if_snd_enter(ifp, wtp);
    int err = ifq_put(q, m, &pa);
    lostart(ifp);
    return err;
}

}  // namespace

extern "C" {

int looutput(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt)
{
    if (!(m->m_flags & M_PKTHDR))
        panic("looutput: no header mbuf");
    struct work_thread *wtp = nw_thread_istracked_fast();
    int af = dst->sa_family;
    // The tap comes before the route test, so rejected packets are seen too. Interfaces without
    // IFF_LOOPBACK are not tapped here.
    if (ifp->if_bpf != nullptr && (ifp->if_flags & IFF_LOOPBACK))
        bpf_callout(kBpfTapAf, &ifp->if_bpf, af, m);
    m->m_pkthdr.rcvif = ifp;
    uint32_t rf = route_flags(rt);
    // Flags 0x1000 give 0, a silent drop, even with reject set; 0xc (reject and host) gives
    // EHOSTUNREACH; 0x8 alone gives ENETUNREACH.
    if (rf & (kRtfReject | kRtfBlackhole)) {
        m_freem_wtp(m, wtp);
        if (rf & kRtfBlackhole)
            return 0;
        return (rf & kRtfHost) ? EHOSTUNREACH : ENETUNREACH;
    }
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<uint64_t>(m->m_pkthdr.len);
    struct ifq *q = &ifp->if_snd;
    // The start function must be lostart, because queue_output adds a family header that lostart
    // knows to strip.
    if (ifp->if_start == lostart && ifq_regulated(q))
        return queue_output(ifp, m, af, wtp);
    m_tag_delete_nonpersistent(m);
    struct intrq *iq = input_queue(af, m);
    if (iq == nullptr) {
        log(LOG_ERR, "%s: can't handle af%d\n", ifp->if_xname, af);
        m_freem_wtp(m, wtp);
        return EAFNOSUPPORT;
    }
    return to_input(ifp, iq, m, wtp);
}

// Entered with the send-queue lock held; keeps it for the whole run and leaves once.
void lostart(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        uint32_t af;
        if (m->m_len < static_cast<int>(sizeof af) && (m = m_pullup(m, sizeof af)) == nullptr)
            break;
        std::memcpy(&af, mtod(m, void *), sizeof af);
        // Without the header the length is again what looutput counted, so input and output bytes
        // agree.
        m_adj(m, sizeof af);
        struct intrq *iq = input_queue(static_cast<int>(af), m);
        if (iq == nullptr) {
            log(LOG_ERR, "%s: can't handle af%d\n", ifp->if_xname, static_cast<int>(af));
            m_freem_wtp(m, wtp);
            break;
        }
        if (to_input(ifp, iq, m, wtp) != 0)
            break;
    }
    if_snd_leave(ifp, wtp);
}

int loioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFADDR: {
        if_flags_set(ifp, IFF_UP);
        if (data != nullptr)
            static_cast<struct ifaddr *>(data)->ifa_rtrequest = lortrequest;
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        if (data == nullptr)
            return EAFNOSUPPORT;
        int af = static_cast<struct ifreq *>(data)->ifr_addr.sa_family;
        return af == AF_INET || af == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCSIFMTU: {
        // The unsigned cast turns a negative MTU into a huge one: -1 becomes 4294967295, above
        // LOMTU_MAX, and is refused.
        auto mtu = static_cast<uint32_t>(static_cast<struct ifreq *>(data)->ifr_mtu);
        if (mtu > LOMTU_MAX)
            return EINVAL;
        if_mtu_set(ifp, mtu);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Gives a route the current MTU of lo0, even if its address sits on another loopback unit; before
// lo0 exists the route is left alone.
void lortrequest(int, struct rtentry *rt, const struct rt_addrinfo *)
{
    if (rt != nullptr && lo0ifp != nullptr)
        rt_set_mtu(rt, lo0ifp->if_mtu);
}

int loop_clone_create(struct if_clone *ifc, int unit)
{
    auto *ifp = static_cast<struct ifnet *>(malloc_bsd(sizeof(struct ifnet), M_DEVBUF, M_ZERO));
    if (ifp == nullptr)
        return ENOMEM;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_mtu = LOMTU;
    if_flags_assign(ifp, IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST);
    ifp->if_type = IFT_LOOP;
    ifp->if_hdrlen = 0;
    ifp->if_addrlen = 0;
    ifp->if_dlt = kLoopDlt;
    ifp->if_ioctl = loioctl;
    ifp->if_output = looutput;
    ifp->if_start = lostart;
    ifp->if_snd.altq_flags |= ALTQF_READY;
    if (unit == 0)
        lo0ifp = ifp;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    // The header size matches the 4-byte family that looutput hands to the tap.
    bpfattach(ifp, kLoopDlt, sizeof(uint32_t));
    return 0;
}

int loop_clone_destroy(struct ifnet *ifp)
{
    // lo0ifp is not cleared anywhere, so freeing lo0 would leave lortrequest with a dangling
    // pointer.
    if (ifp == lo0ifp)
        return EPERM;
    bpfdetach(ifp);
    if_detach(ifp);
    free_bsd(ifp, M_DEVBUF);
    return 0;
}

void loopattach(int)
{
    // Needs just the name in the cloner, so lo0 can be made before the cloner is registered for
    // further units.
    loop_clone_create(&loop_cloner, 0);
    if_clone_attach(&loop_cloner);
}

}  // extern "C"
