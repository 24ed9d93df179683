/*
 * The crypto framework: users of cryptographic operations (the IPsec transforms, /dev/crypto)
 * open sessions for a chain of algorithms and submit requests; drivers (the built-in software
 * driver, hardware drivers that modules register) perform them. Every record and function here
 * is part of the module interface for crypto drivers.
 *
 * A user opens a session with crypto_newsession over a chain of crypto_session_init elements,
 * takes a request with crypto_getreq, fills its descriptors and submits it with crypto_dispatch.
 * The driver finishes it with crypto_done (from any thread); the request's callback then runs in
 * the stack context when the holder drains the completion queue crypto_intrq. A callback that
 * finds crp_etype EAGAIN resubmits the request: its session moved to another driver and
 * crp_sid already names the new one. crypto_dispatch never hands a busy driver's ERESTART to
 * the submitter: such requests are held back and resubmitted when the driver unblocks (or goes).
 *
 * Everything but crypto_done, crypto_kdone and crypto_unblock runs in the stack context.
 */
#ifndef SYS_CRYPTOFW_CRYPTO_H
#define SYS_CRYPTOFW_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Algorithm numbers. */
#define CRYPTO_DES_CBC         1
#define CRYPTO_3DES_CBC        2
#define CRYPTO_BLF_CBC         3
#define CRYPTO_CAST_CBC        4
#define CRYPTO_SKIPJACK_CBC    5
#define CRYPTO_MD5_HMAC        6
#define CRYPTO_SHA1_HMAC       7
#define CRYPTO_RIPEMD160_HMAC  8
#define CRYPTO_MD5_KPDK        9
#define CRYPTO_SHA1_KPDK       10
#define CRYPTO_RIJNDAEL128_CBC 11
#define CRYPTO_AES_CBC         CRYPTO_RIJNDAEL128_CBC
#define CRYPTO_ARC4            12
#define CRYPTO_MD5             13
#define CRYPTO_SHA1            14
#define CRYPTO_SHA2_HMAC       15
#define CRYPTO_NULL_HMAC       16
#define CRYPTO_NULL_CBC        17
#define CRYPTO_DEFLATE_COMP    18
#define CRYPTO_AES_XCBC_MAC_96 19
#define CRYPTO_ALGORITHM_MIN   1
#define CRYPTO_ALGORITHM_MAX   19

/* Asymmetric operations and their parameter counts. */
#define CRK_MOD_EXP        0
#define CRK_MOD_EXP_CRT    1
#define CRK_DSA_SIGN       2
#define CRK_DSA_VERIFY     3
#define CRK_DH_COMPUTE_KEY 4
#define CRK_ALGORITHM_MAX  4
#define CRK_MAXPARAM       8

/* Algorithm flags of a driver entry. */
#define CRYPTO_ALG_FLAG_SUPPORTED 0x01

/* Driver flags. */
#define CRYPTOCAP_F_CLEANUP  0x01 /* unregistered while sessions remain */
#define CRYPTOCAP_F_SOFTWARE 0x02

/* What crypto_unblock clears. */
#define CRYPTO_SYMQ  0x1
#define CRYPTO_ASYMQ 0x2

/* The longest key or IV a session element carries inline. */
#define CRYPTO_MAX_IV_LEN 16

/* One element of a session-opening chain, made by the caller. */
struct crypto_session_init {
    uint32_t cri_alg; /* CRYPTO_* */
    int32_t cri_klen; /* key length in bits */
    int32_t cri_rnd;  /* rounds (not used by the software driver) */
    uint8_t *cri_key;
    uint8_t cri_iv[CRYPTO_MAX_IV_LEN];
    struct crypto_session_init *cri_next;
};

/* Descriptor flags. */
#define CRD_F_ENCRYPT     0x01 /* else decrypt */
#define CRD_F_IV_PRESENT  0x02 /* the IV is already in the buffer at the inject offset */
#define CRD_F_IV_EXPLICIT 0x04 /* the IV is the descriptor's own (crd_iv) */
#define CRD_F_COMP        0x0f /* for the compressor: any of these bits compresses */

/* One operation of a request, from the pool "cryptodesc". */
struct cryptodesc {
    int32_t crd_skip;                   /* offset of the region in the buffer */
    int32_t crd_len;                    /* bytes of the region */
    int32_t crd_inject;                 /* where an IV or a MAC is written or read */
    int32_t crd_flags;                  /* CRD_F_* */
    struct crypto_session_init crd_ini; /* the algorithm, key and IV of this operation */
    struct cryptodesc *crd_next;
};
#define crd_alg  crd_ini.cri_alg
#define crd_klen crd_ini.cri_klen
#define crd_key  crd_ini.cri_key
#define crd_iv   crd_ini.cri_iv

/* Request flags. */
#define CRYPTO_F_IMBUF     0x0001 /* the buffer is an mbuf chain */
#define CRYPTO_F_IOV       0x0002 /* the buffer is a struct uio of iovecs; neither: a flat buffer */
#define CRYPTO_F_BATCH     0x0008 /* a hint only: processed at once like any other */
#define CRYPTO_F_CRYPTODEV 0x0010 /* submitted by /dev/crypto */

/* One request, from the pool "cryptop". */
struct cryptop {
    struct cryptop *crp_next; /* held back on crp_q */
    struct cryptop **crp_prevp;
    struct cryptop *crp_done_next; /* on the completion queue */
    int32_t crp_done_queued;       /* on the completion queue now */
    uint64_t crp_sid;              /* driver index << 32 | the driver's session number */
    int32_t crp_ilen;              /* input length */
    int32_t crp_olen;              /* output length, set by the driver */
    int32_t crp_etype;             /* error, set by the driver; EAGAIN: resubmit */
    int32_t crp_flags;             /* CRYPTO_F_* */
    void *crp_buf;                 /* mbuf chain, struct uio or flat buffer */
    void *crp_opaque;              /* the submitter's */
    struct cryptodesc *crp_desc;
    int (*crp_callback)(struct cryptop *crp);
    uint8_t *crp_mac; /* where an authenticator's result goes for uio buffers */
};

#define CRYPTO_DRIVERID(sid) ((int32_t)((uint64_t)(sid) >> 32))
#define CRYPTO_SESID(sid)    ((uint32_t)(sid))

/* One asymmetric parameter: a buffer and its length in bits. */
struct crparam {
    uint8_t *crp_p;
    uint32_t crp_nbits;
};

/* An asymmetric request (malloc type M_XDATA), made by its submitter. */
struct crypto_keyop {
    struct crypto_keyop *krp_next; /* held back on crp_kq, or on the return queue */
    struct crypto_keyop **krp_prevp;
    uint32_t krp_op;    /* CRK_* */
    int32_t krp_status; /* errno */
    uint16_t krp_iparams;
    uint16_t krp_oparams;
    int32_t krp_hid; /* the driver that took it */
    struct crparam krp_param[CRK_MAXPARAM];
    int (*krp_callback)(struct crypto_keyop *krp);
    int32_t krp_done_queued; /* on the asymmetric return queue now */
};

/* Driver operations. */
typedef int (*crypto_newsession_fn)(void *arg, uint32_t *sesnum, struct crypto_session_init *cri);
typedef int (*crypto_process_fn)(void *arg, struct cryptop *crp, int hint);
typedef int (*crypto_freesession_fn)(void *arg, uint64_t sid);
typedef int (*crypto_kprocess_fn)(void *arg, struct crypto_keyop *krp, int hint);

/* One entry of the driver table. Free: no process operation, not being cleaned up, no sessions. */
struct crypto_driver {
    uint32_t cc_sessions;
    uint16_t cc_max_op_len[CRYPTO_ALGORITHM_MAX + 1];
    uint8_t cc_alg[CRYPTO_ALGORITHM_MAX + 1];
    uint8_t cc_kalg[CRK_ALGORITHM_MAX + 1];
    uint8_t cc_flags; /* CRYPTOCAP_F_* */
    uint8_t cc_qblocked;
    uint8_t cc_kqblocked;
    void *cc_arg;
    crypto_newsession_fn cc_newsession;
    crypto_process_fn cc_process;
    crypto_freesession_fn cc_freesession;
    void *cc_karg;
    crypto_kprocess_fn cc_kprocess;
};

#define CRYPTO_DRIVERS_INITIAL 4

extern struct crypto_driver *crypto_drivers;
extern int32_t crypto_drivers_num;
/* The completion queue: the stack's work list drains it. Never drops a completion. */
struct intrq;
extern struct intrq crypto_intrq;

/* Tunables. crypto_devallowsoft is the preference /dev/crypto sessions are opened with: 1 asks
   for hardware drivers only, 0 for hardware and then software, -1 for software only; nonzero
   also admits software drivers to asymmetric work. */
extern int crypto_devallowsoft;
extern int crypto_userasymcrypto;
extern int crypto_support; /* the preference the IPsec transforms open sessions with */

/* Counters of the framework. */
struct cryptostats {
    uint64_t cs_ops;        /* requests dispatched */
    uint64_t cs_kops;       /* asymmetric requests dispatched */
    uint64_t cs_kerrs;      /* asymmetric requests that ended in an error */
    uint64_t cs_blocks;     /* requests held back because their driver was busy */
    uint64_t cs_kblocks;    /* asymmetric requests held back */
    uint64_t cs_migrations; /* requests whose session moved because its driver went */
};
extern struct cryptostats cryptostats;

/* Start-up, once per process: the driver table and the completion queues. */
void crypto_init(void);

/* Drivers. */
int32_t crypto_get_driverid(uint8_t flags);
int crypto_register(uint32_t driverid, int alg, uint16_t maxoplen, uint32_t flags, crypto_newsession_fn newses,
                    crypto_freesession_fn freeses, crypto_process_fn process, void *arg);
int crypto_kregister(uint32_t driverid, int kalg, uint32_t flags, crypto_kprocess_fn kprocess, void *karg);
int crypto_unregister(uint32_t driverid, int alg);
int crypto_unregister_all(uint32_t driverid);
/* Clears the blocked flags (CRYPTO_SYMQ, CRYPTO_ASYMQ) and resubmits the requests held back for
   the driver. Callable from any thread: outside the stack context the work is handed to it. */
int crypto_unblock(uint32_t driverid, int what);
int crypto_getfeat(int *featp);

/* Sessions: preference > 0 hardware only, < 0 software only, 0 hardware then software. */
int crypto_newsession(uint64_t *sid, struct crypto_session_init *cri, int hard);
int crypto_freesession(uint64_t sid);

/* Requests. */
struct cryptop *crypto_getreq(int num);
void crypto_freereq(struct cryptop *crp);
int crypto_dispatch(struct cryptop *crp);
/* Any thread: queues the finished request for its callback in the stack context. */
void crypto_done(struct cryptop *crp);
int crypto_kdispatch(struct crypto_keyop *krp);
/* Any thread: queues the finished asymmetric request for its callback in the stack context. */
void crypto_kdone(struct crypto_keyop *krp);

/* The completion queue's handler and dequeue operation. */
struct mbuf;
void crypto_intr(struct mbuf *m);
struct mbuf *crypto_dequeue(struct intrq *q);

/* Requests held back now (tests and statistics). */
int crypto_held_requests(void);
int crypto_held_keyops(void);

#ifdef __cplusplus
}
#endif

#endif
