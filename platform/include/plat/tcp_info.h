/*
 * The record a TCP connection's state is read in (getsockopt at level IPPROTO_TCP, option
 * PLAT_TCP_INFO): what the connection's control block keeps, in fixed-width little-endian
 * fields, written by the manager and read by the client library, which turns it into a Linux
 * program's struct tcp_info. Times are in microseconds or milliseconds as named; the
 * manager's own clock runs in slow ticks of 500 ms, so they are that coarse.
 */
#ifndef PLAT_TCP_INFO_H
#define PLAT_TCP_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_TCP_INFO 0x21

/* options: what the connection negotiated. */
#define PLAT_TCPI_OPT_TIMESTAMPS 0x1
#define PLAT_TCPI_OPT_SACK       0x2
#define PLAT_TCPI_OPT_WSCALE     0x4
#define PLAT_TCPI_OPT_ECN        0x8

struct plat_tcp_info {
    uint32_t state;        /* the manager's connection state: 0 closed, 1 listen, 2 SYN sent, 3 SYN
                              received, 4 established, 5 close-wait, 6 FIN-wait-1, 7 closing,
                              8 last-ack, 9 FIN-wait-2, 10 time-wait */
    uint32_t options;      /* PLAT_TCPI_OPT_* */
    uint32_t backoff;      /* retransmissions of the oldest unacknowledged segment so far */
    uint32_t rto_us;       /* the current retransmission time-out */
    uint32_t srtt_us;      /* smoothed round-trip time (0: no estimate yet) */
    uint32_t rttvar_us;    /* its variation */
    uint32_t segment_size; /* the segment size sending uses */
    uint32_t peer_mss;     /* the largest segment the peer takes */
    uint32_t our_mss;      /* the segment size this side advertised */
    uint32_t snd_cwnd;     /* congestion window, bytes */
    uint32_t snd_ssthresh; /* slow-start threshold, bytes */
    uint32_t snd_wnd;      /* the peer's window, bytes */
    uint32_t rcv_wnd;      /* the window this side offers, bytes */
    uint32_t unacked;      /* bytes sent and not yet acknowledged */
    uint32_t snd_scale;    /* window scales: the peer's, and this side's */
    uint32_t rcv_scale;
    uint32_t idle_ms;      /* since a segment last arrived */
    uint32_t dupacks;      /* duplicate acknowledgements in a row */
    uint32_t sack_holes;   /* holes on the SACK scoreboard */
    uint32_t keepidle_s;   /* keepalive: idle time before the first probe, */
    uint32_t keepintvl_s;  /* time between probes (the stack's, for every connection), */
    uint32_t keepcnt;      /* probes before the connection is dropped (likewise) */
};

#ifdef __cplusplus
static_assert(sizeof(struct plat_tcp_info) == 88, "the record's layout is fixed");
}
#endif

#endif
