// What authorisation takes from the rest of the stack: the credential pool ("kauthcredpl") and
// memory for scopes and listeners (mksleep). Until pools are in the stack, credentials come
// from the heap.
#include <cstdlib>
#include "sys/kauth_internal.h"
#include "sys/malloc.h"

namespace kauth_impl {

kauth_cred_t cred_get() { return static_cast<kauth_cred_t>(std::calloc(1, sizeof(struct kauth_cred))); }
void cred_put(kauth_cred_t cred) { std::free(cred); }
void *alloc(size_t size) { return malloc_bsd(size, M_KSLEEP, M_ZERO); }
void release(void *p) { free_bsd(p, M_KSLEEP); }

}  // namespace kauth_impl
