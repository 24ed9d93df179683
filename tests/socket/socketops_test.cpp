// The socket file operations: the generic ioctls, fcntl, stat, the arming of notify clients
// (poll) and their triggering, the owner's signals, and the close of one client handle.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "fixture_proto.h"
#include "plat/iomsg.h"
#include "sock_env.h"
#include "sys/kern/file.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"

namespace {

using namespace socktest;

// Gives each test a connected pair of datagram sockets, a_ and b_, with a file for each. Requests
// and pulses use the base fixture's channel: a test arms a condition through soo_poll, causes it
// with send(), and collects the pulse with next_pulse().
class SocketOps : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        a_ = fixture::make(SOCK_DGRAM);
        b_ = fixture::make(SOCK_DGRAM);
        fixture::pair(a_, b_);
        fa_ = file_for(a_);
        fb_ = file_for(b_);
    }
    void TearDown() override
    {
        // The sockets are released through their files, before the base teardown runs.
        close_file(fa_);
        close_file(fb_);
        SockTest::TearDown();
    }
    // A datagram from a to b.
    void send(const std::string &s)
    {
        // No cluster is attached, so the text has to fit in the data area of one header mbuf.
        // sosend takes the mbuf over; it is not freed here.
        struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
        std::memcpy(mtod(m, void *), s.data(), s.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(s.size());
        ASSERT_EQ(sosend(a_, nullptr, nullptr, m, nullptr, 0, nullptr), 0);
    }
    int ioctl_int(struct file *fp, unsigned long cmd, int32_t *v, struct lwp *l = nullptr)
    {
        // Commands that do not depend on the caller get a zeroed lwp, so the layer has a valid
        // pointer to read from.
        struct lwp none {};
        return soo_ioctl(fp, cmd, v, l != nullptr ? l : &none);
    }
    // Waits for a pulse on the test's channel: its code, or -1 when none came.
    int next_pulse(uint64_t ms = 5000)
    {
        uint64_t ns = ms * 1000000ull;
        // timer_timeout applies to the next blocking kernel call of this thread, so nothing may
        // come between it and the receive. The time is in nanoseconds: 5000 ms is 5000000000,
        // which needs 64 bits.
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        struct _pulse p;
        int r = MsgReceivePulse(chid_, &p, sizeof p, nullptr);
        // Any failed receive gives -1, which cannot be confused with a pulse, since the tests use
        // codes from 21 to 33.
        return r == 0 ? p.code : -1;
    }
    struct socket *a_ = nullptr, *b_ = nullptr;
    struct file *fa_ = nullptr, *fb_ = nullptr;
};

// Goes through the ways a command is routed: answered by the socket layer from its buffers and
// state, refused, passed to the interface layer, or passed to the protocol.
TEST_F(SocketOps, IoctlTable)
{
    send(std::string(10, 'x'));
    send(std::string(20, 'y'));
    int32_t v = -1;
    ASSERT_EQ(ioctl_int(fb_, FIONREAD, &v), 0);
    EXPECT_EQ(v, 30) << "data bytes of both datagrams, without their names";
    // Nothing waits on the sending side, because both datagrams have already moved to b; for the
    // same reason FIONSPACE then reports the whole send buffer.
    ASSERT_EQ(ioctl_int(fa_, FIONWRITE, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(ioctl_int(fa_, FIONSPACE, &v), 0);
    EXPECT_EQ(v, static_cast<int32_t>(a_->so_snd.sb_hiwat));
    ASSERT_EQ(ioctl_int(fb_, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 0);
    b_->so_state |= SS_RCVATMARK;
    ASSERT_EQ(ioctl_int(fb_, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 1);
    v = 0;
    EXPECT_EQ(ioctl_int(fb_, _IOWR('r', 10, int), &v), EOPNOTSUPP) << "route ioctls are not served here";
    // An interface request carries an interface name and more: the layer reads a whole request
    // record, here one naming no interface.
    alignas(8) unsigned char ifreq[64] = {};
    struct lwp anyone {};
    EXPECT_EQ(soo_ioctl(fb_, _IOWR('i', 33, int), ifreq, &anyone), ENXIO) << "interface ioctls go to the interface layer";
    EXPECT_EQ(ioctl_int(fb_, fixture::FX_IOCTL, &v), 0) << "others go to the protocol";
    // The protocol's handler wrote this into v, which shows that the argument reached it.
    EXPECT_EQ(v, 0x5a5a5a5a);
    EXPECT_EQ(ioctl_int(fb_, _IOWR('x', 9, int), &v), EOPNOTSUPP);
    // The first word holds the real command. It belongs to group 'r', so the answer is the one a
    // plain route ioctl gets above.
    uint32_t wrapped[8] = {static_cast<uint32_t>(_IOWR('r', 3, int))};
    struct lwp none {};
    EXPECT_EQ(soo_ioctl(fb_, DCMD_EMBED_QUERY, wrapped, &none), EOPNOTSUPP) << "the wrapped command's group decides";
    EXPECT_EQ(soo_fcntl(fb_, F_SETFL, nullptr, nullptr), 0);
    EXPECT_EQ(soo_fcntl(fb_, 3, nullptr, nullptr), EOPNOTSUPP);
}

TEST_F(SocketOps, NonBlockingReadOfAnEmptySocketWouldBlock)
{
    int32_t on = 1;
    ASSERT_EQ(ioctl_int(fb_, FIONBIO, &on), 0);
    EXPECT_TRUE(b_->so_state & SS_NBIO);
    Request req(chid_, coid_, "read", 10);
    // Starts at -1 so that a read that never ran cannot pass for a result.
    int error = -1;
    spawn([&] {
        req.bind(curlwp);
        ReplyVector rv(curlwp);
        ClientUio u(curlwp, 10, UIO_READ);
        error = soo_read(fb_, nullptr, &u.uio, nullptr, 0);
        // The reply state is cleared while rv and u, both local to this function, still exist.
        so_reply_clear(curlwp);
    });
    // The thread has already ended, so the read returned instead of going to sleep.
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(error, EWOULDBLOCK);
    req.error(error);
    on = 0;
    ASSERT_EQ(ioctl_int(fb_, FIONBIO, &on), 0);
    EXPECT_FALSE(b_->so_state & SS_NBIO);
}

// The pid must be the one in the request's own client information; that request's receive id is
// stored beside it.
TEST_F(SocketOps, OwnerIsTheAskingClientOnly)
{
    struct lwp l {};
    l.l_ctp.info.pid = getpid();
    l.l_ctp.rcvid = 4242;
    int32_t pid = getpid();
    EXPECT_EQ(soo_ioctl(fb_, FIOSETOWN, &pid, &l), 0);
    EXPECT_EQ(b_->so_pgid, getpid());
    EXPECT_EQ(b_->so_rcvid, 4242) << "signals go through the asking request's receive id";
    // Any pid but the caller's will do here, and the process need not exist.
    int32_t other = getpid() + 1;
    EXPECT_EQ(soo_ioctl(fb_, SIOCSPGRP, &other, &l), EOPNOTSUPP) << "another process cannot be named";
    EXPECT_EQ(soo_ioctl(fb_, TIOCSPGRP, &pid, &l), EOPNOTSUPP);
    int32_t got = 0;
    EXPECT_EQ(soo_ioctl(fb_, SIOCGPGRP, &got, &l), 0);
    EXPECT_EQ(got, getpid());
    EXPECT_EQ(soo_ioctl(fb_, TIOCGPGRP, &got, &l), 0);
    // The two read commands differ in sign: an owner with pid 100 reads as 100 through SIOCGPGRP
    // and as -100 through TIOCGPGRP.
    EXPECT_EQ(got, -getpid());
}

// Carries the signal number from the handler to the test, which can then wait for it with a time
// limit.
int signal_pipe[2] = {-1, -1};
// Runs as a signal handler, so it is limited to async-signal-safe calls; write is one of them.
void note_signal(int signo)
{
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!write(signal_pipe[1], &b, 1);
}

TEST_F(SocketOps, AsynchronousModeSignalsTheOwner)
{
    ASSERT_EQ(pipe(signal_pipe), 0);
    struct sigaction sa = {}, old = {};
    // The handler is in place before asynchronous mode is switched on, so the first SIGIO already
    // finds it.
    sa.sa_handler = note_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGIO, &sa, &old);
    // The owner is the client of this request (an in-process client: its own thread takes the
    // signal while it waits).
    Request req(chid_, coid_, "setown", 4);
    struct lwp l {};
    l.l_ctp.info = req.info();
    // The socket will signal through this receive id, so the request stays unanswered until the
    // signal has been checked.
    l.l_ctp.rcvid = req.rcvid();
    int32_t pid = req.info().pid;
    ASSERT_EQ(soo_ioctl(fb_, FIOSETOWN, &pid, &l), 0);
    int32_t on = 1;
    ASSERT_EQ(soo_ioctl(fb_, FIOASYNC, &on, &l), 0);
    EXPECT_TRUE(b_->so_rcv.sb_flags & SB_ASYNC);
    send("wake");
    struct pollfd p = {signal_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "SIGIO arrives";
    unsigned char got = 0;
    ASSERT_EQ(read(signal_pipe[0], &got, 1), 1);
    EXPECT_EQ(got, SIGIO);
    on = 0;
    ASSERT_EQ(soo_ioctl(fb_, FIOASYNC, &on, &l), 0);
    EXPECT_FALSE(b_->so_rcv.sb_flags & SB_ASYNC);
    req.reply(0, nullptr, 0);
    // The old action returns before the pipe is closed, so a late signal cannot make the handler
    // write to a closed descriptor.
    sigaction(SIGIO, &old, nullptr);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
}

TEST_F(SocketOps, StatReportsASocket)
{
    struct plat_stat st;
    // Filling the record with a non-zero pattern shows whether soo_stat clears it: a size left
    // untouched would not read as 0.
    std::memset(&st, 0xee, sizeof st);
    struct lwp l {};
    ASSERT_EQ(soo_stat(fb_, &st, &l), 0);
    EXPECT_EQ(st.mode, static_cast<uint32_t>(PLAT_S_IFSOCK));
    EXPECT_EQ(st.blksize, b_->so_snd.sb_hiwat) << "the protocol filled in the rest";
    EXPECT_EQ(st.size, 0) << "cleared first";
}

// A notify message for the conditions, armed with a pulse of the given code to the test's
// channel.
std::string notify_message(int action, uint32_t conds, int coid, int code)
{
    struct _io_notify n = {};
    n.type = _IO_NOTIFY;
    n.action = action;
    n.flags = conds;
    n.event.notify = PEV_PULSE;
    n.event.coid = coid;
    n.event.code = static_cast<int16_t>(code);
    n.event.priority = 10;
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

// An armed registration fires once: the datagram sends the pulse, empties the input list and
// clears SB_SEL.
TEST_F(SocketOps, PollArmsAndADatagramTriggersTheInputList)
{
    Request req(chid_, coid_, notify_message(_NOTIFY_ACTION_POLLARM, _NOTIFY_COND_INPUT, coid_, 21), 8);
    struct lwp l {};
    req.bind(&l);
    int r = soo_poll(fb_, 0, &l);
    // One reply part is returned. The reply was built over the request in the message buffer,
    // which is why it is copied from req.msg().
    ASSERT_EQ(r, _RESMGR_NPARTS(1));
    struct _io_notify_reply rep;
    std::memcpy(&rep, req.msg(), sizeof rep);
    EXPECT_EQ(rep.flags, 0u) << "nothing to read yet";
    EXPECT_EQ(rep.armed, 1u);
    EXPECT_TRUE(b_->so_rcv.sb_flags & SB_SEL);
    req.reply(0, l.l_ctp.iov, 1);
    // A short wait is enough here, as this one is expected to run out.
    EXPECT_EQ(next_pulse(50), -1) << "nothing fires before data";
    send("hello");
    EXPECT_EQ(next_pulse(), 21);
    EXPECT_FALSE(b_->so_rcv.sb_flags & SB_SEL) << "cleared when it fired";
    EXPECT_EQ(b_->so_notify[SO_NOTIFY_INPUT].cnt, 0);
}

// With a datagram waiting and b's send buffer empty, both conditions hold already, so they are
// reported at once and armed stays 0.
TEST_F(SocketOps, PollReportsWhatIsTrueWithoutArming)
{
    send("x");
    Request req(chid_, coid_, notify_message(_NOTIFY_ACTION_POLLARM, _NOTIFY_COND_INPUT | _NOTIFY_COND_OUTPUT,
                                             coid_, 22),
                8);
    struct lwp l {};
    req.bind(&l);
    ASSERT_EQ(soo_poll(fb_, 0, &l), _RESMGR_NPARTS(1));
    struct _io_notify_reply rep;
    std::memcpy(&rep, req.msg(), sizeof rep);
    EXPECT_EQ(rep.flags, _NOTIFY_COND_INPUT | _NOTIFY_COND_OUTPUT);
    EXPECT_EQ(rep.armed, 0u);
    req.reply(0, l.l_ctp.iov, 1);
}

TEST_F(SocketOps, TransitionArmIsTriggeredToo)
{
    // b can already send, but this request names input alone, which becomes true with the datagram
    // sent below.
    Request req(chid_, coid_, notify_message(_NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT, coid_, 23), 8);
    struct lwp l {};
    req.bind(&l);
    ASSERT_EQ(soo_poll(fb_, 0, &l), _RESMGR_NPARTS(1));
    req.reply(0, l.l_ctp.iov, 1);
    send("t");
    EXPECT_EQ(next_pulse(), 23) << "a client armed on transition hears about it";
}

// One request registers on both the input and the output list, and closing its connection has to
// clear both.
TEST_F(SocketOps, CloseOfOneHandleFiresAndRemovesThatConnectionsRegistrations)
{
    Request req(chid_, coid_, notify_message(_NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT | _NOTIFY_COND_OUTPUT,
                                             coid_, 24),
                8);
    struct lwp l {};
    req.bind(&l);
    ASSERT_EQ(soo_poll(fb_, 0, &l), _RESMGR_NPARTS(1));
    req.reply(0, l.l_ctp.iov, 1);
    ASSERT_EQ(b_->so_notify[SO_NOTIFY_INPUT].cnt, 1);
    struct lwp other {};
    other.l_ctp.info = req.info();
    // The client information is otherwise the same, so the connection id alone decides whose
    // registrations are removed.
    other.l_ctp.info.coid += 1;
    EXPECT_EQ(soo_close1(fb_, &other), 0);
    EXPECT_EQ(b_->so_notify[SO_NOTIFY_INPUT].cnt, 1) << "another connection's close leaves them";
    struct lwp same {};
    same.l_ctp.info = req.info();
    EXPECT_EQ(soo_close1(fb_, &same), 0);
    // The pulse arrives though no data did: the client is woken because its handle is going away.
    EXPECT_EQ(next_pulse(), 24);
    EXPECT_EQ(b_->so_notify[SO_NOTIFY_INPUT].cnt, 0);
    EXPECT_EQ(b_->so_notify[SO_NOTIFY_OUTPUT].cnt, 0);
}

}  // namespace

namespace {

using namespace socktest;

// Adds a connected pair of stream sockets with small buffers, sa_ sending and sb_ receiving.
// SocketOps and notify_message can be used here because all unnamed namespace blocks of one source
// file are the same namespace.
class StreamNotify : public SocketOps {
protected:
    void SetUp() override
    {
        SocketOps::SetUp();
        // Set before the streams are made and after the base has made its datagram pair, so the
        // 4096-byte sizes are meant for the streams alone.
        fixture::knobs.sendspace = fixture::knobs.recvspace = 4096;
        sa_ = fixture::make(SOCK_STREAM);
        sb_ = fixture::make(SOCK_STREAM);
        fixture::pair(sa_, sb_);
        fsa_ = file_for(sa_);
        fsb_ = file_for(sb_);
    }
    void TearDown() override
    {
        close_file(fsa_);
        close_file(fsb_);
        SocketOps::TearDown();
    }
    // Arms one condition that must still be false, and answers the request before returning, so
    // the caller only has to cause the event and wait for the pulse. A failed ASSERT leaves this
    // helper, not the test that called it.
    void arm(struct file *fp, uint32_t cond, int code)
    {
        Request req(chid_, coid_, notify_message(_NOTIFY_ACTION_POLLARM, cond, coid_, code), 8);
        struct lwp l {};
        req.bind(&l);
        ASSERT_EQ(soo_poll(fp, 0, &l), _RESMGR_NPARTS(1));
        struct _io_notify_reply rep;
        std::memcpy(&rep, req.msg(), sizeof rep);
        EXPECT_EQ(rep.armed, 1u) << "the condition is not true yet";
        req.reply(0, l.l_ctp.iov, 1);
    }
    void stream_send(struct socket *so, size_t n, int flags = 0)
    {
        struct mbuf *top = m_gethdr(M_WAIT, MT_DATA);
        // A header mbuf holds MHLEN bytes. Anything larger needs a cluster before the memset,
        // which would otherwise write past the mbuf; n must also fit in that one cluster.
        if (n > MHLEN)
            m_clget(top, M_WAIT);
        std::memset(mtod(top, void *), 'd', n);
        top->m_len = top->m_pkthdr.len = static_cast<int32_t>(n);
        EXPECT_EQ(sosend(so, nullptr, nullptr, top, nullptr, flags, nullptr), 0);
    }
    struct socket *sa_ = nullptr, *sb_ = nullptr;
    struct file *fsa_ = nullptr, *fsb_ = nullptr;
};

TEST_F(StreamNotify, OutputListFiresWhenTheReaderMakesRoom)
{
    stream_send(sa_, 2000);
    stream_send(sa_, 2000);
    stream_send(sa_, 2000);
    // This is the precondition for arming: with room at or above the mark, output would be true at
    // once and arm() would find armed 0. The 6000 unread bytes exceed a single 4096-byte buffer.
    ASSERT_LT(sbspace(&sa_->so_snd), sa_->so_snd.sb_lowat) << "the sender's room is below its low-water mark";
    arm(fsa_, _NOTIFY_COND_OUTPUT, 31);
    EXPECT_TRUE(sa_->so_snd.sb_flags & SB_SEL);
    // The reader takes everything; its consumption report wakes the writer's side.
    Request req(chid_, coid_, "read", 6000);
    spawn([&] {
        req.bind(curlwp);
        ReplyVector rv(curlwp);
        ClientUio u(curlwp, 6000, UIO_READ);
        int flags = 0;
        EXPECT_EQ(soreceive(sb_, nullptr, &u.uio, nullptr, nullptr, &flags), 0);
        so_reply_clear(curlwp);
        // The reply is sent from inside the thread because the vector rv is local to it.
        req.reply(0, rv.iov.data(), rv.count);
    });
    EXPECT_EQ(next_pulse(), 31);
    EXPECT_FALSE(sa_->so_snd.sb_flags & SB_SEL);
}

// The three bytes sent with MSG_OOB must trigger the out-of-band list; nothing is armed for input.
TEST_F(StreamNotify, OutOfBandListFiresWithTheUrgentByte)
{
    arm(fsb_, _NOTIFY_COND_OBAND, 32);
    stream_send(sa_, 3, MSG_OOB);
    EXPECT_EQ(next_pulse(), 32);
}

// No data is sent at all: shutting down a's writing side ends b's input, and a read that would
// return end of stream counts as readable.
TEST_F(StreamNotify, InputListFiresWhenTheStreamEnds)
{
    arm(fsb_, _NOTIFY_COND_INPUT, 33);
    ASSERT_EQ(soshutdown(sa_, SHUT_WR), 0);
    EXPECT_EQ(next_pulse(), 33) << "cannot receive more is readable";
}

}  // namespace
