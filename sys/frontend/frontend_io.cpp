// The I/O table bound to every file record, and its small handlers: close, dup, openfd,
// fdinfo, stat, lseek, notify and unblock.
#include "sys/frontend/frontend.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/lwp.h"
#include "sys/frontend/msg_private.h"
#include "sys/kern/client_conn.h"
#include "sys/frontend/rw_msg.h"
#include "sys/kern/sleep.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/local/uipc_usrreq.h"
#include "sys/kern/stk_ctl.h"

extern "C" {
// The bound name of a local socket (the local-domain family's); absent until it is built.
int uipc_path(struct socket *so, char *buf, int size);
}
#pragma weak uipc_path

extern "C" {
sctp_peeloff_hook_t sys_sctp_peeloff;
}

namespace {

constexpr size_t kFdinfoHeader = sizeof(struct _fdinfo);
constexpr char kLocalPath[] = "/dev/socket/1";   // 14 bytes with its zero
constexpr int kLocalFamily = 1;

struct file *file_of(void *ocb) { return static_cast<struct file *>(ocb); }

kauth_cred_t hold(kauth_cred_t cred)
{
    return cred != nullptr && !KAUTH_CRED_RESERVED(cred) ? kauth_cred_hold(cred) : cred;
}

void drop(kauth_cred_t cred)
{
    if (cred != nullptr && !KAUTH_CRED_RESERVED(cred))
        kauth_cred_free(cred);
}

// Messages the fast path does not take reach these through the framework: the slots take the
// table's argument types and hand the file on.
int read_slot(resmgr_context_t *ctp, io_read_t *msg, void *ocb) { return tcpip_read(ctp, msg, ocb); }
int write_slot(resmgr_context_t *ctp, io_write_t *msg, void *ocb) { return tcpip_write(ctp, msg, ocb); }
int devctl_slot(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb) { return tcpip_devctl(ctp, msg, file_of(ocb)); }
int msg_slot(resmgr_context_t *ctp, io_msg_t *msg, void *ocb) { return tcpip_msg(ctp, msg, file_of(ocb)); }


// A second socket like the one of fp, bound to the new connection of the request; with `pair`
// the two are connected to each other. 0 or an errno.
int openfd_like(resmgr_context_t *ctp, struct lwp *l, struct file *fp, bool pair)
{
    // New files take the first slot's credential (the old file's); the second gets a fresh one.
    drop(l->l_cred2);
    l->l_cred2 = kauth_cred_alloc();
    auto *so = static_cast<struct socket *>(fp->f_data);
    if (fp->f_type != DTYPE_SOCKET || so == nullptr || so->so_proto == nullptr || so->so_proto->pr_domain == nullptr)
        return ENOSYS;
    int family = so->so_proto->pr_domain->dom_family;
    struct sys___socket30_args a{family, so->so_type, so->so_proto->pr_protocol};
    struct file *nfp = nullptr;
    if (int err = sys___socket30(l, &a, &nfp))
        return err;
    nfp->f_path = fp->f_path;
    nfp->f_tmarks |= FILE_TMARK_ALL;
    if (pair) {
        struct sys_socketpair_args p{family, so->so_type, so->so_proto->pr_protocol, {nfp, fp}};
        if (int err = sys_socketpair(l, &p)) {
            vyo_unbind(ctp);
            closef(nfp, l);
            return err;
        }
    }
    fp_local_cache(&ctp->info, nfp);
    ctp->status = 0;
    return 0;
}

// The accepted connection's file, bound to the request's new connection; the peer's address
// goes over the start of the message, and is the reply.
int openfd_accept(resmgr_context_t *ctp, struct lwp *l)
{
    uint32_t namelen = static_cast<uint32_t>(ctp->msg_max_size);
    struct sys_accept_args a{-1, static_cast<struct sockaddr *>(ctp->msg), &namelen};
    struct file *nfp = nullptr;
    if (int err = sys_accept(l, &a, &nfp))
        return err;
    fp_local_cache(&ctp->info, nfp);
    ctp->status = namelen;
    SETIOV(ctp->iov, ctp->msg, namelen);
    return _RESMGR_NPARTS(1);
}

// Pending time marks take the current time, then stat reports the file's three times.
void apply_time_marks(struct file *fp)
{
    if (fp->f_tmarks == 0)
        return;
    struct timeval now;
    getmicrotime(&now);
    auto secs = static_cast<uint32_t>(now.tv_sec);
    if (fp->f_tmarks & FILE_TMARK_MTIME)
        fp->f_mtime = secs;
    if (fp->f_tmarks & FILE_TMARK_ATIME)
        fp->f_atime = secs;
    if (fp->f_tmarks & FILE_TMARK_CTIME)
        fp->f_ctime = secs;
    fp->f_tmarks = 0;
}

// A local socket's path ends in "/dev/socket/1": that tail becomes the socket's bound name
// when it has one (an unbound socket keeps the path). Returns the new length.
int local_socket_name(struct file *fp, char *path, int len, int room)
{
    constexpr int tail = sizeof kLocalPath;
    if (uipc_path == nullptr || len < tail || room < len)
        return len;
    char *at = path + len - tail;
    if (std::memcmp(at, kLocalPath, tail) != 0)
        return len;
    int wrote = uipc_path(static_cast<struct socket *>(fp->f_data), at, room - (len - tail));
    if (wrote < 0)
        return len;
    return len - tail + wrote;
}

} // namespace

extern "C" {

constinit const resmgr_io_funcs_t nw_io_funcs = {
    .nfuncs = _IO_SLOT(_IO_CLOSE) + 1,   // 22 slots, close the last
    .read = read_slot,
    .write = write_slot,
    .stat = tcpip_stat,
    .notify = tcpip_notify,
    .devctl = devctl_slot,
    .unblock = tcpip_unblock,
    .lseek = tcpip_lseek,
    .openfd = tcpip_openfd,
    .fdinfo = tcpip_fdinfo,
    .msg = msg_slot,
    .dup = tcpip_dup,
    .close_dup = tcpip_close,
};

int tcpip_close(resmgr_context_t *ctp, io_close_t *, void *ocb)
{
    struct file *fp = file_of(ocb);
    // A close the framework makes itself (its client went) has no request: the running proc
    // carries it.
    struct lwp *l = ctp->rcvid == -1 && curlwp != nullptr ? curlwp : lwp_from_ctp(ctp);
    kauth_cred_t saved1 = l->l_cred, saved2 = l->l_cred2;
    struct file *saved_fp = l->l_fp;
    l->l_cred = hold(fp->f_cred);
    l->l_cred2 = hold(fp->f_cred);
    l->l_fp = fp;
    // The bytes this connection left in its send ring go before the socket closes.
    // What it took from its receive ring is not unread data of the close.
    if (fp->f_type == DTYPE_SOCKET && fp->f_data != nullptr) {
        so_ring_close(static_cast<struct socket *>(fp->f_data), ctp->info.scoid);
        so_rxring_close(static_cast<struct socket *>(fp->f_data), ctp->info.scoid);
        so_dgring_close(static_cast<struct socket *>(fp->f_data), ctp->info.scoid);
    }
    int err = sys_close(l);
    // The connection's binding ends: its cache slot must not name the file any more.
    fp_local_uncache(&ctp->info);
    drop(l->l_cred);
    drop(l->l_cred2);
    if (l != lwp_from_ctp(ctp)) {
        l->l_cred = saved1;
        l->l_cred2 = saved2;
        l->l_fp = saved_fp;
    } else {
        l->l_cred = l->l_cred2 = nullptr;
    }
    ctp->status = 0;
    return err;
}

int tcpip_dup(resmgr_context_t *ctp, io_dup_t *, void *ocb)
{
    struct file *fp = file_of(ocb);
    fp->f_count++;
    fp_local_cache(&ctp->info, fp);
    ctp->status = 0;
    return 0;
}

int tcpip_openfd(resmgr_context_t *ctp, io_openfd_t *msg, void *ocb)
{
    struct file *fp = file_of(ocb);
    struct lwp *l = lwp_from_ctp(ctp);
    uint16_t xtype = msg->xtype;
    tcpip_request_begin(ctp, fp, 1);
    int r;
    switch (xtype) {
    case _IO_OPENFD_ACCEPT:
        r = openfd_accept(ctp, l);
        break;
    case _IO_OPENFD_PEELOFF:
        if (sys_sctp_peeloff == nullptr) {
            r = EOPNOTSUPP;
            break;
        }
        {
            struct file *nfp = nullptr;
            r = sys_sctp_peeloff(l, -1, static_cast<char *>(ctp->msg) + sizeof(struct _io_openfd), &nfp);
            if (r == 0 && nfp != nullptr)
                fp_local_cache(&ctp->info, nfp);
            ctp->status = 0;
        }
        break;
    case _IO_OPENFD_CLAIM: {
        // A socket passed to this local socket, claimed by its receiver (the id behind the record).
        uint32_t id = 0;
        auto *so = static_cast<struct socket *>(fp->f_data);
        if (fp->f_type != DTYPE_SOCKET || so == nullptr || so->so_proto->pr_domain->dom_family != AF_LOCAL) {
            r = ENOSYS;
            break;
        }
        size_t have = ctp->size != 0 ? ctp->size : ctp->info.msglen;
        if (have < sizeof(struct _io_openfd) + sizeof id) {
            r = EINVAL;
            break;
        }
        std::memcpy(&id, static_cast<char *>(ctp->msg) + sizeof(struct _io_openfd), sizeof id);
        r = uipc_claim(l, fp, id);
        break;
    }
    case _IO_OPENFD_NONE:
    case _IO_OPENFD_PAIR:
        r = openfd_like(ctp, l, fp, xtype == _IO_OPENFD_PAIR);
        break;
    default:
        r = ENOSYS;
        break;
    }
    tcpip_request_end(ctp);
    return r;
}

int tcpip_fdinfo(resmgr_context_t *ctp, io_fdinfo_t *msg, void *ocb)
{
    struct file *fp = file_of(ocb);
    if (fp->f_type != DTYPE_SOCKET)
        return ENOSYS;
    uint32_t flags = msg->flags;
    uint32_t asked = msg->path_len;
    tcpip_request_begin(ctp, fp, 1);
    long room = static_cast<long>(ctp->msg_max_size) - static_cast<long>(ctp->offset) - static_cast<long>(kFdinfoHeader);
    int r;
    if (room < 0) {
        r = EMSGSIZE;
    } else {
        if (room > static_cast<long>(asked))
            room = asked;
        auto *reply = static_cast<char *>(ctp->msg);
        std::memset(reply, 0, kFdinfoHeader);
        put_le32(reply, offsetof(struct _fdinfo, mode), fp->f_path != nullptr ? fp->f_path->attr.mode : 0);
        put_le32(reply, offsetof(struct _fdinfo, ioflag), 3);
        if (ctp->info.nd != 0)
            flags &= ~_RESMGR_PATHNAME_LOCALPATH;
        char *path = reply + kFdinfoHeader;
        // The path's own attachment: a request that came by the fast path has no attach id of
        // its own in the context (it holds whatever an earlier request of the proc left).
        int id = fp->f_path != nullptr && fp->f_path->link_id >= 0 ? fp->f_path->link_id : ctp->id;
        int len = resmgr_pathname(id, flags, path, static_cast<int>(room));
        if (len == -1) {
            r = errno;
        } else {
            if (len > room)
                len = static_cast<int>(room);
            if (fp->f_path != nullptr && fp->f_path->family == kLocalFamily)
                len = local_socket_name(fp, path, len, static_cast<int>(room));
            // The room's last byte is the terminator (with no room there is none to write).
            if (room > 0)
                path[room - 1] = '\0';
            ctp->status = len;
            SETIOV(ctp->iov, reply, kFdinfoHeader + static_cast<size_t>(len));
            r = _RESMGR_NPARTS(1);
        }
    }
    tcpip_request_end(ctp);
    return r;
}

int tcpip_stat(resmgr_context_t *ctp, io_stat_t *, void *ocb)
{
    struct file *fp = file_of(ocb);
    struct lwp *l = lwp_from_ctp(ctp);
    tcpip_request_begin(ctp, fp, 1);
    // Built aligned, then copied over the message (whose buffer is only 4-byte aligned).
    struct plat_stat st;
    std::memset(&st, 0, sizeof st);
    if (fp->f_path != nullptr)
        iofunc_stat(ctp, &fp->f_path->attr, &st);
    uint32_t dev = st.dev;
    uint64_t ino = st.ino;
    struct sys___fstat30_args a{-1, &st};
    int r = sys___fstat30(l, &a);
    if (r == 0) {
        st.dev = dev;
        st.ino = ino;
        apply_time_marks(fp);
        st.mtime = fp->f_mtime;
        st.atime = fp->f_atime;
        st.ctime = fp->f_ctime;
        std::memcpy(ctp->msg, &st, sizeof st);
        ctp->status = 0;
        SETIOV(ctp->iov, ctp->msg, sizeof st);
        r = _RESMGR_NPARTS(1);
    }
    tcpip_request_end(ctp);
    return r;
}

int tcpip_lseek(resmgr_context_t *, io_lseek_t *, void *)
{
    return ESPIPE;
}

int tcpip_notify(resmgr_context_t *ctp, io_notify_t *, void *ocb)
{
    struct file *fp = file_of(ocb);
    if (fp->f_ops == nullptr || fp->f_ops->fo_poll == nullptr)
        return EOPNOTSUPP;
    tcpip_request_begin(ctp, fp, 0);
    int r = fp->f_ops->fo_poll(fp, 0, lwp_from_ctp(ctp));
    tcpip_request_end(ctp);
    return r;
}

int unblock_value(const resmgr_context_t *ctp)
{
    return (ctp->info.flags & (MI_UNBLOCK_REQ | MI_UNBLOCK_RESTART)) == MI_UNBLOCK_RESTART ? LWAKE_RESTART : EINTR;
}

int tcpip_unblock(resmgr_context_t *ctp, io_pulse_t *, void *ocb)
{
    unblock(&stk_ctl, file_of(ocb), ctp->rcvid, unblock_value(ctp));
    return _RESMGR_NOREPLY;
}

} // extern "C"
