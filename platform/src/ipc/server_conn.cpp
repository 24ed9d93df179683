// Server connections: the table behind scoids and receive ids, taking requests out of a
// client's slots, copies to and from its region, and the end of a connection.
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core.h"
#include "share.h"
#include "sys.h"

namespace plat::ipc {
namespace {

std::mutex g_table_mtx;
std::atomic<ServerConn *> g_conns[kMaxConns];
uint64_t g_used[kMaxConns / 64];  // bit set: entry in use (under g_table_mtx)

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The per-slot arrays of an entry in use: mapped pages of their own, so that they go back to
// the system as soon as the entry is free again.
bool arrays_map(ServerConn *c)
{
    void *p = mmap(nullptr, sizeof(ConnArrays), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    c->arrays = new (p) ConnArrays;
    c->slots = c->arrays->slots;
    c->pending_fds = c->arrays->pending;
    return true;
}

void arrays_unmap(ServerConn *c)
{
    if (!c->arrays)
        return;
    c->arrays->~ConnArrays();
    munmap(c->arrays, sizeof(ConnArrays));
    c->arrays = nullptr;
    c->slots = nullptr;
    c->pending_fds = nullptr;
}

}  // namespace

ServerConn *conn_alloc()
{
    std::lock_guard<std::mutex> g(g_table_mtx);
    for (unsigned w = 0; w < kMaxConns / 64; ++w) {
        if (g_used[w] == ~uint64_t(0))
            continue;
        unsigned bit = unsigned(__builtin_ctzll(~g_used[w]));
        unsigned index = w * 64 + bit;
        ServerConn *c = g_conns[index].load(std::memory_order_acquire);
        if (!c) {
            c = new (std::nothrow) ServerConn;
            if (!c)
                return nullptr;
            c->index = index;
            g_conns[index].store(c, std::memory_order_release);
        }
        if (!arrays_map(c))
            return nullptr;
        g_used[w] |= uint64_t(1) << bit;
        return c;
    }
    return nullptr;
}

void conn_release_entry(ServerConn *c)
{
    c->state = ConnState::Free;
    c->kind = ConnKind::None;
    c->ch = nullptr;
    c->zombie_of = nullptr;
    c->link = 0;
    c->cookie = nullptr;
    c->lposted_head = c->lposted_tail = nullptr;
    c->client_gone = false;
    c->ring_queued.store(false, std::memory_order_relaxed);
    c->orphan = Orphan::None;
    c->orphan_misses = 0;
    c->orphan_next = 0;
    c->due_ns.store(0, std::memory_order_relaxed);
    arrays_unmap(c);
    c->hot_mask.store(0, std::memory_order_relaxed);
    ++c->incarnation;
    std::lock_guard<std::mutex> g(g_table_mtx);
    g_used[c->index / 64] &= ~(uint64_t(1) << (c->index % 64));
}

ServerConn *conn_at(uint32_t index)
{
    if (index >= kMaxConns)
        return nullptr;
    return g_conns[index].load(std::memory_order_acquire);
}

void close_fds(const int *fds, int n)
{
    for (int i = 0; i < n; ++i)
        close(fds[i]);
}

void parked_release(ServerConn *c, PendingFds &p, bool close_them)
{
    if (!p.present)
        return;
    if (close_them)
        close_fds(p.fds, p.n);
    share_put_parked(c->uid, p.n);
    c->parked = uint16_t(c->parked > p.n ? c->parked - p.n : 0);
    p.present = false;
}

void conn_put_shares(ServerConn *c)
{
    if (c->has_share)
        share_put_conn(c->uid, c->pid);
    if (c->in_setup)
        share_put_setup(c->uid);
    if (c->parked)
        share_put_parked(c->uid, c->parked);
    c->has_share = c->in_setup = false;
    c->parked = 0;
}

int held_lookup(int rcvid, Held *h)
{
    if (rcvid <= 0)
        return -ESRCH;
    ServerConn *c = conn_at(rcvid_index(rcvid));
    if (!c)
        return -ESRCH;
    std::unique_lock<std::mutex> lk(c->m);
    if (c->state != ConnState::Live)
        return -ESRCH;
    uint32_t seq = rcvid_seq(rcvid);
    unsigned n = c->kind == ConnKind::Remote ? c->nslots : wire::kMaxSlots;
    for (unsigned i = 0; i < n; ++i) {
        if (c->slots[i].taken && c->slots[i].seq == seq) {
            h->c = c;
            h->s = &c->slots[i];
            h->slot = i;
            h->lk = std::move(lk);
            return 0;
        }
    }
    return -ESRCH;
}

void fill_info(const ServerConn *c, const HeldSlot &s, int chid, _msg_info *info)
{
    if (!info)
        return;
    memset(info, 0, sizeof *info);
    info->pid = c->pid;
    info->tid = s.tid;
    info->chid = chid;
    info->scoid = c->scoid();
    info->coid = c->client_coid;
    info->priority = s.priority;
    info->flags = s.unblock_req ? MI_UNBLOCK_REQ : s.unblock_restart ? MI_UNBLOCK_RESTART : 0;
    info->srcmsglen = s.send_len;
    info->dstmsglen = s.reply_len;
}

// ---- Region copies ---------------------------------------------------------------------------

namespace {

// Is [off, off+len) inside the region? The region only grows (it is sealed against
// shrinking), so a range past the size known is checked against its size now.
bool range_ok(ServerConn *c, uint64_t off, uint64_t len)
{
    if (len > kMsgMax || off > UINT64_MAX - len)
        return false;
    if (off + len <= c->region_size)
        return true;
    struct stat st;
    if (fstat(c->memfd, &st) != 0 || st.st_size < 0)
        return false;
    if (uint64_t(st.st_size) > c->region_size)
        c->region_size = uint64_t(st.st_size);
    return off + len <= c->region_size;
}

// Ranges beyond the mapped window go through the region's descriptor, at most this many
// parts per call.
constexpr int kWindowParts = 64;

// The part of a vector from byte `from` on, at most `len` bytes and kWindowParts pieces, as a
// host vector in v; *want is how many bytes it covers. Returns the number of pieces.
int iov_window(const iov_t *iov, int parts, size_t from, size_t len, struct iovec (&v)[kWindowParts], size_t *want)
{
    int i = 0;
    while (i < parts && from >= iov[i].iov_len) {
        from -= iov[i].iov_len;
        ++i;
    }
    int nv = 0;
    *want = 0;
    for (; i < parts && nv < kWindowParts && *want < len; ++i, from = 0) {
        size_t piece = iov[i].iov_len - from;
        if (piece > len - *want)
            piece = len - *want;
        if (!piece)
            continue;
        v[nv].iov_base = static_cast<uint8_t *>(iov[i].iov_base) + from;
        v[nv].iov_len = piece;
        *want += piece;
        ++nv;
    }
    return nv;
}

}  // namespace

ssize_t region_read(ServerConn *c, uint64_t off, uint64_t len, const iov_t *iov, int parts, size_t skip)
{
    size_t done = 0;
    if (off < c->map_len) {
        uint64_t in_map = c->map_len - off;
        size_t n = size_t(len < in_map ? len : in_map);
        done = iov_scatter(iov, parts, skip, c->map + off, n);
        if (done < n)
            return ssize_t(done);  // the vector is full
    }
    while (done < len) {
        // The rest lies beyond the mapped window: read it from the region's descriptor
        // straight into the vector, in pieces of at most 64 parts.
        struct iovec v[kWindowParts];
        size_t want = 0;
        int nv = iov_window(iov, parts, skip + done, len - done, v, &want);
        if (want == 0)
            break;
        ssize_t r = preadv(c->memfd, v, nv, off_t(off + done));
        if (r <= 0) {
            conn_violation(c, "region read");
            return -EFAULT;
        }
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t region_write(ServerConn *c, uint64_t off, const iov_t *iov, int parts, size_t len)
{
    size_t done = 0;
    if (off < c->map_len) {
        uint64_t in_map = c->map_len - off;
        size_t n = size_t(len < in_map ? len : in_map);
        done = iov_gather_shared(iov, parts, c->map + off, n);
        if (done < n)
            return ssize_t(done);
    }
    while (done < len) {
        struct iovec v[kWindowParts];
        size_t want = 0;
        int nv = iov_window(iov, parts, done, len - done, v, &want);
        if (want == 0)
            break;
        ssize_t r = pwritev(c->memfd, v, nv, off_t(off + done));
        if (r <= 0) {
            conn_violation(c, "region write");
            return -EFAULT;
        }
        done += size_t(r);
    }
    return ssize_t(done);
}

// ---- Taking requests -----------------------------------------------------------------------

namespace {

// Takes the posted request in slot i of a client in another process. 0 when there is none.
int take_remote(ServerConn *c, unsigned i, const iov_t *iov, int parts, _msg_info *info)
{
    HeldSlot &h = c->slots[i];
    if (h.taken)
        return 0;
    wire::Slot *s = c->slot_at(i);
    uint32_t expect = wire::kPosted;
    if (s->state.load(std::memory_order_seq_cst) != wire::kPosted ||
        !s->state.compare_exchange_strong(expect, wire::kTaken, std::memory_order_acq_rel))
        return 0;
    // The client may change its slot at any time: copy what describes the request once,
    // and check that copy.
    volatile wire::Slot *vs = s;
    uint32_t tag = vs->tag;
    bool tiny = vs->flags & wire::kTiny;
    uint64_t send_len = vs->send_len, reply_len = vs->reply_len;
    uint64_t send_off = 0, reply_off = 0;
    uint32_t prio = vs->priority;
    uint16_t fds_in = vs->fds_in;
    if (c->ch)
        c->ch->last_client_cpu.store(vs->cpu, std::memory_order_relaxed);
    int32_t tid = c->tid;
    uint8_t tiny_send[wire::kTinyBytes];
    bool ok = fds_in <= wire::kMaxFds;
    if (tiny) {
        // All of it in the control line: the send data is copied out now, the reply goes there.
        ok = ok && send_len <= wire::kTinyBytes && reply_len <= wire::kTinyBytes;
        if (ok)
            memcpy(tiny_send, const_cast<const uint8_t *>(vs->tiny), sizeof tiny_send);
    } else {
        send_off = vs->send_off;
        reply_off = vs->reply_off;
        tid = vs->tid;
        ok = ok && range_ok(c, send_off, send_len) && range_ok(c, reply_off, reply_len);
    }
    if (!ok) {
        conn_violation(c, "request outside the region");
        return 0;
    }
    // Its descriptors came in a frame before it was posted: read the socket now if this
    // request was seen first.
    PendingFds &pf = c->pending_fds[i];
    if (fds_in && !(pf.present && pf.tag == tag && pf.n == fds_in) && !conn_frames(c, false))
        return 0;
    if (fds_in && !(pf.present && pf.tag == tag && pf.n == fds_in)) {
        conn_violation(c, "descriptors missing");
        return 0;
    }
    h.reset();
    if (pf.present && !fds_in)
        parked_release(c, pf, true);  // left by a request that was withdrawn
    if (fds_in) {
        h.nfds = fds_in;
        memcpy(h.fds, pf.fds, sizeof(int) * fds_in);
        parked_release(c, pf, false);
    }
    h.tag = tag;
    h.send_off = send_off;
    h.send_len = send_len;
    h.reply_off = reply_off;
    h.reply_len = reply_len;
    h.tid = tid;
    h.priority = int16_t(prio < 1 ? 1 : prio > unsigned(kClientPriorityMax) ? kClientPriorityMax : prio);
    h.taken = true;
    h.seq = c->take_seq();
    h.tiny = tiny;
    size_t room = 0;
    ssize_t total = iov_total(iov, parts);
    if (total > 0)
        room = size_t(total);
    size_t n = send_len < room ? size_t(send_len) : room;
    ssize_t got;
    if (tiny) {
        memcpy(h.tiny_send, tiny_send, sizeof tiny_send);
        got = ssize_t(iov_scatter(iov, parts, 0, h.tiny_send, n));
    } else {
        got = n ? region_read(c, send_off, n, iov, parts, 0) : 0;
    }
    if (got < 0)
        return 0;
    fill_info(c, h, c->ch ? c->ch->chid : 0, info);
    if (info)
        info->msglen = size_t(got);
    return make_rcvid(c->index, h.seq);
}

int take_local(ServerConn *c, const iov_t *iov, int parts, _msg_info *info)
{
    LocalReq *r = c->lposted_head;
    if (!r)
        return 0;
    unsigned i = 0;
    while (i < wire::kMaxSlots && c->slots[i].taken)
        ++i;
    if (i == wire::kMaxSlots)
        return 0;  // as many held as can be: the rest wait for a reply
    c->lposted_head = r->next;
    if (!c->lposted_head)
        c->lposted_tail = nullptr;
    r->next = nullptr;
    r->state.store(wire::kTaken, std::memory_order_release);
    HeldSlot &h = c->slots[i];
    h.reset();
    h.taken = true;
    h.seq = c->take_seq();
    h.send_len = r->slen;
    h.reply_len = r->rlen;
    h.priority = r->priority;
    h.tid = r->tid;
    h.lreq = r;
    h.nfds = uint16_t(r->nfds);
    size_t got = iov_copy(iov, parts, 0, r->siov, r->sparts, 0, r->slen);
    fill_info(c, h, c->ch ? c->ch->chid : 0, info);
    if (info)
        info->msglen = got;
    return make_rcvid(c->index, h.seq);
}

bool remote_has_posted(ServerConn *c)
{
    for (unsigned i = 0; i < c->nslots; ++i)
        if (!c->slots[i].taken && c->slot_at(i)->state.load(std::memory_order_relaxed) == wire::kPosted)
            return true;
    return false;
}

}  // namespace

int conn_take(ServerConn *c, const iov_t *iov, int parts, _msg_info *info, bool *more)
{
    std::lock_guard<std::mutex> g(c->m);
    *more = false;
    if (c->state != ConnState::Live)
        return 0;
    int r = 0;
    if (c->kind == ConnKind::Local) {
        r = take_local(c, iov, parts, info);
        *more = c->lposted_head != nullptr && r > 0;
    } else {
        for (unsigned i = 0; i < c->nslots && !r; ++i) {
            r = take_remote(c, i, iov, parts, info);
            if (c->state != ConnState::Live)
                return 0;
            if (r > 0) {
                if (!(c->hot_mask.load(std::memory_order_relaxed) & (uint64_t(1) << i)))
                    hot_add(c->ch, c, i);
                *more = remote_has_posted(c);
            }
        }
    }
    // More work behind this request: the connection stays on the channel's list, for the
    // next receiver.
    if (*more)
        channel_mark_ready(c->ch, c);
    return r;
}

int conn_take_slot(ServerConn *c, unsigned slot, const iov_t *iov, int parts, _msg_info *info)
{
    std::lock_guard<std::mutex> g(c->m);
    if (c->state != ConnState::Live || c->kind != ConnKind::Remote || slot >= c->nslots)
        return 0;
    return take_remote(c, slot, iov, parts, info);
}

// ---- The end of a connection -------------------------------------------------------------

void conn_violation(ServerConn *c, const char *)
{
    if (c->state != ConnState::Live && c->state != ConnState::Handshake)
        return;
    stats().violations.fetch_add(1, std::memory_order_relaxed);
    bool was_live = c->state == ConnState::Live;
    c->state = was_live ? ConnState::Dying : ConnState::Handshake;
    // Both directions shut: the client notices at once, and the pump sees the hang-up on its
    // side of the socket and tears the connection down.
    if (c->sock >= 0)
        shutdown(c->sock, SHUT_RDWR);
}

void conn_teardown(ServerConn *c, bool announce, int local_err)
{
    Channel *ch = c->ch;
    bool was_connected = c->state == ConnState::Live || c->state == ConnState::Dying;
    // Held requests: the client will not see their replies. A channel that asked for unblock
    // pulses hears of each, so that whatever serves them lets go.
    for (unsigned i = 0; i < wire::kMaxSlots; ++i)
        parked_release(c, c->pending_fds[i], true);
    if (ch && was_connected) {
        for (unsigned i = 0; i < wire::kMaxSlots; ++i) {
            HeldSlot &s = c->slots[i];
            if (!s.taken)
                continue;
            if (!s.lreq)
                close_fds(s.fds, s.nfds);
            if (announce && (ch->flags & CHF_UNBLOCK))
                channel_push_pulse(ch, s.priority, PULSE_CODE_UNBLOCK,
                                   reinterpret_cast<void *>(intptr_t(make_rcvid(c->index, s.seq))),
                                   c->scoid());
            if (s.lreq) {
                s.lreq->err = local_err;
                s.lreq->state.store(wire::kReplied, std::memory_order_release);
                futex_wake(&s.lreq->state, 1, false);
            }
            s.reset();
        }
    }
    if (c->kind == ConnKind::Local)
        local_fail_all(c, local_err);
    if (ch) {
        hot_drop_conn(ch, c);
        channel_remove_conn(ch, c);
        if (c->state == ConnState::Handshake) {
            std::lock_guard<std::mutex> g(ch->mtx);
            --ch->handshakes;
        }
    }
    if (c->sock >= 0 && ch && ch->epfd >= 0)
        epoll_ctl(ch->epfd, EPOLL_CTL_DEL, c->sock, nullptr);
    if (c->map)
        munmap(c->map, c->map_len);
    c->map = nullptr;
    c->map_len = 0;
    if (c->pidfd >= 0 && ch && ch->epfd >= 0)
        epoll_ctl(ch->epfd, EPOLL_CTL_DEL, c->pidfd, nullptr);
    close_fd(c->sock);
    close_fd(c->memfd);
    close_fd(c->pidfd);
    conn_put_shares(c);
    c->due_ns.store(0, std::memory_order_relaxed);
    if (was_connected && c->kind == ConnKind::Remote)
        stats().disconnects.fetch_add(1, std::memory_order_relaxed);
    if (announce && was_connected && ch && (ch->flags & CHF_DISCONNECT)) {
        // The scoid stays reserved until the server releases it (plat_scoid_release), or
        // until the channel ends and takes the pulse with it. A pulse that could not be
        // queued (the channel is ending) leaves nothing to release.
        std::lock_guard<std::mutex> g(ch->mtx);
        if (channel_push_pulse_locked(ch, kDefaultPriority, PULSE_CODE_DISCONNECT,
                                      reinterpret_cast<void *>(intptr_t(c->scoid())), c->scoid())) {
            c->state = ConnState::Zombie;
            ++c->incarnation;
            c->ch = nullptr;
            c->zombie_of = ch;
            ch->zombies.emplace_back(c, c->incarnation);
            return;
        }
    }
    conn_release_entry(c);
}

void conn_due(ServerConn *c, int64_t when)
{
    int64_t d = c->due_ns.load(std::memory_order_relaxed);
    if (d != 0 && d <= when)
        return;
    c->due_ns.store(when, std::memory_order_relaxed);
    if (c->ch) {
        std::lock_guard<std::mutex> g(c->ch->mtx);
        channel_due_locked(c->ch, when);
    }
}

namespace {

bool transport_hung_up(int sock)
{
    pollfd p{sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Is the request of slot i posted with the tag its parked descriptors came for?
bool parked_request_posted(ServerConn *c, unsigned i)
{
    if (!c->map || i >= c->nslots)
        return false;
    wire::Slot *s = c->slot_at(i);
    return s->state.load(std::memory_order_acquire) == wire::kPosted && s->tag == c->pending_fds[i].tag;
}

}  // namespace

void conn_client_gone(ServerConn *c, uint32_t incarnation)
{
    std::lock_guard<std::mutex> g(c->m);
    if (c->incarnation != incarnation || c->kind != ConnKind::Remote)
        return;
    // The process watched went: the client, or a holder of its transport found since.
    if (c->pidfd >= 0 && c->ch && c->ch->epfd >= 0)
        epoll_ctl(c->ch->epfd, EPOLL_CTL_DEL, c->pidfd, nullptr);
    close_fd(c->pidfd);
    c->client_gone = true;
    if (c->state == ConnState::Handshake) {
        conn_teardown(c, false);
        return;
    }
    if (c->state != ConnState::Live && c->state != ConnState::Dying)
        return;
    if (transport_hung_up(c->sock)) {
        conn_teardown(c, true);
        return;
    }
    // Its transport lives on: a child of the client, or the receiver of the descriptor, may
    // still take the connection over; or nothing but this process's own buffers holds it.
    if (c->state == ConnState::Live && c->orphan != Orphan::Asked && c->orphan != Orphan::End)
        orphan_ask(c);
}

bool conn_check_times(ServerConn *c, int64_t now)
{
    if (c->state == ConnState::Handshake) {
        if (now >= c->due_ns.load(std::memory_order_relaxed)) {
            stats().expired.fetch_add(1, std::memory_order_relaxed);
            conn_teardown(c, false);
            return false;
        }
        return true;
    }
    if (c->state != ConnState::Live)
        return true;
    if ((c->orphan == Orphan::Held || c->orphan == Orphan::Wait) && now >= c->orphan_next)
        orphan_ask(c);
    if (c->orphan == Orphan::End) {
        stats().orphans.fetch_add(1, std::memory_order_relaxed);
        conn_teardown(c, true);
        return false;
    }
    int64_t next = c->orphan == Orphan::Held || c->orphan == Orphan::Wait ? c->orphan_next : 0;
    for (unsigned i = 0; i < c->nslots; ++i) {
        PendingFds &p = c->pending_fds[i];
        if (!p.present)
            continue;
        int64_t end = p.since + kParkNs;
        if (now >= end && !parked_request_posted(c, i)) {
            stats().expired.fetch_add(1, std::memory_order_relaxed);
            parked_release(c, p, true);
            conn_violation(c, "descriptors parked too long");
            return false;
        }
        if (now >= end)
            end = now + kParkNs;  // posted: the server takes it when it can
        if (next == 0 || end < next)
            next = end;
    }
    c->due_ns.store(next, std::memory_order_relaxed);
    return true;
}

void conn_hangup(ServerConn *c, uint32_t incarnation)
{
    std::lock_guard<std::mutex> g(c->m);
    if (c->incarnation != incarnation || c->state == ConnState::Free || c->state == ConnState::Zombie)
        return;
    conn_teardown(c, true);
}

}  // namespace plat::ipc
