// Fuzz target: random filter programs through the validator and, when it takes them, the
// machine over a packet held in a buffer and the same packet in a chain of mbufs cut at random
// places (each piece a heap block of its exact size, so that a read outside the packet is
// caught). Both runs must give the same answer: where the bytes lie must not change a verdict.
//
// Input: byte 0 the mode (bit 0: repair the program into one the validator takes, so that the
// machine runs most inputs), byte 1 the instruction count, then 8 bytes per instruction, then
// one byte of cuts (how many, each from the packet's bytes), then the packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sys/mem/mbuf.h"
#include "sys/netif/bpf_filter.h"

namespace {

// The opcodes the machine knows, for repaired programs.
constexpr uint16_t kOps[] = {
    BPF_RET | BPF_K, BPF_RET | BPF_A,
    BPF_LD | BPF_W | BPF_ABS, BPF_LD | BPF_H | BPF_ABS, BPF_LD | BPF_B | BPF_ABS,
    BPF_LD | BPF_W | BPF_IND, BPF_LD | BPF_H | BPF_IND, BPF_LD | BPF_B | BPF_IND,
    BPF_LD | BPF_W | BPF_LEN, BPF_LDX | BPF_W | BPF_LEN, BPF_LD | BPF_IMM, BPF_LDX | BPF_IMM,
    BPF_LD | BPF_MEM, BPF_LDX | BPF_MEM, BPF_LDX | BPF_B | BPF_MSH, BPF_ST, BPF_STX,
    BPF_JMP | BPF_JA, BPF_JMP | BPF_JEQ | BPF_K, BPF_JMP | BPF_JGT | BPF_K, BPF_JMP | BPF_JGE | BPF_K,
    BPF_JMP | BPF_JSET | BPF_K, BPF_JMP | BPF_JEQ | BPF_X, BPF_JMP | BPF_JGT | BPF_X,
    BPF_JMP | BPF_JGE | BPF_X, BPF_JMP | BPF_JSET | BPF_X,
    BPF_ALU | BPF_ADD | BPF_K, BPF_ALU | BPF_SUB | BPF_K, BPF_ALU | BPF_MUL | BPF_K, BPF_ALU | BPF_DIV | BPF_K,
    BPF_ALU | BPF_OR | BPF_K, BPF_ALU | BPF_AND | BPF_K, BPF_ALU | BPF_LSH | BPF_K, BPF_ALU | BPF_RSH | BPF_K,
    BPF_ALU | BPF_ADD | BPF_X, BPF_ALU | BPF_SUB | BPF_X, BPF_ALU | BPF_MUL | BPF_X, BPF_ALU | BPF_DIV | BPF_X,
    BPF_ALU | BPF_OR | BPF_X, BPF_ALU | BPF_AND | BPF_X, BPF_ALU | BPF_LSH | BPF_X, BPF_ALU | BPF_RSH | BPF_X,
    BPF_ALU | BPF_NEG, BPF_MISC | BPF_TAX, BPF_MISC | BPF_TXA,
};

void repair(std::vector<struct bpf_insn> &prog)
{
    const size_t n = prog.size();
    for (size_t i = 0; i < n; i++) {
        struct bpf_insn &p = prog[i];
        p.code = kOps[p.code % (sizeof kOps / sizeof kOps[0])];
        const size_t room = n - i - 1;   // instructions after this one
        switch (BPF_CLASS(p.code)) {
        case BPF_JMP:
            if (room == 0) {
                p = BPF_STMT(BPF_RET | BPF_A, 0);
                break;
            }
            p.jt = static_cast<uint8_t>(p.jt % room);
            p.jf = static_cast<uint8_t>(p.jf % room);
            if (BPF_OP(p.code) == BPF_JA)
                p.k %= static_cast<uint32_t>(room);
            break;
        case BPF_ST:
        case BPF_STX:
            p.k %= BPF_MEMWORDS;
            break;
        case BPF_LD:
        case BPF_LDX:
            if (BPF_MODE(p.code) == BPF_MEM)
                p.k %= BPF_MEMWORDS;
            else if (BPF_MODE(p.code) == BPF_ABS || BPF_MODE(p.code) == BPF_IND || BPF_MODE(p.code) == BPF_MSH)
                p.k = (p.k & 0x80000000u) ? p.k : p.k % 96;   // mostly inside small packets
            break;
        case BPF_ALU:
            if (BPF_OP(p.code) == BPF_DIV && BPF_SRC(p.code) == BPF_K && p.k == 0)
                p.k = 1;
            break;
        }
    }
    if (BPF_CLASS(prog[n - 1].code) != BPF_RET)
        prog[n - 1] = BPF_STMT(BPF_RET | BPF_A, 0);
}

// The packet in mbufs of their own, each over a heap block of exactly its bytes.
struct Chain {
    std::vector<std::unique_ptr<struct mbuf>> mbufs;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;

    Chain(const uint8_t *pkt, size_t len, std::vector<size_t> cuts)
    {
        cuts.push_back(len);
        size_t from = 0;
        for (size_t end : cuts) {
            auto m = std::make_unique<struct mbuf>();
            std::memset(static_cast<void *>(m.get()), 0, sizeof(struct mbuf));
            size_t n = end - from;
            auto b = std::make_unique<uint8_t[]>(n > 0 ? n : 1);
            std::memcpy(b.get(), pkt + from, n);
            m->m_data = reinterpret_cast<char *>(b.get());
            m->m_len = static_cast<int32_t>(n);
            if (!mbufs.empty())
                mbufs.back()->m_next = m.get();
            mbufs.push_back(std::move(m));
            blocks.push_back(std::move(b));
            from = end;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool fix = data[0] & 1;
    const size_t count = data[1] % (BPF_MAXINSNS + 2);   // 0 and 513 too
    data += 2;
    size -= 2;
    std::vector<struct bpf_insn> prog(count);
    const size_t have = std::min(count, size / 8);
    if (have > 0)
        std::memcpy(prog.data(), data, have * 8);
    data += have * 8;
    size -= have * 8;
    if (fix && count >= 1 && count <= BPF_MAXINSNS)
        repair(prog);
    if (!bpf_validate(prog.data(), static_cast<int>(count)))
        return 0;
    size_t ncuts = size > 0 ? data[0] % 5 : 0;
    data += size > 0;
    size -= size > 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && i < size; i++)
        cuts.push_back(size > 0 ? data[i] % (size + 1) : 0);
    std::sort(cuts.begin(), cuts.end());
    // The packet in a heap block of its exact size (at least one byte to point at).
    auto pkt = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    std::memcpy(pkt.get(), data, size);
    const auto len = static_cast<uint32_t>(size);
    Chain chain(pkt.get(), size, cuts);
    const uint32_t in_chain = bpf_filter(prog.data(), reinterpret_cast<const uint8_t *>(chain.mbufs[0].get()), len, 0);
    if (size > 0) {
        const uint32_t in_buffer = bpf_filter(prog.data(), pkt.get(), len, len);
        if (in_buffer != in_chain)
            std::abort();
    }
    return 0;
}
