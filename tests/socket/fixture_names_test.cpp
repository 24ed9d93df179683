// Names of the fixture family as long as a bind may make them (up to 255 bytes) come back
// through the name mbuf the socket layer hands in, inside that mbuf's storage: a name longer
// than a plain mbuf's inline room once ran past it into the next record of the mbuf pool,
// whose free-list link it broke.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixture_proto.h"
#include "sock_env.h"
#include "sys/kern/file.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"

namespace {

using namespace socktest;

class FixtureNames : public SockTest {
protected:
    void TearDown() override
    {
        for (struct file *fp : files_)
            close_file(fp);
        SockTest::TearDown();
    }
    struct file *sock_file(int type)
    {
        struct socket *so = fixture::make(type);
        EXPECT_NE(so, nullptr);
        struct file *fp = file_for(so);
        files_.push_back(fp);
        return fp;
    }
    static struct socket *so_of(struct file *fp) { return static_cast<struct socket *>(fp->f_data); }
    // Runs fn in a proc serving a client message whose bytes from 16 on are `arg`.
    void call(struct file *fp, const std::string &arg, const std::function<void(struct lwp *, char *)> &fn)
    {
        Request req(chid_, coid_, std::string(16, 'h') + arg, 512);
        spawn([&] {
            struct lwp *l = curlwp;
            req.bind(l);
            l->l_fp = fp;
            fn(l, req.msg());
            l->l_fp = nullptr;
        });
        EXPECT_EQ(live(), 0);
        (void)req.reply(0, nullptr, 0);
    }
    // A fixture name of exactly len bytes.
    static std::string name_of_len(size_t len, char fill)
    {
        auto ss = fixture::address(std::string(len - 3, fill));
        return std::string(reinterpret_cast<const char *>(&ss), ss.ss_len);
    }
    // The name a request of the protocol puts into a fresh plain mbuf, checked to lie inside
    // that mbuf's storage.
    static std::string asked(struct socket *so, int req)
    {
        struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
        EXPECT_NE(nam, nullptr);
        std::string got;
        if (so->so_proto->pr_usrreq(so, req, nullptr, nam, nullptr, nullptr) == 0) {
            const char *end = (nam->m_flags & M_EXT) ? nam->m_ext.ext_buf + nam->m_ext.ext_size
                                                     : reinterpret_cast<const char *>(nam) + sizeof(struct mbuf);
            EXPECT_LE(mtod(nam, const char *) + nam->m_len, end) << "the name ran past its mbuf";
            got.assign(mtod(nam, const char *), static_cast<size_t>(nam->m_len));
        }
        m_freem(nam);
        return got;
    }
    std::vector<struct file *> files_;
};

TEST_F(FixtureNames, LongNamesStayInsideTheirMbuf)
{
    for (size_t len : {size_t(16), size_t(MLEN), size_t(MLEN + 1), size_t(228), size_t(255)}) {
        SCOPED_TRACE(testing::Message() << len << "-byte name");
        struct file *bound = sock_file(SOCK_DGRAM);
        struct file *peer = sock_file(SOCK_DGRAM);
        std::string name = name_of_len(len, static_cast<char>('a' + len % 26));
        call(bound, name, [&](struct lwp *l, char *msg) {
            struct sys_bind_args a = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(len)};
            ASSERT_EQ(sys_bind(l, &a), 0);
            EXPECT_EQ(asked(so_of(bound), PRU_SOCKADDR), name);
            // Through the socket call too, into the client's buffer.
            uint32_t room = 255;
            struct sys_getsockname_args g = {-1, reinterpret_cast<struct sockaddr *>(msg + 256), &room};
            ASSERT_EQ(sys_getsockname(l, &g), 0);
            EXPECT_EQ(std::string(msg + 256, room), name);
        });
        call(peer, name, [&](struct lwp *l, char *msg) {
            struct sys_connect_args c = {-1, reinterpret_cast<struct sockaddr *>(msg + 16), static_cast<uint32_t>(len)};
            ASSERT_EQ(sys_connect(l, &c), 0);
            EXPECT_EQ(asked(so_of(peer), PRU_PEERADDR), name);
            uint32_t room = 255;
            struct sys_getpeername_args g = {-1, reinterpret_cast<struct sockaddr *>(msg + 256), &room};
            ASSERT_EQ(sys_getpeername(l, &g), 0);
            EXPECT_EQ(std::string(msg + 256, room), name);
        });
    }
}

}  // namespace
