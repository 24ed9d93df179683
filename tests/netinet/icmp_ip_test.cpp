// IPv4 input, output, forwarding and ICMP in a running stack with the fake interface: echo,
// timestamp and mask answers, the errors the stack generates with what they quote and their
// rate limit, the input checks each with its counter, options, fragments both ways, and
// forwarding between two interfaces (time exceeded, fragmentation needed with the next-hop
// MTU, redirects, unreachable networks), redirects and path MTUs learnt, and pings of this host
// through the loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "inet_env.h"
#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"

using namespace inet_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

pk::Ip4 ip(Addr a) { return {a[0], a[1], a[2], a[3]}; }

// Copies the four octets as they stand, so s_addr is in network byte order and can be passed to
// sockaddr_in_init or compared with a route's gateway without a swap.
struct in_addr a4(Addr a)
{
    struct in_addr r;
    std::memcpy(&r.s_addr, a.data(), 4);
    return r;
}

Bytes arp_frame(const Mac &dst, const Mac &src, const Bytes &arp) { return ether(dst, src, 0x0806, arp); }
Bytes ip_frame(const Bytes &pkt, const Mac &dst = kOurMac, const Mac &src = kPeerMac) { return ether(dst, src, 0x0800, pkt); }

// An interface with our address that knows the peer's hardware address.
fake_if *setup(const std::string &name = "fake0", const Mac &mac = kOurMac, Addr addr = kOurAddr,
               const Mac &peer = kPeerMac, Addr peer_addr = kPeerAddr)
{
    fake_if *f = in_stack_value([&] { return attach_with_address(name, mac, addr, 24); });
    // An ARP reply (operation 2) from the peer teaches the stack its hardware address. Without it
    // the first answer of a test would have to wait for an ARP exchange, and an ARP request would
    // turn up where the test expects its answer.
    inject(f, arp_frame(mac, peer, arp_packet(2, peer, peer_addr, mac, addr)));
    // The result is dropped on purpose: frames sent while the interface came up must not be
    // counted by the first wait_sent of a test.
    settle_sent(f, 50);
    return f;
}

void teardown(fake_if *f)
{
    in_stack([&] { fake_if_detach(f); });
}

// There is no bounds check: from + n must not exceed b.size(), or the iterators run past the end.
Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST(Icmp, EchoIsAnsweredFromTheAddressAskedWithTtl255)
{
    run([] {
        fake_if *f = setup();
        // The arguments are identifier, sequence number and data length. The ICMP message is 64
        // bytes, 8 of header and 56 of data, which is why the payload compared below starts at
        // byte 8.
        Bytes req = echo_request(0x77, 3, 56);
        Ip h;
        inject(f, ip_frame(ipv4(h, req)));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac).type(0x0800) /
                                           pk::ipv4().src(ip(kOurAddr)).dst(ip(kPeerAddr)).ttl(255).protocol(1) /
                                           pk::icmp().type(0).code(0).id(0x77).seq(3) /
                                           pk::payload(slice(req, 8, 56))));
        // To the subnet broadcast: answered from the address whose broadcast it was.
        h.dst = {192, 0, 2, 255};
        Bytes f2 = ip_frame(ipv4(h, echo_request(0x78, 1, 8)), kBroadcastMac);
        inject(f, f2);
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) / pk::ipv4().src(ip(kOurAddr)).dst(ip(kPeerAddr)) /
                                           pk::icmp().type(0).id(0x78)));
        // To all hosts (joined with the address).
        h.dst = {224, 0, 0, 1};
        // The Ethernet destination is the multicast address the group maps to: the fixed prefix
        // 01:00:5e followed by the low 23 bits of the group.
        inject(f, ip_frame(ipv4(h, echo_request(0x79, 1, 8)), {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) / pk::ipv4().src(ip(kOurAddr)) /
                                           pk::icmp().type(0).id(0x79)));
        // One reflection for each of the three requests above: unicast, subnet broadcast and all
        // hosts.
        EXPECT_EQ(icmpstat_of(ICMP_STAT_REFLECT), 3u);
        teardown(f);
    });
}

TEST(Icmp, TimestampAndMaskRequests)
{
    run([] {
        fake_if *f = setup();
        Ip h;
        // The body is three 4-byte times, so the message is 8 + 12 = 20 bytes, the length a
        // timestamp request must have. The second word, identifier 5 and sequence 1, has to come
        // back unchanged.
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_TSTAMP, 0, 0x00050001, Bytes(12, 0)))));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        pk::IcmpFields icf;
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4() / pk::icmp().type(14).rest(0x00050001).into(&icf)));
        // Receive and transmit times: milliseconds since midnight.
        uint32_t rtime = get_be32(sent[0].data(), 14 + 20 + 12), ttime = get_be32(sent[0].data(), 14 + 20 + 16);
        // The times are read at frame offsets 46 and 50: 14 bytes of Ethernet, 20 of IP, then 12
        // or 16 into the ICMP message, past the type word, the identifier word and the originate
        // time. Both are expected to hold one clock reading.
        EXPECT_EQ(rtime, ttime);
        // A day has 24 * 60 * 60 * 1000 = 86400000 milliseconds, so a valid time is below that.
        EXPECT_LT(rtime, 86400000u);
        // 19 bytes are too short: counted, answered by nobody.
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_TSTAMP, 0, 0, Bytes(11, 0)))));
        EXPECT_TRUE(settle_sent(f).empty());
        EXPECT_EQ(icmpstat_of(ICMP_STAT_BADLEN), 1u);
        // Mask requests are answered only when asked to be.
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_MASKREQ, 0, 0, Bytes(4, 0)))));
        EXPECT_TRUE(settle_sent(f).empty());
        // The switch is a variable of the stack, so it is set in stack context. The same request
        // that got no answer before is then sent again, which leaves the switch as the one
        // difference.
        in_stack([] { icmpmaskrepl = 1; });
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_MASKREQ, 0, 0, Bytes(4, 0)))));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The mask is that of the 24-bit prefix setup gave the interface.
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().src(ip(kOurAddr)) / pk::icmp().type(18) /
                                           pk::payload(Bytes{255, 255, 255, 0})));
        teardown(f);
    });
}

TEST(Icmp, ErrorsQuoteTheHeaderAndTheBytesAsked)
{
    run([] {
        fake_if *f = setup();
        Ip h;
        // Protocol 253 is set aside for experiments, so no protocol of the stack takes the packet.
        // The tests below use it wherever a packet should have no receiver.
        h.p = 253;
        Bytes body(100);
        // Each byte differs from its neighbours, so a quote that starts at the wrong offset cannot
        // match by chance.
        for (size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<uint8_t>(i);
        Bytes pkt = ipv4(h, body);
        inject(f, ip_frame(pkt));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The quote is 28 bytes: the 20-byte header, which has no options here, and the first 8
        // bytes of the body.
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) / pk::ipv4().src(ip(kOurAddr)).dst(ip(kPeerAddr)) /
                                           pk::icmp().type(3).code(2) / pk::payload(slice(pkt, 0, 28))))
            << "protocol unreachable quotes the header and 8 bytes";
        EXPECT_EQ(ipstat_of(IP_STAT_NOPROTO), 1u);
        // A UDP datagram to a port nobody listens on.
        Ip u;
        u.p = 17;
        Bytes dgram = ipv4(u, udp_datagram(4000, 9, Bytes(40, 0x61), kPeerAddr, kOurAddr));
        // The setting is an upper bound and not a fixed size: the UDP datagram has 8 + 40 = 48
        // bytes, fewer than 64, so the quote ends where the datagram does.
        in_stack([] { icmpreturndatabytes = 64; });
        inject(f, ip_frame(dgram));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4() / pk::icmp().type(3).code(3) /
                                           pk::payload(slice(dgram, 0, 20 + 48))))
            << "with returndatabytes 64 the whole 48-byte datagram";
        // No error about: an ICMP error, a later fragment, a link broadcast.
        Ip e;
        e.options = {IPOPT_RR, 2};   // too short a record route: a parameter problem
        // The broken option in e would earn each of these three packets a parameter problem.
        // Silence therefore shows that the kind of packet suppressed the error, not that there was
        // nothing to report.
        inject(f, ip_frame(ipv4(e, icmp_message(ICMP_UNREACH, 3, 0, slice(pkt, 0, 28)))));
        e.p = 253;
        // The field counts in units of 8 bytes, so 10 means byte 80 of a datagram: not a first
        // fragment.
        e.off = 10;
        inject(f, ip_frame(ipv4(e, body)));
        e.off = 0;
        inject(f, ip_frame(ipv4(e, body), kBroadcastMac));
        EXPECT_TRUE(settle_sent(f).empty());
        // Of the three silent packets just the ICMP error moves this counter; the fragment and the
        // broadcast are held back without it.
        EXPECT_EQ(icmpstat_of(ICMP_STAT_OLDICMP), 1u);
        e.p = 253;
        // The control case: the same broken option in a whole unicast packet that is no ICMP error
        // does bring the parameter problem.
        inject(f, ip_frame(ipv4(e, body)));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The pointer is the top byte of the second word. Options start at byte 20 of the header,
        // so the length byte of the first one is byte 21.
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4() / pk::icmp().type(12).code(0).rest(21u << 24)))
            << "pointer at the option's length byte";
        teardown(f);
    });
}

TEST(Icmp, AtMostOneHundredErrorsASecond)
{
    run([] {
        fake_if *f = setup();
        std::vector<Bytes> burst;
        for (int i = 0; i < 150; i++) {
            Ip u;
            u.p = 17;
            u.id = static_cast<uint16_t>(i);
            // Each datagram goes to another port, 1000 to 1149, with nothing listening, so each
            // one on its own would earn a port unreachable.
            burst.push_back(ip_frame(ipv4(u, udp_datagram(4000, static_cast<uint16_t>(1000 + i), {}, kPeerAddr, kOurAddr))));
        }
        // The frames go in as one burst so that they fall into one period of the rate limit;
        // spread over more than a second, more than 100 errors could rightly come back.
        inject_all(f, burst);
        auto sent = wait_sent(f, 100);
        // Waiting for 100 alone would not notice a 101st error, so whatever still arrives
        // afterwards is added to the count.
        auto more = settle_sent(f, 300);
        EXPECT_EQ(sent.size() + more.size(), 100u);
        teardown(f);
    });
}

TEST(IpInput, EachBadPacketMovesItsCounter)
{
    struct Case {
        const char *name;
        Bytes frame;
        int counter;
    };
    // Builds a packet that is valid but for what edit changes, so that each case trips one check.
    // The payload length matters where a case is about lengths.
    auto pkt = [](const std::function<void(Ip &)> &edit, size_t payload = 20) {
        Ip h;
        h.p = 253;
        edit(h);
        return ipv4(h, Bytes(payload, 0));
    };
    // The length cases by their numbers: 20 + 20 - 30 claims 10 bytes, less than a header; 20 + 80
    // + 20 claims 120 with 100 there; a header length of 60 meets a packet of 20 bytes. A fragment
    // with more to come must carry a multiple of 8 bytes, which 12 is not. The entry shorter than
    // a header is picked out by its index, 11, after the table, so a case inserted before it means
    // changing that index.
    std::vector<Case> cases = {
        {"version 6", ip_frame(pkt([](Ip &h) { h.version = 6; })), IP_STAT_BADVERS},
        {"header length 16", ip_frame(pkt([](Ip &h) { h.hlen_override = 16; })), IP_STAT_BADHLEN},
        {"header length past the packet", ip_frame(pkt([](Ip &h) { h.hlen_override = 60; }, 0)), IP_STAT_BADHLEN},
        {"bad checksum", ip_frame(pkt([](Ip &h) { h.bad_sum = true; })), IP_STAT_BADSUM},
        {"total length below the header", ip_frame(pkt([](Ip &h) { h.len_delta = -30; })), IP_STAT_BADLEN},
        {"120 bytes said, 100 there", ip_frame(pkt([](Ip &h) { h.len_delta = 20; }, 80)), IP_STAT_TOOSHORT},
        {"multicast source", ip_frame(pkt([](Ip &h) { h.src = {224, 0, 0, 5}; })), IP_STAT_BADADDR},
        {"loopback source on Ethernet", ip_frame(pkt([](Ip &h) { h.src = {127, 0, 0, 1}; })), IP_STAT_BADADDR},
        {"loopback destination on Ethernet", ip_frame(pkt([](Ip &h) { h.dst = {127, 0, 0, 1}; })), IP_STAT_BADADDR},
        {"not for us, no forwarding", ip_frame(pkt([](Ip &h) { h.dst = {203, 0, 113, 5}; })), IP_STAT_CANTFORWARD},
        {"group not joined", ip_frame(pkt([](Ip &h) { h.dst = {239, 9, 9, 9}; }), {0x01, 0, 0x5e, 9, 9, 9}),
         IP_STAT_CANTFORWARD},
        {"shorter than a header", ether(kOurMac, kPeerMac, 0x0800, Bytes{0x45, 0, 0, 12}), IP_STAT_TOOSMALL},
        {"fragment of 12 bytes with more to come", ip_frame(pkt([](Ip &h) { h.off = IP_MF; }, 12)), IP_STAT_BADFRAGS},
    };
    // The Ethernet minimum pads short frames: the last cases need their real length.
    cases[11].frame.resize(14 + 4);
    run([&] {
        fake_if *f = setup();
        for (const Case &c : cases) {
            // Several cases share a counter (three move IP_STAT_BADADDR, for one), so the test
            // checks a difference and not an absolute value.
            uint64_t before = ipstat_of(c.counter);
            uint64_t delivered = ipstat_of(IP_STAT_DELIVERED);
            inject(f, c.frame);
            // Gives the stack time to work through the frame before the counters are read. Some of
            // these packets bring no answer that could be waited for.
            settle_sent(f, 30);
            EXPECT_EQ(ipstat_of(c.counter), before + 1) << c.name;
            EXPECT_EQ(ipstat_of(IP_STAT_DELIVERED), delivered) << c.name << ": delivered";
        }
        // 100 bytes said, 120 there: trimmed and answered with the 100.
        Ip h;
        // 72 bytes of data make 20 + 8 + 72 = 100 bytes of packet. The 20 bytes of 0xee appended
        // next lie outside the total length in the header and must not show up in the answer.
        Bytes req = echo_request(1, 1, 72);
        Bytes p = ipv4(h, req);
        p.resize(p.size() + 20, 0xee);
        inject(f, ip_frame(p));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().total_length(100) / pk::icmp().type(0) /
                                           pk::payload(slice(req, 8, 72))));
        teardown(f);
    });
}

TEST(IpInput, OptionsAndSourceRoutes)
{
    run([] {
        fake_if *f = setup();
        // For a parameter problem, rest holds the pointer in its top byte, counted from the start
        // of the IP header. With the option first at byte 20, 21 is its length byte, 22 its
        // pointer byte and 23 the byte with the timestamp's overflow count and flag. An
        // unreachable carries 0 there.
        struct Case {
            const char *name;
            Bytes options;
            int type, code;
            uint32_t rest;   // the second word of the error
        } const cases[] = {
            {"option longer than the header", {IPOPT_RR, 39, 4, 0}, ICMP_PARAMPROB, 0, 21u << 24},
            {"record route pointer below 4", {IPOPT_RR, 7, 3, 0, 0, 0, 0}, ICMP_PARAMPROB, 0, 22u << 24},
            {"timestamp flag 2", {IPOPT_TS, 12, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0}, ICMP_PARAMPROB, 0, 23u << 24},
            {"timestamp overflow wraps", {IPOPT_TS, 8, 9, 0xf0, 0, 0, 0, 0}, ICMP_PARAMPROB, 0, 22u << 24},
            {"loose source route through us while not forwarding", {IPOPT_LSRR, 7, 4, 198, 51, 100, 9},
             ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0},
            {"strict source route to a network not ours", {IPOPT_SSRR, 7, 4, 203, 0, 113, 9}, ICMP_UNREACH,
             ICMP_UNREACH_SRCFAIL, 0},
        };
        for (const auto &c : cases) {
            Ip h;
            h.p = 253;
            h.options = c.options;
            uint64_t bad = ipstat_of(IP_STAT_BADOPTIONS);
            inject(f, ip_frame(ipv4(h, Bytes(16, 0))));
            auto sent = wait_sent(f, 1);
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().dst(ip(kPeerAddr)) /
                                               pk::icmp().type(static_cast<uint8_t>(c.type))
                                                   .code(static_cast<uint8_t>(c.code)).rest(c.rest)))
                << c.name;
            // The refused source routes are answered with an unreachable instead of a parameter
            // problem, yet they count as bad options too.
            EXPECT_EQ(ipstat_of(IP_STAT_BADOPTIONS), bad + 1) << c.name;
        }
        // Source routes refused outright.
        in_stack([] { ip_allowsrcrt = 0; });
        Ip h;
        h.p = 253;
        // The pointer 8 lies beyond the length 7, so this route is already used up and the packet
        // is at its destination. With ip_allowsrcrt 0 the option alone is enough for a refusal.
        h.options = {IPOPT_LSRR, 7, 8, 192, 0, 2, 1};
        inject(f, ip_frame(ipv4(h, Bytes(16, 0))));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4() / pk::icmp().type(3).code(9)));
        // Back to the value the earlier cases ran with, so the rest of the test does not depend on
        // the refusal.
        in_stack([] { ip_allowsrcrt = 1; });
        // Record route and timestamps in an echo: our address recorded, the time stamped, and
        // both come back in the answer.
        Ip r;
        // The option is 11 bytes long: 3 of type, length and pointer and room for two addresses.
        // The leading NOP brings the whole to 12 bytes, a multiple of 4 as the header length
        // requires.
        r.options = {IPOPT_NOP, IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};
        inject(f, ip_frame(ipv4(r, echo_request(9, 9, 8))));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        pk::Ipv4Fields v4;
        ASSERT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().into(&v4) / pk::icmp().type(0)));
        // 20 + 12 = 32. The assertion stops the test before the fixed offsets below are read from
        // a header of another shape.
        ASSERT_EQ(v4.header_length, 32);
        // The record route is expected right behind the fixed header, so the NOP that stood before
        // it in the request is no longer in front of it in the answer.
        const uint8_t *opt = sent[0].data() + 14 + 20;
        EXPECT_EQ(opt[0], IPOPT_RR);
        // The pointer counts from 1 and starts at 4, the first free slot; one 4-byte address moves
        // it to 8. The second slot stays empty.
        EXPECT_EQ(opt[2], 8) << "one address recorded";
        EXPECT_EQ(std::memcmp(opt + 3, kOurAddr.data(), 4), 0);
        teardown(f);
    });
}

// Cuts an IPv4 packet into fragments of `chunk` data bytes (a multiple of 8).
std::vector<Bytes> fragment(const Ip &h, const Bytes &payload, size_t chunk)
{
    std::vector<Bytes> out;
    // An empty payload gives no fragment at all. The last piece may be shorter than chunk and need
    // not be a multiple of 8.
    for (size_t off = 0; off < payload.size(); off += chunk) {
        size_t n = std::min(chunk, payload.size() - off);
        Ip fh = h;
        // The offset goes into the field in units of 8 bytes, with the more-fragments bit on each
        // piece but the last. 4008 bytes in chunks of 1480 give 0 and 185 with the bit and 370
        // without it, the last piece holding 1048 bytes. A chunk that is no multiple of 8 would be
        // rounded down here and the pieces would overlap.
        fh.off = static_cast<uint16_t>((off / 8) | (off + n < payload.size() ? IP_MF : 0));
        out.push_back(ip_frame(ipv4(fh, slice(payload, off, n))));
    }
    return out;
}

TEST(IpFragments, BigEchoIsReassembledAndItsAnswerFragmented)
{
    run([] {
        fake_if *f = setup();
        Bytes req = echo_request(0x42, 7, 4000);
        Ip h;
        h.id = 0x5151;
        auto frags = fragment(h, req, 1480);
        // The last fragment arrives first, so reassembly has to hold pieces that have nothing
        // before them yet and place them by offset, not by arrival.
        std::reverse(frags.begin(), frags.end());
        inject_all(f, frags);
        auto sent = wait_sent(f, 3);
        ASSERT_EQ(sent.size(), 3u);
        // 4008 ICMP bytes over a 1500-byte MTU: 1480, 1480 and 1048 at 0, 185 and 370 (eights).
        const uint16_t lens[] = {1480, 1480, 1048}, offs[] = {0, 1480, 2960};
        Bytes whole;
        pk::Ipv4Fields first;
        for (int k = 0; k < 3; k++) {
            pk::Ipv4Fields v;
            EXPECT_TRUE(pk::check(sent[k], pk::ether().dst(kPeerMac) /
                                               pk::ipv4().src(ip(kOurAddr)).dst(ip(kPeerAddr)).protocol(1)
                                                   .total_length(static_cast<uint16_t>(20 + lens[k]))
                                                   .fragment_offset(offs[k]).mf(k < 2).into(&v)))
                << "fragment " << k;
            if (k == 0)
                first = v;
            else
                EXPECT_EQ(v.id, first.id);
            // Skips 14 bytes of Ethernet and 20 of IP, and takes the length from lens so that any
            // padding behind the packet stays out.
            whole.insert(whole.end(), sent[k].begin() + 34, sent[k].begin() + 34 + lens[k]);
        }
        ASSERT_EQ(whole.size(), req.size());
        EXPECT_EQ(whole[0], ICMP_ECHOREPLY);
        // A sum over a message that includes its own checksum field comes to 0 when the checksum
        // is right.
        EXPECT_EQ(in_cksum_buf(whole.data(), whole.size()), 0) << "the reassembled answer's checksum";
        EXPECT_TRUE(slice(whole, 8, 4000) == slice(req, 8, 4000));
        EXPECT_EQ(ipstat_of(IP_STAT_REASSEMBLED), 1u);
        EXPECT_EQ(ipstat_of(IP_STAT_FRAGMENTED), 1u);
        // One datagram is counted as fragmented, while this counter stands at 2 for the three
        // pieces sent.
        EXPECT_EQ(ipstat_of(IP_STAT_OFRAGMENTS), 2u);
        teardown(f);
    });
}

// Two interfaces and forwarding between them: 192.0.2.0/24 on fake0 (the peer 192.0.2.1),
// 198.51.100.0/24 on fake1 (a host 198.51.100.9 known to ARP).
struct Router {
    // The test that calls router() detaches both interfaces itself, with one teardown each.
    fake_if *in, *out;
};
const Mac kFarMac = {0x02, 0, 0, 0, 0, 9};
const Addr kFarAddr = {198, 51, 100, 9};

Router router()
{
    Router r;
    r.in = setup();
    // The second call gives the other interface its own name, hardware address and subnet, and
    // teaches it the far host by ARP, so forwarded packets can leave at once.
    r.out = setup("fake1", kOtherMac, {198, 51, 100, 2}, kFarMac, kFarAddr);
    in_stack([] { ipforwarding = 1; });
    return r;
}

TEST(IpForward, TtlNeedFragRedirectAndUnreachable)
{
    run([] {
        Router r = router();
        Ip h;
        h.dst = kFarAddr;
        h.p = 253;
        // Forwarded with its TTL one lower.
        inject(r.in, ip_frame(ipv4(h, Bytes(40, 1))));
        auto out = wait_sent(r.out, 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(pk::check(out[0], pk::ether().dst(kFarMac).src(kOtherMac) / pk::ipv4().dst(ip(kFarAddr)).ttl(63)));
        EXPECT_EQ(ipstat_of(IP_STAT_FORWARD), 1u);
        // TTL 1: time exceeded, quoting the packet as it came.
        h.ttl = 1;
        // Kept in a variable because the error must quote these very bytes, TTL 1 and the checksum
        // that goes with it included.
        Bytes dying = ipv4(h, Bytes(40, 2));
        inject(r.in, ip_frame(dying));
        auto back = wait_sent(r.in, 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(pk::check(back[0], pk::ether().dst(kPeerMac) / pk::ipv4().dst(ip(kPeerAddr)) /
                                           pk::icmp().type(11).code(0) / pk::payload(slice(dying, 0, 28))));
        // Too big for the next hop with DF: fragmentation needed with the MTU that refused it,
        // the interface's, and a smaller one the route carries.
        h.ttl = 64;
        h.off = IP_DF;
        // The packet built next has 20 + 1380 = 1400 bytes, more than 1280, so with DF set it can
        // neither pass nor be cut.
        in_stack([&] { r.out->ifp()->if_mtu = 1280; });
        // The quoted header is the packet's as it came (TTL and checksum), though forwarding
        // had lowered the TTL of the packet output refused.
        Bytes big = ipv4(h, Bytes(1380, 3));
        inject(r.in, ip_frame(big));
        back = wait_sent(r.in, 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(pk::check(back[0], pk::ether() / pk::ipv4() / pk::icmp().type(3).code(4).mtu(1280) /
                                           pk::payload(slice(big, 0, 28))));
        in_stack([&] {
            struct sockaddr_in sin;
            sockaddr_in_init(&sin, a4(kFarAddr).s_addr, 0);
            struct rtentry *rt = rtalloc1(sintosa(&sin), 0, nullptr);
            ASSERT_NE(rt, nullptr);
            // rtalloc1 returns the route with a reference, which rtfree gives back; the MTU stays
            // in the routing table for the packet that follows.
            rt->rt_rmx.rmx_mtu = 1000;
            rtfree(rt);
        });
        // 20 + 1100 = 1120 bytes would fit the interface's 1280 but not the route's 1000, so the
        // answer shows which of the two limits was applied.
        big = ipv4(h, Bytes(1100, 3));
        inject(r.in, ip_frame(big));
        back = wait_sent(r.in, 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(pk::check(back[0], pk::ether() / pk::ipv4() / pk::icmp().type(3).code(4).mtu(1000) /
                                           pk::payload(slice(big, 0, 28))))
            << "the route's MTU, not the interface's: the sender learns the one that holds";
        EXPECT_EQ(ipstat_of(IP_STAT_CANTFRAG), 4u) << "counted by output and by forwarding, twice each";
        // None of the refused packets may have left by the far interface, whole or in pieces.
        EXPECT_TRUE(r.out->take_sent().empty());
        // Out of the interface it came in by, to a host of the sender's subnet: a redirect, and
        // the packet still goes on.
        inject(r.in, arp_frame(kOurMac, kOtherMac, arp_packet(2, kOtherMac, {192, 0, 2, 77}, kOurMac, kOurAddr)));
        settle_sent(r.in, 30);
        Ip red;
        red.dst = {192, 0, 2, 77};
        red.p = 253;
        inject(r.in, ip_frame(ipv4(red, Bytes(20, 4))));
        back = wait_sent(r.in, 2);
        ASSERT_EQ(back.size(), 2u);
        int redirects = 0, forwarded = 0;
        // The redirect and the forwarded packet leave by the same interface, and the test does not
        // fix their order. Each frame is tried against both patterns, and each pattern must match
        // once.
        for (const Bytes &b : back) {
            // The gateway in the redirect, 0xc000024d, is the destination itself: the sender
            // shares a link with that host and needs no router to reach it.
            redirects += pk::matches(b, pk::ether().dst(kPeerMac) / pk::ipv4() /
                                            pk::icmp().type(5).code(1).rest(0xc000024d));
            forwarded += pk::matches(b, pk::ether().dst(kOtherMac) / pk::ipv4().dst({192, 0, 2, 77}).ttl(63));
        }
        EXPECT_EQ(redirects, 1);
        EXPECT_EQ(forwarded, 1);
        // No route at all: network unreachable.
        Ip lost;
        lost.dst = {203, 0, 113, 5};
        lost.p = 253;
        inject(r.in, ip_frame(ipv4(lost, Bytes(20, 5))));
        back = wait_sent(r.in, 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(pk::check(back[0], pk::ether() / pk::ipv4() / pk::icmp().type(3).code(0)));
        // A loose source route through us is followed while forwarding.
        Ip sr;
        sr.dst = kOurAddr;
        sr.p = 253;
        // The packet is addressed to this router and the option names the far host as the next
        // stop. The NOP and the 7-byte option make 8 bytes, a multiple of 4.
        sr.options = {IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 9};
        inject(r.in, ip_frame(ipv4(sr, Bytes(8, 6))));
        out = wait_sent(r.out, 1);
        ASSERT_EQ(out.size(), 1u);
        pk::Ipv4Fields v;
        ASSERT_TRUE(pk::check(out[0], pk::ether().dst(kFarMac) / pk::ipv4().dst(ip(kFarAddr)).into(&v)));
        // Past Ethernet (14), the fixed IP header (20) and the NOP (1), which a forwarded packet
        // keeps, unlike the echo answer in the options test.
        const uint8_t *o = out[0].data() + 14 + 20 + 1;
        EXPECT_EQ(o[2], 8) << "the pointer moved on";
        EXPECT_EQ(std::memcmp(o + 3, Bytes{198, 51, 100, 2}.data(), 4), 0) << "our outgoing address recorded";
        teardown(r.in);
        teardown(r.out);
    });
}

TEST(Icmp, RedirectsAndPathMtu)
{
    run([] {
        fake_if *f = setup();
        Addr far = {203, 0, 113, 5};
        in_stack([] {
            struct sockaddr_in net, mask, gw;
            sockaddr_in_init(&net, a4({203, 0, 113, 0}).s_addr, 0);
            sockaddr_in_init(&mask, a4({255, 255, 255, 0}).s_addr, 0);
            sockaddr_in_init(&gw, a4(kPeerAddr).s_addr, 0);
            // A static network route through the peer. The destination is off the link, so there
            // is a gateway for a redirect to replace.
            ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&net), sintosa(&gw), sintosa(&mask), RTF_GATEWAY | RTF_STATIC, nullptr),
                      0);
        });
        // Returns the gateway the table now gives for an address, in network byte order, or 0 if
        // there is no route or the route does not use a gateway. The lookup's reference is
        // released before returning.
        auto gateway_of = [](Addr a) {
            return in_stack_value([a] {
                struct sockaddr_in sin;
                sockaddr_in_init(&sin, a4(a).s_addr, 0);
                struct rtentry *rt = rtalloc1(sintosa(&sin), 0, nullptr);
                uint32_t g = 0;
                if (rt != nullptr) {
                    if (rt->rt_flags & RTF_GATEWAY)
                        g = csatosin(rt->rt_gateway)->sin_addr.s_addr;
                    rtfree(rt);
                }
                return g;
            });
        };
        // An ICMP error quotes the packet that caused it, so this one is written as if this host
        // had sent it. The quoted destination tells the stack which route the redirect is about.
        Ip quoted;
        quoted.src = kOurAddr;
        quoted.dst = far;
        quoted.p = 17;
        Bytes q = slice(ipv4(quoted, Bytes(8, 0)), 0, 28);
        Ip h;
        // A redirect from our gateway to another on the link.
        in_stack([] { icmp_rediraccept = 0; });
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_REDIRECT, 1, 0xc0000203, q))));
        settle_sent(f, 50);
        EXPECT_EQ(gateway_of(far), a4(kPeerAddr).s_addr) << "with rediraccept 0 nothing changes";
        in_stack([] { icmp_rediraccept = 1; });
        // Redirect codes run from 0 to 3, so 4 must be counted and leave the route alone.
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_REDIRECT, 4, 0xc0000203, q))));
        settle_sent(f, 50);
        EXPECT_EQ(icmpstat_of(ICMP_STAT_BADCODE), 1u) << "code 4";
        inject(f, ip_frame(ipv4(h, icmp_message(ICMP_REDIRECT, 1, 0xc0000203, q))));
        settle_sent(f, 50);
        EXPECT_EQ(gateway_of(far), a4({192, 0, 2, 3}).s_addr) << "a host route to the new gateway";
        // Path MTU: a report without an MTU quoting 1500 bytes gives the plateau 1492; 200 locks.
        in_stack([] {
            // 8 bytes of ICMP header and 28 of quoted packet. The bytes not listed are zero, which
            // leaves the next-hop MTU field at 0, the form of a router that does not report one.
            uint8_t icp[36] = {ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG};
            Ip big;
            big.src = kOurAddr;
            big.dst = {203, 0, 113, 6};
            // The total length, 20 + 1480 = 1500, is what the estimate starts from: without a
            // reported MTU, the next plateau below it is taken.
            Bytes b = ipv4(big, Bytes(1480, 0));
            std::memcpy(icp + 8, b.data(), 28);
            // icmp_mtudisc is called directly, not through ICMP input, so the test fills the
            // shared icmpsrc itself. It then serves as the key to look up the resulting route.
            sockaddr_in_init(&icmpsrc, a4({203, 0, 113, 6}).s_addr, 0);
            icmp_mtudisc(icp, a4({203, 0, 113, 6}));
            struct rtentry *rt = rtalloc1(sintosa(&icmpsrc), 0, nullptr);
            ASSERT_NE(rt, nullptr);
            EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1492u);
            // The table held a network route; the report must have made a host route from it, so
            // that the lower MTU applies to this one destination.
            EXPECT_EQ(rt->rt_flags & (RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC), RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC);
            EXPECT_FALSE(rt->rt_rmx.rmx_locks & 1);
            put_be16(icp, ICMPH_NEXTMTU, 200);
            icmp_mtudisc(icp, a4({203, 0, 113, 6}));
            // The reference in rt is kept across the second call, so the same route is looked at
            // before and after. Bit 0 of the locks stands for the MTU.
            EXPECT_TRUE(rt->rt_rmx.rmx_locks & 1) << "an MTU below 296 locks the route";
            // The small value is not stored: the lock leaves the last good MTU in place.
            EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1492u);
            rtfree(rt);
        });
        teardown(f);
    });
}

TEST(Icmp, NextMtuPlateaus)
{
    // A dir of 1 asks for the next plateau below mtu and -1 for the next above; 0 means there is
    // none. The start need not be a plateau itself: 1500 lies between 1492 and 2002 and gives one
    // or the other. The ends are 68 going down and 65535 going up.
    struct Case {
        int mtu, dir, want;
    } const cases[] = {
        {1500, 1, 1492}, {1492, 1, 1006}, {68, 1, 0},      {67, 1, 0},     {1500, -1, 2002},
        {65535, -1, 0},  {70000, 1, 65535}, {296, 1, 68}, {1006, -1, 1492},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_next_mtu(c.mtu, c.dir), c.want) << c.mtu << " " << c.dir;
}

// An echo request this host sends (stack context), its header filled in by output: 0 or the
// error of output.
int send_echo(Addr dst, uint16_t id, uint16_t seq, size_t datalen)
{
    Bytes req = echo_request(id, seq, datalen);
    Bytes pkt(IP_HDR_LEN, 0);
    pkt.insert(pkt.end(), req.begin(), req.end());
    // The length field has 16 bits. The largest request in this file comes to 20 + 8 + 65499 =
    // 65527 bytes, so the cast loses nothing.
    iph_set_len(pkt.data(), static_cast<uint16_t>(pkt.size()));
    iph_set_ttl(pkt.data(), 64);
    iph_set_p(pkt.data(), IPPROTO_ICMP);
    iph_set_dst(pkt.data(), a4(dst).s_addr);
    // Copies the packet into an mbuf chain, so the local buffer may go when the function returns.
    // A null result means no mbufs were left, and nothing is sent.
    struct mbuf *m = m_devget(reinterpret_cast<char *>(pkt.data()), static_cast<int>(pkt.size()), 0, nullptr, nullptr);
    if (m == nullptr)
        return ENOBUFS;
    return ip_output(m, nullptr, nullptr, 0, nullptr, nullptr);
}

// The loopback: this host pings 127.0.0.1 and its own address through lo0 (whose MTU makes a
// large request and its answer travel as fragments), and nothing of it leaves by the Ethernet.
TEST(Loopback, PingsOfOurselvesGoThroughLo0)
{
    run([] {
        fake_if *f = setup();
        struct counts {
            uint64_t replies, reassembled, fragmented, lo_in, lo_out;
        };
        auto now = [] {
            // The counters are read in one visit to the stack, so they belong to the same moment.
            return in_stack_value([] {
                return counts{icmpstat[ICMP_STAT_INHIST + ICMP_ECHOREPLY], ipstat[IP_STAT_REASSEMBLED],
                              ipstat[IP_STAT_FRAGMENTED], lo0ifp->if_ipackets, lo0ifp->if_opackets};
            });
        };
        const struct {
            Addr dst;
            size_t datalen;
            int fragments;   // of the request, and as many of the answer
        } cases[] = {
            {{127, 0, 0, 1}, 56, 1},
            {{127, 0, 0, 1}, 0, 1},
            {{127, 0, 0, 1}, 40000, 2},
            {kOurAddr, 56, 1},
            {kOurAddr, 65507 - 8, 2},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.dst[0]) + "." + std::to_string(c.dst[3]) + ", " + std::to_string(c.datalen));
            counts before = now();
            EXPECT_EQ(in_stack_value([&] { return send_echo(c.dst, 0x4242, 1, c.datalen); }), 0);
            // The reply counter is the last thing a ping moves, after request and answer have
            // crossed lo0; reading the others before it would catch a ping halfway.
            EXPECT_TRUE(stack_test::eventually([&] { return now().replies == before.replies + 1; }, 5));
            counts after = now();
            EXPECT_EQ(after.lo_out - before.lo_out, 2u * c.fragments) << "request and answer, each in fragments";
            EXPECT_EQ(after.lo_in - before.lo_in, 2u * c.fragments);
            // A fragmented ping is put together twice, once as the request and once as the answer,
            // and cut twice as well. A small one leaves both counters alone.
            EXPECT_EQ(after.reassembled - before.reassembled, c.fragments > 1 ? 2u : 0u);
            EXPECT_EQ(after.fragmented - before.fragmented, c.fragments > 1 ? 2u : 0u);
        }
        // lo0's address has a host route, not one for the loopback network.
        EXPECT_EQ(in_stack_value([] { return send_echo({127, 9, 8, 7}, 0x4242, 2, 8); }), EHOSTUNREACH);
        // Covers the pings above, those to the Ethernet interface's own address included: not even
        // an ARP request may have gone out.
        EXPECT_TRUE(settle_sent(f, 50).empty()) << "nothing for ourselves on the Ethernet";
        teardown(f);
    });
}

}  // namespace
