// The host's side of bound names: which node descriptors a binder may claim, and whether a
// client may reach (write) a node, decided by the kernel on the client's ids when this process
// may take them on (root), on its own ids when they are the client's, and by the permission
// bits otherwise (a process of another user).
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/uds.h"

namespace {

constexpr uid_t kA = 1000, kB = 1001;
constexpr gid_t kG = 1500;

struct _cred_info cred(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {})
{
    struct _cred_info c{};
    c.ruid = c.euid = c.suid = uid;
    c.rgid = c.egid = c.sgid = gid;
    for (gid_t g : groups)
        c.grouplist[c.ngroups++] = g;
    return c;
}

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make nodes of other users";
        char tmpl[] = "/tmp/korvan-node-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    // A socket node of owner:group with mode; its O_PATH descriptor.
    int node(const char *leaf, uid_t owner, gid_t group, mode_t mode)
    {
        std::string p = dir_ + "/" + leaf;
        EXPECT_EQ(mknod(p.c_str(), S_IFSOCK | 0600, 0), 0) << p;
        EXPECT_EQ(chown(p.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return open(p.c_str(), O_PATH | O_CLOEXEC);
    }
    std::string dir_;
};

TEST_F(NodeTest, ABinderClaimsOnlyASocketNodeOfItsOwn)
{
    int mine = node("mine", kA, kA, 0644);
    int theirs = node("theirs", kB, kB, 0666);
    int f = open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_EQ(fchown(f, kA, kA), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fchown(sv[0], kA, kA), 0);
    struct _cred_info a = cred(kA, kA), root = cred(0, 0);
    struct plat_uds_node n{};
    EXPECT_EQ(plat_uds_node_claim(mine, &a, &n), 0);
    struct stat st;
    ASSERT_EQ(fstat(mine, &st), 0);
    EXPECT_EQ(n.dev, uint64_t(st.st_dev));
    EXPECT_EQ(n.ino, uint64_t(st.st_ino));
    EXPECT_EQ(n.fd, mine);
    EXPECT_EQ(plat_uds_node_claim(theirs, &a, &n), EINVAL) << "another user's node";
    EXPECT_EQ(plat_uds_node_claim(theirs, &root, &n), 0) << "root's client brings any";
    EXPECT_EQ(plat_uds_node_claim(f, &a, &n), EINVAL) << "a file";
    EXPECT_EQ(plat_uds_node_claim(sv[0], &a, &n), EINVAL) << "an open socket, not a node";
    EXPECT_EQ(plat_uds_node_claim(-1, &a, &n), EINVAL);
    for (int fd : {mine, theirs, f, sv[0], sv[1]})
        close(fd);
}

// Who may write which node: the kernel's answer on the client's ids and groups.
struct Reach {
    const char *what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    struct _cred_info client;
    int expect;
};

const Reach kReach[] = {
    {"the owner", kA, kA, 0600, cred(kA, kA), 0},
    {"the owner without write", kA, kA, 0400, cred(kA, kA), EACCES},
    {"another user", kA, kA, 0600, cred(kB, kB), EACCES},
    {"another user, open to all", kA, kA, 0622, cred(kB, kB), 0},
    {"the group by its primary id", kA, kG, 0620, cred(kB, kG), 0},
    {"the group as a supplementary one", kA, kG, 0620, cred(kB, kB, {7, kG}), 0},
    {"not in the group", kA, kG, 0620, cred(kB, kB, {7}), EACCES},
    {"the group's bits do not reach the owner", kA, kG, 0060, cred(kA, kG), EACCES},
    {"root", kA, kA, 0000, cred(0, 0), 0},
};

void expect_reach(const std::string &dir, bool as_root)
{
    int i = 0;
    for (const Reach &r : kReach) {
        std::string p = dir + "/reach" + std::to_string(i++) + (as_root ? "r" : "u");
        int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0) << p;
        struct plat_uds_node n{};
        EXPECT_EQ(plat_uds_node_reach(fd, &r.client, &n), r.expect) << r.what;
        EXPECT_EQ(n.fd, r.expect == 0 ? -1 : 0);
        close(fd);
    }
}

TEST_F(NodeTest, WhoMayReachANode)
{
    int i = 0;
    for (const Reach &r : kReach) {
        for (const char *suffix : {"r", "u"}) {
            std::string leaf = "reach" + std::to_string(i) + suffix;
            close(node(leaf.c_str(), r.owner, r.group, r.mode));
        }
        i++;
    }
    // As root, the kernel answers on each client's ids.
    expect_reach(dir_, true);
    // A process of user A may not take on other ids: its own are asked of the kernel, every
    // other client's answered by the bits (groups included).
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kA, kA, kA) != 0 || setresuid(kA, kA, kA) != 0)
            _exit(2);
        expect_reach(dir_, false);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as user " << kA;
    int f = open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    struct _cred_info a = cred(kA, kA);
    struct plat_uds_node n{};
    EXPECT_EQ(plat_uds_node_reach(f, &a, &n), ECONNREFUSED) << "not a socket node";
    close(f);
}

}  // namespace
