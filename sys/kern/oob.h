/*
 * Out-of-band threads ("korvan oob"): a high- and a low-priority thread that serve interrupt
 * entries asking for them, either through their own queue or through registrant slots, each
 * with an event of its own.
 */
#ifndef SYS_KERN_OOB_H
#define SYS_KERN_OOB_H

#include <stdint.h>
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ient;
struct work_thread;

struct oob_reg {
    struct plat_event *ev;
    struct ient       *ient;
};

struct oob_ctl {
    int32_t  running;
    int32_t  prio;             /* oob_prio_high 22, oob_prio_low 18 */
    int32_t  chid;
    int32_t  coid;             /* side-channel connection to chid */
    int32_t  nreg;             /* registrant table size */
    struct oob_reg *reg;
    /* Carrier additions. */
    struct work_thread *wtp;   /* the thread's record while it runs */
};

extern struct oob_ctl oob_ctl_high;
extern struct oob_ctl oob_ctl_low;

/* The message that hands a new registrant table to the thread. */
#define OOB_MSG_TABLE 0x3ff
struct oob_table_msg {
    uint16_t type;             /* OOB_MSG_TABLE */
    uint16_t unused;
    uint32_t count;
    struct oob_reg *table;     /* pointer-sized */
};

int   oob_init(void *ctl);           /* init function of the thread */
void *receive_loop_oob(void *ctl);   /* its start function */
void  oob_fini(struct oob_ctl *ctl);

#ifdef __cplusplus
}
#endif

#endif
