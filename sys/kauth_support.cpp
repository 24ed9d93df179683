// What authorisation takes from the rest of the stack: the credential pool ("kauthcredpl") and
// memory for scopes and listeners (mksleep). Until pools and malloc_bsd are in the stack, the
// heap stands in.
#include <cstdlib>
#include "sys/kauth_internal.h"

namespace kauth_impl {

kauth_cred_t cred_get() { return static_cast<kauth_cred_t>(std::calloc(1, sizeof(struct kauth_cred))); }
void cred_put(kauth_cred_t cred) { std::free(cred); }
void *alloc(size_t size) { return std::calloc(1, size); }
void release(void *p) { std::free(p); }

}  // namespace kauth_impl
