// The IPv6 wire headers on byte fixtures: the chain walker over headers (also split where a
// chain of buffers would split them), the option walker, the address text forms against the
// C library's, the log form, and the prefix-mask utilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet6/mld6_wire.h"
#include "sys/netinet6/nd6_wire.h"

// Defined in wire_libc.cpp, which includes the platform's arpa/inet.h, while this file includes
// the stack's own in6.h; the two sets of address records never meet in one translation unit. No
// header is shared, so a change to either signature has to be made in both places.
int libc_pton6(const char *text, uint8_t out[16]);
std::string libc_ntop6(const uint8_t a[16]);

namespace {

using Bytes = std::vector<uint8_t>;

// A packet: fixed header naming `first`, then the given headers.
Bytes chain(uint8_t first, const std::vector<Bytes> &hdrs)
{
    // The payload length in bytes 4 and 5 stays zero; walk() bounds the walker by the vector's
    // size instead.
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = first;
    for (const Bytes &h : hdrs)
        p.insert(p.end(), h.begin(), h.end());
    return p;
}
Bytes opts_hdr(uint8_t nxt, uint8_t len8)  // (len8 + 1) * 8 bytes of PadN
{
    Bytes h((len8 + 1) * 8, 0);
    h[0] = nxt;
    h[1] = len8;
    h[2] = IP6OPT_PADN;
    // The pad length leaves out the two header bytes and the option's own type and length bytes:
    // len8 = 1 gives a 16-byte header and a PadN of 12.
    h[3] = static_cast<uint8_t>(h.size() - 4);
    return h;
}
Bytes frag_hdr(uint8_t nxt, uint16_t offset)
{
    Bytes h(8, 0);
    ip6f_init(h.data(), nxt, offset, 1, 7);
    return h;
}

// What one walk leaves behind: the types of the headers stepped over, the return value that ended
// the loop (0 for a regular end, -1 for a refusal), and the next-header value the walker stood at.
struct Walk {
    std::vector<uint8_t> types;
    int result;
    uint8_t last;
    uint32_t off;
};
Walk walk(const Bytes &p, unsigned max)
{
    struct ip6_flat f = {p.data(), p.size()};
    struct ip6_chain_walk w;
    ip6_ext_walk_start(&w, p[6], static_cast<uint32_t>(p.size()));
    struct ip6_ext e;
    Walk out{{}, 0, 0, 0};
    int r;
    // A return of 1 means e describes a header that was stepped over. A header at which the walker
    // stops is therefore missing from types and shows up only in w.nxt.
    while ((r = ip6_ext_next(&f, ip6_read_flat, &w, &e, max)) == 1)
        out.types.push_back(e.type);
    out.result = r;
    out.last = w.nxt;
    out.off = w.off;
    return out;
}

TEST(Ip6Wire, ChainWalkerStepsOverEveryKindAndStopsWhereItMust)
{
    struct Case {
        const char *what;
        Bytes pkt;
        unsigned max;
        std::vector<uint8_t> types;
        int result;
        uint8_t last;
    };
    // The length byte counts 4-byte units less two here, not the 8-byte units less one of
    // opts_hdr, so a walker using the wrong rule would miss the 58 that ends this chain.
    Bytes ah = {58, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // (1 + 2) * 4 bytes
    // A max of 0 sets no bound, as the three-header chain shows; with max 2 the third header is
    // refused with -1 and last stays 60. A later fragment ends the walk with 0, not an error,
    // because the bytes behind it are no header. The overrunning header claims (1 + 1) * 8 = 16
    // bytes where only 8 are present.
    std::vector<Case> cases = {
        {"no extension header", chain(58, {Bytes(8)}), 0, {}, 0, 58},
        {"hop-by-hop, routing, destination options",
         chain(0, {opts_hdr(43, 0), opts_hdr(60, 1), opts_hdr(17, 0)}),
         0,
         {0, 43, 60},
         0,
         17},
        {"authentication header", chain(51, {ah}), 0, {51}, 0, 58},
        {"a first fragment is stepped over", chain(44, {frag_hdr(6, 0)}), 0, {44}, 0, 6},
        {"a later fragment ends the chain", chain(44, {frag_hdr(6, 8)}), 0, {}, 0, 44},
        {"a header running past the packet", chain(60, {Bytes{17, 1, 0, 0, 0, 0, 0, 0}}), 0, {}, -1, 60},
        {"the bound of headers", chain(60, {opts_hdr(60, 0), opts_hdr(60, 0), opts_hdr(17, 0)}), 2, {60, 60}, -1, 60},
        {"ESP is not walked", chain(50, {Bytes(16)}), 0, {}, 0, 50},
    };
    for (const Case &c : cases) {
        Walk w = walk(c.pkt, c.max);
        EXPECT_EQ(w.types, c.types) << c.what;
        EXPECT_EQ(w.result, c.result) << c.what;
        EXPECT_EQ(w.last, c.last) << c.what;
    }
}

TEST(Ip6Wire, OptionWalkerReportsWhatFitsAndSkipsPad1)
{
    struct Case {
        const char *what;
        Bytes opts;
        std::vector<int> types;  // -1 for a truncated option head
        std::vector<bool> fits;
    };
    // An option that is too long is still reported, with its type, and only ip6_opt_fits tells it
    // apart: 0xc2 claims 4 data bytes where 2 remain. The router alert case ends with a PadN of
    // length 0, which counts as an option, unlike Pad1.
    std::vector<Case> cases = {
        {"Pad1 and PadN only", {0, 1, 2, 0, 0, 0}, {1}, {true}},
        {"router alert", {5, 2, 0, 0, 1, 0}, {5, 1}, {true, true}},
        {"an option longer than the block", {0xc2, 4, 0, 0}, {0xc2}, {false}},
        {"a type byte with no length", {0, 0, 0x1e}, {-1}, {false}},
    };
    for (const Case &c : cases) {
        size_t pos = 0;
        struct ip6_opt o;
        std::vector<int> types;
        std::vector<bool> fits;
        int r;
        while ((r = ip6_opt_next(c.opts.data(), c.opts.size(), &pos, &o)) != 0) {
            types.push_back(r < 0 ? -1 : o.type);
            // The test of r comes first so that o is not consulted after a truncated head.
            fits.push_back(r > 0 && ip6_opt_fits(&o));
            // The loop runs on any nonzero result, so a negative one has to leave it here.
            if (r < 0)
                break;
        }
        EXPECT_EQ(types, c.types) << c.what;
        EXPECT_EQ(fits, c.fits) << c.what;
    }
}

TEST(Ip6Wire, NdOptionWalkerRefusesLengthZeroAndOverruns)
{
    struct Case {
        const char *what;
        Bytes opts;
        int options, last;
    };
    // Lengths count 8-byte units including the type and length bytes: the good block is two
    // options of 8 bytes each, and the overrun claims 16 bytes where 8 exist. A length of 0 has to
    // be refused, since it would not move the position forward.
    std::vector<Case> cases = {
        {"two good options", {1, 1, 2, 0, 0, 0, 0, 1, 5, 1, 0, 0, 0, 0, 5, 0xdc}, 2, 0},
        {"length 0", {1, 0, 0, 0, 0, 0, 0, 0}, 0, -1},
        {"overrun", {1, 2, 0, 0, 0, 0, 0, 0}, 0, -1},
        {"a lone byte", {1}, 0, -1},
    };
    for (const Case &c : cases) {
        size_t pos = 0;
        struct nd_opt o;
        int n = 0, r;
        while ((r = nd_opt_next(c.opts.data(), c.opts.size(), &pos, &o)) == 1)
            n++;
        EXPECT_EQ(n, c.options) << c.what;
        EXPECT_EQ(r, c.last) << c.what;
    }
}

TEST(In6Text, RecommendedFormMatchesTheCLibrary)
{
    const char *texts[] = {"::",
                           "::1",
                           "1::",
                           "fe80::1",
                           "2001:db8::2",
                           "2001:db8:0:0:1:0:0:1",
                           "1:0:0:2:0:0:0:3",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7:0",
                           "0:1:2:3:4:5:6:7",
                           "::ffff:192.0.2.1",
                           "::192.0.2.1",
                           "::2",
                           "ff02::1:ff00:1",
                           "2001:DB8::ABCD",
                           "1:0:2::3",
                           "64:ff9b::c000:201"};
    for (const char *t : texts) {
        struct in6_addr ours;
        uint8_t libc[16];
        ASSERT_EQ(libc_pton6(t, libc), 1) << t;
        ASSERT_EQ(in6_pton(t, &ours), 1) << t;
        EXPECT_EQ(std::memcmp(&ours, libc, 16), 0) << t;
        char a[IN6_ADDRSTRLEN];
        ASSERT_NE(in6_ntop(&ours, a, sizeof a), nullptr) << t;
        // The expected text is the C library's output rather than t, so inputs need not be in the
        // recommended form, such as the upper-case 2001:DB8::ABCD.
        EXPECT_EQ(std::string(a), libc_ntop6(libc)) << t;
    }
    for (const char *bad : {":", ":::", "1:::2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "::1.2.3", "::01.2.3.4",
                            "1:", ":1", "1.2.3.4", "::256.1.1.1", "g::"}) {
        struct in6_addr a;
        uint8_t libc[16];
        // Only the verdicts are compared; neither output address is read after a refusal.
        EXPECT_EQ(in6_pton(bad, &a), libc_pton6(bad, libc)) << bad;
    }
}

TEST(In6Text, LogFormKeepsLeadingZerosAndCompressesTheFirstRun)
{
    struct Case {
        const char *addr, *want;
    };
    // Nonzero groups are padded to four digits, but a zero group outside the compressed run prints
    // as a single 0. In 1:0:0:2:0:0:0:3 the first run of two zeros is compressed although the
    // second has three, which differs from the recommended form.
    for (const Case &c : std::vector<Case>{{"::1", "::0001"},
                                           {"fe80::1", "fe80::0001"},
                                           {"::", "::"},
                                           {"1:2:3:4:5:6:7:0", "0001:0002:0003:0004:0005:0006:0007:0"},
                                           {"1:0:0:2:0:0:0:3", "0001::0002:0:0:0:0003"},
                                           {"2001:db8::", "2001:0db8::"}}) {
        struct in6_addr a;
        ASSERT_EQ(in6_pton(c.addr, &a), 1);
        EXPECT_STREQ(ip6_sprintf(&a), c.want) << c.addr;
    }
}

TEST(In6Masks, LengthsOfMasksAndMasksOfLengths)
{
    struct Case {
        const char *mask;
        int len;
    };
    // The length is the count of leading one bits: ff80:: gives 8 + 1 = 9. A one bit after a zero
    // bit makes the mask invalid, as in ff40::, whose second byte is 01000000 in binary, and the
    // result is -1.
    for (const Case &c : std::vector<Case>{{"::", 0},
                                           {"ffff:ffff:ffff:ffff::", 64},
                                           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
                                           {"fe00::", 7},
                                           {"ff80::", 9},
                                           {"ff40::", -1},
                                           {"ffff::1", -1}}) {
        struct in6_addr m;
        ASSERT_EQ(in6_pton(c.mask, &m), 1);
        EXPECT_EQ(in6_mask2len(&m, nullptr), c.len) << c.mask;
        if (c.len >= 0) {
            struct in6_addr back;
            // back starts uninitialised, so the comparison holds only if all 16 bytes are written,
            // the zero ones included.
            in6_prefixlen2mask(&back, c.len);
            EXPECT_EQ(std::memcmp(&back, &m, 16), 0) << c.mask;
        }
    }
}

// The listener message and its hop-by-hop header with the router alert.
TEST(MldWire, MessageAndRouterAlertLayouts)
{
    // A report for ff05::2 as it stands on the wire, with a maximum delay (which only queries
    // use) and some checksum.
    const uint8_t report[MLD_MINLEN] = {131, 0, 0x12, 0x34, 0x03, 0xe8, 0, 0, 0xff, 0x05, 0, 0,
                                        0,   0, 0,    0,    0,    0,    0, 0, 0,    0,    0, 2};
    const uint8_t kSite[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(mldh_type(report), MLD_LISTENER_REPORT);
    EXPECT_EQ(mldh_maxdelay(report), 1000);
    EXPECT_EQ(Bytes(mldh_addr(report), mldh_addr(report) + 16), Bytes(kSite, kSite + 16));
    uint8_t built[MLD_MINLEN];
    // The filler makes any byte that the two setters leave unwritten show up in the comparisons,
    // the reserved ones included.
    std::memset(built, 0xaa, sizeof built);
    mldh_init(built, MLD_LISTENER_REPORT, kSite);
    mldh_set_maxdelay(built, 1000);
    // Compared in two pieces around bytes 2 and 3: the fixture carries a checksum there, while
    // mldh_init must leave zero.
    EXPECT_TRUE(std::equal(built, built + 2, report));
    EXPECT_EQ(get_be16(built, MLDH_CKSUM), 0);
    EXPECT_TRUE(std::equal(built + 4, built + MLD_MINLEN, report + 4));
    uint8_t hbh[MLD_HBH_LEN];
    mld_hbh_init(hbh);
    // Next header 0 and length 0 (8 bytes in all), then an empty PadN, then the router alert, type
    // 5 with two data bytes of value 0.
    const uint8_t expect[MLD_HBH_LEN] = {0, 0, 1, 0, 5, 2, 0, 0};
    EXPECT_TRUE(std::equal(hbh, hbh + MLD_HBH_LEN, expect));
}

}  // namespace
