// The packet checker on byte fixtures: frames made by an outside packet tool with checksums it
// computed, and the same frames with one field spoiled, which the checker must name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pktcheck.h"

namespace {

using namespace korvan_test::pkt;

// Ethernet 02:..:01 -> 02:..:02, IPv4 192.0.2.1 -> 198.51.100.2, TTL 64, id 0x1234, DF,
// UDP 53 -> 4000, "hello".
const char *const kUdp = "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00 00 21 12 34 40 00 40 11 3c 61 c0 00 02 01"
                         "c6 33 64 02 00 35 0f a0 00 0d bf f5 68 65 6c 6c 6f";
// TCP SYN 40000 -> 80, seq 0x01020304, window 65535, options MSS 1460, SACK permitted,
// timestamps 1000/0, NOP, window scale 7.
const char *const kSyn = "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00 00 3c 00 01 00 00 40 06 8e 84 c0 00 02 01"
                         "c6 33 64 02 9c 40 00 50 01 02 03 04 00 00 00 00 a0 02 ff ff b7 4a 00 00 02 04 05 b4 04 02"
                         "08 0a 00 00 03 e8 00 00 00 00 01 03 03 07";
// SYN-ACK 80 -> 40000 with MSS 1400 and four bytes of data.
const char *const kSynAck = "02 00 00 00 00 01 02 00 00 00 00 02 08 00 45 00 00 30 00 00 00 00 40 06 8e 91 c6 33 64 02"
                            "c0 00 02 01 00 50 9c 40 de ad be ef 01 02 03 05 60 12 71 20 23 ff 00 00 02 04 05 78 64 61"
                            "74 61";
// ARP request: who has 192.0.2.2, tell 192.0.2.1; padded to the minimum frame.
const char *const kArp = "ff ff ff ff ff ff 02 00 00 00 00 01 08 06 00 01 08 00 06 04 00 01 02 00 00 00 00 01 c0 00"
                         "02 01 00 00 00 00 00 00 c0 00 02 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// ICMP echo request id 0x77 seq 3, "ping".
const char *const kEcho = "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00 00 20 00 07 00 00 40 01 f6 d2 c0 00 02 01"
                          "c0 00 02 02 08 00 18 b5 00 77 00 03 70 69 6e 67";
// Port unreachable quoting the header and first eight bytes of a UDP datagram 4000 -> 53 whose
// total length (36) exceeds what is quoted.
const char *const kUnreach = "02 00 00 00 00 01 02 00 00 00 00 02 08 00 45 00 00 38 00 0a 00 00 40 01 f6 b7 c0 00 02 01"
                             "c0 00 02 02 03 03 12 b8 00 00 00 00 45 00 00 24 00 09 00 00 3f 11 f7 bc c0 00 02 02 c0 00"
                             "02 01 0f a0 00 35 00 10 da 5f";
// A fragment: id 0x4242, MF, offset 1480, sixteen bytes of UDP payload.
const char *const kFrag = "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00 00 24 42 42 20 b9 40 11 2b 97 c0 00 02 01"
                          "c6 33 64 02 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78";
// IPv6 2001:db8::1 -> ::2, flow label 0x12345, hop limit 64, UDP 5000 -> 6000, "six".
const char *const kV6Udp = "02 00 00 00 00 02 02 00 00 00 00 01 86 dd 60 01 23 45 00 0b 11 40 20 01 0d b8 00 00 00 00"
                           "00 00 00 00 00 00 00 01 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02 13 88 17 70 00 0b"
                           "8e 01 73 69 78";
// ICMPv6 echo request id 5 seq 6, "hi".
const char *const kV6Echo = "02 00 00 00 00 02 02 00 00 00 00 01 86 dd 60 00 00 00 00 0a 3a ff 20 01 0d b8 00 00 00 00"
                            "00 00 00 00 00 00 00 01 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02 80 00 bb d1 00 05"
                            "00 06 68 69";
// VLAN 100 priority 5, IPv4 203.0.113.1 -> .2 TTL 1, UDP 7 -> 7 without a checksum, "v".
const char *const kVlan = "02 00 00 00 00 02 02 00 00 00 00 01 81 00 a0 64 08 00 45 00 00 1d 00 02 00 00 01 11 41 ca"
                          "cb 00 71 01 cb 00 71 02 00 07 00 07 00 09 00 00 76";

// The two stations of the fixtures. Most frames go from kA to kB; the SYN-ACK and the port
// unreachable go the other way, and the ARP request goes from kA to broadcast.
const Mac kA = mac("02:00:00:00:00:01");
const Mac kB = mac("02:00:00:00:00:02");

// The fixture with byte `at` set to `value`.
Bytes spoil(const char *fixture, size_t at, uint8_t value)
{
    // Decoding gives a fresh copy, so the fixture text stays as it is for the other rows.
    Bytes b = from_hex(fixture);
    // Offsets count from the first byte of the frame, link header included: 22 is 14 + 8, the TTL
    // of an IPv4 header behind plain Ethernet. An offset past the end throws instead of writing
    // outside the vector. Checksums are left alone, so a change to covered bytes also makes them
    // wrong.
    b.at(at) = value;
    return b;
}

// The fixture with zero bytes added up to `to` bytes in all, as link padding would be. `to` is the
// final size, not the number added: kEcho has 46 bytes, so 60 adds 14. A `to` below the fixture's
// length would shorten the frame.
Bytes padded(const char *fixture, size_t to)
{
    Bytes b = from_hex(fixture);
    b.resize(to, 0);
    return b;
}

// The fixture from byte `from` on (a packet without the headers before it).
Bytes tail(const char *fixture, size_t from)
{
    // `from` must not exceed the frame's length, as the iterator arithmetic below does not check
    // it. 14 drops an Ethernet header; 34 drops a 20-byte IPv4 header as well.
    Bytes b = from_hex(fixture);
    return Bytes(b.begin() + long(from), b.end());
}

// The first `to` bytes of the fixture, with its length fields still telling the old size. kV6Udp
// has 65 bytes, so cutting to 64 leaves 10 behind the IPv6 header where its payload length says
// 11. `to` must be below the fixture's length, or resize adds zeros instead.
Bytes cut(const char *fixture, size_t to)
{
    Bytes b = from_hex(fixture);
    b.resize(to);
    return b;
}

TEST(PacketChecksum, Rfc1071Examples)
{
    // The worked example: the words 0001 f203 f4f5 f6f7 sum to 0xddf2.
    Bytes b = from_hex("00 01 f2 03 f4 f5 f6 f7");
    // The plain sum is 0x2ddf0; folding adds the carry 2 to 0xddf0, which gives 0xddf2.
    EXPECT_EQ(partial_sum(b), 0xddf2u);
    // The checksum is the complement of that sum: 0xffff - 0xddf2 = 0x220d.
    EXPECT_EQ(internet_checksum(b), 0x220d);
    // An odd last byte counts as the high byte of a word.
    EXPECT_EQ(partial_sum(from_hex("00 01 f2")), 0xf201u);
    // Carries wrap around, however many.
    EXPECT_EQ(partial_sum(from_hex("ff ff ff ff ff ff")), 0xffffu);
    // 0x8000 + 0x8000 is 0x10000: the low half is zero and the carry comes back as 1. A sum that
    // dropped its carries would give 0 here.
    EXPECT_EQ(partial_sum(from_hex("80 00 80 00")), 0x0001u);
    // Over a header that holds its right checksum the result is 0.
    Bytes frame = from_hex(kUdp);
    // Bytes 14 to 33 are the IPv4 header with its checksum field 0x3c61 left in place. Header and
    // field together sum to 0xffff, whose complement is 0.
    EXPECT_EQ(internet_checksum(std::span<const uint8_t>(frame).subspan(14, 20)), 0);
    // A partial sum goes on where the last one ended, also across an odd split.
    EXPECT_EQ(internet_checksum(from_hex("f4 f5 f6 f7"), partial_sum(from_hex("00 01 f2 03"))), 0x220d);
}

// The failure tests below compare whole texts, so they depend on the forms fixed here: lower-case
// hex, two digits to a byte, and the short form of an IPv6 address.
TEST(PacketValues, TextInAndOut)
{
    EXPECT_EQ(to_text(mac("02:00:5e:0a:ff:01")), "02:00:5e:0a:ff:01");
    EXPECT_EQ(to_text(ip4("198.51.100.7")), "198.51.100.7");
    EXPECT_EQ(to_text(ip6("2001:db8::1")), "2001:db8::1");
    // Either letter case and a mix of separators are read as the same four bytes.
    EXPECT_EQ(from_hex("0a:0B-0c \n0d"), (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(tcp_flags_text(SYN | ACK), "SYN|ACK");
    EXPECT_EQ(tcp_flags_text(0), "none");
    // Checks the last, partly filled line of the dump. The frame has 46 bytes, so the line at 0x20
    // holds 14, and wider spacing stands in for the two absent ones before the text. 0x77 is
    // printable and shows as "w", while the bytes around it become dots.
    EXPECT_NE(hexdump(from_hex(kEcho)).find("0020  02 02 08 00 18 b5 00 77 00 03 70 69 6e 67        .......w..ping\n"),
              std::string::npos)
        << hexdump(from_hex(kEcho));
}

// One row of a table: a frame, what is expected of it, and the complaints that must result. The
// bytes are held by value, so rows built from temporaries such as spoil() stay valid while the
// table runs.
struct Case {
    const char *what;
    Bytes frame;
    // Holds its own copies of the layers, made when a layer converts to Expect, so the temporaries
    // that ether() / ipv4() starts from may go once the row is built.
    Expect expect;
    // Parts of messages are enough, and their order does not matter. The number of entries does:
    // it must equal the number of failures reported, so a row that causes a second complaint has
    // to list that one too.
    std::vector<const char *> failures;  // texts the failures must hold, one each (none: it matches)
};

// Runs each row through both entry points, failures() for the texts and check() for the verdict.
// The expectations here do not abort, so one bad row does not hide the ones after it.
void run_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // Adds the row's name to whatever fails until the end of this turn of the loop; without it
        // a failure would point only at the shared lines below.
        SCOPED_TRACE(c.what);
        std::vector<std::string> got = failures(c.frame, c.expect);
        // Joined into one text, so that a wanted part is found in whichever failure holds it and
        // the messages below can show the whole list.
        std::string all;
        for (const std::string &f : got)
            all += "  " + f + "\n";
        // The search below finds missing complaints but not surplus ones. This count catches a
        // failure that the row did not foresee.
        EXPECT_EQ(got.size(), c.failures.size()) << all;
        for (const char *want : c.failures)
            EXPECT_NE(all.find(want), std::string::npos) << "no failure says \"" << want << "\":\n" << all;
        // Both entry points must agree: check() succeeds exactly when the row lists no failures.
        EXPECT_EQ(bool(check(c.frame, c.expect)), c.failures.empty());
    }
}

// Rows without failures show two things at once: the values asked for are read from the right
// places, and the layers' unasked checks of lengths and checksums accept sound frames.
TEST(PacketCheck, SoundFramesMatchWhatTheyHold)
{
    // Some values are worked out from packed fields. The fragment's 0x20b9 is MF (0x2000) plus 185
    // units of eight bytes, so offset 1480. The tag 0xa064 is priority 5 in the top three bits and
    // VLAN id 0x064, 100. The unreachable quotes 28 bytes of a 36-byte datagram, which is accepted
    // only inside an ICMP error. The fragment row goes straight to the payload, since a later
    // fragment carries no UDP header.
    run_cases({
        {"UDP over IPv4, every field",
         from_hex(kUdp),
         ether().dst(kB).src(kA).type(0x0800) /
             ipv4()
                 .header_length(20)
                 .tos(0)
                 .total_length(33)
                 .id(0x1234)
                 .df(true)
                 .mf(false)
                 .fragment_offset(0)
                 .ttl(64)
                 .protocol(17)
                 .src(ip4("192.0.2.1"))
                 .dst(ip4("198.51.100.2"))
                 .checksum(0x3c61)
                 .options({}) /
             udp().sport(53).dport(4000).length(13).checksum(0xbff5) / payload("hello"),
         {}},
        {"TCP SYN with its options",
         from_hex(kSyn),
         ether() / ipv4().protocol(6).df(false) /
             tcp()
                 .sport(40000)
                 .dport(80)
                 .seq(0x01020304)
                 .ack(0)
                 .header_length(40)
                 .flags(SYN)
                 .window(65535)
                 .urgent(0)
                 .mss(1460)
                 .sack_permitted()
                 .timestamps(1000, 0)
                 .has_timestamps()
                 .wscale(7) /
             payload_size(0),
         {}},
        {"SYN-ACK: flags set and clear, data",
         from_hex(kSynAck),
         ether() / ipv4() /
             tcp()
                 .flags_set(SYN | ACK)
                 .flags_clear(RST | FIN)
                 .ack(0x01020305)
                 .mss(1400)
                 .sack_permitted(false)
                 .has_timestamps(false) /
             payload("data"),
         {}},
        {"ARP request, padded",
         from_hex(kArp),
         ether().dst(mac("ff:ff:ff:ff:ff:ff")).type(0x0806) / arp()
                                                                  .htype(1)
                                                                  .ptype(0x0800)
                                                                  .hlen(6)
                                                                  .plen(4)
                                                                  .op(1)
                                                                  .sha(kA)
                                                                  .spa(ip4("192.0.2.1"))
                                                                  .tha(mac("00:00:00:00:00:00"))
                                                                  .tpa(ip4("192.0.2.2")),
         {}},
        {"ICMP echo request",
         from_hex(kEcho),
         ether() / ipv4().protocol(1) / icmp().type(8).code(0).id(0x77).seq(3) / payload("ping"),
         {}},
        {"an Ethernet frame padded to the minimum: the payload ends with the IPv4 packet",
         padded(kEcho, 60),
         ether() / ipv4() / icmp() / payload("ping"),
         {}},
        {"port unreachable quoting a cut datagram",
         from_hex(kUnreach),
         ether() / ipv4().src(ip4("192.0.2.1")) / icmp().type(3).code(3) /
             ipv4().total_length(36).ttl(63).src(ip4("192.0.2.2")).protocol(17) /
             udp().sport(4000).dport(53).length(16),
         {}},
        {"a fragment",
         from_hex(kFrag),
         ether() / ipv4().id(0x4242).mf(true).df(false).fragment_offset(1480).protocol(17) / payload_size(16),
         {}},
        {"UDP over IPv6",
         from_hex(kV6Udp),
         ether().type(0x86dd) /
             ipv6()
                 .traffic_class(0)
                 .flow_label(0x12345)
                 .payload_length(11)
                 .next_header(17)
                 .hop_limit(64)
                 .src(ip6("2001:db8::1"))
                 .dst(ip6("2001:db8::2")) /
             udp().sport(5000).dport(6000).checksum_required() / payload("six"),
         {}},
        {"ICMPv6 echo request",
         from_hex(kV6Echo),
         ether() / ipv6().next_header(58).hop_limit(255) / icmp6().type(128).id(5).seq(6) / payload("hi"),
         {}},
        {"a VLAN tag, UDP without a checksum",
         from_hex(kVlan),
         ether().type(0x8100) / vlan().vid(100).pcp(5).type(0x0800) / ipv4().ttl(1) / udp().checksum(0) / payload("v"),
         {}},
        {"IPv4 alone, from its first byte", tail(kEcho, 14), ipv4().protocol(1) / icmp().type(8), {}},
    });
}

// The frames are sound and the expectations wrong, so the complaints come from the values asked
// for. A wrong value does not end the check: a layer reports several fields, and the layers after
// it are still checked, as the UDP and payload row shows.
TEST(PacketCheck, WrongFieldsAreNamedWithWhatStands)
{
    // The byte in each text is where the layer starts: 14 behind Ethernet, 34 behind a 20-byte
    // IPv4 header, 42 behind UDP. The sequence number is shown in decimal, 0x01020304 being
    // 16909060. Asking an ICMP error for an echo id gives two failures, one for the message type
    // and one for the value found there.
    run_cases({
        {"addresses and type",
         from_hex(kUdp),
         ether().dst(kA).src(kB).type(0x86dd),
         {"Ethernet (byte 0): destination is 02:00:00:00:00:02, expected 02:00:00:00:00:01",
          "source is 02:00:00:00:00:01, expected 02:00:00:00:00:02", "type is 0x0800, expected 0x86dd"}},
        {"IPv4 fields",
         from_hex(kUdp),
         ether() / ipv4().ttl(63).protocol(6).src(ip4("192.0.2.9")).df(false).id(1),
         {"IPv4 (byte 14): TTL is 64, expected 63", "protocol is 17, expected 6",
          "source is 192.0.2.1, expected 192.0.2.9", "DF is set, expected clear", "identification is 0x1234"}},
        {"ports, length and payload",
         from_hex(kUdp),
         ether() / ipv4() / udp().sport(54).dport(4001).length(12) / payload("hellO"),
         {"UDP (byte 34): source port is 53, expected 54", "destination port is 4000, expected 4001",
          "length is 13, expected 12", "payload (byte 42): byte 4 is 0x6f, expected 0x4f"}},
        {"TCP fields",
         from_hex(kSyn),
         ether() / ipv4() / tcp().seq(1).ack(2).flags(SYN | ACK).window(1).mss(536).wscale(2).no_options(),
         {"sequence number is 16909060, expected 1", "acknowledgment number is 0, expected 2",
          "flags are SYN, expected SYN|ACK", "window is 65535, expected 1", "MSS option is 1460, expected 536",
          "window-scale option is 7, expected 2", "option list is 02 04 05 b4"}},
        {"TCP flags that must be set or clear",
         from_hex(kSynAck),
         ether() / ipv4() / tcp().flags_set(FIN).flags_clear(ACK),
         {"flags are SYN|ACK, without FIN", "flags are SYN|ACK, with ACK"}},
        {"options the segment lacks",
         from_hex(kSynAck),
         ether() / ipv4() / tcp().wscale(7).sack_permitted().timestamps(5),
         {"no window-scale option, expected 7", "SACK-permitted option is absent, expected present",
          "no timestamps option, expected value 5"}},
        {"ARP fields",
         from_hex(kArp),
         ether() / arp().op(2).tpa(ip4("192.0.2.1")).sha(kB),
         {"ARP (byte 14): operation is 1, expected 2", "target protocol address is 192.0.2.2, expected 192.0.2.1",
          "sender hardware address is 02:00:00:00:00:01, expected 02:00:00:00:00:02"}},
        {"ICMP fields",
         from_hex(kEcho),
         ether() / ipv4() / icmp().type(0).seq(4).id(0x78),
         {"ICMP (byte 34): type is 8, expected 0", "sequence is 3, expected 4", "id is 0x0077, expected 0x0078"}},
        {"an id asked of an error",
         from_hex(kUnreach),
         ether() / ipv4() / icmp().id(1),
         {"is not an echo request or reply", "id is 0x0000, expected 0x0001"}},
        {"fragment fields",
         from_hex(kFrag),
         ether() / ipv4().mf(false).fragment_offset(1472),
         {"MF is set, expected clear", "fragment offset (bytes) is 1480, expected 1472"}},
        {"IPv6 fields",
         from_hex(kV6Udp),
         ether() / ipv6().hop_limit(1).flow_label(0).dst(ip6("2001:db8::3")),
         {"hop limit is 64, expected 1", "flow label is 0x00012345, expected 0x00000000",
          "destination is 2001:db8::2, expected 2001:db8::3"}},
        {"VLAN fields",
         from_hex(kVlan),
         ether() / vlan().vid(5).pcp(0),
         {"VLAN id is 100, expected 5", "priority is 5, expected 0"}},
        {"a VLAN layer where there is no tag", from_hex(kUdp), ether() / vlan(), {"not 0x8100"}},
    });
}

// The expectations here name hardly any values; the failures come from what the layers check
// unasked. One changed byte may spoil two things, and then both must be listed: the IPv4
// destination counts in the header checksum and again in the pseudo-header of UDP.
TEST(PacketCheck, SpoiledHeadersFailWithoutBeingAsked)
{
    // Lowering the TTL from 64 to 63 takes 0x0100 from the sum, so the right checksum rises from
    // 0x3c61 to 0x3d61. IPv6 has no header checksum, so a changed source address shows only in the
    // ICMPv6 one. A wrong UDP length is to be reported alone, with no checksum failure beside it.
    // Option length 0x20 is 32 bytes in a list of 20, so it runs past the header.
    run_cases({
        // The TTL changed behind the checksum's back.
        {"IPv4 header checksum",
         spoil(kUdp, 22, 63),
         ether() / ipv4() / udp(),
         {"IPv4 (byte 14): checksum 0x3c61 is wrong (0x3d61 is right)"}},
        {"UDP checksum",
         spoil(kUdp, 46, 'H'),
         ether() / ipv4() / udp() / payload_size(5),
         {"UDP (byte 34): checksum 0xbff5 is wrong"}},
        // The pseudo-header counts: a changed destination spoils the UDP checksum too.
        {"UDP checksum over the pseudo-header",
         spoil(kUdp, 33, 3),
         ether() / ipv4() / udp(),
         {"IPv4 (byte 14): checksum", "UDP (byte 34): checksum"}},
        {"TCP checksum",
         spoil(kSynAck, 61, 'A'),
         ether() / ipv4() / tcp(),
         {"TCP (byte 34): checksum 0x23ff is wrong"}},
        {"ICMP checksum",
         spoil(kEcho, 45, 'G'),
         ether() / ipv4() / icmp(),
         {"ICMP (byte 34): checksum 0x18b5 is wrong"}},
        {"ICMPv6 checksum over the pseudo-header",
         spoil(kV6Echo, 37, 9),
         ether() / ipv6() / icmp6(),
         {"ICMPv6 (byte 54): checksum 0xbbd1 is wrong"}},
        {"UDP over IPv6 must have a checksum",
         [] {
             // Built in place because two bytes must change and spoil() sets one.
             Bytes b = from_hex(kV6Udp);
             // UDP starts at byte 54 (14 + 40) and its checksum is 6 bytes in. Both bytes must be
             // zero to mean that none was computed; with one left over, the field would be just a
             // wrong checksum.
             b[60] = b[61] = 0;
             return b;
         }(),
         ether() / ipv6() / udp(),
         {"checksum is 0 (none computed)"}},
        {"a zero UDP checksum refused where one is required",
         from_hex(kVlan),
         ether() / vlan() / ipv4() / udp().checksum_required(),
         {"checksum is 0 (none computed)"}},
        {"IPv4 total length above the bytes there",
         spoil(kUdp, 17, 0x22),
         ether() / ipv4() / udp(),
         {"total length 34 but only 33 bytes follow", "IPv4 (byte 14): checksum"}},
        {"bytes beyond the IPv4 packet in an unpadded frame",
         padded(kUdp, 50),
         ether() / ipv4() / udp(),
         {"total length 33 but 36 bytes follow (3 beyond the packet)"}},
        {"IPv6 payload length above the bytes there",
         cut(kV6Udp, 64),
         ether() / ipv6(),
         {"payload length 11 but only 10 bytes follow"}},
        {"UDP length disagrees with the packet",
         spoil(kUdp, 39, 12),
         ether() / ipv4() / udp(),
         {"length 12 but the datagram has 13 bytes"}},
        {"IPv4 reserved flag", spoil(kUdp, 20, 0xc0), ether() / ipv4(), {"the reserved flag is set", "checksum"}},
        {"TCP reserved bits",
         spoil(kSynAck, 46, 0x61),
         ether() / ipv4() / tcp(),
         {"reserved bits are set", "checksum"}},
        {"TCP option list running past the header",
         spoil(kSyn, 55, 0x20),
         ether() / ipv4() / tcp(),
         {"option list malformed at option byte 0 (kind 2)", "checksum"}},
        {"TCP option of the wrong length",
         spoil(kSyn, 61, 0x09),
         ether() / ipv4() / tcp(),
         {"option kind 8 has length 9, not 10", "checksum"}},
    });
}

// Each row lists a single failure although most have more to check, which pins down that the check
// stops there. The cut IPv4 header is asked for TTL 1 while the frame has 64, and no TTL complaint
// may appear.
TEST(PacketCheck, UnparsableLayersEndTheCheck)
{
    // Header lengths are stored in words of four bytes: 0x44 gives 4 * 4 = 16, below the minimum,
    // and 0x4f gives 60 where 33 bytes remain. The TCP value 0xf0 also gives 60, against a segment
    // of 28. The last row starts at UDP, so there are no addresses for its pseudo-header.
    run_cases({
        {"a frame shorter than its Ethernet header",
         cut(kUdp, 10),
         ether() / ipv4(),
         {"Ethernet (byte 0): cut short: 10 bytes, the header needs 14"}},
        {"an IPv4 header cut short",
         cut(kUdp, 30),
         ether() / ipv4().ttl(1) / udp(),
         {"IPv4 (byte 14): cut short: 16 bytes, the header needs 20"}},
        {"IPv6 where IPv4 is expected",
         from_hex(kV6Udp),
         ether() / ipv4() / udp(),
         {"IPv4 (byte 14): version is 6, not 4"}},
        {"IPv4 where IPv6 is expected",
         from_hex(kUdp),
         ether() / ipv6() / udp(),
         {"IPv6 (byte 14): version is 4, not 6"}},
        {"an IPv4 header length below 20",
         spoil(kUdp, 14, 0x44),
         ether() / ipv4() / udp(),
         {"header length 16 is below 20"}},
        {"an IPv4 header length past the frame",
         spoil(kUdp, 14, 0x4f),
         ether() / ipv4() / udp(),
         {"cut short: 33 bytes, the header needs 60"}},
        {"a TCP header length past the segment",
         spoil(kSynAck, 46, 0xf0),
         ether() / ipv4() / tcp(),
         {"TCP (byte 34): cut short: 28 bytes, the header needs 60"}},
        {"a transport header without a network header", tail(kUdp, 34), udp(), {"not inside an IP packet"}},
    });
}

TEST(PacketCheck, FailureTextNamesTheFrame)
{
    // Byte 22 is the TTL. The stored checksum still belongs to 64, so the header checksum is wrong
    // as well as the value asked for.
    testing::AssertionResult r = check(spoil(kEcho, 22, 1), ether() / ipv4().ttl(64) / icmp());
    // Ends the test on an unexpected success, since the text examined below exists only for a
    // failure.
    ASSERT_FALSE(r);
    std::string msg = r.message();
    // The TTL line must follow the heading directly, so this also fixes the order: the TTL
    // complaint comes before the checksum one.
    EXPECT_NE(msg.find("the frame of 46 bytes does not match:\n  IPv4 (byte 14): TTL is 1, expected 64\n"),
              std::string::npos)
        << msg;
    // The first line of the dump, bytes 0 to 15. The changed byte 22 falls on the next line, so
    // these are the fixture's own.
    EXPECT_NE(msg.find("0000  02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00"), std::string::npos) << msg;
}

// The layers are copied into the Expect, but the copies keep the same record pointers, so the
// caller's variables are filled. They must live until check() returns.
TEST(PacketCheck, FieldsReadAreHandedBack)
{
    TcpFields t;
    Ipv4Fields ip;
    EtherFields e;
    // Must succeed before the values are read: a check that ended early would leave later records
    // at their zero defaults.
    ASSERT_TRUE(check(from_hex(kSynAck), ether().into(&e) / ipv4().into(&ip) / tcp().into(&t)));
    // The SYN-ACK is the answer, so its source is kB.
    EXPECT_EQ(e.src, kB);
    EXPECT_EQ(ip.ttl, 64);
    EXPECT_EQ(to_text(ip.src), "198.51.100.2");
    // Bytes de ad be ef read in network order; a read in the host's order on a little-endian
    // machine would give 0xefbeadde.
    EXPECT_EQ(t.seq, 0xdeadbeefu);
    EXPECT_EQ(t.flags, SYN | ACK);
    // The header length is 24 bytes, so four bytes of options follow the fixed 20, handed back raw
    // with kind and length included.
    EXPECT_EQ(t.options, from_hex("02 04 05 78"));
    UdpFields u;
    IcmpFields i;
    ArpFields a;
    // The second ipv4() and the udp() read the datagram quoted in the error, so `u` gets the ports
    // of the packet that was refused, not of the frame that reports it.
    EXPECT_TRUE(check(from_hex(kUnreach), ether() / ipv4() / icmp().into(&i) / ipv4() / udp().into(&u)));
    EXPECT_EQ(i.type, 3);
    EXPECT_EQ(u.sport, 4000);
    EXPECT_TRUE(check(from_hex(kArp), ether() / arp().into(&a)));
    // The address comes from the ARP body, and the zero padding behind it does not disturb the
    // check.
    EXPECT_EQ(a.tpa, ip4("192.0.2.2"));
}

}  // namespace
