// The test resource manager through the real transport (the client library's connections to
// a server in this process): reads and writes spanning several buffers, devctl in place, stat,
// lseek, dup, poll, the path space's confinement, a mount handler, and malformed messages that
// get errors while nothing crashes and nothing leaks.
#include "rm_fixture.h"
#include "testrm.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/pathspace.h"

using namespace rmtest;

namespace {

// Drives the test server through the client library's calls and checks both ends: what each call
// returns, and what the server counted in Seen. The fixture builds root before srv because RootDir
// sets the environment variable for the path space, and the server attaches its names after that.
// Destruction runs the other way, so the server stops before its directory is removed. The
// malformed messages bypass the clib calls and go out with MsgSend, so that their fields can
// disagree with their length.
class Remote : public ::testing::Test {
protected:
    RootDir root;
    testrm::Server srv{0666};
    void SetUp() override { ASSERT_TRUE(srv.ok()); }
};

// Each row of 26 letters is the row before it moved on by one: index 0 gives 'a', index 1 'h',
// index 26 'b'. The text repeats only after 676 bytes, so a 1000-byte piece that is swapped or
// misplaced shows up in a comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

TEST_F(Remote, ReadsAndWritesSpanSeveralBuffers)
{
    int fd = clib_open(testrm::kFilePath, PLAT_O_RDWR);
    ASSERT_GE(fd, 0);
    // 10000 bytes in three pieces: far more than the server's 2048-byte receive buffer.
    std::string data = pattern(10000);
    // The split is 1 + 6999 + 3000, so the first piece ends after a single byte and the server
    // must fetch the remainder with MsgRead.
    struct iovec wv[3] = {{data.data(), 1}, {data.data() + 1, 6999}, {data.data() + 7000, 3000}};
    ASSERT_EQ(clib_writev(fd, wv, 3), 10000);
    EXPECT_TRUE(srv.file_contents() == data) << "the server has what was written";

    ASSERT_EQ(clib_lseek(fd, 0, SEEK_SET), 0);
    // Back in four pieces; the server replies with eight pieces and writes the rest behind them.
    std::string back(10000, '\0');
    // The client's pieces end at 3000, 6000, 6001 and 10000, while the server's reply pieces end
    // at every 1000 up to 8000, so the two divisions do not line up.
    struct iovec rv[4] = {{back.data(), 3000}, {back.data() + 3000, 3000}, {back.data() + 6000, 1}, {back.data() + 6001, 3999}};
    ASSERT_EQ(clib_readv(fd, rv, 4), 10000);
    EXPECT_TRUE(back == data) << "first difference at " << std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin();
    EXPECT_EQ(clib_read(fd, back.data(), 10), 0) << "end of file";

    char tail[16] = {};
    // Sixteen bytes are asked for at 9990 and only ten are left before the end, so the server
    // shortens the count to 10.
    EXPECT_EQ(clib_pread(fd, tail, sizeof tail, 9990), 10);
    EXPECT_EQ(std::string(tail, 10), data.substr(9990));
    EXPECT_EQ(clib_lseek(fd, 0, SEEK_CUR), 10000) << "a positioned read leaves the offset";
    EXPECT_EQ(clib_close(fd), 0);
}

TEST_F(Remote, DevctlInPlaceStatAndSeek)
{
    int fd = clib_open(testrm::kFilePath, PLAT_O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(clib_write(fd, "0123456789", 10), 10);
    int32_t v = 21;
    int ret = -1;
    EXPECT_EQ(clib_devctl(fd, int(testrm::kDcmdDouble), &v, sizeof v, &ret), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(ret, 0);
    int64_t size = 0;
    EXPECT_EQ(clib_devctl(fd, int(testrm::kDcmdSize), &size, sizeof size, nullptr), 0);
    EXPECT_EQ(size, 10);
    // Neither the default handler nor the server's switch knows command 99. clib_devctl returns
    // the error number itself, not -1 with errno.
    EXPECT_EQ(clib_devctl(fd, int(DEVCTL_CMD(DEVDIR_NONE, 'T', 99, 0)), nullptr, 0, nullptr), ENOTTY);

    EXPECT_EQ(clib_fcntl(fd, F_GETFL), PLAT_O_RDWR);
    EXPECT_EQ(clib_fcntl(fd, F_SETFL, long(PLAT_O_NONBLOCK | PLAT_O_APPEND)), 0);
    // F_SETFL was given no access mode, and the descriptor must still report PLAT_O_RDWR beside
    // the two new flags.
    EXPECT_EQ(clib_fcntl(fd, F_GETFL), PLAT_O_RDWR | PLAT_O_NONBLOCK | PLAT_O_APPEND);

    struct plat_stat st;
    ASSERT_EQ(clib_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode, PLAT_S_IFREG | 0666u);
    EXPECT_EQ(st.size, 10);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_GE(st.mtime, st.atime) << "the write's marks were applied";

    // Three before the end of ten bytes is 7. The read of eight bytes then gets "789" and leaves
    // the offset at 10.
    EXPECT_EQ(clib_lseek(fd, -3, SEEK_END), 7);
    char b[8] = {};
    EXPECT_EQ(clib_read(fd, b, sizeof b), 3);
    EXPECT_STREQ(b, "789");
    // From 10, going back 20 would give -10. The refused seek must leave the offset alone, which
    // the info.offset check further down confirms.
    EXPECT_EQ(clib_lseek(fd, -20, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);

    struct _fdinfo info;
    char path[64];
    // The returned length counts the terminating zero.
    EXPECT_EQ(clib_fdinfo(fd, &info, path, sizeof path), int(strlen(testrm::kFilePath) + 1));
    EXPECT_STREQ(path, testrm::kFilePath);
    EXPECT_EQ(info.offset, 10);
    EXPECT_EQ(clib_close(fd), 0);
}

TEST_F(Remote, DupSharesTheOpenAndClosesCount)
{
    int fd = clib_open(testrm::kFilePath, PLAT_O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(clib_write(fd, "abcdef", 6), 6);
    int d = clib_dup(fd);
    ASSERT_GE(d, 0);
    EXPECT_NE(d, fd);
    // The seek goes through one descriptor and the read through the other: offset 2 set on d makes
    // fd read "cd", and d then continues with "ef" at 4.
    EXPECT_EQ(clib_lseek(d, 2, SEEK_SET), 2);
    char b[4] = {};
    EXPECT_EQ(clib_read(fd, b, 2), 2) << "one offset for both";
    EXPECT_STREQ(b, "cd");
    EXPECT_EQ(clib_close(fd), 0);
    EXPECT_EQ(srv.seen().close_ocbs, 0) << "the dup keeps the open";
    EXPECT_EQ(clib_read(d, b, 2), 2);
    EXPECT_STREQ(b, "ef");
    EXPECT_EQ(clib_close(d), 0);
    // There is no wait here, so the test also requires that close_ocb has run by the time the last
    // clib_close returns.
    EXPECT_EQ(srv.seen().close_ocbs, 1);
    EXPECT_EQ(srv.seen().opens, 0);
}

TEST_F(Remote, PollWakesOnTheDescriptorThatBecameReady)
{
    int q1 = clib_open(testrm::kQueuePath, PLAT_O_RDONLY);
    int q2 = clib_open(testrm::kQueue2Path, PLAT_O_RDONLY);
    ASSERT_GE(q1, 0);
    ASSERT_GE(q2, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd fds[3] = {{q1, POLLIN, 0}, {q2, POLLIN, 0}, {p[0], POLLIN, 0}};
    EXPECT_EQ(clib_poll(fds, 3, 0), 0) << "nothing is ready";

    std::thread feeder([&] {
        // The record is fed only once both queues show an armed input registration. Fed earlier,
        // it could be found by poll's first look and the wake-up would go untested.
        srv.wait([](const testrm::Server::Seen &s) { return s.armed_input[0] == 1 && s.armed_input[1] == 1; });
        srv.feed(1, "for q2");
    });
    EXPECT_EQ(clib_poll(fds, 3, 20000), 1);
    feeder.join();
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);
    EXPECT_EQ(fds[2].revents, 0);
    char b[16] = {};
    // Taking the record also empties q2, so the select below finds only the pipe ready.
    EXPECT_EQ(clib_read(q2, b, sizeof b), 6);

    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(q1, &rd);
    FD_SET(q2, &rd);
    FD_SET(p[0], &rd);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    int nfds = std::max({q1, q2, p[0]}) + 1;
    // With no timeout this would block for good if nothing were ready; the byte written to the
    // pipe just before lets it return.
    EXPECT_EQ(clib_select(nfds, &rd, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(p[0], &rd));
    EXPECT_FALSE(FD_ISSET(q1, &rd));
    close(p[0]);
    close(p[1]);
    clib_close(q1);
    clib_close(q2);
    // queue_close_dup removes the registrations and recounts them, and the recount wakes this
    // wait.
    EXPECT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.armed_input[0] == 0 && s.armed_input[1] == 0; }))
        << "a closing connection takes its registrations along";
}

TEST_F(Remote, PathsStayInsideThePathSpace)
{
    // A server outside the path space, reachable only by a link that leaves it.
    char outside[] = "/tmp/korvan-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    std::string link = root.dir() + "/dev/escape";
    ASSERT_EQ(symlink(outside, link.c_str()), 0);
    std::string inner = root.dir() + "/dev/inner";
    ASSERT_EQ(symlink((root.dir() + "/dev/testrm").c_str(), inner.c_str()), 0);

    struct Case {
        std::string path;
        int err;   // 0: any error
    } cases[] = {
        {"../x", 0},
        {"/dev/../../x", 0},
        {"/dev/escape/node", 0},
        {"/dev/inner", 0},   // even a link that stays inside is refused
        {"/dev/" + std::string(5000, 'n'), ENAMETOOLONG},
        {"/dev/" + std::string(_IO_CONNECT_PATH_MAX, 'n'), ENAMETOOLONG},
    };
    for (auto &k : cases) {
        // Cleared for each case, so that a nonzero errno afterwards comes from this open and not
        // from an earlier one.
        errno = 0;
        EXPECT_EQ(clib_open(k.path.c_str(), PLAT_O_RDONLY), -1) << k.path.substr(0, 40);
        if (k.err) {
            EXPECT_EQ(errno, k.err) << k.path.substr(0, 40);
        } else {
            EXPECT_NE(errno, 0);
        }
    }
    // A refused path must not have reached the server's open handler with success, not even
    // through the link that points at /dev/testrm.
    EXPECT_EQ(srv.seen().opens, 0);
    std::string rm = std::string("rm -rf '") + outside + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// Mount requests reach a path-less attach that asked for them, checked before it sees them.
struct Mounted {
    uint32_t flags = 0;
    std::string type, special, options;
    int calls = 0;
};
// Written by the server's thread, read by the test's: the reply crosses a mapping the race
// detector cannot follow, so the record has a lock of its own.
std::mutex mounted_lock;
Mounted mounted;
Mounted mounted_now()
{
    std::lock_guard<std::mutex> g(mounted_lock);
    return mounted;
}
// Records the request before judging it, so a refused mount is counted as well. The client's
// effective user id must be 0, then "testfs" is accepted and any other type gets ENOSYS.
int on_mount(resmgr_context_t *ctp, io_mount_t *, void *, io_mount_extra_t *extra)
{
    std::lock_guard<std::mutex> g(mounted_lock);
    mounted.calls++;
    mounted.flags = extra->flags;
    mounted.type = extra->type;
    mounted.special = extra->special;
    mounted.options = extra->options;
    struct _client_info ci;
    if (int e = iofunc_client_info(ctp, 0, &ci))
        return e;
    if (ci.cred.euid != 0)
        return EACCES;
    return strcmp(extra->type, "testfs") == 0 ? 0 : ENOSYS;
}

TEST_F(Remote, MountRequestsReachTheMountHandler)
{
    {
        std::lock_guard<std::mutex> g(mounted_lock);
        mounted = Mounted{};   // a test run again in one process starts afresh
    }
    PoolServer ms;
    resmgr_connect_funcs_t cf{};
    cf.nfuncs = _RESMGR_CONNECT_NFUNCS;
    cf.mount = on_mount;
    // The handler is attached before the pool starts, so no thread can take a message while it is
    // not yet in place.
    ASSERT_GT(resmgr_attach(ms.dpp(), nullptr, nullptr, _FTYPE_MOUNT, _RESMGR_FLAG_FTYPEONLY | _RESMGR_FLAG_MOUNT, &cf,
                            nullptr, nullptr),
              0);
    ms.start();
    EXPECT_EQ(clib_mount("/lib/nmod-x.so", nullptr, 0x20, "testfs", "a=1,b"), 0);
    Mounted m = mounted_now();
    EXPECT_EQ(m.calls, 1);
    // The client passed 0x20; the handler sees it with the top bit set as well.
    EXPECT_EQ(m.flags, 0x80000020u);
    EXPECT_EQ(m.type, "testfs");
    EXPECT_EQ(m.special, "/lib/nmod-x.so");
    EXPECT_EQ(m.options, "a=1,b");
    EXPECT_EQ(clib_mount("/lib/nmod-x.so", nullptr, 0, "otherfs", ""), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(clib_open(RESMGR_MOUNT_DIR, PLAT_O_RDONLY), -1) << "the directory of the mount handlers serves nothing";
}

TEST_F(Remote, MalformedMessagesOverTheTransport)
{
    auto raw = [](const char *path) {
        int c = plat_connect(path, 0);
        EXPECT_GE(c, 0);
        return c;
    };
    // Folds failure into the result as a negative errno, so one number in the table below can
    // state either outcome.
    auto send = [](int c, const Bytes &m, void *rep = nullptr, size_t rlen = 0) {
        long r = MsgSend(c, m.data(), m.size(), rep, rlen);
        return r < 0 ? -errno : r;
    };
    // The last argument asks for reading and writing. Without both, file_read and file_write would
    // answer EBADF before reaching the checks under test.
    Bytes open_rw = connect_msg(testrm::kFilePath, _IO_CONNECT_OPEN, 0, 3);
    Bytes write_past;
    // The message is a 16-byte header and 5 bytes of data but claims 5000, and 16 + 5000 is more
    // than the 21 bytes sent.
    write_past.u16(_IO_WRITE).u16(0).u32(5000).u32(0).u32(0).str("short", false);
    Bytes write_negative;
    // The count is -1 when read as signed. file_write refuses it before using it as a size.
    write_negative.u16(_IO_WRITE).u16(0).u32(0xffffffff).u32(0).u32(0);
    Bytes read_form2;
    read_form2.u16(_IO_READ).u16(0).u32(10).u32(2).u32(0);
    Bytes devctl_short_arg;
    // Claims a 4-byte argument and ends right after the header, so the handler finds 0 bytes
    // behind it.
    devctl_short_arg.u16(_IO_DEVCTL).u16(0).u32(testrm::kDcmdDouble).u32(4).u32(0);
    Bytes openfd_short;
    openfd_short.u16(_IO_OPENFD).u16(0).u32(3).zeros(20);
    Bytes dup_foreign;
    // The length field says 60 and the fields do add up to 60 bytes, so the refusal is about the
    // connection named and not about the size.
    dup_foreign.u16(_IO_DUP).u16(60).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0x7ffffff0).u32(3).zeros(28);
    Bytes lots;
    lots.b.assign(70000, 0xee);
    // The first two bytes give the type and everything else stays 0xee. The count is then negative
    // and the form unknown; file_read reports the unknown form first, hence ENOSYS.
    lots.b[0] = 0x01;
    lots.b[1] = 0x01;

    struct Case {
        const char *what;
        Bytes msg;
        bool open_first;
        long want;
    } cases[] = {
        {"write claiming more than it sent", write_past, true, -EBADMSG},
        {"write of a negative count", write_negative, true, -EINVAL},
        {"read of an unknown form", read_form2, true, -ENOSYS},
        {"devctl without its argument", devctl_short_arg, true, -EINVAL},
        {"openfd shorter than its record", openfd_short, false, -EBADMSG},
        {"dup naming nobody's connection", dup_foreign, false, -EBADF},
        {"a read of 70000 bytes of garbage", lots, true, -ENOSYS},
        {"open of a path the server has not", connect_msg("/dev/testrm/sub"), false, -ENOENT},
    };
    for (auto &k : cases) {
        // Each case gets a connection of its own, so an open made for one cannot influence the
        // next.
        int c = raw(testrm::kFilePath);
        if (k.open_first) {
            ASSERT_EQ(send(c, open_rw), 0) << k.what;
        }
        EXPECT_EQ(send(c, k.msg), k.want) << k.what;
        // Detaches without sending a close first, so the server has to end the open by itself.
        ConnectDetach(c);
    }
    EXPECT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.opens == 0; }))
        << "every connection's open ended with its client";
    int fd = clib_open(testrm::kFilePath, PLAT_O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(clib_write(fd, "still", 5), 5) << "the server still serves";
    clib_close(fd);
}

}  // namespace
