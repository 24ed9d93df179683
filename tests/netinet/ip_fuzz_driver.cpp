// A driver for the IPv4 input fuzz target where libFuzzer is not linked: mutations of a few
// well-formed packets (echo, fragments, options, UDP, TCP, packets to forward), then random
// bytes, and any input files named on the command line.
#include <cstdint>
#include <random>
#include <vector>

#include "../support/fuzz_mutate.h"

extern "C" void fuzz_ip_input_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

// sel, then a header from 192.0.2.1 with the given fields, then the payload.
Bytes packet(uint8_t sel, uint8_t p, uint16_t off, const Bytes &options, const Bytes &payload,
             const Bytes &dst = {192, 0, 2, 2}, uint8_t ttl = 64)
{
    Bytes opts = options;
    while (opts.size() % 4)
        opts.push_back(0);
    size_t hlen = 20 + opts.size();
    size_t len = hlen + payload.size();
    Bytes v = {sel, static_cast<uint8_t>(0x40 | hlen / 4), 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
               0x12, 0x34, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), ttl, p, 0, 0, 192, 0, 2, 1};
    v.insert(v.end(), dst.begin(), dst.end());
    v.insert(v.end(), opts.begin(), opts.end());
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    if (fuzz_mutate::run_files(argc, argv)) {
        fuzz_ip_input_finish();
        return 0;
    }
    const Bytes echo = {8, 0, 0xf7, 0xff, 0, 0, 0, 0, 1, 2, 3, 4};
    const Bytes udp = {0x0f, 0xa0, 0x00, 0x35, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
    const Bytes tcp(20, 0x50);
    std::vector<Bytes> seeds = {
        packet(8, 1, 0, {}, echo),
        packet(8, 17, 0, {}, udp),
        packet(8, 6, 0, {}, tcp),
        packet(8, 1, 0x2000, {}, Bytes(16, 1)),
        packet(8, 1, 0x0002, {}, Bytes(8, 2)),
        packet(8 | 4, 1, 0, {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0}, echo),
        packet(8 | 4, 253, 0, {68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes(8, 3)),
        packet(8 | 4 | 1, 253, 0, {131, 7, 4, 198, 51, 100, 9}, Bytes(8, 4)),
        packet(8 | 1, 253, 0, {}, Bytes(40, 5), {198, 51, 100, 9}),
        packet(8 | 1, 253, 0, {}, Bytes(40, 6), {198, 51, 100, 9}, 1),
        packet(8 | 1 | 16 | 0x40, 253, 0x4000, {}, Bytes(1600, 7), {198, 51, 100, 9}),
        packet(8, 1, 0, {}, {3, 3, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 2, 192, 0, 2,
                             1, 0, 53, 0, 53, 0, 8, 0, 0}),
        packet(8, 1, 0, {}, {5, 1, 0, 0, 192, 0, 2, 3, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 2, 203, 0,
                             113, 5, 0, 53, 0, 53, 0, 8, 0, 0}),
    };
    fuzz_mutate::run_mutations(seeds, 4321, 60000, [](std::mt19937 &rng) {
        return static_cast<uint8_t>(rng() | ((rng() & 3) ? 8 : 0));
    });
    fuzz_ip_input_finish();
    return 0;
}
