/*
 * Device attach: a driver module makes each of its hardware instances with dev_attach. The
 * manager allocates the instance's private area, which begins with the generic `device`
 * record, names it, gives it a unit number, calls the driver's attach operation and keeps it
 * on `alldevs`. dev_detach undoes it with the other threads quiesced; dev_remove lets a driver
 * ask for its own detach from any thread. When the last device a module made is detached, the
 * module is closed, after the call that detached it has returned.
 */
#ifndef SYS_DEVICE_DEVICE_H
#define SYS_DEVICE_DEVICE_H

#include <stddef.h>
#include <stdint.h>
#include "sys/kern/receive_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

struct device;
struct cfdriver;
struct cfdata;

/* The attachment record a driver supplies. */
struct cfattach {
    const char *ca_name;
    struct cfattach  *ca_next;          /* list link (two words) */
    struct cfattach **ca_prevp;
    size_t ca_devsize;                  /* private area, beginning with the device record */
    int  (*ca_match)(struct device *parent, struct cfdata *cf, void *aux);
    /* Completes the attach line that dev_attach began (": ...\n"), also when it fails. */
    int  (*ca_attach)(struct device *parent, struct device *self, void *aux);   /* → errno */
    int  (*ca_detach)(struct device *self, int flags);                         /* → errno */
    int  (*ca_activate)(struct device *self, int act);                         /* → errno */
};

#define DV_IFNET 3                      /* class of a network interface */

/* dv_flags */
#define DVF_ACTIVE        0x0001u
#define DVF_SUSPENDED     0x0008u
#define DVF_CLASS_SUSPEND 0x0010u
#define DVF_DRIVER_SUSPEND 0x0020u
#define DVF_NAME_ALLOC    0x4000u       /* dv_drvname was given by option (allocated) */
#define DVF_NOQUIESCE     0x8000u       /* detach without quiescing */
#define DVF_ACTIVE_MASK   0x0039u       /* device_is_active: these masked equal DVF_ACTIVE */

#define DVACT_ACTIVATE   0
#define DVACT_DEACTIVATE 1

#define DEVICE_XNAME_SIZE 16

struct device {
    int32_t  dv_class;                  /*  1 DV_IFNET */
    struct device  *dv_next;            /*  2 alldevs */
    struct device **dv_prevp;           /*  3 */
    const char *dv_drvname;             /*  4 the name passed in, or the name option */
    struct cfdriver *dv_cfdriver;       /*  5 left null */
    struct cfattach *dv_cfattach;       /*  6 */
    int32_t  dv_unit;                   /*  7 */
    char     dv_xname[DEVICE_XNAME_SIZE]; /* 8 driver name and unit */
    struct device *dv_parent;           /*  9 */
    uint32_t dv_flags;                  /* 10 DVF_* */
    int     *dv_locators;               /* 11 */
    struct stk_request dv_remreq;       /* 12 the stack-context request of dev_remove */
    void    *dv_block;                  /* 13 the allocation the record was carved from */
    void    *dv_module;                 /* 14 handle of the module that made it, or null */
    void   (*dv_detach_hook)(void *arg);/* 15 called after a successful detach */
    void    *dv_detach_arg;             /* 16 */
    int32_t  dv_detach_flags;           /* 17 the flags dev_remove detaches with */
    char    *dv_options;                /* 18 the option text left for the driver, or null */
    /* Carrier additions: a removal that is on its way, and a device detached meanwhile, whose
     * block the removal frees when it arrives. */
    int32_t  dv_rem_pending;
    int32_t  dv_dead;
};

/* The devices, in attach order. */
struct devicelist {
    struct device  *first;
    struct device **lastp;
};
extern struct devicelist alldevs;

/*
 * Attaches one instance (stack context only, else EPERM). options: "lan=N" and "unit=N" give
 * the unit (a number in any base; negative: the lowest free one), "name=X" the driver name in
 * place of drvr_name; they are consumed, the rest is kept in dv_options for the driver. *devp:
 * in, the parent (or null); out, the new device. *unit_given (when not null) is set to 1 when
 * the options named a unit. pre_attach (when given) runs with aux and 0 before the attach op.
 * Errors: EBUSY (the unit is taken), ENAMETOOLONG (the external name would have 16 characters
 * or more), EINVAL (a unit that is not a number, an empty name, no attach operation), ENOMEM,
 * or the attach operation's error; then nothing is kept.
 */
int dev_attach(const char *drvr_name, const char *options, struct cfattach *ca, void *aux,
               int *unit_given, struct device **devp, int (*pre_attach)(void *aux, const char *pnp));
/* Detaches a device (stack context only, else EPERM): EOPNOTSUPP without a detach operation,
 * ENXIO when it is not attached, or the detach operation's error (the device stays). */
int dev_detach(struct device *dev, int flags);
/* dev_detach of the device with that external name; ENXIO when none has it. */
int dev_detach_name(const char *xname, int flags);
/* Asks for a detach (with dv_detach_flags) in stack context; returns at once. Any thread. */
void dev_remove(struct device *dev);
/* The stack-context side of dev_remove. */
void device_removal_callback(void *dev);
/* Deactivates a device: EOPNOTSUPP without an activate operation, else 0 or its error. */
int config_deactivate(struct device *dev);

/* The device with that external name, or null. */
struct device *device_find_by_xname(const char *xname);

int32_t device_class(const struct device *dev);
struct cfdriver *device_cfdriver(const struct device *dev);
struct cfattach *device_cfattach(const struct device *dev);
int32_t device_unit(const struct device *dev);
const char *device_xname(const struct device *dev);
struct device *device_parent(const struct device *dev);
int device_locator(const struct device *dev, int idx);
int device_is_active(const struct device *dev);

#ifdef __cplusplus
}
#endif

#endif
