// Moving data between a buffer and a transfer descriptor.
#include "sys/kern/uio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

struct uio_space uio_local_space = {nullptr, LSEG_LOCAL};

namespace {

// One step of the walk: the bytes the descriptor's current piece gives to a transfer of at most
// `want` bytes, skipping exhausted pieces; 0 when the descriptor has nothing left.
size_t next_chunk(struct uio *uio, size_t want)
{
    while (uio->uio_iovcnt > 0 && uio->uio_iov->iov_len == 0) {
        uio->uio_iov++;
        uio->uio_iovcnt--;
    }
    if (uio->uio_iovcnt <= 0)
        return 0;
    return std::min({want, uio->uio_iov->iov_len, uio->uio_resid});
}

void advance(struct uio *uio, size_t cnt)
{
    iov_t *iov = uio->uio_iov;
    // The base may be an offset into a client's message rather than an address (0 for its
    // start): moved as a number, which a null base allows.
    iov->iov_base = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(iov->iov_base) + cnt);
    iov->iov_len -= cnt;
    uio->uio_resid -= cnt;
    uio->uio_offset += (off_t)cnt;
}

// Applies the walk for `n` bytes without copying (a client transfer, after it succeeded).
void consume(struct uio *uio, size_t n)
{
    while (n > 0 && uio->uio_resid > 0) {
        size_t cnt = next_chunk(uio, n);
        if (cnt == 0)
            break;
        advance(uio, cnt);
        n -= cnt;
    }
}

int move_local(char *buf, size_t n, struct uio *uio)
{
    if (uio->uio_rw != UIO_READ && uio->uio_rw != UIO_WRITE)
        return EINVAL;
    while (n > 0 && uio->uio_resid > 0) {
        size_t cnt = next_chunk(uio, n);
        if (cnt == 0)
            break;
        // Conventional direction: a read moves the buffer into the pieces, a write the reverse.
        if (uio->uio_rw == UIO_READ)
            std::memcpy(uio->uio_iov->iov_base, buf, cnt);
        else
            std::memcpy(buf, uio->uio_iov->iov_base, cnt);
        advance(uio, cnt);
        buf += cnt;
        n -= cnt;
    }
    return 0;
}

// The client's pieces are positions in its message, at the proc's running offset: only their
// lengths matter. The buffer ranges are collected (at most UIO_CLIENT_PARTS) and moved in one
// call; the descriptor changes only for the bytes that call moved.
int move_client(char *buf, size_t n, struct uio *uio)
{
    if (uio->uio_rw != UIO_READ && uio->uio_rw != UIO_WRITE)
        return EINVAL;
    struct lwp *p = uio->uio_vmspace->us_proc;
    iov_t parts[UIO_CLIENT_PARTS];
    int nparts = 0;
    struct uio plan = *uio;
    iov_t piece = {};
    size_t total = 0;
    // Walk a copy: the pieces themselves are only read here.
    while (n > total && plan.uio_resid > 0) {
        while (plan.uio_iovcnt > 0 && plan.uio_iov->iov_len == 0) {
            plan.uio_iov++;
            plan.uio_iovcnt--;
        }
        if (plan.uio_iovcnt <= 0)
            break;
        piece = *plan.uio_iov;
        size_t cnt = std::min({n - total, piece.iov_len, plan.uio_resid});
        if (nparts == UIO_CLIENT_PARTS)
            return ERANGE;
        SETIOV(&parts[nparts], buf + total, cnt);
        nparts++;
        total += cnt;
        plan.uio_resid -= cnt;
        plan.uio_iov++;
        plan.uio_iovcnt--;
    }
    if (nparts == 0)
        return 0;
    ssize_t moved = uio->uio_rw == UIO_READ
        ? MsgWritev_r(p->l_ctp.rcvid, parts, nparts, p->l_offset)
        : MsgReadv_r(p->l_ctp.rcvid, parts, nparts, p->l_offset);
    if (moved < 0)
        return (int)-moved;
    p->l_offset += (size_t)moved;
    consume(uio, std::min((size_t)moved, total));
    return 0;
}

} // namespace

extern "C" int uiomove(void *buf, size_t n, struct uio *uio)
{
    if (n == 0 || uio->uio_resid == 0)
        return 0;
    switch (uio->uio_vmspace->us_seg) {
    case LSEG_CLIENT:
        return move_client(static_cast<char *>(buf), n, uio);
    case LSEG_LOCAL:
        return move_local(static_cast<char *>(buf), n, uio);
    default:
        return EINVAL;
    }
}
