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

/* The number of deaths of SPAWN_NOZOMBIE children so far. */
unsigned periph_child_deaths(void);
/* Blocks until that number differs from `seen`; returns it. */
unsigned periph_wait_child_death(unsigned seen);

#ifdef __cplusplus
}
#endif

#endif
