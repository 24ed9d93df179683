// The message-passing calls under the names the stack uses: each `_r` form returns -errno,
// each plain form -1 with errno set.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "../kerncall.h"
#include "core.h"
#include "plat/client.h"

namespace plat::ipc {
// Declared by hand, so each must match its definition: a changed parameter type becomes another
// overload and fails at link time, while a changed return type links without complaint.
int channel_create(unsigned flags);
int channel_destroy(int chid);
int local_attach(int chid, unsigned index, int flags);
int local_pulse(LocalCoid *lc, int prio, int code, void *value);
int scoid_release(int scoid);
int scoid_link(int scoid, void **cookie);
int client_info(int scoid, _client_info *info, int ngroups);
int channel_listen(int chid, const char *path, unsigned mode, void *cookie);
int channel_unlisten(int link);
int msg_replyv(int rcvid, long status, const iov_t *iov, int parts);
int msg_error(int rcvid, int err);
ssize_t msg_writev(int rcvid, const iov_t *iov, int parts, size_t offset);
ssize_t msg_readv(int rcvid, const iov_t *iov, int parts, size_t offset);
int msg_info(int rcvid, _msg_info *info);
int msg_take_fds(int rcvid, int *fds, int max);
int msg_reply_fds(int rcvid, const int *fds, int n);
int deliver_event(int rcvid, const plat_event *ev);
int set_timeout(clockid_t id, unsigned flags, const plat_event *notify, const uint64_t *ntime, uint64_t *otime);
}  // namespace plat::ipc

using namespace plat::ipc;

namespace {

bool own_process(pid_t pid) { return pid == 0 || pid == getpid(); }

// The flat, vector and descriptor-carrying sends meet here, and the kind of the connection picks
// the path. fa is null except when the call came through plat_sendv_fds_r.
long send_v(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts, const FdArgs *fa = nullptr)
{
    // Taken before coid is looked up, so a send that fails with -EBADF has taken it too, just as
    // channel_receive takes its own before checking chid.
    CallTimeout to = take_call_timeout();
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -EBADF;
    long r = o->kind == CoidObj::kLocal
                 ? local_send(static_cast<LocalCoid *>(o), siov, sparts, riov, rparts, to, fa)
                 : remote_send(o, siov, sparts, riov, rparts, to, fa);
    // The reference spans the whole send; a return added between coid_ref and here would leak it.
    coid_unref(o);
    return r;
}

long send_flat(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    iov_t s{const_cast<void *>(smsg), sbytes};
    iov_t r{rmsg, rbytes};
    return send_v(coid, &s, 1, &r, 1);
}

int pulse(int coid, int priority, int code, void *value)
{
    // The queue stores the code as int8_t, so a wider value would be cut: 200 would arrive as -56.
    // Checked before coid_ref, so this return has no reference to drop.
    if (code < -128 || code > 127)
        return -EINVAL;
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -EBADF;
    // Pulses go only to this process's own channels.
    int r = o->kind == CoidObj::kLocal ? local_pulse(static_cast<LocalCoid *>(o), priority, code, value) : -EPERM;
    coid_unref(o);
    return r;
}

}  // namespace

extern "C" {

// On success the result is the channel's number, the lowest one free, counted from 1. -EAGAIN
// means all kMaxChannels numbers are taken.
int ChannelCreate_r(unsigned flags) { return channel_create(flags); }
int ChannelCreate(unsigned flags) { return plat::plain_result(ChannelCreate_r(flags)); }
// Does not wait for receivers: it marks the channel dead and wakes them. If some are still inside
// channel_receive, the last to leave does the closing, so the descriptors can outlive this call.
// Destroying a dead channel gives -EINVAL.
int ChannelDestroy_r(int chid) { return channel_destroy(chid); }
int ChannelDestroy(int chid) { return plat::plain_result(ChannelDestroy_r(chid)); }

int ConnectAttach_r(uint32_t nd, pid_t pid, int chid, unsigned index, int flags)
{
    if (nd != 0 || !own_process(pid))
        return -ESRCH;  // other processes are reached through the path space
    return local_attach(chid, index, flags);
}
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags)
{
    return plat::plain_result(ConnectAttach_r(nd, pid, chid, index, flags));
}

// Works in two steps: the closing for the connection's kind runs first, under a reference, then
// coid_detach takes the number away. If that second step fails, the result is -EBADF even though
// the lookup succeeded.
int ConnectDetach_r(int coid)
{
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -EBADF;
    if (o->kind == CoidObj::kRemote)
        remote_closing(o);
    else
        local_closing(static_cast<LocalCoid *>(o), EBADF);
    coid_unref(o);
    return coid_detach(coid) ? 0 : -EBADF;
}
int ConnectDetach(int coid) { return plat::plain_result(ConnectDetach_r(coid)); }

// Returns the flags as they were before, so a mask of 0 just reads them. Only bits in mask change:
// with old 5, mask 3 and bits 2, the old value keeps 4, bits & mask gives 2, and the new value is
// 6.
int ConnectFlags_r(pid_t pid, int coid, unsigned mask, unsigned bits)
{
    if (!own_process(pid))
        return -ESRCH;
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -EBADF;
    unsigned old = o->flags;
    unsigned now = (old & ~mask) | (bits & mask);
    int r = 0;
    if ((old ^ now) & COF_CLOEXEC) {
        bool on = now & COF_CLOEXEC;
        if (o->kind == CoidObj::kRemote) {
            r = remote_set_cloexec(o, on);
        } else if (auto *lc = static_cast<LocalCoid *>(o); lc->reserved_fd >= 0) {
            // Read first, so that other descriptor flags survive the F_SETFD. A local connection
            // without a reserved descriptor skips this and changes just its flags.
            int f = fcntl(lc->reserved_fd, F_GETFD);
            if (f < 0 || fcntl(lc->reserved_fd, F_SETFD, on ? (f | FD_CLOEXEC) : (f & ~FD_CLOEXEC)) != 0)
                r = -errno;
        }
    }
    // Stored only after the descriptor has followed, so a failure leaves the recorded flags as
    // they were.
    if (r == 0)
        o->flags = now;
    coid_unref(o);
    return r < 0 ? r : int(old);
}
int ConnectFlags(pid_t pid, int coid, unsigned mask, unsigned bits) { return plat::plain_result(ConnectFlags_r(pid, coid, mask, bits)); }

int ConnectClientInfo_r(int scoid, struct _client_info *info, int ngroups) { return client_info(scoid, info, ngroups); }
int ConnectClientInfo(int scoid, struct _client_info *info, int ngroups) { return plat::plain_result(ConnectClientInfo_r(scoid, info, ngroups)); }

// Success returns coid itself, not 0. An unknown coid gives -ESRCH here, where ConnectFlags_r and
// ConnectDetach_r give -EBADF.
int ConnectServerInfo_r(pid_t pid, int coid, struct _server_info *info)
{
    if (!own_process(pid))
        return -ESRCH;
    if (!info)
        return -EINVAL;
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -ESRCH;
    if (o->kind == CoidObj::kRemote) {
        remote_server_info(o, info);
    } else {
        // The members are filled by position, so reordering _server_info would mix them up.
        auto *lc = static_cast<LocalCoid *>(o);
        *info = _server_info{0, getpid(), lc->ch->chid, lc->scoid, coid};
    }
    coid_unref(o);
    return coid;
}
int ConnectServerInfo(pid_t pid, int coid, struct _server_info *info) { return plat::plain_result(ConnectServerInfo_r(pid, coid, info)); }

int plat_channel_listen_r(int chid, const char *path, unsigned mode, void *cookie)
{
    return channel_listen(chid, path, mode, cookie);
}
int plat_channel_listen(int chid, const char *path, unsigned mode, void *cookie)
{
    return plat::plain_result(plat_channel_listen_r(chid, path, mode, cookie));
}
int plat_channel_unlisten_r(int link) { return channel_unlisten(link); }
int plat_channel_unlisten(int link) { return plat::plain_result(plat_channel_unlisten_r(link)); }
int plat_scoid_link_r(int scoid, void **cookie) { return scoid_link(scoid, cookie); }
int plat_scoid_link(int scoid, void **cookie) { return plat::plain_result(plat_scoid_link_r(scoid, cookie)); }
int plat_scoid_release_r(int scoid) { return scoid_release(scoid); }
int plat_scoid_release(int scoid) { return plat::plain_result(plat_scoid_release_r(scoid)); }

// Gives the channel's own epoll descriptor for a caller's poll loop. finalize closes it, so
// callers must not close it, nor use it after the channel ends. Receiving is what clears its
// readiness: even a receive whose time is already up looks once, if no other thread is pumping,
// and reads the kicks away.
int plat_channel_pollfd(int chid)
{
    Channel *ch = channel_get(chid);
    if (!ch) {
        errno = ESRCH;
        return -1;
    }
    std::lock_guard<std::mutex> g(ch->mtx);
    if (!ch->live) {
        errno = ESRCH;
        return -1;
    }
    return ch->epfd;
}

unsigned plat_self_euid(void)
{
    return unsigned(geteuid());
}

// Each counter is loaded on its own, so while traffic runs the figures are not one snapshot: a
// later field may count an event an earlier one missed. out must not be null.
void plat_ipc_stats_get(struct plat_ipc_stats *out)
{
    Stats &s = stats();
    out->accepted = s.accepted.load();
    out->refused = s.refused.load();
    out->violations = s.violations.load();
    out->disconnects = s.disconnects.load();
    out->unblocks = s.unblocks.load();
    out->events_dropped = s.events_dropped.load();
    out->refused_share = s.refused_share.load();
    out->expired = s.expired.load();
    out->orphans = s.orphans.load();
}

long plat_sendv_fds_r(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts, const int *fds,
                      int nfds, int *rfds, int *nrfds)
{
    // This guarantees a non-null nrfds whenever rfds is set, which the capacity read below relies
    // on. fds may be null only when nfds is 0.
    if (nfds < 0 || nfds > int(wire::kMaxFds) || (nfds && !fds) || (rfds && !nrfds) || (nrfds && *nrfds < 0))
        return -EINVAL;
    // *nrfds is the room in rfds on entry, and the room counts as 0 without rfds. The block lives
    // on this stack frame, so the send paths must not keep its address past the call.
    FdArgs fa{fds, nfds, rfds, rfds ? *nrfds : 0, nrfds};
    return send_v(coid, siov, sparts, riov, rparts, &fa);
}
long plat_sendv_fds(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts, const int *fds, int nfds,
                    int *rfds, int *nrfds)
{
    return plat::plain_result(plat_sendv_fds_r(coid, siov, sparts, riov, rparts, fds, nfds, rfds, nrfds));
}
int plat_msg_fds_r(int rcvid, int *fds, int max) { return msg_take_fds(rcvid, fds, max); }
int plat_msg_fds(int rcvid, int *fds, int max) { return plat::plain_result(plat_msg_fds_r(rcvid, fds, max)); }
int plat_msg_reply_fds_r(int rcvid, const int *fds, int n) { return msg_reply_fds(rcvid, fds, n); }
int plat_msg_reply_fds(int rcvid, const int *fds, int n) { return plat::plain_result(plat_msg_reply_fds_r(rcvid, fds, n)); }

int plat_connect_r(const char *path, unsigned flags) { return client_connect(path, flags); }
int plat_connect(const char *path, unsigned flags) { return plat::plain_result(plat_connect_r(path, flags)); }

int plat_connect_renumber_r(int coid, int to, int flags)
{
    if (to < 0 || (flags & ~O_CLOEXEC))
        return -EINVAL;
    CoidObj *o = coid_ref(coid);
    if (!o)
        return -EBADF;
    // A local connection cannot be renumbered and answers as an unknown coid would.
    int r = o->kind == CoidObj::kRemote ? remote_renumber(o, to, flags & O_CLOEXEC) : -EBADF;
    coid_unref(o);
    return r;
}
int plat_connect_renumber(int coid, int to, int flags) { return plat::plain_result(plat_connect_renumber_r(coid, to, flags)); }

long MsgSendv_r(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts)
{
    return send_v(coid, siov, sparts, riov, rparts);
}
long MsgSendv(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts)
{
    // A cancellation pending here ends the thread before anything is sent. MsgSendv_r makes no
    // such check itself.
    pthread_testcancel();
    return plat::plain_result(MsgSendv_r(coid, siov, sparts, riov, rparts));
}
long MsgSend_r(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    return send_flat(coid, smsg, sbytes, rmsg, rbytes);
}
long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    pthread_testcancel();
    return plat::plain_result(MsgSend_r(coid, smsg, sbytes, rmsg, rbytes));
}
// Same work as MsgSend_r; the two families differ in their plain forms, where MsgSendnc leaves out
// pthread_testcancel.
long MsgSendnc_r(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    return send_flat(coid, smsg, sbytes, rmsg, rbytes);
}
long MsgSendnc(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    return plat::plain_result(MsgSendnc_r(coid, smsg, sbytes, rmsg, rbytes));
}

// A positive result is the rcvid to answer, 0 means a pulse was delivered, and a negative one is
// an errno. Queued pulses are looked at before connections with requests.
int MsgReceivev_r(int chid, const iov_t *iov, int parts, struct _msg_info *info)
{
    return channel_receive(chid, iov, parts, info, true);
}
int MsgReceivev(int chid, const iov_t *iov, int parts, struct _msg_info *info)
{
    return plat::plain_result(MsgReceivev_r(chid, iov, parts, info));
}
int MsgReceive_r(int chid, void *msg, size_t bytes, struct _msg_info *info)
{
    iov_t v{msg, bytes};
    return channel_receive(chid, &v, 1, info, true);
}
int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info)
{
    return plat::plain_result(MsgReceive_r(chid, msg, bytes, info));
}
// With want_msg false only pulses are taken. Requests the pump finds on the way go to the ready
// list for a MsgReceive caller, so this call can go on waiting while messages are pending.
int MsgReceivePulse_r(int chid, void *pulse_buf, size_t bytes, struct _msg_info *info)
{
    // A null buffer gets length 0 whatever bytes says: the pulse still leaves the queue, and only
    // info, when given, tells about it.
    iov_t v{pulse_buf, pulse_buf ? bytes : 0};
    return channel_receive(chid, &v, 1, info, false);
}
int MsgReceivePulse(int chid, void *pulse_buf, size_t bytes, struct _msg_info *info)
{
    return plat::plain_result(MsgReceivePulse_r(chid, pulse_buf, bytes, info));
}

ssize_t MsgReadv_r(int rcvid, const iov_t *iov, int parts, size_t offset) { return msg_readv(rcvid, iov, parts, offset); }
ssize_t MsgReadv(int rcvid, const iov_t *iov, int parts, size_t offset) { return plat::plain_result(MsgReadv_r(rcvid, iov, parts, offset)); }
ssize_t MsgRead_r(int rcvid, void *msg, size_t bytes, size_t offset)
{
    iov_t v{msg, bytes};
    return msg_readv(rcvid, &v, 1, offset);
}
ssize_t MsgRead(int rcvid, void *msg, size_t bytes, size_t offset) { return plat::plain_result(MsgRead_r(rcvid, msg, bytes, offset)); }
ssize_t MsgWritev_r(int rcvid, const iov_t *iov, int parts, size_t offset) { return msg_writev(rcvid, iov, parts, offset); }
ssize_t MsgWritev(int rcvid, const iov_t *iov, int parts, size_t offset) { return plat::plain_result(MsgWritev_r(rcvid, iov, parts, offset)); }
ssize_t MsgWrite_r(int rcvid, const void *msg, size_t size, size_t offset)
{
    iov_t v{const_cast<void *>(msg), size};
    return msg_writev(rcvid, &v, 1, offset);
}
ssize_t MsgWrite(int rcvid, const void *msg, size_t size, size_t offset) { return plat::plain_result(MsgWrite_r(rcvid, msg, size, offset)); }

int MsgReplyv_r(int rcvid, long status, const iov_t *iov, int parts) { return msg_replyv(rcvid, status, iov, parts); }
int MsgReplyv(int rcvid, long status, const iov_t *iov, int parts) { return plat::plain_result(MsgReplyv_r(rcvid, status, iov, parts)); }
int MsgReply_r(int rcvid, long status, const void *msg, size_t size)
{
    // A reply with no data still passes one part, of size 0, not an empty vector.
    iov_t v{const_cast<void *>(msg), size};
    return msg_replyv(rcvid, status, &v, 1);
}
int MsgReply(int rcvid, long status, const void *msg, size_t size) { return plat::plain_result(MsgReply_r(rcvid, status, msg, size)); }
int MsgError_r(int rcvid, int err) { return msg_error(rcvid, err); }
int MsgError(int rcvid, int err) { return plat::plain_result(MsgError_r(rcvid, err)); }
int MsgInfo_r(int rcvid, struct _msg_info *info) { return msg_info(rcvid, info); }
int MsgInfo(int rcvid, struct _msg_info *info) { return plat::plain_result(MsgInfo_r(rcvid, info)); }

int MsgSendPulse_r(int coid, int priority, int code, int value)
{
    // Going through intptr_t widens with the sign: -2 becomes a pointer-sized -2, so a receiver
    // that reads back the low 32 bits gets -2 again.
    return pulse(coid, priority, code, reinterpret_cast<void *>(intptr_t(value)));
}
int MsgSendPulse(int coid, int priority, int code, int value) { return plat::plain_result(MsgSendPulse_r(coid, priority, code, value)); }
// Only the pointer travels, not what it points to, so the sender must keep that alive until the
// receiver is done. Both ends share an address space, since pulse() refuses remote connections.
int MsgSendPulsePtr_r(int coid, int priority, int code, void *value) { return pulse(coid, priority, code, value); }
int MsgSendPulsePtr(int coid, int priority, int code, void *value) { return plat::plain_result(MsgSendPulsePtr_r(coid, priority, code, value)); }

int MsgDeliverEvent_r(int rcvid, const struct plat_event *event) { return deliver_event(rcvid, event); }
int MsgDeliverEvent(int rcvid, const struct plat_event *event) { return plat::plain_result(MsgDeliverEvent_r(rcvid, event)); }

int timer_timeout_r(clockid_t id, unsigned flags, const struct plat_event *notify, const uint64_t *ntime,
                    uint64_t *otime)
{
    return set_timeout(id, flags, notify, ntime, otime);
}
int timer_timeout(clockid_t id, unsigned flags, const struct plat_event *notify, const uint64_t *ntime,
                  uint64_t *otime)
{
    return plat::plain_result(timer_timeout_r(id, flags, notify, ntime, otime));
}

}  // extern "C"
