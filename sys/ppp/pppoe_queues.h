/*
 * The two input queues of PPPoE that Ethernet input fills by Ethernet type: discovery frames
 * (0x8863) and session frames (0x8864), each with its Ethernet header. Their handlers are
 * PPPoE's (pppoeattach).
 */
#ifndef SYS_PPP_PPPOE_QUEUES_H
#define SYS_PPP_PPPOE_QUEUES_H

#include "sys/kern/intrq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPPOE_INTRQ_MAXLEN 256
extern struct intrq ppoediscinq;
extern struct intrq ppoeinq;

/* Makes the PPPoE cloner, the synchronous layer's timer and the two queues ready. */
void pppoeattach(int n);

#ifdef __cplusplus
}
#endif

#endif
