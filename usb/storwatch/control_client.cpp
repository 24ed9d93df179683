// A client of "/dev/storwatch" through the platform's client library.
#include "usb/storwatch/control_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "plat/clib.h"

namespace storwatch {

ControlClient::ControlClient(const char *path) {
    coid_ = clib_open(path, PLAT_O_RDWR);
    if (coid_ < 0) err_ = errno;
}

ControlClient::~ControlClient() {
    if (coid_ >= 0) clib_close(coid_);
}

int ControlClient::devctl(uint32_t dcmd, const void *in, size_t inlen, void *out, size_t outlen) {
    // The data goes in and the result comes back in one buffer.
    std::vector<uint8_t> buf(std::max(inlen, outlen));
    if (inlen) std::memcpy(buf.data(), in, inlen);
    int rc = clib_devctl(coid_, int(dcmd), buf.empty() ? nullptr : buf.data(), buf.size(), nullptr);
    if (rc == 0 && out && outlen) std::memcpy(out, buf.data(), outlen);
    return rc;
}

}  // namespace storwatch
