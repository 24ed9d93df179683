/*
 * TCP connection states and the flags output sends by default in each (RFC 9293 section 3.3.2).
 */
#ifndef SYS_NETINET_TCP_FSM_H
#define SYS_NETINET_TCP_FSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_NSTATES      11
#define TCPS_CLOSED      0
#define TCPS_LISTEN      1
#define TCPS_SYN_SENT    2
#define TCPS_SYN_RECEIVED 3
#define TCPS_ESTABLISHED 4
#define TCPS_CLOSE_WAIT  5
#define TCPS_FIN_WAIT_1  6
#define TCPS_CLOSING     7
#define TCPS_LAST_ACK    8
#define TCPS_FIN_WAIT_2  9
#define TCPS_TIME_WAIT   10

/* Below SYN_RECEIVED no SYN has been received. */
#define TCPS_HAVERCVDSYN(s)    ((s) >= TCPS_SYN_RECEIVED)
/* From ESTABLISHED on the connection has been established. */
#define TCPS_HAVEESTABLISHED(s) ((s) >= TCPS_ESTABLISHED)
/* Above CLOSE_WAIT the sending direction is closed. */
#define TCPS_HAVERCVDFIN(s) \
    ((s) == TCPS_CLOSE_WAIT || (s) == TCPS_CLOSING || (s) == TCPS_LAST_ACK || (s) == TCPS_TIME_WAIT)

/* The state names, as the socket description prints them. */
extern const char *const tcpstates[TCP_NSTATES];
/* The flags tcp_output sends by default in each state. */
extern const uint8_t tcp_outflags[TCP_NSTATES];

#ifdef __cplusplus
}
#endif

#endif
