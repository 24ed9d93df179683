// The default I/O handlers for servers built on attribute records and default OCBs, and the
// table initialisation that installs them. Every length a message claims is checked against
// what the client sent before it is used.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "plat/iofunc.h"
#include "registry.h"

namespace {

iofunc_ocb_t *ocb_of(void *ocb) { return static_cast<iofunc_ocb_t *>(ocb); }

// Replies with a record built over the message buffer (the request is done with by then).
int reply_in_place(resmgr_context_t *ctp, const void *data, size_t len)
{
    // The reply must fit the receive buffer, since it is sent from there. Callers build their
    // record on the stack, which is gone once the handler returns, hence the copy.
    if (ctp->msg_max_size < len)
        return EMSGSIZE;
    memmove(ctp->msg, data, len);
    return _RESMGR_PTR(ctp, ctp->msg, len);
}

// DCMD_ALL_SETFLAGS may change these flags only; the access mode and everything else stay as
// opened.
constexpr uint32_t kSettableFlags = PLAT_O_APPEND | PLAT_O_DSYNC | PLAT_O_SYNC | PLAT_O_RSYNC | PLAT_O_NONBLOCK | PLAT_O_ASYNC;

}  // namespace

extern "C" {

int iofunc_read_default(resmgr_context_t *ctp, io_read_t *, void *ocb)
{
    if (!(ocb_of(ocb)->ioflag & _IO_FLAG_RD))
        return EBADF;
    ctp->status = 0;   // nothing to read: end of file
    return _RESMGR_NPARTS(0);
}

int iofunc_write_default(resmgr_context_t *, io_write_t *, void *ocb)
{
    if (!(ocb_of(ocb)->ioflag & _IO_FLAG_WR))
        return EBADF;
    // A descriptor open for writing gets ENOSYS, as there is no default place to put data; a
    // server that accepts writes installs its own handler.
    return ENOSYS;
}

int iofunc_stat_default(resmgr_context_t *ctp, io_stat_t *, void *ocb)
{
    iofunc_attr_t *attr = ocb_of(ocb)->attr;
    struct plat_stat st;
    // Pending time marks are settled first, so the reply shows changes that chmod, chown or utime
    // only flagged.
    iofunc_time_update(attr);
    if (int r = iofunc_stat(ctp, attr, &st))
        return r;
    return reply_in_place(ctp, &st, sizeof st);
}

int iofunc_devctl_default(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb)
{
    iofunc_ocb_t *o = ocb_of(ocb);
    // The value follows the header directly, so both go out as one reply.
    struct {
        struct _io_devctl_reply hdr;
        int32_t value;
    } rep;
    switch (uint32_t(msg->dcmd)) {
    case DCMD_ALL_GETFLAGS:
        // Clearing the whole record keeps stale stack bytes in unset fields out of the reply.
        memset(&rep, 0, sizeof rep);
        rep.hdr.type = _IO_DEVCTL;
        rep.hdr.nbytes = sizeof rep.value;
        rep.value = int32_t(PLAT_OFLAG(o->ioflag));
        ctp->status = 0;
        return reply_in_place(ctp, &rep, sizeof rep);
    case DCMD_ALL_SETFLAGS: {
        int32_t flags;
        // nbytes is only the client's claim, so the bytes received are checked as well; otherwise
        // leftovers in the buffer could be read as flags.
        if (msg->nbytes < int32_t(sizeof flags) || plat::rm::received(ctp) < sizeof *msg + sizeof flags)
            return EINVAL;
        memcpy(&flags, msg + 1, sizeof flags);
        // The request replaces the whole settable set: if append is on and the client sends only
        // nonblock, append goes off, nonblock goes on and the access mode is kept.
        uint32_t keep = PLAT_OFLAG(o->ioflag) & ~kSettableFlags;
        o->ioflag = PLAT_IOFLAG(keep | (uint32_t(flags) & kSettableFlags));
        ctp->status = 0;
        return _RESMGR_NPARTS(0);
    }
    default:
        // Unknown commands are handed back to the layer as not handled here.
        return _RESMGR_DEFAULT;
    }
}

// The unblock pulse code answers the held request with this result, so the interrupted client sees
// EINTR, except where only a restarting handler interrupted it.
int iofunc_unblock_default(resmgr_context_t *, io_pulse_t *, void *) { return EINTR; }

int iofunc_lseek_default(resmgr_context_t *ctp, io_lseek_t *msg, void *ocb)
{
    iofunc_ocb_t *o = ocb_of(ocb);
    int64_t base;
    // Whence 0 counts from the start, 1 from the current offset and 2 from the end of the object.
    switch (msg->whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = o->offset;
        break;
    case 2:
        base = o->attr->nbytes;
        break;
    default:
        return EINVAL;
    }
    int64_t off;
    // The sum is checked before it is stored, so a refused seek leaves the offset alone: from
    // offset 100, a relative -150 gives -50 and EINVAL. Positions past the end are accepted.
    if (__builtin_add_overflow(base, msg->offset, &off) || off < 0)
        return EINVAL;
    o->offset = off;
    struct _io_lseek_reply rep{off};
    ctp->status = 0;
    return reply_in_place(ctp, &rep, sizeof rep);
}

int iofunc_chmod_default(resmgr_context_t *ctp, io_chmod_t *msg, void *ocb)
{
    iofunc_attr_t *attr = ocb_of(ocb)->attr;
    // Only root or the owner gets past this; the null info makes the check fetch the caller's
    // credentials from the kernel.
    if (int r = iofunc_check_access(ctp, attr, S_ISUID_ACC, nullptr))
        return r;
    // Only the low twelve bits change, so the file type survives: 0100644 with a requested 0755
    // becomes 0100755.
    attr->mode = (attr->mode & ~07777u) | (msg->mode & 07777u);
    attr->flags |= IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

int iofunc_chown_default(resmgr_context_t *ctp, io_chown_t *msg, void *ocb)
{
    iofunc_attr_t *attr = ocb_of(ocb)->attr;
    struct _client_info info;
    // The credentials are fetched here rather than through iofunc_check_access, because the rule
    // below also depends on which uid is requested.
    if (int r = iofunc_client_info(ctp, 0, &info))
        return r;
    // Only root gives a record away; its owner may only change its group.
    if (info.cred.euid != 0 && (info.cred.euid != attr->uid || (msg->uid != -1 && uint32_t(msg->uid) != attr->uid)))
        return EPERM;
    // An id of -1 means leave it unchanged.
    if (msg->uid != -1)
        attr->uid = uint32_t(msg->uid);
    if (msg->gid != -1)
        attr->gid = uint32_t(msg->gid);
    attr->flags |= IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

int iofunc_utime_default(resmgr_context_t *ctp, io_utime_t *msg, void *ocb)
{
    iofunc_attr_t *attr = ocb_of(ocb)->attr;
    // Setting the times to now needs only write permission, while choosing explicit times needs
    // ownership.
    if (int r = iofunc_check_access(ctp, attr, msg->cur_flag ? S_IWRITE_ACC : S_ISUID_ACC, nullptr))
        return r;
    if (msg->cur_flag) {
        // The marks are left pending, and iofunc_time_update fills in the clock time later.
        attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_ATIME;
    } else {
        attr->atime = msg->actime;
        attr->mtime = msg->modtime;
    }
    attr->flags |= IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

int iofunc_fdinfo_default(resmgr_context_t *ctp, io_fdinfo_t *msg, void *ocb)
{
    iofunc_ocb_t *o = ocb_of(ocb);
    // There must be room for the fixed record and at least one byte of path.
    if (ctp->msg_max_size < sizeof(struct _fdinfo) + 1)
        return EMSGSIZE;
    size_t room = ctp->msg_max_size - sizeof(struct _fdinfo);
    // The path gets the smaller of what the buffer holds and what the client asked for. path_len
    // is read now because the path is about to be written over the message buffer.
    if (msg->path_len < room)
        room = msg->path_len;
    struct _fdinfo info{};
    info.mode = o->attr->mode;
    info.ioflag = o->ioflag;
    info.offset = o->offset;
    info.size = o->attr->nbytes;
    info.count = o->attr->count;
    info.rcount = o->attr->rcount;
    info.wcount = o->attr->wcount;
    info.sflag = o->sflag;
    // The path goes in behind the space for the record, which is copied in front of it once the
    // path is known.
    char *path = static_cast<char *>(ctp->msg) + sizeof info;
    int need = resmgr_pathname(ctp->id, _RESMGR_PATHNAME_LOCALPATH, path, int(room));
    if (need < 0)
        return errno;
    memcpy(ctp->msg, &info, sizeof info);
    // The path may be longer than the room. With need 40 and room 16, 16 path bytes are sent and
    // the status is 40, which tells the client the full length.
    size_t len = size_t(need) < room ? size_t(need) : room;
    ctp->status = need;
    return _RESMGR_PTR(ctp, ctp->msg, sizeof info + len);
}

// Open counts are kept per OCB, not per descriptor, so duplicating or closing a duplicate changes
// nothing here; the OCB's last close does the counting.
int iofunc_dup_default(resmgr_context_t *, io_dup_t *, void *) { return 0; }
int iofunc_close_dup_default(resmgr_context_t *, io_close_t *, void *) { return 0; }
int iofunc_sync_default(resmgr_context_t *, io_sync_t *, void *) { return 0; }

// The lock taken is the attribute record's, so requests through different OCBs of one object
// exclude each other. Without an OCB or record there is nothing to lock and it succeeds; the
// unlock mirrors this test.
int iofunc_lock_ocb_default(resmgr_context_t *, void *, void *ocb)
{
    iofunc_ocb_t *o = ocb_of(ocb);
    return o && o->attr ? iofunc_attr_lock(o->attr) : 0;
}

int iofunc_unlock_ocb_default(resmgr_context_t *, void *, void *ocb)
{
    iofunc_ocb_t *o = ocb_of(ocb);
    return o && o->attr ? iofunc_attr_unlock(o->attr) : 0;
}

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t *connect, unsigned nio, resmgr_io_funcs_t *io)
{
    if (connect) {
        // The table is built from a zeroed local, so slots not assigned stay null, and nfuncs
        // never exceeds what this library knows.
        resmgr_connect_funcs_t c{};
        c.nfuncs = nconnect < _RESMGR_CONNECT_NFUNCS ? nconnect : _RESMGR_CONNECT_NFUNCS;
        c.open = iofunc_open_default;
        *connect = c;
    }
    if (io) {
        // Built the same way as the connect table. The lock and unlock slots belong together: a
        // server that replaces one must keep it matched to the other.
        resmgr_io_funcs_t f{};
        f.nfuncs = nio < _RESMGR_IO_NFUNCS ? nio : _RESMGR_IO_NFUNCS;
        f.read = iofunc_read_default;
        f.write = iofunc_write_default;
        f.close_ocb = iofunc_close_ocb_default;
        f.stat = iofunc_stat_default;
        f.devctl = iofunc_devctl_default;
        f.unblock = iofunc_unblock_default;
        f.lseek = iofunc_lseek_default;
        f.chmod = iofunc_chmod_default;
        f.chown = iofunc_chown_default;
        f.utime = iofunc_utime_default;
        f.openfd = iofunc_openfd_default;
        f.fdinfo = iofunc_fdinfo_default;
        f.dup = iofunc_dup_default;
        f.close_dup = iofunc_close_dup_default;
        f.lock_ocb = iofunc_lock_ocb_default;
        f.unlock_ocb = iofunc_unlock_ocb_default;
        f.sync = iofunc_sync_default;
        *io = f;
    }
}

}  // extern "C"
