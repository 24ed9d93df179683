// The receive vector: the rest of a partly received message read into the vector's pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core_env.h"
#include "plat/kernel.h"
#include "sys/kern/lwp.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"

namespace {

constexpr int kPieces = 5;
constexpr size_t kPiece = 2048;

struct vector_fixture : ::testing::Test {
    void SetUp() override
    {
        core_test::env_init(2);
        saved = stk_ctl;
        for (int i = 0; i < kPieces; i++) {
            bufs[i].assign(kPiece, 0);
            iov[i].iov_base = bufs[i].data();
            iov[i].iov_len = kPiece;
        }
        // The first filled piece starts 12 bytes in, as the receive vector's first cluster.
        iov[0].iov_base = bufs[0].data() + 12;
        iov[0].iov_len = kPiece - 12;
        stk_ctl.recv_iov = iov;
        stk_ctl.recv_max = kPieces;
        stk_ctl.recv_start = 0;
        stk_ctl.recv_avail = kPieces;
        chid = ChannelCreate(0);
        ASSERT_NE(chid, -1);
        coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        ASSERT_NE(coid, -1);
    }
    void TearDown() override
    {
        ConnectDetach(coid);
        ChannelDestroy(chid);
        stk_ctl = saved;
    }
    // What the vector holds, in order.
    std::vector<char> gathered() const
    {
        std::vector<char> out;
        for (int i = 0; i < kPieces; i++)
            out.insert(out.end(), static_cast<char *>(iov[i].iov_base),
                       static_cast<char *>(iov[i].iov_base) + iov[i].iov_len);
        return out;
    }
    struct stk_ctl saved;
    std::vector<char> bufs[kPieces];
    iov_t iov[kPieces];
    int chid = -1, coid = -1;
};

using NetworkRead = vector_fixture;

TEST_F(NetworkRead, CompletesAPartlyReceivedMessage)
{
    std::vector<char> msg(7000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<char>(i * 7 + 3);
    std::thread client([&] { EXPECT_EQ(MsgSend(coid, msg.data(), msg.size(), nullptr, 0), 0); });
    struct lwp l{};
    // Only the first piece is received: the rest is left to network_read.
    int rcvid = MsgReceivev(chid, iov, 1, &l.l_ctp.info);
    ASSERT_GT(rcvid, 0);
    l.l_ctp.rcvid = rcvid;
    ASSERT_EQ(l.l_ctp.info.msglen, kPiece - 12);
    ASSERT_EQ(l.l_ctp.info.srcmsglen, msg.size());
    network_read(&l, &stk_ctl);
    EXPECT_EQ(l.l_ctp.rcvid, rcvid);
    EXPECT_EQ(l.l_ctp.info.msglen, msg.size());
    std::vector<char> got = gathered();
    got.resize(msg.size());
    EXPECT_EQ(got, msg);
    MsgReply(rcvid, 0, nullptr, 0);
    client.join();
}

TEST_F(NetworkRead, AFailedReadDropsTheMessage)
{
    std::vector<char> msg(5000, 'x');
    std::thread client([&] { EXPECT_EQ(MsgSend(coid, msg.data(), msg.size(), nullptr, 0), -1); });
    struct lwp l{};
    int rcvid = MsgReceivev(chid, iov, 1, &l.l_ctp.info);
    ASSERT_GT(rcvid, 0);
    // The request is answered meanwhile: its id is stale when the rest is read.
    MsgError(rcvid, EIO);
    client.join();
    l.l_ctp.rcvid = rcvid;
    network_read(&l, &stk_ctl);
    EXPECT_EQ(l.l_ctp.rcvid, -1) << "dropped";
}

} // namespace
