/*
 * Loading shared objects for the stack: the module loader's dlopen and dlclose, which never
 * stall the stack, and what the module registry and the start ask of the host's loader (the
 * object an address lies in, a symbol of the manager's own program).
 */
#ifndef SYS_KERN_DL_H
#define SYS_KERN_DL_H

#ifdef __cplusplus
extern "C" {
#endif

/* nw_dlopen flags: resolve every symbol at once; make the object's symbols global. */
#define NW_DL_NOW    0x1
#define NW_DL_GLOBAL 0x2

/*
 * dlopen and dlclose that never stall the stack: in proc0 (start-up, stack-context callbacks)
 * or outside any proc they run at once; from a request proc they run on the main thread as a
 * blocking operation while the proc sleeps. An absolute path is first checked to be a regular
 * file, so that a FIFO or a device never hangs the main thread. A bare file name that the
 * host's loader does not find is looked for in the manager's module directories, beside its
 * program's directory: ../modules (the build's) and ../lib/korvan-v6-hc (an install's).
 * nw_dlclose: 0 or -1.
 */
void *nw_dlopen(const char *file, int flags);
int   nw_dlclose(void *handle);
void *nw_dlsym(void *handle, const char *name);
/* The text of the last failure of nw_dlopen, nw_dlclose or nw_dlsym in stack context (the
 * host's dlerror is per thread, and the main thread may have run the call), or null. */
const char *nw_dlerror(void);

/* The blocking functions the main thread runs (argument: their request record). */
void nw_dlopen_blockop(void *req);
void nw_dlclose_blockop(void *req);

/* The loaded object that holds `addr`, or null; the object of an open handle, or null. Only
 * compared with each other: an object stays the same while it is loaded. */
const void *nw_dl_object_of_address(const void *addr);
const void *nw_dl_object_of_handle(void *handle);

/* The address of a symbol of the manager's own program and what it has loaded, or null. */
void *nw_dl_self_symbol(const char *name);

#ifdef __cplusplus
}
#endif

#endif
