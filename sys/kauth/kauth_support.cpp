// What authorisation takes from the rest of the stack: the credential pool ("kauthcredpl") and
// memory for scopes and listeners (mksleep).
#include "sys/kauth/kauth_internal.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"

extern "C" {
struct pool kauth_cred_pool;
}
POOL_INIT(kauth_cred_pool, sizeof(struct kauth_cred), 0, 0, 0, "kauthcredpl", nullptr);

namespace kauth_impl {

kauth_cred_t cred_get() { return static_cast<kauth_cred_t>(pool_get(&kauth_cred_pool, PR_WAITOK)); }
void cred_put(kauth_cred_t cred) { pool_put(&kauth_cred_pool, cred); }
void *alloc(size_t size) { return malloc_bsd(size, M_KSLEEP, M_ZERO); }
void release(void *p) { free_bsd(p, M_KSLEEP); }

}  // namespace kauth_impl
