// IPv6 fragment identifications and flow labels from two non-repeating generators. An onlooker
// who sees some identifications or labels cannot tell the next ones, nor count what the host
// sends; no value repeats within a cycle, so reassembly at the far end never mixes two of our
// datagrams sent close together.
#include "sys/netinet6/ip6_id.h"

#include "sys/kern/arc4random.h"
#include "sys/kern/kern_time.h"

extern "C" {

const struct ip6_idgen ip6_idgen32_initial = {
    32, 180, 1000000000u, 2, 2147483629u, 7, 1836660096u /* 2^7 * 3^15 */, {2, 3, 59652323u, 0}, 0, 0, 0,
    0,  0,   0,           0, 0,           0};
const struct ip6_idgen ip6_idgen20_initial = {
    20, 180, 200000u, 2, 524269u, 7, 279936u /* 2^7 * 3^7 */, {2, 3, 14563u, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0};

uint32_t ip6_pmod(uint32_t base, uint32_t exp, uint32_t mod)
{
    uint64_t s = 1, t = base % mod;
    for (uint32_t u = exp; u != 0; u >>= 1) {
        if (u & 1)
            s = s * t % mod;
        t = t * t % mod;
    }
    return static_cast<uint32_t>(s);
}

}  // extern "C"

namespace {

struct ip6_idgen ip6_id_gen = ip6_idgen32_initial;
struct ip6_idgen ip6_flow_gen = ip6_idgen20_initial;

uint32_t low_bits(uint32_t v, int bits)
{
    return bits >= 32 ? v : v & ((1u << bits) - 1);
}

bool divisible_by_a_factor(const struct ip6_idgen *g, uint32_t j)
{
    for (int i = 0; i < 4 && g->ru_pfacts[i] != 0; i++)
        if (j % g->ru_pfacts[i] == 0)
            return true;
    return false;
}

void reseed(struct ip6_idgen *g, uint32_t (*rnd)(void), long now)
{
    g->ru_x = rnd() % g->ru_m;
    g->ru_seed = low_bits(rnd(), g->ru_bits - 1);
    g->ru_seed2 = low_bits(rnd(), g->ru_bits - 1);

    // The multiplier is the base to an even power, so a - 1 is a multiple of 4 and of 3 (the
    // primes of m), and the increment is odd and no multiple of 3: the step then has the full
    // period m, longer than a cycle.
    g->ru_b = low_bits(rnd(), g->ru_bits) | 1;
    g->ru_a = ip6_pmod(g->ru_agen, low_bits(rnd(), g->ru_bits) & ~1u, g->ru_m);
    while (g->ru_b % 3 == 0)
        g->ru_b += 2;

    // A new generator of the field: the base to a power prime to n - 1.
    uint32_t j = rnd() % g->ru_n;
    while (divisible_by_a_factor(g, j))
        j = (j + 1) % g->ru_n;
    g->ru_g = ip6_pmod(g->ru_gen, j, g->ru_n);

    g->ru_counter = 0;
    g->ru_reseed = now + g->ru_out;
    g->ru_msb = g->ru_msb == 0 ? 1u << (g->ru_bits - 1) : 0;
}

}  // namespace

extern "C" {

uint32_t ip6_idgen_next(struct ip6_idgen *g, uint32_t (*rnd)(void), long now)
{
    // A state never seeded has multiplier 0: it seeds whatever the time says.
    if (g->ru_counter >= g->ru_max || now > g->ru_reseed || g->ru_a == 0)
        reseed(g, rnd, now);
    // Skipping up to three steps at random hides how many values were handed out.
    uint32_t k = rnd() & 3;
    if (g->ru_counter + k >= g->ru_max)
        reseed(g, rnd, now);
    for (uint32_t i = 0; i <= k; i++)
        g->ru_x = static_cast<uint32_t>((static_cast<uint64_t>(g->ru_a) * g->ru_x + g->ru_b) % g->ru_m);
    g->ru_counter += k + 1;
    // seed2 + x stays below 2^32, and the exponents of one cycle stay apart by less than n - 1.
    return (g->ru_seed ^ ip6_pmod(g->ru_g, g->ru_seed2 + g->ru_x, g->ru_n)) | g->ru_msb;
}

uint32_t ip6_randomid(void)
{
    return ip6_idgen_next(&ip6_id_gen, arc4random, TIME.tv_sec);
}

uint32_t ip6_randomflowlabel(void)
{
    return ip6_idgen_next(&ip6_flow_gen, arc4random, TIME.tv_sec) & 0xfffffu;
}

}  // extern "C"
