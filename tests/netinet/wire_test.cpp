// The IPv4, ICMP and ARP wire headers on packets made by an outside packet tool, read at every
// alignment an mbuf may give them, and headers written by the setters read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/netinet/arp_wire.h"
#include "sys/netinet/icmp_wire.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"

// Needs C linkage because wire_c.c defines it as a C source. The call in FragmentAndOptions shows
// that the headers, compiled as C, give the same header length as here; the ICMP and ARP reads in
// it are multiplied by 0 and add nothing.
extern "C" int netinet_wire_c_hlen(const void *ip);

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "4510" gives 0x45, 0x10. An odd last digit is dropped, and a pair
// such as "zz" makes std::stoi throw.
Bytes hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The bytes placed at `shift` bytes past an 8-byte boundary.
struct Placed {
    // Room for 256 bytes at any shift from 0 to 7. The constructor does not check the size, so a
    // longer packet would run past the end.
    alignas(8) uint8_t buf[256 + 8];
    uint8_t *p;
    Placed(const Bytes &b, size_t shift)
    {
        // The bytes around the packet are 0xee, so an accessor that reads beside its field gets a
        // fixed value that is not zero.
        std::memset(buf, 0xee, sizeof buf);
        // Points into this object's own buffer; a copy of a Placed would still point into the
        // first one.
        p = buf + shift;
        std::memcpy(p, b.data(), b.size());
    }
};

// Host order: addr(192, 0, 2, 1) is 0xc0000201. The cast on a matters, as 192 << 24 does not fit
// an int.
uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | c << 8 | d; }

// IP(src=192.0.2.1, dst=198.51.100.7, ttl=63, id=0x1234, flags=DF, tos=0x10)/UDP(1000, 2000)/"abcd"
const Bytes kIpUdp = hex("45100020123440003f113d4dc0000201c633640703e807d0000c431b61626364");
// IP(192.0.2.1 > 203.0.113.9, ttl 1, id 7, MF, offset 185, record route with two slots)/8 bytes
const Bytes kIpRrFrag = hex("48000028000720b901008d00c0000201cb007109070b040000000000000000007878787878787878");

TEST(IpWire, FixedHeaderFieldsAtEveryAlignment)
{
    // Shifts 0 to 7 are all the positions a byte can have within eight, so an accessor may not
    // count on any alignment.
    for (size_t shift = 0; shift < 8; shift++) {
        Placed h(kIpUdp, shift);
        EXPECT_EQ(iph_version(h.p), 4u);
        // The first byte is 0x45: version 4 and five 32-bit words, 5 * 4 = 20.
        EXPECT_EQ(iph_hlen(h.p), 20u);
        EXPECT_EQ(iph_tos(h.p), 0x10);
        // 20 bytes of IP header, 8 of UDP header and 4 of data.
        EXPECT_EQ(iph_len(h.p), 32);
        EXPECT_EQ(iph_id(h.p), 0x1234);
        EXPECT_EQ(iph_off(h.p), IP_DF);
        // The field is 0x4000: DF alone, with offset 0 and no MF, still means a whole packet.
        EXPECT_FALSE(iph_is_fragment(h.p));
        EXPECT_EQ(iph_ttl(h.p), 63);
        EXPECT_EQ(iph_p(h.p), 17);
        EXPECT_EQ(iph_sum(h.p), 0x3d4d);
        EXPECT_EQ(iph_src_h(h.p), addr(192, 0, 2, 1));
        EXPECT_EQ(iph_dst_h(h.p), addr(198, 51, 100, 7));
        EXPECT_EQ(iph_src(h.p), hton32(addr(192, 0, 2, 1))) << "the raw form is the network-order word";
        EXPECT_EQ(in_cksum_buf(h.p, 20), 0) << "the tool's checksum verifies";
    }
}

TEST(IpWire, FragmentAndOptions)
{
    for (size_t shift = 0; shift < 8; shift++) {
        Placed h(kIpRrFrag, shift);
        // The first byte is 0x48, so 8 * 4 = 32: the fixed 20 bytes and 12 of options.
        EXPECT_EQ(iph_hlen(h.p), 32u);
        EXPECT_TRUE(iph_is_fragment(h.p));
        EXPECT_EQ(iph_off(h.p) & IP_MF, IP_MF);
        // The field is 0x20b9: MF is 0x2000 and the rest, 0xb9, is 185 units of 8 bytes, or 1480
        // bytes.
        EXPECT_EQ(iph_frag_bytes(h.p), 185u * 8);
        const uint8_t *opt = h.p + IP_HDR_LEN;
        EXPECT_EQ(opt[IPOPT_OPTVAL], IPOPT_RR);
        // The option bytes start 07 0b 04: type 7, length 11, pointer 4. Eleven bytes of the 12 go
        // to record route, and the last is the end-of-options byte read below.
        EXPECT_EQ(ipopt_len(opt, 12), 11u);
        EXPECT_EQ(opt[IPOPT_OFFSET], IPOPT_MINOFF);
        EXPECT_EQ(ipopt_len(opt + 11, 1), 1u) << "end of options";
        EXPECT_EQ(in_cksum_buf(h.p, 32), 0);
        EXPECT_EQ(netinet_wire_c_hlen(h.p), 32);
    }
}

TEST(IpWire, OptionLengthRefusesMalformedOptions)
{
    // The option's bytes, how many the caller says are left, and the length wanted, where 0 means
    // refused.
    struct Case {
        Bytes opt;
        unsigned left;
        unsigned want;
    } const cases[] = {
        {{IPOPT_NOP}, 1, 1},
        {{IPOPT_EOL}, 1, 1},
        {{IPOPT_RR}, 1, 0},                  // no room for the length byte
        {{IPOPT_RR, 1}, 2, 0},               // length below 2
        {{IPOPT_RR, 0}, 2, 0},
        {{IPOPT_TS, 12, 5, 0}, 4, 0},        // longer than what is left
        {{IPOPT_TS, 4, 5, 0}, 4, 4},
        {{IPOPT_LSRR, 40}, 40, 40},
        {{}, 0, 0},
    };
    for (const auto &c : cases) {
        Bytes b = c.opt;
        // The zeros give each case real bytes to read, even the empty one. Only `left` tells
        // ipopt_len where the options stop, so a refusal has to come from it or from the length
        // byte.
        b.resize(64, 0);
        EXPECT_EQ(ipopt_len(b.data(), c.left), c.want) << "option " << int(b[0]) << " left " << c.left;
    }
}

TEST(IpWire, SettersWriteWhatTheToolWrote)
{
    // Zeroed first, so the checksum field counts as 0 when the sum is taken below.
    uint8_t h[20] = {};
    iph_set_vhl(h, 20);
    iph_set_tos(h, 0x10);
    iph_set_len(h, 32);
    iph_set_id(h, 0x1234);
    iph_set_off(h, IP_DF);
    iph_set_ttl(h, 63);
    iph_set_p(h, 17);
    iph_set_src(h, hton32(addr(192, 0, 2, 1)));
    iph_set_dst(h, hton32(addr(198, 51, 100, 7)));
    // Comes after the other setters because the sum covers the fields they write; the result is
    // stored as in_cksum_buf returns it, with no byte swap here.
    iph_set_sum_raw(h, in_cksum_buf(h, 20));
    EXPECT_EQ(Bytes(h, h + 20), Bytes(kIpUdp.begin(), kIpUdp.begin() + 20));
    // 60 is the longest header, fifteen words. The version shares the byte with the length and has
    // to stay 4.
    iph_set_hlen(h, 60);
    EXPECT_EQ(iph_version(h), 4u);
    EXPECT_EQ(iph_hlen(h), 60u);
}

// ICMP messages made by the tool.
struct IcmpCase {
    const char *name;
    Bytes msg;
    uint8_t type, code;
};

TEST(IcmpWire, MessagesOfEachKind)
{
    const IcmpCase cases[] = {
        {"echo", hex("080071c74242000368656c6c6f21"), ICMP_ECHO, 0},
        {"needfrag", hex("03047ba1000005784500001c000100004011f6ccc0000202c00002010035003500087b70"), ICMP_UNREACH,
         ICMP_UNREACH_NEEDFRAG},
        {"redirect", hex("0501bc1dc00002fe4500001c000100004011f6ccc0000202c00002010035003500087b70"), ICMP_REDIRECT,
         ICMP_REDIRECT_HOST},
        {"paramprob", hex("0c00641d140000004500001c000100004011f6ccc0000202c00002010035003500087b70"),
         ICMP_PARAMPROB, 0},
    };
    for (const auto &c : cases) {
        for (size_t shift = 0; shift < 8; shift++) {
            Placed m(c.msg, shift);
            SCOPED_TRACE(c.name);
            EXPECT_EQ(icmph_type(m.p), c.type);
            EXPECT_EQ(icmph_code(m.p), c.code);
            // Taken over the whole message with its stored checksum in place, which gives 0 when
            // the checksum is right.
            EXPECT_EQ(in_cksum_buf(m.p, c.msg.size()), 0);
            // Bytes 4 to 7 mean something else for each type, so each case reads them with its own
            // accessors.
            switch (c.type) {
            case ICMP_ECHO:
                EXPECT_EQ(icmph_id(m.p), 0x4242);
                EXPECT_EQ(icmph_seq(m.p), 3);
                EXPECT_EQ(std::memcmp(m.p + ICMPH_DATA, "hello!", 6), 0);
                EXPECT_TRUE(icmp_type_is_info(c.type));
                break;
            case ICMP_UNREACH:
                EXPECT_EQ(icmph_nextmtu(m.p), 1400);
                EXPECT_EQ(iph_hlen(icmph_quoted(m.p)), 20u);
                EXPECT_EQ(iph_dst_h(icmph_quoted(m.p)), addr(192, 0, 2, 1));
                EXPECT_FALSE(icmp_type_is_info(c.type));
                // 8 bytes of ICMP header, the quoted 20-byte IP header and 8 bytes of its payload:
                // 36.
                EXPECT_EQ(c.msg.size(), size_t(ICMP_ADVLENMIN));
                break;
            case ICMP_REDIRECT:
                EXPECT_EQ(icmph_gwaddr(m.p), hton32(addr(192, 0, 2, 254)));
                break;
            case ICMP_PARAMPROB:
                // The pointer is the first byte of the word, 0x14.
                EXPECT_EQ(icmph_pptr(m.p), 20);
                break;
            }
        }
    }
}

TEST(IcmpWire, SettersBuildTheToolsMessage)
{
    Bytes want = hex("03047ba1000005784500001c000100004011f6ccc0000202c00002010035003500087b70");
    // Filled with 0xaa, so a header byte that no setter writes shows up in the comparison with the
    // tool's message.
    Bytes m(want.size(), 0xaa);
    icmph_set_type(m.data(), ICMP_UNREACH);
    icmph_set_code(m.data(), ICMP_UNREACH_NEEDFRAG);
    // Must come before the MTU is set: the word has to end as 00 00 05 78, and its first two bytes
    // lose their 0xaa only here.
    icmph_clear_word(m.data());
    icmph_set_nextmtu(m.data(), 1400);
    std::memcpy(m.data() + ICMPH_DATA, want.data() + ICMPH_DATA, want.size() - ICMPH_DATA);
    // The field still holds 0xaa bytes, which would be summed as data; it has to be 0 while the
    // checksum is computed.
    icmph_set_cksum_raw(m.data(), 0);
    icmph_set_cksum_raw(m.data(), in_cksum_buf(m.data(), m.size()));
    EXPECT_EQ(m, want);

    Bytes r(ICMP_MINLEN, 0);
    icmph_set_type(r.data(), ICMP_REDIRECT);
    icmph_set_gwaddr(r.data(), hton32(addr(192, 0, 2, 254)));
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8), hex("c00002fe"));
    // The pointer lies in the same word as the gateway address just checked and overwrites its
    // first byte.
    icmph_set_pptr(r.data(), 9);
    EXPECT_EQ(icmph_pptr(r.data()), 9);
}

TEST(ArpWire, RequestAndReplyOfTheTool)
{
    struct Case {
        Bytes pkt;
        uint16_t op;
        // The addresses as hex digits, in the order they have in the packet: sender hardware and
        // protocol, then target hardware and protocol.
        const char *sha, *spa, *tha, *tpa;
    } const cases[] = {
        {hex("0001080006040001020000000001c0000202000000000000c0000201"), ARPOP_REQUEST, "020000000001", "c0000202",
         "000000000000", "c0000201"},
        {hex("0001080006040002525400123456c0000201020000000001c0000202"), ARPOP_REPLY, "525400123456", "c0000201",
         "020000000001", "c0000202"},
    };
    for (const auto &c : cases) {
        for (size_t shift = 0; shift < 8; shift++) {
            Placed a(c.pkt, shift);
            EXPECT_EQ(arph_hrd(a.p), ARPHRD_ETHER);
            EXPECT_EQ(arph_pro(a.p), ARP_PRO_IP);
            EXPECT_EQ(arph_hln(a.p), ARP_ETHER_HLN);
            EXPECT_EQ(arph_pln(a.p), ARP_IP_PLN);
            EXPECT_EQ(arph_op(a.p), c.op);
            // 8 bytes of head and 6 + 4 + 6 + 4 of addresses give 28. The argument 1 says that the
            // target hardware address is present.
            EXPECT_EQ(arph_total_len(a.p, 1), size_t(ARP_ETHER_IP_LEN));
            EXPECT_EQ(Bytes(arph_csha(a.p), arph_csha(a.p) + 6), hex(c.sha));
            EXPECT_EQ(Bytes(arph_cspa(a.p), arph_cspa(a.p) + 4), hex(c.spa));
            EXPECT_EQ(Bytes(arph_ctha(a.p), arph_ctha(a.p) + 6), hex(c.tha));
            EXPECT_EQ(Bytes(arph_ctpa(a.p, 1), arph_ctpa(a.p, 1) + 4), hex(c.tpa));
        }
    }
}

TEST(ArpWire, LayoutFollowsTheLengthsOfTheHead)
{
    // Offsets move with the lengths the head gives; without a target hardware address (IEEE
    // 1394) the target protocol address follows the sender's.
    struct Case {
        uint8_t hln, pln;
        // For lengths 16 and 4: 8 + 16 = 24, 24 + 4 = 28, 28 + 16 = 44 and 44 + 4 = 48. Without
        // the target hardware address its protocol address moves from 44 to 28.
        size_t spa, tha, tpa, tpa_no_tha, total;
    } const cases[] = {
        {6, 4, 14, 18, 24, 18, 28},
        {16, 4, 24, 28, 44, 28, 48},
        {255, 0, 263, 263, 518, 263, 518},
        {0, 16, 8, 24, 24, 24, 40},
    };
    for (const auto &c : cases) {
        // Only the eight bytes of the head exist here, so the offsets must come from them alone. A
        // hardware length of 255 gives offsets of 263 and 518, which do not fit a byte.
        uint8_t h[8] = {0, 1, 8, 0, c.hln, c.pln, 0, 1};
        EXPECT_EQ(arph_spa_off(h), c.spa);
        EXPECT_EQ(arph_tha_off(h), c.tha);
        EXPECT_EQ(arph_tpa_off(h, 1), c.tpa);
        EXPECT_EQ(arph_tpa_off(h, 0), c.tpa_no_tha);
        EXPECT_EQ(arph_total_len(h, 1), c.total);
    }
    uint8_t w[ARP_ETHER_IP_LEN] = {};
    arph_set_hrd(w, ARPHRD_ETHER);
    arph_set_pro(w, ARP_PRO_IP);
    arph_set_hln(w, 6);
    arph_set_pln(w, 4);
    arph_set_op(w, ARPOP_REPLY);
    EXPECT_EQ(Bytes(w, w + 8), hex("0001080006040002"));
}

}  // namespace
