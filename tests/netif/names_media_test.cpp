// Names, link-level addresses and media: "en" names mapped onto Ethernet interfaces (and a
// huge number answered at once), cloner names, sockaddr_dl building and ordering, media lists
// (selection with automatic and fixed subtypes, a failing change restored, the no-media
// fallback), and the baud-rate table.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "netif_env.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/if_media.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;

namespace {

// The table fixes which interface answers when a real en0 exists: it keeps its own name although
// wm0 was attached before it, and the other two follow in attach order, wm0 as en1 and fxp0 as
// en2. Three interfaces end the numbering at en2, so en3 finds nothing.
TEST(Names, EnNamesMapOntoEthernetInterfaces)
{
    run({}, [] {
        in_stack([] {
            fake_if *wm0 = fake_if_attach("wm0", kOurMac);
            fake_if *en0 = fake_if_attach("en0", kPeerMac);
            fake_if *fxp0 = fake_if_attach("fxp0", kPeerMac);
            struct row {
                const char *name;
                struct ifnet *want;
            } rows[] = {
                {"en0", en0->ifp()}, {"en1", wm0->ifp()}, {"en2", fxp0->ifp()}, {"en3", nullptr},
                {"wm0", wm0->ifp()}, {"en", nullptr},     {"en1x", nullptr},
            };
            for (const row &r : rows)
                EXPECT_EQ(ifunit(r.name), r.want) << r.name;
            // A number far beyond the interfaces there are is answered without a walk.
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(ifunit("en999999999999999"), nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
            // The mapping switch is a global, so its value is put back after the check. With it
            // off only real names resolve: en1 is gone while en0 still finds the interface of that
            // name.
            int saved = dravel_enmap;
            dravel_enmap = 0;
            EXPECT_EQ(ifunit("en1"), nullptr) << "mapping off";
            EXPECT_EQ(ifunit("en0"), en0->ifp());
            dravel_enmap = saved;
            for (fake_if *f : {wm0, en0, fxp0})
                fake_if_detach(f);
        });
    });
}

// A cloner name is a known prefix followed by a decimal unit that fits an int: 2147483647 is
// accepted and 2147483648 is not. A missing unit, trailing letters or an unknown prefix give no
// cloner.
TEST(Names, ClonerNames)
{
    run({}, [] {
        in_stack([] {
            int unit = -1;
            struct row {
                const char *name;
                bool found;
                int unit;
            } rows[] = {
                {"lo1", true, 1},          {"lo0", true, 0},       {"lo", false, 0},    {"1lo", false, 0},
                {"", false, 0},            {"lo1x", false, 0},     {"xx1", false, 0},   {"lo2147483647", true, 2147483647},
                {"lo2147483648", false, 0}, {"lo99999999999", false, 0},
            };
            for (const row &r : rows) {
                struct if_clone *c = if_clone_lookup(r.name, &unit);
                EXPECT_EQ(c != nullptr, r.found) << r.name;
                // The unit is compared only after a successful lookup; the zeros in the failing
                // rows are fillers.
                if (c != nullptr) {
                    EXPECT_EQ(c, &loop_cloner) << r.name;
                    EXPECT_EQ(unit, r.unit) << r.name;
                }
            }
        });
    });
}

TEST(LinkAddresses, BuildAndOrder)
{
    // The union puts 64 bytes behind each address, since the name and link address are written
    // after the fixed header and may run past the declared structure.
    union {
        struct sockaddr_dl sdl;
        uint8_t b[64];
    } a{}, b{};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // The 17 bytes are an 8-byte header, the 3 name bytes and the 6 address bytes.
    EXPECT_NE(sockaddr_dl_init(&a.sdl, 19, 3, IFT_ETHER, "lo0", 3, mac, 6), nullptr) << "17 bytes fit in 19";
    EXPECT_EQ(a.sdl.sdl_len, 17);
    EXPECT_EQ(a.sdl.sdl_family, AF_LINK);
    EXPECT_EQ(std::memcmp(CLLADDR(&a.sdl), mac, 6), 0);
    EXPECT_EQ(sockaddr_dl_init(&b.sdl, 16, 3, IFT_ETHER, "lo0", 3, mac, 6), nullptr) << "17 bytes do not fit in 16";
    EXPECT_EQ(b.sdl.sdl_len, 16) << "the room is left as the length";
    // Builds an address in a zeroed 64-byte buffer, so each row owns its storage and none of these
    // short names or addresses runs out of room.
    auto make = [](uint16_t idx, const char *name, uint8_t nlen, const uint8_t *addr, uint8_t alen) {
        std::vector<uint8_t> v(64);
        sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl *>(v.data()), v.size(), idx, IFT_ETHER, name, nlen, addr,
                         alen);
        return v;
    };
    // Reduces the comparison to its sign, so that a row can be checked in both directions by
    // negating the expected value.
    auto cmp = [](const std::vector<uint8_t> &x, const std::vector<uint8_t> &y) {
        int c = sockaddr_dl_cmp(reinterpret_cast<const struct sockaddr *>(x.data()),
                                reinterpret_cast<const struct sockaddr *>(y.data()));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    const uint8_t m2[6] = {2, 0, 0, 0, 0, 2};
    // Each row isolates one step of the ordering. In "index first" the name and address of x are
    // the greater ones, yet index 1 before 2 decides; "ab" sorts before "b" although it is longer,
    // so the bytes count before the length.
    struct row {
        const char *what;
        std::vector<uint8_t> x, y;
        int want;
    } rows[] = {
        {"equal", make(1, "ab", 2, mac, 6), make(1, "ab", 2, mac, 6), 0},
        {"index first", make(1, "zz", 2, m2, 6), make(2, "aa", 2, mac, 6), -1},
        {"name bytes before name length", make(1, "ab", 2, mac, 6), make(1, "b", 1, mac, 6), -1},
        {"a shorter name that is a prefix", make(1, "a", 1, mac, 6), make(1, "ab", 2, mac, 6), -1},
        {"address bytes", make(1, "ab", 2, mac, 6), make(1, "ab", 2, m2, 6), -1},
        {"an address that is a prefix sorts by length", make(1, "ab", 2, mac, 4), make(1, "ab", 2, mac, 6), -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(cmp(r.x, r.y), r.want) << r.what;
        EXPECT_EQ(cmp(r.y, r.x), -r.want) << r.what << " (reversed)";
    }
    EXPECT_EQ(sockaddr_dl_measure(3, 6), 17);
}

int change_calls;
int change_result;
// Stands in for the driver: the comma expression counts the call first and then returns the result
// the test has set, so a refused change is counted too.
int media_change(struct ifnet *) { return change_calls++, change_result; }

TEST(Media, SelectionFallbackAndBaudRates)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifmedia ifm;
            ifmedia_init(&ifm, 0, media_change, nullptr);
            const struct ifmedia_entry list[] = {
                {{nullptr, nullptr}, IFM_ETHER | IFM_AUTO, 0, nullptr},
                {{nullptr, nullptr}, IFM_ETHER | IFM_100_TX | IFM_FDX, 0, nullptr},
            };
            ifmedia_list_add(&ifm, list, 2);
            ifmedia_set(&ifm, IFM_ETHER | IFM_AUTO);
            ASSERT_NE(ifm.ifm_cur, nullptr);
            struct ifreq r{};
            auto select = [&](int word) {
                r.ifr_media = word;
                return ifmedia_ioctl(fif->ifp(), &r, &ifm, SIOCSIFMEDIA);
            };
            // Cleared after the initial ifmedia_set, so the count covers only what the select
            // calls below cause.
            change_calls = 0;
            change_result = 0;
            EXPECT_EQ(select(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
            EXPECT_EQ(select(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
            EXPECT_EQ(change_calls, 1) << "a fixed subtype already current asks the driver nothing";
            // Both automatic requests reach the driver, the second one although automatic is
            // already current: 1 call so far plus 2 makes 3.
            EXPECT_EQ(select(IFM_ETHER | IFM_AUTO), 0);
            EXPECT_EQ(select(IFM_ETHER | IFM_AUTO), 0);
            EXPECT_EQ(change_calls, 3) << "automatic selection asks again";
            EXPECT_EQ(select(IFM_ETHER | IFM_10_T), EINVAL) << "not in the list";
            // The driver now refuses. Automatic was current before the attempt, so both the
            // current entry and the stored media word must show it again afterwards.
            change_result = EIO;
            EXPECT_EQ(select(IFM_ETHER | IFM_100_TX | IFM_FDX), EIO);
            EXPECT_EQ(ifm.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO) << "restored";
            EXPECT_EQ(ifm.ifm_media, IFM_ETHER | IFM_AUTO);
            // A command that is not a media request, and a media request without its argument, are
            // both refused with EINVAL.
            EXPECT_EQ(ifmedia_ioctl(fif->ifp(), &r, &ifm, SIOCGIFFLAGS), EINVAL);
            EXPECT_EQ(ifmedia_ioctl(fif->ifp(), nullptr, &ifm, SIOCSIFMEDIA), EINVAL);
            // A word that is not there: the no-media entry of its type is added and selected.
            ifmedia_set(&ifm, IFM_ETHER | IFM_1000_T);
            EXPECT_EQ(ifm.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
            EXPECT_NE(ifmedia_match(&ifm, IFM_ETHER | IFM_NONE, 0), nullptr);
            // Removing every instance empties the list, so even the automatic entry, which was
            // there from the start, no longer matches.
            ifmedia_delete_instance(&ifm, IFM_INSTANCE_ANY);
            EXPECT_EQ(ifmedia_match(&ifm, IFM_ETHER | IFM_AUTO, 0), nullptr);
            fake_if_detach(fif);
        });
    });
    // The rate table needs no interface and no stack, so it is checked in the test's own process,
    // after the child has ended. The full-duplex option on the 1000_T word leaves its rate at 1
    // Gbit/s, and automatic, having no fixed speed, gives 0.
    struct row {
        int word;
        uint64_t rate;
    } rows[] = {{IFM_ETHER | IFM_10_T, 10000000ull},      {IFM_ETHER | IFM_100_TX, 100000000ull},
                {IFM_ETHER | IFM_1000_T | IFM_FDX, 1000000000ull}, {IFM_ETHER | 0x31, 1000000ull},
                {IFM_ETHER | 0x35, 10000000000ull},        {IFM_ETHER | IFM_AUTO, 0}};
    for (const row &r : rows)
        EXPECT_EQ(ifmedia_baudrate(r.word), r.rate) << std::hex << r.word;
}

}  // namespace
