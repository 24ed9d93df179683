// The tests' namespaces: made per process, removed at the end, and those a killed test left
// behind removed by the next test that makes one of the same prefix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "netns.h"

namespace {

bool exists(const std::string &ns) { return access(("/run/netns/" + ns).c_str(), F_OK) == 0; }

pid_t a_gone_process()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    waitpid(pid, &st, 0);
    return pid;
}

TEST(Netns, MadeForTheProcessAndRemovedAtTheEnd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    std::string name;
    {
        korvan_test::Netns a("ksw"), b("ksw");
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NE(a.name(), b.name());
        EXPECT_EQ(a.name().rfind("ksw" + std::to_string(getpid()) + "x", 0), 0u) << a.name();
        EXPECT_EQ(std::system(a.in("ip link show lo | grep -q UP").c_str()), 0) << "loopback is up inside";
        name = a.name();
        EXPECT_TRUE(exists(name));
    }
    EXPECT_FALSE(exists(name));
}

TEST(Netns, LeftoversOfGoneProcessesAreSweptAndLiveOnesKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    std::string stale = "ksv" + std::to_string(a_gone_process()) + "x0";
    std::string live = "ksv" + std::to_string(getppid()) + "x0";  // our parent lives on
    std::string other = "ksvmisc";                                 // not a name of the pattern
    for (auto &n : {stale, live, other})
        ASSERT_EQ(std::system(("ip netns add " + n).c_str()), 0) << n;
    EXPECT_EQ(korvan_test::sweep_stale_netns("ksv"), 1);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(other));
    for (auto &n : {live, other})
        std::system(("ip netns del " + n).c_str());
}

}  // namespace
