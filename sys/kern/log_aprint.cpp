// The autoconfiguration printers that drivers use: all through the kernel printf.
#include "sys/kern/log.h"

// Prints driver messages through nw_vprintf; the _dev variants put the device's name in front, and
// aprint_naive first tests boothowto.
struct device;
extern "C" const char *device_xname(const struct device *dev);

// A macro because va_start must run in the variadic function itself; it declares ap, so it fits
// once per scope.
#define APRINT_BODY(fmt)      \
    va_list ap;               \
    va_start(ap, fmt);        \
    nw_vprintf(fmt, ap);      \
    va_end(ap)

extern "C" void aprint_normal(const char *fmt, ...) { APRINT_BODY(fmt); }
extern "C" void aprint_debug(const char *fmt, ...) { APRINT_BODY(fmt); }
extern "C" void aprint_verbose(const char *fmt, ...) { APRINT_BODY(fmt); }
extern "C" void aprint_error(const char *fmt, ...) { APRINT_BODY(fmt); }

extern "C" void aprint_naive(const char *fmt, ...)
{
    // The whole field is compared, so 0x30000 prints nothing although the AB_NAIVE bit is set.
    if ((boothowto & AB_SILENT_MASK) != AB_NAIVE)
        return;
    APRINT_BODY(fmt);
}

extern "C" void aprint_error_dev(struct device *dev, const char *fmt, ...)
{
    nw_printf("%s: ", device_xname(dev));
    APRINT_BODY(fmt);
}

extern "C" void aprint_verbose_dev(struct device *dev, const char *fmt, ...)
{
    nw_printf("%s: ", device_xname(dev));
    APRINT_BODY(fmt);
}
