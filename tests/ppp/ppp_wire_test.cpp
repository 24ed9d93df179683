// The wire formats of PPP and of Van Jacobson compression alone: the frame check sequence on
// its published check value and on frames whose check sequences an outside tool computed
// (scapy for the packets, a bit-by-bit implementation of RFC 1662 for the sequences), the
// bounded option walk on good and hostile lists, the Multilink header in both forms, and the
// delta numbers of compressed TCP headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/vj_wire.h"

extern "C" uint16_t ppp_wire_c_fcs(const uint8_t *p, size_t n);

namespace {

using Bytes = std::vector<uint8_t>;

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

// An LCP Configure-Request (ACCM 0, magic 0x5a5a5a5a, PFC, ACFC) with its check sequence.
const char kLcpFrame[] = "ff 03 c0 21 01 01 00 14 02 06 00 00 00 00 05 06 5a 5a 5a 5a 07 02 08 02 48 c2";
// A UDP/IPv4 packet with address/control and protocol compressed (0x21), with its sequence.
const char kIpFrame[] =
    "21 45 00 00 20 00 01 00 00 40 11 00 00 c0 00 02 01 c0 00 02 02 00 35 00 35 00 0c 00 00 9b cb";

TEST(PppWire, FrameCheckSequence)
{
    const uint8_t check[] = "123456789";
    EXPECT_EQ(pppfcs(PPP_INITFCS, check, 9) ^ 0xffff, 0x906e) << "CRC-16/X-25's published check value";
    for (const char *f : {kLcpFrame, kIpFrame}) {
        SCOPED_TRACE(f);
        Bytes frame = hex(f);
        EXPECT_EQ(pppfcs(PPP_INITFCS, frame.data(), frame.size()), PPP_GOODFCS) << "a good frame leaves the residue";
        uint16_t sent = static_cast<uint16_t>(~pppfcs(PPP_INITFCS, frame.data(), frame.size() - 2));
        EXPECT_EQ(frame[frame.size() - 2], sent & 0xff) << "low byte first";
        EXPECT_EQ(frame[frame.size() - 1], sent >> 8);
        Bytes spoiled = frame;
        spoiled[5] ^= 0x01;
        EXPECT_NE(pppfcs(PPP_INITFCS, spoiled.data(), spoiled.size()), PPP_GOODFCS) << "one bit changed";
        EXPECT_EQ(ppp_wire_c_fcs(frame.data(), frame.size()), PPP_GOODFCS) << "from C";
    }
}

TEST(PppWire, HeaderAndProtocolFields)
{
    Bytes frame = hex(kLcpFrame);
    EXPECT_EQ(ppph_address(frame.data()), PPP_ALLSTATIONS);
    EXPECT_EQ(ppph_control(frame.data()), PPP_UI);
    EXPECT_EQ(ppph_protocol(frame.data()), PPP_LCP);
    const uint8_t *cp = frame.data() + PPP_HDRLEN;
    EXPECT_EQ(cph_code(cp), CP_CONF_REQ);
    EXPECT_EQ(cph_id(cp), 1);
    EXPECT_EQ(cph_len(cp), 20);
    uint8_t out[PPP_HDRLEN + CP_HDRLEN];
    ppph_put(out, PPP_ALLSTATIONS, PPP_UI, PPP_IPCP);
    cph_put(out + PPP_HDRLEN, CP_CONF_ACK, 7, 10);
    EXPECT_EQ(Bytes(out, out + sizeof out), hex("ff 03 80 21 02 07 00 0a"));
    EXPECT_TRUE(ppp_proto_byte_is_last(0x21));
    EXPECT_FALSE(ppp_proto_byte_is_last(0xc0));
}

TEST(PppWire, OptionWalkRefusesWhatItCannotStepOver)
{
    struct row {
        const char *what;
        const char *opts;
        std::vector<uint8_t> types;   // the options read before the walk ends
        int end;                      // 0 the list ended, -1 malformed
    } rows[] = {
        {"the LCP request's options", "02 06 00 00 00 00 05 06 5a 5a 5a 5a 07 02 08 02", {2, 5, 7, 8}, 0},
        {"an empty list", "", {}, 0},
        {"a length byte of 0", "02 06 00 00 00 00 07 00 08 02", {2}, -1},
        {"a length byte of 1", "07 01 08 02", {}, -1},
        {"an option running past the list", "02 06 00 00 00 00 05 07 5a 5a 5a 5a", {2}, -1},
        {"a lone type byte at the end", "07 02 08", {7}, -1},
        {"an option ending exactly at the list's end", "05 06 01 02 03 04", {5}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes b = hex(r.opts);
        size_t off = 0;
        uint8_t type = 0, len = 0;
        std::vector<uint8_t> seen;
        int rc;
        int steps = 0;
        while ((rc = cp_option_next(b.data(), b.size(), &off, &type, &len)) == 1) {
            seen.push_back(type);
            ASSERT_LT(++steps, 64) << "the walk must end";
        }
        EXPECT_EQ(seen, r.types);
        EXPECT_EQ(rc, r.end);
    }
}

TEST(PppWire, MultilinkHeaderInBothForms)
{
    struct row {
        const char *what;
        const char *hdr;
        int shortseq;
        uint8_t flags;
        uint32_t seq;
    } rows[] = {
        {"long, first fragment", "80 00 00 0a", 0, MP_BEGIN, 10},
        {"long, last fragment near the top of the space", "40 ff ff fe", 0, MP_END, 0xfffffe},
        {"long, a whole packet", "c0 12 34 56", 0, MP_BEGIN | MP_END, 0x123456},
        {"short, a middle fragment", "0a bc", 1, 0, 0xabc},
        {"short, first and last", "cf ff", 1, MP_BEGIN | MP_END, 0xfff},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes h = hex(r.hdr);
        EXPECT_EQ(mp_flags(h.data()), r.flags);
        EXPECT_EQ(mp_seq(h.data(), r.shortseq), r.seq);
        uint8_t out[MP_LONG_HDRLEN] = {};
        mp_put(out, r.shortseq, r.flags, r.seq);
        EXPECT_EQ(Bytes(out, out + h.size()), h);
    }
    uint8_t out[MP_SHORT_HDRLEN];
    mp_put(out, 1, MP_BEGIN, 0x1abc);
    EXPECT_EQ(mp_seq(out, 1), 0xabcu) << "a short number keeps its 12 bits";
}

TEST(PppWire, CompressedHeaderDeltas)
{
    struct row {
        uint32_t v;
        const char *bytes;
    } rows[] = {
        {1, "01"}, {255, "ff"}, {0, "00 00 00"}, {256, "00 01 00"}, {0xffff, "00 ff ff"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.v);
        uint8_t out[3];
        size_t n = vj_encode_delta(out, r.v);
        Bytes want = hex(r.bytes);
        EXPECT_EQ(Bytes(out, out + n), want);
        size_t pos = 0;
        uint32_t back = 0;
        EXPECT_EQ(vj_decode_delta(want.data(), want.size(), &pos, &back), 1);
        EXPECT_EQ(back, r.v);
        EXPECT_EQ(pos, want.size());
    }
    // A three-byte delta cut short is refused, never read past its end.
    Bytes cut = hex("00 01");
    size_t pos = 0;
    uint32_t v = 0;
    EXPECT_EQ(vj_decode_delta(cut.data(), cut.size(), &pos, &v), 0);
    EXPECT_EQ(vj_decode_delta(cut.data(), 0, &pos, &v), 0);
}

}  // namespace
