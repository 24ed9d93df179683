// The TAP driver's send side: the interface's start routine. It is entered with the
// interface's send-queue lock held and the caller's deferral raised; it writes one frame at a
// time with the lock released, and leaves once more than it entered. One thread writes at a
// time (a start that finds a writer busy leaves at once: the writer takes what was queued
// meanwhile). A full device puts the frame back at the head of the queue and asks for
// writability; the receive work starts the writer again.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <unistd.h>

#include "plat/irq.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"

namespace {

struct ltap_softc *softc_of(struct ifnet *ifp) { return static_cast<struct ltap_softc *>(ifp->if_softc); }

void requeue_head_locked(struct ifnet *ifp, struct mbuf *m)
{
    struct ifq *q = &ifp->if_snd;
    m->m_nextpkt = q->ifq_head;
    if (q->ifq_head == nullptr)
        q->ifq_tail = m;
    q->ifq_head = m;
    q->ifq_len++;
}

enum write_result { WRITTEN, FULL, FAILED };

write_result write_frame(struct ltap_softc *sc, struct mbuf *m)
{
    int len = m->m_pkthdr.len;
    if (len < ETHER_HDR_LEN || len > LTAP_FRAME_MAX)
        return FAILED;
    const char *buf;
    if (m->m_next == nullptr) {
        buf = mtod(m, const char *);   // one piece: written from where it lies
    } else {
        m_copydata(m, 0, len, sc->sc_txbuf);
        buf = sc->sc_txbuf;
    }
    for (;;) {
        ssize_t n = write(sc->sc_fd, buf, static_cast<size_t>(len));
        if (n == len)
            return WRITTEN;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN ? FULL : FAILED;
    }
}

}  // namespace

extern "C" {

void ltap_start(struct ifnet *ifp)
{
    struct ltap_softc *sc = softc_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (sc->sc_tx_busy || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        if_snd_leave(ifp, wtp);
        return;
    }
    sc->sc_tx_busy = 1;
    __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_RELEASE);
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        if_snd_leave(ifp, wtp);
        bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
        write_result r = write_frame(sc, m);
        if_snd_enter(ifp, wtp);
        if (r == FULL) {
            requeue_head_locked(ifp, m);
            __atomic_store_n(&sc->sc_oactive, 1, __ATOMIC_RELEASE);
            if (!sc->sc_watch_write) {
                sc->sc_watch_write = 1;
                plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ | PLAT_IRQ_WRITE);
            }
            break;
        }
        if (r == WRITTEN) {
            ltap_count(&sc->sc_ev_tx);
            ifp->if_opackets++;
        } else {
            ltap_count(&sc->sc_ev_txerr);
            ifp->if_oerrors++;
        }
        if_snd_leave(ifp, wtp);
        m_freem_wtp(m, wtp);
        if_snd_enter(ifp, wtp);
    }
    if (!__atomic_load_n(&sc->sc_oactive, __ATOMIC_ACQUIRE) && sc->sc_watch_write) {
        sc->sc_watch_write = 0;
        plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ);
    }
    sc->sc_tx_busy = 0;
    if_snd_leave(ifp, wtp);
}

void ltap_restart(struct ltap_softc *sc, struct work_thread *wtp)
{
    struct ifnet *ifp = ltap_ifp(sc);
    if_snd_enter(ifp, wtp);
    ifp->if_start(ifp);
}

}  // extern "C"
