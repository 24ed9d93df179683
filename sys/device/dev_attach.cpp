// dev_attach: the options the stack consumes, the unit, the external name, the private area
// and the driver's attach operation.
#include "sys/device/device.h"
#include "sys/device/device_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "plat/libc.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"

extern "C" {
// Creates a device instance from a driver's attachment record and keeps the list of attached ones.
// dev_attach first splits the option text, then settles name and unit against alldevs, carves the
// record from a zeroed block, and runs the driver's attach operation. The device joins the list
// only once that operation succeeds. Until the record is filled, opts_free releases the option
// strings; afterwards the record owns them and device_free does. An empty list has lastp pointing
// at first, so appending needs no special case.
struct devicelist alldevs = {nullptr, &alldevs.first};
}

namespace {

constexpr uintptr_t kAlign = 64;

// What the options gave: a unit (-1 for none), a driver name of their own, the rest.
struct attach_opts {
    int unit = -1;
    bool unit_given = false;
    char *name = nullptr;        // M_DEVBUF, DEVICE_XNAME_SIZE bytes
    char *rest = nullptr;        // M_DEVBUF, or null when nothing is left
};

// Only for strings not yet handed to a device record; after that device_free would free them a
// second time.
void opts_free(attach_opts &o)
{
    if (o.name != nullptr)
        free_bsd(o.name, M_DEVBUF);
    if (o.rest != nullptr)
        free_bsd(o.rest, M_DEVBUF);
    o.name = o.rest = nullptr;
}

int parse_unit(const char *drv, const char *value, int *unit)
{
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8. errno is cleared beforehand
    // because strtol leaves it alone on success.
    long v = std::strtol(value, &end, 0);
    if (*value == '\0' || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        log(LOG_ERR, "%s: bad unit number \"%s\"", drv, value);
        return EINVAL;
    }
    *unit = static_cast<int>(v);
    return 0;
}

// "lan", "unit" and "name" are the stack's; every other item stays, in its order, for the driver.
int parse_options(const char *drv, const char *options, attach_opts &o)
{
    size_t n = std::strlen(options) + 1;
    // getsubopt writes terminators into the string it parses, so it works on a copy and the
    // caller's text stays intact. The kept items and their commas never outgrow the input, so n
    // bytes suffice for rest too.
    auto *copy = static_cast<char *>(malloc_bsd(n, M_DEVBUF, 0));
    o.rest = static_cast<char *>(malloc_bsd(n, M_DEVBUF, M_ZERO));
    if (copy == nullptr || o.rest == nullptr) {
        if (copy != nullptr)
            free_bsd(copy, M_DEVBUF);
        opts_free(o);
        return ENOMEM;
    }
    std::memcpy(copy, options, n);
    static char lan[] = "lan", unit[] = "unit", name[] = "name";
    char *const tokens[] = {lan, unit, name, nullptr};
    char *p = copy;
    size_t fill = 0;
    int err = 0;
    while (*p != '\0' && err == 0) {
        char *value = nullptr;
        switch (getsubopt(&p, tokens, &value)) {
        case 0:
        case 1:
            if (value != nullptr) {
                err = parse_unit(drv, value, &o.unit);
                // Set for a negative number as well: "unit=-1" counts as given, yet dev_attach
                // still picks the lowest free unit. When the option is repeated, the last value
                // wins.
                o.unit_given = err == 0;
            }
            break;
        case 2:
            if (value == nullptr)
                break;
            if (*value == '\0') {
                log(LOG_ERR, "%s: empty name option", drv);
                err = EINVAL;
                break;
            }
            if (o.name == nullptr && (o.name = static_cast<char *>(malloc_bsd(DEVICE_XNAME_SIZE, M_DEVBUF, 0))) == nullptr) {
                err = ENOMEM;
                break;
            }
            // A longer value is cut to 15 characters; with at least one unit digit the external
            // name then reaches 16, and dev_attach refuses it with ENAMETOOLONG.
            strlcpy(o.name, value, DEVICE_XNAME_SIZE);
            break;
        default:
            // For an unrecognised item, value is its whole text: "unit=2,speed=100,duplex" leaves
            // "speed=100,duplex" in rest.
            if (value != nullptr && *value != '\0') {
                if (fill > 0)
                    o.rest[fill++] = ',';
                size_t len = std::strlen(value);
                std::memcpy(o.rest + fill, value, len + 1);
                fill += len;
            }
            break;
        }
    }
    free_bsd(copy, M_DEVBUF);
    if (err != 0) {
        opts_free(o);
        return err;
    }
    if (fill == 0) {
        free_bsd(o.rest, M_DEVBUF);
        o.rest = nullptr;
    }
    return 0;
}

bool unit_taken(const char *name, int unit)
{
    for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (d->dv_unit == unit && std::strcmp(d->dv_drvname, name) == 0)
            return true;
    return false;
}

// The lowest unit that no device of this driver name has.
int lowest_free_unit(const char *name)
{
    // Gaps left by detached devices are filled: with units 0, 1 and 3 in use the result is 2.
    int unit = 0;
    while (unit_taken(name, unit))
        unit++;
    return unit;
}

} // namespace

extern "C" {

void device_free(struct device *dev)
{
    if (dev->dv_options != nullptr)
        free_bsd(dev->dv_options, M_DEVBUF);
    dev->dv_options = nullptr;
    if (dev->dv_flags & DVF_NAME_ALLOC)
        free_bsd(const_cast<char *>(dev->dv_drvname), M_DEVBUF);
    dev->dv_flags &= ~DVF_NAME_ALLOC;
    dev->dv_drvname = nullptr;
    // Last, because dev itself lies inside this block.
    free_bsd(dev->dv_block, M_DEVBUF);
}

int dev_attach(const char *drvr_name, const char *options, struct cfattach *ca, void *aux, int *unit_given,
               struct device **devp, int (*pre_attach)(void *aux, const char *pnp))
{
    if (!stk_context_held_by_me())
        return EPERM;
    if (devp == nullptr)
        return EINVAL;
    // The parent must be read before the slot is cleared; from here on a failure leaves the caller
    // with null.
    struct device *parent = *devp;
    *devp = nullptr;
    if (drvr_name == nullptr || *drvr_name == '\0' || ca == nullptr || ca->ca_attach == nullptr ||
        ca->ca_devsize < sizeof(struct device))
        return EINVAL;

    attach_opts o;
    if (options != nullptr) {
        if (int err = parse_options(drvr_name, options, o))
            return err;
    }
    const char *name = o.name != nullptr ? o.name : drvr_name;
    int unit = o.unit;
    if (unit < 0) {
        unit = lowest_free_unit(name);
    } else if (unit_taken(name, unit)) {
        opts_free(o);
        return EBUSY;
    }

    void *block = malloc_bsd(ca->ca_devsize + kAlign, M_DEVBUF, M_ZERO);
    if (block == nullptr) {
        opts_free(o);
        return ENOMEM;
    }
    // Rounds up to a 64-byte boundary: a block at 0x1010 gives a record at 0x1040. The extra
    // kAlign bytes leave room for the shift, and dv_block keeps the address that must be freed.
    auto *dev = reinterpret_cast<struct device *>((reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~(kAlign - 1));
    dev->dv_block = block;
    dev->dv_class = DV_IFNET;
    dev->dv_flags = DVF_ACTIVE | (o.name != nullptr ? DVF_NAME_ALLOC : 0);
    // Without a name option this is the caller's own pointer, not a copy, so that string must
    // outlive the device.
    dev->dv_drvname = name;
    dev->dv_parent = parent;
    dev->dv_cfattach = ca;
    dev->dv_unit = unit;
    dev->dv_options = o.rest;
    int len = std::snprintf(dev->dv_xname, sizeof dev->dv_xname, "%s%d", name, unit);
    // A 14-character name fits with unit 3 (15 characters) but not with unit 10 (16).
    if (len < 0 || len >= DEVICE_XNAME_SIZE) {
        device_free(dev);
        return ENAMETOOLONG;
    }
    // The module whose code the attachment is: closed when its last device goes.
    dev->dv_module = module_of_address(reinterpret_cast<const void *>(ca->ca_attach));
    if (dev->dv_module == nullptr)
        dev->dv_module = module_of_address(ca);

    // The driver's attach operation completes the line.
    if (parent != nullptr)
        aprint_normal("%s at %s", dev->dv_xname, parent->dv_xname);
    else
        aprint_normal("%s", dev->dv_xname);
    if (pre_attach != nullptr)
        pre_attach(aux, nullptr);
    // The device is not on alldevs yet, so a failure needs no unlinking, and a lookup by name
    // during the operation does not find it.
    if (int err = ca->ca_attach(parent, dev, aux)) {
        device_free(dev);
        return err;
    }
    dev->dv_next = nullptr;
    dev->dv_prevp = alldevs.lastp;
    *alldevs.lastp = dev;
    alldevs.lastp = &dev->dv_next;
    *devp = dev;
    if (unit_given != nullptr)
        *unit_given = o.unit_given ? 1 : 0;
    return 0;
}

} // extern "C"
