// A driver for the 802.11 fuzz target where libFuzzer is not linked: well-formed frames of
// every kind the layer takes (management frames with their elements, data frames in every
// direction, protected ones with WEP, TKIP and CCMP headers, QoS data, fragments, control
// frames, EAPOL), then mutations of them, and any input files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Feeds byte buffers one at a time to LLVMFuzzerTestOneInput and calls fuzz_ieee80211_finish once
// after the last. With arguments, each named file is one input and nothing is generated. Without
// them, small builders join selector byte, 802.11 header and body into a seed list, which is sent
// once unchanged and then over and over as edited copies. The generator starts from a constant, so
// the same build repeats the same inputs and a failing iteration can be reached again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_ieee80211_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAp = {0x02, 0, 0, 0, 0xf0, 0x01};
const Bytes kPeer = {0x02, 0, 0, 0, 0xf0, 0x03};
const Bytes kClient = {0x02, 0, 0, 0, 0xf0, 0x06};
const Bytes kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Bytes kOther = {0x02, 0, 0, 0, 0xee, 0x01};

// The left operand is taken by value, so the shared constants stay unchanged and an operand can
// even be added to itself.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the 24-byte three-address header: frame control, a zero duration, the addresses and the
// sequence control, low byte first. The low four bits of seq are the fragment number, so the
// default 0x10 is sequence 1, fragment 0, and 0x11 and 0x12 are fragments 1 and 2 of the same
// sequence.
Bytes header(uint8_t fc0, uint8_t fc1, const Bytes &a1, const Bytes &a2, const Bytes &a3, uint16_t seq = 0x10)
{
    return Bytes{fc0, fc1, 0, 0} + a1 + a2 + a3 + Bytes{static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
}

// Elements laid end to end as id, length, value. The lengths have to match the bytes, so that a
// parser stepping from one to the next ends exactly at byte 76; damage is left to the mutations.
Bytes elements()
{
    return Bytes{0,    2,    'f',  'z', 1,    4,    0x82, 0x84, 0x8b, 0x96, 3,    1,    6,    5,    4,    0,
                 1,    0,    0,    42,  1,    0,    50,   4,    0x0c, 0x12, 0x18, 0x24, 48,   20,   1,    0,
                 0x00, 0x0f, 0xac, 4,   1,    0,    0x00, 0x0f, 0xac, 4,    1,    0,    0x00, 0x0f, 0xac, 2,
                 0,    0,    221,  24,  0x00, 0x50, 0xf2, 2,    1,    1,    0,    0,    3,    0xa4, 0,    0,
                 0x27, 0xa4, 0,    0,   0x42, 0x43, 0x5e, 0,    0x62, 0x32, 0x2f, 0};
}

// Returns 12 + payload bytes: an 8-byte SNAP header, the first four bytes of an IPv4 header, then
// filler. The IP length field stays 40 whatever payload is.
Bytes snap_ip(size_t payload)
{
    Bytes b = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 40};
    b.resize(b.size() + payload, 0x11);
    return b;
}

// The selector is byte 0 of the input, which moves the frame to offset 1 and its body to offset
// 25.
Bytes with_sel(uint8_t sel, const Bytes &f)
{
    return Bytes{sel} + f;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration. A file
            // that cannot be opened gives an empty input.
            Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        fuzz_ieee80211_finish();
        return 0;
    }
    // The 12 bytes that precede the elements in beacons and probe responses: timestamp, interval,
    // capabilities.
    const Bytes fixed = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x21, 0x04};
    const Bytes wep_iv = {1, 2, 3, 0x40};
    // Bit 0x20 in the fourth byte marks the 8-byte extended form, which TKIP and CCMP share; the
    // WEP header above lacks it and is 4 bytes long.
    const Bytes tkip_iv = {0, 0x20, 1, 0x20, 0, 0, 0, 0};
    const Bytes ccmp_iv = {1, 0, 0, 0x20, 0, 0, 0, 0};
    // Protected data seeds end in zeros where the cipher's check value sits: 4 bytes for WEP, 12
    // for TKIP (8 and 4), 8 for CCMP. In the EAPOL seed the length 95 covers the type byte 2 and
    // 94 zeros.
    std::vector<Bytes> seeds = {
        // The access point: authentication, association, probes, data from its station.
        with_sel(0, header(0xb0, 0, kAp, kOther, kAp) + Bytes{0, 0, 1, 0, 0, 0}),
        with_sel(0, header(0xb0, 0x40, kAp, kOther, kAp) + wep_iv + Bytes(140, 0x55)),
        with_sel(0, header(0x00, 0, kAp, kOther, kAp) + Bytes{0x21, 0x04, 10, 0} + elements()),
        with_sel(0, header(0x20, 0, kAp, kClient, kAp) + Bytes{0x21, 0x04, 10, 0} + kAp + elements()),
        with_sel(0, header(0x40, 0, kBcast, kOther, kBcast) + elements()),
        with_sel(4, header(0x08, 0x01, kAp, kClient, kOther) + snap_ip(40)),
        with_sel(4, header(0x88, 0x41, kAp, kClient, kOther) + Bytes{5, 0} + ccmp_iv + snap_ip(40) + Bytes(8, 0)),
        with_sel(0, header(0x08, 0x41, kAp, kClient, kBcast) + wep_iv + snap_ip(20) + Bytes(4, 0)),
        with_sel(0, header(0x08, 0x05, kAp, kClient, kOther, 0x11) + snap_ip(100)),
        with_sel(0, header(0x08, 0x01, kAp, kClient, kOther, 0x12) + Bytes(60, 0x22)),
        with_sel(0, header(0x48, 0x11, kAp, kClient, kAp)),
        with_sel(0, Bytes{0xa4, 0x10, 0x01, 0xc0} + kAp + kClient),
        with_sel(0, Bytes{0xa0, 0, 0, 0} + kAp + kClient + kAp + Bytes{0, 0, 8, 0}),
        with_sel(8, header(0x08, 0x41, kAp, kClient, kOther) + snap_ip(10)),
        with_sel(0, header(0x08, 0x01, kAp, kClient, kAp) +
                        Bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x8e, 1, 3, 0, 95, 2} + Bytes(94, 0)),
        // The station: beacons, responses, data from its access point, TKIP frames.
        with_sel(1, header(0x80, 0, kBcast, kPeer, kPeer) + fixed + elements()),
        with_sel(1, header(0x50, 0, Bytes{0x02, 0, 0, 0, 0xf0, 0x02}, kPeer, kPeer) + fixed + elements()),
        with_sel(1, header(0xc0, 0, Bytes{0x02, 0, 0, 0, 0xf0, 0x02}, kPeer, kPeer) + Bytes{3, 0}),
        with_sel(1, header(0x08, 0x42, Bytes{0x02, 0, 0, 0, 0xf0, 0x02}, kPeer, kOther) + tkip_iv + snap_ip(40) +
                        Bytes(12, 0)),
        with_sel(1, header(0x08, 0x02, kBcast, kPeer, kOther) + snap_ip(30)),
        // IBSS and monitor.
        with_sel(2,
                 header(0x80, 0, kBcast, kOther, kOther) + Bytes{0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x02, 0} + elements()),
        with_sel(2, header(0x08, 0x00, Bytes{0x02, 0, 0, 0, 0xf0, 0x04}, kOther, kOther) + snap_ip(30)),
        with_sel(3, header(0x08, 0x03, kAp, kClient, kOther) + kOther + snap_ip(30)),
        with_sel(3, Bytes{0xd4, 0, 0, 0} + kAp),
    };
    std::mt19937 rng(80211);
    // Text that is not a number becomes 0, and then only the finish call runs.
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 100000;
    for (long i = 0; i < runs; i++) {
        Bytes v = seeds[static_cast<size_t>(i) % seeds.size()];
        // The first pass sends each seed as built; edits start when the index wraps round to seed
        // 0.
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits && !v.empty(); e++) {
                switch (rng() % 5) {
                case 0:
                    v[rng() % v.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    // Keeps at least one byte, so the modulo by v.size() in later edits never
                    // divides by zero.
                    v.resize(1 + rng() % v.size());
                    break;
                case 2:
                    v.resize(v.size() + rng() % 600, static_cast<uint8_t>(rng()));
                    break;
                case 3:  // an element length or a header byte
                    // Offset 25 is the first byte behind selector and header. One value in eight
                    // is 255, the longest length an element can claim; the rest are 0 to 39, near
                    // real lengths.
                    if (v.size() > 40)
                        v[25 + rng() % (v.size() - 25)] = static_cast<uint8_t>(rng() % 8 == 0 ? 255 : rng() % 40);
                    break;
                default:
                    v[0] = static_cast<uint8_t>(rng());
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_ieee80211_finish();
    return 0;
}
