// Framing of the periph messages over SOCK_SEQPACKET sockets.
#include "platform/periph/wire.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "plat/pathspace.h"

namespace periph::wire {

// Carries each message as one record, header then payload, so a receive never has to reassemble
// pieces. The path helpers yield a host path for connect_seqpacket, whose descriptor send_msg and
// recv_msg can then use. A failed path lookup travels as an empty string until connect_seqpacket
// refuses it.
bool send_msg(int fd, const Header &h, const std::vector<uint8_t> &payload) {
    Header out = h;
    out.len = uint32_t(payload.size());
    if (sizeof out + payload.size() > kMaxMessage) return false;
    iovec iov[2] = {{&out, sizeof out}, {const_cast<uint8_t *>(payload.data()), payload.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = payload.empty() ? 1 : 2;
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n >= 0) return size_t(n) == sizeof out + payload.size();
        if (errno != EINTR) return false;
    }
}

bool recv_msg(int fd, Header &h, std::vector<uint8_t> &payload) {
    std::vector<uint8_t> buf(kMaxMessage);
    ssize_t n;
    do {
        n = recv(fd, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < ssize_t(sizeof h)) return false;
    std::memcpy(&h, buf.data(), sizeof h);
    // A 36-byte record must declare 20 payload bytes; on a mismatch h is already overwritten but
    // payload is untouched.
    if (h.len != size_t(n) - sizeof h) return false;
    payload.assign(buf.begin() + sizeof h, buf.begin() + n);
    return true;
}

static std::string host_of(const std::string &platform_path) {
    char out[4096];
    if (plat_path_host(platform_path.c_str(), out, sizeof out) != 0) return {};
    return out;
}

std::string stack_host_path(const char *name) {
    // Null and empty names both end up as "/dev/halvo".
    std::string n = name && *name ? name : "halvo";
    return host_of(n[0] == '/' ? n : "/dev/" + n);
}

std::string service_host_path(const char *platform_path) { return host_of(platform_path); }

int connect_seqpacket(const std::string &host_path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equality is refused too, because the terminating NUL needs the last byte.
    if (host_path.empty() || host_path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, host_path.c_str(), host_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // close may change errno, so connect's error is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace periph::wire
