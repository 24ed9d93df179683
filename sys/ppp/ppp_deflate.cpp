// PPP Deflate (RFC 1979): each packet deflated over a history that continues from packet to
// packet, ending with a packet flush; a sequence number per packet; packets sent uncompressed
// entered into the receiver's history.
//
// zlib is used unchanged. Its sync flush ends with an empty stored block whose trailing bytes
// 00 00 ff ff the sender drops; the receiver appends them again and checks that inflate then
// stands exactly at a block boundary. An uncompressed packet enters the inflate history as a
// stored block whose output is discarded; when no output buffer can be had, deflate writes into
// a scratch area so that the packet still enters the compressor's history.
#include <climits>
#include <cstring>
#include <zlib.h>

#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_comp_buf.h"
#include "sys/ppp/ppp_wire.h"

using ppp_comp::InChain;
using ppp_comp::OutChain;

namespace {

constexpr int kOverhead = 2;                 // the sequence number
constexpr int kHead = PPP_HDRLEN + kOverhead;
constexpr uint8_t kFlushTail[4] = {0x00, 0x00, 0xff, 0xff};
constexpr size_t kScratch = 2048;
constexpr int kLastBlockBit = 64;            // zlib's data_type bits after inflate
constexpr int kAtBlockBoundary = 128;
constexpr int kUnusedBitsMask = 7;

struct deflate_state {
    int seqno;
    int w_size;
    int unit;
    int hdrlen;
    int mru;
    int debug;
    z_stream strm;
    struct compstat stats;
    bool decomp;
};

voidpf z_alloc(voidpf, uInt items, uInt size)
{
    if (size != 0 && items > UINT_MAX / size)
        return Z_NULL;
    return malloc_bsd(static_cast<size_t>(items) * size, M_DEVBUF, M_NOWAIT);
}

void z_free(voidpf, voidpf p)
{
    if (p != nullptr)
        free_bsd(p, M_DEVBUF);
}

// The window size of a usable Deflate option (of either number), or 0.
int option_window(const uint8_t *options, int opt_len, bool exact)
{
    if (options == nullptr || (exact ? opt_len != CCP_LEN_DEFLATE : opt_len < CCP_LEN_DEFLATE))
        return 0;
    if ((options[0] != CCP_OPT_DEFLATE && options[0] != CCP_OPT_DEFLATE_DRAFT) || options[1] != CCP_LEN_DEFLATE ||
        DEFLATE_METHOD(options[2]) != DEFLATE_METHOD_VAL || options[3] != DEFLATE_CHK_SEQUENCE)
        return 0;
    int w = DEFLATE_SIZE(options[2]);
    // zlib's raw deflate has no 8-bit window, so neither side offers one.
    return w >= DEFLATE_MIN_SIZE && w <= DEFLATE_MAX_SIZE ? w : 0;
}

deflate_state *new_state(int w, bool decomp)
{
    auto *st = static_cast<deflate_state *>(malloc_bsd(sizeof(deflate_state), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (st == nullptr)
        return nullptr;
    st->strm.zalloc = z_alloc;
    st->strm.zfree = z_free;
    st->strm.opaque = Z_NULL;
    int r = decomp ? inflateInit2(&st->strm, -w)
                   : deflateInit2(&st->strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -w, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        free_bsd(st, M_DEVBUF);
        return nullptr;
    }
    st->w_size = w;
    st->decomp = decomp;
    return st;
}

void *z_comp_alloc(const uint8_t *options, int opt_len)
{
    int w = option_window(options, opt_len, true);
    return w != 0 ? new_state(w, false) : nullptr;
}

void *z_decomp_alloc(const uint8_t *options, int opt_len)
{
    int w = option_window(options, opt_len, true);
    return w != 0 ? new_state(w, true) : nullptr;
}

void z_state_free(void *arg)
{
    auto *st = static_cast<deflate_state *>(arg);
    if (st == nullptr)
        return;
    if (st->decomp)
        inflateEnd(&st->strm);
    else
        deflateEnd(&st->strm);
    free_bsd(st, M_DEVBUF);
}

void z_comp_reset(void *arg)
{
    auto *st = static_cast<deflate_state *>(arg);
    st->seqno = 0;
    deflateReset(&st->strm);
}

void z_decomp_reset(void *arg)
{
    auto *st = static_cast<deflate_state *>(arg);
    st->seqno = 0;
    inflateReset(&st->strm);
}

bool z_init(deflate_state *st, const uint8_t *options, int opt_len, int unit, int hdrlen, int mru, int debug)
{
    if (option_window(options, opt_len, false) != st->w_size)
        return false;
    st->seqno = 0;
    st->unit = unit;
    st->hdrlen = hdrlen;
    st->mru = mru;
    st->debug = debug;
    if (st->decomp)
        inflateReset(&st->strm);
    else
        deflateReset(&st->strm);
    return true;
}

int z_comp_init(void *arg, const uint8_t *options, int opt_len, int unit, int hdrlen, int debug)
{
    return z_init(static_cast<deflate_state *>(arg), options, opt_len, unit, hdrlen, 0, debug);
}

int z_decomp_init(void *arg, const uint8_t *options, int opt_len, int unit, int hdrlen, int mru, int debug)
{
    return z_init(static_cast<deflate_state *>(arg), options, opt_len, unit, hdrlen, mru, debug);
}

bool compressible(uint16_t proto)
{
    return proto <= 0x3fff && proto != PPP_COMP && proto != PPP_COMPFRAG;
}

// The packet's bytes as the compressor feeds them: from the protocol's low byte when its high
// byte is 0, else from its high byte.
size_t feed_offset(uint16_t proto)
{
    return proto < 0x100 ? PPPH_PROTO + 1 : PPPH_PROTO;
}

// Runs deflate over the input chain into `oc` (or, once buffers run out, into a scratch area
// whose bytes are dropped). False when deflate reported an error.
bool deflate_packet(deflate_state *st, InChain &in, OutChain &oc, size_t limit)
{
    uint8_t scratch[kScratch];
    z_stream &s = st->strm;
    const uint8_t *p = nullptr;
    size_t n = 0;
    bool more_input = in.run(&p, &n);
    s.next_in = const_cast<Bytef *>(p);
    s.avail_in = static_cast<uInt>(n);
    bool last = more_input && in.at_end();
    for (;;) {
        bool to_scratch = oc.short_of_buffers() || !oc.have();
        if (!to_scratch && oc.room() == 0 && !oc.grow(limit > oc.written() ? limit - oc.written() : 0))
            to_scratch = true;
        Bytef *out = to_scratch ? scratch : oc.cursor();
        uInt room = to_scratch ? static_cast<uInt>(sizeof scratch) : static_cast<uInt>(oc.room());
        s.next_out = out;
        s.avail_out = room;
        int r = deflate(&s, last || !more_input ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        size_t produced = room - s.avail_out;
        if (!to_scratch)
            oc.advance(produced);
        if (r == Z_BUF_ERROR && s.avail_in == 0 && (last || !more_input))
            return true;   // the flush was already complete
        if (r != Z_OK) {
            printf("z_compress: deflate returned %d (%s)\n", r, s.msg != nullptr ? s.msg : "");
            return false;
        }
        if ((last || !more_input) && s.avail_in == 0 && s.avail_out != 0)
            return true;
        if (s.avail_in == 0 && !last && more_input) {
            more_input = in.run(&p, &n);
            s.next_in = const_cast<Bytef *>(p);
            s.avail_in = static_cast<uInt>(n);
            last = more_input && in.at_end();
        }
    }
}

// Drops the sync flush's trailing 00 00 ff ff from the chain; false when they are not there.
bool strip_flush_tail(struct mbuf *m, size_t total)
{
    if (total < sizeof kFlushTail)
        return false;
    uint8_t tail[sizeof kFlushTail];
    if (ppp_comp::chain_copy(m, total - sizeof tail, tail, sizeof tail) != sizeof tail ||
        std::memcmp(tail, kFlushTail, sizeof tail) != 0)
        return false;
    m_adj(m, -static_cast<int>(sizeof tail));
    return true;
}

int z_compress(void *arg, struct mbuf **mret, struct mbuf *mp, int isize, int osize)
{
    auto *st = static_cast<deflate_state *>(arg);
    *mret = nullptr;
    uint8_t hdr[PPP_HDRLEN];
    if (ppp_comp::chain_copy(mp, 0, hdr, PPP_HDRLEN) != PPP_HDRLEN)
        return isize;
    uint16_t proto = ppph_protocol(hdr);
    if (!compressible(proto))
        return isize;
    int maxolen = osize < isize ? osize : isize;
    OutChain oc(maxolen, st->hdrlen);
    uint8_t head[kHead];
    ppph_put(head, ppph_address(hdr), ppph_control(hdr), PPP_COMP);
    put_be16(head, PPP_HDRLEN, static_cast<uint16_t>(st->seqno));
    st->seqno++;
    oc.put(head, sizeof head, static_cast<size_t>(maxolen));

    InChain in(mp, feed_offset(proto));
    bool ok = deflate_packet(st, in, oc, static_cast<size_t>(maxolen));
    size_t olen = oc.written();
    bool whole = ok && oc.have() && !oc.short_of_buffers();
    struct mbuf *m = whole ? oc.take() : nullptr;
    if (m != nullptr && (!strip_flush_tail(m, olen) || olen - sizeof kFlushTail >= static_cast<size_t>(isize))) {
        m_freem(m);
        m = nullptr;
    }
    st->stats.unc_bytes += static_cast<uint32_t>(isize);
    st->stats.unc_packets++;
    if (m == nullptr) {
        st->stats.inc_bytes += static_cast<uint32_t>(isize);
        st->stats.inc_packets++;
        return isize;
    }
    olen -= sizeof kFlushTail;
    m->m_pkthdr.len = static_cast<int32_t>(olen);
    st->stats.comp_bytes += static_cast<uint32_t>(olen);
    st->stats.comp_packets++;
    *mret = m;
    return static_cast<int>(olen);
}

// Output of the decompressor: a chain of cluster buffers, the first starting with the PPP
// header whose protocol the first decoded byte(s) complete.
class Inflated {
public:
    Inflated(int hdrlen, const uint8_t *hdr)
    {
        head_ = tail_ = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
        if (head_ == nullptr)
            return;
        head_->m_len = 0;
        if (m_trailingspace(head_) > hdrlen + PPP_HDRLEN)
            head_->m_data += hdrlen;
        uint8_t *w = mtod(head_, uint8_t *);
        w[0] = ppph_address(hdr);
        w[1] = ppph_control(hdr);
        w[2] = 0;
        head_->m_len = 3;
    }
    ~Inflated()
    {
        if (head_ != nullptr)
            m_freem(head_);
    }
    bool have() const { return head_ != nullptr; }
    size_t room() const { return static_cast<size_t>(m_trailingspace(tail_)); }
    uint8_t *cursor() { return mtod(tail_, uint8_t *) + tail_->m_len; }
    void advance(size_t n)
    {
        tail_->m_len += static_cast<int32_t>(n);
        total_ += n;
    }
    bool grow()
    {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
        if (m == nullptr)
            return false;
        m->m_len = 0;
        tail_->m_next = m;
        tail_ = m;
        return true;
    }
    // The first decoded byte went to offset 3: an even one is the protocol's high byte, so it
    // moves to offset 2 and the next byte follows it.
    void settle_protocol()
    {
        uint8_t *w = mtod(head_, uint8_t *);
        if ((w[3] & 1) == 0) {
            w[2] = w[3];
            head_->m_len--;
        }
    }
    size_t decoded() const { return total_; }
    struct mbuf *take()
    {
        struct mbuf *m = head_;
        head_ = nullptr;
        m->m_pkthdr.len = static_cast<int32_t>(ppp_comp::chain_length(m));
        return m;
    }

private:
    struct mbuf *head_ = nullptr;
    struct mbuf *tail_ = nullptr;
    size_t total_ = 0;
};

// What inflate_run answers besides zlib's codes: the packet grew past the MRU.
constexpr int kOverLimit = 1000;

// Inflates one run of input into `out`: the first byte of output alone, to learn the
// protocol's width. Returns Z_OK when the run is used up and no output is held back, else a
// zlib error, or kOverLimit.
int inflate_run(deflate_state *st, Inflated &out, const uint8_t *p, size_t n, bool *proto_pending, size_t limit)
{
    z_stream &s = st->strm;
    s.next_in = const_cast<Bytef *>(p);
    s.avail_in = static_cast<uInt>(n);
    for (;;) {
        if (out.decoded() > limit)
            return kOverLimit;
        size_t room = *proto_pending ? 1 : out.room();
        if (room == 0) {
            if (!out.grow())
                return Z_MEM_ERROR;
            continue;
        }
        s.next_out = out.cursor();
        s.avail_out = static_cast<uInt>(room);
        uInt in_before = s.avail_in;
        int r = inflate(&s, Z_SYNC_FLUSH);
        size_t produced = room - s.avail_out;
        out.advance(produced);
        if (*proto_pending && produced == 1) {
            out.settle_protocol();
            *proto_pending = false;
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            return r;   // a final block (Z_STREAM_END) has no place in a PPP stream either
        if (produced == 0 && s.avail_in == in_before)
            return s.avail_in == 0 ? Z_OK : Z_DATA_ERROR;
        if (s.avail_in == 0 && s.avail_out != 0)
            return Z_OK;
    }
}

int z_decompress(void *arg, struct mbuf *mi, struct mbuf **mop)
{
    auto *st = static_cast<deflate_state *>(arg);
    *mop = nullptr;
    uint8_t head[kHead];
    if (ppp_comp::chain_copy(mi, 0, head, sizeof head) != sizeof head)
        return DECOMP_ERROR;
    int seq = get_be16(head, PPP_HDRLEN);
    if (seq != (st->seqno & 0xffff)) {
        if (st->debug)
            printf("z_decompress%d: bad seq # %d, expected %d\n", st->unit, seq, st->seqno & 0xffff);
        return DECOMP_ERROR;
    }
    st->seqno++;
    Inflated out(st->hdrlen, head);
    if (!out.have())
        return DECOMP_ERROR;
    // The decoded packet may exceed the MRU a little before it is refused; beyond that bound
    // inflation stops, so that a small packet cannot expand without limit.
    size_t limit = static_cast<size_t>(st->mru) + PPP_HDRLEN;
    bool proto_pending = true;
    InChain in(mi, sizeof head);
    const uint8_t *p;
    size_t n;
    int r = Z_OK;
    while (r == Z_OK && in.run(&p, &n))
        r = inflate_run(st, out, p, n, &proto_pending, limit);
    if (r == Z_OK)
        r = inflate_run(st, out, kFlushTail, sizeof kFlushTail, &proto_pending, limit);
    // After the packet and the flush's tail, inflate must wait for a new block header.
    if (r == Z_OK && ((st->strm.data_type & (kAtBlockBoundary | kLastBlockBit | kUnusedBitsMask)) != kAtBlockBoundary))
        r = Z_DATA_ERROR;
    // Out of buffers, or a packet that would decode past the MRU (the peer is asked to reset).
    if (r == Z_MEM_ERROR || r == kOverLimit) {
        if (r == kOverLimit)
            printf("ppp_deflate%d: exceeded mru (%d > %d)\n", st->unit, static_cast<int>(out.decoded()),
                   static_cast<int>(limit));
        return DECOMP_ERROR;
    }
    if (r != Z_OK) {
        printf("z_decompress%d: inflate returned %d (%s)\n", st->unit, r,
               st->strm.msg != nullptr ? st->strm.msg : "");
        return DECOMP_FATAL;
    }
    if (proto_pending)
        return DECOMP_ERROR;
    struct mbuf *m = out.take();
    size_t olen = static_cast<size_t>(m->m_pkthdr.len);
    if (olen > limit) {
        printf("ppp_deflate%d: exceeded mru (%d > %d)\n", st->unit, static_cast<int>(olen), static_cast<int>(limit));
        m_freem(m);
        return DECOMP_ERROR;
    }
    st->stats.unc_bytes += static_cast<uint32_t>(olen);
    st->stats.unc_packets++;
    st->stats.comp_bytes += static_cast<uint32_t>(ppp_comp::chain_length(mi));
    st->stats.comp_packets++;
    *mop = m;
    return DECOMP_OK;
}

// Enters bytes into the inflate history as a stored block, dropping the output.
int inflate_stored(z_stream &s, const uint8_t *hdr5, InChain &in)
{
    uint8_t scratch[kScratch];
    auto drain = [&](const uint8_t *p, size_t n) {
        s.next_in = const_cast<Bytef *>(p);
        s.avail_in = static_cast<uInt>(n);
        do {
            s.next_out = scratch;
            s.avail_out = sizeof scratch;
            int r = inflate(&s, Z_SYNC_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR)
                return r;
            if (r == Z_BUF_ERROR && s.avail_out == sizeof scratch && s.avail_in > 0)
                return Z_DATA_ERROR;
        } while (s.avail_in > 0 || s.avail_out == 0);
        return Z_OK;
    };
    int r = drain(hdr5, 5);
    const uint8_t *p;
    size_t n;
    while (r == Z_OK && in.run(&p, &n))
        r = drain(p, n);
    return r;
}

void z_incomp(void *arg, struct mbuf *mi)
{
    auto *st = static_cast<deflate_state *>(arg);
    uint8_t hdr[PPP_HDRLEN];
    if (ppp_comp::chain_copy(mi, 0, hdr, PPP_HDRLEN) != PPP_HDRLEN)
        return;
    uint16_t proto = ppph_protocol(hdr);
    if (!compressible(proto))
        return;
    st->seqno++;
    size_t off = feed_offset(proto);
    size_t total = ppp_comp::chain_length(mi);
    size_t len = total > off ? total - off : 0;
    if (len > 0xffff)
        return;
    uint8_t stored[5] = {0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)};
    InChain in(mi, off);
    int r = inflate_stored(st->strm, stored, in);
    if (r != Z_OK) {
        printf("z_incomp%d: inflateIncomp returned %d (%s)\n", st->unit, r, st->strm.msg != nullptr ? st->strm.msg : "");
        return;
    }
    st->stats.inc_bytes += static_cast<uint32_t>(total);
    st->stats.inc_packets++;
    st->stats.unc_bytes += static_cast<uint32_t>(total);
    st->stats.unc_packets++;
}

void z_comp_stats(void *arg, struct compstat *stats)
{
    auto *st = static_cast<const deflate_state *>(arg);
    *stats = st->stats;
    uint32_t out = st->stats.comp_bytes + st->stats.inc_bytes;
    uint32_t in = st->stats.unc_bytes;
    if (in > 0x7ffffff) {
        out /= 256;
        stats->ratio = out != 0 ? in / out : 0;
    } else {
        stats->ratio = out != 0 ? in * 256 / out : 0;
    }
}

}  // namespace

extern "C" {

const struct compressor ppp_deflate = {
    CCP_OPT_DEFLATE, z_comp_alloc,   z_state_free, z_comp_init,   z_comp_reset,   z_compress, z_comp_stats,
    z_decomp_alloc,  z_state_free,   z_decomp_init, z_decomp_reset, z_decompress, z_incomp,   z_comp_stats,
};

const struct compressor ppp_deflate_draft = {
    CCP_OPT_DEFLATE_DRAFT, z_comp_alloc, z_state_free,  z_comp_init,    z_comp_reset, z_compress, z_comp_stats,
    z_decomp_alloc,        z_state_free, z_decomp_init, z_decomp_reset, z_decompress, z_incomp,   z_comp_stats,
};

}  // extern "C"
