// VLAN interfaces in a running stack over fake parents: configuration errors as a table; MTU
// with and without the parent's VLAN-MTU capability and the re-initialisation of the parent by
// the first VLAN and the last one's removal; frames tagged on output (the tag, the inner type,
// padding to 68 bytes) and through a hardware-tagging parent; frames untagged on input, also
// with the header split at every byte and with a hardware tag; unknown identifiers counted on
// the parent; a tagged frame too short for its tag; promiscuous mode and multicast passed to
// the parent once; a parent that goes.
#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.h"
#include "netif_env.h"
#include "pktcheck.h"
#include "plat/byteorder.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_vlan.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;
namespace pkt = korvan_test::pkt;

namespace {

struct ifnet *make_vlan(const char *name)
{
    EXPECT_EQ(if_clone_create(name), 0) << name;
    return ifunit(name);
}

// A frame through the VLAN's output: destination and type from the frame, our source.
int send_on(struct ifnet *ifp, const Bytes &f)
{
    struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(f.data() + 14)),
                              static_cast<int>(f.size() - 14), 0, nullptr, nullptr);
    if (m == nullptr)
        return ENOBUFS;
    uint8_t sa[16] = {16, AF_UNSPEC};
    std::memcpy(sa + 2, f.data(), 6);
    std::memcpy(sa + 14, f.data() + 12, 2);
    return ifp->if_output(ifp, m, reinterpret_cast<const struct sockaddr *>(sa), nullptr);
}

Bytes tagged(const Mac &dst, uint16_t vid, uint16_t type, size_t payload, uint8_t prio = 0)
{
    Bytes f = frame(dst, kPeerMac, 0x8100, 0, false);
    f.push_back(static_cast<uint8_t>((prio << 5) | (vid >> 8)));
    f.push_back(static_cast<uint8_t>(vid));
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    for (size_t i = 0; i < payload; i++)
        f.push_back(static_cast<uint8_t>(i));
    return f;
}

TEST(Vlan, ConfigurationErrors)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *v = make_vlan("vlan0");
            struct ifnet *w = make_vlan("vlan1");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->if_type, IFT_L2VLAN) << "unconfigured";
            EXPECT_FALSE(v->if_flags & IFF_UP);
            struct row {
                const char *what;
                struct ifnet *on;
                const char *parent;
                uint32_t tag;
                int err;
            } rows[] = {
                {"a tag of 4096", v, "fake0", 4096, EINVAL},
                {"4096 is refused before the parent is looked up", v, "nosuch0", 4096, EINVAL},
                {"no such parent", v, "nosuch0", 5, ENOENT},
                {"a parent that is not Ethernet", v, "lo0", 5, EPROTONOSUPPORT},
                {"configured", v, "fake0", 5, 0},
                {"configured again", v, "fake0", 6, EBUSY},
                {"the same pair on another VLAN", w, "fake0", 5, EEXIST},
                {"another tag on the same parent", w, "fake0", 4095, 0},
            };
            for (const row &r : rows)
                EXPECT_EQ(vlan_set(r.on, r.parent, r.tag), r.err) << r.what;
            EXPECT_EQ(v->if_type, IFT_ETHER) << "the parent's type";
            EXPECT_EQ(v->if_addrlen, 6);
            EXPECT_EQ(std::memcmp(if_lladdr_bytes(v), kOurMac.data(), 6), 0) << "the parent's address";
            EXPECT_EQ(v->if_hdrlen, 18);
            EXPECT_EQ(ifp_to_ether(eth->ifp())->ec_nvlans, 2);
            EXPECT_EQ(vlan_set(v, "", 0), 0) << "an empty name unconfigures";
            EXPECT_EQ(v->if_type, IFT_L2VLAN);
            EXPECT_EQ(v->if_addrlen, 0);
            EXPECT_FALSE(v->if_flags & (IFF_UP | IFF_RUNNING));
            EXPECT_EQ(ifp_to_ether(eth->ifp())->ec_nvlans, 1);
            EXPECT_EQ(vlan_set(v, "", 0), 0) << "unconfiguring twice is nothing";
            EXPECT_EQ(vlan_set(v, "fake0", 5), 0) << "the pair is free again";
            EXPECT_EQ(if_clone_destroy("vlan0"), 0);
            EXPECT_EQ(if_clone_destroy("vlan1"), 0);
            EXPECT_EQ(ifp_to_ether(eth->ifp())->ec_nvlans, 0);
            fake_if_detach(eth);
        });
    });
}

TEST(Vlan, MtuAndTheParentsVlanMtuCapability)
{
    run({}, [] {
        in_stack([] {
            fake_if *plain = fake_if_attach("fake0", kOurMac);
            fake_if *able = fake_if_attach("fake1", kPeerMac);
            able->ec.ec_capabilities = ETHERCAP_VLAN_MTU;
            able->ifp()->if_flags |= IFF_UP;
            struct ifnet *v = make_vlan("vlan0"), *w = make_vlan("vlan1"), *x = make_vlan("vlan2");
            ASSERT_EQ(vlan_set(v, "fake0", 1), 0);
            EXPECT_EQ(v->if_mtu, 1496u) << "the tag must fit in the parent's frames";
            int inits = able->inits;
            ASSERT_EQ(vlan_set(w, "fake1", 1), 0);
            EXPECT_EQ(w->if_mtu, 1500u);
            EXPECT_TRUE(able->ec.ec_capenable & ETHERCAP_VLAN_MTU);
            EXPECT_EQ(able->inits, inits + 1) << "the first VLAN re-initialises the parent";
            ASSERT_EQ(vlan_set(x, "fake1", 2), 0);
            EXPECT_EQ(able->inits, inits + 1) << "a second one does not";
            struct ifreq r;
            auto mtu = [&](struct ifnet *ifp, int32_t m) {
                std::memset(&r, 0, sizeof r);
                r.ifr_mtu = m;
                return ifp->if_ioctl(ifp, SIOCSIFMTU, &r);
            };
            struct {
                struct ifnet *ifp;
                int32_t mtu;
                int err;
            } rows[] = {{v, 42, 0}, {v, 41, EINVAL}, {v, 1496, 0}, {v, 1497, EINVAL},
                        {w, 46, 0}, {w, 45, EINVAL}, {w, 1500, 0}, {w, 1501, EINVAL}};
            for (auto row : rows)
                EXPECT_EQ(mtu(row.ifp, row.mtu), row.err) << row.ifp->if_xname << " " << row.mtu;
            EXPECT_EQ(vlan_set(w, "", 0), 0);
            EXPECT_EQ(able->inits, inits + 1);
            EXPECT_EQ(vlan_set(x, "", 0), 0);
            EXPECT_EQ(able->inits, inits + 2) << "the last one's removal re-initialises it again";
            EXPECT_FALSE(able->ec.ec_capenable & ETHERCAP_VLAN_MTU);
            EXPECT_EQ(mtu(w, 1000), EINVAL) << "no parent";
            for (const char *n : {"vlan0", "vlan1", "vlan2"})
                if_clone_destroy(n);
            fake_if_detach(plain);
            fake_if_detach(able);
        });
    });
}

TEST(Vlan, OutputIsTaggedAndPadded)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *v = make_vlan("vlan0");
            ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
            EXPECT_TRUE(v->if_flags & IFF_RUNNING);
            v->if_flags |= IFF_UP;
            struct {
                size_t len;
                size_t wire;
            } rows[] = {{60, 68}, {14 + 100, 118}, {14 + 1496, 1514}};
            for (auto row : rows) {
                Bytes f = frame(kPeerMac, kOurMac, 0x88b5, row.len - 14, false);
                ASSERT_EQ(send_on(v, f), 0);
                auto sent = eth->take_sent();
                ASSERT_EQ(sent.size(), 1u) << row.len;
                const Bytes &out = sent[0];
                EXPECT_EQ(out.size(), row.wire) << row.len;
                EXPECT_TRUE(pkt::check(out, pkt::ether().dst(kPeerMac).src(kOurMac).type(0x8100) /
                                                pkt::vlan().vid(5).pcp(0).type(0x88b5)));
                EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + static_cast<long>(row.len + 4)),
                          Bytes(f.begin() + 14, f.end()))
                    << "the payload behind the tag";
                for (size_t i = row.len + 4; i < out.size(); i++)
                    ASSERT_EQ(out[i], 0) << "padding at " << i;
            }
            EXPECT_EQ(v->if_opackets, 3u);
            // A parent that tags in hardware gets the frame untagged, with the tag beside it.
            eth->ec.ec_capenable |= ETHERCAP_VLAN_HWTAGGING;
            ASSERT_EQ(send_on(v, frame(kPeerMac, kOurMac, 0x88b5, 46, false)), 0);
            auto sent = eth->take_sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].size(), 60u);
            EXPECT_TRUE(pkt::check(sent[0], pkt::ether().type(0x88b5)));
            if_clone_destroy("vlan0");
            fake_if_detach(eth);
        });
    });
}

TEST(Vlan, InputIsUntaggedAndCounted)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *v = make_vlan("vlan0");
            ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
            v->if_flags |= IFF_UP;
            // Unknown inner type: Ethernet input on the VLAN counts it there.
            const Bytes f = tagged(kOurMac, 5, 0x88b5, 50);
            for (size_t split = 0; split <= f.size(); split++) {
                uint64_t before = v->if_noproto;
                eth->inject(f, 0, split);
                ASSERT_EQ(v->if_noproto, before + 1) << "split at " << split;
            }
            EXPECT_EQ(v->if_ipackets, f.size() + 1);
            EXPECT_EQ(v->if_ibytes, (f.size() + 1) * (f.size() - 4)) << "the frame without its tag";
            // Priority bits are not part of the identifier.
            uint64_t before = v->if_noproto;
            eth->inject(tagged(kOurMac, 5, 0x88b5, 50, 6));
            EXPECT_EQ(v->if_noproto, before + 1);
            // An identifier no VLAN has, and a VLAN that is down.
            uint64_t parent = eth->ifp()->if_noproto;
            eth->inject(tagged(kOurMac, 7, 0x88b5, 50));
            EXPECT_EQ(eth->ifp()->if_noproto, parent + 1);
            v->if_flags &= ~IFF_UP;
            eth->inject(f);
            EXPECT_EQ(eth->ifp()->if_noproto, parent + 2);
            v->if_flags |= IFF_UP;
            // A tag the hardware took off, on the frame as a packet tag.
            struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(f.data())), 14, 0, eth->ifp(),
                                      nullptr);
            ASSERT_NE(m, nullptr);
            uint8_t *p = mtod(m, uint8_t *);
            p[12] = 0x88;
            p[13] = 0xb5;
            struct m_tag *t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), M_DONTWAIT);
            uint32_t vid = 0x1005;   // bits above the identifier are not looked at
            std::memcpy(m_tag_data(t), &vid, sizeof vid);
            m_tag_prepend(m, t);
            before = v->if_noproto;
            eth->ifp()->if_input(eth->ifp(), m);
            EXPECT_EQ(v->if_noproto, before + 1) << "delivered by its packet tag";
            // Too short for a tag: dropped with the message.
            korvan_test::LogCapture log;
            Bytes runt = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x81, 0x00, 0x00, 0x05};
            eth->inject(runt);
            EXPECT_EQ(log.count("fake0: no memory for VLAN header, dropping packet."), 1) << log.text();
            // The parent goes: its VLANs are unconfigured.
            fake_if_detach(eth);
            EXPECT_EQ(v->if_type, IFT_L2VLAN);
            if_clone_destroy("vlan0");
        });
    });
}

// Tagged frames a VLAN must not take, or takes in part, each with the counter that moves:
// identifiers nobody has (0, a priority tag; 4095; 7), a CFI bit beside our identifier, a
// second tag inside ours (untagged once, then refused on the VLAN, which has no VLANs of its
// own), a tag with nothing behind it, and frames cut inside their tag.
TEST(Vlan, BadAndUnusualTagsAreDroppedAndCounted)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *v = make_vlan("vlan0");
            ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
            v->if_flags |= IFF_UP;
            const Bytes ours = tagged(kOurMac, 5, 0x88b5, 50);
            Bytes cfi = ours;
            cfi[14] |= 0x10;
            Bytes twice = tagged(kOurMac, 5, 0x8100, 0);
            for (uint8_t b : tagged(kOurMac, 5, 0x88b5, 50))
                twice.push_back(b);
            twice.erase(twice.begin() + 18, twice.begin() + 32);   // the inner tag follows ours
            const Bytes bare = tagged(kOurMac, 5, 0x88b5, 0);
            struct row {
                const char *what;
                Bytes f;
                int parent_noproto, vlan_in, vlan_noproto, vlan_none, logged;
            } rows[] = {
                {"identifier 0 (a priority tag)", tagged(kOurMac, 0, 0x88b5, 50, 3), 1, 0, 0, 0, 0},
                {"identifier 4095", tagged(kOurMac, 4095, 0x88b5, 50), 1, 0, 0, 0, 0},
                {"identifier 7", tagged(kOurMac, 7, 0x88b5, 50), 1, 0, 0, 0, 0},
                {"the CFI bit is not part of the identifier", cfi, 0, 1, 1, 0, 0},
                {"a second tag inside ours", twice, 0, 1, 0, 1, 0},
                {"a tag and no payload", bare, 0, 1, 1, 0, 0},
                {"cut after the tag's first byte", Bytes(ours.begin(), ours.begin() + 15), 0, 0, 0, 0, 1},
                {"cut before the inner type's second byte", Bytes(ours.begin(), ours.begin() + 17), 0, 0, 0, 0, 1},
            };
            for (const row &r : rows) {
                uint64_t pn = eth->ifp()->if_noproto, vi = v->if_ipackets, vn = v->if_noproto;
                uint64_t none = ether_stats.es_vlan_none;
                korvan_test::LogCapture log;
                eth->inject(r.f);
                EXPECT_EQ(eth->ifp()->if_noproto - pn, static_cast<uint64_t>(r.parent_noproto)) << r.what;
                EXPECT_EQ(v->if_ipackets - vi, static_cast<uint64_t>(r.vlan_in)) << r.what;
                EXPECT_EQ(v->if_noproto - vn, static_cast<uint64_t>(r.vlan_noproto)) << r.what;
                EXPECT_EQ(ether_stats.es_vlan_none - none, static_cast<uint64_t>(r.vlan_none)) << r.what;
                EXPECT_EQ(log.count("fake0: no memory for VLAN header, dropping packet."), r.logged)
                    << r.what << "\n" << log.text();
            }
            EXPECT_TRUE(eth->take_sent().empty()) << "nothing is answered";
            if_clone_destroy("vlan0");
            fake_if_detach(eth);
        });
    });
}

// A VLAN can be the parent of another (a configured VLAN is Ethernet): output carries both
// tags, outer first, and input is untagged twice; the inner VLAN's MTU leaves room for both;
// unconfiguring the outer one unconfigures the inner one with it.
TEST(Vlan, AVlanOverAVlanCarriesTwoTags)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *outer = make_vlan("vlan0"), *inner = make_vlan("vlan1");
            ASSERT_EQ(vlan_set(outer, "fake0", 5), 0);
            outer->if_flags |= IFF_UP;
            ASSERT_EQ(vlan_set(inner, "vlan0", 6), 0);
            inner->if_flags |= IFF_UP;
            EXPECT_EQ(outer->if_mtu, 1496u);
            EXPECT_EQ(inner->if_mtu, 1492u) << "two tags in a frame of fake0's size";
            ASSERT_EQ(send_on(inner, frame(kPeerMac, kOurMac, 0x88b5, 46, false)), 0);
            auto sent = eth->take_sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].size(), 72u) << "padded to 68 by vlan1, then tagged by vlan0";
            EXPECT_TRUE(pkt::check(sent[0], pkt::ether().dst(kPeerMac).type(0x8100) / pkt::vlan().vid(5).type(0x8100)))
                << "the outer tag first";
            EXPECT_EQ(get_be16(sent[0].data(), 18), 6u) << "then the inner one";
            EXPECT_EQ(get_be16(sent[0].data(), 20), 0x88b5u);
            Bytes in = tagged(kOurMac, 5, 0x8100, 0);
            for (uint8_t b : tagged(kOurMac, 6, 0x88b5, 50))
                in.push_back(b);
            in.erase(in.begin() + 18, in.begin() + 32);
            uint64_t before = inner->if_noproto;
            eth->inject(in);
            EXPECT_EQ(outer->if_ipackets, 1u);
            EXPECT_EQ(inner->if_ipackets, 1u);
            EXPECT_EQ(inner->if_noproto, before + 1) << "the inner frame reached Ethernet input on vlan1";
            EXPECT_EQ(vlan_set(outer, "", 0), 0);
            EXPECT_EQ(inner->if_type, IFT_L2VLAN) << "the outer VLAN's Ethernet state took the inner one with it";
            if_clone_destroy("vlan1");
            if_clone_destroy("vlan0");
            fake_if_detach(eth);
        });
    });
}

TEST(Vlan, PromiscuousModeAndMulticastGoToTheParentOnce)
{
    run({}, [] {
        in_stack([] {
            fake_if *eth = fake_if_attach("fake0", kOurMac);
            struct ifnet *v = make_vlan("vlan0");
            ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
            // Promiscuous users of the VLAN (capture descriptors) put the parent into
            // promiscuous mode once.
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(ifpromisc(v, 1), 0);
            EXPECT_EQ(eth->ifp()->if_pcount, 1) << "however often the flag is set";
            EXPECT_TRUE(eth->ifp()->if_flags & IFF_PROMISC);
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(ifpromisc(v, 0), 0);
            EXPECT_EQ(eth->ifp()->if_pcount, 0);
            EXPECT_FALSE(eth->ifp()->if_flags & IFF_PROMISC);
            struct ifreq r;
            // A group joined on the VLAN is joined on the parent; leaving it leaves it there.
            std::memset(&r, 0, sizeof r);
            std::strcpy(r.ifr_name, "vlan0");
            const uint8_t group[16] = {16, AF_INET, 0, 0, 224, 1, 2, 3};
            std::memcpy(&r.ifr_addr, group, sizeof group);
            eth->ioctls.clear();
            EXPECT_EQ(v->if_ioctl(v, SIOCADDMULTI, &r), 0);
            EXPECT_EQ(v->if_ioctl(v, SIOCADDMULTI, &r), 0) << "a second join only counts";
            EXPECT_EQ(std::count(eth->ioctls.begin(), eth->ioctls.end(), SIOCADDMULTI), 1);
            EXPECT_EQ(v->if_ioctl(v, SIOCDELMULTI, &r), 0);
            EXPECT_EQ(std::count(eth->ioctls.begin(), eth->ioctls.end(), SIOCDELMULTI), 0) << "still one member";
            EXPECT_EQ(v->if_ioctl(v, SIOCDELMULTI, &r), 0);
            EXPECT_EQ(std::count(eth->ioctls.begin(), eth->ioctls.end(), SIOCDELMULTI), 1);
            // Joined groups leave the parent with the VLAN's configuration.
            EXPECT_EQ(v->if_ioctl(v, SIOCADDMULTI, &r), 0);
            EXPECT_EQ(vlan_set(v, "", 0), 0);
            EXPECT_EQ(std::count(eth->ioctls.begin(), eth->ioctls.end(), SIOCDELMULTI), 2);
            EXPECT_EQ(v->if_ioctl(v, SIOCADDMULTI, &r), EINVAL) << "no parent";
            if_clone_destroy("vlan0");
            fake_if_detach(eth);
        });
    });
}

// A receive thread delivers tagged frames while the stack configures, unconfigures, makes and
// destroys VLANs on the same parent and turns them up and down: the receive side never sees one
// half made (run under ThreadSanitizer too).
TEST(Vlan, ConfigurationWhileAReceiveThreadDelivers)
{
    run({"-t", "4"}, [] {
        fake_if *eth = nullptr;
        std::vector<korvan_test::fake_source *> srcs;
        in_stack([&] {
            eth = fake_if_attach("fake0", kOurMac);
            const Bytes f = tagged(kOurMac, 5, 0x88b5, 50);
            {
                auto *src = korvan_test::fake_if_add_source(eth, Bytes{}, 0);
                // Each run delivers a burst and asks for the next run.
                src->work = [f, src](fake_if *on) {
                    for (int n = 0; n < 50; n++) {
                        struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(f.data())),
                                                  static_cast<int>(f.size()), 0, on->ifp(), nullptr);
                        if (m != nullptr)
                            vlan_input(on->ifp(), m);
                    }
                    src->kick();
                };
                srcs.push_back(src);
            }
        });
        for (auto *s : srcs)
            s->kick();
        for (int round = 0; round < 40; round++) {
            in_stack([&] {
                for (int i = 0; i < 5; i++) {
                    struct ifnet *v = make_vlan("vlan0");
                    ASSERT_NE(v, nullptr);
                    ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
                    // Up and down as ifconfig does it, without parking the receive side.
                    for (int k = 0; k < 20; k++) {
                        if_flags_set(v, IFF_UP);
                        if_flags_clear(v, IFF_UP);
                    }
                    if_flags_set(v, IFF_UP);
                    EXPECT_EQ(vlan_set(v, "", 0), 0);
                    ASSERT_EQ(vlan_set(v, "fake0", 5), 0);
                    EXPECT_EQ(if_clone_destroy("vlan0"), 0);
                }
            });
        }
        in_stack([&] {
            quiesce_all();
            for (auto *s : srcs)
                korvan_test::fake_if_remove_source(s);
            unquiesce_all();
            fake_if_detach(eth);
        });
    });
}

}  // namespace
