// ECN at tunnel ends.
#include "sys/netinet/ip_ecn.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/log.h"
#include "sys/netinet/ip_wire.h"

namespace {

// The flow word holds 4 bits of version, 8 of traffic class and 20 of flow label, so 0x60b00000
// carries traffic class 0x0b.
constexpr int kTclassShift = 20;
constexpr uint32_t kTclassMask = 0xffu << kTclassShift;

uint8_t tclass_of(const uint32_t *word)
{
    return static_cast<uint8_t>((get_be32(word, 0) & kTclassMask) >> kTclassShift);
}

void set_tclass(uint32_t *word, uint8_t tclass)
{
    uint32_t v = (get_be32(word, 0) & ~kTclassMask) | static_cast<uint32_t>(tclass) << kTclassShift;
    put_be32(word, 0, v);
}

// The header checksum after a TOS change (RFC 1624: HC' = ~(~HC + ~m + m')).
void mend_checksum(uint8_t *ip, uint8_t old_tos)
{
    // The new TOS must already be in the header, since new_word is read from it. For a change from
    // 0x02 to 0x03 behind 0x45, the words are 0x4502 and 0x4503, and a checksum of 0x1234 becomes
    // 0x1233.
    uint32_t old_word = static_cast<uint32_t>(ip[IPH_VHL]) << 8 | old_tos;
    uint32_t new_word = static_cast<uint32_t>(ip[IPH_VHL]) << 8 | iph_tos(ip);
    uint32_t sum = (~static_cast<uint32_t>(iph_sum(ip)) & 0xffff) + (~old_word & 0xffff) + new_word;
    // One fold is not enough: a sum of 0x1ffff folds to 0x10000, and only the second fold brings
    // it down to 16 bits.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    put_be16(ip, IPH_SUM, static_cast<uint16_t>(~sum));
}

}  // namespace

extern "C" {

void ip_ecn_ingress(int mode, uint8_t *outer, const uint8_t *inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip_ecn_ingress");
    *outer = *inner;
    // Only the two low bits go; an inner 0xb9 leaves as 0xb8 here and as 0xb9 in the other modes.
    if (mode == ECN_ALLOWED || mode == ECN_FORBIDDEN)
        *outer &= static_cast<uint8_t>(~IPTOS_ECN_MASK);
}

void ip_ecn_egress(int mode, const uint8_t *outer, uint8_t *inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip_ecn_egress");
    // The OR sets both ECN bits and leaves the upper six of the inner byte alone.
    if (mode == ECN_ALLOWED && (*outer & IPTOS_ECN_MASK) != 0)
        *inner |= IPTOS_ECN_CE;
}

void ip6_ecn_ingress(int mode, uint32_t *outer, const uint32_t *inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip6_ecn_ingress");
    uint8_t in = tclass_of(inner);
    uint8_t out = 0;
    ip_ecn_ingress(mode, &out, &in);
    // The version and flow label of *outer are kept, so the caller has to supply them.
    set_tclass(outer, out);
}

void ip6_ecn_egress(int mode, const uint32_t *outer, uint32_t *inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip6_ecn_egress");
    uint8_t out = tclass_of(outer);
    uint8_t in = tclass_of(inner);
    ip_ecn_egress(mode, &out, &in);
    set_tclass(inner, in);
}

void ip_ecn_egress_ip4(int mode, uint8_t outer_tos, uint8_t *ip)
{
    uint8_t before = iph_tos(ip);
    ip_ecn_egress(mode, &outer_tos, ip + IPH_TOS);
    // An unchanged TOS leaves the stored checksum bytes exactly as received.
    if (iph_tos(ip) != before)
        mend_checksum(ip, before);
}

void ip_ecn_egress_ip6(int mode, uint8_t outer_tos, uint8_t *ip6)
{
    uint32_t word;
    // Copying through a local word avoids a 32-bit access to a header that may not be aligned.
    std::memcpy(&word, ip6, sizeof word);
    uint8_t tclass = tclass_of(&word);
    ip_ecn_egress(mode, &outer_tos, &tclass);
    set_tclass(&word, tclass);
    std::memcpy(ip6, &word, sizeof word);
}

}  // extern "C"
