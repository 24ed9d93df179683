// Sending and receiving: the held clusters of a write become the packet, the rest is read from
// the client in batches of at most 32 pieces; a read gathers pointers into the socket buffer as
// its reply and writes full vectors at increasing offsets. Real clients, real transfers.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_proto.h"
#include "sb_check.h"
#include "sock_env.h"
#include "sys/kern/file.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"
#include "transfer_log.h"

namespace {

using namespace socktest;

constexpr size_t WRITE_HDR = 16;

class Transfers : public SockTest {
protected:
    void TearDown() override
    {
        for (struct socket *so : {a_, b_})
            if (so != nullptr)
                soclose(so);
        SockTest::TearDown();
    }
    void stream_pair(unsigned long space, int type = SOCK_STREAM)
    {
        fixture::knobs.sendspace = fixture::knobs.recvspace = space;
        a_ = fixture::make(type);
        b_ = fixture::make(type);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        fixture::pair(a_, b_);
    }
    // Clusters holding the first `held` bytes of data, as the receive would have left them.
    static struct mbuf *held_clusters(const std::string &data, size_t held)
    {
        struct mbuf *top = nullptr, **mp = &top;
        for (size_t off = 0; off < held;) {
            struct mbuf *m = m_getcl(M_WAIT, MT_DATA, top == nullptr ? M_PKTHDR : 0);
            size_t n = held - off < static_cast<size_t>(mclbytes) ? held - off : static_cast<size_t>(mclbytes);
            std::memcpy(mtod(m, char *), data.data() + off, n);
            m->m_len = static_cast<int32_t>(n);
            *mp = m;
            mp = &m->m_next;
            off += n;
        }
        return top;
    }
    static std::string contents(const struct socket *so)
    {
        std::string s;
        for (const struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt)
            for (const struct mbuf *m = r; m != nullptr; m = m->m_next)
                if (m->m_type == MT_DATA || m->m_type == MT_HEADER)
                    s.append(mtod(m, const char *), static_cast<size_t>(m->m_len));
        return s;
    }
    struct socket *a_ = nullptr;
    struct socket *b_ = nullptr;

    // A write message: header then data.
    static std::string write_message(const std::string &data) { return std::string(WRITE_HDR, 'H') + data; }

    // Sends from so in a proc as the write handler does; the send's result.
    int write_in_proc(struct socket *so, const std::string &data, size_t held, int flags = 0)
    {
        Request req(chid_, coid_, write_message(data), 16);
        int result = -1;
        spawn([&] {
            struct lwp *l = curlwp;
            req.bind(l);
            l->l_offset = WRITE_HDR;
            l->l_held = held_clusters(data, held);
            ClientUio u(l, data.size(), UIO_WRITE);
            result = sosend(so, nullptr, &u.uio, nullptr, nullptr, flags, l);
            if (l->l_held != nullptr)
                m_freem(l->l_held);
            l->l_held = nullptr;
        });
        EXPECT_EQ(live(), 0);
        req.reply(0, nullptr, 0);
        return result;
    }

    // Reads up to n bytes from so in a proc as the read handler does: the pieces the receive
    // leaves are the reply, then the chain is freed. What the client got, and the result.
    struct ReadResult {
        int error = -1;
        int flags = 0;
        size_t count = 0;
        std::string client;
        int pieces = 0;
    };
    // A reader proc that may wait: it receives up to n bytes from so (through the file's read
    // operation when fp is given), replies and leaves its result in *r.
    void start_reader(ReadResult *r, Request *req, struct socket *so, struct file *fp, size_t n, int flags,
                      int cap = 32)
    {
        spawn([=] {
            struct lwp *l = curlwp;
            req->bind(l);
            l->l_fp = fp;
            ReplyVector rv(l, cap);
            ClientUio u(l, n, UIO_READ);
            r->flags = flags;
            r->error = fp != nullptr && flags == 0 ? soo_read(fp, nullptr, &u.uio, nullptr, 0)
                                                   : soreceive(so, nullptr, &u.uio, nullptr, nullptr, &r->flags);
            r->count = n - u.uio.uio_resid;
            r->pieces = rv.count;
            so_reply_clear(l);
            r->client = req->reply(static_cast<long>(r->count), rv.iov.data(), rv.count);
            l->l_fp = nullptr;
        });
    }
    // A writer that may wait for room: it sends the n data bytes of req's write message from so
    // (none of them held), shuts its sending side down when asked, replies and leaves the send's
    // result in *result. start_writer runs it at once, queue_writer leaves it runnable.
    static std::function<void()> writer(int *result, Request *req, struct socket *so, size_t n, bool shut = false)
    {
        return [=] {
            struct lwp *l = curlwp;
            req->bind(l);
            l->l_offset = WRITE_HDR;
            ClientUio u(l, n, UIO_WRITE);
            *result = sosend(so, nullptr, &u.uio, nullptr, nullptr, 0, l);
            if (shut && *result == 0)
                *result = soshutdown(so, SHUT_WR);
            req->reply(0, nullptr, 0);
        };
    }
    void start_writer(int *result, Request *req, struct socket *so, size_t n, bool shut = false)
    {
        spawn(writer(result, req, so, n, shut));
    }
    void queue_writer(int *result, Request *req, struct socket *so, size_t n)
    {
        start(writer(result, req, so, n));
    }
    ReadResult read_in_proc(struct socket *so, size_t n, int flags = 0, int cap = 32)
    {
        ReadResult r;
        Request req(chid_, coid_, "read", n);
        std::vector<iov_t> pieces;
        spawn([&] {
            struct lwp *l = curlwp;
            req.bind(l);
            ReplyVector rv(l, cap);
            ClientUio u(l, n, UIO_READ);
            r.flags = flags;
            r.error = soreceive(so, nullptr, &u.uio, nullptr, nullptr, &r.flags);
            r.count = n - u.uio.uio_resid;
            r.pieces = rv.count;
            so_reply_clear(l);
            r.client = req.reply(static_cast<long>(r.count), rv.iov.data(), rv.count);
        });
        EXPECT_EQ(live(), 0);
        return r;
    }
};

TEST_F(Transfers, HeldClustersBecomeThePacketAndTheRestIsReadInBatches)
{
    stream_pair(200000);
    std::string data = pattern(100 * 1024);
    struct mbuf *first_held = nullptr;
    Request req(chid_, coid_, write_message(data), 16);
    clear_transfers();
    int result = -1;
    spawn([&] {
        struct lwp *l = curlwp;
        req.bind(l);
        l->l_offset = WRITE_HDR;
        l->l_held = first_held = held_clusters(data, 4096);
        ClientUio u(l, data.size(), UIO_WRITE);
        result = sosend(a_, nullptr, &u.uio, nullptr, nullptr, 0, l);
        EXPECT_EQ(l->l_held, nullptr) << "the send took every held cluster";
        EXPECT_EQ(u.uio.uio_resid, 0u);
        EXPECT_EQ(l->l_offset, WRITE_HDR + data.size());
    });
    req.reply(0, nullptr, 0);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(b_->so_rcv.sb_mb, first_held) << "the first held cluster is the first mbuf of the data";
    EXPECT_EQ(contents(b_), data);
    EXPECT_TRUE(sb_consistent(&b_->so_rcv));
    ASSERT_FALSE(client_reads.empty());
    size_t next = WRITE_HDR + 4096, total = 0;
    for (const Transfer &t : client_reads) {
        EXPECT_LE(t.parts, 32);
        EXPECT_EQ(t.offset, next) << "batches continue where the last ended";
        next += t.bytes;
        total += t.bytes;
    }
    EXPECT_EQ(total, data.size() - 4096) << "held bytes are never read again";
    EXPECT_GE(client_reads.front().parts, 32) << "full batches";
}

TEST_F(Transfers, NonBlockingSendIntoAFullBufferReadsNothing)
{
    stream_pair(8192);
    ASSERT_EQ(write_in_proc(a_, pattern(8192), 0), 0);
    a_->so_state |= SS_NBIO;
    clear_transfers();
    EXPECT_EQ(write_in_proc(a_, pattern(100), 0), EWOULDBLOCK);
    EXPECT_TRUE(client_reads.empty()) << "nothing is read from the client without room for it";
    a_->so_state &= ~SS_NBIO;
    EXPECT_EQ(write_in_proc(a_, pattern(100), 0, MSG_DONTWAIT), EWOULDBLOCK) << "don't-wait does not block either";
    EXPECT_TRUE(client_reads.empty());
}

TEST_F(Transfers, DatagramLargerThanTheBufferIsRefusedAStreamGoesInPasses)
{
    stream_pair(8192, SOCK_DGRAM);
    clear_transfers();
    EXPECT_EQ(write_in_proc(a_, pattern(9000), 0), EMSGSIZE);
    EXPECT_TRUE(client_reads.empty());
    soclose(a_);
    soclose(b_);
    a_ = b_ = nullptr;

    stream_pair(8192);
    std::string data = pattern(9000, 7);
    // A reader waits for all of it, so that the sender's second pass finds room.
    ReadResult got;
    Request rreq(chid_, coid_, "read", data.size());
    start_reader(&got, &rreq, b_, nullptr, data.size(), MSG_WAITALL);
    ASSERT_EQ(live(), 1) << "the reader waits";
    fixture::calls.clear();
    EXPECT_EQ(write_in_proc(a_, data, 0), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.count, data.size());
    EXPECT_EQ(got.client, data);
    int sends = 0;
    for (int r : fixture::requests())
        sends += r == PRU_SEND;
    EXPECT_GE(sends, 2) << "more than the buffer holds goes in several passes";
}

TEST_F(Transfers, PeekLeavesTheBufferAndReadReturnsTheSameBytes)
{
    stream_pair(8192);
    ASSERT_EQ(write_in_proc(a_, "hello world", 0), 0);
    ReadResult peek = read_in_proc(b_, 5, MSG_PEEK);
    EXPECT_EQ(peek.error, 0);
    EXPECT_EQ(peek.client, "hello");
    EXPECT_EQ(contents(b_), "hello world");
    ReadResult all = read_in_proc(b_, 11);
    EXPECT_EQ(all.client, "hello world");
    EXPECT_EQ(b_->so_rcv.sb_cc, 0u);
}

// A wait-all peek for more than the buffer holds takes what is there, waits, and goes on after
// the bytes it already gave when more comes: the buffer's front is still where it was.
TEST_F(Transfers, WaitAllPeekGoesOnAfterWhatItGave)
{
    stream_pair(8192);
    std::string data = pattern(8192, 3);
    ASSERT_EQ(write_in_proc(a_, data.substr(0, 5000), 0), 0);
    ReadResult got;
    Request rreq(chid_, coid_, "read", 10000);
    start_reader(&got, &rreq, b_, nullptr, 10000, MSG_PEEK | MSG_WAITALL);
    ASSERT_EQ(live(), 1) << "the peek waits for more";
    EXPECT_EQ(write_in_proc(a_, data.substr(5000), 0), 0);
    // The buffer is full: the peek can get no more and ends with what it holds.
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0);
    ASSERT_EQ(got.count, data.size());
    EXPECT_TRUE(got.client.substr(0, got.count) == data) << "the bytes in the buffer's order, each once";
    EXPECT_EQ(contents(b_), data) << "a peek leaves them all";
}

TEST_F(Transfers, ShortDatagramReadIsTruncatedAndTheRestDropped)
{
    stream_pair(8192, SOCK_DGRAM);
    ASSERT_EQ(write_in_proc(a_, "0123456789", 0), 0);
    ASSERT_EQ(write_in_proc(a_, "abc", 0), 0);
    ReadResult r1 = read_in_proc(b_, 4);
    EXPECT_EQ(r1.client, "0123");
    EXPECT_TRUE(r1.flags & MSG_TRUNC);
    ReadResult r2 = read_in_proc(b_, 100);
    EXPECT_EQ(r2.client.substr(0, 3), "abc");
    EXPECT_EQ(r2.count, 3u);
    EXPECT_FALSE(r2.flags & MSG_TRUNC);
    EXPECT_EQ(b_->so_rcv.sb_mb, nullptr);
}

TEST_F(Transfers, ReplyNeedingMorePiecesThanTheVectorHoldsIsWrittenInBatches)
{
    stream_pair(100000);
    std::string data;
    for (int i = 0; i < 40; i++) {
        std::string piece = pattern(600, static_cast<unsigned>(i));
        ASSERT_EQ(write_in_proc(a_, piece, 0), 0);
        data += piece;
    }
    clear_transfers();
    ReadResult r = read_in_proc(b_, data.size(), 0, 8);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, data.size());
    EXPECT_EQ(r.pieces, 0) << "a read written in batches leaves nothing for the reply";
    EXPECT_EQ(r.client, data) << "byte-exact at the client";
    ASSERT_GE(client_writes.size(), 2u);
    size_t next = 0;
    for (const Transfer &t : client_writes) {
        EXPECT_LE(t.parts, 8);
        EXPECT_EQ(t.offset, next);
        next += t.bytes;
    }
    EXPECT_EQ(next, data.size());
}

TEST_F(Transfers, ShortReadsOfAStreamKeepTheRestForTheNextRead)
{
    stream_pair(8192);
    std::string data = pattern(3000, 3);
    ASSERT_EQ(write_in_proc(a_, data, 0), 0);
    std::string got;
    for (int i = 0; i < 3; i++) {
        ReadResult r = read_in_proc(b_, 1000);
        ASSERT_EQ(r.error, 0);
        got += r.client.substr(0, r.count);
        EXPECT_TRUE(sb_consistent(&b_->so_rcv));
    }
    EXPECT_EQ(got, data);
}

TEST_F(Transfers, RecordsKeepTheirBoundaries)
{
    stream_pair(8192, SOCK_SEQPACKET);
    ASSERT_EQ(write_in_proc(a_, "ab", 0, MSG_EOR), 0);
    ASSERT_EQ(write_in_proc(a_, "cde", 0, MSG_EOR), 0);
    ReadResult r1 = read_in_proc(b_, 100);
    EXPECT_EQ(r1.count, 2u);
    EXPECT_TRUE(r1.flags & MSG_EOR);
    ReadResult r2 = read_in_proc(b_, 100);
    EXPECT_EQ(r2.client.substr(0, 3), "cde");
    EXPECT_TRUE(r2.flags & MSG_EOR);
}

TEST_F(Transfers, OutOfBandByteAndTheMark)
{
    stream_pair(8192);
    ASSERT_EQ(write_in_proc(a_, "ab", 0), 0);
    ASSERT_EQ(write_in_proc(a_, "xyz", 0, MSG_OOB), 0);
    EXPECT_EQ(b_->so_oobmark, 4);
    ReadResult oob = read_in_proc(b_, 1, MSG_OOB);
    EXPECT_EQ(oob.error, 0);
    EXPECT_EQ(oob.client.substr(0, 1), "z");
    ReadResult upto = read_in_proc(b_, 100);
    EXPECT_EQ(upto.client.substr(0, upto.count), "abxy") << "a read stops at the mark";
    EXPECT_TRUE(b_->so_state & SS_RCVATMARK);
    ReadResult rest = read_in_proc(b_, 100);
    EXPECT_EQ(rest.client.substr(0, rest.count), "z");
    EXPECT_EQ(read_in_proc(b_, 1, MSG_OOB).error, EINVAL) << "the byte was taken";
}

TEST_F(Transfers, OneMebibyteEachWayIntact)
{
    stream_pair(200000);
    std::string data = pattern(1 << 20, 11);
    Request rreq(chid_, coid_, "read", data.size());
    ReadResult got;
    start_reader(&got, &rreq, b_, nullptr, data.size(), MSG_WAITALL);
    ASSERT_EQ(live(), 1);
    clear_transfers();
    EXPECT_EQ(write_in_proc(a_, data, MSG_MAX - WRITE_HDR), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.count, data.size());
    EXPECT_EQ(sha256(got.client), sha256(data));
    for (const Transfer &t : client_reads)
        EXPECT_LE(t.parts, 32);
    for (const Transfer &t : client_writes)
        EXPECT_LE(t.parts, 32);
}

class BlockedReads : public Transfers {};

TEST_F(BlockedReads, CloseOfTheFileEndsABlockedReadWithNoData)
{
    stream_pair(8192);
    struct file *fb = file_for(b_);
    b_ = nullptr;   // the file owns it now
    Request rreq(chid_, coid_, "read", 100);
    ReadResult got;
    start_reader(&got, &rreq, nullptr, fb, 100, 0);
    ASSERT_EQ(live(), 1);
    // The same client connection closes the descriptor.
    struct _msg_info who = rreq.info();
    spawn([&] {
        struct lwp *l = curlwp;
        l->l_ctp.info = who;
        l->l_ctp.rcvid = -1;
        l->l_fp = fb;
        sys_close(l);
        l->l_fp = nullptr;
    });
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.count, 0u) << "end of file";
}

TEST_F(BlockedReads, AnotherConnectionsCloseLeavesTheReaderWaiting)
{
    stream_pair(8192);
    struct file *fb = file_for(b_);
    b_ = nullptr;
    fb->f_count++;   // a dup for a second connection
    Request rreq(chid_, coid_, "read", 100);
    ReadResult got;
    start_reader(&got, &rreq, nullptr, fb, 100, 0);
    struct _msg_info other = rreq.info();
    other.coid += 1;
    spawn([&] {
        struct lwp *l = curlwp;
        l->l_ctp.info = other;
        l->l_fp = fb;
        sys_close(l);
        l->l_fp = nullptr;
    });
    EXPECT_EQ(live(), 1) << "a proc of another connection keeps waiting";
    ASSERT_EQ(write_in_proc(a_, "late", 0), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.client.substr(0, 4), "late");
    close_file(fb);
}

TEST_F(BlockedReads, InterruptedWaitAllReadDeliversWhatWasWrittenInBatches)
{
    // A read larger than the buffer takes what is there and waits inside the transfer.
    stream_pair(4096);
    std::string data;
    for (int i = 0; i < 3; i++) {
        std::string piece = pattern(600, 20u + static_cast<unsigned>(i));
        ASSERT_EQ(write_in_proc(a_, piece, 0), 0);
        data += piece;
    }
    struct file *fb = file_for(b_);
    b_ = nullptr;
    Request rreq(chid_, coid_, "read", 5000);
    ReadResult got;
    start_reader(&got, &rreq, static_cast<struct socket *>(fb->f_data), fb, 5000, MSG_WAITALL, 2);
    ASSERT_EQ(live(), 1) << "waiting for the rest";
    clear_transfers();
    EXPECT_EQ(unblock(&stk_ctl, fb, rreq.rcvid(), EINTR), 1);
    run();
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(got.error, 0) << "an interrupted wait-all read reports what it moved";
    EXPECT_EQ(got.count, data.size());
    EXPECT_EQ(got.client.substr(0, data.size()), data) << "every piece at its own offset";
    EXPECT_EQ(got.client.substr(data.size(), 10), std::string(10, '#'));
    close_file(fb);
}

// A wait-all read that comes after the writer filled the buffer and went to sleep for room.
// Its first drain tells the protocol that data was consumed; the protocol wakes the writer,
// and the woken proc runs before the reader goes on, filling the buffer again (and, when it
// shuts its side down after the last piece, ending the stream) while nobody waits on it yet.
// The reader must take that instead of sleeping beside the writer.
TEST_F(BlockedReads, WaitAllReadAfterTheWriterFilledTheBufferTakesEverything)
{
    struct Case {
        unsigned long space;
        bool shut;   // the writer ends the stream after its data; the read asks for more
    };
    for (Case c : {Case{8192, false}, Case{65536, false}, Case{8192, true}}) {
        SCOPED_TRACE(testing::Message() << "space " << c.space << (c.shut ? ", shut down" : ""));
        stream_pair(c.space);
        // A stall ends at these time-outs instead of leaving the procs asleep.
        a_->so_snd.sb_timeo = b_->so_rcv.sb_timeo = 100;
        std::string data = pattern(3 * c.space + 1000, static_cast<unsigned>(c.space));
        Request wreq(chid_, coid_, write_message(data), 16, WRITE_HDR);
        int sent = -1;
        start_writer(&sent, &wreq, a_, data.size(), c.shut);
        ASSERT_EQ(live(), 1) << "the writer waits for room";
        EXPECT_EQ(b_->so_rcv.sb_cc, c.space);
        size_t want = data.size() + (c.shut ? 100 : 0);
        Request rreq(chid_, coid_, "read", want);
        ReadResult got;
        start_reader(&got, &rreq, b_, nullptr, want, MSG_WAITALL);
        EXPECT_EQ(live(), 0) << "reader and writer both asleep with " << b_->so_rcv.sb_cc << " bytes in the buffer";
        if (live() != 0)
            ticks(101);
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.count, data.size());
        EXPECT_EQ(sha256(got.client.substr(0, data.size())), sha256(data));
        soclose(a_);
        soclose(b_);
        a_ = b_ = nullptr;
    }
}

// Two writers of one socket, runnable together, and two readers of its peer. The first
// writer's sends wake the readers, which run before it goes on: meanwhile the second writer
// asks for the send lock, and a wait-all reader takes the first buffer whole, then the last
// bytes it wants (leaving less room than the writer needs) and hands the receive lock to a
// plain reader waiting for it. The first writer then lets go of its own lock to wait for room;
// its wake-up of the second writer lets the procs queued before run first, and the plain
// reader among them empties the buffer while nobody waits for room yet. The first writer must
// see that room instead of sleeping beside it with its last bytes unsent.
class BlockedWrites : public Transfers {};

TEST_F(BlockedWrites, RoomMadeWhileTheWriterLetGoOfItsLockIsUsed)
{
    const size_t tail = 1000, rest = 1500;
    for (size_t space : {size_t{8192}, size_t{65536}}) {
        SCOPED_TRACE(testing::Message() << "space " << space);
        stream_pair(space);
        // A stall ends at these time-outs instead of leaving the procs asleep.
        a_->so_snd.sb_timeo = b_->so_rcv.sb_timeo = 100;
        ASSERT_LT(tail, static_cast<size_t>(a_->so_snd.sb_lowat)) << "the wait-all reader leaves too little room";
        std::string first = pattern(2 * space + rest, 41), second = pattern(50, 42);
        ReadResult all, plain;
        Request allreq(chid_, coid_, "read", space + tail), plainreq(chid_, coid_, "read", space);
        start_reader(&all, &allreq, b_, nullptr, space + tail, MSG_WAITALL);
        start_reader(&plain, &plainreq, b_, nullptr, space, 0);
        ASSERT_EQ(live(), 2) << "both readers wait for data";
        Request w1req(chid_, coid_, write_message(first), 16, WRITE_HDR);
        Request w2req(chid_, coid_, write_message(second), 16, WRITE_HDR);
        int sent1 = -1, sent2 = -1;
        queue_writer(&sent1, &w1req, a_, first.size());
        queue_writer(&sent2, &w2req, a_, second.size());
        run();
        EXPECT_EQ(live(), 0) << "a writer asleep with " << sbspace(&a_->so_snd) << " bytes of room";
        if (live() != 0)
            ticks(101);
        EXPECT_EQ(sent1, 0);
        EXPECT_EQ(sent2, 0);
        EXPECT_EQ(all.error, 0);
        EXPECT_TRUE(all.client == first.substr(0, space + tail)) << "the wait-all reader got the first bytes";
        EXPECT_EQ(plain.error, 0);
        EXPECT_TRUE(plain.client.substr(0, plain.count) == first.substr(space + tail, space - tail))
            << "the plain reader got the rest of the second buffer";
        std::string left = contents(b_);
        EXPECT_EQ(left.size(), second.size() + rest);
        EXPECT_TRUE(left == second + first.substr(2 * space)) << "the second write, then the first one's last bytes";
        soclose(a_);
        soclose(b_);
        a_ = b_ = nullptr;
    }
}

TEST_F(BlockedReads, ReceiveTimeoutEndsTheWait)
{
    stream_pair(8192);
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    struct so_timeval tv = {1, 0};
    std::memcpy(mtod(m, void *), &tv, sizeof tv);
    m->m_len = sizeof tv;
    ASSERT_EQ(sosetopt(b_, SOL_SOCKET, SO_RCVTIMEO, m), 0);
    EXPECT_EQ(b_->so_rcv.sb_timeo, 119 + 2);
    int rerr = -1;
    Request rreq(chid_, coid_, "read", 10);
    spawn([&] {
        struct lwp *l = curlwp;
        rreq.bind(l);
        ReplyVector rv(l, 32);
        ClientUio u(l, 10, UIO_READ);
        int flags = 0;
        rerr = soreceive(b_, nullptr, &u.uio, nullptr, nullptr, &flags);
        so_reply_clear(l);
        rreq.error(rerr);
    });
    ticks(120);
    EXPECT_EQ(live(), 1);
    ticks(1);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(rerr, EWOULDBLOCK);
}

}  // namespace
