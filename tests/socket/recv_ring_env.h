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

namespace recv_ring_test {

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
        return std::strtoull(sysctl("-n zyx.recvring." + name).c_str(), nullptr, 10);
    }

    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
};

// A connected pair of the manager's TCP sockets of this process.
struct Pair {
    int c = -1, s = -1;
    Pair()
    {
        int l = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
        plat_sockaddr_in a{};
        a.sin_len = sizeof a;
        a.sin_family = PLAT_AF_INET;
        a.sin_addr = htonl(INADDR_LOOPBACK);
        uint32_t alen = sizeof a;
        EXPECT_EQ(clib_bind(l, &a, sizeof a), 0) << strerror(errno);
        EXPECT_EQ(clib_listen(l, 1), 0);
        EXPECT_EQ(clib_getsockname(l, &a, &alen), 0);
        c = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
        EXPECT_EQ(clib_connect(c, &a, sizeof a), 0) << strerror(errno);
        s = clib_accept(l, nullptr, nullptr);
        EXPECT_GE(s, 0);
        clib_close(l);
    }
    ~Pair()
    {
        clib_close(c);
        clib_close(s);
    }
    // n bytes from s by plain reads (30 s at most).
    std::string take(size_t n)
    {
        std::string got;
        for (int tries = 0; got.size() < n && tries < 3000; ++tries) {
            char buf[65536];
            struct pollfd p {
                s, POLLIN, 0
            };
            if (clib_poll(&p, 1, 10) <= 0)
                continue;
            ssize_t r = clib_read(s, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, size_t(r));
        }
        return got;
    }
    // Any request on s: the manager looks at its ring first.
    void ask()
    {
        int v = 0;
        uint32_t vl = sizeof v;
        EXPECT_EQ(clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl), 0);
    }
};

}  // namespace recv_ring_test
