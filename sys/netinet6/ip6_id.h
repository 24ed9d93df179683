/*
 * IPv6 fragment identifications and flow labels: two non-repeating pseudo-random generators,
 * 32 bits wide for identifications and 20 bits for flow labels. Within one cycle no value
 * repeats (a full-period congruential generator whose state is scrambled by an exponentiation
 * in a prime field and a random mask); the top bit alternates from one cycle to the next so
 * that adjacent cycles share no value; a cycle ends after its count of values or after its
 * period of TIME units, whichever comes first.
 */
#ifndef SYS_NETINET6_IP6_ID_H
#define SYS_NETINET6_IP6_ID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ip6_idgen {
    /* Constants of the instance. */
    int ru_bits;           /* width of the result */
    long ru_out;           /* TIME units until the next reseed */
    uint32_t ru_max;       /* values per cycle */
    uint32_t ru_gen;       /* generator of the prime field */
    uint32_t ru_n;         /* the prime; n - 1 = 2^2 * 3^2 * ru_pfacts[2] */
    uint32_t ru_agen;      /* the multiplier is a power of it */
    uint32_t ru_m;         /* modulus of the congruential step */
    uint32_t ru_pfacts[4]; /* distinct prime factors of n - 1, zero-terminated */
    /* State; all zero at first, so that the first value reseeds. */
    uint32_t ru_counter; /* values since the last reseed */
    uint32_t ru_msb;     /* 0 or 2^(bits - 1) */
    uint32_t ru_x;       /* congruential state */
    uint32_t ru_seed, ru_seed2;
    uint32_t ru_a, ru_b; /* multiplier and increment */
    uint32_t ru_g;       /* generator of this cycle */
    long ru_reseed;      /* TIME after which the next value reseeds */
};

/* The two instances as they start (constants set, state zero). */
extern const struct ip6_idgen ip6_idgen32_initial;
extern const struct ip6_idgen ip6_idgen20_initial;

/* base^exp mod mod by square and multiply with 64-bit products; exp 0 gives 1. */
uint32_t ip6_pmod(uint32_t base, uint32_t exp, uint32_t mod);
/* The next value of a generator, drawing from rnd, at TIME now. */
uint32_t ip6_idgen_next(struct ip6_idgen *g, uint32_t (*rnd)(void), long now);

/* The next fragment identification (host order; the caller stores it in network order). */
uint32_t ip6_randomid(void);
/* The next flow label, at most 0xfffff. */
uint32_t ip6_randomflowlabel(void);

#ifdef __cplusplus
}
#endif

#endif
