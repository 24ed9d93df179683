// The tests' namespaces: made per process, removed at the end, and those a killed test left
// behind removed by the next test that makes one of the same prefix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "netns.h"

namespace {

bool exists(const std::string &ns)
{
    return access(("/run/netns/" + ns).c_str(), F_OK) == 0;
}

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
        EXPECT_EQ(a.name().rfind("ksw-" + std::to_string(getpid()) + "x", 0), 0u) << a.name();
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
    const std::string gone = std::to_string(a_gone_process()), live = std::to_string(getppid());  // our parent lives on
    struct {
        std::string name;
        bool swept;
    } cases[] = {
        {"ksv-" + gone + "x0", true},
        {"ksv-" + live + "x0", false},
        {"ksvmisc", false},              // not a name of the pattern
        {"ksv6-" + gone + "x0", false},  // another prefix's: its own sweep removes it
    };
    // A namespace this process makes under a longer prefix that begins with this one: whatever
    // its name, the digits after "ksv" must not be taken for a process that is gone.
    korvan_test::Netns longer("ksv6");
    ASSERT_TRUE(longer.ok());
    int want = 0;
    for (auto &c : cases) {
        ASSERT_EQ(std::system(("ip netns add " + c.name).c_str()), 0) << c.name;
        want += c.swept;
    }
    EXPECT_EQ(korvan_test::sweep_stale_netns("ksv"), want);
    EXPECT_TRUE(exists(longer.name())) << longer.name();
    for (auto &c : cases) {
        EXPECT_EQ(exists(c.name), !c.swept) << c.name;
        std::system(("ip netns del " + c.name + " 2>/dev/null").c_str());
    }
}

}  // namespace
