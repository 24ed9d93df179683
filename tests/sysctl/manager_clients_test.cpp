// The manager as a process of its own and its clients: the sysctl program, run as root and as
// uid 1000 (setpriv), lists the tree, reads and writes nodes; a private node that a root client
// made stays hidden from the other user; records the manager sends carry no addresses of its
// own; the statistics lookup gives the place of a variable in the manager's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_file2.h"
#include "sys/sysctl/sysctl_kern.h"
#include "child_run.h"
#include "test_area.h"
#include "tests/init/manager.h"
#include "tool_path.h"

namespace {

using sysctl_test::tool_path;

constexpr uid_t kOther = 1000;
constexpr const char *kLocalSocketPath = "/dev/socket/1";

struct Result {
    int status;
    std::string out;  // standard output and error together
};

bool has_line(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

// The names of a listing's "name = value" lines.
std::set<std::string> names_of(const std::string &listing)
{
    std::set<std::string> out;
    std::istringstream in(listing);
    std::string l;
    while (std::getline(in, l)) {
        size_t eq = l.find(" = ");
        if (eq != std::string::npos)
            out.insert(l.substr(0, eq));
    }
    return out;
}

// One manager for the whole suite: this process's client side keeps the first root it is given.
// Each test leaves the tree as it found it.
class ManagerClients : public ::testing::Test {
protected:
    static init_test::root_dir *root;
    static init_test::manager *mgr;

    static void SetUpTestSuite()
    {
        root = new init_test::root_dir;
        // The other user must reach the manager's socket nodes below the root.
        chmod(root->path().c_str(), 0755);
        // The manager and this process (a root client too) use the same root.
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        mgr = new init_test::manager(*root, {});
    }
    static void TearDownTestSuite()
    {
        int st = mgr->terminate();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        delete mgr;
        delete root;
        mgr = nullptr;
        root = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the test runs the program as root and as uid " << kOther;
        ASSERT_TRUE(mgr->wait_path(kLocalSocketPath)) << mgr->log_text();
        std::string why;
        ASSERT_FALSE(tool_for_other_user(&why).empty()) << why;
    }

    // The program as the other user runs it: a copy outside the checkout, which that user may
    // not be able to enter. "" when it cannot be made (the reason in *why).
    static const std::string &tool_for_other_user(std::string *why)
    {
        static const std::string copy = korvan_test::program_for_other_users(tool_path(), why);
        return copy;
    }

    // The sysctl program with these arguments (words apart by spaces), as root or as the other
    // user; its standard output and error together. A program that does not end within a
    // minute is killed, and what became of it follows its output.
    Result run(uid_t uid, const std::string &args)
    {
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                    tool_for_other_user(nullptr)};
        else
            argv = {tool_path()};
        std::istringstream words(args);
        for (std::string w; words >> w;)
            argv.push_back(w);
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        korvan_test::ChildRun run = korvan_test::run_child(argv, opt);
        Result r{run.exit_code(), run.out};
        if (!run.ended || !WIFEXITED(run.status))
            r.out += "\n<" + run.how_it_ended() + ">";
        return r;
    }

    // One value of the tree as the program prints it alone (-n), as root.
    std::string value(const std::string &name)
    {
        Result r = run(0, "-n " + name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }
};

init_test::root_dir *ManagerClients::root = nullptr;
init_test::manager *ManagerClients::mgr = nullptr;

// A node record as a client sends it: version 1, the rest zero unless given.
sysctlnode client_record(uint32_t type_flags = 0)
{
    sysctlnode n;
    std::memset(&n, 0, sizeof n);
    n.sysctl_flags = SYSCTL_VERSION | type_flags;
    return n;
}

// The slots of a record received from the manager that would hold its addresses: the handler,
// the parent, the description, and the data or child-array pointer (not for immediate values
// and aliases, whose slot holds a value).
void expect_no_addresses(const uint8_t *rec, const std::string &what)
{
    sysctlnode n;
    std::memcpy(&n, rec, sizeof n);
    for (size_t off : {72u, 80u, 88u}) {
        uint64_t v;
        std::memcpy(&v, rec + off, sizeof v);
        EXPECT_EQ(v, 0u) << what << " (" << n.sysctl_name << ") offset " << off;
    }
    uint32_t f = n.sysctl_flags;
    if (f & (CTLFLAG_IMMEDIATE | CTLFLAG_ALIAS))
        return;
    uint64_t ptr;
    std::memcpy(&ptr, rec + (SYSCTL_TYPE(f) == CTLTYPE_NODE ? 56 : 48), sizeof ptr);
    EXPECT_EQ(ptr, 0u) << what << " (" << n.sysctl_name << ") pointer slot";
}

// The children of a node through this process's own requests; errno on failure.
int query(const std::vector<int> &path, std::vector<uint8_t> *out)
{
    std::vector<int> name = path;
    name.push_back(CTL_QUERY);
    sysctlnode q = client_record();
    size_t len = 0;
    if (clib_sysctl(name.data(), unsigned(name.size()), nullptr, &len, &q, sizeof q) != 0)
        return errno;
    out->assign(len + 10 * SYSCTL_NODE_SIZE, 0);
    len = out->size();
    if (clib_sysctl(name.data(), unsigned(name.size()), out->data(), &len, &q, sizeof q) != 0)
        return errno;
    out->resize(len);
    return 0;
}

TEST_F(ManagerClients, TheProgramListsTheTreeForEveryone)
{
    Result as_root = run(0, "-a");
    Result as_other = run(kOther, "-a");
    ASSERT_EQ(as_root.status, 0) << as_root.out;
    ASSERT_EQ(as_other.status, 0) << as_other.out;

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string ostype(u.sysname, strnlen(u.sysname, 19));
    for (const Result *r : {&as_root, &as_other}) {
        for (const std::string &line : {"kern.ostype = " + ostype, std::string("hw.alignbytes = 3"),
                                        std::string("zyx.kern.enmap = 1"), std::string("kern.clockrate = ")}) {
            if (line.back() == ' ')
                EXPECT_NE(r->out.find("\n" + line), std::string::npos) << line << "\n" << r->out;
            else
                EXPECT_TRUE(has_line(r->out, line)) << line << "\n" << r->out;
        }
    }
    // Without private nodes in the tree both see the same nodes.
    std::set<std::string> names = names_of(as_root.out);
    EXPECT_GE(names.size(), 10u) << as_root.out;
    EXPECT_EQ(names, names_of(as_other.out));
    for (const char *n : {"kern.osrelease", "kern.version", "kern.sbmax", "hw.machine", "hw.machine_arch"})
        EXPECT_EQ(names.count(n), 1u) << n << "\n" << as_root.out;

    // Descriptions of the whole tree: every node listed, with its text where it has one.
    Result d = run(kOther, "-ad");
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_TRUE(has_line(d.out, "kern.mbuf.msize: mbuf base size")) << d.out;
    EXPECT_TRUE(has_line(d.out, "hw.alignbytes: ")) << d.out;
}

TEST_F(ManagerClients, OnlyTheSuperuserWrites)
{
    // Root writes a writable node; everyone reads the new value.
    Result w = run(0, "zyx.kern.enmap=0");
    EXPECT_EQ(w.status, 0) << w.out;
    EXPECT_TRUE(has_line(w.out, "zyx.kern.enmap: 1 -> 0")) << w.out;
    Result r = run(kOther, "-n zyx.kern.enmap");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0\n");

    // The other user is refused, and the values stay as they were.
    std::string sbmax = value("kern.sbmax");
    struct Case {
        const char *args;
        const char *says;
    } refused[] = {
        {"zyx.kern.enmap=1", "sysctl: zyx.kern.enmap: Operation not permitted"},
        {"kern.sbmax=300000", "sysctl: kern.sbmax: Operation not permitted"},
    };
    for (const Case &c : refused) {
        Result o = run(kOther, c.args);
        EXPECT_EQ(o.status, 1) << c.args << ": " << o.out;
        EXPECT_TRUE(has_line(o.out, c.says)) << c.args << ": " << o.out;
    }
    EXPECT_EQ(value("zyx.kern.enmap"), "0");
    EXPECT_EQ(value("kern.sbmax"), sbmax);

    // A read-only node is refused even to root.
    Result a = run(0, "hw.alignbytes=4");
    EXPECT_EQ(a.status, 1) << a.out;
    EXPECT_TRUE(has_line(a.out, "sysctl: hw.alignbytes: Operation not permitted")) << a.out;
    EXPECT_EQ(value("hw.alignbytes"), "3");

    Result back = run(0, "zyx.kern.enmap=1");
    EXPECT_EQ(back.status, 0) << back.out;
}

// A child made by this process (root) through the create request: its number (the manager
// picks one), or -1 with the errno in `error`.
int create(const std::vector<int> &parent, const sysctlnode &rec, int *error)
{
    std::vector<int> name = parent;
    name.push_back(CTL_CREATE);
    uint8_t made[SYSCTL_NODE_SIZE] = {};
    size_t len = sizeof made;
    if (clib_sysctl(name.data(), unsigned(name.size()), made, &len, &rec, sizeof rec) != 0) {
        *error = errno;
        return -1;
    }
    EXPECT_EQ(len, SYSCTL_NODE_SIZE);
    expect_no_addresses(made, "created record");
    int32_t num;
    std::memcpy(&num, made + 4, sizeof num);
    EXPECT_GE(num, CREATE_BASE);
    return num;
}

int destroy(const std::vector<int> &parent, int num)
{
    std::vector<int> name = parent;
    name.push_back(CTL_DESTROY);
    sysctlnode rec = client_record();
    rec.sysctl_num = num;
    uint8_t gone[SYSCTL_NODE_SIZE];
    size_t len = sizeof gone;
    return clib_sysctl(name.data(), unsigned(name.size()), gone, &len, &rec, sizeof rec) == 0 ? 0 : errno;
}

TEST_F(ManagerClients, PrivateNodesAreHiddenFromOtherUsers)
{
    // The top of the tree is the one place open to a client's nodes: a private node there, and
    // a plain leaf below it, which only a reader of the private node reaches.
    sysctlnode hush = client_record(CTLTYPE_NODE | CTLFLAG_PRIVATE | CTLFLAG_READWRITE);
    hush.sysctl_num = CTL_CREATE;
    std::strcpy(hush.sysctl_name, "hush");
    int error = 0;
    int top = create({}, hush, &error);
    ASSERT_GT(top, 0) << std::strerror(error);
    sysctlnode inner = client_record(CTLTYPE_INT | CTLFLAG_IMMEDIATE);
    inner.sysctl_num = CTL_CREATE;
    std::strcpy(inner.sysctl_name, "inner");
    inner.sysctl_size = 4;
    inner.sysctl_idata = 7;
    int leaf = create({top}, inner, &error);
    ASSERT_GT(leaf, 0) << std::strerror(error);

    Result as_root = run(0, "-a");
    Result as_other = run(kOther, "-a");
    EXPECT_EQ(as_root.status, 0) << as_root.out;
    EXPECT_TRUE(has_line(as_root.out, "hush.inner = 7")) << as_root.out;
    EXPECT_EQ(as_other.status, 0) << as_other.out;
    EXPECT_EQ(as_other.out.find("hush"), std::string::npos) << as_other.out;
    std::set<std::string> seen = names_of(as_root.out);
    seen.erase("hush.inner");
    EXPECT_EQ(seen, names_of(as_other.out));

    // Named directly, by name or by number, it is not there for the other user either.
    for (const std::string &n : {std::string("hush.inner"), std::to_string(top) + "." + std::to_string(leaf)}) {
        Result direct = run(kOther, n);
        EXPECT_EQ(direct.status, 1) << n << ": " << direct.out;
        EXPECT_EQ(direct.out.find("= 7"), std::string::npos) << n << ": " << direct.out;
    }
    EXPECT_EQ(value("hush.inner"), "7");

    // Root removes them again: a node with children first refuses.
    EXPECT_EQ(destroy({}, top), ENOTEMPTY);
    EXPECT_EQ(destroy({top}, leaf), 0);
    EXPECT_EQ(destroy({}, top), 0);
    Result after = run(0, "-a");
    EXPECT_EQ(after.out.find("hush"), std::string::npos) << after.out;
}

TEST_F(ManagerClients, NodesOfTheStackAreClosedToClients)
{
    // Below the stack's own nodes nothing is added, not even by root.
    sysctlnode rec = client_record(CTLTYPE_INT | CTLFLAG_IMMEDIATE);
    rec.sysctl_num = CTL_CREATE;
    std::strcpy(rec.sysctl_name, "extra");
    rec.sysctl_size = 4;
    for (const std::vector<int> &parent : {std::vector<int>{CTL_DEBUG}, std::vector<int>{CTL_KERN},
                                           std::vector<int>{CTL_ZYX, 1}}) {
        int error = 0;
        EXPECT_EQ(create(parent, rec, &error), -1);
        EXPECT_EQ(error, EPERM);
    }
    // Nor is a permanent node removed.
    EXPECT_EQ(destroy({}, CTL_DEBUG), EPERM);
}

TEST_F(ManagerClients, RecordsCarryNoManagerAddresses)
{
    // The top of the tree, every top-level node's children, and a description.
    std::vector<uint8_t> top;
    ASSERT_EQ(query({}, &top), 0);
    ASSERT_GE(top.size(), 5 * SYSCTL_NODE_SIZE);
    ASSERT_EQ(top.size() % SYSCTL_NODE_SIZE, 0u);
    size_t records = 0;
    for (size_t off = 0; off < top.size(); off += SYSCTL_NODE_SIZE) {
        expect_no_addresses(top.data() + off, "top");
        records++;
        sysctlnode n;
        std::memcpy(&n, top.data() + off, sizeof n);
        if (SYSCTL_TYPE(n.sysctl_flags) != CTLTYPE_NODE)
            continue;
        std::vector<uint8_t> kids;
        ASSERT_EQ(query({n.sysctl_num}, &kids), 0) << n.sysctl_name;
        for (size_t k = 0; k < kids.size(); k += SYSCTL_NODE_SIZE) {
            expect_no_addresses(kids.data() + k, n.sysctl_name);
            records++;
        }
    }
    EXPECT_GE(records, 15u);
}

// A client process of another user that holds sockets of the manager open until told to go.
class HeldSockets {
public:
    HeldSockets(uid_t uid, int count)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            gid_t g = uid;
            if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(2);
            char ok = 'y';
            for (int i = 0; i < count; i++)
                if (clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0) < 0)
                    ok = 'n';
            if (write(ready[1], &ok, 1) != 1)
                _exit(3);
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~HeldSockets()
    {
        if (go_ >= 0)
            close(go_);
        if (pid_ > 0) {
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// kern.file2 records of one operation, each `size` bytes apart.
std::vector<std::vector<uint8_t>> file2(int op, int arg, int size)
{
    int name[] = {CTL_KERN, KERN_FILE2, op, arg, size, 1000};
    size_t len = 0;
    std::vector<std::vector<uint8_t>> out;
    if (clib_sysctl(name, 6, nullptr, &len, nullptr, 0) != 0) {
        ADD_FAILURE() << "kern.file2 length: " << std::strerror(errno);
        return out;
    }
    std::vector<uint8_t> buf(len);
    if (clib_sysctl(name, 6, buf.data(), &len, nullptr, 0) != 0) {
        ADD_FAILURE() << "kern.file2: " << std::strerror(errno);
        return out;
    }
    EXPECT_EQ(len % size_t(size), 0u);
    for (size_t at = 0; at + size_t(size) <= len; at += size_t(size))
        out.emplace_back(buf.begin() + long(at), buf.begin() + long(at) + KERN_FILE2_RECORD);
    return out;
}

uint32_t u32_at(const std::vector<uint8_t> &rec, size_t off)
{
    uint32_t v;
    std::memcpy(&v, rec.data() + off, sizeof v);
    return v;
}

TEST_F(ManagerClients, File2ReportsTheOpenersIds)
{
    constexpr int kHeld = 3;
    HeldSockets other(kOther, kHeld);
    ASSERT_TRUE(other.held());
    // This process's own socket (root) is open too, from its earlier requests or this one.
    std::vector<uint8_t> probe;
    ASSERT_EQ(query({}, &probe), 0);

    // Both listings, with records of 200 bytes of which 128 are filled.
    for (int op : {KERN_FILE_BYFILE, KERN_FILE_BYPID}) {
        std::vector<std::vector<uint8_t>> recs = file2(op, op == KERN_FILE_BYFILE ? 0 : -1, 200);
        std::map<uint32_t, int> by_euid;
        for (const auto &r : recs) {
            by_euid[u32_at(r, 40)]++;
            EXPECT_EQ(u32_at(r, 40), u32_at(r, 44)) << "egid as euid for these clients";
            if (op == KERN_FILE_BYPID) {
                EXPECT_EQ(u32_at(r, 116), u32_at(r, 40)) << "the connection's client is the opener";
            }
        }
        EXPECT_GE(by_euid[kOther], kHeld) << "operation " << op;
        EXPECT_GE(by_euid[0], 1) << "operation " << op;
        EXPECT_EQ(by_euid.size(), 2u) << "operation " << op << ": only root's and the other user's files";
    }
}

// The operations-table and file-record address words of every kern.file2 record, listed by a
// client process of that user (twice, to see that the words stand for the same records).
std::vector<uint64_t> file2_words_as(uid_t uid)
{
    int res[2];
    if (pipe(res) != 0)
        return {};
    pid_t p = fork();
    if (p == 0) {
        close(res[0]);
        gid_t g = uid;
        if (uid != 0 && (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(2);
        int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);  // a file of this user's own
        std::vector<uint64_t> words;
        for (int round = 0; round < 2; ++round) {
            for (const auto &r : file2(KERN_FILE_BYFILE, 0, KERN_FILE2_RECORD)) {
                uint64_t fp, ops;
                std::memcpy(&fp, r.data() + 0, 8);
                std::memcpy(&ops, r.data() + 48, 8);
                words.push_back(fp);
                words.push_back(ops);
            }
            words.push_back(UINT64_MAX);  // the end of a round
        }
        (void)!write(res[1], words.data(), words.size() * sizeof(uint64_t));
        (void)s;
        _exit(0);
    }
    close(res[1]);
    std::vector<uint64_t> out;
    uint64_t w;
    while (read(res[0], &w, sizeof w) == sizeof w)
        out.push_back(w);
    close(res[0]);
    int st;
    waitpid(p, &st, 0);
    return out;
}

// Whether addr lies in a mapping of the manager's program file (its code and tables).
bool in_manager_code(pid_t pid, uint64_t addr)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uint64_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) == 2 && addr >= lo && addr < hi)
            return line.find("korvan-v6-hc") != std::string::npos;
    }
    return false;
}

TEST_F(ManagerClients, ListingsShowTheManagersAddressesOnlyToThoseWhoMayReadItsMemory)
{
    std::vector<uint64_t> mine = file2_words_as(0), other = file2_words_as(kOther);
    ASSERT_GE(mine.size(), 3u);
    ASSERT_GE(other.size(), 3u);
    // Root sees the file operations' table where it is, in the manager's own code ...
    EXPECT_TRUE(in_manager_code(mgr->pid(), mine[1])) << std::hex << mine[1];
    // ... another user a stand-in for it, the same for the same record each time.
    EXPECT_NE(other[1], 0u);
    EXPECT_FALSE(in_manager_code(mgr->pid(), other[1])) << std::hex << other[1];
    size_t half = std::find(other.begin(), other.end(), UINT64_MAX) - other.begin();
    ASSERT_LT(half, other.size());
    std::vector<uint64_t> first(other.begin(), other.begin() + long(half));
    std::vector<uint64_t> second(other.begin() + long(half) + 1, other.end() - 1);
    for (size_t i = 0; i + 1 < first.size(); i += 2)
        EXPECT_NE(std::find(second.begin(), second.end(), first[i]), second.end()) << "record " << i / 2;
    for (uint64_t w : first)
        EXPECT_EQ(std::find(mine.begin(), mine.end(), w), mine.end()) << "a real address shown: " << std::hex << w;
}

// The errno of a socket call made by a client process of that user (0: it succeeded).
int socket_errno_as(uid_t uid, int family, int type)
{
    int res[2];
    if (pipe(res) != 0)
        return -1;
    pid_t p = fork();
    if (p == 0) {
        close(res[0]);
        gid_t g = uid;
        if (uid != 0 && (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(2);
        int e = clib_socket(family, type, 0) >= 0 ? 0 : errno;
        (void)!write(res[1], &e, sizeof e);
        _exit(0);
    }
    close(res[1]);
    int e = -1;
    if (read(res[0], &e, sizeof e) != sizeof e)
        e = -1;
    close(res[0]);
    int st;
    waitpid(p, &st, 0);
    return e;
}

TEST_F(ManagerClients, RawSocketsOfTheLocalFamilyAreForTheSuperuser)
{
    // The decision is on the client that opens: the other user is refused, root is not (its
    // request goes on to the family, whatever that answers).
    EXPECT_EQ(socket_errno_as(kOther, PLAT_AF_LOCAL, PLAT_SOCK_RAW), EPERM);
    int as_root = socket_errno_as(0, PLAT_AF_LOCAL, PLAT_SOCK_RAW);
    EXPECT_GE(as_root, 0) << "the client process did not report";
    EXPECT_NE(as_root, EPERM);
    EXPECT_EQ(socket_errno_as(kOther, PLAT_AF_LOCAL, PLAT_SOCK_DGRAM), 0);
}

// The errno of a statistics lookup of "msize" made by a client process of that user (0: it
// succeeded), and whether an address came back.
int nlist_errno_as(uid_t uid, bool *address)
{
    int res[2];
    if (pipe(res) != 0)
        return -1;
    pid_t p = fork();
    if (p == 0) {
        close(res[0]);
        gid_t g = uid;
        if (uid != 0 && (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(2);
        uint8_t entry[NLIST_ENTRY_SIZE] = {'m', 's', 'i', 'z', 'e'};
        int out[2] = {clib_nlist(entry, 1) == 0 ? 0 : errno, 0};
        uint64_t addr = 0;
        std::memcpy(&addr, entry + NLIST_ENTRY_ADDR, sizeof addr);
        out[1] = addr != 0;
        (void)!write(res[1], out, sizeof out);
        _exit(0);
    }
    close(res[1]);
    int out[2] = {-1, 0};
    if (read(res[0], out, sizeof out) != sizeof out)
        out[0] = -1;
    close(res[0]);
    int st;
    waitpid(p, &st, 0);
    *address = out[1] != 0;
    return out[0];
}

TEST_F(ManagerClients, StatisticsLookupIsForThoseWhoMayReadTheManagersMemory)
{
    bool address = true;
    EXPECT_EQ(nlist_errno_as(kOther, &address), EPERM);
    EXPECT_FALSE(address) << "another user learnt an address of the manager";
    EXPECT_EQ(nlist_errno_as(0, &address), 0);
    EXPECT_TRUE(address);
}

TEST_F(ManagerClients, StatisticsLookupFindsTheManagersVariables)
{
    // Entries: {12-byte name, u64 address, u32 size}, filled in by the manager.
    struct Ask {
        const char *name;
        uint32_t size;
    } asks[] = {{"msize", 4}, {"_mclbytes", 4}, {"nosuchvar", 0}};
    constexpr size_t n = sizeof asks / sizeof asks[0];
    uint8_t entries[n][NLIST_ENTRY_SIZE] = {};
    for (size_t i = 0; i < n; i++)
        std::strncpy(reinterpret_cast<char *>(entries[i]), asks[i].name, NLIST_NAME_LEN - 1);
    ASSERT_EQ(clib_nlist(entries, n), 0) << std::strerror(errno);

    const char *nodes[] = {"kern.mbuf.msize", "kern.mbuf.mclbytes", nullptr};
    for (size_t i = 0; i < n; i++) {
        uint64_t addr;
        uint32_t size;
        std::memcpy(&addr, entries[i] + NLIST_ENTRY_ADDR, sizeof addr);
        std::memcpy(&size, entries[i] + NLIST_ENTRY_SIZEOF, sizeof size);
        EXPECT_EQ(size, asks[i].size) << asks[i].name;
        if (nodes[i] == nullptr) {
            EXPECT_EQ(addr, 0u) << asks[i].name;
            continue;
        }
        ASSERT_NE(addr, 0u) << asks[i].name;
        // What lies there in the manager is what its tree reports.
        int32_t v = 0;
        struct iovec local{&v, sizeof v};
        struct iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), sizeof v};
        ASSERT_EQ(process_vm_readv(mgr->pid(), &local, 1, &remote, 1, 0), static_cast<ssize_t>(sizeof v))
            << asks[i].name << ": " << std::strerror(errno);
        EXPECT_EQ(std::to_string(v), value(nodes[i])) << asks[i].name;
    }
}

}  // namespace
