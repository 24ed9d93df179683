// A driver for the fuzz target where libFuzzer is not linked: a fixed number of generated
// inputs (mutations of a few well-formed frames, then random bytes) and any input files named
// on the command line. It runs in the ordinary test builds, under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "plat/iomsg.h"

// Drives the device-control target with inputs made of a selector byte, a message header and a
// body. Named files are replayed alone; otherwise the seeds go in unchanged first, then copies of
// them, taken in turn, with one to eight random edits each. fuzz_devctl_finish closes the target's
// files for good, so it has to come after the last input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_devctl_finish(void);

namespace {

// Bit 0 of the selector stays clear for a device-control message and bits 1 and 2 pick the file,
// so 4 means file 2. nbytes is only what the header claims: one seed claims 2672 with 100 bytes
// behind it. The 16 has to cover sizeof h, or the copy overruns v when arg is 0.
std::vector<uint8_t> devctl_seed(uint8_t sel, uint32_t dcmd, int32_t nbytes, size_t arg)
{
    std::vector<uint8_t> v(1 + 16 + arg, 0);
    v[0] = sel;
    struct _io_devctl h = {_IO_DEVCTL, 0, static_cast<int32_t>(dcmd), nbytes, 0};
    std::memcpy(v.data() + 1, &h, sizeof h);
    return v;
}

// Bit 0 is forced on to mark a private message, so sel 2 becomes 3, which is still file 1.
std::vector<uint8_t> msg_seed(uint8_t sel, uint16_t subtype, size_t body)
{
    std::vector<uint8_t> v(1 + 8 + body, 0);
    v[0] = static_cast<uint8_t>(sel | 1);
    struct _io_msg m = {_IO_MSG, 0, _IOMGR_TCPIP, subtype};
    std::memcpy(v.data() + 1, &m, sizeof m);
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
        fuzz_devctl_finish();
        return 0;
    }
    std::vector<std::vector<uint8_t>> seeds = {
        devctl_seed(0, DCMD_SOCK_BIND, 16, 16),       devctl_seed(2, DCMD_SOCK_GETSOCKNAME, 64, 0),
        devctl_seed(0, DCMD_SOCK_DESCRIBE, 200, 0),   devctl_seed(4, 0xca704404u, 2672, 100),
        devctl_seed(4, 0xc0400000u | ('z' << 8), 0, 0), devctl_seed(4, DCMD_EMBED_QUERY, 64, 64),
        devctl_seed(6, 0xc0080000u | ('y' << 8), 8, 8), devctl_seed(0, DCMD_ALL_SETFLAGS, 4, 4),
        devctl_seed(2, DCMD_FSYS_STATVFS, 168, 0),    devctl_seed(0, DCMD_SOCK_LISTEN, 4, 4),
        msg_seed(0, 0, 16),                            msg_seed(2, 5, 24),
        msg_seed(0, 1, 8),                             msg_seed(2, 6, 24),
        msg_seed(0, 2, 48),                            msg_seed(0, 3, 16),
        msg_seed(0, 4, 20),
    };
    std::mt19937 rng(12345);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 200000;
    for (long i = 0; i < runs; i++) {
        std::vector<uint8_t> v = seeds[static_cast<size_t>(i) % seeds.size()];
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 4) {
                case 0:   // a byte
                    v[rng() % v.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1: { // a 32-bit word (lengths, commands)
                    // Starting at 1 spares the selector. With 17 bytes, at is 1 to 12; with 5 or
                    // fewer it is 1, and the check below drops the write unless all four bytes
                    // fit.
                    size_t at = 1 + rng() % (v.size() > 5 ? v.size() - 5 : 1);
                    // About half the words lie between -100 and 4899, which takes in negative
                    // lengths and ones past the target's 2036-byte message area.
                    uint32_t w = (rng() % 2) ? rng() : static_cast<uint32_t>(int32_t(rng() % 5000) - 100);
                    if (at + 4 <= v.size())
                        std::memcpy(v.data() + at, &w, 4);
                    break;
                }
                case 2:   // shorter
                    // At least one byte stays, so the modulus in a later edit is never zero.
                    v.resize(1 + rng() % v.size());
                    break;
                default:  // longer
                    v.resize(v.size() + rng() % 600, static_cast<uint8_t>(rng()));
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_devctl_finish();
    std::printf("%ld inputs\n", runs);
    return 0;
}
