/*
 * The boundary between the sysctl engine and a client's memory. With a proc every copy goes
 * through the client copy operations, which are copyin and copyout of the message layer: a
 * client "address" names a place in the client's own message, never memory of the manager.
 * Without a proc the engine copies stack memory.
 */
#ifndef SYS_SYSCTL_SYSCTL_COPY_H
#define SYS_SYSCTL_SYSCTL_COPY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sysctl_copyops {
    int (*co_in)(const void *client, void *dst, size_t len);
    int (*co_out)(const void *src, void *client, size_t len);
};

/* The operations in use: copyin and copyout; a test may put its own in their place. */
extern const struct sysctl_copyops *sysctl_client_copy;

/* Restores copyin and copyout. */
void sysctl_client_copy_reset(void);

#ifdef __cplusplus
}
#endif

#endif
