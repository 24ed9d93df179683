/*
 * The socket file operations: what the client front end calls on an open socket file for
 * reads and writes, ioctls, fcntl, select/poll/notify, stat, close and the close of one client
 * handle.
 */
#ifndef SYS_SOCKET_SOCKETOPS_H
#define SYS_SOCKET_SOCKETOPS_H

#include <sys/types.h>
#include "sys/kern/file.h"

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct ifnet;

extern const struct fileops socketops;

int soo_read(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
int soo_write(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
int soo_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l);
int soo_fcntl(struct file *fp, unsigned cmd, void *data, struct lwp *l);
int soo_poll(struct file *fp, int events, struct lwp *l);
int soo_stat(struct file *fp, struct plat_stat *st, struct lwp *l);
int soo_close(struct file *fp, struct lwp *l);
int soo_kqfilter(struct file *fp, struct knote *kn);
int soo_close1(struct file *fp, struct lwp *l);

/* Interface ioctls (group 'i') of the interface layer. */
int ifioctl(struct socket *so, unsigned long cmd, void *data, struct lwp *l);

#ifdef __cplusplus
}
#endif

#endif
