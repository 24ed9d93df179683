// A driver for the IPv6 input fuzz target where libFuzzer is not linked: mutations of a few
// well-formed packets (echo requests behind extension headers, neighbour solicitations and
// advertisements, routing headers, fragments, a jumbo payload), then random bytes, and any
// input files named on the command line.
#include <cstdint>
#include <random>
#include <vector>

#include "../support/fuzz_mutate.h"

extern "C" void fuzz_ip6_input_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPeer = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 2};
const Bytes kOurs = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kOurLL = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 1};
const Bytes kSolicited = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1};

// sel, then a fixed header from the peer's link-local address, then the headers and message.
Bytes packet(uint8_t sel, uint8_t nxt, const Bytes &rest, const Bytes &dst = kOurs, uint8_t hlim = 64, int plen = -1)
{
    size_t len = plen >= 0 ? static_cast<size_t>(plen) : rest.size();
    Bytes v = {sel, 0x60, 0, 0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), nxt, hlim};
    v.insert(v.end(), kPeer.begin(), kPeer.end());
    v.insert(v.end(), dst.begin(), dst.end());
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (fuzz_mutate::run_files(argc, argv)) {
        fuzz_ip6_input_finish();
        return 0;
    }
    const Bytes echo = {128, 0, 0, 0, 0, 1, 0, 1, 'f', 'u', 'z', 'z'};
    const Bytes ns = cat({{135, 0, 0, 0, 0, 0, 0, 0}, kOurLL, {1, 1, 2, 0, 0, 0, 0, 2}});
    const Bytes na = cat({{136, 0, 0, 0, 0x60, 0, 0, 0}, kPeer, {2, 1, 2, 0, 0, 0, 0, 2}});
    const Bytes hbh = {60, 0, 5, 2, 0, 0, 0x1e, 0};
    const Bytes dst = {43, 0, 1, 4, 0, 0, 0, 0};
    const Bytes rh0 = cat({{58, 2, 0, 1, 0, 0, 0, 0}, kOurs});
    const Bytes frag = {58, 0, 0, 1, 0, 0, 0x12, 0x34};
    const Bytes jumbo = {58, 0, 0xc2, 4, 0, 1, 0, 0x14};
    // Listener messages behind the router alert: a general query (1 s) and a report.
    const Bytes alert = {58, 0, 5, 2, 0, 0, 1, 0};
    const Bytes kAllNodes = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes query = cat({{130, 0, 0, 0, 0x03, 0xe8, 0, 0}, Bytes(16, 0)});
    const Bytes report = cat({{131, 0, 0, 0, 0, 0, 0, 0}, kSolicited});
    // Node-information queries (name and addresses by our address, the old who-are-you) and a
    // PIM register around a group datagram.
    const Bytes ni_name = cat({{139, 0, 0, 0, 0, 2, 0, 0}, Bytes(8, 7), kOurs});
    const Bytes ni_addrs = cat({{139, 0, 0, 0, 0, 3, 0, 0x3e}, Bytes(8, 7), kOurs});
    const Bytes ni_wru = {139, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    const Bytes kGroup = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
    const Bytes inner = cat({{0x60, 0, 0, 0, 0, 8, 17, 9}, kPeer, kGroup, {0x13, 0x88, 0x13, 0x89, 0, 8, 0, 0}});
    const Bytes pim_register = cat({{0x21, 0, 0, 0, 0, 0, 0, 0}, inner});
    std::vector<Bytes> seeds = {
        packet(2, 58, echo),
        packet(2 | 1, 58, ns, kSolicited, 255),
        packet(2, 58, na, kOurLL, 255),
        packet(2, 0, cat({hbh, dst, rh0, echo})),
        packet(2 | 8, 43, cat({rh0, echo})),
        packet(2, 44, cat({frag, echo})),
        // Two fragments of one echo request (the second completes it), and an atomic fragment.
        packet(2, 44, cat({frag, Bytes(echo.begin(), echo.begin() + 8)})),
        packet(2, 44, cat({{58, 0, 0, 8, 0, 0, 0x12, 0x34}, Bytes(echo.begin() + 8, echo.end())})),
        packet(2, 44, cat({{58, 0, 0, 0, 0, 0, 0x12, 0x35}, echo})),
        packet(2 | 16 | 0x20, 60, cat({{60, 0, 1, 4, 0, 0, 0, 0}, {58, 0, 1, 4, 0, 0, 0, 0}, echo})),
        packet(2 | 0x80, 0, cat({jumbo, echo}), kOurs, 64, 0),
        packet(2 | 4, 58, echo, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
        packet(2 | 1, 0, cat({alert, query}), kAllNodes, 1),
        packet(2 | 1, 0, cat({alert, report}), kSolicited, 1),
        packet(2, 58, ni_name),
        packet(2, 58, ni_addrs),
        packet(2, 58, ni_wru),
        packet(0, 103, pim_register),
    };
    fuzz_mutate::run_mutations(seeds, 6789, 60000,
                               [](std::mt19937 &rng) { return static_cast<uint8_t>(rng() | ((rng() & 3) ? 2 : 0)); });
    fuzz_ip6_input_finish();
    return 0;
}
