// IPv6 multicast routing in a running stack with three fake interfaces (mifs 0 to 2) and the
// routing daemon's raw ICMPv6 socket: the daemon's options and their errors, the 64-mif limit,
// one entry per flow, forwarding on the outgoing mifs and never for link-local groups,
// wrong-mif upcalls, pending entries with their five stalled packets, their expiry and a flood
// of unknown flows bounded by the daemon's socket, the register mif's whole-packet upcalls, PIM
// input with register decapsulation and its checks, and an interface that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_if.h"
#include "plat/byteorder.h"
#include "sock6_lab.h"
#include "sock_env.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/pim_wire.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_mroute.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"

using namespace socktest;
using namespace sock6;
using korvan_test::fake_if;

namespace {

// kSender and kOurs share the /64 that add_global gives to the first interface, so both are on mif
// 0's link; kRp lies in another prefix.
const Ip6 kSender = a6("2001:db8:1::10");
const Ip6 kGroup = a6("ff0e::1:2");
const Ip6 kRp = a6("2001:db8:2::1");
const Ip6 kOurs = a6("2001:db8:1::1");

// Copies the object's bytes as they lie in memory, so integers in an option value stay in host
// byte order, padding included. p must point to at least n readable bytes.
Bytes raw_of(const void *p, size_t n)
{
    auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

// Builds the record field by field at its offsets in an otherwise zero buffer of MIF6CTL_LEN
// bytes. Both indexes go in as two bytes in host order; with flags left at 0 the mif is an
// ordinary one, with MIFF_REGISTER the register mif.
Bytes mif6ctl(mifi_t mifi, uint16_t pifi, uint8_t flags = 0)
{
    Bytes b(MIF6CTL_LEN, 0);
    std::memcpy(&b[MIF6CTL_MIFI], &mifi, 2);
    b[MIF6CTL_FLAGS] = flags;
    std::memcpy(&b[MIF6CTL_PIFI], &pifi, 2);
    return b;
}

struct in6_addr in6(const Ip6 &a)
{
    struct in6_addr x;
    std::memcpy(x.s6_addr, a.data(), 16);
    return x;
}

// The mifs in out become bits of the entry's outgoing set: {1, 2} sets bits 1 and 2. An empty list
// is a valid record with no outgoing mif, which the delete requests use because origin and group
// are what name the entry there.
Bytes mf6cctl(const Ip6 &o, const Ip6 &g, mifi_t parent, std::initializer_list<unsigned> out)
{
    struct mf6cctl c = {};
    c.mf6cc_origin.sin6_len = c.mf6cc_mcastgrp.sin6_len = sizeof(struct sockaddr_in6);
    c.mf6cc_origin.sin6_family = c.mf6cc_mcastgrp.sin6_family = AF_INET6;
    c.mf6cc_origin.sin6_addr = in6(o);
    c.mf6cc_mcastgrp.sin6_addr = in6(g);
    c.mf6cc_parent = parent;
    for (unsigned i : out)
        if_set6_add(&c.mf6cc_ifset, i);
    return raw_of(&c, sizeof c);
}

Bytes int_value(int v)
{
    return raw_of(&v, sizeof v);
}

// A UDP datagram from the sender to the group with the hop limit given.
Bytes group_packet(const Ip6 &src = kSender, const Ip6 &grp = kGroup, uint8_t hlim = 5, size_t datalen = 16)
{
    // With the default 16 data bytes the packet is 40 + 8 + 16 = 64 bytes long; the byte counter
    // checked in the forwarding test depends on that size.
    Pkt6 p{src, grp};
    p.hlim = hlim;
    p.payload = udp6(src, 5000, grp, 5001, Bytes(datalen, 0x61));
    return p.build();
}

// The hop limits of the UDP packets to the group among an interface's frames.
std::vector<int> forwarded(fake_if *f, const Ip6 &grp = kGroup)
{
    // take_sent empties the interface's list, so each call reports only what was sent since the
    // last one. Frames for another group are dropped by the same call, and a second call for a
    // different group would not find them.
    std::vector<int> out;
    // Offsets count from the 14-byte Ethernet header: bytes 12 and 13 are the type 0x86dd, 14 + 6
    // = 20 the next header (17, UDP), 14 + 7 = 21 the hop limit and 14 + 24 = 38 the destination.
    // The size test against 14 + 40 = 54 comes first and keeps these reads in bounds. A packet
    // with an extension header before UDP is not counted.
    for (const Bytes &fr : f->take_sent())
        if (fr.size() >= 54 && fr[12] == 0x86 && fr[13] == 0xdd && fr[20] == 17 &&
            std::equal(grp.begin(), grp.end(), fr.begin() + 38))
            out.push_back(fr[21]);
    return out;
}

// A PIM message from the rendezvous point's side: header (version, type), the register's
// flags word and what follows; the checksum over the first 8 bytes for a register, the whole
// message otherwise, under the IPv6 pseudo-header.
Bytes pim_message(const Ip6 &src, const Ip6 &dst, uint8_t vt, uint32_t flags, const Bytes &rest, bool bad_sum = false)
{
    // The checksum field, bytes 2 and 3, is zero while the sum is taken and is filled in at the
    // end; the flags word occupies bytes 4 to 7.
    Bytes msg = {vt, 0, 0, 0, 0, 0, 0, 0};
    put_be32(msg.data(), 4, flags);
    msg.insert(msg.end(), rest.begin(), rest.end());
    // The low four bits of vt are the type, the high four the version. A register around a 64-byte
    // packet is 72 bytes long, yet 8 are summed and 8 is also the length written into the
    // pseudo-header.
    size_t covered = (vt & 0x0f) == PIM_REGISTER ? 8 : msg.size();
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    // The tail of the pseudo-header: four bytes of length, three zero bytes and the next header
    // 103 (PIM). The length in the first four bytes is set on the next line.
    Bytes len = {0, 0, 0, 0, 0, 0, 0, 103};
    put_be32(len.data(), 0, static_cast<uint32_t>(covered));
    pseudo.insert(pseudo.end(), len.begin(), len.end());
    pseudo.insert(pseudo.end(), msg.begin(), msg.begin() + static_cast<long>(covered));
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < pseudo.size(); i += 2)
        sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    // An odd last byte counts as the high half of a 16-bit word whose low half is zero.
    if (pseudo.size() % 2)
        sum += static_cast<uint32_t>(pseudo.back() << 8);
    // Folds the carries back in until the sum fits 16 bits, for example 0x2fffe becomes 0xfffe + 2
    // = 0x10000 and then 1. One pass would not be enough for such a value.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = static_cast<uint16_t>(~sum);
    // Flipping one bit is enough to make the sum wrong: the two forms of zero in ones' complement,
    // 0 and 0xffff, differ in all 16 bits, so the result cannot be an equivalent checksum.
    if (bad_sum)
        c ^= 1;
    put_be16(msg.data(), 2, c);
    Pkt6 p{kRp, dst};
    p.nxt = 103;
    p.payload = msg;
    return p.build();
}

// Gives ifp the address (/64, lifetimes infinite): 0 or the errno.
int add_global(struct ifnet *ifp, const Ip6 &addr)
{
    // Whatever is not set below stays zero. Each sockaddr needs its length and family filled in,
    // the prefix mask included, which is built from the length 64.
    struct in6_aliasreq req = {};
    req.ifra_addr.sin6_len = sizeof req.ifra_addr;
    req.ifra_addr.sin6_family = AF_INET6;
    req.ifra_addr.sin6_addr = in6(addr);
    req.ifra_prefixmask.sin6_len = sizeof req.ifra_prefixmask;
    req.ifra_prefixmask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&req.ifra_prefixmask.sin6_addr, 64);
    req.ifra_lifetime.ia6t_vltime = req.ifra_lifetime.ia6t_pltime = 0xffffffffu;
    return in6_update_ifa(ifp, &req, nullptr, 0);
}

// Three interfaces with IPv6, the daemon's socket with routing on and mifs 0..2 on them.
struct Rig {
    // The interfaces stand in mif order: a is mif 0, b mif 1 and c mif 2 when the constructor adds
    // the mifs.
    fake_if *a = nullptr, *b = nullptr, *c = nullptr;
    Client root{0};
    // Held by pointer so that a test can close the socket early and look at what routing leaves
    // behind. It is declared after root, whose credentials it was opened with.
    std::unique_ptr<Sock> daemon;
    explicit Rig(bool mifs = true)
    {
        // No duplicate address detection: addresses are usable at once and no probes mix with the
        // frames the tests look at. It has to be set before the interfaces come up.
        ip6_dad_count = 0;
        a = attach("fake0", 0x01);
        b = attach("fake1", 0x11);
        c = attach("fake2", 0x12);
        daemon = std::make_unique<Sock>(SOCK_RAW, IPPROTO_ICMPV6, root, AF_INET6);
        EXPECT_EQ(daemon->error, 0);
        // Room for whole-packet upcalls.
        EXPECT_EQ(soreserve(daemon->so, 8192, 200000), 0);
        // Routing is started before the first mif is added, because this call makes the socket the
        // routing daemon's; a socket that is not the daemon's gets EACCES for MRT6_ADD_MIF.
        EXPECT_EQ(opt(MRT6_INIT, int_value(1)), 0);
        // With mifs false the loop does not run at all, which leaves routing on with an empty mif
        // table for the tests that add their own.
        for (uint16_t i = 0; mifs && i < 3; i++) {
            EXPECT_EQ(opt(MRT6_ADD_MIF, mif6ctl(i, ifp(i)->if_index)), 0);
        }
        // Drops whatever the interfaces sent while they were being set up, so a test's first look
        // at the frames starts from nothing.
        for (fake_if *f : {a, b, c})
            f->take_sent();
    }
    // Closing the daemon's socket turns routing off and removes the mifs. After a test has already
    // reset the pointer this does nothing.
    ~Rig() { daemon.reset(); }
    // The last byte must differ between interfaces, since it is the only part of the hardware
    // address that does.
    static fake_if *attach(const char *name, uint8_t last)
    {
        fake_if *f = korvan_test::fake_if_attach(name, {0x02, 0, 0, 0, 0, last});
        in6_if_up(f->ifp());
        return f;
    }
    // Any index other than 0 and 1 gives the third interface; there is no range check.
    struct ifnet *ifp(int i) const { return (i == 0 ? a : i == 1 ? b : c)->ifp(); }
    int opt(int name, const Bytes &v) { return setopt6(*daemon, IPPROTO_IPV6, name, v); }
    // Upcalls the daemon read: (type, mif, source, destination, whole message).
    struct Upcall {
        int type, mif;
        Ip6 src, dst;
        Bytes msg;
    };
    // Reads the daemon's socket empty, so a second call returns only later upcalls. ICMPv6
    // messages that arrived on the same socket are lost to the caller.
    std::vector<Upcall> upcalls()
    {
        std::vector<Upcall> out;
        for (Got &g : received6(*daemon)) {
            // The length is tested first, which keeps the fixed offsets read here and below inside
            // the message.
            if (g.data.size() < MRT6MSG_LEN || g.data[MRT6MSG_MBZ] != 0)
                continue;  // an ICMPv6 message, not an upcall
            // The whole message is kept beside the decoded fields, because a whole-packet upcall
            // carries the forwarded packet after its header. The mif is copied as two bytes in
            // host order and then widened to int.
            Upcall u{g.data[MRT6MSG_TYPE], 0, {}, {}, g.data};
            mifi_t m;
            std::memcpy(&m, &g.data[MRT6MSG_MIF], 2);
            u.mif = m;
            std::memcpy(u.src.data(), &g.data[MRT6MSG_SRC], 16);
            std::memcpy(u.dst.data(), &g.data[MRT6MSG_DST], 16);
            out.push_back(std::move(u));
        }
        return out;
    }
};

// Walks the flow's hash chain itself and counts each match, so a duplicate shows up as 2, where a
// lookup would give one entry. Pending entries count as well as answered ones.
size_t entries_of(const Ip6 &o, const Ip6 &g)
{
    struct in6_addr s = in6(o), d = in6(g);
    size_t n = 0;
    for (struct mf6c *rt = mf6ctable[mf6c_hash(&s, &d)]; rt != nullptr; rt = rt->mf6c_next)
        n += std::memcmp(&rt->mf6c_origin.sin6_addr, &s, 16) == 0 &&
             std::memcmp(&rt->mf6c_mcastgrp.sin6_addr, &d, 16) == 0;
    return n;
}

TEST(Mroute6, DaemonOptionsAndTheirErrors)
{
    scenario({}, [] {
        in_stack([] {
            // Routing is on but without mifs, since the table of cases below adds and deletes them
            // itself.
            Rig r(false);
            Sock other(SOCK_RAW, IPPROTO_ICMPV6, r.root, AF_INET6), rawudp(SOCK_RAW, IPPROTO_UDP, r.root, AF_INET6);
            EXPECT_EQ(setopt6(other, IPPROTO_IPV6, MRT6_INIT, int_value(1)), EADDRINUSE);
            EXPECT_EQ(setopt6(rawudp, IPPROTO_IPV6, MRT6_INIT, int_value(1)), EOPNOTSUPP)
                << "a raw socket of another protocol";
            EXPECT_EQ(setopt6(other, IPPROTO_IPV6, MRT6_OINIT, int_value(1)), ENOPROTOOPT)
                << "the old start is no option of raw sockets";
            // The refusal depends on who asks, not on the record: reading MRT6_PIM from the same
            // socket fails with EACCES too.
            EXPECT_EQ(setopt6(other, IPPROTO_IPV6, MRT6_ADD_MIF, mif6ctl(0, 1)), EACCES);
            Bytes v;
            EXPECT_EQ(getopt6(other, IPPROTO_IPV6, MRT6_PIM, &v), EACCES);
            // The flags given leave out IFF_MULTICAST, which is what makes this interface unfit
            // for a mif.
            fake_if *nomcast =
                korvan_test::fake_if_attach("fake3", {0x02, 0, 0, 0, 0, 0x13}, IFF_BROADCAST | IFF_SIMPLEX);
            uint16_t a = r.a->ifp()->if_index, b = r.b->ifp()->if_index;
            // The rows run in order and build on each other: "mif 0 again" needs the mif 0 added
            // just before, the second entry needs the first, and "delete mif 63" needs the mif
            // added earlier. Two-byte values such as {70, 0} are a mif number with the low byte
            // first, as a little-endian host reads it.
            struct Case {
                const char *what;
                int opt;
                Bytes value;
                int error;
            } cases[] = {
                {"start again", MRT6_INIT, int_value(1), EADDRINUSE},
                {"mif 64", MRT6_ADD_MIF, mif6ctl(64, a), EINVAL},
                {"short mif record", MRT6_ADD_MIF, Bytes(5, 0), EINVAL},
                {"interface 0", MRT6_ADD_MIF, mif6ctl(0, 0), ENXIO},
                {"no such interface", MRT6_ADD_MIF, mif6ctl(0, 999), ENXIO},
                {"interface without multicast", MRT6_ADD_MIF, mif6ctl(0, nomcast->ifp()->if_index), EOPNOTSUPP},
                {"mif 0", MRT6_ADD_MIF, mif6ctl(0, a), 0},
                {"mif 0 again", MRT6_ADD_MIF, mif6ctl(0, b), EADDRINUSE},
                {"mif 63", MRT6_ADD_MIF, mif6ctl(63, b), 0},
                {"delete mif 70", MRT6_DEL_MIF, Bytes{70, 0}, EINVAL},
                {"delete a free mif", MRT6_DEL_MIF, Bytes{5, 0}, EINVAL},
                {"short entry", MRT6_ADD_MFC, Bytes(91, 0), EINVAL},
                {"entry", MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {63}), 0},
                {"the same entry again", MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1, 63}), 0},
                {"delete an unknown entry", MRT6_DEL_MFC, mf6cctl(kSender, a6("ff0e::99"), 0, {}), EADDRNOTAVAIL},
                {"PIM 2", MRT6_PIM, int_value(2), EINVAL},
                {"PIM 1", MRT6_PIM, int_value(1), 0},
                {"option 106", 106, int_value(1), ENOPROTOOPT},
                {"delete mif 63", MRT6_DEL_MIF, Bytes{63, 0}, 0},
            };
            for (const Case &c : cases)
                EXPECT_EQ(r.opt(c.opt, c.value), c.error) << c.what;
            EXPECT_EQ(entries_of(kSender, kGroup), 1u) << "one entry per flow, updated in place";
            struct in6_addr s = in6(kSender), g = in6(kGroup);
            ASSERT_NE(mf6c_find(&s, &g), nullptr);
            // Bit 1 was only in the second of the two requests, so finding it set proves that the
            // later one replaced the outgoing set.
            EXPECT_TRUE(if_isset6(&mf6c_find(&s, &g)->mf6c_ifset, 1));
            ASSERT_EQ(getopt6(*r.daemon, IPPROTO_IPV6, MRT6_PIM, &v), 0);
            EXPECT_EQ(v, int_value(1));
            // Mif 63 had raised the count to 64. Its removal leaves mif 0 as the highest in use,
            // so the count falls straight to 1 and not to 63.
            EXPECT_EQ(nummifs, 1) << "mifs above the highest in use are given back";
            // The all-zero address stands for membership in every group on the interface; the same
            // lookup after the socket is closed shows that the membership was given back.
            struct in6_addr any = {};
            EXPECT_NE(in6_lookup_multi(&any, r.a->ifp()), nullptr) << "mif 0 receives every group";
            struct sioc_mif_req6 mr = {};
            // mr is zeroed, so this asks for mif 0, which is in use. Mif 1 is refused below
            // because it lies beyond nummifs.
            EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
            mr.mifi = 1;
            EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), EINVAL);
            struct sioc_sg_req6 sg = {};
            sg.src.sin6_addr = s;
            sg.grp.sin6_addr = in6(a6("ff0e::99"));
            EXPECT_EQ(mrt6_ioctl(SIOCGETSGCNT_IN6, &sg), ESRCH);
            EXPECT_EQ(mrt6_ioctl(0x1234, &sg), EINVAL);
            // Closing the daemon's socket turns routing off and takes its mifs.
            r.daemon.reset();
            EXPECT_EQ(ip6_mrouter, nullptr);
            EXPECT_EQ(nummifs, 0);
            EXPECT_EQ(in6_lookup_multi(&any, r.a->ifp()), nullptr);
            EXPECT_EQ(mf6c_find(&s, &g), nullptr);
            korvan_test::fake_if_detach(nomcast);
        });
    });
}

// Sixty-four mifs, 0 to 63, all on one interface: the next index is refused.
TEST(Mroute6, SixtyFourMifs)
{
    scenario({}, [] {
        in_stack([] {
            Rig r(false);
            for (uint16_t i = 0; i < MAXMIFS; i++)
                ASSERT_EQ(r.opt(MRT6_ADD_MIF, mif6ctl(i, r.a->ifp()->if_index)), 0) << i;
            EXPECT_EQ(nummifs, MAXMIFS);
            EXPECT_EQ(r.opt(MRT6_ADD_MIF, mif6ctl(MAXMIFS, r.b->ifp()->if_index)), EINVAL);
            EXPECT_EQ(r.opt(MRT6_DEL_MIF, Bytes{63, 0}), 0);
            // Mif 62 is still in use, so the count drops by just one.
            EXPECT_EQ(nummifs, 63);
        });
    });
}

TEST(Mroute6, ForwardsOnTheOutgoingMifsAndNeverLinkLocalGroups)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            // Both entries name the same mifs. Because the link-local group has an entry too, its
            // packets staying put below comes from the group's scope and not from a cache miss.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1, 2})), 0);
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, a6("ff02::1:2"), 0, {1, 2})), 0);
            // Hop limit given and the limits expected on each outgoing mif: 1 is not forwarded, 2
            // leaves as 1 and 64 as 63.
            struct Case {
                uint8_t hlim;
                std::vector<int> out;
            } cases[] = {{1, {}}, {2, {1}}, {64, {63}}};
            for (const Case &c : cases) {
                inject6(r.a->ifp(), group_packet(kSender, kGroup, c.hlim));
                EXPECT_EQ(forwarded(r.b), c.out) << "hop limit " << int(c.hlim);
                EXPECT_EQ(forwarded(r.c), c.out) << "hop limit " << int(c.hlim);
                EXPECT_TRUE(forwarded(r.a).empty()) << "never back out of the incoming mif";
            }
            inject6(r.a->ifp(), group_packet(kSender, a6("ff02::1:2"), 64));
            EXPECT_TRUE(forwarded(r.b, a6("ff02::1:2")).empty()) << "a link-local group stays on its link";
            struct sioc_sg_req6 sg = {};
            sg.src.sin6_addr = in6(kSender);
            sg.grp.sin6_addr = in6(kGroup);
            EXPECT_EQ(mrt6_ioctl(SIOCGETSGCNT_IN6, &sg), 0);
            EXPECT_EQ(sg.pktcnt, 2u) << "hop limit 1 never reaches the cache";
            // Two packets of 64 bytes each, 128 in all: the IPv6 header, the UDP header and 16
            // data bytes. The link-layer header is not counted.
            EXPECT_EQ(sg.bytecnt, 2u * (40 + 8 + 16));
            struct sioc_mif_req6 mr = {};
            mr.mifi = 1;
            EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
            EXPECT_EQ(mr.ocount, 2u);
            mr.mifi = 0;
            EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
            EXPECT_EQ(mr.icount, 2u);
            // On the wrong mif: counted; with PIM on, the daemon hears of it once per packet.
            uint64_t wrong = mrt6stat[MRT6_STAT_WRONG_IF];
            // The entry's parent is mif 0, and this packet arrives on mif 1, so it is not sent on
            // although mif 2 is in the outgoing set.
            inject6(r.b->ifp(), group_packet());
            EXPECT_TRUE(forwarded(r.c).empty());
            EXPECT_TRUE(r.upcalls().empty()) << "no wrong-mif upcall with PIM off";
            ASSERT_EQ(r.opt(MRT6_PIM, int_value(1)), 0);
            inject6(r.b->ifp(), group_packet());
            std::vector<Rig::Upcall> up = r.upcalls();
            ASSERT_EQ(up.size(), 1u);
            EXPECT_EQ(up[0].type, MRT6MSG_WRONGMIF);
            EXPECT_EQ(up[0].mif, 1) << "the mif it arrived on";
            EXPECT_EQ(up[0].src, kSender);
            EXPECT_EQ(up[0].dst, kGroup);
            EXPECT_EQ(up[0].msg.size(), size_t{MRT6MSG_LEN});
            // One for the packet sent with PIM off and one for the packet with PIM on: the counter
            // moves whether or not the daemon is told.
            EXPECT_EQ(mrt6stat[MRT6_STAT_WRONG_IF] - wrong, 2u);
            // A looped-back packet on the wrong mif is counted but not told.
            inject6(r.b->ifp(), group_packet(), M_LOOP);
            EXPECT_TRUE(r.upcalls().empty());
        });
    });
}

// Group traffic this node sends: out of its own interface with the hop limit it was given,
// forwarded copies with one less.
TEST(Mroute6, LocallySentGroupTrafficKeepsItsHopLimitOnItsOwnLink)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            ASSERT_EQ(add_global(r.a->ifp(), kOurs), 0);
            // Discards anything that adding the address sent, before the frames of interest are
            // looked at.
            r.a->take_sent();
            // The origin is this node's own address and the parent is the interface it sends on,
            // so the datagram sent below matches the entry.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kOurs, kGroup, 0, {1})), 0);
            Sock s(SOCK_DGRAM, 0, r.root, AF_INET6);
            // Pins the datagram to the parent interface, where one copy goes out unchanged; the
            // hop limit set next is 5, so the copy on mif 1 carries 4.
            ASSERT_EQ(setopt6(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, int_value(r.a->ifp()->if_index)), 0);
            ASSERT_EQ(setopt6(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, int_value(5)), 0);
            ASSERT_EQ(send6(s, {'x'}, name6("ff0e::1:2", 5001)), 0);
            EXPECT_EQ(forwarded(r.a), std::vector<int>{5});
            EXPECT_EQ(forwarded(r.b), std::vector<int>{4});
            struct sioc_mif_req6 mr = {};
            EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
            EXPECT_EQ(mr.ocount, 1u) << "sent by this node: counted out on the incoming mif";
            EXPECT_EQ(mr.icount, 0u);
        });
    });
}

TEST(Mroute6, PendingEntryHoldsFivePacketsUntilTheDaemonAnswers)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            // Counters are compared as differences from a value read at the start, so the check
            // does not depend on what was counted before.
            uint64_t ovf = mrt6stat[MRT6_STAT_UPQ_OVFLW];
            for (int i = 0; i < 7; i++)
                inject6(r.a->ifp(), group_packet());
            std::vector<Rig::Upcall> up = r.upcalls();
            ASSERT_EQ(up.size(), 1u) << "one upcall per flow";
            EXPECT_EQ(up[0].type, MRT6MSG_NOCACHE);
            EXPECT_EQ(up[0].mif, 0);
            EXPECT_EQ(up[0].src, kSender);
            EXPECT_EQ(up[0].dst, kGroup);
            // The upcall keeps the packet's IPv6 header layout here: byte 7 is the hop limit, 5 on
            // arrival and 4 by the time the daemon reads it.
            EXPECT_EQ(up[0].msg[7], 4) << "the hop limit already lowered";
            EXPECT_EQ(mrt6stat[MRT6_STAT_UPQ_OVFLW] - ovf, 2u) << "the sixth and seventh";
            EXPECT_TRUE(forwarded(r.b).empty());
            // Adding the entry resolves the pending one and sends its queue through the new
            // outgoing set, within this call.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1})), 0);
            // Parentheses matter: this is five elements of value 4, whereas braces would make the
            // two elements 5 and 4.
            EXPECT_EQ(forwarded(r.b), std::vector<int>(5, 4)) << "the five waiting packets";
            EXPECT_EQ(entries_of(kSender, kGroup), 1u);
            inject6(r.a->ifp(), group_packet());
            EXPECT_EQ(forwarded(r.b), std::vector<int>{4});
        });
    });
}

// Should a flow ever have two pending entries, the daemon's answer leaves one entry, and the
// packets of both go out through it.
TEST(Mroute6, TwoPendingEntriesOfOneFlowBecomeOne)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            inject6(r.a->ifp(), group_packet());
            struct in6_addr s = in6(kSender), g = in6(kGroup);
            unsigned h = mf6c_hash(&s, &g);
            struct mf6c *first = mf6ctable[h];
            ASSERT_NE(first, nullptr);
            ASSERT_NE(first->mf6c_stall, nullptr);
            // The second pending entry is made by hand from the table's own memory type, because
            // the routing code frees both the entry and its queue element when the daemon answers.
            auto *second = static_cast<struct mf6c *>(malloc_bsd(sizeof(struct mf6c), M_MRTABLE, M_ZERO));
            auto *q = static_cast<struct rtdetq6 *>(malloc_bsd(sizeof(struct rtdetq6), M_MRTABLE, M_ZERO));
            ASSERT_NE(second, nullptr);
            ASSERT_NE(q, nullptr);
            *second = *first;
            // A packet of its own, not a second pointer to the first one: both queues are sent and
            // released, and a shared mbuf would be released twice. The stall pointer copied from
            // the first entry is replaced below for the same reason.
            q->m = m_copym(first->mf6c_stall->m, 0, M_COPYALL, M_DONTWAIT);
            q->ifp = first->mf6c_stall->ifp;
            second->mf6c_stall = q;
            // The new entry takes over the rest of the chain before the first one points to it;
            // the other order would make the entry its own successor and the walk endless.
            second->mf6c_next = first->mf6c_next;
            first->mf6c_next = second;
            // n6expire holds the number of pending entries in each bucket. Linking an entry by
            // hand means counting it by hand, and the 0 expected below shows that both were taken
            // off.
            n6expire[h]++;
            EXPECT_EQ(entries_of(kSender, kGroup), 2u);
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1})), 0);
            EXPECT_EQ(entries_of(kSender, kGroup), 1u);
            EXPECT_EQ(n6expire[h], 0);
            EXPECT_EQ(forwarded(r.b), std::vector<int>(2, 4)) << "the packets of both";
            ASSERT_EQ(r.opt(MRT6_DEL_MFC, mf6cctl(kSender, kGroup, 0, {})), 0);
            EXPECT_EQ(entries_of(kSender, kGroup), 0u) << "one delete takes the flow's only entry";
        });
    });
}

TEST(Mroute6, PendingEntryExpiresWithItsPackets)
{
    scenario({}, [] {
        // These live outside in_stack because the test spans several calls: the expiry timer has
        // to run between them, and the rig must survive until the last.
        uint64_t cleanups = 0;
        std::unique_ptr<Rig> r;
        in_stack([&] {
            r = std::make_unique<Rig>();
            cleanups = mrt6stat[MRT6_STAT_CACHE_CLEANUPS];
            inject6(r->a->ifp(), group_packet());
            EXPECT_EQ(entries_of(kSender, kGroup), 1u);
        });
        // Six quarter-second ticks; a loaded machine may take longer.
        bool gone = false;
        // Up to 100 waits of 100 ms, about 10 seconds, against the 6 x 0.25 = 1.5 seconds the
        // expiry takes. The table is read only inside in_stack.
        for (int i = 0; i < 100 && !gone; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            in_stack([&] { gone = entries_of(kSender, kGroup) == 0; });
        }
        in_stack([&] {
            EXPECT_TRUE(gone);
            EXPECT_EQ(mrt6stat[MRT6_STAT_CACHE_CLEANUPS] - cleanups, 1u);
            // The daemon's late answer makes a fresh entry; the packet did not wait for it.
            ASSERT_EQ(r->opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1})), 0);
            EXPECT_TRUE(forwarded(r->b).empty());
            // The rig is destroyed inside in_stack, as it was created, because closing the
            // daemon's socket changes the routing tables.
            r.reset();
        });
    });
}

// Unknown flows without end: each costs one upcall until the daemon's socket is full, then
// the packet is refused and no entry made.
TEST(Mroute6, UpcallFloodIsBoundedByTheDaemonsSocket)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            // Shrinks the receive space from the rig's 200000 bytes to 4096, so that 2000 upcalls
            // cannot fit.
            ASSERT_EQ(soreserve(r.daemon->so, 8192, 4096), 0);
            uint64_t full = mrt6stat[MRT6_STAT_UPQ_SOCKFULL];
            // The loop number goes into the last two bytes of the group, high byte first, which
            // gives 2000 different flows: 1999 becomes 7 and 207.
            for (int i = 0; i < 2000; i++) {
                Ip6 g = kGroup;
                g[14] = static_cast<uint8_t>(i >> 8);
                g[15] = static_cast<uint8_t>(i);
                inject6(r.a->ifp(), group_packet(kSender, g));
            }
            size_t pending = 0;
            for (struct mf6c *head : mf6ctable)
                for (struct mf6c *rt = head; rt != nullptr; rt = rt->mf6c_next)
                    pending++;
            EXPECT_GT(mrt6stat[MRT6_STAT_UPQ_SOCKFULL] - full, 0u);
            EXPECT_LT(pending, 200u) << "entries only for the upcalls the socket took";
            // Entries and queued upcalls match one to one: a flow whose upcall the socket refused
            // leaves no entry behind that the daemon would not know of.
            EXPECT_EQ(pending, r.upcalls().size());
        });
    });
}

TEST(Mroute6, RegisterMifUpcallsWholePackets)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            ASSERT_EQ(r.opt(MRT6_ADD_MIF, mif6ctl(3, r.a->ifp()->if_index, MIFF_REGISTER)), 0);
            ASSERT_NE(multicast_register_if6, nullptr);
            EXPECT_STREQ(multicast_register_if6->if_xname, "register_mif");
            EXPECT_EQ(reg_mif_num, 3);
            // The entry mixes an ordinary mif with the register mif, so one packet must both leave
            // on fake1 and reach the daemon whole.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 0, {1, 3})), 0);
            uint64_t sent = pim6stat[PIM6_STAT_SND_REGISTERS];
            // 300 data bytes make a packet of 40 + 8 + 300 = 348 bytes, and the upcall is 40 + 348
            // = 388 bytes long.
            Bytes pkt = group_packet(kSender, kGroup, 5, 300);
            inject6(r.a->ifp(), pkt);
            EXPECT_EQ(forwarded(r.b), std::vector<int>{4});
            std::vector<Rig::Upcall> up = r.upcalls();
            ASSERT_EQ(up.size(), 1u);
            EXPECT_EQ(up[0].type, MRT6MSG_WHOLEPKT);
            EXPECT_EQ(up[0].mif, 3);
            ASSERT_EQ(up[0].msg.size(), 40 + pkt.size());
            Bytes inner(up[0].msg.begin() + 40, up[0].msg.end());
            pkt[7] = 4;  // (forwarded with the hop limit lowered)
            EXPECT_EQ(inner, pkt);
            EXPECT_EQ(pim6stat[PIM6_STAT_SND_REGISTERS] - sent, 1u);
            // Removing the register mif must also clear the interface pointer and the mif number,
            // which are kept apart from the mif table.
            ASSERT_EQ(r.opt(MRT6_DEL_MIF, Bytes{3, 0}), 0);
            EXPECT_EQ(multicast_register_if6, nullptr);
            EXPECT_EQ(reg_mif_num, MIFI_INVALID);
        });
    });
}

// Registers from the rendezvous point's side: the data packet inside goes down the tree as
// arriving on the register mif; the daemon reads every sound message; the unsound are counted.
TEST(Mroute6, PimInputChecksRegistersAndDecapsulatesThem)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            // The registers are addressed to kOurs, so the node needs that address to take them as
            // its own.
            ASSERT_EQ(add_global(r.a->ifp(), kOurs), 0);
            // PIM messages are read on this separate raw socket; the rig's ICMPv6 socket carries
            // the upcalls.
            Sock pim(SOCK_RAW, IPPROTO_PIM, r.root, AF_INET6);
            Bytes inner = group_packet(kSender, kGroup, 9);
            // Only the version nibble, 4 in 0x45, is meant to be refused. The resize to 40 bytes
            // gives it the length of an IPv6 header, so it is not turned away as too short.
            Bytes v4inner = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 233, 252, 0, 1};
            v4inner.resize(40, 0);
            Bytes unicast_inner = group_packet(kSender, a6("2001:db8:3::1"), 9);
            // Registers arrive before there is a register mif: counted, not read.
            uint64_t regs = pim6stat[PIM6_STAT_RCV_REGISTERS];
            inject6(r.a->ifp(), pim_message(kRp, kOurs, PIM_REG_VT, 0, inner));
            EXPECT_EQ(pim6stat[PIM6_STAT_RCV_REGISTERS] - regs, 1u);
            EXPECT_TRUE(received6(pim).empty());
            ASSERT_EQ(r.opt(MRT6_ADD_MIF, mif6ctl(3, r.a->ifp()->if_index, MIFF_REGISTER)), 0);
            // The parent is the register mif. A packet taken out of a register counts as arriving
            // there, so with another parent it would be on the wrong mif.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 3, {1, 2})), 0);
            // Each row but the first changes one thing. The 20 bytes of 0x60 have version 6 but
            // are shorter than an IPv6 header; 0x11 is version 1 with type 1, and 0x20 is version
            // 2 with type 0.
            struct Row {
                const char *what;
                Bytes pkt;
                int stat;       // the counter that moves, -1 none but received
                bool read;      // the daemon's PIM socket reads it
                bool decapped;  // its data packet goes out on mifs 1 and 2
            } rows[] = {
                {"register", pim_message(kRp, kOurs, PIM_REG_VT, 0, inner), PIM6_STAT_RCV_REGISTERS, true, true},
                {"null register", pim_message(kRp, kOurs, PIM_REG_VT, PIM_NULL_REGISTER, inner),
                 PIM6_STAT_RCV_REGISTERS, true, false},
                {"IPv4 inside", pim_message(kRp, kOurs, PIM_REG_VT, 0, v4inner), PIM6_STAT_RCV_BADREGISTERS, false,
                 false},
                {"unicast inside", pim_message(kRp, kOurs, PIM_REG_VT, 0, unicast_inner), PIM6_STAT_RCV_BADREGISTERS,
                 false, false},
                {"short register", pim_message(kRp, kOurs, PIM_REG_VT, 0, Bytes(20, 0x60)), PIM6_STAT_RCV_TOOSHORT,
                 false, false},
                {"bad checksum", pim_message(kRp, kOurs, PIM_REG_VT, 0, inner, true), PIM6_STAT_RCV_BADSUM, false,
                 false},
                {"version 1", pim_message(kRp, kOurs, 0x11, 0, inner), PIM6_STAT_RCV_BADVERSION, false, false},
                {"hello", pim_message(kRp, kOurs, 0x20, 0x00010002, {}), -1, true, false},
            };
            for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                // The hello row has stat -1, which must not be used as an index; for it only the
                // total is checked.
                uint64_t before = row.stat >= 0 ? pim6stat[row.stat] : 0;
                uint64_t total = pim6stat[PIM6_STAT_RCV_TOTAL];
                inject6(r.a->ifp(), row.pkt);
                EXPECT_EQ(pim6stat[PIM6_STAT_RCV_TOTAL] - total, 1u);
                if (row.stat >= 0) {
                    EXPECT_EQ(pim6stat[row.stat] - before, 1u);
                }
                std::vector<Got> got = received6(pim);
                EXPECT_EQ(got.size(), row.read ? 1u : 0u);
                if (row.read && row.decapped && !got.empty()) {
                    // 8 bytes of PIM register header and 40 of the inner IPv6 header: the daemon's
                    // socket does not get the inner payload.
                    EXPECT_EQ(got[0].data.size(), 48u) << "the register's headers and the inner header";
                }
                // The inner packet has hop limit 9 and goes out with 8. Reading both interfaces
                // for each row also empties them for the next one.
                std::vector<int> expect = row.decapped ? std::vector<int>{8} : std::vector<int>{};
                EXPECT_EQ(forwarded(r.b), expect);
                EXPECT_EQ(forwarded(r.c), expect);
            }
        });
    });
}

// An interface that goes away leaves the mifs; packets waiting from it are not sent on.
TEST(Mroute6, DepartingInterfaceLeavesItsMif)
{
    scenario({}, [] {
        in_stack([] {
            Rig r;
            // With no entry for the flow the packet waits in a pending one, which remembers fake2
            // as the interface it came from.
            inject6(r.c->ifp(), group_packet());
            ASSERT_EQ(r.upcalls().size(), 1u);
            korvan_test::fake_if_detach(r.c);
            // The old pointer must not be used after the detach; pointing it at fake1 keeps the
            // rig's members valid.
            r.c = r.b;  // (the rig's third interface is gone)
            // Mif 2 was the highest in use, so its removal brings the count from 3 down to 2.
            EXPECT_EQ(nummifs, 2);
            // The answer names the departed mif as parent and the two remaining ones as outgoing.
            // It is accepted, but the packet that waited appears on neither of them.
            ASSERT_EQ(r.opt(MRT6_ADD_MFC, mf6cctl(kSender, kGroup, 2, {0, 1})), 0);
            EXPECT_TRUE(forwarded(r.a).empty());
            EXPECT_TRUE(forwarded(r.b).empty());
        });
    });
}

}  // namespace
