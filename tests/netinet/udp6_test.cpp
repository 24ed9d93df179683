// UDP's input half over IPv6 in a running stack: IPv6 sockets stand in the shared UDP table as
// the IPv6 subsystem will put them there (a block with the IPv6 family on a socket of the IPv6
// family), and IPv6 datagrams reach udp6_input as IPv6's protocol switch will hand them over.
// What is UDP's own is judged here: the input checks, the delivery walk with its IPv4-mapped
// rules, IPv4 datagrams offered to IPv6 sockets, ESP carried in UDP, the control messages and
// the port unreachable. The IPv6 lookups, ICMPv6 errors, control messages and IPsec input are
// the test environment's small versions and spies (sock6_env.h).
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sock6_env.h"
#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/standin/inet6.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netipsec/ipsec.h"

using namespace socktest;

extern "C" void __wrap_ipsec4_common_input(struct mbuf *m, ...)
{
    esp_seen.push_back({AF_INET, bytes_of(m), tag_of(m)});
    m_freem(m);
}

// IPsec's inbound verdict for IPv6 sockets (its entry wrapped by the link): a test refuses what
// it wants refused.
namespace {
bool refuse6 = false;
}
extern "C" int __wrap_ipsec6_in_reject(struct mbuf *, struct in6pcb *)
{
    return refuse6 ? 1 : 0;
}

namespace {

void input6(const Bytes &packet, uint32_t mflags = 0)
{
    EXPECT_TRUE(udp6_input_packet(packet, mflags)) << "the packet is consumed";
}

uint64_t stat6(int i)
{
    return udp6stat[i];
}

const uint32_t kLo = ip("127.0.0.1");

// An IPv4 datagram through lo0 into IPv4 input.
void input4(uint32_t dst, uint16_t sport, uint16_t dport, const Bytes &payload)
{
    Ip4 h;
    h.src = kLo;
    h.dst = dst;
    inject(loopback(), h.build(udp(kLo, sport, dst, dport, payload)));
}

struct CheckCase {
    const char *what;
    Dgram6 d;
    bool truncate;  // cut the packet to a 4-byte UDP header
    int counter;    // the udp6stat index that moves, -1 none
    bool delivered;
};

TEST(Udp6, InputChecksAsATable)
{
    Dgram6 good;
    Dgram6 nosum = good;
    nosum.sum = 0;
    Dgram6 badsum = good;
    badsum.sum = 0x1234;
    Dgram6 shortlen = good;
    shortlen.ulen = 8 + 1;
    Dgram6 longlen = good;
    longlen.ulen = 8 + 9;
    Dgram6 port0 = good;
    port0.dport = 0;
    Dgram6 mapsrc = good;
    mapsrc.src = mapped4(ip("192.0.2.1"));
    Dgram6 mapdst = good;
    mapdst.dst = mapped4(ip("192.0.2.2"));
    Dgram6 zerolen = good;
    zerolen.ulen = 0;
    const CheckCase cases[] = {
        {"a good datagram", good, false, UDP6_STAT_IPACKETS, true},
        {"no checksum is refused over IPv6", nosum, false, UDP6_STAT_NOSUM, false},
        {"a bad checksum", badsum, false, UDP6_STAT_BADSUM, false},
        {"a UDP length shorter than the payload", shortlen, false, UDP6_STAT_BADLEN, false},
        {"a UDP length longer than the payload", longlen, false, UDP6_STAT_BADLEN, false},
        {"a zero length on a datagram that is no jumbogram", zerolen, false, UDP6_STAT_BADLEN, false},
        {"destination port 0", port0, false, -1, false},
        {"an IPv4-mapped source", mapsrc, false, -1, false},
        {"an IPv4-mapped destination", mapdst, false, -1, false},
        {"a truncated UDP header", good, true, -1, false},
    };
    scenario({}, [&] {
        in_stack([&] {
            Client user(1000);
            Sock6 s(user, kAny, 5000);
            for (const CheckCase &c : cases) {
                SCOPED_TRACE(c.what);
                clear_spies();
                Bytes pkt = c.d.build();
                if (c.truncate)
                    pkt.resize(40 + 4);
                uint64_t before[UDP6_NSTATS];
                std::memcpy(before, udp6stat, sizeof before);
                uint64_t tooshort = ip6stat[IP6_STAT_TOOSHORT];
                input6(pkt);
                EXPECT_EQ(stat6(UDP6_STAT_IPACKETS), before[UDP6_STAT_IPACKETS] + 1);
                if (c.counter > 0) {
                    EXPECT_EQ(stat6(c.counter), before[c.counter] + 1);
                }
                if (c.truncate) {
                    EXPECT_EQ(ip6stat[IP6_STAT_TOOSHORT], tooshort + 1);
                }
                std::vector<Sock6::Got> got = s.take();
                if (c.delivered) {
                    ASSERT_EQ(got.size(), 1u);
                    EXPECT_EQ(got[0].data, c.d.payload);
                    EXPECT_EQ(got[0].name, sin6_name(c.d.src, c.d.sport));
                } else {
                    EXPECT_TRUE(got.empty());
                }
                EXPECT_TRUE(icmp6_errors_seen().empty()) << "no error about a datagram that was dropped";
            }
        });
    });
}

TEST(Udp6, NobodyListeningGetsPortUnreachableButNotForMulticast)
{
    scenario({}, [] {
        in_stack([] {
            clear_spies();
            uint64_t noport = stat6(UDP6_STAT_NOPORT), nomcast = stat6(UDP6_STAT_NOPORTMCAST);
            input6(Dgram6{}.build());
            std::vector<Icmp6Error> errors = icmp6_errors_seen();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].type, 1);
            EXPECT_EQ(errors[0].code, 4) << "port unreachable";
            EXPECT_EQ(stat6(UDP6_STAT_NOPORT), noport + 1);

            Dgram6 group;
            group.dst = kGroup6;
            input6(group.build(), M_MCAST);
            input6(group.build());  // the address alone says multicast (a tunnel's datagram)
            EXPECT_EQ(icmp6_errors_seen().size(), 1u) << "no error about a multicast datagram";
            EXPECT_EQ(stat6(UDP6_STAT_NOPORTMCAST), nomcast + 2);
        });
    });
}

struct WalkCase {
    const char *what;
    Addr6 laddr;
    int flags;
    bool connected;  // to kSrc6 port 4000 (or its mapped twin for IPv4 rows)
    bool gets6;      // an IPv6 multicast to kGroup6
    bool gets4;      // an IPv4 multicast to 224.0.0.1 through lo0
};

// The multicast walk is UDP's own: which IPv6 blocks take a group's datagram, IPv6 or IPv4.
TEST(Udp6, MulticastReachesEveryMatchingIpv6SocketUnderTheMappedRules)
{
    const uint32_t group4 = ip("224.0.0.1");  // all hosts: lo0 is a member
    const WalkCase cases[] = {
        {"wildcard, IPv4 allowed", kAny, 0, false, true, true},
        {"wildcard, IPv6 only", kAny, IN6P_IPV6_V6ONLY, false, true, false},
        {"bound to the IPv6 group", kGroup6, 0, false, true, false},
        {"bound to the mapped IPv4 group", mapped4(group4), 0, false, false, true},
        {"bound to another address", kOther6, 0, false, false, false},
        {"connected to the sender", kAny, 0, true, true, true},
    };
    scenario({}, [&] {
        in_stack([&] {
            Client user(1000);
            for (const WalkCase &c : cases) {
                SCOPED_TRACE(c.what);
                Sock6 a(user, c.laddr, 5000, c.flags, SO_REUSEPORT);
                Sock6 b(user, c.laddr, 5000, c.flags, SO_REUSEPORT);
                Dgram6 d;
                d.dst = kGroup6;
                if (c.connected) {
                    a.connect(kSrc6, 4000);
                    b.connect(kSrc6, 4000);
                }
                input6(d.build(), M_MCAST);
                size_t want6 = c.gets6 ? 1 : 0;
                EXPECT_EQ(a.take().size(), want6);
                EXPECT_EQ(b.take().size(), want6) << "both sockets share the port";
                if (c.connected) {
                    a.connect(mapped4(kLo), 4000);
                    b.connect(mapped4(kLo), 4000);
                }
                input4(group4, 4000, 5000, {'v', '4'});
                std::vector<Sock6::Got> ga = a.take(), gb = b.take();
                size_t want4 = c.gets4 ? 1 : 0;
                ASSERT_EQ(ga.size(), want4);
                EXPECT_EQ(gb.size(), want4);
                if (c.gets4) {
                    EXPECT_EQ(ga[0].data, (Bytes{'v', '4'}));
                    EXPECT_EQ(ga[0].name, sin6_name(mapped4(kLo), 4000)) << "the sender as an IPv4-mapped address";
                }
            }
            // Without a reuse option the walk stops at the first taker.
            Sock6 first(user, kAny, 5001), second(user, kAny, 5001);
            Dgram6 d;
            d.dst = kGroup6;
            d.dport = 5001;
            input6(d.build(), M_MCAST);
            EXPECT_EQ(first.take().size() + second.take().size(), 1u);
        });
    });
}

TEST(Udp6, Ipv4DatagramsReachAnIpv6SocketOnlyWhenNoIpv4SocketTookThem)
{
    scenario({}, [] {
        in_stack([] {
            clear_spies();
            Client user(1000);
            // Both share the port (an IPv4 bind meets the IPv6 socket's mapped addresses).
            Sock6 six(user, kAny, 5002, 0, SO_REUSEPORT);
            input4(kLo, 4000, 5002, {'m', 'a', 'p'});
            std::vector<Sock6::Got> got = six.take();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, (Bytes{'m', 'a', 'p'}));
            EXPECT_EQ(got[0].name, sin6_name(mapped4(kLo), 4000));
            EXPECT_EQ(got[0].controls, 0);

            Sock four(SOCK_DGRAM, 0, user);
            ASSERT_EQ(four.setopt(SOL_SOCKET, SO_REUSEPORT, 1), 0);
            ASSERT_EQ(four.bind(kLo, 5002), 0);
            input4(kLo, 4000, 5002, {'v', '4'});
            EXPECT_EQ(received(four).size(), 1u);
            EXPECT_TRUE(six.take().empty()) << "the IPv4 socket took it";

            Sock6 only(user, kAny, 5003, IN6P_IPV6_V6ONLY);
            uint64_t noport = udpstat[UDP_STAT_NOPORT];
            input4(kLo, 4000, 5003, {'x'});
            EXPECT_TRUE(only.take().empty()) << "an IPv6-only socket takes no IPv4";
            EXPECT_EQ(udpstat[UDP_STAT_NOPORT], noport + 1);
        });
    });
}

// A datagram that IPsec's policy refuses for the socket gets the administrative error in its
// own family: an IPv4 datagram offered to an IPv6 socket through a mapped address an ICMP one
// (an ICMPv6 error would describe an IPv4 header as IPv6), an IPv6 datagram an ICMPv6 one.
TEST(Udp6, ARefusedDatagramGetsTheErrorOfItsOwnFamily)
{
    scenario({}, [] {
        in_stack([] {
            clear_spies();
            Client user(1000);
            Sock6 six(user, kAny, 5004);
            zyxvyo_ipsec_enabled = 1;
            refuse6 = true;
            uint64_t errors = icmpstat[ICMP_STAT_ERROR];
            input4(kLo, 4000, 5004, {'n', 'o'});
            EXPECT_TRUE(six.take().empty());
            EXPECT_TRUE(icmp6_errors_seen().empty()) << "no ICMPv6 error about an IPv4 datagram";
            EXPECT_EQ(icmpstat[ICMP_STAT_ERROR], errors + 1) << "an ICMP error instead";

            Dgram6 d;
            d.dport = 5004;
            input6(d.build());
            EXPECT_TRUE(six.take().empty());
            std::vector<Icmp6Error> seen = icmp6_errors_seen();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].type, ICMP6_DST_UNREACH);
            EXPECT_EQ(seen[0].code, ICMP6_DST_UNREACH_ADMIN);
            refuse6 = false;
            zyxvyo_ipsec_enabled = 0;
        });
    });
}

// The IPv6 control messages describe an IPv6 header: they are built for IPv6 datagrams and
// never from the IPv4 header of a datagram offered through a mapped address.
TEST(Udp6, ControlMessagesOnlyForIpv6Headers)
{
    scenario({}, [] {
        in_stack([] {
            clear_spies();
            Client user(1000);
            Sock6 s(user, kAny, 5000, int(IN6P_PKTINFO | IN6P_HOPLIMIT | IN6P_TCLASS));
            input6(Dgram6{}.build());
            input4(kLo, 4000, 5000, {'v', '4'});
            std::vector<Sock6::Got> got = s.take();
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].controls, 3) << "packet information, hop limit and traffic class";
            EXPECT_EQ(got[1].controls, 0) << "nothing describes an IPv4 header";
        });
    });
}

struct EspCase {
    const char *what;
    int mode;
    Bytes payload;
    bool as_udp;
    bool to_ipsec;
};

// ESP in UDP on an IPv6 socket: the option reaches the IPv6 block; an IPv6 datagram goes to
// IPv6's IPsec input with its header mended, an IPv4 one through a mapped address to IPv4's.
TEST(Udp6, EspInUdpOnAnIpv6Socket)
{
    const Bytes esp{0, 0, 0x10, 0x01, 0, 0, 0, 1, 'e', 's', 'p'};
    const EspCase cases[] = {
        {"a keep-alive is swallowed", UDP_ENCAP_ESPINUDP, {0xff}, false, false},
        {"four zero bytes mark IKE", UDP_ENCAP_ESPINUDP, {0, 0, 0, 0, 'i', 'k', 'e'}, true, false},
        {"anything else is ESP", UDP_ENCAP_ESPINUDP, esp, false, true},
        {"without the option it is UDP", 0, esp, true, false},
    };
    scenario({}, [&] {
        in_stack([&] {
            Client user(1000);
            Sock6 s(user, kAny, 4500);
            EXPECT_EQ(s.s.setopt(IPPROTO_UDP, UDP_ENCAP, 3), EINVAL);
            for (const EspCase &c : cases) {
                SCOPED_TRACE(c.what);
                ASSERT_EQ(s.s.setopt(IPPROTO_UDP, UDP_ENCAP, c.mode), 0);
                EXPECT_EQ(s.pcb().in6p_flags & INP_ESPINUDP_ALL, c.mode == 0 ? 0 : INP_ESPINUDP);
                for (int family : {AF_INET6, AF_INET}) {
                    clear_spies();
                    if (family == AF_INET6) {
                        Dgram6 d;
                        d.dport = 4500;
                        d.payload = c.payload;
                        input6(d.build());
                    } else {
                        input4(kLo, 4000, 4500, c.payload);
                    }
                    EXPECT_EQ(s.take().size(), c.as_udp ? 1u : 0u);
                    ASSERT_EQ(esp_seen.size(), c.to_ipsec ? 1u : 0u);
                    if (!c.to_ipsec)
                        continue;
                    const EspSeen &e = esp_seen[0];
                    EXPECT_EQ(e.family, family) << "the IPsec input of the datagram's own IP version";
                    EXPECT_EQ(e.tag, (Bytes{0x0f, 0xa0, 0x11, 0x94})) << "source then destination port";
                    if (family == AF_INET6) {
                        ASSERT_EQ(e.packet.size(), 40 + esp.size());
                        EXPECT_EQ(e.packet[6], 50) << "next header ESP";
                        EXPECT_EQ(get_be16(e.packet.data(), 4), esp.size()) << "payload length without UDP";
                        EXPECT_EQ(Bytes(e.packet.begin() + 40, e.packet.end()), esp);
                    } else {
                        ASSERT_EQ(e.packet.size(), 20 + esp.size());
                        EXPECT_EQ(e.packet[0], 0x45);
                        EXPECT_EQ(e.packet[9], 50) << "protocol ESP";
                        EXPECT_EQ(Bytes(e.packet.begin() + 20, e.packet.end()), esp);
                    }
                }
            }
        });
    });
}

// Behind extension headers, ESP takes UDP's place in the chain: the header that named UDP names
// ESP, the fixed header keeps naming its first extension header.
TEST(Udp6, EspInUdpBehindAnExtensionHeader)
{
    const Bytes esp{0, 0, 0x10, 0x01, 0, 0, 0, 2, 'e', 's', 'p'};
    scenario({}, [&] {
        in_stack([&] {
            Client user(1000);
            Sock6 s(user, kAny, 4500);
            ASSERT_EQ(s.s.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
            for (bool chain_right : {true, false}) {
                SCOPED_TRACE(chain_right ? "destination options, then UDP" : "a chain that does not end at UDP");
                clear_spies();
                Dgram6 d;
                d.dport = 4500;
                d.payload = esp;
                Bytes p = d.build();
                const Bytes dstopts{17, 0, 1, 4, 0, 0, 0, 0};  // next header UDP, PadN
                p.insert(p.begin() + 40, dstopts.begin(), dstopts.end());
                p[6] = chain_right ? 60 : 17;
                uint16_t plen = uint16_t(p.size() - 40);
                p[4] = uint8_t(plen >> 8), p[5] = uint8_t(plen);
                EXPECT_TRUE(udp6_input_packet(p, 0, 48));
                if (!chain_right) {
                    EXPECT_TRUE(esp_seen.empty());
                    EXPECT_EQ(s.take().size(), 1u) << "taken as plain UDP";
                    continue;
                }
                EXPECT_TRUE(s.take().empty());
                ASSERT_EQ(esp_seen.size(), 1u);
                const Bytes &e = esp_seen[0].packet;
                ASSERT_EQ(e.size(), 48 + esp.size());
                EXPECT_EQ(e[6], 60) << "the fixed header still names the destination options";
                EXPECT_EQ(e[40], 50) << "which now name ESP";
                EXPECT_EQ(get_be16(e.data(), 4), 8 + esp.size());
                EXPECT_EQ(Bytes(e.begin() + 48, e.end()), esp);
            }
        });
    });
}

TEST(Udp6, AFullReceiveBufferDropsAndCounts)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock6 s(user, kAny, 5000);
            Dgram6 d;
            d.payload.assign(1000, 'x');
            uint64_t full = stat6(UDP6_STAT_FULLSOCK);
            uint64_t overflowed = s.s.so->so_rcv.sb_overflowed;
            for (int i = 0; i < 100; ++i)
                input6(d.build());
            size_t kept = s.take().size();
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept, 100u);
            EXPECT_EQ(stat6(UDP6_STAT_FULLSOCK) - full, 100 - kept);
            EXPECT_EQ(s.s.so->so_rcv.sb_overflowed - overflowed, 100 - kept);
        });
    });
}

// The fixed IPv6 header read and written on a byte fixture (RFC 8200 layout).
TEST(Ip6Wire, FieldsAndAddressKinds)
{
    Dgram6 d;
    d.src = mapped4(ip("192.0.2.7"));
    d.dst = kGroup6;
    Bytes p = d.build();
    p[1] = 0xab;  // traffic class and flow label bits must not disturb the version
    EXPECT_EQ(ip6h_version(p.data()), 6u);
    EXPECT_EQ(ip6h_plen(p.data()), 8 + d.payload.size());
    EXPECT_EQ(ip6h_nxt(p.data()), 17);
    EXPECT_EQ(ip6h_hlim(p.data()), 64);
    EXPECT_TRUE(ip6_addr_is_v4mapped(ip6h_src(p.data())));
    EXPECT_TRUE(ip6_addr_is_multicast(ip6h_dst(p.data())));
    ip6h_set_plen(p.data(), 0x1234);
    ip6h_set_nxt(p.data(), 50);
    EXPECT_EQ(p[4], 0x12);
    EXPECT_EQ(p[5], 0x34);
    EXPECT_EQ(p[6], 50);
    const struct {
        Addr6 a;
        bool mapped, unspecified, multicast;
    } kinds[] = {
        {kAny, false, true, false},
        {mapped4(ip("192.0.2.1")), true, false, false},
        {kSrc6, false, false, false},
        {kGroup6, false, false, true},
        {a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}, {192, 0, 2, 1}), false, false, false},
    };
    for (const auto &k : kinds) {
        EXPECT_EQ(ip6_addr_is_v4mapped(k.a.data()) != 0, k.mapped);
        EXPECT_EQ(ip6_addr_is_unspecified(k.a.data()) != 0, k.unspecified);
        EXPECT_EQ(ip6_addr_is_multicast(k.a.data()) != 0, k.multicast);
    }
}

}  // namespace
