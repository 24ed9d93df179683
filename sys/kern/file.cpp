// File records: allocation, release with the unblocking of the closer's procs, the list of
// open files and the stub operations.
#include "sys/kern/file.h"

#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"

extern "C" {

struct file *filehead;
int nfiles;
struct pool file_pool;
POOL_INIT(file_pool, sizeof(struct file), 0, 0, 0, "filepl", nullptr);

}  // extern "C"

namespace {

// The message type of an openfd request, whose proc works for the connection it names.
constexpr int32_t IO_OPENFD_TYPE = 0x10d;
// Where the named connection's server connection id and connection id lie in that request.
constexpr size_t OPENFD_SCOID_OFF = 12 + 20;
constexpr size_t OPENFD_COID_OFF = 12 + 24;

struct conn_id {
    int32_t scoid;
    int32_t coid;
};

// The client connection a proc works for.
conn_id connection_of(const struct lwp *p)
{
    conn_id id = {p->l_ctp.info.scoid, p->l_ctp.info.coid};
    if (p->l_msgtype == IO_OPENFD_TYPE && p->l_ctp.msg != nullptr &&
        p->l_ctp.info.msglen >= OPENFD_COID_OFF + sizeof(int32_t)) {
        const char *m = static_cast<const char *>(p->l_ctp.msg);
        std::memcpy(&id.scoid, m + OPENFD_SCOID_OFF, sizeof id.scoid);
        std::memcpy(&id.coid, m + OPENFD_COID_OFF, sizeof id.coid);
    }
    return id;
}

// The first proc blocked on fp for the closer's connection, other than the closer itself.
struct lwp *blocked_of_connection(struct file *fp, const struct lwp *closer, conn_id who)
{
    for (struct lwp *p = fp->f_blocked; p != nullptr; p = p->l_run_next) {
        if (p == closer)
            continue;
        conn_id c = connection_of(p);
        if (c.scoid == who.scoid && c.coid == who.coid)
            return p;
    }
    return nullptr;
}

// Ends the sleeps of the procs the closing connection has blocked on fp: 1 when any was ended.
bool end_blocked_procs(struct file *fp, struct lwp *closer)
{
    if (closer == nullptr)
        return false;
    conn_id who = connection_of(closer);
    bool ended = false;
    // Each unblock changes the list: look again from its head.
    while (struct lwp *p = blocked_of_connection(fp, closer, who)) {
        if (unblock(&stk_ctl, fp, p->l_ctp.rcvid, LWAKE_CLOSED) == 0)
            break;
        ended = true;
    }
    return ended;
}

// Ends the sleeps of every proc blocked on fp.
void end_all_blocked_procs(struct file *fp)
{
    while (struct lwp *p = fp->f_blocked)
        if (unblock(&stk_ctl, fp, p->l_ctp.rcvid, LWAKE_CLOSED) == 0)
            break;
}

}  // namespace

extern "C" {

struct lwp **file_blocked_head(struct file *fp)
{
    return fp != nullptr ? &fp->f_blocked : nullptr;
}

int falloc(struct lwp *l, struct file **fpp)
{
    auto *fp = static_cast<struct file *>(pool_get(&file_pool, 0));
    if (fp == nullptr)
        return ENOMEM;
    std::memset(fp, 0, sizeof *fp);
    fp->f_iflags = FIF_LARVAL;
    nfiles++;
    fp->f_next = filehead;
    if (filehead != nullptr)
        filehead->f_prevp = &fp->f_next;
    filehead = fp;
    fp->f_prevp = &filehead;
    fp->f_count = 1;
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;
    fp->f_cred = cred != nullptr && !KAUTH_CRED_RESERVED(cred) ? kauth_cred_hold(cred) : cred;
    if (fpp != nullptr) {
        fp->f_usecount++;
        *fpp = fp;
    }
    return 0;
}

void ffree(struct file *fp)
{
    if (fp->f_next != nullptr)
        fp->f_next->f_prevp = fp->f_prevp;
    *fp->f_prevp = fp->f_next;
    if (fp->f_cred != nullptr && !KAUTH_CRED_RESERVED(fp->f_cred))
        kauth_cred_free(fp->f_cred);
    nfiles--;
    pool_put(&file_pool, fp);
}

int closef(struct file *fp, struct lwp *l)
{
    if (fp == nullptr)
        return 0;
    // The closer's other requests on this file end with EBADF and run before the close goes
    // on, so none of them is left sleeping on a file that goes away.
    if (end_blocked_procs(fp, l) && curlwp != nullptr && curlwp->l_pnum != 0)
        resched_force(curlwp, curlwp->l_priority);
    fp->f_count--;
    if (fp->f_ops != nullptr && fp->f_ops->fo_close1 != nullptr)
        fp->f_ops->fo_close1(fp, l);
    if (fp->f_count == 0) {
        // Nothing names the file any more (its client went, say). Requests of other
        // connections may still use it: one asleep on it, or one woken (by the hang-up of its
        // peer) that has not run yet. Every sleep on it ends now, a later one at once, and the
        // last use left closes it.
        fp->f_iflags |= FIF_CLOSING;
        end_all_blocked_procs(fp);
    }
    return file_unuse(fp, l);
}

int file_unuse(struct file *fp, struct lwp *l)
{
    if (--fp->f_usecount > 0 || !(fp->f_iflags & FIF_CLOSING))
        return 0;
    // The close itself may sleep (a lingering socket): it is a close, not a use of a closing file.
    fp->f_iflags &= ~FIF_CLOSING;
    int error = fp->f_ops != nullptr && fp->f_ops->fo_close != nullptr ? fp->f_ops->fo_close(fp, l) : 0;
    ffree(fp);
    return error;
}

int fnullop_fcntl(struct file *, unsigned cmd, void *, struct lwp *)
{
    return cmd == F_SETFL ? 0 : EOPNOTSUPP;
}

int fnullop_poll(struct file *, int, struct lwp *) { return EOPNOTSUPP; }
int fnullop_kqfilter(struct file *, struct knote *) { return 0; }
int fnullop_stat(struct file *, struct plat_stat *, struct lwp *) { return 0; }
int fnullop_read(struct file *, off_t *, struct uio *, kauth_cred_t, int) { return 0; }
int fnullop_write(struct file *, off_t *, struct uio *, kauth_cred_t, int) { return 0; }
int fbadop_stat(struct file *, struct plat_stat *, struct lwp *) { return EOPNOTSUPP; }

void knote(struct knote *, long) {}
void knote_free(struct knote *) {}

}  // extern "C"

namespace {

void filt_seltruedetach(struct knote *) {}

int filt_seltrue(struct knote *kn, long)
{
    kn->kn_data = 0;
    return 1;
}

}  // namespace

extern "C" {

const struct filterops seltrue_filtops = {1, nullptr, filt_seltruedetach, filt_seltrue};

int seltrue_kqfilter(void *, struct knote *kn)
{
    switch (kn->kn_filter) {
    case EVFILT_READ:
    case EVFILT_WRITE:
        kn->kn_fop = &seltrue_filtops;
        return 0;
    default:
        return 1;
    }
}

}  // extern "C"
