/*
 * The entry record of an older driver ("omod-<name>.so"), exported as dravel_dll_entry. The
 * manager only tests that it is there and hands the driver to the shim; the shim calls init
 * with the driver's handle and its option text.
 */
#ifndef DRIVERS_SHIM_DRAVEL_DLL_H
#define DRIVERS_SHIM_DRAVEL_DLL_H

#ifdef __cplusplus
extern "C" {
#endif

struct dravel_dll_entry {
    int version;                                  /* DRAVEL_DLL_VERSION */
    int (*init)(void *dll_handle, char *options); /* → 0 or an errno */
};

#define DRAVEL_DLL_VERSION 1

#ifdef __cplusplus
}
#endif

#endif
