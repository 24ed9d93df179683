// ICMPv6 node information in a running stack with the fake interface: queries for the
// supported types, the name and the addresses, answered or refused as the node-information
// switch and the subject decide, the who-are-you query, the groups a query may go to, the
// address list bounded to one cluster; and the DNS form of names and their matching on byte
// fixtures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/kern/hostname.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ni6_wire.h"
#include "sys/netinet6/scope6_var.h"

extern "C" {
// Drives the stack from outside: frames built by hand go in through a fake interface, and the
// frames that come out are compared byte for byte. The host name, the node-information switch, the
// addresses and the groups are kernel state, so the tests touch them only inside in_stack blocks,
// while injecting and waiting happen outside. A test sets the name and switch with set_node, sends
// through replies_to and compares what follows the reply's header. The last tests skip the
// interface and call the header accessors and the two name functions below directly.
struct mbuf *ni6_nametodns(const char *name, int namelen, int old);
// Nonzero means a match. A name ending in two zero bytes is a truncated one and matches any longer
// name that begins with the same labels, whichever side it stands on. Letters are compared as they
// are.
int ni6_dnsmatch(const uint8_t *a, int alen, const uint8_t *b, int blen);
}

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

// Opaque to the stack: a reply has to bring these eight bytes back unchanged.
const Bytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8};
// A name with fewer than two dots is not taken as fully qualified, so its DNS form ends in two
// zero bytes instead of one.
const Bytes kNodeDns = {4, 'n', 'o', 'd', 'e', 0, 0};

// Each label becomes a length byte and its text. Pass zeros = 1 for a complete name and 2 for a
// truncated one: dns({"node"}, 2) gives 4 n o d e 0 0. The case of the letters is kept.
Bytes dns(std::initializer_list<std::string> labels, int zeros = 1)
{
    Bytes out;
    for (const std::string &l : labels) {
        out.push_back(static_cast<uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.insert(out.end(), static_cast<size_t>(zeros), 0);
    return out;
}

Bytes addr_bytes(const Ip6 &a)
{
    return Bytes(a.begin(), a.end());
}

// The 32-bit word behind the checksum holds the query type in its upper half and the flags in its
// lower: type 3 with flags 0x28 gives 0x00030028. The nonce completes the 16-byte header and the
// subject follows. The subject type travels in the ICMPv6 code field.
Bytes ni_query(const Ip6 &dst, uint16_t qtype, uint8_t subject_type, uint16_t flags, const Bytes &subject)
{
    return ip6({kPeerAddr, dst},
               icmp6(kPeerAddr, dst, 139, subject_type, (uint32_t{qtype} << 16) | flags, cat({kNonce, subject})));
}

// The group a name's queries may go to: ff02::2: and the first four bytes of the MD5 digest of
// its first label (length byte first, lower case).
Ip6 ni_group(const std::string &label)
{
    // The length byte is part of the hashed input, so "node" is digested as five bytes. The label
    // is not lowered here; callers must pass it in lower case.
    Bytes in = {static_cast<uint8_t>(label.size())};
    in.insert(in.end(), label.begin(), label.end());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), md, &mdlen, EVP_md5(), nullptr), 1);
    Ip6 g = a6("ff02::2:0:0");
    std::memcpy(g.data() + 12, md, 4);
    return g;
}

// A multicast destination needs the matching multicast MAC, as the frame would have on a real
// link; other destinations go to our own MAC.
Bytes frame_to(const Ip6 &dst, const Bytes &pkt)
{
    return frame(dst[0] == 0xff ? group_mac(dst) : kOurMac, kPeerMac, pkt);
}

// Writes the variables directly, so no group membership follows from it. A test that depends on
// the name's group must call this before bring_up adds the addresses.
void set_node(const char *name, int nodeinfo)
{
    in_stack([=] {
        std::strcpy(hostname, name);
        hostnamelen = static_cast<int>(std::strlen(name));
        icmp6_nodeinfo = nodeinfo;
    });
}

// The replies (IPv6 header and message) that one query brought.
std::vector<Bytes> replies_to(korvan_test::fake_if *f, const Ip6 &dst, const Bytes &query, bool expect)
{
    inject(f, frame_to(dst, query));
    // When a reply is due, the wait ends with the first frame. When silence is due there is
    // nothing to wait for, so the output is left to settle before it is judged empty.
    std::vector<Bytes> frames = expect ? wait_sent_others(f, 1) : settle_sent(f, 300);
    std::vector<Bytes> out = icmp6_of_type(frames, 140);
    // Offsets count from the Ethernet header: 14 + 6 = 20 is the IPv6 next header, 14 + 40 = 54
    // the ICMPv6 type.
    for (const Bytes &fr : frames)
        if (fr.size() > 54 && fr[20] == 58 && fr[54] == 140) {
            EXPECT_TRUE(pk::check(fr, pk::ether() / pk::ipv6().dst(kPeerAddr) / pk::icmp6().type(140).code(0)));
        }
    // Empties the list of sent frames, so that the next query's replies are not mixed with these.
    f->take_sent();
    return out;
}

// The reply's data behind its 16-byte header.
Bytes data_of(const Bytes &reply)
{
    // 56 is the 40-byte IPv6 header plus the 16-byte header of the reply. The reply must be at
    // least that long.
    return Bytes(reply.begin() + 56, reply.end());
}

TEST(NodeInfo, QueriesAnsweredAsTheSwitchAllows)
{
    run([] {
        set_node("node", 1);  // (before the addresses, which join the name's group)
        korvan_test::fake_if *f = bring_up();
        // A name reply puts a zero time to live before the name; an address reply puts four bytes
        // before each address, here 0x7fffffff.
        const Bytes ttl0 = {0, 0, 0, 0};
        const Bytes inf = {0x7f, 0xff, 0xff, 0xff};
        struct Row {
            const char *name;
            int nodeinfo;
            Ip6 dst;
            uint16_t qtype;
            uint8_t subject_type;
            uint16_t flags;
            Bytes subject;
            bool answered;
            Bytes data;  // behind the reply's header
            uint16_t reply_flags;
        };
        // Bit 1 of the switch allows the name and bit 2 the addresses; the no-op and the supported
        // types are answered under 1 as well. The type bitmap 0x0f stands for types 0 to 3, which
        // is why type 4 stays silent even with both bits set. Flags 0x28 join link-local (0x08)
        // and global (0x20); with neither, the reply is sent but holds no address. A query with no
        // subject gets the old name form, a length byte and the text without closing zeros.
        const Row rows[] = {
            {"supported types", 1, kOurAddr, 1, 0, 0, addr_bytes(kOurAddr), true, {0, 0, 0, 0x0f}, 0},
            {"no-op without a subject", 1, kOurAddr, 0, 1, 0, {}, true, {}, 0},
            {"name by our address", 1, kOurAddr, 2, 0, 0, addr_bytes(kOurAddr), true, cat({ttl0, kNodeDns}), 0},
            {"name by another address", 1, kOurAddr, 2, 0, 0, addr_bytes(kPeerAddr), false, {}, 0},
            {"name by a short subject", 1, kOurAddr, 2, 0, 0, {1, 2, 3}, false, {}, 0},
            {"name by our name", 1, kOurAddr, 2, 1, 0, kNodeDns, true, cat({ttl0, kNodeDns}), 0},
            {"name by a longer name of ours", 1, kOurAddr, 2, 1, 0, dns({"node", "example", "net"}), true,
             cat({ttl0, kNodeDns}), 0},
            {"name by upper case", 1, kOurAddr, 2, 1, 0, dns({"NODE"}, 2), false, {}, 0},
            {"name by another name", 1, kOurAddr, 2, 1, 0, dns({"other"}, 2), false, {}, 0},
            {"name by an IPv4 subject", 1, kOurAddr, 2, 2, 0, {192, 0, 2, 1}, false, {}, 0},
            {"old name query", 1, kOurAddr, 2, 0, 0, {}, true, cat({ttl0, {4, 'n', 'o', 'd', 'e'}}), 0},
            {"name switched off", 2, kOurAddr, 2, 0, 0, addr_bytes(kOurAddr), false, {}, 0},
            {"addresses switched off", 1, kOurAddr, 3, 0, 0x28, addr_bytes(kOurAddr), false, {}, 0},
            {"addresses", 2, kOurAddr, 3, 0, 0x28, addr_bytes(kOurAddr), true,
             cat({inf, addr_bytes(kOurLL), inf, addr_bytes(kOurAddr)}), 0x28},
            {"link-local addresses", 2, kOurAddr, 3, 0, 0x08, addr_bytes(kOurAddr), true,
             cat({inf, addr_bytes(kOurLL)}), 0x08},
            {"no scope asked", 2, kOurAddr, 3, 0, 0, addr_bytes(kOurAddr), true, {}, 0},
            {"IPv4 addresses", 3, kOurAddr, 4, 0, 0, addr_bytes(kOurAddr), false, {}, 0},
            {"unknown type answered with the name",
             1,
             kOurAddr,
             9,
             0,
             0,
             {},
             true,
             cat({ttl0, {4, 'n', 'o', 'd', 'e'}}),
             0},
            {"unknown type with the name switched off", 2, kOurAddr, 9, 0, 0, {}, false, {}, 0},
            {"to all nodes", 1, a6("ff02::1"), 2, 1, 0, kNodeDns, true, cat({ttl0, kNodeDns}), 0},
            {"to the name's group", 1, ni_group("node"), 2, 1, 0, kNodeDns, true, cat({ttl0, kNodeDns}), 0},
            {"to a site-wide group", 1, a6("ff05::1:3"), 2, 1, 0, kNodeDns, false, {}, 0},
            {"everything off", 0, kOurAddr, 1, 0, 0, addr_bytes(kOurAddr), false, {}, 0},
        };
        // Without this membership the IPv6 input would drop the query to ff05::1:3 by itself, and
        // the silent row would say nothing about the node-information code's own check of the
        // group.
        in_stack([f] {
            struct in6_addr g;
            std::memcpy(g.s6_addr, a6("ff05::1:3").data(), 16);
            int error = 0;
            ASSERT_NE(in6_joingroup(f->ifp(), &g, &error, 0), nullptr) << error;
        });
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            set_node("node", r.nodeinfo);
            std::vector<Bytes> got =
                replies_to(f, r.dst, ni_query(r.dst, r.qtype, r.subject_type, r.flags, r.subject), r.answered);
            if (!r.answered) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u);
            const Bytes &rep = got[0];
            ASSERT_GE(rep.size(), 56u);
            EXPECT_EQ(get_be16(rep.data(), 40 + NI6H_QTYPE), r.qtype == 9 ? 9 : r.qtype) << "query type kept";
            EXPECT_EQ(get_be16(rep.data(), 40 + NI6H_FLAGS), r.reply_flags);
            EXPECT_EQ(Bytes(rep.begin() + 48, rep.begin() + 56), kNonce);
            EXPECT_EQ(data_of(rep), r.data);
            // Bytes 8 to 23 are the IPv6 source. A group cannot be a source address, so this holds
            // only for the queries sent to a unicast address.
            if (r.dst[0] != 0xff) {
                EXPECT_EQ(Bytes(rep.begin() + 8, rep.begin() + 24), addr_bytes(r.dst)) << "from the address asked";
            }
        }
    });
}

// The name's group is joined with every address of the interface and left with the last.
TEST(NodeInfo, NameGroupJoinedAndLeftWithTheAddresses)
{
    run([] {
        set_node("node", 1);
        korvan_test::fake_if *f = bring_up();
        in_stack([f] {
            struct in6_addr g, ll, global;
            std::memcpy(g.s6_addr, ni_group("node").data(), 16);
            // Link-local addresses and groups are stored with their interface's zone embedded, so
            // a lookup finds them only after the same conversion. A global address passes through
            // it unchanged.
            ASSERT_EQ(in6_setscope(&g, f->ifp(), nullptr), 0);
            std::memcpy(ll.s6_addr, kOurLL.data(), 16);
            ASSERT_EQ(in6_setscope(&ll, f->ifp(), nullptr), 0);
            std::memcpy(global.s6_addr, kOurAddr.data(), 16);
            struct in6_multi *m = in6_lookup_multi(&g, f->ifp());
            ASSERT_NE(m, nullptr);
            // Each address holds its own reference, so the group outlives the removal of the first
            // address and goes with the second.
            EXPECT_EQ(m->in6m_refcount, 2) << "the link-local address and 2001:db8::1";
            for (const struct in6_addr *a : {&global, &ll}) {
                struct in6_ifaddr *ia = in6ifa_ifpwithaddr(f->ifp(), a);
                ASSERT_NE(ia, nullptr);
                in6_purgeaddr(&ia->ia_ifa);
            }
            EXPECT_EQ(in6_lookup_multi(&g, f->ifp()), nullptr);
        });
    });
}

// A new host name (read again from the platform) moves every address to the new name's group.
TEST(NodeInfo, NameGroupFollowsTheHostName)
{
    run([] {
        set_node("zz-ni-test", 1);
        korvan_test::fake_if *f = bring_up();
        in_stack([f] {
            // The reread replaces the name in place, so the expected label must be taken from
            // hostname after it, not before.
            hostname_reread();
            std::string label(hostname, static_cast<size_t>(hostnamelen));
            // The group depends only on the first label in lower case: "Host.example.net" would
            // give the group of "host".
            label = label.substr(0, label.find('.'));
            for (char &c : label)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_FALSE(label.empty());
            // If the machine really bore the starting name, the two groups would be one and the
            // checks below would prove nothing.
            ASSERT_NE(label, "zz-ni-test");
            struct in6_addr old_group, new_group;
            std::memcpy(old_group.s6_addr, ni_group("zz-ni-test").data(), 16);
            std::memcpy(new_group.s6_addr, ni_group(label).data(), 16);
            ASSERT_EQ(in6_setscope(&old_group, f->ifp(), nullptr), 0);
            ASSERT_EQ(in6_setscope(&new_group, f->ifp(), nullptr), 0);
            EXPECT_EQ(in6_lookup_multi(&old_group, f->ifp()), nullptr) << "the old name's group left";
            struct in6_multi *m = in6_lookup_multi(&new_group, f->ifp());
            ASSERT_NE(m, nullptr) << "the new name's group joined";
            EXPECT_EQ(m->in6m_refcount, 2) << "by both addresses";
            // The same name again changes nothing.
            hostname_reread();
            // A second join without a leave would show here as a count of 3 or 4.
            EXPECT_EQ(in6_lookup_multi(&new_group, f->ifp())->in6m_refcount, 2);
        });
    });
}

// The old query of twelve bytes: answered with the name only when the switch has bits 1 and 4.
TEST(NodeInfo, WhoAreYou)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        // Eight bytes of ICMPv6 header and four of body make the twelve bytes by which this old
        // form is recognised.
        auto query = [](uint8_t code) {
            return ip6({kPeerAddr, kOurAddr}, icmp6(kPeerAddr, kOurAddr, 139, code, 0x00010203, {9, 9, 9, 9}));
        };
        set_node("node", 1);
        EXPECT_TRUE(replies_to(f, kOurAddr, query(0), false).empty()) << "not by default";
        set_node("node", 5);
        std::vector<Bytes> got = replies_to(f, kOurAddr, query(0), true);
        ASSERT_EQ(got.size(), 1u);
        // Byte 44 is the word behind the checksum. It comes back as sent, then four zero bytes
        // stand where the query had its nines, then the name without a length byte.
        EXPECT_EQ(Bytes(got[0].begin() + 44, got[0].end()), Bytes({0, 1, 2, 3, 0, 0, 0, 0, 'n', 'o', 'd', 'e'}));
        // The counters run on from earlier traffic, so only the difference across the query
        // counts.
        uint64_t badcode = icmp6stat_of(ICMP6_STAT_BADCODE);
        EXPECT_TRUE(replies_to(f, kOurAddr, query(1), false).empty());
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADCODE) - badcode, 1u);
        // A longer host name is cut to what one header buffer holds behind the headers.
        set_node(std::string(200, 'a').c_str(), 5);
        got = replies_to(f, kOurAddr, query(0), true);
        ASSERT_EQ(got.size(), 1u);
        // 52 is 40 bytes of IPv6 header, 8 of ICMPv6 header and the 4 zero bytes; 148 letters of
        // the name's 200 remain.
        EXPECT_EQ(got[0].size(), 52u + 148u);
        // Between 12 and 16 bytes: a bad length.
        uint64_t badlen = icmp6stat_of(ICMP6_STAT_BADLEN);
        // 8 + 6 = 14 bytes: too long for the old query and too short for the 16-byte header.
        replies_to(f, kOurAddr, ip6({kPeerAddr, kOurAddr}, icmp6(kPeerAddr, kOurAddr, 139, 0, 0, {1, 2, 3, 4, 5, 6})),
                   false);
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADLEN) - badlen, 1u);
    });
}

// Many addresses: the reply stops at one cluster and says it was cut; the deprecated ones come
// after the preferred ones.
TEST(NodeInfo, AddressListBoundedToOneCluster)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        set_node("node", 2);
        in_stack([f] {
            // The last byte runs from 1 to 120. The deprecated address, 2001:db8:5::1, is added
            // first, so that finding it last in a reply shows ordering by preference and not by
            // age.
            for (int i = 0; i < 120; i++) {
                Ip6 a = a6("2001:db8:5::");
                a[14] = static_cast<uint8_t>(i >> 8);
                a[15] = static_cast<uint8_t>(i + 1);
                ASSERT_EQ(add_address(f->ifp(), a, 64, i == 0 ? IN6_IFF_DEPRECATED : 0), 0) << i;
            }
        });
        // A cluster's reply leaves in fragments of the minimum MTU: joined here again.
        inject(f, frame_to(kOurAddr, ni_query(kOurAddr, 3, 0, 0x20, addr_bytes(kOurAddr))));
        Bytes msg;
        for (const Bytes &p : packets_of(wait_sent_others(f, 2))) {
            // Keeps only fragments (next header 44) that carry ICMPv6 (58). The data starts at 48,
            // behind the 40-byte IPv6 and the 8-byte fragment header.
            if (p.size() < 48 || p[6] != 44 || p[40] != 58)
                continue;
            // The upper 13 bits of the field count units of eight bytes, so clearing the lower
            // three bits leaves the offset in bytes.
            size_t at = get_be16(p.data(), 42) & 0xfff8;
            // Growing the buffer to the furthest end seen lets the fragments arrive in any order.
            if (msg.size() < at + p.size() - 48)
                msg.resize(at + p.size() - 48);
            std::copy(p.begin() + 48, p.end(), msg.begin() + static_cast<long>(at));
        }
        f->take_sent();
        int cluster = in_stack_value([] { return mclbytes; });
        // An entry takes 20 bytes, 4 of lifetime and 16 of address, and the headers take 56 of the
        // cluster. With 2048 bytes that is 1992 / 20 = 99 whole entries, fewer than the 121 global
        // addresses present.
        size_t entries = static_cast<size_t>((cluster - 56) / 20);
        ASSERT_EQ(msg.size(), 16 + entries * 20);
        EXPECT_EQ(msg[0], 140);
        EXPECT_EQ(get_be16(msg.data(), NI6H_FLAGS), 0x21) << "truncated";
        std::vector<Bytes> got;
        // With room for all: the deprecated one last.
        in_stack([f] {
            // Takes away ::b to ::78 and leaves ::1 to ::a, the deprecated one among them, so the
            // list now fits and the truncation flag must be gone.
            for (int i = 10; i < 120; i++) {
                Ip6 a = a6("2001:db8:5::");
                a[15] = static_cast<uint8_t>(i + 1);
                struct in6_addr x;
                std::memcpy(x.s6_addr, a.data(), 16);
                if (struct in6_ifaddr *ia = in6ifa_ifpwithaddr(f->ifp(), &x))
                    in6_purgeaddr(&ia->ia_ifa);
            }
        });
        got = replies_to(f, kOurAddr, ni_query(kOurAddr, 3, 0, 0x20, addr_bytes(kOurAddr)), true);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 56u + 11 * 20) << "2001:db8::1 and ten of 2001:db8:5::";
        EXPECT_EQ(get_be16(got[0].data(), 40 + NI6H_FLAGS), 0x20);
        EXPECT_EQ(Bytes(got[0].end() - 16, got[0].end()), addr_bytes(a6("2001:db8:5::1")));
    });
}

// The header on a fixture: an address query (flags link-local and global) with its nonce.
TEST(NodeInfo, WireHeader)
{
    // In order: type 139, code 0, a checksum, query type 3, flags 0x28 and the nonce.
    Bytes q = pk::from_hex("8b 00 12 34 00 03 00 28 01 02 03 04 05 06 07 08");
    ASSERT_EQ(q.size(), size_t{NI6_HDR_LEN});
    EXPECT_EQ(ni6h_code(q.data()), NI6_SUBJ_IPV6);
    EXPECT_EQ(ni6h_qtype(q.data()), NI6_QTYPE_NODEADDR);
    EXPECT_EQ(ni6h_flags(q.data()), NI6_NODEADDR_FLAG_LINKLOCAL | NI6_NODEADDR_FLAG_GLOBAL);
    // Turns the query into its reply in place: type 140, the given code and a cleared checksum,
    // with query type, flags and nonce kept. The truncation bit is then added to the kept flags:
    // 0x28 | 0x01 = 0x29.
    ni6h_make_reply(q.data(), 0);
    ni6h_set_flags(q.data(), ni6h_flags(q.data()) | NI6_NODEADDR_FLAG_TRUNCATE);
    EXPECT_EQ(q, pk::from_hex("8c 00 00 00 00 03 00 29 01 02 03 04 05 06 07 08"));
}

TEST(NodeInfo, NameEncoding)
{
    run([] {
        struct Row {
            const char *name;
            int old;
            bool made;
            Bytes dns;
        };
        // With old = 0 the name is lowered and split into labels; a leading digit, a trailing
        // hyphen, an underscore or an empty label inside gives no mbuf at all. An empty name is no
        // failure: it gives an mbuf without data. A closing dot adds no label, but it counts as a
        // dot. With old = 1 the text keeps its case behind one length byte.
        const Row rows[] = {
            {"node", 0, true, kNodeDns},
            {"Node.Example", 0, true, dns({"node", "example"}, 2)},
            {"a.example.net", 0, true, dns({"a", "example", "net"})},
            {"a.example.net.", 0, true, dns({"a", "example", "net"})},
            {"x-1.y", 0, true, dns({"x-1", "y"}, 2)},
            {"", 0, true, {}},
            {"1abc", 0, false, {}},
            {"abc-", 0, false, {}},
            {"a_b", 0, false, {}},
            {"a..b", 0, false, {}},
            {"Node", 1, true, {4, 'N', 'o', 'd', 'e'}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            Bytes got;
            bool made = in_stack_value([&] {
                struct mbuf *m = ni6_nametodns(r.name, static_cast<int>(std::strlen(r.name)), r.old);
                if (m == nullptr)
                    return false;
                // The bytes are copied out before the mbuf is freed, since the comparison happens
                // after it is gone. Only the first mbuf is read.
                got.assign(mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
                m_freem(m);
                return true;
            });
            EXPECT_EQ(made, r.made);
            EXPECT_EQ(got, r.dns);
        }
        // A DNS label holds at most 63 bytes, so 64 is the first length refused.
        std::string long_label(64, 'a');
        EXPECT_FALSE(in_stack_value([&] { return ni6_nametodns(long_label.c_str(), 64, 0) != nullptr; }));
    });
}

TEST(NodeInfo, NameMatching)
{
    struct Row {
        const char *name;
        Bytes a, b;
        bool match;
    };
    // Malformed input has to end as no match, without reading past the given length: 0x40 claims
    // 64 bytes, 0xc0 begins a compression pointer, and 9 claims more bytes than follow. "nod"
    // against "node" shows that truncation works on whole labels, not on letters.
    const Row rows[] = {
        {"equal", dns({"node", "example"}), dns({"node", "example"}), true},
        {"truncated matches longer", dns({"node"}, 2), dns({"node", "example", "net"}), true},
        {"longer matches truncated", dns({"node", "example", "net"}), dns({"node", "example"}, 2), true},
        {"different label", dns({"node", "example"}), dns({"node", "other"}), false},
        {"case differs", dns({"node"}), dns({"NODE"}), false},
        {"prefix of a label", dns({"nod"}, 2), dns({"node"}, 2), false},
        {"unterminated", Bytes({4, 'n', 'o', 'd', 'e'}), dns({"node"}), false},
        {"label too long", Bytes({0x40, 'a', 0, 0}), Bytes({0x40, 'b', 0, 0}), false},
        {"compression pointer", Bytes({0xc0, 0x0c, 0}), dns({"node"}), false},
        {"label past the end", Bytes({9, 'n', 0}), Bytes({9, 'm', 0}), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ni6_dnsmatch(r.a.data(), static_cast<int>(r.a.size()), r.b.data(), static_cast<int>(r.b.size())) != 0,
                  r.match);
    }
}

}  // namespace
