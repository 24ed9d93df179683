/*
 * Shutdown hooks (run newest first when the stack stops or a stack thread crashes) and power
 * hooks (accepted and ignored: there is no power management here).
 */
#ifndef SYS_KERN_HOOKS_H
#define SYS_KERN_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct shutdownhook_desc {
    struct shutdownhook_desc  *sfd_next;
    struct shutdownhook_desc **sfd_back;
    void (*sfd_fn)(void *arg);
    void  *sfd_arg;
};

/* The hook record, or null when memory is short. */
void *shutdownhook_establish(void (*fn)(void *), void *arg);
void  shutdownhook_disestablish(void *hook);
/* Removes every established hook for which owned(fn, arg, ctx) is not 0; returns how many.
 * The module loader uses it for the hooks of a module it closes. */
int   shutdownhook_disestablish_owned(int (*owned)(void (*fn)(void *), void *arg, void *ctx), void *ctx);
/* Unlinks and runs every hook, newest first, each once. */
void  doshutdownhooks(void);

/* A non-null handle that means nothing. */
void *powerhook_establish(const char *name, void (*fn)(int why, void *arg), void *arg);
void  powerhook_disestablish(void *hook);

#ifdef __cplusplus
}
#endif

#endif
