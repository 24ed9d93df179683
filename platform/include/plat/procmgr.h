/* Process manager services. */
#ifndef PLAT_PROCMGR_H
#define PLAT_PROCMGR_H

#include <stddef.h>
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROCMGR_DAEMON_NOCHDIR   0x01
#define PROCMGR_DAEMON_NOCLOSE   0x02
#define PROCMGR_DAEMON_NODEVNULL 0x04
#define PROCMGR_DAEMON_KEEPUMASK 0x08

/* Becomes a daemon; with KORVAN_FOREGROUND set in the environment it stays in the foreground. */
int procmgr_daemon(int status, unsigned flags);

#define PROCMGR_EVENT_CONFSTR 0x20000u
/* Delivers the event whenever a configuration string (the host name) changes. */
int procmgr_event_notify(unsigned flags, const struct plat_event *event);

#define PLAT_CS_HOSTNAME 2
/* confstr for the names the host's C library lacks; returns the length + 1, as confstr does. */
size_t plat_confstr(int name, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
