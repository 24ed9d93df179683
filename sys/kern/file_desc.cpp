// Descriptor-level calls on the proc's current file: close and fstat, and the owner of a
// descriptor for signal delivery.
#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/socket/socket_defs.h"

extern "C" {

int fdrelease(struct lwp *l)
{
    struct file *fp = l->l_fp;
    if (fp == nullptr)
        return EBADF;
    fp->f_usecount++;
    return closef(fp, l);
}

int sys_close(struct lwp *l)
{
    return fdrelease(l);
}

int sys___fstat30(struct lwp *l, const struct sys___fstat30_args *uap)
{
    struct file *fp = l->l_fp;
    if (fp == nullptr || fp->f_ops == nullptr)
        return EBADF;
    fp->f_usecount++;
    int error = fp->f_ops->fo_stat(fp, uap->sb, l);
    (void)file_unuse(fp, l);
    return error;
}

int fsetown(struct lwp *l, pid_t *pgid, int *rcvidp, unsigned long cmd, const void *data)
{
    if (cmd == TIOCSPGRP)
        return EOPNOTSUPP;
    int32_t want;
    std::memcpy(&want, data, sizeof want);
    // Signals go only to the client that asks for them: another process cannot be made the
    // target of this descriptor's signals.
    if (want != l->l_ctp.info.pid)
        return EOPNOTSUPP;
    *pgid = want;
    if (rcvidp != nullptr)
        *rcvidp = l->l_ctp.rcvid;
    return 0;
}

int fgetown(struct lwp *, pid_t pgid, unsigned long cmd, void *data)
{
    int32_t v = cmd == TIOCGPGRP ? -pgid : pgid;
    std::memcpy(data, &v, sizeof v);
    return 0;
}

int fowner_ioctl(struct lwp *l, unsigned long cmd, void *data, pid_t *pgid, int *rcvidp)
{
    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP:
    case TIOCSPGRP:
        return fsetown(l, pgid, rcvidp, cmd, data);
    case FIOGETOWN:
    case SIOCGPGRP:
    case TIOCGPGRP:
        return fgetown(l, *pgid, cmd, data);
    default:
        return -1;
    }
}

void fownsignal(int rcvid, int signo, int, int, void *)
{
    // Receive id 0 names no client (delivery would stay inside the manager).
    if (rcvid <= 0)
        return;
    struct plat_event ev;
    PEV_SIGNAL_INIT(&ev, signo);
    (void)MsgDeliverEvent_r(rcvid, &ev);
}

}  // extern "C"
