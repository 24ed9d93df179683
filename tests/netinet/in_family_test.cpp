// The family seam: IPv4's row on packets made by an outside tool (the ends and lengths it reads,
// its pseudo-header sum against the reference checksum, the header it writes, socket addresses
// both ways), the registry of rows, and the lookup order that offers IPv4 traffic to another
// family's blocks through IPv4-mapped addresses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chain.h"
#include "net_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_pcb.h"

using namespace nettest;

namespace {

class InetFamily : public InetTest {};

// IPv4 and TCP, 192.0.2.2:1234 -> 192.0.2.1:80, with "data----" (checksums by the tool).
const Bytes kTcp = hex("45000030000100004006f6c3c0000202c000020104d20050010203040000000550122000cf7c0000646174612d2d"
                       "2d2d");

uint32_t addr(const char *dotted)
{
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return hton32(a << 24 | b << 16 | c << 8 | d);
}

TEST_F(InetFamily, Ipv4ReadsTheEndsAndLengthsOfAPacket)
{
    struct Row {
        const char *what;
        Bytes packet;
        int result;
        int total, hlen;
        uint8_t tclass;
    } rows[] = {
        {"plain header", kTcp, 0, 48, 20, 0},
        {"with options and ECT(0)",
         hex("4702002c0001000040060000c0000202c0000201010101010101010000000000000000000000000000000000"), 0, 44, 28,
         0x02},
        {"an IPv6 header", hex("6000000000080640200108b8000000000000000000000001200108b8000000000000000000000002"), -1,
         0, 0, 0},
        {"shorter than a header", hex("4500001400010000"), -1, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        struct mbuf *m = packet_of(r.packet);
        struct inet_ends e;
        struct inet_hdrinfo hi = {};
        ASSERT_EQ(in4_family.read_ends(m, &e, &hi), r.result);
        if (r.result == 0) {
            EXPECT_EQ(e.family, AF_INET);
            EXPECT_EQ(e.src.v4.s_addr, addr("192.0.2.2"));
            EXPECT_EQ(e.dst.v4.s_addr, addr("192.0.2.1"));
            EXPECT_EQ(hi.total, r.total);
            EXPECT_EQ(hi.hlen, r.hlen);
            EXPECT_EQ(hi.tclass, r.tclass);
        }
        m_freem(m);
    }
}

TEST_F(InetFamily, Ipv4PseudoSumCompletesTheToolsChecksum)
{
    struct mbuf *m = packet_of(kTcp);
    struct inet_ends e;
    struct inet_hdrinfo hi;
    ASSERT_EQ(in4_family.read_ends(m, &e, &hi), 0);
    // The segment's own sum plus the pseudo-header's is all ones when the checksum is right.
    Bytes segment(kTcp.begin() + 20, kTcp.end());
    uint32_t sum = ntoh16(in4_family.pseudo_sum(&e, IPPROTO_TCP, static_cast<uint32_t>(segment.size())));
    sum += ref_sum(segment);
    sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    EXPECT_EQ(in4_family.cksum(m, IPPROTO_TCP, 20, static_cast<int>(segment.size())), 0);
    // One byte of data spoiled: the family's check says so.
    mtod(m, uint8_t *)[44] ^= 0x01;
    EXPECT_NE(in4_family.cksum(m, IPPROTO_TCP, 20, static_cast<int>(segment.size())), 0);
    m_freem(m);
}

TEST_F(InetFamily, Ipv4HeaderIsPlainWithTheEndsAndProtocol)
{
    struct inet_ends e;
    inet_ends_v4(&e, {addr("198.51.100.7")}, hton16(5000), {addr("203.0.113.9")}, hton16(80));
    uint8_t h[20];
    std::memset(h, 0xa5, sizeof h);
    in4_family.put_header(h, &e, IPPROTO_UDP);
    // Version 4, five words, protocol 17, the addresses; nothing else set.
    EXPECT_EQ(to_hex(Bytes(h, h + sizeof h)), "450000000000000000110000c6336407cb007109");
}

TEST_F(InetFamily, Ipv4SocketAddressesBothWays)
{
    union inet_address a = {};
    a.v4.s_addr = addr("192.0.2.77");
    struct sockaddr_storage ss;
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    in4_family.to_sockaddr(&a, hton16(443), sa);
    EXPECT_EQ(sa->sa_len, sizeof(struct sockaddr_in));
    EXPECT_EQ(sa->sa_family, AF_INET);
    union inet_address back;
    uint16_t port = 0;
    ASSERT_EQ(in4_family.from_sockaddr(sa, &back, &port), 0);
    EXPECT_TRUE(inet_addr_eq(AF_INET, &a, &back));
    EXPECT_EQ(ntoh16(port), 443);
    // An address of another length or family is refused.
    sa->sa_len = 28;
    EXPECT_EQ(in4_family.from_sockaddr(sa, &back, &port), -1);
    sa->sa_len = sizeof(struct sockaddr_in);
    sa->sa_family = AF_INET6;
    EXPECT_EQ(in4_family.from_sockaddr(sa, &back, &port), -1);
    char text[64];
    in4_family.format_addr(&a, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.77");
}

// A stand-in row for a second family: its lookups record what they were asked.
std::vector<struct inet_ends> asked;
struct inpcb_hdr *record_connect(struct inpcbtable *, const struct inet_ends *e)
{
    asked.push_back(*e);
    return nullptr;
}
struct inpcb_hdr found_by_bind;
struct inpcb_hdr *record_bind(struct inpcbtable *, const struct inet_ends *e)
{
    asked.push_back(*e);
    return &found_by_bind;
}

struct inet_family_ops second_row()
{
    struct inet_family_ops ops = {};
    ops.family = AF_INET6;
    ops.hdrlen = 40;
    ops.lookup_connect = record_connect;
    ops.lookup_bind = record_bind;
    return ops;
}

TEST_F(InetFamily, RowsAreRegisteredOncePerFamily)
{
    EXPECT_EQ(inet_family(AF_INET), &in4_family);
    EXPECT_EQ(inet_family(AF_LOCAL), nullptr);
    ASSERT_EQ(inet_family(AF_INET6), nullptr) << "no IPv6 row while IPv6 is not built";
    static struct inet_family_ops six = second_row();
    struct inet_family_ops four = second_row();
    four.family = AF_INET;
    EXPECT_EQ(inet_family_register(nullptr), EINVAL);
    EXPECT_EQ(inet_family_register(&four), EINVAL) << "IPv4's row is fixed";
    ASSERT_EQ(inet_family_register(&six), 0);
    EXPECT_EQ(inet_family_register(&six), EEXIST);
    EXPECT_EQ(inet_family(AF_INET6), &six);
    struct mbuf *m = packet_of(hex("60000000000011ff"));
    EXPECT_EQ(inet_family_of_packet(m), &six);
    mtod(m, uint8_t *)[0] = 0x45;
    EXPECT_EQ(inet_family_of_packet(m), &in4_family);
    mtod(m, uint8_t *)[0] = 0x55;
    EXPECT_EQ(inet_family_of_packet(m), nullptr);
    m_freem(m);
    inet_family_unregister(AF_INET6);
    EXPECT_EQ(inet_family(AF_INET6), nullptr);
}

// IPv4 traffic that no IPv4 block takes is offered to the second family's blocks as IPv4-mapped
// ends, connection first, and each connection lookup that missed is counted.
TEST_F(InetFamily, Ipv4LookupFallsThroughToMappedBlocksOfTheSecondFamily)
{
    // The table's hashes live as long as the program, as a protocol's do.
    static struct inpcbtable table;
    static bool made = (in_pcbinit(&table, 1, 1), true);
    ASSERT_TRUE(made);
    struct inet_ends e;
    inet_ends_v4(&e, {addr("192.0.2.1")}, hton16(40000), {addr("192.0.2.2")}, hton16(80));
    int misses = 0;
    EXPECT_EQ(in4_family.lookup(&table, &e, &misses), nullptr) << "no second family: nobody";
    EXPECT_EQ(misses, 1);

    static struct inet_family_ops six = second_row();
    ASSERT_EQ(inet_family_register(&six), 0);
    asked.clear();
    misses = 0;
    EXPECT_EQ(in4_family.lookup(&table, &e, &misses), &found_by_bind);
    EXPECT_EQ(misses, 2);
    ASSERT_EQ(asked.size(), 2u);
    const uint8_t peer[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    const uint8_t local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2};
    for (const struct inet_ends &a : asked) {
        EXPECT_EQ(a.family, AF_INET6);
        EXPECT_EQ(std::memcmp(a.src.v6, peer, 16), 0);
        EXPECT_EQ(std::memcmp(a.dst.v6, local, 16), 0);
        EXPECT_EQ(a.sport, e.sport);
        EXPECT_EQ(a.dport, e.dport);
    }
    inet_family_unregister(AF_INET6);
}

}  // namespace
