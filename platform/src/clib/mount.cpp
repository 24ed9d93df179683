// The mount request: offered to each mount handler of the path space (one node each in the
// framework's mount directory) until one takes it. A handler that does not know the type
// answers ENOSYS and the next is asked; a node left by a server that went is skipped.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core.h"
#include "plat/pathspace.h"
#include "plat/resmgr.h"

using namespace plat::clib;

namespace {

std::vector<std::string> mount_handlers()
{
    std::vector<std::string> out;
    int dfd = plat_path_open(RESMGR_MOUNT_DIR, O_RDONLY | O_DIRECTORY, 0);
    if (dfd < 0)
        return out;
    DIR *d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return out;
    }
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(std::string(RESMGR_MOUNT_DIR) + "/" + e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int clib_mount(const char *special, const char *dir, uint32_t flags, const char *type, const char *options)
{
    if (!special || !type)
        return fail(EINVAL);
    std::vector<uint8_t> msg(wire::kConnectHdr + _IO_CONNECT_PATH_MAX + _IO_CONNECT_EXTRA_MAX + 8);
    size_t n = wire::mount(msg.data(), msg.size(), dir ? dir : "", flags, type, special, options ? options : "");
    if (!n)
        return fail(ENAMETOOLONG);
    int err = ENOSYS;
    for (const std::string &h : mount_handlers()) {
        int fd = open_connection(h.c_str(), msg.data(), n);
        if (fd >= 0) {
            ConnectDetach(fd);
            return 0;
        }
        if (errno == ENOSYS || errno == ECONNREFUSED || errno == ENOENT)
            continue;
        err = errno;   // a handler took it and refused it
        break;
    }
    return fail(err);
}
