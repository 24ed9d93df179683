// The table of PPP compression methods, and the buffer helpers the methods share.
#include "sys/ppp/ppp_comp.h"

#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp_buf.h"

extern "C" {

// Looks up compression methods by option number and gives the methods mbuf helpers for writing and
// reading packets. OutChain fills its tail buffer and links a new one when that is full, until
// take() gives the chain away or the destructor frees it. InChain walks an input chain without
// changing or freeing it, so the chain must outlive the reader and any pointer run() returned.
const struct compressor *const ppp_compressors[PPP_COMPRESSORS_SLOTS] = {
    &ppp_bsd_compress, &ppp_deflate, &ppp_deflate_draft, &ppp_mppe, nullptr, nullptr, nullptr, nullptr,
};

const struct compressor *ppp_compressor_find(int proto)
{
    for (const struct compressor *c : ppp_compressors) {
        // The first null slot ends the search, so an entry placed after a gap would never be
        // found.
        if (c == nullptr)
            break;
        if (c->compress_proto == proto)
            return c;
    }
    return nullptr;
}

}  // extern "C"

namespace ppp_comp {

namespace {

struct mbuf *new_buffer(bool header, size_t want)
{
    struct mbuf *m = header ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    size_t inline_room = header ? kHeaderRoom : kPlainRoom;
    if (want > inline_room) {
        m_clget(m, M_DONTWAIT);
        // m_clget returns nothing; a missing M_EXT flag is the only sign that no cluster was
        // attached.
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return nullptr;
        }
    }
    m->m_len = 0;
    return m;
}

}  // namespace

OutChain::OutChain(int first, int skip)
{
    head_ = new_buffer(true, static_cast<size_t>(first) + static_cast<size_t>(skip));
    if (head_ == nullptr) {
        short_ = true;
        return;
    }
    tail_ = head_;
    // A skip that would use up the whole buffer is ignored, leaving data at the buffer's start.
    if (skip > 0 && static_cast<size_t>(skip) < m_buf_size(head_))
        head_->m_data += skip;
}

OutChain::~OutChain()
{
    discard();
}

size_t OutChain::room() const
{
    if (tail_ == nullptr || short_)
        return 0;
    long r = m_trailingspace(tail_);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

uint8_t *OutChain::cursor()
{
    return tail_ != nullptr ? mtod(tail_, uint8_t *) + tail_->m_len : nullptr;
}

void OutChain::advance(size_t n)
{
    tail_->m_len += static_cast<int32_t>(n);
    total_ += n;
}

bool OutChain::grow(size_t more)
{
    if (short_ || tail_ == nullptr)
        return false;
    struct mbuf *m = new_buffer(false, more);
    if (m == nullptr) {
        short_ = true;
        return false;
    }
    tail_->m_next = m;
    tail_ = m;
    return true;
}

void OutChain::put(const uint8_t *p, size_t n, size_t more)
{
    // With 200 bytes of room, n = 300 and more = 0, this copies 200, calls grow(100), then copies
    // the last 100.
    while (n > 0) {
        if (short_)
            return;
        size_t r = room();
        if (r == 0) {
            if (!grow(n + more))
                return;
            continue;
        }
        size_t k = r < n ? r : n;
        std::memcpy(cursor(), p, k);
        advance(k);
        p += k;
        n -= k;
    }
}

struct mbuf *OutChain::take()
{
    struct mbuf *m = head_;
    if (m != nullptr)
        m->m_pkthdr.len = static_cast<int32_t>(total_);
    // Clearing both pointers keeps the destructor from freeing a chain the caller now owns.
    head_ = tail_ = nullptr;
    return m;
}

void OutChain::discard()
{
    if (head_ != nullptr)
        m_freem(head_);
    head_ = tail_ = nullptr;
}

InChain::InChain(struct mbuf *m, size_t off) : m_(m), off_(off)
{
    // For buffers of 4 and 10 bytes, offset 6 becomes offset 2 in the second; an offset at or past
    // the chain's end leaves m_ null.
    while (m_ != nullptr && off_ >= static_cast<size_t>(m_->m_len)) {
        off_ -= static_cast<size_t>(m_->m_len);
        m_ = m_->m_next;
    }
}

void InChain::skip_empty()
{
    while (m_ != nullptr && off_ >= static_cast<size_t>(m_->m_len)) {
        m_ = m_->m_next;
        // Zero is exact here because, after construction, off_ never exceeds the current buffer's
        // length.
        off_ = 0;
    }
}

bool InChain::get(uint8_t *b)
{
    skip_empty();
    if (m_ == nullptr)
        return false;
    *b = mtod(m_, uint8_t *)[off_++];
    return true;
}

bool InChain::run(const uint8_t **p, size_t *n)
{
    skip_empty();
    if (m_ == nullptr)
        return false;
    *p = mtod(m_, uint8_t *) + off_;
    *n = static_cast<size_t>(m_->m_len) - off_;
    // Marks the buffer as used up, so the next skip_empty() moves on.
    off_ = static_cast<size_t>(m_->m_len);
    return true;
}

bool InChain::at_end()
{
    skip_empty();
    return m_ == nullptr;
}

size_t chain_length(struct mbuf *m)
{
    size_t n = 0;
    for (; m != nullptr; m = m->m_next)
        n += static_cast<size_t>(m->m_len);
    return n;
}

size_t chain_copy(struct mbuf *m, size_t off, uint8_t *out, size_t n)
{
    InChain in(m, off);
    size_t done = 0;
    while (done < n && in.get(out + done))
        done++;
    return done;
}

}  // namespace ppp_comp
