// A driver for the PF_KEY fuzz target where libFuzzer is not linked: well-formed messages of
// every type, then mutations of them (bytes, extension lengths and types, address lengths and
// families, truncation and growth), and any input files named on the command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "pfkey_client.h"

// Takes one input as a selector byte followed by the raw message. The first call also starts the
// stack, so no set-up is needed here; an input of size 0 writes nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void pfkey_fuzz_summary(void);

namespace {

using pfk::Bytes;
using pfk::Message;

// Puts the selector in front of a message. In it, bit 0 asks for the length field to be made to
// match and bit 1 picks the writing socket, so 0 sends the bytes unchanged on the first socket.
Bytes with_selector(uint8_t sel, const Bytes &m)
{
    Bytes v{sel};
    v.insert(v.end(), m.begin(), m.end());
    return v;
}

// Builds the messages that mutations start from. Their order matters, because main first sends
// them once unchanged: the SA with SPI 0x1001 is added before the messages that get and delete it.
std::vector<Bytes> seeds()
{
    Bytes a = pfk::sin4(192, 0, 2, 1), b = pfk::sin4(192, 0, 2, 2), lo = pfk::sin4(127, 0, 0, 1);
    Bytes a6 = pfk::sin6("2001:db8::1"), b6 = pfk::sin6("2001:db8::2");
    Bytes k16(16, 0x11), k20(20, 0x22);
    // Key lengths fit the algorithm numbers given to sa(): 20 bytes for authentication 3
    // (HMAC-SHA1) and 16 bytes for encryption 12 (AES-CBC).
    auto esp = [&](uint8_t type, uint32_t spi, const Bytes &src, const Bytes &dst) {
        Message m(type, 3, spi, 1);
        m.sa(spi, 4, 3, 12).sa2(2, 7).lifetime(3, 0, 20).lifetime(4, 0, 10).address(5, src).address(6, dst);
        return m.key(8, k20).key(9, k16).bytes();
    };
    Bytes tunnel = pfk::request(50, 2, 3, 0, a, b);
    Bytes transport = pfk::request(51, 1, 2);
    // Two requests back to back, so that a policy extension carrying more than one of them is
    // parsed too.
    Bytes reqs = tunnel;
    reqs.insert(reqs.end(), transport.begin(), transport.end());
    std::vector<Bytes> out = {
        esp(3, 0x1001, a, b),
        esp(3, 0x1002, a6, b6),
        Message(1, 3, 5, 1).address(5, a).address(6, lo).spirange(1000, 2000).bytes(),
        Message(1, 9, 6, 1).address(5, a).address(6, b).bytes(),
        esp(2, 1000, a, lo),
        Message(5, 3, 7).sa(0x1001).address(5, a).address(6, b).bytes(),
        Message(4, 3, 8).sa(0x1001).address(5, a).address(6, b).bytes(),
        Message(4, 3, 9).address(5, a).address(6, b).bytes(),
        Message(7, 3, 10).bytes(),
        Message(9, 0, 11).bytes(),
        Message(10, 0, 12).bytes(),
        Message(11, 1, 13).bytes(),
        Message(6, 3, 14).address(5, a).address(6, b).raw(13, Bytes(4, 0)).bytes(),
        Message(14, 0, 15).policy(2, 2, reqs).address(5, a, 24).address(6, b, 24).bytes(),
        Message(13, 0, 16).policy(2, 1, transport).lifetime(3, 0, 5).address(5, a6, 64).address(6, b6, 64).bytes(),
        Message(20, 0, 17).policy(2, 2).address(5, a, 16, 6).address(6, b, 16, 6).bytes(),
        Message(15, 0, 18).policy(2, 2).address(5, a, 24).address(6, b, 24).bytes(),
        Message(16, 0, 19).policy(0, 0, {}, 1).bytes(),
        Message(22, 0, 20).policy(0, 0, {}, 1).bytes(),
        Message(18, 0, 21).bytes(),
        Message(19, 0, 22).bytes(),
        Message(23, 3, 23).natt(1, 4500, 4500).bytes(),
        Message(3, 9, 24).sa(0x300, 0, 0, 2).address(5, a).address(6, b).bytes(),
    };
    std::vector<Bytes> sel;
    for (const Bytes &m : out)
        sel.push_back(with_selector(0, m));
    return sel;
}

}  // namespace

// With arguments, each file is replayed as one whole input, selector byte included, with no
// mutation. Otherwise the seeds are sent and then mutated.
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
    std::vector<Bytes> base = seeds();
    // The constant seed lets one build repeat the same mutations on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(29);
    // atol turns text that is not a number into 0, which means no runs at all.
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 6000;
    for (long i = 0; i < runs; i++) {
        // Each run starts from a fresh copy of a seed, so edits do not pile up from one run to the
        // next.
        Bytes v = base[size_t(i) % base.size()];
        // The first pass over the 23 seeds (i from 0 to 22) goes out unmodified; i = 23 is seed 0
        // again, now with edits.
        if (i >= long(base.size())) {
            int edits = 1 + int(rng() % 4);
            // An earlier edit may have cut the input down to the selector alone. The size test
            // stops there, since the modulus below would be 0.
            for (int e = 0; e < edits && v.size() >= 2; e++) {
                // Ranges from 1 to the last index, so this position never hits the selector.
                size_t at = 1 + rng() % (v.size() - 1);
                switch (rng() % 7) {
                case 0:   // a byte anywhere
                    v[at] = uint8_t(rng());
                    break;
                case 1:   // an extension's length or type (extension headers sit at 8-byte steps)
                    // The selector and the 16-byte base header put the first extension at index
                    // 17. At 25 bytes one whole 8-byte step fits and the modulus is 1; with fewer
                    // it would be 0.
                    if (v.size() >= 25) {
                        size_t ext = 17 + 8 * (rng() % ((v.size() - 17) / 8));
                        // Offsets 0 and 1 are the length and 2 and 3 the type, both little-endian,
                        // so a small value in a high byte still makes a large number.
                        v[ext + (rng() % 4)] = uint8_t(rng() % 32);
                    }
                    break;
                case 2:   // an address's length or family byte
                    // Index 25 is 8 bytes into the first extension, where an address extension
                    // holds its socket address. At 33 bytes there is exactly one such step to
                    // choose from.
                    if (v.size() >= 33)
                        v[25 + 8 * (rng() % ((v.size() - 25) / 8))] = uint8_t(rng() % 40);
                    break;
                case 3:   // the selector: which socket, whether the length is made to match
                    v[0] = uint8_t(rng());
                    break;
                case 4:   // shorter
                    // Leaves between 1 byte and the current size, so the selector survives.
                    v.resize(1 + rng() % v.size());
                    break;
                case 5:   // longer
                    // Adds 0 to 39 units of 8 bytes, all filled with one random value, which keeps
                    // the message's alignment as it was.
                    v.resize(v.size() + 8 * (rng() % 40), uint8_t(rng()));
                    break;
                default:  // the header's type or SA type
                    v[2 + rng() % 3] = uint8_t(rng() % 30);
                    break;
                }
            }
            if (v.size() < 2)
                continue;
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    // Runs before the exit handler, so messages drained during the final flush are not in these
    // counts.
    pfkey_fuzz_summary();
    return 0;
}
