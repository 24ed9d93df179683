// ICMPv6 errors the stack sends, in a running stack with the fake interface: the offending
// packet quoted up to 1280 bytes in all, the limit of 100 a second on a clock the test steps,
// and the errors never sent: about an error or a redirect, about a packet from the unspecified
// address, about a packet to a group (but for the unknown-option problem).
#include <gtest/gtest.h>

#include <cstring>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/netinet6/icmp6_var.h"

using namespace ip6_test;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
namespace pk = korvan_test::pkt;

namespace {

// A packet with a hop-by-hop option the stack must report (action bits 10), the payload behind.
Bytes reported(const Ip6 &src, const Ip6 &dst, const Bytes &payload, int plen = -1)
{
    Hdr h;
    h.src = src;
    h.dst = dst;
    h.nxt = 0;
    h.plen = plen;
    return ip6(h, cat({opts_header(58, opt(0x9e, {0, 0})), payload}));
}

Bytes frame_to(const Ip6 &dst, const Bytes &pkt)
{
    return frame(dst[0] == 0xff ? group_mac(dst) : kOurMac, kPeerMac, pkt);
}

TEST(Icmp6Errors, QuotedUpTo1280Bytes)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        Bytes big = reported(kPeerAddr, kOurAddr, echo_request(kPeerAddr, kOurAddr, 1, 1, Bytes(1400, 0x33)));
        inject(f, to_us(big));
        std::vector<Bytes> errors = icmp6_of_type(wait_sent_others(f, 1), 4);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].size(), 1280u) << "40 + 8 + 1232 quoted bytes";
        EXPECT_EQ(get_be16(errors[0].data(), 4), 1240);
        EXPECT_EQ(Bytes(errors[0].begin() + 48, errors[0].end()), Bytes(big.begin(), big.begin() + 1232));
        EXPECT_TRUE(
            pk::check(frame(kPeerMac, kOurMac, errors[0]),
                      pk::ether() / pk::ipv6().src(kOurAddr).dst(kPeerAddr) / pk::icmp6().type(4).code(2).rest(42)));
        // A small one is quoted whole.
        Bytes small = reported(kPeerAddr, kOurAddr, echo_request(kPeerAddr, kOurAddr, 1, 2, {1, 2, 3}));
        inject(f, to_us(small));
        errors = icmp6_of_type(wait_sent_others(f, 1), 4);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].size(), 48 + small.size());
    });
}

TEST(Icmp6Errors, AHundredASecond)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        uint64_t toofreq = icmp6stat_of(ICMP6_STAT_TOOFREQ);
        for (int i = 0; i < 150; i++)
            inject(f, to_us(reported(kPeerAddr, kOurAddr,
                                     echo_request(kPeerAddr, kOurAddr, 1, static_cast<uint16_t>(i), {}))));
        EXPECT_EQ(icmp6_of_type(settle_sent(f, 300), 4).size(), 100u);
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_TOOFREQ) - toofreq, 50u);
        advance_ms(1100);
        inject(f, to_us(reported(kPeerAddr, kOurAddr, echo_request(kPeerAddr, kOurAddr, 1, 999, {}))));
        EXPECT_EQ(icmp6_of_type(wait_sent_others(f, 1), 4).size(), 1u) << "the next second";
    });
}

TEST(Icmp6Errors, NeverAboutErrorsTheUnspecifiedSourceOrAGroup)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        const Ip6 all = a6("ff02::1");
        struct Row {
            const char *what;
            Bytes frame;
            bool answered;
        };
        Bytes quoted = ip6({kOurAddr, kPeerAddr, 17}, Bytes(8, 0));
        const std::vector<Row> rows = {
            {"about an echo request", to_us(reported(kPeerAddr, kOurAddr, echo_request(kPeerAddr, kOurAddr, 1, 1, {}))),
             true},
            {"about an error", to_us(reported(kPeerAddr, kOurAddr, icmp6(kPeerAddr, kOurAddr, 1, 4, 0, quoted))),
             false},
            {"about a redirect",
             to_us(reported(kPeerAddr, kOurAddr, icmp6(kPeerAddr, kOurAddr, 137, 0, 0, Bytes(32, 0)))), false},
            {"about a packet from ::", to_us(reported(a6("::"), kOurAddr, echo_request(a6("::"), kOurAddr, 1, 1, {}))),
             false},
            {"the unknown option to a group",
             frame_to(all, reported(kPeerAddr, all, echo_request(kPeerAddr, all, 1, 1, {}))), true},
            {"another problem to a group",
             frame_to(all, ip6({kPeerAddr, all, 0, 64, 0},
                               cat({opts_header(58, {}), echo_request(kPeerAddr, all, 1, 1, {})}))),
             false},
        };
        for (const Row &r : rows) {
            f->take_sent();
            inject(f, r.frame);
            std::vector<Bytes> errors = icmp6_of_type(r.answered ? wait_sent_others(f, 1) : settle_sent(f, 300), 4);
            EXPECT_EQ(errors.size(), r.answered ? 1u : 0u) << r.what;
        }
    });
}

}  // namespace
