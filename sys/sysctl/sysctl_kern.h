/*
 * The top of the sysctl tree and the system-wide nodes: kern (the system, the clock, the
 * socket-buffer limit, the open files), hw, and the manager's own zyx subtree.
 */
#ifndef SYS_SYSCTL_SYSCTL_KERN_H
#define SYS_SYSCTL_SYSCTL_KERN_H

#include "sys/kern/hostname.h"
#include "sys/sysctl/sysctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Top-level nodes. */
#define CTL_KERN   1
#define CTL_NET    4
#define CTL_DEBUG  5
#define CTL_HW     6
#define CTL_ZYX    9

/* kern */
#define KERN_OSTYPE    1
#define KERN_OSRELEASE 2
#define KERN_VERSION   4
#define KERN_HOSTNAME  10
#define KERN_CLOCKRATE 12
#define KERN_SBMAX     58
#define KERN_FILE2     77

/* hw */
#define HW_MACHINE      1
#define HW_MACHINE_ARCH 10
#define HW_ALIGNBYTES   11

/* zyx */
#define ZYX_KERN        1
#define ZYX_KERN_ENMAP  1

#define HW_ALIGNBYTES_VALUE 3

/* The system's identity, filled from the platform's configuration strings at setup. */
extern char ostype[20];
extern char osrelease[20];
extern char version[50];
extern char machine[20];
extern char machine_arch[30];


/* Whether "en<N>" names map onto Ethernet interfaces (start option enmap, zyx.kern.enmap). */
extern int dravel_enmap;

void sysctl_root_setup(struct sysctllog **log);
void sysctl_kern_setup(struct sysctllog **log);
void sysctl_hw_setup(struct sysctllog **log);

int sysctl_kern_clockrate(SYSCTLFN_PROTO);
int sysctl_kern_sbmax(SYSCTLFN_PROTO);
int sysctl_kern_file2(SYSCTLFN_PROTO);

/* kern.clockrate: {hz, tick}. */
struct clockinfo {
    int32_t hz;
    int32_t tick;
};

#ifdef __cplusplus
}
#endif

#endif
