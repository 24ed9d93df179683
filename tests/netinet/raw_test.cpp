// Raw IPv4 sockets in a running stack: which sockets get which protocols, the header raw
// readers see (payload length and fragment field in host order), protocol unreachable for an
// unclaimed protocol (with DF too, and quoting the header as it came), sends with a header the
// client built (length, DF, identification filled in; malformed headers refused), size limits,
// bind and connect checks, and who may make one.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sock_env.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/socket/socket.h"

using namespace socktest;

namespace {

// Drives raw sockets over the loopback interface of a stack that scenario starts for each test,
// with the body run inside it by in_stack. A test opens its sockets first, then either injects a
// finished packet or sends through a socket, and reads with received what was queued. Calls on a
// socket give back the errno value itself, 0 for success, which the refusal tests compare
// directly.
const uint32_t kLo = ip("127.0.0.1");

// Source and destination are both loopback, so errors the stack sends back about such a packet
// also arrive here, where a raw ICMP socket can read them. The off argument is the whole fragment
// field, flags included: 0x4000 is DF alone.
Bytes packet(uint8_t proto, const Bytes &payload, uint16_t off = 0)
{
    Ip4 h;
    h.src = kLo;
    h.dst = kLo;
    h.p = proto;
    h.off = off;
    return h.build(payload);
}

// Reads two bytes as they lie, without swapping, so a test for host order fails if the field is
// still in network order. memcpy avoids an unaligned access; the caller makes sure that at + 1 is
// inside b.
uint16_t host16(const Bytes &b, size_t at)
{
    uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}

TEST(Raw, EachSocketGetsItsProtocol)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            // A socket of protocol 0 takes datagrams of every protocol tried here, so it stands in
            // both lists of takers below.
            std::vector<int> protos = {0, 1, 2, 47, 253};
            std::vector<std::unique_ptr<Sock>> socks;
            for (int p : protos) {
                socks.push_back(std::make_unique<Sock>(SOCK_RAW, p, root));
                ASSERT_EQ(socks.back()->error, 0) << p;
            }
            struct {
                uint8_t proto;
                std::vector<int> takers;
            } cases[] = {
                {253, {0, 253}},
                {1, {0, 1}},     // an echo reply: ICMP hands it to raw sockets
            };
            for (auto &c : cases) {
                // The echo reply needs a valid ICMP checksum to get as far as the sockets: its
                // words are all zero but for the checksum, and 0xffff makes the sum come out
                // right.
                Bytes payload = c.proto == 1 ? Bytes{0, 0, 0xff, 0xff, 0, 0, 0, 0} : Bytes{1, 2, 3, 4};
                inject(loopback(), packet(c.proto, payload));
                for (size_t i = 0; i < protos.size(); ++i) {
                    bool takes = std::find(c.takers.begin(), c.takers.end(), protos[i]) != c.takers.end();
                    // received has to empty the queue: the protocol 0 socket gets a datagram in
                    // both rounds and must show exactly one each time.
                    EXPECT_EQ(received(*socks[i]).size(), takes ? 1u : 0u)
                        << "protocol " << int(c.proto) << " at a socket of protocol " << protos[i];
                }
            }
        });
    });
}

TEST(Raw, ReadersGetLengthAndFragmentFieldInHostOrder)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock s(SOCK_RAW, 253, root);
            inject(loopback(), packet(253, Bytes(30, 'r'), 0x4000));
            std::vector<Datagram> got = received(s);
            ASSERT_EQ(got.size(), 1u);
            const Bytes &h = got[0].data;
            ASSERT_EQ(h.size(), 50u) << "the header comes with the payload";
            // The datagram is 50 bytes long in all, yet this field reads 30, because the 20 header
            // bytes are taken off before the reader sees it.
            EXPECT_EQ(host16(h, 2), 30) << "the payload length, host order";
            EXPECT_EQ(host16(h, 6), 0x4000) << "DF, host order";
            EXPECT_EQ(dotted(got[0].src), "127.0.0.1");
        });
    });
}

// Nobody takes protocol 253: protocol unreachable, quoting the header as it came.
TEST(Raw, UnclaimedProtocolGetsProtocolUnreachable)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            // This socket reads the error. It must not be one of protocol 0 or 253, which would
            // claim the datagram and leave nothing unreachable.
            Sock icmp(SOCK_RAW, IPPROTO_ICMP, root);
            for (uint16_t off : {uint16_t(0), uint16_t(0x4000)}) {
                // The counter runs on through both passes, so each compares with its own starting
                // value.
                uint64_t noproto = ipstat[IP_STAT_NOPROTO];
                Bytes sent = packet(253, {9, 9, 9, 9, 9, 9, 9, 9}, off);
                inject(loopback(), sent);
                EXPECT_EQ(ipstat[IP_STAT_NOPROTO] - noproto, 1u) << "fragment field " << off;
                std::vector<Datagram> got = received(icmp);
                ASSERT_EQ(got.size(), 1u) << "fragment field " << off;
                const Bytes &p = got[0].data;
                // Outer IP header 20, ICMP header 8, quoted IP header 20: the ICMP type is at byte
                // 20, its code at 21, and the quote covers bytes 28 to 47.
                ASSERT_GE(p.size(), 20u + 8 + 20);
                EXPECT_EQ(p[20], 3);
                EXPECT_EQ(p[21], 2) << "protocol unreachable";
                Bytes quoted(p.begin() + 28, p.begin() + 48);
                // Comparing with the bytes as injected shows that the host-order length and
                // fragment field made for raw readers do not leak into the quote.
                EXPECT_EQ(quoted, Bytes(sent.begin(), sent.begin() + 20)) << "the offending header unchanged";
            }
        });
    });
}

TEST(Raw, HeaderIncludedSendsAreCompleted)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            // tx has the same protocol, so it is a taker of its own datagram too; only rx is read.
            Sock rx(SOCK_RAW, 253, root), tx(SOCK_RAW, 253, root);
            ASSERT_EQ(tx.setopt(IPPROTO_IP, IP_HDRINCL, 1), 0);
            int v = 0;
            ASSERT_EQ(tx.getopt(IPPROTO_IP, IP_HDRINCL, &v), 0);
            EXPECT_EQ(v, 1);
            Ip4 h;
            h.src = kLo;
            h.dst = kLo;
            h.p = 253;
            // Zero length and zero identification are left for the stack to fill in, and the
            // checks below look for both.
            h.len = 0;
            h.id = 0;
            Bytes pkt = h.build(Bytes(12, 'h'));
            uint16_t df = 0x4000;   // written in host order, as the platform's clients do
            // Written after build so that the two bytes stay in host order, whatever order build
            // uses for the field.
            std::memcpy(&pkt[6], &df, 2);
            uint64_t rawout = ipstat[IP_STAT_RAWOUT];
            ASSERT_EQ(tx.send_to(pkt, kLo, 0), 0);
            EXPECT_EQ(ipstat[IP_STAT_RAWOUT] - rawout, 1u);
            std::vector<Datagram> got = received(rx);
            ASSERT_EQ(got.size(), 1u);
            const Bytes &g = got[0].data;
            // 12 is the completed total of 32 less the 20 bytes of header.
            EXPECT_EQ(host16(g, 2), 12) << "total length filled in (shown as the payload length)";
            EXPECT_EQ(host16(g, 6), 0x4000) << "DF went out set";
            EXPECT_NE(g[4] | g[5], 0) << "an identification was chosen";
        });
    });
}

TEST(Raw, PlainSendsGetAHeader)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock rx(SOCK_RAW, 253, root), tx(SOCK_RAW, 253, root);
            ASSERT_EQ(tx.send_to(Bytes(36, 'p'), kLo, 0), 0);
            std::vector<Datagram> got = received(rx);
            ASSERT_EQ(got.size(), 1u);
            const Bytes &g = got[0].data;
            ASSERT_EQ(g.size(), 20u + 36);
            EXPECT_EQ(host16(g, 2), 36) << "the payload length (the total length 56 on the wire)";
            EXPECT_EQ(g[8], 255) << "TTL";
            EXPECT_EQ(g[9], 253) << "the socket's protocol";
            EXPECT_EQ(Bytes(g.begin() + 20, g.end()), Bytes(36, 'p'));
        });
    });
}

TEST(Raw, MalformedClientHeadersAreRefused)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock tx(SOCK_RAW, 253, root);
            ASSERT_EQ(tx.setopt(IPPROTO_IP, IP_HDRINCL, 1), 0);
            Bytes good = packet(253, Bytes(20, 'x'));
            Bytes hl4 = good, hl15 = good;
            // Version 4 with a header length of 4 words, 16 bytes, where 5 words are the least
            // allowed.
            hl4[0] = 0x44;
            hl15[0] = 0x4f;   // 60 bytes of header in a 40-byte packet
            struct {
                const char *what;
                Bytes pkt;
                int expect;
            } cases[] = {
                {"shorter than a header", Bytes(good.begin(), good.begin() + 10), EINVAL},
                {"a header length below 5 words", hl4, EINVAL},
                {"a header longer than the packet", hl15, EINVAL},
                {"65536 bytes", Bytes(65536, 0x45), EMSGSIZE},
            };
            for (auto &c : cases)
                EXPECT_EQ(tx.send_to(c.pkt, kLo, 0), c.expect) << c.what;
            Sock plain(SOCK_RAW, 253, root);
            // Without IP_HDRINCL the stack adds the 20 bytes itself, so the limit falls on the
            // sum: 65536 is refused, one over the maximum of 65535.
            EXPECT_EQ(plain.send_to(Bytes(65516, 'x'), kLo, 0), EMSGSIZE) << "65516 + 20 does not fit";
        });
    });
}

TEST(Raw, BindConnectAndWhoMayOpen)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0), user(1000);
            // A refused open is kept in error, so the object still exists and can be asked for the
            // reason.
            Sock denied(SOCK_RAW, 1, user);
            EXPECT_EQ(denied.error, EPERM) << "raw sockets are root's";
            Sock s(SOCK_RAW, 1, root);
            EXPECT_EQ(s.bind(ip("192.0.2.99"), 0), EADDRNOTAVAIL);
            Bytes short_name = {15, AF_INET, 0, 0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(s.bind_raw(short_name), EINVAL);
            EXPECT_EQ(s.bind(kLo, 0), 0);
            // Order matters from here on: send without an address fails until connect has named a
            // peer, and after that send_to with an address fails instead, even for the same peer.
            EXPECT_EQ(s.send({1}), ENOTCONN);
            ASSERT_EQ(s.connect(kLo, 0), 0);
            EXPECT_EQ(s.send_to({1}, kLo, 0), EISCONN);
        });
    });
}

}  // namespace
