// The plain read forms a client of the manager's stream sockets uses, and random bytes to send
// through them (the ring client tests, where this process is the client).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/uio.h>

#include <random>
#include <string>

#include "plat/clib.h"

namespace ring_test {

// Random bytes: a chunk of them is found in the stream only where it was.
inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &ch : out)
        ch = char(gen());
    return out;
}

// The read forms: read, readv, recv, recvmsg (with no control data or flags coming back) and a
// non-blocking recv after poll found the socket readable. The first four are every plain read.
constexpr int kReadForms = 5;
constexpr int kPlainReadForms = 4;

// One read of at most n bytes into buf in the given form; what it returned.
inline ssize_t read_form(int fd, int form, char *buf, size_t n)
{
    size_t half = n / 2;
    struct iovec v[2] = {{buf, half}, {buf + half, n - half}};
    switch (form) {
    case 0:
        return clib_read(fd, buf, n);
    case 1:
        return clib_readv(fd, v, 2);
    case 2:
        return clib_recv(fd, buf, n, 0);
    case 3: {
        clib_msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        ssize_t r = clib_recvmsg(fd, &m, 0);
        EXPECT_EQ(m.msg_flags, 0);
        EXPECT_EQ(m.msg_controllen, 0u);
        return r;
    }
    default: {
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (clib_poll(&p, 1, 30000) != 1)
            return -1;
        return clib_recv(fd, buf, n, PLAT_MSG_DONTWAIT);
    }
    }
}

}  // namespace ring_test
