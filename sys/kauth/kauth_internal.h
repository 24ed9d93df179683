/*
 * Internals of authorisation shared by its files (not for other subsystems).
 */
#ifndef SYS_KAUTH_KAUTH_INTERNAL_H
#define SYS_KAUTH_KAUTH_INTERNAL_H

#include <stddef.h>
#include "sys/kauth/kauth.h"

struct kauth_listener {
    kauth_scope_callback_t func;
    kauth_scope_t scope;
    uint32_t rsvd[2];
    struct kauth_listener *next;
};

struct kauth_scope {
    const char *id;
    void *cookie;
    uint32_t nlisteners;
    struct kauth_listener *listeners;  /* in registration order */
    struct kauth_scope *next;
};

extern "C" struct pool kauth_cred_pool;

namespace kauth_impl {

/* Credentials come from the pool "kauthcredpl". */
kauth_cred_t cred_get();
void cred_put(kauth_cred_t cred);
void *alloc(size_t size);
void release(void *p);

/* Back to the state before kauth_init: no scopes, no listener ever registered (for tests). */
void reset();

}  // namespace kauth_impl

#endif
