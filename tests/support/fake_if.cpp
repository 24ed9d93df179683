// The fake interface: an Ethernet driver without hardware.
#include "fake_if.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/korvan_self.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"

namespace korvan_test {

namespace {

// Valid once fake_if_attach has set if_softc, which it does before attaching the interface.
fake_if *of(struct ifnet *ifp) { return static_cast<fake_if *>(ifp->if_softc); }

// Entered with the send-queue lock held and the caller's deferral raised; copies each frame
// out with the lock released, as a driver that works on hardware does, and leaves once more
// than it entered.
void fake_start(struct ifnet *ifp)
{
    fake_if *fif = of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    // With hold_output set nothing is dequeued, but the final leave still runs, since the caller's
    // entry has to be balanced.
    while (!fif->hold_output) {
        struct mbuf *m = if_snd_dequeue(ifp);
        if (m == nullptr)
            break;
        if_snd_leave(ifp, wtp);
        bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
        // The packet header's length covers the whole chain, so the copy gathers a frame spread
        // over several mbufs into one buffer.
        std::vector<uint8_t> frame(static_cast<size_t>(m->m_pkthdr.len));
        m_copydata(m, 0, m->m_pkthdr.len, frame.data());
        m_freem_wtp(m, wtp);
        {
            // The record has its own mutex because tests read it from threads that do not hold the
            // send-queue lock.
            std::lock_guard<std::mutex> g(fif->sent_mutex);
            fif->sent.push_back(std::move(frame));
        }
        if_snd_enter(ifp, wtp);
        ifp->if_opackets++;
    }
    // Pairs with the caller's enter: for two frames the loop leaves and enters twice, and this is
    // the third leave.
    if_snd_leave(ifp, wtp);
}

int fake_init(struct ifnet *ifp)
{
    of(ifp)->inits++;
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

void fake_stop(struct ifnet *ifp, int)
{
    of(ifp)->stops++;
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
}

int fake_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    // Recorded before the call, so requests that fail are listed too.
    of(ifp)->ioctls.push_back(cmd);
    int err = ether_ioctl(ifp, cmd, data);
    // A changed multicast list only asks the (absent) filter to be programmed again.
    return err == ENETRESET ? 0 : err;
}

int source_process(void *arg, struct work_thread *)
{
    auto *src = static_cast<fake_source *>(arg);
    if (src->work)
        src->work(src->fif);
    else
        for (int i = 0; i < src->per_run; i++)
        src->fif->inject(src->frame);
    // Counts runs, not frames: a run with per_run 3 adds 1, after its work is done.
    __atomic_fetch_add(&src->runs, 1, __ATOMIC_RELAXED);
    return 1;
}

int source_enable(void *) { return 0; }

}  // namespace

void fake_source::kick() { interrupt_queue_deliver(korvan_selfp, &ient); }

// Copies the frame, so the caller's bytes may go afterwards. The caller owns the result until
// fake_if_remove_source; it is null when the entry cannot be set up. The interface is only pointed
// to.
fake_source *fake_if_add_source(fake_if *fif, std::span<const uint8_t> frame, int per_run)
{
    auto *src = new fake_source;
    // Only the plain C entry is cleared; the other members are C++ objects that their constructors
    // have already set up.
    std::memset(&src->ient, 0, sizeof src->ient);
    src->fif = fif;
    src->frame.assign(frame.begin(), frame.end());
    src->per_run = per_run;
    src->ient.process = source_process;
    src->ient.enable = source_enable;
    src->ient.arg = src;
    if (interrupt_entry_init(&src->ient, 0, nullptr, -1) != 0) {
        delete src;
        return nullptr;
    }
    return src;
}

void fake_if_remove_source(fake_source *src)
{
    // The entry goes first, because its receive work reaches the source through arg.
    interrupt_entry_remove(&src->ient, nullptr);
    delete src;
}

// Builds the mbuf chain, marks it as received here and passes it up. A 60-byte frame with split 14
// becomes mbufs of 14 and 46 bytes under a packet length of 60; a split of 60 or more acts like 0.
// When mbufs run out the frame is dropped without a report and without being counted.
void fake_if::inject(std::span<const uint8_t> frame, uint32_t flags, size_t split)
{
    struct ifnet *ip = ifp();
    struct work_thread *wtp = nw_thread_istracked_fast();
    auto *bytes = const_cast<char *>(reinterpret_cast<const char *>(frame.data()));
    struct mbuf *m;
    if (split == 0 || split >= frame.size()) {
        // m_devget makes a chain as long as the frame needs (clusters for large frames).
        if (frame.empty()) {
            m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, wtp);
            if (m != nullptr)
                m->m_len = m->m_pkthdr.len = 0;
        } else {
            m = m_devget(bytes, static_cast<int>(frame.size()), 0, ip, nullptr);
        }
    } else {
        // The first mbuf holds only `split` bytes; the rest follows in another.
        m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, wtp);
        struct mbuf *rest = m_devget(bytes + split, static_cast<int>(frame.size() - split), 0, nullptr, nullptr);
        // The first part is copied into the header mbuf's own storage, so it may not exceed MHLEN.
        // Either allocation may have failed alone, hence the separate frees.
        if (m == nullptr || rest == nullptr || split > MHLEN) {
            if (m != nullptr)
                m_freem_wtp(m, wtp);
            if (rest != nullptr)
                m_freem_wtp(rest, wtp);
            return;
        }
        std::memcpy(mtod(m, void *), bytes, split);
        m->m_len = static_cast<int32_t>(split);
        m->m_pkthdr.len = static_cast<int32_t>(frame.size());
        // Only the packet header of the first mbuf counts.
        rest->m_flags &= ~M_PKTHDR;
        m->m_next = rest;
    }
    if (m == nullptr)
        return;
    m->m_pkthdr.rcvif = ip;
    m->m_flags |= flags;
    ip->if_ipackets++;
    // The tap sees the packet before the input routine, which takes over the mbuf; it must not be
    // touched after that call.
    bpf_callout(BPF_TAP_MBUF, &ip->if_bpf, m);
    ip->if_input(ip, m);
}

std::vector<std::vector<uint8_t>> fake_if::take_sent()
{
    std::lock_guard<std::mutex> g(sent_mutex);
    std::vector<std::vector<uint8_t>> out;
    // Swapping under the lock empties the record in one step, so each frame is handed out once.
    out.swap(sent);
    return out;
}

size_t fake_if::sent_count() const
{
    std::lock_guard<std::mutex> g(sent_mutex);
    return sent.size();
}

fake_if *fake_if_attach(const std::string &name, const std::array<uint8_t, 6> &mac, int flags)
{
    auto *fif = new fake_if;
    std::memset(&fif->ec, 0, sizeof fif->ec);
    fif->mac = mac;
    struct ifnet *ifp = fif->ifp();
    // The structure was zeroed above, so a name cut to IFNAMSIZ - 1 characters still ends in a
    // null byte.
    std::strncpy(ifp->if_xname, name.c_str(), IFNAMSIZ - 1);
    ifp->if_softc = fif;
    ifp->if_flags = flags;
    ifp->if_start = fake_start;
    ifp->if_ioctl = fake_ioctl;
    ifp->if_init = fake_init;
    ifp->if_stop = fake_stop;
    if_attach(ifp);
    ether_ifattach(ifp, fif->mac.data());
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    return fif;
}

// Undoes the attach in reverse order. The ifnet lies inside the fake_if, so the delete comes last;
// frames not yet taken are lost with it.
void fake_if_detach(fake_if *fif)
{
    struct ifnet *ifp = fif->ifp();
    ether_ifdetach(ifp);
    if_detach(ifp);
    delete fif;
}

}  // namespace korvan_test
