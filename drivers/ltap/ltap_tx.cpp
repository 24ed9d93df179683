// The TAP driver's send side: the send queue and its writer. One thread writes at a time (the
// others only queue); the lock is not held across a write. A full device leaves the frame at
// the head of the queue and asks for writability; the receive work starts the writer again.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <unistd.h>

#include "plat/irq.h"
#include "sys/kern/korvan_self.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

namespace {

void lock(struct ltap_softc *sc, struct work_thread *wtp)
{
    nw_defer_enter(wtp);
    sc->sc_self->ex_lock(&sc->sc_snd_ex);
}

void unlock(struct ltap_softc *sc, struct work_thread *wtp)
{
    sc->sc_self->ex_unlock(&sc->sc_snd_ex);
    nw_defer_leave(wtp);
}

struct mbuf *dequeue_locked(struct ltap_softc *sc)
{
    struct mbuf *m = sc->sc_snd_head;
    if (m != nullptr) {
        sc->sc_snd_head = m->m_nextpkt;
        if (sc->sc_snd_head == nullptr)
            sc->sc_snd_tailp = &sc->sc_snd_head;
        m->m_nextpkt = nullptr;
        sc->sc_snd_len--;
    }
    return m;
}

void requeue_head_locked(struct ltap_softc *sc, struct mbuf *m)
{
    m->m_nextpkt = sc->sc_snd_head;
    if (sc->sc_snd_head == nullptr)
        sc->sc_snd_tailp = &m->m_nextpkt;
    sc->sc_snd_head = m;
    sc->sc_snd_len++;
}

enum write_result { WRITTEN, FULL, FAILED };

write_result write_frame(struct ltap_softc *sc, struct mbuf *m)
{
    int len = m->m_pkthdr.len;
    if (len < ETHER_HDR_LEN || len > LTAP_FRAME_MAX)
        return FAILED;
    m_copydata(m, 0, len, sc->sc_txbuf);
    for (;;) {
        ssize_t n = write(sc->sc_fd, sc->sc_txbuf, static_cast<size_t>(len));
        if (n == len)
            return WRITTEN;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN ? FULL : FAILED;
    }
}

} // namespace

extern "C" {

int ltap_enqueue(struct ltap_softc *sc, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked();
    if (m == nullptr || !(m->m_flags & M_PKTHDR)) {
        if (m != nullptr)
            m_freem_wtp(m, wtp);
        return EINVAL;
    }
    lock(sc, wtp);
    if (sc->sc_snd_len >= LTAP_SNDQ_MAX || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        unlock(sc, wtp);
        ltap_count(&sc->sc_ev_txerr);
        m_freem_wtp(m, wtp);
        return ENOBUFS;
    }
    m->m_nextpkt = nullptr;
    *sc->sc_snd_tailp = m;
    sc->sc_snd_tailp = &m->m_nextpkt;
    sc->sc_snd_len++;
    unlock(sc, wtp);
    ltap_start(sc);
    return 0;
}

void ltap_start(struct ltap_softc *sc)
{
    struct work_thread *wtp = nw_thread_istracked();
    lock(sc, wtp);
    if (sc->sc_tx_busy) {             // the writer takes what was queued meanwhile
        unlock(sc, wtp);
        return;
    }
    sc->sc_tx_busy = 1;
    __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_RELEASE);
    while (struct mbuf *m = dequeue_locked(sc)) {
        unlock(sc, wtp);
        write_result r = write_frame(sc, m);
        lock(sc, wtp);
        if (r == FULL) {
            requeue_head_locked(sc, m);
            __atomic_store_n(&sc->sc_oactive, 1, __ATOMIC_RELEASE);
            if (!sc->sc_watch_write) {
                sc->sc_watch_write = 1;
                plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ | PLAT_IRQ_WRITE);
            }
            break;
        }
        ltap_count(r == WRITTEN ? &sc->sc_ev_tx : &sc->sc_ev_txerr);
        unlock(sc, wtp);
        m_freem_wtp(m, wtp);
        lock(sc, wtp);
    }
    if (!__atomic_load_n(&sc->sc_oactive, __ATOMIC_ACQUIRE) && sc->sc_watch_write) {
        sc->sc_watch_write = 0;
        plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ);
    }
    sc->sc_tx_busy = 0;
    unlock(sc, wtp);
}

void ltap_snd_purge(struct ltap_softc *sc)
{
    struct work_thread *wtp = nw_thread_istracked();
    lock(sc, wtp);
    struct mbuf *list = sc->sc_snd_head;
    sc->sc_snd_head = nullptr;
    sc->sc_snd_tailp = &sc->sc_snd_head;
    sc->sc_snd_len = 0;
    unlock(sc, wtp);
    while (list != nullptr) {
        struct mbuf *next = list->m_nextpkt;
        list->m_nextpkt = nullptr;
        m_freem_wtp(list, wtp);
        list = next;
    }
}

} // extern "C"
