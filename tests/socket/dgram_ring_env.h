// A running manager for datagram ring tests and its zyx.dgring counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "manager.h"
#include "shell.h"

namespace dgram_ring_test {

class DgramRingEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr_ = std::make_unique<init_test::manager>(root_, std::vector<std::string>{});
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/2")) << mgr_->log_text();
        setenv("KORVAN_ROOT", root_.path().c_str(), 1);
        sysctl("zyx.dgring.send=1");  // the send side is offered only where asked for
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
    // A counter of zyx.dgring.
    uint64_t counter(const std::string &name)
    {
        return std::strtoull(sysctl("-n zyx.dgring." + name).c_str(), nullptr, 10);
    }

    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
};

}  // namespace dgram_ring_test
