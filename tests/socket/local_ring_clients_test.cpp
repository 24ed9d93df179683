// Rings of local stream sockets against a running manager, with this process as the client (so
// that the sanitizer builds see both sides): a stream both ways through every plain write and
// read form, and rights messages between plain writes: the receive ring holds only what came
// before a message with rights, and the read that takes that message gets its descriptor; and
// credentials asked for while the receiver's buffer is nearly full come with the ring's bytes
// that fill it.
#include <fcntl.h>

#include <cstring>
#include <thread>

#include "plat/clib.h"
#include "plat/rxring.h"
#include "ring_env.h"
#include "stream_forms.h"

namespace {

using ring_test::kPlainReadForms;
using ring_test::random_bytes;
using ring_test::read_form;

// Gives each test a fresh connected pair in sv_, closed again before the base class tears down.
class LocalRingClients : public ring_test::RecvRingEnv {
protected:
    void SetUp() override
    {
        RecvRingEnv::SetUp();
        sysctl("zyx.localring.enable=1");
        ASSERT_EQ(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv_), 0) << strerror(errno);
        // Room for what waits before a message with rights.
        int big = 200000;
        // Only the way from sv_[0] to sv_[1] is widened. The later tests write on it from the
        // thread that reads afterwards, up to 150000 bytes in one call, so a smaller buffer could
        // block them for good.
        ASSERT_EQ(clib_setsockopt(sv_[0], PLAT_SOL_SOCKET, PLAT_SO_SNDBUF, &big, sizeof big), 0);
        ASSERT_EQ(clib_setsockopt(sv_[1], PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &big, sizeof big), 0);
    }
    void TearDown() override
    {
        clib_close(sv_[0]);
        clib_close(sv_[1]);
        RecvRingEnv::TearDown();
    }
    uint64_t sent_bytes() { return counter_of("sendring", "bytes"); }
    int sv_[2] = {-1, -1};
};

// May write less than n, as the calls themselves may, so the caller advances by the result. With n
// = 1 the first of the two pieces is empty and the second holds the byte.
ssize_t write_form(int fd, int form, const char *p, size_t n)
{
    size_t half = n / 2;
    struct iovec v[2] = {{const_cast<char *>(p), half}, {const_cast<char *>(p) + half, n - half}};
    switch (form) {
    case 0:
        return clib_write(fd, p, n);
    case 1:
        return clib_writev(fd, v, 2);
    case 2:
        return clib_send(fd, p, n, 0);
    default: {
        clib_msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        return clib_sendmsg(fd, &m, 0);
    }
    }
}

// The writer needs its own thread: 3 MiB do not fit in the buffers, so a single thread would block
// before it came to read.
TEST_F(LocalRingClients, AStreamBothWaysThroughEveryForm)
{
    const size_t sizes[] = {1, 7, 100, 1500, 4096, 65536, 65537, 200000};
    uint64_t taken = counter("taken"), sent = sent_bytes();
    for (int dir = 0; dir < 2; ++dir) {
        SCOPED_TRACE(dir == 0 ? "one way" : "the other way");
        int from = sv_[dir], to = sv_[1 - dir];
        // A different seed for each way, so bytes that turned up in the wrong direction would not
        // compare equal.
        std::string data = random_bytes(3u << 20, unsigned(dir + 1));
        std::thread w([&] {
            size_t at = 0;
            for (unsigned k = 0; at < data.size(); ++k) {
                // Stepping by 3 through 8 sizes visits them all, in the order 1, 1500, 65537, 7,
                // 4096, 200000, 100, 65536. The reader takes them in ascending order, so writes
                // and reads seldom end at the same place.
                ssize_t n = write_form(from, int(k % 4), data.data() + at,
                                       std::min(data.size() - at, sizes[(k * 3) % std::size(sizes)]));
                if (n <= 0)
                    break;
                at += size_t(n);
            }
        });
        std::string got;
        std::vector<char> buf(200000);
        for (unsigned k = 0; got.size() < data.size(); ++k) {
            // Never asks for more than is still to come, so the last read cannot wait for bytes
            // nobody sends.
            size_t n = std::min(data.size() - got.size(), sizes[k % std::size(sizes)]);
            ssize_t r = read_form(to, int(k % kPlainReadForms), buf.data(), n);
            ASSERT_GT(r, 0) << "form " << k % kPlainReadForms << ": " << strerror(errno);
            got.append(buf.data(), size_t(r));
        }
        w.join();
        EXPECT_TRUE(got == data) << "the stream differs";
    }
    // About 6 MiB pass in the two directions together. Asking for more than 1 MiB through the
    // rings leaves room for calls that go another way.
    EXPECT_GT(counter("taken"), taken + (1u << 20)) << "the bytes did not come out of receive rings";
    EXPECT_GT(sent_bytes(), sent + (1u << 20)) << "the bytes did not go through send rings";
}

TEST_F(LocalRingClients, RightsBetweenPlainWritesComeWithTheirBytes)
{
    // Size of a control message header as laid out below: length, level and type, 4 bytes each.
    // With one descriptor the message is 16 bytes.
    constexpr size_t kHdr = 12;
    int a = sv_[0], b = sv_[1];
    // Rings on both ends first.
    ASSERT_EQ(clib_write(a, "x", 1), 1);
    char one;
    ASSERT_EQ(clib_read(b, &one, 1), 1);
    plat_rxring_hdr *h = plat_rxring_header(b);
    ASSERT_NE(h, nullptr) << "no receive ring";
    // prod is a running count of bytes put into the ring, so the rounds compare differences from
    // base and not absolute values.
    uint64_t base = __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Grows from 3000 bytes in round 0 to 38000 in round 7. All three writes of a round finish
        // before anything is read, so they must fit in the socket's buffers.
        std::string before = random_bytes(3000 + 5000 * size_t(round), unsigned(round + 10));
        std::string with = "R" + std::to_string(round), after = random_bytes(900, unsigned(round + 50));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], "pipe", 4), 4);
        close(p[1]);
        ASSERT_EQ(clib_write(a, before.data(), before.size()), ssize_t(before.size()));
        std::vector<uint8_t> c(kHdr + 4);
        uint32_t len = uint32_t(c.size());
        int32_t level = PLAT_SOL_SOCKET, type = PLAT_SCM_RIGHTS;
        std::memcpy(&c[0], &len, 4);
        std::memcpy(&c[4], &level, 4);
        std::memcpy(&c[8], &type, 4);
        std::memcpy(&c[12], &p[0], 4);
        struct iovec v {
            with.data(), with.size()
        };
        clib_msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = c.data();
        m.msg_controllen = len;
        ASSERT_EQ(clib_sendmsg(a, &m, 0), ssize_t(with.size())) << strerror(errno);
        // Closed once sent, so what is read from the received descriptor later cannot come through
        // this one.
        close(p[0]);
        ASSERT_EQ(clib_write(a, after.data(), after.size()), ssize_t(after.size()));
        // The manager fills the ring with what came before the rights, and no more.
        uint64_t want = base + before.size();
        // Waits up to 3000 times 10 ms, about 30 seconds, for the ring to fill.
        for (int i = 0; i < 3000 && __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE) < want; ++i)
            usleep(10000);
        // The loop ends as soon as the count is reached. The pause gives a manager that would go
        // on past the rights time to do so, and the equality check then catches it.
        usleep(100000);
        EXPECT_EQ(__atomic_load_n(&h->prod, __ATOMIC_ACQUIRE), want) << "the ring crossed the rights";
        std::string got;
        std::vector<int> fds;
        size_t rights_lo = 0, rights_hi = 0;
        std::vector<char> buf(65536);
        size_t total = before.size() + with.size() + after.size();
        while (got.size() < total) {
            std::vector<uint8_t> room(64);
            struct iovec rv {
                buf.data(), std::min(buf.size(), total - got.size())
            };
            clib_msghdr rm{};
            rm.msg_iov = &rv;
            rm.msg_iovlen = 1;
            rm.msg_control = room.data();
            rm.msg_controllen = uint32_t(room.size());
            ssize_t r = clib_recvmsg(b, &rm, 0);
            ASSERT_GT(r, 0) << strerror(errno);
            // recvmsg writes back the length of control data it delivered, so a full 16 bytes
            // means a descriptor came with this read.
            if (rm.msg_controllen >= kHdr + 4) {
                int fd;
                std::memcpy(&fd, &room[kHdr], 4);
                fds.push_back(fd);
                // Start and end, in the whole stream, of the read that brought the descriptor.
                rights_lo = got.size();
                rights_hi = got.size() + size_t(r);
            }
            got.append(buf.data(), size_t(r));
        }
        EXPECT_TRUE(got == before + with + after) << "the bytes around the rights differ";
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_LE(rights_lo, before.size());
        // Together the two checks say that this read held the first byte sent with the rights. In
        // round 0 that is byte 3000: a read of 2500 to 3002 passes, one that ends at 3000 does
        // not.
        EXPECT_GT(rights_hi, before.size()) << "the rights came apart from their bytes";
        char pb[8] = {};
        EXPECT_EQ(read(fds[0], pb, sizeof pb), 4);
        EXPECT_STREQ(pb, "pipe");
        close(fds[0]);
        // The later bytes may have gone through the ring as well, so the next round counts from
        // where prod stands now that all has been read.
        base = __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE);
    }
    EXPECT_EQ(counter("violations"), 0u);
}

TEST_F(LocalRingClients, CredentialsAskedForComeWithTheBytesThatFillTheBuffer)
{
    int a = sv_[0], b = sv_[1];
    std::string first = random_bytes(150000, 3), rest = random_bytes(100000, 4);
    // Leaves roughly 50000 of the 200000 bytes of room, less than the next write asks for.
    ASSERT_EQ(clib_write(a, first.data(), first.size()), ssize_t(first.size()));
    char one;
    ASSERT_EQ(clib_read(b, &one, 1), 1);  // the receive ring, and the bytes in b's buffer
    // Credentials with the next bytes that come, which will be all the room left.
    int on = 1;
    ASSERT_EQ(clib_setsockopt(b, 0, 1, &on, sizeof on), 0) << strerror(errno);
    // Nonblocking, because the 100000 bytes will not all fit and this same thread does the reading
    // later. The write then takes what it can and returns that count in went.
    ASSERT_EQ(clib_ioctl(a, PLAT_FIONBIO, &on), 0) << strerror(errno);
    ssize_t went = clib_write(a, rest.data(), rest.size());
    ASSERT_GT(went, 0) << strerror(errno);
    // The first byte was already read above, and of rest only the part that was accepted can
    // arrive.
    std::string want = first.substr(1) + rest.substr(0, size_t(went)), got;
    int creds = 0;
    std::vector<char> buf(65536);
    while (got.size() < want.size()) {
        struct pollfd p {
            b, POLLIN, 0
        };
        // A limit of 30 seconds turns lost bytes into a failure with a count instead of a hang.
        ASSERT_EQ(clib_poll(&p, 1, 30000), 1) << "the bytes stopped after " << got.size() << " of " << want.size();
        std::vector<uint8_t> room(256);
        struct iovec v {
            buf.data(), std::min(buf.size(), want.size() - got.size())
        };
        // Built anew for each read, since recvmsg overwrites the control length with what it
        // delivered.
        clib_msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = room.data();
        m.msg_controllen = uint32_t(room.size());
        ssize_t r = clib_recvmsg(b, &m, 0);
        ASSERT_GT(r, 0) << strerror(errno);
        int32_t level = 0, type = 0;
        // Below 12 bytes there is no full header to look at. Only the first control message of a
        // read is examined.
        if (m.msg_controllen >= 12) {
            std::memcpy(&level, &room[4], 4);
            std::memcpy(&type, &room[8], 4);
            creds += level == PLAT_SOL_SOCKET && type == PLAT_SCM_CREDS;
        }
        got.append(buf.data(), size_t(r));
    }
    EXPECT_TRUE(got == want) << "the bytes differ";
    // Exactly one: a single write followed the request, and the further reads that drain it must
    // not bring credentials again.
    EXPECT_EQ(creds, 1) << "the credentials asked for did not come";
}

}  // namespace
