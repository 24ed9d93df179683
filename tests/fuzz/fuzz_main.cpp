// A driver for the fuzz targets where libFuzzer is not linked: the input files named on the
// command line, else a fixed number of random inputs (KORVAN_FUZZ_RUNS, a seed of its own per
// run in KORVAN_FUZZ_SEED). It runs in the ordinary test builds, under the sanitizers.
#include <cstdint>
#include <cstdio>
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
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 300;
    unsigned seed = std::getenv("KORVAN_FUZZ_SEED") ? unsigned(std::atol(std::getenv("KORVAN_FUZZ_SEED"))) : 4242;
    std::mt19937 rng(seed);
    for (long i = 0; i < runs; i++) {
        std::vector<uint8_t> v(16 + rng() % 400);
        for (auto &b : v)
            b = uint8_t(rng());
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    std::printf("%ld inputs\n", runs);
    return 0;
}
