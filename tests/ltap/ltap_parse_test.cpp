// The TAP driver's options and its hardware address filter, as tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ltap/ltap_filter.h"
#include "drivers/ltap/ltap_options.h"

namespace {

// Turns address text into its six bytes through the driver's own parser. A failed parse is
// recorded as a test failure naming the text, yet the vector is still returned, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> mac(const char *text)
{
    std::vector<uint8_t> m(6);
    EXPECT_EQ(ltap_parse_mac(text, m.data()), 0) << text;
    return m;
}

TEST(LtapOptions, GoodAndBad)
{
    // A row with err 0 is checked against the configuration columns. A row with an error is
    // checked only for the code and for why, which need only be a part of the message.
    struct row {
        const char *options;
        int unit;
        int err;
        // The default is "ltap" and the unit number. Fifteen characters are accepted and sixteen
        // refused.
        const char *ifname;
        // Without a mac option the address is 02:00:00:00:00:00 plus unit + 1, carried across
        // bytes: unit 3 ends in 00:04, and unit 255 gives 256, so it ends in 01:00.
        const char *mac;
        // The budget is 32 unless given. The rows accept 1024 and refuse 0 and 1025, and 0x10 is
        // read as hexadecimal 16.
        int promisc, allmulti, budget;
        const char *why;
    } rows[] = {
        {nullptr, 0, 0, "ltap0", "02:00:00:00:00:01", 0, 0, 32, ""},
        {"", 3, 0, "ltap3", "02:00:00:00:00:04", 0, 0, 32, ""},
        {nullptr, 255, 0, "ltap255", "02:00:00:00:01:00", 0, 0, 32, ""},
        {"ifname=ktap0,mac=02:AA:bb:cc:dd:0e", 0, 0, "ktap0", "02:aa:bb:cc:dd:0e", 0, 0, 32, ""},
        {"promisc,allmulti,budget=0x10", 1, 0, "ltap1", "02:00:00:00:00:02", 1, 1, 16, ""},
        {"budget=1024,,", 0, 0, "ltap0", "02:00:00:00:00:01", 0, 0, 1024, ""},
        {"ifname=abcdefghijklmno", 0, 0, "abcdefghijklmno", "02:00:00:00:00:01", 0, 0, 32, ""},
        {"ifname=abcdefghijklmnop", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name \"abcdefghijklmnop\""},
        {"ifname=", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name \"\""},
        {"ifname", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name \"\""},
        {"ifname=a/b", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name"},
        {"ifname=..", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name"},
        {"ifname=a b", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad interface name"},
        {"mac=zz", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad mac address \"zz\""},
        {"mac=02:00:00:00:00", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad mac address"},
        {"mac=02:00:00:00:00:01:02", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad mac address"},
        {"mac=2:0:0:0:0:1", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad mac address"},
        {"mac=01:00:5e:00:00:01", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "is not a station address"},
        {"mac=00:00:00:00:00:00", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "is not a station address"},
        {"budget=0", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad budget \"0\""},
        {"budget=1025", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad budget"},
        {"budget=12x", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad budget"},
        {"budget", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "bad budget"},
        {"promisc=1", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "option promisc takes no value"},
        {"speed=100", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "unknown option \"speed=100\""},
        {"mac=02:00:00:00:00:05,bogus", 0, EINVAL, nullptr, nullptr, 0, 0, 0, "unknown option \"bogus\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options != nullptr ? r.options : "(null)");
        // Left uninitialised, so a successful parse has to set each field compared below, defaults
        // included.
        struct ltap_config cfg;
        char why[128] = "";
        EXPECT_EQ(ltap_parse_options(r.options, r.unit, &cfg, why, sizeof why), r.err);
        if (r.err != 0) {
            EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
            continue;
        }
        EXPECT_STREQ(cfg.ifname, r.ifname);
        // Comparing bytes rather than text lets the row written with AA match its expected aa.
        EXPECT_EQ(std::vector<uint8_t>(cfg.mac, cfg.mac + 6), mac(r.mac));
        EXPECT_EQ(cfg.promisc, r.promisc);
        EXPECT_EQ(cfg.allmulti, r.allmulti);
        EXPECT_EQ(cfg.budget, r.budget);
    }
    // The message buffer is far shorter than this 600-character option, so the option cannot be
    // quoted whole. Only the error code is checked here.
    std::string huge(600, 'a');
    struct ltap_config cfg;
    char why[64];
    EXPECT_EQ(ltap_parse_options(huge.c_str(), 0, &cfg, why, sizeof why), EINVAL);
}

// The virtio header and the offload it brings are there unless asked away by name.
TEST(LtapOptions, Offload)
{
    // When both words are given the later one wins, so "nooffload,offload" leaves offload at 1. An
    // equals sign is refused even with nothing after it. In rows with an error the offload column
    // is not compared.
    struct row {
        const char *options;
        int err, offload;
        const char *why;
    } rows[] = {
        {nullptr, 0, 1, ""},
        {"ifname=ktap1", 0, 1, ""},
        {"offload", 0, 1, ""},
        {"ifname=ktap1,offload,budget=8", 0, 1, ""},
        {"nooffload", 0, 0, ""},
        {"ifname=ktap1,nooffload,budget=8", 0, 0, ""},
        {"nooffload,offload", 0, 1, ""},
        {"offload=1", EINVAL, 0, "option offload takes no value"},
        {"offload=", EINVAL, 0, "option offload takes no value"},
        {"nooffload=0", EINVAL, 0, "option nooffload takes no value"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options != nullptr ? r.options : "(null)");
        struct ltap_config cfg;
        char why[128] = "";
        EXPECT_EQ(ltap_parse_options(r.options, 0, &cfg, why, sizeof why), r.err);
        if (r.err != 0)
            EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        else
            EXPECT_EQ(cfg.offload, r.offload);
    }
}

TEST(LtapFilter, WhatAStationTakes)
{
    struct ltap_filter f;
    // Zeroing leaves the filter with no multicast ranges and both flags off.
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.mac, mac("02:00:00:00:00:01").data(), 6);
    auto lo = mac("01:00:5e:00:00:01"), hi = mac("01:00:5e:00:00:ff");
    // Both ends belong to the range: the table below takes 00:01 and 00:ff, and filters 01:00, the
    // address just past the end.
    ASSERT_EQ(ltap_filter_add_range(&f, lo.data(), hi.data()), 0);
    EXPECT_EQ(ltap_filter_add_range(&f, hi.data(), lo.data()), EINVAL) << "an empty range";
    // A multicast address has the lowest bit of its first byte set. 01 has it and 02 does not, so
    // this low end is refused.
    EXPECT_EQ(ltap_filter_add_range(&f, mac("02:00:00:00:00:01").data(), hi.data()), EINVAL) << "not multicast";

    // The length is judged before the flags: 14 bytes, a bare Ethernet header, is enough, while 13
    // is a runt, and a frame of 0 bytes is one even with both flags on. allmulti widens only
    // multicast, so another station's 02 address stays filtered under it and needs promisc.
    struct row {
        const char *dst;
        size_t len;
        int promisc, allmulti;
        ltap_verdict want;
    } rows[] = {
        {"02:00:00:00:00:01", 60, 0, 0, LTAP_TAKE},
        {"02:00:00:00:00:02", 60, 0, 0, LTAP_FILTERED},
        {"02:00:00:00:00:02", 60, 1, 0, LTAP_TAKE},
        {"ff:ff:ff:ff:ff:ff", 60, 0, 0, LTAP_TAKE},
        {"01:00:5e:00:00:01", 60, 0, 0, LTAP_TAKE},
        {"01:00:5e:00:00:ff", 60, 0, 0, LTAP_TAKE},
        {"01:00:5e:00:01:00", 60, 0, 0, LTAP_FILTERED},
        {"33:33:00:00:00:01", 60, 0, 0, LTAP_FILTERED},
        {"33:33:00:00:00:01", 60, 0, 1, LTAP_TAKE},
        {"33:33:00:00:00:01", 60, 1, 0, LTAP_TAKE},
        {"02:00:00:00:00:02", 60, 0, 1, LTAP_FILTERED},
        {"02:00:00:00:00:01", 14, 0, 0, LTAP_TAKE},
        {"02:00:00:00:00:01", 13, 0, 0, LTAP_RUNT},
        {"02:00:00:00:00:01", 0, 1, 1, LTAP_RUNT},
    };
    for (const row &r : rows) {
        // The buffer is 64 bytes whatever length the row claims, so no row's length reaches past
        // it.
        std::vector<uint8_t> frame(64, 0);
        auto d = mac(r.dst);
        std::copy(d.begin(), d.end(), frame.begin());
        // The filter is shared by all rows, so both flags are rewritten each time while the range
        // added above stays.
        f.promisc = r.promisc;
        f.allmulti = r.allmulti;
        EXPECT_EQ(ltap_filter_frame(&f, frame.data(), r.len), r.want) << r.dst << " len " << r.len;
    }
    // Counting starts at 1 because one range is already held. The two refused calls must not have
    // used a slot, and each identical range takes a slot of its own, so the table is exactly full
    // afterwards.
    for (int i = 1; i < LTAP_MCAST_RANGES; i++)
        ASSERT_EQ(ltap_filter_add_range(&f, lo.data(), hi.data()), 0);
    EXPECT_EQ(ltap_filter_add_range(&f, lo.data(), hi.data()), ENOSPC);
}

// The receive threads wait on the device themselves unless the interrupt thread is asked for.
// The two switches that keep the older threading for comparison: the interrupt thread's
// wake-up for readiness, and writes inline in the stack context instead of the transmit thread.
TEST(LtapOptions, ThreadingSwitches)
{
    // The two switches are independent: each is off by default, either can be set alone, and one
    // row sets both.
    struct row {
        const char *options;
        int err, irq_thread, tx_inline;
        const char *why;
    } rows[] = {
        {nullptr, 0, 0, 0, ""},
        {"nooffload,budget=8", 0, 0, 0, ""},
        {"irqthread", 0, 1, 0, ""},
        {"ifname=ktap1,irqthread,nooffload", 0, 1, 0, ""},
        {"irqthread=1", EINVAL, 0, 0, "option irqthread takes no value"},
        {"txinline", 0, 0, 1, ""},
        {"irqthread,txinline,budget=4", 0, 1, 1, ""},
        {"txinline=0", EINVAL, 0, 0, "option txinline takes no value"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options != nullptr ? r.options : "(null)");
        struct ltap_config cfg;
        char why[128] = "";
        EXPECT_EQ(ltap_parse_options(r.options, 0, &cfg, why, sizeof why), r.err);
        // After a refusal only the message is examined, since the configuration is not expected to
        // hold anything usable.
        if (r.err != 0) {
            EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(cfg.irq_thread, r.irq_thread);
            EXPECT_EQ(cfg.tx_inline, r.tx_inline);
        }
    }
}

} // namespace
