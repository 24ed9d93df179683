// A running manager for the socket ring tests: the counters of one ring's zyx node, settings
// made once it runs, and the "ok ..." lines the ring test programs print.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_dir.h"
#include "manager.h"
#include "shell.h"

namespace ring_test {

class RingEnv : public ::testing::Test {
protected:
    // node: the ring's counters under zyx (say "recvring"); settings: sysctl assignments made
    // before every test.
    explicit RingEnv(std::string node, std::vector<std::string> settings = {})
        : node_(std::move(node)), settings_(std::move(settings))
    {}

    void SetUp() override
    {
        mgr_ = std::make_unique<init_test::manager>(root_, std::vector<std::string>{});
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/2")) << mgr_->log_text();
        setenv("KORVAN_ROOT", root_.path().c_str(), 1);
        for (const std::string &s : settings_)
            sysctl(s);
    }
    void TearDown() override
    {
        unsetenv("KORVAN_ROOT");
        mgr_.reset();
    }

    std::string sysctl(const std::string &args)
    {
        int st = 0;
        std::string out = korvan_test::out_of("KORVAN_ROOT=" + root_.path() + " " +
                                                  korvan_test::build_path("tools/sysctl/sysctl") + " " + args + " 2>&1",
                                              &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }
    // A counter of zyx.<node>.
    uint64_t counter_of(const std::string &node, const std::string &name)
    {
        return std::strtoull(sysctl("-n zyx." + node + "." + name).c_str(), nullptr, 10);
    }
    // A counter of this ring's node.
    uint64_t counter(const std::string &name) { return counter_of(node_, name); }
    // The start of a command that runs a program as a client of this manager.
    std::string korvan_run() const
    {
        return korvan_test::build_path("tools/korvan-run/korvan-run") + " -r " + root_.path() + " -- ";
    }

    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;

private:
    std::string node_;
    std::vector<std::string> settings_;
};

// Send rings of TCP sockets: zyx.sendring.
class SendRingEnv : public RingEnv {
protected:
    SendRingEnv() : RingEnv("sendring") {}
};

// Receive rings of stream sockets: zyx.recvring.
class RecvRingEnv : public RingEnv {
protected:
    RecvRingEnv() : RingEnv("recvring") {}
};

// Datagram rings: zyx.dgring, the send side turned on (it is offered only where asked for).
class DgramRingEnv : public RingEnv {
protected:
    DgramRingEnv() : RingEnv("dgring", {"zyx.dgring.send=1"}) {}
};

// The lines of out that begin with "ok ", in order.
inline std::vector<std::string> ok_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("ok ", 0) == 0)
            lines.push_back(l);
    return lines;
}

// Each "ok NAME ..." line of out by NAME.
inline std::map<std::string, std::string> ok_lines_by_name(const std::string &out)
{
    std::map<std::string, std::string> lines;
    for (const std::string &l : ok_lines(out))
        lines[l.substr(3, l.find(' ', 3) - 3)] = l;
    return lines;
}

}  // namespace ring_test
