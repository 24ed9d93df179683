// The stack side of the TAP driver tests.
#include "ltap_stack.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/pfil.h"

namespace ltap_stack {

namespace {

// Guards frames and off_receive_thread, which the hook writes on whatever thread delivers a frame
// while the test reads them.
std::mutex m;
std::vector<frame> frames;
int off_receive_thread;

// Consumes the packet: its bytes are copied out, the mbuf is freed and *mp is cleared, so with a
// return of 0 nothing is left for the input path to process.
int hook(void *, struct mbuf **mp, struct ifnet *, int)
{
    struct mbuf *mb = *mp;
    struct work_thread *wtp = nw_thread_istracked();
    frame f(static_cast<size_t>(mb->m_pkthdr.len));
    m_copydata(mb, 0, mb->m_pkthdr.len, f.data());
    m_freem(mb);
    *mp = nullptr;
    // A thread with no work_thread counts as off the receive threads, just like one without
    // WT_CORE.
    bool receive_thread = wtp != nullptr && (wtp->flags & WT_CORE) != 0;
    std::lock_guard<std::mutex> g(m);
    frames.push_back(std::move(f));
    off_receive_thread += !receive_thread;
    return 0;
}

}  // namespace

int up_and_capture(const char *ifname)
{
    struct ifnet *ifp = ifunit(ifname);
    if (ifp == nullptr)
        return ENXIO;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name - 1);
    // SIOCSIFFLAGS sets the whole flag word, so the current flags are carried along with IFF_UP.
    ifr.ifr_flags = ifp->if_flags | IFF_UP;
    if (int err = ifioctl(nullptr, SIOCSIFFLAGS, &ifr, nullptr))
        return err;
    if (!(ifp->if_flags & IFF_RUNNING))
        return ENETDOWN;
    return pfil_add_hook(hook, nullptr, PFIL_IN, &ifp->if_pfil);
}

std::vector<frame> captured()
{
    // The copy is made before the guard is released, so callers can walk it while the hook
    // appends.
    std::lock_guard<std::mutex> g(m);
    return frames;
}

int captured_off_receive_threads()
{
    std::lock_guard<std::mutex> g(m);
    return off_receive_thread;
}

int send(const char *ifname, const frame &f)
{
    struct ifnet *ifp = ifunit(ifname);
    if (ifp == nullptr)
        return ENXIO;
    // Also keeps the payload length below from wrapping around.
    if (f.size() < ETHER_HDR_LEN)
        return EINVAL;
    struct sockaddr dst;
    std::memset(&dst, 0, sizeof dst);
    dst.sa_len = sizeof dst;
    dst.sa_family = AF_UNSPEC;
    std::memcpy(dst.sa_data, f.data(), ETHER_ADDR_LEN);
    // sa_data is laid out as an Ethernet header: destination at 0, type at 12. Bytes 6 to 11, the
    // source, stay zero.
    std::memcpy(dst.sa_data + 12, f.data() + 12, 2);
    // Only the payload goes in: a 60-byte frame gives a 46-byte mbuf.
    struct mbuf *m = m_devget(const_cast<char *>(reinterpret_cast<const char *>(f.data())) + ETHER_HDR_LEN,
                              static_cast<int>(f.size() - ETHER_HDR_LEN), 0, nullptr, nullptr);
    if (m == nullptr)
        return ENOBUFS;
    return ifp->if_output(ifp, m, &dst, nullptr);
}

counts counters(const char *ifname)
{
    counts c{};
    if (struct ifnet *ifp = ifunit(ifname))
        c = {ifp->if_ipackets, ifp->if_ierrors, ifp->if_ibytes, ifp->if_opackets, ifp->if_oerrors, ifp->if_obytes};
    return c;
}

bool link_is_down(const char *ifname)
{
    struct ifnet *ifp = ifunit(ifname);
    return ifp != nullptr && ifp->if_link_state == LINK_STATE_DOWN;
}

}  // namespace ltap_stack
