// A driver for the IPv6 forwarding fuzz target where libFuzzer is not linked: mutations of a few
// well-formed sequences (a packet forwarded to the other link, hop limit 1, one too big for a
// 1280-byte link, one sent back out of its link, a link-local source, two fragments of a
// datagram for us, a redirect and a packet too big taken in as a host), then any input files
// named on the command line.
#include <cstdint>
#include <random>
#include <vector>

#include "../support/fuzz_mutate.h"

extern "C" void fuzz_ip6_forward_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPeer = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Bytes kPeerLL = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 2};
const Bytes kOurs = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kOurLL = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 1};
const Bytes kNeigh = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Bytes kOnLink = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
const Bytes kFar = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ip6(const Bytes &src, const Bytes &dst, uint8_t nxt, uint8_t hlim, const Bytes &rest)
{
    Bytes v = {0x60, 0, 0, 0, static_cast<uint8_t>(rest.size() >> 8), static_cast<uint8_t>(rest.size()), nxt, hlim};
    return cat({v, src, dst, rest});
}

// One record of a sequence: its length, the interface byte, the packet.
Bytes record(uint8_t how, const Bytes &pkt)
{
    return cat({{static_cast<uint8_t>(pkt.size() >> 8), static_cast<uint8_t>(pkt.size()), how}, pkt});
}

}  // namespace

int main(int argc, char **argv)
{
    if (fuzz_mutate::run_files(argc, argv)) {
        fuzz_ip6_forward_finish();
        return 0;
    }
    const Bytes echo = {128, 0, 0, 0, 0, 1, 0, 1, 'f', 'u', 'z', 'z', 0, 0, 0, 0};
    const Bytes big = cat({{128, 0, 0, 0, 0, 1, 0, 2}, Bytes(1400, 0x5a)});
    const Bytes frag1 = cat({{58, 0, 0, 1, 0, 0, 0x12, 0x34}, Bytes(echo.begin(), echo.begin() + 8)});
    const Bytes frag2 = cat({{58, 0, 0, 8, 0, 0, 0x12, 0x34}, Bytes(echo.begin() + 8, echo.end())});
    const Bytes redirect = cat({{137, 0, 0, 0, 0, 0, 0, 0},
                                {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
                                kFar,
                                {2, 1, 2, 0, 0, 0, 0, 9}});
    const Bytes quoted = ip6(kOurs, kFar, 58, 64, big);
    const Bytes ptb = cat({{2, 0, 0, 0, 0, 0, 0x05, 0x14}, Bytes(quoted.begin(), quoted.begin() + 1232)});
    std::vector<Bytes> seeds = {
        cat({{2}, record(0, ip6(kPeer, kNeigh, 58, 64, echo))}),
        cat({{2}, record(0, ip6(kPeer, kNeigh, 58, 1, echo))}),
        cat({{2 | 4}, record(0, ip6(kPeer, kNeigh, 58, 64, big))}),
        cat({{2}, record(0, ip6(kPeer, kOnLink, 58, 64, big)), record(0, ip6(kPeer, kFar, 58, 64, echo))}),
        cat({{2}, record(0, ip6(kPeerLL, kNeigh, 58, 64, echo)), record(1, ip6(kNeigh, kPeer, 58, 64, echo))}),
        cat({{2}, record(0, ip6(kPeer, kOurs, 44, 64, frag1)), record(0, ip6(kPeer, kOurs, 44, 64, frag2))}),
        cat({{2 | 1}, record(0, ip6(kPeerLL, kOurLL, 58, 255, redirect)), record(0, ip6(kPeer, kOurs, 58, 64, ptb))}),
    };
    fuzz_mutate::run_mutations(seeds, 4242, 30000,
                               [](std::mt19937 &rng) { return static_cast<uint8_t>(rng() | ((rng() & 3) ? 2 : 0)); });
    fuzz_ip6_forward_finish();
    return 0;
}
