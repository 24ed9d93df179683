// The socket calls over real client messages: names and their layouts, vectors, control data
// and its truncation, connect and accept rules, broken pipes, names and options copied out.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "fixture_proto.h"
#include "sock_env.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/frontend/frontend.h"
#include "sys/sysctl/sysctl_file2.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/socket/socketops.h"

// Passed descriptors the stack discarded (the linker wraps the local domain's discard).
int discarded_records;
// With the linker's wrapping, calls to unp_discard arrive at the __wrap_ function and this name
// reaches the real one. C linkage keeps both names in the form the linker matches.
extern "C" int __real_unp_discard(void *record);
// Counts and passes on, so the stack behaves as it would without the wrapper.
extern "C" int __wrap_unp_discard(void *record)
{
    discarded_records++;
    return __real_unp_discard(record);
}

namespace {

using namespace socktest;
using fixture::AF_FX;

// Runs the system calls as the server would: a client thread sends a message, a proc bound to that
// message makes the call on a socket file, and the client is then answered. Files collected in
// files_ are closed at the end of the test.
class SocketCalls : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        // The counter is a global shared by the whole program, so each test starts it from zero.
        discarded_records = 0;
    }
    void TearDown() override
    {
        // Files go before the base TearDown, which expects the file, socket and mbuf counts back
        // at their start.
        for (struct file *fp : files_)
            close_file(fp);
        SockTest::TearDown();
    }
    // The fixture keeps the file for TearDown to close, so a test does not close it itself.
    struct file *sock_file(int type)
    {
        struct socket *so = fixture::make(type);
        EXPECT_NE(so, nullptr);
        struct file *fp = file_for(so);
        files_.push_back(fp);
        return fp;
    }
    // Valid for socket files alone, since f_data is cast without a look at f_type.
    static struct socket *so_of(struct file *fp) { return static_cast<struct socket *>(fp->f_data); }

    // Runs fn in a proc serving a client message `msg` on file fp; the reply is sent with the
    // buffer's first `reply_bytes` bytes.
    void call(struct file *fp, const std::string &msg, const std::function<void(struct lwp *, char *)> &fn,
              size_t room = 512)
    {
        // Lives on this frame and is used by the proc through references, so the proc must have
        // ended before call() returns.
        Request req(chid_, coid_, msg, room);
        spawn([&] {
            struct lwp *l = curlwp;
            req.bind(l);
            // The system calls find their file here. It is lent to the proc for the length of fn
            // and taken back afterwards.
            l->l_fp = fp;
            fn(l, req.msg());
            l->l_fp = nullptr;
        });
        // spawn also returns when the proc went to sleep. A call that may block therefore cannot
        // be tested through here; such tests make their own Request.
        EXPECT_EQ(live(), 0);
        reply_ = req.reply(0, nullptr, 0);
        last_msg_.assign(req.msg(), MSG_MAX);
    }
    // Puts the bytes behind off filler characters, as arguments follow a header in a real message:
    // with_at(16, "abc") is 19 bytes long and the text is found at msg + 16. A nonzero total pads
    // the message up to that size.
    static std::string with_at(size_t off, const std::string &bytes, size_t total = 0)
    {
        std::string m(off, 'h');
        m += bytes;
        if (m.size() < total)
            m.resize(total, 'p');
        return m;
    }
    static std::string addr_bytes(const std::string &n)
    {
        auto ss = fixture::address(n);
        // Takes ss_len bytes and not the whole storage structure, so the size of the string is the
        // true length of the name.
        return std::string(reinterpret_cast<const char *>(&ss), ss.ss_len);
    }
    // Hides the base's private member of the same name, which is a count and not a list.
    std::vector<struct file *> files_;
    std::string reply_;
    std::string last_msg_;
};

// A name starts with a length byte and a family byte, where the old layout had a 16-bit family. In
// the first row the bytes 2, 0 are read as old family 2 and come out as length 16, family 2. The
// stored length is the size actually passed, whatever the client wrote: the row starting with 5
// ends up with 255.
TEST_F(SocketCalls, NamesAreBoundedAndOldLayoutsConverted)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    struct Case {
        std::string bytes;
        int want;
        uint8_t len, family;
    } cases[] = {
        {std::string("\x02\x00", 2) + std::string(14, 'a'), 0, 16, 2},      // old layout: family 2
        {std::string("\x10\x00", 2) + std::string(14, 'a'), 0, 16, 0},      // current AF_UNSPEC stays
        {std::string("\x21\x00", 2) + std::string(6, 'a'), 0, 8, 33},
        {std::string("\x22\x00", 2) + std::string(6, 'a'), 0, 8, 0},        // 34 is no old family
        {std::string("\x05\x1f", 2) + std::string(253, 'n'), 0, 255, 31},
        {std::string("\x05\x1f", 2) + std::string(254, 'n'), EINVAL, 0, 0}, // 256 bytes
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, first " << int(uint8_t(c.bytes[0])));
        call(fp, with_at(16, c.bytes), [&](struct lwp *, char *msg) {
            struct mbuf *m = nullptr;
            // The length must fit the one-byte sa_len, so 255 bytes pass and 256 are refused.
            EXPECT_EQ(sockargs(&m, msg + 16, c.bytes.size(), MT_SONAME), c.want);
            if (m != nullptr) {
                auto *sa = mtod(m, struct sockaddr *);
                EXPECT_EQ(sa->sa_len, c.len);
                EXPECT_EQ(sa->sa_family, c.family);
                EXPECT_EQ(m->m_len, static_cast<int32_t>(c.bytes.size()));
                // Conversion touches just the first two bytes; the rest must arrive unchanged.
                EXPECT_EQ(std::memcmp(mtod(m, char *) + 2, c.bytes.data() + 2, c.bytes.size() - 2), 0);
                m_freem(m);
            }
        });
    }
    // The buffer takes 2036 bytes of the message, 2020 of them behind the offset of 16. The other
    // 2076 of the 4096 must be read from the client, which is still blocked and so still has them.
    call(fp, with_at(16, std::string(4097, 'c')), [&](struct lwp *, char *msg) {
        struct mbuf *m = nullptr;
        EXPECT_EQ(sockargs(&m, msg + 16, 4097, MT_CONTROL), EINVAL) << "control longer than a page";
        EXPECT_EQ(sockargs(&m, msg + 16, 4096, MT_CONTROL), 0) << "the part past the buffer comes from the client";
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(mtod(m, char *), 4096), std::string(4096, 'c'));
        m_freem(m);
    });
}

TEST_F(SocketCalls, BindTakesTheNameFromTheMessage)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    std::string name = addr_bytes("bound");
    call(fp, with_at(16, name), [&](struct lwp *l, char *msg) {
        // The descriptor is -1 because the file comes from l_fp. The name pointer aims into the
        // received message, as it would after a real request.
        struct sys_bind_args a = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(name.size())};
        EXPECT_EQ(sys_bind(l, &a), 0);
        EXPECT_EQ(sys_bind(l, &a), EADDRINUSE) << "the protocol's answer";
        // The length works both ways: the room on entry, the size of the name on return. The
        // result goes to msg + 100, clear of the name being compared.
        uint32_t len = 64;
        struct sys_getsockname_args g = {-1, reinterpret_cast<struct sockaddr *>(msg + 100), &len};
        EXPECT_EQ(sys_getsockname(l, &g), 0);
        EXPECT_EQ(len, name.size());
        EXPECT_EQ(std::string(msg + 100, len), name);
        len = 0;
        g.asa = nullptr;
        EXPECT_EQ(sys_getsockname(l, &g), 0) << "no room: nothing copied";
        EXPECT_EQ(len, 0u);
        // The socket is bound but has no peer.
        struct sys_getpeername_args p = {-1, reinterpret_cast<struct sockaddr *>(msg + 100), &len};
        EXPECT_EQ(sys_getpeername(l, &p), ENOTCONN);
    });
}

TEST_F(SocketCalls, SendmsgVectorsUpToTheLimit)
{
    struct file *fa = sock_file(SOCK_DGRAM), *fb = sock_file(SOCK_DGRAM);
    fixture::pair(so_of(fa), so_of(fb));
    // Raised by hand so that the largest case, 1024 pieces of 3 bytes or 3072 in all, fits the
    // receiver.
    so_of(fb)->so_rcv.sb_hiwat = 100000;
    so_of(fb)->so_rcv.sb_mbmax = 200000;
    struct Case {
        int pieces, want;
    } cases[] = {{1, 0}, {8, 0}, {9, 0}, {1024, 0}, {1025, EMSGSIZE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pieces);
        std::string data = pattern(static_cast<size_t>(c.pieces) * 3, static_cast<unsigned>(c.pieces));
        call(fa, with_at(16, data), [&](struct lwp *l, char *) {
            std::vector<iov_t> iov(static_cast<size_t>(c.pieces));
            for (iov_t &v : iov)
                SETIOV(&v, nullptr, 3);
            struct msghdr mh = {};
            mh.msg_iov = iov.data();
            mh.msg_iovlen = c.pieces;
            // Skips the 16 filler bytes. In the largest case the data reaches past the 2036-byte
            // buffer, so the rest has to come from the client.
            l->l_offset = 16;
            ssize_t n = -1;
            struct sys_sendmsg_args a = {-1, &mh, 0};
            EXPECT_EQ(sys_sendmsg(l, &a, &n), c.want);
            if (c.want == 0) {
                EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
                EXPECT_EQ(iov[0].iov_len, 3u) << "the caller's vector is copied, not consumed";
            }
        });
        if (c.want == 0) {
            // The record begins with the sender's name, so the data starts at the second mbuf.
            struct mbuf *rec = so_of(fb)->so_rcv.sb_mb;
            ASSERT_NE(rec, nullptr);
            std::string got;
            for (struct mbuf *m = rec->m_next; m != nullptr; m = m->m_next)
                got.append(mtod(m, char *), static_cast<size_t>(m->m_len));
            EXPECT_EQ(got, data);
            // Empties the queue, as the next row looks for its own record at the head.
            sbdroprecord(&so_of(fb)->so_rcv);
        }
    }
    // Added up as size_t the two lengths wrap round to 1, so a look at the total alone would let
    // this vector through.
    call(fa, with_at(16, "abc"), [&](struct lwp *l, char *) {
        iov_t iov[2];
        SETIOV(&iov[0], nullptr, 2);
        SETIOV(&iov[1], nullptr, static_cast<size_t>(-1));
        struct msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        ssize_t n = -1;
        struct sys_sendmsg_args a = {-1, &mh, 0};
        EXPECT_EQ(sys_sendmsg(l, &a, &n), EINVAL) << "a negative length";
    });
}

// Global because a signal handler gets nothing but the signal number.
int signal_pipe[2] = {-1, -1};
// Runs on whichever thread takes the signal. write is among the calls allowed in a handler, and
// the pipe lets the test wait for the signal instead of testing a flag.
void note_signal(int signo)
{
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!write(signal_pipe[1], &b, 1);
}

TEST_F(SocketCalls, BrokenStreamGivesEpipeAndSigpipeUnlessSuppressed)
{
    // The pipe has to exist before the handler that writes to it is installed.
    ASSERT_EQ(pipe(signal_pipe), 0);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = note_signal;
    sigaction(SIGPIPE, &sa, &old);
    struct file *fa = sock_file(SOCK_STREAM), *fb = sock_file(SOCK_STREAM);
    fixture::pair(so_of(fa), so_of(fb));
    // Shutting the sending side makes every later send on this socket fail with EPIPE.
    socantsendmore(so_of(fa));
    struct Case {
        int flags;
        bool signalled;
    } cases[] = {{0, true}, {MSG_NOSIGNAL, false}};
    for (const Case &c : cases) {
        call(fa, with_at(16, "data"), [&](struct lwp *l, char *) {
            l->l_offset = 16;
            ssize_t n = -1;
            struct sys_sendto_args a = {-1, nullptr, 4, c.flags, nullptr, 0};
            EXPECT_EQ(sys_sendto(l, &a, &n), EPIPE);
            // While the request is held its client takes the signal.
            struct pollfd p = {signal_pipe[0], POLLIN, 0};
            // The two waits differ in kind: with a signal due, poll returns as soon as the byte
            // arrives and 10 seconds is just the upper limit; with none due, the full 100 ms must
            // pass in silence.
            EXPECT_EQ(poll(&p, 1, c.signalled ? 10000 : 100), c.signalled ? 1 : 0);
            if (c.signalled) {
                unsigned char got = 0;
                // Taking the byte out leaves the pipe empty, so the second row's silence means
                // something.
                EXPECT_EQ(read(signal_pipe[0], &got, 1), 1);
                EXPECT_EQ(got, SIGPIPE);
            }
        });
    }
    // The old handler comes back before the pipe is closed, so no signal can make the handler
    // write to a closed descriptor.
    sigaction(SIGPIPE, &old, nullptr);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
}

// Covers three states of one connect: started without waiting, repeated while still under way, and
// waited for until interrupted.
TEST_F(SocketCalls, ConnectInProgressAndWhileConnecting)
{
    struct file *fl = sock_file(SOCK_STREAM), *fc = sock_file(SOCK_STREAM);
    std::string name = addr_bytes("srv");
    // Connects stay unfinished while this is set, which holds the client in its connecting state.
    fixture::knobs.connect_pending = true;
    call(fl, with_at(16, name), [&](struct lwp *l, char *msg) {
        struct sys_bind_args b = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(name.size())};
        ASSERT_EQ(sys_bind(l, &b), 0);
        struct sys_listen_args li = {-1, 5};
        ASSERT_EQ(sys_listen(l, &li), 0);
    });
    // Non-blocking, so connect returns at once with EINPROGRESS while the attempt goes on.
    so_of(fc)->so_state |= SS_NBIO;
    call(fc, with_at(16, name), [&](struct lwp *l, char *msg) {
        struct sys_connect_args a = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(name.size())};
        EXPECT_EQ(sys_connect(l, &a), EINPROGRESS);
        EXPECT_EQ(sys_connect(l, &a), EBUSY) << "a second connect while connecting";
    });
    // A blocking connect waits until the connection is made.
    so_of(fc)->so_state &= ~(SS_NBIO | SS_ISCONNECTING);
    int result = -1;
    // Made here and not through call(), since the proc is meant to be asleep when spawn returns.
    // The request and result must outlive it.
    Request req(chid_, coid_, with_at(16, name), 16);
    spawn([&] {
        struct lwp *l = curlwp;
        req.bind(l);
        l->l_fp = fc;
        struct sys_connect_args a = {-1, reinterpret_cast<struct sockaddr *>(req.msg() + 16),
                                     static_cast<uint32_t>(name.size())};
        result = sys_connect(l, &a);
        l->l_fp = nullptr;
    });
    EXPECT_EQ(live(), 1) << "\"netcon\"";
    // The sleeper is found by its file and receive id and is given EINTR. It carries on in run(),
    // so result is not looked at before that.
    EXPECT_EQ(unblock(&stk_ctl, fc, req.rcvid(), EINTR), 1);
    run();
    EXPECT_EQ(result, EINTR);
    EXPECT_TRUE(so_of(fc)->so_state & SS_ISCONNECTING) << "an interrupted connect goes on";
    // Releases the client thread, which has been blocked since it sent its message.
    req.reply(0, nullptr, 0);
    // The setting is global, so it is put back for the tests that follow.
    fixture::knobs.connect_pending = false;
}

// Goes through the refusals from the outermost in: a socket type that cannot listen, a stream that
// was never made a listener, and a listener with nothing to accept.
TEST_F(SocketCalls, AcceptRules)
{
    struct file *fd = sock_file(SOCK_DGRAM), *fs = sock_file(SOCK_STREAM);
    call(fd, "accept", [&](struct lwp *l, char *) {
        struct sys_accept_args a = {-1, nullptr, nullptr};
        struct file *nfp = nullptr;
        EXPECT_EQ(sys_accept(l, &a, &nfp), EOPNOTSUPP) << "no listen for datagrams";
    });
    call(fs, "accept", [&](struct lwp *l, char *) {
        struct sys_accept_args a = {-1, nullptr, nullptr};
        struct file *nfp = nullptr;
        EXPECT_EQ(sys_accept(l, &a, &nfp), EINVAL) << "never put into listen";
    });
    // Sets the listening option directly, so the queue is certainly empty. With SS_NBIO the call
    // answers EWOULDBLOCK; without it the proc would sleep and the check in call() would fail.
    so_of(fs)->so_options |= SO_ACCEPTCONN;
    so_of(fs)->so_state |= SS_NBIO;
    call(fs, "accept", [&](struct lwp *l, char *) {
        struct sys_accept_args a = {-1, nullptr, nullptr};
        struct file *nfp = nullptr;
        EXPECT_EQ(sys_accept(l, &a, &nfp), EWOULDBLOCK);
    });
}

// The accepting proc goes to sleep first, then the test connects from its own thread and runs the
// procs again. The results are kept in this frame, where they can be read after the proc has
// ended.
TEST_F(SocketCalls, AcceptWaitsForAndTakesTheNextConnection)
{
    struct file *fl = sock_file(SOCK_STREAM);
    std::string name = addr_bytes("acc");
    call(fl, with_at(16, name), [&](struct lwp *l, char *msg) {
        struct sys_bind_args b = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(name.size())};
        ASSERT_EQ(sys_bind(l, &b), 0);
        struct sys_listen_args li = {-1, 2};
        ASSERT_EQ(sys_listen(l, &li), 0);
    });
    struct file *nfp = nullptr;
    int result = -1;
    // The room offered for the peer's name; the call replaces it with the size of the name.
    uint32_t namelen = 32;
    Request req(chid_, coid_, "accept", 64);
    spawn([&] {
        struct lwp *l = curlwp;
        req.bind(l);
        l->l_fp = fl;
        struct sys_accept_args a = {-1, reinterpret_cast<struct sockaddr *>(req.msg() + 8), &namelen};
        result = sys_accept(l, &a, &nfp);
        if (result == 0) {
            // The new file has been bound to the client's connection. The test removes that
            // binding, so the file can later be closed like any other of files_.
            EXPECT_EQ(vyo_unbind(&l->l_ctp), 0);
        }
        l->l_fp = nullptr;
    });
    EXPECT_EQ(live(), 1) << "waiting in \"netcon\" for a connection";
    struct socket *c = fixture::make(SOCK_STREAM);
    struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
    std::memcpy(mtod(nam, void *), name.data(), name.size());
    nam->m_len = static_cast<int32_t>(name.size());
    // Queues the connection on the listener and makes the sleeping proc runnable; it takes the
    // connection in run().
    ASSERT_EQ(soconnect(c, nam, nullptr), 0);
    // The connect does not keep the name, so the caller frees it.
    m_freem(nam);
    run();
    EXPECT_EQ(live(), 0);
    ASSERT_EQ(result, 0);
    ASSERT_NE(nfp, nullptr);
    // From here the fixture closes the accepted file, and the socket with it.
    files_.push_back(nfp);
    EXPECT_EQ(nfp->f_flag, fl->f_flag) << "the listener's open flags";
    // The file is finished and its socket has an owner: neither the larval mark nor SS_NOFDREF may
    // remain.
    EXPECT_EQ(nfp->f_iflags & FIF_LARVAL, 0);
    EXPECT_FALSE(so_of(nfp)->so_state & SS_NOFDREF);
    EXPECT_TRUE(so_of(nfp)->so_state & SS_ISCONNECTED);
    EXPECT_EQ(so_of(fl)->so_qlen, 0);
    // Two bytes are just the length and the family, with no address behind them.
    EXPECT_EQ(namelen, 2u) << "the peer's (unnamed) address";
    std::string reply = req.reply(0, nullptr, 0);
    // This socket was never given a file, so TearDown would not close it.
    soclose(c);
}

TEST_F(SocketCalls, OptionsInAndOut)
{
    struct file *fp = sock_file(SOCK_STREAM);
    int32_t v = 12345;
    call(fp, with_at(16, std::string(reinterpret_cast<char *>(&v), 4)), [&](struct lwp *l, char *msg) {
        struct sys_setsockopt_args s = {-1, SOL_SOCKET, SO_RCVBUF, msg + 16, 4};
        EXPECT_EQ(sys_setsockopt(l, &s), 0);
        // Refused by its size before the value matters; the pointer still leads to the same 4
        // bytes.
        s.valsize = static_cast<uint32_t>(mclbytes) + 1;
        EXPECT_EQ(sys_setsockopt(l, &s), EINVAL) << "a value longer than a cluster";
        // Too little room is no error: 2 of the 4 bytes are delivered and the length says so. With
        // room for 100 the length comes back as 4, the size of the value.
        uint32_t len = 2;
        struct sys_getsockopt_args g = {-1, SOL_SOCKET, SO_RCVBUF, msg + 200, &len};
        EXPECT_EQ(sys_getsockopt(l, &g), 0);
        EXPECT_EQ(len, 2u) << "cut to the room";
        len = 100;
        EXPECT_EQ(sys_getsockopt(l, &g), 0);
        EXPECT_EQ(len, 4u);
        int32_t got;
        // Copied out because a place in the message buffer need not be aligned for an int32_t.
        std::memcpy(&got, msg + 200, 4);
        EXPECT_EQ(got, 12345);
    });
}

// Sends 152 bytes of control data, a rights message of 12 + 120 and a time stamp of 12 + 8, and
// receives them with room for 72. What is cut off must be given up by the stack, because the
// receiver never learns of those descriptors and could not close them.
TEST_F(SocketCalls, TruncatedRightsAreDiscardedNotLeaked)
{
    struct file *fa = sock_file(SOCK_DGRAM), *fb = sock_file(SOCK_DGRAM);
    fixture::pair(so_of(fa), so_of(fb));
    // A rights message with two 60-byte records and a second message behind it.
    std::string rights(12 + 120, 'r');
    // The length covers header and records, 132 bytes. Copying the structure over the first 12
    // filler bytes turns the string into a control message.
    struct cmsghdr cm = {static_cast<uint32_t>(rights.size()), SOL_SOCKET, SCM_RIGHTS};
    std::memcpy(rights.data(), &cm, sizeof cm);
    std::string stamp(12 + 8, 't');
    struct cmsghdr ct = {static_cast<uint32_t>(stamp.size()), SOL_SOCKET, SCM_TIMESTAMP};
    std::memcpy(stamp.data(), &ct, sizeof ct);
    std::string control = rights + stamp;
    call(fa, with_at(16, control + "payload"), [&](struct lwp *l, char *msg) {
        struct msghdr mh = {};
        iov_t iov;
        SETIOV(&iov, nullptr, 7);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = msg + 16;
        mh.msg_controllen = static_cast<uint32_t>(control.size());
        // The payload follows the control data, at 16 + 152 = 168; the control data itself is
        // found through msg_control.
        l->l_offset = 16 + control.size();
        ssize_t n = -1;
        struct sys_sendmsg_args a = {-1, &mh, 0};
        EXPECT_EQ(sys_sendmsg(l, &a, &n), 0);
        EXPECT_EQ(n, 7);
    });
    // Room for the header and one record: the second record is discarded; the time stamp is
    // counted but does not fit either.
    call(fb, "recv", [&](struct lwp *l, char *msg) {
        struct msghdr mh = {};
        iov_t iov;
        SETIOV(&iov, nullptr, 7);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = msg + 100;
        // Exactly the header and the first of the two 60-byte records.
        mh.msg_controllen = 12 + 60;
        mh.msg_name = msg + 40;
        mh.msg_namelen = 32;
        ReplyVector rv(l);
        ssize_t n = -1;
        struct sys_recvmsg_args a = {-1, &mh, static_cast<int>(MSG_RECV32)};
        // The call succeeds although control data is lost; MSG_CTRUNC is how the receiver finds
        // out.
        EXPECT_EQ(sys_recvmsg(l, &a, &n), 0);
        so_reply_clear(l);
        EXPECT_EQ(n, 7);
        EXPECT_TRUE(mh.msg_flags & MSG_CTRUNC);
        EXPECT_EQ(mh.msg_controllen, 12u + 60u);
        // All 152 bytes, against the 72 delivered, so the receiver can tell how much room would
        // have been enough.
        EXPECT_EQ(mh.msg_controltot, control.size()) << "the 32-bit form learns what the record held";
        EXPECT_EQ(mh.msg_cookie, 1u) << "a cookie of 0 takes the control counter (made 1)";
        EXPECT_EQ(mh.msg_namelen, 2u) << "the fixture's unnamed sender";
        // The comparison includes the header, whose length field still says 132 and not the 72
        // bytes delivered.
        EXPECT_EQ(std::string(msg + 100, 72), rights.substr(0, 72));
    });
    EXPECT_EQ(fixture::externalized, 1);
    EXPECT_EQ(fixture::last_externalize_mode, DOM_EXTERNALIZE_HDR32);
    // Two records were sent and one delivered, which leaves one to discard.
    EXPECT_EQ(discarded_records, 1) << "the record that did not fit";
    // The counter moved on with the two messages taken: the old cookie no longer matches.
    call(fa, with_at(16, "more"), [&](struct lwp *l, char *) {
        // Queues another message, so that the refusal below comes from the cookie and not from an
        // empty buffer.
        l->l_offset = 16;
        ssize_t n = -1;
        struct sys_sendto_args a = {-1, nullptr, 4, 0, nullptr, 0};
        EXPECT_EQ(sys_sendto(l, &a, &n), 0);
    });
    call(fb, "recv", [&](struct lwp *l, char *msg) {
        struct msghdr mh = {};
        iov_t iov;
        SETIOV(&iov, nullptr, 4);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = msg + 100;
        mh.msg_controllen = 64;
        // The value that the first receive handed out. It is stale by now, and EILSEQ tells the
        // receiver so.
        mh.msg_cookie = 1;
        ReplyVector rv(l);
        ssize_t n = -1;
        struct sys_recvmsg_args a = {-1, &mh, static_cast<int>(MSG_RECV32)};
        EXPECT_EQ(sys_recvmsg(l, &a, &n), EILSEQ);
        so_reply_clear(l);
    });
}

TEST_F(SocketCalls, ControlShorterThanItsHeaderIsRefused)
{
    struct file *fa = sock_file(SOCK_DGRAM), *fb = sock_file(SOCK_DGRAM);
    fixture::pair(so_of(fa), so_of(fb));
    call(fa, with_at(16, "0123456789abcdef"), [&](struct lwp *l, char *msg) {
        struct msghdr mh = {};
        iov_t iov;
        // No data is sent, so the control length is the sole thing wrong with the request.
        SETIOV(&iov, nullptr, 0);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = msg + 16;
        // One byte short of the 12-byte header, so the length field could not be trusted to be
        // complete.
        mh.msg_controllen = 11;
        ssize_t n = -1;
        struct sys_sendmsg_args a = {-1, &mh, 0};
        EXPECT_EQ(sys_sendmsg(l, &a, &n), EINVAL);
    });
}

TEST_F(SocketCalls, SocketCreationMakesABoundFileOrNone)
{
    // The file made here just carries the request; the socket under test is the one the call
    // creates.
    call(sock_file(SOCK_DGRAM), "open", [&](struct lwp *l, char *) {
        int before = nfiles;
        struct file *fp = nullptr;
        // No socket type 9 exists in the fixture family. The count taken before shows that the
        // failed attempt cleaned up after itself.
        struct sys___socket30_args bad = {AF_FX, 9, 0};
        EXPECT_EQ(sys___socket30(l, &bad, &fp), EPROTOTYPE);
        EXPECT_EQ(nfiles, before) << "a refused socket leaves no file (and no binding)";
        struct sys___socket30_args a = {AF_FX, SOCK_DGRAM, 0};
        ASSERT_EQ(sys___socket30(l, &a, &fp), 0);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->f_type, DTYPE_SOCKET);
        EXPECT_EQ(fp->f_ops, &socketops);
        EXPECT_EQ(fp->f_flag, FREAD | FWRITE);
        EXPECT_EQ(fp->f_iflags & FIF_LARVAL, 0);
        // No call holds the new file yet.
        EXPECT_EQ(fp->f_usecount, 0);
        ASSERT_NE(fp->f_data, nullptr);
        EXPECT_EQ(so_of(fp)->so_type, SOCK_DGRAM);
        // kern.file2 lists it by the connection it is bound to.
        struct Seen {
            const void *fp;
            uint32_t coid;
            bool by_connection;
        } seen = {nullptr, 0, false};
        ASSERT_NE(sysctl_file2_source, nullptr);
        sysctl_file2_source->bound_files(
            [](void *ctx, const struct file2_info *fi) {
                auto *s = static_cast<Seen *>(ctx);
                // Keeps the first entry reported and lets later ones pass. The lambda has no
                // captures, so it can serve as a plain function pointer, and its results travel
                // through ctx.
                if (s->fp == nullptr) {
                    s->fp = fi->fp;
                    s->coid = fi->coid;
                    s->by_connection = fi->by_connection != 0;
                }
                return 0;
            },
            &seen);
        EXPECT_EQ(seen.fp, fp);
        // The listing must name the connection of the client that asked for the socket.
        EXPECT_EQ(seen.coid, static_cast<uint32_t>(l->l_ctp.info.coid));
        EXPECT_TRUE(seen.by_connection);
        // The binding is undone before the file joins files_, in the same way as after an accept.
        EXPECT_EQ(vyo_unbind(&l->l_ctp), 0);
        files_.push_back(fp);
    });
}

// A datagram connection is set up for one direction at a time, so joining the pair takes two
// requests, one from each side.
TEST_F(SocketCalls, PairConnectsDatagramsBothWays)
{
    struct file *fa = sock_file(SOCK_DGRAM), *fb = sock_file(SOCK_DGRAM);
    struct sys_socketpair_args a = {AF_FX, SOCK_DGRAM, 0, {fa, fb}};
    // No proc is passed: both files are handed in through the arguments.
    EXPECT_EQ(sys_socketpair(nullptr, &a), 0);
    EXPECT_TRUE(so_of(fa)->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(so_of(fb)->so_state & SS_ISCONNECTED);
    int connect2 = 0;
    for (int r : fixture::requests())
        connect2 += r == PRU_CONNECT2;
    EXPECT_EQ(connect2, 2);
}

}  // namespace

// One interface for the old requests, through the linker's wrapping of the lookup.
struct ifnet *fake_ifp = reinterpret_cast<struct ifnet *>(&discarded_records);
// Knows a single interface, "fx0". The pointer returned leads to an int and not to an interface,
// so it may be compared and passed on but not dereferenced.
extern "C" struct ifnet *__wrap_ifunit(const char *name)
{
    return std::strcmp(name, "fx0") == 0 ? fake_ifp : nullptr;
}

namespace {

using namespace socktest;

// A command holds the size of its argument from bit 16 up. For a listed command the size 32 (0x20)
// becomes 144 (0x90), so 0x80206910 turns into 0x80906910, while the direction bits and the low
// half stay as they are.
TEST(OldRequests, CommandsOfTheOldListGetTheCurrentSize)
{
    // The list entries have their size bits clear, so the loop can put in any size.
    const uint32_t listed[] = {0x4000426b, 0x80006910, 0xc0006921, 0xc00069f7, 0x8000697f};
    for (uint32_t base : listed) {
        uint32_t old_cmd = base | (32u << 16);
        EXPECT_EQ(compat_cvtcmd(old_cmd), base | (144u << 16)) << std::hex << old_cmd;
        // A listed number with size 40 is not the old form and passes unchanged.
        EXPECT_EQ(compat_cvtcmd(base | (40u << 16)), base | (40u << 16)) << "only the 32-byte form";
    }
    // Here the size is 32 but the number is unknown: both have to match before a command is
    // converted.
    EXPECT_EQ(compat_cvtcmd(0xc0206999u), 0xc0206999u) << "not on the list";
    EXPECT_EQ(compat_cvtcmd(FIONREAD), FIONREAD);
}

class OldInterfaceRequests : public SockTest {};

TEST_F(OldInterfaceRequests, AddressesAreConvertedBothWays)
{
    struct socket *so = fixture::make(SOCK_DGRAM);
    // 32 bytes, the size that the old commands carry: the interface name in the first 16 and the
    // address in the last 16.
    unsigned char req[32] = {};
    std::memcpy(req, "fx1", 3);
    EXPECT_EQ(compat_ifioctl(so, 0x8020690c, 0x8020690c, req, nullptr), ENXIO) << "no such interface";
    // Setting an address in the old layout: {family as 16 bits, data}.
    std::memset(req, 0, sizeof req);
    std::memcpy(req, "fx0", 3);
    // Family 2 as a 16-bit number, low byte first. After conversion the same two bytes read 16 and
    // 2, the length and the family.
    req[16] = 2;
    req[17] = 0;
    req[18] = 0x11;
    ASSERT_EQ(compat_ifioctl(so, 0x8020690c, 0x8020690c, req, nullptr), 0);
    EXPECT_EQ(fixture::if_cmd, 0x8090690cu) << "issued with the current size";
    EXPECT_EQ(fixture::if_ifp, fake_ifp);
    EXPECT_EQ(fixture::if_req[16], 16) << "length";
    EXPECT_EQ(fixture::if_req[17], 2) << "family";
    EXPECT_EQ(fixture::if_req[18], 0x11);
    // Reading one: issued as the current command, answered in the old layout.
    const unsigned char answer[16] = {16, 2, 0, 0, 192, 0, 2, 1};
    // The answer the fixture will give, in the current layout: length 16, family 2, then the data.
    std::memcpy(fixture::if_addr, answer, sizeof answer);
    // Clears the address part and keeps the name "fx0" for the next request.
    std::memset(req + 16, 0, 16);
    ASSERT_EQ(compat_ifioctl(so, 0xc020690d, 0xc020690d, req, nullptr), 0);
    // Size and number both change here: 0x20 becomes 0x90 and 0x0d becomes 0x21, whereas setting
    // the address kept its number.
    EXPECT_EQ(fixture::if_cmd, 0xc0906921u);
    EXPECT_EQ(req[16], 2) << "the family back in 16 bits";
    EXPECT_EQ(req[17], 0);
    // Byte 4 of the address is still byte 4: the conversion rewrites the first two bytes and moves
    // nothing.
    EXPECT_EQ(req[20], 192);
    soclose(so);
}

}  // namespace
