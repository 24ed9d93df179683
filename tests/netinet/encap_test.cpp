// The encapsulation table as a unit: which entry receives a tunnelled packet (radix best match,
// match functions bidding strictly higher strengths, newest first among equals), the argument
// on the packet's tag, duplicates, detach, and a random sequence of attaches and detaches
// between lookups judged against a brute-force reference. Receivers are spy protocol-switch
// entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "net_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip_encap.h"
#include "sys/socket/domain.h"
#include "sys/standin/inet6_encap.h"

using namespace nettest;

namespace {

// What a spy receiver saw: the receiver, the argument it found on the packet, its offset and
// protocol, and the control notices of the IPv6 side.
struct Seen {
    int receiver;
    void *arg;
    int off, proto;
};
std::vector<Seen> seen;
struct Notice {
    int receiver, cmd;
    bool with_param;
};
std::vector<Notice> notices;

template <int N>
void spy_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    seen.push_back({N, encap_getarg(m), off, proto});
    EXPECT_EQ(encap_getarg(m), nullptr) << "the tag is gone once read";
    m_freem(m);
}

template <int N>
int spy_input6(struct mbuf **mp, int *offp, int proto)
{
    seen.push_back({N, encap_getarg(*mp), *offp, proto});
    m_freem(*mp);
    *mp = nullptr;
    return 257;
}

template <int N>
void *spy_ctlinput(int cmd, const struct sockaddr *, void *d)
{
    notices.push_back({N, cmd, d != nullptr});
    return nullptr;
}

using input_fn = void (*)(struct mbuf *, ...);
input_fn as_input(int (*f)(struct mbuf **, int *, int))
{
    return reinterpret_cast<input_fn>(reinterpret_cast<void (*)(void)>(f));
}

// Receivers 0 to 2 take IPv4 packets, 3 has no input, 4 takes IPv6 packets.
struct protosw spy[5] = {
    {SOCK_RAW, nullptr, 0, 0, spy_input<0>, nullptr, spy_ctlinput<0>, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {SOCK_RAW, nullptr, 0, 0, spy_input<1>, nullptr, spy_ctlinput<1>, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {SOCK_RAW, nullptr, 0, 0, spy_input<2>, nullptr, spy_ctlinput<2>, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {SOCK_RAW, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, nullptr, 0, 0, as_input(spy_input6<4>), nullptr, spy_ctlinput<4>, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
};

struct sockaddr_in sin(uint32_t host_order)
{
    struct sockaddr_in s;
    sockaddr_in_init(&s, hton32(host_order), 0);
    return s;
}

// A mask socket address as tunnel owners give them: length 16, family 0, the address mask.
struct sockaddr_in mask(int prefix)
{
    struct sockaddr_in s;
    std::memset(&s, 0, sizeof s);
    s.sin_len = sizeof s;
    s.sin_addr.s_addr = hton32(prefix == 0 ? 0 : 0xffffffffu << (32 - prefix));
    return s;
}

const struct sockaddr *sa(const struct sockaddr_in &s)
{
    return reinterpret_cast<const struct sockaddr *>(&s);
}

void *arg_of(int n)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + n));
}

const struct encaptab *attach4(uint32_t local, int lp, uint32_t remote, int rp, int receiver, int proto = -1)
{
    struct sockaddr_in l = sin(local), lm = mask(lp), r = sin(remote), rm = mask(rp);
    return encap_attach(AF_INET, proto, sa(l), sa(lm), sa(r), sa(rm), &spy[receiver], arg_of(receiver));
}

// A tunnelled IPv4 packet from src to dst carrying protocol p.
void deliver4(uint32_t src, uint32_t dst, int p = 4)
{
    Ip4 h;
    h.src = src;
    h.dst = dst;
    h.p = static_cast<uint8_t>(p);
    h.payload = Bytes(28, 0x45);
    encap4_input(packet_of(h.build()), 20, p);
}

int func_strength;
int func69(struct mbuf *, int, int, void *)
{
    return 69;
}
int func64(struct mbuf *, int, int, void *)
{
    return 64;
}
int func_var(struct mbuf *, int, int, void *)
{
    return func_strength;
}
int func_off_check(struct mbuf *m, int off, int proto, void *arg)
{
    // The function sees the packet, its outer header length, the protocol and its own argument.
    return m != nullptr && off == 20 && proto == 4 && arg == arg_of(1) ? 100 : 0;
}

class Encap : public InetTest {
protected:
    void SetUp() override
    {
        InetTest::SetUp();
        encap_init();
        seen.clear();
        notices.clear();
    }
    void TearDown() override
    {
        for (const struct encaptab *ep : attached)
            encap_detach(ep);
        attached.clear();
        InetTest::TearDown();
    }
    const struct encaptab *keep(const struct encaptab *ep)
    {
        if (ep != nullptr)
            attached.push_back(ep);
        return ep;
    }
    void drop(const struct encaptab *ep)
    {
        ASSERT_EQ(encap_detach(ep), 0);
        attached.erase(std::find(attached.begin(), attached.end(), ep));
    }
    std::vector<const struct encaptab *> attached;
};

constexpr uint32_t kA = 0xc0000202, kB = 0xc0000201, kC = 0xc6336401;

TEST_F(Encap, MaskStrengthCountsNonzeroBytesBehindTheFirstTwo)
{
    struct {
        int prefix;
        int strength;
    } const cases[] = {{32, 32}, {24, 24}, {25, 32}, {1, 8}, {0, 0}};
    for (const auto &c : cases) {
        struct sockaddr_in m = mask(c.prefix);
        EXPECT_EQ(encap_mask_matchlen(sa(m)), c.strength) << "/" << c.prefix;
    }
    EXPECT_EQ(encap_mask_matchlen(nullptr), 0);
}

TEST_F(Encap, AddressEntryReceivesWithItsArgument)
{
    ASSERT_NE(keep(attach4(kA, 32, kB, 32, 0)), nullptr);
    deliver4(kB, kA, 4);
    deliver4(kB, kA, 41);  // an address entry takes any inner protocol
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].receiver, 0);
    EXPECT_EQ(seen[0].arg, arg_of(0));
    EXPECT_EQ(seen[0].off, 20);
    EXPECT_EQ(seen[0].proto, 4);
    EXPECT_EQ(seen[1].proto, 41);
    // The pair is directional: local is the packet's destination, remote its source.
    deliver4(kA, kB, 4);
    deliver4(kC, kA, 4);
    EXPECT_EQ(seen.size(), 2u) << "no entry claims the reverse pair or another remote";
}

TEST_F(Encap, StrengthDecidesBetweenAddressEntriesAndFunctions)
{
    struct {
        const char *what;
        encap_match_fn func;
        int strength;
        int winner;
    } const cases[] = {
        {"a function above the /32-/32 entry's 64 wins", func_var, 69, 1},
        {"a function equal to it loses", func_var, 64, 0},
        {"a function below it loses", func_var, 10, 0},
        {"a function that does not match loses", func_var, 0, 0},
        {"a negative strength is no match", func_var, -5, 0},
    };
    ASSERT_NE(keep(attach4(kA, 32, kB, 32, 0)), nullptr);
    for (const auto &c : cases) {
        func_strength = c.strength;
        const struct encaptab *f = encap_attach_func(AF_INET, 4, c.func, &spy[1], arg_of(1));
        ASSERT_NE(f, nullptr);
        seen.clear();
        deliver4(kB, kA, 4);
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].receiver, c.winner) << c.what;
        EXPECT_EQ(seen[0].arg, arg_of(c.winner)) << c.what;
        EXPECT_EQ(encap_detach(f), 0);
    }
}

TEST_F(Encap, FunctionsOfEqualStrengthGoToTheNewest)
{
    ASSERT_NE(keep(encap_attach_func(AF_INET, -1, func64, &spy[0], arg_of(0))), nullptr);
    ASSERT_NE(keep(encap_attach_func(AF_INET, -1, func64, &spy[1], arg_of(1))), nullptr);
    deliver4(kC, kA);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].receiver, 1);
    // A stronger older function still wins.
    ASSERT_NE(keep(encap_attach_func(AF_INET, -1, func69, &spy[0], arg_of(0))), nullptr);
    deliver4(kC, kA);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].receiver, 0);
}

TEST_F(Encap, FunctionsAreAskedOnlyForTheirFamilyAndProtocol)
{
    ASSERT_NE(keep(encap_attach_func(AF_INET, 41, func69, &spy[0], arg_of(0))), nullptr);
    ASSERT_NE(keep(encap_attach_func(AF_INET6, -1, func69, &spy[1], arg_of(1))), nullptr);
    ASSERT_NE(keep(encap_attach_func(AF_INET, 4, func_off_check, &spy[1], arg_of(1))), nullptr);
    deliver4(kC, kA, 4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].receiver, 1) << "only the IPv4 function for protocol 4 bid";
    deliver4(kC, kA, 41);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].receiver, 0);
}

TEST_F(Encap, MoreSpecificAddressEntryWins)
{
    ASSERT_NE(keep(attach4(kA, 32, 0xc0000200, 24, 0)), nullptr);
    ASSERT_NE(keep(attach4(kA, 32, kB, 32, 1)), nullptr);
    ASSERT_NE(keep(attach4(0, 0, 0, 0, 2)), nullptr);
    struct {
        uint32_t src;
        int receiver;
    } const cases[] = {{kB, 1}, {0xc0000207, 0}, {kC, 2}};
    for (const auto &c : cases) {
        seen.clear();
        deliver4(c.src, kA);
        ASSERT_EQ(seen.size(), 1u) << std::hex << c.src;
        EXPECT_EQ(seen[0].receiver, c.receiver) << std::hex << c.src;
    }
}

TEST_F(Encap, ReceiverWithoutInputSwallowsThePacket)
{
    ASSERT_NE(keep(attach4(kA, 32, kB, 32, 3)), nullptr);
    deliver4(kB, kA);  // freed: the fixture checks no mbuf is left
    EXPECT_TRUE(seen.empty());
}

TEST_F(Encap, RefusesBadAndDuplicateEntries)
{
    struct sockaddr_in a = sin(kA), b = sin(kB), m32 = mask(32);
    struct sockaddr_in short_b = b;
    short_b.sin_len = 8;
    struct sockaddr_in other_family = b;
    other_family.sin_family = AF_INET6;
    struct {
        const char *what;
        int af;
        const struct sockaddr *src, *dst;
    } const bad[] = {
        {"no local address", AF_INET, nullptr, sa(b)},
        {"no remote address", AF_INET, sa(a), nullptr},
        {"unequal lengths", AF_INET, sa(a), sa(short_b)},
        {"a family unlike the entry's", AF_INET, sa(a), sa(other_family)},
        {"a family the table has no tree for", 7, sa(a), sa(b)},
        {"IPv4 addresses for an IPv6 entry", AF_INET6, sa(a), sa(b)},
    };
    for (const auto &c : bad)
        EXPECT_EQ(encap_attach(c.af, -1, c.src, sa(m32), c.dst, sa(m32), &spy[0], nullptr), nullptr) << c.what;
    EXPECT_EQ(encap_attach_func(AF_INET, -1, nullptr, &spy[0], nullptr), nullptr);
    EXPECT_EQ(encap_attach_func(7, -1, func64, &spy[0], nullptr), nullptr);

    const struct encaptab *first = keep(attach4(kA, 32, kB, 32, 0, 4));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(attach4(kA, 32, kB, 32, 1, 4), nullptr) << "same pair, masks and protocol";
    // Another protocol passes the duplicate check but not the tree: the key and mask are there.
    EXPECT_EQ(attach4(kA, 32, kB, 32, 1, 41), nullptr);
    EXPECT_NE(keep(attach4(kA, 32, kB, 31, 1, 4)), nullptr) << "another mask is another entry";
    deliver4(kB, kA);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].receiver, 0) << "the refused entries left nothing behind";
}

TEST_F(Encap, DetachAndInitTwice)
{
    const struct encaptab *ep = attach4(kA, 32, kB, 32, 0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(encap_detach(ep), 0);
    EXPECT_EQ(encap_detach(ep), ENOENT);
    EXPECT_EQ(encap_detach(nullptr), ENOENT);
    const struct encaptab *f = encap_attach_func(AF_INET, -1, func64, &spy[0], nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(encap_detach(f), 0);
    EXPECT_EQ(encap_detach(f), ENOENT);
    // A second init keeps the table and its trees.
    ASSERT_NE(keep(attach4(kA, 32, kB, 32, 0)), nullptr);
    struct radix_head *before = encap_head_of(AF_INET);
    encap_init();
    EXPECT_EQ(encap_head_of(AF_INET), before);
    deliver4(kB, kA);
    EXPECT_EQ(seen.size(), 1u);
    // Attach again after detach: the same key is accepted once it is out of the tree.
    ep = attach4(kA, 32, kC, 32, 1);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(encap_detach(ep), 0);
    EXPECT_NE(keep(attach4(kA, 32, kC, 32, 1)), nullptr);
}

// Attaches and detaches in random order between lookups: every lookup must find the entry a
// brute-force best match names (entries share the local /32; remote prefixes order them), and
// the tree must stay consistent.
TEST_F(Encap, RandomAttachDetachAgainstReference)
{
    std::mt19937_64 rng(2784);
    struct Entry {
        uint32_t remote;
        int prefix;
        const struct encaptab *ep;
    };
    std::vector<Entry> live;
    auto reference = [&](uint32_t src) -> const struct encaptab *
    {
        const Entry *best = nullptr;
        for (const Entry &e : live) {
            uint32_t m = e.prefix == 0 ? 0 : 0xffffffffu << (32 - e.prefix);
            if ((src & m) == (e.remote & m) && (best == nullptr || e.prefix > best->prefix))
                best = &e;
        }
        return best != nullptr ? best->ep : nullptr;
    };
    for (int step = 0; step < 3000; step++) {
        if (live.size() < 40 && (live.empty() || rng() % 3 != 0)) {
            int prefix = static_cast<int>(rng() % 33);
            uint32_t m = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
            uint32_t remote = (0xc6330000u | static_cast<uint32_t>(rng() % 0x10000)) & m;
            bool dup = std::any_of(live.begin(), live.end(),
                                   [&](const Entry &e) { return e.prefix == prefix && e.remote == remote; });
            const struct encaptab *ep = attach4(kA, 32, remote, prefix, step % 2);
            ASSERT_EQ(ep == nullptr, dup) << "step " << step;
            if (ep != nullptr)
                live.push_back({remote, prefix, ep});
        } else {
            size_t i = rng() % live.size();
            ASSERT_EQ(encap_detach(live[i].ep), 0);
            live.erase(live.begin() + static_cast<long>(i));
        }
        ASSERT_EQ(rn_check_tree(encap_head_of(AF_INET)), nullptr) << "step " << step;
        uint32_t src = 0xc6330000u | static_cast<uint32_t>(rng() % 0x10000);
        Ip4 h;
        h.src = src;
        h.dst = kA;
        h.p = 4;
        struct mbuf *m = packet_of(h.build());
        const struct encaptab *want = reference(src);
        EXPECT_EQ(encap4_lookup(m, 20, 4), want) << "step " << step << " from " << std::hex << src;
        m_freem(m);
    }
    for (const Entry &e : live)
        ASSERT_EQ(encap_detach(e.ep), 0);
    EXPECT_EQ(rn_check_tree(encap_head_of(AF_INET)), nullptr);
    Ip4 h;
    h.dst = kA;
    h.p = 4;
    struct mbuf *m = packet_of(h.build());
    EXPECT_EQ(encap4_lookup(m, 20, 4), nullptr) << "the emptied tree matches nothing but its roots";
    m_freem(m);
}

// IPv6 entries: 60-byte keys, inbound lookups by (destination, source), input through the
// IPv6 form of the receiver, and control notices by protocol.
struct Sin6 {
    uint8_t b[28] = {};
    Sin6(uint8_t last, bool is_mask = false)
    {
        b[0] = 28;
        b[1] = is_mask ? 0 : AF_INET6;
        if (is_mask) {
            std::memset(b + 8, 0xff, 16);
        } else {
            const uint8_t pfx[] = {0x20, 0x01, 0x0d, 0xb8};
            std::memcpy(b + 8, pfx, 4);
            b[23] = last;
        }
    }
    const struct sockaddr *sa() const { return reinterpret_cast<const struct sockaddr *>(b); }
};

Bytes ipv6_packet(uint8_t src_last, uint8_t dst_last, uint8_t nxt)
{
    Bytes p(40 + 20, 0);
    p[0] = 0x60;
    p[5] = 20;
    p[6] = nxt;
    p[7] = 64;
    const uint8_t pfx[] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(&p[8], pfx, 4);
    p[23] = src_last;
    std::memcpy(&p[24], pfx, 4);
    p[39] = dst_last;
    return p;
}

TEST_F(Encap, Ipv6EntriesLookupInputAndNotices)
{
    Sin6 local(2), remote(1), m(0, true);
    const struct encaptab *ep =
        keep(encap_attach(AF_INET6, 4, local.sa(), m.sa(), remote.sa(), m.sa(), &spy[4], arg_of(4)));
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(encap_mask_matchlen(ep->srcmask) + encap_mask_matchlen(ep->dstmask), 256);
    EXPECT_EQ(encap_attach(AF_INET6, 4, local.sa(), m.sa(), remote.sa(), m.sa(), &spy[4], nullptr), nullptr);

    struct mbuf *pkt = packet_of(ipv6_packet(1, 2, 4));
    EXPECT_EQ(encap6_lookup(pkt, 40, 4, ENCAP_INBOUND), ep);
    EXPECT_EQ(encap6_lookup(pkt, 40, 4, ENCAP_OUTBOUND), nullptr);
    int off = 40;
    EXPECT_EQ(encap6_input(&pkt, &off, 4), 257);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].receiver, 4);
    EXPECT_EQ(seen[0].arg, arg_of(4));
    EXPECT_EQ(seen[0].off, 40);
    // Nothing claims the reverse pair: raw IPv6 input takes (and frees) it.
    struct mbuf *other = packet_of(ipv6_packet(2, 1, 4));
    EXPECT_EQ(encap6_input(&other, &off, 4), 257);
    EXPECT_EQ(seen.size(), 1u);
    // An IPv4 entry never answers an IPv6 packet, nor the reverse.
    ASSERT_NE(keep(encap_attach_func(AF_INET, -1, func69, &spy[0], nullptr)), nullptr);
    struct mbuf *again = packet_of(ipv6_packet(1, 2, 41));
    EXPECT_EQ(encap6_lookup(again, 40, 41, ENCAP_INBOUND), ep);
    m_freem(again);

    // Notices go to the entries of the offending packet's next header and of any protocol;
    // host-dead drops the parameter; commands past the table are ignored.
    ASSERT_NE(keep(encap_attach_func(AF_INET6, 41, func64, &spy[1], nullptr)), nullptr);
    ASSERT_NE(keep(encap_attach_func(AF_INET6, -1, func_var, &spy[0], nullptr)), nullptr);
    func_strength = 0;
    struct mbuf *icmp = packet_of(ipv6_packet(2, 1, 58));
    struct ip6ctlparam p = {};
    p.ip6c_m = icmp;
    p.ip6c_off = 40;
    p.ip6c_nxt = 4;
    struct {
        int cmd;
        bool param;
        std::vector<int> receivers;
        bool with_param;
    } const cases[] = {
        {5, true, {0, 4}, true},  // message too big, next header 4: protocol 4 and any
        {6, true, {0}, false},    // host dead: the parameter is dropped, the protocol unknown
        {7, false, {0}, false},   // no parameter: only the entries of any protocol
        {1, true, {}, false},     // a command that maps to no error
        {21, true, {}, false},    // past the table
    };
    for (const auto &c : cases) {
        notices.clear();
        encap6_ctlinput(c.cmd, local.sa(), c.param ? &p : nullptr);
        std::vector<int> got;
        for (const Notice &n : notices) {
            got.push_back(n.receiver);
            EXPECT_EQ(n.with_param, c.with_param) << "command " << c.cmd;
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.receivers) << "command " << c.cmd;
    }
    struct sockaddr_in v4 = sin(kA);
    notices.clear();
    encap6_ctlinput(5, sa(v4), &p);
    EXPECT_TRUE(notices.empty()) << "an IPv4 address is no IPv6 notice";
    m_freem(icmp);
}

}  // namespace
