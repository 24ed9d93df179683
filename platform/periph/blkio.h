/*
 * Block devices and mounts as storwatch sees them, carried on Linux by usbsim: raw-device
 * names published by a block driver (they vanish when the driver dies), the driver's
 * device-information devctl, partition enumeration and the mount table.
 *
 * Paths are platform paths. A name that no driver publishes is looked up in the path space.
 */
#ifndef PERIPH_BLKIO_H
#define PERIPH_BLKIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MOUNT_READONLY  0x0001
#define MOUNT_NOEXEC    0x0002
#define MOUNT_REMOUNT   0x2000
#define MOUNT_FORCE     0x4000   /* unmount */
#define MOUNT_ENUMERATE 0x8000   /* publish the partitions of a raw device */

/* Device information of a block driver: 96 bytes, media flags at 20, media word at 24. */
#define DCMD_UMASS_DEVINFO 0x40600c00
#define UMASS_DEVINFO_SIZE 96
#define UMASS_MEDIA_NONE      0x2   /* media flags: no medium */
#define UMASS_MEDIA_REMOVABLE 0x4   /* media flags: removable medium */

/* As access(2) and open(2): -1 with errno on failure. */
int periph_access(const char *path, int amode);
int periph_open(const char *path, int oflag);
int periph_close(int fd);
/* Returns 0 or an errno value; *info (when given) gets the driver's return value. */
int periph_devctl(int fd, int dcmd, void *data, size_t nbytes, int *info);
/* -1 with errno on failure. */
int periph_mount(const char *special, const char *dir, int flags, const char *type, const void *data, int datalen);
int periph_umount(const char *dir, int flags);

/* For the block driver: publish one raw device for as long as this process lives. */
int periph_blk_publish(const char *name, const char *image, int cd, int lun, uint32_t media_flags,
                       uint32_t media_word);

#ifdef __cplusplus
}
#endif

#endif
