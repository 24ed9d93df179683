// Inside the stack, where the fixture counts sockets, mbufs and files at the end: a local
// listener closed while connections wait for accept (complete ones and ones still incomplete)
// frees every one of their sockets, and their connecting peers learn that the connection went;
// a stream send whose data and control do not fit the peer frees both.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sock_env.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_usrreq.h"

namespace {

using namespace socktest;

class PendingConnections : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        static bool attached = false;
        if (!attached && pffinddomain(AF_LOCAL) == nullptr)
            domain_attach(&unixdomain);
        attached = true;
    }
};

TEST_F(PendingConnections, AClosedListenerFreesWhatItNeverAccepted)
{
    struct socket *head = nullptr;
    spawn([&] { ASSERT_EQ(socreate(AF_LOCAL, &head, SOCK_STREAM, 0, curlwp), 0); });
    ASSERT_NE(head, nullptr);
    head->so_options |= SO_ACCEPTCONN;
    head->so_qlimit = 8;
    std::vector<struct socket *> peers;
    for (int i = 0; i < 4; i++) {
        struct socket *c = nullptr;
        spawn([&] {
            ASSERT_EQ(socreate(AF_LOCAL, &c, SOCK_STREAM, 0, curlwp), 0);
            struct socket *so2 = sonewconn(head, 0);
            ASSERT_NE(so2, nullptr);
            // Two are connected (ready for accept), two stay incomplete.
            if (i % 2 == 0) {
                ASSERT_EQ(unp_connect2(c, so2, PRU_CONNECT), 0);
            }
        });
        ASSERT_NE(c, nullptr);
        peers.push_back(c);
    }
    EXPECT_EQ(head->so_qlen, 2);
    EXPECT_EQ(head->so_q0len, 2);
    EXPECT_EQ(soclose(head), 0);
    for (size_t i = 0; i < peers.size(); i++) {
        if (i % 2 == 0) {
            EXPECT_EQ(sotounpcb(peers[i])->unp_conn, nullptr) << i;
            EXPECT_FALSE(peers[i]->so_state & SS_ISCONNECTED) << i;
        }
        EXPECT_EQ(soclose(peers[i]), 0);
    }
}

TEST_F(PendingConnections, AStreamSendThatDoesNotFitFreesDataAndControl)
{
    struct socket *a = nullptr, *b = nullptr;
    spawn([&] {
        ASSERT_EQ(socreate(AF_LOCAL, &a, SOCK_STREAM, 0, curlwp), 0);
        ASSERT_EQ(socreate(AF_LOCAL, &b, SOCK_STREAM, 0, curlwp), 0);
        ASSERT_EQ(unp_connect2(a, b, PRU_CONNECT2), 0);
    });
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // The peer has room for less than the data with its (empty) rights message.
    b->so_rcv.sb_hiwat = 16;
    int error = -1;
    Request req(chid_, coid_, "send", 16);
    spawn([&] {
        struct lwp *l = curlwp;
        req.bind(l);
        struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
        std::memset(mtod(m, char *), 'd', 100);
        m->m_len = m->m_pkthdr.len = 100;
        struct mbuf *control = m_get(M_WAIT, MT_CONTROL);
        auto *cm = mtod(control, struct cmsghdr *);
        cm->cmsg_len = CMSG_HDRLEN;
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        control->m_len = CMSG_HDRLEN;
        error = a->so_proto->pr_usrreq(a, PRU_SEND, m, nullptr, control, l);
    });
    EXPECT_EQ(error, ENOBUFS);
    EXPECT_EQ(b->so_rcv.sb_cc, 0u);
    req.reply(0, nullptr, 0);
    EXPECT_EQ(soclose(a), 0);
    EXPECT_EQ(soclose(b), 0);
}

}  // namespace
