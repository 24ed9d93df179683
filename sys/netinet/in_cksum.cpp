// The Internet checksum over mbuf chains: one summing loop behind in_cksum, in4_cksum and
// in6_cksum. Every packet whose interface does not offload its checksums passes through here,
// so the loop reads the chain in place, sixteen bytes a load in unrolled blocks, and never
// copies data out of it.
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/ip6_wire.h"

#include <cstring>
#include <initializer_list>

#include "plat/byteorder.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"

namespace {

using u128 = unsigned __int128;

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Ones'-complement addition of two 64-bit sums.
inline uint64_t addc(uint64_t a, uint64_t b)
{
    uint64_t s = a + b;
    return s + (s < b);
}

// Sixteen bytes as two 64-bit lanes (the compiler's vector type, loaded from any alignment).
typedef uint64_t v2u64 __attribute__((vector_size(16)));

inline v2u64 load128(const uint8_t *p)
{
    v2u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The 64-bit ones'-complement sum of n bytes in memory order, as if they began at an even
// position of the data. Blocks of 128, 32 and 16 bytes go through vector lanes whose 32-bit halves
// are added into 64-bit sums (2^16 is 1 in the ones'-complement sum, so 32-bit words may stand
// for pairs of 16-bit ones); no lane can overflow for any buffer the stack has. The rest takes
// 8 bytes a load with the carries kept in 128 bits.
uint64_t sum_run(const uint8_t *p, size_t n)
{
    const v2u64 low32 = {0xffffffffu, 0xffffffffu};
    v2u64 a = {0, 0}, b = {0, 0}, c2 = {0, 0}, d = {0, 0};
    while (n >= 128) {
        for (int k = 0; k < 128; k += 32) {
            v2u64 x0 = load128(p + k), x1 = load128(p + k + 16);
            a += x0 & low32;
            b += x0 >> 32;
            c2 += x1 & low32;
            d += x1 >> 32;
        }
        p += 128;
        n -= 128;
    }
    while (n >= 32) {
        v2u64 x0 = load128(p), x1 = load128(p + 16);
        a += x0 & low32;
        b += x0 >> 32;
        c2 += x1 & low32;
        d += x1 >> 32;
        p += 32;
        n -= 32;
    }
    a += c2;
    b += d;
    while (n >= 16) {
        v2u64 x = load128(p);
        a += x & low32;
        b += x >> 32;
        p += 16;
        n -= 16;
    }
    u128 c = static_cast<u128>(a[0]) + a[1] + b[0] + b[1];
    if (n >= 8) {
        c += load64(p);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        uint64_t tail = 0;
        std::memcpy(&tail, p, n);   // the missing bytes count as zeros in their places
        c += tail;
    }
    return addc(static_cast<uint64_t>(c), static_cast<uint64_t>(c >> 64));
}

inline uint32_t fold32(uint64_t s)
{
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}

inline uint16_t fold16(uint64_t s)
{
    uint32_t t = fold32(s);
    t = (t & 0xffffu) + (t >> 16);
    t = (t & 0xffffu) + (t >> 16);
    return static_cast<uint16_t>(t);
}

inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Adds a partial sum that starts at an odd position of the data: its bytes sit in the other
// half of each 16-bit word.
inline uint64_t add_partial(uint64_t acc, uint64_t part, bool odd)
{
    return addc(acc, odd ? swap16(fold16(part)) : part);
}

constexpr int kOutOfData = -1;

int out_of_data()
{
    printf("cksum: out of data\n");
    return kOutOfData;
}

// Sums len bytes of the chain from off onto the initial sum; the complemented 16-bit result,
// or kOutOfData.
int sum_chain(struct mbuf *m, int off, int len, uint64_t initial)
{
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    if (m == nullptr)
        return out_of_data();
    uint64_t acc = initial;
    bool odd = false;
    for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
        int n = m->m_len - off;
        if (n > len)
            n = len;
        if (n <= 0)
            continue;
        acc = add_partial(acc, sum_run(reinterpret_cast<const uint8_t *>(m->m_data) + off, static_cast<size_t>(n)), odd);
        odd ^= (n & 1) != 0;
        len -= n;
    }
    if (len > 0)
        return out_of_data();
    return static_cast<uint16_t>(~fold16(acc));
}

// Copies the first n bytes of the chain to buf; false when the chain is shorter.
bool copy_front(struct mbuf *m, int n, uint8_t *buf)
{
    if (m->m_len >= n) {
        std::memcpy(buf, m->m_data, static_cast<size_t>(n));
        return true;
    }
    int have = 0;
    for (struct mbuf *p = m; p != nullptr && have < n; p = p->m_next)
        have += p->m_len;
    if (have < n)
        return false;
    m_copydata(m, 0, n, buf);
    return true;
}

// A 16-bit value in network order, as the summing loop reads it from memory.
inline uint64_t net16(uint32_t v) { return hton16(static_cast<uint16_t>(v)); }


}  // namespace

extern "C" {

int in_cksum(struct mbuf *m, int len)
{
    return sum_chain(m, 0, len, 0);
}

uint16_t in4_pseudo_sum(const void *src, const void *dst, uint8_t proto, uint32_t len)
{
    uint64_t sum = addc(sum_run(static_cast<const uint8_t *>(src), 4), sum_run(static_cast<const uint8_t *>(dst), 4));
    return fold16(addc(sum, net16(proto) + net16(len & 0xffffu)));
}

uint16_t in6_pseudo_sum(const uint8_t src[16], const uint8_t dst[16], uint8_t nxt, uint32_t len)
{
    uint64_t sum = 0;
    for (const uint8_t *a : {src, dst}) {
        uint8_t addr[16];
        std::memcpy(addr, a, sizeof addr);
        // Scoped addresses carry the zone index in their second word inside the stack.
        if (ip6_addr_embeds_zone(addr))
            addr[2] = addr[3] = 0;
        sum = addc(sum, sum_run(addr, sizeof addr));
    }
    return fold16(addc(sum, net16(len >> 16) + net16(len & 0xffffu) + net16(nxt)));
}

int in4_cksum(struct mbuf *m, uint8_t nxt, int off, int len)
{
    uint64_t pseudo = 0;
    if (nxt != 0) {
        uint8_t ip[20];
        if (!copy_front(m, sizeof ip, ip))
            return out_of_data();
        // Source and destination stand at 12..19.
        pseudo = in4_pseudo_sum(ip + 12, ip + 16, nxt, static_cast<uint32_t>(len));
    }
    return sum_chain(m, off, len, pseudo);
}

int in6_cksum(struct mbuf *m, uint8_t nxt, uint32_t off, uint32_t len)
{
    uint64_t pseudo = 0;
    if (nxt != 0) {
        uint8_t ip6[40];
        if (!copy_front(m, sizeof ip6, ip6))
            return out_of_data();
        pseudo = in6_pseudo_sum(ip6 + 8, ip6 + 24, nxt, len);
    }
    return sum_chain(m, static_cast<int>(off), static_cast<int>(len), pseudo);
}

uint16_t in_cksum_buf_sum(const void *buf, size_t len)
{
    return fold16(sum_run(static_cast<const uint8_t *>(buf), len));
}

uint16_t in_cksum_buf(const void *buf, size_t len)
{
    return static_cast<uint16_t>(~in_cksum_buf_sum(buf, len));
}

}  // extern "C"
