// Shutdown hooks and the power hooks that are accepted and ignored.
#include "sys/kern/hooks.h"

#include "sys/mem/malloc.h"

namespace {

// Keeps a linked list of callbacks that each run once at shutdown, and accepts power hooks without
// storing them. New hooks go in at the head, which gives the newest-first order. A hook leaves the
// list by removal, which frees it, or by running, which moves it to a second list.
struct shutdownhook_desc *shutdownhook_list;
// Hooks that have run stay here: a hook may run from the fault handler of a crashing thread,
// where freeing memory is not safe.
struct shutdownhook_desc *shutdownhook_spent;

void unlink_hook(struct shutdownhook_desc *hook)
{
    // sfd_back is the address of the pointer that leads to this hook, either the list head or the
    // previous sfd_next, so the first hook needs no special case.
    if (hook->sfd_next != nullptr)
        hook->sfd_next->sfd_back = hook->sfd_back;
    *hook->sfd_back = hook->sfd_next;
    hook->sfd_next = nullptr;
    hook->sfd_back = nullptr;
}

} // namespace

extern "C" void *shutdownhook_establish(void (*fn)(void *), void *arg)
{
    auto *hook = static_cast<struct shutdownhook_desc *>(
        malloc_bsd(sizeof(struct shutdownhook_desc), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (hook == nullptr)
        return nullptr;
    hook->sfd_fn = fn;
    hook->sfd_arg = arg;
    hook->sfd_next = shutdownhook_list;
    hook->sfd_back = &shutdownhook_list;
    if (shutdownhook_list != nullptr)
        shutdownhook_list->sfd_back = &hook->sfd_next;
    shutdownhook_list = hook;
    return hook;
}

extern "C" void shutdownhook_disestablish(void *p)
{
    auto *hook = static_cast<struct shutdownhook_desc *>(p);
    // A hook that has run has a null sfd_back, so removing it afterwards does nothing.
    if (hook == nullptr || hook->sfd_back == nullptr)
        return;
    unlink_hook(hook);
    free_bsd(hook, M_DEVBUF);
}

extern "C" int shutdownhook_disestablish_owned(int (*owned)(void (*)(void *), void *, void *), void *ctx)
{
    int n = 0;
    for (struct shutdownhook_desc *hook = shutdownhook_list, *next; hook != nullptr; hook = next) {
        // Read first, because removal frees the hook.
        next = hook->sfd_next;
        if (owned(hook->sfd_fn, hook->sfd_arg, ctx)) {
            shutdownhook_disestablish(hook);
            n++;
        }
    }
    return n;
}

extern "C" void doshutdownhooks(void)
{
    while (struct shutdownhook_desc *hook = shutdownhook_list) {
        // Unlinked before its function runs, so a fault in the function that leads back here
        // continues with the next hook.
        unlink_hook(hook);
        hook->sfd_next = shutdownhook_spent;
        shutdownhook_spent = hook;
        hook->sfd_fn(hook->sfd_arg);
    }
}

extern "C" void *powerhook_establish(const char *, void (*)(int, void *), void *)
{
    return reinterpret_cast<void *>(1);
}

extern "C" void powerhook_disestablish(void *)
{
}
