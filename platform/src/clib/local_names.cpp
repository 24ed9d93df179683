// Names of local sockets in the host's own file system. The calling process does the file
// system's part itself, so that the kernel applies its own rights, working directory, umask
// and way of following links, exactly as for one of its own sockets: a bind makes the socket
// node (exclusively, beneath a directory descriptor held meanwhile) and sends the node's
// descriptor with the request; a connect or a send to a name sends the node its own lookup
// found. The manager never resolves a client's path with rights of its own.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"

namespace plat::clib {

bool local_path(const void *addr, uint32_t addrlen, char out[kLocalPathMax + 1])
{
    if (!addr || addrlen < 3)
        return false;
    const auto *p = static_cast<const uint8_t *>(addr);
    if (p[1] != PLAT_AF_LOCAL)
        return false;
    const char *path = reinterpret_cast<const char *>(p + 2);
    size_t n = strnlen(path, addrlen - 2);
    if (n == 0 || n > kLocalPathMax)
        return false;
    memcpy(out, path, n);
    out[n] = '\0';
    return true;
}

namespace {

// The directory part and the last component of a name, as the kernel splits it for a create:
// trailing slashes stay with the last component ("a/b/" is "b/" in "a"; the kernel then
// refuses it as it would refuse the name).
void split(const std::string &path, std::string *dir, std::string *leaf)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {  // "/" or "//": the root itself
        *dir = "/";
        *leaf = ".";
        return;
    }
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) {
        *dir = ".";
        *leaf = path;
        return;
    }
    *dir = path.substr(0, slash + 1);
    *leaf = path.substr(slash + 1);
}

}  // namespace

int LocalNode::make(const char *path)
{
    std::string dir;
    split(path, &dir, &leaf_);
    dirfd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd_ < 0)
        return errno;
    // Exclusive: whatever is there already (a link, even a dangling one) stays as it is. The
    // umask and the directory's default rights apply, as to any node this process makes.
    if (mknodat(dirfd_, leaf_.c_str(), S_IFSOCK | 0666, 0) != 0)
        return errno == EEXIST ? EADDRINUSE : errno;
    made_ = true;
    fd_ = openat(dirfd_, leaf_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        // Somebody else's name took its place at once: not ours to remove.
        made_ = false;
        return EADDRINUSE;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

void LocalNode::undo()
{
    struct stat st;
    // Only while the name is still the node made here.
    if (made_ && fstatat(dirfd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
        unlinkat(dirfd_, leaf_.c_str(), 0);
    made_ = false;
}

LocalNode::~LocalNode()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (dirfd_ >= 0)
        ::close(dirfd_);
}

int reach_node(const char *path)
{
    // Links are followed as the kernel follows them for a connect of its own sockets.
    return ::open(path, O_PATH | O_CLOEXEC);
}

}  // namespace plat::clib
