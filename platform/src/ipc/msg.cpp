// Serving held requests: replies and errors, reads of the send data and writes into the
// reply buffer at offsets, the receive information, and events delivered to clients.
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../signal_event.h"
#include "core.h"
#include "sys.h"

namespace plat::ipc {

// Ends a held request, for msg_replyv and msg_error. Status and reply details are written first,
// the state store publishes them, and only then is the sender woken. The held slot is reset last,
// because the fields above are read from it.
void held_complete(ServerConn *c, unsigned slot, long status, int err)
{
    HeldSlot &h = c->slots[slot];
    if (c->kind == ConnKind::Local) {
        LocalReq *r = h.lreq;
        r->status = status;
        r->err = err;
        // The release order makes status and err visible to a sender that sees kReplied with an
        // acquire load. Written after this store, they could be missed.
        r->state.store(wire::kReplied, std::memory_order_release);
        futex_wake(&r->state, 1, false);
        h.reset();
        if (c->lposted_head && c->ch)
            channel_mark_ready(c->ch, c);  // a request that waited for a free slot
        return;
    }
    close_fds(h.fds, h.nfds);  // what the server did not take
    wire::Slot *s = c->slot_at(slot);
    s->err = int16_t(err);
    s->status = status;
    // This is the highest end written, not a byte count: a single write of 10 bytes at offset 50
    // gives 60.
    s->reply_bytes = uint32_t(h.reply_hw);
    // One piece starting at 0 is fully described by reply_bytes. Anything else has gaps, so the
    // pieces go along: writes at 0..10 and 100..120 give reply_bytes 120 and two extents.
    bool whole = h.nwritten == 0 || (h.nwritten == 1 && h.written[0].off == 0);
    uint8_t rflags = 0;
    if (!whole) {
        rflags |= wire::kRepPieces;
        s->nextents = h.nwritten;
        for (uint32_t i = 0; i < h.nwritten; ++i)
            s->extents[i] = h.written[i];
    }
    if (h.fds_out) {
        rflags |= wire::kRepFds;
        s->fds_out = h.fds_out;
    }
    s->rflags = rflags;
    s->server_cpu = cpu_tag();
    // Everything in the slot must be written before this store. It and the load of waiting are
    // both sequentially consistent, so a client that sets waiting and then checks the state again
    // in the same order cannot miss both the reply and the wake.
    s->state.store(wire::kReplied, std::memory_order_seq_cst);
    if (s->waiting.load(std::memory_order_seq_cst))
        futex_wake(&s->state, 1, true);
    h.reset();
}

// Records that [off, end) of the reply was written. For remote connections h.written stays sorted
// by offset, and its pieces neither overlap nor touch; held_complete copies them into the slot as
// they stand.
void note_written(ServerConn *c, HeldSlot &h, uint64_t off, uint64_t end)
{
    if (end > h.reply_hw)
        h.reply_hw = end;
    if (c->kind != ConnKind::Remote)
        return;  // written straight into the sender's buffer
    // Insert in order, merging what touches.
    auto *x = h.written;
    uint32_t n = h.nwritten, i = 0;
    // The comparison is strict so that a piece ending exactly at off is merged: with 0..10
    // recorded, a write of 10..20 leaves the single piece 0..20.
    while (i < n && x[i].end < off)
        ++i;
    uint32_t j = i;
    // The end grows as pieces are taken in, so one write can bridge several. With 0..10, 20..30
    // and 40..50 recorded, 10..20 takes in the first two and becomes 0..30, while 40 lies past it
    // and stops the loop.
    while (j < n && x[j].off <= end) {
        off = x[j].off < off ? x[j].off : off;
        end = x[j].end > end ? x[j].end : end;
        ++j;
    }
    if (j > i) {  // [i, j) merge into one
        x[i] = {off, end};
        // Moves the later pieces down over the merged ones. Going upwards is right here, since no
        // target index is above its source.
        for (uint32_t k = j; k < n; ++k)
            x[i + 1 + k - j] = x[k];
        h.nwritten = n - (j - i) + 1;
        return;
    }
    if (n == wire::kMaxExtents) {
        // No room for one more piece: join the two pieces closest together, with zeros in the
        // gap (never what an earlier request left there).
        uint32_t best = 0;
        for (uint32_t k = 1; k + 1 < n; ++k)
            if (x[k + 1].off - x[k].end < x[best + 1].off - x[best].end)
                best = k;
        static const uint8_t zeros[4096] = {};
        for (uint64_t at = x[best].end; at < x[best + 1].off;) {
            uint64_t len = x[best + 1].off - at < sizeof zeros ? x[best + 1].off - at : sizeof zeros;
            iov_t z{const_cast<uint8_t *>(zeros), size_t(len)};
            if (h.tiny)
                memset(c->slot_at(unsigned(&h - c->slots))->tiny + at, 0, size_t(len));
            else if (region_write(c, h.reply_off + at, &z, 1, size_t(len)) <= 0)
                return;
            at += len;
        }
        x[best].end = x[best + 1].end;
        for (uint32_t k = best + 1; k + 1 < n; ++k)
            x[k] = x[k + 1];
        n = --h.nwritten;
        note_written(c, h, off, end);
        return;
    }
    // Nothing touches the new piece, so it gets an entry at i. The shift runs from the top down,
    // or each copy would overwrite the next entry to be moved.
    for (uint32_t k = n; k > i; --k)
        x[k] = x[k - 1];
    x[i] = {off, end};
    h.nwritten = n + 1;
}

namespace {

// Writes len bytes of the vector into the reply buffer at off. -EFAULT past its end.
ssize_t write_reply(Held &h, const iov_t *iov, int parts, size_t total, size_t off)
{
    // An offset equal to reply_len passes and ends as a write of 0 bytes; only one beyond it is an
    // error.
    if (off > h.s->reply_len)
        return -EFAULT;
    // Too much data is cut, not refused: with reply_len 100, 20 bytes at offset 90 become 10. The
    // check above keeps this subtraction from wrapping.
    size_t room = size_t(h.s->reply_len - off);
    size_t n = total < room ? total : room;
    if (n == 0)
        return 0;
    ssize_t w;
    if (h.c->kind == ConnKind::Local)
        w = ssize_t(iov_copy(h.s->lreq->riov, h.s->lreq->rparts, off, iov, parts, 0, n));
    else if (h.s->tiny)
        w = ssize_t(iov_gather(iov, parts, 0, h.c->slot_at(h.slot)->tiny + off, n));
    else
        w = region_write(h.c, h.s->reply_off + off, iov, parts, n);
    // Records what was really written, which may be less than n, so the reply never claims bytes
    // that a short write left out.
    if (w > 0)
        note_written(h.c, *h.s, off, off + size_t(w));
    return w;
}

}  // namespace

// Writes the vector at offset 0 and completes the request. Pieces from earlier msg_writev calls
// stay part of the reply. If the write fails the request is not completed, so the server can still
// answer it, with msg_error for instance. A reply longer than the client's buffer is cut and still
// returns 0.
int msg_replyv(int rcvid, long status, const iov_t *iov, int parts)
{
    ssize_t total = iov_total(iov, parts);
    if (total < 0)
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    ssize_t w = write_reply(h, iov, parts, size_t(total), 0);
    if (w < 0)
        return int(w);
    held_complete(h.c, h.slot, status, 0);
    return 0;
}

// Completes the request without writing data: err 0 gives status 0, any other gives status -1 with
// that number. Bytes written earlier by msg_writev are still counted in the reply.
int msg_error(int rcvid, int err)
{
    if (err < 0 || err > INT16_MAX)
        return -EINVAL;  // an error number travels in 16 bits
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    held_complete(h.c, h.slot, err ? -1 : 0, err);
    return 0;
}

// Writes part of the reply and leaves the request held, so it may be called repeatedly and in any
// offset order before msg_replyv or msg_error. Returns the bytes written, which can be fewer than
// given.
ssize_t msg_writev(int rcvid, const iov_t *iov, int parts, size_t offset)
{
    ssize_t total = iov_total(iov, parts);
    if (total < 0)
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    return write_reply(h, iov, parts, size_t(total), offset);
}

// Copies from the request's send data at offset. No read position is kept, so the caller advances
// offset itself; at exactly send_len it gets 0, beyond that -EFAULT.
ssize_t msg_readv(int rcvid, const iov_t *iov, int parts, size_t offset)
{
    ssize_t total = iov_total(iov, parts);
    if (total < 0)
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    if (offset > h.s->send_len)
        return -EFAULT;
    size_t avail = size_t(h.s->send_len - offset);
    size_t n = size_t(total) < avail ? size_t(total) : avail;
    if (n == 0)
        return 0;
    if (h.c->kind == ConnKind::Local)
        return ssize_t(iov_copy(iov, parts, 0, h.s->lreq->siov, h.s->lreq->sparts, offset, n));
    if (h.s->tiny)
        return ssize_t(iov_scatter(iov, parts, 0, h.s->tiny_send + offset, n));
    return region_read(h.c, h.s->send_off + offset, n, iov, parts, 0);
}

// Hands over up to max of the request's descriptors, which the caller then owns. Repeated calls
// continue where the last one stopped, as h.s->nfds counts those not yet taken.
int msg_take_fds(int rcvid, int *fds, int max)
{
    if (max < 0 || (max > 0 && !fds))
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    int n = h.s->nfds < max ? h.s->nfds : max;
    if (h.c->kind == ConnKind::Local) {
        // The sender's own descriptors: the server gets copies of its own.
        LocalReq *lr = h.s->lreq;
        // The sender's count does not change here, so the difference is the number already taken:
        // 5 sent and 3 left means starting at index 2.
        int first = lr->nfds - h.s->nfds;
        for (int k = 0; k < n; ++k) {
            fds[k] = fcntl(lr->fds[first + k], F_DUPFD_CLOEXEC, 0);
            if (fds[k] < 0) {
                // Saved before close_fds, which may change errno. The copies made so far are
                // closed and the count stays as it was, so the whole call can be repeated.
                int err = errno;
                close_fds(fds, k);
                return -err;
            }
        }
    } else {
        memcpy(fds, h.s->fds, sizeof(int) * size_t(n));
        // Keeps the untaken descriptors at the front, where held_complete closes the first nfds of
        // them.
        memmove(h.s->fds, h.s->fds + n, sizeof(int) * size_t(h.s->nfds - n));
    }
    h.s->nfds = uint16_t(h.s->nfds - n);
    return n;
}

// Attaches descriptors to the coming reply. The caller keeps its own: a local sender gets
// duplicates, and SCM_RIGHTS passes new references. fds_out is set only on success, so a failed
// call may be tried again.
int msg_reply_fds(int rcvid, const int *fds, int n)
{
    if (n < 1 || n > wire::kMaxFds || !fds)
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    if (h.s->fds_out)
        return -EBUSY;  // one set per reply
    if (h.c->kind == ConnKind::Local) {
        LocalReq *lr = h.s->lreq;
        int k = 0;
        for (; k < n && k < lr->rcap; ++k) {
            lr->rfds[k] = fcntl(fds[k], F_DUPFD_CLOEXEC, 0);
            if (lr->rfds[k] < 0) {
                int err = errno;
                close_fds(lr->rfds, k);
                return -err;
            }
        }
        // A sender with less room gets fewer: n of 3 with rcap 2 stores two, yet fds_out becomes 3
        // and bars a second set.
        lr->nrfds = k;
        h.s->fds_out = uint16_t(n);
        return 0;
    }
    // Sent ahead of the reply; the client takes them when the reply comes.
    uint8_t f[wire::kFrameMax];
    size_t len = wire::build_fds(f, wire::kFdsBack, wire::Fds{uint16_t(h.slot), uint16_t(n), h.s->tag});
    iovec v{f, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(wire::kMaxFds * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    // Covers only the n descriptors in use, not the full array, so the kernel does not parse the
    // unused rest as further control messages.
    m.msg_controllen = CMSG_SPACE(size_t(n) * sizeof(int));
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(size_t(n) * sizeof(int));
    memcpy(CMSG_DATA(cm), fds, size_t(n) * sizeof(int));
    ssize_t w;
    while ((w = sendmsg(h.c->sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (w != ssize_t(len))
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -EAGAIN : -ESRCH;
    h.s->fds_out = uint16_t(n);
    return 0;
}

int msg_info(int rcvid, _msg_info *info)
{
    if (!info)
        return -EINVAL;
    Held h;
    int r = held_lookup(rcvid, &h);
    if (r < 0)
        return r;
    fill_info(h.c, *h.s, h.c->ch ? h.c->ch->chid : 0, info);
    return 0;
}

// ---- Events ----------------------------------------------------------------------------------

namespace {

bool valid_signal(int signo) { return signo > 0 && signo < NSIG; }

// An event for this very process; thread: where a thread-directed signal goes.
int deliver_here(const plat_event *ev, pid_t thread)
{
    if (ev->notify == PEV_PULSE && ev->priority < 0) {
        plat_event e = *ev;
        e.priority = kDefaultPriority;  // the receiver's own priority
        return plat::local_event_deliver(&e, thread);
    }
    return plat::local_event_deliver(ev, thread);
}

int send_frame(ServerConn *c, const uint8_t *f, size_t n)
{
    ssize_t r;
    while ((r = send(c->sock, f, n, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (r == ssize_t(n))
        return 0;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The client does not read: never wait for it.
        stats().events_dropped.fetch_add(1, std::memory_order_relaxed);
        return -EAGAIN;
    }
    return -ESRCH;
}

}  // namespace

// Delivers a pulse or signal to the client behind rcvid, or to the calling thread's own process
// for 0. It checks only that the number was issued on a live connection, not that its request is
// still held. For signals, coid carries the signal number.
int deliver_event(int rcvid, const plat_event *ev)
{
    if (!ev)
        return -EINVAL;
    bool pulse = ev->notify == PEV_PULSE;
    bool sig = ev->notify == PEV_SIGNAL || ev->notify == PEV_SIGNAL_CODE || ev->notify == PEV_SIGNAL_THREAD;
    if (!pulse && !sig)
        return -EINVAL;
    if (pulse && (ev->code < -128 || ev->code > 127))
        return -EINVAL;
    if (sig && !valid_signal(ev->coid))
        return -EINVAL;
    if (rcvid == 0)
        return deliver_here(ev, pid_t(syscall(SYS_gettid)));
    ServerConn *c = rcvid > 0 ? conn_at(rcvid_index(rcvid)) : nullptr;
    if (!c)
        return -ESRCH;
    std::unique_lock<std::mutex> lk(c->m);
    if (c->state != ConnState::Live || !c->seq_issued(rcvid_seq(rcvid)))
        return -ESRCH;
    if (c->kind == ConnKind::Local) {
        // Copied while the lock is held, as delivery runs after its release.
        pid_t thread = c->local_thread;
        lk.unlock();
        return deliver_here(ev, thread);
    }
    uint8_t f[wire::kFrameMax];
    if (pulse) {
        size_t n = wire::build_pulse(f, wire::PulseEvent{ev->coid, ev->code, ev->priority,
                                                         uint64_t(uintptr_t(ev->value.sival_ptr))});
        return send_frame(c, f, n);
    }
    // A signal: sent by the kernel to exactly this client process (its pidfd cannot name a
    // reused pid); when this server may not signal it (another user), the client's layer
    // raises it itself.
    if (c->client_gone)
        return -ESRCH;  // (its pidfd, if any, now names a holder of its transport)
    if (c->pidfd >= 0) {
        siginfo_t si;
        memset(&si, 0, sizeof si);
        si.si_signo = ev->coid;
        si.si_code = SI_QUEUE;
        si.si_pid = getpid();
        si.si_uid = getuid();
        si.si_value = ev->value;
        if (syscall(SYS_pidfd_send_signal, c->pidfd, ev->coid, &si, 0) == 0)
            return 0;
        // Other failures, such as EPERM, fall through to the frame below, as does a connection
        // without a pidfd.
        if (errno == ESRCH)
            return -ESRCH;
    }
    size_t n = wire::build_signal(f, wire::SignalEvent{ev->coid, ev->code, uint64_t(uintptr_t(ev->value.sival_ptr))});
    return send_frame(c, f, n);
}

}  // namespace plat::ipc
