// The key engine's comparisons as tables: addresses, prefixes at byte edges, policy selectors
// with masks, ports and scope zones, SA indexes in each mode.
#include <gtest/gtest.h>

#include <cstring>

#include "pfkey_client.h"
#include "sys/netipsec/key.h"

namespace {

using pfk::Bytes;

// The union starts zeroed, so the bytes behind a 16-byte IPv4 address are zero rather than
// leftovers that a comparison could trip over. The copy takes the whole vector, so an address
// passed in must fit the union.
union sockaddr_union slot(const Bytes &sa)
{
    union sockaddr_union u = {};
    std::memcpy(&u, sa.data(), sa.size());
    return u;
}

TEST(KeyCompare, PrefixBitsUpToAByteEdge)
{
    // 0x81 is 10000001 and 0xff is 11111111: the last bytes share their top bit and part at the
    // next one. So 25 bits compare equal and 26 do not.
    const uint8_t a[] = {0xc0, 0x00, 0x02, 0x81};
    const uint8_t b[] = {0xc0, 0x00, 0x02, 0xff};
    struct {
        unsigned bits;
        int equal;
    } rows[] = {{0, 1}, {24, 1}, {25, 1}, {26, 0}, {32, 0}, {23, 1}};
    for (auto r : rows)
        EXPECT_EQ(key_bbcmp(a, b, r.bits), r.equal) << r.bits << " bits";
    // Two null addresses count as equal and a null against a real one does not, whatever bit count
    // is asked for.
    EXPECT_EQ(key_bbcmp(nullptr, nullptr, 8), 1);
    EXPECT_EQ(key_bbcmp(a, nullptr, 8), 0);
}

TEST(KeyCompare, AddressesWithAndWithoutPorts)
{
    // The result has the sense of memcmp, 0 for equal, which is the reverse of key_bbcmp, where 1
    // means equal.
    struct {
        const char *what;
        Bytes a, b;
        int with_port;
        int differ;
    } rows[] = {
        {"same IPv4", pfk::sin4(192, 0, 2, 1, 500), pfk::sin4(192, 0, 2, 1, 4500), 0, 0},
        {"same IPv4, ports compared", pfk::sin4(192, 0, 2, 1, 500), pfk::sin4(192, 0, 2, 1, 4500), 1, 1},
        {"other IPv4", pfk::sin4(192, 0, 2, 1), pfk::sin4(192, 0, 2, 2), 0, 1},
        {"IPv4 against IPv6", pfk::sin4(192, 0, 2, 1), pfk::sin6("::ffff:192.0.2.1"), 0, 1},
        {"same IPv6", pfk::sin6("2001:db8::1"), pfk::sin6("2001:db8::1"), 1, 0},
        {"IPv6 scope ids differ", pfk::sin6("fe80::1", 0, 1), pfk::sin6("fe80::1", 0, 2), 0, 1},
    };
    for (auto &r : rows) {
        union sockaddr_union a = slot(r.a), b = slot(r.b);
        EXPECT_EQ(key_sockaddrcmp(&a.sa, &b.sa, r.with_port), r.differ) << r.what;
    }
}

// Fields not set here, the direction among them, stay zero in every selector, so no row can pass
// or fail because of them.
struct secpolicyindex selector(const Bytes &src, uint8_t prefs, const Bytes &dst, uint8_t prefd, uint16_t proto)
{
    struct secpolicyindex s = {};
    s.src = slot(src);
    s.dst = slot(dst);
    s.prefs = prefs;
    s.prefd = prefd;
    s.ul_proto = proto;
    return s;
}

TEST(KeyCompare, PolicySelectorsMatchPacketsByMask)
{
    // Policy: 192.0.2.0/24 any port -> 198.51.100.0/25 port 80, TCP.
    struct secpolicyindex pol = selector(pfk::sin4(192, 0, 2, 0), 24, pfk::sin4(198, 51, 100, 0, 80), 25, 6);
    struct {
        const char *what;
        struct secpolicyindex pkt;
        int match;
    } rows[] = {
        {"inside both prefixes", selector(pfk::sin4(192, 0, 2, 9, 1234), 32, pfk::sin4(198, 51, 100, 5, 80), 32, 6),
         1},
        {"destination past the /25", selector(pfk::sin4(192, 0, 2, 9), 32, pfk::sin4(198, 51, 100, 200, 80), 32, 6),
         0},
        {"another port", selector(pfk::sin4(192, 0, 2, 9), 32, pfk::sin4(198, 51, 100, 5, 81), 32, 6), 0},
        {"another protocol", selector(pfk::sin4(192, 0, 2, 9), 32, pfk::sin4(198, 51, 100, 5, 80), 32, 17), 0},
        {"another family", selector(pfk::sin6("2001:db8::1"), 128, pfk::sin6("2001:db8::2"), 128, 6), 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(key_cmpspidx_withmask(&pol, &r.pkt), r.match) << r.what;
    // Any protocol matches every protocol; scope zones count only when both are set.
    struct secpolicyindex any6 = selector(pfk::sin6("fe80::", 0, 3), 64, pfk::sin6("fe80::", 0, 0), 64, 255);
    // The policy names zone 3 for the source and none for the destination. Here source zone 3
    // agrees and destination zone 3 meets 0, so it matches; below, source zone 4 against 3 is
    // enough to fail.
    struct secpolicyindex in_zone = selector(pfk::sin6("fe80::1", 0, 3), 128, pfk::sin6("fe80::2", 0, 3), 128, 58);
    struct secpolicyindex other_zone = selector(pfk::sin6("fe80::1", 0, 4), 128, pfk::sin6("fe80::2", 0, 3), 128, 58);
    EXPECT_EQ(key_cmpspidx_withmask(&any6, &in_zone), 1);
    EXPECT_EQ(key_cmpspidx_withmask(&any6, &other_zone), 0);
    EXPECT_EQ(key_cmpspidx_withmask(nullptr, nullptr), 1);
    EXPECT_EQ(key_cmpspidx_exactly(&pol, &pol), 1);
    // Only the destination prefix length changes, 25 to 24, with the same addresses, so the exact
    // comparison must look at the lengths themselves.
    struct secpolicyindex other = pol;
    other.prefd = 24;
    EXPECT_EQ(key_cmpspidx_exactly(&pol, &other), 0);
}

TEST(KeyCompare, SaIndexesByMode)
{
    // The two addresses are fixed, so rows can differ only in protocol, mode, reqid and ports.
    auto index = [](uint16_t proto, uint8_t mode, uint32_t reqid, uint16_t sport = 0, uint16_t dport = 0) {
        struct secasindex x = {};
        x.proto = proto;
        x.mode = mode;
        x.reqid = reqid;
        x.src = slot(pfk::sin4(192, 0, 2, 1, sport));
        x.dst = slot(pfk::sin4(192, 0, 2, 2, dport));
        return x;
    };
    struct secasindex head = index(50, 0, 0), tunnel_head = index(50, 2, 7, 4500, 4500);
    // The order of arguments matters: the existing head comes first and the wanted index second.
    // Mode 0 in the head accepts a wanted mode 1 under CMP_MODE_REQID, while a wanted reqid 5
    // against the head's 0 is refused.
    struct {
        const char *what;
        struct secasindex head, want;
        int mode, match;
    } rows[] = {
        {"head mode: any head", head, index(50, 1, 5), CMP_HEAD, 1},
        {"head mode: other protocol", head, index(51, 0, 0), CMP_HEAD, 0},
        {"mode and reqid: head of any mode", head, index(50, 1, 0), CMP_MODE_REQID, 1},
        {"mode and reqid: a reqid the head lacks", head, index(50, 1, 5), CMP_MODE_REQID, 0},
        {"mode and reqid: tunnel head for transport", tunnel_head, index(50, 1, 7), CMP_MODE_REQID, 0},
        {"NAT-T ports told apart", tunnel_head, index(50, 2, 7, 4500, 4501), CMP_MODE_REQID, 0},
        {"NAT-T ports equal", tunnel_head, index(50, 2, 7, 4500, 4500), CMP_MODE_REQID, 1},
        {"reqid mode ignores the mode", tunnel_head, index(50, 1, 7), CMP_REQID, 1},
        {"exactly: all equal", head, index(50, 0, 0), CMP_EXACTLY, 1},
        {"exactly: another mode", head, index(50, 1, 0), CMP_EXACTLY, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(key_cmpsaidx(&r.head, &r.want, r.mode), r.match) << r.what;
}

TEST(KeyCompare, SaTypesAndProtocols)
{
    // A protocol of 0 is the answer for types that have none, such as 1, 5 and 12, while type 0
    // maps to 255, any protocol. The way back uses 0 for no match too.
    struct {
        uint8_t satype;
        uint16_t proto;
    } rows[] = {{0, 255}, {2, 51}, {3, 50}, {9, 108}, {11, 6}, {1, 0}, {5, 0}, {12, 0}};
    for (auto r : rows)
        EXPECT_EQ(key_satype2proto(r.satype), r.proto) << int(r.satype);
    EXPECT_EQ(key_proto2satype(50), 3);
    EXPECT_EQ(key_proto2satype(17), 0);
}

}  // namespace
