// The manager against an unprivileged local user who speaks the transport directly (or floods
// it through the client library): whatever that user does, the manager's descriptors, threads,
// CPU and memory stay bounded, root is served throughout, and once the attacker is gone
// everything is back where it started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "manager.h"
#include "ipc_test_util.h"
#include "manager_figures.h"

using namespace ipctest;
using attacktest::describe;
using attacktest::Figures;
using attacktest::figures_of;

namespace {

// The manager runs with this descriptor limit, so that an attack reaches it in a moment.
constexpr rlim_t kManagerFds = 1024;

bool eventually(const std::function<bool()> &pred, int ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What the manager's resident memory may keep once an attack is over. The sanitizer's
// allocator holds freed blocks back (its quarantine) and maps shadow for what was touched, so
// its builds keep more of the peak than the manager's own allocator would.
#if defined(KORVAN_ASAN)
constexpr long kRssSlackKb = 16 * 1024;
#else
constexpr long kRssSlackKb = 8 * 1024;
#endif

class ManagerUnderAttack : public ::testing::Test {
protected:
    // The manager's descriptor limit.
    rlim_t manager_fds_ = kManagerFds;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the attacker runs as another user (nobody)";
        std::string why;
        peer_ = peer_path_for_other_users(&why);
        ASSERT_FALSE(peer_.empty()) << why;
        root_ = std::make_unique<init_test::root_dir>();
        chmod(root_->path().c_str(), 0755);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low{manager_fds_ < saved.rlim_max ? manager_fds_ : saved.rlim_max, saved.rlim_max};
        setrlimit(RLIMIT_NOFILE, &low);
        mgr_ = std::make_unique<init_test::manager>(*root_, std::vector<std::string>{"-t", "2"},
                                                    std::vector<std::string>{"KORVAN_IPC_ORPHAN_MS=500"});
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/1")) << mgr_->log_text();
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        ASSERT_EQ(attacktest::root_is_served(), "") << mgr_->log_text();
        start_ = figures_of(mgr_->pid());
    }

    void TearDown() override
    {
        if (mgr_) {
            int status = mgr_->terminate();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "manager status " << status << "\n"
                                                                        << mgr_->log_text();
        }
        unsetenv("KORVAN_ROOT");
    }

    // An attacker of user nobody (or of another user): `count` connections of one kind, held
    // until it is killed.
    void attack(Proc &p, const std::string &kind, int count, uid_t uid = 65534)
    {
        std::string id = std::to_string(uid);
        start(p, {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", peer_, "flood", "/dev/socket/1",
                  kind, std::to_string(count)});
        ASSERT_TRUE(p.wait_for("ready", 120000)) << p.describe();
    }

    // Root is served, and the manager does not spin while the attacker sits still.
    void expect_bounded_during_attack()
    {
        Figures now = figures_of(mgr_->pid());
        EXPECT_LT(now.fds, int(manager_fds_)) << describe(now);
        EXPECT_EQ(attacktest::root_is_served(), "") << describe(now) << "\n" << mgr_->log_text();
        long ticks = attacktest::cpu_over(mgr_->pid(), 1000);
        EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 3) << "CPU ticks in one second while the attacker idles";
    }

    // After the attacker went: descriptors and threads as at the start, memory given back
    // (unless `memory_too` is false: the cluster pool keeps what several users' buffers took
    // together, beyond the slack of one attack).
    void expect_back_to_start(bool memory_too = true)
    {
        Figures now;
        bool back = eventually([&] {
            now = figures_of(mgr_->pid());
            return now.fds <= start_.fds && now.threads <= start_.threads;
        });
        EXPECT_TRUE(back) << "start: " << describe(start_) << "\nnow: " << describe(now);
        if (memory_too) {
            EXPECT_LE(now.rss_kb, start_.rss_kb + kRssSlackKb)
                << "start: " << describe(start_) << "\nnow: " << describe(now);
        }
        EXPECT_EQ(attacktest::root_is_served(), "") << mgr_->log_text();
    }

    std::string peer_;
    std::unique_ptr<init_test::root_dir> root_;
    std::unique_ptr<init_test::manager> mgr_;
    Figures start_;
};

}  // namespace

// Empty frames (a datagram of their own on the transport, not a hang-up) that carry
// descriptors: every descriptor that came with them is closed.
TEST_F(ManagerUnderAttack, EmptyFramesCarryingDescriptorsLeaveNothingBehind)
{
    Proc a;
    attack(a, "empty-fds", 300);  // 4800 descriptors: far more than the manager may hold
    EXPECT_EQ(field(a.output, "opened"), "300");
    expect_bounded_during_attack();
    a.kill_now();
    ASSERT_TRUE(a.wait());
    expect_back_to_start();
}

// Set-up connections held idle, and connections through the client library: one user gets a
// share and is refused past it with an error that says so (not "family not supported"); the
// refusals are logged.
TEST_F(ManagerUnderAttack, OneUserCannotTakeEveryConnection)
{
    // A raw client reads the refusal's status from the welcome, a client of the library from
    // errno: both EAGAIN, the user's share being taken.
    for (const char *kind : {"hold", "sockets"}) {
        SCOPED_TRACE(kind);
        Proc a;
        attack(a, kind, 2000);
        int opened = std::stoi(field(a.output, "opened"));
        EXPECT_LT(opened, 2000);
        EXPECT_GT(opened, 50);
        EXPECT_EQ(field(a.output, "refused"), std::to_string(EAGAIN)) << a.output;
        expect_bounded_during_attack();
        // Root still opens many sockets of its own.
        Proc mine;
        start_peer(mine, {"flood", "/dev/socket/1", "sockets", "100"});
        ASSERT_TRUE(mine.wait_for("ready")) << mine.describe();
        EXPECT_EQ(field(mine.output, "opened"), "100") << mine.output;
        mine.kill_now();
        a.kill_now();
        ASSERT_TRUE(a.wait());
        ASSERT_TRUE(mine.wait());
        expect_back_to_start();
    }
    EXPECT_NE(mgr_->log_text().find("refused"), std::string::npos) << mgr_->log_text();
}

// Descriptors parked for requests never posted, and connections that never say hello: both
// are bounded per connection and per user, and neither is kept longer than its time.
TEST_F(ManagerUnderAttack, ParkedDescriptorsAndSilentConnectionsAreBoundedInNumberAndTime)
{
    for (const char *kind : {"park", "silent"}) {
        SCOPED_TRACE(kind);
        Proc a;
        attack(a, kind, 400);
        expect_bounded_during_attack();
        // The attacker is still there: what it ties up goes once its time is up.
        Figures now;
        EXPECT_TRUE(eventually([&] {
            now = figures_of(mgr_->pid());
            return now.fds <= start_.fds + 2;
        }, 20000)) << "start: " << describe(start_) << "\nnow: " << describe(now);
        a.kill_now();
        ASSERT_TRUE(a.wait());
        expect_back_to_start();
    }
}

// Connections whose client ended while a child of it holds their transports, all at once: the
// manager sees the child holding them and keeps them past the grace, without spinning; root is
// served meanwhile, and once the child goes everything is back where it started (the thread
// that looks for holders too).
TEST_F(ManagerUnderAttack, ConnectionsLeftToAChildLiveUntilTheChildGoes)
{
    Proc a;
    attack(a, "leave", 100);
    ASSERT_TRUE(a.wait()) << a.describe();
    pid_t holder = pid_t(std::stoi(field(a.output, "holder")));
    int opened = std::stoi(field(a.output, "opened"));
    ASSERT_GT(holder, 0);
    struct Reap {
        pid_t pid;
        ~Reap() { kill(pid, SIGKILL); }
    } reap{holder};
    EXPECT_GT(opened, 50) << a.output;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // four times the grace
    Figures now = figures_of(mgr_->pid());
    EXPECT_GE(now.fds, start_.fds + 2 * opened) << "connections ended while their transports were held\n"
                                                << describe(now);
    expect_bounded_during_attack();
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    expect_back_to_start();
}

// Buffers nobody reads: local stream pairs of one user, written full and never read. The user
// gets its share of the cluster pool and then ENOBUFS; everyone else is still served.
class ManagerUnderAttackWithManyDescriptors : public ManagerUnderAttack {
protected:
    ManagerUnderAttackWithManyDescriptors() { manager_fds_ = 20000; }
};

TEST_F(ManagerUnderAttackWithManyDescriptors, OneUserCannotFillTheClusterPool)
{
    Proc a;
    attack(a, "fill", 3000);
    EXPECT_EQ(field(a.output, "refused"), std::to_string(ENOBUFS)) << a.output;
    expect_bounded_during_attack();
    a.kill_now();
    ASSERT_TRUE(a.wait());
    expect_back_to_start();
}

// Unprivileged users who each take all they can, one after the other: each holds less than
// what the others left, so the third still gets connections and buffer storage (before, two
// users' shares took everything the unprivileged may have and the third got ENFILE at once).
TEST_F(ManagerUnderAttackWithManyDescriptors, EveryNewUserFindsRoomBesideTheOthers)
{
    struct Row {
        const char *kind;
        const char *figure;  // what each user got
    };
    for (const Row &r : {Row{"sockets", "opened"}, Row{"fill", "written"}}) {
        SCOPED_TRACE(r.kind);
        std::vector<std::unique_ptr<Proc>> users;
        std::vector<long long> got;
        for (uid_t uid : {uid_t(65534), uid_t(1000), uid_t(1001)}) {
            users.push_back(std::make_unique<Proc>());
            attack(*users.back(), r.kind, 4000, uid);
            got.push_back(std::atoll(field(users.back()->output, r.figure).c_str()));
            std::printf("[ figures ] %s: uid %u got %s %lld (refused %s)\n", r.kind, unsigned(uid), r.figure,
                        got.back(), field(users.back()->output, "refused").c_str());
        }
        EXPECT_GT(got[0], 0);
        EXPECT_GT(got[1], 0);
        EXPECT_GT(got[2], 0) << "the third user is refused everything";
        EXPECT_LE(got[1], got[0]);
        EXPECT_LE(got[2], got[1]);
        expect_bounded_during_attack();
        for (auto &u : users) {
            u->kill_now();
            ASSERT_TRUE(u->wait());
        }
        expect_back_to_start(false);
    }
}
