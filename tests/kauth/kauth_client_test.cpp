// Credentials belong to the client that opened: real client processes (root and uid 1000)
// connect to a channel of this process; a credential made while one client's request runs
// keeps that client's ids, whoever's request runs when it is asked later.
#include "sysctl_fixture.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.h"
#include "peer_receive.h"
#include "plat/client.h"
#include "plat/kernel.h"

using namespace sysctl_test;

namespace {

constexpr const char *kPath = "/test/kauth";

struct Held {
    int rcvid;
    struct _msg_info info;
};

class ClientIds : public SysctlTest {
protected:
    std::string root_dir;
    int chid = -1;
    int link = -1;
    std::vector<pid_t> kids;

    void SetUp() override
    {
        SysctlTest::SetUp();
        ASSERT_EQ(geteuid(), 0u) << "the test runs clients as root and as uid 1000";
        char tmpl[] = "/tmp/korvan-kauth-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_dir = tmpl;
        ASSERT_EQ(chmod(tmpl, 0755), 0);
        setenv("KORVAN_ROOT", tmpl, 1);
        chid = ChannelCreate(0);
        ASSERT_GE(chid, 0);
        link = plat_channel_listen(chid, kPath, 0666, nullptr);
        ASSERT_GT(link, 0);
    }
    void TearDown() override
    {
        // Clients a failed test never answered are killed after a while.
        for (pid_t k : kids) {
            int st;
            korvan_test::wait_bounded(k, 10000, &st);
        }
        if (link > 0)
            plat_channel_unlisten(link);
        if (chid >= 0)
            ChannelDestroy(chid);
        std::string rm = "rm -rf " + root_dir;
        if (!root_dir.empty() && std::system(rm.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_dir;
        SysctlTest::TearDown();
    }

    // A client process with that uid: connects, sends one request and waits for the reply.
    void spawn(uid_t uid)
    {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            if (uid != 0) {
                gid_t g = 1000;
                if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0)
                    _exit(2);
            }
            int coid = plat_connect(kPath, 0);
            if (coid < 0)
                _exit(3);
            char reply[4];
            long r = MsgSend(coid, "req", 4, reply, sizeof(reply));
            _exit(r == 0 ? 0 : 4);
        }
        kids.push_back(p);
    }

    // The next request of a client while one of them lives (bounded): a failed receive says
    // what became of the clients.
    Held receive()
    {
        Held h{};
        char buf[16];
        h.rcvid = korvan_test::receive_while_alive(kids, chid, buf, sizeof(buf), &h.info);
        if (h.rcvid <= 0)
            ADD_FAILURE() << "no request: " << std::strerror(-h.rcvid) << "; " << clients_state();
        return h;
    }

    std::string clients_state() const
    {
        std::string out;
        for (pid_t k : kids)
            out += "client " + std::to_string(k) + " " + korvan_test::child_state(k) + "; ";
        return out;
    }

    // Reaps the client (bounded): its status, or -1 when it did not end in time (it is killed).
    int reap(pid_t k)
    {
        int st = -1;
        if (!korvan_test::wait_bounded(k, 20000, &st))
            ADD_FAILURE() << "client " << k << " did not end within 20 s";
        return st;
    }
};

// A proc serving the request.
void serve(struct lwp *p, const Held &h)
{
    std::memset(p, 0, sizeof(*p));
    p->l_msgtype = 0x113;
    p->l_ctp.rcvid = h.rcvid;
    p->l_ctp.info = h.info;
}

TEST_F(ClientIds, DecisionsAreOnTheOpener)
{
    spawn(1000);
    spawn(0);
    Held a = receive(), b = receive();
    ASSERT_GT(a.rcvid, 0);
    ASSERT_GT(b.rcvid, 0);
    _client_info ia;
    ASSERT_EQ(ConnectClientInfo(a.info.scoid, &ia, 0), 0);
    if (ia.cred.euid == 0)
        std::swap(a, b);  // a: the uid 1000 client, b: root

    struct lwp pa, pb;
    struct lwp *saved = curlwp;
    serve(&pa, a);
    curlwp = &pa;
    kauth_cred_t opened_by_user = kauth_cred_alloc();
    serve(&pb, b);
    curlwp = &pb;
    kauth_cred_t opened_by_root = kauth_cred_alloc();

    // While root's request runs, the user's credential still says uid 1000.
    EXPECT_EQ(kauth_cred_geteuid(opened_by_user), 1000u);
    EXPECT_EQ(kauth_cred_getegid(opened_by_user), 1000u);
    EXPECT_EQ(kauth_authorize_generic(opened_by_user, KAUTH_GENERIC_ISSUSER, nullptr), EPERM);
    EXPECT_EQ(kauth_authorize_network(opened_by_user, KAUTH_NETWORK_BIND, KAUTH_REQ_NETWORK_BIND_PRIVPORT, nullptr,
                                      nullptr, nullptr),
              EPERM);
    // And the other way round.
    curlwp = &pa;
    EXPECT_EQ(kauth_cred_geteuid(opened_by_root), 0u);
    EXPECT_EQ(kauth_authorize_generic(opened_by_root, KAUTH_GENERIC_ISSUSER, nullptr), 0);

    ASSERT_EQ(MsgReply(a.rcvid, 0, nullptr, 0), 0);
    ASSERT_EQ(MsgReply(b.rcvid, 0, nullptr, 0), 0);
    // The proc is idle now: a credential made now has no client.
    pa.l_msgtype = 0;
    kauth_cred_t later = kauth_cred_alloc();
    EXPECT_EQ(kauth_cred_geteuid(later), KAUTH_NOBODY_ID);
    EXPECT_EQ(kauth_authorize_generic(later, KAUTH_GENERIC_ISSUSER, nullptr), EPERM);
    curlwp = saved;
    kauth_cred_free(opened_by_user);
    kauth_cred_free(opened_by_root);
    kauth_cred_free(later);
    for (pid_t k : kids) {
        int st = reap(k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client " << k << " status " << st;
    }
    kids.clear();
}

TEST_F(ClientIds, FixedAtOpenNotAtEveryQuestion)
{
    // The request that created the credential may be long gone (its server connection even
    // reused); the ids stay those of the opener.
    spawn(1000);
    Held a = receive();
    ASSERT_GT(a.rcvid, 0);
    struct lwp pa;
    serve(&pa, a);
    struct lwp *saved = curlwp;
    curlwp = &pa;
    kauth_cred_t c = kauth_cred_alloc();
    ASSERT_EQ(MsgReply(a.rcvid, 0, nullptr, 0), 0);
    reap(kids[0]);
    kids.clear();
    spawn(0);
    Held b = receive();
    serve(&pa, b);
    EXPECT_EQ(kauth_cred_geteuid(c), 1000u);
    MsgReply(b.rcvid, 0, nullptr, 0);
    curlwp = saved;
    kauth_cred_free(c);
}

}  // namespace
