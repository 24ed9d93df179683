// Regions of a struct uio of iovecs, for the software driver's iovec buffers. The driver checks
// a request's regions before it calls these; a broken region here is a programming error.
#include <cstring>

#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/log.h"
#include "sys/kern/uio.h"

extern "C" {

// Walks the iovecs twice over one cursor: first dropping whole iovecs until off falls inside one,
// then copying piece by piece into the flat buffer cp, which must hold len bytes. With iovecs of
// 10 and 20 bytes, off 6 and len 8 copy 4 bytes from the first and 4 from the second.
void cuio_copydata(struct uio *uio, int off, int len, void *cp)
{
    iov_t *iov = uio->uio_iov;
    int iol = uio->uio_iovcnt;
    auto *dst = static_cast<uint8_t *>(cp);
    if (off < 0)
        panic("cuio_copydata: off %d < 0", off);
    if (len < 0)
        panic("cuio_copydata: len %d < 0", len);
    while (off > 0) {
        if (iol == 0)
            panic("iov_copydata: empty in skip");
        // An off equal to iov_len does not stop here: it becomes 0 and the copy starts at the next
        // iovec. Empty iovecs are passed over the same way.
        if (static_cast<size_t>(off) < iov->iov_len)
            break;
        off -= static_cast<int>(iov->iov_len);
        iol--;
        iov++;
    }
    while (len > 0) {
        if (iol == 0)
            panic("cuio_copydata: empty");
        size_t count = iov->iov_len - static_cast<size_t>(off);
        if (count > static_cast<size_t>(len))
            count = static_cast<size_t>(len);
        std::memcpy(dst, static_cast<uint8_t *>(iov->iov_base) + off, count);
        len -= static_cast<int>(count);
        dst += count;
        // Only the first piece starts inside an iovec. A leftover off larger than the next iov_len
        // would wrap the unsigned count.
        off = 0;
        iol--;
        iov++;
    }
}

// The reverse of cuio_copydata, with the same skip and clipping: bytes of the iovecs outside the
// region keep their values. Running out of iovecs is noticed only on reaching the end, after the
// earlier pieces have been written.
void cuio_copyback(struct uio *uio, int off, int len, const void *cp)
{
    iov_t *iov = uio->uio_iov;
    int iol = uio->uio_iovcnt;
    auto *src = static_cast<const uint8_t *>(cp);
    if (off < 0)
        panic("cuio_copyback: off %d < 0", off);
    if (len < 0)
        panic("cuio_copyback: len %d < 0", len);
    while (off > 0) {
        if (iol == 0)
            panic("cuio_copyback: empty in skip");
        if (static_cast<size_t>(off) < iov->iov_len)
            break;
        off -= static_cast<int>(iov->iov_len);
        iol--;
        iov++;
    }
    while (len > 0) {
        if (iol == 0)
            panic("uio_copyback: empty");
        size_t count = iov->iov_len - static_cast<size_t>(off);
        if (count > static_cast<size_t>(len))
            count = static_cast<size_t>(len);
        std::memcpy(static_cast<uint8_t *>(iov->iov_base) + off, src, count);
        len -= static_cast<int>(count);
        src += count;
        off = 0;
        iol--;
        iov++;
    }
}

// Returns the index of the iovec holding byte loc and sets *off to the place within it, or returns
// -1 and leaves *off unset. Unlike the copy routines it does not panic on a bad position.
int cuio_getptr(struct uio *uio, int loc, int *off)
{
    if (loc < 0)
        return -1;
    iov_t *iov = uio->uio_iov;
    int iol = uio->uio_iovcnt;
    int ind = 0;
    while (loc >= 0 && ind < iol) {
        size_t n = iov[ind].iov_len;
        if (static_cast<size_t>(loc) < n) {
            *off = loc;
            return ind;
        }
        loc -= static_cast<int>(n);
        // The end of the data is a valid position, one past the last byte, so *off may equal
        // iov_len and must not be read through. With iovecs of 10 and 20 bytes, loc 10 gives index
        // 1, offset 0; loc 30 gives index 1, offset 20; loc 31 gives -1.
        if (loc == 0 && ind == iol - 1) {
            *off = static_cast<int>(n);
            return ind;
        }
        ind++;
    }
    return -1;
}

// Hands f each contiguous piece of the region in order, without copying. A len of 0 never calls f,
// while an empty iovec inside the region calls it with length 0.
int cuio_apply(struct uio *uio, int off, int len, int (*f)(void *arg, void *data, unsigned len), void *arg)
{
    iov_t *iov = uio->uio_iov;
    int iol = uio->uio_iovcnt;
    if (len < 0)
        panic("%s: len %d < 0", "cuio_apply", len);
    if (off < 0)
        panic("%s: off %d < 0", "cuio_apply", off);
    int ind = 0;
    while (off > 0) {
        if (ind >= iol)
            panic("cuio_apply: out of ivecs before data in uio");
        size_t uiolen = iov[ind].iov_len;
        if (static_cast<size_t>(off) < uiolen)
            break;
        off -= static_cast<int>(uiolen);
        ind++;
    }
    while (len > 0) {
        if (ind >= iol)
            panic("cuio_apply: out of ivecs when processing uio");
        size_t count = iov[ind].iov_len - static_cast<size_t>(off);
        if (count > static_cast<size_t>(len))
            count = static_cast<size_t>(len);
        // A nonzero result ends the walk and is returned unchanged; pieces already given to f are
        // not undone.
        int rval = f(arg, static_cast<uint8_t *>(iov[ind].iov_base) + off, static_cast<unsigned>(count));
        if (rval != 0)
            return rval;
        len -= static_cast<int>(count);
        off = 0;
        ind++;
    }
    return 0;
}

}  // extern "C"
