// The IPv4 socket options of UDP and raw sockets in a running stack: every option got and set
// with good and bad values, the IP options a socket sends (checked, the first hop of a source
// route taken out, and what output makes of them), the bound interface, and the control
// messages a datagram brings.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sock_env.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"

using namespace socktest;

namespace {

// Host order, as `ip` returns it and as `bind`, `send_to`, `Ip4` and `udp` take it. The expected
// header bytes below are in network order and are written out one by one instead.
const uint32_t kLo = ip("127.0.0.1");

// Puts the bytes unchanged into one option mbuf, so a test can pass lengths that the int-based
// `Sock::setopt` cannot express. There is no chaining, so a value must fit the data area of a
// plain mbuf; the longest here is 44 bytes. The mbuf is not freed here on success or error,
// because it is handed over to `sosetopt`.
int setbytes(Sock &s, int level, int name, const Bytes &v)
{
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = static_cast<int>(v.size());
    // An empty vector's `data()` may be null, which `memcpy` must not be given even for a length
    // of zero. The option code then sees an mbuf of length 0, not a missing one.
    if (!v.empty())
        std::memcpy(mtod(m, void *), v.data(), v.size());
    return sosetopt(s.so, level, name, m);
}

// Returns the error of `sogetopt` and leaves the value in `v`, with its exact length. `v` is
// cleared first, so a failed get cannot show the bytes of an earlier one. Only the first mbuf is
// copied, and the caller of `sogetopt` owns the mbuf, hence the free.
int getbytes(Sock &s, int level, int name, Bytes *v)
{
    struct mbuf *m = nullptr;
    int e = sogetopt(s.so, level, name, &m);
    v->clear();
    if (m != nullptr) {
        v->assign(mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
        m_freem(m);
    }
    return e;
}

// The int in the host's byte order, four bytes on this platform, as a client would pass it.
Bytes int_bytes(int v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs each case on a fresh UDP socket and again on a fresh raw one, so no option set by one case
// can affect the next. A set that succeeds is read back, since some options do not return the
// value they were given.
TEST(IpSockopt, EachOptionGotAndSet)
{
    struct Case {
        const char *what;
        int level, name;
        bool set;
        Bytes value;     // of a set
        int error;
        int get_after;   // the option read back as an integer after a good set; -1: not read
        // -1 means that both socket types give `error`. For "another level" UDP answers EINVAL
        // while a raw socket answers ENOPROTOOPT.
        int raw_error = -1;   // a raw socket's error when it differs
    };
    // The receive options are flags: a set of 5 reads back as 1. TOS, TTL and the receive options
    // need a whole int, so one or two bytes are refused, while the multicast TTL and loop are
    // given here as a single byte.
    const Case cases[] = {
        {"TOS", IPPROTO_IP, IP_TOS, true, int_bytes(0x10), 0, 0x10},
        {"TOS of one byte", IPPROTO_IP, IP_TOS, true, {0x10}, EINVAL, -1},
        {"TTL", IPPROTO_IP, IP_TTL, true, int_bytes(9), 0, 9},
        {"TTL without a value", IPPROTO_IP, IP_TTL, true, {}, EINVAL, -1},
        {"receive options", IPPROTO_IP, IP_RECVOPTS, true, int_bytes(5), 0, 1},
        {"receive options off", IPPROTO_IP, IP_RECVOPTS, true, int_bytes(0), 0, 0},
        {"receive return options", IPPROTO_IP, IP_RECVRETOPTS, true, int_bytes(1), 0, 1},
        {"receive destination", IPPROTO_IP, IP_RECVDSTADDR, true, int_bytes(1), 0, 1},
        {"receive interface", IPPROTO_IP, IP_RECVIF, true, int_bytes(1), 0, 1},
        {"receive interface, short", IPPROTO_IP, IP_RECVIF, true, {1, 0}, EINVAL, -1},
        {"port range low", IPPROTO_IP, IP_PORTRANGE, true, int_bytes(IP_PORTRANGE_LOW), 0, IP_PORTRANGE_LOW},
        {"port range high reads as default", IPPROTO_IP, IP_PORTRANGE, true, int_bytes(IP_PORTRANGE_HIGH), 0, 0},
        {"port range 3", IPPROTO_IP, IP_PORTRANGE, true, int_bytes(3), EINVAL, -1},
        {"multicast TTL", IPPROTO_IP, IP_MULTICAST_TTL, true, {5}, 0, 5},
        {"multicast loop 2", IPPROTO_IP, IP_MULTICAST_LOOP, true, {2}, EINVAL, -1},
        {"return options cannot be set", IPPROTO_IP, IP_RETOPTS, true, {1, 1, 1, 1}, ENOPROTOOPT, -1},
        {"IPsec policy without IPsec", IPPROTO_IP, IP_IPSEC_POLICY, true, Bytes(16, 0), ENOPROTOOPT, -1},
        {"unknown option set", IPPROTO_IP, 99, true, int_bytes(1), ENOPROTOOPT, -1},
        {"unknown option get", IPPROTO_IP, 99, false, {}, ENOPROTOOPT, -1},
        {"join cannot be read", IPPROTO_IP, IP_ADD_MEMBERSHIP, false, {}, EOPNOTSUPP, -1},
        {"another level", 6, IP_TTL, true, int_bytes(1), EINVAL, -1, ENOPROTOOPT},
        {"another level, get", 6, IP_TTL, false, {}, EINVAL, -1, ENOPROTOOPT},
    };
    scenario({}, [&] {
        in_stack([&] {
            // Declared before the sockets and so destroyed after them: each `Sock` keeps a pointer
            // to its client.
            Client root(0);
            for (int type : {SOCK_DGRAM, SOCK_RAW}) {
                for (const Case &c : cases) {
                    SCOPED_TRACE(std::string(c.what) + (type == SOCK_RAW ? " (raw)" : " (udp)"));
                    Sock s(type, type == SOCK_RAW ? 253 : 0, root);
                    // A failed ASSERT returns from the lambda around it and so skips all remaining
                    // cases; the EXPECTs let the loop go on.
                    ASSERT_EQ(s.error, 0);
                    Bytes got;
                    int e = c.set ? setbytes(s, c.level, c.name, c.value) : getbytes(s, c.level, c.name, &got);
                    EXPECT_EQ(e, type == SOCK_RAW && c.raw_error >= 0 ? c.raw_error : c.error);
                    if (e == 0 && c.get_after >= 0) {
                        ASSERT_EQ(getbytes(s, c.level, c.name, &got), 0);
                        int v = 0;
                        // Copies no more than was returned into a zeroed int. The multicast TTL
                        // comes back as the single byte 5, which fills the lowest byte on a
                        // little-endian host and reads as 5.
                        std::memcpy(&v, got.data(), got.size() < sizeof v ? got.size() : sizeof v);
                        EXPECT_EQ(v, c.get_after);
                    }
                }
            }
            // Read before any set: the defaults.
            Sock s(SOCK_DGRAM, 0, root);
            struct mbuf *none = nullptr;
            // Asked of `ip_ctloutput` directly, so the error is its own and not one the socket
            // layer might give for a SOL_SOCKET option.
            EXPECT_EQ(ip_ctloutput(PRCO_GETOPT, s.so, SOL_SOCKET, SO_BINDTODEVICE, &none), EINVAL)
                << "the bound interface cannot be read";
            EXPECT_EQ(none, nullptr);
            int v = 0;
            EXPECT_EQ(s.getopt(IPPROTO_IP, IP_ERRORMTU, &v), 0);
            EXPECT_EQ(v, -1) << "no path MTU stored yet";
            EXPECT_EQ(s.getopt(IPPROTO_IP, IP_RECVDSTADDR, &v), 0);
            EXPECT_EQ(v, 0);
            Bytes b;
            EXPECT_EQ(getbytes(s, IPPROTO_IP, IP_MULTICAST_TTL, &b), 0);
            // Compared as bytes so that the length is checked too: one byte, not an int.
            EXPECT_EQ(b, Bytes{1});
            EXPECT_EQ(getbytes(s, IPPROTO_IP, IP_MULTICAST_LOOP, &b), 0);
            EXPECT_EQ(b, Bytes{1});
            EXPECT_EQ(getbytes(s, IPPROTO_IP, IP_MULTICAST_IF, &b), 0);
            EXPECT_EQ(b, (Bytes{0, 0, 0, 0}));
            EXPECT_EQ(getbytes(s, IPPROTO_IP, IP_OPTIONS, &b), 0);
            EXPECT_TRUE(b.empty());
        });
    });
}

// Sets each option list over four no-ops already in place, then reads it back. A refused list must
// leave nothing stored, not the no-ops.
TEST(IpSockopt, OptionsAreCheckedAndASourceRouteGivesItsFirstHop)
{
    const Bytes a = {10, 1, 2, 3}, b = {10, 4, 5, 6}, z4 = {0, 0, 0, 0};
    struct Case {
        const char *what;
        Bytes options;
        int error;
        Bytes stored;   // what IP_OPTIONS reads back: the first-hop word, then the options
    };
    // In the loose route, length 11 is 3 bytes of option header plus two addresses. Address a
    // moves to the front word, b closes up and the length drops to 7, so 12 bytes stay 12. The
    // strict route loses its only hop and keeps length 3. Without a route the front word is zero.
    // Forty bytes is the limit because an IPv4 header holds at most 60, 20 of them fixed; reading
    // those back gives 44, which could not itself be set.
    const Case cases[] = {
        {"no-ops", {1, 1, 1, 1}, 0, concat({z4, {1, 1, 1, 1}})},
        {"record route", {7, 7, 4, 0, 0, 0, 0, 0}, 0, concat({z4, {7, 7, 4, 0, 0, 0, 0, 0}})},
        {"loose source route", concat({{1, 131, 11, 4}, a, b}), 0, concat({a, {1, 131, 7, 4}, b})},
        {"strict source route of one hop", concat({{137, 7, 4}, a, {0}}), 0, concat({a, {137, 3, 4, 0}})},
        {"end of list stops the walk", {0, 0xff, 0xff, 0xff}, 0, concat({z4, {0, 0xff, 0xff, 0xff}})},
        {"forty bytes", Bytes(40, 1), 0, concat({z4, Bytes(40, 1)})},
        {"forty-four bytes", Bytes(44, 1), EINVAL, {}},
        {"not a multiple of four", {1, 1, 1}, EINVAL, {}},
        {"source route too short", {131, 3, 4, 0}, EINVAL, {}},
        {"length past the end", {7, 9, 4, 0, 0, 0, 0, 0}, EINVAL, {}},
        {"length below two", {7, 1, 0, 0}, EINVAL, {}},
        {"no length byte", {1, 1, 1, 7}, EINVAL, {}},
    };
    scenario({}, [&] {
        in_stack([&] {
            Client root(0);
            for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                Sock s(SOCK_DGRAM, 0, root);
                // Options set before are replaced, or cleared by a failure.
                ASSERT_EQ(setbytes(s, IPPROTO_IP, IP_OPTIONS, {1, 1, 1, 1}), 0);
                EXPECT_EQ(setbytes(s, IPPROTO_IP, IP_OPTIONS, c.options), c.error);
                Bytes got;
                ASSERT_EQ(getbytes(s, IPPROTO_IP, IP_OPTIONS, &got), 0);
                EXPECT_EQ(got, c.stored);
                // `ip_optlen` counts the first-hop word too: 8 for the four no-ops, 0 after a
                // refused list.
                EXPECT_EQ(ip_optlen(s.pcb()), static_cast<int>(c.stored.size()));
            }
            // Empty options clear them.
            Sock s(SOCK_DGRAM, 0, root);
            // Something must be stored first, or the empty result below would prove nothing.
            ASSERT_EQ(setbytes(s, IPPROTO_IP, IP_OPTIONS, {1, 1, 1, 1}), 0);
            ASSERT_EQ(setbytes(s, IPPROTO_IP, IP_OPTIONS, {}), 0);
            Bytes got;
            ASSERT_EQ(getbytes(s, IPPROTO_IP, IP_OPTIONS, &got), 0);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(ip_optlen(s.pcb()), 0);
        });
    });
}

// Sends with options set and looks at the packet as lo0 looped it back, before IPv4 input has
// taken it.
TEST(IpSockopt, OptionsGoOutWithTheDatagram)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            // A record-route option rides in the header as given.
            Sock s(SOCK_DGRAM, 0, root);
            // Type 7, length 7, pointer 4 and one empty address slot, then a zero byte to pad to a
            // multiple of four.
            const Bytes rr = {7, 7, 4, 0, 0, 0, 0, 0};
            ASSERT_EQ(setbytes(s, IPPROTO_IP, IP_OPTIONS, rr), 0);
            // With the default, the send would settle by itself and `peek_looped` would find the
            // queue empty. The test therefore calls `settle` only after taking its copy.
            s.settle_after = false;
            ip_do_loopback_cksum = 1;   // lo0 then gets the header checksum too
            ASSERT_EQ(s.send_to({'r'}, kLo, 5100), 0);
            Bytes sent = peek_looped();
            settle();
            ip_do_loopback_cksum = 0;
            // 20 bytes of header and 8 of options, 8 of UDP header and 1 of payload: 37. The first
            // byte is then version 4 and a header length of 7 words, 0x47.
            ASSERT_EQ(sent.size(), 28u + 8 + 1);
            EXPECT_EQ(sent[0], 0x47) << "header of 28 bytes";
            EXPECT_EQ(Bytes(sent.begin() + 20, sent.begin() + 28), rr);
            // A sum that runs over a correct checksum field as well comes out as 0.
            EXPECT_EQ(inet_sum(sent.data(), 28), 0) << "header checksum over the options";
            EXPECT_EQ(iph_len(sent.data()), sent.size());
            // A loose source route: the datagram goes to the first hop, the option lists the
            // rest of the way, the destination last. (Bound to 127.0.0.1: the source is not
            // chosen for the destination, to which there is no route.)
            Sock r(SOCK_DGRAM, 0, root);
            ASSERT_EQ(r.bind(kLo, 0), 0);
            const Bytes lsrr = {1, 131, 11, 4, 127, 0, 0, 1, 10, 1, 2, 3};
            ASSERT_EQ(setbytes(r, IPPROTO_IP, IP_OPTIONS, lsrr), 0);
            r.settle_after = false;
            ASSERT_EQ(r.send_to({'s'}, ip("10.1.2.3"), 5101), 0);
            sent = peek_looped();
            settle();
            ASSERT_EQ(sent.size(), 28u + 8 + 1);
            // Bytes 16 to 19 are the header's destination. It holds the first hop, not the address
            // passed to `send_to`, which now stands only in the option.
            EXPECT_EQ(Bytes(sent.begin() + 16, sent.begin() + 20), (Bytes{127, 0, 0, 1})) << "to the first hop";
            EXPECT_EQ(Bytes(sent.begin() + 20, sent.begin() + 28), (Bytes{1, 131, 7, 4, 10, 1, 2, 3}));
        });
    });
}

// Follows one binding through a good name, two refused ones and its removal, checking both the
// socket's option bit and the pcb's interface pointer, which have to change together.
TEST(IpSockopt, BoundInterface)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock s(SOCK_DGRAM, 0, root);
            // The option value is 32 bytes with the name at the front; the zero fill ends the
            // name, as `memcpy` copies no terminator.
            Bytes name(32, 0);
            std::memcpy(name.data(), "lo0", 3);
            ASSERT_EQ(setbytes(s, SOL_SOCKET, SO_BINDTODEVICE, name), 0);
            EXPECT_TRUE(s.so->so_options & SO_BINDTODEVICE);
            EXPECT_EQ(s.pcb()->inp_bindif, loopback());
            Bytes missing(32, 0);
            std::memcpy(missing.data(), "nosuch0", 7);
            // Unlike a refused IP_OPTIONS, a refused interface name leaves the earlier setting in
            // force.
            EXPECT_EQ(setbytes(s, SOL_SOCKET, SO_BINDTODEVICE, missing), ENXIO);
            EXPECT_EQ(s.pcb()->inp_bindif, loopback()) << "kept";
            EXPECT_EQ(setbytes(s, SOL_SOCKET, SO_BINDTODEVICE, Bytes(8, 0)), EINVAL) << "shorter than 32 bytes";
            // A name that fills its 16 bytes without an end removes the binding.
            EXPECT_EQ(setbytes(s, SOL_SOCKET, SO_BINDTODEVICE, Bytes(32, 'x')), 0);
            EXPECT_FALSE(s.so->so_options & SO_BINDTODEVICE);
            EXPECT_EQ(s.pcb()->inp_bindif, nullptr);
            // Raw sockets hand it on the same way.
            Sock r(SOCK_RAW, 253, root);
            EXPECT_EQ(setbytes(r, SOL_SOCKET, SO_BINDTODEVICE, name), 0);
            EXPECT_EQ(r.pcb()->inp_bindif, loopback());
        });
    });
}

// Turns on three kinds of control message, injects one datagram and checks each message byte by
// byte. A second socket that asked for none must get the datagram alone.
TEST(IpSockopt, ControlMessagesOfAReceivedDatagram)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock s(SOCK_DGRAM, 0, root);
            ASSERT_EQ(s.bind(0, 5102), 0);
            ASSERT_EQ(s.setopt(SOL_SOCKET, SO_TIMESTAMP, 1), 0);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_RECVDSTADDR, 1), 0);
            ASSERT_EQ(s.setopt(IPPROTO_IP, IP_RECVIF, 1), 0);
            struct timeval before;
            // Taken before the packet goes in, so it is a lower bound for the stamp. The upper
            // bound allows 5 seconds for a slow machine.
            microtime(&before);
            Ip4 h;
            h.src = kLo;
            h.dst = kLo;
            // The addresses are given twice because the UDP checksum covers them as well as the
            // IPv4 header. `inject` settles by itself, so the record can be taken out at once.
            inject(loopback(), h.build(udp(kLo, 9, kLo, 5102, {'c'})));
            std::vector<Datagram> got = received(s);
            ASSERT_EQ(got.size(), 1u);
            const auto &c = got[0].control;
            ASSERT_EQ(c.size(), 3u) << "time, destination, interface, in that order";
            EXPECT_EQ(c[0].first, SOL_SOCKET << 16 | 2);
            ASSERT_EQ(c[0].second.size(), 8u) << "two 32-bit words";
            // The stamp is seconds, then microseconds, in 32 bits each, whatever the size of the
            // host's `timeval`; hence the copy into `int32_t` and the limit of one million on the
            // second word.
            int32_t stamp[2];
            std::memcpy(stamp, c[0].second.data(), 8);
            EXPECT_GE(stamp[0], static_cast<int32_t>(before.tv_sec));
            EXPECT_LE(stamp[0], static_cast<int32_t>(before.tv_sec) + 5);
            EXPECT_LT(stamp[1], 1000000);
            EXPECT_EQ(c[1].first, IPPROTO_IP << 16 | IP_RECVDSTADDR);
            EXPECT_EQ(c[1].second, (Bytes{127, 0, 0, 1}));
            EXPECT_EQ(c[2].first, IPPROTO_IP << 16 | IP_RECVIF);
            uint16_t index = static_cast<uint16_t>(loopback()->if_index);
            // The interface index is in the third and fourth bytes, low byte first: an index of 1
            // gives 1, 0.
            EXPECT_EQ(c[2].second, (Bytes{8, 18, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 0, 0, 0}));
            // Nothing asked, nothing given.
            Sock q(SOCK_DGRAM, 0, root);
            ASSERT_EQ(q.bind(0, 5103), 0);
            // The header `h` can be used again because `build` is const and works out length and
            // checksum for each payload; only the UDP part has the new port.
            inject(loopback(), h.build(udp(kLo, 9, kLo, 5103, {'d'})));
            got = received(q);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(got[0].control.empty());
        });
    });
}

}  // namespace
