// Fuzz target: IPsec input with a table of SAs. A manager started in this process has a fake
// interface at 192.0.2.2 and 2001:db8::2 and the same SAs from 192.0.2.1 and from 2001:db8::1
// set through PF_KEY: ESP with AES-CBC and with NULL (both HMAC-SHA1-96), ESP in tunnel mode,
// AH and IPComp. Each input is one IPv4 or IPv6 packet from the peer whose header the harness
// makes right. The first byte picks the SA the packet is for (its SPI or CPI written in), or a
// packet of a raw IPsec protocol (over IPv6 also a hop-by-hop or destination options header,
// whose chain leads the input's own bytes to IPsec input) with no SA chosen, whether the ESP
// ICV is made right, so that decryption, the trailer and the inner packet are reached, the
// family, and a split of the frame; the rest is the IPsec header and payload. Whatever the
// stack sends is discarded.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_if.h"
#include "inet_client.h"
#include "pfkey_client.h"
#include "plat/clib.h"
#include "stack_child.h"
#include "sys/init/startup.h"
#include "sys/kern/stk_ctl.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netipsec/ipsec_var.h"

namespace {

std::thread *waiter;
std::string root;
bool finished;
unsigned long inputs;
korvan_test::fake_if *fif;
const std::array<uint8_t, 6> kOurMac = {0x02, 0, 0, 0, 0, 1}, kPeerMac = {0x02, 0, 0, 0, 0, 2};
const uint8_t kAuthKey[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                              0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};

enum : uint8_t {
    kEsp = 50,
    kAh = 51,
    kIpcomp = 108,
    kIpip = 4,
    kHopOpts = 0,
    kIpv6 = 41,
    kDstOpts = 60
};

// The selector byte: SA row (bits 0-2), ESP ICV made right (3), frame split over two buffers
// (4), IPv6 (5), split point or raw protocol (6-7).
constexpr uint8_t kSelIcv = 0x08, kSelSplit = 0x10, kSelIpv6 = 0x20;

// The SAs a packet can be for: protocol, SPI (the CPI for IPComp), whether its ICV is HMAC-SHA1-96.
struct Sa {
    uint8_t proto;
    uint32_t spi;
    bool esp_auth;
};
constexpr Sa kSas[] = {
    {kEsp, 0x1001, true},  // AES-CBC, transport
    {kEsp, 0x1002, true},  // NULL, transport: the inner packet is the fuzzer's own bytes
    {kEsp, 0x3001, true},  // NULL, tunnel: an inner IP header follows
    {kAh, 0x2001, false},  // HMAC-SHA1-96
    {kIpcomp, 0x1234, false}, {kIpcomp, 0x1234, false},
};

[[noreturn]] void fault(const char *what, const char *detail = nullptr)
{
    std::fprintf(stderr, "ipsec fuzz: %s%s%s\n", what, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    std::abort();
}

void add_sas(pfk::Socket &s, const pfk::Bytes &a, const pfk::Bytes &b)
{
    const pfk::Bytes ak(kAuthKey, kAuthKey + sizeof kAuthKey), ek(16, 0x5a);
    constexpr uint8_t kAdd = 3, kSaEsp = 3, kSaAh = 2, kSaIpcomp = 9, kSha1 = 3, kAes = 12, kNull = 11, kDeflate = 2,
                      kTransport = 1, kTunnel = 2;
    constexpr uint16_t kSrc = 5, kDst = 6, kAuth = 8, kEnc = 9;
    std::vector<pfk::Message> adds;
    adds.push_back(std::move(pfk::Message(kAdd, kSaEsp, 1, 1)
                                 .sa(0x1001, 4, kSha1, kAes)
                                 .sa2(kTransport, 0)
                                 .address(kSrc, a)
                                 .address(kDst, b)
                                 .key(kAuth, ak)
                                 .key(kEnc, ek)));
    adds.push_back(std::move(pfk::Message(kAdd, kSaEsp, 2, 1)
                                 .sa(0x1002, 4, kSha1, kNull)
                                 .sa2(kTransport, 0)
                                 .address(kSrc, a)
                                 .address(kDst, b)
                                 .key(kAuth, ak)
                                 .key(kEnc, pfk::Bytes{}, 0)));
    adds.push_back(std::move(pfk::Message(kAdd, kSaEsp, 3, 1)
                                 .sa(0x3001, 4, kSha1, kNull)
                                 .sa2(kTunnel, 0)
                                 .address(kSrc, a)
                                 .address(kDst, b)
                                 .key(kAuth, ak)
                                 .key(kEnc, pfk::Bytes{}, 0)));
    adds.push_back(std::move(pfk::Message(kAdd, kSaAh, 4, 1)
                                 .sa(0x2001, 4, kSha1, 0)
                                 .sa2(kTransport, 0)
                                 .address(kSrc, a)
                                 .address(kDst, b)
                                 .key(kAuth, ak)));
    adds.push_back(std::move(pfk::Message(kAdd, kSaIpcomp, 5, 1)
                                 .sa(0x1234, 0, 0, kDeflate)
                                 .sa2(kTransport, 0)
                                 .address(kSrc, a)
                                 .address(kDst, b)));
    for (const pfk::Message &m : adds) {
        if (s.write(m.bytes()) != 0)
            fault("writing an SA");
        pfk::Reply r;
        bool answered = false;
        while (!answered && s.read(&r, 10000))
            answered = r.type == kAdd;
        if (!answered || r.error != 0)
            fault(("the key engine refused SA " + std::to_string(&m - adds.data())).c_str(),
                  std::strerror(answered ? r.error : ETIMEDOUT));
    }
}

void add_sas()
{
    pfk::Socket s;
    if (s.open_error() != 0)
        fault("PF_KEY socket", std::strerror(s.open_error()));
    add_sas(s, pfk::sin4(192, 0, 2, 1), pfk::sin4(192, 0, 2, 2));
    add_sas(s, pfk::sin6("2001:db8::1"), pfk::sin6("2001:db8::2"));
}

void start()
{
    char tmpl[] = "/tmp/korvan-ipsec-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fault("mkdtemp", std::strerror(errno));
    root = tmpl;
    setenv("KORVAN_ROOT", root.c_str(), 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    char prog[] = "korvan-v6-hc", p[] = "-p", tcpip[] = "tcpip", ipsec[] = "ipsec";
    char *argv[] = {prog, p, tcpip, ipsec, nullptr};
    if (korvan_start(4, argv) != 0)
        fault("the stack did not start");
    waiter = new std::thread([] { korvan_wait(); });
    stack_test::in_stack([] { fif = korvan_test::fake_if_attach("fz0", kOurMac); });
    if (int error = inet_client::add_address("fz0", 0xc0000202, 24))
        fault("fz0 takes no address", std::strerror(error));
    // The IPv6 address is usable at once: no duplicate address detection on a fake link.
    stack_test::in_stack([] { ip6_dad_count = 0; });
    const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    if (int error = inet_client::add_address6("fz0", ours6, 64))
        fault("fz0 takes no IPv6 address", std::strerror(error));
    add_sas();
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The packet's IPsec part from the input: the chosen SA's SPI or CPI written in, and for ESP
// (on request) an ICV that holds.
std::vector<uint8_t> ipsec_part(uint8_t sel, const uint8_t *data, size_t size, uint8_t *proto)
{
    std::vector<uint8_t> b(data, data + size);
    unsigned row = sel & 7;
    if (row >= sizeof kSas / sizeof kSas[0]) {
        static constexpr uint8_t kRaw[] = {kEsp, kAh, kIpcomp, kIpip}, kRaw6[] = {kEsp, kHopOpts, kDstOpts, kIpv6};
        const uint8_t *raw = (sel & kSelIpv6) ? kRaw6 : kRaw;
        *proto = raw[(sel >> 6) & 3];
        return b;
    }
    const Sa &sa = kSas[row];
    *proto = sa.proto;
    switch (sa.proto) {
    case kEsp:
        if (b.size() < 4)
            b.resize(4);
        put32(b.data(), sa.spi);
        if (sa.esp_auth && (sel & kSelIcv) && b.size() >= 8 + 12) {
            unsigned int n = 0;
            uint8_t mac[EVP_MAX_MD_SIZE];
            HMAC(EVP_sha1(), kAuthKey, sizeof kAuthKey, b.data(), b.size() - 12, mac, &n);
            std::memcpy(b.data() + b.size() - 12, mac, 12);
        }
        break;
    case kAh:
        if (b.size() >= 8)
            put32(b.data() + 4, sa.spi);
        break;
    case kIpcomp:
        if (b.size() >= 4) {
            b[2] = uint8_t(sa.spi >> 8);
            b[3] = uint8_t(sa.spi);
        }
        break;
    }
    return b;
}

}  // namespace

extern "C" void ipsec_fuzz_finish(void)
{
    if (finished || waiter == nullptr)
        return;
    finished = true;
    stack_test::in_stack([] { stack_test::drain_packets(); });
    pthread_kill(waiter->native_handle(), SIGTERM);
    waiter->join();
    delete waiter;
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

extern "C" void ipsec_fuzz_summary(void)
{
    std::printf("inputs %lu (IPv6 %llu); ESP in %llu, bad ICV %llu, replays %llu; AH in %llu; IPComp in %llu; "
                "IP-in-IP in %llu\n",
                inputs, static_cast<unsigned long long>(ip6stat[IP6_STAT_TOTAL]),
                static_cast<unsigned long long>(espstat[ESP_STAT_INPUT]),
                static_cast<unsigned long long>(espstat[ESP_STAT_BADAUTH]),
                static_cast<unsigned long long>(espstat[ESP_STAT_REPLAY]),
                static_cast<unsigned long long>(ahstat[AH_STAT_INPUT]),
                static_cast<unsigned long long>(ipcompstat[IPCOMP_STAT_INPUT]),
                static_cast<unsigned long long>(ipipstat[IPIP_STAT_IPACKETS]));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(ipsec_fuzz_finish);
    }
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    const bool v6 = sel & kSelIpv6;
    uint8_t proto = 0;
    std::vector<uint8_t> body = ipsec_part(sel, data + 1, std::min<size_t>(size - 1, 9000), &proto);
    const size_t hlen = v6 ? IP6_HDR_LEN : IP_HDR_LEN;
    std::vector<uint8_t> frame(ETHER_HDR_LEN + hlen + body.size());
    std::memcpy(frame.data(), kOurMac.data(), 6);
    std::memcpy(frame.data() + 6, kPeerMac.data(), 6);
    uint8_t *ip = frame.data() + ETHER_HDR_LEN;
    if (v6) {
        frame[12] = 0x86, frame[13] = 0xdd;
        const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        ip6h_init(ip, 0, 0, uint16_t(body.size()), proto, 64, src, dst);
    } else {
        frame[12] = 0x08;
        const size_t total = hlen + body.size();
        const uint8_t header[IP_HDR_LEN] = {
            0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0, 0, 64, proto, 0, 0, 192, 0, 2, 1, 192, 0,
            2,    2};
        std::memcpy(ip, header, IP_HDR_LEN);
        iph_set_sum_raw(ip, in_cksum_buf(ip, IP_HDR_LEN));
    }
    if (!body.empty())
        std::memcpy(ip + hlen, body.data(), body.size());
    const bool raw = (sel & 7) >= sizeof kSas / sizeof kSas[0];
    size_t split = (sel & kSelSplit) ? ETHER_HDR_LEN + hlen + (raw ? 0 : ((sel >> 6) & 1) * 6) : 0;
    stack_test::in_stack([&] {
        fif->inject(frame, 0, split);
        stack_test::drain_packets();
    });
    if (++inputs % 16 == 0)
        fif->take_sent();
    return 0;
}
