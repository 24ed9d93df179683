/*
 * Starting programs for the USB daemons: by name through the search path, without leaving
 * zombies, inheriting the environment; with a notice of every death of such a child.
 * (A process on Linux can only watch its own children, so the notices cover the processes it
 * started here.)
 */
#ifndef PERIPH_SPAWN_H
#define PERIPH_SPAWN_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPAWN_SEARCH_PATH  0x1u
#define SPAWN_NOZOMBIE     0x2u   /* reaped by the layer; its death is noticed */
#define SPAWN_CHECK_SCRIPT 0x4u   /* a script runs through the interpreter its first line names */

/* Standard streams and the environment are inherited. Returns the pid, or -1 with errno. */
pid_t periph_spawn(const char *path, char *const argv[], unsigned flags);

struct plat_event;
/*
 * Delivers `event` (a pulse to a connection of this process) on every death of a
 * SPAWN_NOZOMBIE child, after it was reaped; a null event stops the notices. 0, or -1 with
 * errno (EINVAL: not a pulse event).
 */
int periph_death_notify(const struct plat_event *event);

/* The number of deaths of SPAWN_NOZOMBIE children so far. */
unsigned periph_child_deaths(void);

#ifdef __cplusplus
}
#endif

#endif
