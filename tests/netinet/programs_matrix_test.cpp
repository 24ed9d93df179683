// The real-program matrix: curl, wget, iperf3, socat (TCP and UDP), nc, python asyncio, ssh and
// scp, nginx with wrk, redis with redis-benchmark, dig (UDP and TCP) and git (http and daemon),
// each pair run with one side a client of our manager (through korvan-run) and the other Linux
// across the TAP, then with Linux on both sides over a veth, the same commands
// (programs_matrix.py). Every row must pass through the manager; both sides' figures are printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "peer_env.h"

namespace {

using namespace peertest;

// Two namespaces joined by a veth: Linux on both sides of a row (198.51.100.1 and .2).
class Veth {
public:
    Veth()
    {
        std::string id = std::to_string(getpid());
        a_ = "kmx" + id + "a";
        b_ = "kmx" + id + "b";
        const std::string steps[] = {
            "ip netns add " + a_,
            "ip netns add " + b_,
            "ip link add kmx" + id + "va netns " + a_ + " type veth peer name kmx" + id + "vb netns " + b_,
            "ip -n " + a_ + " addr add 198.51.100.1/24 dev kmx" + id + "va",
            "ip -n " + b_ + " addr add 198.51.100.2/24 dev kmx" + id + "vb",
            "ip -n " + a_ + " link set kmx" + id + "va up",
            "ip -n " + b_ + " link set kmx" + id + "vb up",
            "ip -n " + a_ + " link set lo up",
            "ip -n " + b_ + " link set lo up",
        };
        for (const std::string &s : steps)
            if (shell(s + " 2>&1") != 0) {
                ADD_FAILURE() << "failed: " << s;
                return;
            }
        ok_ = true;
    }
    ~Veth()
    {
        shell("ip netns del " + a_ + " 2>/dev/null");
        shell("ip netns del " + b_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

private:
    std::string a_, b_;
    bool ok_ = false;
};

TEST(ProgramsMatrix, EveryRowPassesThroughTheManagerAsOnLinux)
{
    if (std::string why = cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    Peer p;
    ASSERT_TRUE(p.ok());
    Veth v;
    ASSERT_TRUE(v.ok());
    // The path space as deployed: nginx's workers, which change to another user, reach its
    // nodes too.
    ASSERT_EQ(chmod(p.root().c_str(), 0755), 0);
    // A work directory other users may enter: nginx's workers and sshd's children read there.
    char tmpl[] = "/tmp/korvan-matrix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string work = tmpl;
    ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    std::string cmd = "env KORVAN_RUN=" + std::string(KORVAN_RUN) + " KORVAN_ROOT=" + p.root() + " PEER_NS=" + p.ns() +
                      " LINUX_NS_A=" + v.a() + " LINUX_NS_B=" + v.b() + " WORK=" + work + " " + PYTHON3 + " " +
                      PROGRAMS_MATRIX;
    std::string out;
    int status = shell(cmd + " 2>&1", &out);
    printf("%s", out.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("end 1\n"), std::string::npos) << out;
    // "row NAME SIDE ok|FAIL FIGURE [why]"
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string word, name, side, verdict;
        if (w >> word >> name >> side >> verdict && word == "row")
            rows[name][side] = verdict == "ok" ? "ok" : line;
    }
    EXPECT_FALSE(rows.empty()) << out;
    for (const auto &[name, sides] : rows) {
        for (const char *side : {"manager", "linux"}) {
            auto it = sides.find(side);
            ASSERT_NE(it, sides.end()) << name << " has no " << side << " run";
            EXPECT_EQ(it->second, "ok") << name << " through the " << side;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

}  // namespace
