// The ESP, AH and IPComp wire headers on byte fixtures, and the anti-replay window on a table of
// sequence numbers. The fixtures were made once with scapy (ESP(spi=0x1001, seq=7), AH over
// ICMP with a 12-byte ICV, IPComp with the deflate CPI) and pasted in as hex.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/esp_wire.h"
#include "sys/netipsec/ipcomp_wire.h"
#include "sys/netipsec/ipsec_xform.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/pfkey_wire.h"

// Checks the wire header readers and writers against hex fixtures, the ESP padding arithmetic, the
// AH option classes, and then the anti-replay functions. The wire tests need only byte buffers.
// The replay tests build an SA in memory through Window and pass it to ipsec_chkreplay and
// ipsec_updatereplay, which report acceptance with opposite values: 1 from the first, 0 from the
// second. Updates change the window, so the order of calls within a replay test matters.
extern "C" int ipsec_wire_c_check(void);

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so an odd last digit is dropped; std::stoul throws if a pair does
// not start with a hex digit.
Bytes from_hex(const char *h)
{
    Bytes b;
    for (; h[0] && h[1]; h += 2)
        b.push_back(uint8_t(std::stoul(std::string(h, 2), nullptr, 16)));
    return b;
}

TEST(IpsecWire, HeadersReadAtEveryAlignment)
{
    // ESP: SPI 0x00001001, sequence 7, then 8 IV bytes.
    Bytes esp = from_hex("0000100100000007a1a2a3a4a5a6a7a8");
    // AH: next header 1 (ICMP), length 4 (24 bytes), SPI 0x00002001, sequence 3, ICV.
    Bytes ah = from_hex("0104000000002001000000030102030405060708090a0b0c");
    // IPComp: next header 6 (TCP), flags 0, CPI 2.
    Bytes comp = from_hex("06000002");
    // Shifts 0 to 7 put each header at every offset within an 8-byte word. The 0xcc filler would
    // show up in a value read from too early an address.
    for (size_t shift = 0; shift < 8; shift++) {
        SCOPED_TRACE(shift);
        Bytes b(shift, 0xcc);
        b.insert(b.end(), esp.begin(), esp.end());
        EXPECT_EQ(esph_spi(b.data() + shift), 0x1001u);
        EXPECT_EQ(esph_seq(b.data() + shift), 7u);
        // Compared as memory, not as a number, so the check holds on hosts of either byte order.
        uint32_t raw = esph_spi_raw(b.data() + shift);
        EXPECT_EQ(std::memcmp(&raw, esp.data(), 4), 0) << "the SPI as an SA stores it";
        Bytes a(shift, 0xcc);
        a.insert(a.end(), ah.begin(), ah.end());
        EXPECT_EQ(ahh_nxt(a.data() + shift), 1);
        // The AH length field counts 32-bit words minus 2, so 4 gives (4 + 2) * 4 = 24 bytes.
        EXPECT_EQ(ahh_total_len(ahh_len(a.data() + shift)), 24u);
        EXPECT_EQ(ahh_seq(a.data() + shift), 3u);
        Bytes c(shift, 0xcc);
        c.insert(c.end(), comp.begin(), comp.end());
        EXPECT_EQ(ipcomph_nxt(c.data() + shift), 6);
        EXPECT_EQ(ipcomph_flags(c.data() + shift), 0);
        EXPECT_EQ(ipcomph_cpi(c.data() + shift), IPCOMP_CPI_DEFLATE);
    }
}

TEST(IpsecWire, WritersMakeWhatTheFixturesHold)
{
    uint8_t h[24] = {};
    uint32_t spi;
    const uint8_t spi_bytes[4] = {0x00, 0x00, 0x20, 0x01};
    // The SPI is passed as it lies in memory, in network order, while the sequence number 3 is a
    // plain host value.
    std::memcpy(&spi, spi_bytes, 4);
    ah_put_header(h, 1, 24, spi, 1, 3);
    // Only the 12 fixed bytes are compared; the ICV that fills the rest of the 24 is not written
    // here.
    EXPECT_EQ(Bytes(h, h + 12), from_hex("010400000000200100000003"));
    uint8_t c[4];
    ipcomp_put_header(c, 6, 0x1234);
    EXPECT_EQ(Bytes(c, c + 4), from_hex("06001234"));
    uint32_t cpi_spi = ipcomp_cpi_to_spi_raw(0x1234);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&cpi_spi), reinterpret_cast<uint8_t *>(&cpi_spi) + 4),
              from_hex("00001234"))
        << "a CPI is looked up as SPI 00 00 hi lo";
    EXPECT_EQ(ipsec_wire_c_check(), 0) << "the headers are valid C";
}

TEST(IpsecWire, EspPaddingFillsWholeBlocks)
{
    struct Row {
        const char *name;
        // The padding column includes the two trailer bytes, pad length and next header: 3 + 5 = 8
        // is two blocks of 4.
        unsigned rlen, blk, padding;
    } rows[] = {
        {"AES, 100 bytes: 10 padding bytes and the trailer", 100, 16, 12},
        {"NULL, 3 bytes: padding 1, 2, 3 and the trailer", 3, 4, 5},
        {"payload and trailer fill blocks exactly: no padding bytes", 14, 16, 2},
        {"3DES, 1 byte", 1, 8, 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(esp_pad_and_trailer(r.rlen, r.blk), r.padding);
        EXPECT_EQ((r.rlen + r.padding) % r.blk, 0u);
    }
    uint8_t pad[10];
    esp_pad_sequential(pad, 10);
    EXPECT_EQ(Bytes(pad, pad + 10), from_hex("0102030405060708090a"));
    EXPECT_TRUE(esp_pad_consistent(10, 10));
    // With a pad length of 0 the byte before the trailer is payload, so its value must not matter.
    EXPECT_TRUE(esp_pad_consistent(0x55, 0)) << "no padding: nothing to check";
    EXPECT_FALSE(esp_pad_consistent(9, 10)) << "the last padding byte differs from the pad length";
}

TEST(IpsecWire, Ipv4OptionsKeptInAhsAuthenticatedCopy)
{
    for (uint8_t t : {0x82, 0x85, 0x86, 0x94, 0x95})
        EXPECT_TRUE(ah_ipv4_option_immutable(t)) << int(t);
    for (uint8_t t : {0x07, 0x44, 0x83, 0x89, 0x88})
        EXPECT_FALSE(ah_ipv4_option_immutable(t)) << int(t);
}

// ---- the anti-replay window -------------------------------------------------------------------

// An SA with a window of wsize bytes whose highest accepted number is lastseq (count packets).
struct Window {
    struct secasv sav {};
    std::vector<uint8_t> storage;
    // The replay header and its bitmap share one allocation, with the bitmap right behind the
    // header. The SA points into storage, so a copied Window would still refer to the storage of
    // its source.
    Window(uint32_t wsize, uint32_t lastseq, uint32_t count = 1, uint32_t flags = 0)
        : storage(sizeof(struct secreplay) + wsize)
    {
        auto *r = reinterpret_cast<struct secreplay *>(storage.data());
        r->wsize = wsize;
        r->bitmap = wsize != 0 ? storage.data() + sizeof(struct secreplay) : nullptr;
        r->lastseq = lastseq;
        r->count = count;
        // The lowest bit of the last byte stands for lastseq itself, and older numbers take higher
        // bits, then earlier bytes.
        if (wsize != 0)
            r->bitmap[wsize - 1] = 1;
        sav.replay = r;
        sav.flags = flags;
    }
    struct secreplay *r() { return sav.replay; }
};

TEST(IpsecReplay, CheckAndUpdateOverTheWindow)
{
    // The rows run in order on one window, each starting from the state the previous one left.
    struct Row {
        const char *name;
        uint32_t seq;
        bool check;   // ipsec_chkreplay accepts
        bool update;  // ipsec_updatereplay accepts
    } rows[] = {
        {"68 lies left of a 32-number window ending at 100", 68, false, false},
        {"69 is the window's oldest number, not seen", 69, true, true},
        {"69 again is a replay", 69, false, false},
        {"100 itself was accepted", 100, false, false},
        {"101 moves the window by one", 101, true, true},
        {"69 has now fallen out", 69, false, false},
        {"sequence number 0 never passes a window", 0, false, false},
        {"a jump past the window clears it", 200, true, true},
        {"169 is the new oldest number", 169, true, true},
        {"168 is out", 168, false, false},
    };
    // Four bytes hold 32 numbers, 69 to 100 at first. Accepting 101 moves the range to 70 to 101,
    // and 200 moves it to 169 to 200.
    Window w(4, 100);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ipsec_chkreplay(r.seq, &w.sav), r.check ? 1 : 0);
        EXPECT_EQ(ipsec_updatereplay(r.seq, &w.sav), r.update ? 0 : 1);
    }
    // Accepting 169 inside the window fills in a bit but must not pull lastseq back.
    EXPECT_EQ(w.r()->lastseq, 200u);
}

TEST(IpsecReplay, BitOf69IsTheWindowsLast)
{
    Window w(4, 100);
    // 100 - 69 = 31, which is the top bit of the first byte; 70 would be bit 30, still clear.
    w.r()->bitmap[0] = 0x80;  // bit 31: 69 seen
    EXPECT_EQ(ipsec_chkreplay(69, &w.sav), 0);
    EXPECT_EQ(ipsec_chkreplay(70, &w.sav), 1);
}

TEST(IpsecReplay, CounterWrapsOnlyWithTheCyclicFlag)
{
    // The packet count, not the sequence number, is near its limit here: 11 and 12 are ordinary
    // new numbers for the window.
    Window plain(4, 10, 0xfffffffeu);
    EXPECT_EQ(ipsec_updatereplay(11, &plain.sav), 0) << "the packet that brings the count to its end";
    EXPECT_EQ(plain.r()->count, 0xffffffffu);
    EXPECT_EQ(ipsec_updatereplay(12, &plain.sav), 1) << "and the next one";
    EXPECT_EQ(plain.r()->overflow, 1u);
    // With the flag set, the same step past 0xffffffff is accepted and count restarts at 0, yet
    // overflow still records the wrap.
    Window cyclic(4, 10, 0xffffffffu, SADB_X_EXT_CYCSEQ);
    EXPECT_EQ(ipsec_updatereplay(11, &cyclic.sav), 0);
    EXPECT_EQ(cyclic.r()->count, 0u);
    EXPECT_EQ(cyclic.r()->overflow, 1u);
}

TEST(IpsecReplay, NoWindowChecksNothingButCounts)
{
    // A window size of 0 leaves bitmap null, so number 0 and a repeated 5 both pass, and each
    // update still raises count.
    Window w(0, 0, 0);
    EXPECT_EQ(ipsec_chkreplay(0, &w.sav), 1);
    EXPECT_EQ(ipsec_updatereplay(5, &w.sav), 0);
    EXPECT_EQ(ipsec_updatereplay(5, &w.sav), 0);
    EXPECT_EQ(w.r()->count, 2u);
    // A count of 0 marks an SA that has received nothing yet; after 7 is accepted, its repeat is
    // refused.
    Window first(4, 0, 0);
    EXPECT_EQ(ipsec_updatereplay(7, &first.sav), 0) << "the first packet starts the window";
    EXPECT_EQ(first.r()->lastseq, 7u);
    EXPECT_EQ(ipsec_updatereplay(7, &first.sav), 1);
}

}  // namespace
