// Datagram rings of UDP sockets: records out of the client's send ring become datagrams of the
// socket's ordinary output, and datagrams of the receive buffer become records of its receive
// ring, leaving the buffer once the client's index passed them.
//
// What the stack believes of a ring is its own: the send ring's cons and the largest limit and
// datagram size it published; the receive ring's prod, the index up to which the client's
// datagrams left the buffer (acked) and how many of the buffer's first datagrams the ring holds
// (ringed). Where a record lies follows from its length alone, so the stack finds the receive
// ring's records from the buffer's datagrams, never from what the ring says. A send record is
// read once and copied out before it is used; a client that scribbles on its ring meanwhile
// changes only what its own socket sends.
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring_area.h"

#include <cerrno>
#include <cstring>

#include "plat/dgring.h"
#include "plat/kernel.h"
#include "plat/ring.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_work.h"
#include "sys/mem/mbuf.h"
#include "sys/route/route.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// One side of a socket's datagram rings: its mapping in the client's region.
struct area : so_ring_mapping {
    bool live = false;
};

}  // namespace

struct so_dgring {
    struct socket *so = nullptr;
    int scoid = -1;
    area tx;
    plat_dgring_hdr *txh = nullptr;
    uint64_t tx_cons = 0;
    uint64_t tx_limit_max = 0;  // the largest limit published
    uint32_t tx_dgram_max = 0;  // the largest datagram size published
    uint32_t opt_gen = 0;       // bumped when the socket's options change
    int tx_error = 0;           // the first error of a pass, kept for the connected socket
    area rx;
    plat_dgrxring_hdr *rxh = nullptr;
    uint64_t rx_prod = 0;
    uint64_t rx_acked = 0;
    uint32_t rx_ringed = 0;
    const struct mbuf *rx_claimed = nullptr;  // the datagram a read by message claimed, until it ends
    int waiting = 0;                          // reads by message that wait for data: what comes is theirs
    uint32_t rx_flags = 0;                    // the receive ring's flags published
    bool warned = false;
    // Live as long as the record, which is never freed (a callback may be on its way).
    struct stk_work work = {};
    struct stk_work tx_work = {};
    so_dgring *next_free = nullptr;
};

int so_dgring_enabled = 1;
// A datagram that goes through the send ring is sent after the call returned, so what the output
// finds (no route, a full interface queue, a down link) no longer reaches that call: the send
// side is offered only where it is asked for.
int so_dgring_send_enabled = 0;
// Blocking readers wait on their receive ring; off, they wait by message in the stack (for
// comparison).
int so_dgring_wait_enabled = 1;

namespace {

// Datagrams handed to the output in one pass: the rest waits for the next one, after what the
// pass queued (loopback's input, say) has been taken, so one ring does not overrun a queue.
constexpr int kDrainBatch = 64;

// Counted in the stack context only; read through zyx.dgring.
so_dgring_stats stats;

so_ring_records<so_dgring> records;

struct rec_words {
    uint32_t len;
    uint16_t addrlen;
    uint16_t kind;
};

rec_words read_words(const uint8_t *p)
{
    rec_words w{};
    std::memcpy(&w.len, p, 4);
    std::memcpy(&w.addrlen, p + 4, 2);
    std::memcpy(&w.kind, p + 6, 2);
    return w;
}

void write_words(uint8_t *p, uint32_t len, uint16_t addrlen, uint16_t kind)
{
    std::memcpy(p, &len, 4);
    std::memcpy(p + 4, &addrlen, 2);
    std::memcpy(p + 6, &kind, 2);
}

void violation(so_dgring *r, const char *which, uint64_t index)
{
    stats.violations++;
    if (!r->warned)
        log(LOG_WARNING, "datagram %s ring of connection %d: record or index %llu not allowed, ring ended", which,
            r->scoid, static_cast<unsigned long long>(index));
    r->warned = true;
}

bool send_stopped(const struct socket *so)
{
    return so->so_error != 0 || (so->so_state & SS_CANTSENDMORE) != 0;
}

// ---- Send ring ---------------------------------------------------------------------------------

void tx_off(so_dgring *r)
{
    if (!r->tx.live)
        return;
    r->tx.live = false;
    __atomic_store_n(&r->txh->state, uint32_t(PLAT_DGRING_OFF), __ATOMIC_RELEASE);
}

// The terms the client's next datagrams go under: room up to the free send-buffer space past
// what the stack took, the largest datagram, whether the socket has a peer, and the generation
// of whatever makes an address good or bad (routes, the socket's options).
void tx_publish(so_dgring *r)
{
    struct socket *so = r->so;
    long space = sbspace(&so->so_snd);
    uint64_t limit = r->tx_cons + (space > 0 ? uint64_t(space) : 0);
    if (limit > r->tx_limit_max)
        r->tx_limit_max = limit;
    uint32_t dgram = so->so_snd.sb_hiwat;
    if (dgram > r->tx_dgram_max)
        r->tx_dgram_max = dgram;
    uint32_t flags =
        ((so->so_state & SS_ISCONNECTED) ? PLAT_DGRING_CONNECTED : 0u) | (send_stopped(so) ? PLAT_DGRING_STOP : 0u);
    uint64_t gen = (uint64_t(r->opt_gen) << 32) | rt_generation_now();
    __atomic_store_n(&r->txh->maxdgram, dgram, __ATOMIC_RELAXED);
    __atomic_store_n(&r->txh->gen, gen, __ATOMIC_RELAXED);
    __atomic_store_n(&r->txh->flags, flags, __ATOMIC_RELEASE);
    __atomic_store_n(&r->txh->limit, limit, __ATOMIC_RELEASE);
}

// The payload of a record as a packet chain (a header mbuf even for an empty datagram).
struct mbuf *payload_chain(const uint8_t *p, uint32_t len)
{
    struct mbuf *top = len > MHLEN ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr)
        return nullptr;
    struct mbuf *m = top;
    uint32_t left = len;
    for (;;) {
        uint32_t room = (m->m_flags & M_EXT) ? uint32_t(mclbytes) : (m == top ? uint32_t(MHLEN) : uint32_t(MLEN));
        uint32_t n = left < room ? left : room;
        std::memcpy(mtod(m, uint8_t *), p, n);
        m->m_len = int32_t(n);
        p += n;
        left -= n;
        if (left == 0)
            break;
        struct mbuf *next = left > MLEN ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(top);
            return nullptr;
        }
        m->m_next = next;
        m = next;
    }
    top->m_pkthdr.len = int32_t(len);
    top->m_pkthdr.rcvif = nullptr;
    return top;
}

struct mbuf *name_of(const uint8_t *p, uint16_t len)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_SONAME);
    if (m == nullptr)
        return nullptr;
    std::memcpy(mtod(m, uint8_t *), p, len);
    m->m_len = len;
    if (len >= 2)
        sockargs_name_layout(mtod(m, struct sockaddr *), len);
    return m;
}

// An error the output gave a datagram after its client went on: a connected socket keeps the
// first for its next call (once the pass is over, so that the datagrams after it are still
// tried, as they would be by message), as it keeps an error a peer reported; an unconnected one
// has no one to tell, and the datagram is lost as one lost on the way.
void send_failed(so_dgring *r, int error)
{
    stats.send_errors++;
    if ((r->so->so_state & SS_ISCONNECTED) && error != ENOBUFS && r->tx_error == 0)
        r->tx_error = error;
}

void keep_error(so_dgring *r)
{
    struct socket *so = r->so;
    int error = r->tx_error;
    r->tx_error = 0;
    if (error == 0 || so->so_error != 0)
        return;
    so->so_error = error;
    sorwakeup(so);
    sowwakeup(so);
}

enum class sent {
    ok,
    later
};

// One data record of sz bytes at the ring's index cons, checked and handed to the output.
sent send_record(so_dgring *r, const uint8_t *rec, rec_words w)
{
    struct mbuf *nam = nullptr;
    if (w.addrlen > 0 && (nam = name_of(rec + PLAT_DGRING_REC_HDR, w.addrlen)) == nullptr)
        return sent::later;
    struct mbuf *top = payload_chain(rec + PLAT_DGRING_REC_HDR + w.addrlen, w.len);
    if (top == nullptr) {
        m_freem(nam);
        return sent::later;
    }
    int error = sosend(r->so, nam, nullptr, top, nullptr, MSG_DONTWAIT, nullptr);
    m_freem(nam);
    // Another proc holds the send buffer: the record stays for the end of its request.
    if (error == EWOULDBLOCK)
        return sent::later;
    stats.sent++;
    stats.sent_bytes += w.len;
    if (error != 0)
        send_failed(r, error);
    return sent::ok;
}

void drain_work(void *arg);

// Hands what the send ring holds to the output, a record at a time, while the socket can send.
void drain(so_dgring *r)
{
    struct socket *so = r->so;
    if (r->txh == nullptr || !r->tx.live)
        return;
    for (int batch = 0; r->tx.live; ++batch) {
        if (batch == kDrainBatch) {
            (void)stk_work_schedule(&r->tx_work, drain_work, r);
            break;
        }
        if (so->so_state & SS_CANTSENDMORE) {
            tx_off(r);  // its writes go by message, which says EPIPE
            break;
        }
        if (so->so_error != 0)
            break;  // the records wait until a call by message took the error
        uint64_t prod = __atomic_load_n(&r->txh->prod, __ATOMIC_SEQ_CST);
        uint64_t cons = r->tx_cons;
        if (prod < cons || prod - cons > r->tx.size || prod > r->tx_limit_max || prod % 8 != 0) {
            violation(r, "send", prod);
            tx_off(r);
            break;
        }
        if (prod == cons) {
            // Empty: the client rings for its next record once kick is clear; one written
            // before the clear is seen by the look after it.
            __atomic_store_n(&r->txh->kick, 0u, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&r->txh->prod, __ATOMIC_SEQ_CST) == cons)
                break;
            continue;
        }
        uint64_t at = cons % r->tx.size;
        const uint8_t *rec = r->tx.data + at;
        rec_words w = read_words(rec);
        if (w.kind == PLAT_DGRING_PAD) {
            uint64_t next = cons + (r->tx.size - at);
            if (next > prod) {
                violation(r, "send", cons);
                tx_off(r);
                break;
            }
            r->tx_cons = next;
            continue;
        }
        uint64_t sz = plat_dgring_rec_size(w.len, w.addrlen);
        if (w.kind != PLAT_DGRING_DATA || w.addrlen > PLAT_DGRING_ADDR_MAX || w.len > r->tx_dgram_max ||
            at + sz > r->tx.size || cons + sz > prod) {
            violation(r, "send", cons);
            tx_off(r);
            break;
        }
        sent s = send_record(r, rec, w);
        if (s == sent::later)
            break;
        r->tx_cons = cons + sz;
        __atomic_store_n(&r->txh->cons, r->tx_cons, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&r->txh->cons, r->tx_cons, __ATOMIC_RELEASE);
    keep_error(r);
    if (r->tx.live)
        tx_publish(r);
}

void drain_work(void *arg)
{
    auto *r = static_cast<so_dgring *>(arg);
    if (r->so != nullptr)
        drain(r);
}

// ---- Receive ring ------------------------------------------------------------------------------

void tell_readers(so_dgring *r, bool put, bool behind);

void rx_off(so_dgring *r)
{
    if (!r->rx.live)
        return;
    r->rx.live = false;
    __atomic_store_n(&r->rxh->state, uint32_t(PLAT_DGRING_OFF), __ATOMIC_RELEASE);
    tell_readers(r, false, false);
}

void rx_violation(so_dgring *r, uint64_t index)
{
    violation(r, "receive", index);
    rx_off(r);
}

// A datagram of the receive buffer as the ring carries it: its sender's name and its data.
struct datagram {
    const struct mbuf *name = nullptr;
    const struct mbuf *data = nullptr;
    uint32_t len = 0;
    bool control = false;
};

datagram datagram_of(const struct mbuf *m)
{
    datagram d;
    if (m != nullptr && m->m_type == MT_SONAME) {
        d.name = m;
        m = m->m_next;
    }
    for (; m != nullptr && m->m_type == MT_CONTROL; m = m->m_next)
        d.control = true;
    d.data = m;
    for (; m != nullptr; m = m->m_next)
        d.len += uint32_t(m->m_len);
    return d;
}

uint64_t record_size(const datagram &d)
{
    return plat_dgring_rec_size(d.len, d.name != nullptr ? uint64_t(d.name->m_len) : 0);
}

// The client's index, if it lies where the client may have moved it.
bool client_index(so_dgring *r, uint64_t *cons)
{
    *cons = __atomic_load_n(&r->rxh->cons, __ATOMIC_SEQ_CST);
    if (*cons < r->rx_acked || *cons > r->rx_prod) {
        rx_violation(r, *cons);
        return false;
    }
    return true;
}

// The datagrams the client took up to cons leave the receive buffer; cons must end one of them.
bool take_consumed(so_dgring *r, uint64_t cons)
{
    struct socket *so = r->so;
    uint64_t at = r->rx_acked;
    while (at < cons) {
        struct mbuf *m = so->so_rcv.sb_mb;
        if (m == nullptr || r->rx_ringed == 0) {
            rx_violation(r, cons);
            return false;
        }
        uint64_t sz = record_size(datagram_of(m));
        uint64_t end = plat_dgring_place(at, sz, r->rx.size) + sz;
        if (end > cons) {
            rx_violation(r, cons);
            return false;
        }
        sbdroprecord(&so->so_rcv);
        r->rx_ringed--;
        r->rx_acked = at = end;
        stats.taken++;
    }
    return true;
}

bool buffer_busy(const struct socket *so)
{
    return (so->so_rcv.sb_flags & SB_LOCK) != 0;
}

// Once the read that claimed the ring's first datagram is over (the buffer is free again), that
// datagram is gone from the front of the buffer. A read that failed and left it there would
// leave the ring's records one off the buffer's: the ring ends, its datagrams are read by
// messages.
bool claim_settled(so_dgring *r)
{
    const struct mbuf *claimed = r->rx_claimed;
    r->rx_claimed = nullptr;
    if (claimed != nullptr && r->so->so_rcv.sb_mb == claimed) {
        rx_off(r);
        return false;
    }
    return true;
}

bool receive_stopped(const struct socket *so)
{
    return so->so_error != 0 || (so->so_state & SS_CANTRCVMORE) != 0;
}

// Whether the receive buffer holds datagrams the ring does not (its room, a read by message or
// control data keeps them out): a reader must not sleep on the ring for them. (A fill knows it
// from where it stopped; this walk is for the looks that did not fill.)
bool held_behind(const so_dgring *r)
{
    const struct mbuf *m = r->so->so_rcv.sb_mb;
    for (uint32_t i = 0; i < r->rx_ringed && m != nullptr; ++i)
        m = m->m_nextpkt;
    return m != nullptr;
}

// The receive ring's flags: a blocking reader may wait on the ring while it can bring what the
// reader waits for; an error, the end of receiving or a datagram held back (behind) sends it by
// message, which sees them. A non-blocking socket's reads begin no wait (one asleep sleeps on).
uint32_t reader_flags(const so_dgring *r, bool behind)
{
    const struct socket *so = r->so;
    uint32_t flags = (so->so_state & SS_NBIO) != 0 ? PLAT_DGRING_NONBLOCK : 0u;
    if (receive_stopped(so))
        return flags | PLAT_DGRING_STOP;
    if (r->rx.live && so_dgring_wait_enabled && !behind)
        flags |= PLAT_DGRING_WAIT;
    return flags;
}

// After a fill or a change of the socket: the bump tells a reader about to sleep to look again;
// one asleep is woken when a datagram came or the terms changed. The sleepers' count is the
// client's: it decides only whether the futex is woken.
void tell_readers(so_dgring *r, bool put, bool behind)
{
    uint32_t flags = reader_flags(r, behind);
    __atomic_store_n(&r->rxh->timeo_ns, so_ring_timeout_ns(r->so->so_rcv.sb_timeo), __ATOMIC_RELAXED);
    __atomic_store_n(&r->rxh->flags, flags, __ATOMIC_RELEASE);
    bool changed = flags != r->rx_flags;
    r->rx_flags = flags;
    __atomic_fetch_add(&r->rxh->bell, 1u, __ATOMIC_SEQ_CST);
    if ((changed || put) && __atomic_load_n(&r->rxh->sleeping, __ATOMIC_SEQ_CST) != 0) {
        stats.wakes++;
        plat_dgrxring_wake(r->rxh);
    }
}

void sync_work(void *arg);

// Copies the buffer's datagrams past those of the ring into it, as far as it has room; one with
// control data (the socket asked for some) and all after it stay for reads by message. Whether
// it put any, and in *behind whether datagrams stayed out of the ring.
bool fill_some(so_dgring *r, bool *behind)
{
    struct socket *so = r->so;
    *behind = false;
    if (receive_stopped(so))
        return false;
    uint64_t cons = 0;
    if (buffer_busy(so) || r->waiting > 0 || !claim_settled(r) || !client_index(r, &cons)) {
        *behind = r->rx.live && held_behind(r);
        return false;
    }
    uint64_t before = r->rx_prod;
    const struct mbuf *m = so->so_rcv.sb_mb;
    for (uint32_t i = 0; i < r->rx_ringed && m != nullptr; ++i)
        m = m->m_nextpkt;
    for (; m != nullptr; m = m->m_nextpkt) {
        datagram d = datagram_of(m);
        uint32_t alen = d.name != nullptr ? uint32_t(d.name->m_len) : 0;
        uint64_t sz = record_size(d);
        uint64_t start = plat_dgring_place(r->rx_prod, sz, r->rx.size);
        if (d.control || alen > PLAT_DGRING_ADDR_MAX || sz > r->rx.size || start + sz - cons > r->rx.size)
            break;
        if (start != r->rx_prod)
            write_words(r->rx.data + r->rx_prod % r->rx.size, 0, 0, PLAT_DGRING_PAD);
        uint8_t *rec = r->rx.data + start % r->rx.size;
        write_words(rec, d.len, uint16_t(alen), PLAT_DGRING_DATA);
        if (alen > 0)
            std::memcpy(rec + PLAT_DGRING_REC_HDR, mtod(d.name, const uint8_t *), alen);
        if (d.len > 0)
            m_copydata(const_cast<struct mbuf *>(d.data), 0, int(d.len), rec + PLAT_DGRING_REC_HDR + alen);
        r->rx_prod = start + sz;
        r->rx_ringed++;
        stats.received++;
    }
    *behind = m != nullptr;
    __atomic_store_n(&r->rxh->prod, r->rx_prod, __ATOMIC_SEQ_CST);
    // A datagram the client took leaves the buffer when the stack hears of it: the client tells
    // after its reads while the ring holds any, so that what it took never keeps out a datagram
    // that a read by message would have made room for.
    if (r->rx_ringed > 0 && so_ring_ask_to_be_told(&r->rxh->want, &r->rxh->cons, r->rx_acked))
        (void)stk_work_schedule(&r->work, sync_work, r);
    return r->rx_prod != before;
}

// A fill, and the readers waiting on the ring told of it and of the socket's state.
void fill(so_dgring *r)
{
    if (!r->rx.live)
        return;
    bool behind = false;
    bool put = fill_some(r, &behind);
    if (r->rx.live)
        tell_readers(r, put, behind);
}

// Whether it filled the ring (and told the readers).
bool sync(so_dgring *r, bool refill)
{
    if (!r->rx.live || buffer_busy(r->so) || !claim_settled(r))
        return false;
    uint64_t cons = 0;
    if (!client_index(r, &cons) || !take_consumed(r, cons))
        return false;
    if (refill)
        fill(r);
    return refill;
}

void sync_work(void *arg)
{
    auto *r = static_cast<so_dgring *>(arg);
    if (r->so != nullptr)
        sync(r, true);
}

// ---- Records -----------------------------------------------------------------------------------

void unmap(area &a)
{
    so_ring_unmap(a);
    a.live = false;
}

void detach(so_dgring *r)
{
    tx_off(r);
    rx_off(r);
    unmap(r->tx);
    unmap(r->rx);
    r->so->so_dgring = nullptr;
    r->txh = nullptr;
    r->rxh = nullptr;
    records.drop(r);
}

int refuse(int error)
{
    stats.refused++;
    return error;
}

// The socket's record, made when the first of its rings comes.
so_dgring *record_for(struct socket *so, int scoid, int *error)
{
    if (so_dgring *r = so->so_dgring) {
        if (r->scoid != scoid)
            *error = EBUSY;
        return r->scoid == scoid ? r : nullptr;
    }
    so_dgring *r = records.take(so, scoid);
    if (r == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    so->so_dgring = r;
    return r;
}

}  // namespace

extern "C" {

int so_dgring_attach(struct socket *so, int scoid, int rx, uint64_t off, uint32_t len)
{
    if (!so_dgring_enabled || (!rx && !so_dgring_send_enabled) || !so_dgring_socket(so))
        return refuse(EOPNOTSUPP);
    so_dgring *have = so->so_dgring;
    if (have != nullptr && (have->scoid != scoid || (rx ? have->rx.map : have->tx.map) != nullptr))
        return refuse(EBUSY);
    so_ring_mapping mapping;
    int error = 0;
    void *hdr = nullptr;
    if (rx)
        hdr = so_ring_open(mapping, scoid, off, len, &plat_dgrxring_hdr::cons, &error);
    else
        hdr = so_ring_open(mapping, scoid, off, len, &plat_dgring_hdr::prod, &error);
    if (hdr == nullptr)
        return refuse(error);
    so_dgring *r = record_for(so, scoid, &error);
    if (r == nullptr) {
        so_ring_unmap(mapping);
        return refuse(error);
    }
    area &a = rx ? r->rx : r->tx;
    static_cast<so_ring_mapping &>(a) = mapping;
    a.live = true;
    if (rx) {
        r->rxh = static_cast<plat_dgrxring_hdr *>(hdr);
        __atomic_store_n(&r->rxh->prod, uint64_t(0), __ATOMIC_RELAXED);
        __atomic_store_n(&r->rxh->want, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&r->rxh->state, uint32_t(PLAT_DGRING_LIVE), __ATOMIC_RELEASE);
        fill(r);
    } else {
        r->txh = static_cast<plat_dgring_hdr *>(hdr);
        __atomic_store_n(&r->txh->cons, uint64_t(0), __ATOMIC_RELAXED);
        tx_publish(r);
        __atomic_store_n(&r->txh->state, uint32_t(PLAT_DGRING_LIVE), __ATOMIC_RELEASE);
    }
    stats.attached++;
    return 0;
}

void so_dgring_begin(struct socket *so)
{
    so_dgring *r = so != nullptr ? so->so_dgring : nullptr;
    if (r == nullptr)
        return;
    drain(r);
    sync(r, false);
}

void so_dgring_update(struct socket *so)
{
    so_dgring *r = so != nullptr ? so->so_dgring : nullptr;
    if (r == nullptr)
        return;
    drain(r);
    // The request may have changed what readers waiting on the ring go by (made the socket
    // non-blocking, set its receive timeout): they are told even where no fill ran.
    if (!sync(r, true) && r->rx.live)
        tell_readers(r, false, held_behind(r));
}

void so_dgring_fill(struct socket *so)
{
    so_dgring *r = so != nullptr ? so->so_dgring : nullptr;
    if (r == nullptr)
        return;
    if (r->txh != nullptr && r->tx.live)
        tx_publish(r);
    fill(r);
}

void so_dgring_option(struct socket *so)
{
    if (so != nullptr && so->so_dgring != nullptr)
        so->so_dgring->opt_gen++;
}

void so_dgring_claim(struct socket *so, int all)
{
    so_dgring *r = so != nullptr ? so->so_dgring : nullptr;
    if (r == nullptr || !r->rx.live || !claim_settled(r))
        return;
    for (int i = 0; i < kRingClaimTries; ++i) {
        uint64_t cons = 0;
        if (!client_index(r, &cons) || !take_consumed(r, cons))
            return;
        if (cons == r->rx_prod)
            return;
        // A read takes the buffer's first datagram, the ring's first: that one leaves the ring
        // and the rest stay for the client. A flush takes them all. Either way the client's copy
        // of a datagram claimed, if it is making one, does not count.
        struct mbuf *m = so->so_rcv.sb_mb;
        if (m == nullptr || r->rx_ringed == 0) {
            rx_violation(r, cons);
            return;
        }
        uint64_t sz = record_size(datagram_of(m));
        uint64_t to = all ? r->rx_prod : plat_dgring_place(cons, sz, r->rx.size) + sz;
        if (__atomic_compare_exchange_n(&r->rxh->cons, &cons, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            uint32_t n = all ? r->rx_ringed : 1;
            stats.claims += n;
            r->rx_ringed -= n;
            r->rx_acked = to;
            if (!all)
                r->rx_claimed = m;
            return;
        }
    }
    rx_violation(r, __atomic_load_n(&r->rxh->cons, __ATOMIC_RELAXED));
}

void so_dgring_wait(struct socket *so, int waiting)
{
    if (so != nullptr && so->so_dgring != nullptr)
        so_ring_count_wait(&so->so_dgring->waiting, waiting);
}

void so_dgring_pulse(int scoid)
{
    if (so_dgring *r = records.find(scoid)) {
        stats.pulses++;
        so_dgring_update(r->so);
    }
}

void so_dgring_close(struct socket *so, int scoid)
{
    so_dgring *r = so != nullptr ? so->so_dgring : nullptr;
    if (r == nullptr || r->scoid != scoid)
        return;
    // The datagrams the client wrote go out before the close (unless an error waits for the
    // socket's next call: the socket may live on in another process); those it took are not
    // unread.
    drain(r);
    sync(r, false);
    detach(r);
}

void so_dgring_free(struct socket *so)
{
    if (so != nullptr && so->so_dgring != nullptr)
        detach(so->so_dgring);
}

void so_dgring_stats_get(struct so_dgring_stats *out)
{
    *out = stats;
}

SYSCTL_SETUP(sysctl_dgring_setup);

void sysctl_dgring_setup(struct sysctllog **log)
{
    const so_ring_counter counters[] = {
        {"attached", &stats.attached},
        {"refused", &stats.refused},
        {"sent", &stats.sent},
        {"sent_bytes", &stats.sent_bytes},
        {"send_errors", &stats.send_errors},
        {"received", &stats.received},
        {"taken", &stats.taken},
        {"claims", &stats.claims},
        {"pulses", &stats.pulses},
        {"violations", &stats.violations},
        {"wakes", &stats.wakes},
    };
    const so_ring_switch switches[] = {
        {"send", "Offer send rings too (a send's errors then come after the call)", &so_dgring_send_enabled},
        {"wait", "Blocking readers wait on their datagram receive ring", &so_dgring_wait_enabled},
    };
    so_ring_sysctl(log, "dgring", "Rings of UDP sockets", "Offer datagram rings to clients' UDP sockets",
                   &so_dgring_enabled, counters, sizeof counters / sizeof counters[0], switches,
                   sizeof switches / sizeof switches[0]);
}

}  // extern "C"
