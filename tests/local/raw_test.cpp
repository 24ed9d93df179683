// Generic raw sockets with a fixture raw protocol (a family of its own whose protocol hangs a
// raw control block on each socket and leaves every request to the generic layer): which
// sockets a message reaches, a full receiver among them, sending with and without a
// destination, addresses, and the blocks' list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sock_env.h"
#include "sys/mem/malloc.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/socket.h"

namespace {

using namespace socktest;

// The fixture borrows the number of AF_NATM. The domain, the addresses and each message's
// sockproto have to agree on it, since a message under another family reaches none of these
// sockets.
constexpr int AF_RAWFX = AF_NATM;

std::vector<std::string> outputs;   // what the protocol's output was handed

// Takes ownership of the message. m_copydata gathers the text across the whole mbuf chain by the
// packet header's length before m_freem releases it, so a test can compare the payload afterwards.
int rawfx_output(struct mbuf *m, ...)
{
    std::string s(static_cast<size_t>(m->m_pkthdr.len), '\0');
    m_copydata(m, 0, m->m_pkthdr.len, s.data());
    outputs.push_back(s);
    m_freem(m);
    return 0;
}

int rawfx_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    if (req == PRU_ATTACH) {
        if (sotorawcb(so) != nullptr)
            return EISCONN;
        // The block has to hang on so_pcb before the generic attach runs, because that layer finds
        // it through the socket. Zeroed memory means no address filter and no list link to begin
        // with.
        auto *rp = static_cast<struct rawcb *>(malloc_bsd(sizeof(struct rawcb), M_PCB, M_NOWAIT | M_ZERO));
        so->so_pcb = rp;
        int error = raw_usrreq(so, req, m, nam, control, l);
        if (error != 0) {
            // A failed attach must leave no pointer to freed memory on the socket, so the link is
            // cleared along with the block.
            so->so_pcb = nullptr;
            free_bsd(rp, M_PCB);
        }
        return error;
    }
    return raw_usrreq(so, req, m, nam, control, l);
}

extern "C" {
// The protocol entry points at the domain and the domain at its protocol table, so one of them has
// to be declared ahead of its definition.
extern struct domain rawfxdomain;
}
// Protocol 0 makes this the wildcard raw entry, so socreate accepts other protocol numbers such as
// 2 or 24 as well. PR_ATOMIC keeps each send one record, and PR_ADDR says that records carry the
// sender's address.
struct protosw rawfxsw[] = {
    {SOCK_RAW, &rawfxdomain, 0, PR_ATOMIC | PR_ADDR, raw_input, rawfx_output, raw_ctlinput, nullptr, rawfx_usrreq,
     nullptr, nullptr, nullptr, nullptr},
};
struct domain rawfxdomain = {
    AF_RAWFX, "rawfx", nullptr, nullptr, nullptr, rawfxsw, rawfxsw + 1, nullptr, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};

// The length counts the two header bytes (length and family) plus the name without a terminator:
// "x" gives 3 and "xx" gives 4, so the two differ in length as well as in bytes.
struct sockaddr_storage fx_addr(const char *name)
{
    struct sockaddr_storage ss{};
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    size_t n = std::strlen(name);
    sa->sa_len = static_cast<uint8_t>(2 + n);
    sa->sa_family = AF_RAWFX;
    std::memcpy(sa->sa_data, name, n);
    return ss;
}

const struct sockaddr *sa_of(const struct sockaddr_storage &ss) { return reinterpret_cast<const struct sockaddr *>(&ss); }

// Builds a packet in a single mbuf without a cluster, so the text must stay short enough for the
// mbuf's own data area. Both lengths are set because rawfx_output reads the packet header's and
// received() the mbuf's.
struct mbuf *message(const std::string &s)
{
    struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
    std::memcpy(mtod(m, char *), s.data(), s.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(s.size());
    return m;
}

struct mbuf *name_mbuf(const struct sockaddr_storage &ss)
{
    struct mbuf *m = m_get(M_WAIT, MT_SONAME);
    const auto *sa = sa_of(ss);
    std::memcpy(mtod(m, void *), sa, sa->sa_len);
    m->m_len = sa->sa_len;
    return m;
}

// Records in a receive buffer: each a name mbuf then the data.
std::vector<std::string> received(struct socket *so, std::vector<std::string> *from = nullptr)
{
    // Only reads the buffer: m_nextpkt leads from record to record and m_next along one record.
    // Whatever is found stays queued until sbflush or the close.
    std::vector<std::string> out;
    for (struct mbuf *rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        std::string data;
        for (struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            // The first byte of a name is its length, so the text starts at offset 2 and is that
            // length less 2. An address with only the header, as an unnamed sender has, yields an
            // empty string.
            if (m->m_type == MT_SONAME) {
                if (from != nullptr)
                    from->emplace_back(mtod(m, char *) + 2, static_cast<size_t>(mtod(m, uint8_t *)[0]) - 2);
                continue;
            }
            data.append(mtod(m, char *), static_cast<size_t>(m->m_len));
        }
        out.push_back(data);
    }
    return out;
}

class RawSockets : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        // The domain list belongs to the process, not to one test, so the fixture domain is
        // attached just once however many tests run.
        static bool attached = false;
        if (!attached) {
            domain_attach(&rawfxdomain);
            attached = true;
        }
        outputs.clear();
    }
    void TearDown() override
    {
        // The sockets must be closed before the base class tears down, as their buffers may still
        // hold mbufs that would be counted. New blocks go in at the head, so the old head returns
        // once the blocks added since are gone.
        for (struct socket *so : made_)
            soclose(so);
        made_.clear();
        EXPECT_EQ(rawcb, listed_before_) << "every block left the list";
        SockTest::TearDown();
    }
    struct socket *raw(int proto)
    {
        struct socket *so = nullptr;
        int error = -1;
        // Creation runs inside spawn so that curlwp is a real lwp: a block attached without one
        // gets no buffers and is not listed.
        spawn([&] { error = socreate(AF_RAWFX, &so, SOCK_RAW, proto, curlwp); });
        EXPECT_EQ(error, 0);
        if (so != nullptr)
            made_.push_back(so);
        return so;
    }
    // Stores a heap copy of the address, so a temporary may be passed. The test has to call
    // clear_filters before TearDown closes the socket, while the block can still be reached.
    static void set_filter(struct sockaddr **slot, const struct sockaddr_storage &ss)
    {
        const auto *sa = sa_of(ss);
        *slot = static_cast<struct sockaddr *>(malloc_bsd(sa->sa_len, M_SONAME, M_NOWAIT));
        std::memcpy(*slot, sa, sa->sa_len);
    }
    void clear_filters(struct socket *so)
    {
        struct rawcb *rp = sotorawcb(so);
        for (struct sockaddr **slot : {&rp->rcb_laddr, &rp->rcb_faddr})
            if (*slot != nullptr) {
                free_bsd(*slot, M_SONAME);
                *slot = nullptr;
            }
    }
    std::vector<struct socket *> made_;
    // Initialized when the fixture object is constructed, before any test adds a block.
    struct rawcb *listed_before_ = rawcb;
};

TEST_F(RawSockets, AMessageReachesEveryMatchingSocket)
{
    // Protocol 0 takes messages of any protocol, while 2 and 24 take only their own. The local and
    // foreign sockets also use protocol 2, and each gets one address filter below.
    struct socket *all1 = raw(0), *all2 = raw(0), *two = raw(2), *other = raw(24);
    struct socket *local = raw(2), *foreign = raw(2);
    ASSERT_TRUE(all1 && all2 && two && other && local && foreign);
    auto x = fx_addr("x"), y = fx_addr("y"), z = fx_addr("z"), xx = fx_addr("xx");
    set_filter(&sotorawcb(local)->rcb_laddr, x);
    set_filter(&sotorawcb(foreign)->rcb_faddr, y);
    // The newest block is at the head of the list.
    EXPECT_EQ(rawcb, sotorawcb(foreign));

    // In the second row the source is z and there is no destination: the local filter has nothing
    // to compare and the foreign one wants y, so only the unfiltered sockets remain. In the third,
    // xx fails the local filter but source y still passes the foreign one.
    struct Case {
        int family, protocol;
        const struct sockaddr_storage *src, *dst;
        std::vector<struct socket *> reached;
    } cases[] = {
        {AF_RAWFX, 2, &y, &x, {all1, all2, two, local, foreign}},
        {AF_RAWFX, 2, &z, nullptr, {all1, all2, two}},        // a filter needs an address to match
        {AF_RAWFX, 2, &y, &xx, {all1, all2, two, foreign}},   // a longer address is another one
        {AF_RAWFX, 24, nullptr, &x, {all1, all2, other}},
        {AF_RAWFX, 7, &y, nullptr, {all1, all2}},
        {AF_LOCAL, 2, &y, &x, {}},                            // another family reaches none
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string text = "msg" + std::to_string(n++);
        struct sockproto proto = {static_cast<uint16_t>(c.family), static_cast<uint16_t>(c.protocol)};
        raw_input1(message(text), &proto, c.src ? sa_of(*c.src) : nullptr, c.dst ? sa_of(*c.dst) : nullptr);
        for (struct socket *so : made_) {
            std::vector<std::string> from;
            std::vector<std::string> got = received(so, &from);
            bool want = std::find(c.reached.begin(), c.reached.end(), so) != c.reached.end();
            EXPECT_EQ(got.size(), want ? 1u : 0u) << text << " socket " << (so - made_[0]);
            if (want && got.size() == 1) {
                EXPECT_EQ(got[0], text);
                // The sender's address goes with it (an unnamed one of the family without).
                EXPECT_EQ(from[0], c.src ? std::string(c.src == &y ? "y" : "z") : std::string());
            }
            // Emptied after each case, so that one record at most is expected in the next.
            sbflush(&so->so_rcv);
        }
    }
    clear_filters(local);
    clear_filters(foreign);
}

TEST_F(RawSockets, AFullReceiverDropsItsCopyAndTheOthersGetTheirs)
{
    struct socket *a = raw(0), *full = raw(0), *b = raw(0);
    ASSERT_TRUE(a && full && b);
    // With no room at all, this socket refuses even a short record. Created between the other two,
    // it also sits between them in the list, so the delivery has to carry on past it.
    full->so_rcv.sb_hiwat = 0;
    struct sockproto proto = {AF_RAWFX, 1};
    raw_input1(message("everyone"), &proto, nullptr, nullptr);
    EXPECT_EQ(received(a), std::vector<std::string>{"everyone"});
    EXPECT_EQ(received(b), std::vector<std::string>{"everyone"});
    EXPECT_TRUE(received(full).empty());
    // Full as the last match, the original itself is dropped.
    a->so_rcv.sb_hiwat = 0;
    b->so_rcv.sb_hiwat = 0;
    raw_input1(message("nobody"), &proto, nullptr, nullptr);
    // The one record is still "everyone" from the first message, as nothing flushed the buffer.
    EXPECT_EQ(received(a).size(), 1u);
    // No match at all frees the message (the fixture counts every mbuf at the end).
    struct sockproto none = {AF_RAWFX + 1, 0};
    raw_input1(message("lost"), &none, nullptr, nullptr);
}

TEST_F(RawSockets, SendingWithAndWithoutADestination)
{
    struct socket *so = raw(0);
    ASSERT_NE(so, nullptr);
    auto dst = fx_addr("d");
    // The rows share one socket, and its connected state is set by hand because the generic layer
    // offers no connect.
    struct Case {
        bool connected;
        bool with_name;
        bool with_control;
        int error;
        bool output;
    } cases[] = {
        {false, false, false, ENOTCONN, false},
        {true, false, false, 0, true},
        {true, true, false, EISCONN, false},
        // The generic layer serves no connect: a destination on an unconnected socket fails.
        {false, true, false, EOPNOTSUPP, false},
        {true, false, true, EINVAL, false},
    };
    for (const Case &c : cases) {
        outputs.clear();
        if (c.connected)
            so->so_state |= SS_ISCONNECTED;
        else
            so->so_state &= ~SS_ISCONNECTED;
        struct mbuf *nam = c.with_name ? name_mbuf(dst) : nullptr;
        struct mbuf *control = nullptr;
        if (c.with_control) {
            control = m_get(M_WAIT, MT_CONTROL);
            control->m_len = 12;
            std::memset(mtod(control, void *), 0, 12);
        }
        int error = -1;
        // The send consumes the message and the control mbuf even when it fails, but the name
        // stays with the caller, which is why only nam is freed here.
        spawn([&] { error = so->so_proto->pr_usrreq(so, PRU_SEND, message("out"), nam, control, curlwp); });
        if (nam != nullptr)
            m_freem(nam);
        EXPECT_EQ(error, c.error) << c.connected << c.with_name << c.with_control;
        EXPECT_EQ(outputs.size(), c.output ? 1u : 0u);
        if (c.output && !outputs.empty()) {
            EXPECT_EQ(outputs[0], "out");
        }
    }
    // Left set, the flag would make soclose try to disconnect a connection that never existed.
    so->so_state &= ~SS_ISCONNECTED;
}

TEST_F(RawSockets, RequestsAndAddresses)
{
    struct socket *so = raw(3);
    ASSERT_NE(so, nullptr);
    struct rawcb *rp = sotorawcb(so);
    EXPECT_EQ(rp->rcb_proto.sp_family, AF_RAWFX);
    EXPECT_EQ(rp->rcb_proto.sp_protocol, 3);
    EXPECT_EQ(so->so_rcv.sb_hiwat, raw_recvspace);
    EXPECT_EQ(so->so_snd.sb_hiwat, raw_sendspace);
    struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
    int error = -1;
    // All requests reuse the same name mbuf, which stays the test's own until it is freed at the
    // end.
    auto ask = [&](int req) {
        spawn([&] { error = so->so_proto->pr_usrreq(so, req, nullptr, nam, nullptr, curlwp); });
        return error;
    };
    // Neither address is set yet, and the two requests report that differently: EINVAL for the
    // local one, ENOTCONN for the peer.
    EXPECT_EQ(ask(PRU_SOCKADDR), EINVAL);
    EXPECT_EQ(ask(PRU_PEERADDR), ENOTCONN);
    set_filter(&rp->rcb_laddr, fx_addr("here"));
    EXPECT_EQ(ask(PRU_SOCKADDR), 0);
    // Two header bytes and the four letters of "here" make 6.
    EXPECT_EQ(nam->m_len, 6);
    EXPECT_EQ(std::string(mtod(nam, char *) + 2, 4), "here");
    for (int req : {PRU_BIND, PRU_LISTEN, PRU_CONNECT, PRU_RCVOOB, PRU_CONNECT2, PRU_CONTROL})
        EXPECT_EQ(ask(req), EOPNOTSUPP) << req;
    EXPECT_EQ(ask(PRU_SENSE), 0);
    EXPECT_EQ(ask(PRU_SHUTDOWN), 0);
    EXPECT_TRUE(so->so_state & SS_CANTSENDMORE);
    m_freem(nam);
    clear_filters(so);
}

TEST_F(RawSockets, ABlockAttachedWithoutAProcStaysOffTheList)
{
    struct socket *so = raw(0);
    ASSERT_NE(so, nullptr);
    struct rawcb *before = rawcb;
    // A block the stack hangs on a socket itself (no proc): no buffers, not listed, and its
    // detach finds no list link to undo.
    auto *rp = static_cast<struct rawcb *>(malloc_bsd(sizeof(struct rawcb), M_PCB, M_NOWAIT | M_ZERO));
    // This socket lives on the stack and never enters made_, so the test detaches its block
    // directly instead of using soclose.
    struct socket bare{};
    bare.so_pcb = rp;
    bare.so_proto = so->so_proto;
    // The last argument, a null lwp, is what makes this an attach by the stack itself.
    EXPECT_EQ(raw_usrreq(&bare, PRU_ATTACH, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rawcb, before);
    EXPECT_EQ(rp->rcb_prevp, nullptr);
    EXPECT_EQ(bare.so_rcv.sb_hiwat, 0u);
    raw_detach(rp);
    EXPECT_EQ(rawcb, before);
    // The listed socket's block is still the head, so the detach left the list as it was for
    // TearDown.
    EXPECT_EQ(sotorawcb(so), before);
}

}  // namespace
