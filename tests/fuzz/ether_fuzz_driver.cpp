// A driver for the Ethernet fuzz target where libFuzzer is not linked: mutations of a few
// well-formed frames, then random bytes, and any input files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Feeds the target inputs made of a selector byte and then a frame. With arguments, only the named
// files are replayed; without, the first ten runs send the seeds unchanged and later runs copy
// them in turn and edit the copy at random. Both paths end in fuzz_ether_finish, which the target
// also registers for exit; its second call returns at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_ether_finish(void);

namespace {

// The destination is first:00:00:00:00:01, so the default 0x02 gives the fake interfaces' own
// address, while 0xff and 0x33 set the group bit. The type goes in network order.
std::vector<uint8_t> frame(uint8_t sel, uint16_t type, size_t payload, uint8_t first = 0x02)
{
    std::vector<uint8_t> v = {sel, first, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02,
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    v.resize(v.size() + payload, 0x45);
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        fuzz_ether_finish();
        return 0;
    }
    // Selector 8 | 0x30 is 0x38, which the target reads as interface 0 with a split of 1 + 3 = 4.
    std::vector<std::vector<uint8_t>> seeds = {
        frame(0, 0x0800, 40), frame(1, 0x0806, 28, 0xff), frame(2, 0x86dd, 40, 0x33), frame(4, 0x8100, 50),
        frame(8 | 0x30, 0x8864, 20), frame(3, 0x0806, 28), frame(0, 0x8809, 1), frame(0, 1500, 40),
        frame(5, 0x0800, 1500), frame(0, 0x8863, 0),
    };
    std::mt19937 rng(4242);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 100000;
    for (long i = 0; i < runs; i++) {
        std::vector<uint8_t> v = seeds[static_cast<size_t>(i) % seeds.size()];
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 4) {
                case 0:
                    v[rng() % v.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    v.resize(rng() % (v.size() + 1));
                    break;
                case 2:
                    v.resize(v.size() + rng() % 2000, static_cast<uint8_t>(rng()));
                    break;
                default:
                    if (!v.empty())
                        v[0] = static_cast<uint8_t>(rng());
                }
                // A cut to length 0 must not stand: the next edit may take rng() % v.size(), a
                // division by zero on an empty vector.
                if (v.empty())
                    v.push_back(0);
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_ether_finish();
    return 0;
}
