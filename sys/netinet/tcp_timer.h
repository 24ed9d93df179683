/*
 * TCP timers: four connection timers and the delayed acknowledgement on every control block,
 * callouts armed in slow ticks (two a second); the back-off table and the default intervals.
 */
#ifndef SYS_NETINET_TCP_TIMER_H
#define SYS_NETINET_TCP_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tcpcb;

/* The connection timers, in the order of tcpcb.timers. */
#define TCPT_NTIMERS 4
#define TCPT_REXMT   0   /* retransmit */
#define TCPT_PERSIST 1   /* persist (window probes) */
#define TCPT_KEEP    2   /* keepalive, and the connection-establishment limit */
#define TCPT_2MSL    3   /* TIME_WAIT, and the FIN_WAIT_2 idle limit */

/* Slow ticks per second. */
#define PR_SLOWHZ_TCP 2

/* Fixed intervals, slow ticks. */
#define TCPTV_MSL       60     /* 30 s */
#define TCPTV_TWAIT     (2 * TCPTV_MSL)   /* TIME_WAIT: 60 s */
#define TCPTV_KEEP_INIT 150    /* connection establishment: 75 s */
#define TCPTV_KEEP_IDLE 14400  /* 2 hours */
#define TCPTV_KEEPINTVL 150    /* 75 s */
#define TCPTV_KEEPCNT   8
#define TCPTV_MIN       2      /* the least retransmit time-out: 1 s */
#define TCPTV_REXMTMAX  128    /* the largest: 64 s */
#define TCPTV_PERSMIN   10     /* 5 s */
#define TCPTV_PERSMAX   120    /* 60 s */
#define TCPTV_SRTTDFLT  3      /* the assumed round trip without a measurement (tcp_rttdflt) */

#define TCP_MAXRXTSHIFT 12
#define TCP_NBACKOFF    (TCP_MAXRXTSHIFT + 1)

/* A value clamped to [lo, hi]. */
#define TCPT_RANGESET(tv, value, tvmin, tvmax)          \
    do {                                                \
        (tv) = (value);                                 \
        if ((long)(tv) < (long)(tvmin))                 \
            (tv) = (tvmin);                             \
        else if ((long)(tv) > (long)(tvmax))            \
            (tv) = (tvmax);                             \
    } while (0)

extern const int tcp_backoff[TCP_NBACKOFF];
extern const int tcp_totbackoff;

/* Settings (slow ticks unless stated). */
extern int tcp_keepidle;
extern int tcp_keepintvl;
extern int tcp_keepcnt;
extern int tcp_maxpersistidle;
extern int tcp_maxidle;            /* tcp_keepcnt x tcp_keepintvl, recomputed every slow tick */
extern int tcp_delack_ticks;       /* clock ticks */
extern uint32_t tcp_now;           /* the slow-tick clock */

void tcp_timer_init(void);
void tcp_slowtimo(void);
/* How many of the five timers of tp are running their function right now. */
int  tcp_timers_invoking(const struct tcpcb *tp);
/* Stops the four connection timers (not the delayed acknowledgement). */
void tcp_canceltimers(struct tcpcb *tp);

/* Arming, stopping and testing a connection timer. */
void tcp_timer_arm(struct tcpcb *tp, int timer, unsigned slowticks);
void tcp_timer_disarm(struct tcpcb *tp, int timer);
int  tcp_timer_isarmed(const struct tcpcb *tp, int timer);

/* The handlers (callout functions; the argument is the control block). */
void tcp_timer_rexmt(void *arg);
void tcp_timer_persist(void *arg);
void tcp_timer_keep(void *arg);
void tcp_timer_2msl(void *arg);
void tcp_delack(void *arg);

typedef void (*tcp_timer_func_t)(void *);
extern const tcp_timer_func_t tcp_timer_funcs[TCPT_NTIMERS];

#ifdef __cplusplus
}
#endif

#endif
