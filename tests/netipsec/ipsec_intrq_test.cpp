// IPsec input when the IP input queue is full: ESP datagrams arrive in a burst on a fake
// interface while the queue that takes the decapsulated packets back has little room. Each
// packet that finds no room is dropped and counted, the others are delivered, and every
// packet buffer is back once the socket has read what it got.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_if.h"
#include "inet_client.h"
#include "key_env.h"
#include "plat/clib.h"
#include "stack_child.h"
#include "sys/kern/intrq.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netipsec/ipsec_var.h"

namespace {

using namespace key_test;
using pfk::Bytes;
using pfk::Message;
using pfk::Reply;

const std::array<uint8_t, 6> kOurMac = {0x02, 0, 0, 0, 0, 1}, kPeerMac = {0x02, 0, 0, 0, 0, 2};
constexpr uint32_t kSpi = 0x6001;
constexpr uint16_t kPort = 7600;

// A frame from the peer (192.0.2.1) holding ESP with the NULL cipher and HMAC-SHA1-96 under
// kSpi: a UDP datagram to kPort inside.
std::vector<uint8_t> esp_frame(uint32_t seq)
{
    const Bytes key = key20();
    std::vector<uint8_t> esp = {
        0, 0, kSpi >> 8, kSpi & 0xff, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    const uint8_t udp[] = {0x0f, 0xa0, kPort >> 8, kPort & 0xff, 0, 12, 0, 0, 'b', 'u', 'r', 's'};
    esp.insert(esp.end(), udp, udp + sizeof udp);
    esp.insert(esp.end(), {1, 2, 2, 17});  // padding to 4 bytes, pad length, next header
    unsigned int n = 0;
    uint8_t mac[EVP_MAX_MD_SIZE];
    HMAC(EVP_sha1(), key.data(), int(key.size()), esp.data(), esp.size(), mac, &n);
    esp.insert(esp.end(), mac, mac + 12);
    std::vector<uint8_t> f(kOurMac.begin(), kOurMac.end());
    f.insert(f.end(), kPeerMac.begin(), kPeerMac.end());
    f.insert(f.end(), {0x08, 0});
    const size_t total = IP_HDR_LEN + esp.size();
    uint8_t ip[IP_HDR_LEN] = {
        0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 50, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    ip[5] = uint8_t(seq);
    iph_set_sum_raw(ip, in_cksum_buf(ip, IP_HDR_LEN));
    f.insert(f.end(), ip, ip + IP_HDR_LEN);
    f.insert(f.end(), esp.begin(), esp.end());
    return f;
}

long buffers_in_use()
{
    struct mbstat st;
    mbstat_read(&st);
    long n = 0;
    for (uint32_t t : st.m_mtypes)
        n += t;
    return n;
}

TEST(IpsecInputQueue, AFullQueueDropsAndCountsDecapsulatedPacketsAndLeaksNothing)
{
    constexpr int kBurst = 40, kRoom = 10;
    with_engine([] {
        korvan_test::fake_if *fif = nullptr;
        stack_test::in_stack([&] { fif = korvan_test::fake_if_attach("qf0", kOurMac); });
        ASSERT_EQ(inet_client::add_address("qf0", 0xc0000202, 24), 0);
        pfk::Socket key;
        Message sa(ADD, ESP, 1, 9);
        sa.sa(kSpi, 32, A_SHA1, E_NULL)
            .address(X_SRC, pfk::sin4(192, 0, 2, 1))
            .address(X_DST, pfk::sin4(192, 0, 2, 2))
            .key(X_AUTH, key20())
            .key(X_ENC, Bytes{}, 0);
        Reply r;
        ASSERT_TRUE(key.call(sa.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        uint8_t sin[16] = {16, PLAT_AF_INET, kPort >> 8, kPort & 0xff, 192, 0, 2, 2};
        ASSERT_EQ(clib_bind(s, sin, sizeof sin), 0);
        int rcvbuf = 256 * 1024;
        clib_setsockopt(s, 0xffff /* SOL_SOCKET */, 0x1002 /* SO_RCVBUF */, &rcvbuf, sizeof rcvbuf);
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 1; i <= kBurst; i++)
            frames.push_back(esp_frame(uint32_t(i)));
        long before = 0, held = 0;
        uint64_t full = 0, input = 0, after_full = 0, after_input = 0;
        stack_test::in_stack([&] {
            before = buffers_in_use();
            full = espstat[ESP_STAT_QFULL];
            input = espstat[ESP_STAT_INPUT];
            // The burst is queued whole; then the queue has room for only a few: each packet
            // taken off leaves room for one decapsulated packet, which finds the queue full
            // until the burst has drained below the limit.
            int32_t maxlen = ipintrq.maxlen;
            for (const auto &f : frames)
                fif->inject(f);
            ipintrq.maxlen = kRoom;
            stack_test::drain_packets();
            ipintrq.maxlen = maxlen;
            after_full = espstat[ESP_STAT_QFULL];
            after_input = espstat[ESP_STAT_INPUT];
            held = buffers_in_use();
        });
        EXPECT_GT(held, before) << "(the delivered datagrams wait in the socket: the count must see them)";
        EXPECT_EQ(after_input - input, uint64_t(kBurst)) << "every packet reached ESP input";
        uint64_t dropped = after_full - full;
        EXPECT_GT(dropped, 0u) << "the queue was never full";
        int got = 0;
        char buf[64];
        for (struct pollfd p = {s, POLLIN, 0}; clib_poll(&p, 1, 2000) > 0 && clib_recv(s, buf, sizeof buf, 0) == 4;)
            got++;
        EXPECT_EQ(uint64_t(got) + dropped, uint64_t(kBurst)) << "a packet was neither delivered nor counted";
        clib_close(s);
        long after = 0;
        stack_test::in_stack([&] {
            stack_test::drain_packets();
            after = buffers_in_use();
        });
        EXPECT_EQ(after, before) << "packet buffers were not all returned";
        stack_test::in_stack([&] { korvan_test::fake_if_detach(fif); });
    });
}

}  // namespace
