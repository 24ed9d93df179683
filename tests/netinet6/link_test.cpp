// IPv6 on a link in a running stack with the fake interface: bring-up (the link-local address
// from the hardware address, duplicate address detection), answers to neighbour solicitations
// and to echo requests, each frame judged by the packet checker.
#include <gtest/gtest.h>

#include <cstring>

#include "inet_env.h"
#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"

using namespace inet_test;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

using Ip6 = pk::Ip6;

// 02:00:00:00:00:01 as a modified EUI-64.
constexpr Ip6 kOurLL = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0x01};
// Byte 8 is 00 because the modified form flips the 0x02 bit of the hardware address's first byte,
// and ff fe sits between its two halves, so 02:00:00:00:00:02 gives this address.
constexpr Ip6 kPeerLL = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0x02};
constexpr Ip6 kAny = {};
// The solicited-node group is ff02::1:ff00:0 with the low 24 bits of the address put in; kOurLL
// ends in 00 00 01, hence ff 00 00 01 here.
constexpr Ip6 kOurSolicited = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0x00, 0x00, 0x01};
// A multicast frame address is 33:33 followed by the group's last four bytes.
constexpr Mac kOurSolicitedMac = {0x33, 0x33, 0xff, 0x00, 0x00, 0x01};

// An IPv6 packet carrying an ICMPv6 message (checksum computed).
Bytes icmp6_packet(const Ip6 &src, const Ip6 &dst, uint8_t hlim, uint8_t type, uint8_t code, uint32_t rest,
                   const Bytes &body)
{
    // The header is type, code, two checksum bytes and the 32-bit rest. The checksum bytes stay
    // zero from the vector's construction, as they must be while the sum is taken.
    Bytes msg(8 + body.size());
    msg[0] = type;
    msg[1] = code;
    put_be32(msg.data(), 4, rest);
    std::memcpy(msg.data() + 8, body.data(), body.size());
    // The checksum also covers a pseudo-header that is never sent: source at 0, destination at 16,
    // message length at 32, three zero bytes, and the next header value in byte 39.
    Bytes pseudo(40 + msg.size());
    std::memcpy(pseudo.data(), src.data(), 16);
    std::memcpy(pseudo.data() + 16, dst.data(), 16);
    put_be32(pseudo.data(), 32, static_cast<uint32_t>(msg.size()));
    pseudo[39] = IPPROTO_ICMPV6;
    std::memcpy(pseudo.data() + 40, msg.data(), msg.size());
    uint16_t sum = in_cksum_buf(pseudo.data(), pseudo.size());
    // The sum goes in as in_cksum_buf returned it, with no byte swap.
    std::memcpy(msg.data() + 2, &sum, 2);
    Bytes pkt(40 + msg.size());
    // The length field counts the message only, not the 40 bytes of the fixed header.
    ip6h_init(pkt.data(), 0, 0, static_cast<uint16_t>(msg.size()), IPPROTO_ICMPV6, hlim, src.data(), dst.data());
    std::memcpy(pkt.data() + 40, msg.data(), msg.size());
    return pkt;
}

Bytes bytes_of(const Ip6 &a)
{
    Bytes b(16);
    std::memcpy(b.data(), a.data(), 16);
    return b;
}

Bytes frame6(const Mac &dst, const Mac &src, const Bytes &pkt)
{
    return ether(dst, src, 0x86dd, pkt);
}

// A neighbour solicitation body: target, then a source link-layer option.
Bytes ns_body(const Ip6 &target, const Mac *slla)
{
    // 16 bytes of target, plus 8 for the option when there is one: type, length and the six
    // address bytes. A null slla leaves the option out.
    Bytes b(slla != nullptr ? 24 : 16);
    std::memcpy(b.data(), target.data(), 16);
    if (slla != nullptr)
        nd_opt_lladdr_put(b.data() + 16, ND_OPT_SOURCE_LINKADDR, slla->data(), 6);
    return b;
}

// Returns the address's flags, or the negated error when the request fails, so 0 means that the
// address exists and has no flag set.
int address_flags(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_ifreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifr_name, ifp->if_xname, sizeof r.ifr_name);
    struct in6_addr in;
    std::memcpy(in.s6_addr, a.data(), 16);
    sockaddr_in6_init(&r.ifr_ifru.ifru_addr, &in);
    int error = in6_control(nullptr, SIOCGIFAFLAG_IN6, &r, ifp, nullptr);
    return error != 0 ? -error : r.ifr_ifru.ifru_flags6;
}

fake_if *bring_up()
{
    return in_stack_value([] {
        fake_if *f = korvan_test::fake_if_attach("fake0", kOurMac);
        // This starts duplicate address detection on the link-local address, so a caller gets the
        // interface while that address is still tentative.
        in6_if_up(f->ifp());
        return f;
    });
}

// Waits (bounded) until the link-local address has passed detection.
bool wait_ready(fake_if *f)
{
    // Comparing with 0 keeps both a tentative address and a failed lookup (a negative value) from
    // passing as ready.
    return stack_test::eventually([&] { return in_stack_value([&] { return address_flags(f->ifp(), kOurLL); }) == 0; },
                                  10);
}

TEST(Ipv6Link, BringUpProbesTheLinkLocalAddressThenUsesIt)
{
    run([] {
        fake_if *f = bring_up();
        // Read before any wait, since the flag goes away once detection is over.
        EXPECT_EQ(in_stack_value([&] { return address_flags(f->ifp(), kOurLL); }), IN6_IFF_TENTATIVE);
        std::vector<Bytes> sent = ip6_test::wait_sent_others(f, 1);
        ASSERT_GE(sent.size(), 1u);
        // The probe: from ::, to the solicited-node group, hop limit 255, no link-layer option.
        EXPECT_TRUE(pk::check(
            sent[0], pk::ether().dst(kOurSolicitedMac).src(kOurMac).type(0x86dd) /
                         pk::ipv6().src(kAny).dst(kOurSolicited).hop_limit(255).next_header(58).payload_length(24) /
                         pk::icmp6().type(135).code(0) / pk::payload(bytes_of(kOurLL))));
        // Nobody on the fake link answers the probe, so the address becomes usable.
        EXPECT_TRUE(wait_ready(f));
    });
}

TEST(Ipv6Link, SolicitationIsAnsweredAndEchoRequestToo)
{
    run([] {
        fake_if *f = bring_up();
        ASSERT_TRUE(wait_ready(f));
        // Drops the frames of the bring-up, so that the count of one below is about the answer
        // alone.
        f->take_sent();
        inject(f, frame6(kOurSolicitedMac, kPeerMac,
                         icmp6_packet(kPeerLL, kOurSolicited, 255, 135, 0, 0, ns_body(kOurLL, &kPeerMac))));
        std::vector<Bytes> sent = ip6_test::wait_sent_others(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // An advertisement has the same layout as the solicitation, 16 bytes of target and an
        // 8-byte option, but the option names the target's link-layer address, which is ours.
        Bytes na_body(24);
        std::memcpy(na_body.data(), kOurLL.data(), 16);
        nd_opt_lladdr_put(na_body.data() + 16, ND_OPT_TARGET_LINKADDR, kOurMac.data(), 6);
        // In the rest word 0x40000000 is the solicited flag and 0x20000000 the override flag,
        // together 0x60000000; the router flag, 0x80000000, has to be clear.
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac) /
                                           pk::ipv6().src(kOurLL).dst(kPeerLL).hop_limit(255).next_header(58) /
                                           pk::icmp6().type(136).code(0).rest(0x60000000) / pk::payload(na_body)));

        // The peer is known now: an echo request is answered at once.
        Bytes data = {'p', 'i', 'n', 'g'};
        // The rest word is identifier 0x1234 and sequence number 1, and the reply has to carry
        // both back unchanged with the data. Hop limit 64 is fine here; the 255 rule is for
        // neighbour discovery messages.
        inject(f, frame6(kOurMac, kPeerMac, icmp6_packet(kPeerLL, kOurLL, 64, 128, 0, 0x12340001, data)));
        sent = ip6_test::wait_sent_others(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac) /
                                           pk::ipv6().src(kOurLL).dst(kPeerLL).hop_limit(64).next_header(58) /
                                           pk::icmp6().type(129).code(0).rest(0x12340001) / pk::payload(data)));
    });
}

TEST(Ipv6Link, HostileSolicitationsAreCountedAndUnanswered)
{
    run([] {
        fake_if *f = bring_up();
        // Detection has to be over first, or this host's own probe could turn up among the frames
        // that must be empty below.
        ASSERT_TRUE(wait_ready(f));
        f->take_sent();
        struct Case {
            const char *what;
            Bytes pkt;
        };
        Ip6 group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Starting from the solicitation that the test above sees answered, these cases change one
        // thing apiece: the hop limit, the target, or the source, which is unspecified in the last
        // and so must not come with a source link-layer option.
        std::vector<Case> cases = {
            {"hop limit below 255", icmp6_packet(kPeerLL, kOurSolicited, 64, 135, 0, 0, ns_body(kOurLL, &kPeerMac))},
            {"multicast target", icmp6_packet(kPeerLL, kOurSolicited, 255, 135, 0, 0, ns_body(group, &kPeerMac))},
            {"probe with a link-layer option",
             icmp6_packet(kAny, kOurSolicited, 255, 135, 0, 0, ns_body(kOurLL, &kPeerMac))},
        };
        for (const Case &c : cases) {
            // Read again for each case, so that the increase of exactly one belongs to the packet
            // injected next.
            uint64_t bad = in_stack_value([] { return icmp6stat[ICMP6_STAT_BADNS]; });
            inject(f, frame6(kOurSolicitedMac, kPeerMac, c.pkt));
            // Listener messages are filtered out because the stack may still send reports for its
            // own groups during the wait, and those are no answer to the solicitation.
            EXPECT_TRUE(ip6_test::without_listener_messages(settle_sent(f, 200)).empty()) << c.what;
            EXPECT_EQ(in_stack_value([] { return icmp6stat[ICMP6_STAT_BADNS]; }), bad + 1) << c.what;
        }
    });
}

}  // namespace
