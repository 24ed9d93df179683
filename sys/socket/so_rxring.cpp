// Receive rings of TCP sockets: the bytes a socket received are copied from its receive buffer
// into the client's shared region here, and leave the buffer once the client's index passed them.
//
// What the stack believes of a ring is its own: the bytes it put (prod) and the client index it
// last accepted (acked). The client's cons is read once per look and checked against both; the
// stack only reads from the receive buffer into the ring, so a client that scribbles on its ring
// changes nothing but what its own reads return.
#include "sys/socket/so_rxring.h"
#include "sys/socket/so_ring_area.h"

#include <cerrno>
#include <cstring>

#include <new>

#include "plat/kernel.h"
#include "plat/rxring.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_work.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

struct so_rxring {
    struct socket *so = nullptr;
    int scoid = -1;
    so_ring_mapping area;
    plat_rxring_hdr *hdr = nullptr;
    uint64_t prod = 0;   // bytes put into the ring
    uint64_t acked = 0;  // bytes the client took that left the receive buffer
    int waiting = 0;     // reads by message that wait for data: what comes is theirs
    uint32_t flags = 0;  // the flags published
    uint32_t lowat = 0;  // the low-water mark published
    bool live = false;
    bool warned = false;
    // Lives as long as the record, which is never freed (a callback may be on its way).
    struct stk_work work = {};
    so_rxring *next_free = nullptr;
};

int so_rxring_enabled = 1;
// Blocking readers wait on their ring; off, they wait by message in the stack (for comparison).
int so_rxring_wait_enabled = 1;

namespace {

// Counted in the stack context only; read through zyx.recvring.
so_rxring_stats stats;

so_ring_records<so_rxring> records;

// The data at the start of the receive buffer that a plain read may take from the ring: the
// first record's data up to any control data. A local socket's message with rights or
// credentials starts a record of its own, which a read by message takes with them.
uint64_t leading_data(const struct sockbuf *sb)
{
    const struct mbuf *m = sb->sb_mb;
    if (m == nullptr || m->m_type == MT_CONTROL)
        return 0;
    if (m == sb->sb_lastrecord)
        return sb->sb_cc;  // a single record of data, as every TCP buffer is
    uint64_t n = 0;
    for (; m != nullptr && m->m_type != MT_CONTROL; m = m->m_next)
        n += uint64_t(m->m_len);
    return n;
}

// Whether a blocking reader may wait on the ring for bytes: only while the ring can bring what
// it waits for. Once the socket can receive no more, has an error, or the ring stops at the
// urgent mark, the reader goes by message and learns it there. A non-blocking socket's reads
// begin no wait (one asleep sleeps on, as a kernel's).
uint32_t reader_flags(const so_rxring *r)
{
    const struct socket *so = r->so;
    uint32_t nonblock = (so->so_state & SS_NBIO) != 0 ? PLAT_RXRING_NONBLOCK : 0;
    if (!r->live || !so_rxring_wait_enabled || (so->so_state & SS_ISCONNECTED) == 0 ||
        (so->so_state & SS_CANTRCVMORE) != 0 || so->so_error != 0)
        return nonblock;
    if (so->so_oobmark > 0 && uint64_t(so->so_oobmark) <= r->prod - r->acked)
        return nonblock;
    if (uint64_t(so->so_rcv.sb_lowat) > r->area.size)
        return nonblock;
    // A message with rights or credentials comes next: the read by message takes it.
    if (leading_data(&so->so_rcv) < so->so_rcv.sb_cc)
        return nonblock;
    return PLAT_RXRING_WAIT | nonblock;
}

// After a fill or a change of the socket: the bump tells a reader about to sleep to look again;
// one asleep is woken when bytes came or the terms changed.
void tell_readers(so_rxring *r, bool put)
{
    uint32_t flags = reader_flags(r);
    uint32_t lowat = __atomic_load_n(&r->hdr->lowat, __ATOMIC_RELAXED);
    __atomic_store_n(&r->hdr->timeo_ns, so_ring_timeout_ns(r->so->so_rcv.sb_timeo), __ATOMIC_RELAXED);
    __atomic_store_n(&r->hdr->flags, flags, __ATOMIC_RELEASE);
    bool changed = flags != r->flags || lowat != r->lowat;
    r->flags = flags;
    r->lowat = lowat;
    __atomic_fetch_add(&r->hdr->bell, 1u, __ATOMIC_SEQ_CST);
    if ((changed || put) && __atomic_load_n(&r->hdr->sleeping, __ATOMIC_SEQ_CST) != 0) {
        stats.wakes++;
        plat_rxring_wake(r->hdr);
    }
}

void turn_off(so_rxring *r)
{
    if (!r->live)
        return;
    r->live = false;
    __atomic_store_n(&r->hdr->state, uint32_t(PLAT_RXRING_OFF), __ATOMIC_RELEASE);
    tell_readers(r, false);
}

// A client index outside what was allowed: the ring ends; what the client took up to the last
// index accepted is gone from the buffer, the rest is read by messages.
void violation(so_rxring *r, uint64_t cons)
{
    stats.violations++;
    if (!r->warned)
        log(LOG_WARNING, "receive ring of connection %d: index %llu outside %llu..%llu, ring ended", r->scoid,
            static_cast<unsigned long long>(cons), static_cast<unsigned long long>(r->acked),
            static_cast<unsigned long long>(r->prod));
    r->warned = true;
    turn_off(r);
}

// The client's index, if it lies where the client may have moved it.
bool client_index(so_rxring *r, uint64_t *cons)
{
    *cons = __atomic_load_n(&r->hdr->cons, __ATOMIC_SEQ_CST);
    if (*cons < r->acked || *cons > r->prod) {
        violation(r, *cons);
        return false;
    }
    return true;
}

// Another proc holds the buffer while it reads or waits: the ring is left as it is until then.
bool buffer_busy(const struct socket *so)
{
    return (so->so_rcv.sb_flags & SB_LOCK) != 0;
}

// The bytes the client took up to cons leave the receive buffer, with the urgent mark counted
// down as a read counts it. False when the buffer no longer holds them.
bool take_consumed(so_rxring *r, uint64_t cons)
{
    struct socket *so = r->so;
    uint64_t n = cons - r->acked;
    if (n == 0)
        return true;
    if (n > so->so_rcv.sb_cc) {
        violation(r, cons);
        return false;
    }
    sbdrop(&so->so_rcv, int(n));
    so->so_state &= ~SS_RCVATMARK;
    if (so->so_oobmark) {
        so->so_oobmark -= int32_t(n);
        if (so->so_oobmark <= 0) {
            so->so_oobmark = 0;
            so->so_state |= SS_RCVATMARK;
        }
    }
    r->acked = cons;
    stats.taken += n;
    return true;
}

// The bytes of the receive buffer from its start, as far as one read may take them: never past
// the urgent mark, so that a read stops there as it does by message.
uint64_t readable_bytes(const struct socket *so)
{
    uint64_t cc = leading_data(&so->so_rcv);
    if (so->so_oobmark > 0 && uint64_t(so->so_oobmark) < cc)
        cc = uint64_t(so->so_oobmark);
    return cc;
}

void sync_work(void *arg);

// Copies what the receive buffer holds past the ring's bytes into the ring, as far as it has room;
// whether it put any.
bool fill_some(so_rxring *r)
{
    struct socket *so = r->so;
    if (!r->live || buffer_busy(so) || r->waiting > 0)
        return false;
    uint64_t cons = 0;
    if (!client_index(r, &cons))
        return false;
    uint64_t in_ring = r->prod - r->acked;
    uint64_t cc = readable_bytes(so);
    if (so->so_rcv.sb_cc < in_ring) {
        violation(r, cons);
        return false;
    }
    uint64_t avail = cc > in_ring ? cc - in_ring : 0;
    uint64_t room = r->area.size - (r->prod - cons);
    uint64_t n = avail < room ? avail : room;
    __atomic_store_n(&r->hdr->lowat, uint32_t(so->so_rcv.sb_lowat > 0 ? so->so_rcv.sb_lowat : 1), __ATOMIC_RELAXED);
    if (n > 0) {
        uint64_t at = r->prod % r->area.size;
        uint64_t first = n < r->area.size - at ? n : r->area.size - at;
        m_copydata(so->so_rcv.sb_mb, int(in_ring), int(first), r->area.data + at);
        if (first < n)
            m_copydata(so->so_rcv.sb_mb, int(in_ring + first), int(n - first), r->area.data);
        r->prod += n;
        __atomic_store_n(&r->hdr->prod, r->prod, __ATOMIC_SEQ_CST);
        stats.bytes += n;
        stats.fills++;
    }
    // The stack must hear of the client's reads soon once the window is closing or bytes wait
    // outside the ring; else the next request or arrival is soon enough.
    bool waiting = r->prod > r->acked &&
                   (sbspace(&so->so_rcv) < long(so->so_rcv.sb_hiwat / 2) || so->so_rcv.sb_cc > r->prod - r->acked);
    if (waiting && so_ring_ask_to_be_told(&r->hdr->want, &r->hdr->cons, r->acked))
        (void)stk_work_schedule(&r->work, sync_work, r);
    return n > 0;
}

// A fill, and the readers waiting on the ring told of it and of the socket's state.
void fill(so_rxring *r)
{
    bool put = fill_some(r);
    if (r->live)
        tell_readers(r, put);
}

// What the client took leaves the buffer and opens the window; the ring is filled again unless
// a request is about to read (it would claim the bytes back at once).
void sync(so_rxring *r, bool refill)
{
    struct socket *so = r->so;
    if (!r->live || buffer_busy(so))
        return;
    uint64_t cons = 0;
    if (!client_index(r, &cons))
        return;
    uint64_t before = r->acked;
    if (!take_consumed(r, cons))
        return;
    const struct protosw *pr = so->so_proto;
    if (r->acked != before && (pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
        (void)pr->pr_usrreq(so, PRU_RCVD, nullptr, nullptr, nullptr, curlwp);
    if (refill)
        fill(r);
}

void sync_work(void *arg)
{
    auto *r = static_cast<so_rxring *>(arg);
    if (r->so != nullptr)
        sync(r, true);
}

void detach(so_rxring *r)
{
    struct socket *so = r->so;
    turn_off(r);
    so_ring_unmap(r->area);
    so->so_rxring = nullptr;
    r->hdr = nullptr;
    records.drop(r);
}

int refuse(int error)
{
    stats.refused++;
    return error;
}

}  // namespace

extern "C" {

int so_rxring_attach(struct socket *so, int scoid, uint64_t off, uint32_t len)
{
    if (!so_rxring_enabled || !so_ring_socket(so))
        return refuse(EOPNOTSUPP);
    if (so->so_rxring != nullptr)
        return refuse(EBUSY);
    so_ring_mapping area;
    int error = 0;
    auto *hdr = so_ring_open(area, scoid, off, len, &plat_rxring_hdr::cons, &error);
    if (hdr == nullptr)
        return refuse(error);
    auto *r = records.take(so, scoid);
    if (r == nullptr) {
        so_ring_unmap(area);
        return refuse(ENOMEM);
    }
    r->area = area;
    r->hdr = hdr;
    r->live = true;
    so->so_rxring = r;
    __atomic_store_n(&hdr->prod, uint64_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&hdr->want, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&hdr->state, uint32_t(PLAT_RXRING_LIVE), __ATOMIC_RELEASE);
    stats.attached++;
    fill(r);
    return 0;
}

void so_rxring_sync(struct socket *so, int refill)
{
    if (so != nullptr && so->so_rxring != nullptr)
        sync(so->so_rxring, refill != 0);
}

void so_rxring_wait(struct socket *so, int waiting)
{
    if (so != nullptr && so->so_rxring != nullptr)
        so_ring_count_wait(&so->so_rxring->waiting, waiting);
}

void so_rxring_fill(struct socket *so)
{
    if (so != nullptr && so->so_rxring != nullptr)
        fill(so->so_rxring);
}

void so_rxring_claim(struct socket *so)
{
    so_rxring *r = so != nullptr ? so->so_rxring : nullptr;
    if (r == nullptr || !r->live)
        return;
    for (int i = 0; i < kRingClaimTries; ++i) {
        uint64_t cons = 0;
        if (!client_index(r, &cons) || !take_consumed(r, cons))
            return;
        if (cons == r->prod)
            return;
        // The bytes from cons on stay in the buffer for the caller; the client's copy of them,
        // if it is making one, does not count.
        if (__atomic_compare_exchange_n(&r->hdr->cons, &cons, r->prod, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            stats.claims += r->prod - r->acked;
            r->acked = r->prod;
            return;
        }
    }
    violation(r, __atomic_load_n(&r->hdr->cons, __ATOMIC_RELAXED));
}

void so_rxring_pulse(int scoid)
{
    if (so_rxring *r = records.find(scoid)) {
        stats.pulses++;
        sync(r, true);
    }
}

void so_rxring_close(struct socket *so, int scoid)
{
    so_rxring *r = so != nullptr ? so->so_rxring : nullptr;
    if (r == nullptr || r->scoid != scoid)
        return;
    // What the client took is not unread data of the close.
    sync(r, false);
    detach(r);
}

void so_rxring_free(struct socket *so)
{
    if (so != nullptr && so->so_rxring != nullptr)
        detach(so->so_rxring);
}

void so_rxring_stats_get(struct so_rxring_stats *out)
{
    *out = stats;
}

SYSCTL_SETUP(sysctl_recvring_setup);

void sysctl_recvring_setup(struct sysctllog **log)
{
    const so_ring_counter counters[] = {
        {"attached", &stats.attached}, {"refused", &stats.refused},       {"bytes", &stats.bytes},
        {"taken", &stats.taken},       {"fills", &stats.fills},           {"pulses", &stats.pulses},
        {"claims", &stats.claims},     {"violations", &stats.violations}, {"wakes", &stats.wakes},
    };
    const so_ring_switch switches[] = {
        {"wait", "Blocking readers wait on their receive ring", &so_rxring_wait_enabled},
    };
    so_ring_sysctl(log, "recvring", "Receive rings of TCP sockets", "Offer receive rings to clients' TCP sockets",
                   &so_rxring_enabled, counters, sizeof counters / sizeof counters[0], switches,
                   sizeof switches / sizeof switches[0]);
}

}  // extern "C"
