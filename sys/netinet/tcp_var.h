/*
 * The TCP control block and what the TCP files share: the connection flags, the statistics,
 * the settings, and the functions of control blocks, input, output, user requests and the
 * hooks of the syn cache and of reassembly and SACK. Everything runs in the stack context.
 */
#ifndef SYS_NETINET_TCP_VAR_H
#define SYS_NETINET_TCP_VAR_H

#include <stddef.h>
#include <stdint.h>
#include "sys/kern/callout.h"
#include "sys/netinet/tcp_fsm.h"
#include "sys/netinet/tcp_seq.h"
#include "sys/netinet/tcp_timer.h"
#include "sys/netinet/tcp_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct sockaddr;
struct inpcb;
struct in6pcb;
struct ifnet;
struct lwp;
struct tcp_congctl;
struct in_addr;
struct tcpipqent;
struct sackhole;
struct syn_cache;
struct sysctllog;

/*
 * Tail queues of the entries hung on a control block: a head (first, last-pointer) and a link
 * (next, previous-pointer) in each entry.
 */
#define TCP_TQ_HEAD(name, type) struct name { struct type *tqh_first; struct type **tqh_last; }
#define TCP_TQ_LINK(type) struct { struct type *tqe_next; struct type **tqe_prev; }
#define TCP_TQ_INIT(h) do { (h)->tqh_first = NULL; (h)->tqh_last = &(h)->tqh_first; } while (0)
#define TCP_TQ_FIRST(h) ((h)->tqh_first)
#define TCP_TQ_EMPTY(h) ((h)->tqh_first == NULL)
#define TCP_TQ_NEXT(e, f) ((e)->f.tqe_next)
/* A link and a head have the same layout, so the last-pointer of the head behind the last
   entry's link leads back to the last entry (and a previous-pointer to the previous one). */
#define TCP_TQ_LAST(h, headname) (*(((struct headname *)((h)->tqh_last))->tqh_last))
#define TCP_TQ_PREV(e, headname, f) (*(((struct headname *)((e)->f.tqe_prev))->tqh_last))
#define TCP_TQ_INSERT_HEAD(h, e, f)                                   \
    do {                                                              \
        if (((e)->f.tqe_next = (h)->tqh_first) != NULL)               \
            (h)->tqh_first->f.tqe_prev = &(e)->f.tqe_next;            \
        else                                                          \
            (h)->tqh_last = &(e)->f.tqe_next;                         \
        (h)->tqh_first = (e);                                         \
        (e)->f.tqe_prev = &(h)->tqh_first;                            \
    } while (0)
#define TCP_TQ_INSERT_TAIL(h, e, f)                                   \
    do {                                                              \
        (e)->f.tqe_next = NULL;                                       \
        (e)->f.tqe_prev = (h)->tqh_last;                              \
        *(h)->tqh_last = (e);                                         \
        (h)->tqh_last = &(e)->f.tqe_next;                             \
    } while (0)
#define TCP_TQ_INSERT_AFTER(h, le, e, f)                              \
    do {                                                              \
        if (((e)->f.tqe_next = (le)->f.tqe_next) != NULL)             \
            (e)->f.tqe_next->f.tqe_prev = &(e)->f.tqe_next;           \
        else                                                          \
            (h)->tqh_last = &(e)->f.tqe_next;                         \
        (le)->f.tqe_next = (e);                                       \
        (e)->f.tqe_prev = &(le)->f.tqe_next;                          \
    } while (0)
#define TCP_TQ_REMOVE(h, e, f)                                        \
    do {                                                              \
        if ((e)->f.tqe_next != NULL)                                  \
            (e)->f.tqe_next->f.tqe_prev = (e)->f.tqe_prev;            \
        else                                                          \
            (h)->tqh_last = (e)->f.tqe_prev;                          \
        *(e)->f.tqe_prev = (e)->f.tqe_next;                           \
    } while (0)

/* A block of received data held for reassembly (pool "tcpipqepl"). */
struct tcpipqent {
    TCP_TQ_LINK(tcpipqent) ipqe_q;       /* in segq, ascending sequence */
    struct mbuf *ipqe_m;                 /* the data, headers removed */
    struct mbuf *ipqe_mlast;             /* its last mbuf */
    TCP_TQ_LINK(tcpipqent) ipqe_timeq;   /* in timeq, most recently changed first */
    tcp_seq  ipqe_seq;
    uint32_t ipqe_len;
    uint32_t ipqe_flags;                 /* the TCP flags merged into it (FIN matters) */
};
TCP_TQ_HEAD(tcp_ipqehead, tcpipqent);

/* A hole in what the peer holds, from its SACK blocks (pool "sackholepl"). */
struct sackhole {
    tcp_seq start;                       /* first missing sequence */
    tcp_seq end;                         /* one past the last */
    tcp_seq rxmit;                       /* next sequence of the hole to retransmit */
    TCP_TQ_LINK(sackhole) sackhole_q;    /* in snd_holes, ascending */
};
TCP_TQ_HEAD(tcp_sackhead, sackhole);

struct tcp_synhead {
    struct syn_cache *lh_first;
};

struct so_user;

struct tcpcb {
    int      t_family;             /* 2 (IPv4) or 24 (IPv6) on the wire */
    struct tcp_ipqehead segq;      /* reassembly queue in sequence order */
    int      t_segqlen;
    struct callout t_timer[TCPT_NTIMERS];
    short    t_state;              /* TCPS_* */
    short    t_rxtshift;           /* retransmit back-off index 0..12 */
    uint32_t t_rxtcur;             /* current retransmit time-out, slow ticks */
    short    t_dupacks;
    short    t_partialacks;        /* -1 not in fast recovery, else partial acks seen */
    uint32_t t_limited;            /* segments limited transmit sent for these duplicates */
    uint8_t  t_rescued;            /* this recovery's rescue retransmission went out */
    uint16_t t_peermss;            /* largest segment the peer accepts */
    uint16_t t_ourmss;             /* the MSS this side advertised */
    uint16_t t_segsz;              /* segment size in use for sending */
    char     t_force;              /* a persist probe forces one byte out */
    uint32_t t_flags;              /* TF_* */
    struct mbuf *t_template;       /* IP and TCP header template */
    struct inpcb  *t_inpcb;
    struct in6pcb *t_in6pcb;
    struct callout t_delack_ch;
    tcp_seq  snd_una;
    tcp_seq  snd_nxt;
    tcp_seq  snd_up;
    tcp_seq  snd_wl1;
    tcp_seq  snd_wl2;
    tcp_seq  iss;
    uint32_t snd_wnd;
    tcp_seq  snd_recover;          /* highest sequence sent when fast recovery began */
    tcp_seq  snd_high;             /* snd_max at the last retransmit time-out */
    uint32_t rcv_wnd;
    tcp_seq  rcv_nxt;
    tcp_seq  rcv_up;
    tcp_seq  irs;
    tcp_seq  rcv_adv;              /* right edge of the window last advertised */
    tcp_seq  snd_max;
    uint32_t snd_cwnd;
    uint32_t snd_ssthresh;
    uint32_t t_rcvtime;            /* tcp_now when a segment last arrived */
    uint32_t t_rtttime;            /* tcp_now when the timed segment was sent; 0: none */
    tcp_seq  t_rtseq;
    int      t_srtt;               /* slow ticks x 32 (0: no estimate) */
    int      t_rttvar;             /* slow ticks x 16 */
    uint32_t t_rttmin;
    uint32_t max_sndwnd;
    char     t_oobflags;           /* TCPOOB_* */
    char     t_iobc;               /* the urgent byte */
    short    t_softerror;
    uint8_t  snd_scale;
    uint8_t  rcv_scale;
    uint8_t  request_r_scale;
    uint8_t  requested_s_scale;
    uint32_t ts_recent;
    uint32_t ts_recent_age;
    uint32_t ts_timebase;
    tcp_seq  last_ack_sent;
    uint32_t t_bytes_acked;        /* for appropriate byte counting */
    uint8_t  rcv_sack_flags;       /* TCPSACK_HAVED: a D-SACK block is to be reported */
    tcp_seq  rcv_dsack_block[2];
    struct tcp_ipqehead timeq;     /* reassembly entries, most recently changed first */
    struct tcp_sackhead snd_holes; /* SACK scoreboard */
    int      snd_numholes;
    tcp_seq  rcv_lastsack;
    tcp_seq  sack_newdata;
    tcp_seq  snd_fack;
    struct tcp_synhead t_sc;       /* syn-cache entries of a listener */
    struct mbuf *t_lastm;          /* send-buffer position cache */
    int      t_inoff;
    int      t_lastoff;
    int      t_lastlen;
    int      t_mtudisc;
    uint32_t t_pmtud_mss_acked;
    uint32_t t_pmtud_mtu_sent;
    tcp_seq  t_pmtud_th_seq;
    uint32_t t_pmtud_nextmtu;
    uint16_t t_pmtud_ip_len;
    uint16_t t_pmtud_ip_hl;
    uint8_t  t_ecn_retries;
    struct tcp_congctl *t_congctl;
    uint32_t t_keepidle;           /* slow ticks */
    uint32_t t_segq_mbcnt;         /* storage held by the reassembly queue */
    uint32_t t_segq_charged;       /* of it, what the socket's user is charged with */
    struct so_user *t_segq_user;   /* that user (sys/socket/so_user.h), while charged */
};

/* t_flags. */
#define TF_ACKNOW        0x00001u  /* acknowledge at the next output */
#define TF_DELACK        0x00002u  /* the delayed-acknowledgement timer runs */
#define TF_NODELAY       0x00004u  /* do not hold small segments back */
#define TF_NOOPT         0x00008u  /* send no options */
#define TF_REQ_SCALE     0x00020u
#define TF_RCVD_SCALE    0x00040u
#define TF_REQ_TSTMP     0x00080u
#define TF_RCVD_TSTMP    0x00100u
#define TF_SACK_PERMIT   0x00200u  /* the peer permits SACK */
#define TF_SYN_REXMT     0x00400u  /* a SYN was retransmitted */
#define TF_WILL_SACK     0x00800u  /* SACK offered and used by this side */
#define TF_REASSEMBLING  0x01000u  /* the reassembly queue must not be freed under it */
#define TF_DEAD          0x02000u  /* closed while a timer ran; that timer frees it */
#define TF_PMTUD_PEND    0x04000u  /* a deferred path-MTU message is recorded */
#define TF_ECN_PERMIT    0x10000u
#define TF_ECN_SND_CWR   0x20000u
#define TF_ECN_SND_ECE   0x40000u

/* t_oobflags. */
#define TCPOOB_HAVEDATA 0x01
#define TCPOOB_HADDATA  0x02

/* rcv_sack_flags. */
#define TCPSACK_HAVED 0x01

#define TCP_SACK_ENABLED(tp) (((tp)->t_flags & TF_WILL_SACK) != 0)
#define TCP_ECN_ALLOWED(tp)  (((tp)->t_flags & TF_ECN_PERMIT) != 0)

/* A record's control block and back. */
static inline struct tcpcb *tcp_intotcpcb_any(void *ppcb) { return (struct tcpcb *)ppcb; }

/*
 * Statistics: unsigned 64-bit counters in a fixed order, read whole by clients
 * (tcpstat, and net.inet.tcp.stats). The loss-recovery counters come after the first 76, so
 * that a client reading only those still finds every one where it was.
 */
enum tcp_stat {
    TCP_STAT_CONNATTEMPT = 0,    /* connections initiated */
    TCP_STAT_ACCEPTS,            /* connections accepted */
    TCP_STAT_CONNECTS,           /* connections established */
    TCP_STAT_DROPS,              /* dropped after a SYN was received */
    TCP_STAT_CONNDROPS,          /* embryonic connections dropped */
    TCP_STAT_CLOSED,             /* closed, drops included */
    TCP_STAT_SEGSTIMED,
    TCP_STAT_RTTUPDATED,
    TCP_STAT_DELACK,
    TCP_STAT_TIMEOUTDROP,
    TCP_STAT_REXMTTIMEO,         /* 10 */
    TCP_STAT_PERSISTTIMEO,
    TCP_STAT_KEEPTIMEO,
    TCP_STAT_KEEPPROBE,
    TCP_STAT_KEEPDROPS,
    TCP_STAT_PERSISTDROPS,
    TCP_STAT_CONNSDRAINED,
    TCP_STAT_PMTUBLACKHOLE,
    TCP_STAT_SNDTOTAL,
    TCP_STAT_SNDPACK,
    TCP_STAT_SNDBYTE,            /* 20 */
    TCP_STAT_SNDREXMITPACK,
    TCP_STAT_SNDREXMITBYTE,
    TCP_STAT_SNDACKS,
    TCP_STAT_SNDPROBE,
    TCP_STAT_SNDURG,
    TCP_STAT_SNDWINUP,
    TCP_STAT_SNDCTRL,
    TCP_STAT_RCVTOTAL,
    TCP_STAT_RCVPACK,
    TCP_STAT_RCVBYTE,            /* 30 */
    TCP_STAT_RCVBADSUM,
    TCP_STAT_RCVBADOFF,
    TCP_STAT_RCVMEMDROP,
    TCP_STAT_RCVSHORT,
    TCP_STAT_RCVDUPPACK,
    TCP_STAT_RCVDUPBYTE,
    TCP_STAT_RCVPARTDUPPACK,
    TCP_STAT_RCVPARTDUPBYTE,
    TCP_STAT_RCVOOPACK,
    TCP_STAT_RCVOOBYTE,          /* 40 */
    TCP_STAT_RCVPACKAFTERWIN,
    TCP_STAT_RCVBYTEAFTERWIN,
    TCP_STAT_RCVAFTERCLOSE,
    TCP_STAT_RCVWINPROBE,
    TCP_STAT_RCVDUPACK,
    TCP_STAT_RCVACKTOOMUCH,
    TCP_STAT_RCVACKPACK,
    TCP_STAT_RCVACKBYTE,
    TCP_STAT_RCVWINUPD,
    TCP_STAT_PAWSDROP,           /* 50 */
    TCP_STAT_PREDACK,
    TCP_STAT_PREDDAT,
    TCP_STAT_PCBHASHMISS,
    TCP_STAT_NOPORT,
    TCP_STAT_BADSYN,
    TCP_STAT_DELAYED_FREE,
    TCP_STAT_SC_ADDED,
    TCP_STAT_SC_COMPLETED,
    TCP_STAT_SC_TIMED_OUT,
    TCP_STAT_SC_OVERFLOWED,      /* 60 */
    TCP_STAT_SC_RESET,
    TCP_STAT_SC_UNREACH,
    TCP_STAT_SC_BUCKETOVERFLOW,
    TCP_STAT_SC_ABORTED,
    TCP_STAT_SC_DUPESYN,
    TCP_STAT_SC_DROPPED,
    TCP_STAT_SC_COLLISIONS,
    TCP_STAT_SC_RETRANSMITTED,
    TCP_STAT_SC_DELAYED_FREE,
    TCP_STAT_SELFQUENCH,         /* 70 */
    TCP_STAT_BADSIG,
    TCP_STAT_GOODSIG,
    TCP_STAT_ECN_SHS,
    TCP_STAT_ECN_CE,
    TCP_STAT_ECN_ECT,
    TCP_STAT_FASTRECOVERY,       /* 76: recoveries begun by duplicate acknowledgements */
    TCP_STAT_FASTREXMIT,         /* segments resent in fast recovery, all kinds below included */
    TCP_STAT_SACKREXMIT,         /* of them, holes resent from the SACK scoreboard */
    TCP_STAT_RESCUEREXMIT,       /* of them, rescue retransmissions of the flight's tail */
    TCP_STAT_LIMITEDXMIT,        /* 80: new segments sent by limited transmit */
    TCP_NSTATS                   /* 81 */
};

extern uint64_t tcpstat[TCP_NSTATS];
#define TCP_STATINC(i)    (tcpstat[(i)]++)
#define TCP_STATADD(i, n) (tcpstat[(i)] += (uint64_t)(n))

/* Settings (exported). */
extern int tcp_mssdflt;
extern int tcp_rttdflt;
extern int tcp_do_rfc1323;
extern int tcp_do_win_scale;
extern int tcp_do_timestamps;
extern int tcp_do_rfc1948;
extern int tcp_compat_42;
extern int tcp_mss_ifmtu;
extern int tcp_init_win;
extern int tcp_init_win_local;
extern int tcp_hiwat_adjust;
extern int tcp_log_refused;
extern int tcp_rst_ppslim;
extern int tcp_ackdrop_ppslim;
extern int tcp_ack_on_push;
extern int tcprexmtthresh;
extern int tcp_do_ecn;
extern int tcp_ecn_maxretries;
extern int tcp_do_sack;
extern int tcp_do_limited_transmit; /* RFC 3042, 1 by default */
extern int tcp_do_loopback_cksum;
extern int tcp_cwm;
extern int tcp_cwm_burstsize;
extern int tcp_sendspace;
extern int tcp_recvspace;
extern int tcp_do_abc;
extern int tcp_abc_aggressive;
extern uint32_t tcp_iss_seq;
extern uint8_t tcp_iss_secret[16];
extern int tcp_iss_rfc6528;         /* iss_rfc6528: keyed initial sequence numbers, 1 by default */
extern int tcp_do_ts_offset;        /* timestamp_offset: keyed timestamp offsets, 1 by default */
extern int tcbhashsize;

/* The IPv4 TCP control-block table (an inpcbtable). */
struct inpcbtable;
extern struct inpcbtable tcbtable;

/* The pool of control blocks ("tcpcbpl"). */
struct pool;
extern struct pool tcpcb_pool;       /* "tcpcbpl" */
extern struct pool tcpipqent_pool;   /* "tcpipqepl" */
extern struct pool sackhole_pool;    /* "sackholepl" */

/* Option summary of one received segment. */
struct tcp_opt_info {
    int      ts_present;
    uint32_t ts_val;
    uint32_t ts_ecr;
    uint16_t maxseg;
};

/* Control blocks and support. */
void tcp_init(void);
void tcp_tcpcb_template(void);
struct tcpcb *tcp_newtcpcb(int family, void *pcb);
struct tcpcb *tcp_close(struct tcpcb *tp);
struct tcpcb *tcp_drop(struct tcpcb *tp, int errno_);
int  tcp_isdead(struct tcpcb *tp);
void tcp_drain(void);
int  tcp_freeq(struct tcpcb *tp);
tcp_seq tcp_new_iss(struct tcpcb *tp, tcp_seq addin);
tcp_seq tcp_new_iss1(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport,
                     size_t addrlen, tcp_seq addin);
/* Where a connection's timestamps start (RFC 7323): a keyed hash of its four values, or 0
   with timestamp_offset off; a control block's timebase is tcp_now minus it. */
uint32_t tcp_ts_offset(struct tcpcb *tp);
uint32_t tcp_ts_offset1(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen);
unsigned tcp_mss_to_advertise(const struct ifnet *ifp, int family);
void tcp_mss_from_peer(struct tcpcb *tp, int offer);
void tcp_established(struct tcpcb *tp);
void tcp_rmx_rtt(struct tcpcb *tp);
unsigned tcp_optlen(const struct tcpcb *tp);
unsigned tcp_hdrsz(const struct tcpcb *tp);
void tcp_check_sndbuf(struct socket *so, struct tcpcb *tp);
/* The socket a control block belongs to, or null. */
struct socket *tcp_socket(const struct tcpcb *tp);
/* The initial congestion window for segments of size mss towards the connection's peer. */
uint32_t tcp_initial_window(const struct tcpcb *tp, uint32_t mss);
int  ipsec4_hdrsiz_tcp(struct tcpcb *tp);
int  ipsec6_hdrsiz_tcp(struct tcpcb *tp);
void *tcp_ctlinput(int cmd, const struct sockaddr *sa, void *ip);
void *tcp6_ctlinput(int cmd, const struct sockaddr *sa, void *param);
void tcp_notify(struct inpcb *inp, int error);
void tcp_quench(struct inpcb *inp, int error);
void tcp_mtudisc(struct inpcb *inp, int error);
void tcp_mtudisc_callback(struct in_addr faddr);
struct in6_addr;
void tcp6_mtudisc_callback(struct in6_addr *faddr);
struct mbuf *tcp_template(struct tcpcb *tp);
int  tcp_respond(struct tcpcb *tp, struct mbuf *tmpl, struct mbuf *m, const struct tcphdr *th,
                 tcp_seq ack, tcp_seq seq, int flags);

/* Input. */
void tcp_input(struct mbuf *m, ...);
int  tcp6_input(struct mbuf **mp, int *offp, int proto);
int  tcp_dooptions(struct tcpcb *tp, const uint8_t *cp, int cnt, const struct tcphdr *th,
                   struct mbuf *m, int toff, struct tcp_opt_info *oi);
int  tcp_input_checksum(int af, struct mbuf *m, const uint8_t *th, int toff, int off, int tlen);
void tcp_xmit_timer(struct tcpcb *tp, uint32_t rtt);
void tcp_pulloutofband(struct socket *so, const struct tcphdr *th, struct mbuf *m, int off);

/* Output. */
int  tcp_output(struct tcpcb *tp);
void tcp_setpersist(struct tcpcb *tp);

/* User requests and options. */
int  tcp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                struct lwp *l);
int  tcp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
struct tcpcb *tcp_disconnect(struct tcpcb *tp);
struct tcpcb *tcp_usrclosed(struct tcpcb *tp);
/* The bounds of the per-connection settings a client may choose. */
#define TCP_MAXSEG_MIN     64
#define TCP_KEEPIDLE_MAX   32767   /* seconds */

/*
 * Hooks of the syn cache, of reassembly and of SACK (their own files). The header is host
 * order unless stated.
 */
int  syn_cache_add(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th,
                   unsigned hlen, struct socket *so, struct mbuf *m, const uint8_t *optp, int optlen,
                   struct tcp_opt_info *oi);
struct socket *syn_cache_get(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th,
                             unsigned hlen, unsigned tlen, struct socket *so, struct mbuf *m);
#define SYN_CACHE_CONSUMED ((struct socket *)(intptr_t)-1)
void syn_cache_reset(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th);
/* th: the quoted header in network order. */
void syn_cache_unreach(const struct sockaddr *src, const struct sockaddr *dst, const uint8_t *th);
void syn_cache_cleanup(struct tcpcb *tp);
void syn_cache_init(void);
extern int syn_cache_count;
extern int tcp_syn_cache_limit;
extern int tcp_syn_bucket_limit;

struct tcpipqent *tcpipqent_alloc(void);
void tcpipqent_free(struct tcpipqent *q);
int  tcp_reass(struct tcpcb *tp, const struct tcphdr *th, struct mbuf *m, int *tlen);
/* The socket's user is charged with what the reassembly queue holds now (tcp_reass and
   tcp_freeq keep it so): out-of-order data counts against the user's share as buffers do. */
void tcp_segq_charge(struct tcpcb *tp);
void tcp_new_dsack(struct tcpcb *tp, tcp_seq seq, uint32_t len);
void tcp_sack_option(struct tcpcb *tp, const struct tcphdr *th, const uint8_t *cp, int optlen);
void tcp_sack_newack(struct tcpcb *tp, const struct tcphdr *th);
void tcp_del_sackholes(struct tcpcb *tp, const struct tcphdr *th);
void tcp_free_sackholes(struct tcpcb *tp);
struct sackhole *sack_inserthole(struct tcpcb *tp, tcp_seq start, tcp_seq end, struct sackhole *after);
struct sackhole *sack_removehole(struct tcpcb *tp, struct sackhole *h);
struct sackhole *tcp_sack_output(struct tcpcb *tp, int *sack_bytes_rexmt);
/* The first segment not acknowledged, from `from` (snd_una, or a partial acknowledgement's
 * sequence), taken as lost while the scoreboard holds no hole: a hole for it, so that output
 * resends it and the resend is remembered. Recovery starts so (RFC 6675 section 5, rule 4.3), also when
 * no SACK block has told of data above it, and a partial acknowledgement that leaves no hole
 * (the peer holds nothing above it: a lost tail) resends what it waits for. */
void tcp_sack_first_lost(struct tcpcb *tp, tcp_seq from);
void tcp_sack_adjust(struct tcpcb *tp);
int  tcp_sack_numblks(const struct tcpcb *tp);
extern int tcp_sack_tp_maxholes;
extern int tcp_sack_globalmaxholes;
extern int tcp_sack_globalholes;

/* Sysctl, and the TCP fields of the control-block list. */
void tcp_pcblist_hook_init(void);
void sysctl_net_inet_tcp_setup2(struct sysctllog **log, int pf, const char *pfname, const char *tcpname);

#ifdef __cplusplus
}
#endif

#endif
