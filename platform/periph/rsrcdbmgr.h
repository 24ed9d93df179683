/* The resource database's device numbers: a unique number per attach of a name, kept until detached. */
#ifndef PERIPH_RSRCDBMGR_H
#define PERIPH_RSRCDBMGR_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSRCDBMGR_DEVNO_ANY_MINOR (-1)
#define RSRCDBMGR_DEVNO_MINOR_BITS 10

/* A device number (major << 10 | minor) for `name` with the lowest free minor; -1 with errno. */
dev_t rsrcdbmgr_devno_attach(const char *name, int minor_request, int flags);
/* 0, or -1 with errno (ENOENT: not attached). */
int rsrcdbmgr_devno_detach(dev_t devno, int flags);

#ifdef __cplusplus
}
#endif

#endif
