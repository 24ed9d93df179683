// The open handler and the paths' own handlers, through hand-made frames sent to a running
// manager: every open form of a socket path, a socket path opened as a plain file (stat only),
// the placeholder paths served by the framework's defaults, device paths, malformed opens.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "manager.h"
#include "frames.h"

namespace {

using fe_test::frame;
using fe_test::get16;
using fe_test::get32;
using fe_test::open_form;
using fe_test::raw_client;

// One manager for the whole file, started in a path space of its own.
class FrontEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new init_test::root_dir;
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        mgr_ = new init_test::manager(*root_, {"-t", "2"});
        ASSERT_TRUE(mgr_->wait_path("/dev/tap3")) << mgr_->log_text();
    }
    static void TearDownTestSuite()
    {
        int status = mgr_->terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        delete mgr_;
        delete root_;
    }
    static init_test::root_dir *root_;
    static init_test::manager *mgr_;
};
init_test::root_dir *FrontEnd::root_;
init_test::manager *FrontEnd::mgr_;

// A socket-creating open reaches the socket layer.
constexpr long kReachesTheFamily = 1;

struct open_case {
    const char *label;
    const char *path;
    open_form form;
    long want;            // status, or -errno
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.label; }

class OpenForms : public FrontEnd, public ::testing::WithParamInterface<open_case> {};

TEST_P(OpenForms, AnswerAsTheirFormAsks)
{
    const open_case &c = GetParam();
    raw_client cl(c.path);
    ASSERT_TRUE(cl.connected()) << c.path << ": " << cl.connect_errno();
    long got = cl.send(fe_test::open_frame(c.path, c.form));
    if (c.want == kReachesTheFamily) {
        // The socket layer answers for the family (none is attached on this path yet, or a
        // socket is made): never the front end's refusal.
        EXPECT_NE(got, -ENOSYS);
        EXPECT_NE(got, -EBADMSG);
    } else {
        EXPECT_EQ(got, c.want);
    }
    // Whatever the open met, the manager serves the next client.
    raw_client again("/dev/socket/2");
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.send(fe_test::open_frame("/dev/socket/2", open_form{})), 0);
}

open_form socket_form(uint8_t eflag, uint8_t extra_type, std::vector<uint8_t> extra, int len = -1)
{
    open_form f;
    f.file_type = 7;
    f.eflag = eflag;
    f.extra_type = extra_type;
    f.extra = std::move(extra);
    f.extra_len = len;
    return f;
}

open_form typed(uint32_t file_type)
{
    open_form f;
    f.file_type = file_type;
    return f;
}


INSTANTIATE_TEST_SUITE_P(
    Table, OpenForms,
    ::testing::Values(
        open_case{"plain open of a socket path", "/dev/socket/2", typed(0), 0},
        open_case{"plain open of the routing path", "/dev/socket/17", typed(0), 0},
        open_case{"socket open", "/dev/socket/2", socket_form(0, 5, fe_test::socket_extra(2, 0)), kReachesTheFamily},
        open_case{"socket open with an eflag", "/dev/socket/2", socket_form(1, 5, fe_test::socket_extra(2, 0)),
                  kReachesTheFamily},
        open_case{"socket open with 8 bytes of extra", "/dev/socket/2",
                  socket_form(0, 5, {2, 0, 0, 0, 0, 0, 0, 0}), -ENOSYS},
        open_case{"socket open of extra type 3", "/dev/socket/2", socket_form(0, 3, fe_test::socket_extra(2, 0)),
                  -ENOSYS},
        open_case{"socket file type without extra", "/dev/socket/2", typed(7), -ENOSYS},
        open_case{"regular-file type", "/dev/socket/2", typed(1), -ENOSYS},
        open_case{"named-special type", "/dev/socket/24", typed(8), -ENOSYS},
        open_case{"extra longer than sent", "/dev/socket/2", socket_form(0, 5, fe_test::socket_extra(2, 0), 400),
                  -EBADMSG},
        open_case{"placeholder", "/dev/socket/config", typed(0), 0},
        open_case{"BPF device", "/dev/bpf", typed(0), 0},
        open_case{"tap cloning device without access (no unit)", "/dev/tap", typed(0), 0},
        open_case{"PPP control device", "/dev/socket/pppmgr", typed(0), 0}));

// A socket path opened as a plain file serves stat (a socket node, mode 0666) and nothing else.
TEST_F(FrontEnd, PlainOpenOfASocketPathServesOnlyStat)
{
    raw_client cl("/dev/socket/2");
    ASSERT_EQ(cl.send(fe_test::open_frame("/dev/socket/2", open_form{})), 0);
    ASSERT_EQ(cl.send(fe_test::stat_frame(), 72), 0);
    const auto &st = cl.reply();
    EXPECT_EQ(get32(st, 44), 0140666u) << "mode";
    EXPECT_NE(get32(st, 32), 0u) << "mtime";
    EXPECT_EQ(get32(st, 48), 1u) << "links";
    EXPECT_EQ(cl.send(fe_test::io_header(0x101, 10, 0)), -ENOSYS);
    EXPECT_EQ(cl.send(fe_test::lseek_frame(0, 0)), -ENOSYS);
    EXPECT_EQ(cl.send(fe_test::close_frame()), 0);
    // The binding is gone with the close.
    EXPECT_EQ(cl.send(fe_test::stat_frame(), 72), -EBADF);
}

// The placeholders are named-special nodes that only the framework's defaults serve.
TEST_F(FrontEnd, PlaceholdersAreNamedSpecialNodes)
{
    for (const char *path : {"/dev/socket/autoconnect", "/dev/socket/config", "/dev/socket/netmanager"}) {
        raw_client cl(path);
        ASSERT_TRUE(cl.connected()) << path;
        ASSERT_EQ(cl.send(fe_test::open_frame(path, open_form{})), 0) << path;
        ASSERT_EQ(cl.send(fe_test::stat_frame(), 72), 0) << path;
        EXPECT_EQ(get32(cl.reply(), 44), 0050666u) << path;
        EXPECT_EQ(cl.send(fe_test::close_frame()), 0) << path;
    }
}

// A connection opens once: a second open on it is refused, the first binding stays.
TEST_F(FrontEnd, SecondOpenOnOneConnection)
{
    raw_client cl("/dev/socket/2");
    ASSERT_EQ(cl.send(fe_test::open_frame("/dev/socket/2", open_form{})), 0);
    EXPECT_EQ(cl.send(fe_test::open_frame("/dev/socket/2", open_form{})), -EBUSY);
    EXPECT_EQ(cl.send(fe_test::stat_frame(), 72), 0);
}

// Messages cut short or of no known type get clear errors; the connection and the manager go on.
TEST_F(FrontEnd, MalformedMessagesGetErrors)
{
    raw_client cl("/dev/socket/2");
    EXPECT_LT(cl.send(frame().u16(0x100).u16(0)), 0);   // an open of 4 bytes
    raw_client cl2("/dev/socket/2");
    ASSERT_EQ(cl2.send(fe_test::open_frame("/dev/socket/2", open_form{})), 0);
    EXPECT_EQ(cl2.send(frame().u16(0x101)), -EBADMSG);   // a read of 2 bytes
    EXPECT_EQ(cl2.send(frame().u16(0x1ff).u16(0).u32(0)), -ENOSYS);
    EXPECT_EQ(cl2.send(fe_test::stat_frame(), 72), 0);
}

} // namespace
