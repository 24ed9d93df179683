// A driver for the IPsec input fuzz target where libFuzzer is not linked: a well-formed packet
// for each SA of the table over IPv4 and IPv6 (ESP whose ICV the target makes right, AH, IPComp
// holding a deflate stream, a tunnel-mode inner header, IPv6 extension headers before ESP and
// AH), then mutations of them (bytes changed, cut short, grown,
// the selector's other choices), and any input files named on the command line.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void ipsec_fuzz_summary(void);

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEcho = {8, 0, 0xf7, 0xfe, 0, 1, 0, 0, 'i', 'p', 's', 'e', 'c', 'f', 'u', 'z'};

// SPI, sequence number, payload, sequential padding to 4 bytes, pad length, next header, ICV room.
Bytes esp_null(const Bytes &inner, uint8_t nxt, uint32_t seq)
{
    Bytes b = {0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    b.insert(b.end(), inner.begin(), inner.end());
    size_t pad = (4 - (inner.size() + 2) % 4) % 4;
    for (size_t i = 1; i <= pad; i++)
        b.push_back(uint8_t(i));
    b.push_back(uint8_t(pad));
    b.push_back(nxt);
    b.insert(b.end(), 12, 0);
    return b;
}

Bytes raw_deflate(const Bytes &data)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY);
    Bytes out(data.size() + 64);
    z.next_in = const_cast<uint8_t *>(data.data());
    z.avail_in = unsigned(data.size());
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes with_selector(uint8_t sel, const Bytes &m)
{
    Bytes v{sel};
    v.insert(v.end(), m.begin(), m.end());
    return v;
}

std::vector<Bytes> seeds()
{
    Bytes inner_ip = {0x45, 0, 0, 36, 0, 1, 0, 0, 64, 1, 0, 0, 198, 51, 100, 9, 192, 0, 2, 2};
    inner_ip.insert(inner_ip.end(), kEcho.begin(), kEcho.end());
    Bytes udp = {0x0f, 0xa0, 0x1b, 0xbc, 0, 208, 0, 0};
    udp.insert(udp.end(), 200, 'z');
    Bytes comp = {17, 0, 0, 0};
    Bytes deflated = raw_deflate(udp);
    comp.insert(comp.end(), deflated.begin(), deflated.end());
    Bytes ah = {1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ah.insert(ah.end(), 12, 0);
    ah.insert(ah.end(), kEcho.begin(), kEcho.end());
    Bytes aes(8 + 16 + 48 + 12, 0x42);
    // Over IPv6 (selector bit 0x20): an echo request, an inner IPv6 header for the tunnel, and
    // the raw choices' extension headers leading to ESP and AH.
    const Bytes echo6 = {128, 0, 0, 0, 0, 1, 0, 1, 'i', 'p', 's', 'e', 'c', '6'};
    Bytes inner_ip6 = {0x60, 0, 0, 0, 0, uint8_t(echo6.size()), 58, 64};
    for (int i = 0; i < 2; i++) {
        const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(9 - 7 * i)};
        inner_ip6.insert(inner_ip6.end(), a, a + 16);
    }
    inner_ip6.insert(inner_ip6.end(), echo6.begin(), echo6.end());
    Bytes hbh_esp = {50, 0, 1, 4, 0, 0, 0, 0};  // PadN of 4 bytes
    Bytes esp6 = esp_null(echo6, 58, 3);
    esp6[2] = 0x10, esp6[3] = 0x02;
    hbh_esp.insert(hbh_esp.end(), esp6.begin(), esp6.end());
    Bytes dst_ah = {51, 0, 1, 4, 0, 0, 0, 0};
    Bytes ah6 = ah;
    ah6[4] = 0, ah6[5] = 0, ah6[6] = 0x20, ah6[7] = 0x01;
    dst_ah.insert(dst_ah.end(), ah6.begin(), ah6.end());
    return {
        with_selector(0x20 | 0x08 | 1, esp_null(echo6, 58, 1)),
        with_selector(0x20 | 0x08 | 2, esp_null(inner_ip6, 41, 1)),
        with_selector(0x20 | 0x10 | 0x40 | 2, esp_null(inner_ip6, 41, 2)),
        with_selector(0x20 | 3, ah),
        with_selector(0x20 | 4, comp),
        with_selector(0x20 | 0x40 | 7, hbh_esp),
        with_selector(0x20 | 0x80 | 7, dst_ah),
        with_selector(0x20 | 0xc0 | 7, inner_ip6),
        with_selector(0x08 | 0, aes),                              // AES-CBC, ICV right
        with_selector(0x08 | 1, esp_null(kEcho, 1, 1)),            // NULL, echo request inside
        with_selector(0x08 | 1, esp_null(kEcho, 1, 0)),            // sequence number 0
        with_selector(0x08 | 2, esp_null(inner_ip, 4, 1)),         // tunnel mode
        with_selector(0x08 | 0x10 | 2, esp_null(inner_ip, 4, 2)),  // over two mbufs
        with_selector(3, ah),
        with_selector(4, comp),
        with_selector(0x10 | 5, comp),
        with_selector(6, {0, 0, 0x10, 1, 0, 0, 0, 9}),  // ESP for no SA
        with_selector(0x40 | 7, ah),                    // AH for no SA
        with_selector(0xc0 | 7, inner_ip),              // IP in IP
    };
}

void run(const Bytes &b)
{
    LLVMFuzzerTestOneInput(b.data(), b.size());
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Bytes> base = seeds();
    for (const Bytes &b : base)
        run(b);
    std::mt19937 rng(45);
    for (int round = 0; round < 4000; round++) {
        Bytes b = base[rng() % base.size()];
        switch (rng() % 5) {
        case 4:  // another sequence number (bytes 5 to 8 behind the selector), the ICV right or not
            for (size_t i = 5; i < 9 && i < b.size(); i++)
                b[i] = uint8_t(rng());
            b[0] ^= uint8_t((rng() & 1) << 3);
            break;
        case 0:  // a few bytes changed
            for (int i = 0, n = 1 + int(rng() % 4); i < n && b.size() > 1; i++)
                b[1 + rng() % (b.size() - 1)] = uint8_t(rng());
            break;
        case 1:  // cut short
            b.resize(1 + rng() % b.size());
            break;
        case 2:  // grown
            for (int i = 0, n = 1 + int(rng() % 64); i < n; i++)
                b.push_back(uint8_t(rng()));
            break;
        default:  // another choice of SA, ICV and split
            b[0] = uint8_t(rng());
            break;
        }
        run(b);
    }
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(b);
    }
    ipsec_fuzz_summary();
    return 0;
}
