/*
 * Sends one request and waits for one reply, either on the caller's open connection or on one
 * opened and closed around the call.
 */
#include "platform/periph/service_call.h"

#include <cerrno>
#include <unistd.h>

namespace periph {

int call_on(int fd, uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out) {
    static thread_local uint32_t tag = 0;
    // Tags count per thread and skip 0 on wraparound.
    wire::Header h{op, ++tag ? tag : ++tag, 0, 0};
    std::vector<uint8_t> payload;
    if (!wire::send_msg(fd, h, w.data())) return ENODEV;
    wire::Header r;
    if (!wire::recv_msg(fd, r, payload)) return ENODEV;
    if (out) *out = std::move(payload);
    return r.status;
}

int service_call(const char *service, uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out) {
    int fd = wire::connect_seqpacket(wire::service_host_path(service));
    if (fd < 0) return errno;
    int rc = call_on(fd, op, w, out);
    close(fd);
    return rc;
}

}  // namespace periph
