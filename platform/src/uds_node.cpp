// Socket nodes of bound local names, in the host's own file system. A binding client makes its
// node itself, with its own rights and umask, and sends the node's descriptor; a connecting
// client sends the descriptor its own lookup found. What is left for the manager is to make
// sure a node is what it claims to be, and to check that the connecting client may write it:
// the kernel checks that on the client's own ids, on a thread of the layer that takes them on
// for the one call when the manager may act for other users (only that thread's credentials
// change). A manager that may not, serving a client of other ids, falls back on the node's
// permission bits.
#include "plat/uds.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quiet_thread.h"

namespace {

// What a client may do to a file by its permission bits (root: everything).
bool may_by_bits(const struct stat &st, const struct _cred_info *c, unsigned want)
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

// The kernel's own check of write permission on the file behind fd for the calling thread's
// file-system ids and groups: 0, an errno, or ENOSYS on a kernel that cannot say.
int kernel_may_write(int fd)
{
    if (syscall(SYS_faccessat2, fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0)
        return 0;
    return errno;
}

// True when the client's ids and groups are this process's own: the kernel's check as this
// process is then the check as the client.
bool same_ids(const struct _cred_info *c)
{
    if (c->euid != geteuid() || c->egid != getegid())
        return false;
    gid_t mine[CLIENT_INFO_NGROUPS_MAX + 1];
    int n = getgroups(CLIENT_INFO_NGROUPS_MAX + 1, mine);
    uint32_t theirs = c->ngroups < CLIENT_INFO_NGROUPS_MAX ? c->ngroups : CLIENT_INFO_NGROUPS_MAX;
    if (n < 0 || uint32_t(n) != theirs)
        return false;
    for (uint32_t i = 0; i < theirs; ++i) {
        bool found = false;
        for (int j = 0; !found && j < n; ++j)
            found = mine[j] == c->grouplist[i];
        if (!found)
            return false;
    }
    return true;
}

// The thread that runs checks on a client's ids, one call at a time.
class AsClient {
public:
    static AsClient &get()
    {
        static AsClient *t = new AsClient;
        return *t;
    }

    // fn() on the client's file-system ids and groups; EPERM when they cannot be taken on,
    // ENOSYS when this process may not act for others at all.
    int run(const struct _cred_info *cred, const std::function<int()> &fn)
    {
        // A child of fork has no such thread (nor, once it gave up root, the right).
        if (getpid() != pid_ || geteuid() != 0)
            return ENOSYS;
        std::lock_guard<std::mutex> one(call_);
        std::unique_lock<std::mutex> g(m_);
        if (!thread_ok_)
            return ENOSYS;
        job_ = &fn;
        cred_ = cred;
        done_ = false;
        cv_.notify_all();
        cv_.wait(g, [&] { return done_; });
        return result_;
    }

private:
    AsClient()
    {
        if (geteuid() != 0)
            return;
        std::unique_lock<std::mutex> g(m_);
        if (plat::start_quiet_thread(start, this, "korvan as-client") != 0)
            return;
        cv_.wait(g, [&] { return started_; });
    }

    static void *start(void *self)
    {
        static_cast<AsClient *>(self)->loop();
        return nullptr;
    }

    void loop()
    {
        std::vector<gid_t> groups(static_cast<size_t>(NGROUPS_MAX_SAVED));
        int ngroups = getgroups(NGROUPS_MAX_SAVED, groups.data());
        {
            std::lock_guard<std::mutex> g(m_);
            thread_ok_ = ngroups >= 0;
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
            int r = as_client(cred) ? (*job)() : EPERM;
            restore(groups.data(), ngroups);
            g.lock();
            result_ = r;
            job_ = nullptr;
            done_ = true;
            cv_.notify_all();
        }
    }

    // The raw system calls change this thread's credentials only (the C library's wrappers
    // would change every thread's). A file-system uid other than 0 also drops the
    // capabilities that pass over file permissions.
    static bool as_client(const struct _cred_info *c)
    {
        uint32_t n = c->ngroups < CLIENT_INFO_NGROUPS_MAX ? c->ngroups : CLIENT_INFO_NGROUPS_MAX;
        if (syscall(SYS_setgroups, size_t(n), c->grouplist) != 0)
            return false;
        syscall(SYS_setfsgid, c->egid);
        syscall(SYS_setfsuid, c->euid);
        return long(syscall(SYS_setfsuid, -1)) == long(c->euid) && long(syscall(SYS_setfsgid, -1)) == long(c->egid);
    }

    static void restore(const gid_t *groups, int n)
    {
        syscall(SYS_setfsuid, geteuid());
        syscall(SYS_setfsgid, getegid());
        syscall(SYS_setgroups, size_t(n), groups);
    }

    static constexpr int NGROUPS_MAX_SAVED = 65536;
    const pid_t pid_ = getpid();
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

// Whether the client may write the node: the kernel decides wherever it can.
int client_may_write(int fd, const struct stat &st, const struct _cred_info *c)
{
    int r = ENOSYS;
    if (same_ids(c))
        r = kernel_may_write(fd);
    else
        r = AsClient::get().run(c, [fd] { return kernel_may_write(fd); });
    if (r == ENOSYS)
        r = may_by_bits(st, c, W_OK) ? 0 : EACCES;
    return r;
}

// A node of a file system: not an open socket itself (whose inode lives in the kernel's socket
// file system and has no name anywhere).
int node_stat(int fd, struct stat *st)
{
    if (fd < 0 || fstat(fd, st) != 0)
        return EBADF;
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == SOCKFS_MAGIC)
        return EINVAL;
    return 0;
}

void fill(struct plat_uds_node *out, const struct stat &st, int fd)
{
    out->dev = uint64_t(st.st_dev);
    out->ino = uint64_t(st.st_ino);
    out->uid = uint32_t(st.st_uid);
    out->gid = uint32_t(st.st_gid);
    out->mode = uint32_t(st.st_mode);
    out->fd = fd;
}

}  // namespace

extern "C" {

int plat_uds_node_claim(int fd, const struct _cred_info *cred, struct plat_uds_node *out)
{
    if (cred == nullptr || out == nullptr)
        return EINVAL;
    struct stat st;
    if (int e = node_stat(fd, &st))
        return e == EBADF ? EINVAL : e;
    // The client made it: a socket node of its own (root's clients may bring any).
    if (!S_ISSOCK(st.st_mode) || (cred->euid != 0 && st.st_uid != cred->euid))
        return EINVAL;
    fill(out, st, fd);
    return 0;
}

int plat_uds_node_reach(int fd, const struct _cred_info *cred, struct plat_uds_node *out)
{
    if (cred == nullptr || out == nullptr)
        return EINVAL;
    struct stat st;
    if (int e = node_stat(fd, &st))
        return e == EBADF ? EINVAL : ECONNREFUSED;
    if (!S_ISSOCK(st.st_mode))
        return ECONNREFUSED;
    if (int e = client_may_write(fd, st, cred))
        return e;
    fill(out, st, -1);
    return 0;
}

}  // extern "C"
