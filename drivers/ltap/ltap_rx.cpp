// The TAP driver's receive side: the interrupt handler on the platform's interrupt thread,
// the receive work on a receive thread, and the enable operation that unmasks the descriptor.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

#include "drivers/ltap/ltap_host.h"
#include "plat/irq.h"
#include "sys/kern/korvan_self.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"

namespace {

// Delivers one frame that passed the filter to the interface's input routine.
void take_frame(struct ltap_softc *sc, struct mbuf *m, struct work_thread *)
{
    struct ifnet *ifp = ltap_ifp(sc);
    ltap_count(&sc->sc_ev_rx);
    ifp->if_ipackets++;
    m->m_pkthdr.rcvif = ifp;
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

// A read that fails with anything but "empty" means the Linux device is no more (its interface
// was deleted, or its namespace removed with it): the descriptor stays readable for ever, so the
// driver stops listening to it and tells the stack the link is down, once.
void device_gone(struct ltap_softc *sc, int error)
{
    ltap_count(&sc->sc_ev_rxerr);
    if (error != EBADFD && error != EIO && error != ENXIO && error != ENODEV)
        return;
    if (__atomic_exchange_n(&sc->sc_gone, 1, __ATOMIC_ACQ_REL))
        return;
    if_link_state_change(ltap_ifp(sc), LINK_STATE_DOWN);
}

// Reads one frame; 1 when one was read (delivered or dropped), 0 when the device is empty.
int read_frame(struct ltap_softc *sc, struct work_thread *wtp)
{
    struct mbuf *m = m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, wtp);
    if (m == nullptr) {
        // No buffer: the frame is dropped, so that a level-triggered device does not call
        // again at once for the same frame.
        char scratch[ETHER_HDR_LEN];
        ssize_t n = read(sc->sc_fd, scratch, sizeof scratch);
        if (n < 0)
            return 0;
        ltap_count(&sc->sc_ev_rxerr);
        ltap_ifp(sc)->if_ierrors++;
        return 1;
    }
    size_t room = m->m_ext.ext_size;
    // With offload each frame comes behind a virtio header, which says nothing here: the
    // device offers no offload towards the stack, so frames are whole and checksummed.
    struct ltap_vnet_hdr vh;
    struct iovec iov[2] = {{&vh, sizeof vh}, {mtod(m, char *), room}};
    ssize_t n = sc->sc_cfg.offload ? readv(sc->sc_fd, iov, 2) : read(sc->sc_fd, mtod(m, char *), room);
    if (n >= 0 && sc->sc_cfg.offload) {
        n -= static_cast<ssize_t>(sizeof vh);
        if (n < 0) {
            m_freem_wtp(m, wtp);
            ltap_count(&sc->sc_ev_rxerr);
            ltap_ifp(sc)->if_ierrors++;
            return 1;
        }
    }
    if (n < 0) {
        int error = errno;
        m_freem_wtp(m, wtp);
        if (error == EINTR)
            return 1;
        if (error != EAGAIN)
            device_gone(sc, error);
        return 0;
    }
    // A frame that fills the cluster may have been cut by the read.
    if (static_cast<size_t>(n) >= room) {
        m_freem_wtp(m, wtp);
        ltap_count(&sc->sc_ev_rxerr);
        ltap_ifp(sc)->if_ierrors++;
        return 1;
    }
    // A stopped interface takes nothing (the device still delivers: drain it).
    if (!(__atomic_load_n(&ltap_ifp(sc)->if_flags, __ATOMIC_RELAXED) & IFF_RUNNING)) {
        m_freem_wtp(m, wtp);
        ltap_count(&sc->sc_ev_rxfilt);
        return 1;
    }
    switch (ltap_filter_frame(&sc->sc_filter, mtod(m, const uint8_t *), static_cast<size_t>(n))) {
    case LTAP_RUNT:
        m_freem_wtp(m, wtp);
        ltap_count(&sc->sc_ev_rxerr);
        ltap_ifp(sc)->if_ierrors++;
        return 1;
    case LTAP_FILTERED:
        m_freem_wtp(m, wtp);
        ltap_count(&sc->sc_ev_rxfilt);
        return 1;
    case LTAP_TAKE:
        break;
    }
    m->m_len = static_cast<int32_t>(n);
    m->m_pkthdr.len = static_cast<int32_t>(n);
    take_frame(sc, m, wtp);
    return 1;
}

} // namespace

extern "C" {

// On the interrupt thread, with the descriptor masked: only queues the entry.
const struct plat_event *ltap_isr(void *area, int)
{
    auto *sc = static_cast<struct ltap_softc *>(area);
    if (__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE))
        return nullptr;
    return interrupt_queue(sc->sc_self, &sc->sc_ient);
}

// Reads up to the budget; 0 ("not finished") while frames may remain, so that the entry runs
// again after the others of its queue.
int ltap_rx_process(void *arg, struct work_thread *wtp)
{
    auto *sc = static_cast<struct ltap_softc *>(arg);
    if (__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE) || __atomic_load_n(&sc->sc_gone, __ATOMIC_ACQUIRE))
        return 1;
    if (__atomic_load_n(&sc->sc_oactive, __ATOMIC_ACQUIRE))
        ltap_restart(sc, wtp);
    for (int i = 0; i < sc->sc_cfg.budget; i++)
        if (read_frame(sc, wtp) == 0)
            return 1;
    return 0;
}

int ltap_rx_enable(void *arg)
{
    auto *sc = static_cast<struct ltap_softc *>(arg);
    if (!__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE) && !__atomic_load_n(&sc->sc_gone, __ATOMIC_ACQUIRE))
        plat_irq_unmask(sc->sc_irq);
    return 0;
}

} // extern "C"
