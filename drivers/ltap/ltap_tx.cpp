// The TAP driver's send side: the interface's start routine. It is entered with the
// interface's send-queue lock held and the caller's deferral raised; it writes one frame at a
// time with the lock released, and leaves once more than it entered. One thread writes at a
// time (a start that finds a writer busy leaves at once: the writer takes what was queued
// meanwhile). A full device keeps the frame it did not take, to be written before the next
// one the queue gives, and asks for writability; the receive work starts the writer again.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "drivers/ltap/ltap_host.h"
#include "drivers/ltap/ltap_vnet.h"
#include "drivers/ltap/vnet_wire.h"
#include "plat/irq.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/ether_wire.h"

namespace {

struct ltap_softc *softc_of(struct ifnet *ifp) { return static_cast<struct ltap_softc *>(ifp->if_softc); }

// The frame to write next, with the send-queue lock held: the one the device refused (capture
// saw it already), then the queue's.
struct mbuf *next_frame(struct ltap_softc *sc, struct ifnet *ifp, bool *fresh)
{
    struct mbuf *m = sc->sc_tx_held;
    *fresh = m == nullptr;
    if (m == nullptr)
        return if_snd_dequeue(ifp);
    sc->sc_tx_held = nullptr;
    return m;
}

// The first n bytes of the frame (no more than it holds) from src, in place as m_copyback
// writes them, without walking the rest of a long chain.
void put_front(struct mbuf *m, const uint8_t *src, int n)
{
    for (; m != nullptr && n > 0; m = m->m_next) {
        int k = m->m_len < n ? m->m_len : n;
        std::memcpy(mtod(m, uint8_t *), src, static_cast<size_t>(k));
        src += k;
        n -= k;
    }
}

// The virtio header for a frame whose checksums or segmentation the stack left to the
// interface (ltap_vnet.h); the checksum fields Linux completes are seeded in the frame. False
// for a frame the header cannot describe (it is dropped).
bool vnet_header(struct mbuf *m, uint8_t vh[VNET_HDR_LEN])
{
    uint8_t hdr[LTAP_VNET_PEEK];
    int have = m->m_pkthdr.len < static_cast<int>(sizeof hdr) ? m->m_pkthdr.len : static_cast<int>(sizeof hdr);
    bool in_first = m->m_len >= have;
    const uint8_t *src = mtod(m, const uint8_t *);
    if (!in_first)
        m_copydata(m, 0, have, hdr);
    else
        std::memcpy(hdr, src, static_cast<size_t>(have));
    int changed = ltap_vnet_tx_header(vh, hdr, static_cast<size_t>(have), static_cast<size_t>(m->m_pkthdr.len),
                                      m->m_pkthdr.csum_flags, m->m_pkthdr.csum_data, m->m_pkthdr.segsz);
    if (changed < 0)
        return false;
    if (changed > 0)
        put_front(m, hdr, changed);
    return true;
}

// The chain's pieces as a vector behind `first` entries already there; false when they are
// more than the vector takes.
bool chain_vector(struct mbuf *m, struct iovec *iov, int *n, int max)
{
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len == 0)
            continue;
        if (*n == max)
            return false;
        iov[(*n)++] = {mtod(m, char *), static_cast<size_t>(m->m_len)};
    }
    return true;
}

// A small frame while the transmit thread has written everything it was given: written here
// and freed (true), so that a lone answer or acknowledgement does not wait for the thread's
// wake-up; the thread takes only what is larger or what comes while it is busy. A full device
// leaves the frame to the thread (false), which waits for room; failed says the write failed.
bool write_small_inline(struct ltap_softc *sc, struct mbuf *m, struct work_thread *wtp, bool *failed)
{
    if (m->m_pkthdr.len > LTAP_TX_INLINE_MAX || !ltap_txthread_idle(sc))
        return false;
    ltap_write_result r = ltap_write_frame(sc, m);
    if (r == LTAP_FULL)
        return false;
    ltap_count(r == LTAP_WRITTEN ? &sc->sc_ev_tx : &sc->sc_ev_txerr);
    *failed = r != LTAP_WRITTEN;
    m_freem_wtp(m, wtp);
    return true;
}

// The start routine with the transmit thread: frames go from the send queue into its ring,
// captured on the way (capture runs in tracked threads only), until the queue is empty or the
// ring full; then the thread, as it makes room, has the receive work start this again.
void hand_to_thread(struct ltap_softc *sc, struct ifnet *ifp, struct work_thread *wtp)
{
    if (sc->sc_tx_busy || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        if_snd_leave(ifp, wtp);
        return;
    }
    sc->sc_tx_busy = 1;
    __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_SEQ_CST);
    ifp->if_oerrors += __atomic_exchange_n(&sc->sc_txt_failed, 0u, __ATOMIC_RELAXED);
    if_snd_leave(ifp, wtp);
    ltap_txthread_reclaim(sc, wtp);
    if_snd_enter(ifp, wtp);
    for (bool emptied = false;;) {
        while (!ltap_txthread_full(sc)) {
            struct mbuf *m = if_snd_dequeue(ifp);
            if (m == nullptr) {
                emptied = true;
                break;
            }
            ifp->if_opackets++;
            if_snd_leave(ifp, wtp);
            bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
            bool failed = false;
            if (!write_small_inline(sc, m, wtp, &failed))
                (void)ltap_txthread_push(sc, m);  // only this start pushes: the room is still there
            if_snd_enter(ifp, wtp);
            if (failed)
                ifp->if_oerrors++;
        }
        if (emptied)
            break;
        // Full: the thread restarts this once it took a frame after seeing the mark; a frame
        // it took before the mark was set shows as room here.
        __atomic_store_n(&sc->sc_oactive, 1, __ATOMIC_SEQ_CST);
        if (ltap_txthread_full(sc))
            break;
        __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_SEQ_CST);
    }
    sc->sc_tx_busy = 0;
    if_snd_leave(ifp, wtp);
}

}  // namespace

ltap_write_result ltap_write_frame(struct ltap_softc *sc, struct mbuf *m)
{
    int len = m->m_pkthdr.len;
    if (len < ETHER_HDR_LEN || len > LTAP_FRAME_MAX)
        return LTAP_FAILED;
    uint8_t vh[VNET_HDR_LEN];
    struct iovec iov[LTAP_TX_PIECES + 1];
    int n_iov = 0;
    if (sc->sc_cfg.offload) {
        if (!vnet_header(m, vh))
            return LTAP_FAILED;
        iov[n_iov++] = {vh, sizeof vh};
    }
    // The pieces go as they lie; a chain of very many is made flat first.
    int head = n_iov;
    if (!chain_vector(m, iov, &n_iov, LTAP_TX_PIECES + 1)) {
        m_copydata(m, 0, len, sc->sc_txbuf);
        n_iov = head;
        iov[n_iov++] = {sc->sc_txbuf, static_cast<size_t>(len)};
        ltap_count(&sc->sc_ev_txflat);
    }
    ssize_t want = static_cast<ssize_t>(len) + (sc->sc_cfg.offload ? static_cast<ssize_t>(sizeof vh) : 0);
    for (;;) {
        ssize_t n = writev(sc->sc_fd, iov, n_iov);
        if (n == want)
            return LTAP_WRITTEN;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN ? LTAP_FULL : LTAP_FAILED;
    }
}

extern "C" {

void ltap_start(struct ifnet *ifp)
{
    struct ltap_softc *sc = softc_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (__atomic_load_n(&sc->sc_txt_on, __ATOMIC_ACQUIRE)) {
        hand_to_thread(sc, ifp, wtp);
        return;
    }
    if (sc->sc_tx_busy || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        if_snd_leave(ifp, wtp);
        return;
    }
    sc->sc_tx_busy = 1;
    __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_RELEASE);
    bool fresh;
    while (struct mbuf *m = next_frame(sc, ifp, &fresh)) {
        if_snd_leave(ifp, wtp);
        if (fresh)
            bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
        ltap_write_result r = ltap_write_frame(sc, m);
        if_snd_enter(ifp, wtp);
        if (r == LTAP_FULL) {
            sc->sc_tx_held = m;
            __atomic_store_n(&sc->sc_oactive, 1, __ATOMIC_RELEASE);
            if (!sc->sc_watch_write) {
                sc->sc_watch_write = 1;
                plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ | PLAT_IRQ_WRITE);
            }
            break;
        }
        if (r == LTAP_WRITTEN) {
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
