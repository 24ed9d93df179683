/*
 * The path space: one directory per running platform instance stands for the platform's "/".
 * Every path the manager attaches and every path a client opens through the platform resolves
 * inside it and can never leave it.
 */
#ifndef PLAT_PATHSPACE_H
#define PLAT_PATHSPACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root: $KORVAN_ROOT, else $XDG_RUNTIME_DIR/korvan, else /tmp/korvan-<uid>; made when missing. */
const char *plat_root(void);

/* A descriptor (O_PATH|O_DIRECTORY) of the root, opened once. */
int plat_root_fd(void);

/*
 * Opens `path` (a platform path, absolute) inside the root as openat2 with RESOLVE_BENEATH
 * and RESOLVE_NO_SYMLINKS would: ".." and links that leave the root are refused with EXDEV or
 * ELOOP. Returns a descriptor or -1 with errno.
 */
int plat_path_open(const char *path, int flags, unsigned mode);

/* Host path of a platform path (for messages and tests); -1/ENAMETOOLONG when it does not fit. */
int plat_path_host(const char *path, char *out, size_t outlen);

#ifdef __cplusplus
}
#endif

#endif
