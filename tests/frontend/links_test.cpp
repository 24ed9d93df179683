// Opens that arrive through a path whose record no longer matches the link: a stale link id
// (EBADF), and a path detached after the client connected (ENOENT); in a stack started in a
// child process, whose records the test reaches.
#include <gtest/gtest.h>

#include <cerrno>

#include "stack_child.h"
#include "frames.h"
#include "sys/kern/served_paths.h"
#include "sys/kern/stk_ctl.h"

namespace {

using fe_test::open_form;
using fe_test::raw_client;

TEST(Links, StaleLinkIdIsRefused)
{
    int status = stack_test::run_stack({"-t", "1"}, [] {
        raw_client cl("/dev/socket/17");
        ASSERT_TRUE(cl.connected()) << cl.connect_errno();
        int32_t saved = 0;
        stack_test::in_stack([&saved] {
            saved = route_info.link_id;
            route_info.link_id = saved + 1000;   // the record now names another attach
        });
        EXPECT_EQ(cl.send(fe_test::open_frame("/dev/socket/17", open_form{})), -EBADF);
        stack_test::in_stack([saved] { route_info.link_id = saved; });
        raw_client again("/dev/socket/17");
        EXPECT_EQ(again.send(fe_test::open_frame("/dev/socket/17", open_form{})), 0);
    });
    EXPECT_EQ(status, 0);
}

TEST(Links, DetachedPathIsGone)
{
    int status = stack_test::run_stack({"-t", "2"}, [] {
        raw_client before("/dev/socket/24");
        ASSERT_TRUE(before.connected()) << before.connect_errno();
        stack_test::in_stack([] {
            path_detach(&stk_ctl, &inet6_info);
            EXPECT_EQ(inet6_info.link_id, -1);
        });
        EXPECT_EQ(before.send(fe_test::open_frame("/dev/socket/24", open_form{})), -ENOENT);
        raw_client after("/dev/socket/24");
        EXPECT_FALSE(after.connected());
        EXPECT_EQ(after.connect_errno(), ENOENT);
        // The other paths are untouched.
        raw_client other("/dev/socket/2");
        EXPECT_EQ(other.send(fe_test::open_frame("/dev/socket/2", open_form{})), 0);
    });
    EXPECT_EQ(status, 0);
}

} // namespace
