// Addresses shown to clients, or their stand-ins.
#include "sys/sysctl/sysctl_addr.h"

#include "plat/kernel.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/lwp.h"
#include "sys/kern/siphash.h"

namespace {

int shown_raw = 1;  // outside a listing (the stack's own callers) addresses are what they are
bool keyed = false;
uint64_t key[2];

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
    // A keyed hash nobody without the key can invert or predict.
    uint64_t h = siphash24(key, &a, sizeof a);
    return h != 0 ? h : 1;
}

}  // extern "C"

sysctl_addr_scope::sysctl_addr_scope() : saved_(shown_raw) { shown_raw = sysctl_may_see_addresses(); }
sysctl_addr_scope::~sysctl_addr_scope() { shown_raw = saved_; }
