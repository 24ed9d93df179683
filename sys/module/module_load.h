/*
 * Module loading: network drivers and extra protocols are shared objects that the manager
 * loads at run time, at start for every -d and -p option and later for a mount request. A
 * module exports one entry record; the manager checks its version and calls its init function
 * with the module's handle, the self record korvan_selfp and the module's option string. The
 * module then binds to the manager's exported functions and data by name.
 *
 * Module file names: "nmod-" + name + ".so" for drivers, "lsm-" + name + ".so" for protocols,
 * a name beginning with '/' as given. Older drivers are named "omod-" + name + ".so" and run
 * through the shim module "nmod-shim.so", whose init gets the text "<file> <options>".
 *
 * Loading inside a client request runs on the main thread as a blocking operation while the
 * requesting proc sleeps, so that the stack does not stall on the file system; at start (in
 * proc0) it runs at once. A module's init always runs in stack context.
 */
#ifndef SYS_MODULE_MODULE_LOAD_H
#define SYS_MODULE_MODULE_LOAD_H

#include "sys/kern/dl.h"
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct korvan_self;

/* The record a module exports under one of the entry names. */
struct module_entry {
    int version;                 /* must be MODULE_ENTRY_VERSION */
    int variant;                 /* must not be MODULE_VARIANT_REFUSED */
    /* handle, korvan_selfp, the option text (a private writable copy, or null) → 0 or an errno */
    int (*init)(void *handle, struct korvan_self *selfp, char *options);
};

#define MODULE_ENTRY_VERSION   1
#define MODULE_VARIANT_REFUSED 1

/* Entry names, looked up in this order. */
#define MODULE_ENTRY_LSM   "korvan_lsm_entry"    /* protocol module */
#define MODULE_ENTRY_DRVR  "korvan_drvr_entry"   /* driver module */
#define MODULE_ENTRY_OLDER "dravel_dll_entry"    /* older driver: only its presence is tested */

#define MODULE_SHIM_NAME   "nmod-shim.so"

/* What a module exports (modules are built with hidden visibility and bind their own
 * references to themselves, so that two modules never reach each other's code by name). */
#define KORVAN_EXPORT __attribute__((visibility("default")))

/* dlopen flags of a module: every symbol now (a missing one fails the load, not the stack
 * later), and its symbols global for the modules loaded after it. */
#define MODULE_DLOPEN_FLAGS (NW_DL_NOW | NW_DL_GLOBAL)

/*
 * Loads and initialises one module; its failures are reported with "Unable to load %s: %s",
 * "Unable to init %s: %s" and the variant messages at level 3, on the console too with
 * `verbose`. Results: 0; EINVAL (no name, a name that is neither a bare file name nor an
 * absolute path, a refused entry version or variant); ENXIO (the file cannot be loaded or has
 * no entry); ENOMEM; or the init function's error. A module whose init fails is closed, after
 * whatever it left registered (devices, interrupt entries, descriptor sources, event counters)
 * has been removed, and leaves nothing loaded. Stack context only (else EPERM); from a request
 * proc the load itself runs on the main thread.
 */
int nw_dlload_module(int verbose, const char *name, const char *options);

/*
 * The registry of loaded modules (stack context). A module is registered from just before its
 * init until it is closed; devices find the module that made them by the address of their
 * attachment's code.
 */
/* The handle of the registered module whose object holds `addr`, or null. */
void *module_of_address(const void *addr);
/* Closes a registered module once more (the close that undoes its load); 0 or -1. When this
 * ends its last load, what it left registered that would still reach its code (interrupt
 * entries, descriptor sources, event counters, shutdown hooks, devices) is removed first; a
 * device that cannot be detached keeps it loaded (-1). */
int   module_release(void *handle);
/* The same from a stack-context callback, after the caller's code has returned: for a module
 * whose last device was detached, possibly from within the module's own code. 0 or an errno. */
int   module_release_later(void *handle);
/* Number of registered modules, and whether a handle is one of them. */
int   module_count(void);
int   module_is_loaded(void *handle);

#ifdef __cplusplus
}
#endif

#endif
