// The open handler, the plain-file stat of a socket path, the access check of device opens,
// and the tables the runtime serves requests with.
#include "sys/frontend/frontend.h"

#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/file.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/client_conn.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/sleep.h"
#include "sys/socket/socket_calls.h"
#include "sys/kern/stk_ctl.h"
#include "sys/cryptofw/cryptodev.h"

extern "C" {
// The handler of mount requests (the module loader's).
int lsm_mount(resmgr_context_t *ctp, io_mount_t *msg, void *handle, io_mount_extra_t *extra);
// The opens of the BPF, tun and tap devices (their drivers'); absent until those are built.
int bpf_open(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);
int tunopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);
int tapopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);
}
#pragma weak bpf_open
#pragma weak tunopen
#pragma weak tapopen

namespace {

// The extra block of a socket-creating open: extra type 5 of 4 bytes, whatever the eflag. The
// three bytes are read as one word (eflag in its low byte).
constexpr uint32_t kSocketExtraWord = (_IO_CONNECT_EXTRA_SOCKET << 8) | (sizeof(struct _io_connect_socket) << 16);

uint32_t extra_word(const io_open_t *msg)
{
    return static_cast<uint32_t>(msg->eflag) | (static_cast<uint32_t>(msg->extra_type) << 8) |
           (static_cast<uint32_t>(msg->extra_len) << 16);
}

int open_socket(struct lwp *l, struct path_info *pi, const void *extra, struct file **fpp)
{
    struct _io_connect_socket sx;
    std::memcpy(&sx, extra, sizeof sx);
    struct sys___socket30_args a{pi->family, sx.type, sx.protocol};
    return sys___socket30(l, &a, fpp);
}

void creds_set(struct lwp *l, kauth_cred_t cred)
{
    l->l_cred = cred;
    l->l_cred2 = cred != nullptr ? kauth_cred_hold(cred) : nullptr;
}

void creds_drop(struct lwp *l)
{
    if (l->l_cred != nullptr)
        kauth_cred_free(l->l_cred);
    if (l->l_cred2 != nullptr)
        kauth_cred_free(l->l_cred2);
    l->l_cred = l->l_cred2 = nullptr;
}

// A socket path opened as a plain file (a stat of the path, say): the path record itself is
// bound, and only stat is served on it.
int open_plain(resmgr_context_t *ctp, struct path_info *pi)
{
    int err = resmgr_open_bind(ctp, pi, &keep_stat_happy);
    if (err != 0)
        return err;
    pi->attr.flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return 0;
}

// A device open: the client's access to the node first, then the driver's open (ENOSYS while
// the driver is not there).
int open_device(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp, path_open_hook_t open)
{
    if (int err = msg_open_chk_access(ctp, msg, pi))
        return err;
    return open != nullptr ? open(ctp, msg, pi, fpp) : ENOSYS;
}

int open_by_kind(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, void *extra, struct file **fpp)
{
    switch (pi->kind) {
    case PATH_KIND_SOCKET:
        if (msg->file_type == _FTYPE_ANY)
            return open_plain(ctp, pi);
        if (msg->file_type == _FTYPE_SOCKET && extra != nullptr && extra_word(msg) - kSocketExtraWord < 256)
            return open_socket(lwp_from_ctp(ctp), pi, extra, fpp);
        return ENOSYS;
    case PATH_KIND_CRYPTO:
        if (int err = msg_open_chk_access(ctp, msg, pi))
            return err;
        return cryptodev_open(lwp_from_ctp(ctp), fpp);
    case PATH_KIND_HOOK:
        return open_device(ctp, msg, pi, fpp, pi->open_hook);
    case PATH_KIND_BPF:
        return open_device(ctp, msg, pi, fpp, bpf_open);
    case PATH_KIND_TUN:
        return open_device(ctp, msg, pi, fpp, tunopen);
    case PATH_KIND_TAP:
        return open_device(ctp, msg, pi, fpp, tapopen);
    default:
        return ENOSYS;
    }
}

// A request held while its connection has no file bound yet (an accept waits on the listener's
// file, the accepted one is bound only when it ends): its proc is found among the procs
// blocked on any file, and ends with EINTR as its reply. With none found the framework
// answers EINTR itself.
int open_unblock(resmgr_context_t *ctp, io_pulse_t *, void *, void *)
{
    for (struct file *fp = filehead; fp != nullptr; fp = fp->f_next)
        if (unblock(&stk_ctl, fp, ctp->rcvid, unblock_value(ctp)))
            return _RESMGR_NOREPLY;
    return _RESMGR_DEFAULT;
}

} // namespace

extern "C" {

const resmgr_connect_funcs_t tcpip_connect_funcs = {8, tcpip_open, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, open_unblock, nullptr};

const resmgr_connect_funcs_t mount_cfuncs = {_RESMGR_CONNECT_NFUNCS, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, lsm_mount};

constinit const struct request_tables frontend_tables = {&tcpip_connect_funcs, &mount_cfuncs, &nw_io_funcs};

constinit const resmgr_io_funcs_t keep_stat_happy = {
    .nfuncs = _IO_SLOT(_IO_STAT) + 1,
    .stat = af_stat,
};

int request_claim_cluster(struct lwp *l)
{
    struct stk_ctl *sc = &stk_ctl;
    if (l->l_held != nullptr || sc->recv_mbuf == nullptr || sc->recv_avail <= 0)
        return 0;
    struct mbuf *m = sc->recv_mbuf[sc->recv_start];
    // Only the cluster the message lies in: a proc whose message came another way claims none.
    if (m == nullptr || mtod(m, void *) != l->l_ctp.msg)
        return 0;
    m->m_next = nullptr;
    sc->recv_mbuf[sc->recv_start] = nullptr;
    sc->recv_start++;
    sc->recv_avail--;
    l->l_held = m;
    return 1;
}

int msg_open_chk_access(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi)
{
    struct _client_info info;
    int r = ConnectClientInfo_r(ctp->info.scoid, &info, CLIENT_INFO_NGROUPS_MAX);
    if (r < 0)
        return -r;
    uint32_t want = 0;
    if (msg->ioflag & _IO_FLAG_RD)
        want |= S_IREAD_ACC;
    if (msg->ioflag & _IO_FLAG_WR)
        want |= S_IWRITE_ACC;
    // An open that asks for neither still gets a file whose controls act on the device (attach
    // a capture to an interface, make it promiscuous, configure a tunnel): it needs both rights.
    if (want == 0)
        want = S_IREAD_ACC | S_IWRITE_ACC;
    return iofunc_check_access(ctp, &pi->attr, want, &info);
}

int tcpip_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra)
{
    struct lwp *l = lwp_from_ctp(ctp);
    auto *pi = static_cast<struct path_info *>(handle);
    if (l->l_held != nullptr)
        return EINVAL;
    request_claim_cluster(l);
    creds_set(l, kauth_cred_alloc());
    l->l_fp = nullptr;

    struct file *fp = nullptr;
    int err;
    if (pi->link_id != ctp->id)
        err = EBADF;
    else if (pi->link_id == -1)
        err = ENOENT;
    else
        err = open_by_kind(ctp, msg, pi, extra, &fp);
    ctp->status = 0;
    if (err == 0 && fp != nullptr) {
        fp_local_cache(&ctp->info, fp);
        fp->f_path = pi;
        fp->f_tmarks |= FILE_TMARK_ALL;
    }
    creds_drop(l);
    return err;
}

int af_stat(resmgr_context_t *ctp, io_stat_t *, void *ocb)
{
    auto *pi = static_cast<struct path_info *>(ocb);
    // The record is built aligned and copied: the message buffer is only 4-byte aligned.
    struct plat_stat st;
    iofunc_time_update(&pi->attr);
    iofunc_stat(ctp, &pi->attr, &st);
    std::memcpy(ctp->msg, &st, sizeof st);
    ctp->status = 0;
    return _RESMGR_PTR(ctp, ctp->msg, sizeof st);
}

} // extern "C"
