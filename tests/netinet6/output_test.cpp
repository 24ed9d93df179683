// IPv6 output in a running stack: packets the stack itself sends with ip6_output, judged on
// the frames the fake interface takes. The extension headers of the output options in their
// order, the type-0 routing header's destination rewrite, the loopback path for ::1 and own
// addresses, fragments at the path MTU and at the 1280-byte minimum, the delayed checksum
// over the pseudo-header without the zone word, the jumbo payload rule, the source checks;
// and the zone property: whatever the stack sends, no scoped address on the wire carries a
// zone in its second word.
#include <gtest/gtest.h>

#include <set>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "chain.h"
#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

const Ip6 kFar = a6("2001:db8::3");

// An extension header of a test as the options hold one (output only reads it).
uint8_t *ext(const Bytes &h) { return const_cast<uint8_t *>(h.data()); }

struct ip6_pktopts no_options()
{
    struct ip6_pktopts o;
    std::memset(&o, 0, sizeof o);
    o.ip6po_hlim = -1;
    o.ip6po_tclass = -1;
    o.ip6po_minmtu = IP6PO_MINMTU_MCASTONLY;
    return o;
}

Bytes echo_packet(const Ip6 &src, const Ip6 &dst, size_t datalen)
{
    Bytes data(datalen);
    for (size_t i = 0; i < datalen; i++)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    Hdr h;
    h.src = src;
    h.dst = dst;
    return ip6(h, echo_request(src, dst, 0x42, 9, data));
}

// The next-header values along a packet's chain of headers, from the fixed header's on, and
// the offset of the first one that is not an extension header (or of a later fragment).
struct Chain {
    std::vector<uint8_t> types;
    size_t upper = 0;
};
Chain chain_of(const Bytes &p)
{
    Chain c;
    uint8_t nxt = p[6];
    size_t off = 40;
    c.types.push_back(nxt);
    while (off + 8 <= p.size() && (nxt == 0 || nxt == 43 || nxt == 60 || nxt == 44)) {
        uint8_t next = p[off];
        if (nxt == 44) {
            bool first = (get_be16(p.data(), off + 2) & 0xfff8) == 0;
            off += 8;
            nxt = next;
            c.types.push_back(nxt);
            if (!first)
                break;
            continue;
        }
        off += (p[off + 1] + 1u) * 8;
        nxt = next;
        c.types.push_back(nxt);
    }
    c.upper = off;
    return c;
}

// The ICMPv6 checksum over a message at off, with the pseudo-header of src and the final
// destination: 0 when right.
uint16_t icmp6_sum(const Ip6 &src, const Ip6 &dst, const uint8_t *msg, size_t len)
{
    Bytes pseudo(40 + len);
    std::memcpy(pseudo.data(), src.data(), 16);
    std::memcpy(pseudo.data() + 16, dst.data(), 16);
    put_be32(pseudo.data(), 32, static_cast<uint32_t>(len));
    pseudo[39] = 58;
    std::memcpy(pseudo.data() + 40, msg, len);
    return static_cast<uint16_t>(~in_cksum_buf_sum(pseudo.data(), pseudo.size()) & 0xffff);
}

Ip6 addr_at(const Bytes &p, size_t off)
{
    Ip6 a;
    std::memcpy(a.data(), p.data() + off, 16);
    return a;
}

TEST(Ipv6Output, ExtensionHeadersOfTheOptionsInTheirOrder)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        const Bytes hbh = opts_header(0, opt(5, {0, 0}));            // router alert
        const Bytes dst1 = opts_header(0, opt(0x1e, {1, 2, 3, 4}));  // before the routing header
        const Bytes rth = routing_header(0, 0, 1, {kPeerAddr});      // through the peer to kFar
        const Bytes dst2 = opts_header(0, opt(0x3e, {9}));           // after it
        struct Row {
            const char *what;
            bool h, d1, r, d2;
            std::vector<uint8_t> order;
        };
        const std::vector<Row> rows = {
            {"none", false, false, false, false, {58}},
            {"hop-by-hop", true, false, false, false, {0, 58}},
            {"destination options alone", false, false, false, true, {60, 58}},
            {"the first destination options without a routing header", false, true, false, false, {60, 58}},
            {"routing header", false, false, true, false, {43, 58}},
            {"all four", true, true, true, true, {0, 60, 43, 60, 58}},
            {"hop-by-hop and the second destination options", true, false, false, true, {0, 60, 58}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            struct ip6_pktopts o = no_options();
            o.ip6po_hbh = r.h ? ext(hbh) : nullptr;
            o.ip6po_dest1 = r.d1 ? ext(dst1) : nullptr;
            o.ip6po_rthdr = r.r ? ext(rth) : nullptr;
            o.ip6po_dest2 = r.d2 ? ext(dst2) : nullptr;
            const Ip6 final_dst = r.r ? kFar : kPeerAddr;
            Bytes pkt = echo_packet(kOurAddr, final_dst, 16);
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), pkt, &o), 0);
            std::vector<Bytes> sent = packets_of(wait_sent_others(f, 1));
            ASSERT_EQ(sent.size(), 1u);
            const Bytes &p = sent[0];
            Chain c = chain_of(p);
            EXPECT_EQ(c.types, r.order);
            EXPECT_EQ(get_be16(p.data(), IP6H_PLEN), p.size() - 40) << "the payload length covers the headers";
            // Each header as given, its next-header byte aside.
            std::vector<const Bytes *> want;
            for (auto [present, hdr] : {std::pair{r.h, &hbh}, {r.d1, &dst1}, {r.r, &rth}, {r.d2, &dst2}})
                if (present)
                    want.push_back(hdr);
            size_t off = 40;
            for (size_t i = 0; i < want.size(); i++) {
                const Bytes &w = *want[i];
                ASSERT_LE(off + w.size(), p.size());
                // (A routing header's addresses were rotated: they are judged below.)
                size_t same = &w == &rth ? 8 : w.size();
                EXPECT_EQ(Bytes(p.begin() + static_cast<long>(off) + 1, p.begin() + static_cast<long>(off + same)),
                          Bytes(w.begin() + 1, w.begin() + static_cast<long>(same)))
                    << "header " << i;
                off += w.size();
            }
            EXPECT_EQ(off, c.upper);
            if (r.r) {
                // The first address became the destination; the final one went to the last slot.
                EXPECT_EQ(addr_at(p, IP6H_DST), kPeerAddr);
                size_t rh = 40 + (r.h ? hbh.size() : 0) + (r.d1 ? dst1.size() : 0);
                EXPECT_EQ(addr_at(p, rh + 8), kFar);
                EXPECT_EQ(p[rh + 3], 1) << "segments left as given";
            }
            EXPECT_EQ(icmp6_sum(kOurAddr, final_dst, p.data() + c.upper, p.size() - c.upper), 0);
            if (o.ip6po_route.ro_rt != nullptr)
                in_stack([&] { rtfree(o.ip6po_route.ro_rt); });
        }
        // A routing header of another type is refused.
        const Bytes rh2 = routing_header(0, 2, 1, {kPeerAddr});
        struct ip6_pktopts o = no_options();
        o.ip6po_rthdr = ext(rh2);
        EXPECT_EQ(send(f->ifp(), echo_packet(kOurAddr, kFar, 8), &o), EINVAL);
        // Our own hop-by-hop options are checked as a receiver would: a bad one is not sent.
        const Bytes bad = opts_header(0, opt(0x9e, {0, 0}));
        o = no_options();
        o.ip6po_hbh = ext(bad);
        f->take_sent();
        EXPECT_EQ(send(f->ifp(), echo_packet(kOurAddr, kPeerAddr, 8), &o), EINVAL);
        EXPECT_TRUE(icmp6_of_type(settle_sent(f), 128).empty());
    });
}

// Sources: the unspecified one only with the flag that allows it, never a group.
TEST(Ipv6Output, SourceChecks)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        uint64_t bad = ip6stat_of(IP6_STAT_BADSCOPE);
        EXPECT_EQ(send(f->ifp(), echo_packet(a6("::"), kPeerAddr, 8)), EOPNOTSUPP);
        EXPECT_EQ(send(f->ifp(), echo_packet(a6("ff02::1"), kPeerAddr, 8)), EOPNOTSUPP);
        EXPECT_EQ(ip6stat_of(IP6_STAT_BADSCOPE), bad + 2);
        f->take_sent();
        EXPECT_EQ(send(f->ifp(), echo_packet(a6("::"), kPeerAddr, 8), nullptr, IPV6_UNSPECSRC), 0);
        EXPECT_EQ(packets_of(wait_sent_others(f, 1)).size(), 1u);
    });
}

// Packets to ::1 and to own addresses never reach the wire: they come back through lo0 and
// are answered there.
TEST(Ipv6Output, LoopbackPathForOwnAddresses)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        struct Row {
            const char *what;
            Ip6 addr;
        };
        const std::vector<Row> rows = {
            {"::1", a6("::1")}, {"the global address", kOurAddr}, {"the link-local address", kOurLL}};
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            uint64_t echo_in = icmp6stat_of(ICMP6_STAT_INHIST + 128);
            uint64_t reply_in = icmp6stat_of(ICMP6_STAT_INHIST + 129);
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), echo_packet(r.addr, r.addr, 100)), 0);
            EXPECT_TRUE(
                stack_test::eventually([&] { return icmp6stat_of(ICMP6_STAT_INHIST + 129) == reply_in + 1; }, 10));
            EXPECT_EQ(icmp6stat_of(ICMP6_STAT_INHIST + 128), echo_in + 1);
            EXPECT_TRUE(packets_of(without_listener_messages(settle_sent(f))).empty()) << "nothing on fake0";
        }
    });
}

// One fragment's fields.
struct Frag {
    uint32_t id, offset;
    bool more;
    size_t data;
};
std::vector<Frag> fragments_of(const std::vector<Bytes> &packets, Bytes *reassembled, size_t unfrag)
{
    std::vector<Frag> out;
    for (const Bytes &p : packets) {
        size_t fh = 40 + unfrag;
        if (unfrag == 0) {
            EXPECT_EQ(p[IP6H_NXT], 44) << "the fixed header names the fragment header";
        }
        Frag fr{get_be32(p.data(), fh + 4), static_cast<uint32_t>(get_be16(p.data(), fh + 2) & 0xfff8),
                (get_be16(p.data(), fh + 2) & 1) != 0, p.size() - fh - 8};
        EXPECT_EQ(get_be16(p.data(), IP6H_PLEN), p.size() - 40);
        if (reassembled->size() < fr.offset + fr.data)
            reassembled->resize(fr.offset + fr.data);
        std::memcpy(reassembled->data() + fr.offset, p.data() + fh + 8, fr.data);
        out.push_back(fr);
    }
    return out;
}

TEST(Ipv6Output, FragmentsAtThePathMtuAndTheMinimum)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        struct Row {
            const char *what;
            size_t echo_data;
            int flags;
            uint32_t route_mtu;
            std::vector<size_t> pieces;  // data bytes of each fragment
        };
        // 3008 bytes of ICMPv6 at 1500: (1500 - 40 - 8) rounded down to 8 is 1448 a piece.
        const std::vector<Row> rows = {
            {"at the link MTU", 3000, 0, 0, {1448, 1448, 112}},
            {"at the minimum MTU on request", 1400, IPV6_MINMTU, 0, {1232, 176}},
            {"a route MTU below the minimum fragments every packet", 100, 0, 1000, {108}},
            {"at the minimum for a route MTU below it", 2000, 0, 1000, {1232, 776}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            in_stack([&] {
                struct in6_addr peer;
                std::memcpy(peer.s6_addr, kPeerAddr.data(), 16);
                in6_setscope(&peer, f->ifp(), nullptr);
                struct rtentry *rt = nd6_lookup(&peer, 0, f->ifp());
                ASSERT_NE(rt, nullptr);
                rt->rt_rmx.rmx_mtu = r.route_mtu;
            });
            uint64_t fragmented = ip6stat_of(IP6_STAT_FRAGMENTED), ofrags = ip6stat_of(IP6_STAT_OFRAGMENTS);
            f->take_sent();
            Bytes pkt = echo_packet(kOurAddr, kPeerAddr, r.echo_data);
            ASSERT_EQ(send(f->ifp(), pkt, nullptr, r.flags), 0);
            std::vector<Bytes> sent = packets_of(wait_sent_others(f, r.pieces.size()));
            ASSERT_EQ(sent.size(), r.pieces.size());
            Bytes whole;
            std::vector<Frag> frags = fragments_of(sent, &whole, 0);
            uint32_t at = 0;
            for (size_t i = 0; i < frags.size(); i++) {
                EXPECT_EQ(frags[i].data, r.pieces[i]) << "fragment " << i;
                EXPECT_EQ(frags[i].offset, at) << "fragment " << i;
                EXPECT_EQ(frags[i].more, i + 1 < frags.size()) << "fragment " << i;
                EXPECT_EQ(frags[i].id, frags[0].id) << "fragment " << i;
                EXPECT_LE(sent[i].size(), r.flags || r.route_mtu ? 1280u : 1500u);
                at += static_cast<uint32_t>(frags[i].data);
            }
            EXPECT_EQ(whole, Bytes(pkt.begin() + 40, pkt.end())) << "the payload, cut and put together";
            EXPECT_EQ(ip6stat_of(IP6_STAT_FRAGMENTED), fragmented + 1);
            EXPECT_EQ(ip6stat_of(IP6_STAT_OFRAGMENTS), ofrags + r.pieces.size());
        }
        // The unfragmentable part goes in front of every fragment; the destination options
        // behind a routing header are fragmented with the payload.
        in_stack([&] {
            struct in6_addr peer;
            std::memcpy(peer.s6_addr, kPeerAddr.data(), 16);
            in6_setscope(&peer, f->ifp(), nullptr);
            nd6_lookup(&peer, 0, f->ifp())->rt_rmx.rmx_mtu = 0;
        });
        const Bytes hbh = opts_header(0, opt(5, {0, 0}));
        const Bytes dst2 = opts_header(0, opt(0x1e, Bytes(10, 5)));
        struct ip6_pktopts o = no_options();
        o.ip6po_hbh = ext(hbh);
        o.ip6po_dest2 = ext(dst2);
        f->take_sent();
        ASSERT_EQ(send(f->ifp(), echo_packet(kOurAddr, kPeerAddr, 2000), &o), 0);
        std::vector<Bytes> sent = packets_of(wait_sent_others(f, 2));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(chain_of(sent[0]).types, (std::vector<uint8_t>{0, 44, 60, 58}));
        EXPECT_EQ(chain_of(sent[1]).types, (std::vector<uint8_t>{0, 44, 60})) << "a later fragment";
        // Without fragmentation: the don't-fragment option, and the jumbo rule below.
        o = no_options();
        o.ip6po_flags = IP6PO_DONTFRAG;
        EXPECT_EQ(send(f->ifp(), echo_packet(kOurAddr, kPeerAddr, 2000), &o), EMSGSIZE);
    });
}

// Each fragmented datagram gets its own identification, and they do not count up: an onlooker
// can neither tell the next one nor how many datagrams went between two.
TEST(Ipv6Output, FragmentIdentificationsAreUnpredictable)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        std::vector<uint32_t> ids;
        for (int i = 0; i < 64; i++) {
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), echo_packet(kOurAddr, kPeerAddr, 2000), nullptr, 0), 0);
            std::vector<Bytes> sent = packets_of(wait_sent_others(f, 2));
            ASSERT_EQ(sent.size(), 2u);
            Bytes whole;
            std::vector<Frag> frags = fragments_of(sent, &whole, 0);
            EXPECT_EQ(frags[0].id, frags[1].id) << "one identification per datagram";
            ids.push_back(frags[0].id);
        }
        std::set<uint32_t> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size()) << "no identification repeats";
        std::set<uint32_t> steps;
        for (size_t i = 1; i < ids.size(); i++)
            steps.insert(ids[i] - ids[i - 1]);
        EXPECT_GT(steps.size(), ids.size() / 2) << "the identifications are no counter";
    });
}

// A transport's pending checksum is completed by output over its seed, the pseudo-header sum,
// in which a scoped address's zone word is not: the wire's checksum is right.
TEST(Ipv6Output, DelayedChecksumsLeaveTheZoneWordOut)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        struct Row {
            const char *what;
            Ip6 src, dst;
        };
        const std::vector<Row> rows = {{"global", kOurAddr, kPeerAddr}, {"link-local", kOurLL, kPeerLL}};
        // The peer's link-local address is known too.
        inject(f, to_us(ip6({kPeerLL, solicited(kOurLL), 58, 255},
                            icmp6(kPeerLL, solicited(kOurLL), 135, 0, 0, nd_body(kOurLL, 1, &kPeerMac)))));
        wait_sent(f, 1);
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            Bytes udp = {0x9c, 0x40, 0x00, 0x35, 0, 0, 0, 0};
            Bytes data = {'z', 'o', 'n', 'e', 's', '!'};
            udp.insert(udp.end(), data.begin(), data.end());
            put_be16(udp.data(), 4, static_cast<uint16_t>(udp.size()));
            Hdr h;
            h.src = r.src;
            h.dst = r.dst;
            h.nxt = 17;
            Bytes pkt = ip6(h, udp);
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), pkt, nullptr, 0,
                           [&](struct mbuf *m) {
                               // The seed over the addresses as the stack holds them (zones inside).
                               uint8_t *ip = mtod(m, uint8_t *);
                               uint16_t seed =
                                   in6_pseudo_sum(ip + IP6H_SRC, ip + IP6H_DST, 17, static_cast<uint32_t>(udp.size()));
                               std::memcpy(ip + 40 + 6, &seed, 2);
                               m->m_pkthdr.csum_flags = M_CSUM_UDPv6;
                               m->m_pkthdr.csum_data = 6;
                           }),
                      0);
            std::vector<Bytes> sent = wait_sent_others(f, 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(
                pk::check(sent[0], pk::ether().dst(kPeerMac) / pk::ipv6().src(r.src).dst(r.dst).next_header(17) /
                                       pk::udp().sport(40000).dport(53).checksum_required() / pk::payload(data)));
        }
    });
}

// A TCP super-segment marked for segmentation: an interface that cannot segment gets segments
// of the marked size with valid checksums (over the pseudo-header without the zone word of a
// link-local pair); one that can gets the super-segment whole, its checksum left to it.
TEST(Ipv6Output, TcpSuperSegmentsCutWhenTheInterfaceCannot)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        inject(f, to_us(ip6({kPeerLL, solicited(kOurLL), 58, 255},
                            icmp6(kPeerLL, solicited(kOurLL), 135, 0, 0, nd_body(kOurLL, 1, &kPeerMac)))));
        wait_sent_others(f, 1);
        struct Row {
            const char *what;
            Ip6 src, dst;
            bool capable;
            size_t frames;
        };
        const std::vector<Row> rows = {{"global, cut in software", kOurAddr, kPeerAddr, false, 3},
                                       {"link-local, cut in software", kOurLL, kPeerLL, false, 3},
                                       {"global, the interface cuts", kOurAddr, kPeerAddr, true, 1}};
        constexpr uint32_t kSeg = 1200, kSeq = 0x10203040;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            in_stack([&] {
                if (r.capable)
                    f->ifp()->if_capenable_tx |= IFCAP_TSOv6;
                else
                    f->ifp()->if_capenable_tx &= ~static_cast<uint64_t>(IFCAP_TSOv6);
            });
            Bytes tcp = {0x9c, 0x41, 0x00, 0x50, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 1, 0x50, 0x18, 0x20, 0, 0, 0, 0, 0};
            Bytes data(3 * kSeg);
            for (size_t i = 0; i < data.size(); i++)
                data[i] = static_cast<uint8_t>(i * 11 + 3);
            tcp.insert(tcp.end(), data.begin(), data.end());
            Hdr h;
            h.src = r.src;
            h.dst = r.dst;
            h.nxt = 6;
            Bytes pkt = ip6(h, tcp);
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), pkt, nullptr, 0,
                           [&](struct mbuf *m) {
                               uint8_t *ip = mtod(m, uint8_t *);
                               uint16_t seed = in6_pseudo_sum(ip + IP6H_SRC, ip + IP6H_DST, 6, 0);
                               std::memcpy(ip + 40 + 16, &seed, 2);
                               m->m_pkthdr.csum_flags = M_CSUM_TSOv6 | M_CSUM_TCPv6;
                               m->m_pkthdr.csum_data = 16;
                               m->m_pkthdr.segsz = kSeg;
                           }),
                      0);
            std::vector<Bytes> sent = wait_sent_others(f, r.frames);
            ASSERT_EQ(sent.size(), r.frames);
            if (r.capable) {
                EXPECT_EQ(sent[0].size(), 14 + pkt.size()) << "one frame above the MTU, for the interface";
                continue;
            }
            for (size_t k = 0; k < sent.size(); k++) {
                Bytes piece(data.begin() + static_cast<long>(k * kSeg),
                            data.begin() + static_cast<long>((k + 1) * kSeg));
                EXPECT_TRUE(pk::check(
                    sent[k],
                    pk::ether().dst(kPeerMac) /
                        pk::ipv6().src(r.src).dst(r.dst).next_header(6).payload_length(
                            static_cast<uint16_t>(20 + kSeg)) /
                        pk::tcp().sport(40001).dport(80).seq(kSeq + static_cast<uint32_t>(k) * kSeg).flags(0x18) /
                        pk::payload(piece)))
                    << "segment " << k;
            }
        }
        in_stack([&] { f->ifp()->if_capenable_tx &= ~static_cast<uint64_t>(IFCAP_TSOv6); });
    });
}

TEST(Ipv6Output, JumboPayloads)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        // A link that takes jumbograms, and no smaller path MTU kept for the peer.
        auto link_mtu = [&](uint32_t mtu) {
            in_stack([&] {
                f->ifp()->if_mtu = mtu;
                nd6_setmtu(f->ifp());
                struct in6_addr peer;
                std::memcpy(peer.s6_addr, kPeerAddr.data(), 16);
                in6_setscope(&peer, f->ifp(), nullptr);
                nd6_lookup(&peer, 0, f->ifp())->rt_rmx.rmx_mtu = 0;
            });
        };
        link_mtu(131072);
        struct Row {
            const char *what;
            Bytes hbh;       // the options' hop-by-hop header, or none
            Bytes want_hbh;  // the hop-by-hop header on the wire (its next header aside)
        };
        const Bytes six = opts_header(0, opt(5, {0, 0}));  // 6 bytes of options
        const std::vector<Row> rows = {
            {"a new hop-by-hop header", {}, {0, 0xc2, 4, 0, 1, 0x11, 0x78}},
            {"appended to the given one", six, {1, 5, 2, 0, 0, 1, 0, 1, 0, 0xc2, 4, 0, 1, 0x11, 0x78}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            struct ip6_pktopts o = no_options();
            if (!r.hbh.empty())
                o.ip6po_hbh = ext(r.hbh);
            Bytes pkt = echo_packet(kOurAddr, kPeerAddr, 70000 - 8 - r.hbh.size());
            f->take_sent();
            ASSERT_EQ(send(f->ifp(), pkt, r.hbh.empty() ? nullptr : &o), 0);
            std::vector<Bytes> sent = packets_of(wait_sent_others(f, 1));
            ASSERT_EQ(sent.size(), 1u);
            const Bytes &p = sent[0];
            EXPECT_EQ(get_be16(p.data(), IP6H_PLEN), 0) << "the fixed header's length is 0";
            EXPECT_EQ(p[6], 0);
            EXPECT_EQ(p[40], 58);
            EXPECT_EQ(Bytes(p.begin() + 41, p.begin() + 41 + static_cast<long>(r.want_hbh.size())), r.want_hbh);
            EXPECT_EQ(p.size() - 40, 70008u) << "the option's length: everything after the fixed header";
        }
        // A jumbo payload goes whole or not at all.
        link_mtu(1500);
        EXPECT_EQ(send(f->ifp(), echo_packet(kOurAddr, kPeerAddr, 70000)), EMSGSIZE);
        // One received is taken in at its jumbo length (its answer would need fragments, which
        // a jumbo payload cannot have: none is sent).
        link_mtu(131072);
        Bytes echo = echo_request(kPeerAddr, kOurAddr, 1, 1, Bytes(70000, 0x5a));
        Bytes jumbo_opt = opt(0xc2, {0, 0, 0, 0});
        put_be32(jumbo_opt.data(), 2, static_cast<uint32_t>(8 + echo.size()));
        Hdr h;
        h.nxt = 0;
        h.plen = 0;
        uint64_t echoes = icmp6stat_of(ICMP6_STAT_INHIST + 128), sums = icmp6stat_of(ICMP6_STAT_CHECKSUM);
        inject(f, to_us(ip6(h, cat({opts_header(58, jumbo_opt), echo}))));
        EXPECT_TRUE(stack_test::eventually([&] { return icmp6stat_of(ICMP6_STAT_INHIST + 128) == echoes + 1; }, 10));
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_CHECKSUM), sums) << "the whole message was summed";
    });
}

// Every frame the stack sends, for every kind of traffic the table makes it send: no address
// in fe80::/10, ff01::/16 or ff02::/16 carries a zone in its second word, in the fixed header,
// in a quoted packet of an error, or as a neighbour-discovery target.
TEST(Ipv6Output, NoZoneOnTheWire)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        inject(f, to_us(ip6({kPeerLL, solicited(kOurLL), 58, 255},
                            icmp6(kPeerLL, solicited(kOurLL), 135, 0, 0, nd_body(kOurLL, 1, &kPeerMac)))));
        const std::vector<Ip6> ours = {kOurLL, kOurAddr}, peers = {kPeerLL, kPeerAddr},
                               groups = {a6("ff02::1"), solicited(kOurLL), a6("ff01::1"), a6("ff02::2")};
        std::mt19937_64 rng(38);
        auto pick = [&](const std::vector<Ip6> &v) { return v[rng() % v.size()]; };
        auto scoped = [](const uint8_t *a) {
            return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||
                   (a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2));
        };
        std::vector<Bytes> all;
        for (int i = 0; i < 300; i++) {
            Ip6 src = pick(peers), dst = rng() % 3 == 0 ? pick(groups) : pick(ours);
            Bytes frame_out;
            switch (rng() % 6) {
            case 0:  // an echo request
                inject(f, frame(dst[0] == 0xff ? group_mac(dst) : kOurMac, kPeerMac,
                                ip6({src, dst}, echo_request(src, dst, 1, static_cast<uint16_t>(i), {1, 2}))));
                break;
            case 1:  // an option to report
                inject(f, frame(dst[0] == 0xff ? group_mac(dst) : kOurMac, kPeerMac,
                                ip6({src, dst, 0},
                                    cat({opts_header(58, opt(0x9e, {0, 0})), echo_request(src, dst, 1, 1, {})}))));
                break;
            case 2:  // a routing header in the way
                inject(f, to_us(ip6({src, pick(ours), 43},
                                    cat({routing_header(58, 0, 1, {kFar}), echo_request(src, kFar, 1, 1, {})}))));
                break;
            case 3:  // a solicitation
                inject(f, frame(group_mac(solicited(dst)), kPeerMac,
                                ip6({src, solicited(pick(ours)), 58, 255},
                                    icmp6(src, solicited(pick(ours)), 135, 0, 0, nd_body(pick(ours), 1, &kPeerMac)))));
                break;
            case 4:  // our own packets to scoped destinations
                send(f->ifp(), echo_packet(kOurLL, pick(rng() % 2 ? peers : groups), 20 + rng() % 1500));
                break;
            case 5:  // a payload length of 0 under a hop-by-hop header
                inject(f, to_us(ip6({src, pick(ours), 0, 64, 0},
                                    cat({opts_header(58, {}), echo_request(src, kOurAddr, 1, 1, {})}))));
                break;
            }
            for (Bytes &s : f->take_sent())
                all.push_back(std::move(s));
        }
        for (Bytes &s : settle_sent(f, 300))
            all.push_back(std::move(s));
        size_t looked = 0;
        for (const Bytes &p : packets_of(all)) {
            std::vector<size_t> at = {IP6H_SRC, IP6H_DST};
            Chain c = chain_of(p);
            if (c.types.back() == 58 && c.upper + 8 <= p.size()) {
                uint8_t type = p[c.upper];
                if (type < 128 && c.upper + 8 + 40 <= p.size()) {
                    at.push_back(c.upper + 8 + IP6H_SRC);
                    at.push_back(c.upper + 8 + IP6H_DST);
                }
                if ((type == 135 || type == 136) && c.upper + 24 <= p.size())
                    at.push_back(c.upper + 8);
            }
            for (size_t off : at) {
                looked++;
                const uint8_t *a = p.data() + off;
                if (scoped(a)) {
                    EXPECT_EQ(a[2] | a[3], 0) << "a zone at byte " << off << " of\n" << pk::hexdump(p);
                }
            }
        }
        EXPECT_GT(looked, 600u) << "the table made the stack send";
    });
}

}  // namespace
