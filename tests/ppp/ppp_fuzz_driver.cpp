// A driver for the PPP input fuzz target where libFuzzer is not linked: mutations of a few
// well-formed inputs (IPv4 and IPv6 frames, Van Jacobson's uncompressed and compressed TCP,
// Multilink fragments over both links of the bundle in either header format, packets made by
// our own BSD-Compress, Deflate and MPPE compressors with the options the target's
// decompressors have, raw line bytes with aborts and flags), then random bytes, and any input
// files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_ppp_finish(void);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFramed = 0x40, kVj = 0x08, kBundle = 0x10, kShort = 0x20;

Bytes ipv4(uint8_t proto, const Bytes &payload, uint8_t id = 1)
{
    size_t len = 20 + payload.size();
    Bytes v = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, id, 0x40, 0, 64, proto, 0, 0,
               192, 0, 2, 1, 192, 0, 2, 2};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (v[i] << 8) | v[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    v[10] = static_cast<uint8_t>(~sum >> 8);
    v[11] = static_cast<uint8_t>(~sum);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

Bytes tcp_segment(uint32_t seq, const Bytes &data)
{
    Bytes t = {0x13, 0x88, 0x00, 0x50, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
               static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0x50, 0x18, 0x10, 0, 0, 0, 0, 0};
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

// One record of a framed input: the line bit and damage bit, the length, the frame's bytes
// (address, control, protocol and information).
void record(Bytes &in, uint8_t ctl, uint16_t proto, const Bytes &info)
{
    Bytes f = {0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    f.insert(f.end(), info.begin(), info.end());
    in.push_back(ctl);
    in.push_back(f.size() >= 255 ? 255 : static_cast<uint8_t>(f.size()));
    in.insert(in.end(), f.begin(), f.end());
}

// Packets made by our own compressor with the option the target's decompressor `which` has.
Bytes compressed_input(unsigned which)
{
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes opt;
    const struct compressor *c = nullptr;
    switch (which) {
    case 1: opt = {0x15, 3, 0x20 | 12}; c = &ppp_bsd_compress; break;
    case 2: opt = {0x15, 3, 0x20 | 15}; c = &ppp_bsd_compress; break;
    case 3: opt = {0x1a, 4, 0x78, 0x00}; c = &ppp_deflate; break;
    case 4: opt = {0x1a, 4, 0x18, 0x00}; c = &ppp_deflate; break;
    case 5: opt = {0x12, 6, 0x01, 0, 0, 0x40}; c = &ppp_mppe; break;
    case 6: opt = {0x12, 6, 0x00, 0, 0, 0x20}; c = &ppp_mppe; break;
    default: opt = {0x12, 6, 0x00, 0, 0, 0x40}; c = &ppp_mppe; break;
    }
    Bytes full = opt;
    if (c == &ppp_mppe)
        full.insert(full.end(), key.begin(), key.end());
    void *st = c->comp_alloc(full.data(), static_cast<int>(full.size()));
    Bytes in = {static_cast<uint8_t>(kFramed | which), 0};
    if (st == nullptr || !c->comp_init(st, opt.data(), static_cast<int>(opt.size()), 0, 0, 0)) {
        if (st != nullptr)
            c->comp_free(st);
        return in;
    }
    for (int k = 0; k < 4; k++) {
        Bytes text;
        for (int i = 0; i < 60; i++)
            text.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20]));
        Bytes pkt = {0xff, 0x03, 0x00, 0x21};
        Bytes ip = ipv4(17, text, static_cast<uint8_t>(k));
        pkt.insert(pkt.end(), ip.begin(), ip.end());
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
        if (m == nullptr)
            break;
        std::memcpy(mtod(m, uint8_t *), pkt.data(), pkt.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(pkt.size());
        struct mbuf *out = nullptr;
        c->compress(st, &out, m, m->m_pkthdr.len, 1504);
        struct mbuf *send = out != nullptr ? out : m;
        Bytes wire;
        for (struct mbuf *n = send; n != nullptr; n = n->m_next)
            wire.insert(wire.end(), mtod(n, uint8_t *), mtod(n, uint8_t *) + n->m_len);
        if (wire.size() > 4)
            record(in, 0, static_cast<uint16_t>((wire[2] << 8) | wire[3]), Bytes(wire.begin() + 4, wire.end()));
        m_freem(out);
        m_freem(m);
    }
    c->comp_free(st);
    return in;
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
        fuzz_ppp_finish();
        return 0;
    }
    // The stack starts with the first input; the compressors below need its buffers.
    const uint8_t none[2] = {0, 0};
    LLVMFuzzerTestOneInput(none, sizeof none);
    const Bytes echo = {8, 0, 0xf7, 0xff, 0, 0, 0, 0, 1, 2, 3, 4};
    std::vector<Bytes> seeds;
    {
        Bytes in = {kFramed, 0};
        record(in, 0, 0x0021, ipv4(1, echo));
        Bytes ip6 = {0x60, 0, 0, 0, 0, 8, 58, 64};
        ip6.resize(40, 0);
        ip6[23] = 1;
        ip6[39] = 2;
        Bytes icmp6 = {128, 0, 0, 0, 0, 1, 0, 1};
        ip6.insert(ip6.end(), icmp6.begin(), icmp6.end());
        record(in, 0, 0x0057, ip6);
        record(in, 2, 0x0021, ipv4(1, echo));   // a broken check sequence
        record(in, 0, 0xc021, {0x09, 0x01, 0x00, 0x08, 0, 0, 0, 0});
        seeds.push_back(in);
    }
    {
        // Van Jacobson: the uncompressed form fills slot 3, the compressed forms use it.
        Bytes in = {kFramed | kVj, 0};
        Bytes ip = ipv4(6, tcp_segment(1000, Bytes(20, 'a')));
        ip[9] = 3;
        record(in, 0, 0x002f, ip);
        record(in, 0, 0x002d, {0x40 | 0x08, 3, 0x00, 0x00, 20, 'b', 'b', 'b', 'b'});
        record(in, 0, 0x002d, {0x0b, 0x00, 0x00, 'c', 'c'});
        record(in, 0, 0x002d, {0x4f, 9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        seeds.push_back(in);
    }
    for (bool shortseq : {false, true}) {
        // Multilink: a packet in three fragments over both links, its first last, then a lost
        // middle, then a whole packet (each link's numbers rise).
        Bytes in = {static_cast<uint8_t>(kFramed | kBundle | (shortseq ? kShort : 0)), 0};
        Bytes pkt = {0x00, 0x21};
        Bytes ip = ipv4(1, echo);
        pkt.insert(pkt.end(), ip.begin(), ip.end());
        auto hdr = [&](uint8_t flags, uint32_t seq) {
            if (shortseq)
                return Bytes{static_cast<uint8_t>(flags | ((seq >> 8) & 0xf)), static_cast<uint8_t>(seq)};
            return Bytes{flags, static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        };
        auto frag = [&](uint8_t ctl, uint8_t flags, uint32_t seq, size_t from, size_t to) {
            Bytes f = hdr(flags, seq);
            f.insert(f.end(), pkt.begin() + static_cast<long>(from), pkt.begin() + static_cast<long>(to));
            record(in, ctl, 0x003d, f);
        };
        frag(1, 0x00, 1, 10, 20);
        frag(1, 0x40, 2, 20, pkt.size());
        frag(0, 0x80, 0, 0, 10);
        frag(0, 0x80, 3, 0, 10);
        frag(0, 0x40, 5, 20, pkt.size());
        frag(1, 0xc0, 6, 0, pkt.size());
        seeds.push_back(in);
    }
    for (unsigned which = 1; which <= 7; which++)
        seeds.push_back(compressed_input(which));
    {
        // Raw line bytes: an abort, flags back to back, escapes, a frame without address and
        // control, a frame cut by the end.
        Bytes in = {0, 0x10};
        Bytes raw = {0x7e, 0xff, 0x7d, 0x7e, 0x7e, 0x7e, 0x21, 0x45, 0x00, 0x7d, 0x5e, 0x7d, 0x5d, 0x7e,
                     0xff, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x1c};
        in.insert(in.end(), raw.begin(), raw.end());
        seeds.push_back(in);
    }
    std::mt19937 rng(1717);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 100000;
    for (long i = 0; i < runs; i++) {
        Bytes v = seeds[static_cast<size_t>(i) % seeds.size()];
        if (i >= static_cast<long>(seeds.size())) {
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 6) {
                case 0:
                case 1:
                    if (v.size() > 2)
                        v[2 + rng() % (v.size() - 2)] = static_cast<uint8_t>(rng());
                    break;
                case 2:
                    v.resize(2 + rng() % (v.size() - 1));
                    break;
                case 3:
                    v.resize(v.size() + rng() % 300, static_cast<uint8_t>(rng()));
                    break;
                case 4:
                    v[1] = static_cast<uint8_t>(rng());
                    break;
                default:
                    // Another setting of the same kind of input: the framing bit stays.
                    v[0] = static_cast<uint8_t>((v[0] & kFramed) | (rng() & ~kFramed));
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_ppp_finish();
    return 0;
}
