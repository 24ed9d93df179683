// Chains of mbufs made from bytes, for the IPv4 tests: split where a test says, each piece in
// a plain mbuf or a cluster at a chosen offset, and read back whole.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sys/mem/mbuf.h"

namespace nettest {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &s);
std::string to_hex(const Bytes &b);

struct Cut {
    int len;          // bytes of this piece
    int lead = 0;     // bytes left free in front of them
    bool cluster = false;
};

// A packet-header chain holding `data` cut into the pieces (their lengths must add up).
struct mbuf *chain_of(const Bytes &data, const std::vector<Cut> &cuts);
// The same bytes in one mbuf (a cluster when they do not fit), `lead` bytes in.
struct mbuf *packet_of(const Bytes &data, int lead = 0);
// Random cuts (odd lengths and leads among them) of n bytes.
std::vector<Cut> random_cuts(std::mt19937_64 &rng, int n, int max_pieces);

Bytes bytes_of(struct mbuf *m);
int chain_length(struct mbuf *m);

// The reference checksum: 16-bit big-endian words one at a time, written for clarity.
uint16_t ref_sum(const Bytes &b, uint32_t initial = 0);   // folded, not complemented
uint16_t ref_cksum(const Bytes &b, uint32_t initial = 0);

}  // namespace nettest
