// A driver for the routing-socket fuzz target where libFuzzer is not linked: well-formed
// requests of every kind, then mutations of them (bytes, words, lengths, address bits and
// address lengths, truncation and growth), and any input files named on the command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void rtsock_fuzz_summary(void);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0}; }
Bytes mask4(int len)
{
    Bytes m(8, 0);
    m[0] = 8;
    for (int i = 0; i < len; i++)
        m[4 + size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    return m;
}
Bytes lo0() { return {20, 18, 1, 0, 24, 3, 0, 0, 'l', 'o', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Selector byte, then a route header of type, flags and metrics, then the addresses by bit.
Bytes seed(uint8_t sel, uint8_t type, int32_t flags, std::vector<std::pair<int, Bytes>> addrs, uint32_t inits = 0)
{
    Bytes m(76, 0);
    m[2] = 3;
    m[3] = type;
    std::memcpy(&m[8], &flags, 4);
    int32_t bits = 0;
    for (auto &[bit, sa] : addrs) {
        bits |= bit;
        Bytes a = sa;
        a.resize((a[0] + 3u) & ~3u, 0);
        m.insert(m.end(), a.begin(), a.end());
    }
    std::memcpy(&m[12], &bits, 4);
    std::memcpy(&m[32], &inits, 4);
    uint32_t mtu = 1400, expire = 100;
    std::memcpy(&m[40], &mtu, 4);
    std::memcpy(&m[48], &expire, 4);
    uint16_t len = uint16_t(m.size());
    std::memcpy(&m[0], &len, 2);
    m.insert(m.begin(), sel);
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        return 0;
    }
    const int32_t up = 0x1, gw = 0x2, host = 0x4, cloning = 0x100, stat = 0x800;
    std::vector<Bytes> seeds = {
        seed(1, 1, up | stat, {{1, sin4(198, 51, 100, 0)}, {2, lo0()}, {4, mask4(24)}}),
        seed(1, 1, up | gw | stat, {{1, sin4(203, 0, 113, 0)}, {2, lo0()}, {4, mask4(24)}}),
        seed(1, 1, up | host, {{1, sin4(198, 51, 100, 7)}, {2, lo0()}}, 0x5),
        seed(3, 1, up | cloning, {{1, sin4(192, 0, 2, 0)}, {2, lo0()}, {4, mask4(24)}, {8, mask4(32)}}),
        seed(1, 4, up, {{1, sin4(198, 51, 100, 9)}}),
        seed(1, 4, up, {{1, sin4(198, 51, 100, 9)}, {0x10, lo0()}}),
        seed(5, 3, up, {{1, sin4(198, 51, 100, 0)}, {2, lo0()}, {4, mask4(24)}}, 0x3),
        seed(1, 8, up, {{1, sin4(198, 51, 100, 0)}, {4, mask4(24)}}, 0x1),
        seed(1, 2, up, {{1, sin4(198, 51, 100, 0)}, {4, mask4(24)}}),
        seed(1, 2, up | host, {{1, sin4(198, 51, 100, 7)}}),
        seed(0, 1, up, {{1, sin4(198, 51, 100, 0)}, {2, lo0()}, {4, mask4(24)}, {0x20, sin4(127, 0, 0, 1)}}),
    };
    // Routes with a GET of a clone's parent, so that resolutions run too.
    std::mt19937 rng(20);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 20000;
    for (long i = 0; i < runs; i++) {
        Bytes v = seeds[size_t(i) % seeds.size()];
        if (i >= long(seeds.size())) {
            int edits = 1 + int(rng() % 6);
            for (int e = 0; e < edits; e++) {
                size_t at = 1 + rng() % (v.size() > 1 ? v.size() - 1 : 1);
                switch (rng() % 6) {
                case 0:   // a byte anywhere
                    if (at < v.size())
                        v[at] = uint8_t(rng());
                    break;
                case 1:   // the address bits
                    if (v.size() > 16)
                        v[13] = uint8_t(rng());
                    break;
                case 2:   // an address's length byte
                    if (v.size() > 77)
                        v[77 + (rng() % (v.size() - 77))] = uint8_t(rng() % 64);
                    break;
                case 3:   // the selector
                    v[0] = uint8_t(rng());
                    break;
                case 4:   // shorter
                    v.resize(1 + rng() % v.size());
                    break;
                default:  // longer
                    v.resize(v.size() + rng() % 300, uint8_t(rng()));
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    rtsock_fuzz_summary();
    return 0;
}
