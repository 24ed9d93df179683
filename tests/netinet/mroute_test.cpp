// IPv4 multicast routing in a running stack with three fake interfaces (vifs 0 to 2) and the
// routing daemon's raw IGMP socket: the daemon's options and their errors, forwarding by TTL
// threshold, link-local groups, wrong-vif upcalls and their rate, unresolved entries with their
// stalled packets and expiry, the vif token bucket and its priorities, IP-in-IP tunnel vifs
// both ways, the register vif (whole-packet upcalls, registers to a rendezvous point, fragments
// above 65507 bytes), PIM input, and bandwidth meters on a clock the test steps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "inet_env.h"
#include "sock_env.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/pim_var.h"
#include "sys/netinet/pim_wire.h"
#include "sys/socket/socket.h"
#include "sys/socket/sockbuf.h"

using namespace inet_test;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

// The stack's own address on each of the three links, all /24 and on host .2. kSender is a host on
// fake0's link, so its datagrams arrive on vif 0 unless a test injects them on another interface.
constexpr Addr kA = {192, 0, 2, 2}, kB = {198, 51, 100, 2}, kC = {203, 0, 113, 2};
constexpr Addr kSender = {192, 0, 2, 1};
constexpr Addr kGroup = {233, 252, 0, 1};
constexpr Mac kMacB = {0x02, 0, 0, 0, 0, 0x11}, kMacC = {0x02, 0, 0, 0, 0, 0x12};

// Copies the four octets in memory order, so the result is in network byte order, as s_addr fields
// and IP_MULTICAST_IF take it. It must not be passed through htonl again.
uint32_t raw(Addr a)
{
    uint32_t v;
    std::memcpy(&v, a.data(), 4);
    return v;
}
pk::Ip4 ip4(Addr a) { return {a[0], a[1], a[2], a[3]}; }
Mac group_mac(Addr g) { return {0x01, 0x00, 0x5e, uint8_t(g[1] & 0x7f), g[2], g[3]}; }

// Builds the value of MRT_ADD_VIF. The interface is named by its local address, not by an index;
// the rate is in kbit/s with 0 for no limit, and rmt matters only for tunnels, where it is the far
// end.
Bytes vifctl(vifi_t i, Addr lcl, uint8_t flags = 0, uint32_t rate = 0, Addr rmt = {0, 0, 0, 0}, uint8_t thresh = 1)
{
    struct vifctl v = {};
    v.vifc_vifi = i;
    v.vifc_flags = flags;
    v.vifc_threshold = thresh;
    v.vifc_rate_limit = rate;
    v.vifc_lcl_addr.s_addr = raw(lcl);
    v.vifc_rmt_addr.s_addr = raw(rmt);
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// An mfcctl (42 bytes) or, with rp or flags, an mfcctl2 (78).
Bytes mfcctl(Addr o, Addr g, vifi_t parent, std::vector<uint8_t> ttls, bool two = false, Addr rp = {0, 0, 0, 0},
             std::vector<uint8_t> flags = {})
{
    // Only `two` decides the layout. Flags and a rendezvous point passed without it are left out,
    // so a test that needs them sets it and also turns on the matching API flags first.
    Bytes b(two ? MFCCTL2_LEN : MFCCTL_LEN, 0);
    std::memcpy(&b[MFCCTL_ORIGIN], o.data(), 4);
    std::memcpy(&b[MFCCTL_GROUP], g.data(), 4);
    std::memcpy(&b[MFCCTL_PARENT], &parent, 2);
    // The position in the list is the vif number and the value its threshold; 0 means the vif gets
    // nothing, and vifs beyond the list stay 0. So {0, 1, 2} sends to vif 1 above TTL 1 and to vif
    // 2 above TTL 2. The list must not be longer than the entry's threshold array.
    for (size_t i = 0; i < ttls.size(); i++)
        b[MFCCTL_TTLS + i] = ttls[i];
    if (two) {
        for (size_t i = 0; i < flags.size(); i++)
            b[MFCCTL2_FLAGS + i] = flags[i];
        std::memcpy(&b[MFCCTL2_RP], rp.data(), 4);
    }
    return b;
}

// An option value in host byte order, the way the flag words of MRT_API_CONFIG are read.
Bytes u32(uint32_t v)
{
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Passes a byte string of any length straight to sosetopt, which is how the tables can try values
// that are too short. It has to run inside in_stack; Rig::opt wraps it for code that is outside.
int setopt(socktest::Sock &s, int name, const Bytes &value)
{
    struct mbuf *m = nullptr;
    // An empty value becomes a null mbuf. Otherwise the whole value goes into one plain mbuf, so
    // it has to fit that mbuf's data area; the largest used here is the 78-byte mfcctl2. After the
    // call the mbuf belongs to sosetopt and is neither read nor freed here.
    if (!value.empty()) {
        m = m_get(M_WAIT, MT_SOOPTS);
        m->m_len = int(value.size());
        std::memcpy(mtod(m, void *), value.data(), value.size());
    }
    return sosetopt(s.so, IPPROTO_IP, name, m);
}

// A UDP datagram to the group as a sender on a link would send it.
Bytes mcast_frame(Addr src, Addr grp, uint8_t ttl, uint16_t dport = 5001, size_t datalen = 16, const Mac &from = kPeerMac)
{
    // The default 16 data bytes make an IP packet of 20 + 8 + 16 = 44 bytes, a size that the
    // register tests count on. A payload of n bytes gives n + 28.
    Ip h;
    h.src = src;
    h.dst = grp;
    h.p = IPPROTO_UDP;
    h.ttl = ttl;
    return ether(group_mac(grp), from, 0x0800, ipv4(h, udp_datagram(5000, dport, Bytes(datalen, 0x61), src, grp)));
}

// Frames that are UDP to the group, checked whole: the TTL they went out with.
std::vector<uint8_t> forwarded_ttls(const std::vector<Bytes> &frames, Addr grp = kGroup, Addr src = kSender)
{
    // Returns one TTL per matching frame, in the order sent. An empty vector therefore means that
    // nothing went out to the group, whatever else the interface sent.
    std::vector<uint8_t> out;
    for (const Bytes &f : frames) {
        // Offsets in an untagged frame: 12 the Ethernet type, 23 the IP protocol, 30 the
        // destination address; 42 bytes hold the Ethernet, IP and UDP headers. Frames that do not
        // match, such as ARP or IGMP, are passed over, but one that matches has to pass the full
        // check below.
        if (f.size() < 42 || f[12] != 0x08 || f[23] != IPPROTO_UDP || !std::equal(grp.begin(), grp.end(), f.begin() + 30))
            continue;
        pk::Ipv4Fields ipf;
        EXPECT_TRUE(pk::check(f, pk::ether().dst(group_mac(grp)).type(0x0800) /
                                     pk::ipv4().src(ip4(src)).dst(ip4(grp)).into(&ipf) / pk::udp().dport(5001)));
        out.push_back(ipf.ttl);
    }
    return out;
}

// Three interfaces with addresses, the daemon's socket with routing on and vifs 0..2 on them.
struct Rig {
    // Plain pointers that Rig does not release; it owns only the daemon's socket. `root` is
    // declared before `daemon` and so outlives it, which matters because the socket is created
    // with that client.
    fake_if *a = nullptr, *b = nullptr, *c = nullptr;
    socktest::Client root{0};
    std::unique_ptr<socktest::Sock> daemon;
    // With vifs false the test adds its own vifs, for instance to give one a rate limit or to
    // change the API flags, which are refused once a vif exists. With api set, entries have to be
    // in the mfcctl2 form.
    explicit Rig(bool vifs = true, uint32_t api = 0)
    {
        // The set-up runs in a lambda on the stack. That also lets it use the ASSERT macros, which
        // return from the enclosing function and cannot stand directly in a constructor.
        in_stack([&] {
            a = attach_with_address("fake0", kOurMac, kA, 24);
            b = attach_with_address("fake1", kMacB, kB, 24);
            c = attach_with_address("fake2", kMacC, kC, 24);
            daemon = std::make_unique<socktest::Sock>(SOCK_RAW, IPPROTO_IGMP, root);
            ASSERT_EQ(daemon->error, 0);
            // Room for whole-packet upcalls of 64 KiB.
            ASSERT_EQ(soreserve(daemon->so, 8192, 200000), 0);
            // Makes this socket the router's. It has to come before the other multicast routing
            // options, which any other socket is refused, and a second socket that tries it gets
            // EADDRINUSE.
            ASSERT_EQ(daemon->setopt(IPPROTO_IP, MRT_INIT, 1), 0);
            // Before the vifs: after the first MRT_ADD_VIF the flags can no longer be changed and
            // the call fails with EPERM.
            if (api != 0) {
                ASSERT_EQ(setopt(*daemon, MRT_API_CONFIG, u32(api)), 0);
            }
            if (vifs) {
                ASSERT_EQ(setopt(*daemon, MRT_ADD_VIF, vifctl(0, kA)), 0);
                ASSERT_EQ(setopt(*daemon, MRT_ADD_VIF, vifctl(1, kB)), 0);
                ASSERT_EQ(setopt(*daemon, MRT_ADD_VIF, vifctl(2, kC)), 0);
            }
        });
        // Takes what the interfaces sent while they were set up, so that the frames a test
        // collects later come from its own packets.
        for (fake_if *f : {a, b, c})
            settle_sent(f, 20);
    }
    ~Rig()
    {
        // Closing the socket ends routing and removes its vifs, so it has to happen on the stack.
        // For a test that already closed the socket this does nothing.
        in_stack([&] { daemon.reset(); });
    }
    int opt(int name, const Bytes &v)
    {
        // For calls from the test's own thread. Blocks already inside in_stack call setopt on the
        // daemon directly.
        return in_stack_value([&] { return setopt(*daemon, name, v); });
    }
    // Upcalls the daemon read: (type, vif, src, grp, whole message).
    struct Upcall {
        uint8_t type, vif;
        uint32_t src, grp;
        Bytes msg;
    };
    // Reads the daemon's socket empty, so each call returns only the upcalls since the one before.
    // Tests use that both to check messages and to clear them.
    std::vector<Upcall> upcalls()
    {
        std::vector<Upcall> out;
        in_stack([&] {
            for (socktest::Datagram &d : socktest::received(*daemon)) {
                // An upcall is laid out over an IP header. Byte 9 is the protocol field there: 2
                // in a real IGMP packet, 0 in an upcall. Type and vif are in bytes 8 and 10,
                // source and group at 12 and 16, where an IP header has its addresses.
                if (d.data.size() < 20 || d.data[9] != 0)
                    continue;   // an IGMP packet, not an upcall
                Upcall u{d.data[8], d.data[10], 0, 0, d.data};
                // Copied without conversion, so src and grp compare directly with raw().
                std::memcpy(&u.src, &d.data[12], 4);
                std::memcpy(&u.grp, &d.data[16], 4);
                out.push_back(std::move(u));
            }
        });
        return out;
    }
};

// First the errors that depend on the socket, then a table of requests on the daemon's own socket,
// then the counters' ioctls, and last what closing the socket undoes.
TEST(Mroute, DaemonOptionsAndTheirErrors)
{
    run([] {
        // No vifs yet, since the API flags below may only be set before the first one.
        Rig r(false);
        in_stack([&] {
            socktest::Sock udp(SOCK_DGRAM, 0, r.root), rawudp(SOCK_RAW, IPPROTO_UDP, r.root),
                other(SOCK_RAW, IPPROTO_IGMP, r.root);
            EXPECT_EQ(rawudp.setopt(IPPROTO_IP, MRT_INIT, 1), EOPNOTSUPP) << "a raw socket of another protocol";
            EXPECT_EQ(udp.setopt(IPPROTO_IP, MRT_INIT, 1), ENOPROTOOPT) << "not an option of UDP sockets";
            EXPECT_EQ(other.setopt(IPPROTO_IP, MRT_INIT, 0), EINVAL);
            EXPECT_EQ(other.setopt(IPPROTO_IP, MRT_INIT, 1), EADDRINUSE);
            EXPECT_EQ(setopt(other, MRT_ADD_VIF, vifctl(0, kA)), ENOPROTOOPT);
            int v = 0;
            EXPECT_EQ(other.getopt(IPPROTO_IP, MRT_VERSION, &v), ENOPROTOOPT);
            EXPECT_EQ(r.daemon->getopt(IPPROTO_IP, MRT_VERSION, &v), 0);
            EXPECT_EQ(v, 0x0305);
            EXPECT_EQ(r.daemon->getopt(IPPROTO_IP, MRT_API_SUPPORT, &v), 0);
            EXPECT_EQ(v, 0x303);
            EXPECT_EQ(r.daemon->getopt(IPPROTO_IP, 108, &v), ENOPROTOOPT);
            EXPECT_EQ(setopt(*r.daemon, MRT_API_CONFIG, u32(0xffffffff)), 0);
            EXPECT_EQ(r.daemon->getopt(IPPROTO_IP, MRT_API_CONFIG, &v), 0);
            EXPECT_EQ(v, 0x303) << "only the flags the stack has";
            // Back to no flags, because the table below depends on it: the 42-byte mfcctl is
            // refused while API flags are on, and the bandwidth meter has to fail for want of its
            // flag.
            EXPECT_EQ(setopt(*r.daemon, MRT_API_CONFIG, u32(0)), 0);
        });
        fake_if *nomcast = in_stack_value([] {
            fake_if *f = korvan_test::fake_if_attach("fake3", kOtherMac, IFF_BROADCAST | IFF_SIMPLEX);
            EXPECT_EQ(add_address(f->ifp(), {192, 0, 2, 200}, 32), 0);
            return f;
        });
        // The rows run in order and share one router, so moving one changes the others. A refused
        // add must leave nothing behind, or "vif 0" would find its slot taken; "vif 0 again" and
        // the EPERM row need the vifs added before them. Bytes{32, 0} is a two-byte vif number,
        // low byte first.
        struct Case {
            const char *what;
            int opt;
            Bytes value;
            int error;
        } cases[] = {
            {"vif index 32", MRT_ADD_VIF, vifctl(32, kA), EINVAL},
            {"no local address", MRT_ADD_VIF, vifctl(0, {0, 0, 0, 0}), EADDRNOTAVAIL},
            {"not our address", MRT_ADD_VIF, vifctl(0, {192, 0, 2, 77}), EADDRNOTAVAIL},
            {"short vifctl", MRT_ADD_VIF, Bytes(15, 0), EINVAL},
            {"source-routed tunnel", MRT_ADD_VIF, vifctl(0, kA, VIFF_TUNNEL | VIFF_SRCRT, 0, kSender), EOPNOTSUPP},
            {"interface without multicast", MRT_ADD_VIF, vifctl(0, {192, 0, 2, 200}), EOPNOTSUPP},
            {"vif 0", MRT_ADD_VIF, vifctl(0, kA), 0},
            {"vif 0 again", MRT_ADD_VIF, vifctl(0, kB), EADDRINUSE},
            {"vif 31", MRT_ADD_VIF, vifctl(31, kB), 0},
            {"API flags after a vif", MRT_API_CONFIG, u32(MRT_MFC_RP), EPERM},
            {"delete vif 32", MRT_DEL_VIF, Bytes{32, 0}, EINVAL},
            {"delete a free vif", MRT_DEL_VIF, Bytes{5, 0}, EADDRNOTAVAIL},
            {"short mfcctl", MRT_ADD_MFC, Bytes(41, 0), EINVAL},
            {"entry", MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1}), 0},
            {"delete an unknown entry", MRT_DEL_MFC, mfcctl(kSender, {233, 252, 0, 99}, 0, {}), EADDRNOTAVAIL},
            {"bandwidth meter without the API flag", MRT_ADD_BW_UPCALL, Bytes(64, 0), EOPNOTSUPP},
            {"option 106 set", MRT_VERSION, u32(1), ENOPROTOOPT},
            {"option 108", 108, u32(1), ENOPROTOOPT},
            {"delete vif 31", MRT_DEL_VIF, Bytes{31, 0}, 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(r.opt(c.opt, c.value), c.error) << c.what;
        in_stack([&] {
            // numvifs is the highest vif in use plus one. Vif 31 had raised it to 32; with that
            // vif deleted it falls past all the free slots to 1, for vif 0.
            EXPECT_EQ(numvifs, 1) << "vifs above the highest in use are given back";
            // The router joins the wildcard address on a vif's interface to receive groups that no
            // local socket has joined. The lookup after the close below checks that this
            // membership is dropped again.
            EXPECT_NE(in_lookup_multi({INADDR_ANY}, r.a->ifp()), nullptr) << "vif 0 receives every group";
            struct sioc_vif_req vr = {};
            vr.vifi = 0;
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETVIFCNT, &vr), 0);
            // Vif 1 was never added, so its counters cannot be asked for.
            vr.vifi = 1;
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETVIFCNT, &vr), EINVAL);
            struct sioc_sg_req sg = {};
            sg.src.s_addr = raw(kSender);
            sg.grp.s_addr = raw({233, 252, 0, 99});
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETSGCNT, &sg), EADDRNOTAVAIL);
            // For an unknown pair the call fails and also fills the counters with all ones, so
            // that a reader who looks only at the count does not take it for an idle entry.
            EXPECT_EQ(sg.pktcnt, 0xffffffffu);
            EXPECT_EQ(mrt_ioctl(nullptr, SIOCGETSGCNT, &sg), EINVAL);
            // Closing the daemon's socket turns routing off and takes its vifs.
            r.daemon.reset();
            EXPECT_EQ(ip_mrouter, nullptr);
            EXPECT_EQ(numvifs, 0);
            EXPECT_EQ(in_lookup_multi({INADDR_ANY}, r.a->ifp()), nullptr);
            korvan_test::fake_if_detach(nomcast);
        });
    });
}

// A packet goes out on a vif when its TTL on arrival is greater than the vif's threshold, and
// leaves with the TTL lowered by one.
TEST(Mroute, ForwardsByTtlThresholdAndNeverLinkLocalGroups)
{
    run([] {
        Rig r;
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1, 2})), 0);
        // The link-local group gets an entry with open thresholds, so that its datagram staying on
        // the link cannot be put down to a missing entry.
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, {224, 0, 0, 9}, 0, {0, 1, 1})), 0);
        // With thresholds 1 and 2: TTL 1 exceeds neither; TTL 2 exceeds only B's and leaves with
        // 1; TTL 3 exceeds both and leaves with 2 on each link.
        struct Case {
            uint8_t ttl;
            std::vector<uint8_t> on_b, on_c;
        } cases[] = {{1, {}, {}}, {2, {1}, {}}, {3, {2}, {2}}, {64, {63}, {63}}};
        for (const Case &c : cases) {
            inject(r.a, mcast_frame(kSender, kGroup, c.ttl));
            // Only the first collection waits. By then the packet has been handled for every vif,
            // so the other two interfaces are read without a further wait.
            EXPECT_EQ(forwarded_ttls(settle_sent(r.b, 50)), c.on_b) << "TTL " << int(c.ttl);
            EXPECT_EQ(forwarded_ttls(settle_sent(r.c, 0)), c.on_c) << "TTL " << int(c.ttl);
            EXPECT_TRUE(forwarded_ttls(settle_sent(r.a, 0)).empty()) << "never back out of the incoming vif";
        }
        inject(r.a, mcast_frame(kSender, {224, 0, 0, 9}, 64));
        EXPECT_TRUE(forwarded_ttls(settle_sent(r.b, 50), {224, 0, 0, 9}).empty());
        in_stack([&] {
            struct sioc_sg_req sg = {};
            sg.src.s_addr = raw(kSender);
            sg.grp.s_addr = raw(kGroup);
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETSGCNT, &sg), 0);
            // The three are TTL 2, 3 and 64. A packet is counted once per entry however many vifs
            // it goes to, so TTL 2 counts although C did not get it.
            EXPECT_EQ(sg.pktcnt, 3u) << "TTL 1 never reaches the cache";
            // Bytes are counted without the IP header: 8 of UDP header and 16 of data for each
            // packet.
            EXPECT_EQ(sg.bytecnt, 3u * (8 + 16));
            struct sioc_vif_req vr = {};
            vr.vifi = 1;
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETVIFCNT, &vr), 0);
            EXPECT_EQ(vr.ocount, 3u);
            vr.vifi = 0;
            EXPECT_EQ(mrt_ioctl(r.daemon->so, SIOCGETVIFCNT, &vr), 0);
            EXPECT_EQ(vr.icount, 3u);
        });
        // A deleted vif keeps its place in the entry: nothing goes there any more.
        ASSERT_EQ(r.opt(MRT_DEL_VIF, Bytes{2, 0}), 0);
        // Deleting vif 2 lowers numvifs to 2; vif 3 raises it to 4. The empty slot 2 then lies
        // below the count again while the entry still holds threshold 2 for it, and forwarding has
        // to pass over it.
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(3, kA, VIFF_REGISTER)), 0);
        inject(r.a, mcast_frame(kSender, kGroup, 64));
        EXPECT_EQ(forwarded_ttls(settle_sent(r.b, 50)), std::vector<uint8_t>{63});
        EXPECT_TRUE(forwarded_ttls(settle_sent(r.c, 0)).empty());
    });
}

// The entry expects the pair on vif 0, but the datagrams arrive on vif 1. They are not forwarded;
// with MRT_ASSERT on, the daemon is told, at a limited rate.
TEST(Mroute, WrongVifUpcallCarriesTheArrivalVifAtMostEveryThreeSeconds)
{
    run([] {
        Rig r;
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 0, 1})), 0);
        inject(r.b, mcast_frame(kSender, kGroup, 64));
        EXPECT_TRUE(forwarded_ttls(settle_sent(r.c, 50)).empty());
        EXPECT_TRUE(r.upcalls().empty()) << "no upcalls without MRT_ASSERT";
        in_stack([&] { EXPECT_EQ(r.daemon->setopt(IPPROTO_IP, MRT_ASSERT, 1), 0); });
        // Sent back to back, so all three fall within the three seconds and only the first makes
        // an upcall.
        for (int i = 0; i < 3; i++)
            inject(r.b, mcast_frame(kSender, kGroup, 64));
        auto up = r.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].type, IGMPMSG_WRONGVIF);
        EXPECT_EQ(up[0].vif, 1) << "the vif it arrived on, not the entry's parent";
        EXPECT_EQ(up[0].src, raw(kSender));
        EXPECT_EQ(up[0].grp, raw(kGroup));
        EXPECT_EQ(up[0].msg.size(), 20u) << "a copy of the header";
        // One datagram before MRT_ASSERT and three after it: the counter takes each of them,
        // whether or not an upcall was made. The number is absolute and relies on the counter
        // starting from zero.
        EXPECT_EQ(in_stack_value([] { return mrtstat.mrts_wrong_if; }), 4u);
        // With the per-vif flag (API flag 0x1) the vif is quiet.
        in_stack([&] {
            struct mfc *rt = mfc_find({raw(kSender)}, {raw(kGroup)});
            // Clears the time of the last upcall. Without this the rate limit alone would keep the
            // next datagram quiet and the flag would go untested.
            rt->mfc_last_assert.tv_sec = 0;
            // Written into the entry directly, since this router runs without API flags. The index
            // is the arrival vif, not the entry's parent.
            rt->mfc_flags[1] = MRT_MFC_FLAGS_DISABLE_WRONGVIF_BIT;
        });
        inject(r.b, mcast_frame(kSender, kGroup, 64));
        EXPECT_TRUE(r.upcalls().empty());
    });
}

// The first datagram of an unknown pair makes an unresolved entry and one upcall. Later ones wait
// in the entry up to its limit, and the daemon's MRT_ADD_MFC resolves the entry and sends them on.
TEST(Mroute, UnresolvedEntryHoldsFivePacketsUntilTheDaemonAnswers)
{
    run([] {
        Rig r;
        // In one go: the entry expires 1.5 s after the first packet.
        uint32_t ovf0 = 0, ovf1 = 0;
        in_stack([&] {
            ovf0 = mrtstat.mrts_upq_ovflw;
            // Datagrams one to five fill the entry's queue; the sixth finds it full, is dropped
            // and raises mrts_upq_ovflw by one. Each is settled before the next, so they are
            // handled one at a time.
            for (int i = 0; i < 6; i++) {
                r.a->inject(mcast_frame(kSender, kGroup, 10));
                socktest::settle();
            }
            ovf1 = mrtstat.mrts_upq_ovflw;
            // Nothing may leave before the daemon has answered. The next line is that answer, and
            // it releases the queue.
            EXPECT_TRUE(r.b->take_sent().empty());
            EXPECT_EQ(setopt(*r.daemon, MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1})), 0);
        });
        EXPECT_EQ(ovf1, ovf0 + 1) << "the sixth overflowed";
        auto up = r.upcalls();
        ASSERT_EQ(up.size(), 1u) << "one upcall for the unresolved pair";
        EXPECT_EQ(up[0].type, IGMPMSG_NOCACHE);
        EXPECT_EQ(up[0].vif, 0);
        EXPECT_EQ(up[0].msg[9], 0) << "byte 9 tells an upcall from an IGMP packet";
        EXPECT_EQ(up[0].src, raw(kSender));
        // Five elements of value 9: the datagrams came in with TTL 10 and are lowered once, when
        // they are released.
        EXPECT_EQ(forwarded_ttls(settle_sent(r.b, 50)), std::vector<uint8_t>(5, 9)) << "the five waiting go out";
    });
}

// With no answer from the daemon the unresolved entry times out and is freed along with the
// datagram it holds.
TEST(Mroute, UnresolvedEntryExpiresWithItsPackets)
{
    run([] {
        Rig r;
        inject(r.a, mcast_frame(kSender, kGroup, 10));
        ASSERT_EQ(r.upcalls().size(), 1u);
        uint32_t cleanups0 = in_stack_value([] { return mrtstat.mrts_cache_cleanups; });
        // Waits on the cleanup counter instead of sleeping for a fixed time. Only once it has
        // risen is the entry known to be gone, so that the MRT_ADD_MFC below makes a new one and
        // does not resolve the old.
        ASSERT_TRUE(stack_test::eventually(
            [&] { return in_stack_value([] { return mrtstat.mrts_cache_cleanups; }) == cleanups0 + 1; }, 10));
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1})), 0);
        EXPECT_TRUE(forwarded_ttls(settle_sent(r.b, 50)).empty()) << "its packet went with it";
        // Shows that the late entry itself works, so the empty result above was due to the expired
        // datagram and not to a bad entry.
        inject(r.a, mcast_frame(kSender, kGroup, 10));
        EXPECT_EQ(forwarded_ttls(settle_sent(r.b, 50)).size(), 1u);
    });
}

// Unknown pairs arrive faster than the daemon reads. The receive buffer limits how many upcalls
// wait, and with them how many unresolved entries exist.
TEST(Mroute, UpcallFloodIsBoundedByTheDaemonsSocket)
{
    run([] {
        Rig r;
        in_stack([&] {
            // A receive buffer of 2048 bytes in place of Rig's 200000, so that it fills well
            // before 400 upcalls.
            ASSERT_EQ(soreserve(r.daemon->so, 8192, 2048), 0);
            uint32_t full0 = mrtstat.mrts_upq_sockfull;
            for (int i = 0; i < 400; i++) {
                Addr src = {192, 0, 2, uint8_t(10 + i % 200)};
                Addr grp = {233, 252, uint8_t(1 + i / 200), uint8_t(i % 200)};
                r.a->inject(mcast_frame(src, grp, 10));
                socktest::settle();
            }
            uint32_t full = mrtstat.mrts_upq_sockfull - full0;
            EXPECT_GT(full, 0u) << "upcalls the socket could not take are counted";
            size_t got = socktest::received(*r.daemon).size();
            EXPECT_LT(got, 400u);
            // Each upcall is either in the socket or counted as refused; none is lost without a
            // trace.
            EXPECT_EQ(got + full, 400u);
            size_t pending = 0;
            // mfchash is the mask of the hash table, its size less one, hence the <=. No entry was
            // added by the daemon, so whatever is in the table is unresolved. The walk stays in
            // the same in_stack call as the flood, so that no expiry comes in between.
            for (unsigned i = 0; i <= mfchash; i++)
                for (struct mfc *rt = mfchashtbl[i].lh_first; rt != nullptr; rt = rt->mfc_hash.le_next)
                    pending++;
            EXPECT_EQ(pending, got) << "an entry waits only for an upcall the daemon has";
        });
    });
}

// A miss whose upcall the daemon's full socket cannot take is counted and makes no entry, but
// the datagram itself is not lost: a member on the receiving interface still gets it, and a
// datagram of our own to the group still goes out on its interface.
TEST(Mroute, FullDaemonSocketCostsTheUpcallNotTheDatagram)
{
    run([] {
        Rig r;
        std::unique_ptr<socktest::Sock> member, sender;
        in_stack([&] {
            member = std::make_unique<socktest::Sock>(SOCK_DGRAM, 0, r.root);
            ASSERT_EQ(member->bind(0, 5001), 0);
            // The value of IP_ADD_MEMBERSHIP: the group, then the address of the interface to join
            // it on.
            Bytes mreq(8);
            std::memcpy(&mreq[0], kGroup.data(), 4);
            std::memcpy(&mreq[4], kA.data(), 4);
            ASSERT_EQ(setopt(*member, IP_ADD_MEMBERSHIP, mreq), 0);
            ASSERT_EQ(soreserve(r.daemon->so, 8192, 1), 0);   // no upcall fits
        });
        // Takes what the join sent on fake0, so that the check at the end sees only the datagram
        // sent below.
        settle_sent(r.a, 20);
        const uint32_t full0 = in_stack_value([] { return mrtstat.mrts_upq_sockfull; });
        inject(r.a, mcast_frame(kSender, kGroup, 10));
        in_stack([&] {
            EXPECT_EQ(mrtstat.mrts_upq_sockfull, full0 + 1);
            EXPECT_EQ(socktest::received(*member).size(), 1u) << "the member's datagram";
            EXPECT_TRUE(socktest::received(*r.daemon).empty());
            sender = std::make_unique<socktest::Sock>(SOCK_DGRAM, 0, r.root);
            sender->settle_after = false;
            // The option takes the interface's address in network byte order, passed here as an
            // int.
            ASSERT_EQ(sender->setopt(IPPROTO_IP, IP_MULTICAST_IF, int(raw(kA))), 0);
            // No copy is looped back to the local member; what is checked is the datagram on the
            // wire.
            ASSERT_EQ(sender->setopt(IPPROTO_IP, IP_MULTICAST_LOOP, 0), 0);
            ASSERT_EQ(sender->setopt(IPPROTO_IP, IP_MULTICAST_TTL, 2), 0);   // TTL 1 is never routed
            EXPECT_EQ(sender->send_to(Bytes(16, 0x62), socktest::ip("233.252.0.1"), 5001), 0);
            EXPECT_EQ(mrtstat.mrts_upq_sockfull, full0 + 2) << "our own datagram's upcall";
        });
        // The TTL is still 2: this is the copy the host itself sends on its interface, not a
        // forwarded one, so it is not lowered.
        EXPECT_EQ(forwarded_ttls(settle_sent(r.a, 50), kGroup, kA), std::vector<uint8_t>{2})
            << "sent on its interface all the same";
        in_stack([&] {
            size_t pending = 0;
            for (unsigned i = 0; i <= mfchash; i++)
                for (struct mfc *rt = mfchashtbl[i].lh_first; rt != nullptr; rt = rt->mfc_hash.le_next)
                    pending++;
            EXPECT_EQ(pending, 0u) << "no entry waits for an upcall the daemon never got";
            // Both sockets are closed here because the pointers live outside the lambda and would
            // otherwise be destroyed off the stack.
            member.reset();
            sender.reset();
        });
    });
}

// Packets that the token bucket cannot pay for wait in a queue of ten. When it is full, a newcomer
// pushes out a packet of lower priority if there is one, and otherwise is dropped itself. The UDP
// destination port sets the priority.
TEST(Mroute, RateLimitedVifDropsByPriority)
{
    run([] {
        Rig r(false);
        // vif 1 at 1 kbit/s: the bucket starts empty and fills 125 bytes a second.
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(0, kA)), 0);
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(1, kB, 0, 1)), 0);
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1})), 0);
        // 1000-byte datagrams: the bucket cannot fill for one within the test.
        in_stack([&] {
            struct mrtstat s0 = mrtstat;
            // Each packet is 1028 bytes, about eight seconds' worth of tokens at this rate, so ten
            // queue up. The eleventh has the same priority as those waiting and cannot displace
            // any of them.
            for (int i = 0; i < 11; i++) {
                r.a->inject(mcast_frame(kSender, kGroup, 10, 1000, 1000));
                socktest::settle();
            }
            EXPECT_EQ(viftable[1].tbf_q_len, 10u);
            EXPECT_EQ(mrtstat.mrts_q_overflow, s0.mrts_q_overflow + 1) << "the 11th of equal priority";
            r.a->inject(mcast_frame(kSender, kGroup, 10, 0x4000, 1000));
            socktest::settle();
            EXPECT_EQ(mrtstat.mrts_drop_sel, s0.mrts_drop_sel + 1) << "an audio-port packet pushes a low one out";
            EXPECT_EQ(viftable[1].tbf_q_len, 10u);
            // A second high-priority packet pushes out another plain one and leaves the first
            // alone. After the video packet below, the queue holds seven plain packets and three
            // of higher priority.
            r.a->inject(mcast_frame(kSender, kGroup, 10, 0x4001, 1000));
            socktest::settle();
            EXPECT_EQ(mrtstat.mrts_drop_sel, s0.mrts_drop_sel + 2) << mrtstat.mrts_q_overflow - s0.mrts_q_overflow << " "
                                                                   << viftable[1].tbf_q_len;
            r.a->inject(mcast_frame(kSender, kGroup, 10, 0x8000, 1000));
            socktest::settle();
            EXPECT_EQ(mrtstat.mrts_drop_sel, s0.mrts_drop_sel + 3) << "a video port is above the rest too";
            // The plain packets left are equal to this one, not below it, so the newcomer is the
            // one dropped: the overflow count rises and the selective drops do not.
            r.a->inject(mcast_frame(kSender, kGroup, 10, 1000, 1000));
            socktest::settle();
            EXPECT_EQ(mrtstat.mrts_q_overflow, s0.mrts_q_overflow + 2) << "nothing below a plain packet";
            EXPECT_EQ(viftable[1].tbf_q_len, 10u);
            EXPECT_TRUE(r.b->take_sent().empty());
        });
        // Longer than the bucket holds: never sent on the vif (our own datagram, not yet cut).
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kA, kGroup, 0, {0, 1})), 0);
        uint32_t large0 = in_stack_value([] { return mrtstat.mrts_pkt2large; });
        in_stack([&] {
            socktest::Sock udp(SOCK_DGRAM, 0, r.root);
            udp.settle_after = false;
            ASSERT_EQ(udp.setopt(IPPROTO_IP, IP_MULTICAST_TTL, 2), 0);
            ASSERT_EQ(udp.setopt(IPPROTO_IP, IP_MULTICAST_IF, int(raw(kA))), 0);
            ASSERT_EQ(soreserve(udp.so, 70000, 8192), 0);
            // 9973 data bytes and 28 of headers make 10001, one more than the 10000 tokens a full
            // bucket holds. Waiting could never pay for it, so it is counted and dropped, not
            // queued.
            ASSERT_EQ(udp.send_to(Bytes(10001 - 28, 0x63), socktest::ip("233.252.0.1"), 5001), 0);
        });
        EXPECT_EQ(in_stack_value([] { return mrtstat.mrts_pkt2large; }), large0 + 1);
    });
}

// Tokens after an idle time: the product of time and rate in 64 bits and the idle time capped
// at a minute, so that a rate-limited vif left alone for an hour (or at a high rate) has a
// bucket that is full or as a minute fills it, never one that a wrapped product left empty.
TEST(Mroute, RateLimitedVifAfterLongIdleSendsAtOnce)
{
    run([] {
        // For 1 kbit/s the hour is cut to a minute: 60000000 microseconds / 8192 = 7324 tokens, of
        // which 6280 are left after the packet. The two fast rates would earn far more than 10000
        // and stop there, leaving 8956. One second at 1 kbit/s earns only about 122, less than the
        // 1044 needed.
        struct Case {
            const char *what;
            uint32_t kbits;
            int idle_s;
            uint32_t tokens_after;   // before the 1044-byte packet is taken (0: it waits)
        } cases[] = {
            {"1 kbit/s for an hour: a minute's worth", 1, 3600, 60000000u / 8192},
            {"100 Mbit/s for a day: the bucket is full", 100000, 86400, 10000},
            {"the highest rate for a day", 0xffffffffu, 86400, 10000},
            {"1 kbit/s for a second: too little, it waits", 1, 1, 0},
        };
        Rig r(false);
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(0, kA)), 0);
        for (const Case &c : cases) {
            // A new vif 1 at the case's rate: its bucket starts empty, its last update now.
            r.opt(MRT_DEL_VIF, Bytes{1, 0});
            ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(1, kB, 0, c.kbits)), 0);
            // From the second round on the entry already exists; adding it again is allowed and
            // updates it.
            ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1})), 0);
            in_stack([&] {
                // Moves the bucket's last update into the past, which stands in for the idle time.
                // The datagram follows in the same in_stack call, so hardly any real time is
                // added.
                viftable[1].tbf_last_pkt_t.tv_sec -= c.idle_s;
                // 1016 data bytes and 28 of headers make the 1044 bytes that are subtracted below.
                // The port is 5001 because forwarded_ttls checks for it.
                r.a->inject(mcast_frame(kSender, kGroup, 10, 5001, 1016));
                socktest::settle();
                if (c.tokens_after == 0) {
                    EXPECT_EQ(viftable[1].tbf_q_len, 1u) << c.what;
                } else {
                    EXPECT_EQ(viftable[1].tbf_q_len, 0u) << c.what;
                    // The rate's rounding and the microseconds the test took: within 1 %.
                    uint32_t want = c.tokens_after - 1044;
                    EXPECT_NEAR(double(viftable[1].tbf_n_tok), double(want), want / 100.0 + 2) << c.what;
                }
            });
            // Read without waiting: a packet that could be paid for has to leave at once, not at a
            // later run of the queue.
            EXPECT_EQ(forwarded_ttls(r.b->take_sent()).size(), c.tokens_after == 0 ? 0u : 1u) << c.what;
        }
    });
}

// Covers both directions: out, a group datagram from fake1 is wrapped in a unicast IP packet to
// the far end; in, a wrapped datagram from that end is unwrapped and counts as arriving on the
// tunnel vif.
TEST(Mroute, TunnelVifsEncapsulateAndDecapsulate)
{
    run([] {
        Rig r;
        // An ARP reply from the far end, so that the stack already has its Ethernet address and
        // the wrapped packet need not wait for a resolution that no one here would answer.
        inject(r.a, ether(kOurMac, kPeerMac, 0x0806, arp_packet(2, kPeerMac, kSender, kOurMac, kA)));
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(3, kA, VIFF_TUNNEL, 0, kSender)), 0);
        // A sender on fake1's network, so that its datagrams arrive on vif 1, the parent of the
        // entry below.
        constexpr Addr kFar = {198, 51, 100, 77};
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kFar, kGroup, 1, {0, 0, 0, 1})), 0);
        inject(r.b, mcast_frame(kFar, kGroup, 9, 5001, 16, kOtherMac));
        auto out = settle_sent(r.a, 50);
        int tunnelled = 0;
        for (const Bytes &f : out) {
            if (f.size() < 34 || f[23] != IPPROTO_IPV4)
                continue;
            tunnelled++;
            pk::Ipv4Fields inner;
            // The outer header runs from our end to the far end with a TTL of its own, 64. Only
            // the inner TTL shows the forwarding step, from 9 to 8.
            EXPECT_TRUE(pk::check(f, pk::ether().dst(kPeerMac).type(0x0800) /
                                         pk::ipv4().src(ip4(kA)).dst(ip4(kSender)).ttl(64).protocol(4) /
                                         pk::ipv4().src(ip4(kFar)).dst(ip4(kGroup)).into(&inner) /
                                         pk::udp().dport(5001)));
            EXPECT_EQ(inner.ttl, 8) << "the inner TTL lowered";
        }
        EXPECT_EQ(tunnelled, 1);
        // From the tunnel's far end: arrives on vif 3 and goes to vif 2.
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kFar, {233, 252, 0, 2}, 3, {0, 0, 1})), 0);
        Ip outer;
        // The outer addresses are those of vif 3 seen from the other side: its remote address is
        // the source, its local address the destination. That is how the packet is matched to the
        // tunnel, and so to the entry whose parent is 3.
        outer.src = kSender;
        outer.dst = kA;
        outer.p = IPPROTO_IPV4;
        Ip inner_h;
        inner_h.src = kFar;
        inner_h.dst = {233, 252, 0, 2};
        inner_h.p = IPPROTO_UDP;
        inner_h.ttl = 20;
        Bytes inner = ipv4(inner_h, udp_datagram(5000, 5001, Bytes(16, 0x62), kFar, {233, 252, 0, 2}));
        inject(r.a, ether(kOurMac, kPeerMac, 0x0800, ipv4(outer, inner)));
        // The inner TTL of 20 is lowered once, by the forwarding to vif 2.
        EXPECT_EQ(forwarded_ttls(settle_sent(r.c, 50), {233, 252, 0, 2}, kFar), std::vector<uint8_t>{19});
    });
}

// The same datagram goes to the register vif twice: first with no rendezvous point in the entry,
// when the daemon gets it whole, then with one, when the stack sends the PIM register itself.
TEST(Mroute, RegisterVifUpcallsWholePacketsAndRegistersToTheRendezvousPoint)
{
    run([] {
        Rig r(true, MRT_MFC_RP | MRT_MFC_FLAGS_BORDER_VIF);
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(3, kA, VIFF_REGISTER)), 0);
        // No rendezvous point: the whole packet to the daemon.
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 0, 0, 1}, true)), 0);
        Bytes frame = mcast_frame(kSender, kGroup, 9);
        inject(r.a, frame);
        auto up = r.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].type, IGMPMSG_WHOLEPKT);
        EXPECT_EQ(up[0].vif, 3);
        // The 20-byte upcall header, then the whole IP packet: 20 + 8 + 16 = 44 bytes.
        ASSERT_EQ(up[0].msg.size(), 20u + 44u);
        Bytes carried(up[0].msg.begin() + 20, up[0].msg.end());
        // The packet gets an Ethernet header again only because pk::check parses frames. Its TTL
        // has already been lowered from 9 to 8.
        EXPECT_TRUE(pk::check(ether(kOurMac, kPeerMac, 0x0800, carried),
                              pk::ether() / pk::ipv4().ttl(8).src(ip4(kSender)).dst(ip4(kGroup)) / pk::udp()));
        // With one (and the border flag on the parent): a register to it on the wire.
        inject(r.a, ether(kOurMac, kPeerMac, 0x0806, arp_packet(2, kPeerMac, kSender, kOurMac, kA)));
        settle_sent(r.a, 20);
        // Adding the pair again updates the entry. The last list holds flags per vif: its 2 is for
        // vif 0, the parent, and marks that as a border, which sets the border bit in the
        // registers.
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 0, 0, 1}, true, {192, 0, 2, 1}, {2})), 0);
        inject(r.a, frame);
        auto out = settle_sent(r.a, 50);
        int regs = 0;
        for (const Bytes &f : out) {
            if (f.size() < 34 || f[23] != IPPROTO_PIM)
                continue;
            regs++;
            // The payload of the outer packet is the 8-byte register header and the 44-byte inner
            // packet.
            EXPECT_TRUE(pk::check(f, pk::ether().dst(kPeerMac) / pk::ipv4().protocol(103).ttl(64).src(ip4(kA)).dst(ip4(kSender)) /
                                         pk::payload_size(8 + 44)));
            Bytes pim(f.begin() + 34, f.begin() + 42);
            // PIM version 2 in the high four bits, type 1 (register) in the low four.
            EXPECT_EQ(pim[0], 0x21);
            EXPECT_EQ(pk::internet_checksum(pim), 0) << "the checksum covers the 8-byte header";
            EXPECT_EQ(pim[4], 0x80) << "border register";
            EXPECT_TRUE(pk::check(ether(kOurMac, kPeerMac, 0x0800, Bytes(f.begin() + 42, f.end())),
                                  pk::ether() / pk::ipv4().ttl(8) / pk::udp()));
        }
        EXPECT_EQ(regs, 1);
        // With a rendezvous point in the entry the stack does the registering, and the daemon no
        // longer gets the packet.
        EXPECT_TRUE(r.upcalls().empty());
    });
}

// Our own datagram of `payload` bytes to the group, forwarded to the register vif: the
// whole-packet upcalls the daemon gets.
std::vector<size_t> register_sizes(Rig &r, size_t payload)
{
    in_stack([&] {
        socktest::Sock udp(SOCK_DGRAM, 0, r.root);
        udp.settle_after = false;
        ASSERT_EQ(udp.setopt(IPPROTO_IP, IP_MULTICAST_TTL, 2), 0);
        ASSERT_EQ(udp.setopt(IPPROTO_IP, IP_MULTICAST_IF, int(raw(kA))), 0);
        ASSERT_EQ(soreserve(udp.so, 70000, 8192), 0);
        ASSERT_EQ(udp.send_to(Bytes(payload, 0x63), socktest::ip("233.252.0.1"), 5001), 0);
    });
    // Lets the datagram pass through and discards the copy sent on fake0; only the upcalls are of
    // interest.
    settle_sent(r.a, 50);
    std::vector<size_t> sizes;
    for (auto &u : r.upcalls()) {
        EXPECT_EQ(u.type, IGMPMSG_WHOLEPKT);
        // Less the 20-byte upcall header, this is the length of the IP packet or fragment it
        // carries.
        sizes.push_back(u.msg.size() - 20);
    }
    return sizes;
}

// 65507 is what remains of the largest IP packet, 65535 bytes, after an outer IP header of 20 and
// a register header of 8. One byte more and the inner packet has to be split before it is wrapped.
TEST(Mroute, RegistersAbove65507BytesAreFragmentedFirst)
{
    run([] {
        Rig r;
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(3, kA, VIFF_REGISTER)), 0);
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kA, kGroup, 0, {0, 0, 0, 1})), 0);
        // The 28 bytes are the datagram's own IP and UDP headers, so this packet is exactly 65507
        // bytes long and passes in one piece.
        EXPECT_EQ(register_sizes(r, 65507 - 28), std::vector<size_t>{65507});
        auto frags = register_sizes(r, 65508 - 28);
        ASSERT_EQ(frags.size(), 2u);
        // Splitting 65508 bytes repeats the 20-byte IP header once, hence the sum of 65528. How
        // the data is divided between the two is left open.
        EXPECT_EQ(frags[0] + frags[1], 65508u + 20u) << "two fragments, each with its header";
    });
}

// A PIM message from the peer handed to PIM input as a protocol slot would.
void pim_in(fake_if *f, const Bytes &pim, uint8_t tos = 0)
{
    Ip h;
    h.src = kSender;
    h.dst = kA;
    h.p = IPPROTO_PIM;
    h.tos = tos;
    Bytes pkt = ipv4(h, pim);
    in_stack([&] {
        // m_devget copies the bytes into an mbuf chain and records the receiving interface, so the
        // local buffer may go when the function returns. The chain passes to pim_input and is not
        // touched here again.
        struct mbuf *m = m_devget(reinterpret_cast<char *>(pkt.data()), int(pkt.size()), 0, f->ifp(), nullptr);
        ASSERT_NE(m, nullptr);
        pim_input(m, IP_HDR_LEN, IPPROTO_PIM);
        socktest::settle();
    });
}

void put_sum(Bytes &b, size_t at, size_t from, size_t len)
{
    // The field counts as zero in its own sum, so it is cleared first. `at` has to lie in the
    // range given by `from` and `len`, or the finished message would not sum to zero. The result
    // is stored high byte first.
    b[at] = b[at + 1] = 0;
    uint16_t s = pk::internet_checksum(std::span<const uint8_t>(b.data() + from, len));
    b[at] = uint8_t(s >> 8);
    b[at + 1] = uint8_t(s);
}

// A register around a UDP datagram to 233.252.0.5 (inner options and TOS on request).
Bytes register_msg(uint32_t flags, bool whole_sum, Bytes inner_opts = {}, uint8_t inner_tos = 0, Addr inner_dst = {233, 252, 0, 5})
{
    // The inner source and group match the entry the test adds. TTL 30 shows up as 29 once the
    // decapsulated packet has been forwarded.
    Ip ih;
    ih.src = {198, 51, 100, 50};
    ih.dst = inner_dst;
    ih.p = IPPROTO_UDP;
    ih.ttl = 30;
    ih.tos = inner_tos;
    ih.options = inner_opts;
    Bytes inner = ipv4(ih, udp_datagram(5000, 5001, Bytes(12, 0x64), ih.src, ih.dst));
    Bytes b(8 + inner.size(), 0);
    b[0] = 0x21;
    // Only the upper 16 bits of the flags are carried, which is enough for the border and
    // null-register bits at the top of the word.
    b[4] = uint8_t(flags >> 24);
    b[5] = uint8_t(flags >> 16);
    std::copy(inner.begin(), inner.end(), b.begin() + 8);
    // Input has to accept both forms: a sum over the 8-byte register header alone, and one over
    // the header and the inner packet.
    put_sum(b, 2, 0, whole_sum ? b.size() : 8);
    return b;
}

// Sends each message to PIM input and looks at three results: the counter, whether the raw PIM
// socket (the daemon's side) gets it, and whether the inner packet is forwarded to vif 2.
TEST(Mroute, PimInputChecksRegistersAndDecapsulatesThem)
{
    run([] {
        Rig r;
        ASSERT_EQ(r.opt(MRT_ADD_VIF, vifctl(3, kA, VIFF_REGISTER)), 0);
        // The parent is the register vif, so an unwrapped packet has to count as arriving on vif
        // 3; under any other vif it would not be forwarded.
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl({198, 51, 100, 50}, {233, 252, 0, 5}, 3, {0, 0, 1})), 0);
        std::unique_ptr<socktest::Sock> pimsock;
        in_stack([&] { pimsock = std::make_unique<socktest::Sock>(SOCK_RAW, IPPROTO_PIM, r.root); });
        Bytes hello = {0x20, 0, 0, 0, 0, 1, 0, 2, 0, 105};
        put_sum(hello, 2, 0, hello.size());
        // One bit is changed after the sum was computed, so that nothing but the checksum is
        // wrong.
        Bytes hello_bad = hello;
        hello_bad[9] ^= 1;
        Bytes v1 = hello;
        v1[0] = 0x10;
        // Summed again after the version was changed, so that the version is what gets it refused
        // and not the checksum. The two short messages in the table likewise carry valid sums:
        // 0x2000 + 0xdfff and 0x2100 + 0xdeff both give 0xffff.
        put_sum(v1, 2, 0, v1.size());
        Bytes header_sum_bad = register_msg(0, false);
        header_sum_bad[4] ^= 1;
        struct Case {
            const char *what;
            Bytes msg;
            uint8_t outer_tos;
            // An index into pimstat, or -1 where no counter is checked.
            int counter;
            bool to_daemon;
            // The TOS of each forwarded packet; empty means that none may appear. In the last row
            // the inner TOS is 0 and the outer 0x28, and the packet has to leave with 0x28.
            std::vector<uint8_t> forwarded_tos;   // one entry per packet forwarded on vif 2
        } cases[] = {
            {"hello", hello, 0, -1, true, {}},
            {"hello with a bad checksum", hello_bad, 0, PIM_STAT_RCV_BADSUM, false, {}},
            {"seven bytes", Bytes{0x20, 0, 0xdf, 0xff, 0, 0, 0}, 0, PIM_STAT_RCV_TOOSHORT, false, {}},
            {"version 1", v1, 0, PIM_STAT_RCV_BADVERSION, false, {}},
            {"register summed over its header", register_msg(0, false), 0, PIM_STAT_RCV_REGISTERS_MSGS, true, {0}},
            {"register summed whole", register_msg(0, true), 0, PIM_STAT_RCV_REGISTERS_MSGS, true, {0}},
            {"register with a bad sum", header_sum_bad, 0, PIM_STAT_RCV_BADSUM, false, {}},
            {"null register", register_msg(PIM_NULL_REGISTER, false), 0, -1, true, {}},
            {"register of a unicast packet", register_msg(0, false, {}, 0, {198, 51, 100, 9}), 0,
             PIM_STAT_RCV_BADREGISTERS, false, {}},
            {"register too short", Bytes{0x21, 0, 0xde, 0xff, 0, 0, 0, 0, 0x45, 0, 0, 20}, 0, PIM_STAT_RCV_TOOSHORT,
             false, {}},
            {"inner options, outer TOS taken", register_msg(0, false, {1, 1, 1, 1}, 0, {233, 252, 0, 5}), 0x28,
             PIM_STAT_RCV_REGISTERS_MSGS, true, {0x28}},
        };
        for (const Case &c : cases) {
            uint64_t counter0 = c.counter >= 0 ? in_stack_value([&] { return pimstat[c.counter]; }) : 0;
            pim_in(r.a, c.msg, c.outer_tos);
            if (c.counter >= 0) {
                EXPECT_EQ(in_stack_value([&] { return pimstat[c.counter]; }), counter0 + 1) << c.what;
            }
            size_t got = in_stack_value([&] { return socktest::received(*pimsock).size(); });
            EXPECT_EQ(got, c.to_daemon ? 1u : 0u) << c.what;
            std::vector<uint8_t> tos;
            for (const Bytes &f : settle_sent(r.c, 30)) {
                if (f.size() < 34 || f[23] != IPPROTO_UDP)
                    continue;
                EXPECT_TRUE(pk::check(f, pk::ether() / pk::ipv4().ttl(29).src(ip4({198, 51, 100, 50})) / pk::udp()))
                    << c.what;
                // Byte 15 is the TOS: the second byte of the IP header, after 14 bytes of
                // Ethernet.
                tos.push_back(f[15]);
            }
            EXPECT_EQ(tos, c.forwarded_tos) << c.what;
        }
        in_stack([&] { pimsock.reset(); });
    });
}

// A meter request for (kSender, kGroup).
Bytes bw_req(uint32_t flags, uint32_t secs, uint64_t pkts, uint64_t bytes = 0, uint32_t usecs = 0)
{
    // Fields that are not set stay zero, and the measured ones are filled in by the stack. The
    // source and group have to match an existing entry for the request to be accepted.
    struct bw_upcall u = {};
    u.bu_src.s_addr = raw(kSender);
    u.bu_dst.s_addr = raw(kGroup);
    u.bu_flags = flags;
    u.bu_threshold_time = {secs, usecs};
    u.bu_threshold_packets = pkts;
    u.bu_threshold_bytes = bytes;
    Bytes b(sizeof u);
    std::memcpy(b.data(), &u, sizeof u);
    return b;
}

// Gives the address of a temporary such as the result of plus(). The temporary lives until the end
// of the full expression, so the pointer is good for the call it is passed to and must not be
// stored.
const struct timeval *ptr(const struct timeval &t) { return &t; }

struct timeval plus(const struct timeval &t, long s, long us = 0)
{
    // Carries full seconds out of the microseconds, since the field has to stay below 1000000:
    // 999990 + 20 becomes one second more and 10.
    struct timeval r = {t.tv_sec + s, t.tv_usec + us};
    while (r.tv_usec >= 1000000) {
        r.tv_sec++;
        r.tv_usec -= 1000000;
    }
    return r;
}

// Requests are checked first. Then the meter functions are called directly with times computed
// from each meter's own start, so that intervals of 100 seconds pass without waiting.
TEST(Mroute, BandwidthMetersRequestsAndFiringOnASteppedClock)
{
    run([] {
        Rig r(true, MRT_MFC_BW_UPCALL);
        constexpr uint32_t P = BW_UPCALL_UNIT_PACKETS;
        EXPECT_EQ(r.opt(MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ, 100, 3)), EADDRNOTAVAIL);
        EXPECT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1})), EINVAL) << "API flags: mfcctl2 only";
        ASSERT_EQ(r.opt(MRT_ADD_MFC, mfcctl(kSender, kGroup, 0, {0, 1}, true)), 0);
        // The order counts: a repeated request is accepted without adding a meter, and the first
        // delete has to miss although two meters exist, because its threshold of 9 belongs to
        // neither.
        struct {
            const char *what;
            int opt;
            Bytes req;
            int error;
        } cases[] = {
            {"interval of 2 s", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ, 2, 3), EINVAL},
            {"both directions", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ | BW_UPCALL_LEQ, 100, 3), EINVAL},
            {"no unit", MRT_ADD_BW_UPCALL, bw_req(BW_UPCALL_GEQ, 100, 3), EINVAL},
            {"3 s with negative microseconds", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ, 3, 3, 0, uint32_t(-1)),
             EINVAL},
            {"short request", MRT_ADD_BW_UPCALL, Bytes(63, 0), EINVAL},
            {"at or above 3 packets in 100 s", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ, 100, 3), 0},
            {"the same again", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_GEQ, 100, 3), 0},
            {"at or below 2 packets in 100 s", MRT_ADD_BW_UPCALL, bw_req(P | BW_UPCALL_LEQ, 100, 2), 0},
            {"delete one never added", MRT_DEL_BW_UPCALL, bw_req(P | BW_UPCALL_LEQ, 100, 9), EINVAL},
            {"delete of an unknown entry", MRT_DEL_BW_UPCALL, [] {
                 Bytes b = bw_req(P | BW_UPCALL_LEQ, 100, 2);
                 b[7] = 99;
                 return b;
             }(), EADDRNOTAVAIL},
        };
        for (auto &c : cases)
            EXPECT_EQ(r.opt(c.opt, c.req), c.error) << c.what;
        in_stack([&] {
            struct mfc *rt = mfc_find({raw(kSender)}, {raw(kGroup)});
            ASSERT_NE(rt, nullptr);
            int meters = 0;
            struct bw_meter *geq = nullptr, *leq = nullptr;
            // The two meters are told apart by their flags, so the order of the list does not
            // matter.
            for (struct bw_meter *x = rt->mfc_bw_meter; x != nullptr; x = x->bm_mfc_next, meters++)
                (x->bm_flags & BW_UPCALL_GEQ ? geq : leq) = x;
            EXPECT_EQ(meters, 2) << "the duplicate added nothing";
            ASSERT_NE(geq, nullptr);
            ASSERT_NE(leq, nullptr);
            // An at-or-below meter has to report even when no packet comes, so a timed scan must
            // find it. An at-or-above meter is checked as packets arrive, stays off the wheel and
            // has BW_METER_BUCKETS, one past the last bucket, as its mark.
            EXPECT_LT(leq->bm_time_hash, unsigned(BW_METER_BUCKETS)) << "at-or-below meters are on the wheel";
            EXPECT_EQ(geq->bm_time_hash, unsigned(BW_METER_BUCKETS));
            // At or above: fires once when the third packet arrives, not again in the interval.
            const struct timeval t0 = geq->bm_start_time;
            bw_upcalls_n = 0;
            for (int i = 1; i <= 5; i++) {
                // Packets at 1 to 5 seconds. The third reaches the threshold and leaves one
                // pending record; the fourth and fifth are in the same interval and add none.
                bw_meter_receive_packet(geq, 100, ptr(plus(t0, i)));
                EXPECT_EQ(bw_upcalls_n, i >= 3 ? 1u : 0u) << "packet " << i;
            }
            EXPECT_EQ(bw_upcalls[0].bu_measured_packets, 3u);
            EXPECT_EQ(bw_upcalls[0].bu_measured_time.tv_sec, 3u);
            EXPECT_EQ(bw_upcalls[0].bu_flags, P | BW_UPCALL_GEQ);
            // A new interval measures afresh and may fire again.
            for (int i = 0; i < 3; i++)
                bw_meter_receive_packet(geq, 100, ptr(plus(t0, 101 + i)));
            // The packets at 101, 102 and 103 seconds lie beyond the first 100. The first of them
            // opens a new interval, and the third brings it to the threshold again.
            EXPECT_EQ(bw_upcalls_n, 2u);
            // At or below: one packet in the interval, reported when the interval ends.
            bw_upcalls_n = 0;
            const struct timeval l0 = leq->bm_start_time;
            bw_meter_receive_packet(leq, 100, ptr(plus(l0, 10)));
            EXPECT_EQ(bw_upcalls_n, 0u);
            // At 99 seconds the interval is still open, and further packets could take the count
            // above 2.
            bw_meter_process(ptr(plus(l0, 99)));
            EXPECT_EQ(bw_upcalls_n, 0u) << "not before the end";
            bw_meter_process(ptr(plus(l0, 101)));
            // One packet is not more than 2, so the meter reports. The scan also hands its records
            // to the daemon, which leaves the pending count at zero; the record itself is checked
            // below.
            EXPECT_EQ(bw_upcalls_n, 0u) << "the scan sent what it prepared";
        });
        // The scan sent its record to the daemon.
        auto up = r.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].type, IGMPMSG_BW_UPCALL);
        ASSERT_EQ(up[0].msg.size(), 20u + 64u);
        struct bw_upcall rec;
        std::memcpy(&rec, &up[0].msg[20], sizeof rec);
        EXPECT_EQ(rec.bu_flags, P | BW_UPCALL_LEQ);
        EXPECT_EQ(rec.bu_measured_packets, 1u);
        EXPECT_EQ(rec.bu_src.s_addr, raw(kSender));
        // The header names no pair, since one message can hold records of several entries; each
        // record has its own source and group.
        EXPECT_EQ(up[0].src, 0u);
        // 128 pending records go in one upcall before the 129th is kept.
        in_stack([&] {
            struct mfc *rt = mfc_find({raw(kSender)}, {raw(kGroup)});
            bw_upcalls_n = 0;
            // The 129th record finds the buffer full. The 128 before it go out as one message and
            // it stays behind as the only one pending, which is then thrown away so that it does
            // not reach the daemon later.
            for (int i = 0; i < 129; i++)
                bw_meter_prepare_upcall(rt->mfc_bw_meter, ptr(rt->mfc_bw_meter->bm_start_time));
            EXPECT_EQ(bw_upcalls_n, 1u);
            bw_upcalls_n = 0;
        });
        up = r.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].msg.size(), 20u + 128u * 64u);
        // Deleting every meter of the entry.
        Bytes all = bw_req(BW_UPCALL_DELETE_ALL, 0, 0);
        // With this flag only the source and group count, so the interval and thresholds may be
        // zero. The entry itself stays, as the lookup below shows, but its list of meters is
        // empty.
        EXPECT_EQ(r.opt(MRT_DEL_BW_UPCALL, all), 0);
        EXPECT_EQ(in_stack_value([] { return mfc_find({raw(kSender)}, {raw(kGroup)})->mfc_bw_meter; }), nullptr);
    });
}

}  // namespace
