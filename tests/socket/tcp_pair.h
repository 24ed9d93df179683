// A connected pair of the manager's TCP sockets in this process (the ring tests' client side).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "plat/clib.h"

namespace socket_test {

struct TcpPair {
    int c = -1, s = -1;
    TcpPair()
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
    ~TcpPair()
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
    // n bytes of ch written on c come whole out of s.
    void carries(size_t n, char ch)
    {
        std::string bytes(n, ch);
        ASSERT_EQ(clib_write(c, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(take(bytes.size()), bytes);
    }
    // Any request on s: the manager looks at its ring first.
    void ask()
    {
        int v = 0;
        uint32_t vl = sizeof v;
        EXPECT_EQ(clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl), 0);
    }
};

}  // namespace socket_test
