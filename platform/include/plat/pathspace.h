/*
 * The path space: one directory per running platform instance stands for the platform's "/".
 * Every path the manager attaches and every path a client opens through the platform resolves
 * inside it and can never leave it.
 *
 * Resolution works as openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS from the root: ".."
 * that would leave the root is refused with EXDEV, and every symbolic link with ELOOP, so that
 * nobody who can write inside the root can point a path of the manager somewhere else, and a
 * rename racing with the resolution cannot either.
 */
#ifndef PLAT_PATHSPACE_H
#define PLAT_PATHSPACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The root: $KORVAN_ROOT, else $XDG_RUNTIME_DIR/korvan, else /tmp/korvan-<uid>; made (mode
 * 0755) when missing. The shared default under /tmp must be a directory of this user that
 * nobody else may write, else it is refused. NULL (with errno) when it cannot be had. The
 * environment is read again on each call, so a changed $KORVAN_ROOT takes effect (until
 * plat_root_fix).
 */
const char *plat_root(void);

/*
 * Fixes the root for the rest of the process at the one the environment names now, whatever
 * the environment says later (a program may empty or change its environment, or change its
 * user, which changes the per-user default). Returns its path (never NULL); the directory is
 * made, as for plat_root, when it is first used.
 */
const char *plat_root_fix(void);

/* A descriptor (O_PATH|O_DIRECTORY) of the root, owned by the layer; -1 with errno. */
int plat_root_fd(void);

/*
 * Opens `path` (a platform path, absolute) inside the root. Returns a descriptor or -1 with
 * errno (EXDEV or ELOOP for paths that would leave it).
 */
int plat_path_open(const char *path, int flags, unsigned mode);

/* Host path of a platform path (for messages and tests); -1/ENAMETOOLONG when it does not fit. */
int plat_path_host(const char *path, char *out, size_t outlen);

/*
 * The directory holding the last component of `path`, opened O_PATH inside the root (made,
 * mode 0755, when create_dirs is set). *leaf points at the last component within path. The
 * caller closes the descriptor. -1 with errno; EINVAL for the root itself or an empty leaf.
 */
int plat_path_parent(const char *path, int create_dirs, const char **leaf);

/*
 * Binds the AF_UNIX socket sock at `path` (parents made as needed), then gives the node `mode`
 * before anyone can connect (call listen afterwards). A node already there gives EADDRINUSE.
 */
int plat_path_unix_bind(int sock, const char *path, unsigned mode);

/* Connects the AF_UNIX socket sock to the socket node at `path`, resolved inside the root. */
int plat_path_unix_connect(int sock, const char *path);

#ifdef __cplusplus
}
#endif

#endif
