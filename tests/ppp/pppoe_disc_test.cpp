// PPPoE discovery's timers as a client, in running stacks with the fake interface and a clock
// the test steps second by second: the PADIs of an unanswered discovery (5 s, then 5 s more
// for each retry up to the third, then every 60 s; with dial on demand discovery ends after
// the fourth retry), and the PADRs after an offer (sent twice, then the concentrator is given
// up and PADIs start again).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fake_if.h"
#include "inet_env.h"
#include "plat/byteorder.h"
#include "sys/kern/clock.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/ppp/if_pppoe.h"
#include "sys/ppp/pppoe_wire.h"

using inet_test::Bytes;
using inet_test::kOurMac;
using inet_test::kPeerMac;
using inet_test::run;
using stack_test::in_stack;

namespace {

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The value of the first tag of that type in a discovery frame, or empty.
Bytes tag_of(const Bytes &frame, uint16_t type)
{
    size_t off = 14 + PPPOE_HEADERLEN;
    size_t end = 14 + PPPOE_HEADERLEN + pppoeh_plen(frame.data() + 14);
    while (off + PPPOE_TAG_HDRLEN <= end && end <= frame.size()) {
        uint16_t t = pppoe_tag_type(frame.data() + off), len = pppoe_tag_len(frame.data() + off);
        if (t == type)
            return Bytes(frame.begin() + static_cast<long>(off + PPPOE_TAG_HDRLEN),
                         frame.begin() + static_cast<long>(off + PPPOE_TAG_HDRLEN + len));
        off += PPPOE_TAG_HDRLEN + len;
    }
    return {};
}

// A discovery frame from the concentrator (or another sender) to us.
Bytes discovery(uint8_t code, uint16_t session, const Bytes &tags, const inet_test::Mac &src = kPeerMac)
{
    Bytes p(PPPOE_HEADERLEN + tags.size());
    pppoeh_put(p.data(), code, session, static_cast<uint16_t>(tags.size()));
    std::copy(tags.begin(), tags.end(), p.begin() + PPPOE_HEADERLEN);
    return inet_test::ether(kOurMac, src, ETHERTYPE_PPPOEDISC, p);
}

// A concentrator's offer to us: its name, our Host-Uniq back, a cookie.
Bytes pado(const Bytes &hunique)
{
    Bytes tags;
    auto put = [&](uint16_t type, const Bytes &v) {
        uint8_t h[PPPOE_TAG_HDRLEN];
        pppoe_tag_put(h, type, static_cast<uint16_t>(v.size()));
        tags.insert(tags.end(), h, h + PPPOE_TAG_HDRLEN);
        tags.insert(tags.end(), v.begin(), v.end());
    };
    put(PPPOE_TAG_ACNAME, {'a', 'c'});
    put(PPPOE_TAG_HUNIQUE, hunique);
    put(PPPOE_TAG_ACCOOKIE, {'c', 'k', '0', '1'});
    return discovery(PPPOE_CODE_PADO, 0, tags);
}

struct pppoeconnectionstate session_of(struct ifnet *ifp)
{
    struct pppoeconnectionstate st = {};
    (void)ifp->if_ioctl(ifp, PPPOEGETSESSION, &st);
    return st;
}

// pppoe0 on fake0, up: LCP opens and asks for its lower layer, and the first PADI goes.
// Stack context.
struct ifnet *client_up(korvan_test::fake_if **fif, bool dial_on_demand)
{
    *fif = korvan_test::fake_if_attach("fake0", kOurMac);
    if (if_clone_create("pppoe0") != 0)
        return nullptr;
    struct ifnet *ifp = ifunit("pppoe0");
    struct pppoediscparms p = {};
    std::memcpy(p.eth_ifname, "fake0", 5);
    if (ifp == nullptr || ifp->if_ioctl(ifp, PPPOESETPARMS, &p) != 0)
        return nullptr;
    (void)(*fif)->take_sent();
    struct ifreq ifr = {};
    ifp->if_flags |= IFF_UP;
    if (ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr) != 0)
        return nullptr;
    if (dial_on_demand)
        ifp->if_flags |= IFF_LINK1;
    return ifp;
}

void client_down(korvan_test::fake_if *fif)
{
    (void)if_clone_destroy("pppoe0");
    korvan_test::fake_if_detach(fif);
}

// The discovery frames among those sent, of one code.
std::vector<Bytes> sent_of_code(korvan_test::fake_if *fif, uint8_t code)
{
    std::vector<Bytes> out;
    for (const Bytes &f : fif->take_sent())
        if (f.size() >= 14 + PPPOE_HEADERLEN && get_be16(f.data(), 12) == ETHERTYPE_PPPOEDISC &&
            pppoeh_code(f.data() + 14) == code)
            out.push_back(f);
    return out;
}

TEST(PppoeDiscovery, RetrySchedule)
{
    struct row {
        const char *what;
        bool dial_on_demand;  // link1: discovery gives up after the fourth retry
        int pado_at;          // the second an offer comes (-1: never)
        int seconds;
        const char *want;  // discovery frames sent, with the second each went
        uint32_t state_after;
    } rows[] = {
        {"nobody answers", false, -1, 160, "PADI@0 PADI@5 PADI@10 PADI@20 PADI@35 PADI@95 PADI@155 ",
         PPPOE_STATE_PADI_SENT},
        {"nobody answers, dial on demand", true, -1, 60, "PADI@0 PADI@5 PADI@10 PADI@20 ", PPPOE_STATE_INITIAL},
        {"an offer, no confirmation", false, 1, 60, "PADI@0 PADR@1 PADR@6 PADI@16 PADI@21 PADI@26 PADI@36 PADI@51 ",
         PPPOE_STATE_PADI_SENT},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        run([&] {
            stack_test::freeze_clock();
            korvan_test::fake_if *fif = nullptr;
            struct ifnet *ifp = nullptr;
            in_stack([&] { ifp = client_up(&fif, r.dial_on_demand); });
            ASSERT_NE(ifp, nullptr);
            std::string timeline;
            Bytes hunique;
            auto record = [&](int t) {
                for (const Bytes &f : fif->take_sent()) {
                    if (f.size() < 14 + PPPOE_HEADERLEN || get_be16(f.data(), 12) != ETHERTYPE_PPPOEDISC)
                        continue;  // the interface's IPv6 messages
                    uint8_t code = pppoeh_code(f.data() + 14);
                    const char *name = code == PPPOE_CODE_PADI ? "PADI" : code == PPPOE_CODE_PADR ? "PADR" : "?";
                    timeline += std::string(name) + "@" + std::to_string(t) + " ";
                    if (code == PPPOE_CODE_PADI) {
                        EXPECT_EQ(std::memcmp(f.data(), kBroadcast, 6), 0) << "a PADI is broadcast";
                        hunique = tag_of(f, PPPOE_TAG_HUNIQUE);
                    } else if (code == PPPOE_CODE_PADR) {
                        EXPECT_EQ(std::memcmp(f.data(), kPeerMac.data(), 6), 0) << "a PADR goes to the offer's sender";
                        EXPECT_EQ(tag_of(f, PPPOE_TAG_ACCOOKIE), (Bytes{'c', 'k', '0', '1'})) << "with its cookie";
                    }
                }
            };
            for (int t = 0; t <= r.seconds; t++) {
                if (t > 0)
                    stack_test::step_clock_ticks(static_cast<uint64_t>(hz));
                record(t);
                if (t == r.pado_at) {
                    ASSERT_EQ(hunique.size(), static_cast<size_t>(PPPOE_IDENT_LEN));
                    in_stack([&] {
                        fif->inject(pado(hunique));
                        stack_test::drain_packets();
                    });
                    record(t);
                }
            }
            EXPECT_EQ(timeline, r.want);
            uint32_t state = 99;
            in_stack([&] { state = session_of(ifp).state; });
            EXPECT_EQ(state, r.state_after);
            in_stack([&] { client_down(fif); });
        });
    }
}

// A session's hang-up: a PADT from the concentrator with the session's id ends it, however
// short its frame (links that do not pad deliver a tagless PADT in 20 bytes); one from another
// address or for another session changes nothing.
TEST(PppoeDiscovery, PadtEndsOnlyItsSession)
{
    struct row {
        const char *what;
        inet_test::Mac src;
        uint16_t session;
        size_t padding;
        uint32_t state_after;
    } rows[] = {
        {"tagless, unpadded", kPeerMac, 0x1234, 0, PPPOE_STATE_INITIAL},
        {"padded to the Ethernet minimum", kPeerMac, 0x1234, 40, PPPOE_STATE_INITIAL},
        {"from another address", inet_test::kOtherMac, 0x1234, 0, PPPOE_STATE_SESSION},
        {"for another session", kPeerMac, 0x4321, 0, PPPOE_STATE_SESSION},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        run([&] {
            korvan_test::fake_if *fif = nullptr;
            struct ifnet *ifp = nullptr;
            uint32_t state = 99;
            in_stack([&] {
                ifp = client_up(&fif, false);
                ASSERT_NE(ifp, nullptr);
                std::vector<Bytes> padi = sent_of_code(fif, PPPOE_CODE_PADI);
                ASSERT_EQ(padi.size(), 1u);
                Bytes hunique = tag_of(padi[0], PPPOE_TAG_HUNIQUE);
                fif->inject(pado(hunique));
                stack_test::drain_packets();
                ASSERT_EQ(sent_of_code(fif, PPPOE_CODE_PADR).size(), 1u);
                Bytes tags(PPPOE_TAG_HDRLEN);
                pppoe_tag_put(tags.data(), PPPOE_TAG_HUNIQUE, static_cast<uint16_t>(hunique.size()));
                tags.insert(tags.end(), hunique.begin(), hunique.end());
                fif->inject(discovery(PPPOE_CODE_PADS, 0x1234, tags));
                stack_test::drain_packets();
                ASSERT_EQ(session_of(ifp).state, PPPOE_STATE_SESSION);
                Bytes padt = discovery(PPPOE_CODE_PADT, r.session, {}, r.src);
                padt.resize(padt.size() + r.padding, 0);
                fif->inject(padt);
                stack_test::drain_packets();
                state = session_of(ifp).state;
                client_down(fif);
            });
            EXPECT_EQ(state, r.state_after);
        });
    }
}

}  // namespace
