// LCP on a fake synchronous line: magic numbers (none negotiated, looped links), the peer's
// MRU checked before it becomes the interface's MTU, our MRU after the peer's Nak, and the
// echo keepalive with its timeout on the stepped clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sppp_line.h"
#include "sys/kern/clock.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

using sppp_test::Bytes;
using sppp_test::frame;
using sppp_test::of_proto;
using sppp_test::packet;

constexpr uint32_t kLocal = 0xc0000201, kRemote = 0xc0000202;  // 192.0.2.1 -> 192.0.2.2

Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// The value of option `type` in a Configure packet (its bytes after type and length).
Bytes option(const Bytes &p, uint8_t type)
{
    for (size_t off = CP_HDRLEN; off + 2 <= p.size() && p[off + 1] >= 2; off += p[off + 1])
        if (p[off] == type && off + p[off + 1] <= p.size())
            return Bytes(p.begin() + static_cast<long>(off) + 2, p.begin() + static_cast<long>(off) + p[off + 1]);
    return {};
}

// The packets with that code among LCP's.
std::vector<Bytes> with_code(const std::vector<Bytes> &frames, uint16_t proto, uint8_t code)
{
    std::vector<Bytes> out;
    for (const Bytes &p : of_proto(frames, proto))
        if (!p.empty() && p[0] == code)
            out.push_back(p);
    return out;
}

class SpppLcp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    void TearDown() override
    {
        if (line != nullptr)
            sppp_test::detach(line);
    }
    void make(const char *name = "sync", uint32_t flags = 0)
    {
        line = sppp_test::attach(name, flags);
        ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
    }
    struct sppp *sp() { return &line->sp; }
    sppp_test::sync_line *line = nullptr;
};

// Echo requests are answered with our magic unless they carry it (a looped line); replies
// clear the keepalive count unless they carry ours. With no magic negotiated (ours 0, as after
// the peer rejected the option) a conforming peer sends 0, which is neither.
TEST_F(SpppLcp, EchoMagicNumbersAndLoopedLines)
{
    struct row {
        const char *what;
        bool reject_magic;   // the peer rejects our magic option
        bool request;        // an Echo-Request (else an Echo-Reply to our last request)
        bool carry_ours;     // it carries our magic (else 0 when none, else the peer's)
        bool answered;       // an Echo-Reply goes out
        bool looped;         // the interface is taken down
        bool count_cleared;  // for replies
    } rows[] = {
        {"request with the peer's magic", false, true, false, true, false, false},
        {"request with our magic: looped", false, true, true, false, true, false},
        {"no magic negotiated, request with 0", true, true, false, true, false, false},
        {"reply with the peer's magic", false, false, false, false, false, true},
        {"reply with our magic: looped", false, false, true, false, false, false},
        {"no magic negotiated, reply with 0", true, false, false, false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        if (r.reject_magic) {
            sppp_test::carrier(line, true);
            std::vector<Bytes> sent = line->take();
            Bytes req = with_code(sent, PPP_LCP, CP_CONF_REQ).back();
            line->feed(frame(PPP_LCP, packet(CP_CONF_REJ, req[1], {5, 6, req[6], req[7], req[8], req[9]})));
            sent = line->take();
            ASSERT_EQ(with_code(sent, PPP_LCP, CP_CONF_REQ).size(), 1u) << "a new request";
            Bytes again = with_code(sent, PPP_LCP, CP_CONF_REQ).back();
            EXPECT_TRUE(option(again, LCP_OPT_MAGIC).empty()) << "no magic asked for any more";
            line->feed(frame(PPP_LCP, packet(CP_CONF_ACK, again[1], Bytes(again.begin() + 4, again.end()))));
            line->feed(frame(PPP_LCP, packet(CP_CONF_REQ, 0x51, {})));
            line->take();
            ASSERT_EQ(sp()->lcp.magic, 0u);
        } else {
            sppp_test::open_lcp(line);
            ASSERT_NE(sp()->lcp.magic, 0u);
        }
        ASSERT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
        uint32_t magic = r.carry_ours ? sp()->lcp.magic : r.reject_magic ? 0 : 0x5eed5eed;
        if (r.request) {
            line->feed(frame(PPP_LCP, packet(CP_ECHO_REQ, 0x77, be32(magic))));
        } else {
            sp()->lcp.echoid = 0x78;
            sp()->pp_alivecnt = 2;
            line->feed(frame(PPP_LCP, packet(CP_ECHO_REPLY, 0x78, be32(magic))));
        }
        std::vector<Bytes> replies = with_code(line->take(), PPP_LCP, CP_ECHO_REPLY);
        EXPECT_EQ(replies.size(), r.answered ? 1u : 0u);
        if (r.answered && !replies.empty()) {
            EXPECT_EQ(replies[0][1], 0x77) << "the request's identifier";
            EXPECT_EQ(Bytes(replies[0].begin() + 4, replies[0].end()), be32(sp()->lcp.magic)) << "our magic";
        }
        EXPECT_EQ((line->ifp()->if_flags & IFF_UP) == 0, r.looped);
        if (!r.request) {
            EXPECT_EQ(sp()->pp_alivecnt == 0, r.count_cleared);
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A peer that asks for our own magic number is nakked with its complement; fifteen in a row are
// taken for glitches, the next for a looped line and the link restarts.
TEST_F(SpppLcp, LoopDetectionWithEqualMagicNumbers)
{
    korvan_test::LogCapture log;
    make();
    sppp_test::carrier(line, true);
    Bytes req = with_code(line->take(), PPP_LCP, CP_CONF_REQ).back();
    uint32_t ours = get_be32(option(req, LCP_OPT_MAGIC).data(), 0);
    ASSERT_EQ(ours, sp()->lcp.magic);
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE(i);
        line->feed(frame(PPP_LCP, packet(CP_CONF_REQ, static_cast<uint8_t>(i), cat({5, 6}, be32(ours)))));
        std::vector<Bytes> sent = of_proto(line->take(), PPP_LCP);
        ASSERT_EQ(sent.size(), 1u);
        // Nakked with the complement of ours; past Max-Failure the option comes back rejected
        // as it was sent.
        if (i < sp()->lcp.max_failure) {
            EXPECT_EQ(sent[0][0], CP_CONF_NAK);
            EXPECT_EQ(option(sent[0], LCP_OPT_MAGIC), be32(~ours));
        } else {
            EXPECT_EQ(sent[0][0], CP_CONF_REJ);
            EXPECT_EQ(option(sent[0], LCP_OPT_MAGIC), be32(ours));
        }
        EXPECT_NE(line->ifp()->if_flags & IFF_UP, 0);
    }
    EXPECT_FALSE(log.contains("loopback"));
    line->feed(frame(PPP_LCP, packet(CP_CONF_REQ, 15, cat({5, 6}, be32(ours)))));
    EXPECT_EQ(line->ifp()->if_flags & IFF_UP, 0) << "taken down as looped back";
    EXPECT_TRUE(log.contains("sync0: loopback") || log.contains(std::string(line->ifp()->if_xname) + ": loopback"));
    EXPECT_FALSE(with_code(line->take(), PPP_LCP, CP_CONF_REQ).empty()) << "LCP restarted";
}

// Our magic after the peer's Nak: a value of the peer's is taken; the complement of ours (a
// looped line answering itself) makes a fresh one drawn.
TEST_F(SpppLcp, MagicAfterANak)
{
    struct row {
        const char *what;
        bool complement;
    } rows[] = {{"the peer's value", false}, {"the complement of ours", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        sppp_test::carrier(line, true);
        Bytes req = with_code(line->take(), PPP_LCP, CP_CONF_REQ).back();
        uint32_t ours = get_be32(option(req, LCP_OPT_MAGIC).data(), 0);
        uint32_t offered = r.complement ? ~ours : 0x0badcafe;
        line->feed(frame(PPP_LCP, packet(CP_CONF_NAK, req[1], cat({5, 6}, be32(offered)))));
        std::vector<Bytes> again = with_code(line->take(), PPP_LCP, CP_CONF_REQ);
        ASSERT_EQ(again.size(), 1u);
        uint32_t now = get_be32(option(again[0], LCP_OPT_MAGIC).data(), 0);
        if (r.complement) {
            EXPECT_NE(now, ours);
            EXPECT_NE(now, ~ours);
            EXPECT_NE(now, 0u);
        } else {
            EXPECT_EQ(now, offered);
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

// The peer's MRU is what we may send it: below the floor it is nakked with the floor and not
// taken; taken, it caps the MTU while IPCP is up, and the MTU comes back when IPCP closes.
TEST_F(SpppLcp, PeerMruRangeCheckedBeforeItBecomesTheMtu)
{
    struct row {
        int mru;
        int nak;  // the value nakked, 0 when acknowledged
        uint64_t mtu;
    } rows[] = {
        {0, 128, 1500},  {64, 128, 1500}, {127, 128, 1500}, {128, 0, 128},
        {1492, 0, 1492}, {1500, 0, 1500}, {1501, 0, 1500},  {65535, 0, 1500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mru);
        make();
        Bytes opt = {LCP_OPT_MRU, 4, static_cast<uint8_t>(r.mru >> 8), static_cast<uint8_t>(r.mru)};
        std::vector<Bytes> sent = sppp_test::open_lcp(line, opt);
        if (r.nak != 0) {
            std::vector<Bytes> naks = with_code(sent, PPP_LCP, CP_CONF_NAK);
            ASSERT_EQ(naks.size(), 1u);
            EXPECT_EQ(option(naks[0], LCP_OPT_MRU),
                      (Bytes{static_cast<uint8_t>(r.nak >> 8), static_cast<uint8_t>(r.nak)}));
            EXPECT_NE(sp()->state[IDX_LCP], STATE_OPENED);
            EXPECT_EQ(sp()->lcp.their_mru, 1500) << "not taken";
        } else {
            ASSERT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
            EXPECT_EQ(sp()->lcp.their_mru, r.mru);
            EXPECT_EQ(line->ifp()->if_mtu, 1500u) << "before IPCP is up";
            sppp_test::open_ipcp(line, kRemote);
            ASSERT_EQ(sp()->state[IDX_IPCP], STATE_OPENED);
            EXPECT_EQ(line->ifp()->if_mtu, r.mtu) << "while IPCP is up";
            cp_ipcp.Close(sp());
            EXPECT_EQ(line->ifp()->if_mtu, 1500u) << "after IPCP closed";
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

// The MRU we ask for after the peer's Nak: out of range it falls back to the link's default.
TEST_F(SpppLcp, OurMruAfterANak)
{
    struct row {
        const char *name;
        int nakked;
        int asked;
    } rows[] = {
        {"sync", 100, 1500},   {"sync", 1499, 1500},  {"sync", 1600, 1600},  {"sync", 2048, 2048},
        {"sync", 2049, 1500},  {"sync", 4000, 1500},  {"pppoe", 100, 1492},  {"pppoe", 128, 128},
        {"pppoe", 1400, 1400}, {"pppoe", 1492, 1492}, {"pppoe", 1500, 1492},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.nakked));
        make(r.name);
        sppp_test::carrier(line, true);
        Bytes req = with_code(line->take(), PPP_LCP, CP_CONF_REQ).back();
        line->feed(frame(
            PPP_LCP, packet(CP_CONF_NAK, req[1],
                            {LCP_OPT_MRU, 4, static_cast<uint8_t>(r.nakked >> 8), static_cast<uint8_t>(r.nakked)})));
        std::vector<Bytes> again = with_code(line->take(), PPP_LCP, CP_CONF_REQ);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(option(again[0], LCP_OPT_MRU),
                  (Bytes{static_cast<uint8_t>(r.asked >> 8), static_cast<uint8_t>(r.asked)}));
        sppp_test::detach(line);
        line = nullptr;
    }
}

// The keepalive: after 15 s without input an Echo-Request every 10 s; three unanswered and
// the link restarts on the next one. Answered, the link stays.
TEST_F(SpppLcp, EchoKeepaliveAndItsTimeout)
{
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "answered" : "unanswered");
        korvan_test::LogCapture log;
        make("sync", PP_KEEPALIVE);
        sppp_test::open_lcp(line);
        sppp_test::open_ipcp(line, kRemote);
        ASSERT_EQ(sp()->pp_phase, PHASE_NETWORK);
        std::vector<uint32_t> echoes;  // tick of each request, from the last input on
        uint32_t down_at = 0;
        uint32_t limit = 150u * static_cast<uint32_t>(hz);
        for (uint32_t t = 1; t <= limit && down_at == 0; t++) {
            sppp_test::step_ticks(1);
            for (const Bytes &p : with_code(line->take(), PPP_LCP, CP_ECHO_REQ)) {
                echoes.push_back(t);
                EXPECT_EQ(Bytes(p.begin() + 4, p.end()), be32(sp()->lcp.magic)) << "our magic as data";
                if (answer)
                    line->feed(frame(PPP_LCP, packet(CP_ECHO_REPLY, p[1], be32(0x5eed5eed))));
            }
            if (line->tlf_calls > 0)
                down_at = t;
        }
        if (answer) {
            EXPECT_EQ(down_at, 0u);
            EXPECT_EQ(sp()->state[IDX_LCP], STATE_OPENED);
            EXPECT_GE(echoes.size(), 4u);
            EXPECT_FALSE(log.contains("keepalive timed out"));
        } else {
            ASSERT_EQ(echoes.size(), 3u);
            EXPECT_GE(echoes[0], 15u * static_cast<uint32_t>(hz)) << "not before 15 s without input";
            EXPECT_EQ(echoes[1] - echoes[0], 10u * static_cast<uint32_t>(hz));
            EXPECT_EQ(echoes[2] - echoes[1], 10u * static_cast<uint32_t>(hz));
            EXPECT_EQ(down_at - echoes[2], 10u * static_cast<uint32_t>(hz)) << "on the next keepalive";
            EXPECT_TRUE(log.contains("LCP keepalive timed out, going to restart the connection"));
            EXPECT_EQ(line->ifp()->if_flags & IFF_UP, 0);
            EXPECT_EQ(sp()->state[IDX_LCP], STATE_STOPPED);
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

// Max-Failure Naks in a row for options we want otherwise, then Rejects carrying the same
// options; an Ack in between starts the count again.
TEST_F(SpppLcp, NaksTurnIntoRejectsAfterMaxFailure)
{
    make();
    sppp_test::carrier(line, true);
    line->take();
    const Bytes small = {LCP_OPT_MRU, 4, 0, 64};
    auto answer = [&](uint8_t id, const Bytes &opts) {
        line->feed(frame(PPP_LCP, packet(CP_CONF_REQ, id, opts)));
        std::vector<Bytes> sent = of_proto(line->take(), PPP_LCP);
        return sent.empty() ? Bytes{} : sent.back();
    };
    for (int i = 1; i <= 12; i++) {
        SCOPED_TRACE(i);
        Bytes a = answer(static_cast<uint8_t>(i), small);
        ASSERT_FALSE(a.empty());
        if (i <= sp()->lcp.max_failure) {
            EXPECT_EQ(a[0], CP_CONF_NAK);
            EXPECT_EQ(option(a, LCP_OPT_MRU), (Bytes{0, 128}));
        } else {
            EXPECT_EQ(a[0], CP_CONF_REJ);
            EXPECT_EQ(Bytes(a.begin() + 4, a.end()), small) << "the same options";
        }
    }
    EXPECT_EQ(answer(13, {LCP_OPT_MRU, 4, 0x05, 0xdc})[0], CP_CONF_ACK);
    EXPECT_EQ(answer(14, small)[0], CP_CONF_NAK) << "counted afresh after the Ack";
}

// What is wrong in a control packet is counted or answered, never looped on: a Configure-Ack
// for no request of ours changes nothing; malformed options end the link; an unknown code is
// rejected with the packet clipped so that the frame stays within 200 bytes.
TEST_F(SpppLcp, BadControlPacketsCountedRejectedOrFatal)
{
    Bytes big(300 - CP_HDRLEN, 0x5a);
    struct row {
        const char *what;
        Bytes packet;
        bool errors;     // an input error counted
        bool fatal;      // the link ends (this-layer-finished)
        uint8_t answer;  // the LCP code sent back, 0 none
    } rows[] = {
        {"Configure-Ack for no request of ours", packet(CP_CONF_ACK, 0x99, {}), true, false, 0},
        {"option length 0", packet(CP_CONF_REQ, 1, {LCP_OPT_MRU, 0, 5, 0xdc}), false, true, 0},
        {"option length 1", packet(CP_CONF_REQ, 1, {LCP_OPT_MAGIC, 1, 1, 2, 3, 4}), false, true, 0},
        {"option past the packet", packet(CP_CONF_REQ, 1, {LCP_OPT_MAGIC, 6, 1, 2}), false, true, 0},
        {"header length below its own size", {CP_CONF_REQ, 1, 0, 2, 1, 4, 5, 0xdc}, true, false, 0},
        {"unknown code, 300 bytes", packet(0x20, 7, big), true, false, CP_CODE_REJ},
        {"packet shorter than a header", {CP_CONF_REQ, 1, 0}, false, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        sppp_test::carrier(line, true);
        line->take();
        ASSERT_EQ(sp()->state[IDX_LCP], STATE_REQ_SENT);
        uint64_t errors = line->ifp()->if_ierrors;
        line->feed(frame(PPP_LCP, r.packet));
        std::vector<Bytes> sent = line->take();
        EXPECT_EQ(line->ifp()->if_ierrors > errors, r.errors);
        EXPECT_EQ(line->tlf_calls > 0, r.fatal);
        if (!r.fatal) {
            EXPECT_EQ(sp()->state[IDX_LCP], STATE_REQ_SENT);
        }
        std::vector<Bytes> lcp = of_proto(sent, PPP_LCP);
        EXPECT_EQ(lcp.size(), r.answer != 0 ? 1u : 0u);
        if (r.answer != 0 && !lcp.empty()) {
            EXPECT_EQ(lcp[0][0], r.answer);
            EXPECT_LE(sent.back().size(), 200u) << "the whole frame";
            size_t carried = lcp[0].size() - CP_HDRLEN;
            EXPECT_EQ(Bytes(lcp[0].begin() + CP_HDRLEN, lcp[0].end()),
                      Bytes(r.packet.begin(), r.packet.begin() + static_cast<long>(carried)))
                << "the rejected packet from its start";
            EXPECT_EQ(get_be16(lcp[0].data(), 2), lcp[0].size()) << "its length says so";
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

// The idle timeout set by its command: without data for that long the link is closed on the
// next keepalive run; data in between (received IPv4 here) keeps it.
TEST_F(SpppLcp, IdleTimeoutClosesALinkWithoutData)
{
    for (bool data : {false, true}) {
        SCOPED_TRACE(data ? "data every 20 s" : "no data");
        korvan_test::LogCapture log;
        make();
        line->ifp()->if_flags |= IFF_DEBUG;
        uint8_t req[IFNAMSIZ + 4] = {};
        uint32_t seconds = 60;
        std::memcpy(req + IFNAMSIZ, &seconds, 4);
        ASSERT_EQ(sppp_ioctl(line->ifp(), SPPPSETIDLETO, req), 0);
        sppp_test::open_lcp(line);
        sppp_test::open_ipcp(line, kRemote);
        ASSERT_EQ(sp()->pp_phase, PHASE_NETWORK);
        uint32_t closed_at = 0;
        for (uint32_t s = 1; s <= 100 && closed_at == 0; s++) {
            sppp_test::step_ticks(static_cast<uint32_t>(hz));
            if (data && s % 20 == 0) {
                Bytes ip(20, 0);
                ip[0] = 0x45;
                put_be16(ip.data(), 2, 20);
                ip[8] = 64;
                put_be32(ip.data(), 12, kRemote);
                put_be32(ip.data(), 16, kLocal);
                line->feed(frame(PPP_IP, ip));
            }
            if (sp()->state[IDX_LCP] != STATE_OPENED)
                closed_at = s;
        }
        if (data) {
            EXPECT_EQ(closed_at, 0u);
        } else {
            EXPECT_GE(closed_at, 60u);
            EXPECT_LE(closed_at, 71u) << "on the first keepalive run after 60 s";
            EXPECT_TRUE(log.contains("no activity for"));
        }
        sppp_test::detach(line);
        line = nullptr;
    }
}

}  // namespace
