/*
 * Congestion control: TCP's reaction to loss and acknowledgements is a table of five operations
 * chosen per connection. Algorithms are registered by name; "reno" and "newreno" are built in
 * and "newreno" is what new connections take unless another is selected. Modules may register
 * their own through the exported functions.
 */
#ifndef SYS_NETINET_TCP_CONGCTL_H
#define SYS_NETINET_TCP_CONGCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tcpcb;
struct tcphdr;

struct tcp_congctl {
    /* Enough duplicate acknowledgements: 0 recovery entered, nonzero a false fast retransmit. */
    int  (*fast_retransmit)(struct tcpcb *tp, const struct tcphdr *th);
    /* Retransmit time-out. */
    void (*slow_retransmit)(struct tcpcb *tp);
    /* New data acknowledged while possibly in fast recovery (not for SACK connections). */
    void (*fast_retransmit_newack)(struct tcpcb *tp, const struct tcphdr *th);
    /* Open the window for newly acknowledged data. */
    void (*newack)(struct tcpcb *tp, const struct tcphdr *th);
    /* An ECN echo or other congestion signal. */
    void (*cong_exp)(struct tcpcb *tp);
    int refcnt;                    /* control blocks using it */
};

/* Names are cut to this many characters. */
#define TCPCC_MAXLEN 10
/* The list of names (tcp_congctl_avail), spaces between, with its terminator. */
#define TCPCC_AVAIL_LEN 120

extern struct tcp_congctl tcp_reno_ctl;
extern struct tcp_congctl tcp_newreno_ctl;
extern struct tcp_congctl *tcp_congctl_global;
extern char tcp_congctl_global_name[TCPCC_MAXLEN + 2];
extern char tcp_congctl_avail[TCPCC_AVAIL_LEN];

void tcp_congctl_init(void);
/* 0, or EEXIST for a name registered already. */
int  tcp_congctl_register(const char *name, struct tcp_congctl *ops);
/* 0, ENOENT (unknown), or EBUSY (the only one, the global selection, or in use). */
int  tcp_congctl_unregister(const char *name);
/* With tp: that connection switches; without: connections made from now on. EINVAL for an
   unknown name. */
int  tcp_congctl_select(struct tcpcb *tp, const char *name);
/* The registered name of an operations record, or null. */
const char *tcp_congctl_bystruct(const struct tcp_congctl *ops);
void tcp_congctl_fillnames(void);

/* The built-in operations, for algorithms that build on them. */
int  tcp_reno_fast_retransmit(struct tcpcb *tp, const struct tcphdr *th);
void tcp_reno_slow_retransmit(struct tcpcb *tp);
void tcp_reno_fast_retransmit_newack(struct tcpcb *tp, const struct tcphdr *th);
void tcp_reno_newack(struct tcpcb *tp, const struct tcphdr *th);
void tcp_reno_congestion_exp(struct tcpcb *tp);
int  tcp_newreno_fast_retransmit(struct tcpcb *tp, const struct tcphdr *th);
void tcp_newreno_fast_retransmit_newack(struct tcpcb *tp, const struct tcphdr *th);
void tcp_newreno_newack(struct tcpcb *tp, const struct tcphdr *th);

#ifdef __cplusplus
}
#endif

#endif
