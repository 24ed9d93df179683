// Consuming a transfer descriptor whose data moved by other means (batched client transfers).
#include "sys/socket/socket_internal.h"

namespace so_impl {

void uio_skip(struct uio *uio, size_t n)
{
    while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
        iov_t *iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        size_t cnt = iov->iov_len < n ? iov->iov_len : n;
        if (cnt > uio->uio_resid)
            cnt = uio->uio_resid;
        if (iov->iov_base != nullptr)
            iov->iov_base = static_cast<char *>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= cnt;
        uio->uio_offset += static_cast<off_t>(cnt);
        n -= cnt;
    }
}

}  // namespace so_impl
