// The filter machine: the validator's table of programs; loads at the edges of buffers and
// chains (words and halves straddling mbufs, across three and more mbufs and empty ones,
// offsets near 2^32, indexed offsets that would wrap); division by X = 0 and opcodes outside
// the set; and, against libpcap as an independent reference, a table of filter expressions
// compiled by libpcap and run on a corpus of captured and crafted frames by libpcap's own
// machine and by ours, in a buffer and in chains split at every byte position: every verdict and
// snap length must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcap_ref.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Prog = std::vector<struct bpf_insn>;

// A chain of plain records cut from a packet at the given offsets (mbufs of this shape are all
// the machine reads: next, data, length). Empty pieces come from repeated offsets.
class Chain {
public:
    Chain(const Bytes &pkt, const std::vector<size_t> &cuts) : data_(pkt)
    {
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(pkt.size());
        mbufs_.resize(ends.size());
        for (size_t i = 0; i < ends.size(); i++) {
            struct mbuf &m = mbufs_[i];
            std::memset(static_cast<void *>(&m), 0, sizeof m);
            m.m_data = reinterpret_cast<char *>(data_.data()) + from;
            m.m_len = static_cast<int32_t>(ends[i] - from);
            m.m_next = i + 1 < ends.size() ? &mbufs_[i + 1] : nullptr;
            from = ends[i];
        }
    }
    const uint8_t *arg() const { return reinterpret_cast<const uint8_t *>(mbufs_.data()); }
    const struct mbuf *head() const { return mbufs_.data(); }

private:
    Bytes data_;
    std::vector<struct mbuf> mbufs_;
};

Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(0x10 + i);
    return b;
}

uint32_t run_buf(const Prog &p, const Bytes &pkt)
{
    return bpf_filter(p.data(), pkt.data(), static_cast<uint32_t>(pkt.size()), static_cast<uint32_t>(pkt.size()));
}

uint32_t run_chain(const Prog &p, const Bytes &pkt, const std::vector<size_t> &cuts)
{
    Chain c(pkt, cuts);
    return bpf_filter(p.data(), c.arg(), static_cast<uint32_t>(pkt.size()), 0);
}

// ---- The validator ------------------------------------------------------------------------

Prog ret_k(size_t n)
{
    return Prog(n, BPF_STMT(BPF_RET | BPF_K, 1));
}

TEST(BpfValidate, TableOfPrograms)
{
    struct row {
        const char *what;
        Prog prog;
        bool valid;
    };
    std::vector<row> rows = {
        {"no instructions", {}, false},
        {"one return", ret_k(1), true},
        {"512 instructions", ret_k(512), true},
        {"513 instructions", ret_k(513), false},
        {"no return at the end", {BPF_STMT(BPF_LD | BPF_IMM, 1)}, false},
        {"last is a jump", {BPF_STMT(BPF_RET | BPF_K, 0), BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0)}, false},
        {"jump to the last instruction", {BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}, true},
        {"jump one past the end", {BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}, false},
        {"jump by 2^32 - 1 (no wrap)", {BPF_JUMP(BPF_JMP | BPF_JA, 0xffffffffu, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)},
         false},
        {"true branch one past the end",
         {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), BPF_STMT(BPF_RET | BPF_K, 0)},
         false},
        {"false branch one past the end",
         {BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), BPF_STMT(BPF_RET | BPF_K, 0)},
         false},
        {"both branches in range",
         {BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 1, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1), BPF_STMT(BPF_RET | BPF_K, 0)},
         true},
        {"an unknown jump operation", {BPF_JUMP(BPF_JMP | 0x50, 0, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}, false},
        {"div #0", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"div #3", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 3), BPF_STMT(BPF_RET | BPF_A, 0)}, true},
        {"div x (checked when run)", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, true},
        {"mod", {BPF_STMT(BPF_ALU | 0x90 | BPF_K, 3), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"xor", {BPF_STMT(BPF_ALU | 0xa0 | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"neg", {BPF_STMT(BPF_ALU | BPF_NEG, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, true},
        {"ld M[15]", {BPF_STMT(BPF_LD | BPF_MEM, 15), BPF_STMT(BPF_RET | BPF_A, 0)}, true},
        {"ld M[16]", {BPF_STMT(BPF_LD | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"ldx M[16]", {BPF_STMT(BPF_LDX | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"st M[16]", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"stx M[16]", {BPF_STMT(BPF_STX, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"stx M[15]", {BPF_STMT(BPF_STX, 15), BPF_STMT(BPF_RET | BPF_A, 0)}, true},
        {"load mode 0xc0", {BPF_STMT(BPF_LD | 0xc0, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"load mode 0xe0", {BPF_STMT(BPF_LDX | 0xe0, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, false},
        {"ld [k] at any offset", {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0xfffffffeu), BPF_STMT(BPF_RET | BPF_A, 0)},
         true},
    };
    for (const row &r : rows)
        EXPECT_EQ(bpf_validate(r.prog.data(), static_cast<int>(r.prog.size())), r.valid ? 1 : 0) << r.what;
    EXPECT_EQ(bpf_validate(nullptr, 1), 0) << "no program";
}

// ---- Loads at the edges -------------------------------------------------------------------

// ld [k] of the size, ret a.
Prog load_abs(uint16_t size, uint32_t k)
{
    return {BPF_STMT(BPF_LD | size | BPF_ABS, k), BPF_STMT(BPF_RET | BPF_A, 0)};
}

uint32_t be(const Bytes &b, size_t off, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | b[off + i];
    return v;
}

// Every load size at every offset of a 20-byte packet, in the buffer and in chains cut at every
// position: the value when the bytes are there (a zero value reads as a reject), a reject when
// they are not.
TEST(BpfFilter, LoadsAtEveryOffsetAndEveryCut)
{
    const Bytes pkt = counting(20);
    for (uint16_t size : {uint16_t(BPF_W), uint16_t(BPF_H), uint16_t(BPF_B)}) {
        size_t n = size == BPF_W ? 4 : size == BPF_H ? 2 : 1;
        for (uint32_t k = 0; k < 24; k++) {
            uint32_t want = k + n <= pkt.size() ? be(pkt, k, n) : 0;
            Prog p = load_abs(size, k);
            ASSERT_EQ(run_buf(p, pkt), want) << "size " << n << " at " << k << " in a buffer";
            for (size_t cut = 0; cut <= pkt.size(); cut++)
                ASSERT_EQ(run_chain(p, pkt, {cut}), want) << "size " << n << " at " << k << ", cut at " << cut;
            // Three cuts around the load: its bytes spread over several mbufs, with empty ones.
            for (size_t c = 0; c + 2 <= pkt.size(); c++)
                ASSERT_EQ(run_chain(p, pkt, {c, c + 1, c + 1, c + 2}), want)
                    << "size " << n << " at " << k << ", cuts at " << c << ", " << c + 1 << " twice, " << c + 2;
        }
    }
}

TEST(BpfFilter, ChainReadersGatherAcrossMbufs)
{
    const Bytes pkt = counting(12);
    struct row {
        const char *what;
        std::vector<size_t> cuts;
        uint32_t k;
        bool word;
        bool ok;
    } rows[] = {
        {"word in one mbuf", {8}, 2, true, true},
        {"word over two (3 + 1)", {5}, 2, true, true},
        {"word over two (1 + 3)", {3}, 2, true, true},
        {"word over three (1 + 2 + 1)", {3, 5}, 2, true, true},
        {"word over four single bytes", {3, 4, 5}, 2, true, true},
        {"word past empty mbufs", {2, 2, 2}, 2, true, true},
        {"word ending the chain", {}, 8, true, true},
        {"word one past the end", {}, 9, true, false},
        {"half, second byte from the next mbuf", {3}, 2, false, true},
        {"half over an empty mbuf", {3, 3}, 2, false, true},
        {"half at the last byte", {}, 11, false, false},
        {"half far past the end", {4}, 0xfffffffeu, false, false},
    };
    for (const row &r : rows) {
        Chain c(pkt, r.cuts);
        int err = -1;
        uint32_t v = r.word ? m_xword(c.head(), r.k, &err) : m_xhalf(c.head(), r.k, &err);
        EXPECT_EQ(err, r.ok ? 0 : 1) << r.what;
        EXPECT_EQ(v, r.ok ? be(pkt, r.k, r.word ? 4 : 2) : 0u) << r.what;
    }
}

TEST(BpfFilter, EdgeCases)
{
    const Bytes pkt = counting(16);
    const Prog ind_word = {BPF_STMT(BPF_LDX | BPF_IMM, 0xfffffffcu), BPF_STMT(BPF_LD | BPF_W | BPF_IND, 8),
                           BPF_STMT(BPF_RET | BPF_A, 0)};
    struct row {
        const char *what;
        Prog prog;
        uint32_t want;
    } rows[] = {
        {"word at the buffer's length - 2", load_abs(BPF_W, 14), 0},
        {"word at 2^32 - 2", load_abs(BPF_W, 0xfffffffeu), 0},
        {"byte at 2^32 - 1", load_abs(BPF_B, 0xffffffffu), 0},
        {"indexed word whose X + k wraps to 4", ind_word, 0},
        {"indexed byte at X + k inside", {BPF_STMT(BPF_LDX | BPF_IMM, 3), BPF_STMT(BPF_LD | BPF_B | BPF_IND, 4),
                                          BPF_STMT(BPF_RET | BPF_A, 0)}, 0x17},
        {"div by X = 0", {BPF_STMT(BPF_LD | BPF_IMM, 8), BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0),
                          BPF_STMT(BPF_RET | BPF_K, 5)}, 0},
        {"div by X = 2", {BPF_STMT(BPF_LD | BPF_IMM, 8), BPF_STMT(BPF_LDX | BPF_IMM, 2),
                          BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, 4},
        {"ret x is outside the set", {BPF_STMT(BPF_LDX | BPF_IMM, 7), BPF_STMT(BPF_RET | BPF_X, 0)}, 0},
        {"ld of size 0x18", {BPF_STMT(BPF_LD | 0x18 | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_K, 9)}, 0},
        {"ldx [k] is outside the set", {BPF_STMT(BPF_LDX | BPF_W | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_K, 9)}, 0},
        {"len", {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, 16},
        {"4 * ([0] & 0xf)", {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 1), BPF_STMT(BPF_MISC | BPF_TXA, 0),
                             BPF_STMT(BPF_RET | BPF_A, 0)}, 4},
        {"lsh by 32 gives 0", {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_LDX | BPF_IMM, 32),
                               BPF_STMT(BPF_ALU | BPF_LSH | BPF_X, 0), BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 3),
                               BPF_STMT(BPF_RET | BPF_A, 0)}, 3},
        {"scratch words start at 0", {BPF_STMT(BPF_LD | BPF_MEM, 7), BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 11),
                                      BPF_STMT(BPF_RET | BPF_A, 0)}, 11},
        {"store and load", {BPF_STMT(BPF_LD | BPF_IMM, 42), BPF_STMT(BPF_ST, 15), BPF_STMT(BPF_LD | BPF_IMM, 0),
                            BPF_STMT(BPF_LDX | BPF_MEM, 15), BPF_STMT(BPF_MISC | BPF_TXA, 0),
                            BPF_STMT(BPF_RET | BPF_A, 0)}, 42},
        {"neg", {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_ALU | BPF_NEG, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
         0xffffffffu},
    };
    for (const row &r : rows) {
        ASSERT_EQ(bpf_validate(r.prog.data(), static_cast<int>(r.prog.size())), 1) << r.what;
        EXPECT_EQ(run_buf(r.prog, pkt), r.want) << r.what << " (buffer)";
        EXPECT_EQ(run_chain(r.prog, pkt, {5, 9}), r.want) << r.what << " (chain)";
    }
    EXPECT_EQ(bpf_filter(nullptr, pkt.data(), 16, 16), 0xffffffffu) << "no program accepts everything";
    // A buffer shorter than the chain it stands for: the same load rejects in the buffer and
    // reads from the chain, which is long enough.
    const Prog w14 = load_abs(BPF_W, 12);
    EXPECT_EQ(bpf_filter(w14.data(), pkt.data(), 16, 14), 0u);
    EXPECT_EQ(run_chain(w14, pkt, {14}), be(pkt, 12, 4));
}

// ---- Against libpcap -----------------------------------------------------------------------

struct Expr {
    const char *text;
    int dlt;
    int snaplen;
};

// Expressions over Ethernet and the null link (a 4-byte family word), at several snap lengths.
const Expr kExprs[] = {
    {"", 1, 65535},
    {"tcp port 80", 1, 65535},
    {"ip[6:2] & 0x1fff != 0", 1, 65535},
    {"vlan and udp", 1, 65535},
    {"ether multicast", 1, 65535},
    {"icmp[icmptype] == icmp-echo", 1, 65535},
    {"icmp[icmptype] == icmp-echoreply or icmp[icmptype] == icmp-unreach", 1, 96},
    {"arp", 1, 65535},
    {"rarp or arp", 1, 65535},
    {"ip", 1, 262144},
    {"ip6", 1, 262144},
    {"tcp", 1, 96},
    {"udp", 1, 68},
    {"icmp", 1, 65535},
    {"icmp6", 1, 65535},
    {"host 192.0.2.1", 1, 65535},
    {"src host 192.0.2.1 and dst port 53", 1, 65535},
    {"net 198.51.100.0/24 or net 203.0.113.0/24", 1, 65535},
    {"ip6 host 2001:db8::1", 1, 65535},
    {"ip6 net 2001:db8::/32 and tcp", 1, 65535},
    {"ether broadcast", 1, 65535},
    {"ether host 02:00:00:00:00:01", 1, 65535},
    {"ether src 02:00:00:00:00:02 and not ip", 1, 65535},
    {"ether proto 0x88cc", 1, 65535},
    {"ether[12:2] = 0x0806", 1, 65535},
    {"ip proto 47", 1, 65535},
    {"ip multicast", 1, 65535},
    {"ip broadcast", 1, 65535},
    {"ip6 multicast", 1, 65535},
    {"len > 100", 1, 65535},
    {"len <= 64", 1, 65535},
    {"greater 200", 1, 65535},
    {"less 60", 1, 65535},
    {"udp portrange 1000-2000", 1, 65535},
    {"port 22 or port 443 or port 8080", 1, 65535},
    {"tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn", 1, 65535},
    {"tcp[tcpflags] & (tcp-fin|tcp-rst) != 0", 1, 65535},
    {"tcp[13] = 0x18", 1, 65535},
    {"ip[0] & 0xf > 5", 1, 65535},
    {"ip[8] < 5", 1, 65535},
    {"ip[2:2] > 576", 1, 65535},
    {"ip[6] & 0x20 != 0", 1, 65535},
    {"tcp[((tcp[12:1] & 0xf0) >> 2):4] = 0x47455420", 1, 65535},
    {"udp[8:2] = 0x7175", 1, 65535},
    {"icmp[0] = 3 and icmp[8] & 0xf0 = 0x40", 1, 65535},
    {"vlan", 1, 65535},
    {"vlan 5", 1, 65535},
    {"vlan 5 and ip", 1, 65535},
    {"vlan and vlan 9", 1, 65535},
    {"vlan and tcp port 80", 1, 65535},
    {"vlan and arp", 1, 65535},
    {"pppoes and udp", 1, 65535},
    {"ip host 192.0.2.1 and (tcp or udp) and not port 53", 1, 65535},
    {"ether[0] & 1 = 1 and ip[16] >= 224", 1, 65535},
    {"ip[2:2] * 2 - 40 > 100 and ip[2:2] / 4 < 1000", 1, 65535},
    {"ip[2:2] << 1 > ip[2:2] >> 1", 1, 65535},
    {"(ip[2:2] | 3) & 7 = 7", 1, 65535},
    {"ip[22:2] + ip[22:2] > len", 1, 65535},
    {"llc", 1, 65535},
    {"ip", 0, 65535},
    {"ip6 or icmp", 0, 65535},
    {"host 192.0.2.2 and udp", 0, 100},
    {"len > 60", 0, 65535},
};

// Frames of the null link: a 4-byte family word in host order, then the packet.
std::vector<pcap_ref::Frame> null_frames(const std::vector<pcap_ref::Frame> &eth)
{
    std::vector<pcap_ref::Frame> out;
    for (const pcap_ref::Frame &f : eth) {
        if (f.bytes.size() < 14)
            continue;
        uint16_t type = static_cast<uint16_t>(f.bytes[12] << 8 | f.bytes[13]);
        uint32_t af = type == 0x0800 ? 2 : type == 0x86dd ? 24 : 99;
        pcap_ref::Frame n;
        n.bytes.assign(f.bytes.size() - 10, 0);
        std::memcpy(n.bytes.data(), &af, 4);
        std::copy(f.bytes.begin() + 14, f.bytes.end(), n.bytes.begin() + 4);
        n.wirelen = f.wirelen - 10;
        n.origin = f.origin + " as null";
        out.push_back(std::move(n));
    }
    return out;
}

// The corpus: the captured and crafted files, each frame also cut short (a capture of fewer
// bytes than the wire carried), and random mutations of them.
std::vector<pcap_ref::Frame> ethernet_corpus()
{
    std::vector<pcap_ref::Frame> frames;
    for (const char *name : {"bpf_captured.pcap", "bpf_crafted.pcap"}) {
        int dlt = -1;
        std::string path = std::string(BPF_CORPUS_DIR "/") + name;
        EXPECT_TRUE(pcap_ref::read_file(path, &frames, &dlt)) << path;
        EXPECT_EQ(dlt, 1) << path;
    }
    size_t whole = frames.size();
    std::mt19937 rng(27);
    for (size_t i = 0; i < whole; i++) {
        pcap_ref::Frame cut = frames[i];
        cut.bytes.resize(std::min<size_t>(cut.bytes.size(), 14 + rng() % 40));
        cut.origin += " cut to " + std::to_string(cut.bytes.size());
        frames.push_back(cut);
        pcap_ref::Frame bent = frames[i];
        for (int e = 0; e < 3 && !bent.bytes.empty(); e++)
            bent.bytes[rng() % bent.bytes.size()] = static_cast<uint8_t>(rng());
        bent.origin += " mutated";
        frames.push_back(bent);
    }
    return frames;
}

Prog ours_of(const pcap_ref::Program &p)
{
    Prog out(p.size());
    std::memcpy(out.data(), p.data(), p.size() * sizeof(struct bpf_insn));
    return out;
}

// Our machine on a frame as libpcap saw it: in a buffer of the captured bytes, and in chains of
// the same bytes cut at every position (and, for a few cuts, at three positions).
void compare_on(const Expr &e, const pcap_ref::Program &prog, const pcap_ref::Frame &f, std::mt19937 &rng)
{
    const Prog ours = ours_of(prog);
    const uint32_t want = pcap_ref::offline_filter(prog, f);
    const auto caplen = static_cast<uint32_t>(f.bytes.size());
    ASSERT_EQ(bpf_filter(ours.data(), f.bytes.data(), f.wirelen, caplen), want)
        << "'" << e.text << "' on " << f.origin << " in a buffer\n" << pcap_ref::dump(prog);
    if (f.bytes.empty())
        return;
    for (size_t cut = 0; cut <= f.bytes.size(); cut++) {
        Chain c(f.bytes, {cut});
        ASSERT_EQ(bpf_filter(ours.data(), c.arg(), f.wirelen, 0), want)
            << "'" << e.text << "' on " << f.origin << " cut at " << cut << "\n" << pcap_ref::dump(prog);
    }
    for (int i = 0; i < 8; i++) {
        std::vector<size_t> cuts = {rng() % f.bytes.size(), rng() % f.bytes.size(), rng() % f.bytes.size()};
        std::sort(cuts.begin(), cuts.end());
        Chain c(f.bytes, cuts);
        ASSERT_EQ(bpf_filter(ours.data(), c.arg(), f.wirelen, 0), want)
            << "'" << e.text << "' on " << f.origin << " cut at " << cuts[0] << ", " << cuts[1] << ", " << cuts[2];
    }
}

TEST(BpfAgainstLibpcap, EveryExpressionOnEveryFrame)
{
    const std::vector<pcap_ref::Frame> eth = ethernet_corpus();
    const std::vector<pcap_ref::Frame> null = null_frames(eth);
    ASSERT_GT(eth.size(), 150u);
    std::mt19937 rng(2027);
    for (const Expr &e : kExprs) {
        for (bool optimize : {true, false}) {
            pcap_ref::Program prog;
            std::string err;
            ASSERT_TRUE(pcap_ref::compile(e.text, e.dlt, e.snaplen, optimize, 0xffffff00u, &prog, &err))
                << e.text << ": " << err;
            Prog ours = ours_of(prog);
            ASSERT_EQ(bpf_validate(ours.data(), static_cast<int>(ours.size())), 1)
                << "'" << e.text << "' compiled by libpcap is refused\n" << pcap_ref::dump(prog);
            size_t accepted = 0;
            for (const pcap_ref::Frame &f : e.dlt == 1 ? eth : null) {
                compare_on(e, prog, f, rng);
                if (HasFatalFailure())
                    return;
                accepted += pcap_ref::offline_filter(prog, f) != 0;
            }
            // A filter that matched nothing (or everything) would compare little.
            if (std::string(e.text) != "") {
                EXPECT_LT(accepted, (e.dlt == 1 ? eth : null).size()) << "'" << e.text << "' takes every frame";
            }
            EXPECT_GT(accepted, 0u) << "'" << e.text << "' takes no frame of the corpus";
        }
    }
}

// What the machine does not have: the modulo and exclusive-or operations, and the backward jump
// of libpcap's loop over IPv6 extension headers. libpcap compiles and runs these; ours refuses
// the program, so that a descriptor never takes it. Its machine answering where ours could not
// also shows that the reference is libpcap's own machine.
TEST(BpfAgainstLibpcap, ModuloXorAndLoopsAreRefused)
{
    const std::vector<pcap_ref::Frame> eth = ethernet_corpus();
    for (const char *text : {"ip[2:2] % 7 = 3", "ip[8] ^ 0x40 = 0", "ip6 protochain 6"}) {
        pcap_ref::Program prog;
        std::string err;
        ASSERT_TRUE(pcap_ref::compile(text, 1, 65535, true, 0, &prog, &err)) << text << ": " << err;
        Prog ours = ours_of(prog);
        EXPECT_EQ(bpf_validate(ours.data(), static_cast<int>(ours.size())), 0) << text << "\n" << pcap_ref::dump(prog);
        size_t theirs = 0;
        for (const pcap_ref::Frame &f : eth)
            theirs += pcap_ref::offline_filter(prog, f) != 0;
        EXPECT_GT(theirs, 0u) << "libpcap's machine runs " << text;
    }
}

}  // namespace
