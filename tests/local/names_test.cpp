// Bound names through the manager against the Linux kernel's own local sockets, case by case.
// Each case builds the same scene in two directories of the host's file system (one for the
// manager's sockets, one for the kernel's): directories, files and links with their owners and
// modes, then possibly a server socket bound by some user, then changes made behind the
// server's back. A client process running as the case's user then makes the same call in both
// directories, and the outcomes must agree with each other and with the case: the error, the
// name the socket reports, and the node a bind made (its type and owner; its mode is 0666 less
// the binder's umask where the kernel's is 0777 less it).
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "local_env.h"
#include "plat/clib.h"

namespace {

using namespace unixtest;

constexpr uid_t kA = 1000, kB = 1001, kRoot = 0;

// One step of a scene, applied (as root) in a tree. Paths are relative to the tree.
struct Step {
    enum Kind { Dir, File, Link, Unlink, Rename, End } kind = End;
    const char *path = nullptr;
    unsigned mode = 0;        // Dir, File
    uid_t owner = kRoot;      // Dir, File
    const char *target = nullptr;  // Link (a path inside the tree when it starts with '/'), Rename
};
Step dir(const char *p, unsigned mode, uid_t owner = kRoot) { return {Step::Dir, p, mode, owner, nullptr}; }
Step file(const char *p) { return {Step::File, p, 0666, kRoot, nullptr}; }
Step link(const char *p, const char *target) { return {Step::Link, p, 0, kRoot, target}; }
Step unlink_step(const char *p) { return {Step::Unlink, p, 0, kRoot, nullptr}; }
Step rename_step(const char *from, const char *to) { return {Step::Rename, from, 0, kRoot, to}; }

// A server socket bound before the call: by `owner` with `umask`, listening unless not, closed
// again at once when stale.
struct Server {
    const char *path = nullptr;  // none when null
    uid_t owner = kRoot;
    unsigned umask = 0;
    int type = SOCK_STREAM;
    bool listening = true;
    bool stale = false;
};

enum Op { Bind, Connect, SendTo, Unlink };

struct Case {
    const char *what;
    std::vector<Step> scene;
    Server server;
    std::vector<Step> after;  // behind the server's back
    Op op;
    const char *path;         // "/x" is inside the tree, "x" relative to cwd
    uid_t who;
    int expect;               // the errno (0: success)
    const char *cwd = nullptr;  // inside the tree
    unsigned umask = 022;
    int type = SOCK_STREAM;
    gid_t gid = gid_t(-1);    // the user's group when it is not the user's own number
};

struct Outcome {
    int err;
    char name[112];           // the bound name a bind reports, the tree's prefix as "<T>"
};

int plat_type(int type) { return type == SOCK_DGRAM ? PLAT_SOCK_DGRAM : PLAT_SOCK_STREAM; }

sockaddr_un host_addr(const std::string &path, socklen_t *len)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t n = std::min(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), n);
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + (n < sizeof a.sun_path ? n + 1 : n));
    return a;
}

// A path of a case inside a tree: "/<108>" is a name of 108 bytes in the tree.
std::string in_tree(const std::string &tree, const char *rel)
{
    std::string p = tree + "/";
    if (std::strcmp(rel, "/<108>") == 0 || std::strcmp(rel, "<108>") == 0)
        return p + std::string(108 - p.size(), 'n');
    return p + (rel[0] == '/' ? rel + 1 : rel);
}

// The descriptors of a process once their number stays the same for a while (a manager that
// just started still opens its paths).
int settled_fds(pid_t pid)
{
    int last = open_fds(pid);
    for (int i = 0; i < 100; i++) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        int now = open_fds(pid);
        if (now == last)
            break;
        last = now;
    }
    return last;
}

class NamesTest : public LocalTest {
protected:
    void SetUp() override
    {
        LocalTest::SetUp();
        if (HasFatalFailure())
            return;
        trees_[0] = names_dir() + "/m";  // the manager's
        trees_[1] = names_dir() + "/k";  // the kernel's
        for (const std::string &t : trees_) {
            ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
            ASSERT_EQ(chmod(t.c_str(), 0755), 0);
        }
    }

    void apply(const Step &s, const std::string &tree)
    {
        std::string p = tree + "/" + s.path;
        switch (s.kind) {
        case Step::Dir:
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
            ASSERT_EQ(chown(p.c_str(), s.owner, s.owner), 0) << p;
            ASSERT_EQ(chmod(p.c_str(), s.mode), 0) << p;
            break;
        case Step::File: {
            int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            ASSERT_GE(fd, 0) << p;
            close(fd);
            ASSERT_EQ(chmod(p.c_str(), s.mode), 0) << p;
            break;
        }
        case Step::Link: {
            std::string target = s.target[0] == '/' ? tree + s.target : s.target;
            ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
            break;
        }
        case Step::Unlink:
            ASSERT_EQ(unlink(p.c_str()), 0) << p;
            break;
        case Step::Rename:
            ASSERT_EQ(rename(p.c_str(), (tree + "/" + s.target).c_str()), 0) << p;
            break;
        case Step::End:
            break;
        }
    }

    // The server of a case in both trees: the manager's and the kernel's socket, bound in a
    // process of its own that holds them until `done` is posted. Its pid.
    pid_t start_server(const Server &sv, Gate &ready, Gate &done)
    {
        std::string m = in_tree(trees_[0], sv.path), k = in_tree(trees_[1], sv.path);
        return client([&, m, k] {
            become(sv.owner, sv.owner);
            ::umask(sv.umask);
            int ms = clib_socket(PLAT_AF_LOCAL, plat_type(sv.type), 0);
            LocalAddr a = local_addr(m.c_str());
            CK(ms >= 0 && clib_bind(ms, &a, addr_len(a)) == 0);
            int ks = socket(AF_UNIX, sv.type, 0);
            socklen_t klen;
            sockaddr_un ka = host_addr(k, &klen);
            CK(ks >= 0 && bind(ks, reinterpret_cast<sockaddr *>(&ka), klen) == 0);
            if (sv.listening && sv.type != SOCK_DGRAM)
                CK(clib_listen(ms, 8) == 0 && listen(ks, 8) == 0);
            if (sv.stale)
                CK(clib_close(ms) == 0 && close(ks) == 0);
            ready.post();
            CK(done.wait() == '!');
        });
    }

    // The call of a case in one tree (0: through the manager, 1: the kernel's), in the calling
    // process, which runs as the case's user.
    static Outcome call(const Case &c, const std::string &tree, bool manager)
    {
        Outcome o{};
        if (c.cwd != nullptr)
            CK(chdir((tree + "/" + c.cwd).c_str()) == 0);
        std::string path = c.path[0] == '/' ? in_tree(tree, c.path) : c.path;
        if (c.op == Unlink) {
            o.err = ::unlink(path.c_str()) == 0 ? 0 : errno;
            return o;
        }
        int r, s;
        std::string got;
        if (manager) {
            s = clib_socket(PLAT_AF_LOCAL, plat_type(c.type), 0);
            CK(s >= 0);
            LocalAddr a = local_addr(path.c_str());
            r = c.op == Bind      ? clib_bind(s, &a, addr_len(a))
                : c.op == Connect ? clib_connect(s, &a, addr_len(a))
                                  : int(clib_sendto(s, "d", 1, 0, &a, addr_len(a)));
            o.err = r < 0 ? errno : 0;
            LocalAddr n{};
            uint32_t nlen = sizeof n;
            if (r >= 0 && c.op == Bind && clib_getsockname(s, &n, &nlen) == 0)
                got = n.path;
            clib_close(s);
        } else {
            s = socket(AF_UNIX, c.type, 0);
            CK(s >= 0);
            socklen_t len;
            sockaddr_un a = host_addr(path, &len);
            auto *sa = reinterpret_cast<sockaddr *>(&a);
            r = c.op == Bind ? bind(s, sa, len) : c.op == Connect ? connect(s, sa, len) : int(sendto(s, "d", 1, 0, sa, len));
            o.err = r < 0 ? errno : 0;
            sockaddr_un n{};
            socklen_t nlen = sizeof n;
            if (r >= 0 && c.op == Bind && getsockname(s, reinterpret_cast<sockaddr *>(&n), &nlen) == 0)
                got.assign(n.sun_path, strnlen(n.sun_path, sizeof n.sun_path));
            close(s);
        }
        if (got.compare(0, tree.size(), tree) == 0)
            got = "<T>" + got.substr(tree.size());
        std::snprintf(o.name, sizeof o.name, "%s", got.c_str());
        return o;
    }

    // Runs a case: the same call in both trees as the case's user, the outcomes back here.
    void run(const Case &c)
    {
        SCOPED_TRACE(c.what);
        int fds_at_start = settled_fds(manager_pid());
        for (const std::string &t : trees_)
            for (const Step &s : c.scene)
                apply(s, t);
        if (HasFatalFailure())
            return;
        Gate ready, done;
        pid_t server = -1;
        if (c.server.path != nullptr) {
            server = start_server(c.server, ready, done);
            ASSERT_EQ(ready.wait(), '!') << "the server did not bind";
        }
        for (const std::string &t : trees_)
            for (const Step &s : c.after)
                apply(s, t);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t who = client([&] {
            close(p[0]);
            become(c.who, c.gid == gid_t(-1) ? c.who : c.gid);
            ::umask(c.umask);
            Outcome out[2] = {call(c, trees_[0], true), call(c, trees_[1], false)};
            CK(write(p[1], out, sizeof out) == ssize_t(sizeof out));
        });
        close(p[1]);
        Outcome out[2] = {};
        ssize_t n = read(p[0], out, sizeof out);
        close(p[0]);
        EXPECT_TRUE(join(who));
        done.post();
        if (server > 0) {
            EXPECT_TRUE(join(server));
        }
        ASSERT_EQ(n, ssize_t(sizeof out));
        EXPECT_EQ(out[1].err, c.expect) << "the kernel: " << std::strerror(out[1].err);
        EXPECT_EQ(out[0].err, out[1].err) << "the manager: " << std::strerror(out[0].err) << ", the kernel: "
                                          << std::strerror(out[1].err);
        EXPECT_STREQ(out[0].name, out[1].name);
        if (c.op == Bind && out[0].err == 0)
            expect_nodes_agree(c);
        // Whatever the manager held for the case's sockets and nodes is let go of again.
        EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) == fds_at_start; }))
            << fds_at_start << " descriptors at the start, now:\n" << fd_list(manager_pid());
    }

    void expect_nodes_agree(const Case &c)
    {
        struct stat st[2];
        for (int i = 0; i < 2; i++) {
            std::string p = c.path[0] == '/' ? in_tree(trees_[i], c.path) : in_tree(trees_[i], c.cwd) + "/" + c.path;
            ASSERT_EQ(lstat(p.c_str(), &st[i]), 0) << p;
        }
        EXPECT_TRUE(S_ISSOCK(st[0].st_mode) && S_ISSOCK(st[1].st_mode));
        EXPECT_EQ(st[0].st_uid, st[1].st_uid);
        EXPECT_EQ(st[0].st_gid, st[1].st_gid);
        EXPECT_EQ(st[0].st_uid, c.who);
        EXPECT_EQ(st[0].st_gid, c.gid == gid_t(-1) ? c.who : c.gid);
        EXPECT_EQ(st[0].st_mode & 07777, 0666u & ~c.umask);
    }

    std::string trees_[2];
};

const Server kServerA = {"real/srv", kA, 0};

// Each case runs in a fresh pair of trees (the fixture's), so that scenes never meet.
class NamesCase : public NamesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NamesCase, TheManagerAgreesWithTheKernel)
{
    if (!can_be_others())
        GTEST_SKIP() << "needs root to run clients as other users";
    run(GetParam());
}

const std::vector<Step> kReal = {dir("real", 0777)};

const Case kCases[] = {
    // Making names.
    {"a directory of the binder's own", {dir("own", 0700, kA)}, {}, {}, Bind, "/own/s", kA, 0},
    {"the binder's umask", {dir("own", 0755, kA)}, {}, {}, Bind, "/own/s", kA, 0, nullptr, 077},
    {"a relative name after chdir", {dir("own", 0755, kA)}, {}, {}, Bind, "s", kA, 0, "own"},
    {"a relative name with dots, reported as given", {dir("own", 0755, kA), dir("own/sub", 0755, kA)}, {}, {}, Bind,
     "sub/.././/s", kA, 0, "own"},
    {"a directory the binder cannot search", {dir("locked", 0700, kB), dir("locked/in", 0777, kB)}, {}, {}, Bind,
     "/locked/in/s", kA, EACCES},
    {"a directory the binder cannot write", {dir("ro", 0755, kB)}, {}, {}, Bind, "/ro/s", kA, EACCES},
    {"root may write anywhere", {dir("ro", 0755, kB)}, {}, {}, Bind, "/ro/s", kRoot, 0},
    {"a sticky directory of another user", {dir("sticky", 01777, kB)}, {}, {}, Bind, "/sticky/s", kA, 0},
    {"through a linked directory", {dir("real", 0777), link("via", "/real")}, {}, {}, Bind, "/via/s", kA, 0},
    {"through a link to a directory the binder cannot search",
     {dir("locked", 0700, kB), dir("locked/in", 0777, kB), link("via", "/locked/in")}, {}, {}, Bind, "/via/s", kA,
     EACCES},
    {"a link as the name", {dir("real", 0777), link("real/ln", "/real/none")}, {}, {}, Bind, "/real/ln", kA, EADDRINUSE},
    {"a name that is a file", {dir("real", 0777), file("real/f")}, {}, {}, Bind, "/real/f", kA, EADDRINUSE},
    {"a name that is a directory", {dir("real", 0777)}, {}, {}, Bind, "/real", kA, EADDRINUSE},
    {"a name that is a directory, with a slash", {dir("real", 0777)}, {}, {}, Bind, "/real/", kA, EADDRINUSE},
    {"a new name with a slash", {dir("real", 0777)}, {}, {}, Bind, "/real/new/", kA, ENOENT},
    {"a file on the way", {dir("real", 0777), file("real/f")}, {}, {}, Bind, "/real/f/s", kA, ENOTDIR},
    {"a missing directory", {}, {}, {}, Bind, "/none/s", kA, ENOENT},
    {"a stale node", kReal, {"real/srv", kA, 0, SOCK_STREAM, true, true}, {}, Bind, "/real/srv", kA, EADDRINUSE},
    {"a name of 108 bytes", {}, {}, {}, Bind, "/<108>", kRoot, 0},

    // Reaching names.
    {"a listening socket", kReal, kServerA, {}, Connect, "/real/srv", kB, 0},
    {"a relative name after chdir", kReal, kServerA, {}, Connect, "srv", kB, 0, "real"},
    {"through a linked directory", {dir("real", 0777), link("via", "/real")}, kServerA, {}, Connect, "/via/srv", kB, 0},
    {"through a link to the node", {dir("real", 0777), link("ln", "/real/srv")}, kServerA, {}, Connect, "/ln", kB, 0},
    {"a dangling link", {dir("real", 0777), link("ln", "/real/none")}, {}, {}, Connect, "/ln", kB, ENOENT},
    {"a loop of links", {dir("real", 0777), link("a", "/b"), link("b", "/a")}, {}, {}, Connect, "/a", kB, ELOOP},
    {"a directory the client cannot search", {dir("locked", 0700, kA), dir("locked/real", 0777, kA)},
     {"locked/real/srv", kA, 0}, {}, Connect, "/locked/real/srv", kB, EACCES},
    {"a directory the client cannot write still connects", {dir("real", 0755, kA)}, kServerA, {}, Connect,
     "/real/srv", kB, 0},
    {"a node the client may not write", kReal, {"real/srv", kA, 077}, {}, Connect, "/real/srv", kB, EACCES},
    {"a node only root may write, for root", kReal, {"real/srv", kA, 077}, {}, Connect, "/real/srv", kRoot, 0},
    {"a node its group may write", kReal, {"real/srv", kA, 007}, {}, Connect, "/real/srv", kB, 0, nullptr, 022,
     SOCK_STREAM, kA},
    {"a node its group may not write", kReal, {"real/srv", kA, 027}, {}, Connect, "/real/srv", kB, EACCES, nullptr,
     022, SOCK_STREAM, kA},
    {"a name that is a file", {dir("real", 0777), file("real/f")}, {}, {}, Connect, "/real/f", kB, ECONNREFUSED},
    {"a file on the way", {dir("real", 0777), file("real/f")}, {}, {}, Connect, "/real/f/s", kB, ENOTDIR},
    {"a socket bound but not listening", kReal, {"real/srv", kA, 0, SOCK_STREAM, false}, {}, Connect, "/real/srv", kB,
     ECONNREFUSED},
    {"a stale node", kReal, {"real/srv", kA, 0, SOCK_STREAM, true, true}, {}, Connect, "/real/srv", kB, ECONNREFUSED},
    {"a node removed behind the server's back", kReal, kServerA, {unlink_step("real/srv")}, Connect, "/real/srv", kB,
     ENOENT},
    {"a node moved behind the server's back", kReal, kServerA, {rename_step("real/srv", "real/moved")}, Connect,
     "/real/moved", kB, 0},
    {"the old name of a moved node", kReal, kServerA, {rename_step("real/srv", "real/moved")}, Connect, "/real/srv",
     kB, ENOENT},
    {"a node replaced by a file", kReal, kServerA, {unlink_step("real/srv"), file("real/srv")}, Connect, "/real/srv",
     kB, ECONNREFUSED},
    {"a datagram socket for a stream", kReal, {"real/srv", kA, 0, SOCK_DGRAM}, {}, Connect, "/real/srv", kB,
     EPROTOTYPE},
    {"a name of 108 bytes", {}, {"<108>", kRoot, 0}, {}, Connect, "/<108>", kB, 0},

    // Datagrams to a name.
    {"a datagram to a receiver", kReal, {"real/srv", kA, 0, SOCK_DGRAM}, {}, SendTo, "/real/srv", kB, 0, nullptr, 022,
     SOCK_DGRAM},
    {"a datagram to a node the sender may not write", kReal, {"real/srv", kA, 077, SOCK_DGRAM}, {}, SendTo,
     "/real/srv", kB, EACCES, nullptr, 022, SOCK_DGRAM},
    {"a datagram to a missing name", kReal, {}, {}, SendTo, "/real/none", kB, ENOENT, nullptr, 022, SOCK_DGRAM},
    {"a datagram to a stale node", kReal, {"real/srv", kA, 0, SOCK_DGRAM, true, true}, {}, SendTo, "/real/srv", kB,
     ECONNREFUSED, nullptr, 022, SOCK_DGRAM},

    // The nodes are the binder's, in the host's own file system.
    {"another user's node in a sticky directory", {dir("sticky", 01777, kRoot)}, {"sticky/srv", kA, 0}, {}, Unlink,
     "/sticky/srv", kB, EPERM},
    {"the binder's own node in a sticky directory", {dir("sticky", 01777, kRoot)}, {"sticky/srv", kA, 0}, {}, Unlink,
     "/sticky/srv", kA, 0},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    static const char *ops[] = {"Bind", "Connect", "SendTo", "Unlink"};
    std::string n = std::string(ops[info.param.op]) + "_";
    bool up = true;
    for (const char *p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            n += up ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
            up = false;
        } else {
            up = true;
        }
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Names, NamesCase, ::testing::ValuesIn(kCases), case_name);

}  // namespace
