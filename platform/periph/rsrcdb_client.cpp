// The resource database's device numbers, kept by usbsim for every process of the platform.
#include "platform/periph/rsrcdbmgr.h"

#include <cerrno>

#include "platform/periph/service_call.h"

using namespace periph;

// Both int parameters are ignored, since the service picks the minor itself. A missing or empty
// name fails here with EINVAL, before a connection is opened.
extern "C" dev_t rsrcdbmgr_devno_attach(const char *name, int, int) {
    if (!name || !*name) {
        errno = EINVAL;
        return dev_t(-1);
    }
    wire::Writer w;
    w.str(name);
    std::vector<uint8_t> out;
    int rc = service_call("/dev/periph/rsrcdb", wire::DevnoAttach, w, &out);
    wire::Reader r(out);
    uint32_t devno = r.u32();
    // A zero status with a payload that holds no complete number becomes EIO, so a short reply is
    // not returned as a device number.
    if (rc == 0 && !r.ok()) rc = EIO;
    if (rc) {
        errno = rc;
        return dev_t(-1);
    }
    return dev_t(devno);
}

extern "C" int rsrcdbmgr_devno_detach(dev_t devno, int) {
    wire::Writer w;
    w.u32(uint32_t(devno));
    int rc = service_call("/dev/periph/rsrcdb", wire::DevnoDetach, w);
    if (rc) {
        errno = rc;
        return -1;
    }
    return 0;
}
