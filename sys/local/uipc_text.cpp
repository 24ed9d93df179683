// The bound name of a local socket as text: its path (the descriptor's path in fdinfo) and
// the one-line description "UDS <type> <path>".
#include <cstdio>
#include <cstring>

#include "sys/socket/socket.h"
#include "sys/local/uipc_usrreq.h"

namespace {

// The bound path, or "" without a name.
const char *bound_path(struct socket *so)
{
    struct unpcb *unp = so != nullptr ? sotounpcb(so) : nullptr;
    if (unp == nullptr || unp->unp_addr == nullptr || static_cast<uint8_t>(unp->unp_addr[0]) <= 2)
        return nullptr;
    return unp->unp_addr + 2;
}

char type_letter(int type)
{
    switch (type) {
    case SOCK_STREAM:
        return 'S';
    case SOCK_DGRAM:
        return 'D';
    case SOCK_RAW:
        return 'R';
    default:
        return '?';
    }
}

}  // namespace

extern "C" {

int uipc_path(struct socket *so, char *buf, int size)
{
    const char *path = bound_path(so);
    if (path == nullptr || size <= 0)
        return -1;
    size_t n = std::strlen(path);
    if (n > static_cast<size_t>(size) - 1)
        n = static_cast<size_t>(size) - 1;
    std::memcpy(buf, path, n);
    buf[n] = '\0';
    return static_cast<int>(n) + 1;
}

int uipc_format(struct socket *so, int type, char *buf, int *size)
{
    const char *path = bound_path(so);
    int room = *size;
    if (room <= 0)
        return 0;
    int len = std::snprintf(buf, static_cast<size_t>(room), "UDS %c %s", type_letter(type), path != nullptr ? path : "");
    if (len >= 0 && len < room)
        *size = len + 1;
    return 0;
}

}  // extern "C"
