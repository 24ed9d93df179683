/*
 * Mount requests: driver and protocol modules added to a running manager. The administrator
 * mounts the module file with a mount type that names this manager ("tcpip", "korvan" or
 * "dravel" followed by the -i number); the manager loads it as if it had been named on the
 * command line. Only root may.
 */
#ifndef SYS_FRONTEND_MOUNT_REQ_H
#define SYS_FRONTEND_MOUNT_REQ_H

#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct device;

/*
 * The mount handler (the only entry of the mount connect table): 0 or an errno, which the
 * framework returns to the client. EINVAL (the proc holds its cluster already, no module
 * name), ENOSYS (flags without the mount-request bit, an unmount, a type that names another
 * manager), EACCES (the client's effective user id is not 0), or the loader's errors. The load
 * runs on the main thread while this proc sleeps.
 */
int lsm_mount(resmgr_context_t *ctp, io_mount_t *msg, void *handle, io_mount_extra_t *extra);

/*
 * Detaches a driver instance for the module layer that adapts older drivers: only with the
 * unmount flag (else ENOSYS), only for a client of the request whose effective user id is 0
 * (else EACCES), only for an attached device (else ENXIO); the detach runs with a fresh
 * credential in both slots of the request's proc.
 */
int dravel_umount(resmgr_context_t *ctp, void *msg, struct device *dev, int flags);

#ifdef __cplusplus
}
#endif

#endif
