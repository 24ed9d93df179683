// Ethernet input and output on the fake interface: a table of crafted frames with the counter
// or queue each must move (runts and split headers, size limits with FCS, VLAN and PPPoE
// allowances, 802.3 lengths, slow protocols, own multicast, promiscuous frames, NOARP); the
// rate-limited oversize message; the frames ether_output builds (multicast mapping, broadcast
// with its looped copy, ARP, 802.3 length, header-complete); multicast ranges; MTU limits;
// Ethernet-type handlers; CRC-32 against reference values; address text.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <random>
#include <tuple>

#include "log_capture.h"
#include "netif_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/standin/inet6.h"
#include "sys/ppp/pppoe_queues.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;

namespace {

// The low bit of the first octet is clear, so this is a unicast address. It stands for a third
// station: the destination of the PROMISC rows, and the source given in the header-complete
// output.
constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
constexpr Mac kMcast = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};

// What a frame moved: queue lengths, counters.
struct snapshot {
    // Only differences between two snapshots matter, so frames left on the queues by earlier rows
    // do no harm.
    int ip, arp, ip6, pppoe, pppoedisc;
    uint64_t ierrors, ibytes, imcasts, noproto;
    // A full copy of the global counters, which cover all interfaces, unlike the if_ values above,
    // which belong to the interface passed to take().
    struct ether_stats es;
    static snapshot take(struct ifnet *ifp)
    {
        // The initializer is positional and must follow the order in which the fields are
        // declared. Neighbouring fields share a type, so two swapped values would still compile
        // and the wrong counter would be reported.
        return {ipintrq.len,      arpintrq.len,     ip6intrq.len,    ppoeinq.len,      ppoediscinq.len,
                ifp->if_ierrors, ifp->if_ibytes, ifp->if_imcasts, ifp->if_noproto, ether_stats};
    }
};

// The values index the table in name_of(), so a new enumerator needs its name at the same position
// there. The first five are input queues, the rest are fields of ether_stats.
enum class want {
    ip, arp, ip6, pppoe, pppoedisc, runt, oversize, own_mcast, slowproto, promisc, len8023, noarp, unknown, vlan_none,
};

const char *name_of(want w)
{
    // One entry for each enumerator of `want`, in the same order; the lookup has no range check,
    // so callers must not pass the -1 of moved().
    static const char *names[] = {"ipintrq",   "arpintrq", "ip6intrq",  "ppoeinq",   "ppoediscinq",
                                  "runt",      "oversize", "own_mcast", "slowproto", "promisc",
                                  "802.3",     "noarp",    "unknown",   "vlan_none"};
    return names[static_cast<int>(w)];
}

// The one thing that moved between two snapshots, as a `want`, or -1 when none or several did.
int moved(const snapshot &a, const snapshot &b)
{
    // `found` holds the last change noted and `n` how many there were. The interface counters are
    // left out on purpose of the result: a runt also raises if_ierrors, and counting that would
    // turn a clean match into "several".
    int found = -1, n = 0;
    auto note = [&](bool changed, want w) {
        if (changed) {
            found = static_cast<int>(w);
            n++;
        }
    };
    note(b.ip != a.ip, want::ip);
    note(b.arp != a.arp, want::arp);
    note(b.ip6 != a.ip6, want::ip6);
    note(b.pppoe != a.pppoe, want::pppoe);
    note(b.pppoedisc != a.pppoedisc, want::pppoedisc);
    note(b.es.es_runt != a.es.es_runt, want::runt);
    note(b.es.es_oversize != a.es.es_oversize, want::oversize);
    note(b.es.es_own_mcast != a.es.es_own_mcast, want::own_mcast);
    note(b.es.es_slowproto_bad != a.es.es_slowproto_bad, want::slowproto);
    note(b.es.es_promisc != a.es.es_promisc, want::promisc);
    note(b.es.es_8023 != a.es.es_8023, want::len8023);
    note(b.es.es_noarp != a.es.es_noarp, want::noarp);
    note(b.es.es_unknown_type != a.es.es_unknown_type, want::unknown);
    note(b.es.es_vlan_none != a.es.es_vlan_none, want::vlan_none);
    // An ambiguous result is folded into -1, so a caller that expects no movement at all has to
    // check a queue or counter itself as well.
    return n == 1 ? found : -1;
}

// Works on its own copy of the frame. Byte 14 is the first one behind the 14-byte Ethernet header,
// where the slow protocols keep their subtype, so the frame must have at least one byte of
// payload.
Bytes with_subtype(Bytes f, uint8_t subtype)
{
    f[14] = subtype;
    return f;
}

// Each row is injected on its interface between two snapshots, and moved() must name exactly the
// queue or counter the row expects. A frame that lands in two places fails just as one that lands
// nowhere.
TEST(EtherInput, CraftedFramesEachMoveTheirCounter)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            // Without IFF_SIMPLEX the interface may hear its own transmissions, so a multicast
            // frame with our source address counts as our own. The same frame on fake0 is queued
            // as ordinary input.
            fake_if *nosimplex = fake_if_attach("fake1", kOurMac, IFF_BROADCAST | IFF_MULTICAST);
            fake_if *noarp = fake_if_attach("fake2", kOurMac, IFF_BROADCAST | IFF_SIMPLEX | IFF_NOARP);
            fake_if *promisc = fake_if_attach("fake3", kOurMac);
            // Set on top of the flags the attach gave, so this interface differs from fake0 in the
            // one flag.
            promisc->ifp()->if_flags |= IFF_PROMISC;
            // The sizes in the names include the 14-byte header: a payload of 1500 makes 1514
            // bytes, the largest plain frame. An FCS or a VLAN tag allows 4 more (1504 + 14 =
            // 1518), and a PPPoE session 8 more (1508 + 14 = 1522). Each limit has a row at the
            // limit and one a byte past it.
            struct row {
                const char *what;
                fake_if *on;
                Bytes frame;
                uint32_t mflags;
                // Where the frame is divided between mbufs, 0 for not at all. The row with 5 cuts
                // inside the 14-byte header, so input has to gather the header before reading the
                // type.
                size_t split;
                want expect;
            } rows[] = {
                {"IPv4 for us", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40), 0, 0, want::ip},
                {"IPv4 broadcast", fif, frame(kBroadcast, kPeerMac, ETHERTYPE_IP, 40), 0, 0, want::ip},
                {"ARP", fif, frame(kBroadcast, kPeerMac, ETHERTYPE_ARP, 28), 0, 0, want::arp},
                {"IPv6", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IPV6, 40), 0, 0, want::ip6},
                {"PPPoE session", fif, frame(kOurMac, kPeerMac, ETHERTYPE_PPPOE, 20), 0, 0, want::pppoe},
                {"PPPoE discovery", fif, frame(kBroadcast, kPeerMac, ETHERTYPE_PPPOEDISC, 20), 0, 0, want::pppoedisc},
                {"13 bytes", fif, Bytes(13, 0x02), 0, 0, want::runt},
                {"no bytes", fif, Bytes{}, 0, 0, want::runt},
                {"header split over mbufs", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40), 0, 5, want::ip},
                {"1514 bytes", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 1500), 0, 0, want::ip},
                {"1515 bytes", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 1501), 0, 0, want::oversize},
                {"1518 bytes with FCS", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 1504), M_HASFCS, 0, want::ip},
                {"1519 bytes with FCS", fif, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 1505), M_HASFCS, 0, want::oversize},
                {"VLAN tag allowance", fif, frame(kOurMac, kPeerMac, ETHERTYPE_VLAN, 1504), 0, 0, want::vlan_none},
                {"VLAN past its allowance", fif, frame(kOurMac, kPeerMac, ETHERTYPE_VLAN, 1505), 0, 0, want::oversize},
                {"PPPoE session allowance", fif, frame(kOurMac, kPeerMac, ETHERTYPE_PPPOE, 1508), 0, 0, want::pppoe},
                {"PPPoE past its allowance", fif, frame(kOurMac, kPeerMac, ETHERTYPE_PPPOE, 1509), 0, 0,
                 want::oversize},
                {"802.3 length 1500", fif, frame(kOurMac, kPeerMac, 1500, 40), 0, 0, want::len8023},
                {"802.3 length 46", fif, frame(kOurMac, kPeerMac, 46, 40), 0, 0, want::len8023},
                {"type 1515 is looked up", fif, frame(kOurMac, kPeerMac, 1515, 40), 0, 0, want::unknown},
                {"slow protocols subtype 0", fif,
                 with_subtype(frame(kOurMac, kPeerMac, ETHERTYPE_SLOWPROTOCOLS, 40), 0), 0, 0, want::slowproto},
                {"slow protocols subtype 3", fif,
                 with_subtype(frame(kOurMac, kPeerMac, ETHERTYPE_SLOWPROTOCOLS, 40), 3), 0, 0, want::unknown},
                {"slow protocols subtype 11", fif,
                 with_subtype(frame(kOurMac, kPeerMac, ETHERTYPE_SLOWPROTOCOLS, 40), 11), 0, 0, want::slowproto},
                {"slow protocols without a subtype", fif,
                 frame(kOurMac, kPeerMac, ETHERTYPE_SLOWPROTOCOLS, 0, false), 0, 0, want::slowproto},
                {"own multicast on a non-SIMPLEX interface", nosimplex, frame(kMcast, kOurMac, ETHERTYPE_IP, 40), 0, 0,
                 want::own_mcast},
                {"own multicast on a SIMPLEX interface", fif, frame(kMcast, kOurMac, ETHERTYPE_IP, 40), 0, 0, want::ip},
                {"ARP on a NOARP interface", noarp, frame(kBroadcast, kPeerMac, ETHERTYPE_ARP, 28), 0, 0, want::noarp},
                {"unicast for another station, PROMISC", promisc, frame(kOtherMac, kPeerMac, ETHERTYPE_IP, 40), 0, 0,
                 want::promisc},
                {"PPPoE for another station, PROMISC", promisc, frame(kOtherMac, kPeerMac, ETHERTYPE_PPPOE, 20), 0, 0,
                 want::promisc},
                {"unicast for us, PROMISC", promisc, frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40), 0, 0, want::ip},
            };
            for (const row &r : rows) {
                struct ifnet *ifp = r.on->ifp();
                // Taken afresh for each row and from the row's own interface, since the error,
                // byte and multicast counters are kept per interface.
                snapshot a = snapshot::take(ifp);
                r.on->inject(r.frame, r.mflags, r.split);
                snapshot b = snapshot::take(ifp);
                int got = moved(a, b);
                // Compared as int because moved() can return -1, which is no enumerator; the
                // message tests for that before it casts back to look up a name.
                EXPECT_EQ(got, static_cast<int>(r.expect))
                    << r.what << ": expected " << name_of(r.expect) << ", moved "
                    << (got < 0 ? "none or several" : name_of(static_cast<want>(got)));
                // These two drops count as input errors on the interface besides moving their own
                // statistic, a movement moved() does not look at.
                if (r.expect == want::runt || r.expect == want::oversize) {
                    EXPECT_EQ(b.ierrors, a.ierrors + 1) << r.what;
                }
                // The low bit of the first destination octet is set for multicast and for
                // broadcast (0xff) alike, so both must raise if_imcasts. Testing the expectation
                // first also keeps the index away from the row whose frame is empty.
                if (r.expect == want::ip && (r.frame[0] & 1)) {
                    EXPECT_EQ(b.imcasts, a.imcasts + 1) << r.what;
                }
            }
            // The FCS went before the packet was queued.
            snapshot a = snapshot::take(fif->ifp());
            // The frame is 14 + 46 = 60 bytes, and M_HASFCS says that the last 4 are the checksum.
            // Input must therefore count 56 bytes and queue 60 - 14 - 4 = 42.
            fif->inject(frame(kOurMac, kPeerMac, ETHERTYPE_IP, 46), M_HASFCS);
            EXPECT_EQ(fif->ifp()->if_ibytes - a.ibytes, 60u - 4u);
            // The flag has to go together with the bytes, or the mbuf would still claim a trailer
            // it no longer carries. The tail of the queue is the packet just injected.
            EXPECT_FALSE(ipintrq.tail->m_flags & M_HASFCS);
            EXPECT_EQ(ipintrq.tail->m_pkthdr.len, 60 - 14 - 4) << "header and FCS removed";
            // A stopped (not UP) interface takes nothing.
            fif->ifp()->if_flags &= ~IFF_UP;
            // A new snapshot is needed here: the FCS frame above has already lengthened the IP
            // queue since the last one.
            a = snapshot::take(fif->ifp());
            fif->inject(frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40));
            EXPECT_EQ(moved(a, snapshot::take(fif->ifp())), -1);
            // The -1 above could also mean that several things moved, so the queue length is
            // checked on its own.
            EXPECT_EQ(ipintrq.len, a.ip);
            for (fake_if *f : {fif, nosimplex, noarp, promisc})
                fake_if_detach(f);
        });
    });
}

TEST(EtherInput, OversizeFramesAreReportedTwiceASecondAtMost)
{
    run({}, [] {
        in_stack([] {
            // The capture must exist before the first frame is injected, or the first lines, which
            // are the ones let through, would be missed.
            korvan_test::LogCapture log;
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            // Ten within well under a second (a second boundary may split them: 2 or 4 lines).
            for (int i = 0; i < 10; i++)
                fif->inject(frame(kOurMac, kPeerMac, ETHERTYPE_IP, 9000));
            // The length in the message includes the header: 9000 + 14 = 9014.
            int n = log.count("fake0: discarding oversize frame (len=9014)");
            EXPECT_TRUE(n == 2 || n == 4) << n << " lines";
            fake_if_detach(fif);
        });
    });
}

// A handler of an Ethernet type of the test's own.
int seen_by_handler;
// Returning 0 says the frame was taken, and with it the duty to free the mbuf. The count is never
// reset and TypeHandlers compares it with 1, so it must be zero when that test starts.
int take_frame(struct ifnet *, struct mbuf *m)
{
    seen_by_handler++;
    m_freem(m);
    return 0;
}
// Nonzero means not taken: the mbuf still belongs to the caller, so this handler must not free it.
int refuse_frame(struct ifnet *, struct mbuf *) { return 1; }

TEST(EtherInput, TypeHandlers)
{
    run({"-t", "2"}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            EXPECT_EQ(etype_list_insert(0x88b5, take_frame), 0);
            // A type has one handler at a time. The second insert fails even though it names
            // another function, and the frame below shows that the first handler stays in place.
            EXPECT_EQ(etype_list_insert(0x88b5, refuse_frame), EAGAIN);
            EXPECT_EQ(etype_list_insert(0x88b6, refuse_frame), 0);
            fif->inject(frame(kOurMac, kPeerMac, 0x88b5, 40));
            EXPECT_EQ(seen_by_handler, 1);
            // A baseline is read because ether_stats is cumulative; only the step of one matters.
            uint64_t unknown = ether_stats.es_unknown_type;
            fif->inject(frame(kOurMac, kPeerMac, 0x88b6, 40));
            EXPECT_EQ(ether_stats.es_unknown_type, unknown + 1) << "a handler that does not take it: freed";
            EXPECT_EQ(etype_list_remove(0x88b5), 0);
            // Removing a type that has no handler is an error, which also proves that the first
            // removal took effect.
            EXPECT_EQ(etype_list_remove(0x88b5), EINVAL);
            EXPECT_EQ(etype_list_remove(0x88b6), 0);
            // With its handler gone the type reaches nobody, so the count stays at 1.
            fif->inject(frame(kOurMac, kPeerMac, 0x88b5, 40));
            EXPECT_EQ(seen_by_handler, 1);
            fake_if_detach(fif);
        });
    });
}

// A destination of the given family with the address bytes at 4 (IPv4) or 8 (IPv6).
struct dest {
    // 28 bytes is the size of an IPv6 socket address, the larger of the two; an IPv4 one uses the
    // first 16. sa() points into this array, so the object has to outlive the call that gets the
    // pointer.
    std::array<uint8_t, 28> b{};
    struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b.data()); }
};
dest inet_dest(uint8_t a, uint8_t b2, uint8_t c, uint8_t d)
{
    dest x;
    // Byte 0 is the address length and byte 1 the family, as in BSD socket addresses. Bytes 2 and
    // 3, the port, stay zero, and the IPv4 address follows in network order.
    x.b[0] = 16;
    x.b[1] = AF_INET;
    x.b[4] = a;
    x.b[5] = b2;
    x.b[6] = c;
    x.b[7] = d;
    return x;
}

struct mbuf *payload(size_t n, uint32_t flags = 0)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    // Moves the data to the end of the mbuf, which leaves room in front for the link header to be
    // prepended in place. It has to come before the bytes are written, because it changes where
    // mtod() points, and n must fit in a single header mbuf.
    MH_ALIGN(m, static_cast<int>(n));
    // The packet is one mbuf, so its own length and the packet's total length must be the same.
    m->m_len = m->m_pkthdr.len = static_cast<int>(n);
    std::memset(mtod(m, void *), 0xab, n);
    // Or-ed in, because m_gethdr() has already set M_PKTHDR and an assignment would lose it.
    m->m_flags |= flags;
    return m;
}

Mac dst_of(const Bytes &f) { return {f[0], f[1], f[2], f[3], f[4], f[5]}; }
Mac mac_at(const uint8_t *p) { return {p[0], p[1], p[2], p[3], p[4], p[5]}; }
// The field is big-endian: 0x08, 0x06 gives 0x0806. In an 802.3 frame the same two bytes are the
// payload length. The frame must hold a full 14-byte header.
uint16_t type_of(const Bytes &f) { return static_cast<uint16_t>(f[12] << 8 | f[13]); }

// The sends come first and the frames are examined together at the end by index, so the order of
// the calls is part of the test: 0 and 1 multicast, 2 broadcast, 3 to 5 ARP, 6 the 802.3 length, 7
// header-complete, 8 the payload without room. A send added in between shifts the later indexes.
TEST(EtherOutput, FramesAsTheWireWantsThem)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            // IPv4 multicast: 01:00:5e and the group's low 23 bits.
            dest g1 = inet_dest(224, 1, 2, 3), g2 = inet_dest(239, 129, 2, 3);
            EXPECT_EQ(ifp->if_output(ifp, payload(20, M_MCAST), g1.sa(), nullptr), 0);
            // 129 is 0x81, and only 23 bits of the group are kept, so it becomes 0x01 and both
            // groups give 01:00:5e:01:02:03.
            EXPECT_EQ(ifp->if_output(ifp, payload(20, M_MCAST), g2.sa(), nullptr), 0);
            // Broadcast: ff:ff:ff:ff:ff:ff, and a copy for the host itself through loopback.
            int ip_before = ipintrq.len;
            dest bc = inet_dest(192, 0, 2, 255);
            EXPECT_EQ(ifp->if_output(ifp, payload(20, M_BCAST), bc.sa(), nullptr), 0);
            EXPECT_EQ(ipintrq.len, ip_before + 1) << "SIMPLEX: the host hears its own broadcast";
            // The looped copy must look as if it had been received on the Ethernet interface, not
            // on loopback.
            EXPECT_EQ(ipintrq.tail->m_pkthdr.rcvif, ifp);
            // ARP: hardware type 1 written, type 0x0806; a reverse request 0x8035.
            auto arp = [&](uint16_t op, bool bcast) {
                struct mbuf *m = payload(28, bcast ? M_BCAST : 0);
                uint8_t *p = mtod(m, uint8_t *);
                // The hardware type is left at zero so that the check for 1 on the sent frame
                // proves that output filled it in. The rest is protocol 0x0800, address lengths 6
                // and 4, and the operation.
                const uint8_t hdr[8] = {0, 0, 0x08, 0x00, 6, 4, 0, static_cast<uint8_t>(op)};
                std::memcpy(p, hdr, 8);
                // Offset 18 is the 8-byte fixed part, a 6-byte sender hardware address and a
                // 4-byte sender IPv4 address. Output takes the destination of a unicast ARP packet
                // from here.
                std::memcpy(p + 18, kPeerMac.data(), 6);   // target hardware address
                struct sockaddr sa{};
                // Just the length and family bytes: the address holds no destination, which has to
                // come from the packet or its broadcast flag.
                sa.sa_len = 2;
                sa.sa_family = AF_ARP;
                return ifp->if_output(ifp, m, &sa, nullptr);
            };
            // Operations 1, 2 and 3 are request, reply and reverse request; the last must change
            // the Ethernet type to REVARP.
            EXPECT_EQ(arp(1, true), 0);
            EXPECT_EQ(arp(2, false), 0);
            EXPECT_EQ(arp(3, true), 0);
            // Type 0: the 802.3 length of the payload.
            struct sockaddr un{};
            // 2 bytes of length and family plus a 14-byte Ethernet header image in sa_data make
            // 16. The type in the last two bytes stays zero, which asks for a length instead.
            un.sa_len = 16;
            un.sa_family = AF_UNSPEC;
            std::memcpy(un.sa_data, kPeerMac.data(), 6);
            EXPECT_EQ(ifp->if_output(ifp, payload(100), &un, nullptr), 0);
            // Header complete: the source as given.
            struct sockaddr hc{};
            hc.sa_len = 16;
            hc.sa_family = pseudo_AF_HDRCMPLT;
            std::memcpy(hc.sa_data, kPeerMac.data(), 6);
            std::memcpy(hc.sa_data + 6, kOtherMac.data(), 6);
            // The type sits behind the two 6-byte addresses, high byte first. The casts are there
            // because sa_data is an array of char and both values are above 127.
            hc.sa_data[12] = static_cast<char>(0x88);
            hc.sa_data[13] = static_cast<char>(0xb5);
            EXPECT_EQ(ifp->if_output(ifp, payload(30), &hc, nullptr), 0);
            // No room before the payload: the header goes into an mbuf of its own.
            struct mbuf *tight = m_gethdr(M_DONTWAIT, MT_DATA);
            tight->m_len = tight->m_pkthdr.len = 50;
            std::memset(mtod(tight, void *), 0xcd, 50);
            // Confirms the condition this case depends on: without MH_ALIGN the data starts at the
            // front of the buffer. With leading space the header would fit in place and the case
            // would test nothing new.
            ASSERT_EQ(m_leadingspace(tight), 0);
            EXPECT_EQ(ifp->if_output(ifp, tight, &hc, nullptr), 0);
            // Another family: EAFNOSUPPORT.
            struct sockaddr odd{};
            odd.sa_len = 16;
            odd.sa_family = AF_APPLETALK;
            // This send and the one on the downed interface must leave no frame behind, which the
            // count of nine below confirms.
            EXPECT_EQ(ifp->if_output(ifp, payload(30), &odd, nullptr), EAFNOSUPPORT);
            // Down: ENETDOWN.
            ifp->if_flags &= ~IFF_UP;
            // Uses the address that worked above, so the cleared IFF_UP is the only reason to
            // fail.
            EXPECT_EQ(ifp->if_output(ifp, payload(30), &un, nullptr), ENETDOWN);
            ifp->if_flags |= IFF_UP;

            auto sent = fif->take_sent();
            // Fatal rather than EXPECT, because the checks below index up to sent[8].
            ASSERT_EQ(sent.size(), 9u);
            EXPECT_EQ(sent[8].size(), 64u) << "header and payload, one packet length";
            // Byte 14 is the first payload byte, so the separate header mbuf and the data were
            // joined in the right order.
            EXPECT_EQ(sent[8][14], 0xcd);
            EXPECT_EQ(dst_of(sent[0]), (Mac{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}));
            EXPECT_EQ(dst_of(sent[1]), (Mac{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03})) << "top bit of 129 cleared";
            EXPECT_EQ(dst_of(sent[2]), kBroadcast);
            for (size_t i = 0; i < 3; i++) {
                EXPECT_EQ(type_of(sent[i]), ETHERTYPE_IP);
                EXPECT_TRUE(std::equal(kOurMac.begin(), kOurMac.end(), sent[i].begin() + 6)) << "our source";
            }
            EXPECT_EQ(dst_of(sent[3]), kBroadcast);
            EXPECT_EQ(type_of(sent[3]), ETHERTYPE_ARP);
            EXPECT_EQ(sent[3][14] << 8 | sent[3][15], 1) << "hardware type Ethernet";
            EXPECT_EQ(dst_of(sent[4]), kPeerMac) << "unicast ARP to its target hardware address";
            EXPECT_EQ(type_of(sent[5]), ETHERTYPE_REVARP);
            EXPECT_EQ(type_of(sent[6]), 100) << "802.3 length";
            // 100 bytes of payload and the 14-byte header; the length field counts the payload
            // alone.
            EXPECT_EQ(sent[6].size(), 114u);
            EXPECT_TRUE(std::equal(kOtherMac.begin(), kOtherMac.end(), sent[7].begin() + 6)) << "source as given";
            EXPECT_EQ(type_of(sent[7]), 0x88b5);
            uint64_t bytes = 0;
            for (const Bytes &f : sent)
                bytes += f.size();
            // Counted when queued; the broadcast's looped copy (20 bytes, no header) is counted on
            // this interface too, as loopback output counts on the interface it is given.
            EXPECT_EQ(ifp->if_obytes, bytes + 20);
            EXPECT_EQ(ifp->if_ipackets, 1u) << "the looped copy arrived on this interface";
            fake_if_detach(fif);
        });
    });
}

TEST(EtherControl, MulticastRangesMtuAndAddresses)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            struct etherif *ec = ifp_to_ether(ifp);
            dest g = inet_dest(224, 1, 2, 3), any = inet_dest(0, 0, 0, 0), uni = inet_dest(192, 0, 2, 1);
            // ENETRESET is not a failure here: it says that the set of ranges changed and the
            // receive filter must be set again. A second join only adds a reference and returns 0,
            // so ec_multicnt is 1 after both: it counts ranges, not joins.
            EXPECT_EQ(ether_addmulti(g.sa(), ec), ENETRESET);
            EXPECT_EQ(ether_addmulti(g.sa(), ec), 0);
            EXPECT_EQ(ec->ec_multicnt, 1);
            EXPECT_EQ(ether_delmulti(g.sa(), ec), 0);
            // The last reference takes the range off the list, hence ENETRESET again; one more
            // delete finds nothing and gives ENXIO.
            EXPECT_EQ(ether_delmulti(g.sa(), ec), ENETRESET);
            EXPECT_EQ(ether_delmulti(g.sa(), ec), ENXIO);
            EXPECT_EQ(ec->ec_multicnt, 0);
            uint8_t lo[6], hi[6];
            // The wildcard address stands for every IPv4 group. With 23 free bits the range runs
            // from 00:00:00 to 7f:ff:ff behind the 01:00:5e prefix.
            EXPECT_EQ(ether_multiaddr(any.sa(), lo, hi), 0);
            EXPECT_EQ(mac_at(lo), (Mac{0x01, 0x00, 0x5e, 0, 0, 0}));
            EXPECT_EQ(mac_at(hi), (Mac{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff}));
            // An IPv6 socket address of 28 bytes with the address at bytes 8 to 23, here
            // ff02::1234:5678. Its last four bytes, 20 to 23, go behind the 33:33 prefix.
            std::array<uint8_t, 28> s6{28, AF_INET6};
            s6[8] = 0xff;
            s6[9] = 0x02;
            s6[20] = 0x12, s6[21] = 0x34, s6[22] = 0x56, s6[23] = 0x78;
            EXPECT_EQ(ether_multiaddr(reinterpret_cast<struct sockaddr *>(s6.data()), lo, hi), 0);
            EXPECT_EQ(mac_at(lo), (Mac{0x33, 0x33, 0x12, 0x34, 0x56, 0x78}));
            // An address that is not a group maps as a group does, to a range of its own.
            EXPECT_EQ(ether_multiaddr(uni.sa(), lo, hi), 0);
            EXPECT_EQ(mac_at(lo), (Mac{0x01, 0x00, 0x5e, 0x00, 0x02, 0x01}));
            EXPECT_EQ(mac_at(hi), mac_at(lo));
            EXPECT_EQ(ether_addmulti(uni.sa(), ec), ENETRESET);
            EXPECT_EQ(ec->ec_multicnt, 1);
            EXPECT_EQ(ether_delmulti(uni.sa(), ec), ENETRESET);
            EXPECT_EQ(ec->ec_multicnt, 0);
            // A range whose ends are not both group addresses is refused.
            struct sockaddr station{};
            station.sa_len = 16;
            station.sa_family = AF_UNSPEC;
            std::memcpy(station.sa_data, kPeerMac.data(), ETHER_ADDR_LEN);
            EXPECT_EQ(ether_addmulti(&station, ec), EINVAL);
            // The refused range must not have been entered or counted.
            EXPECT_EQ(ec->ec_multicnt, 0);
            struct sockaddr odd{};
            odd.sa_len = 16;
            odd.sa_family = AF_APPLETALK;
            EXPECT_EQ(ether_multiaddr(&odd, lo, hi), EAFNOSUPPORT);

            struct ifreq ifr{};
            // Each limit is tried on both sides: 46 to 1500 normally, and up to 9000 with the
            // jumbo capability.
            for (auto [mtu, jumbo, err] : {std::tuple{45, false, EINVAL}, {46, false, 0}, {1500, false, 0},
                                           {1501, false, EINVAL}, {9000, false, EINVAL}, {9000, true, 0},
                                           {9001, true, EINVAL}}) {
                // Assigned on each pass, so no row inherits the capability from the one before.
                ec->ec_capabilities = jumbo ? ETHERCAP_JUMBO_MTU : 0;
                ifr.ifr_mtu = mtu;
                EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), err) << mtu << (jumbo ? " jumbo" : "");
            }
            // 9000 is the last value accepted. The refused 9001 after it must have left the MTU
            // alone.
            EXPECT_EQ(ifp->if_mtu, 9000u);
            // The MTU and the returned address share the request's union, so the old value is
            // cleared first.
            std::memset(&ifr, 0, sizeof ifr);
            EXPECT_EQ(ether_ioctl(ifp, SIOCGIFADDR, &ifr), 0);
            // The 2 skips the length and family bytes of the socket address that the call fills
            // in.
            EXPECT_EQ(mac_at(ifr.ifr_ifru.ifru_space + 2), kOurMac);
            EXPECT_EQ(ether_ioctl(ifp, 0xc0206999u, &ifr), ENOTTY);
            fake_if_detach(fif);
        });
    });
}

// The reflected CRC-32 (as zlib's crc32, less its final inversion) and the big-endian form
// worked bit by bit here, on fixed vectors, multicast addresses and random input.
uint32_t ref_le(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        // The byte enters at the low end and the register shifts right, so bits are taken lowest
        // first. 0xedb88320 is 0x04c11db7 with its bits mirrored. For no input the result is the
        // start value, 0xffffffff.
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return c;
}
uint32_t ref_be(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 8; k++) {
            // Data bits are still taken lowest first, as Ethernet sends them, while the register
            // shifts left. The result is therefore the bit mirror of what ref_le() gives.
            uint32_t bit = (p[i] >> k) & 1;
            // Has to be read before the shift, which drops this bit.
            uint32_t top = c >> 31;
            c <<= 1;
            if (top ^ bit)
                c ^= 0x04c11db7u;
        }
    return c;
}

TEST(EtherCrc, AgainstReferences)
{
    // The array also holds the terminating zero, so the length of 9 is passed by hand and not
    // taken with sizeof.
    const uint8_t check[] = "123456789";
    // The standard check value of CRC-32 is 0xcbf43926 after the final inversion.
    EXPECT_EQ(ether_crc32_le(check, 9), ~0xcbf43926u);
    // A fixed seed, so that a mismatch comes back with the same bytes on the next run.
    std::mt19937 rng(7);
    // Includes no bytes at all, where only the start value comes out, and lengths that are not
    // multiples of 4 or 8.
    for (int n : {0, 1, 6, 13, 64, 1500}) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        EXPECT_EQ(ether_crc32_le(b.data(), b.size()), ref_le(b.data(), b.size())) << n;
        EXPECT_EQ(ether_crc32_be(b.data(), b.size()), ref_be(b.data(), b.size())) << n;
    }
    for (const Mac &m : {Mac{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, Mac{0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
                         Mac{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}}) {
        EXPECT_EQ(ether_crc32_le(m.data(), 6), ref_le(m.data(), 6));
        EXPECT_EQ(ether_crc32_be(m.data(), 6), ref_be(m.data(), 6));
    }
}

TEST(EtherText, PrintAndParse)
{
    const uint8_t a[6] = {0x02, 0x00, 0x5e, 0xab, 0xcd, 0xef};
    EXPECT_STREQ(ether_sprintf(a), "02:00:5e:ab:cd:ef");
    char buf[18];
    EXPECT_STREQ(ether_snprintf(buf, sizeof buf, a), "02:00:5e:ab:cd:ef");
    // 9 / 3 = 3 pairs: eight characters of text and the terminator fill the buffer exactly.
    char small[9];
    EXPECT_STREQ(ether_snprintf(small, sizeof small, a), "02:00:5e") << "length / 3 pairs";
    // Groups of one digit and upper-case digits are accepted, so "c" reads as 0x0c. Too few or too
    // many groups, another separator or a character that is no hex digit give 1.
    struct row {
        const char *text;
        int result;
        Mac mac;
    } rows[] = {
        {"02:00:5e:ab:cd:ef", 0, {0x02, 0x00, 0x5e, 0xab, 0xcd, 0xef}},
        {"2:0:5e:AB:c:ef", 0, {0x02, 0x00, 0x5e, 0xab, 0x0c, 0xef}},
        {"02:00:5e:ab:cd", 1, {}},
        {"02:00:5e:ab:cd:ef:01", 1, {}},
        {"02-00-5e-ab-cd-ef", 1, {}},
        {"0g:00:5e:ab:cd:ef", 1, {}},
    };
    for (const row &r : rows) {
        char text[32];
        std::snprintf(text, sizeof text, "%s", r.text);
        uint8_t out[6] = {};
        EXPECT_EQ(ether_nonstatic_aton(out, text), r.result) << r.text;
        // The output bytes are compared only after a successful parse; rows that fail say nothing
        // about what is left in them.
        if (r.result == 0) {
            EXPECT_EQ(mac_at(out), r.mac) << r.text;
        }
    }
}

}  // namespace
