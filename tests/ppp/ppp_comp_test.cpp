// The compressors: which options each accepts; long streams through compressor and
// decompressor (dictionary clears, incompressible packets, the sequence number's wrap); what
// a corrupt or hostile stream gets (errors, never a crash, never output beyond the MRU); and
// MPPE's keys after RFC 3079's sample derivations, its flags, its sanity score and its loss
// recovery in stateful mode.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/rc4.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "mem_env.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns "15 03 2c" into the bytes 15, 03, 2c. Spaces are allowed only between pairs of digits, and
// a lone digit at the end is dropped because the loop needs two characters.
Bytes hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// A chain holding the PPP header and the payload, cut into buffers of `piece` bytes.
struct mbuf *chain_of(uint16_t proto, const Bytes &payload, size_t piece = 1u << 20)
{
    // The wire header comes first: ff 03, then the protocol with its high byte first, so even an
    // empty payload makes a chain of four bytes.
    Bytes all = {0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    all.insert(all.end(), payload.begin(), payload.end());
    struct mbuf *head = nullptr, **tail = &head;
    for (size_t off = 0; off < all.size();) {
        // A buffer takes at most 2048 bytes, the size of a cluster, whatever piece says. piece
        // must be at least 1, since zero would never advance off.
        size_t n = std::min({piece, all.size() - off, size_t(2048)});
        // Only the first buffer carries a packet header, which is where the total length is stored
        // once the chain is built.
        struct mbuf *m = head == nullptr ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_getcl(M_DONTWAIT, MT_DATA, 0);
        std::memcpy(mtod(m, uint8_t *), all.data() + off, n);
        m->m_len = static_cast<int32_t>(n);
        *tail = m;
        // tail points at the link to fill next, so the first buffer and the later ones are
        // appended in the same way.
        tail = &m->m_next;
        off += n;
    }
    head->m_pkthdr.len = static_cast<int32_t>(all.size());
    return head;
}

Bytes flat(struct mbuf *m)
{
    // Copies the chain's bytes and leaves the chain with the caller, who still has to free it. A
    // null chain gives an empty result.
    Bytes b;
    for (; m != nullptr; m = m->m_next)
        b.insert(b.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
    return b;
}

// Packet contents: text-like (compressible), random, or one byte repeated.
Bytes payload(std::mt19937 &rng, size_t n, int kind)
{
    // The random step of 0 to 2 keeps text from repeating exactly while leaving it compressible;
    // the modulus leaves out the string's terminating zero.
    static const char words[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = kind == 0 ? static_cast<uint8_t>(words[(i + rng() % 3) % (sizeof words - 1)])
               : kind == 1 ? static_cast<uint8_t>(rng())
                           : 0x41;
    return b;
}

// Both directions of one method, initialised as CCP's acknowledgements would.
struct Pair {
    // tx and rx are separate states that know each other only through the packets passed between
    // them, like two peers. Either stays null if its allocation is refused, and the destructor
    // then skips it.
    const struct compressor *c;
    void *tx = nullptr, *rx = nullptr;
    Pair(const struct compressor *cp, const Bytes &opt, int mru = 1500, const Bytes &key = {}) : c(cp)
    {
        // Allocation gets the option with the key behind it, as MPPE needs, while initialisation
        // below gets the option alone. The other methods pass an empty key.
        Bytes full = opt;
        full.insert(full.end(), key.begin(), key.end());
        tx = c->comp_alloc(full.data(), static_cast<int>(full.size()));
        rx = c->decomp_alloc(full.data(), static_cast<int>(full.size()));
        if (tx != nullptr) {
            EXPECT_TRUE(c->comp_init(tx, opt.data(), static_cast<int>(opt.size()), 0, 0, 0));
        }
        if (rx != nullptr) {
            EXPECT_TRUE(c->decomp_init(rx, opt.data(), static_cast<int>(opt.size()), 0, 0, mru, 0));
        }
    }
    ~Pair()
    {
        if (tx != nullptr)
            c->comp_free(tx);
        if (rx != nullptr)
            c->decomp_free(rx);
    }
    // One packet across: true when the receiver delivered exactly what went in.
    bool carry(uint16_t proto, const Bytes &data, size_t piece = 1u << 20, int *result = nullptr)
    {
        struct mbuf *m = chain_of(proto, data, piece);
        // Kept before compression as the reference, header included, because the receiver has to
        // rebuild the whole packet and not just the payload.
        Bytes sent = flat(m);
        struct mbuf *out = nullptr;
        c->compress(tx, &out, m, m->m_pkthdr.len, 1504);
        bool ok;
        // A null output means the packet is to be sent as it was. The receiver must still be shown
        // it, or the two dictionaries would drift apart and later packets would fail.
        if (out == nullptr) {
            c->incomp(rx, m);   // it went uncompressed: the receiver's history takes it
            ok = true;
        } else {
            struct mbuf *d = nullptr;
            int r = c->decompress(rx, out, &d);
            if (result != nullptr)
                *result = r;
            // Success needs the code and the bytes to agree; a wrong packet reported as DECOMP_OK
            // counts as a failure. The input chains stay with the caller throughout, so m and out
            // are freed here.
            ok = r == DECOMP_OK && d != nullptr && flat(d) == sent;
            m_freem(d);
            m_freem(out);
        }
        m_freem(m);
        return ok;
    }
};

struct Method {
    const char *what;
    const struct compressor *c;
    Bytes opt;
};

TEST(CompressorTable, LookupByOptionNumber)
{
    // These numbers are the first byte of the options used in the tests below: 21 is 0x15, 26 is
    // 0x1a, 24 is 0x18 and 18 is 0x12.
    EXPECT_EQ(ppp_compressor_find(21), &ppp_bsd_compress);
    EXPECT_EQ(ppp_compressor_find(26), &ppp_deflate);
    EXPECT_EQ(ppp_compressor_find(24), &ppp_deflate_draft);
    EXPECT_EQ(ppp_compressor_find(18), &ppp_mppe);
    EXPECT_EQ(ppp_compressor_find(17), nullptr);
}

class Comp : public memtest::MbufTest {};

TEST_F(Comp, WhichOptionsEachMethodTakes)
{
    // The third byte decides most rows. For BSD-Compress its top three bits are the version and
    // the low five the code width: 0x2c is version 1 with 12 bits, 0x30 asks for 16. For Deflate
    // the high digit plus 8 is the window and the low digit the method: 0x78 is window 15 with
    // method 8, 0x08 is window 8.
    struct row {
        const char *what;
        const struct compressor *c;
        const char *opt;
        bool ok;
    } rows[] = {
        {"BSD-Compress, version 1, 12 bits", &ppp_bsd_compress, "15 03 2c", true},
        {"BSD-Compress, 9 and 15 bits", &ppp_bsd_compress, "15 03 29", true},
        {"BSD-Compress, 16 bits", &ppp_bsd_compress, "15 03 30", false},
        {"BSD-Compress, version 2", &ppp_bsd_compress, "15 03 4c", false},
        {"BSD-Compress, 8 bits", &ppp_bsd_compress, "15 03 28", false},
        {"BSD-Compress, a wrong length byte", &ppp_bsd_compress, "15 04 2c 00", false},
        {"Deflate, window 15", &ppp_deflate, "1a 04 78 00", true},
        {"Deflate, window 9", &ppp_deflate, "1a 04 18 00", true},
        {"Deflate, method 9", &ppp_deflate, "1a 04 79 00", false},
        {"Deflate, check method 1", &ppp_deflate, "1a 04 78 01", false},
        {"Deflate, window 8 (raw deflate has none)", &ppp_deflate, "1a 04 08 00", false},
        {"Deflate under the draft number", &ppp_deflate_draft, "18 04 78 00", true},
        {"Deflate, five bytes", &ppp_deflate, "1a 05 78 00 00", false},
        {"MPPE with its key", &ppp_mppe, "12 06 01 00 00 40 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", true},
        {"MPPE without the key", &ppp_mppe, "12 06 01 00 00 40", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes o = hex(r.opt);
        void *tx = r.c->comp_alloc(o.data(), static_cast<int>(o.size()));
        void *rx = r.c->decomp_alloc(o.data(), static_cast<int>(o.size()));
        EXPECT_EQ(tx != nullptr, r.ok);
        EXPECT_EQ(rx != nullptr, r.ok) << "both directions agree";
        if (tx != nullptr)
            r.c->comp_free(tx);
        if (rx != nullptr)
            r.c->decomp_free(rx);
    }
    // Initialisation wants the option of the allocation: another width is refused.
    Bytes a = hex("15 03 2c"), b = hex("15 03 2f");
    void *tx = ppp_bsd_compress.comp_alloc(a.data(), 3);
    ASSERT_NE(tx, nullptr);
    // The state was allocated for 12-bit codes (0x2c) and the option now asks for 15 (0x2f).
    EXPECT_FALSE(ppp_bsd_compress.comp_init(tx, b.data(), 3, 0, 0, 0));
    ppp_bsd_compress.comp_free(tx);
}

// Long mixed streams, each packet in buffers of a different size, across dictionary clears,
// incompressible packets and, for BSD-Compress, the sequence number's wrap.
TEST_F(Comp, LongStreamsArriveIntact)
{
    Method methods[] = {
        {"BSD-Compress 9", &ppp_bsd_compress, hex("15 03 29")},
        {"BSD-Compress 12", &ppp_bsd_compress, hex("15 03 2c")},
        {"BSD-Compress 15", &ppp_bsd_compress, hex("15 03 2f")},
        {"Deflate 9", &ppp_deflate, hex("1a 04 18 00")},
        {"Deflate 15", &ppp_deflate, hex("1a 04 78 00")},
    };
    for (const Method &me : methods) {
        SCOPED_TRACE(me.what);
        // One pair carries the whole stream, so a slip in either dictionary shows up in some later
        // packet even if the packet that caused it was delivered.
        Pair p(me.c, me.opt);
        ASSERT_NE(p.tx, nullptr);
        // A fixed seed makes a failing packet number reproducible.
        std::mt19937 rng(7);
        // 66000 packets go past the 65536 values of a 16-bit sequence number.
        int packets = me.c == &ppp_bsd_compress ? 66000 : 3000;
        for (int i = 0; i < packets; i++) {
            // BSD-Compress packets hold up to 40 bytes until packet 63000 and up to 1400 after it,
            // so the larger ones cover the sequence wrap; Deflate uses the larger size throughout.
            size_t n = me.c == &ppp_bsd_compress && i < 63000 ? 1 + rng() % 40 : 1 + rng() % 1400;
            // The content changes every 97 packets: 0 to 96 are text, 97 to 193 random, 194 to 290
            // a repeated byte, then text again. The dictionary has to adapt at each change.
            int kind = static_cast<int>((i / 97) % 3);
            uint16_t proto = i % 11 == 0 ? PPP_IPV6 : PPP_IP;
            size_t piece = 1 + rng() % 700;
            ASSERT_TRUE(p.carry(proto, payload(rng, n, kind), piece)) << "packet " << i;
        }
        struct compstat cs = {}, ds = {};
        me.c->comp_stat(p.tx, &cs);
        me.c->decomp_stat(p.rx, &ds);
        // This counter covers all packets given to the compressor, including those that went out
        // uncompressed, so it equals the number sent.
        EXPECT_EQ(cs.unc_packets, static_cast<uint32_t>(packets));
        EXPECT_GT(cs.comp_packets, 0u);
        EXPECT_GT(cs.inc_packets, 0u) << "random packets went uncompressed";
        // Whatever the sender compressed, the receiver decompressed; the packets handed to incomp
        // are not part of this count.
        EXPECT_EQ(ds.comp_packets, cs.comp_packets);
    }
}

TEST_F(Comp, ControlProtocolsGoAsTheyAre)
{
    for (const Method &me : {Method{"BSD-Compress", &ppp_bsd_compress, hex("15 03 2c")},
                             Method{"Deflate", &ppp_deflate, hex("1a 04 78 00")}}) {
        SCOPED_TRACE(me.what);
        Pair p(me.c, me.opt);
        struct mbuf *m = chain_of(PPP_IPCP, Bytes(200, 'a'));
        // Starts as a non-null marker that is never dereferenced, so a null afterwards proves that
        // compress wrote it.
        struct mbuf *out = reinterpret_cast<struct mbuf *>(1);
        int len = me.c->compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
        EXPECT_EQ(out, nullptr);
        // The original length together with a null output tells the caller to send the packet
        // unchanged.
        EXPECT_EQ(len, m->m_pkthdr.len);
        m_freem(m);
    }
}

// Deflate feeds the protocol 0x0021 as the single byte 0x21; the packet ends with the empty
// stored block's header, its 00 00 ff ff dropped.
TEST_F(Comp, DeflateFraming)
{
    Pair p(&ppp_deflate, hex("1a 04 78 00"));
    struct mbuf *m = chain_of(PPP_IP, Bytes(300, 'x'));
    struct mbuf *out = nullptr;
    ppp_deflate.compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
    ASSERT_NE(out, nullptr);
    Bytes c = flat(out);
    // Four bytes of PPP header with the compressed protocol 0x00fd, then the two-byte sequence
    // number; the deflate data starts at offset 6.
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 6), hex("ff 03 00 fd 00 00")) << "0x00fd and sequence 0";
    z_stream z = {};
    // Negative window bits select raw deflate, without zlib's own header and checksum, which the
    // packet does not carry.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes in(c.begin() + 6, c.end());
    // The four bytes the sender dropped are put back, since zlib needs them to complete the empty
    // stored block.
    in.insert(in.end(), {0x00, 0x00, 0xff, 0xff});
    Bytes dec(1000);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = dec.data();
    z.avail_out = static_cast<uInt>(dec.size());
    // Z_OK rather than Z_STREAM_END, because the stream is flushed at the packet's end but never
    // finished.
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK) << "zlib itself reads our data";
    dec.resize(dec.size() - z.avail_out);
    inflateEnd(&z);
    // 301 is the single protocol byte plus the 300 bytes of payload.
    ASSERT_EQ(dec.size(), 301u);
    EXPECT_EQ(dec[0], 0x21) << "the protocol as one byte";
    m_freem(m);
    m_freem(out);
}

TEST_F(Comp, HostileStreamsGetErrorsAndNothingBeyondTheMru)
{
    constexpr int kMru = 1500;
    // A bomb: a small deflate packet that would decode to 1 MiB.
    {
        Pair p(&ppp_deflate, hex("1a 04 78 00"), kMru);
        z_stream z = {};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes zeros(1 << 20, 0), out(1 << 20);
        // The protocol byte goes in first and unflushed, so that it and the zeros form one deflate
        // stream, as in a genuine packet.
        Bytes pre = {0x21};
        z.next_in = pre.data();
        z.avail_in = 1;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_NO_FLUSH);
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(zeros.size());
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        // The last 4 bytes are the 00 00 ff ff of the sync flush, which a well-formed packet
        // leaves out.
        out.resize(out.size() - z.avail_out - 4);
        deflateEnd(&z);
        // Sequence number 0 is what a fresh receiver expects, so the refusal comes from the
        // decoded size and not from the numbering.
        Bytes pkt = {0x00, 0x00};
        pkt.insert(pkt.end(), out.begin(), out.end());
        EXPECT_LT(pkt.size(), 2000u);
        struct mbuf *m = chain_of(PPP_COMP, pkt);
        struct mbuf *d = nullptr;
        EXPECT_EQ(ppp_deflate.decompress(p.rx, m, &d), DECOMP_ERROR) << "refused, and the peer is asked to reset";
        EXPECT_EQ(d, nullptr);
        m_freem(m);
    }
    // A deflate packet without the empty stored block at its end.
    {
        Pair p(&ppp_deflate, hex("1a 04 78 00"));
        z_stream z = {};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes data = {0x21, 'a', 'b', 'c'}, out(100);
        z.next_in = data.data();
        z.avail_in = 4;
        z.next_out = out.data();
        z.avail_out = 100;
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        out.resize(100 - z.avail_out);   // 00 00 ff ff kept: after ours, a second marker is no end
        deflateEnd(&z);
        Bytes pkt = {0x00, 0x00};
        pkt.insert(pkt.end(), out.begin(), out.end());
        struct mbuf *m = chain_of(PPP_COMP, pkt);
        struct mbuf *d = nullptr;
        EXPECT_EQ(ppp_deflate.decompress(p.rx, m, &d), DECOMP_FATAL);
        m_freem(m);
    }
    // BSD-Compress: a CLEAR inside a packet, a first code above 256, a stream past the MRU.
    struct row {
        const char *what;
        // Codes 0 to 255 are literal bytes, 256 is CLEAR and new entries start at 257. After 0x21
        // and 0x41 the dictionary holds 257, and the next code may at most be 258, the entry being
        // built; 259 is therefore impossible.
        std::vector<uint32_t> codes;   // 9-bit codes after the sequence number
        int want;
    } rows[] = {
        {"CLEAR in the middle of a packet", {0x21, 256, 0x41}, DECOMP_FATAL},
        {"a first code above 256", {300}, DECOMP_FATAL},
        {"a code two ahead of the dictionary", {0x21, 0x41, 259}, DECOMP_FATAL},
        {"CLEAR at the end", {0x21, 0x41, 256}, DECOMP_OK},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Pair p(&ppp_bsd_compress, hex("15 03 2c"), kMru);
        Bytes pkt = {0x00, 0x00};
        uint32_t acc = 0;
        int bits = 0;
        for (uint32_t c : r.codes) {
            // Codes are packed with the highest bit first. The codes 0x21, 256, 0x41 make 27 bits:
            // the bytes 10 c0 08 come out here and 3 bits are left over.
            acc = (acc << 9) | c;
            bits += 9;
            while (bits >= 8) {
                pkt.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
                bits -= 8;
            }
        }
        // The leftover bits go to the top of a last byte, filled up with ones: for that example
        // the bits 001 become 0x3f.
        if (bits > 0)
            pkt.push_back(static_cast<uint8_t>((acc << (8 - bits)) | ((1u << (8 - bits)) - 1)));
        struct mbuf *m = chain_of(PPP_COMP, pkt);
        struct mbuf *d = nullptr;
        EXPECT_EQ(ppp_bsd_compress.decompress(p.rx, m, &d), r.want);
        m_freem(d);
        m_freem(m);
    }
    {
        // The run of one byte through a fresh dictionary grows by one per code: past the MRU.
        Pair p(&ppp_bsd_compress, hex("15 03 2c"), 100);
        // Entries grow by one byte per code, so about a hundred codes cover the 5000 bytes. The
        // packet is small although its content is far beyond the receiver's MRU of 100.
        struct mbuf *m = chain_of(PPP_IP, Bytes(5000, 0x41));
        struct mbuf *out = nullptr;
        // The packet is made by a second pair with a large MRU, leaving the receiver under test
        // fresh and at sequence number 0.
        Pair big(&ppp_bsd_compress, hex("15 03 2c"), 65000);
        ppp_bsd_compress.compress(big.tx, &out, m, m->m_pkthdr.len, 6000);
        ASSERT_NE(out, nullptr);
        struct mbuf *d = nullptr;
        EXPECT_EQ(ppp_bsd_compress.decompress(p.rx, out, &d), DECOMP_FATAL) << "more than MRU + 1 bytes";
        EXPECT_EQ(d, nullptr);
        m_freem(out);
        m_freem(m);
    }
    // Random corruption: an answer always, never a crash, never a packet beyond the bound.
    for (const Method &me : {Method{"BSD-Compress", &ppp_bsd_compress, hex("15 03 2c")},
                             Method{"Deflate", &ppp_deflate, hex("1a 04 78 00")}}) {
        SCOPED_TRACE(me.what);
        std::mt19937 rng(11);
        // The same pair is used for all 3000 packets, so the receiver has to recover from one
        // damaged packet before it meets the next.
        Pair p(me.c, me.opt, kMru);
        for (int i = 0; i < 3000; i++) {
            struct mbuf *m = chain_of(PPP_IP, payload(rng, 1 + rng() % 1400, 0));
            struct mbuf *out = nullptr;
            me.c->compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
            m_freem(m);
            if (out == nullptr)
                continue;
            Bytes c = flat(out);
            m_freem(out);
            // Damage starts at offset 6, past the header and the sequence number, so it reaches
            // the decoder instead of being turned away by the numbering. The mask is 1 to 255,
            // never 0, so a hit changes its byte.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 4); k++)
                c[6 + rng() % (c.size() - 6)] ^= static_cast<uint8_t>(1 + rng() % 255);
            // The first four bytes are left out because chain_of puts its own PPP header in front.
            struct mbuf *bad = chain_of(PPP_COMP, Bytes(c.begin() + 4, c.end()), 1 + rng() % 300);
            struct mbuf *d = nullptr;
            int r = me.c->decompress(p.rx, bad, &d);
            // Damaged data can still decode to something, so DECOMP_OK is accepted and the
            // contents are not compared; what is checked is the answer and the size.
            EXPECT_TRUE(r == DECOMP_OK || r == DECOMP_ERROR || r == DECOMP_FATAL);
            if (d != nullptr) {
                EXPECT_LE(d->m_pkthdr.len, kMru + PPP_HDRLEN);
            }
            m_freem(d);
            m_freem(bad);
            // Both ends are reset together, as after a reset request and its acknowledgement.
            // Resetting one alone would leave their dictionaries and sequence numbers apart.
            if (r != DECOMP_OK) {
                me.c->decomp_reset(p.rx);
                me.c->comp_reset(p.tx);
            }
        }
    }
}

// ---- MPPE ----------------------------------------------------------------------------------

// RFC 3079's sample derivation: the send start key for 128 and 40 bits, and the session keys.
const Bytes kStart128 = hex("8B 7C DC 14 9B 99 3A 1B A1 18 CB 15 3F 56 DC CB");
// The key in use after the start key has been hashed and, for 40 bits, cut to 8 bytes whose first
// three are the fixed D1 26 9E.
const Bytes kSession128 = hex("40 5C B2 24 7A 79 56 E6 E2 11 00 7A E2 7B 22 D4");
const Bytes kSession40 = hex("D1 26 9E C4 9F A6 2E 3E");

// The cipher starts afresh on each call, so the result matches only a packet that is the first
// under its key. RC4 is its own inverse, which lets the tests decrypt with it.
Bytes rc4(const Bytes &key, const Bytes &data)
{
    RC4_KEY k;
    RC4_set_key(&k, static_cast<int>(key.size()), key.data());
    Bytes out(data.size());
    RC4(&k, data.size(), data.data(), out.data());
    return out;
}

TEST_F(Comp, MppeKeysAfterTheRfcSamples)
{
    // The option's last byte picks the key length, 0x40 for 128 bits and 0x20 for 40, and its
    // third byte is 00 for stateful and 01 for stateless mode. Both rows begin from the same
    // 16-byte start key.
    struct row {
        const char *what;
        const char *opt;
        Bytes session;
    } rows[] = {
        {"128 bits", "12 06 00 00 00 40", kSession128},
        {"40 bits", "12 06 00 00 00 20", kSession40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Stateful: the first packet carries count 0 and the initial session key.
        Pair p(&ppp_mppe, hex(r.opt), 1500, kStart128);
        Bytes data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};
        struct mbuf *m = chain_of(PPP_IP, data);
        struct mbuf *out = nullptr;
        int len = ppp_mppe.compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
        ASSERT_NE(out, nullptr);
        Bytes c = flat(out);
        EXPECT_EQ(len, static_cast<int>(c.size()));
        // The last two bytes are the MPPE header: 0x10 marks the packet as encrypted and the low
        // 12 bits are the count.
        EXPECT_EQ(Bytes(c.begin(), c.begin() + 6), hex("ff 03 00 fd 10 00")) << "encrypted, count 0, no flag A";
        // The protocol is encrypted as two bytes, unlike Deflate, which shortens it to one.
        Bytes plain = {0x00, 0x21};
        plain.insert(plain.end(), data.begin(), data.end());
        EXPECT_EQ(rc4(r.session, Bytes(c.begin() + 6, c.end())), plain) << "the RFC's initial session key";
        m_freem(m);
        m_freem(out);
    }
}

// Packets of every length, in buffers of every size: the encrypted packet is the plain one
// plus the 2-byte MPPE header (under 0x00fd) whatever buffers carry it, its bytes are RC4 under
// the RFC's session key, and the receiver gives back every byte.
TEST_F(Comp, MppeCarriesEveryLength)
{
    std::mt19937 rng(3);
    // 1496 is the longest payload that fits: with the 8 bytes added around it, it reaches the
    // output limit of 1504 exactly.
    for (size_t n : {1, 20, 70, 80, 84, 85, 100, 196, 200, 201, 230, 600, 1400, 1496}) {
        for (size_t piece : {size_t(1) << 20, size_t(7), size_t(64)}) {
            SCOPED_TRACE("length " + std::to_string(n) + " in pieces of " + std::to_string(piece));
            // A new pair for each case puts the packet at count 0 under the initial session key,
            // which the RC4 comparison below relies on.
            Pair p(&ppp_mppe, hex("12 06 00 00 00 40"), 1500, kStart128);
            Bytes data = payload(rng, n, 1);
            struct mbuf *m = chain_of(PPP_IP, data, piece);
            struct mbuf *out = nullptr;
            int len = ppp_mppe.compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
            ASSERT_NE(out, nullptr);
            Bytes c = flat(out);
            EXPECT_EQ(c.size(), n + 8) << "header, MPPE header, protocol, data";
            EXPECT_EQ(len, static_cast<int>(c.size()));
            // The length in the packet header is kept apart from the buffers' own lengths, so it
            // has to be checked against their sum.
            EXPECT_EQ(out->m_pkthdr.len, static_cast<int32_t>(c.size()));
            Bytes plain = {0x00, 0x21};
            plain.insert(plain.end(), data.begin(), data.end());
            EXPECT_EQ(rc4(kSession128, Bytes(c.begin() + 6, c.end())), plain);
            struct mbuf *d = nullptr;
            ASSERT_EQ(ppp_mppe.decompress(p.rx, out, &d), DECOMP_OK);
            EXPECT_EQ(flat(d), flat(m));
            EXPECT_EQ(d->m_pkthdr.len, m->m_pkthdr.len);
            m_freem(d);
            m_freem(out);
            m_freem(m);
        }
    }
}

TEST_F(Comp, MppeFlagsAndStatefulRecovery)
{
    Bytes key(kStart128);
    // Stateless: every packet has flag A; the receiver follows lost counts.
    {
        Pair p(&ppp_mppe, hex("12 06 01 00 00 40"), 1500, key);
        for (int i = 0; i < 5; i++) {
            struct mbuf *m = chain_of(PPP_IP, Bytes(50, static_cast<uint8_t>(i)));
            struct mbuf *out = nullptr;
            ppp_mppe.compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
            Bytes c = flat(out);
            // 0x90 combines flag A (0x80), a freshly set key, with flag D (0x10), encrypted data.
            EXPECT_EQ(c[4] & 0x90, 0x90) << "A and D";
            // The count has 12 bits: the low half of the first byte is its top and the second byte
            // the rest.
            EXPECT_EQ(((c[4] & 0x0f) << 8) | c[5], i);
            // The key changes with every packet in this mode, so at count 3 the receiver has to
            // step its key past the missing one before it can decrypt.
            if (i != 2) {   // count 2 is lost
                struct mbuf *d = nullptr;
                EXPECT_EQ(ppp_mppe.decompress(p.rx, out, &d), DECOMP_OK);
                EXPECT_EQ(flat(d), flat(m)) << "packet " << i;
                m_freem(d);
            }
            m_freem(out);
            m_freem(m);
        }
    }
    // Stateful: count 0xff carries A and a new key; a loss is dropped until flag A.
    {
        Pair p(&ppp_mppe, hex("12 06 00 00 00 40"), 1500, key);
        // All 300 packets are compressed before the first is delivered, so the sender's reset
        // before count 7 is placed by hand rather than triggered by the receiver.
        std::vector<Bytes> sent;
        std::vector<struct mbuf *> wire;
        for (int i = 0; i < 300; i++) {
            if (i == 7)
                ppp_mppe.comp_reset(p.tx);   // a reset request answered: the next has flag A
            struct mbuf *m = chain_of(PPP_IP, Bytes(40, static_cast<uint8_t>(i)));
            struct mbuf *out = nullptr;
            ppp_mppe.compress(p.tx, &out, m, m->m_pkthdr.len, 1504);
            Bytes c = flat(out);
            bool a = (c[4] & 0x80) != 0;
            // Flag A is expected twice: at 7 because of the reset and at 255, where the low byte
            // of the count is 0xff.
            EXPECT_EQ(a, i == 0xff || i == 7) << "count " << i;
            sent.push_back(flat(m));
            wire.push_back(out);
            m_freem(m);
        }
        std::vector<int> results;
        for (int i = 0; i < 300; i++) {
            struct mbuf *d = nullptr;
            // -1 marks the packet that is never delivered. Its buffer is still freed below like
            // the others.
            int r = i == 5 ? -1 : ppp_mppe.decompress(p.rx, wire[static_cast<size_t>(i)], &d);
            if (r == DECOMP_OK) {
                EXPECT_EQ(flat(d), sent[static_cast<size_t>(i)]) << "count " << i;
            }
            results.push_back(r);
            m_freem(d);
            m_freem(wire[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(results[4], DECOMP_OK);
        // One RC4 stream runs across packets in this mode, so without the bytes of count 5 the
        // receiver's cipher is out of step and count 6 can't be decrypted.
        EXPECT_EQ(results[6], DECOMP_ERROR) << "the loss of count 5 is noticed";
        EXPECT_EQ(results[7], DECOMP_OK) << "flag A resynchronises";
        // Flag A arrives here with a changed key, and the success of the last packet shows that
        // both ends made the same change.
        EXPECT_EQ(results[0xff], DECOMP_OK);
        EXPECT_EQ(results[299], DECOMP_OK);
    }
    // Condemned packets: 1 for the first fifteen, 2 from the sixteenth on.
    {
        Pair p(&ppp_mppe, hex("12 06 01 00 00 40"), 1500, key);
        std::vector<int> r;
        for (int i = 0; i < 17; i++) {
            Bytes bad = hex("10 05 aa bb cc dd");   // encrypted, but no flag A in stateless mode
            // The count byte follows the loop, so the packets differ from a proper sequence only
            // in the missing flag A.
            bad[1] = static_cast<uint8_t>(i);
            struct mbuf *m = chain_of(PPP_COMP, bad);
            struct mbuf *d = nullptr;
            r.push_back(ppp_mppe.decompress(p.rx, m, &d));
            m_freem(m);
        }
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(r[static_cast<size_t>(i)], DECOMP_ERROR) << i;
        // Index 15 is the sixteenth packet: the receiver's score against the peer has reached its
        // limit, and the verdict stays fatal afterwards.
        EXPECT_EQ(r[15], DECOMP_FATAL);
        EXPECT_EQ(r[16], DECOMP_FATAL);
    }
}

// What cannot be encrypted is not sent in the clear by the method itself: no output.
TEST_F(Comp, MppeLeavesNothingInTheClear)
{
    Pair p(&ppp_mppe, hex("12 06 01 00 00 40"), 1500, kStart128);
    struct mbuf *m = chain_of(PPP_IP, Bytes(1500, 1));
    struct mbuf *out = nullptr;
    // The packet is 1504 bytes with its header against a limit of 100. A length of 0 with no
    // output means nothing may be sent, in contrast to the other methods, which return the
    // original length to have the packet sent as it is.
    EXPECT_EQ(ppp_mppe.compress(p.tx, &out, m, m->m_pkthdr.len, 100), 0) << "an output limit below the packet";
    EXPECT_EQ(out, nullptr);
    m_freem(m);
}

}  // namespace
