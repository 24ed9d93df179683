// Names of local sockets in the path space. Nodes are made and looked up by one thread of the
// layer that has a file-system context of its own (umask 0, so that a node gets exactly the
// mode asked for) and, when the manager may act for other users, takes on the client's
// file-system ids and groups for each call: the kernel then checks the path as the client and
// the node is the client's. The same checks are also made here against what the directories
// and the node say, so that a manager that may not act for others still refuses what the
// client may not do.
#include "plat/uds.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "plat/pathspace.h"

namespace {

// What a client may do to a file: the owner's, the group's or the others' bits (root: all).
bool may(const struct stat &st, const struct _cred_info *c, unsigned want)
{
    if (c->euid == 0)
        return true;
    unsigned bits;
    if (st.st_uid == c->euid) {
        bits = (st.st_mode >> 6) & 7;
    } else {
        bool member = st.st_gid == c->egid;
        for (uint32_t i = 0; !member && i < c->ngroups && i < CLIENT_INFO_NGROUPS_MAX; ++i)
            member = st.st_gid == c->grouplist[i];
        bits = member ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
    }
    return (bits & want) == want;
}

constexpr unsigned kWrite = 2, kSearch = 1;

// Every directory above `dir` (not dir itself) must let the client search it.
int check_ancestors(const std::string &dir, const struct _cred_info *c)
{
    if (c->euid == 0 || dir == "/")
        return 0;
    size_t last = dir.rfind('/');
    for (size_t k = 0; k <= last && k != std::string::npos; k = dir.find('/', k + 1)) {
        std::string d = k == 0 ? "/" : dir.substr(0, k);
        int fd = plat_path_open(d.c_str(), O_PATH, 0);
        if (fd < 0)
            return errno;
        struct stat st;
        int r = fstat(fd, &st);
        int err = errno;
        close(fd);
        if (r != 0)
            return err;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        if (!may(st, c, kSearch))
            return EACCES;
    }
    return 0;
}

// Opens the directory a name lives in, after the checks of the way there; `want` is what
// the client must be allowed to do in it. notdir is the error for a directory part that is
// not a directory. The descriptor, or -errno.
int open_dir(const std::string &dir, const struct _cred_info *c, unsigned want, int notdir)
{
    if (int e = check_ancestors(dir, c))
        return -e;
    int dfd = plat_path_open(dir.c_str(), O_PATH, 0);
    if (dfd < 0)
        return -errno;
    struct stat st;
    int e = 0;
    if (fstat(dfd, &st) != 0)
        e = errno;
    else if (!S_ISDIR(st.st_mode))
        e = notdir;
    else if (!may(st, c, want))
        e = EACCES;
    if (e != 0) {
        close(dfd);
        return -e;
    }
    return dfd;
}

// The thread that does the work, one call at a time.
class NodeThread {
public:
    static NodeThread &get()
    {
        static NodeThread *t = new NodeThread;
        return *t;
    }

    int run(const struct _cred_info *cred, const std::function<int()> &fn)
    {
        std::lock_guard<std::mutex> one(call_);
        std::unique_lock<std::mutex> g(m_);
        if (!thread_ok_) {
            g.unlock();
            return fn();
        }
        job_ = &fn;
        cred_ = cred;
        done_ = false;
        cv_.notify_all();
        cv_.wait(g, [&] { return done_; });
        return result_;
    }

private:
    NodeThread()
    {
        std::unique_lock<std::mutex> g(m_);
        try {
            std::thread(&NodeThread::loop, this).detach();
        } catch (...) {
            // Without the thread the calls run on the caller's own (see run).
            return;
        }
        cv_.wait(g, [&] { return started_; });
    }

    void loop()
    {
        // A file-system context of its own: the umask here touches no other thread.
        bool own_fs = unshare(CLONE_FS) == 0;
        if (own_fs)
            umask(0);
        gid_t groups[NGROUPS_MAX_SAVED];
        int ngroups = getgroups(NGROUPS_MAX_SAVED, groups);
        {
            std::lock_guard<std::mutex> g(m_);
            thread_ok_ = own_fs && ngroups >= 0;
            started_ = true;
        }
        cv_.notify_all();
        if (!thread_ok_)
            return;
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return job_ != nullptr; });
            const std::function<int()> *job = job_;
            const struct _cred_info *cred = cred_;
            g.unlock();
            int r;
            if (as_client(cred)) {
                r = (*job)();
                restore(groups, ngroups);
            } else {
                r = EPERM;
                restore(groups, ngroups);
            }
            g.lock();
            result_ = r;
            job_ = nullptr;
            done_ = true;
            cv_.notify_all();
        }
    }

    // Takes on the client's file-system ids and groups when this process may (only this
    // thread: the raw system calls change one thread's credentials). False when a change
    // that was possible failed.
    static bool as_client(const struct _cred_info *c)
    {
        if (geteuid() != 0 || c == nullptr)
            return true;
        uint32_t n = c->ngroups < CLIENT_INFO_NGROUPS_MAX ? c->ngroups : CLIENT_INFO_NGROUPS_MAX;
        if (syscall(SYS_setgroups, size_t(n), c->grouplist) != 0)
            return false;
        syscall(SYS_setfsgid, c->egid);
        syscall(SYS_setfsuid, c->euid);
        return long(syscall(SYS_setfsuid, -1)) == long(c->euid) && long(syscall(SYS_setfsgid, -1)) == long(c->egid);
    }

    static void restore(const gid_t *groups, int n)
    {
        if (geteuid() != 0)
            return;
        syscall(SYS_setfsuid, geteuid());
        syscall(SYS_setfsgid, getegid());
        syscall(SYS_setgroups, size_t(n), groups);
    }

    static constexpr int NGROUPS_MAX_SAVED = 256;
    std::mutex call_;
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<int()> *job_ = nullptr;
    const struct _cred_info *cred_ = nullptr;
    bool done_ = false;
    bool started_ = false;
    bool thread_ok_ = false;
    int result_ = 0;
};

void fill(struct plat_uds_node *out, const struct stat &st, int fd)
{
    out->dev = uint64_t(st.st_dev);
    out->ino = uint64_t(st.st_ino);
    out->uid = uint32_t(st.st_uid);
    out->gid = uint32_t(st.st_gid);
    out->mode = uint32_t(st.st_mode);
    out->fd = fd;
}

// Splits an absolute path into its directory ("/" for the root) and its last component.
bool split(const std::string &path, std::string *dir, std::string *leaf)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *leaf = path.substr(slash + 1);
    return true;
}

int create_node(const std::string &path, unsigned mode, const struct _cred_info *cred, struct plat_uds_node *out)
{
    std::string dir, leaf;
    if (!split(path, &dir, &leaf))
        return EINVAL;
    if (leaf.empty())
        return EADDRINUSE;
    if (leaf == "." || leaf == "..")
        return EINVAL;
    int dfd = open_dir(dir, cred, kWrite | kSearch, EADDRINUSE);
    if (dfd < 0)
        return -dfd;
    // Made exclusively: a name that exists (whatever it is, a link included) stays as it is.
    if (mknodat(dfd, leaf.c_str(), S_IFSOCK | (mode & 07777), 0) != 0) {
        int e = errno;
        close(dfd);
        return e == EEXIST ? EADDRINUSE : e;
    }
    int node = openat(dfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat nst;
    if (node < 0 || fstat(node, &nst) != 0 || !S_ISSOCK(nst.st_mode)) {
        // Replaced between its making and its opening: that one is not ours to keep.
        int e = node < 0 ? errno : EADDRINUSE;
        if (node >= 0)
            close(node);
        else
            unlinkat(dfd, leaf.c_str(), 0);
        close(dfd);
        return e;
    }
    close(dfd);
    fill(out, nst, node);
    return 0;
}

int lookup_node(const std::string &path, const struct _cred_info *cred, struct plat_uds_node *out)
{
    std::string dir, leaf;
    if (!split(path, &dir, &leaf) || leaf.empty())
        return ENOENT;
    if (leaf == "." || leaf == "..")
        return ENOENT;
    int dfd = open_dir(dir, cred, kSearch, ENOTDIR);
    if (dfd < 0)
        return -dfd;
    // The node is opened beneath the directory just checked, never by its path again.
    int fd = openat(dfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int oe = errno;
    close(dfd);
    if (fd < 0)
        return oe;
    struct stat st;
    int r = fstat(fd, &st);
    int e = errno;
    close(fd);
    if (r != 0)
        return e;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (!may(st, cred, kWrite))
        return EACCES;
    fill(out, st, -1);
    return 0;
}

}  // namespace

extern "C" {

int plat_uds_node_create(const char *path, unsigned mode, const struct _cred_info *cred, struct plat_uds_node *out)
{
    if (path == nullptr || path[0] != '/' || cred == nullptr || out == nullptr)
        return EINVAL;
    std::string p(path);
    return NodeThread::get().run(cred, [&] { return create_node(p, mode, cred, out); });
}

int plat_uds_node_lookup(const char *path, const struct _cred_info *cred, struct plat_uds_node *out)
{
    if (path == nullptr || path[0] != '/' || cred == nullptr || out == nullptr)
        return EINVAL;
    std::string p(path);
    return NodeThread::get().run(cred, [&] { return lookup_node(p, cred, out); });
}

}  // extern "C"
