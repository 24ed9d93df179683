// IGMP of the manager against the Linux side of a TAP: the test process, a client of the
// manager, joins and leaves groups; tshark in the namespace decodes every IGMP frame on the
// link (version, type, checksum status, TTL, and the capture's own time stamps for the delays);
// scapy in the namespace plays the querier and another member of the groups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exported_read.h"
#include "peer_env.h"
#include "plat/clib.h"

using peertest::Peer;
using peertest::Program;

namespace {

constexpr const char *kUs = peertest::kOurAddr;
constexpr const char *kQuerier = peertest::kLinuxAddr;
constexpr const char *kOtherHost = "192.0.2.77";
constexpr const char *kG1 = "233.252.0.21", *kG2 = "233.252.0.22", *kG3 = "233.252.0.23";
constexpr const char *kLocalGroup = "224.0.0.251";
constexpr int kQuery = 0x11, kV1Report = 0x12, kV2Report = 0x16, kLeave = 0x17;
// Scheduling of the manager and of the capture on a loaded machine, on top of a delay's bound.
constexpr double kSlack = 0.6;

double now_epoch()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Frame {
    double t = 0;
    std::string src, dst, group;
    int ttl = 0, version = 0, type = 0, checksum_status = -1, max_resp = 0;
};

std::string describe(const std::vector<Frame> &frames)
{
    std::string out;
    char line[200];
    for (const Frame &f : frames) {
        snprintf(line, sizeof line, "%.3f %s > %s ttl %d v%d type 0x%x group %s checksum %d\n", f.t, f.src.c_str(),
                 f.dst.c_str(), f.ttl, f.version, f.type, f.group.c_str(), f.checksum_status);
        out += line;
    }
    return out;
}

// tshark on the namespace's end of the TAP, one line of fields per IGMP frame.
class Capture {
public:
    Capture(const Peer &p)
        : prog_({"/bin/sh", "-c",
                 "exec ip netns exec " + p.ns() + " /usr/bin/tshark -i " + p.tap() +
                     " -l -n -f igmp -T fields -E separator=, -e frame.time_epoch -e ip.src -e ip.dst -e ip.ttl "
                     "-e igmp.version -e igmp.type -e igmp.maddr -e igmp.checksum.status -e igmp.max_resp 2>&1"})
    {
    }
    bool ready() { return prog_.wait_for("Capture started", 60); }
    const std::string &text() const { return prog_.output(); }

    const std::vector<Frame> &frames()
    {
        prog_.drain(0);
        parse();
        return frames_;
    }
    // Waits (bounded) for a frame that `match` accepts; the first one, or nullptr.
    const Frame *wait(const std::function<bool(const Frame &)> &match, double timeout_s)
    {
        double end = now_epoch() + timeout_s;
        for (;;) {
            for (const Frame &f : frames())
                if (match(f))
                    return &f;
            if (now_epoch() > end)
                return nullptr;
            prog_.drain(100);
        }
    }
    // Lets frames that are already on their way arrive.
    void settle(double s)
    {
        double end = now_epoch() + s;
        while (now_epoch() < end)
            prog_.drain(100);
        parse();
    }

private:
    void parse()
    {
        const std::string &text = prog_.output();
        for (size_t nl; (nl = text.find('\n', parsed_)) != std::string::npos; parsed_ = nl + 1) {
            std::string line = text.substr(parsed_, nl - parsed_);
            std::vector<std::string> f;
            for (size_t from = 0;;) {
                size_t slash = line.find(',', from);
                f.push_back(line.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
                if (slash == std::string::npos)
                    break;
                from = slash + 1;
            }
            if (f.size() != 9 || f[0].empty() || f[0][0] < '0' || f[0][0] > '9')
                continue;
            Frame fr;
            fr.t = strtod(f[0].c_str(), nullptr);
            fr.src = f[1];
            fr.dst = f[2];
            fr.ttl = atoi(f[3].c_str());
            fr.version = atoi(f[4].c_str());
            fr.type = int(strtol(f[5].c_str(), nullptr, 0));
            fr.group = f[6];
            fr.checksum_status = f[7].empty() ? -1 : atoi(f[7].c_str());
            fr.max_resp = atoi(f[8].c_str());
            frames_.push_back(fr);
        }
    }
    Program prog_;
    std::vector<Frame> frames_;
    size_t parsed_ = 0;
};

// A datagram socket of the manager holding memberships on its end of the link.
class Member {
public:
    Member() : s_(clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0)) {}
    ~Member()
    {
        if (s_ >= 0)
            clib_close(s_);
    }
    int change(int option, const char *group)
    {
        uint32_t mreq[2];
        inet_pton(AF_INET, group, &mreq[0]);
        inet_pton(AF_INET, kUs, &mreq[1]);
        return clib_setsockopt(s_, PLAT_IPPROTO_IP, option, mreq, sizeof mreq) == 0 ? 0 : errno;
    }
    int join(const char *group) { return change(PLAT_IP_ADD_MEMBERSHIP, group); }
    int leave(const char *group) { return change(PLAT_IP_DROP_MEMBERSHIP, group); }
    bool ok() const { return s_ >= 0; }
    void close()
    {
        if (s_ >= 0)
            clib_close(s_);
        s_ = -1;
    }

private:
    int s_;
};

// Sends the messages (igmp_peer.py's words) from the namespace; the time the capture saw the
// first of them, or 0.
double linux_sends(const Peer &p, Capture &cap, const std::vector<std::string> &words)
{
    std::string cmd = "ip netns exec " + p.ns() + " " + SCAPY_PY + " " + IGMP_PEER + " --mac 02:00:00:00:00:02 " + p.tap();
    for (const std::string &w : words)
        cmd += " " + w;
    double before = now_epoch() - 0.05;
    if (peertest::shell(cmd + " >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "scapy failed: " << cmd;
        return 0;
    }
    const Frame *first = cap.wait([&](const Frame &f) { return f.src != kUs && f.t >= before; }, 5);
    return first ? first->t : 0;
}

auto ours(int type, const std::string &group, double after)
{
    return [=](const Frame &f) { return f.src == kUs && f.type == type && f.group == group && f.t > after; };
}

// Each test has the peer and a capture on its link (skipped where the peer cannot run).
class IgmpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = peertest::cannot_run();
        if (!why.empty())
            GTEST_SKIP() << why;
        peer_.emplace();
        ASSERT_TRUE(peer_->ok());
        cap_.emplace(*peer_);
        ASSERT_TRUE(cap_->ready()) << describe(cap_->frames());
    }
    std::optional<Peer> peer_;
    std::optional<Capture> cap_;
};

TEST_F(IgmpPeer, ReportsLeavesAndQueriesAsLinuxSeesThem)
{
    for (const char *tool : {"/usr/bin/tshark", SCAPY_PY})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup installs it)";
    Peer &p = *peer_;
    Capture &cap = *cap_;
    Member m;
    ASSERT_TRUE(m.ok());

    // A join reports at once and once more within the 10 s of the unsolicited delay; a group
    // of 224.0.0.0/24 is never reported.
    double joined = now_epoch();
    ASSERT_EQ(m.join(kG1), 0);
    ASSERT_EQ(m.join(kG2), 0);
    ASSERT_EQ(m.join(kLocalGroup), 0);
    for (const char *g : {kG1, kG2}) {
        const Frame *first = cap.wait(ours(kV2Report, g, joined - 0.05), 2 + kSlack);
        ASSERT_NE(first, nullptr) << "no report of " << g << " at the join\n" << cap.text();
        EXPECT_LT(first->t - joined, 1 + kSlack) << g;
        double t1 = first->t;
        const Frame *again = cap.wait(ours(kV2Report, g, t1), 10 + 2 * kSlack);
        ASSERT_NE(again, nullptr) << "no repeat of " << g << "'s report\n" << describe(cap.frames());
        EXPECT_LE(again->t - t1, 10 + kSlack) << g;
    }

    // A general query with a maximum response time of 2 s is answered for every group within
    // it, each after its own random delay.
    double q = linux_sends(p, cap, {"query", kQuerier, "224.0.0.1", "20", "0.0.0.0"});
    ASSERT_GT(q, 0) << describe(cap.frames());
    for (const char *g : {kG1, kG2}) {
        const Frame *r = cap.wait(ours(kV2Report, g, q), 2 + 2 * kSlack);
        ASSERT_NE(r, nullptr) << "no answer for " << g << "\n" << describe(cap.frames());
        EXPECT_LE(r->t - q, 2 + kSlack) << g << " answered later than the query allowed\n" << describe(cap.frames());
    }
    cap.settle(0.5);

    // Another host's report of G1 right after the next query suppresses ours; G2 still answers.
    q = linux_sends(p, cap, {"query", kQuerier, "224.0.0.1", "20", "0.0.0.0", "report", kOtherHost, kG1});
    ASSERT_GT(q, 0);
    const Frame *foreign =
        cap.wait([&](const Frame &f) { return f.src == kOtherHost && f.type == kV2Report && f.t >= q; }, 2);
    ASSERT_NE(foreign, nullptr) << describe(cap.frames());
    const double tf = foreign->t;
    ASSERT_NE(cap.wait(ours(kV2Report, kG2, q), 2 + 2 * kSlack), nullptr) << describe(cap.frames());
    cap.settle(2 + kSlack - (now_epoch() - q));
    // Ours before the other host's, or while that one was still on its way to us (a delay of
    // one tick can fire right after the query), would be no fault: only a report of ours well
    // after the other host's is.
    constexpr double kInFlight = 0.05;
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kV2Report, kG1, tf + kInFlight)(f)) << "G1's report after another member's\n"
                                                               << describe(cap.frames());

    // A query for G2 alone (1 s) brings G2's report and nothing for G1.
    q = linux_sends(p, cap, {"query", kQuerier, kG2, "10", kG2});
    ASSERT_GT(q, 0);
    const Frame *r2 = cap.wait(ours(kV2Report, kG2, q), 1 + 2 * kSlack);
    ASSERT_NE(r2, nullptr) << describe(cap.frames());
    EXPECT_LE(r2->t - q, 1 + kSlack);
    cap.settle(1.5 - (now_epoch() - q));
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kV2Report, kG1, q)(f)) << "a query for G2 made G1 report\n" << describe(cap.frames());

    // Leaving: G1, whose last report was the other host's, leaves silently; G2, which reported
    // last, sends a leave to its group.
    double left = now_epoch();
    ASSERT_EQ(m.leave(kG1), 0);
    ASSERT_EQ(m.leave(kG2), 0);
    const Frame *leave = cap.wait(ours(kLeave, kG2, left - 0.05), 2 + kSlack);
    ASSERT_NE(leave, nullptr) << "no leave for G2\n" << describe(cap.frames());
    EXPECT_EQ(leave->dst, kG2);
    cap.settle(0.3);
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kLeave, kG1, left - 0.05)(f)) << "a leave for G1\n" << describe(cap.frames());

    // A version-1 query: a new join reports in version 1 at once, and its leave is silent.
    q = linux_sends(p, cap, {"query", kQuerier, "224.0.0.1", "0", "0.0.0.0"});
    ASSERT_GT(q, 0);
    double joined3 = now_epoch();
    ASSERT_EQ(m.join(kG3), 0);
    const Frame *v1 = cap.wait(ours(kV1Report, kG3, joined3 - 0.05), 2 + kSlack);
    ASSERT_NE(v1, nullptr) << "no version-1 report of G3\n" << describe(cap.frames());
    ASSERT_EQ(m.leave(kG3), 0);
    cap.settle(1);
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kLeave, kG3, joined3)(f)) << "a leave to version-1 routers\n" << describe(cap.frames());

    // Everything we sent: valid checksums, TTL 1, no 224.0.0.x group, the version the type says.
    int sent = 0;
    for (const Frame &f : cap.frames()) {
        if (f.src != kUs)
            continue;
        sent++;
        EXPECT_EQ(f.checksum_status, 1) << describe({f});  // tshark's "good"
        EXPECT_EQ(f.ttl, 1) << describe({f});
        EXPECT_NE(f.group, kLocalGroup) << describe({f});
        EXPECT_EQ(f.version, f.type == kV1Report ? 1 : 2) << describe({f});
        EXPECT_NE(f.type, kQuery) << describe({f});
    }
    EXPECT_GE(sent, 9) << describe(cap.frames());
}

// At most 20 memberships a socket: each reported as it is made, the 21st refused (and never
// reported) while another socket may still join that group; closing the socket leaves all 20.
TEST_F(IgmpPeer, TwentyMembershipsASocketEachReportedAndLeftAtClose)
{
    Capture &cap = *cap_;
    auto group = [](int i) { return "233.252.0." + std::to_string(100 + i); };
    Member m, other;
    ASSERT_TRUE(m.ok() && other.ok());
    double start = now_epoch() - 0.05;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(m.join(group(i).c_str()), 0) << group(i);
    EXPECT_EQ(m.join(group(20).c_str()), ETOOMANYREFS);
    EXPECT_EQ(m.join(group(3).c_str()), EADDRINUSE) << "a second membership of one group";
    for (int i = 0; i < 20; i++)
        EXPECT_NE(cap.wait(ours(kV2Report, group(i), start), 2 + kSlack), nullptr)
            << group(i) << "\n" << describe(cap.frames());
    cap.settle(0.5);
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kV2Report, group(20), start)(f)) << "the refused membership was reported";
    double joined = now_epoch() - 0.05;
    ASSERT_EQ(other.join(group(20).c_str()), 0) << "the limit is the socket's";
    EXPECT_NE(cap.wait(ours(kV2Report, group(20), joined), 2 + kSlack), nullptr) << describe(cap.frames());

    double closed = now_epoch() - 0.05;
    m.close();
    for (int i = 0; i < 20; i++) {
        const Frame *leave = cap.wait(ours(kLeave, group(i), closed), 2 + kSlack);
        ASSERT_NE(leave, nullptr) << "no leave for " << group(i) << "\n" << describe(cap.frames());
        EXPECT_EQ(leave->checksum_status, 1);
    }
    cap.settle(0.3);
    for (const Frame &f : cap.frames())
        EXPECT_FALSE(ours(kLeave, group(20), closed)(f)) << "the other socket's group was left";
}

// igmpstat's counters, in their order.
enum { kRcvTotal, kTooShort, kBadSum, kQueries, kBadQueries, kReports, kBadReports, kOurReports, kSent };

// Hostile messages from the wire: each counted where it fails, none passed to the raw IGMP
// socket of a client, and the manager answers the next valid query as before.
TEST_F(IgmpPeer, HostileMessagesAreCountedAndKeptFromRawSockets)
{
    Peer &p = *peer_;
    Capture &cap = *cap_;
    Member m;
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.join(kG1), 0);
    int raw = clib_socket(PLAT_AF_INET, PLAT_SOCK_RAW, 2);
    ASSERT_GE(raw, 0) << strerror(errno);
    ASSERT_NE(cap.wait(ours(kV2Report, kG1, 0), 2 + kSlack), nullptr);

    const int pid = p.manager().pid();
    uint64_t before[9] = {};
    ASSERT_TRUE(peertest::read_exported(pid, "igmpstat", &before));
    struct Case {
        const char *what;
        std::vector<std::string> words;
    } cases[] = {
        {"four bytes", {"raw", kQuerier, "224.0.0.1", "110a0000"}},
        {"a wrong checksum", {"raw", kQuerier, "224.0.0.1", "110a000000000000"}},
        {"a version-1 query to a group", {"msg", kQuerier, kG1, "11000000" "e9fc0015"}},
        {"a version-2 query to our unicast address", {"msg", kQuerier, kUs, "110a0000" "00000000"}},
        {"a report of another group than its destination", {"msg", kOtherHost, kG1, "16000000" "e9fc0016"}},
        {"a type nobody knows", {"msg", kOtherHost, kG1, "99000000" "e9fc0015"}},
    };
    std::vector<std::string> burst;
    for (const Case &c : cases)
        burst.insert(burst.end(), c.words.begin(), c.words.end());
    ASSERT_GT(linux_sends(p, cap, burst), 0);
    uint64_t after[9] = {};
    for (int tries = 0; tries < 50; tries++) {
        ASSERT_TRUE(peertest::read_exported(pid, "igmpstat", &after));
        if (after[kRcvTotal] >= before[kRcvTotal] + 6)
            break;
        usleep(100000);
    }
    struct Delta {
        const char *what;
        int index;
        uint64_t by;
    } deltas[] = {
        {"received", kRcvTotal, 6},        {"too short", kTooShort, 1},     {"bad checksum", kBadSum, 1},
        {"queries", kQueries, 2},          {"invalid queries", kBadQueries, 2}, {"reports", kReports, 1},
        {"invalid reports", kBadReports, 1}, {"reports for our groups", kOurReports, 0},
    };
    for (const Delta &d : deltas)
        EXPECT_EQ(after[d.index] - before[d.index], d.by) << d.what;

    // The raw socket got the one message that failed no check (its type is simply unknown).
    std::vector<int> types;
    for (;;) {
        uint8_t buf[256];
        ssize_t n = clib_recvfrom(raw, buf, sizeof buf, PLAT_MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0)
            break;
        if (n >= 28)
            types.push_back(buf[20]);
    }
    EXPECT_EQ(types, std::vector<int>{0x99});

    // The manager still answers (in version 1 or 2: the version-1 query, though counted invalid
    // for its destination, told of version-1 routers first).
    double q = linux_sends(p, cap, {"query", kQuerier, "224.0.0.1", "10", "0.0.0.0"});
    ASSERT_GT(q, 0);
    const Frame *r = cap.wait(
        [&](const Frame &f) { return f.src == kUs && f.group == kG1 && f.t > q && (f.type == kV1Report || f.type == kV2Report); },
        1 + 2 * kSlack);
    EXPECT_NE(r, nullptr) << describe(cap.frames());
    clib_close(raw);
}

}  // namespace
