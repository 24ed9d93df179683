// Addresses shown to clients, or their stand-ins.
#include "sys/sysctl/sysctl_addr.h"

#include "plat/kernel.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/lwp.h"

namespace {

int shown_raw = 1;  // outside a listing (the stack's own callers) addresses are what they are
bool keyed = false;
uint64_t key[2];

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash-2-4 of one 64-bit word under the key: a keyed hash nobody without the key can invert
// or predict.
uint64_t siphash_word(uint64_t m)
{
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
    uint64_t b = uint64_t(8) << 56;
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

extern "C" {

int sysctl_may_see_addresses(void)
{
    if (curlwp == nullptr || curlwp->l_msgtype == 0)
        return 1;
    kauth_cred_t cred = kauth_cred_alloc();
    if (cred == nullptr)
        return 0;
    uint32_t euid = kauth_cred_geteuid(cred);
    kauth_cred_free(cred);
    return euid == 0 || euid == plat_self_euid();
}

uint64_t sysctl_shown_addr(const void *p)
{
    auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    if (shown_raw || a == 0)
        return a;
    if (!keyed) {
        key[0] = uint64_t(arc4random()) << 32 | arc4random();
        key[1] = uint64_t(arc4random()) << 32 | arc4random();
        keyed = true;
    }
    uint64_t h = siphash_word(a);
    return h != 0 ? h : 1;
}

}  // extern "C"

sysctl_addr_scope::sysctl_addr_scope() : saved_(shown_raw) { shown_raw = sysctl_may_see_addresses(); }
sysctl_addr_scope::~sysctl_addr_scope() { shown_raw = saved_; }
