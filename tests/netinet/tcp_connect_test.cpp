// Connections that fail, on the scripted wire: no route to the host, a refusal by the peer and
// a peer that never answers. Each leaves the socket as its user expects (the error from the
// connect or on the socket, the local port it took or the control block gone, what a second
// connect does) and nothing in the control-block table once the socket is closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp.h"
#include "sys/netinet/tcp_timer.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"
#include "tcp_wire_env.h"

using namespace tcpw;

namespace {

constexpr uint32_t kNoRoute = 0xcb007109;   // 203.0.113.9: no route leads there
constexpr uint32_t kOffNet = 0xc6336409;    // 198.51.100.9: not on the link

struct socket *new_socket()
{
    struct socket *so = nullptr;
    in_stack([&] { EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, nullptr), 0); });
    return so;
}

int connect_sock(struct socket *so, uint32_t addr, uint16_t port)
{
    int error = 0;
    in_stack([&] {
        struct mbuf *nam = name_of(addr, port);
        error = soconnect(so, nam, nullptr);
        m_freem(nam);
    });
    return error;
}

// The local name as getsockname reports it: its errno, address and port (host order).
struct Name {
    int error = 0;
    uint32_t addr = 0;
    uint16_t port = 0;
};
Name local_name(struct socket *so)
{
    Name n;
    in_stack([&] {
        struct mbuf *m = m_getclr(M_WAIT, MT_SONAME);
        n.error = so->so_proto->pr_usrreq(so, PRU_SOCKADDR, nullptr, m, nullptr, nullptr);
        if (n.error == 0) {
            struct sockaddr_in sin;
            std::memcpy(&sin, mtod(m, const void *), sizeof sin);
            n.addr = ntoh32(sin.sin_addr.s_addr);
            n.port = ntoh16(sin.sin_port);
        }
        m_freem(m);
    });
    return n;
}

int so_error(struct socket *so)
{
    int e = 0;
    in_stack([&] { e = so->so_error; });
    return e;
}

short so_state(struct socket *so)
{
    short s = 0;
    in_stack([&] { s = static_cast<short>(so->so_state); });
    return s;
}

// The control blocks of the TCP table, as a listing of connections sees them.
size_t tcp_blocks()
{
    size_t n = 0;
    in_stack([&] {
        for (struct inpcb_hdr *h = inpcbtable_first(&tcbtable); h != inpcbtable_end(&tcbtable); h = h->inph_queue.cqe_next)
            n++;
    });
    return n;
}

int state_of_socket(struct socket *so)
{
    int st = -1;
    in_stack([&] {
        struct tcpcb *tp = tcb(so);
        st = tp != nullptr ? tp->t_state : -1;
    });
    return st;
}

uint32_t ip_src(const Out &o)
{
    const Bytes &f = o.frame;
    return f.size() < 30 ? 0 : uint32_t(f[26]) << 24 | uint32_t(f[27]) << 16 | uint32_t(f[28]) << 8 | f[29];
}

// The SYN of an attempt, or a failure.
Out the_syn()
{
    std::vector<Out> outs = sent();
    EXPECT_EQ(outs.size(), 1u);
    if (outs.empty())
        return {};
    EXPECT_TRUE(outs[0].well_formed) << outs[0].problems;
    EXPECT_EQ(outs[0].tcp.flags, TH_SYN);
    return outs[0];
}

// A failure that comes from the wire: the peer refuses, or never answers before the
// connection-establishment limit (75 s). The control block goes with the attempt, so the
// socket has no name left and a second connect is refused, and the error waits on the socket.
struct WireFailure {
    const char *what;
    bool refuse;        // the peer answers the SYN with a reset; else it stays silent
    int error;
};
constexpr WireFailure kWireFailures[] = {
    {"refused by the peer", true, ECONNREFUSED},
    {"timed out", false, ETIMEDOUT},
};

}  // namespace

// No route to the host: the connect fails at once, sends nothing, and the socket keeps the
// port it took with an unspecified address, so that a second connect chooses its source anew
// and leaves from the same port.
TEST(TcpConnectFails, NoRouteLeavesTheSocketBoundForAnotherTry)
{
    run([] {
        size_t before = tcp_blocks();
        struct socket *so = new_socket();
        EXPECT_EQ(connect_sock(so, kNoRoute, 80), EHOSTUNREACH);
        EXPECT_TRUE(sent().empty()) << "nothing goes out without a route";
        Name n = local_name(so);
        EXPECT_EQ(n.error, 0);
        EXPECT_NE(n.port, 0) << "the port taken by the connect stays";
        EXPECT_EQ(n.addr, 0u) << "the source the connect chose is given back";
        EXPECT_EQ(so_state(so) & (SS_ISCONNECTING | SS_ISCONNECTED), 0);
        in_stack([&] {
            struct tcpcb *tp = tcb(so);
            ASSERT_NE(tp, nullptr);
            EXPECT_EQ(tp->t_state, TCPS_CLOSED);
            for (int t = 0; t < TCPT_NTIMERS; t++)
                EXPECT_FALSE(tcp_timer_isarmed(tp, t)) << "timer " << t << " of an attempt that never started";
        });
        EXPECT_EQ(tcp_blocks(), before + 1);

        // The clock moving past every limit brings no late error or segment.
        advance_slow(200);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(so_error(so), 0);

        // The second attempt, to a reachable peer, leaves from the same port and our address.
        EXPECT_EQ(connect_sock(so, kPeerAddr, 80), 0);
        Out syn = the_syn();
        EXPECT_EQ(syn.tcp.sport, n.port);
        EXPECT_EQ(ip_src(syn), kOurAddr);
        Name again = local_name(so);
        EXPECT_EQ(again.port, n.port);
        EXPECT_EQ(again.addr, kOurAddr);

        close_socket(so);
        EXPECT_EQ(tcp_blocks(), before);
    });
}

TEST(TcpConnectFails, AFailureOnTheWireEndsTheAttemptAndIsReportedOnTheSocket)
{
    for (const WireFailure &c : kWireFailures) {
        SCOPED_TRACE(c.what);
        run([&] {
            size_t before = tcp_blocks();
            struct socket *so = new_socket();
            // A non-blocking connect: the attempt is under way.
            ASSERT_EQ(connect_sock(so, kPeerAddr, 80), 0);
            Out syn = the_syn();
            EXPECT_NE(local_name(so).port, 0);
            EXPECT_EQ(tcp_blocks(), before + 1);
            if (c.refuse) {
                Seg rst;
                rst.sport = 80;
                rst.dport = syn.tcp.sport;
                rst.ack = syn.tcp.seq + 1;
                rst.flags = TH_RST | TH_ACK;
                rst.win = 0;
                inject(rst);
                EXPECT_TRUE(sent().empty()) << "a reset is not answered";
            } else {
                advance_slow(149);
                EXPECT_EQ(so_error(so), 0) << "still trying before the limit";
                EXPECT_TRUE(so_state(so) & SS_ISCONNECTING);
                for (const Out &o : sent())
                    EXPECT_EQ(o.tcp.flags, TH_SYN) << "only the SYN is resent";
                advance_slow(2);
                for (const Out &o : sent())
                    EXPECT_FALSE(o.tcp.flags & TH_RST) << "no reset for a connection never answered";
            }
            EXPECT_EQ(so_error(so), c.error);
            EXPECT_EQ(so_state(so) & (SS_ISCONNECTING | SS_ISCONNECTED), 0);
            EXPECT_TRUE(so_state(so) & SS_ISDISCONNECTED);
            EXPECT_EQ(tcp_blocks(), before) << "the control block went with the attempt";
            EXPECT_EQ(local_name(so).error, EINVAL) << "no control block, no name";
            EXPECT_EQ(connect_sock(so, kPeerAddr, 80), EINVAL) << "a socket whose attempt ended is not reused";
            EXPECT_TRUE(sent().empty());
            close_socket(so);
            EXPECT_EQ(tcp_blocks(), before);
        });
    }
}

// Not on the link and told not to route: the output refuses with ENETUNREACH. The connect
// reports it and the attempt ends there, as without a route.
TEST(TcpConnectFails, DontRouteOffTheLinkIsUnreachable)
{
    run([] {
        size_t before = tcp_blocks();
        struct socket *so = new_socket();
        int on = 1;
        ASSERT_EQ(set_option(so, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on), 0);
        EXPECT_EQ(connect_sock(so, kOffNet, 80), ENETUNREACH);
        EXPECT_TRUE(sent().empty());
        Name n = local_name(so);
        EXPECT_EQ(n.error, 0);
        EXPECT_NE(n.port, 0);
        EXPECT_EQ(n.addr, 0u);
        EXPECT_EQ(so_state(so) & (SS_ISCONNECTING | SS_ISCONNECTED), 0);
        EXPECT_EQ(state_of_socket(so), TCPS_CLOSED);
        advance_slow(200);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(so_error(so), 0) << "no late error for an attempt already reported";
        // On the link it connects, from the same port.
        EXPECT_EQ(connect_sock(so, kPeerAddr, 80), 0);
        EXPECT_EQ(the_syn().tcp.sport, n.port);
        close_socket(so);
        EXPECT_EQ(tcp_blocks(), before);
    });
}
