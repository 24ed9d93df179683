/* Process manager services. */
#ifndef PLAT_PROCMGR_H
#define PLAT_PROCMGR_H

#include <stddef.h>
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROCMGR_DAEMON_NOCHDIR   0x01   /* stay in the current directory (else "/") */
#define PROCMGR_DAEMON_NOCLOSE   0x02   /* leave descriptors 0, 1 and 2 as they are */
#define PROCMGR_DAEMON_NODEVNULL 0x04   /* only 0 and 1 go to /dev/null: standard error is kept */

/*
 * Becomes a daemon as daemon(3) does: the caller's process exits with `status` and the work goes
 * on in a child in a new session, with the flags above. No other descriptor is closed, and the
 * layer's timers and notifications carry on in the daemon. With KORVAN_FOREGROUND=1 in the
 * environment nothing happens (the process stays in the foreground). Returns 0 or -1 with errno.
 */
int procmgr_daemon(int status, unsigned flags);

#define PROCMGR_EVENT_CONFSTR 0x20000u
/*
 * Delivers the event (a pulse to a connection of this process, or a signal) whenever a
 * configuration string, the host name, changes. One registration per process: a new call
 * replaces it; flags 0 or a null event removes it. Returns 0 or -1 with errno.
 */
int procmgr_event_notify(unsigned flags, const struct plat_event *event);

#define PLAT_CS_HOSTNAME 2
#define PLAT_CS_RELEASE      3   /* release of the system */
#define PLAT_CS_VERSION      4   /* version of the system */
#define PLAT_CS_MACHINE      5   /* the machine */
#define PLAT_CS_ARCHITECTURE 6   /* the machine's architecture */
#define PLAT_CS_SYSNAME      11  /* name of the system */
/*
 * confstr for the names the host's C library lacks (PLAT_CS_*): copies as much as fits
 * (always terminated when len > 0) and returns the full length + 1, as confstr does, never less
 * than 1. An unknown name gives 0 and EINVAL.
 */
size_t plat_confstr(int name, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
