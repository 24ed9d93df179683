// The filter machine: the interpreter over a buffer or an mbuf chain, the chain readers, and the
// validator.
//
// Packet reads never trust the program: every load checks its bytes against the buffer, or
// walks the chain, with offsets computed in 64 bits so that neither k + size nor X + k can wrap
// around into the packet. A chain read gathers its bytes from as many mbufs as they are spread
// over (empty ones included), so that the verdict does not depend on how a packet happens to be
// cut into mbufs.
#include "sys/netif/bpf_filter.h"

#include <cstddef>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"

namespace {

// Copies n bytes at offset k of the chain into out; false when the chain ends first.
bool chain_read(const struct mbuf *m, uint64_t k, size_t n, uint8_t *out)
{
    while (m != nullptr && k >= static_cast<uint64_t>(m->m_len)) {
        k -= static_cast<uint64_t>(m->m_len);
        m = m->m_next;
    }
    size_t got = 0;
    while (m != nullptr && got < n) {
        size_t have = static_cast<size_t>(m->m_len) - static_cast<size_t>(k);
        size_t take = have < n - got ? have : n - got;
        std::memcpy(out + got, mtod(m, const uint8_t *) + k, take);
        got += take;
        k = 0;
        m = m->m_next;
    }
    return got == n;
}

// Where a load reads: the packet as a buffer or as a chain.
struct packet {
    const uint8_t *buf;
    uint32_t buflen;    // 0: buf is a chain

    // The n bytes at offset off (64 bits: no wrap), big-endian; false when they are not all there.
    bool load(uint64_t off, size_t n, uint32_t *v) const
    {
        uint8_t b[4];
        const uint8_t *p;
        if (buflen != 0) {
            if (off + n > buflen)
                return false;
            p = buf + off;
        } else {
            if (!chain_read(reinterpret_cast<const struct mbuf *>(buf), off, n, b))
                return false;
            p = b;
        }
        *v = n == 4 ? get_be32(p, 0) : n == 2 ? get_be16(p, 0) : p[0];
        return true;
    }
};

size_t size_of(uint16_t code)
{
    return BPF_SIZE(code) == BPF_W ? 4 : BPF_SIZE(code) == BPF_H ? 2 : 1;
}

bool alu(uint16_t op, uint32_t &a, uint32_t v)
{
    switch (op) {
    case BPF_ADD:
        a += v;
        return true;
    case BPF_SUB:
        a -= v;
        return true;
    case BPF_MUL:
        a *= v;
        return true;
    case BPF_DIV:
        if (v == 0)
            return false;
        a /= v;
        return true;
    case BPF_OR:
        a |= v;
        return true;
    case BPF_AND:
        a &= v;
        return true;
    case BPF_LSH:
        // Shifts by 32 or more give 0, as they would bit by bit.
        a = v < 32 ? a << v : 0;
        return true;
    case BPF_RSH:
        a = v < 32 ? a >> v : 0;
        return true;
    default:  // BPF_NEG
        a = 0u - a;
        return true;
    }
}

bool jump_taken(uint16_t op, uint32_t a, uint32_t v)
{
    switch (op) {
    case BPF_JEQ:
        return a == v;
    case BPF_JGT:
        return a > v;
    case BPF_JGE:
        return a >= v;
    default:  // BPF_JSET
        return (a & v) != 0;
    }
}

// The size bits and the class a mode goes with are left to the interpreter, which rejects
// opcodes outside the set when it meets them.
bool load_mode_valid(uint16_t mode, uint32_t k)
{
    switch (mode) {
    case BPF_IMM:
    case BPF_ABS:
    case BPF_IND:
    case BPF_LEN:
    case BPF_MSH:
        return true;
    case BPF_MEM:
        return k < BPF_MEMWORDS;
    default:
        return false;
    }
}

bool alu_op_valid(uint16_t code, uint32_t k)
{
    switch (BPF_OP(code)) {
    case BPF_ADD:
    case BPF_SUB:
    case BPF_MUL:
    case BPF_OR:
    case BPF_AND:
    case BPF_LSH:
    case BPF_RSH:
    case BPF_NEG:
        return true;
    case BPF_DIV:
        return !(BPF_SRC(code) == BPF_K && k == 0);
    default:
        return false;
    }
}

bool jump_valid(const struct bpf_insn &p, uint64_t next, uint64_t len)
{
    switch (BPF_OP(p.code)) {
    case BPF_JA:
        return next + p.k < len;
    case BPF_JEQ:
    case BPF_JGT:
    case BPF_JGE:
    case BPF_JSET:
        return next + p.jt < len && next + p.jf < len;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err)
{
    uint8_t b[4];
    if (!chain_read(m, k, 4, b)) {
        *err = 1;
        return 0;
    }
    *err = 0;
    return get_be32(b, 0);
}

uint16_t m_xhalf(const struct mbuf *m, uint32_t k, int *err)
{
    uint8_t b[2];
    if (!chain_read(m, k, 2, b)) {
        *err = 1;
        return 0;
    }
    *err = 0;
    return get_be16(b, 0);
}

uint32_t bpf_filter(const struct bpf_insn *pc, const uint8_t *pkt, uint32_t wirelen, uint32_t buflen)
{
    if (pc == nullptr)
        return 0xffffffffu;
    const packet p{pkt, buflen};
    uint32_t a = 0, x = 0, v = 0;
    uint32_t mem[BPF_MEMWORDS] = {};
    // Only the published opcodes run; any other code rejects the packet.
    for (;; ++pc) {
        const uint32_t k = pc->k;
        switch (pc->code) {
        case BPF_RET | BPF_K:
            return k;
        case BPF_RET | BPF_A:
            return a;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            if (!p.load(k, size_of(pc->code), &a))
                return 0;
            break;
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
            if (!p.load(static_cast<uint64_t>(x) + k, size_of(pc->code), &a))
                return 0;
            break;
        case BPF_LD | BPF_W | BPF_LEN:
            a = wirelen;
            break;
        case BPF_LDX | BPF_W | BPF_LEN:
            x = wirelen;
            break;
        case BPF_LD | BPF_IMM:
            a = k;
            break;
        case BPF_LDX | BPF_IMM:
            x = k;
            break;
        case BPF_LD | BPF_MEM:
            if (k >= BPF_MEMWORDS)
                return 0;
            a = mem[k];
            break;
        case BPF_LDX | BPF_MEM:
            if (k >= BPF_MEMWORDS)
                return 0;
            x = mem[k];
            break;
        case BPF_LDX | BPF_B | BPF_MSH:
            if (!p.load(k, 1, &v))
                return 0;
            x = (v & 0x0f) << 2;
            break;
        case BPF_ST:
        case BPF_STX:
            if (k >= BPF_MEMWORDS)
                return 0;
            mem[k] = pc->code == BPF_ST ? a : x;
            break;
        case BPF_JMP | BPF_JA:
            pc += k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_X:
            pc += jump_taken(BPF_OP(pc->code), a, BPF_SRC(pc->code) == BPF_X ? x : k) ? pc->jt : pc->jf;
            break;
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
        case BPF_ALU | BPF_SUB | BPF_X:
        case BPF_ALU | BPF_MUL | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_OR | BPF_X:
        case BPF_ALU | BPF_AND | BPF_X:
        case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_RSH | BPF_X:
        case BPF_ALU | BPF_NEG:
            if (!alu(BPF_OP(pc->code), a, BPF_SRC(pc->code) == BPF_X ? x : k))
                return 0;
            break;
        case BPF_MISC | BPF_TAX:
            x = a;
            break;
        case BPF_MISC | BPF_TXA:
            a = x;
            break;
        default:
            return 0;
        }
    }
}

int bpf_validate(const struct bpf_insn *f, int len)
{
    if (f == nullptr || len < 1 || len > BPF_MAXINSNS)
        return 0;
    const auto n = static_cast<uint64_t>(len);
    for (uint64_t i = 0; i < n; i++) {
        const struct bpf_insn &p = f[i];
        switch (BPF_CLASS(p.code)) {
        case BPF_LD:
        case BPF_LDX:
            if (!load_mode_valid(BPF_MODE(p.code), p.k))
                return 0;
            break;
        case BPF_ST:
        case BPF_STX:
            if (p.k >= BPF_MEMWORDS)
                return 0;
            break;
        case BPF_ALU:
            if (!alu_op_valid(p.code, p.k))
                return 0;
            break;
        case BPF_JMP:
            if (!jump_valid(p, i + 1, n))
                return 0;
            break;
        case BPF_RET:
        case BPF_MISC:
            break;
        }
    }
    return BPF_CLASS(f[len - 1].code) == BPF_RET;
}

}  // extern "C"
