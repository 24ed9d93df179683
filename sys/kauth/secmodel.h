/*
 * The security model: the listeners that decide authorisation. The superuser listeners allow
 * root (effective user id 0) what only root may do; the securelevel listeners refuse what the
 * current securelevel forbids.
 */
#ifndef SYS_KAUTH_SECMODEL_H
#define SYS_KAUTH_SECMODEL_H

#include "sys/kauth/kauth.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int securelevel;

/* Sets securelevel to -1 and registers the listeners (after kauth_init). */
void secmodel_start(void);

int secmodel_suser_generic_cb(kauth_cred_t cred, int action, void *cookie, void *arg0, void *arg1,
                              void *arg2, void *arg3);
int secmodel_suser_system_cb(kauth_cred_t cred, int action, void *cookie, void *arg0, void *arg1,
                             void *arg2, void *arg3);
int secmodel_suser_network_cb(kauth_cred_t cred, int action, void *cookie, void *arg0, void *arg1,
                              void *arg2, void *arg3);
int secmodel_securelevel_system_cb(kauth_cred_t cred, int action, void *cookie, void *arg0, void *arg1,
                                   void *arg2, void *arg3);
int secmodel_securelevel_network_cb(kauth_cred_t cred, int action, void *cookie, void *arg0, void *arg1,
                                    void *arg2, void *arg3);

#ifdef __cplusplus
}
#endif

#endif
