// Domains and protocol switches: lookups by family, type and number, attach order and header
// sizes, the protocol timers, and the order of socket addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fixture_proto.h"
#include "sock_env.h"
#include "sys/kern/clock.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/sockaddr.h"

namespace {

using socktest::SockTest;
using fixture::AF_FX;

// Adds nothing to SockTest; it only gives these tests a suite name, and each TEST_F below runs
// inside that fixture.
class Domains : public SockTest {};

TEST_F(Domains, FindsProtocolsByTypeAndNumber)
{
    // The first three fields are the arguments of pffindproto in its own order, the last two what
    // the entry found must hold. A want_proto unlike the protocol asked for marks a fallback:
    // asking for 99 as raw must yield the entry with protocol 0.
    struct Case {
        int family, protocol, type;
        int want_type, want_proto;   // want_type 0: none
    } cases[] = {
        {AF_FX, 0, SOCK_RAW, SOCK_RAW, 0},                            // the explicit protocol-0 raw entry
        {AF_FX, fixture::FX_RAWPROTO, SOCK_RAW, SOCK_RAW, fixture::FX_RAWPROTO},
        {AF_FX, 99, SOCK_RAW, SOCK_RAW, 0},                           // unknown protocol: the raw wildcard
        {AF_FX, fixture::FX_RAWPROTO, SOCK_DGRAM, 0, 0},              // that number exists only as raw
        {AF_FX, 0, SOCK_STREAM, SOCK_STREAM, 0},
        {AF_FX, 0, 0, 0, 0},                                          // the placeholder is never found
        {0, 0, SOCK_RAW, 0, 0},                                       // family 0
        {AF_MPLS, 0, SOCK_RAW, 0, 0},                                 // no such family
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << "/" << c.protocol << "/" << c.type);
        struct protosw *pr = pffindproto(c.family, c.protocol, c.type);
        if (c.want_type == 0) {
            EXPECT_EQ(pr, nullptr);
        } else {
            // Fatal, unlike the checks around it, because the next lines read through pr.
            ASSERT_NE(pr, nullptr);
            EXPECT_EQ(pr->pr_type, c.want_type);
            EXPECT_EQ(pr->pr_protocol, c.want_proto);
        }
    }
    ASSERT_NE(pffindtype(AF_FX, SOCK_DGRAM), nullptr);
    EXPECT_EQ(pffindtype(AF_FX, SOCK_DGRAM)->pr_type, SOCK_DGRAM);
    EXPECT_EQ(pffindtype(AF_FX, 0), nullptr) << "type 0 entries exist only for their start-up";
    EXPECT_EQ(pffindtype(AF_FX, 9), nullptr);
    EXPECT_EQ(pffinddomain(AF_FX), &fixture::fxdomain);
}

// Two families of the test's own, to watch attach order and the header sizes.
int order_seen[4];
// Next free slot of order_seen. The notes do not check the bound of 4, so a test sets this to 0
// before an attach; attaching a_dom uses three slots.
int order_n;
void note_a() { order_seen[order_n++] = 'a'; }
void note_a_proto() { order_seen[order_n++] = '1'; }
void note_a_proto2() { order_seen[order_n++] = '2'; }

// Two protocols whose tenth field is their start-up hook; each leaves its own digit, so both the
// calls and their order can be read back from order_seen.
struct protosw a_sw[] = {
    {SOCK_DGRAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, note_a_proto, nullptr, nullptr, nullptr},
    {SOCK_STREAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, note_a_proto2, nullptr, nullptr, nullptr},
};
// The protocol table is given as a start and a one-past-the-end pointer, so a_sw + 2 must follow
// the length of a_sw.
struct domain a_dom = {AF_COIP, "a", note_a, nullptr, nullptr, a_sw, a_sw + 2, nullptr, 0, 0, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};

// A domain with no start-up hook and a null, empty protocol range: attaching it must call nothing
// and still recompute the header sizes.
struct domain b_dom = {AF_SNA, "b", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};

// After the attach only EXPECT checks are used, so a failed one still reaches the unlinking and
// the restoring of the global sizes at the end.
TEST_F(Domains, AttachRunsInitsInOrderAndSetsHeaderSizes)
{
    int saved_link = max_linkhdr, saved_proto = max_protohdr;
    // Below the minimum of 16 on purpose, so that the attach has to raise it: 16 + 40 gives the
    // max_hdr of 56 checked below.
    max_linkhdr = 4;
    max_protohdr = 40;
    order_n = 0;
    domain_attach(&a_dom);
    EXPECT_EQ(std::vector<int>(order_seen, order_seen + order_n), (std::vector<int>{'a', '1', '2'}));
    EXPECT_EQ(max_linkhdr, 16) << "raised to the smallest link header";
    EXPECT_EQ(max_hdr, 56);
    EXPECT_EQ(max_datalen, MHLEN - 56);
    // The list cannot be empty here, since a_dom has just been attached, so the walk may read
    // last->dom_next at once.
    struct domain *last = domains;
    while (last->dom_next != nullptr)
        last = last->dom_next;
    EXPECT_EQ(last, &a_dom) << "appended at the end";
    EXPECT_EQ(pffinddomain(AF_COIP), &a_dom);
    // Above the minimum this time: 20 + 40 makes 60, which shows the sums are worked out again at
    // each attach.
    max_linkhdr = 20;
    domain_attach(&b_dom);
    EXPECT_EQ(max_linkhdr, 20) << "a larger link header stays";
    EXPECT_EQ(max_datalen, MHLEN - 60);
    for (struct domain *d : {&a_dom, &b_dom})
        for (struct domain **dp = &domains; *dp != nullptr; dp = &(*dp)->dom_next)
            if (*dp == d) {
                *dp = d->dom_next;
                // Leaving the loop here is needed: after the unlink *dp is the successor, which is
                // null when the last entry went, and the loop's step would read through it.
                break;
            }
    max_linkhdr = saved_link;
    max_protohdr = saved_proto;
    // The two sums are derived from the values just restored, so they are rebuilt after them and
    // not saved separately.
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = MHLEN - max_hdr;
}

int fast_calls, slow_calls;
void count_fast() { fast_calls++; }
void count_slow() { slow_calls++; }
struct protosw t_sw[] = {
    {SOCK_DGRAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, count_fast, count_slow, nullptr},
};
struct domain t_dom = {AF_CNT, "t", nullptr, nullptr, nullptr, t_sw, t_sw + 1, nullptr, 0, 0, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};

TEST_F(Domains, ProtocolTimersRunEveryFifthAndHalfSecond)
{
    // The tick counts below hold for this rate only: 119 / 5 = 23 and 119 / 2 = 59 in whole ticks.
    // It stands before the attach, so stopping here leaves t_dom off the list.
    ASSERT_EQ(hz, 119);
    domain_attach(&t_dom);
    fast_calls = slow_calls = 0;
    // Read before the direct calls, so the differences at the end include them: one direct run and
    // four timed ones make 5 for the fast timer.
    unsigned fast0 = pffasttimo_now, slow0 = pfslowtimo_now;
    // One run of each timer, as the start-up's first tick gives, arms the next.
    pffasttimo(nullptr);
    pfslowtimo(nullptr);
    EXPECT_EQ(fast_calls, 1);
    EXPECT_EQ(slow_calls, 1);
    ticks(22);
    EXPECT_EQ(fast_calls, 1);
    ticks(1);
    EXPECT_EQ(fast_calls, 2) << "hz / 5 = 23 ticks later";
    // Brings the total to 59 ticks: the slow timer runs for the second time, and the fast one has
    // also run at 46, its third.
    ticks(59 - 23);
    EXPECT_EQ(slow_calls, 2) << "hz / 2 = 59 ticks after the first";
    EXPECT_EQ(fast_calls, 3);
    // Brings the total to 92 ticks: the fast timer runs at 69 and 92, while the slow one is next
    // due at 118 and stays at 2.
    ticks(92 - 59);
    EXPECT_EQ(fast_calls, 5);
    EXPECT_EQ(pffasttimo_now - fast0, 5u);
    EXPECT_EQ(pfslowtimo_now - slow0, 2u);
    for (struct domain **dp = &domains; *dp != nullptr; dp = &(*dp)->dom_next)
        if (*dp == &t_dom) {
            *dp = t_dom.dom_next;
            break;
        }
}

// The mbuf pools' drain reaches every protocol of every domain, when the stack context is held.
int drains_a, drains_b;
void drain_a() { drains_a++; }
void drain_b() { drains_b++; }
// The middle entry has no drain hook, so the pass must step over it and still reach the third.
struct protosw d_sw[] = {
    {SOCK_DGRAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, drain_a},
    {SOCK_STREAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, drain_b},
};
// Shares AF_CNT with t_dom; each test unlinks its domain at the end, so the two are not on the
// list together.
struct domain d_dom = {AF_CNT, "d", nullptr, nullptr, nullptr, d_sw, d_sw + 3, nullptr, 0, 0, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};

TEST_F(Domains, MemoryShortageDrainsEveryProtocolInTheStackContext)
{
    domain_attach(&d_dom);
    drains_a = drains_b = 0;
    uint32_t passes = mbstat.m_drain;
    m_reclaim(nullptr, 0);
    EXPECT_EQ(drains_a, 1);
    EXPECT_EQ(drains_b, 1);
    EXPECT_EQ(mbstat.m_drain, passes + 1);
    // A thread without the stack context (a pool at its limit in a receive thread, say) leaves
    // the protocols' state alone.
    std::thread([] { m_reclaim(nullptr, 0); }).join();
    // The join above makes these plain counters fit to read here. The protocols were left out, yet
    // the pass itself is still counted in m_drain.
    EXPECT_EQ(drains_a, 1);
    EXPECT_EQ(drains_b, 1);
    EXPECT_EQ(mbstat.m_drain, passes + 2);
    for (struct domain **dp = &domains; *dp != nullptr; dp = &(*dp)->dom_next)
        if (*dp == &d_dom) {
            *dp = d_dom.dom_next;
            break;
        }
}

// Address order: a family's own compare, its byte window, or all bytes.
int reverse_cmp(const struct sockaddr *a, const struct sockaddr *b) { return b->sa_data[0] - a->sa_data[0]; }
// Its compare sorts backwards, so 1 against 2 gives a positive result where a plain byte compare
// would give a negative one.
struct domain cmp_dom = {AF_ISDN, "cmp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                         nullptr, nullptr, nullptr, reverse_cmp, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};
// The window of 4 bytes at offset 4 counts from the start of the address, length and family
// included, so it covers sa_data[2] to sa_data[5].
struct domain win_dom = {AF_NATM, "win", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 4, 4, {nullptr}};

// Builds an address whose unnamed bytes are zero. len is stored as given and may cut off data:
// length 3 leaves one data byte after the two header bytes. The data must fit sa_data, as nothing
// checks it.
struct sockaddr addr(uint8_t len, uint8_t family, std::initializer_list<int> data)
{
    struct sockaddr sa = {};
    sa.sa_len = len;
    sa.sa_family = family;
    int i = 0;
    for (int d : data)
        sa.sa_data[i++] = static_cast<char>(d);
    return sa;
}

// Reduces a compare result to -1, 0 or 1, since only its sign matters; reverse_cmp, for one,
// returns a plain difference.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST_F(Domains, SockaddrCompareUsesTheFamilysRule)
{
    domain_attach(&cmp_dom);
    domain_attach(&win_dom);
    // In the first case the data bytes are equal, so the -1 can come only from the families. In
    // the last, the single data byte both lengths cover is equal, and the longer address sorts
    // after.
    struct Case {
        struct sockaddr a, b;
        int want;
    } cases[] = {
        {addr(16, AF_ISDN, {1}), addr(16, AF_NATM, {1}), -1},              // families differ
        {addr(16, AF_ISDN, {1}), addr(16, AF_ISDN, {2}), 1},               // the family's compare
        {addr(16, AF_NATM, {9, 9, 1, 2, 3, 4}), addr(16, AF_NATM, {7, 7, 1, 2, 3, 4}), 0},  // outside the window
        {addr(16, AF_NATM, {0, 0, 1, 2, 3, 5}), addr(16, AF_NATM, {0, 0, 1, 2, 3, 4}), 1},  // inside it
        {addr(6, AF_NATM, {0, 0, 1, 2}), addr(8, AF_NATM, {0, 0, 1, 2, 3, 4}), -1},         // shorter, equal bytes
        {addr(16, AF_APPLETALK, {1, 2}), addr(16, AF_APPLETALK, {1, 3}), -1},               // no domain: all bytes
        {addr(4, AF_APPLETALK, {1, 2}), addr(3, AF_APPLETALK, {1, 2}), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sign(sockaddr_cmp(&c.a, &c.b)), c.want) << int(c.a.sa_family) << " vs " << int(c.b.sa_family);
    for (struct domain *d : {&cmp_dom, &win_dom})
        for (struct domain **dp = &domains; *dp != nullptr; dp = &(*dp)->dom_next)
            if (*dp == d) {
                *dp = d->dom_next;
                break;
            }
}

TEST_F(Domains, SockaddrAllocAndBoundedCopy)
{
    struct sockaddr *sa = sockaddr_alloc(AF_FX, 0, M_WAIT);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->sa_len, 2) << "raised to length and family";
    EXPECT_EQ(sa->sa_family, AF_FX);
    struct sockaddr big = addr(16, AF_FX, {1, 2, 3});
    // The limit is inclusive: a 16-byte address is refused for 8 bytes and accepted for exactly
    // 16.
    EXPECT_FALSE(sockaddr_fits(&big, 8));
    EXPECT_TRUE(sockaddr_fits(&big, 16));
    struct sockaddr dst = {};
    EXPECT_EQ(sockaddr_copy(&dst, sizeof dst, &big), &dst);
    EXPECT_EQ(std::memcmp(&dst, &big, 16), 0);
    sockaddr_free(sa);
}

TEST(DomainsDeath, SockaddrCopyOfALongerSourceIsABrokenInvariant)
{
    // The source says 16 bytes and the buffer has 8, the two numbers in the expected message.
    // EXPECT_DEATH runs the copy in a child process, so the test program itself goes on.
    struct sockaddr src = addr(16, AF_FX, {1});
    char small[8];
    EXPECT_DEATH(sockaddr_copy(reinterpret_cast<struct sockaddr *>(small), sizeof small, &src),
                 "sockaddr_copy: source too long, 8 < 16 bytes");
}

}  // namespace
