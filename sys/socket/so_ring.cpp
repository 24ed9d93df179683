// Send rings of TCP sockets: the client's bytes come out of its shared region into the send
// buffer here, as mbuf clusters handed to the protocol the way a write's would be.
//
// What the stack believes of a ring is its own: the bytes it took (cons) and the largest limit
// it published. The client's prod is read once per drain and checked against both; the data
// is copied out and never read twice, so a client that scribbles on its ring meanwhile changes
// only the bytes its own socket sends.
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_ring_area.h"
#include "sys/socket/so_rxring.h"

#include <cerrno>
#include <cstring>

#include <new>
#include <signal.h>

#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "plat/ring.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/kern/stk_work.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

// The ring a socket has, kept beside the socket (the socket record is the protocol's layout).
struct so_ring {
    struct socket *so = nullptr;
    int scoid = -1;
    so_ring_mapping area;
    plat_ring_hdr *hdr = nullptr;
    uint64_t cons = 0;       // bytes taken
    uint64_t limit_max = 0;  // the largest limit published
    uint32_t flags = 0;      // the flags published
    bool live = false;
    bool warned = false;
    bool sending = false;  // the ring's bytes are on their way into the protocol
    // Lives as long as the record, which is never freed (a callback may be on its way).
    struct stk_work work = {};
    so_ring *next_free = nullptr;
};

int so_ring_enabled = 1;

namespace {

constexpr uint64_t kChainMax = 64 * 1024;  // bytes handed to the protocol in one chain
constexpr uint64_t kChunkMin = 256;        // the smallest piece tried when a chain finds no room

// Counted in the stack context only; read through zyx.sendring.
so_ring_stats stats;

// Stack context only: the rings by server connection, and records no socket holds.
so_ring_records<so_ring> records;

void count(uint64_t &c, uint64_t n = 1)
{
    c += n;
}

so_ring *ring_of(struct socket *so)
{
    return so != nullptr ? so->so_ring : nullptr;
}

bool can_send(const struct socket *so);

// What the client's writers may put now, from the prod it shows (only to decide on a wake-up:
// a client that lies about it only wakes itself too often or too late).
uint64_t client_room(const so_ring *r, uint64_t limit)
{
    uint64_t prod = __atomic_load_n(&r->hdr->prod, __ATOMIC_ACQUIRE);
    if (prod < r->cons || prod - r->cons > r->area.size || limit <= prod)
        return 0;
    uint64_t room = limit - prod;
    return room < r->area.size - (prod - r->cons) ? room : r->area.size - (prod - r->cons);
}

// After a publication: the bump tells a writer about to sleep to look again; one asleep is
// woken when the terms changed or the room is worth a write (half of what the ring and the
// send buffer can give at most, as a kernel wakes a writer once a good part of its buffer
// is free, so that it does not wake for every acknowledgement).
void tell_writers(so_ring *r, bool changed, uint64_t limit)
{
    __atomic_fetch_add(&r->hdr->room, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&r->hdr->sleeping, __ATOMIC_SEQ_CST) == 0)
        return;
    uint64_t most = r->area.size < uint64_t(r->so->so_snd.sb_hiwat) ? r->area.size : uint64_t(r->so->so_snd.sb_hiwat);
    uint64_t want = most / 2 > uint64_t(r->so->so_snd.sb_lowat) ? most / 2 : uint64_t(r->so->so_snd.sb_lowat);
    uint64_t room = client_room(r, limit);
    if (changed || (room > 0 && room >= want)) {
        count(stats.wakes);
        plat_ring_wake(r->hdr);
    }
}

// The bytes the client may have written by now without overrunning the send buffer, and
// whether its writers may wait on the ring for more. A socket not connected (yet) gives no
// room and no waiting: its writes go by message and fail or wait there; so do the writes of
// a non-blocking socket once the room is used up.
void publish_limit(so_ring *r)
{
    struct socket *so = r->so;
    bool connected = (so->so_state & SS_ISCONNECTED) != 0;
    long space = connected ? sbspace(&so->so_snd) : 0;
    uint64_t limit = r->cons + (space > 0 ? uint64_t(space) : 0);
    if (limit > r->limit_max)
        r->limit_max = limit;
    uint32_t flags = connected && (so->so_state & SS_NBIO) == 0 && can_send(so) ? PLAT_RING_WAIT : 0;
    __atomic_store_n(&r->hdr->timeo_ns, so_ring_timeout_ns(so->so_snd.sb_timeo), __ATOMIC_RELAXED);
    __atomic_store_n(&r->hdr->flags, flags, __ATOMIC_RELEASE);
    __atomic_store_n(&r->hdr->limit, limit, __ATOMIC_RELEASE);
    bool changed = flags != r->flags;
    r->flags = flags;
    tell_writers(r, changed, limit);
}

// The client goes by messages from now on: those see the socket's error or its end.
void turn_off(so_ring *r)
{
    if (!r->live)
        return;
    r->live = false;
    __atomic_store_n(&r->hdr->state, uint32_t(PLAT_RING_OFF), __ATOMIC_RELEASE);
    tell_writers(r, true, 0);
}

bool can_send(const struct socket *so)
{
    return (so->so_state & SS_CANTSENDMORE) == 0 && so->so_error == 0;
}

// A client index outside what was allowed: the ring ends, the socket goes on by messages.
void violation(so_ring *r, uint64_t prod)
{
    count(stats.violations);
    if (!r->warned)
        log(LOG_WARNING, "send ring of connection %d: index %llu outside %llu..%llu, ring ended", r->scoid,
            static_cast<unsigned long long>(prod), static_cast<unsigned long long>(r->cons),
            static_cast<unsigned long long>(r->limit_max));
    r->warned = true;
    turn_off(r);
}

// The n bytes of the ring from cons on, copied into a packet chain of clusters.
struct mbuf *chain_of(const so_ring *r, uint64_t n)
{
    struct mbuf *top = nullptr, **mp = &top;
    uint64_t at = r->cons, left = n;
    while (left > 0) {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, top == nullptr ? M_PKTHDR : 0);
        if (m == nullptr) {
            m_freem(top);
            return nullptr;
        }
        uint64_t len = left < uint64_t(mclbytes) ? left : uint64_t(mclbytes);
        uint64_t off = at % r->area.size;
        uint64_t first = len < r->area.size - off ? len : r->area.size - off;
        std::memcpy(mtod(m, char *), r->area.data + off, size_t(first));
        if (first < len)
            std::memcpy(mtod(m, char *) + first, r->area.data, size_t(len - first));
        m->m_len = int32_t(len);
        *mp = m;
        mp = &m->m_next;
        at += len;
        left -= len;
    }
    top->m_pkthdr.len = int32_t(n);
    top->m_pkthdr.rcvif = nullptr;
    return top;
}

// Hands n bytes from cons on to the protocol. A protocol that must add data of its own (a local
// socket's credentials the receiver asked for) may find no room for n bytes and that: smaller
// pieces are tried then, since no room may ever come back for a buffer nothing went into. *n
// becomes what went.
int send_chunk(so_ring *r, uint64_t *n)
{
    for (;;) {
        struct mbuf *top = chain_of(r, *n);
        if (top == nullptr)
            return ENOBUFS;
        r->sending = true;
        int error = sosend(r->so, nullptr, nullptr, top, nullptr, MSG_DONTWAIT, nullptr);
        r->sending = false;
        if ((error != EWOULDBLOCK && error != ENOBUFS) || *n <= kChunkMin)
            return error;
        *n /= 2;
    }
}

// Moves what the ring holds into the send buffer, as far as it has room.
void drain(so_ring *r)
{
    struct socket *so = r->so;
    while (r->live) {
        if (!can_send(so)) {
            uint64_t prod = __atomic_load_n(&r->hdr->prod, __ATOMIC_ACQUIRE);
            if (prod > r->cons && prod - r->cons <= r->area.size)
                count(stats.discarded, prod - r->cons);
            turn_off(r);
            return;
        }
        uint64_t prod = __atomic_load_n(&r->hdr->prod, __ATOMIC_SEQ_CST);
        if (prod < r->cons || prod - r->cons > r->area.size || prod > r->limit_max) {
            violation(r, prod);
            return;
        }
        if (prod == r->cons) {
            // Empty: the client rings for its next bytes once kick is clear; bytes written
            // before the clear are seen by the look after it.
            __atomic_store_n(&r->hdr->kick, 0u, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&r->hdr->prod, __ATOMIC_SEQ_CST) == r->cons) {
                publish_limit(r);
                return;
            }
            continue;
        }
        long space = sbspace(&so->so_snd);
        if (space <= 0 || (so->so_state & SS_ISCONNECTED) == 0) {
            publish_limit(r);
            return;  // kick stays set: room that comes drains the rest
        }
        uint64_t n = prod - r->cons;
        if (n > uint64_t(space))
            n = uint64_t(space);
        if (n > kChainMax)
            n = kChainMax;
        int error = send_chunk(r, &n);
        if (error == EWOULDBLOCK || error == ENOBUFS) {
            count(stats.nobufs);
            publish_limit(r);
            return;
        }
        if (error != 0) {
            count(stats.discarded, prod - r->cons);
            turn_off(r);
            return;
        }
        r->cons += n;
        __atomic_store_n(&r->hdr->cons, r->cons, __ATOMIC_RELEASE);
        publish_limit(r);
        count(stats.bytes, n);
        count(stats.drains);
    }
}

void drain_work(void *arg)
{
    auto *r = static_cast<so_ring *>(arg);
    if (r->so != nullptr)
        drain(r);
}

void detach(so_ring *r)
{
    struct socket *so = r->so;
    turn_off(r);
    so_ring_unmap(r->area);
    so->so_ring = nullptr;
    r->hdr = nullptr;
    records.drop(r);
}

int refuse(int error)
{
    count(stats.refused);
    return error;
}

}  // namespace

extern "C" {

int so_ring_attach(struct socket *so, int scoid, uint64_t off, uint32_t len)
{
    if (!so_ring_enabled || !so_ring_socket(so))
        return refuse(EOPNOTSUPP);
    if (so->so_ring != nullptr)
        return refuse(EBUSY);
    so_ring_mapping area;
    int error = 0;
    auto *hdr = so_ring_open(area, scoid, off, len, &plat_ring_hdr::prod, &error);
    if (hdr == nullptr)
        return refuse(error);
    auto *r = records.take(so, scoid);
    if (r == nullptr) {
        so_ring_unmap(area);
        return refuse(ENOMEM);
    }
    r->area = area;
    r->hdr = hdr;
    r->live = can_send(so);
    so->so_ring = r;
    __atomic_store_n(&hdr->cons, uint64_t(0), __ATOMIC_RELAXED);
    publish_limit(r);
    __atomic_store_n(&hdr->state, uint32_t(r->live ? PLAT_RING_LIVE : PLAT_RING_OFF), __ATOMIC_RELEASE);
    count(stats.attached);
    return 0;
}

void so_ring_take(struct socket *so)
{
    if (so_ring *r = ring_of(so))
        drain(r);
}

void so_ring_space(struct socket *so)
{
    so_ring *r = ring_of(so);
    if (r == nullptr || !r->live)
        return;
    if (!can_send(so)) {
        // Whatever the client writes now would be lost unseen: its next write learns why.
        drain(r);
        return;
    }
    if (__atomic_load_n(&r->hdr->prod, __ATOMIC_ACQUIRE) != r->cons)
        (void)stk_work_schedule(&r->work, drain_work, r);
    else
        publish_limit(r);
}

void so_ring_close(struct socket *so, int scoid)
{
    so_ring *r = ring_of(so);
    if (r == nullptr || r->scoid != scoid)
        return;
    drain(r);
    detach(r);
}

void so_ring_free(struct socket *so)
{
    if (so_ring *r = ring_of(so))
        detach(r);
}

int so_ring_sender(const struct socket *so)
{
    const so_ring *r = so != nullptr ? so->so_ring : nullptr;
    return r != nullptr && r->sending ? r->scoid : -1;
}

int so_ring_pulse(resmgr_context_t *, int, union sigval value, void *)
{
    int scoid = value.sival_int;
    count(stats.pulses);
    if (so_ring *r = records.find(scoid))
        drain(r);
    // The same pulse says the client took bytes from its receive ring.
    so_rxring_pulse(scoid);
    so_dgring_pulse(scoid);
    return 0;
}

void so_ring_stats_get(struct so_ring_stats *out)
{
    *out = stats;
}

SYSCTL_SETUP(sysctl_sendring_setup);

void sysctl_sendring_setup(struct sysctllog **log)
{
    const so_ring_counter counters[] = {
        {"attached", &stats.attached},   {"refused", &stats.refused}, {"bytes", &stats.bytes},
        {"drains", &stats.drains},       {"pulses", &stats.pulses},   {"violations", &stats.violations},
        {"discarded", &stats.discarded}, {"nobufs", &stats.nobufs},   {"wakes", &stats.wakes},
    };
    so_ring_sysctl(log, "sendring", "Send rings of TCP sockets", "Offer send rings to clients' TCP sockets",
                   &so_ring_enabled, counters, sizeof counters / sizeof counters[0]);
}

}  // extern "C"
