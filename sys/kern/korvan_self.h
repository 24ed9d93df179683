/*
 * korvan_selfp: the self record handed to every module's init function. A word left 0, the
 * exclusion-lock operations, then one interrupt queue per receive thread and one for each of
 * the two out-of-band threads, indexed by queue number.
 */
#ifndef SYS_KERN_KORVAN_SELF_H
#define SYS_KERN_KORVAN_SELF_H

#include <stdint.h>
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korvan_self {
    uintptr_t reserved;                      /* left 0 */
    int  (*ex_init)(ex_lock_t *lock);
    int  (*ex_destroy)(ex_lock_t *lock);
    void (*ex_lock)(ex_lock_t *lock);
    void (*ex_unlock)(ex_lock_t *lock);
    struct irupt_core irupt[];               /* receive-thread target + out-of-band limit */
};

extern struct korvan_self *korvan_selfp;

/*
 * The names this manager answers to as a mount type and in its log, "korvan" and "dravel",
 * with the instance number of the command line appended when one is given.
 */
#define KORVAN_INSTANCE_LEN 30
extern char korvan_instance[KORVAN_INSTANCE_LEN];
extern char dravel_instance[KORVAN_INSTANCE_LEN];

/* Number of queue records in korvan_selfp. */
extern int korvan_self_nqueues;

/* Allocates and clears the record for n queues (each an empty queue); 0 or ENOMEM. */
int  korvan_self_alloc(int nqueues);
void korvan_self_free(void);

#ifdef __cplusplus
}
#endif

#endif
