// The path space: its root, resolution that never leaves it, socket nodes made in it, and
// paths a channel listens at.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ipc_test_util.h"
#include "plat/kernel.h"
#include "plat/pathspace.h"
#include "../../platform/src/pathspace_walk.h"

using namespace ipctest;

namespace {

// Each test gets a root of its own from make_root, which also becomes the platform's root, and a
// sibling directory whose file serves as a tripwire: reaching it means that resolution escaped.
class Pathspace : public ::testing::Test {
protected:
    std::string root;
    std::string outside;
    void SetUp() override
    {
        root = make_root();
        // Stops before an empty root would turn the sibling into a relative "-outside" in the
        // working directory.
        ASSERT_FALSE(root.empty());
        // Something next to the root that no path inside may reach.
        outside = root + "-outside";
        mkdir(outside.c_str(), 0755);
        write_file(outside + "/secret", "outside");
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only empty directories.
        unlink((outside + "/secret").c_str());
        rmdir(outside.c_str());
    }
    // Returns void because ASSERT needs that. A failure here leaves just this helper; the calling
    // test is marked failed but runs on.
    static void write_file(const std::string &p, const char *text)
    {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
        close(fd);
    }
    // The real path of a platform path, for setting up and checking through plain system calls
    // that don't depend on the resolver under test.
    std::string host(const std::string &p) const { return root + p; }
};

// Gives 0 when fstat fails, so a bad descriptor yields no usable identity.
ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(Pathspace, RootComesFromTheEnvironment)
{
    EXPECT_EQ(std::string(plat_root()), root);
    char buf[512];
    ASSERT_EQ(plat_path_host("/dev/socket/2", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root + "/dev/socket/2");
    // Eight bytes can't hold the result, and the call must fail rather than hand back a shortened
    // path that names something else.
    EXPECT_EQ(plat_path_host("/dev/socket/2", buf, 8), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A second root in the same process: the name and the directory descriptor must both follow
    // the change. Comparing inodes shows that the descriptor is open on the new directory and not
    // on the previous one.
    std::string other = make_root();
    EXPECT_EQ(std::string(plat_root()), other);
    struct stat a, b;
    ASSERT_EQ(fstat(plat_root_fd(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(Pathspace, ResolutionNeverLeavesTheRoot)
{
    mkdir(host("/a").c_str(), 0755);
    mkdir(host("/a/b").c_str(), 0755);
    write_file(host("/a/b/file"), "inside");
    write_file(host("/top"), "top");
    ASSERT_EQ(symlink(outside.c_str(), host("/out").c_str()), 0);
    ASSERT_EQ(symlink("b", host("/a/rel").c_str()), 0);
    // From /a/b this link leads to the root itself, so /a/b/up/top would end at /top, inside. It
    // is refused for being a link, not for where it goes.
    ASSERT_EQ(symlink("../..", host("/a/b/up").c_str()), 0);
    // ".." is judged step by step. /a/b/../../top climbs from depth 2 to 0 and opens; /a/../../top
    // goes from 1 to 0 and then above the root, which gives EXDEV. In /a/b/../../../x the escape
    // is reported even though x doesn't exist.
    struct {
        const char *path;
        int err;  // 0: opens
    } cases[] = {
        {"/a/b/file", 0},
        {"/a/../a/b/file", 0},   // ".." that stays inside
        {"/a/b/../../top", 0},
        {"//a///b/file", 0},
        {"/", 0},                // the root itself
        {"/../top", EXDEV},
        {"/a/../../top", EXDEV},
        {"/a/b/../../../x", EXDEV},
        {"/out/secret", ELOOP},  // a link out
        {"/a/rel/file", ELOOP},  // links inside are refused too
        {"/a/b/up/top", ELOOP},
        {"/out", ELOOP},
        {"/missing/file", ENOENT},
        {"a/b/file", EINVAL},    // platform paths are absolute
    };
    // Both resolvers: the kernel's, and the walk that stands in for it.
    auto walk = [](const char *path, int flags) {
        // Prepares a path for the walk, which takes one relative to the root descriptor: relative
        // input is refused, leading slashes are dropped, and "/" alone becomes ".", the root.
        // "//a///b/file" arrives as "a///b/file", so inner slashes are left to the walk.
        if (path[0] != '/') {
            errno = EINVAL;
            return -1;
        }
        while (*path == '/')
            ++path;
        return plat::path_walk_beneath(plat_root_fd(), *path ? path : ".", flags, 0);
    };
    for (auto &c : cases) {
        // Every path runs through both resolvers and must give the same outcome, down to the
        // errno, so callers can't tell which one served them.
        for (int which = 0; which < 2; ++which) {
            int fd = which ? walk(c.path, O_RDONLY) : plat_path_open(c.path, O_RDONLY, 0);
            const char *by = which ? " (walk)" : "";
            if (c.err == 0) {
                EXPECT_GE(fd, 0) << c.path << by << ": " << strerror(errno);
            } else {
                EXPECT_EQ(fd, -1) << c.path << by;
                EXPECT_EQ(errno, c.err) << c.path << by;
            }
            if (fd >= 0)
                close(fd);
        }
        // O_PATH opens of a link are refused as well.
        if (c.err == ELOOP) {
            // On Linux O_PATH with O_NOFOLLOW opens a final link itself instead of failing with
            // ELOOP, so a walk can't rely on O_NOFOLLOW alone for this refusal.
            EXPECT_EQ(walk(c.path, O_PATH), -1) << c.path;
            EXPECT_EQ(errno, ELOOP) << c.path;
        }
    }
    int fd = plat_path_open("/made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    // Looking the file up by its real path shows that creation landed under the root.
    ASSERT_EQ(stat(host("/made").c_str(), &st), 0);
}

TEST_F(Pathspace, RenamesRacingWithResolutionCannotPointOutside)
{
    // d flips between a real directory and a link to the outside while paths through it open.
    mkdir(host("/d").c_str(), 0755);
    write_file(host("/d/secret"), "inside");
    ASSERT_EQ(symlink(outside.c_str(), host("/d.link").c_str()), 0);
    // The outside file's inode is noted beforehand, because an open descriptor reached through
    // /d/secret looks the same whichever file it is on.
    int fd = open((outside + "/secret").c_str(), O_RDONLY);
    ino_t outside_ino = inode_of(fd);
    close(fd);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        int rfd = plat_root_fd();
        while (!stop)
            renameat2(rfd, "d", rfd, "d.link", RENAME_EXCHANGE);
    });
    int opened = 0;
    for (int i = 0; i < 20000; ++i) {
        int f = plat_path_open("/d/secret", O_RDONLY, 0);
        if (f < 0) {
            // Never "try again" either: renames elsewhere do not make a path fail.
            EXPECT_TRUE(errno == ELOOP || errno == ENOENT) << strerror(errno);
            continue;
        }
        // Any open that succeeds must have reached the inner file, whatever d was before or after.
        EXPECT_NE(inode_of(f), outside_ino);
        ++opened;
        close(f);
    }
    // Must come before the join, since the flipper loops until it sees the flag.
    stop = true;
    flipper.join();
    // Without a single successful open the inode check would have proved nothing.
    EXPECT_GT(opened, 0);
}

TEST_F(Pathspace, TheSharedDefaultUnderTmpMustBeTheUsersOwn)
{
    // Users without a root of their own set fall back to /tmp/korvan-<uid>: it is taken only
    // when it is theirs and nobody else may write it. (Users of this run only: parallel runs
    // must not meet in /tmp.)
    uid_t u = 100000 + uid_t(getpid() % 100000) * 3;
    // One reason per case: a directory owned by root is refused, the user's own with 0755 is
    // taken, and the user's own with 0775 is refused because its group may write. Setting this up
    // takes the right to change owners and ids.
    struct {
        uid_t uid;
        uid_t owner;
        mode_t mode;
        bool taken;
    } cases[] = {{u, 0, 0777, false}, {u + 1, u + 1, 0755, true}, {u + 2, u + 2, 0775, false}};
    for (auto &c : cases) {
        std::string dir = "/tmp/korvan-" + std::to_string(c.uid);
        rmdir(dir.c_str());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        // Set separately because the mode given to mkdir is cut by the umask.
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        // A child does the lookup, so that dropping ids and variables leaves the test process as
        // it was. It ends with _exit, which skips the exit handlers inherited from the parent.
        pid_t pid = fork();
        if (pid == 0) {
            unsetenv("KORVAN_ROOT");
            unsetenv("XDG_RUNTIME_DIR");
            // Groups are changed first: once the user id is given up, the process may no longer
            // change its group ids.
            if (setresgid(c.uid, c.uid, c.uid) != 0 || setresuid(c.uid, c.uid, c.uid) != 0)
                _exit(3);
            const char *r = plat_root();
            // Exit codes: 0 for the directory taken, 1 for refused with EPERM, 2 for any other
            // answer, 3 above when the ids could not be changed.
            _exit(r && dir == r ? 0 : !r && errno == EPERM ? 1 : 2);
        }
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.taken ? 0 : 1) << c.uid;
        rmdir(dir.c_str());
    }
}

TEST_F(Pathspace, SocketNodesAreMadeInsideWithTheirMode)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The test makes no /dev/x beforehand; the bind has to provide the directory as well as the
    // node.
    ASSERT_EQ(plat_path_unix_bind(s, "/dev/x/sock", 0640), 0) << strerror(errno);
    ASSERT_EQ(listen(s, 4), 0);
    struct stat st;
    ASSERT_EQ(lstat(host("/dev/x/sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int again = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A node that is in use can't be bound again, and asking for another mode makes no difference.
    EXPECT_EQ(plat_path_unix_bind(again, "/dev/x/sock", 0666), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Succeeds with no accept, as the connection waits in the listen queue.
    EXPECT_EQ(plat_path_unix_connect(c, "/dev/x/sock"), 0) << strerror(errno);
    // Links are never followed, to a node or to a directory holding one.
    ASSERT_EQ(symlink("x/sock", host("/dev/lnk").c_str()), 0);
    ASSERT_EQ(symlink("x", host("/dev/dirlnk").c_str()), 0);
    int c2 = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The link leads to a live listener that was just reached directly, so ELOOP can only come
    // from the link.
    EXPECT_EQ(plat_path_unix_connect(c2, "/dev/lnk"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat_path_unix_connect(c2, "/dev/dirlnk/sock"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat_path_unix_bind(c2, "/dev/dirlnk/other", 0666), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat_path_unix_bind(c2, "/../escape", 0666), -1);
    EXPECT_EQ(errno, EXDEV);
    write_file(host("/dev/plain"), "not a socket");
    EXPECT_EQ(plat_path_unix_connect(c2, "/dev/plain"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    const char *leaf;
    // A parent lookup needs a final name to hand back in leaf: "/" and "/dev/" have none, ".." is
    // not a name to create, and platform paths start with a slash.
    for (const char *bad : {"/", "/dev/", "/dev/..", "relative"})
        EXPECT_EQ(plat_path_parent(bad, 0, &leaf), -1) << bad;
    close(s);
    close(again);
    close(c);
    close(c2);
}

TEST_F(Pathspace, ListeningReplacesStaleNodesButNotLiveOnes)
{
    // A node a server left behind when it went.
    int dead = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(plat_path_unix_bind(dead, "/dev/socket/2", 0666), 0);
    // Closing a bound Unix socket leaves its node in the file system, so the path is now occupied
    // with nobody listening.
    close(dead);
    int chid = ChannelCreate(0), chid2 = ChannelCreate(0);
    int link = plat_channel_listen(chid, "/dev/socket/2", 0666, &chid);
    ASSERT_GT(link, 0) << strerror(errno);
    // Same path, but now with a live listener. The _r forms return the negative error number
    // instead of -1 with errno.
    EXPECT_EQ(plat_channel_listen_r(chid2, "/dev/socket/2", 0666, nullptr), -EADDRINUSE);
    struct stat st;
    ASSERT_EQ(lstat(host("/dev/socket/2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // The control path of path-less attaches.
    int ctl = plat_channel_listen(chid, nullptr, 0600, nullptr);
    ASSERT_GT(ctl, 0);
    ASSERT_EQ(lstat(host(PLAT_CONTROL_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Stopping to listen removes the node and retires the link number, so using that number again
    // gives EINVAL.
    ASSERT_EQ(plat_channel_unlisten(link), 0);
    EXPECT_EQ(lstat(host("/dev/socket/2").c_str(), &st), -1);
    EXPECT_EQ(plat_channel_unlisten_r(link), -EINVAL);
    // A node someone else put in its place stays.
    write_file(host("/dev/.replacement"), "x");
    // The rename puts an ordinary file where the control node was. Unlistening still succeeds, but
    // it must check what is at the path before removing it, or it would delete something it didn't
    // make.
    ASSERT_EQ(rename(host("/dev/.replacement").c_str(), host(PLAT_CONTROL_PATH).c_str()), 0);
    ASSERT_EQ(plat_channel_unlisten(ctl), 0);
    EXPECT_EQ(lstat(host(PLAT_CONTROL_PATH).c_str(), &st), 0);
    EXPECT_EQ(plat_channel_listen_r(chid, "relative", 0666, nullptr), -EINVAL);
    EXPECT_EQ(plat_channel_listen_r(4000, "/dev/y", 0666, nullptr), -ESRCH);
    ChannelDestroy(chid);
    ChannelDestroy(chid2);
}

TEST_F(Pathspace, DestroyingAChannelRemovesItsPaths)
{
    int chid = ChannelCreate(0);
    ASSERT_GT(plat_channel_listen(chid, "/dev/a", 0666, nullptr), 0);
    ASSERT_GT(plat_channel_listen(chid, "/dev/b", 0666, nullptr), 0);
    // Neither link was unlistened, so destroying the channel has to remove both nodes itself.
    ASSERT_EQ(ChannelDestroy(chid), 0);
    struct stat st;
    EXPECT_EQ(lstat(host("/dev/a").c_str(), &st), -1);
    EXPECT_EQ(lstat(host("/dev/b").c_str(), &st), -1);
}
