/*
 * Process start: the command line, the self record, the first receive thread, and the main
 * thread's wait for SIGTERM and for blocking operations.
 */
#ifndef SYS_INIT_STARTUP_H
#define SYS_INIT_STARTUP_H

#include <stddef.h>
#include "sys/kern/korvan_self.h"
#include "sys/kern/receive_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first receive thread's argument, filled by korvan_main. */
extern struct rcv_loop_args rcv_loop_args;

/* Options of the first pass over the command line. */
struct start_opts {
    int      prio;             /* -P, default 21 */
    int      no_segv;          /* -S */
    unsigned threads;          /* receive-thread target */
    int      threads_given;    /* -t seen */
    char    *proto_opts;       /* word after -p ...tcpip... */
};

/* The first pass over the command line (getopt without permuting; unknown letters ignored). */
int  parse_start_opts(int argc, char **argv, struct start_opts *o, const char *prog);

/* Appends an instance number; 0 or EINVAL. */
int  init_instance(const char *num, const char *prog, char *end, size_t room);

/* The largest power of two not above n; 0 for 0; 0x80000000 for a negative n. */
int  round_pow2(int n);

/* main(): returns (or exits with) the process status. */
int  korvan_main(int argc, char **argv);
/*
 * Its start steps, up to the first receive thread (the stack stands when this returns 0);
 * a failure returns the status, or ends the process after undoing what was made.
 */
int  korvan_start(int argc, char **argv);
/* The main thread's wait: blocking operations as they come, until SIGTERM or SIGINT. */
void korvan_wait(void);

/* Asks the stack to shut down and joins its last thread. */
void cleanup(void);
/* Undoes the start up to a stage (-1: all of it, after cleanup) ... */
void process_undo(int stage);
/* ... and ends the process: for stage -1 the status nw_host_stop asked for (0 when nothing did),
 * else 1. */
void do_exit(int stage) __attribute__((noreturn));

int  pre_main_init(void);
void pre_main_fini(void);

#ifdef __cplusplus
}
#endif

#endif
