// The TAP driver's receive side: the interrupt handler on the platform's interrupt thread,
// the receive work on a receive thread, and the enable operation that unmasks the descriptor.
//
// Each read fills a row of buffers kept ready (a cluster, then large pieces: enough for the
// largest frame), so that a frame of up to 64 KiB arrives as a chain without a copy; the
// pieces it filled go up with it and are replaced before the next read. With the virtio
// header, Linux may leave a TCP or UDP checksum to us and hand over TCP segments joined into
// one frame: the header's word on
// both becomes the packet's checksum marks (ltap_vnet.h), which the stack trusts, since the
// data never left the host. Those marks reach the stack only on untagged frames of an
// interface that is not promiscuous (a bridge makes its members so): a frame received in
// promiscuous mode may be sent on as it came, by paths that take no such marks. While
// promiscuous the driver asks Linux for whole frames; what was queued before then is finished
// here (a checksum completed) or, for joined segments, dropped.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "drivers/ltap/ltap_host.h"
#include "drivers/ltap/ltap_vnet.h"
#include "drivers/ltap/vnet_wire.h"
#include "plat/irq.h"
#include "sys/kern/korvan_self.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/ether_wire.h"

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

void count_error(struct ltap_softc *sc)
{
    ltap_count(&sc->sc_ev_rxerr);
    ltap_ifp(sc)->if_ierrors++;
}

// The row a read fills: a cluster first (with the packet header; a frame that fits it, as
// every plain frame of the usual MTU does, takes nothing else), then pieces of kBigPiece bytes
// of heap storage, so that a 64 KiB frame comes as a chain of five instead of 33 clusters
// (each piece is allocated, appended, copied out and freed once). Enough pieces that the
// largest frame leaves room over.
constexpr size_t kBigPiece = 16384;
// A big piece the frame fills less than this is copied into clusters and kept for the next
// read: the socket buffers count a piece's whole storage, so that storage at most half used
// would take more of a buffer's room than the clusters do.
constexpr size_t kBigKeep = kBigPiece / 2;

int pieces_wanted()
{
    size_t rest = LTAP_FRAME_MAX + 1 - static_cast<size_t>(mclbytes);
    int n = 1 + static_cast<int>((rest + kBigPiece - 1) / kBigPiece);
    return n < LTAP_RX_PIECES ? n : LTAP_RX_PIECES;
}

// A piece after the first: heap storage of kBigPiece bytes, or where that cannot be had a
// cluster (the row is then shorter than wanted, and pieces_wanted's room is made up by the
// read's check of the length against the room).
struct mbuf *big_piece(struct work_thread *wtp)
{
    struct mbuf *m = m_get_wtp(M_DONTWAIT, MT_DATA, wtp);
    if (m == nullptr)
        return nullptr;
    m_extmalloc(m, kBigPiece, M_DONTWAIT);
    if (m->m_flags & M_EXT)
        return m;
    m_free_wtp(m, wtp);
    return m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, wtp);
}

// The empty slots of the row, from the first on (the first cluster carries the packet header);
// stops at one that cannot be had, which ends the next read's room there.
void refill(struct ltap_softc *sc, int want, struct work_thread *wtp)
{
    for (int i = 0; i < want; i++) {
        if (sc->sc_rx_piece[i] != nullptr)
            continue;
        struct mbuf *m = i == 0 ? m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, wtp) : big_piece(wtp);
        if (m == nullptr)
            return;
        sc->sc_rx_piece[i] = m;
    }
}

// Without a single cluster the frame is dropped, so that a level-triggered device does not
// call again at once for it: 1 when one was dropped, 0 when the device is empty.
int drop_one(struct ltap_softc *sc)
{
    char scratch[ETHER_HDR_LEN];
    if (read(sc->sc_fd, scratch, sizeof scratch) < 0)
        return 0;
    count_error(sc);
    return 1;
}

// The len bytes at the start of a big piece copied into a chain of clusters (null when they
// cannot be had).
struct mbuf *copied_out(const struct mbuf *piece, size_t len, struct work_thread *wtp)
{
    struct mbuf *top = nullptr, **mp = &top;
    size_t csize = static_cast<size_t>(mclbytes);
    for (size_t at = 0; at < len; at += csize) {
        struct mbuf *c = m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, wtp);
        if (c == nullptr) {
            m_freem_wtp(top, wtp);
            return nullptr;
        }
        c->m_len = static_cast<int32_t>(len - at < csize ? len - at : csize);
        std::memcpy(mtod(c, char *), piece->m_ext.ext_buf + at, static_cast<size_t>(c->m_len));
        *mp = c;
        mp = &c->m_next;
    }
    return top;
}

// The first n bytes of the row become the frame's chain; their slots are emptied, but for a
// big piece the frame fills less than kBigKeep of, whose bytes are copied into clusters and
// which stays for the next read.
struct mbuf *take_pieces(struct ltap_softc *sc, size_t n, struct work_thread *wtp)
{
    struct mbuf *m = sc->sc_rx_piece[0];
    struct mbuf **tail = &m;
    size_t left = n;
    for (int i = 0; i < LTAP_RX_PIECES && (i == 0 || left > 0); i++) {
        struct mbuf *p = sc->sc_rx_piece[i];
        size_t size = static_cast<size_t>(p->m_ext.ext_size);
        size_t len = left < size ? left : size;
        left -= len;
        struct mbuf *copy = size > static_cast<size_t>(mclbytes) && len < kBigKeep ? copied_out(p, len, wtp) : nullptr;
        if (copy != nullptr) {
            *tail = copy;
            while (*tail != nullptr)
                tail = &(*tail)->m_next;
            continue;
        }
        sc->sc_rx_piece[i] = nullptr;
        p->m_len = static_cast<int32_t>(len);
        p->m_next = nullptr;
        *tail = p;
        tail = &p->m_next;
    }
    m->m_pkthdr.len = static_cast<int32_t>(n);
    return m;
}

// A checksum left partial, completed over the chain: the sum from start to the end, stored
// at start + off.
void complete_checksum(struct mbuf *m, size_t start, size_t off)
{
    uint32_t sum = 0;
    size_t at = 0;
    for (struct mbuf *p = m; p != nullptr; p = p->m_next) {
        size_t len = static_cast<size_t>(p->m_len);
        if (at + len > start) {
            size_t from = start > at ? start - at : 0;
            sum = ltap_sum_add(sum, mtod(p, const uint8_t *) + from, len - from, at + from - start);
        }
        at += len;
    }
    uint8_t field[2];
    put_be16(field, 0, ltap_sum_fold(sum));
    m_copyback(m, static_cast<int>(start + off), 2, field);
}

// What the frame's marks allow here: true with the frame ready for input (marks set, or
// finished in software and unmarked), false when it is to be dropped. The marks go up only
// while the receive offload is on, on an untagged frame, and for checksums the interface's
// receive capabilities still take (an administrator may have switched them off).
bool apply_marks(struct ltap_softc *sc, struct mbuf *m, const struct ltap_rx_marks &mk)
{
    if (mk.finish_start != 0) {
        complete_checksum(m, mk.finish_start, mk.finish_off);
        ltap_count(&sc->sc_ev_rxfinished);
    }
    if (mk.csum_flags == 0)
        return true;
    bool tagged = ether_get_type(mtod(m, const uint8_t *)) == ETHERTYPE_VLAN;
    uint32_t sums = mk.csum_flags & ~(M_CSUM_PARTIAL | M_CSUM_TSOv4 | M_CSUM_TSOv6);
    uint32_t taken = __atomic_load_n(&ltap_ifp(sc)->if_csum_flags_rx, __ATOMIC_RELAXED);
    if (__atomic_load_n(&sc->sc_rx_offload, __ATOMIC_RELAXED) && !tagged && (sums & ~taken) == 0) {
        m->m_pkthdr.csum_flags = mk.csum_flags;
        m->m_pkthdr.csum_data = mk.csum_data;
        m->m_pkthdr.segsz = mk.segsz;
        if (mk.segsz != 0)
            ltap_count(&sc->sc_ev_rxjoined);
        return true;
    }
    if (mk.segsz != 0)
        return false;
    if (mk.csum_flags & M_CSUM_PARTIAL) {
        size_t eh = tagged ? ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN : ETHER_HDR_LEN;
        complete_checksum(m, eh + (mk.csum_data >> 16), mk.csum_data & 0xffff);
        ltap_count(&sc->sc_ev_rxfinished);
    }
    return true;
}

// Reads one frame; 1 when one was read (delivered or dropped), 0 when the device is empty.
int read_frame(struct ltap_softc *sc, struct work_thread *wtp)
{
    int want = pieces_wanted();
    refill(sc, want, wtp);
    uint8_t vh[VNET_HDR_LEN];
    struct iovec iov[LTAP_RX_PIECES + 1];
    int n_iov = 0;
    bool vnet = sc->sc_cfg.offload != 0;
    if (vnet)
        iov[n_iov++] = {vh, sizeof vh};
    size_t room = 0;
    for (int i = 0; i < want && sc->sc_rx_piece[i] != nullptr; i++) {
        struct mbuf *p = sc->sc_rx_piece[i];
        iov[n_iov++] = {p->m_ext.ext_buf, p->m_ext.ext_size};
        room += p->m_ext.ext_size;
    }
    if (room == 0)
        return drop_one(sc);
    ssize_t n = readv(sc->sc_fd, iov, n_iov);
    if (n < 0) {
        int error = errno;
        if (error == EINTR)
            return 1;
        if (error != EAGAIN)
            device_gone(sc, error);
        return 0;
    }
    if (vnet)
        n -= static_cast<ssize_t>(sizeof vh);
    // Shorter than its header, or filling the room (then the read may have cut it): the
    // clusters stay for the next read.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        count_error(sc);
        return 1;
    }
    // A stopped interface takes nothing (the device still delivers: drain it).
    if (!(__atomic_load_n(&ltap_ifp(sc)->if_flags, __ATOMIC_RELAXED) & IFF_RUNNING)) {
        ltap_count(&sc->sc_ev_rxfilt);
        return 1;
    }
    const uint8_t *frame = mtod(sc->sc_rx_piece[0], const uint8_t *);
    switch (ltap_filter_frame(&sc->sc_filter, frame, static_cast<size_t>(n))) {
    case LTAP_RUNT:
        count_error(sc);
        return 1;
    case LTAP_FILTERED:
        ltap_count(&sc->sc_ev_rxfilt);
        return 1;
    case LTAP_TAKE:
        break;
    }
    struct ltap_rx_marks mk {};
    if (vnet) {
        size_t have = static_cast<size_t>(sc->sc_rx_piece[0]->m_ext.ext_size);
        if (ltap_vnet_rx_marks(vh, frame, have, static_cast<size_t>(n), &mk) != 0) {
            count_error(sc);
            return 1;
        }
    }
    struct mbuf *m = take_pieces(sc, static_cast<size_t>(n), wtp);
    if (!apply_marks(sc, m, mk)) {
        m_freem_wtp(m, wtp);
        count_error(sc);
        return 1;
    }
    take_frame(sc, m, wtp);
    return 1;
}

}  // namespace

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
    if (__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE) || __atomic_load_n(&sc->sc_gone, __ATOMIC_ACQUIRE))
        return 0;
    // The entry may have moved to another queue: the device waits where that queue's threads do.
    if (!sc->sc_cfg.irq_thread)
        (void)interrupt_entry_wait_with(&sc->sc_ient, sc->sc_irq, &sc->sc_wait_chid);
    plat_irq_unmask(sc->sc_irq);
    return 0;
}

void ltap_rx_release(struct ltap_softc *sc)
{
    for (auto &p : sc->sc_rx_piece) {
        if (p != nullptr)
            m_freem(p);
        p = nullptr;
    }
}

}  // extern "C"
