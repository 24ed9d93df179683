/*
 * Provisional start-up of the stack: what the first receive thread initialises before it
 * serves, in the order the full stack initialisation uses, and its staged teardown. The full
 * stack initialisation replaces this file.
 */
#ifndef SYS_STACK_START_H
#define SYS_STACK_START_H

#ifdef __cplusplus
extern "C" {
#endif

/* In the first receive thread's init function, holding the stack context; 0 or an errno. */
int  main_init(char *proto_opts, int argc, char **argv);
/* Undoes the start up to a stage (-1: the orderly shut-down) and logs the failure. */
void main_fini(int stage, int err, const char *name);
/* Loads the modules of -d and -p (on the receive thread after main_init). */
int  load_drivers(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
