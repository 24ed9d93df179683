// UDP in a running stack: datagrams through lo0 both ways, the input checks as a table of
// crafted datagrams (lengths that disagree with the IP header, truncated headers, checksums),
// delivery of broadcasts to every sharing socket, port unreachable and what suppresses it,
// the error a connected socket then reports, the receive-buffer limit, control messages, the
// send errors, the encapsulation option and ESP carried in UDP.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sock_env.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/route/route.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/socket/socket.h"

using namespace socktest;

// What reached IPsec input as ESP taken out of UDP: the packet's bytes and the ports tag (the
// link wraps IPsec's entry, so the packet stops here).
namespace {
// Both vectors gain one entry for each call of the wrapper below, so the same index in each speaks
// of the same packet. Nothing there empties them; a test that counts entries clears both before it
// injects.
std::vector<Bytes> esp_packets;
std::vector<Bytes> esp_tags;
}  // namespace

// Has C linkage so that its symbol is the plain name the linker's wrapping looks for. The variadic
// tail stands for the remaining arguments, which are not read. The packet is taken over as the
// wrapped function would take it, so it must be freed here.
extern "C" void __wrap_ipsec4_common_input(struct mbuf *m, ...)
{
    Bytes b(size_t(m->m_pkthdr.len));
    // Copies through the whole mbuf chain, since the headers and payload need not lie in one
    // buffer.
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    esp_packets.push_back(b);
    struct m_tag *t = m_tag_find(m, PACKET_TAG_IPSEC_NAT_T_PORTS, nullptr);
    if (t != nullptr) {
        // A tag's data follows its header directly, and m_tag_len counts that data alone, so t + 1
        // is the first data byte.
        const auto *p = reinterpret_cast<const uint8_t *>(t + 1);
        esp_tags.push_back(Bytes(p, p + t->m_tag_len));
    } else {
        // An empty entry for an untagged packet keeps the two vectors in step.
        esp_tags.push_back({});
    }
    // Freed only now, because the tag read above belongs to the packet and goes with it.
    m_freem(m);
}

namespace {

// Host byte order: the route test converts it with hton32 before it goes into a sockaddr.
const uint32_t kLo = ip("127.0.0.1");

// Builds a complete IPv4 packet from 127.0.0.1. The addresses go both to udp() and into the IP
// header because the UDP checksum covers a pudo-header holding them; if the two differed, the
// checksum would not match.
Bytes datagram(uint16_t sport, uint16_t dport, const Bytes &payload, uint32_t dst = ip("127.0.0.1"))
{
    Ip4 h;
    h.src = kLo;
    h.dst = dst;
    return h.build(udp(kLo, sport, dst, dport, payload));
}


// The second socket never binds: its first send gives it a port, which the receiver learns from
// the datagram's source and answers to. The reply arriving shows that this implicit port is really
// open for input.
TEST(Udp, DatagramsBothWaysThroughLoopback)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock a(SOCK_DGRAM, 0, user), b(SOCK_DGRAM, 0, user);
            ASSERT_EQ(a.bind(kLo, 5000), 0);
            ASSERT_EQ(b.send_to({'h', 'i'}, kLo, 5000), 0);
            std::vector<Datagram> got = received(a);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, (Bytes{'h', 'i'}));
            EXPECT_EQ(dotted(got[0].src), "127.0.0.1");
            uint32_t baddr;
            uint16_t bport;
            // Read after the send, since before it the socket has no port to compare with.
            b.local(&baddr, &bport);
            EXPECT_EQ(got[0].sport, bport);
            EXPECT_EQ(baddr, 0u) << "a send to an address keeps the socket unconnected and unbound to one";
            ASSERT_EQ(a.send_to({'y', 'o'}, kLo, bport), 0);
            got = received(b);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, (Bytes{'y', 'o'}));
            EXPECT_EQ(got[0].sport, 5000);
        });
    });
}

// One crafted datagram and its expected outcome. The table fills it by position, so a new field
// must be added to every row in the same place.
struct InputCase {
    const char *what;
    int ip_len;      // total length field (-1: real)
    int ulen;        // UDP length field (-1: real)
    int sum;         // -1 computed
    size_t payload;
    int counter;     // the udpstat index that moves (-1: none)
    int delivered;   // bytes delivered, -1 for nothing
};

// Sends every row to one socket. This works because received() takes out what it returns, so each
// row starts with an empty buffer, and because counters are compared with a copy made just before
// the packet goes in.
TEST(Udp, InputChecksAsATable)
{
    // With 10 payload bytes the true UDP length is 18 and the IP payload is 18 too. A UDP length
    // of 14 leaves 14 - 8 = 6 bytes to deliver, 20 claims two bytes that are not there, and 4 is
    // less than the 8-byte header. A total length of 24 leaves only 4 bytes for UDP.
    const InputCase cases[] = {
        {"a good datagram", -1, -1, -1, 10, -1, 10},
        {"a zero checksum is no checksum", -1, -1, 0, 10, -1, 10},
        {"UDP length shorter than the IP payload: trimmed", -1, 8 + 6, -1, 10, -1, 6},
        {"UDP length longer than the IP payload", -1, 8 + 12, -1, 10, UDP_STAT_BADLEN, -1},
        {"UDP length below a header", -1, 4, -1, 10, UDP_STAT_BADLEN, -1},
        {"a bad checksum", -1, -1, 0x1234, 10, UDP_STAT_BADSUM, -1},
        {"a truncated UDP header", 20 + 4, -1, -1, 0, UDP_STAT_HDROPS, -1},
    };
    scenario({}, [&] {
        in_stack([&] {
            // Without this the bad-checksum row would be delivered and its counter would stay
            // still.
            udp_do_loopback_cksum = 1;  // lo0 skips checksums otherwise
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            ASSERT_EQ(s.bind(kLo, 5001), 0);
            for (const InputCase &c : cases) {
                Bytes payload(c.payload, 'p');
                Bytes u = udp(kLo, 9, kLo, 5001, payload, c.sum, c.ulen);
                // Cuts the real bytes to the 4 that the total length of 24 promises, so that IP
                // finds nothing missing and the packet gets as far as the UDP header check.
                if (c.ip_len == 20 + 4)
                    u.resize(4);
                Ip4 h;
                h.src = kLo;
                h.dst = kLo;
                h.len = c.ip_len;
                uint64_t before[UDP_NSTATS];
                std::memcpy(before, udpstat, sizeof before);
                inject(loopback(), h.build(u));
                std::vector<Datagram> got = received(s);
                if (c.delivered < 0) {
                    EXPECT_TRUE(got.empty()) << c.what;
                } else {
                    ASSERT_EQ(got.size(), 1u) << c.what;
                    EXPECT_EQ(got[0].data.size(), size_t(c.delivered)) << c.what;
                }
                // Rows with -1 say nothing about the counters; they are judged by the delivery
                // alone.
                if (c.counter >= 0) {
                    EXPECT_EQ(udpstat[c.counter] - before[c.counter], 1u) << c.what;
                }
            }
            udp_do_loopback_cksum = 0;
        });
    });
}

// Each inner block closes its sockets at its end, so the second case starts without those of the
// first.
TEST(Udp, BroadcastsReachEverySocketThatSharesThePort)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            const uint32_t all = ip("255.255.255.255");
            {
                Sock a(SOCK_DGRAM, 0, user), b(SOCK_DGRAM, 0, user);
                // Both sockets need the option before they bind, or the second bind to the port
                // would be refused.
                a.so->so_options |= SO_REUSEPORT;
                b.so->so_options |= SO_REUSEPORT;
                ASSERT_EQ(a.bind(0, 5002), 0);
                ASSERT_EQ(b.bind(0, 5002), 0);
                inject(loopback(), datagram(9, 5002, {'b'}, all));
                EXPECT_EQ(received(a).size(), 1u);
                EXPECT_EQ(received(b).size(), 1u);
                // A unicast datagram goes to one of them only.
                inject(loopback(), datagram(9, 5002, {'u'}));
                // Only the sum is checked, so the test does not depend on which of the two is
                // picked.
                EXPECT_EQ(received(a).size() + received(b).size(), 1u);
            }
            {
                // A socket without the options ends the walk: the newest one, first in the
                // list, gets the broadcast and the older one nothing.
                Sock older(SOCK_DGRAM, 0, user);
                older.so->so_options |= SO_REUSEPORT;
                ASSERT_EQ(older.bind(0, 5003), 0);
                Sock newer(SOCK_DGRAM, 0, user);
                newer.so->so_options |= SO_REUSEPORT;
                ASSERT_EQ(newer.bind(0, 5003), 0);
                // The option was needed to bind beside the older socket. Clearing it afterwards
                // changes only delivery, which looks at the options when the datagram arrives. The
                // cast brings the int that ~ yields back to 16 bits.
                newer.so->so_options &= int16_t(~SO_REUSEPORT);
                inject(loopback(), datagram(9, 5003, {'b'}, all));
                EXPECT_EQ(received(newer).size(), 1u);
                EXPECT_EQ(received(older).size(), 0u);
            }
        });
    });
}

// The same two wildcard sockets as in the broadcast test, but started with an option under which a
// unicast datagram is copied to both instead of going to one.
TEST(Udp, UnicastLikeBroadcastWithTheStartOption)
{
    scenario({"-p", "tcpip", "reuseport_unicast"}, [] {
        in_stack([] {
            Client user(1000);
            Sock a(SOCK_DGRAM, 0, user), b(SOCK_DGRAM, 0, user);
            a.so->so_options |= SO_REUSEPORT;
            b.so->so_options |= SO_REUSEPORT;
            ASSERT_EQ(a.bind(0, 5004), 0);
            ASSERT_EQ(b.bind(0, 5004), 0);
            inject(loopback(), datagram(9, 5004, {'u'}));
            EXPECT_EQ(received(a).size(), 1u);
            EXPECT_EQ(received(b).size(), 1u);
        });
    });
}

// A datagram nobody takes: port unreachable for a unicast one, nothing for what was sent to
// many. The ICMP error comes back through lo0 to a raw ICMP socket.
TEST(Udp, PortUnreachableAndWhatSuppressesIt)
{
    scenario({}, [] {
        in_stack([] {
            // Uid 0, since opening a raw socket is a privilege.
            Client root(0);
            Sock icmp(SOCK_RAW, IPPROTO_ICMP, root);
            ASSERT_EQ(icmp.error, 0);
            struct {
                const char *what;
                uint32_t dst;
                // Link-level flags that inject() puts on the packet, independent of the IP
                // destination; either of them is enough to suppress the error.
                uint32_t mflags;
                int counter;
                bool icmp_sent;
            } cases[] = {
                {"unicast", kLo, 0, UDP_STAT_NOPORT, true},
                {"a link-level broadcast", kLo, M_BCAST, UDP_STAT_NOPORTBCAST, false},
                {"a link-level multicast", kLo, M_MCAST, UDP_STAT_NOPORTBCAST, false},
                {"the limited broadcast address", ip("255.255.255.255"), 0, UDP_STAT_NOPORTBCAST, false},
                // What came out of a tunnel has lost the link-level marks; its IP destination
                // still says it went to many.
                {"a multicast destination without the marks", ip("224.0.0.1"), 0, UDP_STAT_NOPORTBCAST, false},
            };
            for (auto &c : cases) {
                // Taken anew for each row, as several rows move the same counter.
                uint64_t before = udpstat[c.counter];
                inject(loopback(), datagram(9, 5999, {'x'}, c.dst), c.mflags);
                EXPECT_EQ(udpstat[c.counter] - before, 1u) << c.what;
                std::vector<Datagram> got = received(icmp);
                if (!c.icmp_sent) {
                    EXPECT_TRUE(got.empty()) << c.what;
                    continue;
                }
                ASSERT_EQ(got.size(), 1u) << c.what;
                const Bytes &p = got[0].data;
                // The outer IP header, the ICMP header, the quoted IP header and the quoted UDP
                // header: 56 bytes, which makes the indexing below valid.
                ASSERT_GE(p.size(), 20u + 8 + 20 + 8);
                // A raw socket delivers the IP header as well, so the ICMP type is at byte 20 and
                // the code at byte 21.
                EXPECT_EQ(p[20], 3) << "destination unreachable";
                EXPECT_EQ(p[21], 3) << "port";
                // The quoted IP header starts at 28 and its UDP header at 48, so the destination
                // port is in bytes 50 and 51: 0x17 and 0x6f for 5999.
                EXPECT_EQ((p[28 + 22] << 8) | p[28 + 23], 5999) << "the quoted UDP header";
            }
        });
    });
}

TEST(Udp, AConnectedSocketHearsOfTheRefusal)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            ASSERT_EQ(s.connect(kLo, 5998), 0);
            // The send itself succeeds although nobody listens on the port. The refusal comes back
            // later as an ICMP error and is left on the socket for take_error() to find.
            ASSERT_EQ(s.send({'q'}), 0);
            EXPECT_EQ(s.take_error(), ECONNREFUSED) << "port unreachable, reported to the connection";
            Sock other(SOCK_DGRAM, 0, user);
            ASSERT_EQ(other.bind(kLo, 0), 0);
            // Same destination, same refusal; only the missing connection differs from the first
            // half.
            ASSERT_EQ(other.send_to({'q'}, kLo, 5998), 0);
            EXPECT_EQ(other.take_error(), 0) << "an unconnected socket hears nothing";
        });
    });
}

// A connected socket whose source its connect chose: the route goes, the send fails with
// EHOSTUNREACH once, and the socket chooses its source again on the next send.
TEST(Udp, ALostRouteMakesTheNextSendChooseTheSourceAgain)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock rx(SOCK_DGRAM, 0, user), s(SOCK_DGRAM, 0, user);
            ASSERT_EQ(rx.bind(kLo, 5010), 0);
            ASSERT_EQ(s.connect(kLo, 5010), 0);
            ASSERT_EQ(s.send({'1'}), 0);
            EXPECT_EQ(received(rx).size(), 1u);
            uint32_t a;
            uint16_t port;
            s.local(&a, &port);
            ASSERT_EQ(dotted(a), "127.0.0.1");

            // The host route to 127.0.0.1 goes away, and with it the cached one.
            struct sockaddr_in dst;
            sockaddr_in_init(&dst, hton32(kLo), 0);
            // Returns the entry with a reference held, which rtfree() gives back once the copies
            // are made.
            struct rtentry *rt = rtalloc1(sintosa(&dst), 0, nullptr);
            ASSERT_NE(rt, nullptr);
            // The key and gateway belong to the route entry and may go with it, yet both are
            // needed again to add the route back. Each sockaddr carries its own size in sa_len.
            Bytes key(rt_key(rt)->sa_len), gw(rt->rt_gateway->sa_len);
            std::memcpy(key.data(), rt_key(rt), key.size());
            std::memcpy(gw.data(), rt->rt_gateway, gw.size());
            int flags = rt->rt_flags;
            rtfree(rt);
            // The mask is null because a host route has none; the saved flags say which kind of
            // route is meant.
            ASSERT_EQ(rtrequest(RTM_DELETE, reinterpret_cast<const struct sockaddr *>(key.data()), nullptr, nullptr,
                                flags, nullptr),
                      0);
            EXPECT_EQ(s.send({'2'}), EHOSTUNREACH);
            s.local(&a, &port);
            EXPECT_EQ(a, 0u) << "the source goes with the route";
            // Losing the source does not undo the connection: the peer is kept, which is what lets
            // a later plain send choose a source again.
            EXPECT_EQ(s.pcb()->inp_state, INP_CONNECTED);
            // Unlike the send before it, this one starts without a source address and has to look
            // for one. Only failure is required, not a particular error.
            EXPECT_NE(s.send({'3'}), 0) << "no route, no source";

            // The route comes back: the next send picks the source again and arrives.
            ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr *>(key.data()),
                                reinterpret_cast<const struct sockaddr *>(gw.data()), nullptr, flags, nullptr),
                      0);
            ASSERT_EQ(s.send({'4'}), 0);
            s.local(&a, &port);
            EXPECT_EQ(dotted(a), "127.0.0.1");
            std::vector<Datagram> got = received(rx);
            // One datagram, the last: those sent while the route was gone were dropped, not queued
            // for its return.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, (Bytes{'4'}));
        });
    });
}

// Nothing is read while the 200 datagrams go in, so the buffer has to fill. Each one must then be
// either received or counted as dropped, with none lost silently.
TEST(Udp, AFullReceiveBufferDropsAndCounts)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            ASSERT_EQ(s.bind(kLo, 5005), 0);
            uint64_t before = udpstat[UDP_STAT_FULLSOCK];
            Bytes payload(1000, 'f');
            for (int i = 0; i < 200; ++i)
                inject(loopback(), datagram(9, 5005, payload));
            uint64_t dropped = udpstat[UDP_STAT_FULLSOCK] - before;
            std::vector<Datagram> got = received(s);
            EXPECT_GT(dropped, 0u);
            EXPECT_EQ(got.size() + dropped, 200u);
            // Counts payload alone. The buffer also holds a source address for each record, so
            // fewer datagrams may fit than this bound allows.
            EXPECT_LE(got.size() * 1000, size_t(udp_recvspace)) << "bounded by the receive buffer";
            // The socket buffer keeps its own count of refusals, which must agree with the
            // protocol's.
            EXPECT_EQ(uint64_t(s.so->so_rcv.sb_overflowed), dropped);
        });
    });
}

TEST(Udp, ControlMessagesAsAsked)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            // Bound to the wildcard, so the address the datagram was sent to can be learned only
            // from the control message.
            ASSERT_EQ(s.bind(0, 5006), 0);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_RECVDSTADDR, 1), 0);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_RECVIF, 1), 0);
            inject(loopback(), datagram(9, 5006, {'c'}));
            std::vector<Datagram> got = received(s);
            ASSERT_EQ(got.size(), 1u);
            bool dst = false, iface = false;
            // The key is the message's level in the high 16 bits and its type in the low ones. The
            // loop accepts the messages in either order, and the flags catch one that is absent.
            for (auto &[key, data] : got[0].control) {
                if (key == (IPPROTO_IP << 16 | IP_RECVDSTADDR)) {
                    dst = true;
                    EXPECT_EQ(data, (Bytes{127, 0, 0, 1}));
                }
                if (key == (IPPROTO_IP << 16 | IP_RECVIF)) {
                    iface = true;
                    ASSERT_GE(data.size(), 4u);
                    EXPECT_EQ(data[1], 18) << "a link-level address";
                    // The data is a link-level sockaddr: length, family, then a two-byte interface
                    // index, read here low byte first as a little-endian host stores it.
                    EXPECT_EQ(data[2] | data[3] << 8, loopback()->if_index);
                }
            }
            EXPECT_TRUE(dst);
            EXPECT_TRUE(iface);
        });
    });
}

TEST(Udp, TtlAndTosOfSentDatagrams)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock s(SOCK_DGRAM, 0, root);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_TTL, 7), 0);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_TOS, 0x10), 0);
            int v = 0;
            ASSERT_EQ(s.getopt(IPPROTO_IP, IP_TTL, &v), 0);
            EXPECT_EQ(v, 7);
            // Keeps the send from letting the stack run on, so that the packet is still waiting on
            // its way through lo0 when peek_looped() copies it. The settle() afterwards lets it
            // finish.
            s.settle_after = false;
            ASSERT_EQ(s.send_to({'t'}, kLo, 5007), 0);
            Bytes sent = peek_looped();
            settle();
            ASSERT_EQ(sent.size(), 20u + 8 + 1);
            EXPECT_EQ(sent[8], 7) << "TTL";
            EXPECT_EQ(sent[1], 0x10) << "TOS";
            EXPECT_EQ(sent[9], 17);
            // UDP starts at byte 20 and its length field is 4 bytes in; 8 bytes of header and 1 of
            // payload make 9.
            EXPECT_EQ((sent[24] << 8) | sent[25], 9) << "UDP length";
        });
    });
}

// The same socket serves both address errors: without a peer a plain send has no destination, and
// once connected it may not name another.
TEST(Udp, SendErrors)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            EXPECT_EQ(s.send({'x'}), ENOTCONN);
            ASSERT_EQ(s.connect(kLo, 5008), 0);
            EXPECT_EQ(s.send_to({'x'}, kLo, 5009), EISCONN);
            Sock big(SOCK_DGRAM, 0, user);
            // The largest payload is 65535 - 20 - 8 = 65507 bytes, so this is one byte too many.
            EXPECT_EQ(big.send_to(Bytes(65508, 'x'), kLo, 5008), EMSGSIZE) << "65508 + 28 does not fit";
        });
    });
}

// An unknown value of a known option gives EINVAL, an unknown option ENOPROTOOPT. The two modes
// exclude each other: the mask covers both flags, so each comparison also shows that the earlier
// mode was cleared, and 0 clears both.
TEST(Udp, EncapsulationOption)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            EXPECT_EQ(s.setopt(IPPROTO_UDP, UDP_ENCAP, 3), EINVAL);
            int v;
            EXPECT_EQ(s.getopt(IPPROTO_UDP, UDP_ENCAP, &v), EINVAL) << "set only";
            EXPECT_EQ(s.setopt(IPPROTO_UDP, 101, 1), ENOPROTOOPT);
            ASSERT_EQ(s.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
            EXPECT_EQ(s.pcb()->inp_flags & INP_ESPINUDP_ALL, INP_ESPINUDP);
            ASSERT_EQ(s.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP_NON_IKE), 0);
            EXPECT_EQ(s.pcb()->inp_flags & INP_ESPINUDP_ALL, INP_ESPINUDP_NON_IKE);
            ASSERT_EQ(s.setopt(IPPROTO_UDP, UDP_ENCAP, 0), 0);
            EXPECT_EQ(s.pcb()->inp_flags & INP_ESPINUDP_ALL, 0);
        });
    });
}

TEST(Udp, EspInUdpAsATable)
{
    // The first four bytes are not all zero, but the first eight are not a zero marker either, so
    // without the marker the non-IKE mode has to leave this as plain UDP.
    const Bytes esp = {0x00, 0x00, 0x12, 0x34, 0, 0, 0, 1, 'e', 's', 'p', '!'};
    Bytes marked(8, 0);
    marked.insert(marked.end(), esp.begin(), esp.end());
    struct {
        const char *what;
        int mode;
        Bytes payload;
        bool udp;        // delivered as a datagram
        bool ipsec;      // handed to IPsec input
        size_t skip;     // bytes of UDP header and marker removed
    } cases[] = {
        {"a keep-alive is swallowed", UDP_ENCAP_ESPINUDP, {0xff}, false, false, 0},
        {"four zero bytes mark IKE", UDP_ENCAP_ESPINUDP, {0, 0, 0, 0, 'i', 'k', 'e'}, true, false, 0},
        {"four bytes or less are plain UDP", UDP_ENCAP_ESPINUDP, {1, 2, 3, 4}, true, false, 0},
        {"anything else is ESP", UDP_ENCAP_ESPINUDP, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, 'e'}, false, true, 8},
        {"non-IKE: the eight-byte zero marker then ESP", UDP_ENCAP_ESPINUDP_NON_IKE, marked, false, true, 16},
        {"non-IKE: no marker is plain UDP", UDP_ENCAP_ESPINUDP_NON_IKE, esp, true, false, 0},
    };
    scenario({}, [&] {
        in_stack([&] {
            Client user(1000);
            for (auto &c : cases) {
                // A new socket for every row, closed at the end of the pass, so port 4500 can be
                // bound again and no mode carries over.
                Sock s(SOCK_DGRAM, 0, user);
                ASSERT_EQ(s.bind(kLo, 4500), 0);
                ASSERT_EQ(s.setopt(IPPROTO_UDP, UDP_ENCAP, c.mode), 0);
                esp_packets.clear();
                esp_tags.clear();
                uint64_t noport = udpstat[UDP_STAT_NOPORT];
                inject(loopback(), datagram(4501, 4500, c.payload));
                EXPECT_EQ(received(s).size(), c.udp ? 1u : 0u) << c.what;
                // A swallowed keep-alive and a packet passed to IPsec leave the socket empty too,
                // but they found their port, so no unreachable may be counted.
                EXPECT_EQ(udpstat[UDP_STAT_NOPORT], noport) << c.what << ": counted as delivered";
                ASSERT_EQ(esp_packets.size(), c.ipsec ? 1u : 0u) << c.what;
                if (!c.ipsec)
                    continue;
                const Bytes &p = esp_packets[0];
                EXPECT_EQ(p[9], 50) << c.what << ": protocol ESP";
                EXPECT_EQ(size_t(p[2] << 8 | p[3]), p.size()) << c.what << ": total length lowered";
                // For the marked row 20 + 8 + 20 - 16 = 32 bytes remain, for the unmarked one 20 +
                // 8 + 9 - 8 = 29.
                EXPECT_EQ(p.size(), 20 + 8 + c.payload.size() - c.skip) << c.what;
                // skip includes the 8-byte UDP header, which is not part of c.payload, so the ESP
                // bytes start at 0 without a marker and at 8 with one.
                EXPECT_EQ(Bytes(p.begin() + 20, p.end()), Bytes(c.payload.begin() + long(c.skip - 8), c.payload.end()))
                    << c.what;
                // The ports in network order: 4501 is 0x1195 and 4500 is 0x1194.
                EXPECT_EQ(esp_tags[0], (Bytes{0x11, 0x95, 0x11, 0x94})) << c.what << ": source then destination port";
            }
        });
    });
}

}  // namespace
