// Connection ids: the tables behind them (side-channel ids and descriptor numbers), and
// in-process connections to this process's own channels with the requests sent on them.
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core.h"
#include "signal_hold.h"
#include "sys.h"

namespace plat::ipc {
namespace {

// Side-channel ids index one flat table and hold SIDE_CHANNEL | n with n below 4096. Ids that are
// descriptor numbers use a two-level table, so that a chunk of 1024 entries takes memory only once
// a number in its range is published.
constexpr unsigned kMaxSide = 4096;
constexpr unsigned kFdChunk = 1024;
constexpr unsigned kFdChunks = 1024;  // descriptors up to 2^20

// Readers take no lock: they load a slot, then prove the object with its reference count.
// coid_unref locks this mutex itself, so no one may drop a reference while holding it.
std::mutex g_coid_mtx;  // publishing, and the pools
std::atomic<CoidObj *> g_side[kMaxSide];
// Kept apart from g_side because a detach empties the slot first and gives the number back last;
// until then the number can't be handed out again.
bool g_side_used[kMaxSide];
std::atomic<std::atomic<CoidObj *> *> g_fd[kFdChunks];
// Pools outlive the process's static destructors: other threads may still use them at exit.
std::vector<LocalCoid *> &g_local_pool = *new std::vector<LocalCoid *>;

// Descriptor 5000 falls in chunk 4 (5000 / 1024), entry 904. Pass make only with g_coid_mtx held,
// or two threads could each install a chunk and one would lose its entries. Null for a number out
// of range, a missing chunk or no memory.
std::atomic<CoidObj *> *fd_slot(int fd, bool make)
{
    if (fd < 0 || unsigned(fd) >= kFdChunk * kFdChunks)
        return nullptr;
    auto *chunk = g_fd[unsigned(fd) / kFdChunk].load(std::memory_order_acquire);
    if (!chunk && make) {
        chunk = new (std::nothrow) std::atomic<CoidObj *>[kFdChunk]();
        if (!chunk)
            return nullptr;
        // The release store pairs with the acquire load above, so that a lock-free reader that
        // sees the chunk also sees its entries zeroed.
        g_fd[unsigned(fd) / kFdChunk].store(chunk, std::memory_order_release);
    }
    return chunk ? &chunk[unsigned(fd) % kFdChunk] : nullptr;
}

std::atomic<CoidObj *> *coid_slot(int coid)
{
    if (coid < 0)
        return nullptr;
    if (coid & SIDE_CHANNEL) {
        unsigned n = unsigned(coid) & ~unsigned(SIDE_CHANNEL);
        return n < kMaxSide ? &g_side[n] : nullptr;
    }
    return fd_slot(coid, false);
}

// Adds a reference only while there is one already. A count of 0 means the object is being
// destroyed or lies in a pool, and must not be revived by a late reader. A failed exchange reloads
// r, so the loop tests the fresh count.
bool try_ref(CoidObj *o)
{
    uint32_t r = o->refs.load(std::memory_order_acquire);
    while (r != 0)
        if (o->refs.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel))
            return true;
    return false;
}

LocalCoid *local_get()
{
    std::lock_guard<std::mutex> g(g_coid_mtx);
    if (!g_local_pool.empty()) {
        LocalCoid *lc = g_local_pool.back();
        g_local_pool.pop_back();
        return lc;
    }
    return new (std::nothrow) LocalCoid;
}

}  // namespace

CoidObj *coid_ref(int coid)
{
    std::atomic<CoidObj *> *slot = coid_slot(coid);
    if (!slot)
        return nullptr;
    CoidObj *o = slot->load(std::memory_order_acquire);
    if (!o || !try_ref(o))
        return nullptr;
    // Between the load of the slot and the reference the object may have been recycled under
    // another id. Holding the reference, check again: an object found for id 7 that now carries 9
    // is let go, and the caller gets nullptr.
    if (o->coid.load(std::memory_order_acquire) != coid || !o->attached.load(std::memory_order_acquire)) {
        coid_unref(o);
        return nullptr;
    }
    return o;
}

void coid_unref(CoidObj *o)
{
    // Whoever takes the count from 1 to 0 destroys the object. For a local one that locks the
    // server connection, which comes before the table locks in the lock order, so g_coid_mtx is
    // taken only afterwards, for the pool.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (o->kind == CoidObj::kLocal) {
        local_destroy(static_cast<LocalCoid *>(o));
        std::lock_guard<std::mutex> g(g_coid_mtx);
        g_local_pool.push_back(static_cast<LocalCoid *>(o));
    } else {
        remote_destroy(o);  // pools it itself
    }
}

int coid_publish_side(CoidObj *o)
{
    std::lock_guard<std::mutex> g(g_coid_mtx);
    for (unsigned n = 0; n < kMaxSide; ++n) {
        if (g_side_used[n])
            continue;
        g_side_used[n] = true;
        int coid = SIDE_CHANNEL | int(n);
        // The slot is filled last: a reader that finds the object there must already see its id,
        // the table's single reference and the attached flag.
        o->coid.store(coid, std::memory_order_release);
        o->refs.store(1, std::memory_order_release);
        o->attached.store(true, std::memory_order_release);
        g_side[n].store(o, std::memory_order_release);
        return coid;
    }
    return -EAGAIN;
}

void coid_publish_fd(CoidObj *o, int fd)
{
    CoidObj *old;
    {
        std::lock_guard<std::mutex> g(g_coid_mtx);
        std::atomic<CoidObj *> *slot = fd_slot(fd, true);
        o->coid.store(fd, std::memory_order_release);
        o->refs.store(1, std::memory_order_release);
        o->attached.store(true, std::memory_order_release);
        old = slot ? slot->exchange(o, std::memory_order_acq_rel) : nullptr;
    }
    // The exchange decides who drops the table's reference. A detach running at the same time does
    // the same, and only one of the two sees true. It happens outside g_coid_mtx because
    // coid_unref may need that lock.
    if (old && old->attached.exchange(false)) {
        // Its descriptor was closed without ConnectDetach and the number is ours now.
        old->fd_lost = true;
        coid_unref(old);
    }
}

bool coid_move_fd(CoidObj *o, int from, int to)
{
    CoidObj *old;
    {
        std::lock_guard<std::mutex> g(g_coid_mtx);
        std::atomic<CoidObj *> *dst = fd_slot(to, true);
        if (!dst)
            return false;
        // From here on a lookup by the old number fails coid_ref's id check, even while the old
        // slot still points at the object.
        o->coid.store(to, std::memory_order_release);
        old = dst->exchange(o, std::memory_order_acq_rel);
        if (std::atomic<CoidObj *> *src = fd_slot(from, false)) {
            CoidObj *expect = o;
            // Clears the old slot only if it still holds this object; another may have been
            // published under that number meanwhile.
            src->compare_exchange_strong(expect, nullptr, std::memory_order_acq_rel);
        }
    }
    if (old && old != o && old->attached.exchange(false)) {
        old->fd_lost = true;
        coid_unref(old);
    }
    return true;
}

bool coid_detach(int coid)
{
    std::atomic<CoidObj *> *slot = coid_slot(coid);
    if (!slot)
        return false;
    CoidObj *o = slot->load(std::memory_order_acquire);
    if (!o || o->coid.load(std::memory_order_acquire) != coid)
        return false;
    // Of several threads detaching the same id one empties the slot; the others, or one that finds
    // a newer object there, return false without touching the reference.
    if (!slot->compare_exchange_strong(o, nullptr, std::memory_order_acq_rel))
        return false;
    if (!o->attached.exchange(false))
        return false;
    if (coid & SIDE_CHANNEL) {
        std::lock_guard<std::mutex> g(g_coid_mtx);
        g_side_used[unsigned(coid) & ~unsigned(SIDE_CHANNEL)] = false;
    }
    // Senders that hold references keep the object alive; it goes back to its pool when the last
    // of them lets go.
    coid_unref(o);
    return true;
}

// ---- In-process connections --------------------------------------------------------------

int local_attach(int chid, unsigned index, int flags)
{
    Channel *ch = channel_get(chid);
    if (!ch)
        return -ESRCH;
    ServerConn *sc = conn_alloc();
    if (!sc)
        return -EAGAIN;
    LocalCoid *lc = local_get();
    if (!lc) {
        std::lock_guard<std::mutex> g(sc->m);
        conn_release_entry(sc);
        return -ENOMEM;
    }
    std::unique_lock<std::mutex> lk(sc->m);
    sc->kind = ConnKind::Local;
    sc->side = (index & SIDE_CHANNEL) != 0;
    sc->pid = getpid();
    sc->uid = geteuid();
    sc->gid = getegid();
    sc->ch = ch;
    sc->link = 0;
    sc->cookie = nullptr;
    // Makes ids of the entry's earlier client stale. With next_seq at 500, first_seq becomes 500
    // and the first request gets 500; seq_issued then accepts 500 (distance 0, below issued 1) and
    // refuses 499, whose distance is kSeqSpan - 1.
    sc->first_seq = sc->next_seq;
    sc->issued = 0;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        // The channel may have ended since channel_get, which doesn't check; only under its mutex
        // is the answer firm. The client object was never published and has no references, so it
        // goes straight back to the pool.
        if (!ch->live) {
            conn_release_entry(sc);
            lk.unlock();
            std::lock_guard<std::mutex> g2(g_coid_mtx);
            g_local_pool.push_back(lc);
            return -ESRCH;
        }
        lc->ch = ch;
        lc->ch_incarnation = ch->incarnation;
        channel_add_conn_locked(ch, sc);
    }
    sc->state = ConnState::Live;
    lc->sc = sc;
    // Both objects are reused, so the pointer alone proves nothing later; this number tells
    // whether the entry still belongs to this connection.
    lc->sc_incarnation = sc->incarnation;
    lc->scoid = sc->scoid();
    lc->flags = unsigned(flags) & COF_CLOEXEC;
    lc->fd_lost = false;
    int coid;
    if (sc->side) {
        lc->reserved_fd = -1;
        coid = coid_publish_side(lc);
    } else {
        // The id is a descriptor number of its own, so that it never meets a descriptor.
        lc->reserved_fd = eventfd(0, (flags & COF_CLOEXEC) ? EFD_CLOEXEC : 0);
        coid = lc->reserved_fd >= 0 ? lc->reserved_fd : -errno;
        if (coid >= 0)
            coid_publish_fd(lc, coid);
    }
    if (coid < 0) {
        // The channel's mutex was released at the end of the block above, as this call locks it
        // itself. The entry leaves the channel's list before it becomes free for another client.
        channel_remove_conn(ch, sc);
        conn_release_entry(sc);
        lk.unlock();
        std::lock_guard<std::mutex> g(g_coid_mtx);
        g_local_pool.push_back(lc);
        return coid;
    }
    sc->client_coid = coid;
    return coid;
}

void local_closing(LocalCoid *lc, int err)
{
    // As when a client in another process goes: what it still waits for ends, a channel that
    // asked hears of its held requests (unblock) and of the connection's end (disconnect).
    ServerConn *sc = lc->sc;
    if (!sc)
        return;
    std::lock_guard<std::mutex> g(sc->m);
    // The entry may have been torn down already, or serve another client by now; then there is
    // nothing to end. That is why local_destroy can call this again after a detach.
    if (sc->incarnation == lc->sc_incarnation && sc->state == ConnState::Live)
        conn_teardown(sc, true, err);
}

void local_destroy(LocalCoid *lc)
{
    local_closing(lc, ESRCH);  // its descriptor number was closed and reused
    // With fd_lost set the number belongs to someone else's descriptor, and closing it would break
    // that one.
    if (lc->reserved_fd >= 0 && !lc->fd_lost)
        close(lc->reserved_fd);
    lc->reserved_fd = -1;
    lc->sc = nullptr;
    lc->ch = nullptr;
}

void local_fail_all(ServerConn *c, int err)
{
    for (LocalReq *r = c->lposted_head; r;) {
        // Read before r->next is cleared below. The error is stored before the state, so that a
        // sender that sees kReplied also sees why; it can't return and take r off its stack while
        // the caller holds the connection's mutex.
        LocalReq *next = r->next;
        r->err = err;
        r->next = nullptr;
        r->state.store(wire::kReplied, std::memory_order_release);
        futex_wake(&r->state, 1, false);
        r = next;
    }
    c->lposted_head = c->lposted_tail = nullptr;
}

int local_pulse(LocalCoid *lc, int prio, int code, void *value)
{
    Channel *ch = lc->ch;
    std::lock_guard<std::mutex> g(ch->mtx);
    // A pulse depends on the channel alone: the connection's state isn't looked at, but a channel
    // reused for another owner is refused.
    if (!ch->live || ch->incarnation != lc->ch_incarnation)
        return -ESRCH;
    if (prio < 0)
        prio = kDefaultPriority;  // the sender's own
    return channel_push_pulse_locked(ch, prio, code, value, lc->scoid) ? 0 : -EAGAIN;
}

namespace {

// Ends the wait of a local request that was interrupted (EINTR) or timed out, with its
// connection locked. True when the request is over (withdrawn or answered).
bool local_interrupted(ServerConn *c, LocalReq *r, int err)
{
    // Not taken yet: the server has not seen it, so it is unlinked and ends here. If r was the
    // last entry, the tail moves back to prev, which is null when r was also the first. No wake is
    // needed, as the caller is the waiting sender itself.
    if (r->state.load(std::memory_order_acquire) == wire::kPosted) {
        LocalReq **pp = &c->lposted_head, *prev = nullptr;
        while (*pp && *pp != r) {
            prev = *pp;
            pp = &(*pp)->next;
        }
        if (*pp) {
            *pp = r->next;
            if (c->lposted_tail == r)
                c->lposted_tail = prev;
        }
        r->err = err;
        r->state.store(wire::kReplied, std::memory_order_release);
        return true;
    }
    // Already answered, or the server was told once before: the sender goes on and looks at the
    // state again.
    if (r->state.load(std::memory_order_acquire) != wire::kTaken || r->unblock_sent)
        return false;
    r->unblock_sent = true;
    for (unsigned i = 0; i < wire::kMaxSlots; ++i) {
        HeldSlot &h = c->slots[i];
        if (!h.taken || h.lreq != r)
            continue;
        h.unblock_req = true;
        stats().unblocks.fetch_add(1, std::memory_order_relaxed);
        if (c->ch && (c->ch->flags & CHF_UNBLOCK)) {
            // The server decides when to answer, so the sender keeps waiting. The pulse's value is
            // the receive id: connection 3 with sequence number 5 gives (3 << 18) | 5 = 786437.
            channel_push_pulse(c->ch, h.priority, PULSE_CODE_UNBLOCK,
                               reinterpret_cast<void *>(intptr_t(make_rcvid(c->index, h.seq))), c->scoid());
            return false;
        }
        // The channel did not ask for unblock pulses, so the request ends at once with err.
        held_complete(c, i, -1, err);
        return true;
    }
    return false;
}

}  // namespace

long local_send(LocalCoid *lc, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                const CallTimeout &to, const FdArgs *fa)
{
    ssize_t slen = iov_total(siov, sparts);
    ssize_t rlen = iov_total(riov, rparts);
    if (slen < 0 || rlen < 0)
        return -EINVAL;
    // Lives on this stack while the connection's list and a held slot point to it, so no path may
    // return between the post and the final lock.
    LocalReq r;
    r.siov = siov;
    r.sparts = sparts;
    r.slen = size_t(slen);
    r.riov = riov;
    r.rparts = rparts;
    r.rlen = size_t(rlen);
    r.tid = plat_thread_id();
    if (fa) {
        r.fds = fa->fds;
        r.nfds = fa->nfds;
        r.rfds = fa->rfds;
        r.rcap = fa->rfds ? fa->rcap : 0;
    }
    ServerConn *c = lc->sc;
    // From before the post to the reply a signal's handler runs only where the wait sees it.
    SignalHold hold;
    {
        std::lock_guard<std::mutex> g(c->m);
        if (c->incarnation != lc->sc_incarnation || c->state != ConnState::Live || !c->ch)
            return -ESRCH;
        c->local_thread = pid_t(syscall(SYS_gettid));
        r.state.store(wire::kPosted, std::memory_order_relaxed);
        if (c->lposted_tail)
            c->lposted_tail->next = &r;
        else
            c->lposted_head = &r;
        c->lposted_tail = &r;
        // Still under the connection's mutex, which comes before the channel's in the lock order.
        // It must follow the linking, so that a receiver woken by it finds the request.
        channel_mark_ready(c->ch, c);
    }
    SpinTimer spin(client_spin_ns());
    for (unsigned polls = 1; r.state.load(std::memory_order_acquire) != wire::kReplied && spin.more(); ++polls) {
        if (hold.polled_into(polls))
            break;
        cpu_relax();
    }
    int64_t send_dl = to.send, reply_dl = to.reply;
    for (;;) {
        uint32_t st = r.state.load(std::memory_order_acquire);
        if (st == wire::kReplied)
            break;
        // The send deadline counts while the request is posted, the reply deadline once it was
        // taken. With send set and reply at -1, the wait is bounded only until a receiver takes
        // it.
        int64_t dl = st == wire::kPosted ? send_dl : reply_dl;
        int w = hold.sleep_once(r.state, st, r.waiting, false, dl);
        if (w == -EINTR || w == -ETIMEDOUT) {
            std::lock_guard<std::mutex> g(c->m);
            if (local_interrupted(c, &r, w == -EINTR ? EINTR : ETIMEDOUT))
                break;
            // Without this the expired deadline would end each following sleep at once. An
            // interruption leaves both deadlines in force.
            if (w == -ETIMEDOUT)
                send_dl = reply_dl = -1;  // asked once; now the reply is awaited
        }
    }
    hold.release();
    // The server completes a request under the connection's mutex: taking it here makes sure
    // it has let go of this request before the request leaves the stack.
    std::lock_guard<std::mutex> g(c->m);
    if (fa && fa->nrfds)
        *fa->nrfds = r.err ? 0 : r.nrfds;
    // The caller is told that no descriptors came, so any that did would stay open with no owner.
    if (r.err)
        close_fds(r.rfds, r.nrfds);
    return r.err ? -r.err : r.status;
}

// ---- Server connection ids ------------------------------------------------------------------

int scoid_release(int scoid)
{
    ServerConn *c = conn_at(uint32_t(scoid) & ~uint32_t(SIDE_CHANNEL));
    if (scoid < 0 || !c)
        return -ESRCH;
    std::lock_guard<std::mutex> g(c->m);
    // Only a connection whose disconnect pulse went out is released here; one still in use gives
    // -EBUSY, a free entry -ESRCH.
    if (c->state == ConnState::Zombie && c->scoid() == scoid) {
        if (Channel *ch = c->zombie_of) {
            std::lock_guard<std::mutex> g2(ch->mtx);
            // Taken off the channel's list before the entry is freed, since the channel's end also
            // deals with the entries listed there, and this one may soon serve another client.
            std::erase_if(ch->zombies, [c](const auto &z) { return z.first == c; });
        }
        conn_release_entry(c);
        return 0;
    }
    return c->state == ConnState::Free ? -ESRCH : -EBUSY;
}

int scoid_link(int scoid, void **cookie)
{
    ServerConn *c = conn_at(uint32_t(scoid) & ~uint32_t(SIDE_CHANNEL));
    if (scoid < 0 || !c)
        return -ESRCH;
    std::lock_guard<std::mutex> g(c->m);
    // Comparing the whole id also checks the side-channel bit, which the table lookup strips. A
    // zombie still answers, so a server handling the disconnect can get its cookie.
    if (c->state == ConnState::Free || c->scoid() != scoid)
        return -ESRCH;
    if (cookie)
        *cookie = c->cookie;
    return c->link;
}

int client_info(int scoid, _client_info *info, int ngroups)
{
    if (!info || ngroups < 0)
        return -EINVAL;
    ServerConn *c = conn_at(uint32_t(scoid) & ~uint32_t(SIDE_CHANNEL));
    if (scoid < 0 || !c)
        return -ESRCH;
    std::lock_guard<std::mutex> g(c->m);
    if (c->state == ConnState::Free || c->state == ConnState::Handshake || c->scoid() != scoid)
        return -ESRCH;
    memset(info, 0, sizeof *info);
    info->pid = c->pid;
    // Groups beyond the caller's room are dropped: with 5 groups and ngroups 2, two are stored and
    // cred.ngroups is 2.
    unsigned want = unsigned(ngroups) < CLIENT_INFO_NGROUPS_MAX ? unsigned(ngroups) : CLIENT_INFO_NGROUPS_MAX;
    // The client is this process, so its ids are asked for now, real, effective and saved apart,
    // rather than taken from what local_attach stored.
    if (c->kind == ConnKind::Local) {
        uid_t r, e, s;
        gid_t gr, ge, gs;
        getresuid(&r, &e, &s);
        getresgid(&gr, &ge, &gs);
        info->cred = _cred_info{r, e, s, gr, ge, gs, 0, {}};
        info->sid = getsid(0);
        gid_t all[64];
        int n = getgroups(64, all);
        for (int i = 0; i < n && unsigned(i) < want; ++i)
            info->cred.grouplist[info->cred.ngroups++] = all[i];
        return 0;
    }
    // What the kernel recorded when the client connected: its effective ids stand for all three.
    info->cred = _cred_info{c->uid, c->uid, c->uid, c->gid, c->gid, c->gid, 0, {}};
    for (unsigned i = 0; i < c->ngroups && i < want; ++i)
        info->cred.grouplist[info->cred.ngroups++] = c->groups[i];
    return 0;
}

}  // namespace plat::ipc
