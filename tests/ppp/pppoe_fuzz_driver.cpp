// A driver for the PPPoE input fuzz target where libFuzzer is not linked: mutations of a few
// well-formed inputs (each discovery code with its tags, LCP, PAP, CHAP and IPCP packets and an
// IPv4 packet in session frames), then any input files named on the command line.
#include <cstdint>
#include <vector>

#include "fuzz_mutate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t sel, uint8_t code, uint16_t session, const Bytes &body)
{
    Bytes v = {sel,
               0x11,
               code,
               static_cast<uint8_t>(session >> 8),
               static_cast<uint8_t>(session),
               static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// A PPP control packet in a session frame: protocol, code, identifier, length, data.
Bytes control(uint8_t sel, uint16_t proto, uint8_t code, const Bytes &data)
{
    uint16_t len = static_cast<uint16_t>(4 + data.size());
    Bytes p = {static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto), code, 1,
               static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len)};
    p.insert(p.end(), data.begin(), data.end());
    return frame(sel, 0, 0, p);
}

}  // namespace

int main(int argc, char **argv)
{
    if (fuzz_mutate::run_files(argc, argv))
        return 0;
    // Selector bits: 0x01 session frame, 0x06 sender, 0x08 sessions first, 0x10 the unit's
    // session id, 0x20 the concentrator's rather than the client's.
    const Bytes tags = {0x01, 0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x04, 'a',  'b',  'c', 'd',
                        0x01, 0x04, 0x00, 0x02, 'c',  'k',  0x02, 0x03, 0x00, 0x01, '!'};
    std::vector<Bytes> seeds;
    for (uint8_t code : {0x09, 0x07, 0x19, 0x65, 0xa7, 0x00, 0x42})
        for (uint8_t sel : {0x00, 0x02, 0x08, 0x18})
            seeds.push_back(frame(sel, code, 0x42, tags));
    for (uint8_t sel : {0x19, 0x3b, 0x1b}) {
        seeds.push_back(control(sel, 0xc021, 1, {1, 4, 0x05, 0xd4, 5, 6, 1, 2, 3, 4, 3, 4, 0xc0, 0x23}));
        seeds.push_back(control(sel, 0xc021, 9, {0, 0, 0, 0}));
        seeds.push_back(control(sel, 0xc023, 1, {3, 'a', 'b', 'c', 2, 'x', 'y'}));
        seeds.push_back(control(sel, 0xc223, 2, Bytes(17, 0x10)));
        seeds.push_back(control(sel, 0x8021, 1, {3, 6, 10, 0, 0, 2, 129, 6, 0, 0, 0, 0}));
        seeds.push_back(
            frame(sel, 0, 0, {0x00, 0x21, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1}));
    }
    fuzz_mutate::run_mutations(seeds, 47, 400000, [](std::mt19937 &rng) { return static_cast<uint8_t>(rng()); });
    return 0;
}
