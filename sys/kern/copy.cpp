// Client memory: copies between stack memory and a client "address", which is a position in
// the proc's received message. What the received buffer holds is used in place; the rest
// comes from, or goes to, the client. Also the answers to embedded-pointer queries.
#include "sys/kern/copy.h"

#include <cerrno>
#include <cstring>

#include "plat/errno.h"
#include "plat/kernel.h"
#include "sys/kern/lwp.h"

namespace {

struct ClientSpan {
    char *base;  // start of the received message
    size_t off;  // offset of the address in the client's message
};

// The offset of uaddr in the client's message: 0, or EFAULT below the message (or for an end
// that does not fit an offset).
int locate(resmgr_context_t *ctp, const void *uaddr, size_t len, ClientSpan *span)
{
    auto *base = static_cast<char *>(ctp->msg);
    auto *p = static_cast<const char *>(uaddr);
    if (base == nullptr || p < base)
        return EFAULT;
    size_t off = static_cast<size_t>(p - base);
    if (len > SIZE_MAX - off)
        return EFAULT;
    *span = {base, off};
    return 0;
}

// Bytes of the buffer at msg that hold this request's data (received, or written since).
size_t valid_bytes(const resmgr_context_t *ctp)
{
    return ctp->size < ctp->msg_max_size ? ctp->size : ctp->msg_max_size;
}

// Takes the copy flags that apply to this copy (the one-shot ones are cleared).
uint32_t take_flags(struct lwp *l)
{
    uint32_t f = l->l_segflg;
    l->l_segflg &= ~(LCOPY_PLAIN | LCOPY_BOUNDED);
    return f;
}

struct Copy {
    struct lwp *l;
    uint32_t flags;
    bool plain;
    ClientSpan span;
};

// The checks every copy makes: 0 to go on, -1 for a copy with nothing to move, or an errno.
// `out`: a copy towards the client (its reply buffer bounds it), else from the client (its send).
int begin_copy(const void *uaddr, size_t len, bool out, Copy *c)
{
    c->l = curlwp;
    if (c->l == nullptr)
        return EFAULT;
    c->flags = take_flags(c->l);
    if (len == 0)
        return -1;
    c->plain = (c->flags & LCOPY_PLAIN) != 0;
    if (c->plain)
        return 0;
    resmgr_context_t *ctp = &c->l->l_ctp;
    if (int error = locate(ctp, uaddr, len, &c->span))
        return error;
    size_t bound = out ? ctp->info.dstmsglen : ctp->info.srcmsglen;
    if ((c->flags & LCOPY_BOUNDED) && c->span.off + len > bound)
        return EMSGOVERRUN;
    return 0;
}

constexpr size_t EMBED_PAIRS_OFF = 32;
constexpr size_t EMBED_PAIR = 8;

int write_pair(void *msg, size_t index, uint32_t ptr, uint32_t len)
{
    uint32_t pair[2] = {ptr, len};
    return copyout(pair, static_cast<char *>(msg) + EMBED_PAIRS_OFF + index * EMBED_PAIR, sizeof pair);
}

// The pairs a client's reply buffer can take (no bound when its size is not known).
size_t pairs_that_fit(size_t count)
{
    struct lwp *l = curlwp;
    size_t room = l != nullptr ? l->l_ctp.info.dstmsglen : 0;
    if (room == 0)
        return count;
    size_t fit = room > EMBED_PAIRS_OFF ? (room - EMBED_PAIRS_OFF) / EMBED_PAIR : 0;
    return count < fit ? count : fit;
}

}  // namespace

extern "C" {

int copyout(const void *kaddr, void *uaddr, size_t len)
{
    Copy c;
    if (int r = begin_copy(uaddr, len, true, &c))
        return r < 0 ? 0 : r;
    if (c.plain) {
        std::memmove(uaddr, kaddr, len);
        return 0;
    }
    struct lwp *l = c.l;
    uint32_t flags = c.flags;
    resmgr_context_t *ctp = &l->l_ctp;
    ClientSpan span = c.span;
    size_t local = 0;
    if (!(flags & LCOPY_NOLOCAL) && span.off < ctp->msg_max_size) {
        local = ctp->msg_max_size - span.off < len ? ctp->msg_max_size - span.off : len;
        std::memmove(span.base + span.off, kaddr, local);
        // What was written here is valid for later copies in.
        if (span.off + local > ctp->size && span.off <= ctp->size)
            ctp->size = span.off + local;
    }
    if (local < len) {
        ssize_t r = MsgWrite_r(ctp->rcvid, static_cast<const char *>(kaddr) + local, len - local, span.off + local);
        if (r < 0)
            return static_cast<int>(-r);
    }
    l->l_offset = span.off + len;
    return 0;
}

int copyin(const void *uaddr, void *kaddr, size_t len)
{
    Copy c;
    if (int r = begin_copy(uaddr, len, false, &c))
        return r < 0 ? 0 : r;
    if (c.plain) {
        std::memmove(kaddr, uaddr, len);
        return 0;
    }
    resmgr_context_t *ctp = &c.l->l_ctp;
    ClientSpan span = c.span;
    // Only bytes of this request are taken from the buffer: past them it holds whatever an
    // earlier message left, which belongs to somebody else.
    size_t valid = valid_bytes(ctp);
    size_t local = 0;
    if (span.off < valid) {
        local = valid - span.off < len ? valid - span.off : len;
        std::memmove(kaddr, span.base + span.off, local);
    }
    if (local < len) {
        ssize_t r = MsgRead_r(ctp->rcvid, static_cast<char *>(kaddr) + local, len - local, span.off + local);
        if (r < 0)
            return static_cast<int>(-r);
        // The client sent less than this: the rest reads as zero bytes, never as stale memory.
        if (static_cast<size_t>(r) < len - local)
            std::memset(static_cast<char *>(kaddr) + local + r, 0, len - local - static_cast<size_t>(r));
    }
    return 0;
}

void *client_addr(uint32_t off)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr)
        return nullptr;
    return static_cast<char *>(l->l_ctp.msg) + off;
}

int ioctl_getoneptrembed(void *msg, uint32_t ptr, uint32_t len, int index)
{
    if (index < 0)
        return EINVAL;
    return write_pair(msg, static_cast<size_t>(index), ptr, len);
}

int ioctl_getptrembed(void *msg, uint32_t ptr, uint32_t len, int count)
{
    if (int error = write_pair(msg, 0, ptr, len))
        return error;
    if (count < 2)
        return 0;
    size_t zeros = pairs_that_fit(static_cast<size_t>(count));
    static const unsigned char nothing[EMBED_PAIR * 64] = {};
    for (size_t i = 1; i < zeros;) {
        size_t n = zeros - i < 64 ? zeros - i : 64;
        if (int error = copyout(nothing, static_cast<char *>(msg) + EMBED_PAIRS_OFF + i * EMBED_PAIR, n * EMBED_PAIR))
            return error;
        i += n;
    }
    return 0;
}

}  // extern "C"
