// Device control and private messages as raw frames from real clients: every command of the
// table with its error answers, ioctls in place and through the long buffer, embedded
// pointers, and replies that never carry bytes the handler did not write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fixture_proto.h"
#include "plat/iomsg.h"
#include "sock_env.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/frontend/msg_private.h"
#include "sys/sysctl/nlist.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

using namespace socktest;
using fixture::AF_FX;

// A device file whose ioctl the test decides.
std::function<int(unsigned long, void *, struct lwp *)> dev_ioctl_fn;
// Forwards to whatever dev_ioctl_fn holds at the time of the call, so a test can swap the
// behaviour after the file exists. An empty std::function would throw here, which is why SetUp
// installs a default.
int dev_ioctl(struct file *, unsigned long cmd, void *data, struct lwp *l) { return dev_ioctl_fn(cmd, data, l); }
int dev_close(struct file *, struct lwp *) { return 0; }
// Ioctl and close are the test's own functions; the other operations use the stock fnullop_
// functions, so an answer that depends on the command comes from dev_ioctl_fn.
const struct fileops devops = {fnullop_read, fnullop_write, dev_ioctl, fnullop_fcntl, fnullop_poll,
                               fnullop_stat, dev_close, fnullop_kqfilter, nullptr};

// What one served message produced, seen from both sides: the handler's raw return value and what
// the client got back. A test that checks err first knows whether client holds reply data worth
// reading.
struct Answer {
    int result = 0;
    // Bytes the reply did not reach still read '#', so a run of "####" just after the expected
    // data shows where the reply ended.
    std::string client;    // the client's reply buffer
    long status = 0;
    int err = 0;           // the error reply's errno, 0 for a reply
};

// Builds a raw device-control message: the 16-byte header, then arg. nbytes is passed apart from
// arg so that a test can claim a length that differs from what it sends, even a negative one. A
// total above the natural size pads the message with 'a'; a smaller one, such as the default 0,
// changes nothing.
std::string frame(uint32_t dcmd, int32_t nbytes, const std::string &arg, size_t total = 0)
{
    // The command sits at offset 4 and nbytes at offset 8. A reply may put its return value over
    // the command, so tests read offset 4 either as that value or as the command left in place.
    struct _io_devctl h = {_IO_DEVCTL, 0, static_cast<int32_t>(dcmd), nbytes, 0};
    std::string s(reinterpret_cast<const char *>(&h), sizeof h);
    s += arg;
    if (s.size() < total)
        s.resize(total, 'a');
    return s;
}

// Appends a value to a message in host byte order and with its in-memory layout, padding included.
// T must be trivially copyable, and its width decides the offsets of all that follows, hence the
// explicit uint16_t{...} and int32_t{...} at the callers.
template <typename T>
std::string bytes(const T &v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Reads a host-order 32-bit value from a reply. memcpy is used because the offset need not be
// aligned; nothing checks the range, so the string must hold off + 4 bytes.
int32_t int_at(const std::string &s, size_t off)
{
    int32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Fixture for raw-frame tests. A test makes a file with sock_file or dev_file, passes a message
// through devctl or privmsg, and judges the Answer. The files belong to the fixture, so tests do
// not close them.
class Devctl : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        // Replaces the previous test's handler as well as giving a default: those lambdas often
        // capture locals by reference, and such captures dangle once their test has returned.
        dev_ioctl_fn = [](unsigned long, void *, struct lwp *) { return ENOTTY; };
    }
    void TearDown() override
    {
        // Files are closed while the base fixture is still up, since closing a socket file runs
        // stack code that needs it.
        for (struct file *fp : files_)
            close_file(fp);
        SockTest::TearDown();
    }
    struct file *sock_file(int type, int proto = 0)
    {
        struct file *fp = file_for(fixture::make(type, proto));
        files_.push_back(fp);
        return fp;
    }
    // Makes a file that is no socket and whose ioctls reach dev_ioctl_fn. Mode, type and
    // operations are filled in before the larval mark is cleared, so the file does not count as
    // complete while f_ops is unset.
    struct file *dev_file()
    {
        struct file *fp = nullptr;
        EXPECT_EQ(falloc(nullptr, &fp), 0);
        fp->f_flag = FREAD | FWRITE;
        fp->f_type = DTYPE_MISC;
        fp->f_ops = &devops;
        fp->f_iflags &= ~FIF_LARVAL;
        fp->f_usecount--;
        files_.push_back(fp);
        return fp;
    }
    // Serves one message with handler h in a proc and replies the way the front end does.
    Answer serve(const std::string &msg, size_t room,
                 const std::function<int(resmgr_context_t *, void *)> &h)
    {
        // The proc's lambda fills this by reference, so the proc has to be finished before serve
        // returns; the live() check below verifies that.
        Answer a;
        Request req(chid_, coid_, msg, room);
        spawn([&] {
            struct lwp *l = curlwp;
            req.bind(l);
            a.result = h(&l->l_ctp, req.msg());
            // The handler has replied by itself or left the client waiting. A second reply from
            // here would go to a client that may no longer be blocked, so the proc just ends.
            if (a.result == _RESMGR_NOREPLY)
                return;
            // Zero or less is a success whose negated value counts the reply parts in the
            // context's iov: -2 sends two parts, 0 sends status alone. A positive result is an
            // errno and goes out as an error reply.
            if (a.result <= 0)
                a.client = req.reply(l->l_ctp.status, l->l_ctp.iov, -a.result);
            else
                a.client = req.error(a.result);
        });
        EXPECT_EQ(live(), 0);
        // A handler that returned without any reply would leave the client blocked; an empty reply
        // releases it so that status and buffer can be read.
        if (!req.done())
            a.client = req.reply(0, nullptr, 0);
        a.status = req.status();
        // The client's errno has meaning only after a failed send, so it is read just for a
        // negative status and err stays 0 otherwise.
        a.err = req.status() < 0 ? req.client_errno() : 0;
        return a;
    }
    // The default room of 512 bytes suits short replies; tests of larger arguments pass their own,
    // as the room also limits what can be returned.
    Answer devctl(struct file *fp, const std::string &msg, size_t room = 512)
    {
        return serve(msg, room, [fp](resmgr_context_t *ctp, void *m) {
            return tcpip_devctl(ctp, static_cast<io_devctl_t *>(m), fp);
        });
    }
    Answer privmsg(struct file *fp, const std::string &msg, size_t room = 2048)
    {
        return serve(msg, room, [fp](resmgr_context_t *ctp, void *m) {
            return tcpip_msg(ctp, static_cast<io_msg_t *>(m), fp);
        });
    }
    // The raw bytes of a fixture address, cut to ss_len, so that the string's size can serve
    // directly as the frame's nbytes.
    static std::string name(const std::string &n)
    {
        auto ss = fixture::address(n);
        return std::string(reinterpret_cast<const char *>(&ss), ss.ss_len);
    }
    // Each file made by sock_file or dev_file, closed in TearDown even when a test stops early.
    std::vector<struct file *> files_;
};

TEST_F(Devctl, SocketCallsAndNames)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    std::string nm = name("dv");
    Answer bind = devctl(fp, frame(DCMD_SOCK_BIND, static_cast<int32_t>(nm.size()), nm));
    EXPECT_EQ(bind.err, 0);
    EXPECT_EQ(bind.status, 0);
    EXPECT_EQ(bind.client.substr(0, 16), std::string(16, '#')) << "no reply data";
    Answer none = devctl(fp, frame(DCMD_SOCK_GETSOCKNAME, 0, ""));
    EXPECT_EQ(none.err, 0);
    EXPECT_EQ(int_at(none.client, 4), 0) << "nbytes 0 passes no buffer: length 0";
    EXPECT_EQ(none.client.substr(16, 4), "####") << "a header and nothing else";
    Answer got = devctl(fp, frame(DCMD_SOCK_GETSOCKNAME, 64, ""));
    EXPECT_EQ(int_at(got.client, 4), static_cast<int32_t>(nm.size())) << "the return value is the length";
    EXPECT_EQ(got.client.substr(16, nm.size()), nm);
    // Same command form as the successful name query above, but this datagram socket has no peer
    // yet.
    EXPECT_EQ(devctl(fp, frame(DCMD_SOCK_GETPEERNAME, 64, "")).err, ENOTCONN);
    EXPECT_EQ(devctl(fp, frame(DCMD_SOCK_BIND, 256, std::string(256, 'x'))).err, EINVAL) << "a name of 256 bytes";
    struct file *st = sock_file(SOCK_STREAM);
    std::string sn = name("st");
    // The same listen frame is sent again after the bind and then succeeds, so the refusal here
    // comes from the missing name and not from the frame.
    EXPECT_EQ(devctl(st, frame(DCMD_SOCK_LISTEN, 4, bytes(int32_t{5}))).err, EINVAL) << "not bound";
    EXPECT_EQ(devctl(st, frame(DCMD_SOCK_BIND, static_cast<int32_t>(sn.size()), sn)).err, 0);
    EXPECT_EQ(devctl(st, frame(DCMD_SOCK_LISTEN, 4, bytes(int32_t{5}))).err, 0);
    EXPECT_EQ(static_cast<struct socket *>(st->f_data)->so_qlimit, 5);
    EXPECT_EQ(devctl(st, frame(DCMD_SOCK_SHUTDOWN, 4, bytes(int32_t{7}))).err, EINVAL);
    struct file *c = sock_file(SOCK_DGRAM);
    // Connects to the name bound at the start of the test; fp has to stay open until here for that
    // address to exist.
    EXPECT_EQ(devctl(c, frame(DCMD_SOCK_CONNECT, static_cast<int32_t>(nm.size()), nm)).err, 0);
    Answer peer = devctl(c, frame(DCMD_SOCK_GETPEERNAME, 64, ""));
    EXPECT_EQ(peer.client.substr(16, nm.size()), nm);
    // The frame is the valid bind used before, so the kind of file is all that can cause the
    // error.
    EXPECT_EQ(devctl(dev_file(), frame(DCMD_SOCK_BIND, static_cast<int32_t>(nm.size()), nm)).err, ENOTSOCK);
}

TEST_F(Devctl, BadFramesAreRefused)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    EXPECT_EQ(devctl(fp, frame(FIONREAD, -1, "")).err, EINVAL) << "a negative length";
    // The explicit length 5 matters: the bytes contain zeros, where the one-argument constructor
    // would stop. Five bytes do not even cover the command field at offsets 4 to 7.
    EXPECT_EQ(devctl(fp, std::string("\x06\x01\x00\x00\x7f", 5)).err, EINVAL) << "shorter than the header";
}

TEST_F(Devctl, DescriptionTextWithoutStaleBytes)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    std::string nm = name("text");
    devctl(fp, frame(DCMD_SOCK_BIND, static_cast<int32_t>(nm.size()), nm));
    // Asks for 40 bytes while the text is 9 long ("FX D text"), which leaves 31 bytes that must
    // come back as zeros.
    Answer a = devctl(fp, frame(DCMD_SOCK_DESCRIBE, 40, ""));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(int_at(a.client, 4), static_cast<int32_t>(DCMD_SOCK_DESCRIBE)) << "the header as it came";
    std::string text = a.client.substr(16, 40);
    EXPECT_EQ(text.substr(0, 9), std::string("FX D text"));
    EXPECT_EQ(text.substr(9), std::string(31, '\0')) << "past the text: zeros, not an earlier client's bytes";
    // The claimed length is far above the 4096 bytes of room, so success shows that the claim is
    // not used as the copy length.
    Answer big = devctl(fp, frame(DCMD_SOCK_DESCRIBE, 100000, ""), 4096);
    EXPECT_EQ(big.err, 0) << "the length is cut to the room";
    EXPECT_EQ(devctl(sock_file(SOCK_RAW, fixture::FX_RAWPROTO), frame(DCMD_SOCK_DESCRIBE, 40, "")).err, EOPNOTSUPP);
}

TEST_F(Devctl, DescriptorFlagsAndOwner)
{
    struct file *fp = sock_file(SOCK_STREAM);
    Answer flags = devctl(fp, frame(DCMD_ALL_GETFLAGS, 4, ""));
    // The client's form of the flags is the internal form minus one: FREAD 1 + FWRITE 2 - 1 gives
    // 2, the usual read-write value. The word sits right after the header, so the reply is 16 + 4
    // = 20 bytes.
    EXPECT_EQ(int_at(flags.client, 16), FREAD + FWRITE - 1);
    EXPECT_EQ(int_at(flags.client, 4), static_cast<int32_t>(DCMD_ALL_GETFLAGS));
    EXPECT_EQ(flags.client.substr(20, 4), "####") << "20 bytes";
    fp->f_flag = FREAD;
    EXPECT_EQ(int_at(devctl(fp, frame(DCMD_ALL_GETFLAGS, 4, "")).client, 16), 0) << "read-only shows 0";
    fp->f_flag = FREAD | FWRITE;
    // Again one less than the internal value. FWRITE supplies the low bits, so subtracting one
    // turns 2 into 1 and does not borrow from the flag bits above.
    int32_t want = (FNONBLOCK | FAPPEND | FWRITE) - 1;
    EXPECT_EQ(devctl(fp, frame(DCMD_ALL_SETFLAGS, 4, bytes(want))).err, 0);
    EXPECT_EQ(fp->f_flag & FCNTLFLAGS, FNONBLOCK | FAPPEND);
    EXPECT_EQ(fp->f_flag & (FREAD | FWRITE), FREAD | FWRITE) << "the access mode stays";
    EXPECT_TRUE(static_cast<struct socket *>(fp->f_data)->so_state & SS_NBIO);
    int32_t round = int_at(devctl(fp, frame(DCMD_ALL_GETFLAGS, 4, "")).client, 16);
    // The two low bits are masked because they hold the access mode: the request said write-only
    // (1), while the file stayed read-write and answers 2.
    EXPECT_EQ(round & ~3, want & ~3) << "flags round trip";
    // The largest value a client can send: one above it has no flag bit, and no overflow.
    int32_t largest = INT32_MAX;
    // The flags set earlier in the test are still on, so finding none afterwards shows that this
    // request cleared them.
    EXPECT_EQ(devctl(fp, frame(DCMD_ALL_SETFLAGS, 4, bytes(largest))).err, 0);
    EXPECT_EQ(fp->f_flag & FCNTLFLAGS, 0);
    EXPECT_EQ(fp->f_flag & (FREAD | FWRITE), FREAD | FWRITE);
    int32_t pid = getpid();
    EXPECT_EQ(devctl(fp, frame(DCMD_ALL_SETOWN, 4, bytes(pid))).err, 0);
    Answer own = devctl(fp, frame(DCMD_ALL_GETOWN, 4, ""));
    EXPECT_EQ(int_at(own.client, 16), pid);
    // An owner other than the calling process is refused, even by a number right next to the
    // accepted one.
    EXPECT_EQ(devctl(fp, frame(DCMD_ALL_SETOWN, 4, bytes(pid + 1))).err, EOPNOTSUPP);
}

TEST_F(Devctl, AsynchronousFailureLeavesTheDescriptorBlocking)
{
    struct file *fp = dev_file();
    // Starts at -1, a value neither switch setting uses, so a final 0 proves that FIONBIO was
    // called and that its last call turned non-blocking off.
    int32_t nbio = -1;
    dev_ioctl_fn = [&](unsigned long cmd, void *data, struct lwp *) {
        if (cmd == FIONBIO) {
            std::memcpy(&nbio, data, 4);
            return 0;
        }
        // Non-blocking mode succeeds and asynchronous mode fails, so the request breaks off half
        // done and the first step has to be undone.
        return cmd == FIOASYNC ? ENOTTY : EINVAL;
    };
    int32_t want = (FNONBLOCK | FASYNC | FWRITE) - 1;
    EXPECT_EQ(devctl(fp, frame(DCMD_ALL_SETFLAGS, 4, bytes(want))).err, ENOTTY);
    EXPECT_EQ(fp->f_flag & FNONBLOCK, 0) << "non-blocking rolled back";
    EXPECT_EQ(nbio, 0) << "and the file told so";
}

TEST_F(Devctl, FileSystemInformation)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    Answer a = devctl(fp, frame(DCMD_FSYS_STATVFS, 168, ""));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(int_at(a.client, 4), static_cast<int32_t>(DCMD_FSYS_STATVFS));
    std::string info = a.client.substr(16, 168);
    // Offsets are written as message offset minus the 16-byte header, because info starts behind
    // the header: 72 - 16 = 56, just past the 56 bytes checked for zero below.
    EXPECT_EQ(int_at(info, 72 - 16), 1);
    // The literal needs its explicit length of 16; without it the string would end after the name
    // and the zero padding would go unchecked.
    EXPECT_EQ(info.substr(76 - 16, 16), std::string("korvan\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(info.substr(0, 56), std::string(56, '\0'));
    EXPECT_EQ(a.client.substr(184, 4), "####") << "184 bytes";
}

TEST_F(Devctl, IoctlInPlaceRepliesOnlyWhatTheHandlerWrote)
{
    struct file *fp = dev_file();
    // The command encodes a 100-byte record, the frame sends none of it and the handler writes 4
    // bytes. The reply is thus 4 written bytes, 96 zeros up to offset 116, then the untouched
    // client buffer.
    constexpr uint32_t CMD = _IOC(IOC_INOUT, 'z', 1, 100);
    dev_ioctl_fn = [](unsigned long, void *data, struct lwp *) {
        std::memcpy(data, "ok!!", 4);
        return 0;
    };
    Answer a = devctl(fp, frame(CMD, 100, ""));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(int_at(a.client, 4), 0) << "return value 0";
    EXPECT_EQ(a.client.substr(16, 4), "ok!!");
    EXPECT_EQ(a.client.substr(20, 96), std::string(96, '\0')) << "never an earlier client's bytes";
    EXPECT_EQ(a.client.substr(116, 4), "####") << "16 + nbytes";
}

TEST_F(Devctl, IoctlArgumentIsAsLongAsTheCommandSaysWhateverTheClientClaims)
{
    struct file *fp = dev_file();
    size_t seen = 0;
    dev_ioctl_fn = [&](unsigned long cmd, void *data, struct lwp *) {
        seen = IOCPARM_LEN(cmd);
        std::memset(data, 'w', seen);   // a handler works on the whole encoded record
        return 0;
    };
    constexpr uint32_t FITS = _IOC(IOC_INOUT, 'z', 2, 1000);
    // The frame claims 0 bytes while the command encodes 1000; the handler must still find 1000
    // writable bytes, which its memset uses in full.
    Answer a = devctl(fp, frame(FITS, 0, ""));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(seen, 1000u);
    constexpr uint32_t HUGE_CMD = _IOC(IOC_INOUT, 'z', 3, 0x3fff);
    // Cleared so that the 0 checked below shows the handler did not run for this command, rather
    // than the 1000 left from the call before.
    seen = 0;
    Answer b = devctl(fp, frame(HUGE_CMD, 0, ""));
    EXPECT_EQ(b.err, EMSGSIZE) << "a record larger than the received part is refused, not overrun";
    EXPECT_EQ(seen, 0u) << "the handler never ran";
    constexpr uint32_t IFLIST = 0xc0086926u;
    dev_ioctl_fn = [&](unsigned long, void *data, struct lwp *) {
        std::memcpy(data, "12345678", 8);
        return 0;
    };
    // Here the claim is too long instead of too short: 500 against an encoded length of 8. The
    // reply states 8 in its nbytes field and ends at 16 + 8 = 24.
    Answer c = devctl(fp, frame(IFLIST, 500, ""));
    EXPECT_EQ(int_at(c.client, 8), 8) << "the interface-list commands take their encoded length";
    EXPECT_EQ(c.client.substr(16, 8), "12345678");
    EXPECT_EQ(c.client.substr(24, 4), "####");
}

TEST_F(Devctl, LongArgumentsGoThroughTheLongBuffer)
{
    struct file *fp = dev_file();
    constexpr uint32_t LONGCMD = 0xca704404u;
    dev_ioctl_fn = [](unsigned long cmd, void *data, struct lwp *) {
        if (cmd != 0xca704404u)
            return EINVAL;
        auto *p = static_cast<unsigned char *>(data);
        // Adding one to each byte shows both directions at once: the argument must have arrived
        // whole and the changed buffer must have gone back. The cast lets 255 wrap to 0.
        for (size_t i = 0; i < IOCTL_LONG_LEN; i++)
            p[i] = static_cast<unsigned char>(p[i] + 1);
        return 0;
    };
    std::string arg = pattern(IOCTL_LONG_LEN, 9);
    // The client's room is exactly header plus argument, so a reply longer than that would not
    // fit.
    Answer a = devctl(fp, frame(LONGCMD, IOCTL_LONG_LEN, arg), 16 + IOCTL_LONG_LEN);
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(int_at(a.client, 4), 0);
    std::string want = arg;
    for (char &ch : want)
        ch = static_cast<char>(ch + 1);
    EXPECT_EQ(a.client.substr(16, IOCTL_LONG_LEN), want) << "written back at 16";
    // Same group and encoded length as LONGCMD (0x0a70 is 2672) but another command number, so
    // size alone does not open the long buffer.
    constexpr uint32_t OTHER = _IOC(IOC_INOUT, 'D', 5, 2672);
    EXPECT_EQ(devctl(fp, frame(OTHER, 2672, arg), 3000).err, EMSGSIZE) << "only the four long commands";
    // Reset so that the EINVAL checked below was set by this call and is not left from an earlier
    // one.
    errno = 0;
    size_t len = 0;
    EXPECT_EQ(ioctl_long_alloc(nullptr, OTHER, &len), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Devctl, EmbeddedPointerQueryIsAnsweredInPairs)
{
    struct file *fp = dev_file();
    dev_ioctl_fn = [](unsigned long cmd, void *data, struct lwp *) {
        if (cmd != DCMD_EMBED_QUERY)
            return EINVAL;
        // ioctl_getptrembed is given the message's start, while data points behind the 16-byte
        // header.
        char *msg = static_cast<char *>(data) - 16;
        uint32_t npairs, token;
        std::memcpy(&npairs, static_cast<char *>(data) + 8, 4);
        // The argument follows the query record and its pairs: with 3 pairs it starts at 16 + 8 *
        // 3 = 40 from data, which is where the token was put.
        std::memcpy(&token, static_cast<char *>(data) + 16 + 8 * npairs, 4);   // the argument's pointer
        return ioctl_getptrembed(msg, token, 40, static_cast<int>(npairs));
    };
    struct _io_embed_query q = {static_cast<uint32_t>(_IOWR('z', 9, int)), 8, 3, 0};
    // The pair area is filled with 0x77 so that the zeros expected in the unused pairs must have
    // been written. In the reply the first pair is at 32 (pointer) and 36 (length), and the other
    // two fill 40 to 55.
    std::string arg = bytes(q) + std::string(24, '\x77') + bytes(uint32_t{0xabcd1234}) + std::string(4, '\0');
    Answer a = devctl(fp, frame(DCMD_EMBED_QUERY, static_cast<int32_t>(arg.size()), arg));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(static_cast<uint32_t>(int_at(a.client, 32)), 0xabcd1234u);
    EXPECT_EQ(int_at(a.client, 36), 40);
    EXPECT_EQ(a.client.substr(40, 16), std::string(16, '\0')) << "the other pairs are zero";
}

TEST_F(Devctl, PrivateMessagesSetAndGetOptions)
{
    struct file *fp = sock_file(SOCK_STREAM);
    // The 8-byte private-message header. The fields appended after it therefore start at offset 8,
    // the base for the offsets named in this test.
    auto hdr = [](uint16_t subtype, uint16_t mgr = _IOMGR_TCPIP) {
        struct _io_msg m = {_IO_MSG, 0, mgr, subtype};
        return bytes(m);
    };
    EXPECT_EQ(privmsg(fp, hdr(_IOMSG_GETSOCKOPT16, 5)).err, ENOSYS) << "another manager";
    EXPECT_EQ(privmsg(fp, hdr(99)).err, ENOSYS);
    // 16-bit set: level at 10, option at 12, length at 14, value at 16.
    std::string set16 = hdr(_IOMSG_SETSOCKOPT16) + bytes(uint16_t{0}) + bytes(uint16_t{SOL_SOCKET}) +
                        bytes(uint16_t{SO_RCVBUF}) + bytes(uint16_t{4}) + bytes(int32_t{5000});
    Answer s = privmsg(fp, set16);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.status, 0);
    // The get form has no leading filler word, unlike the 16-bit set: level is at 8 and option at
    // 10.
    std::string get16 = hdr(_IOMSG_GETSOCKOPT16) + bytes(uint16_t{SOL_SOCKET}) + bytes(uint16_t{SO_RCVBUF});
    Answer g = privmsg(fp, get16);
    EXPECT_EQ(g.status, 4) << "status is the value's length";
    EXPECT_EQ(int_at(g.client, 0), 5000) << "the value alone from offset 0";
    // 32-bit forms: value at 24; the room is what the client asks for.
    std::string set32 = hdr(_IOMSG_SETSOCKOPT32) + bytes(int32_t{SOL_SOCKET}) + bytes(int32_t{SO_SNDBUF}) +
                        bytes(int32_t{4}) + bytes(uint32_t{0}) + bytes(int32_t{7000});
    EXPECT_EQ(privmsg(fp, set32).err, 0);
    std::string get32 = hdr(_IOMSG_GETSOCKOPT32) + bytes(int32_t{SOL_SOCKET}) + bytes(int32_t{SO_SNDBUF}) +
                        bytes(uint32_t{2}) + bytes(uint32_t{0});
    // The option's value has 4 bytes but the client asks for 2, so the status reports the
    // shortened length.
    Answer g32 = privmsg(fp, get32);
    EXPECT_EQ(g32.status, 2) << "cut to the asked room";
    std::string get32all = hdr(_IOMSG_GETSOCKOPT32) + bytes(int32_t{SOL_SOCKET}) + bytes(int32_t{SO_SNDBUF}) +
                           bytes(uint32_t{64}) + bytes(uint32_t{0});
    Answer full = privmsg(fp, get32all);
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(int_at(full.client, 0), 7000);
    // No value bytes follow: the stated length alone, one above a cluster, must be enough for the
    // refusal.
    std::string toolong = hdr(_IOMSG_SETSOCKOPT32) + bytes(int32_t{SOL_SOCKET}) + bytes(int32_t{SO_SNDBUF}) +
                          bytes(int32_t{mclbytes + 1}) + bytes(uint32_t{0});
    EXPECT_EQ(privmsg(fp, toolong).err, EINVAL) << "an option value longer than a cluster";
    std::string negative = hdr(_IOMSG_SETSOCKOPT32) + bytes(int32_t{SOL_SOCKET}) + bytes(int32_t{SO_SNDBUF}) +
                           bytes(int32_t{-4}) + bytes(uint32_t{0});
    EXPECT_EQ(privmsg(fp, negative).err, EINVAL) << "a negative length";
}

TEST_F(Devctl, PrivateMessagesLookUpAndSysctl)
{
    struct file *fp = sock_file(SOCK_DGRAM);
    // The tables are set up once per process, so a later run of this test in the same process must
    // not initialise them again.
    static bool ready = false;
    if (!ready) {
        nlist_init();
        if (!sysctl_setup_done())
            sysctl_init();
        ready = true;
    }
    struct _io_msg m = {_IO_MSG, 0, _IOMGR_TCPIP, _IOMSG_NLIST};
    std::string look = bytes(m);
    for (const char *n : {"mclbytes", "_mbstat", "nosuchname"}) {
        // Entries have a fixed size and start out zeroed, which terminates the copied name and
        // clears the result fields before the lookup.
        std::string e(NLIST_ENTRY_SIZE, '\0');
        std::memcpy(e.data(), n, std::strlen(n));
        look += e;
    }
    Answer a = privmsg(fp, look);
    EXPECT_EQ(a.err, 0);
    uint64_t addr;
    std::memcpy(&addr, a.client.data() + NLIST_ENTRY_ADDR, 8);
    EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(&mclbytes));
    EXPECT_EQ(int_at(a.client, NLIST_ENTRY_SIZEOF), static_cast<int32_t>(sizeof mclbytes));
    std::memcpy(&addr, a.client.data() + NLIST_ENTRY_SIZE + NLIST_ENTRY_ADDR, 8);
    EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(&mbstat)) << "a leading underscore is skipped";
    std::memcpy(&addr, a.client.data() + 2 * NLIST_ENTRY_SIZE + NLIST_ENTRY_ADDR, 8);
    // An unknown name gives address 0 in its own entry, while the request as a whole still
    // succeeds and the other entries are filled.
    EXPECT_EQ(addr, 0u);
    // sysctl, 32-bit: kern.sbmax, the old value to offset 0 of the client's buffer.
    struct _io_msg sm = {_IO_MSG, 0, _IOMGR_TCPIP, _IOMSG_SYSCTL32};
    // Two name components, 4 bytes of room for the old value and no new value. The three 32-bit
    // counts put the name at offset 20; in the 16-bit form below, four 16-bit words put it at 16.
    std::string sys32 = bytes(sm) + bytes(uint32_t{2}) + bytes(uint32_t{4}) + bytes(uint32_t{0}) +
                        bytes(int32_t{CTL_KERN}) + bytes(int32_t{KERN_SBMAX});
    Answer s = privmsg(fp, sys32);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.status, 4);
    EXPECT_EQ(int_at(s.client, 0), static_cast<int32_t>(sb_max));
    struct _io_msg sm16 = {_IO_MSG, 0, _IOMGR_TCPIP, _IOMSG_SYSCTL16};
    std::string sys16 = bytes(sm16) + bytes(uint16_t{2}) + bytes(uint16_t{4}) + bytes(uint16_t{0}) +
                        bytes(uint16_t{0}) + bytes(int32_t{CTL_KERN}) + bytes(int32_t{KERN_SBMAX});
    EXPECT_EQ(privmsg(fp, sys16).status, 4);
    // The count says 13 components but none follow, so the refusal has to come from the count
    // itself.
    std::string bad = bytes(sm) + bytes(uint32_t{13}) + bytes(uint32_t{4}) + bytes(uint32_t{0});
    Answer b = privmsg(fp, bad);
    EXPECT_EQ(b.err, EINVAL) << "a name longer than sysctl takes";
}

}  // namespace

namespace {

using namespace socktest;

// The crypto device's argument spans the receive clusters it arrived in.
class CryptoDevctl : public Devctl {
protected:
    // Imitates the state the receive loop leaves behind: four clusters, each described by an iov
    // entry, published through stk_ctl. The arrays live in the fixture, so these pointers must be
    // withdrawn before it is destroyed.
    void SetUp() override
    {
        Devctl::SetUp();
        for (int i = 0; i < 4; i++) {
            struct mbuf *m = m_getcl(M_WAIT, MT_DATA, i == 0 ? M_PKTHDR : 0);
            m->m_len = mclbytes;
            if (i == 0) {
                // The data start moves up 12 bytes and the length shrinks by as much, which keeps
                // the end inside the cluster. The iov entry is taken after this, so the message is
                // read in behind the skew.
                m->m_data += 12;   // the receive loop's skew in front of a message
                m->m_len -= 12;
            }
            mbufs_[i] = m;
            SETIOV(&iov_[i], m->m_data, m->m_len);
        }
        mbufs_[4] = nullptr;
        stk_ctl.recv_mbuf = mbufs_;
        stk_ctl.recv_iov = iov_;
        stk_ctl.recv_start = 0;
        stk_ctl.recv_avail = 4;
        stk_ctl.recv_max = 4;
    }
    void TearDown() override
    {
        // Starts at recv_start because the clusters before it were taken by the call and are freed
        // through the proc's held chain; freeing from 0 would free them twice.
        for (int i = stk_ctl.recv_start; i < 4; i++)
            if (mbufs_[i] != nullptr)
                m_freem(mbufs_[i]);
        stk_ctl.recv_mbuf = nullptr;
        stk_ctl.recv_iov = nullptr;
        stk_ctl.recv_avail = 0;
        stk_ctl.recv_start = 0;
        Devctl::TearDown();
    }
    struct mbuf *mbufs_[5] = {};
    iov_t iov_[4] = {};
};

// Receives a 5016-byte message into the clusters, runs the command on it, and checks that the
// argument is handed over as an mbuf chain and that the reply comes from the same clusters.
TEST_F(CryptoDevctl, ArgumentSpansTheClustersAndTheReplyIsTheirPieces)
{
    struct file *fp = dev_file();
    fp->f_type = DTYPE_CRYPTO;
    // The command encodes 16 bytes but the argument has 5000. For a crypto file the frame's nbytes
    // decides, unlike the in-place ioctls of other devices.
    constexpr uint32_t CMD = _IOC(IOC_INOUT, 'c', 1, 16);
    std::string arg = pattern(5000, 4);
    std::string msg = frame(CMD, 5000, arg);
    size_t held_total = 0;
    std::string held_bytes;
    dev_ioctl_fn = [&](unsigned long, void *, struct lwp *l) {
        // Collected inside the handler, while the proc still holds the chain; the test frees it
        // right after the command returns.
        for (struct mbuf *m = l->l_held; m != nullptr; m = m->m_next) {
            held_total += static_cast<size_t>(m->m_len);
            held_bytes.append(mtod(m, char *), static_cast<size_t>(m->m_len));
        }
        return 0;
    };
    Request req(chid_, coid_, msg, 6000, 0);
    // Received as the receive loop does: into the vector's clusters.
    struct _msg_info info = req.info();
    int rcvid = req.rcvid();
    ssize_t got = MsgReadv(rcvid, iov_, 4, 0);
    // Stops the test on a short read, since the context filled below claims the full message size.
    ASSERT_EQ(got, static_cast<ssize_t>(msg.size()));
    int result = 0;
    spawn([&] {
        struct lwp *l = curlwp;
        resmgr_context_t *ctp = &l->l_ctp;
        // The context is filled by hand instead of through req.bind, because the message lies in
        // the clusters and ctp->msg must point at the first one's data.
        ctp->rcvid = rcvid;
        ctp->info = info;
        ctp->info.msglen = msg.size();
        ctp->msg = mbufs_[0]->m_data;
        ctp->msg_max_size = MSG_MAX;
        ctp->size = msg.size();
        result = tcpip_devctl(ctp, static_cast<io_devctl_t *>(ctp->msg), fp);
        // The handed-over clusters are the proc's to free. Clearing l_held afterwards keeps a
        // later release from finding the freed chain.
        m_freem(l->l_held);
        l->l_held = nullptr;
    });
    EXPECT_EQ(result, _RESMGR_NOREPLY) << "it replies itself";
    EXPECT_EQ(held_total, 5000u) << "the held chain is exactly the argument";
    EXPECT_EQ(held_bytes, arg);
    // 16 + 5000 bytes reach into the third cluster, so three leave the receive vector and the
    // fourth stays available for the next message.
    EXPECT_EQ(stk_ctl.recv_start, 3) << "three clusters taken";
    EXPECT_EQ(stk_ctl.recv_avail, 1);
    // The handler replied directly, past the fixture's reply path, so the client's buffer is
    // fetched this way.
    std::string reply = req.replied_elsewhere();
    EXPECT_EQ(req.status(), 0);
    std::string want = msg;
    // Offset 4 carried the command on the way in and carries the return value 0 on the way out;
    // the other bytes must match what was sent, as the handler changed nothing.
    std::memset(want.data() + 4, 0, 4);   // the return value
    EXPECT_EQ(reply.substr(0, msg.size()), want) << "the reply is the clusters' own pieces";
}

}  // namespace
