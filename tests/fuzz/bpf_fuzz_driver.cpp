// A driver for the filter-machine fuzz target where libFuzzer is not linked: random inputs,
// most of them repaired into programs the validator takes, and any input files named on the
// command line.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        return 0;
    }
    std::mt19937 rng(125);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 200000;
    for (long i = 0; i < runs; i++) {
        size_t insns = 1 + rng() % 24;
        std::vector<uint8_t> v;
        v.push_back(static_cast<uint8_t>(rng() % 8 != 0));   // mostly repaired
        v.push_back(static_cast<uint8_t>(rng() % 16 == 0 ? rng() : insns));
        for (size_t j = 0; j < insns * 8; j++)
            v.push_back(static_cast<uint8_t>(rng()));
        size_t pkt = rng() % 80;
        for (size_t j = 0; j < pkt + 1; j++)
            v.push_back(static_cast<uint8_t>(rng()));
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    return 0;
}
