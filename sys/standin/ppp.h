/*
 * What the stack needs of PPPoE, in its least form until it is built: the input queues that
 * Ethernet input fills (whose handlers drop what reaches them until PPPoE is there) and the
 * start-up hook. Every definition is weak: PPPoE's own replaces it.
 */
#ifndef SYS_STANDIN_PPP_H
#define SYS_STANDIN_PPP_H

#include <stdint.h>
#include "sys/kern/intrq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPPOE_INTRQ_MAXLEN 256
/* PPPoE discovery (0x8863) and session (0x8864) frames, Ethernet header included. */
extern struct intrq ppoediscinq;
extern struct intrq ppoeinq;
/* Frames the absent PPPoE input dropped. */
extern uint64_t pppoe_absent_drops;

/* Prepares the PPPoE input queues. */
void pppoeattach(int n);

#ifdef __cplusplus
}
#endif

#endif
