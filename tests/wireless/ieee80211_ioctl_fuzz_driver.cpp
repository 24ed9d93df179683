// A driver for the 802.11 ioctl fuzz target where libFuzzer is not linked: every get and set
// request type with data where it has some, the direct commands, WaveLAN records of every id
// and embedded-pointer queries, then mutations of them (values, lengths, pointer fields), and
// any input files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Sends ioctl requests to LLVMFuzzerTestOneInput and calls the finish function at the end. An
// input is a selector byte, a command index and the argument, with any data behind it. The
// builders write pointer fields as offsets into the message the target assembles, so the layout
// here must agree with the target's header size and command table. Named files are replayed as
// they are; otherwise the seeds run once unchanged and then as edited copies drawn from a
// generator with a constant start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_ieee80211_ioctl_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

// Command indexes of the target's table.
enum : uint8_t {
    // The order must follow the target's kCommands, because the value is used as an index there:
    // SWI is 14 and selects SIOCSIFGENERIC_WI. An entry added in one place only would shift the
    // later commands.
    SET,
    GET,
    SNWID,
    GNWID,
    SNWKEY,
    GNWKEY,
    SPOWER,
    GPOWER,
    SBSSID,
    GBSSID,
    SCHAN,
    GCHAN,
    STATS,
    ZSTATS,
    SWI,
    GWI,
    MTU,
    GMEDIA,
    SMEDIA,
    QUERY
};

// Must equal the target's HDR. The argument is copied in behind that many bytes, so a pointer to
// argument byte n is written as kHdr + n.
constexpr uint32_t kHdr = 16;

// Copies in host byte order and works at unaligned offsets. Nothing checks the range: the caller
// must have sized b to hold off + 2 bytes.
void put16(Bytes &b, size_t off, uint16_t v)
{
    std::memcpy(b.data() + off, &v, 2);
}
void put32(Bytes &b, size_t off, uint32_t v)
{
    std::memcpy(b.data() + off, &v, 4);
}

// A request of a type: name, type, value, length, data pointer at the data behind it.
Bytes request(uint8_t sel, uint8_t cmd, uint16_t type, int16_t val, const Bytes &data)
{
    Bytes b = {sel, cmd};
    Bytes arg(28, 0);
    // Bit 0 of the selector also picks the radio in the target, so the name agrees with the radio
    // that is called. The zeros behind it terminate the string.
    std::memcpy(arg.data(), sel & 1 ? "fzi1" : "fzi0", 4);
    put16(arg, 16, type);
    put16(arg, 18, static_cast<uint16_t>(val));
    put16(arg, 20, static_cast<uint16_t>(data.size()));
    // The 28-byte argument is padded to 32 below, which puts the data at message offset 16 + 32 =
    // 48. Without data both length and pointer are zero.
    put32(arg, 24, data.empty() ? 0 : kHdr + 32);
    arg.resize(32, 0);
    b.insert(b.end(), arg.begin(), arg.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// An interface request whose data pointer names a record behind it.
Bytes ifreq_with(uint8_t sel, uint8_t cmd, const Bytes &rec, uint32_t len_at_20 = 0)
{
    Bytes b = {sel, cmd};
    Bytes arg(144, 0);
    std::memcpy(arg.data(), sel & 1 ? "fzi1" : "fzi0", 4);
    // The record follows the 144-byte argument, at message offset 160.
    put32(arg, 16, kHdr + 144);
    put32(arg, 20, len_at_20);
    b.insert(b.end(), arg.begin(), arg.end());
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
}

// The record is 1028 bytes whatever it carries: two 16-bit fields and 1024 bytes for values. words
// is stored as given and not counted from vals, so the two can disagree.
Bytes wi(uint16_t words, uint16_t type, std::initializer_list<uint16_t> vals)
{
    Bytes r(1028, 0);
    put16(r, 0, words);
    put16(r, 2, type);
    size_t i = 4;
    for (uint16_t v : vals) {
        put16(r, i, v);
        i += 2;
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        fuzz_ieee80211_ioctl_finish();
        return 0;
    }
    std::vector<Bytes> seeds;
    Bytes key64(64, 0);
    key64[0] = 3;
    put16(key64, 2, 1);
    key64[4] = 16;
    key64[5] = 3;
    Bytes mlme(42, 0);
    mlme[0] = 3;
    std::memset(mlme.data() + 4, 0xff, 6);
    Bytes chans(32, 0xff);
    // Types without a case keep data empty and go out with a null pointer and length 0.
    for (uint16_t t = 1; t <= 74; t++) {
        Bytes data;
        switch (t) {
        case 1:
            data = {'f', 'z', 'i'};
            break;
        case 4:
            data = Bytes(13, 0x42);
            break;
        case 15:
        case 54:
        case 55:
            data = {2, 0, 0, 0, 0xf1, 2};
            break;
        case 19:
            data = key64;
            break;
        case 20:
            data = {1, 0, 0, 0, 0, 0, 0};
            break;
        case 21:
            data = mlme;
            break;
        case 22:
            data = {0xdd, 2, 1, 2};
            break;
        case 24:
        case 42:
        case 45:
            // Still fits whole: 16 + 32 + 1500 = 1548 bytes of the target's 2036.
            data = Bytes(1500, 0);
            break;
        case 27:
            data = chans;
            break;
        case 39:
        case 40:
        case 44:
            data = {2, 0, 0, 0, 0xf1, 2, 0, 0};
            break;
        }
        // The low two bits of the type become radio and privilege, so sets go through the four
        // combinations: type 5 gives selector 1, the station without privileges. The gets below
        // always carry the privilege bit and only alternate the radio.
        seeds.push_back(request(static_cast<uint8_t>(t & 3), SET, t, static_cast<int16_t>(t % 3), data));
        seeds.push_back(request(static_cast<uint8_t>((t & 1) | 2), GET, t, 1, data));
    }
    Bytes nwid = {3, 'f', 'z', 'i'};
    // One length byte and 32 bytes of name.
    nwid.resize(33, 0);
    seeds.push_back(ifreq_with(2, SNWID, nwid));
    seeds.push_back(ifreq_with(1, GNWID, nwid));
    Bytes nwkey(56, 0);
    put32(nwkey, 16, 1);
    put32(nwkey, 20, 1);
    put32(nwkey, 24, 5);
    // The five key bytes are appended behind this 56-byte argument, at message offset 72. The
    // other three slots get a length of all ones and a null pointer.
    put32(nwkey, 28, kHdr + 56);
    for (int i = 1; i < 4; i++)
        put32(nwkey, 24 + 8 * static_cast<size_t>(i), 0xffffffffu);
    nwkey.insert(nwkey.end(), {1, 2, 3, 4, 5});
    seeds.push_back(Bytes{2, SNWKEY});
    seeds.back().insert(seeds.back().end(), nwkey.begin(), nwkey.end());
    seeds.push_back(Bytes{0, GNWKEY});
    seeds.back().insert(seeds.back().end(), nwkey.begin(), nwkey.end());
    for (uint8_t c : {SPOWER, GPOWER, SBSSID, GBSSID, SCHAN, GCHAN, MTU, GMEDIA, SMEDIA}) {
        Bytes b = {3, c};
        b.resize(2 + 40, 0);
        // Argument byte 16, the first behind the interface name.
        b[2 + 16] = 6;
        seeds.push_back(b);
    }
    seeds.push_back(ifreq_with(0, STATS, Bytes(388, 0), 388));
    // Claims 100 bytes for a 388-byte record, where the seed above gives the full length.
    seeds.push_back(ifreq_with(2, ZSTATS, Bytes(388, 0), 100));
    for (uint16_t id : {0x0100, 0x0600, 0x0700, 0xfc00, 0xfc01, 0xfc02, 0xfc03, 0xfc07, 0xfc09, 0xfc0c,
                        0xfc0e, 0xfc20, 0xfc2a, 0xfc2d, 0xfc81, 0xfc82, 0xfc83, 0xfc84, 0xfc85, 0xfcb0,
                        0xfcb1, 0xfce1, 0xfd10, 0xfd41, 0xfd42, 0xfd43, 0xfd44, 0xfd45, 0xfdc1}) {
        // Sets go to the access point with privileges, gets to the station without them.
        seeds.push_back(ifreq_with(2, SWI, wi(id == 0xfcb0 ? 33 : 2, id, {1, 'f', 'z'})));
        seeds.push_back(ifreq_with(1, GWI, wi(1, id, {})));
    }
    for (uint32_t dcmd : {0x801c69f4u, 0xc01c69f5u, 0x803869e8u, 0xc09069e6u, 0x80906939u, 0xc09069f6u}) {
        Bytes q = {0, QUERY};
        // 16 bytes for the query's own fields, 32 left zero, and 144 for the inner argument, which
        // therefore starts at 48.
        Bytes arg(16 + 32 + 144, 0);
        put32(arg, 0, dcmd);
        put32(arg, 4, 144);
        put32(arg, 8, 4);
        put32(arg, 48 + 16, 1);
        put32(arg, 48 + 20, 64);
        put32(arg, 48 + 24, 2);
        q.insert(q.end(), arg.begin(), arg.end());
        seeds.push_back(q);
    }
    std::mt19937 rng(80212);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 60000;
    for (long i = 0; i < runs; i++) {
        Bytes v = seeds[static_cast<size_t>(i) % seeds.size()];
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 5);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 5) {
                case 0:
                    v[rng() % v.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1: {  // a 16-bit value or length
                    // Skips the selector and command. The short-input branch avoids a modulo by
                    // zero, and the check below drops a write that would not fit.
                    size_t at = 2 + rng() % (v.size() > 4 ? v.size() - 4 : 1);
                    uint16_t w = static_cast<uint16_t>(rng() % 2 ? rng() : rng() % 600);
                    if (at + 2 <= v.size())
                        std::memcpy(v.data() + at, &w, 2);
                    break;
                }
                case 2: {  // a pointer field
                    size_t at = 2 + rng() % (v.size() > 6 ? v.size() - 6 : 1);
                    // Half of the values are offsets from 16 to 2215, which reach a little past
                    // the 2036-byte message area; the other half are arbitrary.
                    uint32_t w = rng() % 2 ? rng() : kHdr + rng() % 2200;
                    if (at + 4 <= v.size())
                        std::memcpy(v.data() + at, &w, 4);
                    break;
                }
                case 3:
                    // Leaves between 2 bytes and the present size, so selector and command survive
                    // and v.size() - 1 stays positive for the next edit.
                    v.resize(2 + rng() % (v.size() - 1));
                    break;
                default:
                    v[rng() % 2] = static_cast<uint8_t>(rng());
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    // The target also registers this function with atexit; its finished flag turns the second call
    // into a plain return.
    fuzz_ieee80211_ioctl_finish();
    return 0;
}
