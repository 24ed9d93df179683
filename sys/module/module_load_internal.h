/*
 * Module loading, the loader's side of the registry (sys/module/module_load.h has the rest).
 */
#ifndef SYS_MODULE_MODULE_LOAD_INTERNAL_H
#define SYS_MODULE_MODULE_LOAD_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one more load of a module (a new record, or one more reference of its record). */
void module_register(void *handle);
/* Loads of the module not yet undone (0: not registered). */
int  module_load_refs(void *handle);
/* 1 when addr lies in the object of a registered module. */
int  module_owns(void *handle, const void *addr);
/*
 * Removes what a module that is about to be closed for good left registered: devices,
 * interrupt entries, descriptor sources, event counters and shutdown hooks that would still
 * reach its code or data. Logs each; returns how many could not be removed (a device whose
 * detach failed): the module must then stay loaded.
 */
int  module_scrub(void *handle);

#ifdef __cplusplus
}
#endif

#endif
