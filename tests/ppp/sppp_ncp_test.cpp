// IPCP and IPv6CP on a fake synchronous line: the addresses a peer offers for itself and
// suggests for us are checked before they are installed, the interface's addresses while IPCP
// is up and after it closes, and the interface identifiers of IPv6CP (a zero or an equal one
// renegotiated).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sppp_line.h"
#include "sys/kern/clock.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

using sppp_test::Bytes;
using sppp_test::frame;
using sppp_test::of_proto;
using sppp_test::packet;

constexpr uint32_t kLocal = 0xc0000201, kRemote = 0xc0000202;  // 192.0.2.1 -> 192.0.2.2
constexpr uint32_t kElsewhere = 0xc6336401;                    // 198.51.100.1 on another line
constexpr uint32_t kDynamic = 1;                               // 0.0.0.1: the peer's is to be learnt

Bytes address_option(uint32_t a)
{
    return {IPCP_OPT_ADDRESS,
            6,
            static_cast<uint8_t>(a >> 24),
            static_cast<uint8_t>(a >> 16),
            static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a)};
}

std::vector<Bytes> with_code(const std::vector<Bytes> &frames, uint16_t proto, uint8_t code)
{
    std::vector<Bytes> out;
    for (const Bytes &p : of_proto(frames, proto))
        if (!p.empty() && p[0] == code)
            out.push_back(p);
    return out;
}

class SpppNcp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    void TearDown() override
    {
        for (sppp_test::sync_line *l : {line, other})
            if (l != nullptr)
                sppp_test::detach(l);
        line = other = nullptr;
    }
    // A line with that address pair, LCP open and IPCP waiting for the peer; and a second line
    // whose local address the peer must not take.
    void make(uint32_t local, uint32_t remote)
    {
        other = sppp_test::attach("sync", 0);
        ASSERT_EQ(sppp_test::set_address(other, kElsewhere, kElsewhere + 1), 0);
        line = sppp_test::attach("sync", 0);
        ASSERT_EQ(sppp_test::set_address(line, local, remote), 0);
        sppp_test::open_lcp(line);
        ASSERT_EQ(line->sp.state[IDX_LCP], STATE_OPENED);
        ASSERT_EQ(line->sp.state[IDX_IPCP], STATE_REQ_SENT);
        line->take();
    }
    sppp_test::sync_line *line = nullptr, *other = nullptr;
};

// The peer's own address: taken when it is the one configured, or any usable one when the
// peer's is to be learnt; loopback, multicast, the limited broadcast, 0/8 and addresses of ours
// are nakked (with the configured address, or with none to suggest).
TEST_F(SpppNcp, AddressesThePeerOffersForItself)
{
    struct row {
        const char *what;
        uint32_t remote;  // configured destination
        bool offer;       // an IP-Address option at all
        uint32_t offered;
        bool acked;
        uint32_t nak_value;  // what our Nak suggests
    } rows[] = {
        {"the configured one", kRemote, true, kRemote, true, 0},
        {"another one than configured", kRemote, true, 0x0a090909, false, kRemote},
        {"zero, asking for one", kRemote, true, 0, false, kRemote},
        {"no address option", kRemote, false, 0, false, kRemote},
        {"learnt: a usable one", kDynamic, true, 0x0a090909, true, 0},
        {"learnt: zero", kDynamic, true, 0, false, 0},
        {"learnt: 0/8", kDynamic, true, 0x00010203, false, 0},
        {"learnt: loopback", kDynamic, true, 0x7f000001, false, 0},
        {"learnt: multicast", kDynamic, true, 0xe0000005, false, 0},
        {"learnt: reserved", kDynamic, true, 0xf0000001, false, 0},
        {"learnt: limited broadcast", kDynamic, true, 0xffffffff, false, 0},
        {"learnt: ours on another interface", kDynamic, true, kElsewhere, false, 0},
        {"learnt: ours on this interface", kDynamic, true, kLocal, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(kLocal, r.remote);
        line->feed(frame(PPP_IPCP, packet(CP_CONF_REQ, 0x61, r.offer ? address_option(r.offered) : Bytes{})));
        std::vector<Bytes> sent = line->take();
        if (r.acked) {
            EXPECT_EQ(with_code(sent, PPP_IPCP, CP_CONF_ACK).size(), 1u);
            // Our request acknowledged: IPCP up with the peer's address as the destination.
            sppp_test::ack_request(line, PPP_IPCP);
            ASSERT_EQ(line->sp.state[IDX_IPCP], STATE_OPENED);
            uint32_t l = 0, d = 0;
            sppp_test::addresses(line, &l, &d);
            EXPECT_EQ(l, kLocal);
            EXPECT_EQ(d, r.offered);
            cp_ipcp.Close(&line->sp);
            sppp_test::addresses(line, &l, &d);
            EXPECT_EQ(d, r.remote) << "the configured destination back after IPCP closed";
        } else {
            std::vector<Bytes> naks = with_code(sent, PPP_IPCP, CP_CONF_NAK);
            ASSERT_EQ(naks.size(), 1u);
            EXPECT_EQ(Bytes(naks[0].begin() + 4, naks[0].end()), address_option(r.nak_value));
            EXPECT_TRUE(with_code(sent, PPP_IPCP, CP_CONF_ACK).empty());
            EXPECT_NE(line->sp.state[IDX_IPCP], STATE_OPENED);
            uint32_t l = 0, d = 0;
            sppp_test::addresses(line, &l, &d);
            EXPECT_EQ(d, r.remote) << "nothing installed";
        }
        TearDown();
    }
}

// The address the peer suggests for us when ours is to be learnt (0.0.0.0): a usable one is
// agreed, asked for in our next request and installed while IPCP is up; the others are not
// taken, and our next request still asks for none.
TEST_F(SpppNcp, AddressesThePeerSuggestsForUs)
{
    struct row {
        const char *what;
        uint32_t suggested;
        bool agreed;
    } rows[] = {
        {"a usable one", 0x0a000007, true}, {"loopback", 0x7f000001, false},
        {"multicast", 0xe0000001, false},   {"limited broadcast", 0xffffffff, false},
        {"0/8", 0x00000007, false},         {"ours on another interface", kElsewhere, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(0, kRemote);
        Bytes req = with_code(line->history, PPP_IPCP, CP_CONF_REQ).back();
        ASSERT_EQ(Bytes(req.begin() + 4, req.end()), address_option(0)) << "asking for an address";
        line->feed(frame(PPP_IPCP, packet(CP_CONF_NAK, req[1], address_option(r.suggested))));
        std::vector<Bytes> again = with_code(line->take(), PPP_IPCP, CP_CONF_REQ);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(Bytes(again[0].begin() + 4, again[0].end()), address_option(r.agreed ? r.suggested : 0));
        if (r.agreed) {
            sppp_test::open_ipcp(line, kRemote);
            ASSERT_EQ(line->sp.state[IDX_IPCP], STATE_OPENED);
            uint32_t l = 0, d = 0;
            sppp_test::addresses(line, &l, &d);
            EXPECT_EQ(l, r.suggested);
            cp_ipcp.Close(&line->sp);
            sppp_test::addresses(line, &l, &d);
            EXPECT_EQ(l, 0u) << "to be learnt again after IPCP closed";
        }
        TearDown();
    }
}

}  // namespace

namespace {

// IPv6CP: the peer's interface identifier is taken unless it is zero or equal to ours. An
// equal one is nakked with a suggestion made from ours (the universal/local bit cleared, the
// last bytes changed), a zero one likewise; zero on both sides leaves nothing to suggest from
// and is rejected.
TEST_F(SpppNcp, Ipv6cpInterfaceIdentifiers)
{
    enum Verdict {
        ACK,
        NAK
    };
    struct row {
        const char *what;
        bool equal_to_ours;
        bool zero;
        Verdict verdict;
    } rows[] = {
        {"a different one", false, false, ACK},
        {"equal to ours", true, false, NAK},
        {"zero", false, true, NAK},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        line = sppp_test::attach("sync", 0);
        ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
        Bytes ours;
        ASSERT_EQ(sppp_test::add_link_local(line, &ours), 0);
        ASSERT_EQ(ours.size(), 8u);
        sppp_test::open_lcp(line);
        ASSERT_EQ(line->sp.state[IDX_IPV6CP], STATE_REQ_SENT);
        Bytes req = with_code(line->history, PPP_IPV6CP, CP_CONF_REQ).back();
        Bytes want_req = {IPV6CP_OPT_IFID, 10};
        want_req.insert(want_req.end(), ours.begin(), ours.end());
        EXPECT_EQ(Bytes(req.begin() + 4, req.end()), want_req) << "our identifier asked for";
        Bytes theirs = r.zero            ? Bytes(8, 0)
                       : r.equal_to_ours ? ours
                                         : Bytes{2, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
        Bytes opt = {IPV6CP_OPT_IFID, 10};
        opt.insert(opt.end(), theirs.begin(), theirs.end());
        line->take();
        line->feed(frame(PPP_IPV6CP, packet(CP_CONF_REQ, 0x71, opt)));
        std::vector<Bytes> sent = of_proto(line->take(), PPP_IPV6CP);
        ASSERT_EQ(sent.size(), 1u);
        if (r.verdict == ACK) {
            EXPECT_EQ(sent[0][0], CP_CONF_ACK);
            EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].end()), opt);
            sppp_test::ack_request(line, PPP_IPV6CP);
            EXPECT_EQ(line->sp.state[IDX_IPV6CP], STATE_OPENED);
        } else {
            EXPECT_EQ(sent[0][0], CP_CONF_NAK);
            ASSERT_EQ(sent[0].size(), 14u);
            Bytes suggested(sent[0].begin() + 6, sent[0].end());
            EXPECT_NE(suggested, ours) << "not the colliding one";
            EXPECT_NE(suggested, Bytes(8, 0));
            EXPECT_EQ(suggested[0], ours[0] & ~0x02) << "local";
            EXPECT_EQ(Bytes(suggested.begin() + 1, suggested.begin() + 6), Bytes(ours.begin() + 1, ours.begin() + 6));
            EXPECT_NE(line->sp.state[IDX_IPV6CP], STATE_OPENED);
            // The peer takes the suggestion: acked, IPv6CP opens.
            Bytes again = {IPV6CP_OPT_IFID, 10};
            again.insert(again.end(), suggested.begin(), suggested.end());
            line->feed(frame(PPP_IPV6CP, packet(CP_CONF_REQ, 0x72, again)));
            EXPECT_EQ(with_code(line->take(), PPP_IPV6CP, CP_CONF_ACK).size(), 1u);
            sppp_test::ack_request(line, PPP_IPV6CP);
            EXPECT_EQ(line->sp.state[IDX_IPV6CP], STATE_OPENED);
        }
        TearDown();
    }
}

// A network protocol that ends leaves the others alone; LCP closes when the last one ends.
TEST_F(SpppNcp, ANetworkProtocolEndsAloneAndLcpWithTheLast)
{
    enum Ending {
        PROTOCOL_REJECT,
        UNANSWERED
    };
    struct row {
        const char *what;
        bool ipv6;      // IPv6CP runs too
        bool ipcp_up;   // IPCP negotiated first
        Ending ending;  // of IPv6CP when it runs, else of IPCP
        int ipv6cp_after;
        int ipcp_after;
        bool lcp_closes;
    } rows[] = {
        {"Protocol-Reject of IPv6CP in req-sent", true, false, PROTOCOL_REJECT, STATE_CLOSING, STATE_REQ_SENT, false},
        {"IPv6CP unanswered, IPCP up", true, true, UNANSWERED, STATE_STOPPED, STATE_OPENED, false},
        {"IPCP alone, unanswered", false, false, UNANSWERED, STATE_INITIAL, STATE_STOPPED, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        line = sppp_test::attach("sync", 0);
        ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
        Bytes ifid;
        if (r.ipv6) {
            ASSERT_EQ(sppp_test::add_link_local(line, &ifid), 0);
        }
        sppp_test::open_lcp(line);
        ASSERT_EQ(line->sp.state[IDX_IPCP], STATE_REQ_SENT);
        ASSERT_EQ(line->sp.state[IDX_IPV6CP], r.ipv6 ? STATE_REQ_SENT : STATE_INITIAL);
        if (r.ipcp_up) {
            sppp_test::open_ipcp(line, kRemote);
            ASSERT_EQ(line->sp.state[IDX_IPCP], STATE_OPENED);
        }
        line->take();
        if (r.ending == PROTOCOL_REJECT) {
            line->feed(frame(PPP_LCP, packet(CP_PROTO_REJ, 0x55, {0x80, 0x57, 1, 1, 0, 4})));
        } else {
            sppp_test::step_ticks(12u * static_cast<uint32_t>(hz));
        }
        EXPECT_EQ(line->sp.state[IDX_IPV6CP], r.ipv6cp_after);
        EXPECT_EQ(line->sp.state[IDX_IPCP], r.ipcp_after);
        bool lcp_terminates = !with_code(line->take(), PPP_LCP, CP_TERM_REQ).empty();
        EXPECT_EQ(lcp_terminates, r.lcp_closes);
        EXPECT_EQ(line->sp.state[IDX_LCP] != STATE_OPENED, r.lcp_closes);
        TearDown();
    }
}

}  // namespace
