// Priorities in real processes: unprivileged (through setpriv) they stay logical values, the
// refusal is logged once and the calls succeed; with the right to real-time scheduling, round
// robin is used at that priority. Argument errors are refused in either case.
#include "helper_process.h"
#include "plat/kernel.h"
#include "test_area.h"

#include <gtest/gtest.h>

#include <fstream>
#include <linux/capability.h>
#include "build_dir.h"

namespace {

// Runs the helper program as a process of its own and compares the values it reports with the
// expected policies and priorities, so that no scheduling change reaches the test process. The
// fixture gives each run a fresh directory and passes a log path in it through KORVAN_SLOG; the
// log is read after the helper has ended. The argument checks need no helper, because they call
// the layer directly with requests it refuses, or only read.
const std::string kHelper = korvan_test::build_path("tests/platform_services/plat_services_helper");

// Reads the hexadecimal CapEff mask of this process and returns the bit numbered cap. CAP_SYS_NICE
// is 23, so a mask of 800000 gives true. If the file or the line is absent the answer is false.
bool has_effective_cap(int cap)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
    return false;
}

class SchedProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvan-sched-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0777);  // the unprivileged helper writes its log here
        log_ = dir_ + "/slog";
    }
    void TearDown() override
    {
        // The log goes first because rmdir only removes an empty directory. Its result is ignored,
        // since a run that logs nothing may leave no file.
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }
    // A log that was never created reads as no lines, the same as an empty one; the privileged
    // test relies on this.
    std::vector<std::string> log_lines() const
    {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::string dir_, log_;
};

TEST_F(SchedProcess, UnprivilegedKeepsLogicalPrioritiesAndLogsOnce)
{
    // Nobody runs a copy outside the checkout, which it may not be able to enter.
    std::string why;
    std::string helper = korvan_test::program_for_other_users(kHelper, &why);
    ASSERT_FALSE(helper.empty()) << why;
    // Changing to a non-root user drops the effective capabilities, and the empty bounding set
    // keeps the exec of the helper from gaining any back.
    HelperRun r = run_helper({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                              "--bounding-set=-all", helper, "sched", "21"},
                             {"KORVAN_SLOG=" + log_});
    ASSERT_EQ(r.exit_code(), 0) << r.how;
    EXPECT_EQ(r.values["initial_policy"], std::to_string(SCHED_OTHER));
    // Linux reports priority 0 for SCHED_OTHER threads, so the 10 is the layer's own logical
    // value.
    EXPECT_EQ(r.values["initial_priority"], "10");
    EXPECT_EQ(r.values["set_self"], "0");
    EXPECT_EQ(r.values["set_again"], "0");
    EXPECT_EQ(r.values["self_priority"], "21");
    EXPECT_EQ(r.values["self_policy"], std::to_string(SCHED_OTHER));
    EXPECT_EQ(r.values["self_host_policy"], std::to_string(SCHED_OTHER)) << "the host is not asked to change";
    EXPECT_EQ(r.values["set_second"], "0");
    // For its second thread the helper asks for SCHED_RR at 21 + 1 = 22. For itself it passes
    // SCHED_NOCHANGE, which is why self_policy above stays SCHED_OTHER.
    EXPECT_EQ(r.values["second_policy"], std::to_string(SCHED_RR)) << "the logical policy is what was asked";
    EXPECT_EQ(r.values["second_priority"], "22");
    EXPECT_EQ(r.values["second_host_policy"], std::to_string(SCHED_OTHER));
    EXPECT_EQ(r.values["later_priority"], "21") << "a later thread starts with the process's priority";
    EXPECT_EQ(r.values["later_host_policy"], std::to_string(SCHED_OTHER));
    auto lines = log_lines();
    // The helper makes three set requests, two at 21 and one at 22. The single line names 21, so
    // it came from the first priority asked for.
    ASSERT_EQ(lines.size(), 1u) << "one refusal message for all calls";
    EXPECT_EQ(lines[0], "3 e00 real-time scheduling not permitted; priority 21 kept as a logical value");
}

TEST_F(SchedProcess, WithTheRightRoundRobinIsUsed)
{
    // The suite runs as root; what matters is CAP_SYS_NICE, which the test checks for itself.
    ASSERT_TRUE(has_effective_cap(CAP_SYS_NICE)) << "this test needs CAP_SYS_NICE (the suite runs as root)";

    HelperRun r = run_helper({kHelper, "sched", "21"}, {"KORVAN_SLOG=" + log_});
    ASSERT_EQ(r.exit_code(), 0) << r.how;
    EXPECT_EQ(r.values["set_self"], "0");
    // The helper asked for SCHED_NOCHANGE here too; with the right to real-time scheduling, that
    // turns into SCHED_RR.
    EXPECT_EQ(r.values["self_policy"], std::to_string(SCHED_RR));
    EXPECT_EQ(r.values["self_priority"], "21");
    EXPECT_EQ(r.values["self_host_policy"], std::to_string(SCHED_RR));
    EXPECT_EQ(r.values["self_host_priority"], "21");
    EXPECT_EQ(r.values["second_host_policy"], std::to_string(SCHED_RR));
    EXPECT_EQ(r.values["second_host_priority"], "22");
    EXPECT_EQ(r.values["later_policy"], std::to_string(SCHED_RR)) << "the host passes it on";
    // The later thread is created by the main thread, so it gets 21 and not the 22 set on the
    // second thread.
    EXPECT_EQ(r.values["later_priority"], "21");
    EXPECT_TRUE(log_lines().empty());
}

TEST(Sched, ArgumentsAreChecked)
{
    sched_param sp{};
    sp.sched_priority = 10;
    // Priorities 0 and 100 lie just outside the real-time range of 1 to 99. Process 1 is not the
    // caller, and no thread has the id 100000 or -1, so those rows give ESRCH.
    struct Case {
        pid_t pid;
        int tid, policy, prio, err;
    } cases[] = {
        {0, 0, SCHED_NOCHANGE, 0, EINVAL},
        {0, 0, SCHED_NOCHANGE, 100, EINVAL},
        {0, 0, SCHED_BATCH, 10, EINVAL},
        {0, 0, 77, 10, EINVAL},
        {1, 0, SCHED_NOCHANGE, 10, ESRCH},
        {0, 100000, SCHED_NOCHANGE, 10, ESRCH},
        {0, -1, SCHED_NOCHANGE, 10, ESRCH},
    };
    for (const Case &c : cases) {
        sp.sched_priority = c.prio;
        // The _r form returns the negated error number; SchedGet below returns -1 and sets errno
        // instead.
        EXPECT_EQ(SchedSet_r(c.pid, c.tid, c.policy, &sp), -c.err)
            << "pid " << c.pid << " tid " << c.tid << " policy " << c.policy << " prio " << c.prio;
    }
    EXPECT_EQ(SchedSet_r(0, 0, SCHED_NOCHANGE, nullptr), -EINVAL);
    EXPECT_EQ(SchedGet_r(1, 0, &sp), -ESRCH);
    EXPECT_EQ(SchedGet_r(0, 100000, &sp), -ESRCH);
    errno = 0;
    EXPECT_EQ(SchedGet(0, 100000, &sp), -1);
    EXPECT_EQ(errno, ESRCH);
    // Success returns the policy, which is not negative. The caller's own pid is accepted just as
    // 0 is, while pid 1 was refused above.
    EXPECT_GE(SchedGet(getpid(), plat_thread_id(), &sp), 0) << "the caller named explicitly";
}

} // namespace
