// The manager's TCP under floods and loss, against the Linux kernel across a TAP: a spoofed SYN
// flood from the documentation ranges (the syn cache full and evicting, the manager's memory
// flat, a real client still served), a flood of one-byte segments with gaps on one connection
// (the out-of-order queue's storage bounded, the data right afterwards), and a bulk transfer
// each way under random loss with tshark showing the SACK blocks both sides send and which
// segments the manager resent.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_env.h"
#include "plat/clib.h"

using namespace peertest;

namespace {

#define SKIP_WITHOUT_PEER()                                  \
    do {                                                     \
        std::string why = cannot_run();                      \
        if (!why.empty())                                    \
            GTEST_SKIP() << why;                             \
    } while (0)

std::vector<std::string> py(const char *script, const std::vector<std::string> &args)
{
    std::vector<std::string> w = {PYTHON3, script};
    w.insert(w.end(), args.begin(), args.end());
    return w;
}

std::vector<std::string> in_ns(const Peer &p, const std::vector<std::string> &words)
{
    std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", p.ns()};
    w.insert(w.end(), words.begin(), words.end());
    return w;
}

std::string quoted(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "'" : " '") + w + "'";
    return s;
}

int nft(const Peer &p, const std::string &rules)
{
    std::string file = "/tmp/korvan-tcpflood-nft-" + std::to_string(getpid()) + ".nft";
    FILE *f = std::fopen(file.c_str(), "w");
    if (f == nullptr)
        return -1;
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    int st = p.in_ns(std::string(NFT) + " -f " + file);
    unlink(file.c_str());
    return st;
}

// net.inet.tcp.stats.
std::vector<uint64_t> tcp_stats()
{
    int name[] = {4, 2, 6, 30};
    // As many counters as the manager keeps (at least the first 76 the indexes here name).
    size_t len = 0;
    if (clib_sysctl(name, 4, nullptr, &len, nullptr, 0) != 0)
        ADD_FAILURE() << "net.inet.tcp.stats: " << strerror(errno);
    std::vector<uint64_t> v(std::max<size_t>(len / 8, 76), 0);
    len = v.size() * 8;
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0)
        ADD_FAILURE() << "net.inet.tcp.stats: " << strerror(errno);
    return v;
}
enum { kRcvMemDrop = 33, kRcvOoPack = 39, kScAdded = 57, kScCompleted = 58, kScOverflowed = 60, kScBucketOverflow = 63 };

// The manager's resident memory in KiB.
long rss_kib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The mbufs the manager has in use, as netstat -m counts them.
long mbufs_in_use()
{
    std::string out;
    if (shell(quoted({NETSTAT, "-m"}), &out) != 0)
        return -1;
    return std::atol(out.c_str());
}

long number_after(const std::string &out, const std::string &word)
{
    size_t at = out.find(word);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + word.size());
}

std::string field_after(const std::string &out, const std::string &word)
{
    size_t at = out.find(word);
    if (at == std::string::npos)
        return "";
    at += word.size();
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// A lossy wire between the manager and Linux: the manager's TAP and one end of a veth pair on a
// bridge, Linux's address on the other end, and a bridge firewall that drops a share of the
// TCP frames it forwards, both ways. These are losses on the wire: a firewall's drops in
// Linux's own output are a failed send to its TCP, which repeats at once and leaves no hole.
class LossyLink {
public:
    LossyLink(const Peer &p, const std::string &loss_pct)
    {
        const std::vector<std::string> steps = {
            "ip addr flush dev " + p.tap(), "ip link add klbr type bridge",
            "ip link add kla type veth peer name klb", "ip link set " + p.tap() + " master klbr",
            "ip link set kla master klbr", "ip addr add 192.0.2.1/24 dev klb", "ip link set kla up",
            "ip link set klb up", "ip link set klbr up",
            // Linux's segments one by one through the firewall, not 64 KiB at a time.
            std::string(ETHTOOL) + " -K klb tso off gso off gro off",
            std::string(ETHTOOL) + " -K kla tso off gso off gro off"};
        for (const std::string &st : steps)
            if (p.in_ns(st) != 0) {
                ADD_FAILURE() << "failed: " << st;
                return;
            }
        ok_ = nft(p, "table bridge kl {\n chain f {\n type filter hook forward priority 0;\n"
                     " meta l4proto tcp numgen random mod 100 < " + loss_pct + " drop\n }\n}\n") == 0;
        EXPECT_TRUE(ok_) << "no bridge firewall";
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// 20000 SYNs from 508 spoofed addresses of the documentation ranges in 10 s, to a listener of
// the manager that echoes a line per connection, while Linux's own client connects every 0.1 s.
// The syn cache fills at 10255 entries and evicts from then on; the manager's memory stops
// growing once it is full; the client gets through.
TEST(TcpFlood, SpoofedSynFloodLeavesMemoryFlatAndAClientGetsThrough)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // Our SYN+ACKs to the spoofed sources leave by Linux, which drops them (they are not its
    // addresses and it forwards nothing).
    for (const char *net : {"198.51.100.0/24", "203.0.113.0/24"}) {
        std::string out;
        ASSERT_EQ(shell(quoted({ROUTE, "add", "-net", net, "192.0.2.1"}) + " 2>&1", &out), 0) << out;
    }
    Program server(p.via_manager(py(TCP_PROGRAMS, {"manyserve", "7300"})));
    ASSERT_TRUE(server.wait_for("ready"));
    // The client works before the flood.
    {
        Program warm(in_ns(p, py(TCP_FLOOD, {"client", "192.0.2.2", "7300", "0.3"})));
        ASSERT_TRUE(warm.wait_for("slowest", 30)) << warm.output();
        ASSERT_GT(number_after(warm.output(), "ok "), 0) << warm.output();
    }
    const int pid = p.manager().pid();
    std::vector<uint64_t> before = tcp_stats();
    long rss_before = rss_kib(pid);

    Program flood(in_ns(p, py(TCP_FLOOD, {"synflood", p.tap(), "20000", "10", "7300"})));
    ASSERT_TRUE(flood.wait_for("ready", 60)) << flood.output();
    Program client(in_ns(p, py(TCP_FLOOD, {"client", "192.0.2.2", "7300", "10"})));
    std::vector<long> rss;   // one a second
    for (int s = 0; s < 40 && !flood.wait_for("sent ", 1); s++)
        rss.push_back(rss_kib(pid));
    ASSERT_NE(flood.output().find("sent "), std::string::npos) << flood.output();
    ASSERT_TRUE(client.wait_for("slowest", 60)) << client.output();
    client.drain(300);
    std::vector<uint64_t> after = tcp_stats();
    long rss_after = rss_kib(pid);

    long tries = number_after(client.output(), "tries "), ok = number_after(client.output(), " ok ");
    auto delta = [&](int i) { return static_cast<long>(after[size_t(i)] - before[size_t(i)]); };
    std::printf("flood: %s", flood.output().c_str());
    std::printf("client during the flood: %ld of %ld connections served (%.1f %%), %s\n", ok, tries,
                tries > 0 ? 100.0 * double(ok) / double(tries) : 0.0, client.output().c_str());
    std::printf("syn cache: %ld added, %ld completed, %ld evicted by the table limit, %ld by a bucket's\n",
                delta(kScAdded), delta(kScCompleted), delta(kScOverflowed), delta(kScBucketOverflow));
    std::printf("manager RSS: %ld KiB before, %ld KiB after; each second:", rss_before, rss_after);
    for (long r : rss)
        std::printf(" %ld", r);
    std::printf("\n");
    RecordProperty("client_ok", std::to_string(ok));
    RecordProperty("client_tries", std::to_string(tries));
    RecordProperty("rss_before_kib", std::to_string(rss_before));
    RecordProperty("rss_after_kib", std::to_string(rss_after));

    // Most of the flood reached the cache, and it ran full.
    EXPECT_GT(delta(kScAdded), 15000);
    EXPECT_GT(delta(kScOverflowed), 2000) << "the table never filled";
    EXPECT_GE(delta(kScCompleted), ok) << "each served client completed an entry";
    // A real client: every connection but the odd one served.
    ASSERT_GT(tries, 20);
    EXPECT_GE(ok * 100, tries * 95) << client.output();
    // Memory: the cache's entries (a few MiB at most) and nothing that keeps growing once it is
    // full, halfway through the flood.
    ASSERT_GE(rss.size(), 6u);
    long half = rss[rss.size() / 2];
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << "the flood took more than 64 MiB";
    EXPECT_LT(rss_after - half, 4 * 1024) << "memory grew after the table was full";
    // After the flood, the listener serves as before.
    Program later(in_ns(p, py(TCP_FLOOD, {"client", "192.0.2.2", "7300", "0.5"})));
    ASSERT_TRUE(later.wait_for("slowest", 30));
    EXPECT_EQ(number_after(later.output(), "tries "), number_after(later.output(), " ok ")) << later.output();
}

// One connection, 30000 one-byte segments each after a gap: the out-of-order queue keeps a
// bounded share of storage and drops the rest (counted); the manager's mbufs in use stay about
// where they were; the bytes sent afterwards in order reach the reader exactly.
TEST(TcpFlood, OneByteSegmentsWithGapsCannotPinBuffers)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // Linux's stack resets what it thinks are stray segments of the crafted connection.
    ASSERT_EQ(nft(p, "table inet kf {\n chain co {\n type filter hook output priority 0;\n"
                     " tcp sport 43100 tcp flags & rst == rst drop\n }\n}\n"),
              0);
    Program rx(p.via_manager(py(TCP_PROGRAMS, {"sink", "7301"})));
    ASSERT_TRUE(rx.wait_for("ready"));
    long mbufs_before = mbufs_in_use();
    ASSERT_GE(mbufs_before, 0);
    std::vector<uint64_t> before = tcp_stats();
    Program tx(in_ns(p, py(TCP_FLOOD, {"oooflood", p.tap(), "7301", "30000", "43100"})));
    ASSERT_TRUE(tx.wait_for("flooded", 60)) << tx.output();
    long mbufs_flood = mbufs_in_use();
    std::vector<uint64_t> mid = tcp_stats();
    ASSERT_TRUE(tx.wait_for("sha256", 60)) << tx.output();
    ASSERT_TRUE(rx.wait_for("got ", 30)) << rx.output();
    std::printf("mbufs in use: %ld before, %ld after the flood; %llu out-of-order segments queued, %llu dropped\n",
                mbufs_before, mbufs_flood, static_cast<unsigned long long>(mid[kRcvOoPack] - before[kRcvOoPack]),
                static_cast<unsigned long long>(mid[kRcvMemDrop] - before[kRcvMemDrop]));
    EXPECT_GT(mid[kRcvMemDrop] - before[kRcvMemDrop], 10000u) << "the queue took the flood";
    EXPECT_LT(mbufs_flood - mbufs_before, 1000) << "the flood pinned buffers";
    EXPECT_EQ(field_after(rx.output(), "got "), "8000");
    EXPECT_EQ(field_after(rx.output(), "sha256 "), field_after(tx.output(), "sha256 "));
}

// 2 MiB each way across the lossy wire, captured on the manager's TAP; the judge's findings.
std::string transfers_judged(Peer &p)
{
    LossyLink link(p, "2");
    if (!link.ok())
        return "";
    std::string pcap = "/tmp/korvan-tcpsack-" + std::to_string(getpid()) + ".pcap";
    // The judge follows every ACK: a frame the capture dropped would leave it an older SACK
    // view than the manager had. So the capture's buffer holds the whole exchange even if
    // tcpdump falls behind on a loaded host (2 x 2 MiB in frames cut to 128 bytes), the
    // transfers start once it listens, and it must have dropped nothing.
    auto dump = std::make_unique<Program>(
        merged(in_ns(p, {TCPDUMP, "-U", "-n", "-B", "65536", "-s", "128", "-i", p.tap(), "-w", pcap, "tcp"})));
    if (!dump->wait_for("listening on", 60)) {
        ADD_FAILURE() << "tcpdump: " << dump->output();
        return "";
    }
    for (bool ours_send : {true, false}) {
        SCOPED_TRACE(ours_send ? "the manager sends" : "Linux sends");
        std::string port = ours_send ? "9200" : "9201";
        std::unique_ptr<Program> rx, tx;
        if (ours_send) {
            rx = std::make_unique<Program>(in_ns(p, py(TCP_PROGRAMS, {"sink", port})));
            EXPECT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(p.via_manager(py(TCP_PROGRAMS, {"source", "192.0.2.1", port, "2"})));
        } else {
            rx = std::make_unique<Program>(p.via_manager(py(TCP_PROGRAMS, {"sink", port})));
            EXPECT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(in_ns(p, py(TCP_PROGRAMS, {"source", "192.0.2.2", port, "2"})));
        }
        EXPECT_EQ(tx->wait_exit(240), 0) << tx->output();
        EXPECT_TRUE(rx->wait_for("got ", 60)) << rx->output();
        EXPECT_EQ(field_after(rx->output(), "sha256 "), field_after(tx->output(), "sha256 "));
        EXPECT_EQ(field_after(rx->output(), "got "), std::to_string(2u << 20));
    }
    // Stopped by an interrupt, tcpdump writes what its buffer still holds and says what it
    // dropped.
    usleep(300000);
    kill(dump->pid(), SIGINT);
    EXPECT_TRUE(dump->wait_for("dropped by kernel", 60)) << dump->output();
    dump->wait_exit(30);
    EXPECT_NE(dump->output().find("\n0 packets dropped by kernel"), std::string::npos) << dump->output();
    dump.reset();
    std::string out;
    EXPECT_EQ(shell(quoted({PYTHON3, TCP_SACK_JUDGE, TSHARK, pcap}), &out), 0) << out;
    std::printf("%s", out.c_str());
    if (!::testing::Test::HasFailure() && !getenv("KEEPCAP"))
        unlink(pcap.c_str());
    else
        std::fprintf(stderr, "capture kept in %s\n", pcap.c_str());
    return out;
}

// 2 MiB each way over a wire that loses 2 % of the frames in each direction: Linux's SACK
// blocks steer what the manager resends (the holes' edges, hardly ever data Linux holds
// already), and the manager's acknowledgements carry SACK blocks Linux can use (at most three,
// none empty, none overlapping, only the first below the acknowledgement as a D-SACK). What
// the timer resends after a time-out (a stall of the loaded host can cause one) forgets the
// SACK view by design and is counted apart.
TEST(TcpSackPeer, BlocksBothWaysAndTheRetransmissionsTheyDrive)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    std::string out = transfers_judged(p);
    ASSERT_FALSE(out.empty());
    auto n = [&](const std::string &k) { return number_after(out, k + " "); };
    EXPECT_GT(n("linux_sack_acks"), 0) << "Linux never SACKed the manager's data";
    EXPECT_GT(n("our_sack_acks"), 0) << "the manager never SACKed Linux's data";
    EXPECT_EQ(n("our_bad_blocks"), 0);
    EXPECT_EQ(n("our_broken_frames"), 0);
    ASSERT_GT(n("our_rexmit"), 0) << "nothing lost, nothing resent";
    EXPECT_GE(n("our_rexmit_at_hole") * 2, n("our_rexmit")) << "most retransmissions start at a hole Linux showed";
    EXPECT_LE(n("our_rexmit_sacked") * 10, n("our_rexmit")) << "data Linux had SACKed was resent";
}

// With SACK switched off in the manager neither side sends a block, and the same losses are
// still repaired, from duplicate acknowledgements and the timer alone.
TEST(TcpSackPeer, WithoutSackTheSameLossesAreRepaired)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    std::string set;
    ASSERT_EQ(shell(quoted({SYSCTL, "net.inet.tcp.sack.enable=0"}) + " 2>&1", &set), 0) << set;
    std::string out = transfers_judged(p);
    ASSERT_FALSE(out.empty());
    auto n = [&](const std::string &k) { return number_after(out, k + " "); };
    EXPECT_EQ(n("linux_sack_acks"), 0) << "SACK was negotiated";
    EXPECT_EQ(n("our_sack_acks"), 0);
    EXPECT_GT(n("our_rexmit") + n("our_rexmit_after_timeout"), 0) << "nothing lost, nothing resent";
    EXPECT_EQ(n("our_broken_frames"), 0);
}

}  // namespace
