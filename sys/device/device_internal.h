/* Device attach: what attach and detach share. */
#ifndef SYS_DEVICE_DEVICE_INTERNAL_H
#define SYS_DEVICE_DEVICE_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

struct device;

/* Frees the option text, an option-given name and the block of a device off alldevs. */
void device_free(struct device *dev);

#ifdef __cplusplus
}
#endif

#endif
