/*
 * The `tcpip` start options: the comma-separated option string of `-p tcpip`, parsed once at
 * start into stk_ctl and the exported variables that other parts read.
 *
 * Numbers are read with strtol in base 0; a numeric option without a value is ignored, and one
 * whose value is not a number is refused with the unrecognized-option message. Every other item
 * ("name" or "name=value") names an exported variable of 1, 2 or 4 bytes; those items are kept
 * and applied in their order once the table of exported variables stands
 * (start_options_apply_vars). The option string itself is left unchanged.
 */
#ifndef SYS_INIT_START_OPTIONS_H
#define SYS_INIT_START_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stk_ctl;

/* Defaults of the numeric options kept in stk_ctl. */
#define RECV_CTXT_DEFAULT   65536
#define RECV_CTXT_MIN       4096
#define RECV_CTXT_MAX       524288
#define RECV_CTXT_QUANTUM   2048
#define SOMAXCONN_MIN       128
#define THREADS_MIN_DEFAULT 15
#define THREADS_MAX_DEFAULT 200
#define THREADS_INCR_DEFAULT 25
#define THREADS_FLOOR       4
#define STACKSIZE_DEFAULT   4096
#define PRIO_DEFAULT        21
#define OOB_PRIO_HIGH_DEFAULT 22
#define OOB_PRIO_LOW_DEFAULT  18
#define MBUF_CACHE_DEFAULT  32
#define PKT_CACHE_DEFAULT   32
#define PAGESIZE_MAX        131072
#define MCLBYTES_MIN        2048
#define MCLBYTES_MAX        16384

/* What the options decide that is no exported variable and no field of stk_ctl. */
struct start_options {
    int recv_ctxt;         /* bytes of the receive vector asked for */
    int random;            /* seed the random source from "/dev/random" */
    int confstr_monitor;   /* a pulse when the host name changes */
    int bigpage_strict;    /* handed to the pool start */
    /* Kept for start_options_apply_vars: the items that name exported variables. */
    char *items;           /* a copy of the option string, cut into items */
    const char **vars;     /* the kept items, in their order */
    int nvars;
};

extern struct start_options start_options;

/* The exported variables the options set (besides those of other parts). */
extern char *__prefix;               /* `prefix`, or null */
extern const char percent_s_null[];  /* "(null)" */

/* Sets the defaults: stk_ctl's option fields, the exported variables, nw_max_prio. */
void start_options_defaults(struct stk_ctl *sc, long system_pagesize);

/*
 * Parses the option string (null: none) over the table, applying each option. 0, or ENOMEM
 * when the copy of the string or of `prefix` cannot be made (*what names the failed copy).
 */
int start_options_parse(struct stk_ctl *sc, const char *opts, const char **what);

/* Sets the exported variables named by the kept items, logging those that name none. */
void start_options_apply_vars(void);

/* Frees what the parse kept (the kept items, and `prefix` when free_prefix). */
void start_options_release(int free_prefix);

#ifdef __cplusplus
}
#endif

#endif
