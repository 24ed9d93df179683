/*
 * The key engine's parameters (net.key), the PF_KEY statistics and the debug mask. Exported,
 * so that modules and the IPsec code read the same values.
 */
#ifndef SYS_NETIPSEC_KEY_VAR_H
#define SYS_NETIPSEC_KEY_VAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* net.key (number 29 under net) and its leaves. */
#define CTL_NET_KEY              29
#define KEYCTL_DEBUG_LEVEL       1
#define KEYCTL_SPI_TRY           2
#define KEYCTL_SPI_MIN_VALUE     3
#define KEYCTL_SPI_MAX_VALUE     4
#define KEYCTL_RANDOM_INT        5
#define KEYCTL_LARVAL_LIFETIME   6
#define KEYCTL_BLOCKACQ_COUNT    7
#define KEYCTL_BLOCKACQ_LIFETIME 8
#define KEYCTL_ESP_KEYMIN        9
#define KEYCTL_ESP_AUTH          10
#define KEYCTL_AH_KEYMIN         11
#define KEYCTL_PREFERED_OLDSA    12
#define KEYCTL_DUMPSA            13
#define KEYCTL_DUMPSP            14

extern int key_debug_level;        /* debug (0) */
extern int key_spi_trycnt;         /* spi_try (1000): tries for a random SPI and a free policy id */
extern int key_spi_minval;         /* spi_min_value (256) */
extern int key_spi_maxval;         /* spi_max_value (0x0fffffff) */
extern int key_int_random;         /* random_int (60): timer runs between reseeds */
extern int key_larval_lifetime;    /* larval_lifetime (30 s) */
extern int key_blockacq_count;     /* blockacq_count (10) */
extern int key_blockacq_lifetime;  /* blockacq_lifetime (20 s) */
extern int ipsec_esp_keymin;       /* esp_keymin (256 bits) */
extern int ipsec_esp_auth;         /* esp_auth (1): ESP proposals carry authentication */
extern int ipsec_ah_keymin;        /* ah_keymin (128 bits) */
extern int key_prefered_oldsa;     /* prefered_oldsa (0): prefer the newest SA for output */

/* 0 (the start option of that name): a never-used SA dies silently at its soft add time. */
extern int usetime_zero;
/* A registered socket holding more than this many bytes gets no registered delivery. */
extern int key_registered_sb_max;

/* Debug mask bits: a trace point fires when both bits of its pair are set. */
#define KEYDEBUG_STAMP 0x01
#define KEYDEBUG_DATA  0x02
#define KEYDEBUG_DUMP  0x04
#define KEYDEBUG_KEY   0x10
#define KEYDEBUG_ALG   0x20
#define KEYDEBUG_IPSEC 0x40
#define KEYDEBUG_IPSEC_STAMP (KEYDEBUG_IPSEC | KEYDEBUG_STAMP)
#define KEYDEBUG_IPSEC_DATA  (KEYDEBUG_IPSEC | KEYDEBUG_DATA)
#define KEYDEBUG_IPSEC_DUMP  (KEYDEBUG_IPSEC | KEYDEBUG_DUMP)
#define KEYDEBUG_KEY_DUMP    (KEYDEBUG_KEY | KEYDEBUG_DUMP)
#define KEYDEBUG_ON(pair) ((key_debug_level & (pair)) == (pair))

/* PF_KEY statistics, every counter 64 bits, in this order. */
struct pfkeystat {
    uint64_t out_total;            /* messages written by programs */
    uint64_t out_bytes;
    uint64_t out_msgtype[256];
    uint64_t out_invlen;           /* refused: invalid length */
    uint64_t out_invver;           /* invalid version */
    uint64_t out_invmsgtype;       /* invalid message type */
    uint64_t out_tooshort;
    uint64_t out_nomem;
    uint64_t out_dupext;           /* duplicate extension */
    uint64_t out_invexttype;       /* invalid extension type */
    uint64_t out_invsatype;        /* invalid SA type */
    uint64_t out_invaddr;          /* invalid address pair */
    uint64_t in_total;             /* messages the engine delivered */
    uint64_t in_bytes;
    uint64_t in_msgtype[256];
    uint64_t in_msgtarget[3];      /* sockets examined, by target */
    uint64_t in_nomem;             /* deliveries failed for memory or buffer space */
    uint64_t sockerr;              /* socket attach failures */
};
extern struct pfkeystat pfkeystat;

#ifdef __cplusplus
}
#endif

#endif
