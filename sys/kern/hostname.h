/*
 * The host name the stack exports (kern.hostname): read from the platform at start and again
 * on the stack channel's pulse whenever it changes.
 */
#ifndef SYS_KERN_HOSTNAME_H
#define SYS_KERN_HOSTNAME_H

#ifdef __cplusplus
extern "C" {
#endif

#define MAXHOSTNAMELEN 256
extern char hostname[MAXHOSTNAMELEN];
extern int hostnamelen;

/* Re-reads the host name from the platform (pulse 3). */
void hostname_reread(void);

#ifdef __cplusplus
}
#endif

#endif
