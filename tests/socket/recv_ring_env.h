// A running manager for receive ring tests, its zyx.recvring counters, and a connected pair of
// its TCP sockets in this process.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "manager.h"
#include "plat/clib.h"
#include "shell.h"
#include "tcp_pair.h"

namespace recv_ring_test {

// Each test gets a manager of its own on a fresh root_, and KORVAN_ROOT points this process at it
// only once the socket path has appeared. Counters are read by running the built sysctl tool in a
// shell, which is handed the same root on its command line.
class RecvRingEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr_ = std::make_unique<init_test::manager>(root_, std::vector<std::string>{});
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/2")) << mgr_->log_text();
        setenv("KORVAN_ROOT", root_.path().c_str(), 1);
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
    // A counter of zyx.recvring.
    uint64_t counter(const std::string &name)
    {
        // Error output that starts with no number parses as 0, so a failed command shows up
        // through the status check in sysctl().
        return std::strtoull(sysctl("-n zyx.recvring." + name).c_str(), nullptr, 10);
    }

    // Declared before mgr_, so it is destroyed after the manager that was given it.
    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
};

using Pair = socket_test::TcpPair;

}  // namespace recv_ring_test
