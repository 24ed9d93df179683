/*
 * PIM for multicast routing: statistics, the input of IP protocol 103 (registers decapsulated
 * onto the register vif, everything handed on to the routing daemon's raw socket) and the
 * register send of data packets on the register vif. Stack context.
 */
#ifndef SYS_NETINET_PIM_VAR_H
#define SYS_NETINET_PIM_VAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* The slots of pimstat. */
enum {
    PIM_STAT_RCV_TOTAL_MSGS = 0,   /* messages received */
    PIM_STAT_RCV_TOTAL_BYTES,      /* bytes received */
    PIM_STAT_RCV_TOOSHORT,
    PIM_STAT_RCV_BADSUM,
    PIM_STAT_RCV_BADVERSION,
    PIM_STAT_RCV_REGISTERS_MSGS,   /* registers received */
    PIM_STAT_RCV_REGISTERS_BYTES,
    PIM_STAT_RCV_REGISTERS_WRONGIIF,
    PIM_STAT_RCV_BADREGISTERS,
    PIM_STAT_SND_REGISTERS_MSGS,   /* registers sent */
    PIM_STAT_SND_REGISTERS_BYTES,
    PIM_NSTATS
};
extern uint64_t pimstat[PIM_NSTATS];

/* (packet, header length, protocol): input of protocol 103 for a protocol switch entry that a
 * module installs (the stack's own switch leaves 103 to the raw sockets). */
void pim_input(struct mbuf *m, ...);

#ifdef __cplusplus
}
#endif

#endif
