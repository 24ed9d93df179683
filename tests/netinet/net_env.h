// The IPv4 tests' environment: the mbuf pools and the pools of the start-up table, and the
// inet domain attached once per process (its init fills the protocol-number map), with the
// test's thread holding the stack context. The fixture fails a test that leaves mbufs or
// clusters allocated.
#pragma once

#include <gtest/gtest.h>

#include "chain.h"
#include "mem_env.h"

namespace nettest {

void start_inet_once();

class InetTest : public memtest::MbufTest {
protected:
    void SetUp() override
    {
        start_inet_once();
        memtest::MbufTest::SetUp();
    }
};

// Builds IPv4 headers for tests: fields in host order, the checksum computed.
struct Ip4 {
    uint8_t tos = 0;
    uint16_t len = 0;        // 0: header plus payload
    uint16_t id = 1;
    uint16_t off = 0;        // flags and offset in 8-byte units, as on the wire
    uint8_t ttl = 64;
    uint8_t p = 17;
    uint32_t src = 0xc0000201;   // 192.0.2.1
    uint32_t dst = 0xc0000202;   // 192.0.2.2
    Bytes options;           // padded to a multiple of 4 by the builder
    Bytes payload;
    bool bad_sum = false;
    Bytes build() const;
};

}  // namespace nettest
