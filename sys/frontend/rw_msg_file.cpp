// Descriptor-level reads and writes through the file's operations, and the time-limit helpers.
#include "sys/frontend/rw_msg.h"

#include <cerrno>
#include <csignal>

#include "sys/kern/file.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/kern/uio.h"

namespace {

// Moves data between the client and the proc's current file, and does the arithmetic of timed
// waits. sys_read and sys_write check the file's mode, take two uses of it and pass a local offset
// to dofileread or dofilewrite. Those describe the transfer as one piece, call the file's
// operation, settle error against bytes moved and drop one use. The caller then stores the offset
// and drops the other.
constexpr long kUsecPerSec = 1000000;

// The uptime to the microsecond (the cached readings move in whole ticks).
void uptime_now(struct timeval *tv)
{
    uint64_t us = currtime_vyo(0) / 1000;
    tv->tv_sec = static_cast<time_t>(us / kUsecPerSec);
    tv->tv_usec = static_cast<suseconds_t>(us % kUsecPerSec);
}

// A one-piece transfer descriptor for the client's segment of the proc's message.
void client_uio(struct lwp *l, struct uio *uio, iov_t *iov, void *buf, size_t nbyte, off_t offset, enum uio_rw rw)
{
    SETIOV(iov, buf, nbyte);
    uio->uio_iov = iov;
    uio->uio_iovcnt = 1;
    uio->uio_offset = offset;
    uio->uio_resid = nbyte;
    uio->uio_rw = rw;
    uio->uio_vmspace = &l->l_vm;
}

// Data moved before an interruption counts: the caller sees the partial count, not the error.
int partial_ok(int error, size_t moved)
{
    // If 100 of 300 bytes moved before EINTR, the result is 0 and the count 100; with nothing
    // moved, EINTR stands. Other errors stand even after data moved.
    if (moved > 0 && (error == EINTR || error == EWOULDBLOCK || error == ERESTART))
        return 0;
    return error;
}

} // namespace

extern "C" {

int dofileread(struct lwp *l, int, struct file *fp, void *buf, ssize_t nbyte, off_t *offset, int flags,
               ssize_t *retval)
{
    if (nbyte < 0) {
        (void)file_unuse(fp, l);
        return EINVAL;
    }
    struct uio uio;
    iov_t iov;
    client_uio(l, &uio, &iov, buf, static_cast<size_t>(nbyte), *offset, UIO_READ);
    // The operation works on a copy, so the caller's offset moves only by the FOF_UPDATE_OFFSET
    // step below.
    off_t at = *offset;
    int error = fp->f_ops->fo_read(fp, &at, &uio, fp->f_cred, flags);
    size_t moved = static_cast<size_t>(nbyte) - uio.uio_resid;
    error = partial_ok(error, moved);
    if (flags & FOF_UPDATE_OFFSET)
        *offset += static_cast<off_t>(moved);
    *retval = static_cast<ssize_t>(moved);
    (void)file_unuse(fp, l);
    return error;
}

int dofilewrite(struct lwp *l, int, struct file *fp, const void *buf, ssize_t nbyte, off_t *offset, int flags,
                ssize_t *retval)
{
    if (nbyte < 0) {
        (void)file_unuse(fp, l);
        return EINVAL;
    }
    struct uio uio;
    iov_t iov;
    client_uio(l, &uio, &iov, const_cast<void *>(buf), static_cast<size_t>(nbyte), *offset, UIO_WRITE);
    off_t at = *offset;
    int error = fp->f_ops->fo_write(fp, &at, &uio, fp->f_cred, flags);
    size_t moved = static_cast<size_t>(nbyte) - uio.uio_resid;
    error = partial_ok(error, moved);
    // EPIPE is not among the errors partial_ok forgives, so the signal is sent even when some
    // bytes went out.
    if (error == EPIPE)
        psignal(l, SIGPIPE);
    if (flags & FOF_UPDATE_OFFSET)
        *offset += static_cast<off_t>(moved);
    *retval = static_cast<ssize_t>(moved);
    (void)file_unuse(fp, l);
    return error;
}

int sys_read(struct lwp *l, const struct sys_read_args *uap, ssize_t *retval)
{
    struct file *fp = l->l_fp;
    if (fp == nullptr || fp->f_ops == nullptr || !(fp->f_flag & FREAD))
        return EBADF;
    // One use for the read, which ends it; one of this call's own while it keeps the offset.
    fp->f_usecount += 2;
    off_t offset = fp->f_offset;
    int error = dofileread(l, uap->fd, fp, uap->buf, static_cast<ssize_t>(uap->nbyte), &offset, FOF_UPDATE_OFFSET,
                           retval);
    fp->f_offset = static_cast<int32_t>(offset);
    (void)file_unuse(fp, l);
    return error;
}

int sys_write(struct lwp *l, const struct sys_write_args *uap, ssize_t *retval)
{
    struct file *fp = l->l_fp;
    if (fp == nullptr || fp->f_ops == nullptr || !(fp->f_flag & FWRITE))
        return EBADF;
    // dofilewrite drops one use on each of its paths, the early EINVAL included; the second keeps
    // the file alive until f_offset is stored.
    fp->f_usecount += 2;
    off_t offset = fp->f_offset;
    int error = dofilewrite(l, uap->fd, fp, uap->buf, static_cast<ssize_t>(uap->nbyte), &offset, FOF_UPDATE_OFFSET,
                            retval);
    fp->f_offset = static_cast<int32_t>(offset);
    (void)file_unuse(fp, l);
    return error;
}

int inittimeleft(struct timeval *tv, struct timeval *start)
{
    if (itimerfix(tv) != 0)
        return -1;
    uptime_now(start);
    return 0;
}

int gettimeleft(struct timeval *tv, struct timeval *start)
{
    struct timeval now;
    uptime_now(&now);
    // With 2 s left, start at 10.2 s and now at 10.9 s, this gives 2 s and -700000 us; the borrow
    // below makes it 1 s and 300000 us.
    tv->tv_sec += start->tv_sec - now.tv_sec;
    tv->tv_usec += start->tv_usec - now.tv_usec;
    while (tv->tv_usec >= kUsecPerSec) {
        tv->tv_usec -= kUsecPerSec;
        tv->tv_sec++;
    }
    while (tv->tv_usec < 0) {
        tv->tv_usec += kUsecPerSec;
        tv->tv_sec--;
    }
    *start = now;
    return tvtohz(tv);
}

} // extern "C"
