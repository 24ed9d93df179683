/*
 * The discipline devices: the table of devices by discipline type, the entry points each
 * discipline gives it, and the copies between a command and the client's memory.
 *
 * A command's record is the device-control message's argument, copied aside (its length is
 * the one the command encodes). Pointer fields of a record hold offsets of regions the
 * client placed in its message; altq_copyout writes such a region straight into the client's
 * reply buffer, altq_copyin reads one from the client's message.
 */
#ifndef SYS_ALTQ_ALTQ_DEV_H
#define SYS_ALTQ_ALTQ_DEV_H

#include <stddef.h>
#include <stdint.h>

#include "plat/iofunc.h"
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;

typedef int (*altq_open_fn)(uint32_t dev, int flag, int fmt, struct lwp *l);
typedef int (*altq_close_fn)(uint32_t dev, int flag, int fmt, struct lwp *l);
typedef int (*altq_ioctl_fn)(uint32_t dev, unsigned long cmd, void *data, int flag, struct lwp *l);

/* The entry points of the disciplines (each in its own file). */
#define ALTQ_DEVICE_ENTRIES(name)                                     \
    int name##open(uint32_t dev, int flag, int fmt, struct lwp *l);   \
    int name##close(uint32_t dev, int flag, int fmt, struct lwp *l);  \
    int name##ioctl(uint32_t dev, unsigned long cmd, void *data, int flag, struct lwp *l);
ALTQ_DEVICE_ENTRIES(cbq)
ALTQ_DEVICE_ENTRIES(wfq)
ALTQ_DEVICE_ENTRIES(afm)
ALTQ_DEVICE_ENTRIES(fifoq)
ALTQ_DEVICE_ENTRIES(red)
ALTQ_DEVICE_ENTRIES(rio)
ALTQ_DEVICE_ENTRIES(hfsc)
ALTQ_DEVICE_ENTRIES(cdnr)
ALTQ_DEVICE_ENTRIES(blue)
ALTQ_DEVICE_ENTRIES(priq)
ALTQ_DEVICE_ENTRIES(altq)

/* The number of devices in the table (13). */
extern const int naltqsw;

/* The resource-manager tables of the device directory (whoever attaches it uses these). */
extern resmgr_connect_funcs_t altq_cfuncs;
extern resmgr_io_funcs_t altq_iofuncs;
/* The directory's attribute record: the handle to attach it with. */
extern iofunc_attr_t altq_dir_attr;
/* Prepares the directory's attribute record (mode 0555 directory) and the tables; once. */
void altq_drvinit(void);

/* The switch of the common device (minor number = discipline type). */
struct altq_cdevsw {
    altq_open_fn d_open;
    altq_close_fn d_close;
    altq_ioctl_fn d_ioctl;
};
extern const struct altq_cdevsw altq_cdevsw;

/* 0, or an errno: EFAULT for a region outside the client's message, the transfer's error. */
int altq_copyout(const void *kaddr, uint32_t uaddr, size_t len);
int altq_copyin(uint32_t uaddr, void *kaddr, size_t len);

/*
 * Callers inside the manager (and tests) that hand a command a record of their own give the
 * region its pointer fields index here (null: back to the client's message).
 */
void altq_copy_area_set(void *base, size_t len);

/* A record's interface name, terminated within its 16 bytes. */
static inline const char *altq_ifname(char *name)
{
    name[15] = '\0';
    return name;
}

/* Closes every device's states, as each device's last close does (tests). */
void altq_close_all(void);

#ifdef __cplusplus
}
#endif

#endif
