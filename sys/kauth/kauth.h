/*
 * Authorisation: credentials, scopes and their listeners, and the decision rule.
 *
 * Every privileged operation asks a scope whether a credential may perform an action. A scope's
 * listeners answer allow, deny or defer; the action is allowed when at least one allows and none
 * denies. Until the first listener registers (before the security model starts) everything is
 * allowed.
 *
 * A credential is the opener's: its ids are fetched from the kernel once, for the client whose
 * request created it (at open), and never again. A check made later, while another client's
 * request runs or from the stack's own code, still decides on the opener. Ids that could not be
 * fetched read as 999, which is never the superuser.
 *
 * Used in the stack context only; no locks.
 */
#ifndef SYS_KAUTH_KAUTH_H
#define SYS_KAUTH_KAUTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kauth_cred {
    uint32_t cr_refcnt;
    uint32_t cr_uid;      /* real user id */
    uint32_t cr_euid;     /* effective user id */
    uint32_t cr_svuid;    /* saved user id */
    uint32_t cr_gid;      /* real group id */
    uint32_t cr_egid;     /* effective group id */
    uint32_t cr_svgid;    /* saved group id */
    uint32_t cr_idsvalid; /* non-zero: the ids above are the opener's */
};
typedef struct kauth_cred *kauth_cred_t;

/* Reserved credentials: never dereferenced, always authorised. */
#define NOCRED ((kauth_cred_t)(intptr_t)-1)  /* proc0 while it holds its privileges */
#define FSCRED ((kauth_cred_t)(intptr_t)-2)
#define KAUTH_CRED_RESERVED(c) ((c) == NOCRED || (c) == FSCRED)

/* The ids of a client whose ids cannot be had. */
#define KAUTH_NOBODY_ID 999u

/* Listener answers. */
#define KAUTH_RESULT_ALLOW 0
#define KAUTH_RESULT_DENY  1
#define KAUTH_RESULT_DEFER 2

/* Scope names, public to modules. */
#define KAUTH_SCOPE_GENERIC "org.tarsk.kauth.generic"
#define KAUTH_SCOPE_SYSTEM  "org.tarsk.kauth.system"
#define KAUTH_SCOPE_NETWORK "org.tarsk.kauth.network"

/* Generic scope actions. */
#define KAUTH_GENERIC_CANSEE  1   /* may see objects of another credential */
#define KAUTH_GENERIC_ISSUSER 2   /* is the superuser */

/*
 * System scope actions. Only the sysctl action has a use in the stack so far; the others keep
 * their numbers. With securelevel -1 the securelevel listener ALLOWS action 3 request 3,
 * actions 5 and 8, and action 11 requests 9 and 11 while the superuser listener defers on them,
 * so these pass for any user: a caller must make its own superuser check (KAUTH_GENERIC_ISSUSER).
 */
#define KAUTH_SYSTEM_SYSCTL   10
#define KAUTH_REQ_SYSTEM_SYSCTL_ADD    4
#define KAUTH_REQ_SYSTEM_SYSCTL_DELETE 5
#define KAUTH_REQ_SYSTEM_SYSCTL_DESC   6
#define KAUTH_REQ_SYSTEM_SYSCTL_PRVT   7

/*
 * Network scope actions and requests. Action 5 (forwarding of source-routed packets) and
 * action 3 with requests 15 and 16 pass for any user under securelevel -1 (see above): their
 * callers need their own superuser check.
 */
#define KAUTH_NETWORK_ALTQ      1
#define KAUTH_NETWORK_BIND      2
#define KAUTH_NETWORK_INTERFACE 4
#define KAUTH_NETWORK_FORWSRCRT 5
#define KAUTH_NETWORK_ROUTE     6   /* argument 1: the routing message */
#define KAUTH_NETWORK_SOCKET    7

/* Queueing-discipline control, by discipline (action 1). */
#define KAUTH_REQ_NETWORK_ALTQ_AFMAP   1
#define KAUTH_REQ_NETWORK_ALTQ_BLUE    2
#define KAUTH_REQ_NETWORK_ALTQ_CBQ     3
#define KAUTH_REQ_NETWORK_ALTQ_CDNR    4
#define KAUTH_REQ_NETWORK_ALTQ_CONF    5
#define KAUTH_REQ_NETWORK_ALTQ_FIFOQ   6
#define KAUTH_REQ_NETWORK_ALTQ_HFSC    7
#define KAUTH_REQ_NETWORK_ALTQ_PRIQ    9
#define KAUTH_REQ_NETWORK_ALTQ_RED     10
#define KAUTH_REQ_NETWORK_ALTQ_RIO     11
#define KAUTH_REQ_NETWORK_ALTQ_WFQ     12
#define KAUTH_REQ_NETWORK_BIND_PRIVPORT        14
#define KAUTH_REQ_NETWORK_INTERFACE_GET        17
#define KAUTH_REQ_NETWORK_INTERFACE_GETPRIV    18  /* privileged interface data (keys) */
#define KAUTH_REQ_NETWORK_INTERFACE_SET        19
#define KAUTH_REQ_NETWORK_INTERFACE_SETPRIV    20  /* privileged interface ioctl */
#define KAUTH_REQ_NETWORK_SOCKET_OPEN          21  /* argument 1 domain, argument 2 type */
#define KAUTH_REQ_NETWORK_SOCKET_RAWSOCK       22
#define KAUTH_REQ_NETWORK_SOCKET_CANSEE        23

/* Listener callback: (credential, action, cookie, arguments 0-3) → KAUTH_RESULT_*. */
typedef int (*kauth_scope_callback_t)(kauth_cred_t cred, int action, void *cookie, void *arg0,
                                      void *arg1, void *arg2, void *arg3);

struct kauth_scope;
struct kauth_listener;
typedef struct kauth_scope *kauth_scope_t;
typedef struct kauth_listener *kauth_listener_t;

extern kauth_scope_t kauth_builtin_scope_generic;
extern kauth_scope_t kauth_builtin_scope_system;
extern kauth_scope_t kauth_builtin_scope_network;

/* The user credential record that local sockets carry: the user id is the word after the first. */
struct uucred {
    uint32_t cr_unused;
    uint32_t cr_uid;
    uint32_t cr_gid;
    int32_t  cr_ngroups;
    uint32_t cr_groups[16];
};

/*
 * A fresh credential with one reference. While a client's request runs (an open), it takes that
 * client's ids; otherwise its ids read as 999.
 */
kauth_cred_t kauth_cred_alloc(void);
/* Fixes the ids of `cred` to those of the client behind server connection `scoid`; 0 or errno. */
int kauth_cred_setclient(kauth_cred_t cred, int scoid);
kauth_cred_t kauth_cred_hold(kauth_cred_t cred);
void kauth_cred_free(kauth_cred_t cred);
uint32_t kauth_cred_getrefcnt(kauth_cred_t cred);
kauth_cred_t kauth_cred_get(void);
uint32_t kauth_cred_geteuid(kauth_cred_t cred);
uint32_t kauth_cred_getegid(kauth_cred_t cred);
uint32_t kauth_cred_getuid(kauth_cred_t cred);
uint32_t kauth_cred_getgid(kauth_cred_t cred);
kauth_cred_t kauth_uucred_to_cred(kauth_cred_t cred, const struct uucred *uuc);

kauth_scope_t kauth_register_scope(const char *id, kauth_scope_callback_t cb, void *cookie);
kauth_listener_t kauth_listen_scope(const char *id, kauth_scope_callback_t cb);
kauth_scope_t kauth_ifindscope(const char *id);

int kauth_authorize_action(kauth_scope_t scope, kauth_cred_t cred, int action, void *arg0,
                           void *arg1, void *arg2, void *arg3);
int kauth_authorize_generic(kauth_cred_t cred, int action, void *arg0);
int kauth_authorize_system(kauth_cred_t cred, int action, int req, void *arg1, void *arg2,
                           void *arg3);
int kauth_authorize_network(kauth_cred_t cred, int action, int req, void *arg1, void *arg2,
                            void *arg3);

void kauth_init(void);

#ifdef __cplusplus
}
#endif

#endif
