// The socket's life and its options: creation and its errors, socket-level options and their
// values, shutdown, connect and accept rules, linger on close.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "fixture_proto.h"
#include "sock_env.h"
#include "sys/kern/clock.h"
#include "sys/kauth/kauth.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"

namespace {

using namespace socktest;
using fixture::AF_FX;

// Read by socket_policy: while this is true, opening a socket is refused. SetUp clears it, so a
// test that sets it cannot affect the next one.
bool deny_sockets;

// Answers ALLOW to every request except a socket open made while deny_sockets is true, so the
// listener can stay registered for the whole run without disturbing the other tests.
int socket_policy(kauth_cred_t, int action, void *, void *arg0, void *, void *, void *)
{
    // The request kind arrives in arg0 as a number held in a pointer, hence the cast before the
    // comparison.
    bool open = action == KAUTH_NETWORK_SOCKET &&
                reinterpret_cast<intptr_t>(arg0) == KAUTH_REQ_NETWORK_SOCKET_OPEN;
    return open && deny_sockets ? KAUTH_RESULT_DENY : KAUTH_RESULT_ALLOW;
}

// Owns the sockets a test makes: make() records each one in open_, TearDown closes what is left
// there, and forget() takes out one that the test closes itself. The static helpers build option
// values and names in mbufs and read options back as 32-bit words.
class Sockets : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        // gtest builds a new fixture object for each test, so the flag is static: the listener is
        // registered once per process and nothing here removes it.
        static bool listening = false;
        if (!listening) {
            // The network scope has to exist before a listener is added to it, so kauth is
            // initialised here if that has not happened yet.
            if (kauth_builtin_scope_network == nullptr)
                kauth_init();
            ASSERT_NE(kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_policy), nullptr);
            listening = true;
        }
        deny_sockets = false;
    }
    void TearDown() override
    {
        // These closes come before the base teardown, which would otherwise find the sockets still
        // in use.
        for (struct socket *so : open_)
            soclose(so);
        SockTest::TearDown();
    }
    // The fixture keeps ownership of the result. A test that closes such a socket itself must call
    // forget() first, or TearDown closes it a second time.
    struct socket *make(int type, int proto = 0)
    {
        struct socket *so = fixture::make(type, proto);
        EXPECT_NE(so, nullptr);
        // A failed creation is reported above but not recorded, so TearDown never passes a null
        // pointer to soclose.
        if (so != nullptr)
            open_.push_back(so);
        return so;
    }
    // Removes the socket from open_ without closing it; a socket that is not listed is ignored.
    void forget(struct socket *so)
    {
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == so) {
                // Erasing invalidates the iterator, so the loop has to end here.
                open_.erase(it);
                return;
            }
    }
    // Copies all of v into an option mbuf but lets len state another length, so a test can present
    // a truncated value: a linger with len 4 holds 8 bytes and claims 4. The callers hand the mbuf
    // to sosetopt and do not free it afterwards, whether the call succeeds or fails.
    template <typename T>
    static struct mbuf *value(const T &v, size_t len = sizeof(T))
    {
        struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
        std::memcpy(mtod(m, void *), &v, sizeof v);
        m->m_len = static_cast<int32_t>(len);
        return m;
    }
    static int set_int(struct socket *so, int name, int32_t v) { return sosetopt(so, SOL_SOCKET, name, value(v)); }
    // The value of a socket option as bytes (empty on an error, which goes to *error).
    static std::vector<int32_t> get(struct socket *so, int level, int name, int *error = nullptr)
    {
        struct mbuf *m = nullptr;
        int e = sogetopt(so, level, name, &m);
        if (error != nullptr)
            *error = e;
        std::vector<int32_t> out;
        if (e == 0 && m != nullptr) {
            // The length decides the number of words: an int option gives one, linger and the
            // time-outs give two. A remainder of less than 4 bytes would be dropped.
            out.resize(static_cast<size_t>(m->m_len) / 4);
            std::memcpy(out.data(), mtod(m, void *), out.size() * 4);
        }
        // The mbuf belongs to the caller here, and is freed even if sogetopt returned an error
        // along with it.
        if (m != nullptr)
            m_freem(m);
        return out;
    }
    // Unlike an option value, a name stays with the caller: the tests pass one to several calls
    // and free it at the end.
    static struct mbuf *name_mbuf(const std::string &n)
    {
        auto ss = fixture::address(n);
        struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
        std::memcpy(mtod(nam, void *), &ss, ss.ss_len);
        nam->m_len = ss.ss_len;
        return nam;
    }
    std::vector<struct socket *> open_;
};

// Each row gives the arguments of socreate and the error expected. With protocol 0 the type alone
// selects the entry, so an unknown type is EPROTOTYPE, while an unknown protocol number is
// EPROTONOSUPPORT.
TEST_F(Sockets, CreationErrors)
{
    struct Case {
        int family, type, proto, want;
    } cases[] = {
        {AF_MPLS, SOCK_STREAM, 0, EAFNOSUPPORT},
        {AF_FX, 9, 0, EPROTOTYPE},                 // no entry of that type, protocol 0
        {AF_FX, SOCK_STREAM, 7, EPROTONOSUPPORT},  // no such protocol
        {AF_FX, SOCK_RDM, 0, EPROTONOSUPPORT},     // an entry without user requests
        {AF_FX, 0, 0, EPROTONOSUPPORT},
        {AF_FX, SOCK_RAW, 99, 0},                  // the raw wildcard
        {AF_FX, SOCK_DGRAM, 0, 0},
    };
    for (const Case &c : cases) {
        // Starting from null lets the check below show that a successful call really stored a
        // socket.
        struct socket *so = nullptr;
        EXPECT_EQ(socreate(c.family, &so, c.type, c.proto, nullptr), c.want)
            << c.family << "/" << c.type << "/" << c.proto;
        if (c.want == 0) {
            ASSERT_NE(so, nullptr);
            EXPECT_EQ(so->so_type, c.type);
            EXPECT_EQ(so->so_send, sosend);
            EXPECT_EQ(so->so_receive, soreceive);
            // These sockets did not come from make(), so they are closed by hand.
            soclose(so);
        }
    }
}

// Creation is stopped at two depths: first by the policy, before the protocol hears of it, then by
// the protocol's own attach.
TEST_F(Sockets, RefusedCreationsLeaveNothingBehind)
{
    struct socket *so = nullptr;
    deny_sockets = true;
    EXPECT_EQ(socreate(AF_FX, &so, SOCK_STREAM, 0, nullptr), EPERM);
    deny_sockets = false;
    EXPECT_TRUE(fixture::requests().empty()) << "authorisation comes before the protocol";
    fixture::knobs.fail_attach = true;
    EXPECT_EQ(socreate(AF_FX, &so, SOCK_STREAM, 0, nullptr), ENOBUFS);
    // The list is compared whole: after the failed attach no further request, such as a detach,
    // may reach the protocol.
    EXPECT_EQ(fixture::requests(), std::vector<int>{PRU_ATTACH});
    // TearDown checks that the socket went back to its pool.
}

TEST_F(Sockets, BooleanOptionsSetAndClearTheirBit)
{
    struct socket *so = make(SOCK_DGRAM);
    for (int opt : {SO_DEBUG, SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE, SO_BROADCAST, SO_USELOOPBACK, SO_OOBINLINE,
                    SO_REUSEPORT, SO_TIMESTAMP}) {
        // Any non-zero value turns the option on. The 7 is not stored: reading back gives the
        // option's own bit, not 7 and not 1.
        ASSERT_EQ(set_int(so, opt, 7), 0) << opt;
        EXPECT_EQ(get(so, SOL_SOCKET, opt), std::vector<int32_t>{opt}) << "the bit itself";
        ASSERT_EQ(set_int(so, opt, 0), 0);
        EXPECT_EQ(get(so, SOL_SOCKET, opt), std::vector<int32_t>{0});
    }
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_REUSEADDR, value(int16_t{1})), EINVAL) << "shorter than an int";
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_REUSEADDR, nullptr), EINVAL);
}

// The limit comes from converting seconds to ticks at 119 a second: 18046081 * 119 = 2147483639
// still fits an int, while 18046082 * 119 = 2147483758 does not and gives EDOM.
TEST_F(Sockets, LingerTakesEightBytesAndAnyTimeThatFitsTheClock)
{
    struct socket *so = make(SOCK_STREAM);
    struct Case {
        struct linger lg;
        size_t len;
        int want;
    } cases[] = {
        {{1, 5}, 8, 0},
        {{1, 40000}, 8, 0},           // above 16 bits: kept whole
        {{1, INT_MAX / 119}, 8, 0},
        {{1, INT_MAX / 119 + 1}, 8, EDOM},
        {{1, -1}, 8, EDOM},
        {{1, 5}, 4, EINVAL},
        {{0, 3}, 8, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_LINGER, value(c.lg, c.len)), c.want) << c.lg.l_linger << "/" << c.len;
        if (c.want == 0) {
            // The first word reads back as the SO_LINGER bit, not as the 1 that was set. With
            // linger off it is 0, yet the time is kept: {0, 3} returns {0, 3}.
            EXPECT_EQ(get(so, SOL_SOCKET, SO_LINGER), (std::vector<int32_t>{c.lg.l_onoff ? SO_LINGER : 0, c.lg.l_linger}));
        }
    }
}

// The stored count is seconds * 119 + microseconds / 8388 + 2, and the 2 is taken off again for
// reporting. For 2.5 s that is 238 + 59 + 2 = 299 ticks; the remaining 297 at 119.209 a second
// read back as 2.491422 s. Zero stays zero and means no time-out. The sum before the 2 is added
// may be at most 2147483645, so that the result still fits an int.
TEST_F(Sockets, TimeoutsAreStoredInTicksAndReportedBack)
{
    struct socket *so = make(SOCK_DGRAM);
    struct Case {
        struct so_timeval in;
        int want;
        int32_t ticks;
        struct so_timeval out;
    } cases[] = {
        {{0, 0}, 0, 0, {0, 0}},
        {{0, 1}, 0, 3, {0, 8388}},              // shorter than a tick: one tick
        {{0, 8388}, 0, 3, {0, 8388}},
        {{1, 0}, 0, 121, {0, 998246}},
        {{2, 500000}, 0, 238 + 59 + 2, {2, 491422}},   // reported at 119.209 ticks a second
        {{18046081, 0}, 0, 2147483639 + 2, {18014442, 189767}},
        {{18046082, 0}, EDOM, 0, {}},
        {{18046081, 999999}, EDOM, 0, {}},
        {{18046081, 7 * 8388}, EDOM, 0, {}},             // 2147483646 ticks: past the largest
        {{18046081, 6 * 8388}, 0, 2147483645 + 2, {18014442, 240099}},
        {{-1, 0}, EDOM, 0, {}},
        {{0, 1000000}, EDOM, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.tv_sec << "." << c.in.tv_usec);
        for (int opt : {SO_SNDTIMEO, SO_RCVTIMEO}) {
            EXPECT_EQ(sosetopt(so, SOL_SOCKET, opt, value(c.in)), c.want);
            // A refused value has nothing to read back, so the checks below are for accepted rows
            // only.
            if (c.want != 0)
                continue;
            EXPECT_EQ((opt == SO_SNDTIMEO ? so->so_snd : so->so_rcv).sb_timeo, c.ticks);
            EXPECT_EQ(get(so, SOL_SOCKET, opt), (std::vector<int32_t>{c.out.tv_sec, c.out.tv_usec}));
        }
    }
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_RCVTIMEO, value(int32_t{1})), EINVAL) << "a time value is 8 bytes";
    // A host's 16-byte time value ({0, 500000} would read as no time-out at all) is refused.
    struct host_timeval {
        int64_t sec, usec;
    };
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_RCVTIMEO, value(host_timeval{0, 500000})), EINVAL);
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_SNDTIMEO, value(host_timeval{5, 0})), EINVAL);
}

// Zero and negative sizes are EINVAL, a size above sb_max_adj is ENOBUFS, and a low-water mark
// above the buffer size is lowered rather than refused.
TEST_F(Sockets, BufferSizesAndLowWaterMarks)
{
    struct socket *so = make(SOCK_DGRAM);
    EXPECT_EQ(set_int(so, SO_SNDBUF, 0), EINVAL);
    EXPECT_EQ(set_int(so, SO_SNDBUF, 1), 0);
    EXPECT_EQ(get(so, SOL_SOCKET, SO_SNDBUF), std::vector<int32_t>{1});
    EXPECT_EQ(set_int(so, SO_RCVBUF, static_cast<int32_t>(sb_max_adj) + 1), ENOBUFS);
    EXPECT_EQ(set_int(so, SO_RCVBUF, 50000), 0);
    EXPECT_EQ(get(so, SOL_SOCKET, SO_RCVBUF), std::vector<int32_t>{50000});
    // The size has to be set before the mark: the 9000 asked for next is cut to these 4000.
    EXPECT_EQ(set_int(so, SO_SNDBUF, 4000), 0);
    EXPECT_EQ(set_int(so, SO_SNDLOWAT, 9000), 0);
    EXPECT_EQ(get(so, SOL_SOCKET, SO_SNDLOWAT), std::vector<int32_t>{4000}) << "at most the high-water mark";
    EXPECT_EQ(set_int(so, SO_RCVLOWAT, 10), 0);
    EXPECT_EQ(get(so, SOL_SOCKET, SO_RCVLOWAT), std::vector<int32_t>{10});
    EXPECT_EQ(set_int(so, SO_RCVLOWAT, -3), EINVAL);
}

TEST_F(Sockets, ReadOnlyOptionsAndTheErrorReportedOnce)
{
    struct socket *so = make(SOCK_STREAM);
    // SO_TYPE, SO_ERROR and SO_OVERFLOWED can be read but not set, SO_ACCEPTCONN can be neither,
    // and 0x7777 is an unknown option; setting gives the same error for each.
    for (int opt : {SO_TYPE, SO_ERROR, SO_ACCEPTCONN, SO_OVERFLOWED, 0x7777})
        EXPECT_EQ(set_int(so, opt, 1), ENOPROTOOPT) << opt;
    int error = 0;
    EXPECT_TRUE(get(so, SOL_SOCKET, SO_ACCEPTCONN, &error).empty());
    EXPECT_EQ(error, ENOPROTOOPT);
    EXPECT_EQ(get(so, SOL_SOCKET, SO_TYPE), std::vector<int32_t>{SOCK_STREAM});
    // The error is planted directly in the socket. Reading SO_ERROR returns it and clears it, so
    // the second read gives 0.
    so->so_error = ECONNREFUSED;
    EXPECT_EQ(get(so, SOL_SOCKET, SO_ERROR), std::vector<int32_t>{ECONNREFUSED});
    EXPECT_EQ(get(so, SOL_SOCKET, SO_ERROR), std::vector<int32_t>{0}) << "reported once";
    so->so_rcv.sb_overflowed = 3;
    EXPECT_EQ(get(so, SOL_SOCKET, SO_OVERFLOWED), std::vector<int32_t>{3});
}

TEST_F(Sockets, OtherLevelsGoToTheProtocol)
{
    struct socket *so = make(SOCK_STREAM);
    // Creating the socket has already been recorded as a call, so the log is emptied before
    // counting.
    fixture::calls.clear();
    EXPECT_EQ(sosetopt(so, fixture::FX_LEVEL, fixture::FX_OPT, value(int32_t{42})), 0);
    EXPECT_EQ(get(so, fixture::FX_LEVEL, fixture::FX_OPT), std::vector<int32_t>{42});
    int error = 0;
    get(so, 99, 1, &error);
    EXPECT_EQ(error, ENOPROTOOPT);
    // A socket-level set is told to the protocol afterwards; its answer does not count.
    fixture::calls.clear();
    EXPECT_EQ(set_int(so, SO_KEEPALIVE, 1), 0);
    ASSERT_EQ(fixture::calls.size(), 1u);
    EXPECT_EQ(fixture::calls[0].level, SOL_SOCKET);
    EXPECT_EQ(fixture::calls[0].optname, SO_KEEPALIVE);
    EXPECT_EQ(fixture::calls[0].op, PRCO_SETOPT);
    // The protocol-level option of the socket level goes to the protocol only.
    fixture::calls.clear();
    EXPECT_EQ(set_int(so, SO_BINDTODEVICE, 1), 0);
    EXPECT_EQ(fixture::calls.size(), 1u);
    // This protocol entry has no option handler, so even an option of its own level is refused.
    struct socket *raw = make(SOCK_RAW, fixture::FX_RAWPROTO);
    EXPECT_EQ(sosetopt(raw, fixture::FX_LEVEL, 1, value(int32_t{1})), ENOPROTOOPT) << "no control output";
}

TEST_F(Sockets, ShutdownRules)
{
    struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
    EXPECT_EQ(soshutdown(a, SHUT_WR), ENOTCONN) << "an unconnected stream";
    // The pair must be connected first, as soshutdown on an unconnected stream stops at ENOTCONN.
    fixture::pair(a, b);
    EXPECT_EQ(soshutdown(a, 3), EINVAL);
    EXPECT_EQ(soshutdown(a, -1), EINVAL);
    // Data waiting at b goes when b shuts its reading down; b's reads then see the end.
    struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
    std::memcpy(mtod(m, void *), "data", 4);
    // A packet's header length must equal the sum of its mbuf lengths; with a single mbuf the two
    // are the same.
    m->m_len = m->m_pkthdr.len = 4;
    // The data is placed in b's buffer directly, so the flush can be checked without a send
    // through the protocol.
    sbappendstream(&b->so_rcv, m);
    ASSERT_EQ(soshutdown(b, SHUT_RD), 0);
    EXPECT_EQ(b->so_rcv.sb_cc, 0u);
    EXPECT_TRUE(b->so_state & SS_CANTRCVMORE);
    ASSERT_EQ(soshutdown(a, SHUT_WR), 0);
    EXPECT_TRUE(a->so_state & SS_CANTSENDMORE);
    EXPECT_EQ(fixture::requests().back(), PRU_SHUTDOWN);
}

TEST_F(Sockets, ConnectAndDisconnectRules)
{
    struct socket *l = make(SOCK_STREAM);
    struct mbuf *nam = name_mbuf("L");
    ASSERT_EQ(sobind(l, nam, nullptr), 0);
    ASSERT_EQ(solisten(l, 4), 0);
    EXPECT_EQ(soconnect(l, nam, nullptr), EOPNOTSUPP) << "a listening socket";
    struct socket *c = make(SOCK_STREAM);
    EXPECT_EQ(sodisconnect(c), ENOTCONN);
    ASSERT_EQ(soconnect(c, nam, nullptr), 0);
    EXPECT_EQ(soconnect(c, nam, nullptr), EISCONN) << "a stream connects once";
    // The state bit is set by hand to imitate a disconnect in progress, and cleared again so that
    // c is closed in its real state.
    c->so_state |= SS_ISDISCONNECTING;
    EXPECT_EQ(sodisconnect(c), EBUSY);
    c->so_state &= ~SS_ISDISCONNECTING;
    // A datagram socket changes its peer: the old association goes first.
    struct socket *d = make(SOCK_DGRAM), *p1 = make(SOCK_DGRAM), *p2 = make(SOCK_DGRAM);
    struct mbuf *n1 = name_mbuf("p1"), *n2 = name_mbuf("p2");
    ASSERT_EQ(sobind(p1, n1, nullptr), 0);
    ASSERT_EQ(sobind(p2, n2, nullptr), 0);
    ASSERT_EQ(soconnect(d, n1, nullptr), 0);
    // Clearing the log here leaves only the second connect in it, which must appear as a
    // disconnect followed by a connect, in that order.
    fixture::calls.clear();
    ASSERT_EQ(soconnect(d, n2, nullptr), 0);
    EXPECT_EQ(fixture::requests(), (std::vector<int>{PRU_DISCONNECT, PRU_CONNECT}));
    for (struct mbuf *m : {nam, n1, n2})
        m_freem(m);
}

// Takes a completed connection off the listener's queue, lets it disconnect, and only then accepts
// it.
TEST_F(Sockets, AcceptOfAConnectionThatWentIsRefused)
{
    struct socket *l = make(SOCK_STREAM);
    struct mbuf *nam = name_mbuf("A");
    ASSERT_EQ(sobind(l, nam, nullptr), 0);
    ASSERT_EQ(solisten(l, 4), 0);
    struct socket *c = make(SOCK_STREAM);
    ASSERT_EQ(soconnect(c, nam, nullptr), 0);
    struct socket *s = l->so_q.tqh_first;
    ASSERT_NE(s, nullptr);
    // The 1 selects the queue of completed connections, so_q; the result 1 says that the socket
    // was found there. From here the listener no longer holds s.
    ASSERT_EQ(soqremque(s, 1), 1);
    soisdisconnected(s);
    struct mbuf *peer = m_get(M_WAIT, MT_SONAME);
    EXPECT_EQ(soaccept(s, peer), ECONNABORTED) << "the protocol refuses connections aborted before accept";
    // Although the accept failed, it cleared SS_NOFDREF, so the socket counts as held by a
    // descriptor and the test must close it.
    EXPECT_FALSE(s->so_state & SS_NOFDREF);
    soclose(s);
    m_freem(peer);
    m_freem(nam);
}

TEST_F(Sockets, LingerOnCloseWaitsForTheDisconnectUntilItsTime)
{
    struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
    fixture::pair(a, b);
    ASSERT_EQ(sosetopt(a, SOL_SOCKET, SO_LINGER, value(linger{1, 1})), 0);
    fixture::knobs.slow_disconnect = true;
    // The spawned thread closes a, so the fixture must give it up first.
    forget(a);
    int result = -1;
    spawn([&] { result = soclose(a); });
    EXPECT_EQ(live(), 1) << "sleeping in \"netcls\"";
    // One second of linger is 119 ticks: after 118 the close still sleeps, and one more ends it.
    ticks(118);
    EXPECT_EQ(live(), 1);
    ticks(1);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(result, EWOULDBLOCK) << "the linger time ran out";
    fixture::knobs.slow_disconnect = false;
}

// The setup is that of the test above, but SS_NBIO makes soclose return 0 at once, without using
// any of the 10 seconds.
TEST_F(Sockets, LingerWithANonBlockingDisconnectDoesNotWait)
{
    struct socket *a = make(SOCK_STREAM), *b = make(SOCK_STREAM);
    fixture::pair(a, b);
    ASSERT_EQ(sosetopt(a, SOL_SOCKET, SO_LINGER, value(linger{1, 10})), 0);
    fixture::knobs.slow_disconnect = true;
    a->so_state |= SS_NBIO;
    forget(a);
    int result = -1;
    spawn([&] { result = soclose(a); });
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(result, 0);
}

}  // namespace
