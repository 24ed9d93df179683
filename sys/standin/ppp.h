/*
 * What the stack needs of PPP, in its least form until that subsystem is built: the PPPoE input
 * queues that Ethernet input fills (whose handlers drop what reaches them until PPPoE is there)
 * and the two start-up hooks. Every definition is weak: the subsystem's own replaces it.
 */
#ifndef SYS_STANDIN_PPP_H
#define SYS_STANDIN_PPP_H

#include <stdint.h>
#include "sys/kern/intrq.h"
#include "sys/kern/served_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stk_ctl;
struct path_info;

#define PPPOE_INTRQ_MAXLEN 256
/* PPPoE discovery (0x8863) and session (0x8864) frames, Ethernet header included. */
extern struct intrq ppoediscinq;
extern struct intrq ppoeinq;
/* Frames the absent PPPoE input dropped. */
extern uint64_t pppoe_absent_drops;

/* The PPP control device, "/dev/socket/pppmgr" behind the prefix (link id -1 while absent). */
extern struct path_info pppmgr_info;

/*
 * Attaches the PPP control device behind the prefix held at the start of buf (prefix_len
 * bytes; buf has room for the path) when enough stack is left. A failure is logged and leaves
 * the device absent.
 */
void pppmgr_resinit(struct stk_ctl *sc, char *buf, int prefix_len);
/* Detaches the PPP control device (the orderly shut-down). */
void pppmgr_resfini(struct stk_ctl *sc);
/* Prepares the PPPoE input queues. */
void pppoeattach(int n);

#ifdef __cplusplus
}
#endif

#endif
