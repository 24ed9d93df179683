// The TCP header and options on byte fixtures: decoding and encoding the fixed header, walking
// and parsing option blocks (well-formed, malformed, truncated), the timestamp fast path, and the
// option writers, whose bytes must parse back to what was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pktcheck.h"
#include "sys/netinet/tcp_wire.h"

// Runs the header accessors, the option walker and parser, and the option writers over small byte
// arrays and compares each result with values worked out by hand. One captured SYN feeds most of
// the reading tests, through the struct decoder, the single-field accessors and two functions with
// C linkage, so these readers must agree on the same bytes. The writing tests go the other way:
// they build bytes, compare them with a literal array or hand them to the packet checker, and
// parse them back. The tests share only constant data, so they can run in any order.
extern "C" unsigned tcp_wire_c_hlen(const void *th);
extern "C" int tcp_wire_c_mss(const uint8_t *opts, size_t len);

namespace {

using namespace korvan_test::pkt;

// A SYN as Linux sends it: ports 40000 -> 80, seq 0x11223344, header 40 bytes, window 64240,
// options MSS 1460, SACK permitted, timestamp, NOP, window scale 7.
const uint8_t linux_syn[] = {
    0x9c, 0x40, 0x00, 0x50, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00, 0xa0, 0x02, 0xfa, 0xf0,
    0xbe, 0xef, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x01, 0x02, 0x03, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07,
};

TEST(TcpWire, DecodesTheFixedHeader)
{
    struct tcphdr th {};
    tcp_hdr_decode(linux_syn, &th);
    EXPECT_EQ(th.th_sport, 40000);
    EXPECT_EQ(th.th_dport, 80);
    EXPECT_EQ(th.th_seq, 0x11223344u);
    EXPECT_EQ(th.th_ack, 0u);
    // The decoded length is in bytes, not in the 32-bit words of the wire: byte 12 is 0xa0, whose
    // high nibble 10 times 4 gives 40.
    EXPECT_EQ(th.th_off, 40);
    EXPECT_EQ(th.th_flags, TH_SYN);
    EXPECT_EQ(th.th_win, 64240);
    EXPECT_EQ(th.th_sum, 0xbeef);
    EXPECT_EQ(tcph_hlen(linux_syn), 40u);
    EXPECT_EQ(tcp_wire_c_hlen(linux_syn), 40u) << "read from C";
    // The C function gets the option block alone, which is the 40-byte header less its fixed 20
    // bytes. The MSS bytes 05 b4 are 5 * 256 + 180 = 1460.
    EXPECT_EQ(tcp_wire_c_mss(linux_syn + TCP_HDR_LEN, 20), 1460) << "parsed from C";
}

TEST(TcpWire, FieldsAtAnyAlignment)
{
    // Eight consecutive shifts put the header at every offset modulo 8, so a reader that depends
    // on 2- or 4-byte alignment meets addresses that do not have it.
    for (size_t shift = 0; shift < 8; shift++) {
        std::vector<uint8_t> buf(shift + sizeof linux_syn);
        memcpy(buf.data() + shift, linux_syn, sizeof linux_syn);
        const uint8_t *th = buf.data() + shift;
        EXPECT_EQ(tcph_sport(th), 40000) << shift;
        EXPECT_EQ(tcph_seq(th), 0x11223344u) << shift;
        EXPECT_EQ(tcph_win(th), 64240) << shift;
        auto *rec = reinterpret_cast<const tcp_wire_hdr *>(th);
        EXPECT_EQ(get_be32(rec->th_seq, 0), 0x11223344u) << shift;
        EXPECT_EQ(rec->th_flags, TH_SYN) << shift;
        struct tcp_opts o;
        tcp_opts_parse(th + TCP_HDR_LEN, 20, &o);
        EXPECT_EQ(o.ts_val, 0x01020304u) << shift;
    }
}

// A segment written with the accessors and option writers inside an IPv4 packet, judged by
// the packet checker, which reads it with a parser of its own.
TEST(TcpWire, WrittenSegmentsAreWhatThePeerReads)
{
    // Ethernet, IPv4 and TCP with 24 bytes of options. The zero fill matters: both checksums are
    // computed while their own fields still hold zero.
    std::vector<uint8_t> f(14 + 20 + 44, 0);
    uint8_t *ip = f.data() + 14;
    put_be16(f.data(), 12, 0x0800);
    ip[0] = 0x45;
    put_be16(ip, 2, 20 + 44);
    ip[8] = 64;
    ip[9] = 6;
    Bytes src = from_hex("c0 00 02 02"), dst = from_hex("c0 00 02 01");
    memcpy(ip + 12, src.data(), 4);
    memcpy(ip + 16, dst.data(), 4);
    // Comes after every other IPv4 field is set, since a later change to the header would make the
    // sum wrong.
    put_be16(ip, 10, internet_checksum(std::span<const uint8_t>(ip, 20)));
    uint8_t *th = ip + 20;
    struct tcphdr h {};
    h.th_sport = 5000;
    h.th_dport = 80;
    h.th_seq = 0xdeadbeef;
    h.th_ack = 7;
    // Must equal 20 plus the option bytes written below. The header is encoded before the options
    // exist, so nothing else ties the two together.
    h.th_off = 44;
    h.th_flags = TH_SYN | TH_ACK;
    h.th_win = 65535;
    tcp_hdr_encode(&h, th);
    size_t n = 0;
    n += tcp_put_mss(th + 20 + n, 1460);
    n += tcp_put_wscale(th + 20 + n, 7);
    n += tcp_put_timestamp(th + 20 + n, 100, 200);
    n += tcp_put_sackperm(th + 20 + n);
    // 4 for the MSS, 4 for the window scale, 12 for the timestamp and 4 for SACK permitted. Any
    // other total would contradict the length of 44 already in the header, so the test stops here.
    ASSERT_EQ(n, 24u);
    // The pseudo-header: addresses, protocol and TCP length.
    Bytes pseudo = from_hex("c0 00 02 02 c0 00 02 01 00 06 00 2c");
    // The sum of the pseudo-header is the starting value for the sum over the segment. Its last
    // two bytes, 00 2c, are the TCP length 44, header and options included.
    uint32_t part = partial_sum(pseudo);
    tcph_set_sum(th, internet_checksum(std::span<const uint8_t>(th, 44), part));
    EXPECT_TRUE(check(f, ether().type(0x0800) / ipv4().protocol(6) /
                             tcp().sport(5000).dport(80).seq(0xdeadbeef).ack(7).flags(TH_SYN | TH_ACK)
                                 .window(65535).mss(1460).wscale(7).sack_permitted().timestamps(100, 200) /
                             payload_size(0)));
}

TEST(TcpWire, EncodeIsTheInverseOfDecode)
{
    struct tcphdr th {};
    th.th_sport = 1;
    th.th_dport = 0xfffe;
    th.th_seq = 0xfedcba98;
    th.th_ack = 0x01020304;
    // The largest length the 4-bit field can express, 15 words. The buffer can still be 20 bytes
    // because only the fixed header is encoded and decoded.
    th.th_off = 60;
    th.th_x2 = 0x1;   // the low reserved bit (accurate ECN) survives the round trip
    th.th_flags = TH_ACK | TH_PUSH | TH_URG | TH_ECE | TH_CWR;
    th.th_win = 0x8001;
    th.th_sum = 0x1234;
    th.th_urp = 0x0102;
    uint8_t buf[TCP_HDR_LEN] = {};
    tcp_hdr_encode(&th, buf);
    // Byte 12 is 0xf1: 60 / 4 = 15 in the high nibble, the reserved bit in the low one. Byte 13 is
    // 0xf8, the five flags 0x80, 0x40, 0x20, 0x10 and 0x08 together.
    const uint8_t want[TCP_HDR_LEN] = {0x00, 0x01, 0xff, 0xfe, 0xfe, 0xdc, 0xba, 0x98, 0x01, 0x02,
                                       0x03, 0x04, 0xf1, 0xf8, 0x80, 0x01, 0x12, 0x34, 0x01, 0x02};
    EXPECT_EQ(0, memcmp(buf, want, sizeof want));
    struct tcphdr back {};
    tcp_hdr_decode(buf, &back);
    // Compares the whole struct, so a field that the decoder left out would show up as a
    // difference.
    EXPECT_EQ(0, memcmp(&back, &th, sizeof th));
}

TEST(TcpWire, SettersWriteNetworkOrder)
{
    uint8_t b[TCP_HDR_LEN] = {};
    tcph_set_seq(b, 0x01020304);
    tcph_set_ack(b, 0xa0b0c0d0);
    tcph_set_hlen(b, 32);
    tcph_set_win(b, 0x1122);
    tcph_set_urp(b, 0x3344);
    tcph_set_sum_raw(b, 0xaabb);   // stored as it stands in memory
    // The first byte of each field is enough to tell the orders apart, as it must hold the most
    // significant byte. The length 32 is 8 words, hence 0x80 in byte 12.
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[8], 0xa0);
    EXPECT_EQ(b[12], 0x80);
    EXPECT_EQ(b[14], 0x11);
    EXPECT_EQ(b[18], 0x33);
    EXPECT_EQ(tcph_sum_raw(b), 0xaabb);
}

// Ports as socket addresses keep them (network order, as they stand) and the reserved nibble.
TEST(TcpWire, RawPortsAndTheReservedNibble)
{
    uint8_t b[TCP_HDR_LEN];
    memcpy(b, linux_syn, sizeof b);
    // Both ports are read before either is written, because the swap is done in place.
    uint16_t sport = tcph_sport_raw(b), dport = tcph_dport_raw(b);
    EXPECT_EQ(memcmp(&sport, linux_syn, 2), 0);
    EXPECT_EQ(memcmp(&dport, linux_syn + 2, 2), 0);
    tcph_set_sport_raw(b, dport);
    tcph_set_dport_raw(b, sport);
    EXPECT_EQ(tcph_sport(b), 80);
    EXPECT_EQ(tcph_dport(b), 40000);
    // Length 5 words with all four low bits set: clearing must leave the high nibble, and so the
    // 20-byte length, alone.
    b[TCPH_OFF] = 0x5f;
    tcph_clear_reserved(b);
    EXPECT_EQ(b[TCPH_OFF], 0x50);
    EXPECT_EQ(tcph_hlen(b), 20u);
}

// The walker's options read through the value accessors, and the blocks of a SACK option.
TEST(TcpWire, OptionValuesAndSackBlocks)
{
    // The walker's cursor: each call continues from where the one before left it, so the calls
    // below must follow the order of the options.
    size_t pos = 0;
    struct tcp_opt o;
    const uint8_t *opts = linux_syn + TCP_HDR_LEN;
    ASSERT_TRUE(tcp_opt_next(opts, 20, &pos, &o));
    EXPECT_EQ(tcp_opt_mss(&o), 1460);
    ASSERT_TRUE(tcp_opt_next(opts, 20, &pos, &o));
    EXPECT_EQ(o.kind, TCPOPT_SACK_PERMITTED);
    ASSERT_TRUE(tcp_opt_next(opts, 20, &pos, &o));
    EXPECT_EQ(tcp_opt_ts_val(&o), 0x01020304u);
    EXPECT_EQ(tcp_opt_ts_ecr(&o), 0u);
    // The NOP at offset 16 is passed over without being returned, so the fourth call yields the
    // window scale at 17.
    ASSERT_TRUE(tcp_opt_next(opts, 20, &pos, &o));
    EXPECT_EQ(tcp_opt_wscale(&o), 7);
    // SACK with two blocks, from its kind byte on.
    const uint8_t sack[] = {5, 18, 0, 0, 0, 5, 0, 0, 0, 9, 0xf0, 0, 0, 1, 0xf0, 0, 0, 2};
    uint32_t left, right;
    tcp_sack_block(sack, 0, &left, &right);
    EXPECT_EQ(left, 5u);
    EXPECT_EQ(right, 9u);
    // Block i starts at 2 + 8 * i, after the kind and length bytes, so block 1 is read from offset
    // 10.
    tcp_sack_block(sack, 1, &left, &right);
    EXPECT_EQ(left, 0xf0000001u);
    EXPECT_EQ(right, 0xf0000002u);
}

TEST(TcpWire, ParsesTheOptionsOfALinuxSyn)
{
    struct tcp_opts o;
    EXPECT_EQ(tcp_opts_parse(linux_syn + TCP_HDR_LEN, 20, &o), 4);
    EXPECT_EQ(o.present, unsigned(TCPOF_MSS | TCPOF_SACKPERM | TCPOF_TS | TCPOF_WSCALE));
    EXPECT_EQ(o.mss, 1460);
    EXPECT_EQ(o.wscale, 7);
    EXPECT_EQ(o.ts_val, 0x01020304u);
    EXPECT_EQ(o.ts_ecr, 0u);
}

struct OptCase {
    const char *what;
    std::vector<uint8_t> bytes;
    uint32_t present;        // what the parser must find
    // NOPs and the end-of-options byte do not count, while an unknown or wrongly sized option that
    // fits in the block does.
    int walked;              // options the walk returns
    // Compared only when `present` includes TCPOF_MSS; the other rows leave it 0.
    uint16_t mss;
};

class TcpOptBlocks : public ::testing::TestWithParam<OptCase> {};

TEST_P(TcpOptBlocks, WalkStopsWhereTheBlockEnds)
{
    const OptCase &c = GetParam();
    struct tcp_opts o;
    EXPECT_EQ(tcp_opts_parse(c.bytes.data(), c.bytes.size(), &o), c.walked) << c.what;
    EXPECT_EQ(o.present, c.present) << c.what;
    if (c.present & TCPOF_MSS) {
        EXPECT_EQ(o.mss, c.mss) << c.what;
    }
    // The walker never reports an option reaching past the block.
    size_t pos = 0;
    struct tcp_opt opt;
    while (tcp_opt_next(c.bytes.data(), c.bytes.size(), &pos, &opt)) {
        EXPECT_GE(opt.len, 2);
        // The option's length includes its kind and length bytes but `data` points behind them,
        // hence the 2 taken off.
        EXPECT_LE(static_cast<size_t>(opt.data - c.bytes.data()) + opt.len - 2, c.bytes.size());
    }
    // The cursor ends at the block's size even when the walk stopped early at an end-of-options
    // byte or a bad length.
    EXPECT_EQ(pos, c.bytes.size());
}

// A length below 2 or past the block ends the walk, whereas a length that merely does not suit its
// kind skips that option. In "wrong lengths are skipped", kinds 2 and 4 both have length 3, so two
// options are walked and none is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOptBlocks,
    ::testing::Values(
        OptCase{"empty", {}, 0, 0, 0},
        OptCase{"only NOPs", {1, 1, 1, 1}, 0, 0, 0},
        OptCase{"end of options stops the walk", {0, 2, 4, 5, 0xb4}, 0, 0, 0},
        OptCase{"MSS after NOPs", {1, 1, 2, 4, 0x05, 0xb4}, TCPOF_MSS, 1, 1460},
        OptCase{"length 0 stops", {2, 0, 5, 0xb4, 2, 4, 1, 0}, 0, 0, 0},
        OptCase{"length 1 stops", {3, 1, 2, 4, 1, 0}, 0, 0, 0},
        OptCase{"length past the block stops", {2, 4, 0x05, 0xb4, 8, 10, 1, 2}, TCPOF_MSS, 1, 1460},
        OptCase{"a kind byte without its length stops", {2, 4, 1, 0, 8}, TCPOF_MSS, 1, 256},
        OptCase{"wrong lengths are skipped", {2, 3, 5, 4, 3, 1}, 0, 2, 0},
        OptCase{"first of two MSS options counts", {2, 4, 0, 100, 2, 4, 0x05, 0xb4}, TCPOF_MSS, 2, 100},
        OptCase{"unknown kinds are skipped", {30, 4, 0, 0, 254, 2, 4, 2}, TCPOF_SACKPERM, 3, 0},
        OptCase{"timestamp of length 9 is skipped", {8, 9, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1, 0},
        OptCase{"SACK with two blocks", {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
                TCPOF_SACK, 1, 0},
        OptCase{"window scale 15 is reported as received", {3, 3, 15}, TCPOF_WSCALE, 1, 0}));

TEST(TcpWire, RemembersWhereTheSackOptionIs)
{
    const uint8_t b[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 5, 10, 0, 0, 0, 5, 0, 0, 0, 9};
    struct tcp_opts o;
    tcp_opts_parse(b, sizeof b, &o);
    EXPECT_EQ(o.present, unsigned(TCPOF_TS | TCPOF_SACK));
    // The offset counts from the start of the option block to the kind byte: 2 NOPs, 10 bytes of
    // timestamp and 2 more NOPs.
    EXPECT_EQ(o.sack_off, 14);
    EXPECT_EQ(o.sack_len, 10);
}

TEST(TcpWire, TimestampFastPath)
{
    const uint8_t appa[] = {1, 1, 8, 10, 0, 0, 0x10, 0, 0xff, 0, 0, 1};
    uint32_t val = 0, ecr = 0;
    ASSERT_EQ(tcp_opts_ts_fast(appa, sizeof appa, &val, &ecr), 1);
    EXPECT_EQ(val, 0x1000u);
    EXPECT_EQ(ecr, 0xff000001u);

    std::vector<uint8_t> longer(appa, appa + sizeof appa);
    longer.push_back(TCPOPT_EOL);
    longer.push_back(0x55);
    longer.push_back(0x55);
    longer.push_back(0x55);
    EXPECT_EQ(tcp_opts_ts_fast(longer.data(), longer.size(), &val, &ecr), 1) << "end of options at 12";
    // The same 16 bytes without the terminator: a result of 0 means the layout did not match, not
    // that there is no timestamp.
    longer[12] = TCPOPT_NOP;
    EXPECT_EQ(tcp_opts_ts_fast(longer.data(), longer.size(), &val, &ecr), 0) << "more options follow";
    EXPECT_EQ(tcp_opts_ts_fast(appa, 11, &val, &ecr), 0) << "too short";
    // A valid timestamp with its NOPs behind it instead of in front, which the fast path leaves
    // alone.
    uint8_t bare[12] = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1};
    EXPECT_EQ(tcp_opts_ts_fast(bare, sizeof bare, &val, &ecr), 0) << "not the NOP, NOP layout";
}

TEST(TcpWire, WritersProduceTheExpectedBytesAndParseBack)
{
    uint8_t b[TCP_MAXOLEN] = {};
    size_t n = 0;
    n += tcp_put_mss(b + n, 1460);
    n += tcp_put_wscale(b + n, 3);
    n += tcp_put_timestamp(b + n, 0x01020304, 0x05060708);
    n += tcp_put_sackperm(b + n);
    ASSERT_EQ(n, 24u);
    // Each writer pads to a multiple of 4: one NOP before the window scale, two before the
    // timestamp, two after SACK permitted.
    const uint8_t want[24] = {2, 4, 0x05, 0xb4, 1, 3, 3, 3, 1, 1, 8, 10, 1, 2,
                              3, 4, 5, 6, 7, 8, 4, 2, 1, 1};
    EXPECT_EQ(0, memcmp(b, want, sizeof want));
    struct tcp_opts o;
    tcp_opts_parse(b, n, &o);
    EXPECT_EQ(o.present, unsigned(TCPOF_MSS | TCPOF_WSCALE | TCPOF_TS | TCPOF_SACKPERM));
    EXPECT_EQ(o.mss, 1460);
    EXPECT_EQ(o.wscale, 3);
    EXPECT_EQ(o.ts_val, 0x01020304u);
    EXPECT_EQ(o.ts_ecr, 0x05060708u);

    // The last block's right edge is numerically below its left, as happens when sequence numbers
    // wrap. The writer must store both as given.
    const uint32_t blocks[3][2] = {{10, 20}, {30, 40}, {0xfffffff0u, 5}};
    uint8_t s[TCP_MAXOLEN] = {};
    // Two NOPs, kind and length, then 3 * 8 bytes of blocks. The length byte leaves out the NOPs,
    // hence 26.
    ASSERT_EQ(tcp_put_sack(s, blocks, 3), 28u);
    EXPECT_EQ(s[3], 26);
    tcp_opts_parse(s, 28, &o);
    EXPECT_EQ(o.present, unsigned(TCPOF_SACK));
    EXPECT_EQ(o.sack_off, 2);
    EXPECT_EQ(o.sack_len, 26);
    // Blocks start at offset 4, so the third one's left edge is at 20 and its right edge at 24.
    EXPECT_EQ(get_be32(s, 4 + 16), 0xfffffff0u);
    EXPECT_EQ(get_be32(s, 4 + 20), 5u);
}

}  // namespace
