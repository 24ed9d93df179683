// The capture side: taps of interfaces, the tap calls drivers and the interface code make, the
// filter run and the store of capture records, and the wake-up of readers.
//
// A record is written into the store buffer before the reader is woken, with bpf_mutex held
// from the fit test to the end of the record: a thread that rotates the buffers never lets
// another write into the new store buffer before its own record is there. The gap in front of
// a record and the padding of its header are zeroed, so a reader never sees earlier contents.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <sys/time.h>

#include "plat/byteorder.h"
#include "sys/kern/dev_file.h"
#include "sys/kern/file.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/stk_work.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf_filter.h"
#include "sys/netif/bpf_impl.h"
#include "sys/netif/ether_wire.h"
#include "sys/netif/if.h"

extern "C" {

struct bpf_if *bpf_iflist;
struct bpf_d *bpf_list;
ex_lock_t bpf_mutex = EX_LOCK_INITIALIZER;
struct bpf_wakeq bpf_wakeq = {nullptr, nullptr, 0, 256, 0};
uint64_t bpf_gstats[BPF_GSTATS_LEN / 8];
int bpf_bufsize = 32768;
int bpf_maxbufsize = 1024 * 1024;

}  // extern "C"

namespace {


enum gstat { kExamined = 0, kDropped = 1, kCaptured = 2 };

void gcount(gstat which) { __atomic_fetch_add(&bpf_gstats[which], 1, __ATOMIC_RELAXED); }

// Copies len bytes from the start of a packet (a buffer or a chain) to dst.
using copy_fn = void (*)(const void *src, uint8_t *dst, size_t len);

void copy_buf(const void *src, uint8_t *dst, size_t len) { std::memcpy(dst, src, len); }

void copy_chain(const void *src, uint8_t *dst, size_t len)
{
    for (auto *m = static_cast<const struct mbuf *>(src); len > 0; m = m->m_next) {
        if (m == nullptr)
            panic("bpf_mcpy");
        size_t n = static_cast<size_t>(m->m_len) < len ? static_cast<size_t>(m->m_len) : len;
        std::memcpy(dst, mtod(m, const uint8_t *), n);
        dst += n;
        len -= n;
    }
}

// Stores one capture record (the packet's first snaplen bytes at most).
void catchpacket(struct bpf_d *d, const void *pkt, uint32_t pktlen, uint32_t snaplen, copy_fn copy,
                 const struct timeval &tv, struct work_thread *wtp)
{
    bool wake = false;
    {
        ex_section lock(&bpf_mutex, wtp);
        d->bd_ccount++;
        gcount(kCaptured);
        const uint32_t hdrlen = d->bd_bif->bif_hdrlen;
        uint32_t caplen = snaplen < pktlen ? snaplen : pktlen;
        uint32_t total = hdrlen + caplen;
        if (total > d->bd_bufsize) {
            total = d->bd_bufsize;
            caplen = total - hdrlen;
        }
        uint32_t start = BPF_WORDALIGN(d->bd_slen);
        if (start + total > d->bd_bufsize) {
            if (d->bd_fbuf == nullptr) {
                d->bd_dcount++;
                gcount(kDropped);
                return;
            }
            bpf_rotate(d);
            wake = true;
            start = 0;
        }
        uint8_t *rec = d->bd_sbuf + start;
        std::memset(d->bd_sbuf + d->bd_slen, 0, start - d->bd_slen);
        struct bpf_hdr h = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), caplen, pktlen,
                            static_cast<uint16_t>(hdrlen)};
        std::memcpy(rec, &h, sizeof h);
        std::memset(rec + sizeof h, 0, hdrlen - sizeof h);
        copy(pkt, rec + hdrlen, caplen);
        d->bd_slen = start + total;
        if (d->bd_immediate || d->bd_state == BPF_TIMED_OUT)
            wake = true;
    }
    if (wake)
        bpf_wakeup(d);
}

uint32_t chain_length(const struct mbuf *m)
{
    if (m->m_flags & M_PKTHDR)
        return static_cast<uint32_t>(m->m_pkthdr.len);
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next)
        n += static_cast<uint32_t>(m->m_len);
    return n;
}

// Runs every descriptor of the tap over the packet: a buffer (buflen > 0) or a chain (0).
// `rcvif` tells a received frame from one the host sends.
void tap_all(struct bpf_if *bp, const void *pkt, uint32_t pktlen, uint32_t buflen, const struct ifnet *rcvif)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    copy_fn copy = buflen != 0 ? copy_buf : copy_chain;
    struct timeval tv;
    bool stamped = false;
    for (struct bpf_d *d = bp->bif_dlist; d != nullptr; d = d->bd_tap_next) {
        if (rcvif == nullptr && !d->bd_seesent)
            continue;
        __atomic_fetch_add(&d->bd_rcount, 1, __ATOMIC_RELAXED);
        gcount(kExamined);
        uint32_t slen = bpf_filter(d->bd_filter, static_cast<const uint8_t *>(pkt), pktlen, buflen);
        if (slen == 0)
            continue;
        if (!stamped) {
            microtime(&tv);
            stamped = true;
        }
        catchpacket(d, pkt, pktlen, slen, copy, tv, wtp);
    }
}

// A stand-in mbuf in front of a chain: the machine and the copy read only its link and data.
struct mbuf *front_of(struct mbuf *hdr, void *data, unsigned dlen, struct mbuf *m)
{
    std::memset(static_cast<void *>(hdr), 0, sizeof *hdr);
    hdr->m_next = m;
    hdr->m_data = static_cast<char *>(data);
    hdr->m_len = static_cast<int32_t>(dlen);
    return hdr;
}

void wakeup_now(struct bpf_d *d)
{
    wakeup(d);
    dev_wake_input(d->bd_notify, d->bd_klist, d->bd_async && d->bd_pgid != 0, d->bd_owner_rcvid, d);
    d->bd_sel = 0;
}

// Descriptors woken from other threads wait on bpf_wakeq, under the stack's work-list lock,
// for one callback that wakes them all in the stack context.
stk_work wake_work;

struct bpf_d *wakeq_pop(struct work_thread *wtp)
{
    ex_section lock(&stk_ctl.pkt_ex, wtp);
    struct bpf_wakeq *q = &bpf_wakeq;
    struct bpf_d *d = q->head;
    if (d == nullptr)
        return nullptr;
    q->head = d->bd_intr_next;
    if (q->head == nullptr)
        q->tail = nullptr;
    q->len--;
    d->bd_intr_next = nullptr;
    d->bd_queued = 0;
    return d;
}

// Runs in the stack context; a descriptor that goes meanwhile is taken off the queue first.
void wake_queued(void *)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    while (struct bpf_d *d = wakeq_pop(wtp))
        wakeup_now(d);
}

void queue_wakeup(struct bpf_d *d, struct work_thread *wtp)
{
    struct bpf_wakeq *q = &bpf_wakeq;
    {
        ex_section lock(&stk_ctl.pkt_ex, wtp);
        if (d->bd_queued)
            return;
        if (q->len >= q->maxlen) {
            q->drops++;
            return;
        }
        d->bd_queued = 1;
        d->bd_intr_next = nullptr;
        if (q->tail != nullptr)
            q->tail->bd_intr_next = d;
        else
            q->head = d;
        q->tail = d;
        q->len++;
    }
    stk_work_schedule(&wake_work, wake_queued, nullptr);
}

}  // namespace

extern "C" {

void bpf_wakeup(struct bpf_d *d)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (wtp_in_stack(wtp))
        wakeup_now(d);
    else if (wtp != nullptr)
        queue_wakeup(d, wtp);
}

void bpf_wakeq_remove(struct bpf_d *d)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    ex_section lock(&stk_ctl.pkt_ex, wtp);
    if (!d->bd_queued)
        return;
    struct bpf_wakeq *q = &bpf_wakeq;
    struct bpf_d *prev = nullptr;
    for (struct bpf_d *e = q->head; e != nullptr; prev = e, e = e->bd_intr_next) {
        if (e != d)
            continue;
        if (prev != nullptr)
            prev->bd_intr_next = e->bd_intr_next;
        else
            q->head = e->bd_intr_next;
        if (q->tail == e)
            q->tail = prev;
        q->len--;
        break;
    }
    d->bd_queued = 0;
    d->bd_intr_next = nullptr;
}

void bpf_rotate(struct bpf_d *d)
{
    d->bd_hbuf = d->bd_sbuf;
    d->bd_hlen = d->bd_slen;
    d->bd_sbuf = d->bd_fbuf;
    d->bd_slen = 0;
    d->bd_fbuf = nullptr;
}

void bpf_reset_d(struct bpf_d *d)
{
    if (d->bd_hbuf != nullptr) {
        d->bd_fbuf = d->bd_hbuf;
        d->bd_hbuf = nullptr;
    }
    d->bd_slen = 0;
    d->bd_hlen = 0;
    d->bd_rcount = 0;
    d->bd_dcount = 0;
    d->bd_ccount = 0;
}

void bpf_attachd(struct bpf_d *d, struct bpf_if *bp)
{
    quiesce_all();
    d->bd_bif = bp;
    d->bd_tap_next = bp->bif_dlist;
    bp->bif_dlist = d;
    *bp->bif_driverp = bp;
    unquiesce_all();
}

void bpf_detachd(struct bpf_d *d)
{
    struct bpf_if *bp = d->bd_bif;
    if (d->bd_promisc) {
        d->bd_promisc = 0;
        // A driver that cannot leave promiscuous mode costs the interface its filtering, not
        // the manager its life: the descriptor goes either way.
        int err = ifpromisc(bp->bif_ifp, 0);
        if (err != 0 && err != EINVAL)
            log(LOG_WARNING, "%s: bpf: ifpromisc failed (%d)\n", bp->bif_ifp->if_xname, err);
    }
    quiesce_all();
    struct bpf_d **pp = &bp->bif_dlist;
    while (*pp != nullptr && *pp != d)
        pp = &(*pp)->bd_tap_next;
    if (*pp == nullptr)
        panic("bpf_detachd: descriptor not in list");
    *pp = d->bd_tap_next;
    d->bd_tap_next = nullptr;
    if (bp->bif_dlist == nullptr)
        *bp->bif_driverp = nullptr;
    d->bd_bif = nullptr;
    unquiesce_all();
}

struct bpf_if *bpfattach2(struct ifnet *ifp, int dlt, int hdrlen, void **driverp)
{
    auto *bp = static_cast<struct bpf_if *>(malloc_bsd(sizeof(struct bpf_if), M_DEVBUF, M_ZERO));
    if (bp == nullptr)
        panic("bpfattach");
    bp->bif_dlist = nullptr;
    bp->bif_driverp = driverp;
    bp->bif_ifp = ifp;
    bp->bif_dlt = static_cast<uint32_t>(dlt);
    bp->bif_hdrlen = bpf_hdrlen_for(static_cast<uint32_t>(hdrlen));
    bp->bif_next = bpf_iflist;
    bpf_iflist = bp;
    *driverp = nullptr;
    return bp;
}

void bpfattach(struct ifnet *ifp, int dlt, int hdrlen)
{
    bpfattach2(ifp, dlt, hdrlen, &ifp->if_bpf);
}

void bpfdetach(struct ifnet *ifp)
{
    for (struct bpf_if *bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        if (bp->bif_ifp != ifp)
            continue;
        while (struct bpf_d *d = bp->bif_dlist) {
            // The interface is going: no promiscuous mode to leave.
            d->bd_promisc = 0;
            bpf_detachd(d);
            bpf_wakeup(d);
        }
    }
    for (struct bpf_if **pp = &bpf_iflist; *pp != nullptr;) {
        struct bpf_if *bp = *pp;
        if (bp->bif_ifp == ifp) {
            *pp = bp->bif_next;
            free_bsd(bp, M_DEVBUF);
        } else {
            pp = &bp->bif_next;
        }
    }
}

void bpf_change_type(struct ifnet *ifp, int dlt, int hdrlen)
{
    for (struct bpf_if *bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        if (bp->bif_driverp == &ifp->if_bpf) {
            bp->bif_dlt = static_cast<uint32_t>(dlt);
            bp->bif_hdrlen = bpf_hdrlen_for(static_cast<uint32_t>(hdrlen));
            return;
        }
    }
    panic("bpf_change_type");
}

void bpf_mtap(struct bpf_if *bp, struct mbuf *m)
{
    const uint32_t pktlen = chain_length(m);
    const struct ifnet *rcvif = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.rcvif : nullptr;
    if (static_cast<uint32_t>(m->m_len) >= pktlen)
        tap_all(bp, mtod(m, const uint8_t *), pktlen, pktlen, rcvif);
    else
        tap_all(bp, m, pktlen, 0, rcvif);
}

void bpf_mtap2(struct bpf_if *bp, void *data, unsigned dlen, struct mbuf *m)
{
    struct mbuf hdr;
    const struct ifnet *rcvif = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.rcvif : nullptr;
    tap_all(bp, front_of(&hdr, data, dlen, m), dlen + chain_length(m), 0, rcvif);
}

void bpf_mtap_af(struct bpf_if *bp, uint32_t af, struct mbuf *m)
{
    uint32_t word = af;
    bpf_mtap2(bp, &word, sizeof word, m);
}

void bpf_mtap_et(struct bpf_if *bp, uint16_t type, struct mbuf *m)
{
    uint8_t eh[ETHER_HDR_LEN] = {};
    ether_set_type(eh, type);
    bpf_mtap2(bp, eh, sizeof eh, m);
}

void bpf_callout(int kind, void *driverp, ...)
{
    if (nw_thread_istracked() == nullptr || driverp == nullptr)
        return;
    auto *bp = static_cast<struct bpf_if *>(*static_cast<void **>(driverp));
    if (bp == nullptr)
        return;
    va_list ap;
    va_start(ap, driverp);
    switch (kind) {
    case BPF_TAP_MBUF:
        bpf_mtap(bp, va_arg(ap, struct mbuf *));
        break;
    case BPF_TAP_DATA: {
        void *data = va_arg(ap, void *);
        unsigned dlen = va_arg(ap, unsigned);
        bpf_mtap2(bp, data, dlen, va_arg(ap, struct mbuf *));
        break;
    }
    case BPF_TAP_AF: {
        int af = va_arg(ap, int);
        bpf_mtap_af(bp, static_cast<uint32_t>(af), va_arg(ap, struct mbuf *));
        break;
    }
    case BPF_TAP_ETHER: {
        int type = va_arg(ap, int);
        bpf_mtap_et(bp, static_cast<uint16_t>(type & 0xffff), va_arg(ap, struct mbuf *));
        break;
    }
    default:
        break;
    }
    va_end(ap);
}

void bpfilterattach(int)
{
    bpf_list = nullptr;
    std::memset(bpf_gstats, 0, sizeof bpf_gstats);
}

int bpf_init(void)
{
    bpfilterattach(1);
    bpf_wakeq = {nullptr, nullptr, 0, 256, 0};
    return ex_init(&bpf_mutex);
}

}  // extern "C"
