// Message passing between processes: this test is the server (or, where said, the client),
// ipc_peer processes are the other side.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/times.h>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "ipc_text.h"
#include "peer_receive.h"
#include "plat/client.h"
#include "plat/kernel.h"
#include "plat/ring.h"

using namespace ipctest;

namespace {

constexpr uint32_t kOpEcho = 1;

struct Server {
    int chid = -1;
    int link = -1;
    std::string path;
    explicit Server(unsigned flags, const char *p = "/dev/ipc-test", unsigned mode = 0666, void *cookie = nullptr)
        : path(p)
    {
        chid = ChannelCreate(flags);
        EXPECT_GT(chid, 0);
        link = plat_channel_listen(chid, p, mode, cookie);
        EXPECT_GT(link, 0) << strerror(errno);
    }
    ~Server() { ChannelDestroy(chid); }
};

// Receives a message whole (reading what did not fit the first buffer).
int receive_all(int chid, std::vector<uint8_t> &msg, _msg_info &info)
{
    msg.resize(65536);
    int rcvid = MsgReceive(chid, msg.data(), msg.size(), &info);
    if (rcvid <= 0)
        return rcvid;
    msg.resize(info.srcmsglen);
    if (info.srcmsglen > info.msglen) {
        ssize_t n = MsgRead(rcvid, msg.data() + info.msglen, info.srcmsglen - info.msglen, info.msglen);
        EXPECT_EQ(size_t(n), info.srcmsglen - info.msglen);
    }
    return rcvid;
}

// Serves echo requests on chid until a pulse with code 1 arrives; other pulses are ignored.
void echo_loop(int chid, std::atomic<long> *served = nullptr)
{
    std::vector<uint8_t> msg;
    for (;;) {
        _msg_info info;
        int rcvid = receive_all(chid, msg, info);
        if (rcvid == 0) {
            _pulse p;
            memcpy(&p, msg.data(), sizeof p);
            if (p.code == 1)
                return;
            continue;
        }
        if (rcvid < 0)
            return;
        uint32_t op;
        memcpy(&op, msg.data(), 4);
        if (op != kOpEcho || msg.size() < 8) {
            MsgError(rcvid, ENOSYS);
            continue;
        }
        for (size_t i = 8; i < msg.size(); ++i)
            ++msg[i];
        MsgReply(rcvid, long(msg.size() - 8), msg.data() + 8, msg.size() - 8);
        if (served)
            ++*served;
    }
}

void stop_loop(int chid, int threads = 1)
{
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    for (int i = 0; i < threads; ++i)
        MsgSendPulse(coid, 1, 1, 0);
    ConnectDetach(coid);
}

// Receives with a bound; 0 pulse, > 0 message, -ETIMEDOUT.
int receive_for(int chid, void *buf, size_t len, _msg_info *info, uint64_t ns)
{
    timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
    return MsgReceive_r(chid, buf, len, info);
}

// Waits for a pulse with the given code (others are skipped), bounded.
bool wait_pulse(int chid, int code, _pulse *out)
{
    for (int i = 0; i < 2000; ++i) {
        _pulse p{};
        _msg_info info;
        int r = receive_for(chid, &p, sizeof p, &info, 10000000);
        if (r == 0 && p.code == code) {
            *out = p;
            return true;
        }
        if (r > 0)
            MsgError(r, EBUSY);
    }
    return false;
}

// Receives pulses only (so that the pump sets clients up) until stop.
void pulses_only_until(int chid, std::atomic<bool> &stop)
{
    while (!stop) {
        uint64_t ns = 2000000;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        MsgReceivePulse_r(chid, nullptr, 0, nullptr);
    }
}

int count_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// CPU time this process has used, in clock ticks.
long attack_cpu_ticks()
{
    tms t{};
    times(&t);
    return long(t.tms_utime + t.tms_stime);
}

int count_region_maps()
{
    std::ifstream f("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        n += line.find("korvan-ipc") != std::string::npos;
    return n;
}

class IpcProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(make_root().empty()); }
};

}  // namespace

TEST_F(IpcProcess, EchoOfEverySizeAcrossProcesses)
{
    Server s(0);
    std::thread loop([&] { echo_loop(s.chid); });
    // In the slot itself, in the mapped window, and past it (through the region's descriptor).
    struct {
        int count;
        size_t size;
    } cases[] = {{2000, 16}, {500, 150}, {200, 5000}, {50, 70000}, {4, 3u << 20}};
    std::vector<Proc> peers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        start_peer(peers[i], {"echo", s.path, std::to_string(cases[i].count), std::to_string(cases[i].size)});
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(peers[i].wait()) << cases[i].size;
        EXPECT_EQ(peers[i].exit_code(), 0) << cases[i].size << ": " << peers[i].output;
        EXPECT_EQ(field(peers[i].output, "ok"), std::to_string(cases[i].count));
    }
    stop_loop(s.chid);
    loop.join();
}

TEST_F(IpcProcess, VectorsSpanSeveralBuffers)
{
    Server s(0);
    Proc p;
    start_peer(p, {"vectors", s.path});
    for (size_t scale : {size_t(1), size_t(1000)}) {
        size_t len[4] = {13, 50, 1000, 100000};
        std::vector<uint8_t> part[4];
        iov_t iov[4];
        for (int i = 0; i < 4; ++i) {
            part[i].assign(len[i], 0);
            SETIOV(&iov[i], part[i].data(), len[i]);
        }
        _msg_info info;
        int rcvid = MsgReceivev(s.chid, iov, 4, &info);
        ASSERT_GT(rcvid, 0);
        ASSERT_EQ(info.srcmsglen, 36 * scale);
        ASSERT_EQ(info.msglen, 36 * scale);
        EXPECT_EQ(info.dstmsglen, 53 * scale);
        size_t k = 0;
        for (int i = 0; i < 4 && k < info.msglen; ++i)
            for (size_t j = 0; j < len[i] && k < info.msglen; ++j, ++k)
                ASSERT_EQ(part[i][j], uint8_t(k * 7)) << "byte " << k;
        // Reply in three parts of odd sizes covering the client's whole buffer.
        size_t total = info.dstmsglen, a = 5, b = total / 2;
        std::vector<uint8_t> out(total);
        for (size_t i = 0; i < total; ++i)
            out[i] = uint8_t(i * 3);
        iov_t riov[3] = {{out.data(), a}, {out.data() + a, b - a}, {out.data() + b, total - b}};
        ASSERT_EQ(MsgReplyv(rcvid, 0, riov, 3), 0);
    }
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_code(), 0) << p.output;
    EXPECT_NE(p.output.find("ok 1000"), std::string::npos) << p.output;
}

TEST_F(IpcProcess, ReadsAndWritesAtOffsetsStopAtTheEnds)
{
    // A tiny exchange (send and reply in the slot's control line) and a larger one (the data
    // in the slot's own area): the same bounds hold for both. What was written reaches the
    // client whether the request ends in a reply or in an error.
    struct {
        size_t payload, reply;
        bool error;
    } sizes[] = {{16, 20, false}, {64, 32, false}, {400, 200, false}, {16, 20, true}, {400, 200, true}};
    for (auto &z : sizes) {
        SCOPED_TRACE("payload " + std::to_string(z.payload) + ", reply " + std::to_string(z.reply) +
                     (z.error ? ", error" : ""));
        Server s(0);
        Proc p;
        start_peer(p, {"send", s.path, std::to_string(z.payload), std::to_string(z.reply)});
        const size_t sent = 4 + z.payload;  // op + payload
        uint8_t head[8];
        _msg_info info;
        int rcvid = MsgReceive(s.chid, head, sizeof head, &info);
        ASSERT_GT(rcvid, 0);
        ASSERT_EQ(info.srcmsglen, sent);
        ASSERT_EQ(info.dstmsglen, z.reply);
        struct {
            size_t offset, len;
            ssize_t want;
        } reads[] = {{4, 8, 8},    {10, 10, 10},           {sent - 8, 10, 8},
                     {sent, 5, 0}, {sent + 1, 1, -EFAULT}, {1u << 30, 1, -EFAULT}};
        for (auto &r : reads) {
            uint8_t buf[32];
            ssize_t got = MsgRead_r(rcvid, buf, r.len, r.offset);
            EXPECT_EQ(got, r.want) << "read at " << r.offset;
            for (ssize_t i = 0; i < got; ++i)
                ASSERT_EQ(buf[i], uint8_t(r.offset - 4 + size_t(i)));
        }
        struct {
            size_t offset;
            const char *data;
            ssize_t want;
        } writes[] = {{4, "wxyz", 4},
                      {z.reply - 2, "TAIL", 2},
                      {z.reply, "X", 0},
                      {z.reply + 1, "N", -EFAULT},
                      {size_t(1) << 40, "N", -EFAULT}};
        for (auto &w : writes)
            EXPECT_EQ(MsgWrite_r(rcvid, w.data, strlen(w.data), w.offset), w.want) << "write at " << w.offset;
        if (z.error)
            ASSERT_EQ(MsgError(rcvid, ENOMEM), 0);
        else
            ASSERT_EQ(MsgReply(rcvid, 7, "ab", 2), 0);
        ASSERT_TRUE(p.wait());
        EXPECT_EQ(field(p.output, "status"), z.error ? "-1" : "7");
        EXPECT_EQ(field(p.output, "errno"), z.error ? std::to_string(ENOMEM) : "0");
        // Only what was written changed: the rest of the client's buffer is as it was.
        std::vector<uint8_t> want(z.reply, 0xee);
        if (!z.error)
            memcpy(want.data(), "ab", 2);
        memcpy(want.data() + 4, "wxyz", 4);
        memcpy(want.data() + z.reply - 2, "TA", 2);
        EXPECT_EQ(field(p.output, "reply"), hex(want.data(), want.size()));
    }
}

// One signal, whether it lands while the client still polls for the reply (a long polling
// budget keeps it there) or once it sleeps: a handler without SA_RESTART ends the wait, the
// server hears of it and the client gets EINTR; one with SA_RESTART only runs, and the call
// goes on to the server's reply.
struct one_signal_case {
    const char *name;
    const char *handler;
    const char *poll_ns;
};
constexpr one_signal_case kOneSignal[] = {
    {"no restart, polling", "--sigusr1", "30000000000"},
    {"no restart, asleep", "--sigusr1", "0"},
    {"restart, polling", "--sigusr1-restart", "30000000000"},
    {"restart, asleep", "--sigusr1-restart", "0"},
};

TEST_F(IpcProcess, OneSignalWhileTheRequestIsHeldEndsTheWaitUnlessItsHandlerRestarts)
{
    for (const one_signal_case &c : kOneSignal) {
        SCOPED_TRACE(c.name);
        bool restart = strcmp(c.handler, "--sigusr1-restart") == 0;
        Server s(CHF_UNBLOCK);
        Proc p;
        start_peer(p, {"send", s.path, "4", "4", c.handler, "--poll-ns", c.poll_ns});
        _msg_info info;
        int rcvid = MsgReceive(s.chid, nullptr, 0, &info);
        ASSERT_GT(rcvid, 0);
        ASSERT_TRUE(p.wait_for("sending"));
        kill(p.pid, SIGUSR1);
        _pulse pl{};
        if (!restart) {
            ASSERT_EQ(receive_for(s.chid, &pl, sizeof pl, nullptr, 20000000000), 0);
            EXPECT_EQ(pl.code, PULSE_CODE_UNBLOCK);
            EXPECT_EQ(pl.value.sival_int, rcvid);
            EXPECT_EQ(pl.scoid, info.scoid);
            ASSERT_EQ(MsgInfo(rcvid, &info), 0);
            EXPECT_EQ(info.flags & MI_UNBLOCK_REQ, MI_UNBLOCK_REQ);
            // The request stays held until the server answers.
            EXPECT_FALSE(p.wait(10));
            ASSERT_EQ(MsgError(rcvid, EINTR), 0);
        } else {
            // Nothing asks for the request back; the client waits on for the reply.
            EXPECT_EQ(receive_for(s.chid, &pl, sizeof pl, nullptr, 300000000), -ETIMEDOUT);
            EXPECT_FALSE(p.wait(10));
            uint32_t r = 0x5a5a5a5a;
            ASSERT_EQ(MsgReply(rcvid, 7, &r, sizeof r), 0);
        }
        ASSERT_TRUE(p.wait());
        EXPECT_EQ(field(p.output, "errno"), restart ? "0" : std::to_string(EINTR));
        EXPECT_EQ(field(p.output, "status"), restart ? "7" : "-1");
        EXPECT_EQ(field(p.output, "handled"), "1");
    }
}

TEST_F(IpcProcess, ClientInterruptedBeforeTheServerTookItWithdrawsTheRequest)
{
    Server s(CHF_UNBLOCK);
    Proc p;
    start_peer(p, {"send", s.path, "4", "4", "--sigusr1"});
    // The set-up needs the server's pump; the request then waits in the client's slot, as the
    // server receives pulses only.
    std::atomic<bool> stop{false};
    std::thread pump([&] { pulses_only_until(s.chid, stop); });
    ASSERT_TRUE(p.wait_for("sending"));
    for (int i = 0; i < 4000 && !p.wait(5); ++i)
        kill(p.pid, SIGUSR1);
    stop = true;
    pump.join();
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "errno"), std::to_string(EINTR));
    // Withdrawn: nothing reaches the server.
    _msg_info info;
    EXPECT_EQ(receive_for(s.chid, nullptr, 0, &info, 20000000), -ETIMEDOUT);
}

TEST_F(IpcProcess, AWithdrawnRequestIsNeverTakenAndATakenOneNeverWithdrawn)
{
    // The client bounds the wait until its request is taken; the server takes each one after
    // a pause of its own and holds it a while, so that many bounds end just as the take
    // happens or while the request is held. Whatever the race, a request the server received
    // is answered, and one the client gave up on never reached the server.
    Server s(CHF_UNBLOCK);
    constexpr int kRequests = 2000;
    Proc p;
    start_peer(p, {"withdraw", s.path, std::to_string(kRequests)});
    long received = 0;
    std::vector<uint8_t> msg(64);
    for (unsigned i = 0;; ++i) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10 + (i * 7919) % 60);
        while (std::chrono::steady_clock::now() < until) {
        }
        _msg_info info;
        uint64_t ns = 100000000;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        int rcvid = MsgReceive_r(s.chid, msg.data(), msg.size(), &info);
        if (rcvid == -ETIMEDOUT) {
            pollfd gone{p.pidfd, POLLIN, 0};
            if (poll(&gone, 1, 0) == 1)
                break;  // the client is done, and nothing is left to take
            continue;
        }
        ASSERT_GE(rcvid, 0);
        if (rcvid == 0)
            continue;  // the unblock of a request taken as its bound ended: it is answered all the same
        ++received;
        // Held a while too, now and then longer than the client polls: its bound may end
        // while its request is held.
        until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 8 == 0 ? 400 : (i * 104729) % 40);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(MsgReply(rcvid, 1, nullptr, 0), 0);
    }
    ASSERT_TRUE(p.wait());
    long answered = std::stol(field(p.output, "answered")), withdrawn = std::stol(field(p.output, "withdrawn"));
    EXPECT_EQ(field(p.output, "other"), "0");
    EXPECT_EQ(answered + withdrawn, kRequests);
    EXPECT_EQ(received, answered);
}

TEST_F(IpcProcess, WithoutUnblockPulsesAnInterruptedClientIsReleasedAtOnce)
{
    Server s(0);
    Proc p;
    start_peer(p, {"send", s.path, "4", "4", "--sigusr1"});
    int rcvid = MsgReceive(s.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    for (int i = 0; i < 4000 && !p.wait(5); ++i) {
        kill(p.pid, SIGUSR1);
        // The layer answers the client itself; a receive lets the pump read its request.
        receive_for(s.chid, nullptr, 0, nullptr, 1000000);
    }
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "errno"), std::to_string(EINTR));
    EXPECT_EQ(MsgReply_r(rcvid, 0, nullptr, 0), -ESRCH);
}

TEST_F(IpcProcess, TimeoutsReachTheServerAsUnblocks)
{
    Server s(CHF_UNBLOCK);
    Proc held, waiting;
    start_peer(held, {"send", s.path, "4", "4", "--timeout-ns", "30000000"});
    int rcvid = MsgReceive(s.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    _pulse pl;
    ASSERT_TRUE(wait_pulse(s.chid, PULSE_CODE_UNBLOCK, &pl));
    EXPECT_EQ(pl.value.sival_int, rcvid);
    ASSERT_EQ(MsgError(rcvid, ETIMEDOUT), 0);
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(field(held.output, "errno"), std::to_string(ETIMEDOUT));
    // Not taken in time (the server receives pulses only): the client gives up on its own.
    std::atomic<bool> stop{false};
    std::thread pump([&] { pulses_only_until(s.chid, stop); });
    start_peer(waiting, {"send", s.path, "4", "4", "--timeout-ns", "30000000"});
    ASSERT_TRUE(waiting.wait());
    stop = true;
    pump.join();
    EXPECT_EQ(field(waiting.output, "errno"), std::to_string(ETIMEDOUT));
    EXPECT_EQ(receive_for(s.chid, nullptr, 0, nullptr, 10000000), -ETIMEDOUT);
}

TEST_F(IpcProcess, ClientKilledMidRequestIsDisconnectedAndEverythingItHeldIsFreed)
{
    Server s(CHF_UNBLOCK | CHF_DISCONNECT);
    int fds0 = count_fds(), maps0 = count_region_maps();
    plat_ipc_stats st0;
    plat_ipc_stats_get(&st0);
    Proc p;
    start_peer(p, {"send", s.path, "100000", "100000"});
    _msg_info info;
    int rcvid = MsgReceive(s.chid, nullptr, 0, &info);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(info.pid, p.pid);
    EXPECT_GT(count_fds(), fds0);
    EXPECT_GT(count_region_maps(), maps0);
    p.kill_now(SIGKILL);
    ASSERT_TRUE(p.wait());
    _pulse unblock{}, disc{};
    ASSERT_TRUE(wait_pulse(s.chid, PULSE_CODE_DISCONNECT, &disc));
    EXPECT_EQ(disc.scoid, info.scoid);
    // Its held request is gone with it.
    EXPECT_EQ(MsgReply_r(rcvid, 0, "x", 1), -ESRCH);
    EXPECT_EQ(MsgRead_r(rcvid, &unblock, 1, 0), -ESRCH);
    // The scoid stays reserved (still describing the client) until the server lets it go.
    _client_info ci;
    ASSERT_EQ(ConnectClientInfo(info.scoid, &ci, 8), 0);
    EXPECT_EQ(ci.pid, info.pid);
    EXPECT_EQ(plat_scoid_release(info.scoid), 0);
    EXPECT_EQ(ConnectClientInfo_r(info.scoid, &ci, 8), -ESRCH);
    EXPECT_EQ(plat_scoid_release_r(info.scoid), -ESRCH);
    EXPECT_EQ(count_fds(), fds0);
    EXPECT_EQ(count_region_maps(), maps0);
    plat_ipc_stats st1;
    plat_ipc_stats_get(&st1);
    EXPECT_EQ(st1.disconnects, st0.disconnects + 1);
}

TEST_F(IpcProcess, TwoHundredClientsAtOnce)
{
    Server s(0);
    std::atomic<long> served{0};
    std::thread loops[2] = {std::thread([&] { echo_loop(s.chid, &served); }),
                            std::thread([&] { echo_loop(s.chid, &served); })};
    constexpr int kClients = 200, kEach = 25;
    std::vector<Proc> peers(kClients);
    for (auto &p : peers)
        start_peer(p, {"echo", s.path, std::to_string(kEach), "100"});
    for (auto &p : peers) {
        ASSERT_TRUE(p.wait(120000));
        EXPECT_EQ(p.exit_code(), 0) << p.output;
    }
    EXPECT_EQ(served.load(), kClients * kEach);
    stop_loop(s.chid, 2);
    for (auto &l : loops)
        l.join();
}

TEST_F(IpcProcess, CredentialsOfAClientOfAnotherUserAreThatUsersAsTheKernelSaysThem)
{
    Server s(0);
    Server priv(0, "/dev/private", 0600);
    Proc p, refused;
    std::string why;
    std::string peer = peer_path_for_other_users(&why);
    ASSERT_FALSE(peer.empty()) << why;
    start(p, {"setpriv", "--reuid=4242", "--regid=4343", "--groups=5001,5002", peer, "send", s.path, "4", "4"});
    _msg_info info;
    int rcvid = korvan_test::receive_while_alive(p.pid, s.chid, nullptr, 0, &info);
    ASSERT_GT(rcvid, 0) << strerror(-rcvid) << "; " << p.describe();
    _client_info ci;
    ASSERT_EQ(ConnectClientInfo(info.scoid, &ci, 8), 0);
    EXPECT_EQ(ci.pid, p.pid);
    EXPECT_EQ(ci.cred.euid, 4242u);
    EXPECT_EQ(ci.cred.ruid, 4242u);
    EXPECT_EQ(ci.cred.egid, 4343u);
    ASSERT_EQ(ci.cred.ngroups, 2u);
    EXPECT_EQ(ci.cred.grouplist[0], 5001u);
    EXPECT_EQ(ci.cred.grouplist[1], 5002u);
    ASSERT_EQ(ConnectClientInfo(info.scoid, &ci, 1), 0);
    EXPECT_EQ(ci.cred.ngroups, 1u);
    MsgReply(rcvid, 0, nullptr, 0);
    ASSERT_TRUE(p.wait()) << p.describe();
    EXPECT_EQ(field(p.output, "status"), "0") << p.describe();
    // A path of mode 0600 is the server's user's only.
    start(refused, {"setpriv", "--reuid=4242", "--regid=4343", "--clear-groups", peer, "send", priv.path, "4", "4"});
    ASSERT_TRUE(refused.wait()) << refused.describe();
    EXPECT_EQ(field(refused.output, "connect_errno"), std::to_string(EACCES)) << refused.describe();
}

TEST_F(IpcProcess, ClientsThatBreakTheProtocolAreRefusedWhileOthersAreServed)
{
    Server s(CHF_DISCONNECT);
    std::atomic<long> served{0};
    std::thread loop([&] {
        std::vector<uint8_t> msg;
        for (;;) {
            _msg_info info;
            int rcvid = receive_all(s.chid, msg, info);
            if (rcvid == 0) {
                _pulse p;
                memcpy(&p, msg.data(), sizeof p);
                if (p.code == PULSE_CODE_DISCONNECT) {
                    plat_scoid_release(p.scoid);
                    continue;
                }
                if (p.code == 1)
                    return;
                ADD_FAILURE() << "pulse " << int(p.code);
                continue;
            }
            ASSERT_GT(rcvid, 0);
            for (size_t i = 8; i < msg.size(); ++i)
                ++msg[i];
            MsgReply(rcvid, long(msg.size() - 8), msg.data() + 8, msg.size() - 8);
            ++served;
        }
    });
    plat_ipc_stats st0;
    plat_ipc_stats_get(&st0);
    Proc good;
    start_peer(good, {"echo", s.path, "20000", "64"});
    Proc silent;
    start_peer(silent, {"garbage", s.path, "silent"});
    const char *refused[] = {"bytes",    "short", "long",   "nofd",  "twofds",  "pipe",
                             "unsealed", "small", "nslots", "magic", "readonly"};
    const char *dropped[] = {"range",         "wrap",       "reply-range", "outside",     "tiny-long", "pulse-frame",
                             "unknown-frame", "fd-on-bell", "hello-again", "fds-missing", "fds-count"};
    for (const char *kind : refused) {
        Proc g;
        start_peer(g, {"garbage", s.path, kind});
        ASSERT_TRUE(g.wait()) << kind;
        EXPECT_EQ(field(g.output, "answer"), std::to_string(EPROTO)) << kind;
    }
    for (const char *kind : dropped) {
        Proc g;
        start_peer(g, {"garbage", s.path, kind});
        ASSERT_TRUE(g.wait()) << kind;
        EXPECT_EQ(field(g.output, "answer"), "disconnected") << kind;
    }
    Proc flood;
    start_peer(flood, {"garbage", s.path, "bell-flood"});
    ASSERT_TRUE(flood.wait());
    ASSERT_TRUE(good.wait(120000));
    EXPECT_EQ(good.exit_code(), 0) << good.output;
    EXPECT_EQ(field(good.output, "ok"), "20000");
    plat_ipc_stats st1;
    plat_ipc_stats_get(&st1);
    EXPECT_GE(st1.refused - st0.refused, std::size(refused));
    EXPECT_GE(st1.violations - st0.violations, std::size(dropped));
    silent.kill_now();
    stop_loop(s.chid);
    loop.join();
}

TEST_F(IpcProcess, ClientsCannotSendPulses)
{
    Server s(CHF_DISCONNECT);
    std::atomic<int> pulses{0};
    std::thread loop([&] {
        for (;;) {
            _pulse p;
            _msg_info info;
            int rcvid = MsgReceive(s.chid, &p, sizeof p, &info);
            if (rcvid > 0) {
                MsgReply(rcvid, 0, nullptr, 0);
                continue;
            }
            if (rcvid == 0 && p.code == 1)
                return;
            if (rcvid == 0 && p.code == PULSE_CODE_DISCONNECT) {
                plat_scoid_release(p.scoid);
                continue;
            }
            ++pulses;
        }
    });
    Proc p;
    start_peer(p, {"pulse", s.path});
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "pulse_result"), "-1");
    EXPECT_EQ(field(p.output, "pulse_errno"), std::to_string(EPERM));
    EXPECT_EQ(field(p.output, "still_served"), "0");
    EXPECT_EQ(field(p.output, "after_raw_pulse"), std::to_string(ESRCH));
    stop_loop(s.chid);
    loop.join();
    EXPECT_EQ(pulses.load(), 0);
}

TEST_F(IpcProcess, AClientsRingsQueueOnePulseAtATimeAndItsRingMapsIntoTheServer)
{
    Server s(CHF_DISCONNECT);
    Proc p;
    start_peer(p, {"ring", s.path});
    auto receive = [&](int *ring_pulses, _msg_info *info) {
        for (int i = 0; i < 1000; ++i) {
            char buf[64];
            int rcvid = receive_for(s.chid, buf, sizeof buf, info, 100000000);
            if (rcvid > 0)
                return rcvid;
            _pulse pl;
            memcpy(&pl, buf, sizeof pl);
            if (rcvid == 0 && pl.code == PULSE_CODE_RING) {
                ++*ring_pulses;
                EXPECT_EQ(pl.value.sival_int, pl.scoid);
            }
        }
        return -1;
    };
    int before = 0, ring_pulses = 0;
    _msg_info info;
    int rcvid = receive(&before, &info);
    ASSERT_GT(rcvid, 0) << p.describe();
    MsgReply(rcvid, 0, nullptr, 0);
    // Nobody receives while the client rings: its 200 frames wait on its socket, and each turn
    // of the pump reads at most 32 of them and queues at most one pulse.
    ASSERT_TRUE(p.wait_for("rang")) << p.describe();
    EXPECT_EQ(field(p.output, "rang"), "200");
    rcvid = receive(&ring_pulses, &info);
    ASSERT_GT(rcvid, 0) << p.describe();
    // What the client wrote is in the ring the server maps.
    uint64_t off = std::stoull(field(p.output, "ring_off"));
    size_t len = std::stoull(field(p.output, "ring_len"));
    int scoid = info.scoid;
    struct Bad {
        const char *what;
        int scoid;
        uint64_t off;
        size_t len;
        int err;
    } bad[] = {
        {"an offset inside a page", scoid, off + 1, len, EINVAL},
        {"past the region", scoid, uint64_t(1) << 40, len, EINVAL},
        {"no length", scoid, off, 0, EINVAL},
        {"no such connection", scoid ^ 0x155, off, len, ESRCH},
        {"a negative id", -1, off, len, ESRCH},
    };
    for (const Bad &b : bad) {
        errno = 0;
        EXPECT_EQ(plat_scoid_map(b.scoid, b.off, b.len), nullptr) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
    }
    void *map = plat_scoid_map(scoid, off, len);
    ASSERT_NE(map, nullptr) << strerror(errno);
    MsgReply(rcvid, 0, nullptr, 0);
    ASSERT_TRUE(p.wait()) << p.describe();
    EXPECT_EQ(field(p.output, "still_served"), "0");
    // The rest of the rings' pulses come before its disconnect.
    _pulse gone{};
    for (int i = 0; i < 1000 && gone.code != PULSE_CODE_DISCONNECT; ++i) {
        _pulse pl{};
        if (receive_for(s.chid, &pl, sizeof pl, &info, 100000000) == 0) {
            ring_pulses += pl.code == PULSE_CODE_RING;
            if (pl.code == PULSE_CODE_DISCONNECT)
                gone = pl;
        }
    }
    EXPECT_EQ(gone.code, PULSE_CODE_DISCONNECT);
    plat_scoid_release(gone.scoid);
    EXPECT_GE(ring_pulses, 1);
    EXPECT_LE(ring_pulses, 200 / 32 + 1);
    // The mapping outlives the client.
    EXPECT_EQ(memcmp(static_cast<uint8_t *>(map) + PLAT_RING_HDR, "ringbytes", 9), 0);
    plat_scoid_unmap(map, len);
}

TEST_F(IpcProcess, WakeUpsThatFindTheTransportFullStillArrive)
{
    // The filler's own kind of wake-up reaches the server anyway; the other kind shows a loss.
    const char *fillers[] = {"ring", "bell"};
    for (const char *filler : fillers) {
        SCOPED_TRACE(filler);
        Server s(CHF_DISCONNECT);
        Proc p;
        start_peer(p, {"full", s.path, filler});
        _msg_info info;
        char buf[64];
        int rcvid = -1;
        for (int i = 0; i < 600 && rcvid <= 0; ++i)
            rcvid = receive_for(s.chid, buf, sizeof buf, &info, 100000000);
        ASSERT_GT(rcvid, 0) << p.describe();
        MsgReply(rcvid, 0, nullptr, 0);
        // A receive that finds nothing stops polling the client's slot; then nobody receives
        // until the client filled its transport and is waiting for its second request.
        EXPECT_LE(receive_for(s.chid, buf, sizeof buf, &info, 100000000), 0);
        ASSERT_TRUE(p.wait_for("put")) << p.describe();
        EXPECT_GT(std::stol(field(p.output, "filled")), 0);
        EXPECT_EQ(field(p.output, "refused_errno"), std::to_string(EAGAIN));
        EXPECT_EQ(field(p.output, "put"), "9");
        // The client's last request waits for its reply until both were seen (its ring frame
        // would go with it otherwise).
        int ring_pulses = 0, served = 0, last = -1;
        for (int i = 0; i < 600 && (served == 0 || ring_pulses == 0 || last < 0); ++i) {
            rcvid = receive_for(s.chid, buf, sizeof buf, &info, 100000000);
            if (rcvid > 0 && memcmp(buf, "last", 4) == 0) {
                last = rcvid;
            } else if (rcvid > 0) {
                EXPECT_EQ(memcmp(buf, "ping", 4), 0);
                MsgReply(rcvid, 0, nullptr, 0);
                ++served;
                continue;
            }
            _pulse pl;
            memcpy(&pl, buf, sizeof pl);
            if (rcvid == 0 && pl.code == PULSE_CODE_RING)
                ++ring_pulses;
        }
        EXPECT_EQ(served, 1) << "the request whose bell found the transport full was never seen";
        EXPECT_GE(ring_pulses, 1) << "the ring whose frame found the transport full was never rung";
        if (last > 0)
            MsgReply(last, 0, nullptr, 0);
        ASSERT_TRUE(p.wait()) << p.describe();
        EXPECT_EQ(field(p.output, "served"), "0");
        _pulse gone{};
        for (int i = 0; i < 1000 && gone.code != PULSE_CODE_DISCONNECT; ++i)
            if (receive_for(s.chid, &gone, sizeof gone, &info, 100000000) != 0)
                gone.code = 0;
        EXPECT_EQ(gone.code, PULSE_CODE_DISCONNECT);
        plat_scoid_release(gone.scoid);
    }
}

TEST_F(IpcProcess, StaleReceiveIdsNeverReachAnotherClient)
{
    Server s(CHF_DISCONNECT);
    Proc a, b, c;
    start_peer(a, {"send", s.path, "4", "4"});
    _msg_info ia, ib, ic;
    int ra = MsgReceive(s.chid, nullptr, 0, &ia);
    ASSERT_GT(ra, 0);
    ASSERT_EQ(MsgReply(ra, 1, "AAAA", 4), 0);
    ASSERT_TRUE(a.wait());
    start_peer(b, {"send", s.path, "4", "4"});
    // a's disconnect comes first; then b's request.
    int rb;
    _pulse pl;
    while ((rb = MsgReceive(s.chid, &pl, sizeof pl, &ib)) == 0) {
        ASSERT_EQ(pl.code, PULSE_CODE_DISCONNECT);
        plat_scoid_release(pl.scoid);
    }
    ASSERT_GT(rb, 0);
    EXPECT_EQ(MsgReply_r(ra, 9, "XXXX", 4), -ESRCH);
    EXPECT_EQ(MsgWrite_r(ra, "XXXX", 4, 0), -ESRCH);
    plat_event ev;
    PEV_SIGNAL_INIT(&ev, SIGUSR2);
    EXPECT_EQ(MsgDeliverEvent_r(ra, &ev), -ESRCH);
    ASSERT_EQ(MsgReply(rb, 2, "BBBB", 4), 0);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(field(b.output, "status"), "2");
    EXPECT_EQ(field(b.output, "reply"), "42424242");
    // A new client on a reused server connection: the old ids name nothing of it.
    start_peer(c, {"send", s.path, "4", "4"});
    int rc;
    while ((rc = MsgReceive(s.chid, &pl, sizeof pl, &ic)) == 0)
        plat_scoid_release(pl.scoid);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(MsgReply_r(ra, 9, "XXXX", 4), -ESRCH);
    EXPECT_EQ(MsgReply_r(rb, 9, "XXXX", 4), -ESRCH);
    EXPECT_EQ(MsgDeliverEvent_r(rb, &ev), -ESRCH);
    ASSERT_EQ(MsgReply(rc, 3, "CCCC", 4), 0);
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(field(c.output, "reply"), "43434343");
}

TEST_F(IpcProcess, EventsAreDeliveredAfterTheReply)
{
    Server s(0);
    Proc p;
    start_peer(p, {"events", s.path});
    int32_t req[2];
    _msg_info info;
    int rcvid = MsgReceive(s.chid, req, sizeof req, &info);
    ASSERT_GT(rcvid, 0);
    ASSERT_EQ(MsgReply(rcvid, 0, nullptr, 0), 0);
    plat_event ev;
    PEV_PULSE_INIT(&ev, req[0], 15, 5, 77);
    ASSERT_EQ(MsgDeliverEvent(rcvid, &ev), 0);
    PEV_SIGNAL_CODE_INIT(&ev, req[1], 99, 0);
    ASSERT_EQ(MsgDeliverEvent(rcvid, &ev), 0);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "replied"), "0");
    EXPECT_EQ(field(p.output, "pulse_code"), "5");
    EXPECT_EQ(field(p.output, "pulse_value"), "77");
    EXPECT_EQ(field(p.output, "signal_value"), "99");
}

TEST_F(IpcProcess, EventsReachAClientOfAnotherUserThanTheServers)
{
    // Neither side is privileged: the server may not signal the client itself, so the client's
    // layer raises the signal it is sent.
    std::string root = getenv("KORVAN_ROOT");
    ASSERT_EQ(mkdir((root + "/dev").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/dev").c_str(), 0777), 0);
    std::string why;
    std::string peer = peer_path_for_other_users(&why);
    ASSERT_FALSE(peer.empty()) << why;
    Proc server, client;
    start(server, {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", peer, "serve-events", "/dev/ev"});
    ASSERT_TRUE(server.wait_for("ready")) << server.describe();
    start(client, {"setpriv", "--reuid=4343", "--regid=4343", "--clear-groups", peer, "events", "/dev/ev"});
    ASSERT_TRUE(client.wait()) << client.describe();
    ASSERT_TRUE(server.wait()) << server.describe();
    EXPECT_EQ(field(server.output, "pulse_sent"), "0") << server.describe();
    EXPECT_EQ(field(server.output, "signal_sent"), "0") << server.describe();
    EXPECT_EQ(field(client.output, "pulse_code"), "5") << client.describe();
    EXPECT_EQ(field(client.output, "pulse_value"), "77") << client.describe();
    EXPECT_EQ(field(client.output, "signal_value"), "99") << client.describe();
}

TEST_F(IpcProcess, DescriptorsTravelWithRequestsAndReplies)
{
    Server s(0);
    Proc p;
    start_peer(p, {"fds", s.path});
    int rcvid = MsgReceive(s.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    // Take one of the two; the other is closed with the reply.
    int theirs = -1;
    ASSERT_EQ(plat_msg_fds(rcvid, &theirs, 1), 1);
    ASSERT_EQ(write(theirs, "from-server", 11), 11);
    close(theirs);
    int mine[2];
    ASSERT_EQ(pipe2(mine, O_CLOEXEC), 0);
    ASSERT_EQ(plat_msg_reply_fds(rcvid, &mine[1], 1), 0);
    close(mine[1]);
    ASSERT_EQ(MsgReply(rcvid, 9, nullptr, 0), 0);
    char buf[16] = {};
    ASSERT_EQ(read(mine[0], buf, 11), 11);
    EXPECT_EQ(std::string(buf, 11), "from-client");
    close(mine[0]);
    // A reply with a descriptor the client has no room for.
    rcvid = MsgReceive(s.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(plat_msg_reply_fds(rcvid, &spare, 1), 0);
    close(spare);
    ASSERT_EQ(MsgReply(rcvid, 0, nullptr, 0), 0);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "status"), "9");
    EXPECT_EQ(field(p.output, "got"), "1");
    EXPECT_EQ(field(p.output, "through_first"), "from-server");
    EXPECT_EQ(field(p.output, "second_closed"), "1");
    EXPECT_EQ(field(p.output, "wrote_back"), "1");
    EXPECT_EQ(field(p.output, "leaked"), "0");
}

TEST_F(IpcProcess, SeveralThreadsOfAClientHaveRequestsOutstandingOnOneConnection)
{
    Server s(0);
    Proc p;
    start_peer(p, {"threads", s.path});
    // "fast" is answered only while "slow" is held (both outstanding at once), "slow" only
    // after "release", which the client sends once "fast" came back.
    int slow = 0, fast = 0;
    bool fast_done = false, released = false;
    while (!released) {
        char m[8];
        int rcvid = MsgReceive(s.chid, m, sizeof m, nullptr);
        ASSERT_GT(rcvid, 0);
        if (!strcmp(m, "slow"))
            slow = rcvid;
        else if (!strcmp(m, "fast"))
            fast = rcvid;
        if (slow && fast && !fast_done) {
            MsgReply(fast, 1, "quick", 6);
            fast_done = true;
        } else if (!strcmp(m, "release")) {
            ASSERT_TRUE(fast_done);
            ASSERT_GT(slow, 0);
            MsgReply(slow, 2, "late", 5);
            MsgReply(rcvid, 0, nullptr, 0);
            released = true;
        }
    }
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(field(p.output, "fast"), "1");
    EXPECT_EQ(field(p.output, "fast_reply"), "quick");
    EXPECT_EQ(field(p.output, "slow_still_waiting"), "1");
    EXPECT_EQ(field(p.output, "slow"), "2");
}

TEST_F(IpcProcess, ConnectionsBelongToTheProcessThatMadeThem)
{
    Server s(0);
    std::thread loop([&] { echo_loop(s.chid); });
    int coid = plat_connect(s.path.c_str(), 0);
    ASSERT_GE(coid, 0);
    uint8_t msg[12] = {1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}, rep[4];
    ASSERT_EQ(MsgSend(coid, msg, sizeof msg, rep, sizeof rep), 4);
    pid_t pid = fork();
    if (pid == 0) {
        // The parent's connection is not this process's; one of its own works.
        int bad = MsgSend_r(coid, msg, sizeof msg, rep, sizeof rep) == -EBADF ? 0 : 1;
        int mine = plat_connect(s.path.c_str(), 0);
        long r = mine >= 0 ? MsgSend(mine, msg, sizeof msg, rep, sizeof rep) : -1;
        _exit(bad | (r == 4 && rep[0] == 'b' ? 0 : 2));
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_EQ(MsgSend(coid, msg, sizeof msg, rep, sizeof rep), 4);
    // Detaching a connection a send still waits on ends that send (EBADF).
    _msg_info info;
    std::thread holder;
    stop_loop(s.chid);
    loop.join();
    long held = 0;
    holder = std::thread([&] { held = MsgSend_r(coid, "x", 1, nullptr, 0); });
    int rcvid = MsgReceive(s.chid, nullptr, 0, &info);
    ASSERT_GT(rcvid, 0);
    ASSERT_EQ(ConnectDetach(coid), 0);
    holder.join();
    EXPECT_EQ(held, -EBADF);
    EXPECT_EQ(MsgSend_r(coid, "x", 1, nullptr, 0), -EBADF);
}

// A child of fork keeps the channels it inherited as its own: a pulse queued in one process
// makes only that process's channel descriptor readable, and the other process draining its
// own channel meanwhile takes nothing from it. (Shared host objects let the drain of one eat
// the other's wake-up, and its wait then slept through the pulse.)
TEST_F(IpcProcess, AChildOfForkHasChannelsOfItsOwn)
{
    constexpr int kCode = 7;
    for (bool child_pulses : {true, false}) {
        SCOPED_TRACE(child_pulses ? "the child pulses" : "the parent pulses");
        int chid = ChannelCreate(0);
        ASSERT_GT(chid, 0);
        int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        ASSERT_GE(coid, 0);
        int chfd = plat_channel_pollfd(chid);
        ASSERT_GE(chfd, 0);
        int to_child[2], to_parent[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(to_parent), 0);
        // What each side finds, as bits of a word (the child's is its exit status).
        enum : int {
            kOtherWoken = 1,
            kOtherGotPulse = 2,
            kPulserNotWoken = 4,
            kPulserLostPulse = 8,
            kStep = 16
        };
        auto step = [&](int in, int out, bool pulser) -> int {
            int found = 0;
            char c = 'x';
            auto readable = [&] {
                pollfd p{chfd, POLLIN, 0};
                return poll(&p, 1, 0) == 1;
            };
            auto receive_now = [&](_pulse *got) {
                uint64_t zero = 0;
                timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &zero, nullptr);
                return MsgReceive(chid, got, sizeof *got, nullptr) == 0;
            };
            _pulse got{};
            if (pulser) {
                if (MsgSendPulse(coid, 10, kCode, 42) != 0 || write(out, &c, 1) != 1 || read(in, &c, 1) != 1)
                    return kStep;
                if (!readable())
                    found |= kPulserNotWoken;
                if (!receive_now(&got) || got.code != kCode || got.value.sival_int != 42)
                    found |= kPulserLostPulse;
                return found;
            }
            if (read(in, &c, 1) != 1)
                return kStep;
            if (readable())
                found |= kOtherWoken;
            if (receive_now(&got))
                found |= kOtherGotPulse;
            return write(out, &c, 1) == 1 ? found : found | kStep;
        };
        pid_t pid = fork();
        if (pid == 0)
            _exit(step(to_child[0], to_parent[1], child_pulses));
        int mine = step(to_parent[0], to_child[1], !child_pulses);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(mine, 0) << "the parent";
        EXPECT_EQ(WEXITSTATUS(st), 0) << "the child";
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
            close(fd);
        ConnectDetach(coid);
        ChannelDestroy(chid);
    }
}

TEST_F(IpcProcess, AServerThatGoesFailsItsWaitingClients)
{
    Proc server;
    start_peer(server, {"serve", "/dev/goes"});
    ASSERT_TRUE(server.wait_for("ready"));  // it listens
    int coid = plat_connect("/dev/goes", 0);
    ASSERT_GE(coid, 0) << strerror(errno);
    _server_info si;
    ASSERT_EQ(ConnectServerInfo(0, coid, &si), coid);
    EXPECT_EQ(si.pid, server.pid);
    long r = 0;
    int err = 0;
    std::thread t([&] {
        r = MsgSend(coid, "hi", 2, nullptr, 0);
        err = errno;
    });
    ASSERT_TRUE(server.wait_for("got"));
    server.kill_now(SIGKILL);
    t.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ESRCH);
    EXPECT_EQ(MsgSend_r(coid, "hi", 2, nullptr, 0), -ESRCH);
    EXPECT_EQ(ConnectDetach(coid), 0);
    EXPECT_EQ(plat_connect_r("/dev/goes", 0), -ECONNREFUSED);
    EXPECT_EQ(plat_connect_r("/dev/never", 0), -ENOENT);
}

// A server with no descriptor left still answers each client that connects (ENFILE, on the
// descriptor it keeps spare for that) instead of leaving it waiting, and does not spin on its
// listener meanwhile; once descriptors are free again, clients are served.
TEST_F(IpcProcess, AServerOutOfDescriptorsRefusesClientsAndDoesNotSpin)
{
    Server s(CHF_DISCONNECT);
    std::atomic<long> served{0};
    std::thread loop([&] { echo_loop(s.chid, &served); });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low{rlim_t(count_fds() + 8), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    auto fill = [&] {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
    };
    // A peer process has descriptors of its own: only the server is out of them (the few a
    // start takes here are taken back at once).
    auto start_out_of_fds = [&](Proc &p, std::vector<std::string> args) {
        for (int i = 0; i < 4 && !taken.empty(); ++i) {
            close(taken.back());
            taken.pop_back();
        }
        start_peer(p, std::move(args));
        fill();
    };
    fill();
    Proc refused;
    start_out_of_fds(refused, {"send", s.path, "4", "4"});
    Proc flood;
    start_out_of_fds(flood, {"flood", s.path, "silent", "50"});
    ASSERT_TRUE(refused.wait()) << refused.describe();
    EXPECT_EQ(field(refused.output, "connect_errno"), std::to_string(ENFILE)) << refused.describe();
    ASSERT_TRUE(flood.wait_for("ready")) << flood.describe();
    // The pending connections were answered: nothing wakes the server now.
    long before = attack_cpu_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(attack_cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 3) << "CPU ticks in one idle second";
    flood.kill_now();
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    Proc served_now;
    start_peer(served_now, {"echo", s.path, "10", "16"});
    ASSERT_TRUE(served_now.wait()) << served_now.describe();
    EXPECT_EQ(served_now.exit_code(), 0) << served_now.output;
    stop_loop(s.chid);
    loop.join();
}

// A client that leaves its connection's transport to a child of fork and exits: its
// connection lives on while the child holds the transport, as long as the server can see that
// (a privileged server sees every process's descriptors, another one those of its own user);
// a server that cannot see the child's gives it the grace, then ends it. Once the child goes,
// the connection ends.
TEST_F(IpcProcess, AConnectionLivesWhileAnotherProcessHoldsItsTransport)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the server and the holder run as other users";
    struct Case {
        const char *name;
        uid_t server;  // 0: root
        uid_t holder;
        bool kept;
    };
    const Case kCases[] = {
        {"a privileged server sees the holder of another user", 0, 4343, true},
        {"a server sees a holder of its own user", 4242, 4242, true},
        {"a server that cannot see the holder ends it after the grace", 4242, 4343, false},
    };
    std::string root = getenv("KORVAN_ROOT");
    ASSERT_EQ(mkdir((root + "/dev").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/dev").c_str(), 0777), 0);
    std::string why;
    std::string peer = peer_path_for_other_users(&why);
    ASSERT_FALSE(peer.empty()) << why;
    // The grace of a connection whose holder the server cannot see (the servers inherit it).
    constexpr int kGraceMs = 300;
    setenv("KORVAN_IPC_ORPHAN_MS", std::to_string(kGraceMs).c_str(), 1);
    auto as = [&](uid_t uid, std::vector<std::string> args) {
        args.insert(args.begin(), peer);
        if (uid != 0) {
            std::string id = std::to_string(uid);
            args.insert(args.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return args;
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = "/dev/left-" + std::to_string(n++);
        Proc server, client;
        start(server, as(c.server, {"watch", path}));
        ASSERT_TRUE(server.wait_for("ready")) << server.describe();
        start(client, as(c.holder, {"leave", path}));
        ASSERT_TRUE(client.wait()) << client.describe();
        pid_t holder = pid_t(atoi(field(client.output, "holder").c_str()));
        ASSERT_GT(holder, 0) << client.describe();
        struct Reap {
            pid_t pid;
            ~Reap() { kill(pid, SIGKILL); }
        } reap{holder};
        if (c.kept) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * kGraceMs));
            server.wait(1);
            EXPECT_EQ(field(server.output, "gone"), "") << "ended while its transport was held";
            ASSERT_EQ(kill(holder, SIGKILL), 0);
        } else {
            EXPECT_EQ(kill(holder, 0), 0) << "the holder went too soon";
        }
        EXPECT_TRUE(server.wait_for("gone", 20000)) << server.describe();
        if (!c.kept) {
            EXPECT_EQ(kill(holder, 0), 0) << "ended only once the holder went";
        }
    }
    unsetenv("KORVAN_IPC_ORPHAN_MS");
}
