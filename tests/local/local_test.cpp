// Local-domain sockets as client processes use them through the client library, against a
// manager of the same build: streams between a listener and its clients, datagram boundaries,
// pairs, names in the path space with their owners and permissions, and clean-up.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "local_env.h"
#include "plat/clib.h"

namespace {

using namespace unixtest;

constexpr int kLevelLocal = 0;

// Like the other helpers here it checks with CK, so a failure ends the calling process; call it in
// a client, not in the test itself. The caller closes the descriptor.
int bound_socket(int type, const char *path)
{
    int s = clib_socket(PLAT_AF_LOCAL, type, 0);
    CK(s >= 0);
    LocalAddr a = local_addr(path);
    CK(clib_bind(s, &a, addr_len(a)) == 0);
    return s;
}

int listener(const char *path, int backlog = 5)
{
    int s = bound_socket(PLAT_SOCK_STREAM, path);
    CK(clib_listen(s, backlog) == 0);
    return s;
}

int connected(int type, const char *path)
{
    int s = clib_socket(PLAT_AF_LOCAL, type, 0);
    CK(s >= 0);
    LocalAddr a = local_addr(path);
    CK(clib_connect(s, &a, addr_len(a)) == 0);
    return s;
}

// Writes all of data (a stream may take it in pieces).
void write_all(int s, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = clib_write(s, data.data() + done, data.size() - done);
        // A result of zero counts as a failure too, so the loop cannot spin without progress.
        CK(n > 0);
        done += size_t(n);
    }
}

// Reads exactly n bytes (or what there is up to the end of the stream).
std::string read_n(int s, size_t n)
{
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = clib_read(s, out.data() + done, n - done);
        CK(r >= 0);
        // The end of the stream gives a shorter string, which the callers notice when they compare
        // it with the whole text they expect.
        if (r == 0)
            break;
        done += size_t(r);
    }
    out.resize(done);
    return out;
}

// The same size and seed give the same bytes in any process, so a receiver can rebuild what was
// sent instead of being told. Each byte is the top one of a 32-bit linear congruential state,
// whose low bits repeat much sooner.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

// ---- Streams -----------------------------------------------------------------------------

TEST_F(LocalTest, StreamEchoesBetweenListenerAndClient)
{
    // Made before the clients are forked, so both hold the same pipe. It is posted after listen,
    // and a connect that waits for it finds the listener there.
    Gate ready;
    const std::string big = pattern(1 << 20, 7);
    clients({[&] {
                 int l = listener(name("echo").c_str());
                 ready.post();
                 // From here on this buffer hides the fixture's name(), which the listener line
                 // above still needed.
                 uint8_t name[128] = {};
                 uint32_t nlen = sizeof name;
                 int c = clib_accept(l, name, &nlen);
                 CK(c >= 0);
                 // The connecting socket has no name of its own.
                 CK(nlen >= 2 && name[1] == PLAT_AF_LOCAL);
                 // Echo until the client shuts its side.
                 char buf[8192];
                 for (;;) {
                     ssize_t n = clib_read(c, buf, sizeof buf);
                     CK(n >= 0);
                     // Zero comes only after the client has shut its writing side and its data has
                     // been read, so nothing is left to echo.
                     if (n == 0)
                         break;
                     write_all(c, std::string(buf, size_t(n)));
                 }
                 CK(clib_close(c) == 0);
                 CK(clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = connected(PLAT_SOCK_STREAM, name("echo").c_str());
                 LocalAddr peer{};
                 uint32_t plen = sizeof peer;
                 CK(clib_getpeername(s, &peer, &plen) == 0);
                 // The listener's name as it bound it.
                 CK(peer.path == name("echo"));
                 // The short exchange shows that the connection works in both directions before
                 // the large one depends on it.
                 write_all(s, "hello");
                 CK(read_n(s, 5) == "hello");
                 // More than either buffer holds: the writer waits for the echo to be read.
                 std::thread w([&] { write_all(s, big); });
                 // Reading goes on in this thread while the other writes. A single thread that
                 // wrote the whole 1 MiB first would block for good: the echoing side stops
                 // reading as soon as its own writes are no longer taken.
                 std::string back = read_n(s, big.size());
                 w.join();
                 CK(back == big);
                 // Only the writing side is shut. The echo loop sees the end and closes, and that
                 // close is what ends the read below.
                 CK(clib_shutdown(s, PLAT_SHUT_WR) == 0);
                 char c;
                 CK(clib_read(s, &c, 1) == 0);
                 CK(clib_close(s) == 0);
             }});
}

TEST_F(LocalTest, SocketpairCarriesStreamsAndRecords)
{
    clients({[&] {
        int sv[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv) == 0);
        write_all(sv[0], "abc");
        write_all(sv[0], "def");
        // A stream has no boundaries: two writes of three bytes are read as one run of six.
        CK(read_n(sv[1], 6) == "abcdef");
        write_all(sv[1], "back");
        CK(read_n(sv[0], 4) == "back");
        CK(clib_close(sv[0]) == 0);
        char c;
        // Everything sent was read before the close, so the reader gets the end of the stream at
        // once.
        CK(clib_read(sv[1], &c, 1) == 0);
        // The error can be seen here because client() ignores SIGPIPE.
        CK_ERR(clib_write(sv[1], "x", 1), EPIPE);
        CK(clib_close(sv[1]) == 0);

        // Sequenced packets keep their boundaries; a short read cuts the record.
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_SEQPACKET, 0, sv) == 0);
        // One write makes one record. write_all must get the whole string taken by its first write
        // here, or the rest would go out as a second record.
        write_all(sv[0], "one");
        write_all(sv[0], "second");
        char buf[64];
        CK(clib_read(sv[1], buf, sizeof buf) == 3);
        // Two of the six bytes of "second" are taken and "cond" is dropped with the record; the
        // "z" read next proves it.
        CK(clib_read(sv[1], buf, 2) == 2);
        CK(std::memcmp(buf, "se", 2) == 0);
        write_all(sv[0], "z");
        CK(clib_read(sv[1], buf, sizeof buf) == 1 && buf[0] == 'z');
        CK(clib_close(sv[0]) == 0);
        CK(clib_close(sv[1]) == 0);
    }});
}

// ---- Datagrams ---------------------------------------------------------------------------

TEST_F(LocalTest, DatagramsKeepBoundariesPeekAndTruncate)
{
    // ready says that the receiver's name exists. sent says that all datagrams are queued, so the
    // receiver can check the order, and at last the empty queue, without racing the sender.
    Gate ready, sent;
    clients({[&] {
                 int r = bound_socket(PLAT_SOCK_DGRAM, name("dg").c_str());
                 ready.post();
                 CK(sent.wait() == '!');
                 char buf[4096];
                 LocalAddr from{};
                 uint32_t flen = sizeof from;
                 // A peek leaves the datagram where it is.
                 CK(clib_recvfrom(r, buf, sizeof buf, PLAT_MSG_PEEK, &from, &flen) == 1);
                 CK(from.path == name("dgsender"));
                 // The same datagram comes again after the peek, this time for good.
                 CK(clib_recv(r, buf, sizeof buf, 0) == 1 && buf[0] == 'a');
                 CK(clib_recv(r, buf, sizeof buf, 0) == 100);
                 CK(std::string(buf, 100) == pattern(100, 2));
                 // A short read takes the first bytes and says the rest was cut.
                 struct iovec v{buf, 10};
                 struct clib_msghdr m{};
                 m.msg_iov = &v;
                 m.msg_iovlen = 1;
                 CK(clib_recvmsg(r, &m, 0) == 10);
                 CK(m.msg_flags & PLAT_MSG_TRUNC);
                 CK(std::string(buf, 10) == pattern(2000, 3).substr(0, 10));
                 // The cut rest is gone: the next datagram is the last one sent.
                 CK(clib_recv(r, buf, sizeof buf, 0) == 0);
                 // The zero above was a datagram without bytes. An empty queue answers -1 with
                 // EWOULDBLOCK, so the two can be told apart.
                 CK(clib_recv(r, buf, sizeof buf, PLAT_MSG_DONTWAIT) == -1 && errno == EWOULDBLOCK);
                 CK(clib_close(r) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 // The sender binds as well, because the receiver checks the name the datagram
                 // came from.
                 int s = bound_socket(PLAT_SOCK_DGRAM, name("dgsender").c_str());
                 LocalAddr to = local_addr(name("dg").c_str());
                 CK(clib_sendto(s, "a", 1, 0, &to, addr_len(to)) == 1);
                 std::string p = pattern(100, 2);
                 CK(clib_sendto(s, p.data(), p.size(), 0, &to, addr_len(to)) == 100);
                 p = pattern(2000, 3);
                 CK(clib_sendto(s, p.data(), p.size(), 0, &to, addr_len(to)) == 2000);
                 // An empty datagram is queued like any other and takes its turn as the fourth
                 // message.
                 CK(clib_sendto(s, "", 0, 0, &to, addr_len(to)) == 0);
                 // Connected, it sends without a name and refuses one.
                 CK(clib_connect(s, &to, addr_len(to)) == 0);
                 CK_ERR(clib_sendto(s, "x", 1, 0, &to, addr_len(to)), EISCONN);
                 // Posted after the refused send, so the receiver's check for an empty queue also
                 // shows that the refused "x" was not delivered.
                 sent.post();
                 CK(clib_close(s) == 0);
             }});
}

TEST_F(LocalTest, DatagramToAFullReceiverIsRefused)
{
    // One process holds both ends and reads nothing until a send is refused, so the queue is sure
    // to fill.
    clients({[&] {
        int r = bound_socket(PLAT_SOCK_DGRAM, name("full").c_str());
        int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        CK(s >= 0);
        LocalAddr to = local_addr(name("full").c_str());
        std::string p = pattern(1000, 4);
        int sent = 0;
        for (;;) {
            // Without the flag, a send that waits for room would hang here, as nobody else reads.
            ssize_t n = clib_sendto(s, p.data(), p.size(), PLAT_MSG_DONTWAIT, &to, addr_len(to));
            if (n < 0) {
                CK(errno == ENOBUFS);
                break;
            }
            // Bounds the loop: if the receiver never filled up, the check would fail at the
            // thousandth datagram taken.
            CK(++sent < 1000);
        }
        CK(sent > 0);
        int32_t overflowed = 0;
        uint32_t olen = sizeof overflowed;
        CK(clib_getsockopt(r, PLAT_SOL_SOCKET, PLAT_SO_OVERFLOWED, &overflowed, &olen) == 0);
        // One refused datagram, one overflow.
        CK(overflowed == 1);
        // What was taken is whole.
        char buf[2000];
        // The buffer has twice the room needed, so a datagram that was cut, or two run together,
        // would not return exactly 1000.
        for (int i = 0; i < sent; i++)
            CK(clib_recv(r, buf, sizeof buf, 0) == 1000);
        CK(clib_close(s) == 0);
        CK(clib_close(r) == 0);
    }});
}

// ---- Names -------------------------------------------------------------------------------

TEST_F(LocalTest, BindMakesANodeOfTheBinderAndRefusesWhatExists)
{
    if (!can_be_others())
        GTEST_SKIP() << "needs root to run a client as another user";
    std::string dir = name("mine");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // The umask of the test process narrows the mode given to mkdir; chmod sets it in full, so
    // that user 1000 can make names here.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    clients({[&] {
        // Changes the forked client alone. The test process stays root and does the checks after
        // the clients have gone.
        become(1000, 1000);
        // 0666 & ~027 is 0640, the mode expected of the node at the end.
        umask(027);
        // A roundabout spelling of dir + "/s" with doubled slashes and a "." step. It leads to the
        // same node, yet getsockname must return it unchanged.
        std::string given = "/" + dir + "//./s";
        int s = bound_socket(PLAT_SOCK_STREAM, given.c_str());
        LocalAddr got{};
        uint32_t nlen = sizeof got;
        CK(clib_getsockname(s, &got, &nlen) == 0);
        // Reported as the program wrote it.
        CK(got.path == given);
        int t = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
        CK(t >= 0);
        // The plain spelling reaches the node made above, so the bind is refused although the two
        // strings differ.
        LocalAddr a = local_addr((dir + "/s").c_str());
        CK_ERR(clib_bind(t, &a, addr_len(a)), EADDRINUSE);
        // A socket binds once, and makes no node trying again.
        a = local_addr((dir + "/other").c_str());
        // The path is free, so the error comes from the socket being bound already. The last check
        // of the test shows that no node was left behind.
        CK_ERR(clib_bind(s, &a, addr_len(a)), EINVAL);
        CK(clib_close(t) == 0);
        CK(clib_close(s) == 0);
    }});
    // Both sockets are closed by now, so what is examined is the node that outlives them.
    struct stat st;
    ASSERT_EQ(lstat((dir + "/s").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    // The binder's umask applies, as to every file it makes.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The name stays after its socket went, until it is unlinked.
    EXPECT_EQ(lstat((dir + "/other").c_str(), &st), -1);
}

TEST_F(LocalTest, ConnectErrorsAndUnlink)
{
    // checked keeps the first client's sockets open until the second has seen all the errors; an
    // earlier close would change what a connect meets.
    Gate bound, checked;
    clients({[&] {
                 int l = listener(name("srv").c_str());
                 int quiet = bound_socket(PLAT_SOCK_STREAM, name("quiet").c_str());
                 int gone = listener(name("gone").c_str());
                 // Closing the socket leaves its node in place, which is why a connect to it is
                 // refused instead of finding no such name.
                 CK(clib_close(gone) == 0);
                 bound.post();
                 CK(checked.wait() == '!');
                 CK(clib_close(quiet) == 0);
                 CK(clib_close(l) == 0);
             },
             [&] {
                 CK(bound.wait() == '!');
                 // The same socket serves every failing stream connect below: a refused attempt
                 // leaves it unconnected and fit for another.
                 int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
                 CK(s >= 0);
                 LocalAddr a = local_addr(name("quiet").c_str());
                 CK_ERR(clib_connect(s, &a, addr_len(a)), ECONNREFUSED);   // bound, not listening
                 a = local_addr(name("gone").c_str());
                 CK_ERR(clib_connect(s, &a, addr_len(a)), ECONNREFUSED);   // its socket closed
                 a = local_addr(name("none").c_str());
                 CK_ERR(clib_connect(s, &a, addr_len(a)), ENOENT);
                 a = local_addr(name("srv").c_str());
                 // The name exists and its socket is listening, so the socket type is the only
                 // mismatch.
                 int d = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
                 CK_ERR(clib_connect(d, &a, addr_len(a)), EPROTOTYPE);
                 CK(clib_close(d) == 0);
                 // Unlinked with the host's own call, the name is gone for a connect even
                 // while its socket lives.
                 CK(unlink(name("srv").c_str()) == 0);
                 // The listener is still open, as its process waits for checked; only the name has
                 // gone.
                 CK_ERR(clib_connect(s, &a, addr_len(a)), ENOENT);
                 CK(clib_close(s) == 0);
                 checked.post();
             }});
}

TEST_F(LocalTest, ListenerClosedWithPendingConnections)
{
    // The three gates fix the order: listen, then all the connects, then the close, and only then
    // the reads.
    Gate ready, connectedg, closed;
    // Used both as the backlog and as the number of connects, so the queue has room for them all.
    constexpr int kPending = 4;
    clients({[&] {
                 int l = listener(name("busy").c_str(), kPending);
                 ready.post();
                 CK(connectedg.wait() == '!');
                 CK(clib_close(l) == 0);
                 closed.post();
             },
             [&] {
                 CK(ready.wait() == '!');
                 std::vector<int> s;
                 // Each connect returns although nobody ever calls accept; the connections just
                 // wait in the listener's queue.
                 for (int i = 0; i < kPending; i++)
                     s.push_back(connected(PLAT_SOCK_STREAM, name("busy").c_str()));
                 connectedg.post();
                 CK(closed.wait() == '!');
                 // Every connection that was never accepted is reset.
                 for (int fd : s) {
                     char c;
                     ssize_t n = clib_read(fd, &c, 1);
                     // Either the end of the stream or ECONNRESET will do; data, or any other
                     // error, will not.
                     CK(n == 0 || (n == -1 && errno == ECONNRESET));
                     CK(clib_close(fd) == 0);
                 }
             }});
}

TEST_F(LocalTest, SequencedPacketsThroughAListener)
{
    Gate ready;
    clients({[&] {
                 // Built by hand because listener() makes stream sockets only.
                 int l = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_SEQPACKET, 0);
                 CK(l >= 0);
                 LocalAddr a = local_addr(name("seq").c_str());
                 CK(clib_bind(l, &a, addr_len(a)) == 0);
                 CK(clib_listen(l, 2) == 0);
                 ready.post();
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 char buf[64];
                 // The peek returns the first record alone, five bytes, even if the second is
                 // queued behind it, and the next call gets the same record again.
                 CK(clib_recv(c, buf, sizeof buf, PLAT_MSG_PEEK) == 5);
                 CK(clib_recv(c, buf, sizeof buf, 0) == 5 && std::memcmp(buf, "first", 5) == 0);
                 // The second record has its own length: the two sends do not merge into one of
                 // eleven bytes.
                 CK(clib_recv(c, buf, sizeof buf, 0) == 6 && std::memcmp(buf, "second", 6) == 0);
                 CK(clib_send(c, "ok", 2, 0) == 2);
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = connected(PLAT_SOCK_SEQPACKET, name("seq").c_str());
                 CK(clib_send(s, "first", 5, 0) == 5);
                 CK(clib_send(s, "second", 6, 0) == 6);
                 char buf[8];
                 // Two bytes come back although eight are asked for, since a receive ends with its
                 // record.
                 CK(clib_recv(s, buf, sizeof buf, 0) == 2);
                 CK(clib_close(s) == 0);
             }});
}

TEST_F(LocalTest, StreamPeekLeavesTheData)
{
    clients({[&] {
        int sv[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv) == 0);
        write_all(sv[0], "peekaboo");
        char buf[16] = {};
        CK(clib_recv(sv[1], buf, 4, PLAT_MSG_PEEK) == 4 && std::memcmp(buf, "peek", 4) == 0);
        // A peek starts at the front again: all eight bytes are there after the peek of four, and
        // asking for sixteen does not wait for more.
        CK(clib_recv(sv[1], buf, sizeof buf, PLAT_MSG_PEEK) == 8);
        CK(read_n(sv[1], 8) == "peekaboo");
        // The other end is still open, so the emptied stream reports EWOULDBLOCK and not the zero
        // that would mean its end. Without the flag this call would wait.
        CK(clib_recv(sv[1], buf, sizeof buf, PLAT_MSG_DONTWAIT) == -1 && errno == EWOULDBLOCK);
        CK(clib_close(sv[0]) == 0 && clib_close(sv[1]) == 0);
    }});
}

TEST_F(LocalTest, AConnectThatWaitsForAccept)
{
    // connecting holds the accept back until the client has seen its connect still under way; an
    // earlier accept could complete it first.
    Gate ready, connecting;
    clients({[&] {
                 int l = listener(name("wait").c_str());
                 ready.post();
                 CK(connecting.wait() == '!');
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 write_all(c, "hi");
                 // The listener's side may close before the client reads; the two bytes must still
                 // arrive.
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
                 int one = 1;
                 // The option has to be on before the connect. In
                 // ListenerClosedWithPendingConnections, where it is not set, blocking connects
                 // return without any accept.
                 CK(clib_setsockopt(s, 0, 2, &one, sizeof one) == 0);
                 // Non-blocking, the connect is under way until the listener accepts it.
                 int fl = clib_fcntl(s, F_GETFL);
                 // Added to the flags just read, so the others stay as they are, and fl can be put
                 // back later.
                 CK(clib_fcntl(s, F_SETFL, fl | PLAT_O_NONBLOCK) == 0);
                 LocalAddr a = local_addr(name("wait").c_str());
                 CK_ERR(clib_connect(s, &a, addr_len(a)), EINPROGRESS);
                 connecting.post();
                 struct pollfd p{s, POLLOUT, 0};
                 CK(clib_poll(&p, 1, 60000) == 1 && (p.revents & POLLOUT));
                 // Being writable only says that the connect is over; SO_ERROR says how it went.
                 // The start value of -1 would expose a call that left err unset.
                 int err = -1;
                 uint32_t elen = sizeof err;
                 CK(clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &elen) == 0 && err == 0);
                 // Blocking again, so that read_n waits for "hi"; otherwise an early read would
                 // return EWOULDBLOCK and fail its check.
                 CK(clib_fcntl(s, F_SETFL, fl) == 0);
                 CK(read_n(s, 2) == "hi");
                 CK(clib_close(s) == 0);
             }});
}

}  // namespace
