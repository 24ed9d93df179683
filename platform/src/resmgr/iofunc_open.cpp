// Opens with the defaults: the access an open asks for (its I/O flags) checked against the
// attribute record, an OCB made, counted and bound; and the OCB's end at its last close.
#include <cerrno>
#include <cstdlib>

#include "plat/iofunc.h"

namespace {

constexpr uint16_t kOcbOwned = 0x8000;   // made by iofunc_ocb_attach: close_ocb frees it

// Called with 1 at open and -1 at close or a failed bind. The read and write bits of ioflag must
// be the same both times or the counts drift; a read-write open counts once in each of the three.
void count_open(iofunc_attr_t *attr, uint32_t ioflag, int delta)
{
    attr->count += delta;
    if (ioflag & _IO_FLAG_RD)
        attr->rcount += delta;
    if (ioflag & _IO_FLAG_WR)
        attr->wcount += delta;
}

// Translates the I/O flags into the owner-position bits that iofunc_check_access expects.
uint32_t access_wanted(uint32_t ioflag)
{
    uint32_t want = 0;
    if (ioflag & _IO_FLAG_RD)
        want |= S_IREAD_ACC;
    if (ioflag & _IO_FLAG_WR)
        want |= S_IWRITE_ACC;
    return want;
}

}  // namespace

extern "C" {

int iofunc_open(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, iofunc_attr_t *,
                const struct _client_info *info)
{
    if (!ctp || !msg || !attr)
        return EINVAL;
    uint32_t oflag = PLAT_OFLAG(msg->ioflag);
    // Only the two flags together fail; create alone simply opens the existing record.
    if ((oflag & (PLAT_O_CREAT | PLAT_O_EXCL)) == (PLAT_O_CREAT | PLAT_O_EXCL))
        return EEXIST;   // the record is there already
    uint32_t want = access_wanted(msg->ioflag);
    // An open for neither reading nor writing needs no permission on the record.
    if (!want)
        return 0;
    return iofunc_check_access(ctp, attr, want, info);
}

int iofunc_ocb_attach(resmgr_context_t *ctp, io_open_t *msg, iofunc_ocb_t *ocb, iofunc_attr_t *attr,
                      const resmgr_io_funcs_t *io_funcs)
{
    if (!ctp || !attr)
        return EINVAL;
    // With no OCB passed in, one is made here and marked for close to free; a caller's OCB is left
    // in the caller's hands.
    bool owned = !ocb;
    if (owned) {
        ocb = static_cast<iofunc_ocb_t *>(calloc(1, sizeof *ocb));
        if (!ocb)
            return ENOMEM;
        ocb->flags = kOcbOwned;
    }
    ocb->attr = attr;
    // A null msg means the OCB already carries its flags, as iofunc_openfd_default arranges.
    if (msg) {
        ocb->ioflag = msg->ioflag;
        ocb->sflag = msg->sflag;
    }
    uint32_t oflag = PLAT_OFLAG(ocb->ioflag);
    // Truncation takes effect only on an open with write access.
    if ((ocb->ioflag & _IO_FLAG_WR) && (oflag & PLAT_O_TRUNC)) {
        attr->nbytes = 0;
        attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    }
    // The open is counted before it is bound, so a bound OCB is already in the counts; a failed
    // bind takes it back.
    count_open(attr, ocb->ioflag, 1);
    int r = resmgr_open_bind(ctp, ocb, io_funcs);
    if (r != 0) {
        count_open(attr, ocb->ioflag, -1);
        // Only an OCB made in this call is freed. iofunc_openfd_default frees its own on failure,
        // so freeing it here as well would be a double free.
        if (owned)
            free(ocb);
    }
    return r;
}

void iofunc_ocb_detach(resmgr_context_t *, iofunc_ocb_t *ocb)
{
    if (ocb && ocb->attr)
        count_open(ocb->attr, ocb->ioflag, -1);
}

int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *)
{
    // The handle given at attach must be the attribute record, as it is cast without a check.
    auto *attr = static_cast<iofunc_attr_t *>(handle);
    if (int r = iofunc_open(ctp, msg, attr, nullptr, nullptr))
        return r;
    return iofunc_ocb_attach(ctp, msg, nullptr, attr, nullptr);
}

int iofunc_openfd_default(resmgr_context_t *ctp, io_openfd_t *msg, void *ocb)
{
    auto *src = static_cast<iofunc_ocb_t *>(ocb);
    if (!src || !src->attr)
        return EBADF;
    if (msg->xtype != _IO_OPENFD_NONE)
        return ENOSYS;
    // A descriptor opened from another never has more access than it.
    if (msg->ioflag & ~src->ioflag & _IO_FLAG_MASK)
        return EACCES;
    // The new descriptor shares the record but has its own OCB, so its offset starts at 0 and
    // moves independently.
    auto *nocb = static_cast<iofunc_ocb_t *>(calloc(1, sizeof(iofunc_ocb_t)));
    if (!nocb)
        return ENOMEM;
    // iofunc_ocb_attach treats this OCB as the caller's, so the mark is set here for the last
    // close to free it.
    nocb->flags = kOcbOwned;
    nocb->ioflag = msg->ioflag;
    nocb->sflag = msg->sflag;
    int r = iofunc_ocb_attach(ctp, nullptr, nocb, src->attr, nullptr);
    if (r != 0)
        free(nocb);
    return r;
}

int iofunc_close_ocb_default(resmgr_context_t *ctp, void *, void *ocb)
{
    auto *o = static_cast<iofunc_ocb_t *>(ocb);
    if (!o)
        return 0;
    // Detaching reads the record and flags through the OCB, so it must come before the free. An
    // OCB without the mark is only uncounted, and its memory stays with the server.
    iofunc_ocb_detach(ctp, o);
    if (o->flags & kOcbOwned)
        free(o);
    return 0;
}

}  // extern "C"
