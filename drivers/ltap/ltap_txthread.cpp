// The TAP driver's transmit thread. A write into a TAP runs Linux's whole receive path for the
// frame inside the system call (for a 64 KiB segment: the page allocation, the copy, IPv4 and
// TCP input, the wake-up of the reader), which is a good part of the cost of sending. Written
// by the stack context's holder, that time is lost to the stack; written here, it overlaps
// with the stack's own work (draining the send rings, TCP output, receive processing) on
// another CPU.
//
// The thread is a host thread of the driver's own, outside the runtime's tracked threads: it
// touches no stack state, only its ring, the device, the send queue's lock for the counters and
// the mbuf allocator, and it needs no stack context, so detach can stop and join it with the
// other threads quiesced. Capture needs a tracked thread, so the start routine captures each
// frame as it moves it from the send queue into the ring (as a network card's driver fills
// its descriptor ring). The ring has one producer at a time (the start routine, one at a time
// under the send queue's lock) and one consumer (the thread). A push bumps a sequence word and
// wakes the thread only while it sleeps; the thread looks at the ring again after announcing
// its sleep, so no push goes unseen. A full device is waited for here with poll, so the
// frames keep their order and nothing else waits for writability; a full ring leaves the rest
// on the send queue until the thread, taking a frame, has the receive work start again.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/kern/interrupt.h"
#include "sys/kern/thread.h"
#include "sys/mem/mbuf.h"

namespace {

constexpr int kFullWaitMs = 100;         // a full device is looked at again at least this often
constexpr long kIdleWaitNs = 500000000;  // an idle thread looks at the quit word this often
constexpr long kQuietNs = 20000000;      // no push for this long: the thread frees what it wrote

void futex_wait(uint32_t *word, uint32_t seen, long ns)
{
    struct timespec ts = {ns / 1000000000, ns % 1000000000};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void futex_wake(uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool quitting(struct ltap_softc *sc)
{
    return __atomic_load_n(&sc->sc_txt_quit, __ATOMIC_ACQUIRE) != 0;
}

// Writes the frame, waiting while the device is full; a frame the device did not take before
// the thread is to end, or the device stopped or went, failed.
ltap_write_result write_waiting(struct ltap_softc *sc, struct mbuf *m)
{
    for (;;) {
        ltap_write_result r = ltap_write_frame(sc, m);
        if (r != LTAP_FULL)
            return r;
        if (quitting(sc) || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE) ||
            __atomic_load_n(&sc->sc_gone, __ATOMIC_ACQUIRE))
            return LTAP_FAILED;
        struct pollfd p = {sc->sc_fd, POLLOUT, 0};
        (void)poll(&p, 1, kFullWaitMs);
    }
}

// Counts a frame written or failed. The interface's output count is taken as the start
// routine hands the frame over; a failure is counted here and joins the interface's error
// count at the next start (the stack reads the interface's counters without a lock, so only
// its own threads change them).
void count_frame(struct ltap_softc *sc, ltap_write_result r)
{
    ltap_count(r == LTAP_WRITTEN ? &sc->sc_ev_tx : &sc->sc_ev_txerr);
    if (r != LTAP_WRITTEN)
        __atomic_fetch_add(&sc->sc_txt_failed, 1u, __ATOMIC_RELAXED);
}

// The oldest frame of the ring, or null when it is empty. A start routine that found the ring
// full (sc_oactive) hears of the room through the receive work.
struct mbuf *pop(struct ltap_softc *sc)
{
    uint32_t took = sc->sc_txr_took;
    if (__atomic_load_n(&sc->sc_txr_put, __ATOMIC_ACQUIRE) == took)
        return nullptr;
    struct mbuf *m = sc->sc_txr[took % LTAP_TXRING];
    __atomic_store_n(&sc->sc_txr_took, took + 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&sc->sc_oactive, __ATOMIC_SEQ_CST))
        interrupt_queue_deliver(sc->sc_self, &sc->sc_ient);
    return m;
}

// Writes what the ring holds until it is empty (or the thread is to end).
void write_ring(struct ltap_softc *sc)
{
    while (!quitting(sc)) {
        struct mbuf *m = pop(sc);
        if (m == nullptr)
            return;
        count_frame(sc, write_waiting(sc, m));
        __atomic_fetch_add(&sc->sc_txr_done, 1u, __ATOMIC_RELEASE);
    }
}

// Written frames no start routine freed: the thread frees them itself after a quiet spell,
// so that an interface gone quiet does not keep its last frames' storage.
bool unfreed(const struct ltap_softc *sc)
{
    return __atomic_load_n(&sc->sc_txr_freed, __ATOMIC_ACQUIRE) != __atomic_load_n(&sc->sc_txr_done, __ATOMIC_ACQUIRE);
}

void *tx_main(void *arg)
{
    auto *sc = static_cast<struct ltap_softc *>(arg);
    while (!quitting(sc)) {
        uint32_t seen = __atomic_load_n(&sc->sc_txt_seq, __ATOMIC_SEQ_CST);
        write_ring(sc);
        __atomic_store_n(&sc->sc_txt_sleeping, 1u, __ATOMIC_SEQ_CST);
        bool quiet = false;
        if (__atomic_load_n(&sc->sc_txt_seq, __ATOMIC_SEQ_CST) == seen && !quitting(sc)) {
            futex_wait(&sc->sc_txt_seq, seen, unfreed(sc) ? kQuietNs : kIdleWaitNs);
            quiet = __atomic_load_n(&sc->sc_txt_seq, __ATOMIC_SEQ_CST) == seen;
        }
        __atomic_store_n(&sc->sc_txt_sleeping, 0u, __ATOMIC_SEQ_CST);
        if (quiet)
            ltap_txthread_reclaim(sc, nullptr);
    }
    return nullptr;
}

}  // namespace

extern "C" {

int ltap_txthread_start(struct ltap_softc *sc)
{
    if (int err = nw_thread_untracked_add())
        return err;
    sc->sc_txt_quit = 0;
    sc->sc_txt_seq = 0;
    sc->sc_txt_sleeping = 0;
    sc->sc_txt_failed = 0;
    sc->sc_txr_put = sc->sc_txr_took = sc->sc_txr_done = sc->sc_txr_freed = 0;
    pthread_t t;
    if (int err = pthread_create(&t, nullptr, tx_main, sc)) {
        (void)nw_thread_untracked_sub();
        return err;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%.12s tx", sc->sc_dev.dv_xname);
    (void)pthread_setname_np(t, name);
    sc->sc_txt_thread = static_cast<unsigned long>(t);
    __atomic_store_n(&sc->sc_txt_on, 1, __ATOMIC_RELEASE);
    return 0;
}

void ltap_txthread_stop(struct ltap_softc *sc)
{
    if (!__atomic_load_n(&sc->sc_txt_on, __ATOMIC_ACQUIRE))
        return;
    __atomic_store_n(&sc->sc_txt_quit, 1u, __ATOMIC_RELEASE);
    __atomic_fetch_add(&sc->sc_txt_seq, 1u, __ATOMIC_SEQ_CST);
    futex_wake(&sc->sc_txt_seq);
    pthread_join(static_cast<pthread_t>(sc->sc_txt_thread), nullptr);
    __atomic_store_n(&sc->sc_txt_on, 0, __ATOMIC_RELEASE);
    (void)nw_thread_untracked_sub();
    for (; sc->sc_txr_freed != sc->sc_txr_put; sc->sc_txr_freed++)
        m_freem(sc->sc_txr[sc->sc_txr_freed % LTAP_TXRING]);
}

}  // extern "C"

void ltap_txthread_reclaim(struct ltap_softc *sc, struct work_thread *wtp)
{
    for (;;) {
        uint32_t freed = __atomic_load_n(&sc->sc_txr_freed, __ATOMIC_ACQUIRE);
        if (freed == __atomic_load_n(&sc->sc_txr_done, __ATOMIC_ACQUIRE))
            return;
        // The slot is read before it is claimed: once claimed, a push may fill it again.
        struct mbuf *m = sc->sc_txr[freed % LTAP_TXRING];
        if (__atomic_compare_exchange_n(&sc->sc_txr_freed, &freed, freed + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            m_freem_wtp(m, wtp);
    }
}

bool ltap_txthread_full(const struct ltap_softc *sc)
{
    return sc->sc_txr_put - __atomic_load_n(&sc->sc_txr_freed, __ATOMIC_SEQ_CST) >= LTAP_TXRING;
}

bool ltap_txthread_idle(const struct ltap_softc *sc)
{
    return __atomic_load_n(&sc->sc_txr_done, __ATOMIC_ACQUIRE) == sc->sc_txr_put;
}

bool ltap_txthread_push(struct ltap_softc *sc, struct mbuf *m)
{
    if (ltap_txthread_full(sc))
        return false;
    uint32_t put = sc->sc_txr_put;
    sc->sc_txr[put % LTAP_TXRING] = m;
    __atomic_store_n(&sc->sc_txr_put, put + 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&sc->sc_txt_seq, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&sc->sc_txt_sleeping, __ATOMIC_SEQ_CST))
        futex_wake(&sc->sc_txt_seq);
    return true;
}
