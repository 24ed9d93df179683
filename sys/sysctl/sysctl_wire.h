/*
 * Wire format of description records (describe replies), little-endian:
 *   0  u32 node number
 *   4  u32 node version
 *   8  u32 length of the text with its terminating zero
 *  12  the text, padded with zero bytes to a multiple of 4
 * A missing text, or one longer than SYSCTL_DESC_MAXTEXT characters, goes as an empty text
 * (length 1), so that one record always fits the 1024-byte work buffer.
 */
#ifndef SYS_SYSCTL_SYSCTL_WIRE_H
#define SYS_SYSCTL_SYSCTL_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the record for a text of `len` bytes with its zero. */
#define SYSCTL_DESC_RECSIZE(len) (12u + (((size_t)(len) + 3u) & ~(size_t)3u))

/* Builds the record into `buf` (SYSCTL_DESC_BUF bytes); returns its size. */
size_t sysctl_desc_record(int32_t num, uint32_t ver, const char *desc, void *buf);

#ifdef __cplusplus
}
#endif

#endif
