// The end of an SA's sequence numbers on output, through an interface: ESP and AH datagrams of a
// client's UDP socket leave a fake interface under an SA whose counter stands just below
// 0xffffffff. No number is used twice: past the last one output is refused and counted, unless
// the SA may cycle.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_if.h"
#include "inet_client.h"
#include "key_env.h"
#include "plat/clib.h"
#include "stack_child.h"
#include "sys/netipsec/ipsec_var.h"
#include "sys/netipsec/key.h"

namespace {

using namespace key_test;
using pfk::Bytes;
using pfk::Message;
using pfk::Reply;

const std::array<uint8_t, 6> kOurMac = {0x02, 0, 0, 0, 0, 1}, kPeerMac = {0x02, 0, 0, 0, 0, 2};
const Bytes kUs = pfk::sin4(192, 0, 2, 2), kPeer = pfk::sin4(192, 0, 2, 1);

// An ARP request from the peer for our address: the stack learns the peer's hardware address.
std::vector<uint8_t> arp_from_peer()
{
    std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    f.insert(f.end(), kPeerMac.begin(), kPeerMac.end());
    const uint8_t arp[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    f.insert(f.end(), arp, arp + sizeof arp);
    f.insert(f.end(), kPeerMac.begin(), kPeerMac.end());
    const uint8_t rest[] = {192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
    f.insert(f.end(), rest, rest + sizeof rest);
    f.resize(60, 0);
    return f;
}

// The sequence numbers of the IPsec packets of that protocol among the frames.
std::vector<uint32_t> sequence_numbers(const std::vector<std::vector<uint8_t>> &frames, uint8_t proto)
{
    std::vector<uint32_t> seqs;
    for (const auto &f : frames) {
        if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0 || f[14 + 9] != proto)
            continue;
        size_t at = 14 + size_t(f[14] & 0x0f) * 4 + (proto == 50 ? 4 : 8);
        if (f.size() >= at + 4)
            seqs.push_back(uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3]);
    }
    return seqs;
}

int call(pfk::Socket &key, const Bytes &m)
{
    Reply r;
    return key.call(m, &r) ? r.error : ETIMEDOUT;
}

TEST(IpsecSequenceEnd, OutputStopsAtTheLastNumberUnlessTheSaCycles)
{
    struct Case {
        const char *name;
        uint8_t satype, proto;
        uint32_t flags;
        std::vector<uint32_t> want;  // the numbers on the wire for four datagrams
        int refused;                 // counted in the wrap counter
    } cases[] = {
        {"ESP", ESP, 50, 0, {0xfffffffe, 0xffffffff}, 2},
        {"AH", AH, 51, 0, {0xfffffffe, 0xffffffff}, 2},
        {"ESP that may cycle", ESP, 50, 0x40, {0xfffffffe, 0xffffffff, 0, 1}, 0},
    };
    with_engine([&] {
        korvan_test::fake_if *fif = nullptr;
        stack_test::in_stack([&] { fif = korvan_test::fake_if_attach("sq0", kOurMac); });
        ASSERT_EQ(inet_client::add_address("sq0", 0xc0000202, 24), 0);
        stack_test::in_stack([&] { fif->inject(arp_from_peer()); });
        pfk::Socket key;
        uint32_t spi = 0x5000;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(call(key, Message(FLUSH, 0, 1, 9).bytes()), 0);
            ASSERT_EQ(call(key, Message(SPDFLUSH, 0, 2, 9).bytes()), 0);
            Message sa(ADD, c.satype, 3, 9);
            sa.sa(++spi, 4, A_SHA1, c.satype == ESP ? E_AES : 0, c.flags)
                .address(X_SRC, kUs)
                .address(X_DST, kPeer)
                .key(X_AUTH, key20());
            if (c.satype == ESP)
                sa.key(X_ENC, key16());
            ASSERT_EQ(call(key, sa.bytes()), 0);
            Message sp(SPDADD, 0, 4, 9);
            sp.policy(2, 2, pfk::request(c.proto, 1, 2)).address(X_SRC, kUs, 32, 17).address(X_DST, kPeer, 32, 17);
            ASSERT_EQ(call(key, sp.bytes()), 0);
            bool set = false;
            stack_test::in_stack([&] {
                union sockaddr_union dst = {};
                std::memcpy(&dst, kPeer.data(), kPeer.size());
                uint32_t spi_n = __builtin_bswap32(spi);
                struct secasv *sav = KEY_ALLOCSA(&dst, c.proto, spi_n, 0, 0);
                if (sav != nullptr && sav->replay != nullptr) {
                    sav->replay->count = 0xfffffffdu;
                    set = true;
                }
                if (sav != nullptr)
                    KEY_FREESAV(&sav);
            });
            ASSERT_TRUE(set) << "the SA just added";
            const uint64_t *stats = c.proto == 50 ? espstat : ahstat;
            const int wrap = c.proto == 50 ? int(ESP_STAT_WRAP) : int(AH_STAT_WRAP);
            uint64_t refused = 0;
            stack_test::in_stack([&] { refused = stats[wrap]; });
            fif->take_sent();
            int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
            uint8_t to[16] = {16, PLAT_AF_INET, 0, 9, 192, 0, 2, 1};
            ASSERT_EQ(clib_connect(s, to, sizeof to), 0);
            for (int i = 0; i < 4; i++)
                clib_send(s, "seq", 3, 0);  // (a refused datagram may report its error)
            clib_close(s);
            std::vector<std::vector<uint8_t>> frames;
            for (int i = 0; i < 100 && sequence_numbers(frames, c.proto).size() < c.want.size(); i++) {
                auto more = fif->take_sent();
                frames.insert(frames.end(), more.begin(), more.end());
                if (sequence_numbers(frames, c.proto).size() < c.want.size())
                    usleep(20000);
            }
            usleep(200000);  // anything more would have left by now
            auto more = fif->take_sent();
            frames.insert(frames.end(), more.begin(), more.end());
            EXPECT_EQ(sequence_numbers(frames, c.proto), c.want);
            uint64_t after = 0;
            stack_test::in_stack([&] { after = stats[wrap]; });
            EXPECT_EQ(after - refused, uint64_t(c.refused));
        }
    });
}

}  // namespace
