// Channels: creation and end, the pulse queue and the list of connections with work, and
// receiving. One receiving thread at a time is the channel's pump: it polls the slots of the
// clients it has just heard from, then waits in epoll for the channel's eventfd, its
// listening sockets and its client sockets. The others wait for it to hand over.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "../irq/irq_channel.h"
#include "core.h"
#include "sys.h"

namespace plat::ipc {
namespace {

std::mutex g_chan_mtx;
std::atomic<Channel *> g_chans[kMaxChannels];
bool g_chan_used[kMaxChannels];
bool g_chan_finalizing[kMaxChannels];

ServerConn *pop_ready_locked(Channel *ch)
{
    ServerConn *c = ch->ready_head;
    if (!c)
        return nullptr;
    ch->ready_head = c->ready_next;
    if (!ch->ready_head)
        ch->ready_tail = nullptr;
    c->ready_next = nullptr;
    c->in_ready = false;
    ch->nready.fetch_sub(1, std::memory_order_relaxed);
    return c;
}

void unlink_ready_locked(Channel *ch, ServerConn *c)
{
    if (!c->in_ready)
        return;
    ServerConn **pp = &ch->ready_head, *prev = nullptr;
    while (*pp && *pp != c) {
        prev = *pp;
        pp = &(*pp)->ready_next;
    }
    if (*pp) {
        *pp = c->ready_next;
        if (ch->ready_tail == c)
            ch->ready_tail = prev;
        ch->nready.fetch_sub(1, std::memory_order_relaxed);
    }
    c->ready_next = nullptr;
    c->in_ready = false;
}

void finalize(Channel *ch)
{
    listeners_close_channel(ch);
    irq_channel_ending(ch->chid);
    std::vector<ServerConn *> conns;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        conns.swap(ch->conns);
        ch->hot.clear();
        ch->hot_pending.clear();
    }
    for (ServerConn *c : conns) {
        std::lock_guard<std::mutex> g(c->m);
        if (c->ch == ch && c->state != ConnState::Free)
            conn_teardown(c, false);
    }
    // The disconnect pulses still queued go with the channel: nobody will release their
    // connections now.
    std::vector<std::pair<ServerConn *, uint32_t>> zombies;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        zombies.swap(ch->zombies);
    }
    for (auto [c, incarnation] : zombies) {
        std::lock_guard<std::mutex> g(c->m);
        if (c->state == ConnState::Zombie && c->incarnation == incarnation && c->zombie_of == ch)
            conn_release_entry(c);
    }
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        ch->pq.clear();
        ch->npulses.store(0, std::memory_order_relaxed);
        while (pop_ready_locked(ch)) {
        }
        if (ch->epfd >= 0)
            close(ch->epfd);
        if (ch->evfd >= 0)
            close(ch->evfd);
        ch->epfd = ch->evfd = -1;
        ch->handshakes = 0;
        ch->sweep_due.store(0, std::memory_order_relaxed);
        ch->listeners_paused = false;
    }
    std::lock_guard<std::mutex> g(g_chan_mtx);
    g_chan_used[ch->chid - 1] = false;
    g_chan_finalizing[ch->chid - 1] = false;
}

// Gives a channel inherited through fork host objects of the child's own, under the numbers
// the parent's had (callers keep the descriptor of plat_channel_pollfd). The copies were the
// parent's eventfd and epoll set themselves: a pulse queued in one process would kick the
// other's waits, and whichever read the eventfd first took the wake-up, so the process the
// pulse was for could sleep through it. The child's set holds the eventfd alone: the
// parent's listeners and clients stay the parent's. False when no new objects could be made.
bool renew_host_objects(Channel *ch)
{
    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    bool ok = ev >= 0 && ep >= 0 && dup3(ev, ch->evfd, O_CLOEXEC) == ch->evfd;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kTagEventfd;
    ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, ch->evfd, &e) == 0 && dup3(ep, ch->epfd, O_CLOEXEC) == ch->epfd;
    if (ev >= 0)
        close(ev);
    if (ep >= 0)
        close(ep);
    return ok;
}

// In the child of fork: the channels stay with the child as its own. Only the forking thread
// came along, so a lock another thread held is free again and nobody pumps or waits; the
// pulses queued were the parent's.
void channels_after_fork_child()
{
    new (&g_chan_mtx) std::mutex;
    for (int i = 0; i < kMaxChannels; ++i) {
        Channel *ch = g_chans[i].load(std::memory_order_relaxed);
        if (!ch)
            continue;
        new (&ch->mtx) std::mutex;
        new (&ch->cv) std::condition_variable;
        if (!g_chan_used[i] || !ch->live || ch->epfd < 0 || ch->evfd < 0)
            continue;
        ch->pq.clear();
        ch->npulses.store(0, std::memory_order_relaxed);
        while (pop_ready_locked(ch)) {
        }
        ch->hot.clear();
        ch->hot_pending.clear();
        ch->pumping = ch->sleeping = ch->kicked = false;
        ch->inside = ch->waiters = ch->msg_waiters = 0;
        if (!renew_host_objects(ch)) {
            // Without objects of its own the channel cannot wait: it ends in the child.
            close(ch->epfd);
            close(ch->evfd);
            ch->epfd = ch->evfd = -1;
            ch->live = false;
        }
    }
}

void register_fork_handler()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, channels_after_fork_child); });
}

}  // namespace

Channel *channel_get(int chid)
{
    if (chid < 1 || chid > kMaxChannels)
        return nullptr;
    return g_chans[chid - 1].load(std::memory_order_acquire);
}

int channel_create(unsigned flags)
{
    register_fork_handler();
    Channel *ch = nullptr;
    {
        std::lock_guard<std::mutex> g(g_chan_mtx);
        int i = 0;
        while (i < kMaxChannels && g_chan_used[i])
            ++i;
        if (i == kMaxChannels)
            return -EAGAIN;
        ch = g_chans[i].load(std::memory_order_relaxed);
        if (!ch) {
            ch = new (std::nothrow) Channel;
            if (!ch)
                return -ENOMEM;
            ch->chid = i + 1;
            g_chans[i].store(ch, std::memory_order_release);
        }
        g_chan_used[i] = true;
    }
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    int evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagEventfd;
    if (epfd < 0 || evfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev) != 0) {
        int err = errno;
        if (epfd >= 0)
            close(epfd);
        if (evfd >= 0)
            close(evfd);
        std::lock_guard<std::mutex> g(g_chan_mtx);
        g_chan_used[ch->chid - 1] = false;
        return -err;
    }
    std::lock_guard<std::mutex> g(ch->mtx);
    ch->epfd = epfd;
    ch->evfd = evfd;
    ch->flags = flags;
    ++ch->incarnation;
    ch->pumping = ch->sleeping = ch->kicked = false;
    ch->inside = ch->waiters = ch->msg_waiters = ch->handshakes = 0;
    ch->ready_gen = 0;
    ch->live = true;
    return ch->chid;
}

int channel_destroy(int chid)
{
    Channel *ch = channel_get(chid);
    if (!ch)
        return -EINVAL;
    bool now;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        if (!ch->live)
            return -EINVAL;
        ch->live = false;
        channel_kick_locked(ch);
        if (ch->evfd >= 0) {
            uint64_t one = 1;  // wake a pump that is about to sleep as well
            if (write(ch->evfd, &one, sizeof one) < 0) {
            }
        }
        ch->cv.notify_all();
        now = ch->inside == 0;
        if (now) {
            std::lock_guard<std::mutex> g2(g_chan_mtx);
            g_chan_finalizing[chid - 1] = true;
        }
    }
    if (now)
        finalize(ch);
    return 0;
}

int channel_wait_set(int chid)
{
    Channel *ch = channel_get(chid);
    if (!ch)
        return -ESRCH;
    std::lock_guard<std::mutex> g(ch->mtx);
    return ch->live && ch->epfd >= 0 ? ch->epfd : -ESRCH;
}

void channel_kick_locked(Channel *ch)
{
    // A pump asleep in epoll must wake; with no pump at all the eventfd still tells a poller
    // of the channel's descriptor (plat_channel_pollfd) that something waits.
    if ((ch->sleeping || !ch->pumping) && !ch->kicked && ch->evfd >= 0) {
        ch->kicked = true;
        uint64_t one = 1;
        if (write(ch->evfd, &one, sizeof one) < 0) {
            // The counter is full: the pump has many kicks to read already.
        }
    }
}

bool channel_push_pulse_locked(Channel *ch, int prio, int code, void *value, int scoid)
{
    if (!ch->live)
        return false;
    if (!ch->pq.push(QueuedPulse{int8_t(code), uint8_t(clamp_priority(prio)), scoid, value}))
        return false;
    ch->npulses.fetch_add(1, std::memory_order_relaxed);
    channel_kick_locked(ch);
    return true;
}

bool channel_push_pulse(Channel *ch, int prio, int code, void *value, int scoid)
{
    std::lock_guard<std::mutex> g(ch->mtx);
    return channel_push_pulse_locked(ch, prio, code, value, scoid);
}

void channel_mark_ready_locked(Channel *ch, ServerConn *c)
{
    if (!ch->live)
        return;
    if (!c->in_ready) {
        c->in_ready = true;
        c->ready_next = nullptr;
        if (ch->ready_tail)
            ch->ready_tail->ready_next = c;
        else
            ch->ready_head = c;
        ch->ready_tail = c;
        ch->nready.fetch_add(1, std::memory_order_relaxed);
    }
    ++ch->ready_gen;
    channel_kick_locked(ch);
}

void channel_mark_ready(Channel *ch, ServerConn *c)
{
    std::lock_guard<std::mutex> g(ch->mtx);
    channel_mark_ready_locked(ch, c);
}

void channel_add_conn_locked(Channel *ch, ServerConn *c)
{
    c->ch_pos = ch->conns.size();
    ch->conns.push_back(c);
}

void channel_remove_conn(Channel *ch, ServerConn *c)
{
    std::lock_guard<std::mutex> g(ch->mtx);
    if (c->ch_pos < ch->conns.size() && ch->conns[c->ch_pos] == c) {
        ServerConn *last = ch->conns.back();
        ch->conns[c->ch_pos] = last;
        last->ch_pos = c->ch_pos;
        ch->conns.pop_back();
    }
    unlink_ready_locked(ch, c);
    auto &p = ch->hot_pending;
    for (size_t i = 0; i < p.size();)
        if (p[i].c == c)
            p[i] = p.back(), p.pop_back();
        else
            ++i;
    ch->npending.store(uint32_t(p.size()), std::memory_order_relaxed);
}

void channel_due_locked(Channel *ch, int64_t when)
{
    int64_t d = ch->sweep_due.load(std::memory_order_relaxed);
    if (d != 0 && d <= when)
        return;
    ch->sweep_due.store(when, std::memory_order_relaxed);
    channel_kick_locked(ch);  // a pump asleep without a time limit must take this one
}

void channel_sweep(Channel *ch)
{
    int64_t when = ch->sweep_due.load(std::memory_order_relaxed);
    if (when == 0)
        return;
    int64_t now = now_ns();
    if (now < when)
        return;
    std::vector<std::pair<ServerConn *, uint32_t>> due;
    bool resume = false;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        when = ch->sweep_due.load(std::memory_order_relaxed);
        if (when == 0 || now < when)
            return;
        ch->sweep_due.store(0, std::memory_order_relaxed);
        resume = ch->listeners_paused;
        for (ServerConn *c : ch->conns) {
            int64_t d = c->due_ns.load(std::memory_order_relaxed);
            if (d != 0 && d <= now)
                due.emplace_back(c, c->incarnation);
        }
    }
    if (resume)
        listeners_resume(ch);
    for (auto [c, incarnation] : due) {
        std::lock_guard<std::mutex> g(c->m);
        if (c->incarnation == incarnation && c->ch == ch)
            conn_check_times(c, now);
    }
    std::lock_guard<std::mutex> g(ch->mtx);
    for (ServerConn *c : ch->conns)
        if (int64_t d = c->due_ns.load(std::memory_order_relaxed))
            channel_due_locked(ch, d);
    if (ch->listeners_paused)
        channel_due_locked(ch, now + 50'000'000);
}

// ---- The poll list ---------------------------------------------------------------------------

void hot_add(Channel *ch, ServerConn *c, unsigned slot)
{
    c->slot_at(slot)->polled.store(1, std::memory_order_relaxed);
    c->hot_mask.fetch_or(uint64_t(1) << slot, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(ch->mtx);
    ch->hot_pending.push_back(HotSlot{c, c->incarnation, slot});
    ch->npending.store(uint32_t(ch->hot_pending.size()), std::memory_order_relaxed);
    // Its client no longer rings: a pump that sleeps (or is about to) must poll it now.
    channel_kick_locked(ch);
}

void hot_drop_conn(Channel *ch, ServerConn *c)
{
    auto &h = ch->hot;
    for (size_t i = 0; i < h.size();)
        if (h[i].c == c)
            h[i] = h.back(), h.pop_back();
        else
            ++i;
    c->hot_mask.store(0, std::memory_order_relaxed);
}

namespace {

constexpr size_t kHotMax = 256;
constexpr int64_t kEventsEvery = 50000;  // ns

void merge_hot(Channel *ch)
{
    if (!ch->npending.load(std::memory_order_relaxed))
        return;  // additions are made under the mutex, which a pump that sleeps takes before
    std::lock_guard<std::mutex> g(ch->mtx);
    for (const HotSlot &h : ch->hot_pending) {
        if (ch->hot.size() < kHotMax) {
            ch->hot.push_back(h);
            continue;
        }
        // No room: this slot's client rings for its requests from now on. One it posted
        // before it could see that is found by the second look.
        wire::Slot *s = h.c->slot_at(h.slot);
        s->polled.store(0, std::memory_order_seq_cst);
        h.c->hot_mask.fetch_and(~(uint64_t(1) << h.slot), std::memory_order_relaxed);
        if (s->state.load(std::memory_order_seq_cst) == wire::kPosted)
            channel_mark_ready_locked(ch, h.c);
    }
    ch->hot_pending.clear();
    ch->npending.store(0, std::memory_order_relaxed);
}

enum class Pump { Work, Took };

// Stops polling before the pump sleeps: each client must ring from now on. A request posted
// before the client could see that is found by the second look, after the fence.
int unpoll(Channel *ch, bool want_msg, const iov_t *iov, int parts, _msg_info *info)
{
    for (const HotSlot &h : ch->hot) {
        h.c->slot_at(h.slot)->polled.store(0, std::memory_order_seq_cst);
        h.c->hot_mask.fetch_and(~(uint64_t(1) << h.slot), std::memory_order_relaxed);
    }
    int took = 0;
    for (const HotSlot &h : ch->hot) {
        if (h.c->slot_at(h.slot)->state.load(std::memory_order_seq_cst) != wire::kPosted)
            continue;
        if (want_msg && !took)
            took = conn_take_slot(h.c, h.slot, iov, parts, info);
        if (!took || h.c->slot_at(h.slot)->state.load(std::memory_order_relaxed) == wire::kPosted) {
            std::lock_guard<std::mutex> g(h.c->m);
            if (h.c->state == ConnState::Live && h.c->incarnation == h.incarnation)
                channel_mark_ready(ch, h.c);
        }
    }
    ch->hot.clear();
    return took;
}

void handle_events(Channel *ch, const epoll_event *evs, int n)
{
    for (int i = 0; i < n; ++i) {
        uint64_t tag = evs[i].data.u64;
        uint64_t kind = tag & (3ull << 62);
        if (kind == 0 && (tag & kTagIrq)) {
            // A device's descriptor waits with the channel: its handler runs here, and the
            // pulse it hands back (to this channel, usually) is queued without a wake-up.
            irq_channel_report(tag);
        } else if (kind == kTagEventfd) {
            // Drained first, then open to kicks again: a kick in between stays readable. One
            // read takes the whole count (the counter is not a semaphore's).
            uint64_t v;
            if (read(ch->evfd, &v, sizeof v) != sizeof v) {
                // Another look took the count already.
            }
            std::lock_guard<std::mutex> g(ch->mtx);
            ch->kicked = false;
        } else if (kind == kTagListener) {
            listener_accept(ch, int(tag & 0x7fffffff));
        } else if (kind == kTagConn) {
            ServerConn *c = conn_at(uint32_t((tag >> 32) & 0x1fffffff));
            uint32_t inc = uint32_t(tag);
            if (!c)
                continue;
            if (tag & kTagClientGone) {
                conn_client_gone(c, inc);
                continue;
            }
            if (evs[i].events & EPOLLIN)
                conn_readable(c, inc);
            if (evs[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP))
                conn_hangup(c, inc);
        }
    }
}

Pump pump(Channel *ch, bool want_msg, int64_t deadline, const iov_t *iov, int parts, _msg_info *info,
          int *rcvid, uint64_t gen0)
{
    merge_hot(ch);
    // While requests keep coming on polled slots the pump would never wait in epoll: look at
    // the sockets now and then all the same, so that new clients, bells of the others, unblock
    // requests and hang-ups are not starved.
    int64_t t = (++ch->pump_calls & 15) == 0 ? now_ns() : ch->last_events;
    if (t - ch->last_events >= kEventsEvery) {
        ch->last_events = t;
        channel_sweep(ch);
        epoll_event evs[64];
        timespec zero{0, 0};
        int n = epoll_pwait2(ch->epfd, evs, 64, &zero, nullptr);
        if (n > 0) {
            handle_events(ch, evs, n);
            if (ch->npulses.load(std::memory_order_relaxed) ||
                (want_msg && ch->nready.load(std::memory_order_relaxed)))
                return Pump::Work;
        }
    }
    uint16_t beside = ch->last_client_cpu.load(std::memory_order_relaxed);
    if (want_msg && !ch->hot.empty() && !(beside && beside == cpu_tag())) {
        SpinTimer spin(spin_budget(server_spin_ns(), ch->last_gap), deadline);
        ch->last_gap = 0;
        unsigned turns = 0;
        while (spin.more()) {
            if (ch->npulses.load(std::memory_order_relaxed) || ch->nready.load(std::memory_order_relaxed) ||
                ch->npending.load(std::memory_order_relaxed))
                return Pump::Work;
            // Clients whose slots are not polled ring: their bells must not wait for the end
            // of the polling.
            if ((++turns & 63) == 0) {
                epoll_event evs[64];
                timespec zero{0, 0};
                int n = epoll_pwait2(ch->epfd, evs, 64, &zero, nullptr);
                if (n > 0) {
                    handle_events(ch, evs, n);
                    if (ch->npulses.load(std::memory_order_relaxed) || ch->nready.load(std::memory_order_relaxed))
                        return Pump::Work;
                }
            }
            for (const HotSlot &h : ch->hot) {
                wire::Slot *s = h.c->slot_at(h.slot);
                if (s->state.load(std::memory_order_relaxed) == wire::kPosted) {
                    // A request that is not tiny continues on the next line: have it on its
                    // way while the request is taken.
                    if (!(s->flags & wire::kTiny))
                        __builtin_prefetch(reinterpret_cast<uint8_t *>(s) + 64);
                    int r = conn_take_slot(h.c, h.slot, iov, parts, info);
                    if (r > 0) {
                        *rcvid = r;
                        ch->last_gap = spin.elapsed();
                        return Pump::Took;
                    }
                }
            }
            cpu_relax();
        }
    }
    if (!ch->hot.empty()) {
        int r = unpoll(ch, want_msg, iov, parts, info);
        if (r > 0) {
            *rcvid = r;
            return Pump::Took;
        }
    }
    channel_sweep(ch);
    int64_t wake_at = 0;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        // Slots added to the poll list meanwhile have clients that no longer ring: poll them
        // (or unpoll them) before sleeping.
        if (!ch->live || !ch->pq.empty() || (want_msg && ch->ready_head) ||
            (ch->ready_gen != gen0 && ch->msg_waiters) || !ch->hot_pending.empty())
            return Pump::Work;
        if (deadline >= 0 && now_ns() >= deadline)
            return Pump::Work;
        ch->sleeping = true;
        wake_at = ch->sweep_due.load(std::memory_order_relaxed);
    }
    // The sleep ends by the caller's deadline, or by the next sweep.
    if (deadline >= 0 && (wake_at == 0 || deadline < wake_at))
        wake_at = deadline;
    epoll_event evs[64];
    timespec ts, *tp = nullptr;
    if (wake_at > 0) {
        ts = ns_to_timespec(wake_at - now_ns());
        tp = &ts;
    }
    int n = epoll_pwait2(ch->epfd, evs, 64, tp, nullptr);
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        ch->sleeping = false;
        ch->kicked = false;
    }
    if (n > 0)
        handle_events(ch, evs, n);
    return Pump::Work;
}

// One look without waiting: what the channel's descriptors hold now.
void look(Channel *ch)
{
    channel_sweep(ch);
    epoll_event evs[64];
    timespec zero{0, 0};
    int n = epoll_pwait2(ch->epfd, evs, 64, &zero, nullptr);
    if (n > 0)
        handle_events(ch, evs, n);
}

// The next ring of this connection's client queues a pulse again.
void ring_pulse_taken(int scoid)
{
    if (ServerConn *c = conn_at(uint32_t(scoid) & ~uint32_t(SIDE_CHANNEL)))
        c->ring_queued.store(false, std::memory_order_release);
}

void deliver_pulse(const QueuedPulse &p, int chid, const iov_t *iov, int parts, _msg_info *info)
{
    _pulse out;
    memset(&out, 0, sizeof out);
    out.code = p.code;
    out.value.sival_ptr = p.value;
    out.scoid = p.scoid;
    iov_scatter(iov, parts, 0, &out, sizeof out);
    if (info) {
        memset(info, 0, sizeof *info);
        info->chid = chid;
        info->scoid = p.scoid;
        info->priority = p.priority;
        info->msglen = sizeof out;
        info->srcmsglen = sizeof out;
    }
}

}  // namespace

int channel_receive(int chid, const iov_t *iov, int parts, _msg_info *info, bool want_msg)
{
    CallTimeout to = take_call_timeout();
    int64_t deadline = to.receive;
    if (iov_total(iov, parts) < 0)
        return -EINVAL;
    Channel *ch = channel_get(chid);
    if (!ch)
        return -ESRCH;
    std::unique_lock<std::mutex> lk(ch->mtx);
    if (!ch->live)
        return -ESRCH;
    ++ch->inside;
    int result;
    bool looked = false;
    for (;;) {
        if (!ch->live) {
            result = -ESRCH;
            break;
        }
        QueuedPulse p;
        if (ch->pq.pop(&p)) {
            ch->npulses.fetch_sub(1, std::memory_order_relaxed);
            if (p.code == PULSE_CODE_RING)
                ring_pulse_taken(p.scoid);
            deliver_pulse(p, chid, iov, parts, info);
            result = 0;
            break;
        }
        if (want_msg && ch->ready_head) {
            ServerConn *c = pop_ready_locked(ch);
            lk.unlock();
            bool more = false;
            int r = conn_take(c, iov, parts, info, &more);
            lk.lock();
            if (r > 0) {
                result = r;
                break;
            }
            continue;
        }
        if (deadline >= 0 && now_ns() >= deadline) {
            // A receive whose time is up (a poller's zero time-out above all) still looks at
            // the channel's descriptors once when no pump does: that reads the eventfd's kicks
            // (so the descriptor of plat_channel_pollfd stops polling readable once nothing
            // waits) and takes what the sockets brought.
            if (looked || ch->pumping) {
                result = -ETIMEDOUT;
                break;
            }
            looked = true;
            ch->pumping = true;
            lk.unlock();
            look(ch);
            lk.lock();
            ch->pumping = false;
            if (ch->waiters)
                ch->cv.notify_all();
            continue;
        }
        if (!ch->pumping) {
            ch->pumping = true;
            uint64_t gen0 = ch->ready_gen;
            lk.unlock();
            int rcvid = 0;
            Pump pr = pump(ch, want_msg, deadline, iov, parts, info, &rcvid, gen0);
            lk.lock();
            ch->pumping = false;
            if (ch->waiters)
                ch->cv.notify_all();
            if (pr == Pump::Took) {
                result = rcvid;
                break;
            }
            continue;
        }
        ++ch->waiters;
        if (want_msg)
            ++ch->msg_waiters;
        if (deadline >= 0)
            ch->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
        else
            ch->cv.wait(lk);
        --ch->waiters;
        if (want_msg)
            --ch->msg_waiters;
    }
    --ch->inside;
    if (ch->waiters && !ch->pumping)
        ch->cv.notify_one();
    bool fin = false;
    if (!ch->live && ch->inside == 0) {
        std::lock_guard<std::mutex> g(g_chan_mtx);
        if (g_chan_used[chid - 1] && !g_chan_finalizing[chid - 1]) {
            g_chan_finalizing[chid - 1] = true;
            fin = true;
        }
    }
    lk.unlock();
    if (fin)
        finalize(ch);
    return result;
}

}  // namespace plat::ipc
