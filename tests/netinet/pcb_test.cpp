// Internet control blocks on the real UDP table of a running stack: binding (anonymous and
// reserved ranges, reuse rules between sockets and users, privilege, exhaustion), connecting
// to the wildcard addresses, the lookups with their wildcard scoring, the one-line
// description, what a departing interface leaves behind, and twenty thousand bound sockets
// each found by its datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_if.h"
#include "sock_env.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet/udp_var.h"
#include "sys/socket/socket.h"

using namespace socktest;

namespace {

// Kept in host order: Sock's bind and connect take it as it is, while the direct table lookups
// below need hton32 around it.
const uint32_t kLo = ip("127.0.0.1");

// An option value of any shape, set through the socket layer.
int setbytes(Sock &s, int level, int name, const void *v, size_t len)
{
    // The value must fit the data area of one plain mbuf, since no cluster is attached; the
    // callers here pass 32 bytes at most. Nothing frees the mbuf after sosetopt, whatever it
    // returns.
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = int(len);
    std::memcpy(mtod(m, void *), v, len);
    return sosetopt(s.so, level, name, m);
}

int bind_to_device(Sock &s, const char *name)
{
    // Zeroed, and at most 15 characters are copied in, so the name stays terminated even when it
    // is cut.
    char rec[32] = {};
    std::strncpy(rec, name, 15);
    return setbytes(s, SOL_SOCKET, SO_BINDTODEVICE, rec, sizeof rec);
}

int join(Sock &s, uint32_t group, uint32_t ifaddr)
{
    struct ip_mreq r;
    r.imr_multiaddr.s_addr = hton32(group);
    r.imr_interface.s_addr = hton32(ifaddr);
    return setbytes(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r);
}

// The address ioctl as proc0 gives it at start.
int add_address(struct ifnet *ifp, uint32_t addr, uint32_t mask)
{
    struct in_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    sockaddr_in_init(&r.ifra_addr, hton32(addr), 0);
    sockaddr_in_init(&r.ifra_mask, hton32(mask), 0);
    struct lwp *p0 = stk_ctl.proc0;
    // proc0 holds the privileges for this one call; the result is kept aside so that they are
    // dropped after a failed ioctl too.
    proc0_getprivs(p0);
    int error = in_control(nullptr, SIOCAIFADDR, &r, ifp, p0);
    proc0_remprivs(p0);
    return error;
}

uint16_t local_port(Sock &s)
{
    // The address is fetched only because local() gives both. The port comes back in host order,
    // and is 0 when the socket has none.
    uint32_t a;
    uint16_t p;
    s.local(&a, &p);
    return p;
}

// The older form (anonportalgo 0): ports count down from the top of the range.
TEST(Pcb, AnonymousPortsCountDownFromTheTop)
{
    scenario({}, [] {
        in_stack([] {
            // A setting of the whole stack, not of a socket, hence put back to 1, the value that
            // the next test asserts.
            ip_anonportalgo = 0;
            Client user(1000);
            Sock a(SOCK_DGRAM, 0, user), b(SOCK_DGRAM, 0, user);
            ASSERT_EQ(a.bind(0, 0), 0);
            ASSERT_EQ(b.bind(kLo, 0), 0);
            // The first port is one below the top of the range; 65535 itself comes last, after the
            // wrap, as the exhaustion test shows. The two sockets bind different addresses and
            // still draw on one countdown.
            EXPECT_EQ(local_port(a), 65534);
            EXPECT_EQ(local_port(b), 65533);
            EXPECT_TRUE(a.pcb()->inp_flags & INP_ANONPORT);
            EXPECT_EQ(a.pcb()->inp_state, INP_BOUND);
            ip_anonportalgo = 1;
        });
    });
}

// The default: each anonymous port at random in its range (the low one too), so that one
// port tells nothing of the next; every port of a nearly full range is still found.
TEST(Pcb, AnonymousPortsAreRandomWithinTheirRange)
{
    scenario({}, [] {
        in_stack([] {
            ASSERT_EQ(ip_anonportalgo, 1);
            Client user(1000), root(0);
            // Keeps the sockets open, so that a port once given stays taken for the rest of the
            // run.
            std::vector<std::unique_ptr<Sock>> held;
            int next_below = 0;
            uint16_t last = 0;
            for (bool low : {false, true}) {
                for (int i = 0; i < 40; i++) {
                    // The low range is refused to ordinary users, as the test of reserved ports
                    // shows, so its sockets belong to root.
                    held.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, low ? root : user));
                    if (low)
                        held.back()->pcb()->inp_flags |= INP_LOWPORT;
                    ASSERT_EQ(held.back()->bind(0, 0), 0);
                    uint16_t p = local_port(*held.back());
                    if (low)
                        EXPECT_TRUE(p >= lowportmin && p <= lowportmax) << p;
                    else
                        EXPECT_TRUE(p >= anonportmin && p <= anonportmax) << p;
                    // Counts the picks that lie exactly one below the pick before, such as 50000
                    // and then 49999. The first pick of each range is left out, because its
                    // predecessor came from the other range.
                    if (i > 0 && p == uint16_t(last - 1))
                        next_below++;
                    last = p;
                }
            }
            // Each range gives 39 neighbouring pairs, 78 in all. A countdown would score on nearly
            // all of them; random picks may still do so now and then, hence the small allowance
            // instead of zero.
            EXPECT_LE(next_below, 4) << "ports counting down";
        });
    });
}

// Two sockets bind the same port one after the other.
struct ReuseCase {
    const char *what;
    // Socket 1 binds first and must succeed. Addresses are in host order, with 0 for the wildcard,
    // and the options are SO_ bits.
    uint32_t uid1, addr1;
    int opts1;
    uint32_t uid2, addr2;
    int opts2;
    // What the second bind returns: 0 or an errno value.
    int expect;
};

TEST(Pcb, ReuseRulesBetweenSocketsAndUsers)
{
    const uint32_t group = ip("224.1.2.3");
    // Read the rows against each other: beside user 1000's wildcard without reuse-port, kLo is
    // open to 1000 and to root but not to 1001. Root is still refused the very same wildcard, even
    // with reuse-port on both sockets.
    const ReuseCase cases[] = {
        {"reuse-port on both", 1000, 0, SO_REUSEPORT, 1000, 0, SO_REUSEPORT, 0},
        {"reuse-port on the first only", 1000, 0, SO_REUSEPORT, 1000, 0, 0, EADDRINUSE},
        {"reuse-port on the second only", 1000, 0, 0, 1000, 0, SO_REUSEPORT, EADDRINUSE},
        {"no reuse option", 1000, 0, 0, 1000, 0, 0, EADDRINUSE},
        {"reuse-address on a multicast address", 1000, group, SO_REUSEADDR, 1000, group, SO_REUSEADDR, 0},
        {"reuse-address on a unicast wildcard", 1000, 0, SO_REUSEADDR, 1000, 0, SO_REUSEADDR, EADDRINUSE},
        {"a specific address beside one's own wildcard", 1000, 0, 0, 1000, kLo, SO_REUSEADDR, 0},
        {"a specific address beside another user's wildcard", 1000, 0, 0, 1001, kLo, SO_REUSEADDR, EADDRINUSE},
        {"root beside another user's wildcard", 1000, 0, 0, 0, kLo, SO_REUSEADDR, 0},
        // Sockets of different users never share a port, reuse options or not: otherwise the
        // second user takes over the first one's service.
        {"two users' wildcards with reuse-port", 1000, 0, SO_REUSEPORT, 1001, 0, SO_REUSEPORT, EADDRINUSE},
        {"another user's address beside a reuse-port wildcard", 1000, 0, SO_REUSEPORT, 1001, kLo, SO_REUSEPORT,
         EADDRINUSE},
        {"another user's wildcard beside a reuse-port address", 1000, kLo, SO_REUSEPORT, 1001, 0, SO_REUSEPORT,
         EADDRINUSE},
        {"root joining another user's reuse-port wildcard", 1000, 0, SO_REUSEPORT, 0, 0, SO_REUSEPORT, EADDRINUSE},
        {"root's address beside another user's reuse-port wildcard", 1000, 0, SO_REUSEPORT, 0, kLo, SO_REUSEPORT, 0},
        {"another user's reuse-address on the same multicast group", 1000, group, SO_REUSEADDR, 1001, group,
         SO_REUSEADDR, 0},
    };
    scenario({}, [&] {
        in_stack([&] {
            uint16_t port = 5000;
            for (const ReuseCase &c : cases) {
                // A fresh port for each row, 5001 for the first, so that no row depends on what
                // the one before left behind. They lie above the reserved range, so EACCES cannot
                // get in the way.
                ++port;
                // Declared before the sockets so that they are destroyed after them: a socket
                // never outlives the client it was made with.
                Client c1(c.uid1), c2(c.uid2);
                Sock a(SOCK_DGRAM, 0, c1), b(SOCK_DGRAM, 0, c2);
                // Set before either bind, since it is the second bind that weighs the options of
                // both sockets.
                a.so->so_options |= int16_t(c.opts1);
                b.so->so_options |= int16_t(c.opts2);
                ASSERT_EQ(a.bind(c.addr1, port), 0) << c.what;
                EXPECT_EQ(b.bind(c.addr2, port), c.expect) << c.what;
            }
        });
    });
}

TEST(Pcb, ReservedPortsNeedPrivilege)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000), root(0);
            Sock u(SOCK_DGRAM, 0, user), r(SOCK_DGRAM, 0, root);
            // The refused bind must not hold the port either: root gets the same port 80 on the
            // next line.
            EXPECT_EQ(u.bind(0, 80), EACCES);
            EXPECT_EQ(r.bind(0, 80), 0);

            // The low range for anonymous ports, for root alone: in the older form from 1022
            // downwards.
            ip_anonportalgo = 0;
            Sock ul(SOCK_DGRAM, 0, user), rl(SOCK_DGRAM, 0, root), rl2(SOCK_DGRAM, 0, root);
            for (Sock *s : {&ul, &rl, &rl2})
                s->pcb()->inp_flags |= INP_LOWPORT;  // what IP_PORTRANGE low sets
            // A refusal uses up no port: the next socket still gets 1022, the first of the
            // countdown.
            EXPECT_EQ(ul.bind(0, 0), EACCES);
            ASSERT_EQ(rl.bind(0, 0), 0);
            ASSERT_EQ(rl2.bind(0, 0), 0);
            EXPECT_EQ(local_port(rl), 1022);
            EXPECT_EQ(local_port(rl2), 1021);
            ip_anonportalgo = 1;
        });
    });
}

// Shrinks the anonymous range to three ports, fills it with three sockets and lets a fourth fail,
// once for each way of choosing ports.
TEST(Pcb, AnExhaustedRangeFailsAndLeavesNoAddress)
{
    for (int algo : {0, 1}) {
        SCOPED_TRACE(algo ? "random ports" : "ports counting down");
        scenario({}, [algo] {
            in_stack([algo] {
                // The limits are globals of the stack; they are saved here and put back at the
                // end.
                int min = anonportmin, max = anonportmax;
                // Both ends belong to the range, which leaves 65533, 65534 and 65535.
                anonportmin = 65533;
                anonportmax = 65535;
                ip_anonportalgo = algo;
                Client user(1000);
                std::vector<std::unique_ptr<Sock>> held;
                std::vector<uint16_t> ports;
                for (int i = 0; i < 3; ++i) {
                    held.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, user));
                    ASSERT_EQ(held.back()->bind(0, 0), 0);
                    ports.push_back(local_port(*held.back()));
                }
                if (algo == 0) {
                    EXPECT_EQ(ports, (std::vector<uint16_t>{65534, 65533, 65535})) << "downwards, wrapping to the top";
                } else {
                    // The order is random here, so only the set is compared; equality also shows
                    // that no port was given twice.
                    std::sort(ports.begin(), ports.end());
                    EXPECT_EQ(ports, (std::vector<uint16_t>{65533, 65534, 65535})) << "every port of the range";
                }
                Sock last(SOCK_DGRAM, 0, user);
                // Asks for a specific address on purpose: with the wildcard, an address left
                // behind by the failed bind could not be told from none.
                EXPECT_EQ(last.bind(kLo, 0), EAGAIN);
                uint32_t a;
                uint16_t p;
                last.local(&a, &p);
                EXPECT_EQ(a, 0u) << "the failed bind keeps no local address";
                EXPECT_EQ(p, 0);
                anonportmin = min;
                anonportmax = max;
                ip_anonportalgo = 1;
            });
        });
    }
}

TEST(Pcb, BadNamesAndAddresses)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            EXPECT_EQ(s.bind(ip("192.0.2.99"), 7000), EADDRNOTAVAIL) << "not an address of this host";
            // The first byte is the length the name claims, 15, one short of a sockaddr_in; the
            // vector has as many bytes. 0x1b58 is port 7000 in network order.
            Bytes short_name = {15, AF_INET, 0x1b, 0x58, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(s.bind_raw(short_name), EINVAL);
            // A full 16 bytes this time, so that only the family is wrong and the error differs.
            Bytes v6 = {16, AF_INET6, 0x1b, 0x58, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(s.bind_raw(v6), EAFNOSUPPORT);
            // The same socket binds now, so the three failures before left it unbound.
            ASSERT_EQ(s.bind(kLo, 7000), 0);
            // Port 7001 is free, so the error comes from the socket's own state and not from a
            // conflict.
            EXPECT_EQ(s.bind(kLo, 7001), EINVAL) << "bound already";
            Sock c(SOCK_DGRAM, 0, user);
            EXPECT_EQ(c.connect(kLo, 0), EADDRNOTAVAIL) << "port 0";
        });
    });
}

TEST(Pcb, ConnectToTheWildcardReachesTheFirstAddress)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user);
            // No bind comes before, so the connect has to supply the local address and port as
            // well. Nothing needs to listen on port 7, as a UDP connect sends no datagram.
            ASSERT_EQ(s.connect(0, 7), 0);
            uint32_t a;
            uint16_t p;
            s.peer(&a, &p);
            EXPECT_EQ(dotted(a), "127.0.0.1");
            EXPECT_EQ(p, 7);
            s.local(&a, &p);
            EXPECT_EQ(dotted(a), "127.0.0.1") << "source chosen by the connect";
            EXPECT_TRUE(p >= anonportmin && p <= anonportmax) << "and an anonymous port: " << p;
            EXPECT_TRUE(s.so->so_state & SS_ISAPIPE);
            EXPECT_EQ(s.pcb()->inp_state, INP_CONNECTED);
            // The foreign address and port come first, then the local pair, all in network order.
            EXPECT_EQ(in_pcblookup_connect(&udbtable, {hton32(kLo)}, hton16(7), {hton32(kLo)}, hton16(p)), s.pcb());
            Sock twin(SOCK_DGRAM, 0, user);
            // Reuse-port on both sockets lets the twin's bind through; without it the bind would
            // already fail and the connect would never be tested.
            twin.so->so_options |= SO_REUSEPORT;
            s.so->so_options |= SO_REUSEPORT;
            ASSERT_EQ(twin.bind(kLo, p), 0);
            EXPECT_EQ(twin.connect(kLo, 7), EADDRINUSE) << "the same four values";
        });
    });
}

// in_pcblookup_port over a port held by a wildcard socket, an address-bound one and a
// connected one.
TEST(Pcb, PortLookupPrefersTheLeastWildcard)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            // In network order for the lookups; the binds below take the same port as plain 6000.
            const uint16_t port = hton16(6000);
            Sock wild(SOCK_DGRAM, 0, user), exact(SOCK_DGRAM, 0, user);
            // Needed on both sockets, or the second bind to port 6000 would fail.
            wild.so->so_options |= SO_REUSEPORT;
            exact.so->so_options |= SO_REUSEPORT;
            ASSERT_EQ(wild.bind(0, 6000), 0);
            ASSERT_EQ(exact.bind(kLo, 6000), 0);
            struct {
                const char *what;
                uint32_t addr;
                int wildcard;
                struct inpcb *expect;
            } cases[] = {
                {"exact address, no wildcard", kLo, 0, exact.pcb()},
                {"any address, no wildcard", 0, 0, wild.pcb()},
                {"exact address, wildcard allowed", kLo, 1, exact.pcb()},
                {"another address: the bound one is skipped", ip("10.0.0.1"), 1, wild.pcb()},
                {"another address without wildcard", ip("10.0.0.1"), 0, nullptr},
                {"any address, wildcard allowed", 0, 1, wild.pcb()},
            };
            for (auto &c : cases)
                EXPECT_EQ(in_pcblookup_port(&udbtable, {hton32(c.addr)}, port, c.wildcard), c.expect) << c.what;

            // On a port of its own, so that the two sockets on 6000 cannot answer for it. Its
            // foreign address is set, which counts as a wildcard: the lookup finds it with
            // wildcards allowed and gives null without.
            Sock conn(SOCK_DGRAM, 0, user);
            ASSERT_EQ(conn.bind(kLo, 6001), 0);
            ASSERT_EQ(conn.connect(kLo, 9), 0);
            EXPECT_EQ(in_pcblookup_port(&udbtable, {hton32(kLo)}, hton16(6001), 1), conn.pcb()) << "one wildcard";
            EXPECT_EQ(in_pcblookup_port(&udbtable, {hton32(kLo)}, hton16(6001), 0), nullptr);
            EXPECT_EQ(in_pcblookup_bind(&udbtable, {hton32(kLo)}, hton16(6000)), exact.pcb());
            EXPECT_EQ(in_pcblookup_bind(&udbtable, {hton32(ip("127.0.0.9"))}, hton16(6000)), wild.pcb())
                << "else the wildcard";
        });
    });
}

// Checks the text column by column, so the runs of spaces in the expected strings matter.
TEST(Pcb, OneLineDescription)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock u(SOCK_DGRAM, 0, root), r(SOCK_RAW, IPPROTO_ICMP, root);
            char buf[128];
            // Goes in as the room in buf and comes back as the bytes used, terminator included, so
            // it is set again before each call.
            int len = sizeof buf;
            ASSERT_EQ(in_pcbformat(u.pcb(), "UDP", nullptr, 1, buf, &len), 0);
            EXPECT_STREQ(buf, "I4UDP  *.*                   *.*                   ");
            EXPECT_EQ(len, int(std::strlen(buf)) + 1);
            ASSERT_EQ(u.bind(kLo, 53), 0);
            ASSERT_EQ(u.connect(ip("127.0.0.2"), 4000), 0);
            len = sizeof buf;
            ASSERT_EQ(in_pcbformat(u.pcb(), "UDP", nullptr, 1, buf, &len), 0);
            EXPECT_STREQ(buf, "I4UDP  127.0.0.1.53          127.0.0.2.4000        ");

            // The raw socket's description request names its protocol.
            struct pru_text pair = {0, int(sizeof buf)};
            // The two mbuf arguments are no mbufs: the request takes the text buffer and the pair
            // with its size through casts. The number shown, 1, is ICMP's, and a raw socket has no
            // ports to print.
            ASSERT_EQ(r.so->so_proto->pr_usrreq(r.so, PRU_SENSE, reinterpret_cast<struct mbuf *>(buf),
                                                reinterpret_cast<struct mbuf *>(&pair), nullptr, &root.l),
                      0);
            EXPECT_STREQ(buf, "I4RAW  *                     *                     proto: 1");

            // Cut to the room given, terminated in the last byte.
            len = 10;
            // Ten bytes hold nine characters and the terminator, which cuts the address after
            // "12".
            ASSERT_EQ(in_pcbformat(u.pcb(), "UDP", nullptr, 1, buf, &len), 0);
            EXPECT_STREQ(buf, "I4UDP  12");
            EXPECT_EQ(len, 10);
            len = sizeof buf;
            // With no block the address columns are left blank at their full width, so the state
            // text still stands in its own column.
            ASSERT_EQ(in_pcbformat(nullptr, "TCP", "LISTEN", 1, buf, &len), 0);
            EXPECT_STREQ(buf, "I4TCP                                              LISTEN");
        });
    });
}

// An interface that goes leaves no block pointing at it: the bound interface, the multicast
// interface, the memberships on it and routes through it go, and what belongs to another
// interface stays.
TEST(Pcb, ADepartingInterfaceIsForgotten)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            korvan_test::fake_if *fif = korvan_test::fake_if_attach("fk0", {2, 0, 0, 0, 0, 1});
            struct ifnet *fk = fif->ifp();
            ASSERT_EQ(add_address(fk, ip("192.0.2.2"), 0xffffff00), 0);
            const uint32_t g1 = ip("233.252.0.1"), g2 = ip("233.252.0.2");

            Sock bound(SOCK_DGRAM, 0, root), raw(SOCK_RAW, 253, root), other(SOCK_DGRAM, 0, root);
            ASSERT_EQ(bind_to_device(bound, "fk0"), 0);
            ASSERT_EQ(bind_to_device(raw, "fk0"), 0);
            ASSERT_EQ(bind_to_device(other, "lo0"), 0);
            // The pointers are asserted before the interface goes; otherwise the null checks
            // afterwards would pass on sockets that were never bound to it.
            ASSERT_EQ(bound.pcb()->inp_bindif, fk);
            ASSERT_EQ(raw.pcb()->inp_bindif, fk);

            Sock member(SOCK_DGRAM, 0, root), raw_member(SOCK_RAW, 253, root);
            // IP_MULTICAST_IF takes the interface by its address in network order, like the join.
            uint32_t ifaddr = hton32(ip("192.0.2.2"));
            ASSERT_EQ(setbytes(member, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
            // The lo0 membership is put between the two on fk0, so that the one to keep must move
            // to the front of the array once they go. Group g2 is joined on both interfaces, so
            // removal has to go by interface and not by group.
            ASSERT_EQ(join(member, g1, ip("192.0.2.2")), 0);
            ASSERT_EQ(join(member, g2, kLo), 0);
            ASSERT_EQ(join(member, g2, ip("192.0.2.2")), 0);
            ASSERT_EQ(join(raw_member, g1, ip("192.0.2.2")), 0);
            struct ip_moptions *imo = member.pcb()->inp_moptions;
            ASSERT_NE(imo, nullptr);
            ASSERT_EQ(imo->imo_multicast_ifp, fk);
            ASSERT_EQ(imo->imo_num_memberships, 3);
            ASSERT_NE(in_lookup_multi({hton32(g1)}, fk), nullptr);

            Sock routed(SOCK_DGRAM, 0, root);
            routed.settle_after = false;
            ASSERT_EQ(routed.connect(ip("192.0.2.1"), 9), 0);
            ASSERT_NE(routed.pcb()->inp_route.ro_rt, nullptr);
            ASSERT_EQ(routed.pcb()->inp_route.ro_rt->rt_ifp, fk);

            // Detached while every socket is still open. Neither fif nor fk is used after this
            // line.
            korvan_test::fake_if_detach(fif);

            EXPECT_EQ(bound.pcb()->inp_bindif, nullptr);
            EXPECT_EQ(raw.pcb()->inp_bindif, nullptr) << "raw sockets too";
            EXPECT_EQ(other.pcb()->inp_bindif, loopback()) << "bound to another interface";
            EXPECT_EQ(imo->imo_multicast_ifp, nullptr);
            // Of the three memberships the two on fk0 are gone, and the lo0 one now sits at index
            // 0.
            ASSERT_EQ(imo->imo_num_memberships, 1) << "only the membership on lo0 is left";
            EXPECT_EQ(imo->imo_membership[0]->inm_ifp, loopback());
            EXPECT_EQ(imo->imo_membership[0]->inm_addr.s_addr, hton32(g2));
            ASSERT_NE(raw_member.pcb()->inp_moptions, nullptr);
            // The options structure outlives its last membership: it is still there, with a count
            // of 0.
            EXPECT_EQ(raw_member.pcb()->inp_moptions->imo_num_memberships, 0);
            EXPECT_EQ(routed.pcb()->inp_route.ro_rt, nullptr) << "the route through it";

            // The blocks go on working: a send from the formerly bound socket leaves through lo0.
            Sock rx(SOCK_DGRAM, 0, root);
            ASSERT_EQ(rx.bind(kLo, 5300), 0);
            // Port 5300 is reached through lo0, not the interface this socket was bound to, so
            // delivery shows that the binding no longer steers its output.
            ASSERT_EQ(bound.send_to({'z'}, kLo, 5300), 0);
            EXPECT_EQ(received(rx).size(), 1u);
            EXPECT_EQ(routed.send({'z'}), EHOSTUNREACH) << "no route to the departed network";
        });
    });
}

// Twenty thousand sockets on one table: each bound port is found again by its own datagram.
TEST(Pcb, TwentyThousandBoundSocketsEachGetTheirDatagram)
{
    // The highest port is 20000 + 19999 = 39999, so the casts to uint16_t below never wrap.
    constexpr int kCount = 20000;
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            std::vector<std::unique_ptr<Sock>> socks;
            socks.reserve(kCount);
            for (int i = 0; i < kCount; ++i) {
                socks.push_back(std::make_unique<Sock>(SOCK_DGRAM, 0, root));
                ASSERT_EQ(socks.back()->error, 0) << i;
                ASSERT_EQ(socks.back()->bind(kLo, uint16_t(20000 + i)), 0) << i;
            }
            // The hashes grew with the table: chains stay short however many sockets there are.
            EXPECT_GE(udbtable.inpt_bindhash + 1, static_cast<unsigned long>(kCount / 2));
            // The hash fields hold the highest bucket index, hence the + 1 for the number of
            // buckets: at least 10000 for 20000 sockets.
            EXPECT_GE(udbtable.inpt_porthash + 1, static_cast<unsigned long>(kCount / 2));
            size_t longest = 0;
            // Walks each chain, the last bucket included. With 10000 buckets or more the average
            // is at most 2 sockets a chain, so the limit of 8 leaves room for uneven hashing but
            // not for a table that failed to grow.
            for (unsigned long b = 0; b <= udbtable.inpt_bindhash; ++b) {
                size_t n = 0;
                for (struct inpcb_hdr *h = udbtable.inpt_bindhashtbl[b].lh_first; h; h = h->inph_hash.le_next)
                    ++n;
                longest = std::max(longest, n);
            }
            EXPECT_LE(longest, 8u) << "the longest bind chain";
            // Only the difference is compared, as the counter may already hold earlier datagrams.
            uint64_t before = udpstat[UDP_STAT_IPACKETS];
            for (int i = 0; i < kCount; ++i) {
                // The payload carries the socket's index, low byte first: 300 gives 0x2c, 0x01.
                // Indices stay below 65536, so no two payloads are alike and a datagram in the
                // wrong socket shows.
                Bytes payload = {uint8_t(i), uint8_t(i >> 8)};
                Ip4 h;
                h.src = kLo;
                h.dst = kLo;
                // The whole batch goes in before any socket is read, so each datagram waits in its
                // own socket's queue meanwhile.
                inject(loopback(), h.build(udp(kLo, 9, kLo, uint16_t(20000 + i), payload)));
            }
            EXPECT_EQ(udpstat[UDP_STAT_IPACKETS] - before, uint64_t(kCount));
            // An exact count: the test's sockets are the only bound ones in this table.
            EXPECT_EQ(udbtable.inpt_count[INPCB_HASH_BIND], static_cast<unsigned long>(kCount));
            for (int i = 0; i < kCount; ++i) {
                std::vector<Datagram> got = received(*socks[size_t(i)]);
                // Exactly one: neither lost nor delivered twice. A wrong count stops the test
                // before got[0] is read.
                ASSERT_EQ(got.size(), 1u) << "port " << 20000 + i;
                EXPECT_EQ(got[0].data, (Bytes{uint8_t(i), uint8_t(i >> 8)})) << "port " << 20000 + i;
                ASSERT_EQ(in_pcblookup_bind(&udbtable, {hton32(kLo)}, hton16(uint16_t(20000 + i))),
                          socks[size_t(i)]->pcb());
            }
            // Closes all the sockets here, while the stack still runs, so that the next lines can
            // check the emptied table.
            socks.clear();
            EXPECT_EQ(udbtable.inpt_count[INPCB_HASH_BIND], 0ul) << "closed sockets leave the hashes";
            EXPECT_EQ(in_pcblookup_bind(&udbtable, {hton32(kLo)}, hton16(20000)), nullptr);
        });
    }, 600);
}

}  // namespace
