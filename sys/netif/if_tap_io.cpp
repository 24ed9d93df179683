// Files and packet copies of the tun and tap devices.
#include "sys/netif/if_tap_io.h"

#include <cerrno>

#include "plat/iomsg.h"
#include "sys/kern/dev_file.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"

namespace {

// The last serial handed out; zero means none has been yet.
uint64_t serials;

}  // namespace

extern "C" {

uint64_t tt_next_serial(void)
{
    // Incremented before use, so the first unit gets 1 and the 0 in the handle of a file without a
    // unit matches no unit.
    return ++serials;
}

int tt_file_open(resmgr_context_t *ctp, io_open_t *msg, const struct fileops *ops, int32_t unit, uint64_t serial,
                 struct file **fpp)
{
    auto *h = static_cast<struct tt_handle *>(malloc_bsd(sizeof(struct tt_handle), M_DEVBUF, M_ZERO));
    if (h == nullptr)
        return ENOMEM;
    h->unit = unit;
    h->serial = serial;
    if (int err = dev_file_open(ctp, msg, ops, h, fpp)) {
        // The open failed, so the handle still belongs to this function.
        free_bsd(h, M_DEVBUF);
        return err;
    }
    return 0;
}

void tt_file_undo(resmgr_context_t *ctp, struct file *fp)
{
    // The handle goes first, while fp can still be read to reach it.
    free_bsd(fp->f_data, M_DEVBUF);
    dev_file_undo(ctp, fp);
}

struct mbuf *tt_chain_from_write(struct uio *uio, size_t len, int *err)
{
    struct mbuf *top = m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr) {
        *err = ENOBUFS;
        return nullptr;
    }
    // M_TRAILINGSPACE counts from m_len, so it must be set before the loop asks for the room.
    top->m_len = 0;
    top->m_pkthdr.len = static_cast<int32_t>(len);
    if (len > MHLEN) {
        m_clget(top, M_DONTWAIT);
        if (!(top->m_flags & M_EXT)) {
            m_freem(top);
            *err = ENOBUFS;
            return nullptr;
        }
    }
    struct mbuf *m = top;
    size_t left = len;
    for (;;) {
        size_t room = static_cast<size_t>(M_TRAILINGSPACE(m));
        size_t n = left < room ? left : room;
        if (int e = uiomove(mtod(m, char *), n, uio)) {
            m_freem(top);
            *err = e;
            return nullptr;
        }
        m->m_len = static_cast<int32_t>(n);
        left -= n;
        if (left == 0)
            break;
        // A remainder too big for a plain mbuf gets a cluster: with 2048-byte clusters, 4100 bytes
        // fill two of them and the last 4 go into a plain mbuf.
        struct mbuf *next = left > MLEN ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(top);
            *err = ENOBUFS;
            return nullptr;
        }
        next->m_len = 0;
        // Linked before it is filled, so that a failed copy frees it together with top.
        m->m_next = next;
        m = next;
    }
    *err = 0;
    return top;
}

int tt_chain_to_read(struct mbuf *m, struct uio *uio)
{
    int err = 0;
    while (m != nullptr) {
        if (err == 0 && uio->uio_resid > 0 && m->m_len > 0) {
            size_t n = static_cast<size_t>(m->m_len) < uio->uio_resid ? static_cast<size_t>(m->m_len) : uio->uio_resid;
            err = uiomove(mtod(m, void *), n, uio);
        }
        // m_free returns the next mbuf, so the walk goes on after an error and leaves nothing
        // allocated.
        m = m_free(m);
    }
    return err;
}

}  // extern "C"
