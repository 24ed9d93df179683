// IPv4 identification: the random generator behind net.inet.ip.random_id (the default) and the
// sequential counter. The generator hands out 15-bit values that do not repeat within a
// cycle of at most 30000 (a full-period congruential generator modulo 31104, scrambled by an
// exponentiation modulo the prime 32749), with the top bit toggled from one cycle to the next
// so that consecutive cycles never share a value; a cycle also ends after 180 TIME units.
#include "sys/kern/kern_time.h"
#include "sys/netinet/ip_var.h"
#include "sys/kern/arc4random.h"

namespace {
struct ip_randomid_state ip_randomid_host;
}

extern "C" {

uint16_t ip_id;
// Random by default: one counter for every header lets an onlooker count what the host sends
// and tell which packets it sent (RFC 6274, RFC 7739). random_id 0 gives the counter.
int ip_do_randomid = 1;

uint16_t pmod(uint16_t base, uint16_t exp, uint16_t mod)
{
    // Products of two 16-bit values need 32 bits.
    uint32_t s = 1, t = base, u = exp;
    while (u != 0) {
        if (u & 1)
            s = (s * t) % mod;
        u >>= 1;
        t = (t * t) % mod;
    }
    return static_cast<uint16_t>(s);
}

}  // extern "C"

namespace {

void reseed(struct ip_randomid_state *st, uint32_t (*rnd)(void), int32_t now)
{
    uint32_t r = rnd();
    st->ru_x = static_cast<uint16_t>((r & 0xffff) % RU_M);
    st->ru_seed = static_cast<uint16_t>((r >> 16) & 0x7fff);
    st->ru_seed2 = static_cast<uint16_t>(rnd() & 0x7fff);

    // The multiplier is 7 to an even power, so that a - 1 is a multiple of 4 and 3 and the
    // generator has its full period; the increment is odd and no multiple of 3.
    r = rnd();
    st->ru_b = static_cast<uint16_t>((r & 0xffff) | 1);
    st->ru_a = pmod(RU_AGEN, static_cast<uint16_t>((r >> 16) & 0xfffe), RU_M);
    while (st->ru_b % 3 == 0)
        st->ru_b = static_cast<uint16_t>(st->ru_b + 2);

    // A generator of the multiplicative group modulo 32749: 2 to a power prime to 32748.
    r = rnd();
    uint32_t j = r % RU_N;
    st->tmp = r >> 16;
    while (j % 2 == 0 || j % 3 == 0 || j % 2729 == 0)
        j = (j + 1) % RU_N;
    st->ru_g = pmod(RU_GEN, static_cast<uint16_t>(j), RU_N);

    st->ru_counter = 0;
    st->ru_reseed = now + RU_OUT;
    st->ru_msb = st->ru_msb == 0x8000 ? 0 : 0x8000;
}

}  // namespace

extern "C" {

uint16_t ip_randomid_next(struct ip_randomid_state *st, uint32_t (*rnd)(void), int32_t now)
{
    // The multiplier is never 0 once seeded: a fresh state seeds whatever the time says.
    if (st->ru_counter >= RU_MAX || now > st->ru_reseed || st->ru_a == 0)
        reseed(st, rnd, now);
    st->ru_x = static_cast<uint16_t>((static_cast<uint32_t>(st->ru_a) * st->ru_x + st->ru_b) % RU_M);
    st->ru_counter++;
    uint16_t e = static_cast<uint16_t>(st->ru_seed2 + st->ru_x);
    return static_cast<uint16_t>((st->ru_seed ^ pmod(st->ru_g, e, RU_N)) | st->ru_msb);
}

uint16_t ip_randomid(void)
{
    return ip_randomid_next(&ip_randomid_host, arc4random, static_cast<int32_t>(TIME.tv_sec));
}

uint16_t ip_newid(unsigned count)
{
    if (ip_do_randomid)
        return ip_randomid();
    uint16_t id = ip_id;
    ip_id = static_cast<uint16_t>(ip_id + (count > 0 ? count : 1));
    return id;
}

}  // extern "C"
