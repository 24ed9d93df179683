// IPv6 control blocks on the real tables of a running stack: binding (own, foreign, mapped,
// multicast and link-local addresses, names of the wrong shape, reserved ports), the reuse rules
// between sockets, users and families (no user takes another's port), anonymous and low ports
// with their exhaustion, connecting (the source chosen, IPv4-mapped destinations, IPv6-only),
// the lookup order of input (exact, ::ffff:0.0.0.0, ::), the one-line description, what a
// departing interface leaves behind, and twenty thousand bound sockets each found by its
// datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_if.h"
#include "plat/byteorder.h"
#include "sys/netinet/ip_var.h"
#include "sock6_lab.h"
#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

using namespace socktest;
using namespace sock6;

namespace {

// Drives socket calls against a running stack: each test opens a scenario, enters the stack
// through in_stack, makes sockets owned by a Client of a chosen uid, and compares the errno of
// bind, connect or setsockopt, or the datagrams that arrive, with what the rules demand. The
// sockets share udbtable, so a port stays taken until the Sock holding it is destroyed, and tests
// rely on scope ends, reset() and clear() to free ports at the right moment. A Client is declared
// before its sockets because they use its identity for as long as they live.
const uint32_t kLo = ip("127.0.0.1");

// Reaches the control block behind a socket, for state that the tests read directly: flags,
// multicast options and the cached route. The block belongs to the socket, so the pointer must not
// be used after the Sock is closed.
struct in6pcb *pcb6(Sock &s)
{
    return sotoin6pcb(s.so);
}

// Has to come before the bind, since a bound socket refuses the change with EINVAL. A failed
// assertion here returns from this helper only, and the calling test runs on.
void set_v6only(Sock &s, bool on)
{
    ASSERT_EQ(s.setopt(IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0), 0);
}

// Works on its own copy and drops the last byte, leaving the bytes in front as they were, so only
// the length passed to bind is wrong. The name must not be empty.
Bytes shorter(Bytes b)
{
    b.pop_back();
    return b;
}

// One bind attempt: the raw name goes to bind unchanged, and expect is the errno, 0 for success.
struct BindCase {
    const char *what;
    uint32_t uid;
    Bytes name;
    bool v6only;
    int expect;
};

TEST(Pcb6, BindRules)
{
    scenario({}, [] {
        in_stack([] {
            // Zones are interface indexes of the running stack, so lo0's index is looked up here
            // and not written as a constant.
            uint32_t lo0 = loopback()->if_index;
            const BindCase cases[] = {
                {"the loopback address", 1000, name6("::1", 6000), true, 0},
                {"any address", 1000, name6("::", 6001), true, 0},
                {"not an address of this host", 1000, name6("2001:db8::99", 6002), true, EADDRNOTAVAIL},
                {"lo0's link-local address in its zone", 1000, name6("fe80::1", 6003, lo0), true, 0},
                {"a link-local address without a zone", 1000, name6("fe80::1", 6004), true, EADDRNOTAVAIL},
                {"a zone that names no interface", 1000, name6("fe80::1", 6005, 999), true, ENXIO},
                {"a multicast group", 1000, name6("ff02::1", 6006, lo0), true, 0},
                {"an IPv4-mapped own address", 1000, name6("::ffff:127.0.0.1", 6007), false, 0},
                {"an IPv4-mapped address on an IPv6-only socket", 1000, name6("::ffff:127.0.0.1", 6008), true, EINVAL},
                {"an IPv4-mapped foreign address", 1000, name6("::ffff:192.0.2.99", 6009), false, EADDRNOTAVAIL},
                {"the IPv4-mapped unspecified address", 1000, name6("::ffff:0.0.0.0", 6010), false, 0},
                {"a reserved port without privilege", 1000, name6("::", 80), true, EACCES},
                {"a reserved port as root", 0, name6("::", 80), true, 0},
                {"a name one byte short", 1000, shorter(name6("::1", 6011)), true, EINVAL},
                {"an IPv4 name", 1000, Bytes{16, AF_INET, 0x17, 0x70, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true,
                 EINVAL},
            };
            for (const BindCase &c : cases) {
                SCOPED_TRACE(c.what);
                // A new client and socket for each row, both gone at the end of the pass, so no
                // row sees the binding of an earlier one.
                Client client(c.uid);
                Sock s(SOCK_DGRAM, 0, client, AF_INET6);
                ASSERT_EQ(s.error, 0);
                set_v6only(s, c.v6only);
                EXPECT_EQ(s.bind_raw(c.name), c.expect);
                if (c.expect == 0) {
                    // The name :: with port 6100 would be acceptable on a fresh socket, so the
                    // EINVAL can only come from the socket being bound already.
                    EXPECT_EQ(s.bind_raw(name6("::", 6100)), EINVAL) << "a bound socket binds no more";
                }
            }
            // A wrong family in a name of the right length.
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user, AF_INET6);
            Bytes wrong = name6("::1", 6012);
            // Byte 1 of the name holds the family. The length stays that of an IPv6 name, so this
            // gets past the size check and yields EAFNOSUPPORT where the short IPv4 name gave
            // EINVAL. The refused bind leaves the socket unbound, which lets the next step bind it
            // to port 6013.
            wrong[1] = AF_INET;
            EXPECT_EQ(s.bind_raw(wrong), EAFNOSUPPORT);
            // IPv6-only is fixed once bound.
            ASSERT_EQ(bind6(s, "::", 6013), 0);
            EXPECT_EQ(s.setopt(IPPROTO_IPV6, IPV6_V6ONLY, 0), EINVAL);
        });
    });
}

// Two binds to one port, in order: the first has to succeed and expect is the errno of the second.
// The order matters, because the rules are not symmetric between the holder of a port and the
// newcomer. An empty address stands for the IPv4 wildcard.
struct ReuseCase {
    const char *what;
    int family1;
    uint32_t uid1;
    std::string addr1;
    int opts1;
    int family2;
    uint32_t uid2;
    std::string addr2;
    int opts2;
    int expect;
    bool v6only = false;  // of the IPv6 sockets
};

// Only the IPv4 branch turns an empty address into the wildcard 0; IPv6 rows spell theirs as "::".
int bind_either(Sock &s, int family, const std::string &addr, uint16_t port)
{
    if (family == AF_INET)
        return s.bind(addr.empty() ? 0 : ip(addr.c_str()), port);
    return bind6(s, addr, port);
}

TEST(Pcb6, ReuseRulesBetweenSocketsUsersAndFamilies)
{
    const int RP = SO_REUSEPORT, RA = SO_REUSEADDR;
    // Neighbouring rows isolate single rules. Port reuse must be set on both sockets. Address
    // reuse suffices for sharing a multicast group, even between users, but not for two identical
    // wildcards. Root may place ::1 beside the :: of uid 1000, yet gets EADDRINUSE on exactly the
    // same address, whatever the options. A dual-stack :: also occupies the IPv4 port, so another
    // user's IPv4 bind fails unless the IPv6 socket is IPv6-only.
    const ReuseCase cases[] = {
        {"port reuse on both", AF_INET6, 1000, "::", RP, AF_INET6, 1000, "::", RP, 0},
        {"port reuse on the first only", AF_INET6, 1000, "::", RP, AF_INET6, 1000, "::", 0, EADDRINUSE},
        {"port reuse on the second only", AF_INET6, 1000, "::", 0, AF_INET6, 1000, "::", RP, EADDRINUSE},
        {"no reuse option", AF_INET6, 1000, "::1", 0, AF_INET6, 1000, "::1", 0, EADDRINUSE},
        {"address reuse on a group", AF_INET6, 1000, "ff05::1:3", RA, AF_INET6, 1000, "ff05::1:3", RA, 0},
        {"address reuse on the wildcard", AF_INET6, 1000, "::", RA, AF_INET6, 1000, "::", RA, EADDRINUSE},
        {"a specific address beside one's own wildcard", AF_INET6, 1000, "::", 0, AF_INET6, 1000, "::1", RA, 0},
        {"a specific address beside another user's wildcard", AF_INET6, 1000, "::", 0, AF_INET6, 1001, "::1", RA,
         EADDRINUSE},
        {"root beside another user's wildcard", AF_INET6, 1000, "::", 0, AF_INET6, 0, "::1", RA, 0},
        {"root on another user's very address", AF_INET6, 1000, "::1", RP, AF_INET6, 0, "::1", RP, EADDRINUSE},
        {"root on another user's very wildcard", AF_INET6, 1000, "::", RP, AF_INET6, 0, "::", RP, EADDRINUSE},
        {"root's mapped address on another user's IPv4 one", AF_INET, 1000, "127.0.0.1", RP, AF_INET6, 0,
         "::ffff:127.0.0.1", RP, EADDRINUSE},
        {"root's mapped address beside another user's IPv4 wildcard", AF_INET, 1000, "", RP, AF_INET6, 0,
         "::ffff:127.0.0.1", RP, 0},
        {"a specific address under another user's specific one", AF_INET6, 1000, "::1", RP, AF_INET6, 1001, "::", RP,
         EADDRINUSE},
        {"two users' wildcards with port reuse", AF_INET6, 1000, "::", RP, AF_INET6, 1001, "::", RP, EADDRINUSE},
        {"two users' groups with address reuse", AF_INET6, 1000, "ff05::1:3", RA, AF_INET6, 1001, "ff05::1:3", RA, 0},
        {"IPv4 beside another user's dual-stack socket", AF_INET6, 1000, "::", RP, AF_INET, 1001, "", RP, EADDRINUSE},
        {"IPv4 beside one's own dual-stack socket", AF_INET6, 1000, "::", RP, AF_INET, 1000, "", RP, 0},
        {"IPv4 beside another user's IPv6-only socket", AF_INET6, 1000, "::", RP, AF_INET, 1001, "", RP, 0, true},
        {"a mapped address beside another user's IPv4 socket", AF_INET, 1000, "127.0.0.1", RP, AF_INET6, 1001,
         "::ffff:127.0.0.1", RP, EADDRINUSE},
        {"a mapped address beside an IPv4 socket without reuse", AF_INET, 1000, "127.0.0.1", 0, AF_INET6, 1000,
         "::ffff:127.0.0.1", RP, EADDRINUSE},
        {"a mapped address beside one's own IPv4 socket", AF_INET, 1000, "127.0.0.1", RP, AF_INET6, 1000,
         "::ffff:127.0.0.1", RP, 0},
    };
    scenario({}, [&] {
        in_stack([&] {
            uint16_t port = 7000;
            for (const ReuseCase &c : cases) {
                SCOPED_TRACE(c.what);
                // Each row takes the next port, starting at 7001, so the outcome depends on its
                // own two sockets alone.
                ++port;
                Client c1(c.uid1), c2(c.uid2);
                Sock a(SOCK_DGRAM, 0, c1, c.family1), b(SOCK_DGRAM, 0, c2, c.family2);
                // The family is read from the socket itself, as the option belongs to IPv6 sockets
                // and either side of a row may be IPv4.
                for (Sock *s : {&a, &b})
                    if (s->so->so_proto->pr_domain->dom_family == AF_INET6)
                        set_v6only(*s, c.v6only);
                // Written straight into the socket's option word, and before either bind, because
                // the second bind weighs the options of both sockets.
                a.so->so_options |= int16_t(c.opts1);
                b.so->so_options |= int16_t(c.opts2);
                // Fatal on failure: without a holder of the port, the result of the second bind
                // would mean nothing.
                ASSERT_EQ(bind_either(a, c.family1, c.addr1, port), 0);
                EXPECT_EQ(bind_either(b, c.family2, c.addr2, port), c.expect);
            }
        });
    });
}

TEST(Pcb6, AnonymousAndLowPorts)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000), root(0);
            // The older form (anonportalgo 0) counts down from the range's cursor.
            ip_anonportalgo = 0;
            // The range is shared by the whole stack, so its bounds are kept here and put back
            // once the exhaustion checks are done.
            int min = ip6_anonportmin, max = ip6_anonportmax;
            ip6_anonportmin = 65533;
            ip6_anonportmax = 65535;
            // The cursor is stepped down before use: from 65535 the first bind gets 65534, the
            // next 65533, and the third falls below the minimum and wraps to 65535. Without
            // setting the cursor, the expected order would depend on earlier binds.
            udbtable.inpt_lastport = 65535;
            std::vector<std::unique_ptr<Sock>> held;
            std::vector<uint16_t> ports;
            for (int i = 0; i < 3; ++i) {
                held.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, user, AF_INET6));
                ASSERT_EQ(bind6(*held.back(), "::", 0), 0);
                ports.push_back(local6(*held.back()).port);
                // The flag records that the stack picked the port and the caller did not name it.
                EXPECT_TRUE(pcb6(*held.back())->in6p_flags & IN6P_ANONPORT);
            }
            EXPECT_EQ(ports, (std::vector<uint16_t>{65534, 65533, 65535})) << "downwards, wrapping to the top";
            Sock last(SOCK_DGRAM, 0, user, AF_INET6);
            // All three ports are held by now. The bind names ::1 and not ::, because with :: a
            // leftover address could not be told from an unbound socket.
            EXPECT_EQ(bind6(last, "::1", 0), EAGAIN);
            End e = local6(last);
            EXPECT_EQ(e.addr, a6("::")) << "the failed bind keeps no local address";
            EXPECT_EQ(e.port, 0);
            // A send needs a port too.
            EXPECT_EQ(send6(last, {'x'}, name6("::1", 9)), EAGAIN);
            ip6_anonportmin = min;
            ip6_anonportmax = max;
            held.clear();

            // The low range, for root alone, from the top downwards.
            Sock ul(SOCK_DGRAM, 0, user, AF_INET6), rl(SOCK_DGRAM, 0, root, AF_INET6),
                rl2(SOCK_DGRAM, 0, root, AF_INET6);
            for (Sock *s : {&ul, &rl, &rl2})
                ASSERT_EQ(s->setopt(IPPROTO_IPV6, IPV6_PORTRANGE, IPV6_PORTRANGE_LOW), 0);
            // The privilege check answers here: the low range still has free ports, so exhaustion
            // would not explain a failure.
            EXPECT_EQ(bind6(ul, "::", 0), EACCES);
            ASSERT_EQ(bind6(rl, "::", 0), 0);
            ASSERT_EQ(bind6(rl2, "::", 0), 0);
            // As in the range above, the cursor moves before it is used, so the first port is
            // 1022, one below the top of 1023.
            EXPECT_EQ(local6(rl).port, 1022);
            EXPECT_EQ(local6(rl2).port, 1021);
            // Preset to a value that is no port range, so a getopt that succeeds without storing
            // anything is noticed.
            int range = -1;
            ASSERT_EQ(rl.getopt(IPPROTO_IPV6, IPV6_PORTRANGE, &range), 0);
            EXPECT_EQ(range, IPV6_PORTRANGE_LOW);
            // 3 is one past IPV6_PORTRANGE_LOW, the highest of the defined ranges.
            EXPECT_EQ(rl.setopt(IPPROTO_IPV6, IPV6_PORTRANGE, 3), EINVAL);
            // Back to random selection, the setting that the test of random ports asserts before
            // it begins.
            ip_anonportalgo = 1;
        });
    });
}

// The default: each anonymous port at random in its range (the low one too), as IPv4's, and
// every port of a nearly full range is still found before the range runs out.
TEST(Pcb6, AnonymousPortsAreRandomWithinTheirRange)
{
    scenario({}, [] {
        in_stack([] {
            // Under the counting algorithm the checks on randomness below would have no meaning.
            ASSERT_EQ(ip_anonportalgo, 1);
            Client user(1000), root(0);
            // Keeps all sockets open, so that each bind has to find a port not yet taken.
            std::vector<std::unique_ptr<Sock>> held;
            // Counts ports that lie exactly one below their predecessor. A counter going down
            // would score up to 39 in each range of 40 binds, 78 in total, while random picks
            // rarely do; the limit of 4 leaves room for chance.
            int next_below = 0;
            uint16_t last = 0;
            for (bool low : {false, true}) {
                for (int i = 0; i < 40; i++) {
                    // The low range is refused to ordinary users, so its round runs as root.
                    held.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, low ? root : user, AF_INET6));
                    int range = low ? IPV6_PORTRANGE_LOW : IPV6_PORTRANGE_DEFAULT;
                    ASSERT_EQ(held.back()->setopt(IPPROTO_IPV6, IPV6_PORTRANGE, range), 0);
                    ASSERT_EQ(bind6(*held.back(), "::", 0), 0);
                    uint16_t p = local6(*held.back()).port;
                    int lo = low ? ip6_lowportmin : ip6_anonportmin, hi = low ? ip6_lowportmax : ip6_anonportmax;
                    EXPECT_TRUE(p >= lo && p <= hi) << p;
                    // The first port of a round has no predecessor in the same range, so it is not
                    // compared.
                    if (i > 0 && p == uint16_t(last - 1))
                        next_below++;
                    last = p;
                }
            }
            EXPECT_LE(next_below, 4) << "ports counting down";
            // Has to happen before the range is narrowed: a socket of the first round might hold
            // one of 65533 to 65535, and the three binds below would then run out early.
            held.clear();
            int min = ip6_anonportmin, max = ip6_anonportmax;
            ip6_anonportmin = 65533;
            ip6_anonportmax = 65535;
            std::vector<uint16_t> ports;
            for (int i = 0; i < 3; ++i) {
                held.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, user, AF_INET6));
                ASSERT_EQ(bind6(*held.back(), "::", 0), 0);
                ports.push_back(local6(*held.back()).port);
            }
            // Random selection fixes which ports are handed out but not their order, so the set is
            // compared sorted.
            std::sort(ports.begin(), ports.end());
            EXPECT_EQ(ports, (std::vector<uint16_t>{65533, 65534, 65535}));
            // With all three ports held, a fourth bind must end with EAGAIN and not search
            // forever.
            Sock last_one(SOCK_DGRAM, 0, user, AF_INET6);
            EXPECT_EQ(bind6(last_one, "::", 0), EAGAIN);
            ip6_anonportmin = min;
            ip6_anonportmax = max;
        });
    });
}

TEST(Pcb6, ConnectRules)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user, AF_INET6);
            // The refused connect leaves the socket usable: the same one connects to port 5999
            // next.
            EXPECT_EQ(connect6(s, "::1", 0), EADDRNOTAVAIL) << "port 0";
            ASSERT_EQ(connect6(s, "::1", 5999), 0);
            // The local end is kept from the first connect, since later steps compare its port
            // after a reconnect and after a disconnect.
            End l = local6(s), p = peer6(s);
            EXPECT_EQ(l.addr, a6("::1")) << "the source chosen";
            EXPECT_NE(l.port, 0) << "an anonymous port";
            EXPECT_EQ(p.addr, a6("::1"));
            EXPECT_EQ(p.port, 5999);
            // A datagram socket connects again elsewhere, from the same end.
            ASSERT_EQ(connect6(s, "::1", 5998), 0);
            EXPECT_EQ(peer6(s).port, 5998);
            EXPECT_EQ(local6(s).port, l.port);
            EXPECT_EQ(s.disconnect(), 0);
            EXPECT_EQ(local6(s).addr, a6("::")) << "a datagram socket forgets the chosen source";
            EXPECT_EQ(local6(s).port, l.port) << "and keeps its port";
            // A second disconnect fails, which shows that the first one really cleared the peer.
            EXPECT_EQ(s.disconnect(), ENOTCONN);

            // IPv4-mapped destinations: IPv4 from a dual-stack socket, never from an IPv6-only one.
            Sock dual(SOCK_DGRAM, 0, user, AF_INET6), only(SOCK_DGRAM, 0, user, AF_INET6);
            // Both modes are set explicitly, so the result does not hang on the system-wide
            // default for IPv6-only.
            set_v6only(dual, false);
            set_v6only(only, true);
            ASSERT_EQ(connect6(dual, "::ffff:127.0.0.1", 5997), 0);
            // The chosen IPv4 source shows up in mapped form, as the socket itself remains an IPv6
            // one.
            EXPECT_EQ(local6(dual).addr, a6("::ffff:127.0.0.1"));
            EXPECT_EQ(connect6(only, "::ffff:127.0.0.1", 5997), EINVAL);
            // A block bound to a mapped address speaks only IPv4, one bound to an IPv6 address only IPv6.
            Sock m4(SOCK_DGRAM, 0, user, AF_INET6), m6(SOCK_DGRAM, 0, user, AF_INET6);
            set_v6only(m4, false);
            set_v6only(m6, false);
            // IPv6-only is off on both sockets, so the two EINVAL results come from the bound
            // address alone: once bound, it settles which protocol the block may speak.
            ASSERT_EQ(bind6(m4, "::ffff:127.0.0.1", 0), 0);
            ASSERT_EQ(bind6(m6, "::1", 0), 0);
            EXPECT_EQ(connect6(m4, "::1", 5996), EINVAL);
            EXPECT_EQ(connect6(m6, "::ffff:127.0.0.1", 5996), EINVAL);
            // The same connection twice from one port.
            Sock c1(SOCK_DGRAM, 0, user, AF_INET6), c2(SOCK_DGRAM, 0, user, AF_INET6);
            // Port reuse on both lets the second bind to ::1 port 5995 succeed. The clash is thus
            // put off to the connect, where both sockets would have the same local and remote
            // ends.
            c1.so->so_options |= SO_REUSEPORT;
            c2.so->so_options |= SO_REUSEPORT;
            ASSERT_EQ(bind6(c1, "::1", 5995), 0);
            ASSERT_EQ(bind6(c2, "::1", 5995), 0);
            ASSERT_EQ(connect6(c1, "::1", 5994), 0);
            EXPECT_EQ(connect6(c2, "::1", 5994), EADDRINUSE);
        });
    });
}

// Input finds the block bound to the exact address first, then ::ffff:0.0.0.0 for IPv4 traffic,
// then ::; IPv4 sockets take IPv4 before IPv6 ones do.
TEST(Pcb6, LookupPreference)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            // Makes a dual-stack socket that can share its port. Handing it out by pointer lets
            // the test close one socket at a chosen moment.
            auto dual = [&] {
                auto s = std::make_unique<Sock>(SOCK_DGRAM, 0, user, AF_INET6);
                set_v6only(*s, false);
                s->so->so_options |= SO_REUSEPORT;
                return s;
            };
            // All three are bound to port 6500 together. Closing the best match after each
            // datagram uncovers the next in rank, so each step proves one place in the order.
            auto exact = dual(), mapped_any = dual(), any = dual();
            ASSERT_EQ(bind6(*exact, "::ffff:127.0.0.1", 6500), 0);
            ASSERT_EQ(bind6(*mapped_any, "::ffff:0.0.0.0", 6500), 0);
            ASSERT_EQ(bind6(*any, "::", 6500), 0);
            Sock sender(SOCK_DGRAM, 0, user);
            // Sends over IPv4 from an unrelated socket, so each call offers the same packet to
            // whichever receivers are still open.
            auto v4 = [&] { ASSERT_EQ(sender.send_to({'4'}, kLo, 6500), 0); };
            v4();
            EXPECT_EQ(received6(*exact).size(), 1u) << "the exact address first";
            exact.reset();
            v4();
            EXPECT_EQ(received6(*mapped_any).size(), 1u) << "then ::ffff:0.0.0.0";
            mapped_any.reset();
            v4();
            // The datagram is kept because its sender is checked too: an IPv4 source reaches an
            // IPv6 socket as a mapped address with family AF_INET6.
            std::vector<Got> got = received6(*any);
            ASSERT_EQ(got.size(), 1u) << "then ::";
            EXPECT_EQ(got[0].from.addr, a6("::ffff:127.0.0.1"));
            EXPECT_EQ(got[0].from.family, AF_INET6);

            // IPv6 traffic: the exact address before ::.
            auto six = dual();
            ASSERT_EQ(bind6(*six, "::1", 6500), 0);
            Sock tx6(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(send6(tx6, {'6'}, name6("::1", 6500)), 0);
            EXPECT_EQ(received6(*six).size(), 1u);
            // The socket on :: is still open and would have matched. An empty result also relies
            // on the earlier read having drained its queue.
            EXPECT_TRUE(received6(*any).empty());

            // An IPv4 socket of the port takes IPv4 before the IPv6 ones.
            Sock four(SOCK_DGRAM, 0, user);
            four.so->so_options |= SO_REUSEPORT;
            // Allowed beside the dual-stack :: because both sockets belong to one user and both
            // have port reuse set.
            ASSERT_EQ(four.bind(kLo, 6500), 0);
            v4();
            EXPECT_EQ(received(four).size(), 1u);
            EXPECT_TRUE(received6(*any).empty());
        });
    });
}

// Asks the protocol for its text through the PRU_SENSE request. The buffer and the descriptor
// carrying its size travel in the mbuf arguments, hence the casts; neither is an mbuf. The result
// is read up to its terminating zero.
std::string describe(Sock &s)
{
    char buf[200];
    struct pru_text pair = {0, int32_t(sizeof buf)};
    int e = s.so->so_proto->pr_usrreq(s.so, PRU_SENSE, reinterpret_cast<struct mbuf *>(buf),
                                      reinterpret_cast<struct mbuf *>(&pair), nullptr, &s.client->l);
    EXPECT_EQ(e, 0);
    return std::string(buf);
}

TEST(Pcb6, OneLineDescription)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock dns(SOCK_DGRAM, 0, root, AF_INET6), ll(SOCK_DGRAM, 0, root, AF_INET6),
                conn(SOCK_DGRAM, 0, root, AF_INET6), tcp(SOCK_STREAM, 0, root, AF_INET6);
            ASSERT_EQ(bind6(dns, "::", 53), 0);
            // Both ends are padded to 22 characters, trailing blanks included: fe80::1%lo0.5353
            // below has 16 and gets 6 blanks. An unset address or port prints as *, and TCP adds
            // its state after the second column.
            EXPECT_EQ(describe(dns), "I6UDP  *.53                  *.*                   ");
            ASSERT_EQ(bind6(ll, "fe80::1", 5353, loopback()->if_index), 0);
            EXPECT_EQ(describe(ll), "I6UDP  fe80::1%lo0.5353      *.*                   ");
            ASSERT_EQ(bind6(conn, "::1", 4000), 0);
            ASSERT_EQ(connect6(conn, "::1", 4001), 0);
            EXPECT_EQ(describe(conn), "I6UDP  ::1.4000              ::1.4001              ");
            ASSERT_EQ(bind6(tcp, "::1", 4002), 0);
            ASSERT_EQ(solisten(tcp.so, 5), 0);
            EXPECT_EQ(describe(tcp), "I6TCP  ::1.4002              *.*                   LISTEN");
        });
    });
}

// Passes any option structure as raw bytes. They are copied first, so the caller's object need
// only last for the call.
int setbytes(Sock &s, int level, int name, const void *v, size_t len)
{
    return setopt6(s, level, name, Bytes(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + len));
}

// The group alone does not identify a membership: the index picks the interface, and one group may
// be joined on several.
int join6(Sock &s, const char *group, uint32_t index)
{
    struct ipv6_mreq r;
    std::memcpy(r.ipv6mr_multiaddr.s6_addr, a6(group).data(), 16);
    r.ipv6mr_interface = index;
    return setbytes(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &r, sizeof r);
}

// Walks the list and counts. A null record counts as zero, so a block without multicast options
// passes the same check as one with an empty list.
size_t memberships(const struct ip6_moptions *im6o)
{
    size_t n = 0;
    if (im6o != nullptr)
        for (auto *imm = im6o->im6o_memberships.lh_first; imm != nullptr; imm = imm->i6mm_chain.le_next)
            n++;
    return n;
}

// A departing interface leaves no trace in the sockets: neither a multicast interface nor a
// membership on it (of UDP and raw sockets alike), nor a cached route through it.
TEST(Pcb6, ADepartingInterfaceIsForgotten)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            // Turns duplicate address detection off before the interface comes up, so its
            // link-local address is usable at once and the connect below finds a source.
            ip6_dad_count = 0;
            korvan_test::fake_if *fif = korvan_test::fake_if_attach("fk6", {2, 0, 0, 0, 0, 6});
            struct ifnet *fk = fif->ifp();
            in6_if_up(fk);
            // The indexes are taken while the interface exists; nothing after the detach reads
            // through fk.
            uint32_t idx = fk->if_index, lo = loopback()->if_index;
            // Raw sockets keep their blocks apart from UDP's, so the cleanup has to reach them
            // separately.
            Sock member(SOCK_DGRAM, 0, root, AF_INET6), raw_member(SOCK_RAW, 253, root, AF_INET6);
            int i = int(idx);
            ASSERT_EQ(setbytes(member, IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i), 0);
            // Two memberships on the departing interface and one on lo0. Group ff02::1:2 is joined
            // on both, so a cleanup that matched by group and not by interface would be caught.
            ASSERT_EQ(join6(member, "ff02::1:1", idx), 0);
            ASSERT_EQ(join6(member, "ff02::1:2", lo), 0);
            ASSERT_EQ(join6(member, "ff02::1:2", idx), 0);
            ASSERT_EQ(join6(raw_member, "ff02::1:1", idx), 0);
            // Kept to show later that the same record survives, with only its entries for the
            // departed interface removed.
            struct ip6_moptions *im6o = pcb6(member)->in6p_moptions;
            ASSERT_NE(im6o, nullptr);
            ASSERT_EQ(memberships(im6o), 3u);
            Sock routed(SOCK_DGRAM, 0, root, AF_INET6);
            routed.settle_after = false;
            ASSERT_EQ(connect6(routed, "fe80::9", 9, idx), 0);
            // These two checks make the later null test meaningful: a route through the interface
            // really was cached.
            ASSERT_NE(pcb6(routed)->in6p_route.ro_rt, nullptr);
            ASSERT_EQ(pcb6(routed)->in6p_route.ro_rt->rt_ifp, fk);

            korvan_test::fake_if_detach(fif);

            ASSERT_EQ(pcb6(member)->in6p_moptions, im6o) << "the record keeps what is not the interface's";
            EXPECT_EQ(im6o->im6o_multicast_ifp, nullptr);
            ASSERT_EQ(memberships(im6o), 1u) << "only the membership on lo0 is left";
            // The count alone would not tell which membership was left, so its interface is
            // checked as well.
            EXPECT_EQ(im6o->im6o_memberships.lh_first->i6mm_maddr->in6m_ifp, loopback());
            EXPECT_EQ(memberships(pcb6(raw_member)->in6p_moptions), 0u) << "raw sockets too";
            EXPECT_EQ(pcb6(routed)->in6p_route.ro_rt, nullptr) << "the route through it";
            int got = -1;
            // Zero is the answer when no multicast interface is chosen; the preset -1 shows that
            // the call stored it.
            ASSERT_EQ(member.getopt(IPPROTO_IPV6, IPV6_MULTICAST_IF, &got), 0);
            EXPECT_EQ(got, 0);
        });
    });
}

// Twenty thousand IPv6 sockets on one table: each bound port is found again by its own datagram.
TEST(Pcb6, TwentyThousandBoundSocketsEachGetTheirDatagram)
{
    // Ports run from 20000 to 39999, which still fits in 16 bits.
    constexpr int kCount = 20000;
    scenario(
        {},
        [] {
            in_stack([] {
                Client root(0);
                std::vector<std::unique_ptr<Sock>> socks;
                socks.reserve(kCount);
                for (int i = 0; i < kCount; ++i) {
                    socks.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, root, AF_INET6));
                    ASSERT_EQ(socks.back()->error, 0) << i;
                    ASSERT_EQ(bind6(*socks.back(), "::1", uint16_t(20000 + i)), 0) << i;
                }
                // The hashes grew with the table: chains stay short however many sockets there are.
                EXPECT_GE(udbtable.inpt_bindhash + 1, static_cast<unsigned long>(kCount / 2));
                size_t longest = 0;
                // inpt_bindhash is the highest bucket index, one less than the number of buckets,
                // hence the <= here and the + 1 above. With at least 10000 buckets for 20000
                // sockets the mean chain is no longer than 2.
                for (unsigned long b = 0; b <= udbtable.inpt_bindhash; ++b) {
                    size_t n = 0;
                    for (struct inpcb_hdr *h = udbtable.inpt_bindhashtbl[b].lh_first; h; h = h->inph_hash.le_next)
                        ++n;
                    longest = std::max(longest, n);
                }
                // Leaves room for an uneven spread around that mean, while a table that had not
                // grown would go far beyond it.
                EXPECT_LE(longest, 8u) << "the longest bind chain";
                // The counter is compared as a difference, so datagrams counted earlier do not
                // matter.
                uint64_t before = udp6stat[UDP6_STAT_IPACKETS];
                const Ip6 lo = a6("::1");
                for (int i = 0; i < kCount; ++i) {
                    Pkt6 p{lo, lo};
                    // The payload carries the socket's number, low byte first: 300 becomes 44 and
                    // 1. A datagram given to the wrong socket is therefore seen even if every
                    // socket gets exactly one.
                    p.payload = udp6(lo, 9, lo, uint16_t(20000 + i), {uint8_t(i), uint8_t(i >> 8)});
                    // The packet is handed to input as if it had arrived on lo0, so the run tests
                    // the lookup without a sending socket on the same table.
                    inject6(loopback(), p.build());
                }
                // Checked before the sockets are read, so a loss in UDP input shows up as a total
                // and not just as the first empty socket.
                EXPECT_EQ(udp6stat[UDP6_STAT_IPACKETS] - before, uint64_t(kCount));
                for (int i = 0; i < kCount; ++i) {
                    std::vector<Got> got = received6(*socks[size_t(i)]);
                    ASSERT_EQ(got.size(), 1u) << "port " << 20000 + i;
                    EXPECT_EQ(got[0].data, (Bytes{uint8_t(i), uint8_t(i >> 8)})) << "port " << 20000 + i;
                }
                socks.clear();
                // Zero holds only because these sockets were the table's sole entries; a block
                // that stayed hashed after its close would show here.
                EXPECT_EQ(udbtable.inpt_count[INPCB_HASH_BIND], 0ul) << "closed sockets leave the hashes";
            });
        },
        600);
}

}  // namespace
