// The files of device nodes and the clients waiting on them.
#include "sys/kern/dev_file.h"

#include <cerrno>
#include <csignal>

#include "plat/iomsg.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"

namespace {

// Registrations fire for one unit of data; SIGIO carries the input band.
constexpr int kNotifyThreshold = 1;
constexpr int kSigioBandIn = 5;

}  // namespace

extern "C" {

int dev_file_open(resmgr_context_t *ctp, io_open_t *msg, const struct fileops *ops, void *data, struct file **fpp)
{
    struct file *fp = nullptr;
    if (int err = falloc(lwp_from_ctp(ctp), &fp))
        return err;
    if (int err = vyo_bindit(ctp, fp)) {
        // A failed bind hands nothing back: the use count is dropped, the file freed, and *fpp
        // stays unwritten.
        fp->f_usecount--;
        ffree(fp);
        return err;
    }
    // Only the access bits pass: an open with FREAD and other flags leaves just FREAD here.
    fp->f_flag = static_cast<int>(msg->ioflag & (FREAD | FWRITE));
    fp->f_type = DTYPE_MISC;
    fp->f_ops = ops;
    fp->f_data = data;
    // Cleared only once type, operations and data are set, so a half-filled file still counts as
    // larval.
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    *fpp = fp;
    return 0;
}

void dev_file_undo(resmgr_context_t *ctp, struct file *fp)
{
    vyo_unbind(ctp);
    // Detached before the free, because the data stays the caller's.
    fp->f_data = nullptr;
    ffree(fp);
}

int dev_notify_poll(struct lwp *l, iofunc_notify_t *notify, int trig, int *armed)
{
    resmgr_context_t *ctp = &l->l_ctp;
    // The cast below needs a whole io_notify_t, so a shorter message is refused before anything is
    // registered.
    if (ctp->msg == nullptr || ctp->info.msglen < sizeof(io_notify_t))
        return EINVAL;
    return iofunc_notify(ctp, static_cast<io_notify_t *>(ctp->msg), notify, trig, nullptr, armed);
}

void dev_notify_close(struct lwp *l, iofunc_notify_t *notify)
{
    if (l == nullptr)
        return;
    resmgr_context_t *ctp = &l->l_ctp;
    // Both triggers precede the removal, which would otherwise drop registrations that had not
    // fired. Unless notify_init found both strict calls, all three do nothing.
    notify_trigger_strictp(ctp, notify, kNotifyThreshold, IOFUNC_NOTIFY_INPUT);
    notify_trigger_strictp(ctp, notify, kNotifyThreshold, IOFUNC_NOTIFY_OUTPUT);
    notify_remove_strictp(ctp, notify, IOFUNC_NOTIFY_COUNT);
}

void dev_wake_input(iofunc_notify_t *notify, struct knote *klist, int signal_owner, int owner_rcvid, void *who)
{
    if (signal_owner)
        fownsignal(owner_rcvid, SIGIO, 0, kSigioBandIn, who);
    knote(klist, 0);
    // A zero count skips only this trigger; the notes have already run.
    if (notify[IOFUNC_NOTIFY_INPUT].cnt > 0)
        iofunc_notify_trigger(notify, kNotifyThreshold, IOFUNC_NOTIFY_INPUT);
}

}  // extern "C"
