// Process-manager services in real processes: becoming a daemon (or staying in the foreground),
// and host-name change events in UTS namespaces the test makes itself.
#include "helper_process.h"
#include "plat/kernel.h"
#include "plat/procmgr.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include "build_dir.h"

namespace {

const std::string kHelper = korvan_test::build_path("tests/platform_services/plat_services_helper");

// Starts the helper as "daemon FLAGS STATUS FIFO" (in the foreground if asked); its pid.
pid_t start_daemon_helper(const std::string &fifo, unsigned flags, int status, bool foreground)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        if (foreground)
            setenv("KORVAN_FOREGROUND", "1", 1);
        execl(kHelper.c_str(), kHelper.c_str(), "daemon", std::to_string(flags).c_str(), std::to_string(status).c_str(),
              fifo.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// What the helper wrote into the FIFO open at rd, read until the writer closes (a FIFO
// reports no hang-up before a writer came); poll bounds each wait generously. Closes rd.
std::string read_report(int rd)
{
    std::string text;
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        int n = poll(&p, 1, 30000);
        EXPECT_GT(n, 0) << "no report in time";
        if (n <= 0)
            break;
        char buf[4096];
        ssize_t got = read(rd, buf, sizeof buf);
        if (got == 0)
            break;
        if (got > 0)
            text.append(buf, static_cast<size_t>(got));
    }
    close(rd);
    return text;
}

int exit_status(pid_t pid)
{
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvan-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fifo_ = dir_ + "/report";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
    }
    // Starts the helper, waits for the process it started as to end, then reads the report of
    // the process that carries on (the daemon, or the same one in the foreground).
    std::map<std::string, std::string> run(unsigned flags, int status, bool foreground, int *exit_code)
    {
        int rd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);  // keeps the pipe open for the writer
        EXPECT_GE(rd, 0);
        pid_t pid = start_daemon_helper(fifo_, flags, status, foreground);
        if (!foreground)
            *exit_code = exit_status(pid);
        std::string text = read_report(rd);
        if (foreground)
            *exit_code = exit_status(pid);
        return parse_values(text);
    }
    std::string dir_, fifo_;
};

TEST_F(DaemonProcess, DetachesIntoANewSessionAndKeepsItsTimers)
{
    int code = -1;
    auto v = run(0, 42, false, &code);
    EXPECT_EQ(code, 42) << "the starting process exits with the status given";
    EXPECT_EQ(v["same_process"], "0");
    EXPECT_EQ(v["session_leader"], "1");
    EXPECT_EQ(v["cwd"], "/");
    EXPECT_EQ(v["fd0"], "/dev/null");
    EXPECT_EQ(v["fd1"], "/dev/null");
    EXPECT_EQ(v["fd2"], "/dev/null");
    EXPECT_EQ(v["timer_signal"], std::to_string(SIGUSR1)) << "a timer made before still fires";
    EXPECT_EQ(v["timer_value"], "77");
    EXPECT_EQ(v["thread_id"], "1") << "the daemon's thread is its first";
}

// Sixteen helpers become daemons at once on a loaded machine: each starts the layer's service
// thread with its first timer and forks straight after, so a fork that copied a lock the new
// thread's start-up held (the sanitizer's allocator's) would leave that daemon's timer dead.
TEST(DaemonProcesses, ManyAtOnceEachKeepTheirTimer)
{
    char tmpl[] = "/tmp/korvan-daemons-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    constexpr int kDaemons = 16;
    struct One {
        std::string fifo;
        int rd = -1;
        pid_t pid = -1;
    } all[kDaemons];
    for (int k = 0; k < kDaemons; k++) {
        One &d = all[k];
        d.fifo = dir + "/report" + std::to_string(k);
        ASSERT_EQ(mkfifo(d.fifo.c_str(), 0600), 0);
        d.rd = open(d.fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(d.rd, 0);
        d.pid = start_daemon_helper(d.fifo, 0, 0, false);
    }
    for (One &d : all)
        exit_status(d.pid);
    for (One &d : all) {
        std::string text = read_report(d.rd);
        unlink(d.fifo.c_str());
        EXPECT_EQ(parse_values(text)["timer_value"], "77") << d.fifo << ":\n" << text;
    }
    rmdir(dir.c_str());
}

TEST_F(DaemonProcess, FlagsKeepDirectoryAndDescriptors)
{
    struct Case {
        unsigned flags;
        bool keep_cwd, keep_out, keep_err;
    } cases[] = {
        {PROCMGR_DAEMON_NOCHDIR, true, false, false},
        {PROCMGR_DAEMON_NODEVNULL, false, false, true},
        {PROCMGR_DAEMON_NOCLOSE, false, true, true},
    };
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        int code = -1;
        auto v = run(c.flags, 0, false, &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(v["session_leader"], "1");
        EXPECT_EQ(v["cwd"] == here, c.keep_cwd) << v["cwd"];
        EXPECT_EQ(v["fd0"], "/dev/null");  // the test starts the helper with /dev/null as input
        EXPECT_EQ(v["fd1"] != "/dev/null", c.keep_out) << v["fd1"];
        EXPECT_EQ(v["fd2"] != "/dev/null", c.keep_err) << v["fd2"];
    }
}

TEST_F(DaemonProcess, ForegroundSettingKeepsTheProcess)
{
    int code = -1;
    auto v = run(0, 42, true, &code);
    EXPECT_EQ(code, 0) << "the process itself goes on and ends normally";
    EXPECT_EQ(v["same_process"], "1");
    EXPECT_EQ(v["session_leader"], "0");
    EXPECT_EQ(v["timer_signal"], std::to_string(SIGUSR1));
}

TEST(Daemon, UnknownFlagsAreRefused)
{
    errno = 0;
    EXPECT_EQ(procmgr_daemon(0, 0x100), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Host-name events: each scenario runs in a child with a UTS namespace of its own, made before
// any thread of the layer exists, so that the layer watches that namespace.
const timespec kPatience{20, 0};

int in_uts_child(void (*scenario)())
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("korvan-before", 13) != 0) {
            perror("uts namespace");
            _exit(2);
        }
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        scenario();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int wait_signal(int signo, siginfo_t *si)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    return sigtimedwait(&one, si, &kPatience);
}

plat_event signal_event(int signo, int value)
{
    plat_event ev;
    PEV_SIGNAL_CODE_INIT(&ev, signo, value, 0);
    return ev;
}

TEST(HostNameEvent, ChangeDeliversTheEventOnce)
{
    EXPECT_EQ(in_uts_child([] {
                  plat_event ev = signal_event(SIGUSR1, 33);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &ev), 0);
                  ASSERT_EQ(sethostname("korvan-after", 12), 0);
                  siginfo_t si{};
                  ASSERT_EQ(wait_signal(SIGUSR1, &si), SIGUSR1);
                  EXPECT_EQ(si.si_value.sival_int, 33);
                  char buf[64];
                  plat_confstr(PLAT_CS_HOSTNAME, buf, sizeof buf);
                  EXPECT_STREQ(buf, "korvan-after");

                  // Setting the same name is no change; the next change is one event.
                  ASSERT_EQ(sethostname("korvan-after", 12), 0);
                  ASSERT_EQ(sethostname("korvan-third", 12), 0);
                  ASSERT_EQ(wait_signal(SIGUSR1, &si), SIGUSR1);
                  sigset_t pending;
                  sigpending(&pending);
                  EXPECT_FALSE(sigismember(&pending, SIGUSR1)) << "one change, one event";
              }),
              0);
}

TEST(HostNameEvent, OtherNamespacesDoNotCount)
{
    EXPECT_EQ(in_uts_child([] {
                  plat_event ev = signal_event(SIGUSR1, 1);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &ev), 0);
                  // A process in yet another namespace renames its host: the kernel wakes every
                  // watcher, but our name did not change.
                  pid_t other = fork();
                  if (other == 0)
                      _exit(unshare(CLONE_NEWUTS) == 0 && sethostname("elsewhere", 9) == 0 ? 0 : 1);
                  int st = 0;
                  ASSERT_EQ(waitpid(other, &st, 0), other);
                  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                  ASSERT_EQ(sethostname("korvan-mine", 11), 0);
                  siginfo_t si{};
                  ASSERT_EQ(wait_signal(SIGUSR1, &si), SIGUSR1);
                  sigset_t pending;
                  sigpending(&pending);
                  EXPECT_FALSE(sigismember(&pending, SIGUSR1)) << "the other namespace's change counted";
              }),
              0);
}

TEST(HostNameEvent, ReplacedAndRemovedRegistrations)
{
    EXPECT_EQ(in_uts_child([] {
                  plat_event first = signal_event(SIGUSR1, 1), second = signal_event(SIGUSR2, 2);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &first), 0);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &second), 0);
                  ASSERT_EQ(sethostname("korvan-one", 10), 0);
                  siginfo_t si{};
                  ASSERT_EQ(wait_signal(SIGUSR2, &si), SIGUSR2);
                  EXPECT_EQ(si.si_value.sival_int, 2);

                  // Removed, then registered again with the first event: only that one comes.
                  ASSERT_EQ(procmgr_event_notify(0, nullptr), 0);
                  ASSERT_EQ(sethostname("korvan-two", 10), 0);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &first), 0);
                  ASSERT_EQ(sethostname("korvan-three", 12), 0);
                  ASSERT_EQ(wait_signal(SIGUSR1, &si), SIGUSR1);
                  sigset_t pending;
                  sigpending(&pending);
                  EXPECT_FALSE(sigismember(&pending, SIGUSR2)) << "the removed registration fired";
              }),
              0);
}

TEST(HostNameEvent, PulseToTheStackChannel)
{
    // As the stack asks for it: pulse code 3, priority 21, value 0 to its self connection.
    EXPECT_EQ(in_uts_child([] {
                  int chid = ChannelCreate(0);
                  ASSERT_GE(chid, 0);
                  int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
                  ASSERT_GE(coid, 0);
                  plat_event ev;
                  PEV_PULSE_INIT(&ev, coid, 21, 3, 0);
                  ASSERT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &ev), 0);
                  ASSERT_EQ(sethostname("korvan-pulsed", 13), 0);
                  _pulse p{};
                  _msg_info info{};
                  ASSERT_EQ(MsgReceivePulse(chid, &p, sizeof p, &info), 0);
                  EXPECT_EQ(p.code, 3);
                  EXPECT_EQ(info.priority, 21);
                  EXPECT_EQ(p.value.sival_ptr, nullptr);
                  char buf[64];
                  plat_confstr(PLAT_CS_HOSTNAME, buf, sizeof buf);
                  EXPECT_STREQ(buf, "korvan-pulsed");
                  ASSERT_EQ(procmgr_event_notify(0, nullptr), 0);
                  ConnectDetach(coid);
                  ChannelDestroy(chid);
              }),
              0);
}

TEST(HostNameEvent, BadArgumentsAreRefused)
{
    plat_event ev = signal_event(SIGUSR1, 1);
    errno = 0;
    EXPECT_EQ(procmgr_event_notify(0x1, &ev), -1);
    EXPECT_EQ(errno, EINVAL);
    plat_event bad = ev;
    bad.notify = 42;
    errno = 0;
    EXPECT_EQ(procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(procmgr_event_notify(0, nullptr), 0) << "removing nothing is fine";
}

} // namespace
