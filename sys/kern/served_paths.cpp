// The paths the manager serves, their records, and how each kind of path is attached.
#include "sys/kern/served_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/dispatch.h"
#include "plat/iomsg.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/stk_ctl.h"
#include "sys/socket/socket_defs.h"

extern "C" {
struct path_info inet_info, route_info, unix_info, inet6_info, key_info;
struct path_info autoconnect_info, config_info, netmanager_info, mount_info;
struct path_info cryptodev_info, bpf_info, bpf0_info;
struct path_info tun_info[TUN_PATHS];
struct path_info tap_info[TAP_PATHS];
}

namespace {

// Opens of a socket path carry at most one reply part and a message of this size.
constexpr unsigned kSocketPartsMax = 1;
constexpr size_t kSocketMsgMax = 224;

// How a path is attached.
enum class attach_kind {
    socket,       // file type socket, opens with an extra block, the front end's open
    placeholder,  // the framework's default functions only
    device,       // a plain open served by the front end's open
    mount,        // no path: the handler of mount requests
};

resmgr_connect_funcs_t default_connect;
resmgr_io_funcs_t default_io;

struct path_info *const placeholder_infos[] = {&autoconnect_info, &config_info, &netmanager_info};

// The placeholders and the mount handler by their records; any other record of kind socket is
// a socket path (a family's path that a test or module adds attaches as the others do).
attach_kind kind_of(const struct path_info *pi)
{
    for (const struct path_info *s : placeholder_infos)
        if (s == pi)
            return attach_kind::placeholder;
    if (pi == &mount_info)
        return attach_kind::mount;
    return pi->kind == PATH_KIND_SOCKET ? attach_kind::socket : attach_kind::device;
}

// Whether the front end's table that serves this kind of path is there.
bool tables_for(attach_kind kind)
{
    switch (kind) {
    case attach_kind::placeholder:
        return true;
    case attach_kind::mount:
        return request_tables.mount != nullptr;
    default:
        return request_tables.open != nullptr;
    }
}

}  // namespace

extern "C" void path_prepare(struct path_info *pi, uint32_t mode, int family, int kind, int unit)
{
    std::memset(pi, 0, sizeof *pi);
    iofunc_attr_init(&pi->attr, mode, nullptr, nullptr);
    pi->link_id = -1;
    pi->family = family;
    pi->kind = kind;
    pi->unit = unit;
    if ((mode & PLAT_S_IFMT) == PLAT_S_IFCHR && unit >= 0)
        pi->attr.rdev = static_cast<uint32_t>(unit);
}

extern "C" {

void paths_prepare(void)
{
    constexpr uint32_t sock_mode = PLAT_S_IFSOCK | 0666;
    constexpr uint32_t name_mode = PLAT_S_IFNAM | 0666;
    constexpr uint32_t dev_mode = PLAT_S_IFCHR | 0600;
    path_prepare(&inet_info, sock_mode, AF_INET, PATH_KIND_SOCKET, 0);
    path_prepare(&route_info, sock_mode, AF_ROUTE, PATH_KIND_SOCKET, 0);
    path_prepare(&unix_info, sock_mode, AF_LOCAL, PATH_KIND_SOCKET, 0);
    path_prepare(&inet6_info, sock_mode, AF_INET6, PATH_KIND_SOCKET, 0);
    path_prepare(&key_info, sock_mode, AF_KEY, PATH_KIND_SOCKET, 0);
    for (struct path_info *pi : placeholder_infos)
        path_prepare(pi, name_mode, 0, PATH_KIND_SOCKET, 0);
    path_prepare(&mount_info, name_mode, 0, PATH_KIND_SOCKET, 0);
    path_prepare(&cryptodev_info, name_mode, 0, PATH_KIND_CRYPTO, 0);
    path_prepare(&bpf_info, dev_mode, 0, PATH_KIND_BPF, 0);
    path_prepare(&bpf0_info, dev_mode, 0, PATH_KIND_BPF, 0);
    for (int i = 0; i < TUN_PATHS; i++)
        path_prepare(&tun_info[i], dev_mode, 0, PATH_KIND_TUN, i);
    for (int i = 0; i < TAP_PATHS; i++)
        path_prepare(&tap_info[i], dev_mode, 0, PATH_KIND_TAP, i - 1);
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &default_connect, _RESMGR_IO_NFUNCS, &default_io);
}

int path_attach(struct stk_ctl *sc, struct path_info *pi, char *buf, int prefix_len, const char *name)
{
    attach_kind kind = kind_of(pi);
    if (!tables_for(kind))
        return ENOSYS;
    auto *dpp = static_cast<dispatch_t *>(sc->dpp);
    const char *path = nullptr;
    if (name != nullptr) {
        std::strcpy(buf + prefix_len, name);
        path = buf;
    }
    int id = -1;
    switch (kind) {
    case attach_kind::socket: {
        resmgr_attr_t attr{};
        attr.nparts_max = kSocketPartsMax;
        attr.msg_max_size = kSocketMsgMax;
        id = resmgr_attach(dpp, &attr, path, _FTYPE_SOCKET, _RESMGR_FLAG_EXTRA, request_tables.open, nullptr, pi);
        break;
    }
    case attach_kind::placeholder:
        id = resmgr_attach(dpp, nullptr, path, _FTYPE_ANY, 0, &default_connect, &default_io, &pi->attr);
        break;
    case attach_kind::device:
        id = resmgr_attach(dpp, nullptr, path, _FTYPE_ANY, 0, request_tables.open, nullptr, pi);
        break;
    case attach_kind::mount:
        id = resmgr_attach(dpp, nullptr, nullptr, _FTYPE_MOUNT, _RESMGR_FLAG_MOUNT | _RESMGR_FLAG_FTYPEONLY,
                           request_tables.mount, nullptr, nullptr);
        break;
    }
    if (name != nullptr)
        buf[prefix_len] = '\0';
    if (id == -1)
        return errno;
    pi->link_id = id;
    return 0;
}

void path_detach(struct stk_ctl *sc, struct path_info *pi)
{
    // Attach ids are positive: a record never attached (still zeroed) is left alone too.
    if (pi->link_id <= 0)
        return;
    resmgr_detach(static_cast<dispatch_t *>(sc->dpp), pi->link_id, _RESMGR_DETACH_ALL);
    pi->link_id = -1;
}

void path_socket_name(int family, char *out)
{
    std::snprintf(out, 16, "/dev/socket/%d", family);
}

}  // extern "C"
