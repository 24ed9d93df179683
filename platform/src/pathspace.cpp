// The path space: the directory that stands for the platform's "/", and resolution inside it
// that never leaves it.
#include "plat/pathspace.h"
#include "pathspace_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Threads of a program may still resolve paths while it exits: the root's record outlives the
// program's static destructors.
std::mutex g_root_mtx;
std::string &g_root_path = *new std::string;
int g_root_fd = -1;

// The root fixed for the rest of the process (plat_root_fix); empty while it follows the
// environment. Made on first use: the preloaded library fixes it before the constructors of
// this file's other records have run.
std::string &fixed_root()
{
    static std::string *s = new std::string;
    return *s;
}

std::string root_candidate()
{
    if (!fixed_root().empty())
        return fixed_root();
    if (const char *r = getenv("KORVAN_ROOT"); r && *r)
        return r;
    if (const char *x = getenv("XDG_RUNTIME_DIR"); x && *x)
        return std::string(x) + "/korvan";
    return "/tmp/korvan-" + std::to_string(geteuid());
}

bool g_fixed_from_env = false;

bool from_environment() { return fixed_root().empty() ? getenv("KORVAN_ROOT") != nullptr : g_fixed_from_env; }

bool shared_tmp_default(const std::string &path) { return path.rfind("/tmp/korvan-", 0) == 0 && !from_environment(); }

// mkdir -p with mode 0755.
int make_dirs(const std::string &path)
{
    std::string cur;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i + 1);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        i = j;
    }
    return 0;
}

int open_root_locked()
{
    std::string want = root_candidate();
    if (g_root_fd >= 0 && want == g_root_path)
        return g_root_fd;
    if (make_dirs(want) != 0)
        return -1;
    bool tmp = shared_tmp_default(want);
    // The shared default in /tmp could have been made by someone else: it must be ours, a real
    // directory, and writable by nobody else.
    int fd = open(want.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (tmp ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    if (tmp) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) {
            close(fd);
            errno = EPERM;
            return -1;
        }
    }
    // Callers may still hold the old root's descriptor or path: both stay valid (leaked on
    // purpose; a root changes only between tests).
    g_root_fd = fd;
    g_root_path = want;
    return fd;
}

long sys_openat2(int dirfd, const char *path, int flags, unsigned mode, uint64_t resolve)
{
    open_how how{};
    how.flags = uint64_t(unsigned(flags) | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The path relative to the root: leading slashes dropped; "" is the root itself.
const char *relative(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

}  // namespace

// The same resolution one component at a time, for kernels without openat2 and for when renames
// elsewhere keep making it give up (it answers EAGAIN when any rename ran during its walk):
// ".." goes back to the directory it came from and never above the start, no link is followed.
int plat::path_walk_beneath(int dirfd, const char *rel, int flags, unsigned mode)
{
    std::vector<int> stack;  // the directories entered, the start not included
    auto cur = [&] { return stack.empty() ? dirfd : stack.back(); };
    auto fail = [&](int err) {
        for (int fd : stack)
            close(fd);
        errno = err;
        return -1;
    };
    std::string path(rel);
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        bool last = j == std::string::npos;
        if (last)
            j = path.size();
        std::string comp = path.substr(i, j - i);
        i = j + 1;
        while (last == false && i < path.size() && path[i] == '/')
            ++i;
        last = last || i >= path.size();
        if (comp.empty() || comp == ".") {
            if (last)
                comp = ".";
            else
                continue;
        }
        if (comp == "..") {
            if (stack.empty())
                return fail(EXDEV);
            close(stack.back());
            stack.pop_back();
            if (!last)
                continue;
            comp = ".";
        }
        if (!last) {
            int next = openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) {
                int err = errno;
                struct stat st;
                if (err == ENOTDIR && fstatat(cur(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    err = ELOOP;
                return fail(err);
            }
            stack.push_back(next);
            continue;
        }
        int fd = openat(cur(), comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        int err = errno;
        struct stat st;
        if (fd >= 0 && (flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
            close(fd);
            fd = -1;
            err = ELOOP;
        }
        if (fd < 0)
            return fail(err);
        for (int d : stack)
            close(d);
        return fd;
    }
    return fail(ENOENT);
}

namespace {

int open_beneath(int dirfd, const char *rel, int flags, unsigned mode)
{
    for (int tries = 0; tries < 8; ++tries) {
        long fd = sys_openat2(dirfd, rel, flags, mode, kBeneath);
        if (fd >= 0 || (errno != EAGAIN && errno != ENOSYS))
            return int(fd);
        if (errno == ENOSYS)
            break;
    }
    return plat::path_walk_beneath(dirfd, rel, flags, mode);
}

}  // namespace

extern "C" {

const char *plat_root_fix(void)
{
    std::lock_guard<std::mutex> g(g_root_mtx);
    if (fixed_root().empty()) {
        g_fixed_from_env = getenv("KORVAN_ROOT") && *getenv("KORVAN_ROOT");
        fixed_root() = root_candidate();
    }
    return fixed_root().c_str();
}

const char *plat_root(void)
{
    std::lock_guard<std::mutex> g(g_root_mtx);
    if (open_root_locked() < 0)
        return nullptr;
    // Each distinct root gets a string of its own that lives as long as the process (callers
    // may keep the pointer across a change of root).
    static auto *roots = new std::vector<std::string *>;
    if (roots->empty() || *roots->back() != g_root_path)
        roots->push_back(new std::string(g_root_path));
    return roots->back()->c_str();
}

int plat_root_fd(void)
{
    std::lock_guard<std::mutex> g(g_root_mtx);
    return open_root_locked();
}

int plat_path_open(const char *path, int flags, unsigned mode)
{
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int root = plat_root_fd();
    if (root < 0)
        return -1;
    return open_beneath(root, relative(path), flags, mode);
}

int plat_path_host(const char *path, char *out, size_t outlen)
{
    const char *root = plat_root();
    if (!root || !path)
        return -1;
    int n = snprintf(out, outlen, "%s%s%s", root, path[0] == '/' ? "" : "/", path);
    if (n < 0 || size_t(n) >= outlen) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int plat_path_parent(const char *path, int create_dirs, const char **leaf)
{
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash + 1;
    if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) {
        errno = EINVAL;
        return -1;
    }
    int root = plat_root_fd();
    if (root < 0)
        return -1;
    std::string dir(path, size_t(slash - path));
    int dfd = open_beneath(root, relative(dir.c_str()), O_PATH | O_DIRECTORY, 0);
    if (dfd < 0 && errno == ENOENT && create_dirs) {
        // Make the missing directories one at a time, each opened beneath the last.
        dfd = open_beneath(root, ".", O_PATH | O_DIRECTORY, 0);
        size_t i = 0;
        while (dfd >= 0 && i < dir.size()) {
            while (i < dir.size() && dir[i] == '/')
                ++i;
            size_t j = dir.find('/', i);
            if (j == std::string::npos)
                j = dir.size();
            if (j == i)
                break;
            std::string comp = dir.substr(i, j - i);
            if (comp == "..") {
                close(dfd);
                errno = EXDEV;
                return -1;
            }
            if (comp != "." && mkdirat(dfd, comp.c_str(), 0755) != 0 && errno != EEXIST) {
                int err = errno;
                close(dfd);
                errno = err;
                return -1;
            }
            int next = open_beneath(dfd, comp.c_str(), O_PATH | O_DIRECTORY, 0);
            int err = errno;
            close(dfd);
            errno = err;
            dfd = next;
            i = j;
        }
    }
    if (dfd < 0)
        return -1;
    *leaf = name;
    return dfd;
}

int plat_path_unix_bind(int sock, const char *path, unsigned mode)
{
    const char *leaf;
    int dfd = plat_path_parent(path, 1, &leaf);
    if (dfd < 0)
        return -1;
    // Bound through the directory's descriptor, so that nothing renamed or linked meanwhile
    // can move the node elsewhere.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int n = snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dfd, leaf);
    if (n < 0 || size_t(n) >= sizeof a.sun_path) {
        close(dfd);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        close(dfd);
        errno = err;
        return -1;
    }
    int node = open_beneath(dfd, leaf, O_PATH, 0);
    int r = -1;
    if (node >= 0) {
        char p[64];
        snprintf(p, sizeof p, "/proc/self/fd/%d", node);
        r = chmod(p, mode & 07777);
    }
    int err = errno;
    if (node >= 0)
        close(node);
    if (r != 0)
        unlinkat(dfd, leaf, 0);
    close(dfd);
    errno = err;
    return r;
}

int plat_path_unix_connect(int sock, const char *path)
{
    int node = plat_path_open(path, O_PATH, 0);
    if (node < 0)
        return -1;
    struct stat st;
    if (fstat(node, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        close(node);
        errno = ECONNREFUSED;
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d", node);
    int r;
    do
        r = connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
    while (r != 0 && errno == EINTR);
    int err = errno;
    close(node);
    errno = err;
    return r;
}

}  // extern "C"
