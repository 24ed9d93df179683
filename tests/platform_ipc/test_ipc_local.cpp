// Channels, pulses and messages between threads of one process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <vector>

#include "plat/client.h"
#include "plat/kernel.h"

namespace {

// A channel with a side-channel connection to it.
struct Chan {
    int chid = -1;
    int coid = -1;
    explicit Chan(unsigned flags = 0)
    {
        // EXPECT is used here because gtest's ASSERT macros cannot return out of a constructor; a
        // test can therefore run on with a bad chid.
        chid = ChannelCreate(flags);
        EXPECT_GT(chid, 0);
        // Passing SIDE_CHANNEL as the index asks for an id with that bit set, which keeps it apart
        // from ordinary descriptor numbers.
        coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        EXPECT_TRUE(coid & SIDE_CHANNEL);
    }
    ~Chan()
    {
        // The connection goes first, while its channel still exists, in reverse order of set-up.
        ConnectDetach(coid);
        if (chid > 0)
            ChannelDestroy(chid);
    }
};

// Bounds the next receive to ns nanoseconds from now. One call uses the setting up, so arm it
// directly before the receive it is meant for. A failed ASSERT leaves only this helper, not the
// test.
void arm_receive_timeout(uint64_t ns) { ASSERT_EQ(timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr), 0); }

_pulse receive_pulse(int chid)
{
    _pulse p;
    // The filler makes a field that the receive left unwritten show up as 0x55 bytes instead of a
    // plausible zero.
    memset(&p, 0x55, sizeof p);
    _msg_info info;
    // A return of 0 marks a pulse. A message would give a positive receive id and fail here.
    EXPECT_EQ(MsgReceive(chid, &p, sizeof p, &info), 0);
    return p;
}

// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked call.
void on_signal(int) {}

// SIGUSR1 interrupts (no SA_RESTART) in this process's threads.
void install_interrupting_handler()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace

TEST(IpcLocal, PulsesArriveByPriorityThenInOrder)
{
    Chan c;
    struct {
        int prio, code, value;
    } sent[] = {{10, 1, 100}, {30, 2, 200}, {10, 3, 101}, {0, 4, 300}, {30, 5, 201}, {255, 6, 400}, {10, 7, 102}};
    for (auto &s : sent)
        ASSERT_EQ(MsgSendPulse(c.coid, s.prio, s.code, s.value), 0);
    // Highest priority first, and send order among equals: 255 gives code 6, the two at 30 give 2
    // and 5, the three at 10 give 1, 3 and 7, and priority 0 gives 4.
    int want[][2] = {{6, 400}, {2, 200}, {5, 201}, {1, 100}, {3, 101}, {7, 102}, {4, 300}};
    for (auto &w : want) {
        _pulse p = receive_pulse(c.chid);
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.code, w[0]);
        EXPECT_EQ(p.value.sival_int, w[1]);
        EXPECT_EQ(p.scoid & SIDE_CHANNEL, SIDE_CHANNEL);
    }
    // With the seven pulses taken, a 1 ms bound makes an empty queue show as ETIMEDOUT instead of
    // a hang.
    arm_receive_timeout(1000000);
    _pulse p;
    EXPECT_EQ(MsgReceive(c.chid, &p, sizeof p, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(IpcLocal, PulsesCarryPointersAndRefuseBadCodesAndIds)
{
    Chan c;
    int anchor;
    ASSERT_EQ(MsgSendPulsePtr(c.coid, 21, 6, &anchor), 0);
    _pulse p = receive_pulse(c.chid);
    EXPECT_EQ(p.code, 6);
    EXPECT_EQ(p.value.sival_ptr, &anchor);
    // Codes cover a signed 8-bit range: -128 arrives unchanged, while 128 and -129 below are
    // refused instead of being cut to fit.
    ASSERT_EQ(MsgSendPulse(c.coid, 1, -128, 0), 0);
    EXPECT_EQ(receive_pulse(c.chid).code, -128);

    // The _r forms return the negated error, where the plain forms return -1 and set errno.
    EXPECT_EQ(MsgSendPulse_r(c.coid, 1, 128, 0), -EINVAL);
    EXPECT_EQ(MsgSendPulse_r(c.coid, 1, -129, 0), -EINVAL);
    EXPECT_EQ(MsgSendPulse_r(SIDE_CHANNEL | 4000, 1, 1, 0), -EBADF);
    EXPECT_EQ(MsgSendPulse_r(-1, 1, 1, 0), -EBADF);
    EXPECT_EQ(MsgSendPulse_r(0, 1, 1, 0), -EBADF);  // a descriptor, not a connection
    EXPECT_EQ(ConnectAttach_r(0, 0, 4095, SIDE_CHANNEL, 0), -ESRCH);
    // The channel id is valid here but is looked up in the parent process, so the pid is part of
    // the address.
    EXPECT_EQ(ConnectAttach_r(0, getppid(), c.chid, SIDE_CHANNEL, 0), -ESRCH);
}

TEST(IpcLocal, PulsesFromManyThreadsAllArriveInEachThreadsOrder)
{
    Chan c;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            // The code carries the sender's number and the value its sequence number, so the
            // receiver can check each sender separately.
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(MsgSendPulse(c.coid, 10, t, i), 0);
        });
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        _pulse p = receive_pulse(c.chid);
        // Both bounds are fatal checks because the code indexes next just below.
        ASSERT_GE(p.code, 0);
        ASSERT_LT(p.code, kThreads);
        // All pulses share priority 10, so each thread's values must come as 0, 1, 2 and so on,
        // while the interleaving between threads is left open.
        ASSERT_EQ(p.value.sival_int, next[p.code]) << "thread " << int(p.code);
        ++next[p.code];
    }
    for (auto &s : senders)
        s.join();
}

TEST(IpcLocal, VectorsSpanSeveralBuffersBothWays)
{
    Chan c;
    char a[] = "alpha-", b[] = "beta-", d[] = "gamma";  // 16 bytes in three parts
    char r1[3], r2[5], r3[32];
    // The filler shows later that bytes beyond the end of the reply stay untouched.
    memset(r3, '#', sizeof r3);
    long status = -2;
    std::thread client([&] {
        iov_t s[3] = {{a, 6}, {b, 5}, {d, 5}};
        iov_t r[3] = {{r1, sizeof r1}, {r2, sizeof r2}, {r3, sizeof r3}};
        status = MsgSendv(c.coid, s, 3, r, 3);
    });
    // Room for 11 of the 16 bytes sent, split at other places than the sender's parts: p1 gets
    // "alph" and p2 gets "a-beta-".
    char p1[4], p2[7];
    iov_t in[2] = {{p1, sizeof p1}, {p2, sizeof p2}};
    _msg_info info;
    int rcvid = MsgReceivev(c.chid, in, 2, &info);
    ASSERT_GT(rcvid, 0);
    // msglen is what was copied here, 11; srcmsglen is what the sender offered, 6 + 5 + 5 = 16;
    // dstmsglen is its room for a reply, 3 + 5 + 32 = 40.
    EXPECT_EQ(info.msglen, 11u);
    EXPECT_EQ(info.srcmsglen, 16u);
    EXPECT_EQ(info.dstmsglen, 40u);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.coid, c.coid);
    EXPECT_EQ(std::string(p1, 4) + std::string(p2, 7), "alpha-beta-");
    char rest[16];
    // Reading on from offset 11 fetches the part that did not fit. Sixteen bytes are asked for,
    // but 5 remain.
    EXPECT_EQ(MsgRead(rcvid, rest, sizeof rest, info.msglen), 5);
    EXPECT_EQ(std::string(rest, 5), "gamma");
    char x[] = "0123", y[] = "456789";
    iov_t out[2] = {{x, 4}, {y, 6}};
    ASSERT_EQ(MsgReplyv(rcvid, 42, out, 2), 0);
    client.join();
    EXPECT_EQ(status, 42);
    // The reply of 4 + 6 bytes is regrouped to the sender's parts as "012", "34567" and "89", so
    // r3 is filled for two bytes only.
    EXPECT_EQ(std::string(r1, 3) + std::string(r2, 5) + std::string(r3, 2), "0123456789");
    EXPECT_EQ(r3[2], '#');
}

TEST(IpcLocal, ReadsAndWritesAtOffsetsStopAtTheEnds)
{
    Chan c;
    char send[64];
    for (int i = 0; i < 64; ++i)
        send[i] = char('A' + i % 26);
    char reply[32];
    memset(reply, '.', sizeof reply);
    long status = 0;
    std::thread client([&] { status = MsgSend(c.coid, send, sizeof send, reply, sizeof reply); });
    char head[8];
    int rcvid = MsgReceive(c.chid, head, sizeof head, nullptr);
    ASSERT_GT(rcvid, 0);
    struct {
        size_t offset, len;
        ssize_t want;
    } reads[] = {{0, 8, 8}, {10, 20, 20}, {60, 10, 4}, {64, 5, 0}, {65, 1, -EFAULT}, {1000, 1, -EFAULT}};
    for (auto &r : reads) {
        char buf[32];
        ssize_t got = MsgRead_r(rcvid, buf, r.len, r.offset);
        EXPECT_EQ(got, r.want) << "read at " << r.offset;
        if (got > 0) {
            EXPECT_EQ(memcmp(buf, send + r.offset, size_t(got)), 0);
        }
    }
    struct {
        size_t offset;
        const char *data;
        ssize_t want;
    } writes[] = {{4, "wxyz", 4}, {30, "TAIL", 2}, {32, "X", 0}, {33, "N", -EFAULT}, {1u << 20, "N", -EFAULT}};
    for (auto &w : writes)
        EXPECT_EQ(MsgWrite_r(rcvid, w.data, strlen(w.data), w.offset), w.want) << "write at " << w.offset;
    ASSERT_EQ(MsgReply(rcvid, 7, "ab", 2), 0);
    client.join();
    EXPECT_EQ(status, 7);
    // The final reply puts "ab" at offset 0 and leaves the earlier writes in place: "wxyz" at 4
    // and "TA" at 30, with the filler dots between.
    EXPECT_EQ(std::string(reply, 32), "ab..wxyz......................TA");
}

TEST(IpcLocal, StaleReceiveIdsFailWithoutTouchingOtherRequests)
{
    Chan c;
    char r1[8] = {}, r2[8] = {};
    long s1 = 0, s2 = 0;
    std::thread t1([&] { s1 = MsgSend(c.coid, "one", 3, r1, sizeof r1); });
    // A receive with no buffer still takes the request and yields its id; the data can be fetched
    // afterwards with MsgRead.
    int a = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_GT(a, 0);
    ASSERT_EQ(MsgReply(a, 1, "first", 5), 0);
    t1.join();
    std::thread t2([&] { s2 = MsgSend(c.coid, "two", 3, r2, sizeof r2); });
    int b = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_GT(b, 0);
    // The first request is finished, yet its id must not come back for the next one, or a late
    // reply would reach the wrong sender.
    EXPECT_NE(a, b);
    // a is spent: nothing it names reaches b's request.
    EXPECT_EQ(MsgReply_r(a, 99, "stale", 5), -ESRCH);
    EXPECT_EQ(MsgWrite_r(a, "stale", 5, 0), -ESRCH);
    EXPECT_EQ(MsgError_r(a, EIO), -ESRCH);
    char buf[4];
    EXPECT_EQ(MsgRead_r(a, buf, 3, 0), -ESRCH);
    // b ^ 0x7ff00000 keeps the low 20 bits of b and flips the eleven above, so an id that matches
    // in its low part alone must fail as well.
    for (int bogus : {0, -1, 1, b + 1, b ^ 0x7ff00000, 0x7fffffff})
        EXPECT_EQ(MsgReply_r(bogus, 99, nullptr, 0), -ESRCH) << bogus;
    // The real request is still held and intact after all the refused calls.
    ASSERT_EQ(MsgRead(b, buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "two");
    ASSERT_EQ(MsgReply(b, 2, "second", 6), 0);
    t2.join();
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(s2, 2);
    EXPECT_EQ(std::string(r1, 5), "first");
    EXPECT_EQ(std::string(r2, 6), "second");
}

TEST(IpcLocal, ErrorsReachTheSender)
{
    Chan c;
    long r1 = 0, r2 = 0;
    int e1 = 0;
    std::thread t([&] {
        r1 = MsgSend(c.coid, "x", 1, nullptr, 0);
        // errno belongs to this thread and the next send may change it, so it is saved before that
        // and compared after the join.
        e1 = errno;
        r2 = MsgSend(c.coid, "y", 1, nullptr, 0);
    });
    int a = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_EQ(MsgError(a, ENOTSUP), 0);
    int b = MsgReceive(c.chid, nullptr, 0, nullptr);
    // An error of 0 releases the sender as a success, with a result of 0.
    ASSERT_EQ(MsgError(b, 0), 0);
    t.join();
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(e1, ENOTSUP);
    EXPECT_EQ(r2, 0);
}

TEST(IpcLocal, PulseReceiversLeaveMessagesQueued)
{
    Chan c;
    long status = 0;
    std::thread t([&] { status = MsgSend(c.coid, "held", 4, nullptr, 0); });
    // During these 20 ms the message is the only thing sent, and a pulse-only receive must time
    // out instead of returning it.
    arm_receive_timeout(20000000);
    _pulse p;
    EXPECT_EQ(MsgReceivePulse_r(c.chid, &p, sizeof p, nullptr), -ETIMEDOUT);
    ASSERT_EQ(MsgSendPulse(c.coid, 5, 3, 33), 0);
    // The pulse is taken while the sender is still blocked; the message keeps its place for the
    // ordinary receive below.
    ASSERT_EQ(MsgReceivePulse(c.chid, &p, sizeof p, nullptr), 0);
    EXPECT_EQ(p.code, 3);
    char buf[8];
    int rcvid = MsgReceive(c.chid, buf, sizeof buf, nullptr);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(std::string(buf, 4), "held");
    MsgReply(rcvid, 5, nullptr, 0);
    t.join();
    EXPECT_EQ(status, 5);
}

TEST(IpcLocal, SeveralThreadsReceiveOnOneChannel)
{
    Chan c;
    constexpr int kReceivers = 4, kSenders = 6, kEach = 300;
    std::atomic<int> served{0};
    std::vector<std::thread> receivers;
    std::vector<int> per(kReceivers, 0);
    for (int r = 0; r < kReceivers; ++r)
        receivers.emplace_back([&, r] {
            for (;;) {
                int v = 0;
                _msg_info info;
                int rcvid = MsgReceive(c.chid, &v, sizeof v, &info);
                if (rcvid == 0)
                    return;  // the stop pulse
                ASSERT_GT(rcvid, 0);
                int doubled = v * 2;
                ASSERT_EQ(MsgReply(rcvid, 0, &doubled, sizeof doubled), 0);
                // Each receiver writes its own element, so per needs no lock; served is shared and
                // therefore atomic.
                ++per[r];
                ++served;
            }
        });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            int coid = ConnectAttach(0, 0, c.chid, SIDE_CHANNEL, 0);
            for (int i = 0; i < kEach; ++i) {
                // Values are unique across senders because i stays below 10000: sender 3 at i = 6
                // sends 30006 and must get back 60012. An answer meant for another sender would
                // not match.
                int v = s * 10000 + i, out = 0;
                ASSERT_EQ(MsgSend(coid, &v, sizeof v, &out, sizeof out), 0);
                ASSERT_EQ(out, v * 2);
            }
            ConnectDetach(coid);
        });
    // The senders finish first, so no request is outstanding when the receivers are told to stop.
    for (auto &s : senders)
        s.join();
    // One stop pulse per receiver: a receiver returns after taking one, so none can use up
    // another's.
    for (int r = 0; r < kReceivers; ++r)
        MsgSendPulse(c.coid, 1, 1, 0);
    for (auto &r : receivers)
        r.join();
    EXPECT_EQ(served.load(), kSenders * kEach);
}

TEST(IpcLocal, DestroyingAChannelReleasesItsReceiversAndSenders)
{
    int chid = ChannelCreate(0);
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    ASSERT_GT(chid, 0);
    int recv_err = 0, send_err = 0;
    std::atomic<int> state{0};
    std::thread receiver([&] {
        state = 1;
        recv_err = MsgReceivePulse_r(chid, nullptr, 0, nullptr);
    });
    // Waits until the receiver thread runs; state is set just before the receive, so the thread
    // may not be blocked in it yet.
    while (state.load() == 0)
        std::this_thread::yield();
    // A receiver waiting, and a sender nobody takes (the receiver takes pulses only). Both
    // are released whenever the destroy happens relative to their waiting.
    std::thread sender([&] { send_err = int(MsgSend_r(coid, "x", 1, nullptr, 0)); });
    ASSERT_EQ(ChannelDestroy(chid), 0);
    receiver.join();
    sender.join();
    EXPECT_EQ(recv_err, -ESRCH);
    EXPECT_EQ(send_err, -ESRCH);
    EXPECT_EQ(ChannelDestroy_r(chid), -EINVAL);
    // The connection id outlives its channel. Sending on it reports ESRCH, and it still has to be
    // detached.
    EXPECT_EQ(MsgSendPulse_r(coid, 1, 1, 0), -ESRCH);
    EXPECT_EQ(ConnectDetach(coid), 0);
}

TEST(IpcLocal, SignalBeforeTheRequestIsTakenWithdrawsIt)
{
    install_interrupting_handler();
    Chan c(CHF_UNBLOCK);
    std::atomic<bool> done{false};
    long r = 0;
    int err = 0;
    pthread_t th;
    std::thread t([&] {
        th = pthread_self();
        r = MsgSend(c.coid, "x", 1, nullptr, 0);
        err = errno;
        done = true;
    });
    // Nobody receives: interrupt the sender until it gives up.
    while (!done) {
        // Signals are repeated because one that lands before MsgSend is waiting merely runs the
        // handler and interrupts nothing.
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    t.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
    // The request is gone: nothing waits on the channel.
    arm_receive_timeout(10000000);
    // MsgReceive would return a pulse too, so the timeout also shows that no unblock pulse was
    // sent, despite CHF_UNBLOCK: the request had never been received.
    EXPECT_EQ(MsgReceive_r(c.chid, nullptr, 0, nullptr), -ETIMEDOUT);
}

TEST(IpcLocal, SignalWhileHeldSendsAnUnblockPulse)
{
    install_interrupting_handler();
    Chan c(CHF_UNBLOCK);
    long r = 0;
    int err = 0;
    std::thread t([&] {
        r = MsgSend(c.coid, "x", 1, nullptr, 0);
        err = errno;
    });
    _msg_info info;
    int rcvid = MsgReceive(c.chid, nullptr, 0, &info);
    ASSERT_GT(rcvid, 0);
    // The flag is clear while the sender waits undisturbed; it is compared again after the signal.
    EXPECT_EQ(info.flags & MI_UNBLOCK_REQ, 0);
    // One signal is enough, whether the sender still polls for a quick reply or sleeps.
    _pulse p{};
    pthread_kill(t.native_handle(), SIGUSR1);
    // Twenty seconds is a limit against hanging, not an expected delay.
    arm_receive_timeout(20000000000);
    ASSERT_EQ(MsgReceive_r(c.chid, &p, sizeof p, nullptr), 0);
    EXPECT_EQ(p.code, PULSE_CODE_UNBLOCK);
    // The pulse's value is the receive id, which tells the server which held request wants to end.
    EXPECT_EQ(p.value.sival_int, rcvid);
    ASSERT_EQ(MsgInfo(rcvid, &info), 0);
    EXPECT_EQ(info.flags & MI_UNBLOCK_REQ, MI_UNBLOCK_REQ);
    // The request is still held after the signal, so the server has to finish it; the sender's
    // EINTR is the error given here.
    ASSERT_EQ(MsgError(rcvid, EINTR), 0);
    t.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
}

TEST(IpcLocal, WithoutUnblockFlagAHeldSenderIsReleasedAtOnce)
{
    install_interrupting_handler();
    Chan c(0);
    std::atomic<bool> done{false};
    long r = 0;
    int err = 0;
    std::thread t([&] {
        r = MsgSend(c.coid, "x", 1, nullptr, 0);
        err = errno;
        done = true;
    });
    int rcvid = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    // The request is already held, but without CHF_UNBLOCK the signal ends the send without
    // waiting for the server.
    while (!done) {
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    t.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
    // The sender has left, so the id the server still holds names nothing any more.
    EXPECT_EQ(MsgReply_r(rcvid, 0, nullptr, 0), -ESRCH);
}

TEST(IpcLocal, TimeoutsBoundSendAndReceive)
{
    Chan c;
    uint64_t ns = 5000000;
    // Covers both waits of a send: for a receiver and for the reply. Nobody receives here, so the
    // first one runs out.
    ASSERT_EQ(timer_timeout(CLOCK_MONOTONIC, TIMEOUT_SEND | TIMEOUT_REPLY, nullptr, &ns, nullptr), 0);
    EXPECT_EQ(MsgSend_r(c.coid, "x", 1, nullptr, 0), -ETIMEDOUT);
    // Withdrawn: nothing is left to receive.
    arm_receive_timeout(5000000);
    EXPECT_EQ(MsgReceive_r(c.chid, nullptr, 0, nullptr), -ETIMEDOUT);
    // The setting is used up by one call.
    uint64_t left = 1;
    ASSERT_EQ(timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr), 0);
    // Setting a timeout with no states replaces the one just armed and stores what was left of it:
    // more than 0 and at most the 5 ms in ns.
    ASSERT_EQ(timer_timeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, &left), 0);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, ns);
    ASSERT_EQ(MsgSendPulse(c.coid, 1, 9, 0), 0);
    EXPECT_EQ(receive_pulse(c.chid).code, 9);
    plat_event ev;
    PEV_PULSE_INIT(&ev, c.coid, 1, 1, 0);
    // A pulse event is refused as the way to report a timeout; the calls that succeed pass a null
    // event.
    EXPECT_EQ(timer_timeout_r(CLOCK_MONOTONIC, TIMEOUT_SEND, &ev, &ns, nullptr), -EINVAL);
}

TEST(IpcLocal, EventsDeliveredInProcessArriveAsPulses)
{
    Chan c;
    plat_event ev;
    PEV_PULSE_INIT(&ev, c.coid, 12, 4, 0x1234);
    // Receive id 0 stands for this process itself, so the event goes to the connection named
    // inside it.
    ASSERT_EQ(MsgDeliverEvent(0, &ev), 0);
    _pulse p = receive_pulse(c.chid);
    EXPECT_EQ(p.code, 4);
    EXPECT_EQ(p.value.sival_int, 0x1234);
    // Through the receive id of a replied in-process request, too.
    std::thread t([&] { MsgSend(c.coid, "x", 1, nullptr, 0); });
    int rcvid = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    MsgReply(rcvid, 0, nullptr, 0);
    t.join();
    // The reply has spent the id for MsgReply, but it still tells where to deliver an event.
    ASSERT_EQ(MsgDeliverEvent(rcvid, &ev), 0);
    EXPECT_EQ(receive_pulse(c.chid).code, 4);
    ev.notify = 77;
    EXPECT_EQ(MsgDeliverEvent_r(0, &ev), -EINVAL);
}

TEST(IpcLocal, ConnectionIdsDescribeThemselves)
{
    Chan c(CHF_DISCONNECT);
    _server_info si;
    // On success this returns the connection id, not 0.
    ASSERT_EQ(ConnectServerInfo(0, c.coid, &si), c.coid);
    EXPECT_EQ(si.pid, getpid());
    EXPECT_EQ(si.chid, c.chid);
    EXPECT_EQ(si.scoid & SIDE_CHANNEL, SIDE_CHANNEL);
    EXPECT_EQ(ConnectServerInfo_r(0, c.coid + 1, &si), -ESRCH);
    _client_info ci;
    ASSERT_EQ(ConnectClientInfo(si.scoid, &ci, 8), 0);
    EXPECT_EQ(ci.pid, getpid());
    EXPECT_EQ(ci.cred.euid, geteuid());
    // Starts non-null, so the check for nullptr shows that the call stored a value.
    void *cookie = &si;
    EXPECT_EQ(plat_scoid_link(si.scoid, &cookie), 0);
    EXPECT_EQ(cookie, nullptr);
    // A connection that is a descriptor number of its own.
    int fdcoid = ConnectAttach(0, 0, c.chid, 0, COF_CLOEXEC);
    ASSERT_GE(fdcoid, 0);
    EXPECT_EQ(fdcoid & SIDE_CHANNEL, 0);
    // The third argument selects flags and the fourth gives their new values, so this clears
    // close-on-exec and returns the old setting. The later call with an empty mask changes nothing
    // and reads 0.
    EXPECT_EQ(ConnectFlags(0, fdcoid, COF_CLOEXEC, 0), int(COF_CLOEXEC));
    EXPECT_EQ(fcntl(fdcoid, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ConnectFlags(0, fdcoid, 0, 0), 0);
    ASSERT_EQ(MsgSendPulse(fdcoid, 3, 2, 0), 0);
    EXPECT_EQ(receive_pulse(c.chid).code, 2);
    ASSERT_EQ(ConnectDetach(fdcoid), 0);
    EXPECT_EQ(ConnectDetach_r(fdcoid), -EBADF);
    EXPECT_EQ(MsgSendPulse_r(fdcoid, 3, 2, 0), -EBADF);
}

TEST(IpcLocal, DetachingAConnectionAnnouncesItsEndAsAClientThatGoesDoes)
{
    // Both kinds of in-process connection id; the channel asks for unblock and disconnect
    // pulses.
    for (unsigned index : {unsigned(SIDE_CHANNEL), 0u}) {
        SCOPED_TRACE(index ? "side channel" : "descriptor number");
        Chan c(CHF_UNBLOCK | CHF_DISCONNECT);
        int coid = ConnectAttach(0, 0, c.chid, index, 0);
        ASSERT_GE(coid, 0);
        _server_info si;
        // The scoid is noted before the detach, since coid can no longer be asked about
        // afterwards.
        ASSERT_EQ(ConnectServerInfo(0, coid, &si), coid);
        long held = 0;
        std::thread sender([&] { held = MsgSend_r(coid, "req", 3, nullptr, 0); });
        _msg_info info;
        int rcvid = MsgReceive(c.chid, nullptr, 0, &info);
        ASSERT_GT(rcvid, 0);
        ASSERT_EQ(info.scoid, si.scoid);
        // The sender waiting on it gives up; the server hears of the held request and of the
        // connection's end.
        ASSERT_EQ(ConnectDetach(coid), 0);
        sender.join();
        EXPECT_EQ(held, -EBADF);
        // The two initialisers run from left to right, so this also checks the order: the held
        // request is announced before the end of the connection.
        _pulse unblock = receive_pulse(c.chid), disc = receive_pulse(c.chid);
        EXPECT_EQ(unblock.code, PULSE_CODE_UNBLOCK);
        EXPECT_EQ(unblock.value.sival_int, rcvid);
        EXPECT_EQ(unblock.scoid, si.scoid);
        EXPECT_EQ(disc.code, PULSE_CODE_DISCONNECT);
        EXPECT_EQ(disc.scoid, si.scoid);
        // The unblock pulse names the request for the server's own clean-up; the sender has gone,
        // so a reply finds nobody.
        EXPECT_EQ(MsgReply_r(rcvid, 0, nullptr, 0), -ESRCH);
        // The scoid stays the client's until the server lets it go.
        _client_info ci;
        EXPECT_EQ(ConnectClientInfo(si.scoid, &ci, 0), 0);
        EXPECT_EQ(ci.pid, getpid());
        // Releasing frees the scoid, after which both a query and a second release give ESRCH.
        EXPECT_EQ(plat_scoid_release(si.scoid), 0);
        EXPECT_EQ(ConnectClientInfo_r(si.scoid, &ci, 0), -ESRCH);
        EXPECT_EQ(plat_scoid_release_r(si.scoid), -ESRCH);
        // Nothing else came.
        arm_receive_timeout(1000000);
        // unblock serves merely as a buffer here; its contents have been checked already.
        EXPECT_EQ(MsgReceive_r(c.chid, &unblock, sizeof unblock, nullptr), -ETIMEDOUT);
    }
    // Without the flag, nothing is announced and the scoid is free at once.
    Chan quiet(CHF_UNBLOCK);
    int coid = ConnectAttach(0, 0, quiet.chid, 0, 0);
    ASSERT_GE(coid, 0);
    _server_info si;
    ASSERT_EQ(ConnectServerInfo(0, coid, &si), coid);
    ASSERT_EQ(ConnectDetach(coid), 0);
    _pulse p;
    arm_receive_timeout(1000000);
    EXPECT_EQ(MsgReceive_r(quiet.chid, &p, sizeof p, nullptr), -ETIMEDOUT);
    EXPECT_EQ(plat_scoid_release_r(si.scoid), -ESRCH);
}

TEST(IpcLocal, DisconnectsNobodyReleasedGoWithTheirChannel)
{
    // More channels than the process has server connections, each ending with a disconnect
    // pulse that nobody received: none of them may keep its connection.
    for (int i = 0; i < 9000; ++i) {
        int chid = ChannelCreate(CHF_DISCONNECT);
        ASSERT_GT(chid, 0) << i;
        int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        ASSERT_GE(coid, 0) << "round " << i << ": " << strerror(errno);
        // Leaves a disconnect pulse queued and its scoid unreleased, so destroying the channel has
        // to give up both. Otherwise ConnectAttach would start to fail in a later round.
        ASSERT_EQ(ConnectDetach(coid), 0);
        ASSERT_EQ(ChannelDestroy(chid), 0);
    }
}

TEST(IpcLocal, TimerPulsesTakeTheirPlaceByPriority)
{
    Chan c;
    plat_event ev;
    PEV_PULSE_INIT(&ev, c.coid, 10, 7, 0x77);
    int timer = TimerCreate(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(timer, 0);
    // Fires once after 1 ms; the interval of 0 means no repeat.
    _itimer once{1000000, 0};
    ASSERT_EQ(TimerSettime(timer, 0, &once, nullptr), 0);
    // Nobody receives: the channel's descriptor tells when the timer's pulse is queued.
    pollfd p{plat_channel_pollfd(c.chid), POLLIN, 0};
    // Makes sure the timer's pulse is queued before the other two are sent. Code 1 is then sent
    // later yet received first, which only its priority of 30 against 10 explains.
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_EQ(MsgSendPulse(c.coid, 30, 1, 0), 0);
    ASSERT_EQ(MsgSendPulse(c.coid, 1, 2, 0), 0);
    int want[] = {1, 7, 2};
    for (int code : want) {
        _pulse got = receive_pulse(c.chid);
        EXPECT_EQ(got.code, code);
        if (code == 7) {
            EXPECT_EQ(got.value.sival_int, 0x77);
        }
    }
    TimerDestroy(timer);
}

// A poller of the channel's descriptor takes its pulses with receives that do not wait: once
// they have taken everything, the descriptor polls readable again only for the next pulse (it
// stayed readable for ever, so every poller spun).
TEST(IpcLocal, PolledDescriptorQuietsOnceItsPulsesAreTaken)
{
    Chan c;
    pollfd p{plat_channel_pollfd(c.chid), POLLIN, 0};
    // Repeated rounds show that a descriptor that has gone quiet becomes readable again for new
    // pulses.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(MsgSendPulse(c.coid, 10, 1, round), 0);
        ASSERT_EQ(MsgSendPulse(c.coid, 10, 2, round), 0);
        ASSERT_EQ(poll(&p, 1, 30000), 1) << round;
        int taken = 0;
        for (;;) {
            uint64_t zero = 0;
            // A zero timeout turns the receive into a check that does not wait. One call uses it
            // up, so it is armed again on every pass.
            timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &zero, nullptr);
            _pulse got;
            if (MsgReceivePulse(c.chid, &got, sizeof got, nullptr) != 0) {
                EXPECT_EQ(errno, ETIMEDOUT);
                break;
            }
            ++taken;
        }
        EXPECT_EQ(taken, 2) << round;
        // Polls without waiting, straight after the receive that found nothing.
        EXPECT_EQ(poll(&p, 1, 0), 0) << "round " << round << ": the descriptor stays readable with nothing queued";
    }
}

TEST(IpcLocal, DescriptorsTravelWithRequestsAndReplies)
{
    Chan c;
    int to_sender[2], to_server[2];
    ASSERT_EQ(pipe2(to_sender, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(to_server, O_CLOEXEC), 0);
    long status = -2;
    int got[1] = {-1}, ngot = 1;
    std::thread sender([&] {
        // The sender hands over the write end of to_sender, so what the server writes to its copy
        // can be read back from to_sender[0].
        int fds[1] = {to_sender[1]};
        iov_t s{const_cast<char *>("x"), 1};
        status = plat_sendv_fds(c.coid, &s, 1, nullptr, 0, fds, 1, got, &ngot);
    });
    int rcvid = MsgReceive(c.chid, nullptr, 0, nullptr);
    ASSERT_GT(rcvid, 0);
    int mine[2];
    EXPECT_EQ(plat_msg_fds(rcvid, mine, 2), 1);
    // Descriptors are handed out once: the first call took the only one, so a second finds 0.
    EXPECT_EQ(plat_msg_fds(rcvid, mine + 1, 1), 0);
    EXPECT_NE(mine[0], to_sender[1]);  // a copy of its own
    ASSERT_EQ(write(mine[0], "hi", 2), 2);
    // The received copy belongs to the server, which closes it; the sender's own end stays open.
    close(mine[0]);
    // The same descriptor twice, to offer two to a sender that has room for one.
    int back[2] = {to_server[1], to_server[1]};
    ASSERT_EQ(plat_msg_reply_fds(rcvid, back, 2), 0);
    // A reply accepts descriptors once; a second set is refused with EBUSY. Seventeen gives EINVAL
    // even then, so the count is checked first.
    EXPECT_EQ(plat_msg_reply_fds_r(rcvid, back, 1), -EBUSY);
    EXPECT_EQ(plat_msg_reply_fds_r(rcvid, back, 17), -EINVAL);
    // The attached descriptors travel with this reply.
    ASSERT_EQ(MsgReply(rcvid, 5, nullptr, 0), 0);
    sender.join();
    EXPECT_EQ(status, 5);
    // ngot goes in as the room in got and comes back as the number stored.
    EXPECT_EQ(ngot, 1);  // room for one of the two
    ASSERT_GE(got[0], 0);
    ASSERT_EQ(write(got[0], "ok", 2), 2);
    close(got[0]);
    char buf[4];
    ASSERT_EQ(read(to_sender[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    ASSERT_EQ(read(to_server[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    for (int fd : {to_sender[0], to_sender[1], to_server[0], to_server[1]})
        close(fd);
    int bad[17] = {};
    // The count alone is refused, before anything is sent: nobody receives on the channel now, so
    // a request that went out would block.
    EXPECT_EQ(plat_sendv_fds_r(c.coid, nullptr, 0, nullptr, 0, bad, 17, nullptr, nullptr), -EINVAL);
}
