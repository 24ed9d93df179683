/* C library functions the stack uses that this host's C library lacks. */
#ifndef PLAT_LIBC_H
#define PLAT_LIBC_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)
/* Copy or append with truncation, always terminated when size > 0; return the length they tried
 * to make (strlen(src), or the initial length plus strlen(src)). */
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
#endif

#ifdef __cplusplus
}
#endif

#endif
