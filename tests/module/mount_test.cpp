// Mount requests to a running manager: korvan-mount as root loads a module, as another user it
// is refused; unmount requests, types that name another manager, requests without the
// mount-request flag, and modules that cannot be loaded get their errors, and the manager goes
// on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "manager.h"
#include "child_run.h"
#include "plat/client.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "test_area.h"
#include "build_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string tm_file(const std::string &file) { return korvan_test::build_path("tests/module/mods") + "/" + file; }

struct result {
    int status;          // exit status, or 128 + signal
    std::string err;     // what it wrote (standard error and output)
};

// Runs argv with KORVAN_ROOT set to the manager's root, as root or (through setpriv) as nobody,
// for at most a minute; what it wrote is kept, and how it ended when it did not exit by itself.
result run_tool(const init_test::root_dir &root, std::vector<std::string> args, bool as_nobody)
{
    if (as_nobody)
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    korvan_test::ChildOptions opt;
    opt.env = {"KORVAN_ROOT=" + root.path()};
    opt.merge_stderr = true;
    korvan_test::ChildRun run = korvan_test::run_child(args, opt);
    result r{run.exit_code(), run.out};
    if (!run.ended || !WIFEXITED(run.status))
        r.err += "\n<" + run.how_it_ended() + ">";
    return r;
}

// The tool as nobody runs it: a copy outside the checkout, which nobody may not be able to
// enter. "" when it cannot be made (the reason in *why).
const std::string &tool_for_nobody(std::string *why)
{
    static const std::string copy = korvan_test::program_for_other_users(korvan_test::build_path("tools/mount/korvan-mount"), why);
    return copy;
}

result mount_tool(const init_test::root_dir &root, const std::vector<std::string> &args, bool as_nobody = false)
{
    std::vector<std::string> words{as_nobody ? tool_for_nobody(nullptr) : korvan_test::build_path("tools/mount/korvan-mount")};
    words.insert(words.end(), args.begin(), args.end());
    return run_tool(root, words, as_nobody);
}

// The manager's mount node in the path space, once it is there.
std::string mount_node(const init_test::root_dir &root)
{
    for (int tries = 0; tries < 3000; tries++) {
        if (DIR *d = opendir((root.path() + RESMGR_MOUNT_DIR).c_str())) {
            std::string found;
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    found = std::string(RESMGR_MOUNT_DIR) + "/" + e->d_name;
            closedir(d);
            if (!found.empty() && root.is_socket(found))
                return found;
        }
        usleep(10000);
    }
    return "";
}

// A mount request built from the message layout with the flags exactly as given (the client
// library always adds the mount-request flag): the errno of the answer, or 0.
int raw_mount(const std::string &node, uint32_t flags, const std::string &type, const std::string &special)
{
    std::vector<uint8_t> extra;
    auto u16 = [](std::vector<uint8_t> &b, uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](std::vector<uint8_t> &b, uint32_t v) {
        u16(b, uint16_t(v));
        u16(b, uint16_t(v >> 16));
    };
    u32(extra, flags);
    u16(extra, uint16_t(type.size() + 1));
    u16(extra, uint16_t(special.size() + 1));
    u16(extra, 1);
    u16(extra, 0);
    extra.insert(extra.end(), type.begin(), type.end());
    extra.push_back(0);
    extra.insert(extra.end(), special.begin(), special.end());
    extra.push_back(0);
    extra.push_back(0);     // no options
    std::vector<uint8_t> msg;
    u16(msg, _IO_CONNECT);
    u16(msg, _IO_CONNECT_MOUNT);
    u32(msg, _FTYPE_MOUNT);
    u32(msg, PLAT_IOFLAG(PLAT_O_RDONLY));
    u32(msg, 0);
    u16(msg, 0);
    u16(msg, 0);
    u16(msg, 1);            // the path "" with its zero
    u16(msg, 0);
    msg.push_back(0);
    msg.push_back(_IO_CONNECT_EXTRA_MOUNT);
    u16(msg, uint16_t(extra.size()));
    u32(msg, 0);
    msg.insert(msg.end(), {0, 0, 0, 0});  // the path, padded to 4
    msg.insert(msg.end(), extra.begin(), extra.end());
    int coid = plat_connect(node.c_str(), 0);
    if (coid < 0)
        return -errno;
    long r = MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
    int err = r < 0 ? errno : 0;
    ConnectDetach(coid);
    return err;
}

// raw_mount from a child process running as nobody: the errno of the answer, or 0; -1 when the
// child could not become nobody or did not answer within a minute (it is killed then).
int raw_mount_as_nobody(const std::string &node, uint32_t flags, const std::string &type, const std::string &special)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int err = -1;
        if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
            setresuid(kNobody, kNobody, kNobody) == 0)
            err = raw_mount(node, flags, type, special);
        ssize_t n = write(p[1], &err, sizeof err);
        _exit(n == sizeof err ? 0 : 1);
    }
    close(p[1]);
    int err = -1;
    struct pollfd wait_for_answer = {p[0], POLLIN, 0};
    if (pid < 0 || poll(&wait_for_answer, 1, 60000) != 1 || read(p[0], &err, sizeof err) != sizeof err) {
        ADD_FAILURE() << "the client running as nobody gave no answer";
        err = -1;
    }
    close(p[0]);
    int st;
    if (pid > 0 && !korvan_test::wait_bounded(pid, 10000, &st))
        ADD_FAILURE() << "the client running as nobody did not end";
    return err;
}

int raw_mount_as_nobody(const std::string &node, uint32_t flags)
{
    return raw_mount_as_nobody(node, flags, "tcpip", tm_file("lsm-tm_good.so"));
}

class Mount : public ::testing::Test {
protected:
    init_test::root_dir root;
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the tests mount as root and as nobody";
        std::string why;
        ASSERT_FALSE(tool_for_nobody(&why).empty()) << why;
        // Other users must reach the mount node to be refused by the manager itself.
        ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
        setenv("KORVAN_ROOT", root.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVAN_ROOT"); }
    std::vector<std::string> env()
    {
        return {std::string("LD_LIBRARY_PATH=") + korvan_test::build_path("tests/module/mods") + ":" + korvan_test::build_path("modules")};
    }
};

std::string text_of(const std::string &s, const std::string &what) { return "'" + what + "' in: " + s; }

} // namespace

TEST_F(Mount, RootLoadsOthersAreRefused)
{
    init_test::manager m(root, {"-t", "1"}, env());
    std::string node = mount_node(root);
    ASSERT_FALSE(node.empty()) << "the mount handler is attached";

    struct row {
        std::vector<std::string> args;
        bool as_nobody;
        int status;
        const char *err;       // in the tool's message
        const char *logged;    // in the manager's log afterwards
    } rows[] = {
        {{"-o", "a=1,b", tm_file("lsm-tm_good.so")}, false, 0, "", "tm: init 1 options \"a=1,b\""},
        {{"lsm-tm_good.so"}, false, 0, "", "tm: init 2 options \"\""},
        {{"-o", "x", tm_file("lsm-tm_good.so")}, true, 1, "Permission denied", nullptr},
        {{"-u", tm_file("lsm-tm_good.so")}, false, 1, "Function not implemented", nullptr},
        {{"-u", tm_file("lsm-tm_good.so")}, true, 1, "Permission denied", nullptr},
        {{"-T", "korvan", tm_file("lsm-tm_good.so")}, false, 0, "", "tm: init 3"},
        {{"-T", "dravel", tm_file("lsm-tm_good.so")}, false, 0, "", "tm: init 4"},
        {{"-T", "korvan2", tm_file("lsm-tm_good.so")}, false, 1, "Function not implemented", nullptr},
        {{"-T", "nfs", tm_file("lsm-tm_good.so")}, false, 1, "Function not implemented", nullptr},
        {{"nmod-tm_absent.so"}, false, 1, "No such device or address", "Unable to load omod-tm_absent.so"},
        {{tm_file("nmod-tm_absent.so")}, false, 1, "No such device or address",
         "nmod-tm_absent.so: No such file or directory"},
        {{"nmod-tm_v2.so"}, false, 1, "Invalid argument", "Driver variant mismatch."},
        {{"rel/lsm-tm_good.so"}, false, 1, "Invalid argument", "neither a module file name nor an absolute path"},
        {{"nmod-tm_initfail.so"}, false, 1, "Cannot allocate memory", "Unable to init nmod-tm_initfail.so"},
    };
    for (const row &r : rows) {
        std::string what;
        for (auto &a : r.args)
            what += a + " ";
        SCOPED_TRACE(what + (r.as_nobody ? "(nobody)" : "(root)"));
        result res = mount_tool(root, r.args, r.as_nobody);
        EXPECT_EQ(res.status, r.status) << res.err;
        if (*r.err != '\0') {
            EXPECT_NE(res.err.find(r.err), std::string::npos) << text_of(res.err, r.err);
        }
        if (r.logged != nullptr) {
            EXPECT_NE(m.log_text().find(r.logged), std::string::npos) << text_of(m.log_text(), r.logged);
        }
    }
    EXPECT_EQ(m.log_text().find("options \"x\""), std::string::npos) << "nobody's module was not loaded";

    // Without the mount-request flag: refused before the credentials are looked at.
    EXPECT_EQ(raw_mount(node, 0, "tcpip", tm_file("lsm-tm_good.so")), ENOSYS);
    EXPECT_EQ(raw_mount_as_nobody(node, 0), ENOSYS);
    EXPECT_EQ(raw_mount_as_nobody(node, _MOUNT_REQUEST), EACCES);
    EXPECT_EQ(raw_mount(node, _MOUNT_REQUEST, "tcpip", ""), EINVAL) << "no module named";
    EXPECT_EQ(raw_mount(node, _MOUNT_REQUEST, "tcpip", tm_file("lsm-tm_good.so")), 0);
    EXPECT_NE(m.log_text().find("tm: init 5"), std::string::npos);

    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status 0x" << std::hex << status;
}

TEST_F(Mount, InstanceNumberNamesTheManager)
{
    init_test::manager m(root, {"-t", "1", "-i", "2"}, env());
    ASSERT_FALSE(mount_node(root).empty());
    struct row {
        const char *type;
        int status;
    } rows[] = {{"korvan", 1}, {"dravel", 1}, {"korvan2", 0}, {"dravel2", 0}, {"tcpip", 0}, {"korvan22", 1}};
    int loads = 0;
    for (const row &r : rows) {
        result res = mount_tool(root, {"-T", r.type, tm_file("lsm-tm_good.so")});
        EXPECT_EQ(res.status, r.status) << r.type << ": " << res.err;
        if (r.status != 0) {
            EXPECT_NE(res.err.find("Function not implemented"), std::string::npos) << r.type << ": " << res.err;
        } else {
            loads++;
        }
    }
    EXPECT_NE(m.log_text().find("tm: init " + std::to_string(loads)), std::string::npos) << m.log_text();
    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MountTool, BadCommandLines)
{
    init_test::root_dir root;
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-f", "zz", "x.so"}, {"-q", "x.so"}, {"a", "b", "c"}}) {
        result r = mount_tool(root, args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
    // No manager: nobody takes the request.
    result r = mount_tool(root, {"lsm-tm_good.so"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Function not implemented"), std::string::npos) << r.err;
}

// -d and -p load modules at start, each with the word after it as its options; one that
// cannot be loaded ends the start: it is reported and the manager exits with status 1.
TEST(ModulesAtStart, CommandLineLoadsEachWithItsOptions)
{
    init_test::root_dir root;
    init_test::manager m(root, {"-t", "1", "-d", tm_file("nmod-tm_drv.so"), "opt=1", "-p", "tm_good", "x,y", "-d", "tm_absent"},
                         {std::string("LD_LIBRARY_PATH=") + korvan_test::build_path("tests/module/mods") + ":" + korvan_test::build_path("modules")});
    int status = m.wait_end(60);
    std::string log = m.log_text();
    EXPECT_NE(log.find("tm: init 1 options \"opt=1\""), std::string::npos) << log;
    EXPECT_NE(log.find("tm: init 1 options \"x,y\""), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to load omod-tm_absent.so"), std::string::npos) << log;
    EXPECT_NE(log.find("Start failed: module tm_absent not loaded"), std::string::npos) << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status 0x" << std::hex << status;
}

// A module that cannot be loaded at start is reported on the console (standard error), with
// or without -v, as well as in the system log, and the start fails.
TEST(ModulesAtStart, ALoadFailureAtStartIsOnTheConsoleAndFailsTheStart)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "without -v");
        init_test::root_dir root;
        char tmpl[] = "/tmp/korvan-mod-cons-XXXXXX";
        int efd = mkstemp(tmpl);
        ASSERT_GE(efd, 0);
        std::vector<std::string> args{"-t", "1", "-d", "tm_absent", "opt"};
        if (verbose)
            args.insert(args.begin(), "-v");
        // The manager inherits standard error as it is when it starts.
        int saved = dup(2);
        dup2(efd, 2);
        auto m = std::make_unique<init_test::manager>(
            root, args, std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + korvan_test::build_path("tests/module/mods") + ":" + korvan_test::build_path("modules")});
        dup2(saved, 2);
        close(saved);
        close(efd);
        int status = m->wait_end(60);
        const std::string text = "Unable to load omod-tm_absent.so: ";
        std::string log = m->log_text();
        EXPECT_NE(log.find(text), std::string::npos) << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status 0x" << std::hex << status;
        std::ifstream in(tmpl);
        std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(tmpl);
        EXPECT_NE(console.find(text), std::string::npos) << console;
        EXPECT_NE(console.find("Start failed: module tm_absent not loaded"), std::string::npos) << console;
    }
}

// "-d ltap" as the documentation writes it: a module named without a path is found where the
// build puts the modules, with nothing set in the environment to point there.
TEST(ModulesAtStart, ABareNameIsFoundWhereTheBuildPutsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the driver makes a TAP device";
    init_test::root_dir root;
    std::string dev = "kmd" + std::to_string(getpid() % 1000000);
    std::vector<std::string> env;
    if (std::getenv("LD_LIBRARY_PATH") != nullptr)
        env.push_back("LD_LIBRARY_PATH=");
    init_test::manager m(root, {"-t", "1", "-d", "ltap", "ifname=" + dev}, env);
    ASSERT_TRUE(m.wait_path("/dev/socket/2", 60)) << m.log_text();
    std::string log;
    for (int i = 0; i < 3000 && log.find("TAP " + dev) == std::string::npos; i++) {
        usleep(10000);
        log = m.log_text();
    }
    EXPECT_NE(log.find("ltap0: TAP " + dev), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to load"), std::string::npos) << log;
    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status 0x" << std::hex << status;
}

// The detach for the layer of older drivers (here a test module's own mount handler calls it
// for unmount requests): only with the unmount flag, only for root, only for a device there.
TEST_F(Mount, OlderDriverUnmountDetachesForRootOnly)
{
    // A device of its own keeps the module loaded (its mount handler stays attached).
    init_test::manager m(root, {"-t", "1", "-d", tm_file("nmod-tm_drv.so"), "umount"}, env());
    // The module's handler is the one attached last: the highest attach id ("<pid>.<id>").
    std::string node;
    for (int i = 0; i < 3000 && node.empty(); i++) {
        std::vector<std::pair<long, std::string>> nodes;
        for (const std::string &s : root.socket_nodes())
            if (s.rfind(RESMGR_MOUNT_DIR, 0) == 0)
                nodes.emplace_back(std::strtol(s.c_str() + s.rfind('.') + 1, nullptr, 10), s);
        std::sort(nodes.begin(), nodes.end());
        if (nodes.size() >= 2)
            node = nodes.back().second;
        else
            usleep(10000);
    }
    ASSERT_FALSE(node.empty()) << "the module's mount handler";
    const uint32_t unmount = _MOUNT_REQUEST | _MOUNT_UNMOUNT;
    EXPECT_EQ(raw_mount(node, _MOUNT_REQUEST, "dravel", "tmu0"), ENOSYS) << "not an unmount";
    EXPECT_EQ(raw_mount(node, unmount, "dravel", "nosuch0"), ENXIO);
    EXPECT_EQ(raw_mount_as_nobody(node, unmount, "dravel", "tmu0"), EACCES);
    EXPECT_EQ(m.log_text().find("tm: detach tmu0"), std::string::npos);
    EXPECT_EQ(raw_mount(node, unmount, "dravel", "tmu0"), 0);
    EXPECT_NE(m.log_text().find("tm: detach tmu0"), std::string::npos) << m.log_text();
    EXPECT_EQ(raw_mount(node, unmount, "dravel", "tmu0"), ENXIO) << "gone";
    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
