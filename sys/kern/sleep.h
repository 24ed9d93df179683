/*
 * Sleep and wakeup of procs on wait channels (any address naming an awaited event). Sleeping
 * switches the stack-context holder to another proc; nothing blocks the thread. Stack context
 * only.
 */
#ifndef SYS_KERN_SLEEP_H
#define SYS_KERN_SLEEP_H

#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLPQUE_BUCKETS 128
#define SLPQUE_INDEX(chan) ((((uintptr_t)(chan)) >> 8) % SLPQUE_BUCKETS)

struct slpque {
    struct lwp  *sq_head;
    struct lwp **sq_tailp;     /* the last proc's next field, or &sq_head when empty */
};
extern struct slpque sched_slpque[SLPQUE_BUCKETS];

/* Priority flags callers pass. PCATCH marks a wait on a client's behalf, which its client may
   end (an unblock) and which counts against the shares of that client's user and process
   (sys/kern/proc_share.h); PNORELOCK is kept for its meaning. */
#define PCATCH 0x100
#define PNORELOCK 0x200
/* With PCATCH: a signal handler of the client that restarts calls ends the wait too, as it ends
   any timed one (a socket call whose socket has a timeout set, which is never restarted). */
#define PNORESTART 0x400

void slpq_init(void);

/*
 * Sleeps curlwp on chan, at most `ticks` ticks when not 0: 0 when woken, 11 (EAGAIN) on
 * time-out (and at once for a PCATCH wait past its client's share), or the value of an
 * unblock. interlock is not used.
 */
int ltsleep(const void *chan, int pri, const char *wmesg, int ticks, volatile void *interlock);
/*
 * As ltsleep, for a wait that a close of the request's file ends (a socket's data, room, lock
 * or connection): once the file lost its last reference such a wait ends at once with
 * LWAKE_CLOSED, since nothing would ever end it later. Waits that must last whatever happens
 * (a blocking operation, memory) use ltsleep.
 */
int ltsleep_file(const void *chan, int pri, const char *wmesg, int ticks);
/* Makes every proc sleeping on chan runnable; a request proc then yields to them. */
void wakeup(const void *chan);
/* As wakeup, for the proc that has slept longest on chan only. */
void wakeup_one(const void *chan);
/*
 * Ends the sleep of the proc serving receive id `rcvid` on fp with `value`; a proc serving it
 * that does not sleep yet gets `value` from its next sleep at once. 1 when found.
 */
int unblock(struct stk_ctl *stk, struct file *fp, int rcvid, int value);
/* The time-out of a sleep. */
void endtsleep(void *lwp);

/*
 * The file layer provides the head of a file's list of blocked procs (linked through the
 * procs' run-queue links), or null when the file keeps none.
 */
struct lwp **file_blocked_head(struct file *fp);

#ifdef __cplusplus
}
#endif

#endif
