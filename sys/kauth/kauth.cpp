// Scopes, listeners and the decision rule of authorisation.
#include <cerrno>
#include <cstring>
#include "sys/kauth/kauth.h"
#include "sys/kauth/kauth_internal.h"

namespace {

// Linked through next in registration order; ids stay unique because kauth_register_scope refuses
// one that is already listed.
struct kauth_scope *scope_list;
// Set by the first listener: before it, everything is allowed.
bool listeners_loaded;

// Walking the address of each link, not the node, lets an empty list and a tail append share the
// same store.
void append_scope(struct kauth_scope *s)
{
    struct kauth_scope **pp = &scope_list;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    *pp = s;
}

// The listener comes back unlinked: the caller must attach it to the scope or release it.
struct kauth_listener *new_listener(kauth_scope_t scope, kauth_scope_callback_t cb)
{
    auto *k = static_cast<struct kauth_listener *>(kauth_impl::alloc(sizeof(struct kauth_listener)));
    if (k == nullptr)
        return nullptr;
    std::memset(k, 0, sizeof(*k));
    k->func = cb;
    k->scope = scope;
    return k;
}

void append_listener(kauth_scope_t scope, struct kauth_listener *k)
{
    struct kauth_listener **pp = &scope->listeners;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    *pp = k;
}

// Carries a request number by value in a pointer argument: request 4 arrives as pointer value 4,
// which a listener casts back and must not dereference.
void *as_arg(int v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }

}  // namespace

namespace kauth_impl {

// Each next pointer is read before its node is released. Scope and listener handles obtained
// earlier dangle afterwards, which is why the built-in ones are nulled too.
void reset()
{
    while (scope_list != nullptr) {
        struct kauth_scope *s = scope_list;
        scope_list = s->next;
        while (s->listeners != nullptr) {
            struct kauth_listener *k = s->listeners;
            s->listeners = k->next;
            release(k);
        }
        release(const_cast<char *>(s->id));
        release(s);
    }
    listeners_loaded = false;
    kauth_builtin_scope_generic = kauth_builtin_scope_system = kauth_builtin_scope_network = nullptr;
}

}  // namespace kauth_impl

extern "C" {

kauth_scope_t kauth_builtin_scope_generic;
kauth_scope_t kauth_builtin_scope_system;
kauth_scope_t kauth_builtin_scope_network;

// Compares the text of the ids, so id must not be null; both callers here test that first.
kauth_scope_t kauth_ifindscope(const char *id)
{
    for (struct kauth_scope *s = scope_list; s != nullptr; s = s->next)
        if (std::strcmp(s->id, id) == 0)
            return s;
    return nullptr;
}

kauth_scope_t kauth_register_scope(const char *id, kauth_scope_callback_t cb, void *cookie)
{
    if (id == nullptr || kauth_ifindscope(id) != nullptr)
        return nullptr;
    auto *s = static_cast<struct kauth_scope *>(kauth_impl::alloc(sizeof(struct kauth_scope)));
    if (s == nullptr)
        return nullptr;
    std::memset(s, 0, sizeof(*s));
    size_t n = std::strlen(id) + 1;
    char *name = static_cast<char *>(kauth_impl::alloc(n));
    // Both allocations are tried before either is checked, so a single branch can undo every
    // partial result.
    struct kauth_listener *k = cb != nullptr ? new_listener(s, cb) : nullptr;
    if (name == nullptr || (cb != nullptr && k == nullptr)) {
        kauth_impl::release(name);
        kauth_impl::release(k);
        kauth_impl::release(s);
        return nullptr;
    }
    // The scope owns this copy, so the caller's string need not outlive the call. Linking comes
    // last, so a failed registration never shows in the list.
    std::memcpy(name, id, n);
    s->id = name;
    s->cookie = cookie;
    s->nlisteners = 1;
    s->listeners = k;
    append_scope(s);
    return s;
}

kauth_listener_t kauth_listen_scope(const char *id, kauth_scope_callback_t cb)
{
    kauth_scope_t s = id != nullptr ? kauth_ifindscope(id) : nullptr;
    if (s == nullptr || cb == nullptr)
        return nullptr;
    struct kauth_listener *k = new_listener(s, cb);
    if (k == nullptr)
        return nullptr;
    append_listener(s, k);
    s->nlisteners++;
    // The flag covers all scopes: from here on, a scope without listeners refuses instead of
    // allowing.
    listeners_loaded = true;
    return k;
}

// The first deny ends the walk, while an allow must still wait for later listeners. Defer, allow,
// defer gives 0; allow, deny gives EPERM; all defer gives EPERM.
int kauth_authorize_action(kauth_scope_t scope, kauth_cred_t cred, int action, void *arg0, void *arg1,
                           void *arg2, void *arg3)
{
    if (KAUTH_CRED_RESERVED(cred) || !listeners_loaded)
        return 0;
    bool allowed = false;
    // A null scope, such as a built-in one before kauth_init, has nobody to allow the action and
    // ends in EPERM.
    if (scope != nullptr) {
        for (struct kauth_listener *k = scope->listeners; k != nullptr; k = k->next) {
            int r = k->func(cred, action, scope->cookie, arg0, arg1, arg2, arg3);
            if (r == KAUTH_RESULT_DENY)
                return EPERM;
            if (r == KAUTH_RESULT_ALLOW)
                allowed = true;
        }
    }
    return allowed ? 0 : EPERM;
}

int kauth_authorize_generic(kauth_cred_t cred, int action, void *arg0)
{
    return kauth_authorize_action(kauth_builtin_scope_generic, cred, action, arg0, nullptr, nullptr, nullptr);
}

// The request takes argument 0, so arg1 to arg3 reach the listener in the positions their names
// give.
int kauth_authorize_system(kauth_cred_t cred, int action, int req, void *arg1, void *arg2, void *arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_system, cred, action, as_arg(req), arg1, arg2, arg3);
}

int kauth_authorize_network(kauth_cred_t cred, int action, int req, void *arg1, void *arg2, void *arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_network, cred, action, as_arg(req), arg1, arg2, arg3);
}

// Must not run twice without a reset between: the ids would already be listed, and the null
// results would overwrite the built-in handles.
void kauth_init(void)
{
    kauth_builtin_scope_generic = kauth_register_scope(KAUTH_SCOPE_GENERIC, nullptr, nullptr);
    kauth_builtin_scope_system = kauth_register_scope(KAUTH_SCOPE_SYSTEM, nullptr, nullptr);
    kauth_builtin_scope_network = kauth_register_scope(KAUTH_SCOPE_NETWORK, nullptr, nullptr);
}

}  // extern "C"
