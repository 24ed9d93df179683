// The accessors of a device record and the lookup by external name.
#include "sys/device/device.h"

#include <cstring>

extern "C" {

// Looks attached devices up by external name, walking alldevs in attach order, and reads single
// fields out of a device record. device_xname accepts null and answers "?", while the other
// getters need a valid record.
struct device *device_find_by_xname(const char *xname)
{
    if (xname == nullptr)
        return nullptr;
    for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (std::strncmp(d->dv_xname, xname, DEVICE_XNAME_SIZE) == 0)
            return d;
    return nullptr;
}

int32_t device_class(const struct device *dev) { return dev->dv_class; }
struct cfdriver *device_cfdriver(const struct device *dev) { return dev->dv_cfdriver; }
struct cfattach *device_cfattach(const struct device *dev) { return dev->dv_cfattach; }
int32_t device_unit(const struct device *dev) { return dev->dv_unit; }
const char *device_xname(const struct device *dev) { return dev != nullptr ? dev->dv_xname : "?"; }
struct device *device_parent(const struct device *dev) { return dev->dv_parent; }
int device_locator(const struct device *dev, int idx)
{
    return dev->dv_locators != nullptr && idx >= 0 ? dev->dv_locators[idx] : -1;
}
// A suspend bit makes the device inactive even with DVF_ACTIVE set: flags 0x4001 mask to 0x1 and
// pass, 0x0009 stays 0x9 and fails.
int device_is_active(const struct device *dev) { return (dev->dv_flags & DVF_ACTIVE_MASK) == DVF_ACTIVE; }

} // extern "C"
