// The short run of a fuzz target where libFuzzer is not linked (a unit test in the ordinary
// builds): the files named on the command line, or else the target's seeds once each and then
// seeds with one to five random edits (a byte after the first changed, the input cut or made
// longer, or the first byte, which picks what the target does with the rest, drawn again).
#ifndef KORVAN_TESTS_SUPPORT_FUZZ_MUTATE_H
#define KORVAN_TESTS_SUPPORT_FUZZ_MUTATE_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz_mutate {

using Bytes = std::vector<uint8_t>;

// Each file named on the command line as one input; false when there are none.
inline bool run_files(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    return argc > 1;
}

// `runs` inputs in all (KORVAN_FUZZ_RUNS overrides), from the generator seeded with `seed`;
// `first_byte(rng)` draws a new selector byte.
template <class FirstByte>
void run_mutations(const std::vector<Bytes> &seeds, uint32_t seed, long runs, FirstByte first_byte)
{
    std::mt19937 rng(seed);
    if (const char *n = std::getenv("KORVAN_FUZZ_RUNS"))
        runs = std::atol(n);
    for (long i = 0; i < runs; i++) {
        Bytes v = seeds[static_cast<size_t>(i) % seeds.size()];
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 5);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 5) {
                case 0:
                case 1:
                    if (v.size() > 1)
                        v[1 + rng() % (v.size() - 1)] = static_cast<uint8_t>(rng());
                    break;
                case 2:
                    v.resize(1 + rng() % v.size());
                    break;
                case 3:
                    v.resize(v.size() + rng() % 200, static_cast<uint8_t>(rng()));
                    break;
                default:
                    v[0] = first_byte(rng);
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
}

}  // namespace fuzz_mutate

#endif
