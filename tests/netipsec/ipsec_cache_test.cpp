// The socket policy cache in a running stack: sockets of its own clients over the loopback, the
// policies set through PF_KEY. A socket's cached answer must give way when the policy database
// changes (also across the wrap of the change counter), when the cached policy dies of old age,
// and for a connected TCP socket that had no policy to apply.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdint>
#include <string>

#include "key_env.h"
#include "plat/clib.h"
#include "stack_child.h"
#include "sys/netipsec/ipsec.h"

namespace {

using namespace key_test;
using pfk::Bytes;
using pfk::Message;
using pfk::Reply;

constexpr uint16_t kUdpPort = 7000, kTcpPort = 7001;
const Bytes kLoop = pfk::sin4(127, 0, 0, 1);

unsigned spdgen()
{
    unsigned g = 0;
    stack_test::in_stack([&] { g = ipsec_spdgen; });
    return g;
}

// An outbound policy asking ESP (for which there is no SA) for the loopback's traffic of one
// upper protocol to one port; hard_seconds > 0 gives it a lifetime.
Message esp_policy(uint8_t ulp, uint16_t port, uint64_t hard_seconds = 0)
{
    Message m(SPDADD, 0, 1, 5);
    m.policy(2, 2, pfk::request(50, 1, 2));
    if (hard_seconds != 0)
        m.lifetime(X_HARD, 0, hard_seconds);
    m.address(X_SRC, kLoop, 32, ulp).address(X_DST, pfk::sin4(127, 0, 0, 1, port), 32, ulp);
    return m;
}

int call(pfk::Socket &key, const Message &m)
{
    Reply r;
    if (!key.call(m.bytes(), &r))
        return ETIMEDOUT;
    return r.error;
}

int flush_policies(pfk::Socket &key)
{
    return call(key, Message(SPDFLUSH, 0, 2, 5));
}

std::string next_bytes(int s, int timeout_ms)
{
    struct pollfd p = {s, POLLIN, 0};
    char buf[64];
    if (clib_poll(&p, 1, timeout_ms) <= 0)
        return "(none)";
    ssize_t n = clib_recv(s, buf, sizeof buf, 0);
    return n < 0 ? std::string("(error)") : std::string(buf, size_t(n));
}

int bound(int type, uint16_t port)
{
    int s = clib_socket(PLAT_AF_INET, type, 0);
    uint8_t sin[16] = {16, PLAT_AF_INET, uint8_t(port >> 8), uint8_t(port), 127, 0, 0, 1};
    if (s < 0 || clib_bind(s, sin, sizeof sin) != 0)
        return -1;
    return s;
}

// Datagrams from a connected UDP socket, whose cache answers by comparing selectors (a send
// to an address connects for the datagram only, and the disconnection empties the cache).
struct UdpPair {
    int rx = bound(PLAT_SOCK_DGRAM, kUdpPort), tx = connected();
    static int connected()
    {
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        uint8_t to[16] = {16, PLAT_AF_INET, kUdpPort >> 8, kUdpPort & 0xff, 127, 0, 0, 1};
        if (s < 0 || clib_connect(s, to, sizeof to) != 0)
            return -1;
        return s;
    }
    ~UdpPair()
    {
        clib_close(rx);
        clib_close(tx);
    }
    // Whether the text arrived (in the clear: there is no SA to protect it with).
    std::string through(const std::string &text, int timeout_ms = 3000)
    {
        if (clib_send(tx, text.data(), text.size(), 0) != ssize_t(text.size()))
            return "(send failed)";
        return next_bytes(rx, timeout_ms);
    }
};

// Each change of the policy database reaches a socket whose cache was filled before it, while
// the change counter passes 0xffffffff (it goes on at 1: 0 marks an empty entry).
TEST(IpsecSocketCache, PolicyChangesReachTheCacheAcrossTheCounterWrap)
{
    with_engine([] {
        pfk::Socket key;
        UdpPair u;
        ASSERT_GE(u.rx, 0);
        ASSERT_GE(u.tx, 0);
        stack_test::in_stack([] { ipsec_spdgen = 0xfffffffeu; });
        EXPECT_EQ(u.through("no policy"), "no policy");
        ASSERT_EQ(call(key, esp_policy(17, kUdpPort)), 0);
        EXPECT_EQ(spdgen(), 0xffffffffu);
        EXPECT_EQ(u.through("held for ESP", 500), "(none)") << "the cached answer outlived the new policy";
        ASSERT_EQ(flush_policies(key), 0);
        EXPECT_EQ(spdgen(), 1u);
        EXPECT_EQ(u.through("flushed"), "flushed");
        ASSERT_EQ(call(key, esp_policy(17, kUdpPort)), 0);
        EXPECT_EQ(spdgen(), 2u);
        EXPECT_EQ(u.through("held again", 500), "(none)") << "the change after the wrap was missed";
        ASSERT_EQ(flush_policies(key), 0);
    });
}

// A policy that dies of its lifetime leaves the database without a change of the counter: the
// socket's entry that holds it must be dropped by its own check.
TEST(IpsecSocketCache, ADeadPolicyIsNotServedFromTheCache)
{
    with_engine([] {
        freeze_clock();
        pfk::Socket key;
        UdpPair u;
        ASSERT_GE(u.rx, 0);
        ASSERT_GE(u.tx, 0);
        ASSERT_EQ(call(key, esp_policy(17, kUdpPort, 3)), 0);
        EXPECT_EQ(u.through("held for ESP", 500), "(none)");
        unsigned gen = spdgen();
        advance(5);
        ASSERT_EQ(spdgen(), gen) << "(the expiry changed the counter: this no longer tests the entry's own check)";
        EXPECT_EQ(u.through("policy expired"), "policy expired");
    });
}

// A connected TCP socket with nothing to apply skips the policy lookup altogether; a policy
// added for its connection still applies to its next segment, and once it is gone the
// retransmission gets through.
TEST(IpsecSocketCache, AConnectedSocketThatSkipsLookupsSeesANewPolicy)
{
    with_engine([] {
        pfk::Socket key;
        int l = bound(PLAT_SOCK_STREAM, kTcpPort);
        ASSERT_GE(l, 0);
        ASSERT_EQ(clib_listen(l, 1), 0);
        int c = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
        uint8_t to[16] = {16, PLAT_AF_INET, kTcpPort >> 8, kTcpPort & 0xff, 127, 0, 0, 1};
        ASSERT_EQ(clib_connect(c, to, sizeof to), 0);
        int a = clib_accept(l, nullptr, nullptr);
        ASSERT_GE(a, 0);
        ASSERT_EQ(clib_send(c, "first", 5, 0), 5);
        EXPECT_EQ(next_bytes(a, 5000), "first");
        ASSERT_EQ(call(key, esp_policy(6, kTcpPort)), 0);
        ASSERT_EQ(clib_send(c, "second", 6, 0), 6);
        EXPECT_EQ(next_bytes(a, 1500), "(none)") << "the connection's segment left past the new policy";
        ASSERT_EQ(flush_policies(key), 0);
        EXPECT_EQ(next_bytes(a, 20000), "second") << "the retransmission after the policy went";
        clib_close(a);
        clib_close(c);
        clib_close(l);
    });
}

}  // namespace
