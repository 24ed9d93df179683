// Cisco HDLC framing and its keepalive on a fake synchronous line: the sequence numbers of
// both ends, the line declared down after missed keepalives and up again when they return, a
// looped line found on the fourth keepalive that comes back, and the frames of both directions
// in a capture (link type Cisco HDLC) that tshark decodes as keepalives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "shell.h"
#include "sppp_line.h"
#include "plat/byteorder.h"
#include "sys/kern/clock.h"

namespace {

using sppp_test::Bytes;

constexpr uint32_t kLinkTypeCiscoHdlc = 104;

struct keepalive {
    uint32_t type, mine, yours;
};

// A Cisco keepalive frame: address 0x8f, control 0, type 0x8035, then type, both sequences,
// reliability and time.
Bytes keepalive_frame(uint32_t mine, uint32_t yours)
{
    Bytes f = {0x8f, 0x00, 0x80, 0x35};
    for (uint32_t v : {2u, mine, yours})
        for (int s = 24; s >= 0; s -= 8)
            f.push_back(static_cast<uint8_t>(v >> s));
    f.insert(f.end(), {0xff, 0xff, 0x00, 0x01, 0x02, 0x03});
    return f;
}

bool parse(const Bytes &f, keepalive *k)
{
    if (f.size() != 22 || f[0] != 0x8f || f[1] != 0 || f[2] != 0x80 || f[3] != 0x35)
        return false;
    k->type = get_be32(f.data(), 4);
    k->mine = get_be32(f.data(), 8);
    k->yours = get_be32(f.data(), 12);
    return true;
}

class SpppCisco : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    void SetUp() override { line = sppp_test::attach("sync", PP_CISCO | PP_KEEPALIVE); }
    void TearDown() override
    {
        if (line->pcap != nullptr)
            std::fclose(line->pcap);
        sppp_test::detach(line);
    }

    // Runs the line for `seconds`, the peer answering each keepalive of ours when `answer`
    // says so (with its own sequence, and ours as the one it saw), or sending ours back
    // unchanged when `loop` does. The keepalives we sent, in order.
    std::vector<keepalive> run(uint32_t seconds, bool answer, bool loop = false)
    {
        std::vector<keepalive> ours;
        for (uint32_t t = 0; t < seconds * static_cast<uint32_t>(hz); t++) {
            sppp_test::step_ticks(1);
            for (const Bytes &f : line->take()) {
                keepalive k;
                if (!parse(f, &k))
                    continue;
                ours.push_back(k);
                if (loop)
                    line->feed(f);
                else if (answer)
                    line->feed(keepalive_frame(++peer_seq, k.mine));
            }
        }
        return ours;
    }

    sppp_test::sync_line *line = nullptr;
    uint32_t peer_seq = 100;
};

// Each end counts its own sequence up by one a keepalive and returns the other's last one;
// ours go every 10 s whether or not the peer's arrive in between.
TEST_F(SpppCisco, KeepaliveSequenceNumbers)
{
    std::vector<keepalive> ours = run(65, true);
    ASSERT_GE(ours.size(), 6u);
    for (size_t i = 0; i < ours.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].type, 2u);
        EXPECT_EQ(ours[i].mine, ours[0].mine + i) << "one up each time";
        EXPECT_EQ(ours[i].yours, i == 0 ? 0u : 100u + i) << "the peer's last sequence";
    }
    EXPECT_NE(line->ifp()->if_flags & IFF_UP, 0);
}

// Three keepalives without an answer leave the line up; on the next it is declared down, and
// keepalives go on; the peer's answer brings it up again.
TEST_F(SpppCisco, LineDownAfterMissedKeepalivesAndUpWhenTheyReturn)
{
    run(25, true);
    ASSERT_NE(line->ifp()->if_flags & IFF_UP, 0);
    std::vector<keepalive> missed = run(31, false);
    EXPECT_EQ(missed.size(), 3u);
    EXPECT_NE(line->ifp()->if_flags & IFF_UP, 0) << "three missed";
    std::vector<keepalive> more = run(10, false);
    EXPECT_EQ(more.size(), 1u) << "keepalives go on";
    EXPECT_EQ(line->ifp()->if_flags & IFF_UP, 0) << "down on the fourth";
    run(10, true);
    EXPECT_NE(line->ifp()->if_flags & IFF_UP, 0) << "the peer's keepalive brings it up";
}

// Our own keepalive coming back (its sequence ours): a new sequence is drawn each time, and
// the fourth in a row takes the line down as looped back.
TEST_F(SpppCisco, LoopedLineOnTheFourthReturnedKeepalive)
{
    korvan_test::LogCapture log;
    run(5, true);
    for (int i = 1; i <= 4; i++) {
        SCOPED_TRACE(i);
        std::vector<keepalive> sent = run(10, false, true);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ((line->ifp()->if_flags & IFF_UP) == 0, i == 4);
        EXPECT_EQ(log.contains(std::string(line->ifp()->if_xname) + ": loopback"), i == 4);
    }
}

// The exchange as tshark reads it: Cisco HDLC frames carrying keepalives, both directions.
TEST_F(SpppCisco, CaptureDecodesAsSlarp)
{
    std::string path = "/tmp/sppp_cisco_" + std::to_string(getpid()) + ".pcap";
    line->pcap = sppp_test::pcap_open(path, kLinkTypeCiscoHdlc);
    ASSERT_NE(line->pcap, nullptr);
    std::vector<keepalive> ours = run(45, true);  // the first 10 s after the line came
    ASSERT_EQ(ours.size(), 4u);
    std::fclose(line->pcap);
    line->pcap = nullptr;
    int status = -1;
    std::string out = korvan_test::out_of("tshark -n -r " + path +
                                              " -Y slarp -T fields -e chdlc.address -e slarp.ptype"
                                              " -e slarp.mysequence -e slarp.yoursequence 2>/dev/null",
                                          &status);
    ::unlink(path.c_str());
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u) << out;
    for (size_t i = 0; i < ours.size(); i++) {
        SCOPED_TRACE(i);
        std::string want_ours = "0x8f\t2\t" + std::to_string(ours[i].mine) + "\t" + std::to_string(ours[i].yours);
        std::string want_peer = "0x8f\t2\t" + std::to_string(101 + i) + "\t" + std::to_string(ours[i].mine);
        EXPECT_EQ(lines[2 * i], want_ours);
        EXPECT_EQ(lines[2 * i + 1], want_peer);
    }
}

}  // namespace
