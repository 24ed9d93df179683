#include "usb/storwatch/control_client.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "plat/client.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"

namespace storwatch {

ControlClient::ControlClient(const char *path) {
    coid_ = plat_connect(path, 0);
    if (coid_ < 0) {
        err_ = errno;
        return;
    }
    struct _io_connect c{};
    c.type = _IO_CONNECT;
    c.subtype = _IO_CONNECT_OPEN;
    c.ioflag = PLAT_O_RDWR + 1;
    c.path_len = uint16_t(std::strlen(path) + 1);
    std::vector<uint8_t> m(sizeof c);
    std::memcpy(m.data(), &c, sizeof c);
    m.insert(m.end(), path, path + c.path_len);
    while (m.size() % 4) m.push_back(0);
    if (MsgSend(coid_, m.data(), m.size(), nullptr, 0) < 0) err_ = errno;
}

ControlClient::~ControlClient() {
    if (coid_ >= 0) ConnectDetach(coid_);
}

int ControlClient::devctl(uint32_t dcmd, const void *in, size_t inlen, void *out, size_t outlen) {
    struct _io_devctl h{_IO_DEVCTL, 0, int32_t(dcmd), int32_t(inlen), 0};
    std::vector<uint8_t> m(sizeof h + inlen);
    std::memcpy(m.data(), &h, sizeof h);
    if (inlen) std::memcpy(m.data() + sizeof h, in, inlen);
    std::vector<uint8_t> reply(sizeof(struct _io_devctl_reply) + outlen);
    if (MsgSend(coid_, m.data(), m.size(), reply.data(), reply.size()) < 0) return errno;
    if (out && outlen) std::memcpy(out, reply.data() + sizeof(struct _io_devctl_reply), outlen);
    return 0;
}

}  // namespace storwatch
