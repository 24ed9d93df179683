// Cursors over the software driver's buffers.
#include "sys/cryptofw/swcr_buf.h"

#include <cstring>

#include "sys/cryptofw/crypto.h"
#include "sys/kern/uio.h"
#include "sys/mem/mbuf.h"

namespace swcr {

// Gives mbuf chains, iovecs and flat buffers one interface, so that callers need not know how the
// bytes are laid out. A crbuf records the kind and total length; a cursor built on it keeps a
// pointer to the current contiguous piece and the bytes left there, and load refreshes both
// whenever advance uses a piece up. The copy functions walk a cursor piece by piece. Callers check
// a region with holds() first, because a cursor stops at the buffer's end without reporting it.
crbuf crbuf::of(struct cryptop *crp)
{
    crbuf b{bufkind::flat, crp->crp_buf, crp->crp_ilen};
    if (crp->crp_flags & CRYPTO_F_IMBUF) {
        b.kind = bufkind::mbuf;
        b.len = 0;
        for (auto *m = static_cast<struct mbuf *>(crp->crp_buf); m != nullptr; m = m->m_next)
            b.len += m->m_len;
    } else if (crp->crp_flags & CRYPTO_F_IOV) {
        b.kind = bufkind::iov;
        b.len = 0;
        auto *uio = static_cast<struct uio *>(crp->crp_buf);
        for (int i = 0; i < uio->uio_iovcnt; i++)
            b.len += static_cast<int64_t>(uio->uio_iov[i].iov_len);
    }
    return b;
}

cursor::cursor(const crbuf &b, int64_t off) : kind_(b.kind)
{
    switch (kind_) {
    case bufkind::mbuf:
        m_ = static_cast<struct mbuf *>(b.buf);
        break;
    case bufkind::iov: {
        auto *uio = static_cast<struct uio *>(b.buf);
        iov_ = uio->uio_iov;
        iovleft_ = uio->uio_iovcnt;
        break;
    }
    case bufkind::flat:
        flat_ = static_cast<uint8_t *>(b.buf);
        // A negative length becomes an empty buffer rather than a huge size_t.
        flatlen_ = b.len > 0 ? static_cast<size_t>(b.len) : 0;
        break;
    }
    // Has to come before advance, which moves only while avail_ is non-zero and would otherwise
    // ignore the offset.
    load();
    advance(static_cast<size_t>(off));
}

void cursor::load()
{
    switch (kind_) {
    case bufkind::mbuf:
        // An offset equal to the length counts as finished, which also skips empty mbufs. So
        // avail_ is 0 only at the end of the chain.
        while (m_ != nullptr && off_ >= static_cast<size_t>(m_->m_len)) {
            m_ = m_->m_next;
            off_ = 0;
        }
        p_ = m_ != nullptr ? mtod(m_, uint8_t *) + off_ : nullptr;
        avail_ = m_ != nullptr ? static_cast<size_t>(m_->m_len) - off_ : 0;
        break;
    case bufkind::iov:
        while (iovleft_ > 0 && off_ >= iov_->iov_len) {
            iov_++;
            iovleft_--;
            off_ = 0;
        }
        p_ = iovleft_ > 0 ? static_cast<uint8_t *>(iov_->iov_base) + off_ : nullptr;
        avail_ = iovleft_ > 0 ? iov_->iov_len - off_ : 0;
        break;
    case bufkind::flat:
        p_ = flat_ + off_;
        avail_ = flatlen_ - off_;
        break;
    }
}

void cursor::advance(size_t n)
{
    while (n > 0 && avail_ > 0) {
        // With pieces of 10 and 20 bytes, advancing 15 from the start takes 10, loads the second
        // piece, then takes 5 and leaves 15 available.
        size_t take = n < avail_ ? n : avail_;
        off_ += take;
        n -= take;
        avail_ -= take;
        if (avail_ == 0 || kind_ == bufkind::flat)
            load();
        else
            p_ += take;
    }
}

void copy_out(const crbuf &b, int64_t off, void *dst, size_t n)
{
    cursor c(b, off);
    auto *d = static_cast<uint8_t *>(dst);
    while (n > 0 && c.avail() > 0) {
        size_t take = n < c.avail() ? n : c.avail();
        std::memcpy(d, c.ptr(), take);
        d += take;
        n -= take;
        c.advance(take);
    }
}

void copy_in(const crbuf &b, int64_t off, const void *src, size_t n)
{
    cursor c(b, off);
    auto *s = static_cast<const uint8_t *>(src);
    while (n > 0 && c.avail() > 0) {
        size_t take = n < c.avail() ? n : c.avail();
        std::memcpy(c.ptr(), s, take);
        s += take;
        n -= take;
        c.advance(take);
    }
}

}  // namespace swcr
