// BSD-Compress for PPP (RFC 1977): LZW codes of 9 up to 9..15 bits over a dictionary that
// survives from packet to packet, a sequence number per packet, and a watch on the compression
// ratio that clears the dictionary when compression gets worse.
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_comp_buf.h"
#include "sys/ppp/ppp_wire.h"

using ppp_comp::InChain;
using ppp_comp::OutChain;

namespace {

constexpr uint32_t kClear = 256;         // the code that clears the dictionary
constexpr uint32_t kLastLiteral = 255;
constexpr uint32_t kInitBits = 9;
constexpr uint16_t kEmpty = 0x7fff;      // code minus one of a slot that holds nothing
constexpr uint32_t kRatioMax = 0x7fffff; // counts are aged above this
constexpr uint32_t kCheckGap = 10000;    // input bytes between ratio checks
constexpr uint32_t kRatioScale = 256;
constexpr int kOverhead = 2;             // the sequence number
constexpr int kMinProto = 0x21, kMaxProto = 0xf9;

struct dict_entry {
    uint32_t fcode;   // prefix code in bits 0-15, suffix byte in bits 16-23
    uint16_t codem1;  // the code minus one
    uint16_t cptr;    // the slot that holds the code with this entry's number
};

struct bsd_db {
    int totlen;
    uint32_t hsize;
    uint8_t hshift;
    uint8_t n_bits;
    uint8_t maxbits;
    uint8_t debug;
    uint8_t unit;
    uint16_t seqno;
    uint32_t hdrlen;
    uint32_t mru;
    uint32_t maxmaxcode;
    uint32_t max_ent;
    uint32_t in_count;
    uint32_t bytes_out;
    uint32_t ratio;
    uint32_t checkpoint;
    uint32_t clear_count;
    uint32_t incomp_count, incomp_bytes;
    uint32_t uncomp_count, uncomp_bytes;
    uint32_t comp_count, comp_bytes;
    uint16_t *lens;   // receive side: length of the string of each code
    dict_entry dict[];
};

uint32_t maxcode(uint32_t bits) { return (1u << bits) - 1; }
uint32_t key_of(uint32_t prefix, uint8_t c) { return (static_cast<uint32_t>(c) << 16) | prefix; }
uint32_t prefix_of(uint32_t fcode) { return fcode & 0xffff; }
uint8_t suffix_of(uint32_t fcode) { return static_cast<uint8_t>(fcode >> 16); }

// Table size and hash shift by the largest code width.
bool table_shape(unsigned bits, uint32_t *hsize, uint8_t *hshift)
{
    switch (bits) {
    case 9: case 10: case 11: case 12: *hsize = 5003; *hshift = 4; return true;
    case 13: *hsize = 9001; *hshift = 5; return true;
    case 14: *hsize = 18013; *hshift = 6; return true;
    case 15: *hsize = 35023; *hshift = 7; return true;
    default: return false;
    }
}

// The option's code width, or 0 when the option is not a usable BSD-Compress option.
unsigned option_bits(const uint8_t *options, int opt_len)
{
    if (options == nullptr || opt_len < CCP_LEN_BSDCOMP || options[0] != CCP_OPT_BSDCOMP ||
        options[1] != CCP_LEN_BSDCOMP || BSD_VERSION(options[2]) != BSD_CURRENT_VERSION)
        return 0;
    unsigned bits = BSD_NBITS(options[2]);
    return bits >= BSD_MIN_BITS && bits <= BSD_MAX_BITS ? bits : 0;
}

void bsd_clear(bsd_db *db)
{
    db->clear_count++;
    db->max_ent = kClear;
    db->n_bits = kInitBits;
    db->ratio = 0;
    db->bytes_out = 0;
    db->in_count = 0;
    db->checkpoint = kCheckGap;
}

// After every packet: ages the counts and, when the dictionary is full and compression got
// worse (or never paid), clears it. True when it cleared.
bool bsd_check(bsd_db *db)
{
    if (db->in_count < db->checkpoint)
        return false;
    if (db->in_count >= kRatioMax || db->bytes_out >= kRatioMax) {
        db->in_count -= db->in_count / 4;
        db->bytes_out -= db->bytes_out / 4;
    }
    db->checkpoint = db->in_count + kCheckGap;
    if (db->max_ent < db->maxmaxcode)
        return false;
    uint32_t new_ratio = db->in_count * kRatioScale;
    if (db->bytes_out != 0)
        new_ratio /= db->bytes_out;
    if (new_ratio < db->ratio || new_ratio < kRatioScale) {
        bsd_clear(db);
        return true;
    }
    db->ratio = new_ratio;
    return false;
}

// The slot of (prefix, c) when the dictionary has it (true, *slot), else the free slot where it
// would go (false, *slot).
bool lookup(const bsd_db *db, uint32_t prefix, uint8_t c, uint32_t *slot)
{
    uint32_t fcode = key_of(prefix, c);
    uint32_t hval = (static_cast<uint32_t>(c) << db->hshift) ^ prefix;
    const dict_entry *d = &db->dict[hval];
    if (d->codem1 >= db->max_ent) {
        *slot = hval;
        return false;
    }
    if (d->fcode == fcode) {
        *slot = hval;
        return true;
    }
    uint32_t disp = hval == 0 ? 1 : hval;
    for (;;) {
        hval += disp;
        if (hval >= db->hsize)
            hval -= db->hsize;
        d = &db->dict[hval];
        if (d->codem1 >= db->max_ent) {
            *slot = hval;
            return false;
        }
        if (d->fcode == fcode) {
            *slot = hval;
            return true;
        }
    }
}

// Enters (prefix, c) as the next code at a free slot, growing the width first when the codes
// have filled it. The slot that last held this code number gives it up.
void add_code(bsd_db *db, uint32_t slot, uint32_t prefix, uint8_t c)
{
    if (db->max_ent >= db->maxmaxcode)
        return;
    if (db->max_ent >= maxcode(db->n_bits))
        db->n_bits++;
    dict_entry *owner = &db->dict[db->max_ent + 1];
    if (db->dict[owner->cptr].codem1 == db->max_ent)
        db->dict[owner->cptr].codem1 = kEmpty;
    owner->cptr = static_cast<uint16_t>(slot);
    db->dict[slot].codem1 = static_cast<uint16_t>(db->max_ent);
    db->dict[slot].fcode = key_of(prefix, c);
    db->max_ent++;
    if (db->lens != nullptr)
        db->lens[db->max_ent] = static_cast<uint16_t>(db->lens[prefix] + 1);
}

// The width grows at a packet's end when it would have with one more code, as on both sides.
void grow_at_boundary(bsd_db *db)
{
    if (db->max_ent >= maxcode(db->n_bits) && db->max_ent < db->maxmaxcode)
        db->n_bits++;
}

// Codes packed most significant bit first.
class BitWriter {
public:
    explicit BitWriter(OutChain *out) : out_(out) {}
    void put(uint32_t code, unsigned bits, size_t more)
    {
        bitno_ -= bits;
        accm_ |= code << bitno_;
        do {
            out_->put_byte(static_cast<uint8_t>(accm_ >> 24), more);
            emitted_++;
            accm_ <<= 8;
            bitno_ += 8;
        } while (bitno_ <= 24);
    }
    bool partial() const { return bitno_ < 32; }
    // Fills the last partial byte with one bits (never a byte of fill bits alone).
    void flush(size_t more)
    {
        if (bitno_ != 32) {
            out_->put_byte(static_cast<uint8_t>((accm_ | (0xffu << (bitno_ - 8))) >> 24), more);
            emitted_++;
            bitno_ = 32;
        }
    }
    uint32_t emitted() const { return emitted_; }

private:
    OutChain *out_;
    uint32_t accm_ = 0;
    unsigned bitno_ = 32;
    uint32_t emitted_ = 0;
};

void *bsd_alloc(const uint8_t *options, int opt_len, bool decomp)
{
    unsigned bits = option_bits(options, opt_len);
    uint32_t hsize;
    uint8_t hshift;
    if (bits == 0 || !table_shape(bits, &hsize, &hshift))
        return nullptr;
    size_t size = sizeof(bsd_db) + hsize * sizeof(dict_entry);
    auto *db = static_cast<bsd_db *>(malloc_bsd(size, M_DEVBUF, M_NOWAIT));
    if (db == nullptr)
        return nullptr;
    std::memset(db, 0, sizeof *db);
    db->totlen = static_cast<int>(size);
    db->hsize = hsize;
    db->hshift = hshift;
    db->maxmaxcode = maxcode(bits);
    db->maxbits = static_cast<uint8_t>(bits);
    if (decomp) {
        db->lens = static_cast<uint16_t *>(
            malloc_bsd((db->maxmaxcode + 1) * sizeof(uint16_t), M_DEVBUF, M_NOWAIT));
        if (db->lens == nullptr) {
            free_bsd(db, M_DEVBUF);
            return nullptr;
        }
    }
    return db;
}

void *bsd_comp_alloc(const uint8_t *options, int opt_len) { return bsd_alloc(options, opt_len, false); }
void *bsd_decomp_alloc(const uint8_t *options, int opt_len) { return bsd_alloc(options, opt_len, true); }

void bsd_free(void *state)
{
    auto *db = static_cast<bsd_db *>(state);
    if (db == nullptr)
        return;
    if (db->lens != nullptr)
        free_bsd(db->lens, M_DEVBUF);
    free_bsd(db, M_DEVBUF);
}

void bsd_reset(void *state)
{
    auto *db = static_cast<bsd_db *>(state);
    db->seqno = 0;
    bsd_clear(db);
    db->clear_count = 0;
}

bool bsd_init(bsd_db *db, const uint8_t *options, int opt_len, int unit, int hdrlen, int mru, int debug,
              bool decomp)
{
    unsigned bits = option_bits(options, opt_len);
    if (bits == 0 || bits != db->maxbits || (decomp && db->lens == nullptr))
        return false;
    if (decomp)
        for (uint32_t i = 0; i <= kLastLiteral; i++)
            db->lens[i] = 1;
    for (uint32_t i = 0; i < db->hsize; i++) {
        db->dict[i].codem1 = kEmpty;
        db->dict[i].cptr = 0;
        db->dict[i].fcode = 0;
    }
    db->unit = static_cast<uint8_t>(unit);
    db->hdrlen = static_cast<uint32_t>(hdrlen);
    db->mru = static_cast<uint32_t>(mru);
    db->debug = debug ? 1 : 0;
    bsd_reset(db);
    return true;
}

int bsd_comp_init(void *state, const uint8_t *options, int opt_len, int unit, int hdrlen, int debug)
{
    return bsd_init(static_cast<bsd_db *>(state), options, opt_len, unit, hdrlen, 0, debug, false);
}

int bsd_decomp_init(void *state, const uint8_t *options, int opt_len, int unit, int hdrlen, int mru, int debug)
{
    return bsd_init(static_cast<bsd_db *>(state), options, opt_len, unit, hdrlen, mru, debug, true);
}

int bsd_compress(void *state, struct mbuf **out, struct mbuf *m, int slen, int maxolen)
{
    auto *db = static_cast<bsd_db *>(state);
    *out = nullptr;
    uint8_t hdr[PPP_HDRLEN];
    if (ppp_comp::chain_copy(m, 0, hdr, PPP_HDRLEN) != PPP_HDRLEN)
        return slen;
    uint32_t proto = ppph_protocol(hdr);
    if (proto < kMinProto || proto > kMaxProto)
        return slen;
    int limit = slen < maxolen ? slen : maxolen;
    OutChain oc(limit, static_cast<int>(db->hdrlen));
    size_t more = static_cast<size_t>(limit);
    uint8_t head[PPP_HDRLEN + kOverhead];
    ppph_put(head, ppph_address(hdr), ppph_control(hdr), PPP_COMP);
    put_be16(head, PPP_HDRLEN, db->seqno);
    db->seqno++;
    oc.put(head, sizeof head, more);

    BitWriter bits(&oc);
    uint32_t ent = proto;
    uint32_t ilen = 1;   // the protocol counts as one byte
    InChain in(m, PPP_HDRLEN);
    const uint8_t *p;
    size_t n;
    while (in.run(&p, &n)) {
        ilen += static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; i++) {
            uint8_t c = p[i];
            uint32_t slot;
            if (lookup(db, ent, c, &slot)) {
                ent = db->dict[slot].codem1 + 1u;
                continue;
            }
            bits.put(ent, db->n_bits, more);
            add_code(db, slot, ent, c);
            ent = c;
        }
    }
    bits.put(ent, db->n_bits, more);
    db->bytes_out += bits.emitted() + (bits.partial() ? 1 : 0);
    db->in_count += ilen;
    // CLEAR goes at the width this packet's codes used: that is the width the peer reads it with.
    unsigned width = db->n_bits;
    if (bsd_check(db))
        bits.put(kClear, width, more);
    bits.flush(more);
    grow_at_boundary(db);

    uint32_t olen = bits.emitted();
    db->uncomp_count++;
    db->uncomp_bytes += ilen;
    // A packet whose output buffers could not all be had goes uncompressed, as one that did
    // not shrink does: the peer builds the same dictionary from it.
    if (static_cast<int>(olen) + PPP_HDRLEN + kOverhead > limit || oc.short_of_buffers() || !oc.have()) {
        db->incomp_count++;
        db->incomp_bytes += ilen;
    } else {
        db->comp_count++;
        db->comp_bytes += olen + kOverhead;
        *out = oc.take();
    }
    return static_cast<int>(olen) + PPP_HDRLEN + kOverhead;
}

// Reads codes of the current width from the compressed bytes.
class BitReader {
public:
    explicit BitReader(InChain *in) : in_(in) {}
    // The next code, or false when the bytes end first.
    bool get(unsigned width, uint32_t *code)
    {
        while (bitno_ > 32 - width) {
            uint8_t b;
            if (!in_->get(&b))
                return false;
            consumed_++;
            bitno_ -= 8;
            accm_ |= static_cast<uint32_t>(b) << bitno_;
        }
        *code = accm_ >> (32 - width);
        accm_ <<= width;
        bitno_ += width;
        return true;
    }
    uint32_t consumed() const { return consumed_; }

private:
    InChain *in_;
    uint32_t accm_ = 0;
    unsigned bitno_ = 32;
    uint32_t consumed_ = 0;
};

// Writes the string of `code` at out (its length known from lens), returning its first byte.
uint8_t write_string(const bsd_db *db, uint32_t code, uint8_t *out)
{
    uint8_t *p = out + db->lens[code];
    while (code > kLastLiteral) {
        const dict_entry *d = &db->dict[db->dict[code].cptr];
        *--p = suffix_of(d->fcode);
        code = prefix_of(d->fcode);
    }
    *--p = static_cast<uint8_t>(code);
    return static_cast<uint8_t>(code);
}

int bad_code(bsd_db *db, struct mbuf *dmp, uint32_t incode, uint32_t oldcode, uint32_t explen)
{
    m_freem(dmp);
    if (db->debug) {
        printf("bsd_decomp%d: bad code 0x%x oldcode=0x%x ", db->unit, incode, oldcode);
        printf("max_ent=0x%x explen=%d seqno=%d\n", db->max_ent, explen, db->seqno);
    }
    return DECOMP_FATAL;
}

int bsd_decompress(void *state, struct mbuf *cmp, struct mbuf **dmpp)
{
    auto *db = static_cast<bsd_db *>(state);
    *dmpp = nullptr;
    uint8_t head[PPP_HDRLEN + kOverhead];
    if (ppp_comp::chain_copy(cmp, 0, head, sizeof head) != sizeof head)
        return DECOMP_ERROR;
    uint16_t seq = get_be16(head, PPP_HDRLEN);
    if (seq != db->seqno) {
        if (db->debug)
            printf("bsd_decomp%d: bad sequence # %d, expected %d\n", db->unit, seq, db->seqno);
        return DECOMP_ERROR;
    }
    db->seqno++;

    struct mbuf *dmp = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
    if (dmp == nullptr)
        return DECOMP_ERROR;
    struct mbuf *mret = dmp;
    dmp->m_data += db->hdrlen;
    dmp->m_len = 0;
    uint8_t *wptr = mtod(dmp, uint8_t *);
    long space = m_trailingspace(dmp) - PPP_HDRLEN + 1;
    wptr[0] = ppph_address(head);
    wptr[1] = ppph_control(head);
    wptr[2] = 0;
    wptr += PPP_HDRLEN - 1;

    InChain in(cmp, sizeof head);
    BitReader bits(&in);
    uint32_t oldcode = kClear;
    uint32_t explen = 0;
    uint32_t incode;
    while (bits.get(db->n_bits, &incode)) {
        if (incode == kClear) {
            // The dictionary is cleared only at the end of a packet (empty buffers may follow).
            if (!in.at_end()) {
                m_freem(mret);
                if (db->debug)
                    printf("bsd_decomp%d: bad CLEAR\n", db->unit);
                return DECOMP_FATAL;
            }
            bsd_clear(db);
            explen = 0;
            break;
        }
        // Within a packet the decoder is one code behind the encoder: a code above the next
        // one to be made cannot have been sent.
        if (incode > db->max_ent + 1 || incode > db->maxmaxcode || (incode > db->max_ent && oldcode == kClear))
            return bad_code(db, mret, incode, oldcode, explen);
        bool kwkwk = incode > db->max_ent;
        uint32_t finchar = kwkwk ? oldcode : incode;
        uint32_t codelen = db->lens[finchar];
        uint32_t extra = kwkwk ? 1 : 0;
        explen += codelen + extra;
        if (explen > db->mru + 1) {
            m_freem(mret);
            if (db->debug)
                printf("bsd_decomp%d: ran out of mru\n", db->unit);
            return DECOMP_FATAL;
        }
        space -= codelen + extra;
        if (space < 0) {
            dmp->m_len = static_cast<int32_t>(wptr - mtod(dmp, uint8_t *));
            struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
            if (m == nullptr) {
                m_freem(mret);
                return DECOMP_ERROR;
            }
            m->m_len = 0;
            dmp->m_next = m;
            m_clget(m, M_DONTWAIT);
            space = m_trailingspace(m) - static_cast<long>(codelen + extra);
            if (space < 0) {
                m_freem(mret);
                return DECOMP_ERROR;
            }
            dmp = m;
            wptr = mtod(dmp, uint8_t *);
        }
        uint8_t first = write_string(db, finchar, wptr);
        wptr += codelen;
        if (kwkwk)
            *wptr++ = first;
        if (oldcode != kClear && db->max_ent < db->maxmaxcode) {
            uint32_t slot;
            (void)lookup(db, oldcode, first, &slot);
            add_code(db, slot, oldcode, first);
            grow_at_boundary(db);
        }
        oldcode = incode;
    }
    dmp->m_len = static_cast<int32_t>(wptr - mtod(dmp, uint8_t *));
    uint32_t ilen = bits.consumed();
    db->bytes_out += ilen;
    db->in_count += explen;
    if (bsd_check(db) && db->debug)
        printf("bsd_decomp%d: peer should have cleared dictionary\n", db->unit);
    db->comp_count++;
    db->comp_bytes += ilen + kOverhead;
    db->uncomp_count++;
    db->uncomp_bytes += explen;
    mret->m_pkthdr.len = static_cast<int32_t>(ppp_comp::chain_length(mret));
    *dmpp = mret;
    return DECOMP_OK;
}

void bsd_incomp(void *state, struct mbuf *m)
{
    auto *db = static_cast<bsd_db *>(state);
    uint8_t hdr[PPP_HDRLEN];
    if (ppp_comp::chain_copy(m, 0, hdr, PPP_HDRLEN) != PPP_HDRLEN)
        return;
    uint32_t ent = ppph_protocol(hdr);
    if (ent < kMinProto || ent > kMaxProto)
        return;
    db->seqno++;
    uint32_t ilen = 1;
    uint32_t bitno = 7;
    InChain in(m, PPP_HDRLEN);
    const uint8_t *p;
    size_t n;
    while (in.run(&p, &n)) {
        ilen += static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; i++) {
            uint8_t c = p[i];
            uint32_t slot;
            if (lookup(db, ent, c, &slot)) {
                ent = db->dict[slot].codem1 + 1u;
                continue;
            }
            bitno += db->n_bits;
            add_code(db, slot, ent, c);
            ent = c;
        }
    }
    bitno += db->n_bits;
    db->bytes_out += bitno / 8;
    db->in_count += ilen;
    (void)bsd_check(db);
    db->incomp_count++;
    db->incomp_bytes += ilen;
    db->uncomp_count++;
    db->uncomp_bytes += ilen;
    grow_at_boundary(db);
}

void bsd_comp_stats(void *state, struct compstat *stats)
{
    auto *db = static_cast<const bsd_db *>(state);
    stats->unc_bytes = db->uncomp_bytes;
    stats->unc_packets = db->uncomp_count;
    stats->comp_bytes = db->comp_bytes;
    stats->comp_packets = db->comp_count;
    stats->inc_bytes = db->incomp_bytes;
    stats->inc_packets = db->incomp_count;
    uint32_t in = db->in_count, out = db->bytes_out;
    if (in > kRatioMax) {
        out /= kRatioScale;
        stats->ratio = out != 0 ? in / out : 0;
    } else {
        stats->ratio = out != 0 ? in * kRatioScale / out : 0;
    }
}

}  // namespace

extern "C" const struct compressor ppp_bsd_compress = {
    CCP_OPT_BSDCOMP, bsd_comp_alloc,   bsd_free,  bsd_comp_init,   bsd_reset,      bsd_compress, bsd_comp_stats,
    bsd_decomp_alloc, bsd_free,        bsd_decomp_init, bsd_reset, bsd_decompress, bsd_incomp,   bsd_comp_stats,
};
