// Socket buffers: limits and reservation, appends and compression, records, out-of-band
// records, taking data out, and new connections with the accept queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fixture_proto.h"
#include "sb_check.h"
#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"

namespace {

using socktest::chain_of;
using socktest::sb_consistent;
using socktest::sb_records;
using socktest::SockTest;

// Gives each test a socket buffer that belongs to no socket, so appends and drops can be tried
// without a protocol behind them. Tests compare the content as strings from sb_records and check
// the bookkeeping with sb_consistent after each change that matters.
class SockBuf : public SockTest {
protected:
    // The base must come first: it brings up the pools and the stack context that the reservation
    // and every later mbuf call rely on.
    void SetUp() override
    {
        SockTest::SetUp();
        ASSERT_EQ(sbreserve(&sb_, 65536, nullptr), 1);
    }
    // The reverse order of SetUp. Whatever a test leaves queued in sb_ is freed by the release,
    // and the base then compares the pools with their starting counts.
    void TearDown() override
    {
        sbrelease(&sb_, nullptr);
        SockTest::TearDown();
    }
    struct sockbuf sb_ {};
};

// Reservations are checked against sb_max_adj, the part of sb_max left for data once storage
// overhead is taken off. Both divisions round down: 233016.9 gives 233016 and 16384 x 2048 / 2304
// = 14563.6 gives 14563.
TEST_F(SockBuf, LimitIsAdjustedForStorage)
{
    // sb_max is global to the stack, so it is put back at the end. The checks between are EXPECTs,
    // which do not leave the test early and so cannot skip that.
    unsigned long saved = sb_max;
    EXPECT_EQ(sb_max_set(16383), EINVAL);
    // A refused limit leaves the old one in force.
    EXPECT_EQ(sb_max, saved);
    EXPECT_EQ(sb_max_set(262144), 0);
    EXPECT_EQ(sb_max_adj, 233016u) << "262144 x 2048 / 2304";
    EXPECT_EQ(sb_max_set(16384), 0);
    EXPECT_EQ(sb_max_adj, 14563u);
    struct sockbuf big {};
    // One byte above the adjusted limit fails and 14563 below succeeds, which pins the bound as
    // inclusive. A reservation of 0 is refused as well.
    EXPECT_EQ(sbreserve(&big, 14564, nullptr), 0) << "above the adjusted limit";
    EXPECT_EQ(sbreserve(&big, 0, nullptr), 0);
    EXPECT_EQ(sbreserve(&big, 14563, nullptr), 1);
    // Twice 14563 would be 29126, which is above sb_max, so the storage limit stops at 16384.
    EXPECT_EQ(big.sb_mbmax, 16384u) << "twice the reservation, at most sb_max";
    sbrelease(&big, nullptr);
    EXPECT_EQ(sb_max_set(saved), 0);
}

TEST_F(SockBuf, SoreserveKeepsRoomForAClusterAndSetsLowWater)
{
    struct socket *so = fixture::make(SOCK_DGRAM);
    ASSERT_NE(so, nullptr);
    // The socket comes with reservations of its own. Giving them back first makes the user
    // record's total below exactly the sum of the two new ones.
    sbrelease(&so->so_snd, so);
    sbrelease(&so->so_rcv, so);
    // With both low-water marks at zero, the 2048 and 1 seen below can only have been set by
    // soreserve.
    so->so_snd.sb_lowat = so->so_rcv.sb_lowat = 0;
    ASSERT_EQ(soreserve(so, 2048, 4096), 0);
    EXPECT_EQ(so->so_snd.sb_hiwat, 7168u) << "mclbytes + 5120";
    EXPECT_EQ(so->so_snd.sb_lowat, 2048);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 4096u);
    EXPECT_EQ(so->so_rcv.sb_lowat, 1);
    EXPECT_EQ(so->so_uidrec.ui_acct.ui_sbsize, 7168u + 4096u) << "charged to the socket's user record";
    // The send side is reserved before the receive side fails, so the failure has to undo it;
    // otherwise the user record would stay charged for a half-made reservation.
    EXPECT_EQ(soreserve(so, 2048, sb_max_adj + 1), ENOBUFS);
    EXPECT_EQ(so->so_snd.sb_hiwat, 0u) << "the send reservation is given back";
    soclose(so);
}

// Walks the choice between copying and linking. The buffer holds 4 bytes, then 104 in the same
// mbuf; 600 bytes are too many to copy and are linked as a second mbuf; 0 bytes add nothing; 512
// go into the second mbuf's free room. The count therefore runs 1, 2, 2, 2.
TEST_F(SockBuf, StreamAppendsCopySmallPiecesIntoTheTail)
{
    // A cluster leaves enough room behind "head" for the 100-byte piece to be copied in.
    struct mbuf *cl = m_getcl(M_WAIT, MT_DATA, M_PKTHDR);
    std::memcpy(mtod(cl, char *), "head", 4);
    cl->m_len = cl->m_pkthdr.len = 4;
    sbappendstream(&sb_, cl);
    struct Case {
        size_t len;
        bool copied;
    } cases[] = {{100, true}, {600, false}, {0, true}, {512, true}};
    int mbufs = 1;
    std::string want = "head";
    for (const Case &c : cases) {
        // The length doubles as the seed, so the pieces differ and one put in the wrong place
        // shows in the final comparison.
        std::string piece = socktest::pattern(c.len, static_cast<unsigned>(c.len));
        sbappendstream(&sb_, chain_of({piece}));
        want += piece;
        if (!c.copied)
            mbufs++;
        int n = 0;
        // This follows m_next within the first record and would not see a second one, hence the
        // check of the record count after the loop.
        for (struct mbuf *m = sb_.sb_mb; m != nullptr; m = m->m_next)
            n++;
        EXPECT_EQ(n, mbufs) << "after " << c.len << " bytes";
        EXPECT_TRUE(sb_consistent(&sb_));
    }
    ASSERT_EQ(sb_records(&sb_).size(), 1u) << "a stream buffer is one record";
    std::string got;
    for (struct mbuf *m = sb_.sb_mb; m != nullptr; m = m->m_next)
        got.append(mtod(m, char *), static_cast<size_t>(m->m_len));
    EXPECT_EQ(got, want);
}

TEST_F(SockBuf, SharedClusterTailIsNotWrittenInPlace)
{
    // By size alone "yy" would fit behind the 10 bytes, so the sharing is the one thing that keeps
    // it out of this cluster.
    struct mbuf *cl = m_getcl(M_WAIT, MT_DATA, M_PKTHDR);
    cl->m_len = cl->m_pkthdr.len = 10;
    std::memset(mtod(cl, char *), 'x', 10);
    struct mbuf *ref = m_copym(cl, 0, M_COPYALL, M_WAIT);   // the cluster is now shared
    sbappendstream(&sb_, cl);
    sbappendstream(&sb_, chain_of({"yy"}));
    EXPECT_EQ(sb_.sb_mb->m_len, 10) << "a shared cluster is never written in place";
    EXPECT_NE(sb_.sb_mb->m_next, nullptr);
    EXPECT_TRUE(sb_consistent(&sb_));
    // The second reference must go too, or the cluster would still be out when TearDown counts.
    m_freem(ref);
}

TEST_F(SockBuf, RecordsAndEndOfRecordMarks)
{
    struct mbuf *r1 = chain_of({"a1", "a2"});
    // The mark is set on the first mbuf, "a1", yet belongs to the whole record: merging "a2" into
    // it must move the mark behind the last byte, shown as the E in "a1a2E".
    r1->m_flags |= M_EOR;
    sbappendrecord(&sb_, r1);
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"a1a2E"})) << "compressed, the mark kept at the end";
    sbappend(&sb_, chain_of({"b1"}));
    EXPECT_EQ(sb_records(&sb_).size(), 2u) << "after a marked record sbappend starts a new one";
    // "b1" carries no mark, so its record is still open and "b2" joins it.
    sbappend(&sb_, chain_of({"b2"}));
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"a1a2E", "b1b2"}));
    EXPECT_TRUE(sb_consistent(&sb_));
    // Drops the marked record whole; the next one becomes the head of the buffer.
    sbdroprecord(&sb_);
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"b1b2"}));
    EXPECT_TRUE(sb_consistent(&sb_));
}

TEST_F(SockBuf, AddressRecordsTakeLongNamesInExternalStorage)
{
    // The lengths straddle the inline room of the name mbuf: 224 bytes still fit, 230 need
    // external storage.
    struct Case {
        uint8_t len;
        bool external;
    } cases[] = {{16, false}, {224, false}, {230, true}};
    for (const Case &c : cases) {
        // sa_len is one byte, so 255 bytes hold the longest name it can express.
        unsigned char raw[255] = {};
        auto *sa = reinterpret_cast<struct sockaddr *>(raw);
        sa->sa_len = c.len;
        sa->sa_family = fixture::AF_FX;
        ASSERT_EQ(sbappendaddr(&sb_, sa, chain_of({"data"}), nullptr), 1);
        // The name mbuf leads its record, so the start of the last record is the name just
        // appended.
        struct mbuf *name = sb_.sb_lastrecord;
        EXPECT_EQ(name->m_type, MT_SONAME);
        EXPECT_EQ(name->m_len, c.len);
        EXPECT_EQ((name->m_flags & M_EXT) != 0, c.external) << int(c.len);
        EXPECT_EQ(std::memcmp(mtod(name, void *), raw, c.len), 0);
    }
    // In these strings "n" stands for a name mbuf and the bar separates the mbufs of one record.
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"n|data", "n|data", "n|data"}));
    EXPECT_TRUE(sb_consistent(&sb_));
}

TEST_F(SockBuf, AddressRecordThatDoesNotFitIsRefusedWhole)
{
    struct sockbuf small {};
    // The 16-byte name and 90 bytes of data make 106, over the limit of 100, although the data
    // alone would fit.
    ASSERT_EQ(sbreserve(&small, 100, nullptr), 1);
    struct sockaddr sa = {16, static_cast<uint8_t>(fixture::AF_FX), {}};
    struct mbuf *m = chain_of({std::string(90, 'z')});
    EXPECT_EQ(sbappendaddr(&small, &sa, m, nullptr), 0);
    EXPECT_EQ(small.sb_mb, nullptr);
    EXPECT_EQ(m->m_len, 90) << "the chain stays the caller's";
    // A return of 0 leaves ownership with the caller, so the test frees the chain; after a return
    // of 1 the buffer owns it.
    m_freem(m);
    struct mbuf *ctl = sbcreatecontrol("abcd", 4, SCM_RIGHTS, SOL_SOCKET);
    // Header, data and payload come to 12 + 4 + 1 = 17 bytes, which fit: the refusal before left
    // the buffer usable.
    ASSERT_EQ(sbappendcontrol(&small, chain_of({"x"}), ctl), 1);
    EXPECT_EQ(sb_records(&small), (std::vector<std::string>{"c|x"}));
    EXPECT_TRUE(sb_consistent(&small));
    sbrelease(&small, nullptr);
}

TEST_F(SockBuf, ControlMessagesArePaddedAndBounded)
{
    struct mbuf *m = sbcreatecontrol("abcde", 5, SCM_TIMESTAMP, SOL_SOCKET);
    ASSERT_NE(m, nullptr);
    auto *cm = mtod(m, struct cmsghdr *);
    // cmsg_len counts the 5 real bytes, while the mbuf's length is rounded up from 5 to 8, so a
    // reader learns the true size from the header and not from m_len.
    EXPECT_EQ(cm->cmsg_len, 12u + 5u);
    EXPECT_EQ(m->m_len, 12 + 8) << "padded to 4 bytes";
    EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cm->cmsg_type, SCM_TIMESTAMP);
    EXPECT_EQ(std::memcmp(CMSG_DATA(cm), "abcde", 5), 0);
    m_free(m);
    std::string big(300, 'q');
    m = sbcreatecontrol(big.data(), 300, SCM_RIGHTS, SOL_SOCKET);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->m_flags & M_EXT) << "above the inline room a cluster";
    m_free(m);
    // The data alone would fill a cluster and the 12-byte header no longer fits, so nothing is
    // allocated.
    EXPECT_EQ(sbcreatecontrol(big.data(), mclbytes, SCM_RIGHTS, SOL_SOCKET), nullptr);
}

TEST_F(SockBuf, OutOfBandRecordGoesBeforeTheFirstOrdinaryRecord)
{
    // Out-of-band records keep their order of arrival among themselves: o2 and then o3 go behind
    // those already there and ahead of d1.
    sbappendrecord(&sb_, chain_of({"o1"}, MT_OOBDATA));
    sbappendrecord(&sb_, chain_of({"d1"}));
    // Remembered because the insertion happens in the middle of the list. If it moved the tail to
    // o2, the next stream append would land in the wrong record.
    struct mbuf *tail = sb_.sb_mbtail;
    sbinsertoob(&sb_, chain_of({"o2"}, MT_OOBDATA));
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"o:o1", "o:o2", "d1"}));
    EXPECT_EQ(sb_.sb_mbtail, tail) << "the tail stays at the last record";
    EXPECT_TRUE(sb_consistent(&sb_));
    sbinsertoob(&sb_, chain_of({"o3"}, MT_OOBDATA));
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"o:o1", "o:o2", "o:o3", "d1"}));
    EXPECT_TRUE(sb_consistent(&sb_));
}

TEST_F(SockBuf, DropTakesBytesAcrossRecords)
{
    sbappendrecord(&sb_, chain_of({"abc", "def"}));
    sbappendrecord(&sb_, chain_of({"ghi"}));
    // Four bytes take "abc" and the "d", so the first record survives as "ef".
    sbdrop(&sb_, 4);
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"ef", "ghi"}));
    EXPECT_TRUE(sb_consistent(&sb_));
    // The remaining two bytes use up the first record, which disappears, and the third byte is the
    // "g" of the next.
    sbdrop(&sb_, 3);
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"hi"}));
    EXPECT_TRUE(sb_consistent(&sb_));
    sbflush(&sb_);
    EXPECT_EQ(sb_.sb_cc, 0u);
    // The storage count must fall to zero along with the byte count, or the buffer would seem full
    // with nothing in it.
    EXPECT_EQ(sb_.sb_mbcnt, 0u);
    EXPECT_TRUE(sb_consistent(&sb_));
}

TEST_F(SockBuf, AddressChainAppendsEveryPacketOrNone)
{
    struct sockaddr sa = {16, static_cast<uint8_t>(fixture::AF_FX), {}};
    struct mbuf *p1 = chain_of({"p1"}), *p2 = chain_of({"p2"}), *p3 = chain_of({"p3", "tail"});
    // The packets are linked through m_nextpkt, while p3 also has a second mbuf on m_next. Each
    // packet gets its own copy of the name, and p3 keeps both its mbufs.
    p1->m_nextpkt = p2;
    p2->m_nextpkt = p3;
    ASSERT_EQ(sbappendaddrchain(&sb_, &sa, p1, 1), 1);
    EXPECT_EQ(sb_records(&sb_), (std::vector<std::string>{"n|p1", "n|p2", "n|p3|tail"}));
    // The name's 16 bytes plus the 2 of "p1".
    EXPECT_EQ(sb_.sb_mb->m_pkthdr.len, 16 + 2) << "the name mbuf carries the record's length";
    EXPECT_TRUE(sb_consistent(&sb_));
}

class Connections : public SockTest {
protected:
    void TearDown() override
    {
        // Stays null in a test that never calls listener(). It has to be freed before the base
        // counts the mbufs.
        if (nam_ != nullptr)
            m_freem(nam_);
        SockTest::TearDown();
    }
    // A stream socket bound to n and listening; nam_ holds its name for connects.
    struct socket *listener(const std::string &n, int backlog)
    {
        // The caller owns the returned socket and closes it. A negative backlog binds without
        // listening.
        struct socket *l = fixture::make(SOCK_STREAM);
        auto name = fixture::address(n);
        nam_ = m_get(M_WAIT, MT_SONAME);
        std::memcpy(mtod(nam_, void *), &name, name.ss_len);
        nam_->m_len = name.ss_len;
        EXPECT_EQ(sobind(l, nam_, nullptr), 0);
        if (backlog >= 0) {
            EXPECT_EQ(solisten(l, backlog), 0);
        }
        return l;
    }
    // Owned by the fixture and overwritten by listener(), so a test calls that once.
    struct mbuf *nam_ = nullptr;
};

// Half again the limit of 2 is 3, and a connection is refused once more than 3 are pending. With
// 0, 1, 2 and 3 pending the attempts succeed; the fifth and sixth find 4 and fail.
TEST_F(Connections, ListenQueueTakesHalfAgainTheLimit)
{
    struct socket *l = listener("q", 2);
    struct mbuf *nam = nam_;
    std::vector<struct socket *> clients;
    int accepted = 0;
    for (int i = 0; i < 6; i++) {
        struct socket *c = fixture::make(SOCK_STREAM);
        // Kept whether or not the connect succeeds, since the refused sockets need closing as
        // well.
        clients.push_back(c);
        if (soconnect(c, nam, nullptr) == 0)
            accepted++;
    }
    EXPECT_EQ(accepted, 4) << "limit 2: pending connections may grow while 3 is not below them";
    EXPECT_EQ(l->so_qlen, 4);
    EXPECT_EQ(l->so_q0len, 0);
    for (struct socket *c : clients)
        soclose(c);
    soclose(l);
}

TEST_F(Connections, BacklogIsClampedToZeroAndSomaxconn)
{
    // Bound but not yet listening; the loop then calls solisten repeatedly on the same socket,
    // each call replacing the limit.
    struct socket *l = listener("b", -1);
    struct Case {
        int backlog, want;
    } cases[] = {{-1, 0}, {0, 0}, {5, 5}, {1000, SOMAXCONN}};
    for (const Case &c : cases) {
        ASSERT_EQ(solisten(l, c.backlog), 0);
        EXPECT_EQ(l->so_qlimit, c.want) << c.backlog;
        // A limit of zero still makes the socket a listener.
        EXPECT_TRUE(l->so_options & SO_ACCEPTCONN);
    }
    soclose(l);
}

TEST_F(Connections, ClosingAListenerAbortsItsQueuesAndFreesEverySocket)
{
    struct socket *l = listener("c", 5);
    struct mbuf *nam = nam_;
    struct socket *c1 = fixture::make(SOCK_STREAM), *c2 = fixture::make(SOCK_STREAM);
    ASSERT_EQ(soconnect(c1, nam, nullptr), 0);
    ASSERT_EQ(soconnect(c2, nam, nullptr), 0);
    // One more on the incomplete queue.
    struct socket *half = sonewconn(l, 0);
    // The test holds no reference to this socket beyond the pointer: it belongs to the listener's
    // queue and goes when the listener is closed.
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(l->so_q0len, 1);
    EXPECT_EQ(l->so_qlen, 2);
    // Forgets the requests of the setup, so the aborts counted are those of closing the listener:
    // two complete connections and one incomplete.
    fixture::calls.clear();
    soclose(l);
    int aborts = 0;
    for (int r : fixture::requests())
        aborts += r == PRU_ABORT;
    EXPECT_EQ(aborts, 3);
    EXPECT_TRUE(c1->so_state & SS_CANTSENDMORE) << "the peers see the connection go";
    // The clients are the test's own; closing the listener disconnected them but did not free
    // them.
    soclose(c1);
    soclose(c2);
    // TearDown checks that the socket pool is back at its baseline.
}

}  // namespace
