// A proc serving a real client's message: uiomove between stack memory and the message (one
// message-passing call per move at the proc's running offset, at most 16 parts, nothing changed
// when the transfer fails), and signals delivered to the client.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "plat/kernel.h"
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/kern/uio.h"

namespace {

// A client blocked in one request (send data and a reply buffer) and the server's proc that
// holds it, with a client descriptor over pieces of the given lengths.
class ClientRequest : public testing::Test {
protected:
    void SetUp() override
    {
        chid_ = ChannelCreate(0);
        ASSERT_GT(chid_, 0);
        coid_ = ConnectAttach(0, 0, chid_, SIDE_CHANNEL, 0);
        reply_.assign(64, '#');
        client_ = std::thread([this] {
            iov_t s = {send_, sizeof send_ - 1};
            iov_t r = {reply_.data(), reply_.size()};
            status_ = MsgSendv(coid_, &s, 1, &r, 1);
        });
        char head[4];
        struct _msg_info info;
        rcvid_ = MsgReceive(chid_, head, sizeof head, &info);
        ASSERT_GT(rcvid_, 0);
        proc_.l_ctp.rcvid = rcvid_;
        proc_.l_self = &proc_;
        proc_.l_segflg = LSEG_CLIENT;
    }
    void TearDown() override
    {
        if (rcvid_ > 0 && !replied_)
            MsgReply(rcvid_, 0, nullptr, 0);
        client_.join();
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
    }
    void describe(std::vector<size_t> lens, enum uio_rw rw)
    {
        pieces_.clear();
        size_t total = 0;
        for (size_t l : lens) {
            pieces_.push_back({nullptr, l});
            total += l;
        }
        uio_ = {};
        uio_.uio_iov = pieces_.data();
        uio_.uio_iovcnt = (int)pieces_.size();
        uio_.uio_resid = total;
        uio_.uio_rw = rw;
        uio_.uio_vmspace = &proc_.l_vm;
    }
    std::string finish()
    {
        MsgReply(rcvid_, 0, nullptr, 0);
        replied_ = true;
        client_.join();
        client_ = std::thread([] {});
        return std::string(reply_.begin(), reply_.end());
    }
    int chid_ = -1, coid_ = -1, rcvid_ = -1;
    bool replied_ = false;
    long status_ = -1;
    char send_[33] = "0123456789abcdefghijklmnopqrstuv";
    std::vector<char> reply_;
    std::thread client_;
    struct lwp proc_ {};
    std::vector<iov_t> pieces_;
    struct uio uio_ {};
};

TEST_F(ClientRequest, ReadLandsAtTheRunningOffset)
{
    proc_.l_offset = 4;
    describe({3, 0, 5, 2, 7}, UIO_READ);
    char data[] = "ABCDEFGHIJ";
    ASSERT_EQ(uiomove(data, 10, &uio_), 0);
    EXPECT_EQ(proc_.l_offset, 14u);
    EXPECT_EQ(uio_.uio_resid, 7u);
    EXPECT_EQ(uio_.uio_offset, 10);
    ASSERT_EQ(uiomove(data, 3, &uio_), 0);
    EXPECT_EQ(proc_.l_offset, 17u);
    std::string got = finish();
    EXPECT_EQ(got.substr(0, 20), "####ABCDEFGHIJABC###");
}

TEST_F(ClientRequest, WriteReadsFromTheRunningOffset)
{
    proc_.l_offset = 2;
    describe({4, 4}, UIO_WRITE);
    char into[9] = {};
    ASSERT_EQ(uiomove(into, 8, &uio_), 0);
    EXPECT_STREQ(into, "23456789");
    EXPECT_EQ(proc_.l_offset, 10u);
    EXPECT_EQ(uio_.uio_resid, 0u);
}

TEST_F(ClientRequest, SeventeenPartsAreRefusedBeforeAnythingMoves)
{
    describe(std::vector<size_t>(17, 1), UIO_READ);
    char data[17];
    std::memset(data, 'Z', sizeof data);
    EXPECT_EQ(uiomove(data, 17, &uio_), ERANGE);
    EXPECT_EQ(uio_.uio_resid, 17u) << "nothing taken";
    EXPECT_EQ(uio_.uio_iovcnt, 17);
    EXPECT_EQ(proc_.l_offset, 0u);
    // Sixteen are one transfer.
    describe(std::vector<size_t>(16, 1), UIO_READ);
    EXPECT_EQ(uiomove(data, 16, &uio_), 0);
    EXPECT_EQ(finish(), std::string(16, 'Z') + std::string(48, '#'));
}

TEST_F(ClientRequest, FailedTransferLeavesTheDescriptorAsItWas)
{
    describe({4, 4}, UIO_READ);
    finish();   // the receive id is stale now
    char data[8] = {};
    int error = uiomove(data, 8, &uio_);
    EXPECT_NE(error, 0);
    EXPECT_EQ(uio_.uio_resid, 8u);
    EXPECT_EQ(uio_.uio_iovcnt, 2);
    EXPECT_EQ(pieces_[0].iov_len, 4u);
    EXPECT_EQ(uio_.uio_offset, 0);
    EXPECT_EQ(proc_.l_offset, 0u);
}

TEST_F(ClientRequest, ShortClientBufferMovesOnlyWhatFits)
{
    proc_.l_offset = 60;   // 4 bytes of reply space left
    describe({10}, UIO_READ);
    char data[] = "0123456789";
    ASSERT_EQ(uiomove(data, 10, &uio_), 0);
    EXPECT_EQ(proc_.l_offset, 64u);
    EXPECT_EQ(uio_.uio_resid, 6u) << "the descriptor says what did not move";
    EXPECT_EQ(finish().substr(60), "0123");
}

int signal_pipe[2] = {-1, -1};

void note_signal(int signo)
{
    unsigned char b = (unsigned char)signo;
    (void)!write(signal_pipe[1], &b, 1);
}

TEST_F(ClientRequest, PsignalReachesTheClient)
{
    ASSERT_EQ(pipe(signal_pipe), 0);
    struct sigaction sa = {};
    sa.sa_handler = note_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGURG, &sa, nullptr);
    EXPECT_EQ(psignal(&proc_, SIGURG), 0);
    struct pollfd p = {signal_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    unsigned char got = 0;
    ASSERT_EQ(read(signal_pipe[0], &got, 1), 1);
    EXPECT_EQ(got, SIGURG);
    signal(SIGURG, SIG_DFL);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
}

} // namespace
