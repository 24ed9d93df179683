// The routing socket and net.route of a running manager, through client processes: root and
// unprivileged clients writing requests and listening, malformed requests, the answers every
// listener reads, the sysctl dumps with their size probe, and the route, netstat, ifconfig and
// sysctl tools against the same manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "manager.h"
#include "plat/clib.h"
#include "rtsock_codec.h"

using namespace rtcodec;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kNetRoute[] = {4, 17, 0};   // net.route.rtable

std::string errtext(int e) { return std::string(std::strerror(e)) + " (" + std::to_string(e) + ")"; }

// ---- a client's routing socket ---------------------------------------------------------------

int rs_open(int protocol = 0) { return clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, protocol); }

// 0, or the errno of the write.
int rs_write(int fd, const Bytes &msg)
{
    return clib_write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()) ? 0 : errno;
}

// The next message, or none within timeout_ms.
bool rs_read(int fd, Bytes *out, int timeout_ms = 10000)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (clib_poll(&p, 1, timeout_ms) != 1)
        return false;
    out->assign(4096, 0);
    ssize_t n = clib_read(fd, out->data(), out->size());
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

bool is_answer(const Bytes &m, int32_t seq, pid_t pid)
{
    return m.size() >= ROUTE_HDR && m[O_TYPE] <= LOCK && int32_t(get32(m, O_SEQ)) == seq &&
           int32_t(get32(m, O_PID)) == pid;
}

// Reads until the answer to (seq, pid); the messages passed on the way are kept in `seen`.
bool await_answer(int fd, int32_t seq, pid_t pid, Bytes *answer, std::vector<Bytes> *seen = nullptr)
{
    for (;;) {
        Bytes m;
        if (!rs_read(fd, &m))
            return false;
        if (is_answer(m, seq, pid)) {
            *answer = m;
            return true;
        }
        if (seen != nullptr)
            seen->push_back(m);
    }
}

// Writes a request and reads its answer; the write's errno (0) and the answer.
struct Outcome {
    int write_errno = -1;
    bool answered = false;
    Bytes answer;
    int answer_errno() const { return int(get32(answer, O_ERRNO)); }
};
Outcome transact(int fd, Request r)
{
    static int32_t next_seq = 1000;
    r.seq = next_seq++;
    r.pid = getpid();
    Outcome o;
    o.write_errno = rs_write(fd, r.bytes());
    o.answered = await_answer(fd, r.seq, getpid(), &o.answer);
    return o;
}

Request route_add(const Bytes &dst, const Bytes &gateway, const Bytes &mask, int32_t flags = F_UP | F_STATIC)
{
    Request r;
    r.type = ADD;
    r.flags = flags | (mask.empty() ? F_HOST : 0);
    r.addrs[A_DST] = dst;
    r.addrs[A_GATEWAY] = gateway;
    if (!mask.empty())
        r.addrs[A_NETMASK] = mask;
    return r;
}

Request route_get(const Bytes &dst, int32_t questions = 0)
{
    Request r;
    r.type = GET;
    r.addrs[A_DST] = dst;
    r.extra_bits = questions;
    return r;
}

// net.route.rtable of a family and operation: the probe's size, and the bytes.
int rtable_probe(int family, int op, size_t *len)
{
    int name[] = {kNetRoute[0], kNetRoute[1], kNetRoute[2], family, op, 0};
    *len = 0;
    return clib_sysctl(name, 6, nullptr, len, nullptr, 0) == 0 ? 0 : errno;
}
int rtable_read(int family, int op, Bytes *buf, size_t room)
{
    int name[] = {kNetRoute[0], kNetRoute[1], kNetRoute[2], family, op, 0};
    buf->assign(room, 0xee);
    size_t len = room;
    if (clib_sysctl(name, 6, buf->data(), &len, nullptr, 0) != 0)
        return errno;
    buf->resize(len);
    return 0;
}
std::vector<Bytes> split(const Bytes &buf)
{
    std::vector<Bytes> out;
    for (size_t off = 0; off + 4 <= buf.size();) {
        size_t len = get16(buf, off);
        if (len < 4 || off + len > buf.size())
            break;
        out.emplace_back(buf.begin() + long(off), buf.begin() + long(off + len));
        off += len;
    }
    return out;
}

// ---- client processes of another user --------------------------------------------------------

// A child process running fn as `uid` (0: as root), which reports one line of text back; it
// says "ready" first once fn calls ready(), so that the test acts only after it listens.
class Client {
public:
    using Body = std::function<std::string(const std::function<void()> &ready)>;
    Client(uid_t uid, const Body &fn)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (uid != 0) {
                gid_t g = static_cast<gid_t>(uid);
                if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0)
                    _exit(2);
            }
            int out = fds[1];
            std::string result = fn([out] { (void)!write(out, "ready\n", 6); });
            result += "\n";
            (void)!write(out, result.data(), result.size());
            _exit(0);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Client()
    {
        if (pid_ > 0 && !reaped_) {
            int st;
            korvan_test::wait_bounded(pid_, 1000, &st);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // The next line the child writes (bounded), "" when it ended or hung.
    std::string line(int timeout_ms = 20000)
    {
        std::string s;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                s = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return s;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1)
                return "(no answer from the client)";
            char b[512];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0)
                return "(the client ended: " + finish() + ")";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    std::string finish()
    {
        int st = -1;
        if (!reaped_ && pid_ > 0) {
            korvan_test::wait_bounded(pid_, 20000, &st);
            reaped_ = true;
            status_ = st;
        }
        return korvan_test::status_text(status_);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string buf_;
};

// The marker that ends a listener: an RTM_GET answer of this sequence number.
constexpr int32_t kLastSeq = 777777;

// A listener of another user: reads every message until the marker's answer, and reports the
// number of messages, the padding faults found and the errno of answers with sequence `watch`.
Client::Body listen_until_marker(int32_t watch)
{
    return [watch](const std::function<void()> &ready) -> std::string {
        int fd = rs_open();
        if (fd < 0)
            return "socket: " + errtext(errno);
        ready();
        int count = 0;
        std::string faults, watched = "none";
        for (;;) {
            Bytes m;
            if (!rs_read(fd, &m, 20000))
                return "stopped after " + std::to_string(count) + " messages: no marker";
            count++;
            std::string f = padding_fault(m);
            if (!f.empty())
                faults += " [type " + std::to_string(m[O_TYPE]) + ": " + f + "]";
            if (m.size() >= ROUTE_HDR && m[O_TYPE] <= LOCK && int32_t(get32(m, O_SEQ)) == watch)
                watched = std::to_string(get32(m, O_ERRNO));
            if (m.size() >= ROUTE_HDR && m[O_TYPE] == GET && int32_t(get32(m, O_SEQ)) == kLastSeq)
                break;
        }
        return "messages " + std::to_string(count) + " watched " + watched + " faults" + faults;
    };
}

// ---- the manager ------------------------------------------------------------------------------

class RoutingSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new init_test::root_dir();
        chmod(root_->path().c_str(), 0755);   // clients of other users reach the manager's nodes
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        manager_ = new init_test::manager(*root_, {});
    }
    static void TearDownTestSuite()
    {
        delete manager_;
        delete root_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(manager_->wait_path("/dev/socket/17")) << manager_->log_text();
        fd = rs_open();
        ASSERT_GE(fd, 0) << errtext(errno);
    }
    void TearDown() override
    {
        if (fd >= 0)
            clib_close(fd);
    }

    // The marker request that ends listeners.
    void send_marker()
    {
        Request r = route_get(sin4(127, 0, 0, 1));
        r.seq = kLastSeq;
        rs_write(fd, r.bytes());
    }

    static korvan_test::ChildRun tool(const std::string &name, std::vector<std::string> args, uid_t uid = 0)
    {
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
        argv.push_back(korvan_test::build_path("tools/" + name + "/" + name));
        argv.insert(argv.end(), args.begin(), args.end());
        korvan_test::ChildOptions o;
        o.merge_stderr = true;
        o.timeout_ms = 30000;
        return korvan_test::run_child(argv, o);
    }

    int fd = -1;
    static init_test::root_dir *root_;
    static init_test::manager *manager_;
};

init_test::root_dir *RoutingSocket::root_;
init_test::manager *RoutingSocket::manager_;

const Bytes kLo0 = link(1, "lo0");

// ---- requests ---------------------------------------------------------------------------------

// Each malformed request is refused with its error, from the write and, where the message could
// be read at all, in the answer's errno field; the manager serves the next request.
TEST_F(RoutingSocket, MalformedRequestsAreRefused)
{
    Request ok = route_add(sin4(198, 51, 100, 0), kLo0, mask4(24));
    auto with = [](Request r, const std::function<void(Request &)> &edit) {
        edit(r);
        return r.bytes();
    };
    Bytes too_short = ok.bytes();
    too_short.resize(75);
    put16(too_short, O_LEN, 75);
    Bytes wrong_len = ok.bytes();
    put16(wrong_len, O_LEN, uint16_t(wrong_len.size() + 4));
    Bytes long_gateway = with(ok, [](Request &r) {
        Bytes gw(255, 0);   // an address of 255 bytes: an announcement of it would pass its limit
        gw[0] = 255;
        gw[1] = 18;
        r.addrs[A_GATEWAY] = gw;
    });
    Bytes long_dst = with(ok, [](Request &r) {
        Bytes d = sin4(198, 51, 100, 0);
        d.resize(40, 0);
        d[0] = 40;
        r.addrs[A_DST] = d;
    });
    struct Case {
        const char *what;
        Bytes msg;
        int error;
    } cases[] = {
        {"75 bytes", too_short, EINVAL},
        {"a length field beyond the bytes written", wrong_len, EINVAL},
        {"version 2", with(ok, [](Request &r) { r.version = 2; }), EPROTONOSUPPORT},
        {"an address bit without an address", with(ok, [](Request &r) { r.extra_bits = A_AUTHOR; }), EINVAL},
        {"an add without a gateway", with(ok, [](Request &r) { r.addrs.erase(A_GATEWAY); }), EINVAL},
        {"no destination", with(ok, [](Request &r) { r.addrs.erase(A_DST); }), EINVAL},
        {"a destination of family 40", with(ok, [](Request &r) { r.addrs[A_DST][1] = 40; }), EINVAL},
        {"a gateway of 255 bytes", long_gateway, EINVAL},
        {"an IPv4 destination of 40 bytes", long_dst, EINVAL},
        {"a type no request has", with(ok, [](Request &r) { r.type = LOSING; }), EOPNOTSUPP},
        {"a family without a table", with(route_get(sin4(1, 2, 3, 4)), [](Request &r) { r.addrs[A_DST][1] = 7; }),
         EAFNOSUPPORT},
        {"a destination without a route", route_get(sin4(203, 0, 113, 99)).bytes(), ESRCH},
    };
    for (const Case &c : cases) {
        int32_t seq = 5000 + int32_t(&c - cases);
        Bytes msg = c.msg;
        if (msg.size() >= 24) {
            put32(msg, O_SEQ, uint32_t(seq));
            put32(msg, O_PID, uint32_t(getpid()));   // a version-2 request is not read far enough to get it
        }
        EXPECT_EQ(rs_write(fd, msg), c.error) << c.what;
    }
    // Every request that was read answers with its error.
    for (const Case &c : cases) {
        if (c.error == EINVAL && (c.msg.size() < ROUTE_HDR || get16(c.msg, O_LEN) != c.msg.size()))
            continue;   // refused before it was read
        int32_t seq = 5000 + int32_t(&c - cases);
        Bytes a;
        ASSERT_TRUE(await_answer(fd, seq, getpid(), &a)) << c.what;
        EXPECT_EQ(int(get32(a, O_ERRNO)), c.error) << c.what;
        EXPECT_EQ(get32(a, O_FLAGS) & F_DONE, 0u) << c.what;
    }
    Outcome o = transact(fd, ok);
    EXPECT_EQ(o.write_errno, 0);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(o.answer_errno(), 0);
    EXPECT_NE(get32(o.answer, O_FLAGS) & F_DONE, 0u);
}

// Requests the parser must accept: RTM_GET asking for the interface and its address without
// giving them, and a netmask that ends the message right after its own length.
TEST_F(RoutingSocket, QuestionBitsAndAnUnpaddedLastNetmask)
{
    Request add = route_add(sin4(198, 51, 100, 0), kLo0, mask4(24, true));
    Bytes msg = add.bytes();
    ASSERT_EQ(get16(msg, O_LEN) % 4, 0u);
    msg.resize(msg.size() - 1);   // the 7-byte mask without its rounding byte
    put16(msg, O_LEN, uint16_t(msg.size()));
    put32(msg, O_SEQ, 42);
    ASSERT_EQ(rs_write(fd, msg), 0);
    Bytes a;
    ASSERT_TRUE(await_answer(fd, 42, getpid(), &a));
    EXPECT_EQ(get32(a, O_ERRNO), 0u);

    // The answer to a small question is larger than the question, and comes whole.
    Request q = route_get(sin4(198, 51, 100, 7), A_IFP | A_IFA);
    Bytes qb = q.bytes();
    Outcome o = transact(fd, q);
    ASSERT_EQ(o.write_errno, 0);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(o.answer_errno(), 0);
    EXPECT_GT(o.answer.size(), qb.size());
    EXPECT_EQ(get16(o.answer, O_LEN), o.answer.size());
    EXPECT_EQ(int32_t(get32(o.answer, O_PID)), getpid()) << "the manager names the sender";
    auto addrs = addresses(o.answer);
    ASSERT_EQ(addrs.count(A_DST) + addrs.count(A_GATEWAY) + addrs.count(A_NETMASK) + addrs.count(A_IFP), 4u)
        << "bits " << get32(o.answer, O_ADDRS);
    EXPECT_EQ(addrs[A_DST], sin4(198, 51, 100, 0));
    EXPECT_EQ(addrs[A_IFP][1], 18);
    EXPECT_EQ(get16(addrs[A_IFP], 2), 1u) << "lo0's index";
    EXPECT_EQ(get16(o.answer, O_INDEX), 1u);
    EXPECT_EQ(padding_fault(o.answer), "");
}

// A duplicate add is refused with EEXIST in the answer every listener reads, an unprivileged
// one included; a change of a key that exists only under another mask is ETOOMANYREFS.
TEST_F(RoutingSocket, DuplicateAddAndChangeUnderAnotherMask)
{
    Client listener(kNobody, listen_until_marker(91));
    ASSERT_EQ(listener.line(), "ready");
    Request add = route_add(sin4(198, 51, 100, 0), kLo0, mask4(24));
    Outcome first = transact(fd, add);
    ASSERT_EQ(first.write_errno, 0);
    add.seq = 91;
    EXPECT_EQ(rs_write(fd, add.bytes()), EEXIST);
    Bytes a;
    ASSERT_TRUE(await_answer(fd, 91, getpid(), &a));
    EXPECT_EQ(int(get32(a, O_ERRNO)), EEXIST);

    Request change;
    change.type = CHANGE;
    change.addrs[A_DST] = sin4(198, 51, 100, 0);   // as a host: only the /24 has this key
    change.addrs[A_GATEWAY] = kLo0;
    Outcome c = transact(fd, change);
    EXPECT_EQ(c.write_errno, ETOOMANYREFS);
    EXPECT_EQ(c.answer_errno(), ETOOMANYREFS);
    change.addrs[A_DST] = sin4(198, 51, 101, 0);
    EXPECT_EQ(transact(fd, change).write_errno, ESRCH) << "a key no route has";

    send_marker();
    std::string report = listener.line();
    EXPECT_NE(report.find("watched 17 "), std::string::npos) << report;
    EXPECT_EQ(report.substr(report.find("faults")), "faults") << report;
}

// A change that names no interface, address or gateway (metrics alone) keeps the route's own
// interface and address: it neither moves the route to the interface whose network holds the
// destination, nor fails because no interface's network holds it.
TEST_F(RoutingSocket, AChangeOfMetricsAloneKeepsTheRoutesInterface)
{
    auto r = tool("ifconfig", {"lo9", "create"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool("ifconfig", {"lo9", "inet", "192.0.2.1/24"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    struct {
        const char *what;
        Bytes dst, mask, asked;
    } cases[] = {
        {"inside another interface's network", sin4(192, 0, 2, 128), mask4(25), sin4(192, 0, 2, 200)},
        {"outside every interface's network", sin4(203, 0, 113, 0), mask4(24), sin4(203, 0, 113, 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(transact(fd, route_add(c.dst, kLo0, c.mask)).write_errno, 0);
        Request change;
        change.type = CHANGE;
        change.addrs[A_DST] = c.dst;
        change.addrs[A_NETMASK] = c.mask;
        change.inits = V_HOPCOUNT;
        change.rmx[M_HOPCOUNT] = 7;
        Outcome o = transact(fd, change);
        EXPECT_EQ(o.write_errno, 0);
        EXPECT_EQ(o.answer_errno(), 0);
        Outcome g = transact(fd, route_get(c.asked, A_IFP));
        ASSERT_EQ(g.answer_errno(), 0);
        EXPECT_EQ(get32(g.answer, O_RMX + 4 * M_HOPCOUNT), 7u);
        auto addrs = addresses(g.answer);
        ASSERT_EQ(addrs.count(A_IFP), 1u);
        EXPECT_EQ(get16(addrs[A_IFP], 2), 1u) << "still lo0's route";
    }
    r = tool("ifconfig", {"lo9", "destroy"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
}

// Writes take the superuser; any user may ask, listen and dump.
TEST_F(RoutingSocket, UnprivilegedClientsMayAskButNotChange)
{
    ASSERT_EQ(transact(fd, route_add(sin4(198, 51, 100, 0), kLo0, mask4(24))).write_errno, 0);
    Client c(kNobody, [](const std::function<void()> &) -> std::string {
        int s = rs_open();
        if (s < 0)
            return "socket: " + errtext(errno);
        std::string out;
        Outcome get = transact(s, route_get(sin4(198, 51, 100, 9)));
        out += "get " + std::to_string(get.write_errno) + "/" + std::to_string(get.answer_errno());
        Request del;
        del.type = DELETE;
        del.addrs[A_DST] = sin4(198, 51, 100, 0);
        del.addrs[A_NETMASK] = mask4(24);
        for (Request r : {route_add(sin4(198, 51, 102, 0), kLo0, mask4(24)), del}) {
            Outcome o = transact(s, r);
            out += " type" + std::to_string(r.type) + " " + std::to_string(o.write_errno) + "/" +
                   std::to_string(o.answer_errno());
        }
        size_t need = 0;
        int probe = rtable_probe(0, 1, &need);
        out += " dump " + std::to_string(probe) + (need > 0 ? " sized" : " empty");
        return out;
    });
    EXPECT_EQ(c.line(), "get 0/0 type1 13/13 type2 13/13 dump 0 sized");
    EXPECT_EQ(transact(fd, route_get(sin4(198, 51, 100, 9))).answer_errno(), 0) << "the route is still there";
}

// The manager's resident memory, in kB (0 when it cannot be read).
long resident_kb(int pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

// Requests that each name a mask nobody named before: another user's refused additions and
// its lookups, both with a mask for clones, and root's routes added and deleted again. The
// masks go with the requests and routes that named them, so the manager's memory stays where
// it was (each new mask used to stay in the shared mask tree for good, refused requests'
// included: about 17 MB per 100 000 requests).
TEST_F(RoutingSocket, MasksOfRequestsAndGoneRoutesDoNotAccumulate)
{
    constexpr int kRequests = 30000;
    // A mask of its own for each request of each row (not contiguous, so that no two are alike).
    auto mask_of = [](int row, int i) { return Bytes{8, 0, 0, 0, 255, uint8_t(row + 1), uint8_t(i >> 8), uint8_t(i)}; };
    struct Row {
        const char *what;
        uid_t uid;
        std::function<std::vector<Request>(int)> requests;
        int answer;  // the errno every answer carries (-1: any)
    };
    const Row rows[] = {
        {"refused additions with a clone mask", kNobody,
         [&](int i) {
             Request r = route_add(sin4(198, 51, 100, 0), kLo0, mask4(24));
             r.addrs[A_GENMASK] = mask_of(0, i);
             return std::vector<Request>{r};
         },
         EACCES},
        {"lookups with a clone mask", kNobody,
         [&](int i) {
             Request r = route_get(sin4(127, 0, 0, 1));
             r.addrs[A_GENMASK] = mask_of(1, i);
             return std::vector<Request>{r};
         },
         0},
        {"routes added and deleted", 0,
         [&](int i) {
             Request add = route_add(sin4(203, 2, uint8_t(i >> 8), uint8_t(i)), kLo0, mask_of(2, i));
             Request del;
             del.type = DELETE;
             del.addrs[A_DST] = add.addrs[A_DST];
             del.addrs[A_NETMASK] = mask_of(2, i);
             return std::vector<Request>{add, del};
         },
         -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        long before = resident_kb(manager_->pid());
        Client c(r.uid, [&](const std::function<void()> &) -> std::string {
            int s = rs_open();
            if (s < 0)
                return "socket: " + errtext(errno);
            int unexpected = 0;
            for (int i = 0; i < kRequests; i++)
                for (const Request &q : r.requests(i)) {
                    Outcome o = transact(s, q);
                    if (!o.answered || (r.answer >= 0 && o.answer_errno() != r.answer))
                        unexpected++;
                }
            clib_close(s);
            return "unexpected " + std::to_string(unexpected);
        });
        EXPECT_EQ(c.line(600000), "unexpected 0");
        long grown = resident_kb(manager_->pid()) - before;
        std::printf("[ figures ] %d %s: the manager grew by %ld kB\n", kRequests, r.what, grown);
#if !defined(KORVAN_SANITIZE)
        // (A sanitizer's allocator holds freed memory back for a while: there the resident
        // size says nothing of what the manager still holds.)
        EXPECT_LT(grown, 1536) << "the masks of " << kRequests << " requests stayed";
#endif
    }
    EXPECT_EQ(transact(fd, route_get(sin4(127, 0, 0, 1))).answer_errno(), 0) << "the manager serves routes";
}

// With the own-messages option off, a sender that is the only routing socket hears nothing of
// its request; with another socket open, that one hears it and the sender still does not.
TEST_F(RoutingSocket, OwnMessagesOff)
{
    int off = 0, on = 1;
    ASSERT_EQ(clib_setsockopt(fd, 0xffff, 0x40, &off, sizeof off), 0) << errtext(errno);
    Request q = route_get(sin4(203, 0, 113, 200));   // no route: the answer carries ESRCH
    q.seq = 1;
    ASSERT_EQ(rs_write(fd, q.bytes()), ESRCH);
    ASSERT_EQ(clib_setsockopt(fd, 0xffff, 0x40, &on, sizeof on), 0);
    q.seq = 2;
    ASSERT_EQ(rs_write(fd, q.bytes()), ESRCH);
    Bytes m;
    ASSERT_TRUE(rs_read(fd, &m));
    EXPECT_EQ(get32(m, O_SEQ), 2u) << "the first answer is that of the second request";

    int other = rs_open();
    ASSERT_GE(other, 0);
    ASSERT_EQ(clib_setsockopt(fd, 0xffff, 0x40, &off, sizeof off), 0);
    q.seq = 3;
    rs_write(fd, q.bytes());
    ASSERT_EQ(clib_setsockopt(fd, 0xffff, 0x40, &on, sizeof on), 0);
    q.seq = 4;
    rs_write(fd, q.bytes());
    ASSERT_TRUE(rs_read(other, &m));
    EXPECT_EQ(get32(m, O_SEQ), 3u) << "the other socket hears the silent request";
    ASSERT_TRUE(rs_read(fd, &m));
    EXPECT_EQ(get32(m, O_SEQ), 4u);
    clib_close(other);
}

// An expiry given in seconds is kept in the clock's coarse units: 100 reads back as 99 through
// RTM_GET and the dump (both conversions truncate), while the add's own answer echoes 100.
TEST_F(RoutingSocket, ExpiryRoundTrip)
{
    Request add = route_add(sin4(198, 51, 100, 5), kLo0, {});
    add.inits = V_EXPIRE | V_MTU;
    add.rmx[M_EXPIRE] = 100;
    add.rmx[M_MTU] = 1280;
    Outcome o = transact(fd, add);
    ASSERT_EQ(o.write_errno, 0);
    EXPECT_EQ(get32(o.answer, O_RMX + 4 * M_EXPIRE), 100u);
    Outcome g = transact(fd, route_get(sin4(198, 51, 100, 5)));
    ASSERT_EQ(g.answer_errno(), 0);
    EXPECT_EQ(get32(g.answer, O_RMX + 4 * M_EXPIRE), 99u);
    EXPECT_EQ(get32(g.answer, O_RMX + 4 * M_MTU), 1280u);
    Bytes dump;
    ASSERT_EQ(rtable_read(2, 1, &dump, 65536), 0);
    bool found = false;
    for (const Bytes &m : split(dump)) {
        if (addresses(m)[A_DST] == sin4(198, 51, 100, 5)) {
            found = true;
            EXPECT_EQ(get32(m, O_RMX + 4 * M_EXPIRE), 99u);
        }
    }
    EXPECT_TRUE(found);
}

// A lock request sets and clears the locks its inits name and leaves the others; a lookup that
// finds no route is announced as a miss with the destination asked; a cloning route's clone is
// announced as an addition when a lookup makes it.
TEST_F(RoutingSocket, LocksMissesAndClones)
{
    Outcome o = transact(fd, route_add(sin4(198, 51, 100, 9), kLo0, {}));
    ASSERT_EQ(o.answer_errno(), 0);
    auto lock = [&](uint32_t inits, uint32_t locks) {
        Request r = route_get(sin4(198, 51, 100, 9));
        r.type = LOCK;
        r.addrs[A_GATEWAY] = kLo0;
        r.inits = inits;
        r.rmx[M_LOCKS] = locks;
        return transact(fd, r);
    };
    auto locks_now = [&] {
        Outcome g = transact(fd, route_get(sin4(198, 51, 100, 9)));
        return g.answer_errno() == 0 ? get32(g.answer, O_RMX + 4 * M_LOCKS) : 0xdeadu;
    };
    EXPECT_EQ(lock(V_MTU | V_HOPCOUNT, V_MTU | V_HOPCOUNT).answer_errno(), 0);
    EXPECT_EQ(locks_now(), V_MTU | V_HOPCOUNT);
    EXPECT_EQ(lock(V_HOPCOUNT, 0).answer_errno(), 0) << "clears only what its inits name";
    EXPECT_EQ(locks_now(), V_MTU);
    EXPECT_EQ(lock(V_EXPIRE, V_EXPIRE | V_HOPCOUNT).answer_errno(), 0)
        << "a lock its inits do not name stays as it was";
    EXPECT_EQ(locks_now(), V_MTU | V_EXPIRE);
    Request far = route_get(sin4(203, 0, 113, 250));
    far.type = LOCK;
    EXPECT_EQ(transact(fd, far).answer_errno(), ESRCH);

    // A datagram to a destination no route covers: the sender is refused (no route, or no source
    // address for it) and listeners hear the miss, naming the destination.
    int u = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    ASSERT_GE(u, 0) << errtext(errno);
    Bytes to = sin4(203, 0, 113, 77);
    to[2] = 0x13;
    to[3] = 0x88;
    EXPECT_LT(clib_sendto(u, "x", 1, 0, to.data(), uint32_t(to.size())), 0);
    EXPECT_TRUE(errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EADDRNOTAVAIL) << errtext(errno);
    bool missed = false;
    for (Bytes m; !missed && rs_read(fd, &m, 5000);)
        missed = m.size() > ROUTE_HDR && m[O_TYPE] == MISS && addresses(m)[A_DST] == sin4(203, 0, 113, 77);
    EXPECT_TRUE(missed) << "no miss announced for 203.0.113.77";

    // A cloning route through lo0: a datagram to a host under it makes a clone, announced as an
    // addition of that host.
    Request cloning = route_add(sin4(203, 0, 113, 0), kLo0, mask4(24), F_UP | F_STATIC | F_CLONING);
    ASSERT_EQ(transact(fd, cloning).answer_errno(), 0);
    clib_sendto(u, "x", 1, 0, to.data(), uint32_t(to.size()));
    bool cloned = false;
    for (Bytes m; !cloned && rs_read(fd, &m, 5000);)
        cloned = m.size() > ROUTE_HDR && m[O_TYPE] == ADD && addresses(m)[A_DST] == sin4(203, 0, 113, 77);
    EXPECT_TRUE(cloned) << "no clone of 203.0.113.77 announced";
    clib_close(u);
    EXPECT_EQ(transact(fd, [] {
                  Request d = route_get(sin4(203, 0, 113, 0));
                  d.type = DELETE;
                  d.addrs[A_NETMASK] = mask4(24);
                  return d;
              }()).answer_errno(),
              0);
    Request d = route_get(sin4(198, 51, 100, 9));
    d.type = DELETE;
    EXPECT_EQ(transact(fd, d).answer_errno(), 0);
}

// The size probe answers the need plus a tenth; a buffer of the need gets the whole dump; a
// shorter one gets ENOMEM with the whole messages that fit, and nothing written behind them.
TEST_F(RoutingSocket, DumpSizeProbeAndShortBuffer)
{
    for (uint8_t i = 1; i <= 5; i++)
        ASSERT_EQ(transact(fd, route_add(sin4(198, 51, 100, i), kLo0, {})).write_errno, 0);
    for (int op : {1, 4}) {   // routes, interfaces
        SCOPED_TRACE("operation " + std::to_string(op));
        Bytes full;
        ASSERT_EQ(rtable_read(0, op, &full, 1 << 16), 0);
        size_t need = full.size();
        ASSERT_GT(need, 0u);
        size_t probe = 0;
        ASSERT_EQ(rtable_probe(0, op, &probe), 0);
        EXPECT_EQ(probe, need + need / 10);
        Bytes exact;
        ASSERT_EQ(rtable_read(0, op, &exact, need), 0);
        EXPECT_EQ(exact, full);
        std::vector<Bytes> msgs = split(full);
        ASSERT_FALSE(msgs.empty());
        for (const Bytes &m : msgs)
            EXPECT_EQ(padding_fault(m), "");
        // A buffer one byte short: ENOMEM (the error answer carries no bytes back on this
        // platform, so what fitted is not looked at here).
        Bytes shortb;
        EXPECT_EQ(rtable_read(0, op, &shortb, need - 1), ENOMEM);
    }
}

// An unprivileged listener sees every kind of message a change makes (answers, reports,
// announcements of interfaces) and the dumps, and finds every padding byte zero.
TEST_F(RoutingSocket, UnprivilegedListenersSeeZeroPadding)
{
    Client listener(kNobody, listen_until_marker(0));
    ASSERT_EQ(listener.line(), "ready");
    ASSERT_EQ(transact(fd, route_add(sin4(198, 51, 100, 0), kLo0, mask4(24, true))).write_errno, 0);
    ASSERT_EQ(transact(fd, route_get(sin4(198, 51, 100, 1), A_IFP | A_IFA)).write_errno, 0);
    Request del;
    del.type = DELETE;
    del.addrs[A_DST] = sin4(198, 51, 100, 0);
    del.addrs[A_NETMASK] = mask4(24);
    ASSERT_EQ(transact(fd, del).write_errno, 0);
    for (auto args : std::vector<std::vector<std::string>>{{"lo1", "create"}, {"lo1", "up"}, {"lo1", "destroy"}}) {
        auto r = tool("ifconfig", args);
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }
    send_marker();
    std::string report = listener.line();
    EXPECT_EQ(report.substr(report.find("faults")), "faults") << report;
    EXPECT_GE(std::atoi(report.c_str() + std::string("messages ").size()), 9) << report;

    Client dumper(kNobody, [](const std::function<void()> &) -> std::string {
        std::string out;
        for (int op : {1, 3, 4}) {
            Bytes b;
            int e = rtable_read(0, op, &b, 1 << 16);
            out += " op" + std::to_string(op) + "=" + std::to_string(e);
            for (const Bytes &m : split(b)) {
                std::string f = padding_fault(m);
                if (!f.empty())
                    out += " [" + f + "]";
            }
        }
        return out;
    });
    EXPECT_EQ(dumper.line(), " op1=0 op3=0 op4=0");
}

// ---- the tools --------------------------------------------------------------------------------

TEST_F(RoutingSocket, RouteAndNetstatManageAndListTheTable)
{
    auto r = tool("route", {"add", "-net", "198.51.100.0/24", "-interface", "lo0"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "add net 198.51.100.0/24: gateway lo0\n");
    r = tool("route", {"add", "-net", "198.51.100.0/24", "-interface", "lo0"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "route: add net 198.51.100.0/24: gateway lo0: File exists\n");
    r = tool("route", {"add", "-host", "198.51.100.9", "-interface", "lo0"}, kNobody);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "route: add host 198.51.100.9: gateway lo0: Permission denied\n");

    // (The loopback's address hook gives its routes lo0's MTU, so the change sets another metric.)
    r = tool("route", {"change", "198.51.100.0/24", "-interface", "lo0", "-hopcount", "5"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = tool("route", {"-n", "get", "198.51.100.77"}, kNobody);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    for (const char *line : {"   route to: 198.51.100.77\n", "destination: 198.51.100.0\n", "       mask: 255.255.255.0\n",
                             "    gateway: lo0\n", "  interface: lo0\n", "      flags: <UP,DONE,STATIC>\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
    EXPECT_NE(r.out.find("       5     33192 "), std::string::npos) << "hopcount and mtu in:\n" << r.out;

    // A route through a gateway, as only a message can make it while no interface has an IPv4
    // address: flush takes it, and leaves the interface route.
    Request gw = route_add(sin4(203, 0, 113, 0), kLo0, mask4(24), F_UP | F_GATEWAY | F_STATIC);
    ASSERT_EQ(transact(fd, gw).write_errno, 0);
    r = tool("netstat", {"-rn"}, kNobody);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("Internet:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("198.51.100.0/24    link#1             US            0  33192  lo0\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("203.0.113.0/24     link#1             UGS           0  33192  lo0\n"), std::string::npos)
        << r.out;
    r = tool("route", {"flush"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("203.0.113.0/24 lo0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" done\n"), std::string::npos) << r.out;
    r = tool("route", {"delete", "198.51.100.0/24"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "delete net 198.51.100.0/24\n");
    r = tool("netstat", {"-r"});
    EXPECT_EQ(r.out.find("198.51.100.0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("203.0.113.0"), std::string::npos) << r.out;
    r = tool("route", {"get", "198.51.100.77"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "route: get 198.51.100.77: No such process\n");
}

// route monitor prints messages as they come: a route added by another client, and lo0 going
// down and up through ifconfig.
TEST_F(RoutingSocket, RouteMonitorSeesChangesAndInterfaces)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t mon = fork();
    ASSERT_GE(mon, 0);
    if (mon == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string path = korvan_test::build_path("tools/route/route");
        execl(path.c_str(), path.c_str(), "monitor", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::unique_ptr<FILE, int (*)(FILE *)> text(fdopen(out[0], "r"), fclose);
    // Reads the monitor's output until a line holding `what`; every line read is kept.
    std::string all;
    auto until = [&](const std::string &what) {
        struct pollfd p = {out[0], POLLIN, 0};
        char line[1024];
        for (;;) {
            if (poll(&p, 1, 20000) != 1 || fgets(line, sizeof line, text.get()) == nullptr)
                return false;
            all += line;
            if (std::strstr(line, what.c_str()) != nullptr)
                return true;
        }
    };
    setvbuf(text.get(), nullptr, _IONBF, 0);
    // Until the monitor listens, ask again: its socket hears every answer once it is open.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; i++) {
        Request q = route_get(sin4(127, 0, 0, 1));
        q.seq = 60000 + i;
        rs_write(fd, q.bytes());
        struct pollfd p = {out[0], POLLIN, 0};
        listening = poll(&p, 1, 100) == 1;
    }
    ASSERT_TRUE(listening) << "route monitor prints nothing";
    ASSERT_TRUE(until("RTM_GET")) << all;

    auto r = tool("route", {"add", "-net", "198.51.100.0/24", "-interface", "lo0"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_TRUE(until("RTM_ADD: Add Route: ")) << all;
    ASSERT_TRUE(until("sockaddrs: <DST,GATEWAY,NETMASK>")) << all;
    ASSERT_TRUE(until(" 198.51.100.0 lo0 255.255.255.0")) << all;

    // lo0 goes down and up again (brought up first if it started down).
    r = tool("ifconfig", {"lo0"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    const std::string up_line = "RTM_IFINFO: iface status change: len 144, if# 1, link: unknown, "
                                "flags:<UP,LOOPBACK,RUNNING,MULTICAST>";
    if (r.out.find("<UP,") == std::string::npos) {
        ASSERT_EQ(tool("ifconfig", {"lo0", "up"}).exit_code(), 0);
        ASSERT_TRUE(until(up_line)) << all;
    }
    r = tool("ifconfig", {"lo0", "down"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_TRUE(until("RTM_IFINFO: iface status change: len 144, if# 1, link: unknown, "
                      "flags:<LOOPBACK,RUNNING,MULTICAST>"))
        << all;
    ASSERT_TRUE(until("RTM_OIFINFO")) << all;
    r = tool("ifconfig", {"lo0", "up"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_TRUE(until(up_line)) << all;
    r = tool("ifconfig", {"lo1", "create"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_TRUE(until("RTM_IFANNOUNCE: iface arrival/departure: len 24, if# 2, what: arrival, name lo1")) << all;
    kill(mon, SIGTERM);
    int st;
    korvan_test::wait_bounded(mon, 10000, &st);
}

// netstat -m and sysctl show the mbuf and routing statistics as named fields.
TEST_F(RoutingSocket, StatisticsReadAsFields)
{
    auto r = tool("netstat", {"-m"}, kNobody);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find(" mbufs in use:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" mbufs allocated to data\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bytes per mbuf, 2048 bytes per cluster, at most 8192 clusters\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" calls to protocol drain routines\n"), std::string::npos) << r.out;

    r = tool("sysctl", {"kern.mbuf.stats", "net.route.stats"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out.rfind("kern.mbuf.stats = { mbufs = 0, clusters = 0, spare = 0, clfree = 0, drops = 0, wait = 0, "
                          "drain = ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find(", types = { data = "), std::string::npos) << r.out;
    // (IPv6's bring-up of lo0 looks routes up that are not there yet: those count as unreachable.)
    size_t stats = r.out.find("net.route.stats = { badredirect = 0, dynamic = 0, newgateway = 0, unreach = ");
    ASSERT_NE(stats, std::string::npos) << r.out;
    size_t rest = r.out.find_first_not_of("0123456789", stats + 76);
    EXPECT_GT(rest, stats + 76) << r.out;
    EXPECT_EQ(r.out.substr(rest), ", wildcard = 0 }\n") << r.out;
}

}  // namespace
