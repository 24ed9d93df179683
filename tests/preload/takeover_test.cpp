// Taking over a connection another process made: a server grants it to a process that proves,
// by sending the old connection's transport with its dup request, that it holds the descriptor
// (a child of fork here), and to nobody else: not to a process that only names the connection,
// nor to one that sends a transport of another connection of its own as the proof.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/kernel.h"
#include "testrm.h"

namespace {

class Takeover : public ::testing::Test {
protected:
    void SetUp() override
    {
        char root[] = "/tmp/korvan-preload-take-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        setenv("KORVAN_ROOT", root, 1);
        srv_ = std::make_unique<testrm::Server>(0666);
        ASSERT_TRUE(srv_->ok());
    }
    void TearDown() override
    {
        srv_.reset();
        unsetenv("KORVAN_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Runs script in a child process; what it wrote ("name value" lines).
    std::string in_child(const std::function<void(std::ostream &)> &script)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            std::ostringstream out;
            script(out);
            std::string s = out.str();
            (void)!write(p[1], s.data(), s.size());
            _exit(0);
        }
        close(p[1]);
        std::string text;
        char buf[1024];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        close(p[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return text;
    }

    std::string root_;
    std::unique_ptr<testrm::Server> srv_;
};

long value(const std::string &out, const std::string &name)
{
    std::istringstream in(out);
    std::string n;
    long v;
    while (in >> n >> v)
        if (n == name)
            return v;
    ADD_FAILURE() << name << " missing in\n" << out;
    return -99999;
}

long err(long r) { return r < 0 ? -errno : r; }

// A dup request naming (scoid, coid) of pid on a fresh connection, with `proof` (a descriptor,
// or -1 for none) sent along; the reply's status or -errno.
long raw_dup(int32_t pid, int32_t chid, int32_t scoid, int32_t coid, int proof, int *conn)
{
    *conn = plat_connect(testrm::kFilePath, 0);
    if (*conn < 0)
        return -errno;
    struct _io_dup d{};
    d.type = _IO_DUP;
    d.combine_len = sizeof d;
    d.info.pid = pid;
    d.info.chid = chid;
    d.info.scoid = scoid;
    d.info.coid = coid;
    iov_t s{&d, sizeof d};
    long r = plat_sendv_fds(*conn, &s, 1, nullptr, 0, proof >= 0 ? &proof : nullptr, proof >= 0 ? 1 : 0, nullptr, nullptr);
    return r < 0 ? -errno : r;
}

// In a child of the calling process: what f returns, appended to o.
void in_kid(std::ostream &o, const std::function<std::string()> &f)
{
    int p[2];
    if (pipe(p) != 0)
        _exit(3);
    pid_t kid = fork();
    if (kid == 0) {
        close(p[0]);
        std::string s = f();
        (void)!write(p[1], s.data(), s.size());
        _exit(0);
    }
    close(p[1]);
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        o.write(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(kid, &status, 0);
    o << "kid_exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : 100) << '\n';
}

TEST_F(Takeover, GrantedToTheHolderOfTheTransportOnly)
{
    std::string out = in_child([](std::ostream &o) {
        int fd = clib_open(testrm::kFilePath, PLAT_O_RDWR);
        o << "open " << (fd >= 0) << '\n';
        o << "write " << err(clib_write(fd, "secret", 6)) << '\n';
        struct _server_info si{};
        ConnectServerInfo(0, fd, &si);
        int32_t me = int32_t(getpid());

        // A child of fork holds the transport: it gets the connection under the same number.
        in_kid(o, [&] {
            std::ostringstream k;
            k << "kid_takeover " << err(clib_takeover(fd)) << '\n';
            k << "kid_ours " << clib_is_ours(fd) << '\n';
            k << "kid_seek " << err(clib_lseek(fd, 0, SEEK_SET)) << '\n';
            char buf[16] = {};
            k << "kid_read " << err(clib_read(fd, buf, sizeof buf)) << '\n';
            k << "kid_same " << (strcmp(buf, "secret") == 0) << '\n';
            k << "kid_close " << err(clib_close(fd)) << '\n';
            return k.str();
        });

        // A process without the transport: naming the connection is not enough, and a
        // descriptor of something else (another connection of its own, a pipe) proves nothing.
        in_kid(o, [&] {
            close(fd);  // the host's copy of the transport goes: this process no longer holds it
            std::ostringstream k;
            int conn = -1;
            k << "named_only " << raw_dup(me, si.chid, si.scoid, fd, -1, &conn) << '\n';
            ConnectDetach(conn);
            int other = clib_open(testrm::kFilePath, PLAT_O_RDONLY);
            k << "other_open " << (other >= 0) << '\n';
            k << "other_proof " << raw_dup(me, si.chid, si.scoid, fd, other, &conn) << '\n';
            ConnectDetach(conn);
            int p[2];
            if (pipe(p) != 0)
                _exit(3);
            k << "pipe_proof " << raw_dup(me, si.chid, si.scoid, fd, p[0], &conn) << '\n';
            ConnectDetach(conn);
            clib_close(other);
            return k.str();
        });
        o << "owner_seek " << err(clib_lseek(fd, 0, SEEK_SET)) << '\n';
        char buf[16] = {};
        o << "owner_read " << err(clib_read(fd, buf, sizeof buf)) << '\n';
        o << "owner_close " << err(clib_close(fd)) << '\n';
    });
    EXPECT_EQ(value(out, "open"), 1);
    EXPECT_EQ(value(out, "write"), 6);
    EXPECT_EQ(value(out, "kid_takeover"), 0);
    EXPECT_EQ(value(out, "kid_ours"), 1);
    EXPECT_EQ(value(out, "kid_seek"), 0);
    EXPECT_EQ(value(out, "kid_read"), 6);
    EXPECT_EQ(value(out, "kid_same"), 1);
    EXPECT_EQ(value(out, "kid_close"), 0);
    EXPECT_EQ(value(out, "named_only"), -EBADF);
    EXPECT_EQ(value(out, "other_open"), 1);
    EXPECT_EQ(value(out, "other_proof"), -EBADF);
    EXPECT_EQ(value(out, "pipe_proof"), -EBADF);
    EXPECT_EQ(value(out, "owner_seek"), 0);
    EXPECT_EQ(value(out, "owner_read"), 6);
    EXPECT_EQ(value(out, "owner_close"), 0);
    EXPECT_TRUE(srv_->wait([](const testrm::Server::Seen &s) { return s.opens == 0; }));
}

}  // namespace
