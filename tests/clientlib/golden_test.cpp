// Golden bytes of every message the client library sends and every reply it reads, written
// from the layout tables of the messages (never from the library's builders): each call goes
// to a recording server through the real transport, the bytes it received are compared with
// the table's, and a reply laid out by hand is checked to land where the caller expects it.
#include "recorder.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>

#include "plat/clib.h"

using namespace cltest;

namespace {

// The golden bytes are those of messages: sockets' rings, which carry data without one, stay off
// (the library reads the switch once, at its first socket call).
const bool kNoRings = setenv("KORVAN_SOCK_RING", "0", 1) == 0;

// 192.0.2.1 port 0x1234, in the platform's layout.
const Bytes kAddr = hex("10 02 12 34 c0 00 02 01 00 00 00 00 00 00 00 00");

// The 48-byte connection record as it appears inside other messages: pid at 8, chid at 16, scoid
// at 20 and coid at 24, all little-endian. The zero fields are part of the expected bytes too.
Bytes conninfo(int32_t pid, int32_t chid, int32_t scoid, int32_t coid)
{
    return cat({le32(0), le32(0), le32(uint32_t(pid)), le32(0), le32(uint32_t(chid)), le32(uint32_t(scoid)),
                le32(uint32_t(coid)), le32(0), le32(0), le32(0), hex("00 00 00 00"), le32(0)});
}

// The pattern of these tests: script() queues the reply to a coming message, as the value
// returned, the errno and the data; the call is made; last() gives the bytes the recorder
// received. Replies are used in the order queued, so a call that sends two messages needs two.
class Golden : public ::testing::Test {
protected:
    Recorder rec;
    void SetUp() override
    {
        // Without the switch, socket data could travel by ring, and there would be no message to
        // compare.
        ASSERT_TRUE(kNoRings);
        ASSERT_TRUE(rec.listening());
    }

    // A socket of family 2 (type 2, protocol 17) whose open the recorder answered.
    int socket_fd()
    {
        // EXPECT, because googletest's ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        int fd = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, PLAT_IPPROTO_UDP);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(Golden, SocketOpenCarriesItsExtraBlock)
{
    int fd = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    // The fixed part takes 32 bytes. The path's length, 14, counts its terminator and ends at 46;
    // two zero bytes bring the extra block to offset 48. That block is two 16-bit numbers, type 1
    // and protocol 6.
    Bytes want = cat({hex("00 01 00 00  07 00 00 00  03 00 00 00  00 00 00 00"),   // connect, open, socket, rdwr
                      hex("00 00 00 00  0e 00 00 00  00 05 04 00  00 00 00 00"),   // path 14, extra type 5, 4 bytes
                      text("/dev/socket/2", true), hex("00 00"), hex("01 00 06 00")});
    EXPECT_EQ(rec.last(), want);
    // Bytes 24 to 27 are 00 05 04 00, so the word is 0x00040500. The subtraction is unsigned: a
    // smaller word wraps to a huge number and fails as well, which leaves just the lowest byte
    // free.
    uint32_t word = rec.last()[24] | rec.last()[25] << 8 | rec.last()[26] << 16 | uint32_t(rec.last()[27]) << 24;
    EXPECT_LT(word - 0x40500u, 256u) << "eflag, extra type and extra length read as one word";
    EXPECT_TRUE(clib_is_ours(fd));

    Bytes close_msg = hex("16 01 00 00 00 00 00 00");
    ASSERT_EQ(clib_close(fd), 0);
    EXPECT_EQ(rec.last(), close_msg);
    EXPECT_FALSE(clib_is_ours(fd));
}

TEST_F(Golden, PlainOpens)
{
    // On the wire the access mode is a pair of bits, 1 for reading and 2 for writing: read-only
    // goes out as 1 here, the write-only open below has 2 in its low bits, and the socket above
    // asks for 3. The path's 13 bytes end at 45 and are padded to 48.
    int fd = clib_open("/golden/file", PLAT_O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rec.last(), cat({hex("00 01 00 00  00 00 00 00  01 00 00 00  00 00 00 00"),
                               hex("00 00 00 00  0d 00 00 00  00 00 00 00  00 00 00 00"), text("/golden/file", true),
                               hex("00 00 00")}));
    // The mode goes out as a number: octal 0640 is 0x1a0, hence a0 01.
    int fd2 = clib_open("/golden/file", PLAT_O_WRONLY | PLAT_O_CREAT | PLAT_O_TRUNC, 0640u);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(rec.last(), cat({hex("00 01 00 00  00 00 00 00  02 03 00 00  a0 01 00 00"),   // ioflag 0x302, mode 0640
                               hex("00 00 00 00  0d 00 00 00  00 00 00 00  00 00 00 00"), text("/golden/file", true),
                               hex("00 00 00")}));
    rec.script({0, ENOENT, {}});
    EXPECT_EQ(clib_open("/golden/file", PLAT_O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT) << "a refused open is an error, and its connection goes";
}

// The read forms share a 16-byte header of message type, bytes wanted and form number. What a form
// adds follows the header, so the plain read is 16 bytes long and the others are longer.
TEST_F(Golden, ReadForms)
{
    int fd = socket_fd();
    char buf[64] = {};

    rec.script({5, 0, text("hello")});
    EXPECT_EQ(clib_read(fd, buf, 100), 5);
    EXPECT_EQ(rec.last(), hex("01 01 00 00  64 00 00 00  00 00 00 00  00 00 00 00"));
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Form 3: flags, address room; reply: length, the address in its room, the data.
    uint8_t from[16] = {};
    uint32_t fromlen = sizeof from;
    // The reply is 20 bytes: a 16-bit length, 16 bytes of address and 2 of data. The call returns
    // 2, the data alone, and the caller's fromlen comes from the length field.
    rec.script({2, 0, cat({hex("10 00"), kAddr, text("hi")})});
    EXPECT_EQ(clib_recvfrom(fd, buf, 50, PLAT_MSG_PEEK, from, &fromlen), 2);
    EXPECT_EQ(rec.last(), hex("01 01 00 00  32 00 00 00  03 00 00 00  00 00 00 00  02 00 10 00"));
    EXPECT_EQ(fromlen, 16u);
    EXPECT_EQ(Bytes(from, from + 16), kAddr);
    EXPECT_EQ(std::string(buf, 2), "hi");
    // A shorter address: the rest of its room is zero bytes, the data follows the room.
    fromlen = sizeof from;
    // The data starts at 2 + 16 = 18, after the room that was asked for. A library that went by
    // the returned length of 8 would look at offset 10 and read the zero padding.
    rec.script({3, 0, cat({hex("08 00"), hex("08 01 00 00 2f 74 6d 00"), Bytes(8, 0), text("abc")})});
    EXPECT_EQ(clib_recvfrom(fd, buf, 50, 0, from, &fromlen), 3);
    EXPECT_EQ(fromlen, 8u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // Form 4: 16-bit rooms; reply header of 8 bytes, name room, control room, data.
    uint8_t name[16], control[24];
    struct iovec iov = {buf, 40};
    struct clib_msghdr mh = {name, sizeof name, &iov, 1, control, sizeof control, 0};
    // Both rooms come back whole although just 12 control bytes are in use, so the data is at 8 +
    // 16 + 24 = 48. The header's second 16-bit field, 0x20, is what must arrive as the
    // truncated-control flag.
    rec.script({3, 0, cat({hex("00 00 20 00 10 00 0c 00"), kAddr, Bytes(24, 0x77), text("xyz")})});
    EXPECT_EQ(clib_recvmsg16(fd, &mh, PLAT_MSG_WAITALL), 3);
    EXPECT_EQ(rec.last(), hex("01 01 00 00  28 00 00 00  04 00 00 00  00 00 00 00  00 00 40 00  10 00 18 00"));
    EXPECT_EQ(mh.msg_namelen, 16u);
    EXPECT_EQ(mh.msg_controllen, 12u);
    EXPECT_EQ(mh.msg_flags, PLAT_MSG_CTRUNC);
    EXPECT_EQ(std::string(buf, 3), "xyz");

    // Form 7: 32-bit rooms and the control cookie; reply header of 20 bytes.
    mh = {name, sizeof name, &iov, 1, control, sizeof control, 0};
    // The name uses 8 bytes of its 16-byte room, so the control data is at 20 + 16 = 36 and the
    // text at 60. Stepping by the used length would put a byte of the address, not 0x55, into
    // control[0].
    rec.script({4, 0, cat({hex("20 00 00 00  08 00 00 00  0c 00 00 00  30 00 00 00  00 00 00 00"), kAddr,
                           Bytes(24, 0x55), text("1234")})});
    EXPECT_EQ(clib_recvmsg(fd, &mh, PLAT_MSG_PEEK), 4);
    EXPECT_EQ(rec.last(), hex("01 01 00 00  28 00 00 00  07 00 00 00  00 00 00 00"
                              "02 00 00 00  10 00 00 00  18 00 00 00  00 00 00 00"));
    EXPECT_EQ(mh.msg_namelen, 8u);
    EXPECT_EQ(mh.msg_controllen, 12u);
    EXPECT_EQ(control[0], 0x55);
    EXPECT_EQ(std::string(buf, 4), "1234");

    // Form 5: a positioned read.
    rec.script({0, ESPIPE, {}});
    // The offset is wider than 32 bits, so cutting it short would show in the eight bytes after
    // the header. The request is compared although the call fails, since it was sent before the
    // error came back.
    EXPECT_EQ(clib_pread(fd, buf, 10, 0x1122334455), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(rec.last(), hex("01 01 00 00  0a 00 00 00  05 00 00 00  00 00 00 00  55 44 33 22 11 00 00 00"));
}

// Writes have the same 16-byte header as reads. Its size counts the data alone, without the
// address or control bytes that come in front of it.
TEST_F(Golden, WriteForms)
{
    int fd = socket_fd();
    rec.script({5, 0, {}});
    EXPECT_EQ(clib_write(fd, "hello", 5), 5);
    EXPECT_EQ(rec.last(), cat({hex("02 01 00 00  05 00 00 00  00 00 00 00  00 00 00 00"), text("hello")}));

    rec.script({2, 0, {}});
    EXPECT_EQ(clib_sendto(fd, "hi", 2, PLAT_MSG_DONTROUTE, kAddr.data(), 16), 2);
    // Flags 4 and an address of 16 bytes follow the header. The size stays 2, although 18 bytes
    // come after those two fields.
    EXPECT_EQ(rec.last(), cat({hex("02 01 00 00  02 00 00 00  03 00 00 00  00 00 00 00  04 00 10 00"), kAddr, text("hi")}));

    rec.script({3, 0, {}});
    Bytes control = hex("0c 00 00 00  ff ff 00 00  01 00 00 00");
    struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("c"), 1}};
    struct clib_msghdr mh = {const_cast<uint8_t *>(kAddr.data()), 16, iov, 2, control.data(), 12, 0};
    EXPECT_EQ(clib_sendmsg(fd, &mh, PLAT_MSG_EOR), 3);
    // The extra header holds the flags, 8, then the lengths 16 and 12. Address, control and data
    // follow with no gaps, and the two pieces "ab" and "c" arrive joined, under a size of 3.
    EXPECT_EQ(rec.last(), cat({hex("02 01 00 00  03 00 00 00  04 00 00 00  00 00 00 00  00 00 08 00  10 00 0c 00"),
                               kAddr, control, text("abc")}));

    // Three pieces of 4, 4 and 5 bytes must go out as one plain write of 13, the same form as
    // clib_write, with nothing to mark where a piece ended.
    struct iovec wv[3] = {{const_cast<char *>("one "), 4}, {const_cast<char *>("two "), 4}, {const_cast<char *>("three"), 5}};
    rec.script({13, 0, {}});
    EXPECT_EQ(clib_writev(fd, wv, 3), 13);
    EXPECT_EQ(rec.last(), cat({hex("02 01 00 00  0d 00 00 00  00 00 00 00  00 00 00 00"), text("one two three")}));
}

// A command word is built from its parts: 0x80100601 has the direction in the top bits (0x80 to
// the server, 0x40 from it), a size of 0x10, class 6 and number 1. The message is that word, a
// byte count and a zero word after the type, with the data at offset 16.
TEST_F(Golden, DevctlSocketCommands)
{
    int fd = socket_fd();
    // The call is a lambda so that it runs in the loop, after its reply has been queued, and not
    // while the table is being built.
    struct Case {
        const char *what;
        std::function<int()> call;
        Bytes want;
        Reply reply;
    };
    int32_t getfl = -1, owner = -1;
    // The buffer is larger than an address on purpose. The request must carry the caller's room,
    // 28 or 0x1c, though the command word says 16, and the length returned must be the 16 from the
    // reply.
    uint8_t name[28] = {};
    uint32_t namelen = sizeof name;
    char text_buf[64];
    // The cases run in order and share fd, name and namelen. getsockname leaves namelen at 16, so
    // the getpeername case sets it back to 28 first; otherwise its request would carry 0x10.
    Case cases[] = {
        {"bind", [&] { return clib_bind(fd, kAddr.data(), 16); },
         cat({hex("06 01 00 00  01 06 10 80  10 00 00 00  00 00 00 00"), kAddr}), {}},
        {"connect", [&] { return clib_connect(fd, kAddr.data(), 16); },
         cat({hex("06 01 00 00  03 06 10 80  10 00 00 00  00 00 00 00"), kAddr}), {}},
        {"listen", [&] { return clib_listen(fd, 5); },
         hex("06 01 00 00  04 06 04 80  04 00 00 00  00 00 00 00  05 00 00 00"), {}},
        {"shutdown", [&] { return clib_shutdown(fd, PLAT_SHUT_WR); },
         hex("06 01 00 00  05 06 04 80  04 00 00 00  00 00 00 00  01 00 00 00"), {}},
        {"getsockname", [&] { return clib_getsockname(fd, name, &namelen); },
         hex("06 01 00 00  00 06 10 40  1c 00 00 00  00 00 00 00"),
         {0, 0, cat({hex("06 01 00 00  10 00 00 00  1c 00 00 00  00 00 00 00"), kAddr})}},
        {"getpeername", [&] { namelen = sizeof name; return clib_getpeername(fd, name, &namelen); },
         hex("06 01 00 00  02 06 10 40  1c 00 00 00  00 00 00 00"),
         {0, 0, cat({hex("06 01 00 00  10 00 00 00  1c 00 00 00  00 00 00 00"), kAddr})}},
        {"get descriptor flags", [&] { return getfl = clib_fcntl(fd, F_GETFL); },
         hex("06 01 00 00  01 01 04 40  04 00 00 00  00 00 00 00"),
         {0, 0, hex("06 01 00 00  01 01 04 40  04 00 00 00  00 00 00 00  81 00 00 00")}},
        {"set descriptor flags", [&] { return clib_fcntl(fd, F_SETFL, long(PLAT_O_NONBLOCK)); },
         hex("06 01 00 00  02 01 04 80  04 00 00 00  00 00 00 00  80 00 00 00"), {}},
        {"get owner", [&] { return owner = clib_fcntl(fd, F_GETOWN); },
         hex("06 01 00 00  04 01 04 40  04 00 00 00  00 00 00 00"),
         {0, 0, hex("06 01 00 00  04 01 04 40  04 00 00 00  00 00 00 00  d2 04 00 00")}},
        {"set owner", [&] { return clib_fcntl(fd, F_SETOWN, 1234L); },
         hex("06 01 00 00  05 01 04 80  04 00 00 00  00 00 00 00  d2 04 00 00"), {}},
        {"description", [&] { return clib_describe(fd, text_buf, sizeof text_buf); },
         hex("06 01 00 00  06 06 01 40  40 00 00 00  00 00 00 00"),
         {0, 0, cat({hex("06 01 00 00  06 06 01 40  40 00 00 00  00 00 00 00"), text("UDP 192.0.2.1", true)})}},
    };
    for (auto &k : cases) {
        rec.script(k.reply);
        EXPECT_GE(k.call(), 0) << k.what;
        EXPECT_EQ(rec.last(), k.want) << k.what;
    }
    EXPECT_EQ(namelen, 16u) << "the length is the return value of the reply";
    EXPECT_EQ(Bytes(name, name + 16), kAddr);
    EXPECT_EQ(getfl, 0x81) << "the data word, not the return value the server left as the command";
    EXPECT_EQ(owner, 1234);
    EXPECT_STREQ(text_buf, "UDP 192.0.2.1");

    uint8_t vfs[168] = {};
    // The payload is 168 bytes, 0xa8: a number at 56 and the type name at 60. The name has no
    // terminator of its own; the first of the 102 zero bytes after it ends the string.
    Bytes vfs_reply = cat({hex("06 01 00 00  0d 02 a8 40  a8 00 00 00  00 00 00 00"), Bytes(56, 0), le32(1), text("korvan"),
                           Bytes(168 - 60 - 6, 0)});
    rec.script({0, 0, vfs_reply});
    ASSERT_EQ(clib_fstatvfs(fd, vfs), 0);
    EXPECT_EQ(rec.last(), hex("06 01 00 00  0d 02 a8 40  a8 00 00 00  00 00 00 00"));
    EXPECT_EQ(vfs[56], 1);
    EXPECT_STREQ(reinterpret_cast<char *>(vfs + 60), "korvan");

    int32_t nread = 0;
    // The second word of this reply is 0 and the data word is 0x1e, so nread must be 30 and the
    // call must return 0.
    rec.script({0, 0, hex("06 01 00 00  00 00 00 00  04 00 00 00  00 00 00 00  1e 00 00 00")});
    EXPECT_EQ(clib_ioctl(fd, PLAT_FIONREAD, &nread), 0);
    EXPECT_EQ(rec.last(), hex("06 01 00 00  7f 66 04 40  04 00 00 00  00 00 00 00"));
    EXPECT_EQ(nread, 30);
}

TEST_F(Golden, IoctlWithAnEmbeddedPointer)
{
    int fd = socket_fd();
    // An 8-byte argument {i32 length, u32 pointer}: the pointer field at 4.
    uint8_t region[64];
    // The fill makes each byte of the region recognisable: it shows how much was sent, and at the
    // end that the bytes past the reply were left alone.
    memset(region, 0xaa, sizeof region);
    // The length is 64 and the pointer field holds 0xdeadbeef. That value must not reach the
    // server: the query has token 1 in its place and the command has an offset.
    uint8_t arg[8] = {64, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde};
    struct clib_embed e = {4, region, sizeof region};

    // The query: the command, the argument's length, one pair, then the argument with token 1.
    Bytes query = hex("06 01 00 00  03 05 10 c0  20 00 00 00  00 00 00 00"
                      "26 69 08 c0  08 00 00 00  01 00 00 00  00 00 00 00"
                      "00 00 00 00  00 00 00 00"
                      "40 00 00 00  01 00 00 00");
    // The server answers in the same layout as the query. The pair is at 32 and 36, behind two
    // 16-byte headers, and its second word tells the library how many bytes of the region to send.
    Bytes query_reply = query;
    query_reply[32] = 1;      // pair: the token as given ...
    query_reply[36] = 0x20;   // ... and its data: 32 bytes
    // One call sends two messages, so both replies are queued before it: this one for the query,
    // the next for the command itself.
    rec.script({0, 0, query_reply});
    // The command: the argument with the region's offset (24) in its pointer field, the region.
    Bytes cmd = cat({hex("06 01 00 00  26 69 08 c0  28 00 00 00  00 00 00 00  40 00 00 00  18 00 00 00"), Bytes(32, 0xaa)});
    // The reply has the command's layout: the argument at 16, the region at 24. The count 0x28 is
    // 40, made of 8 argument bytes and 32 of region, since the server asked for 32 of the 64.
    Bytes cmd_reply = cat({hex("06 01 00 00  00 00 00 00  28 00 00 00  00 00 00 00  20 00 00 00  18 00 00 00"),
                           text("interface list, 32 bytes long..!")});
    rec.script({0, 0, cmd_reply});
    size_t before = rec.count();
    EXPECT_EQ(clib_ioctl_embedded(fd, 0xc0086926u, arg, sizeof arg, &e, 1), 0);
    ASSERT_EQ(rec.count(), before + 2);
    EXPECT_EQ(rec.last(), cmd);
    EXPECT_EQ(arg[0], 0x20) << "the argument comes back";
    EXPECT_EQ(arg[4], 0xef) << "its pointer field keeps the caller's value";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(region), 32), "interface list, 32 bytes long..!");
    EXPECT_EQ(region[32], 0xaa) << "nothing past the region's length";
}

// These requests share message type 0x0113 and are told apart by the 16-bit number at offset 6: 5
// and 6 set and get an option, 0 and 1 do so in the 16-bit layout, 4 and 3 are the two sysctl
// forms and 2 is the name lookup.
TEST_F(Golden, PrivateSubtypes)
{
    int fd = socket_fd();
    int32_t v = 8192;
    ASSERT_EQ(clib_setsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_SNDBUF, &v, sizeof v), 0);
    // Level and option are full words here, then the length 4, a zero word and the value: 8192 is
    // 0x2000, sent as 00 20 00 00.
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 05 00  ff ff 00 00  01 10 00 00  04 00 00 00  00 00 00 00  00 20 00 00"));

    int32_t type = 0;
    uint32_t len = sizeof type;
    rec.script({4, 0, hex("02 00 00 00")});
    ASSERT_EQ(clib_getsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_TYPE, &type, &len), 0);
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 06 00  ff ff 00 00  08 10 00 00  04 00 00 00  00 00 00 00"));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(len, 4u);

    v = 1;
    ASSERT_EQ(clib_setsockopt16(fd, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &v, sizeof v), 0);
    // The short layout packs level, option and length into 16 bits each, so the value follows at
    // offset 16 instead of 24.
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 00 00  00 00 06 00  01 00 04 00  01 00 00 00"));

    int32_t mss = 0;
    len = sizeof mss;
    rec.script({4, 0, hex("b4 05 00 00")});
    ASSERT_EQ(clib_getsockopt16(fd, PLAT_IPPROTO_TCP, PLAT_TCP_MAXSEG, &mss, &len), 0);
    // The short get names just level 6 and option 2. The caller's room is not in the message,
    // unlike the 4 in the long form above.
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 01 00  06 00 02 00"));
    EXPECT_EQ(mss, 1460);

    // The sysctl forms and the lookup go on the library's own local datagram socket.
    int name[2] = {1, 1};
    char old[64];
    size_t oldlen = sizeof old;
    // Counted before the call because the first sysctl sends two messages, the open of the
    // library's socket and then the request. The open takes the empty reply, which leaves "korvan"
    // for the request.
    size_t opened = rec.count();
    rec.script({});   // the socket's open
    rec.script({6, 0, text("korvan")});
    ASSERT_EQ(clib_sysctl(name, 2, old, &oldlen, nullptr, 0), 0);
    ASSERT_EQ(rec.count(), opened + 2);
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 04 00  02 00 00 00  40 00 00 00  00 00 00 00  01 00 00 00  01 00 00 00"));
    EXPECT_EQ(oldlen, 6u);
    EXPECT_EQ(std::string(old, 6), "korvan");

    // With no old buffer and a room of 0 this call just sets a value. The new 7 comes straight
    // after the two name numbers.
    int32_t newval = 7;
    oldlen = 0;
    ASSERT_EQ(clib_sysctl16(name, 2, nullptr, &oldlen, &newval, sizeof newval), 0);
    EXPECT_EQ(rec.last(), hex("13 01 00 00  06 00 03 00  02 00 00 00  04 00 00 00  01 00 00 00  01 00 00 00  07 00 00 00"));

    uint8_t entries[48] = {};
    memcpy(entries, "_ipstat", 7);
    memcpy(entries + 24, "tcpstat", 7);
    // Two records of 24 bytes: the name in 12, an 8-byte address at 12 and a 4-byte size at 20.
    // The request sends the records with their zeros and the reply replaces them, so the checks
    // below look at offset 13 of the first and 20 of the second.
    Bytes filled = cat({text("_ipstat"), Bytes(5, 0), hex("00 10 00 00 00 00 00 00"), hex("f0 00 00 00"),
                        text("tcpstat"), Bytes(5, 0), hex("00 20 00 00 00 00 00 00"), hex("60 02 00 00")});
    rec.script({0, 0, filled});
    ASSERT_EQ(clib_nlist(entries, 2), 0);
    EXPECT_EQ(rec.last(), cat({hex("13 01 00 00  06 00 02 00"), text("_ipstat"), Bytes(17, 0), text("tcpstat"), Bytes(17, 0)}));
    EXPECT_EQ(entries[12 + 1], 0x10) << "address of the first";
    EXPECT_EQ(entries[24 + 20], 0x60) << "size of the second";
}

TEST_F(Golden, OpenfdDupAndTheirConnectionRecords)
{
    int fd = socket_fd();
    // Taken now because the next call replaces the last message. The scoid of this open is what
    // the later requests must name.
    Received opened = rec.last_received();
    // The client is this very process, so its own pid belongs in the record. It names the existing
    // descriptor, while the request itself arrives on a new connection.
    Bytes named = conninfo(getpid(), rec.chid(), opened.info.scoid, fd);

    rec.script({16, 0, kAddr});
    uint8_t peer[32];
    uint32_t peerlen = sizeof peer;
    int a = clib_accept(fd, peer, &peerlen);
    ASSERT_GE(a, 0);
    // The 16-bit number at offset 10 says which kind of new descriptor is wanted: 3 for accept,
    // and in the calls below 0 for a socket like this one, 4 for peeling off and 1 for a pair.
    EXPECT_EQ(rec.last(), cat({hex("0d 01 00 00  03 00 00 00  00 00 03 00"), named, le32(0)}));
    EXPECT_EQ(peerlen, 16u);
    EXPECT_EQ(Bytes(peer, peer + 16), kAddr);
    EXPECT_NE(rec.last_received().info.scoid, opened.info.scoid) << "accept is a connection of its own";

    int like = clib_socket_like(fd);
    ASSERT_GE(like, 0);
    EXPECT_EQ(rec.last(), cat({hex("0d 01 00 00  03 00 00 00  00 00 00 00"), named, le32(0)}));

    int peel = clib_peeloff(fd, 7);
    ASSERT_GE(peel, 0);
    // Peeling off adds one word at the end, the id 7 the caller gave; the rest has the layout of
    // accept.
    EXPECT_EQ(rec.last(), cat({hex("0d 01 00 00  03 00 00 00  00 00 04 00"), named, le32(0), le32(7)}));

    int d = clib_dup(fd);
    ASSERT_GE(d, 0);
    // The 16-bit field at offset 2 is the length of the whole message: 4 + 48 + 4 + 4 = 60, or
    // 0x3c.
    EXPECT_EQ(rec.last(), cat({hex("15 01 3c 00"), named, le32(0), le32(0)}));

    int sv[2];
    ASSERT_EQ(clib_socketpair(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0, sv), 0);
    Bytes pair = rec.last();
    // 12 bytes of header, the 48-byte record and one word make 64. The coid is at 24 in the
    // record, so byte 36 of the message holds the low byte of the first descriptor.
    ASSERT_EQ(pair.size(), 64u);
    EXPECT_EQ(Bytes(pair.begin(), pair.begin() + 12), hex("0d 01 00 00  03 00 00 00  00 00 01 00"));
    EXPECT_EQ(pair[12 + 24], uint8_t(sv[0])) << "the pair's second end names the first";
}

TEST_F(Golden, StatSeekFdinfoAndNotify)
{
    int fd = socket_fd();
    // The neighbouring fields have different values, so a swapped pair shows up in the checks. The
    // three times are 111, 222 and 333, and atime must come from the second.
    Bytes st = cat({hex("01 02 03 04 05 06 07 08"), hex("00 04 00 00 00 00 00 00"), le32(9), le32(10), le32(1000),
                    le32(1001), le32(111), le32(222), le32(333), le32(0140666), le32(1), le32(512), le32(2), le32(4096),
                    hex("02 00 00 00 00 00 00 00")});
    rec.script({0, 0, st});
    struct plat_stat s;
    ASSERT_EQ(clib_fstat(fd, &s), 0);
    EXPECT_EQ(rec.last(), hex("04 01 00 00  00 00 00 00"));
    EXPECT_EQ(s.ino, 0x0807060504030201u);
    EXPECT_EQ(s.size, 1024);
    EXPECT_EQ(s.dev, 9u);
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.atime, 222u);
    EXPECT_EQ(s.mode, 0140666u);
    EXPECT_EQ(s.blksize, 4096u);
    EXPECT_EQ(s.blocks, 2u);

    rec.script({0, 0, hex("00 10 00 00 00 00 00 00")});
    // The offset goes out as a signed 64-bit number, -5 being fb followed by seven ff bytes. The
    // new position comes from the eight bytes of reply data, 0x1000, and not from the returned
    // status of 0.
    EXPECT_EQ(clib_lseek(fd, -5, SEEK_END), 4096);
    EXPECT_EQ(rec.last(), hex("09 01 00 00  02 00 00 00  fb ff ff ff ff ff ff ff"));

    // The fixed part is 72 bytes with the mode at 8 and the ioflag at 12; the path follows it. The
    // result 14 is the path's length with its terminator, and the request's 0x40 is the room for
    // it.
    Bytes fi = cat({le32(0), le32(0), le32(0140666), le32(3), Bytes(56, 0)});
    rec.script({14, 0, cat({fi, text("/dev/socket/2", true)})});
    struct _fdinfo info;
    char path[64];
    EXPECT_EQ(clib_fdinfo(fd, &info, path, sizeof path), 14);
    EXPECT_EQ(rec.last(), hex("0e 01 00 00  01 00 00 00  40 00 00 00  00 00 00 00"));
    EXPECT_EQ(info.mode, 0140666u);
    EXPECT_EQ(info.ioflag, 3u);
    EXPECT_STREQ(path, "/dev/socket/2");

    // Poll asks with a notify that arms, naming a pulse to the calling thread's channel.
    rec.script({0, 0, hex("00 00 00 10  00 00 00 00")});
    // The timeout is 0, yet the request still arms. The reply's first word, 0x10000000, is the
    // same bit the request asks for, and it must come back as POLLIN with one descriptor ready.
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(clib_poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLIN);
    Bytes m = rec.last();
    ASSERT_EQ(m.size(), 40u);
    // The first 20 bytes are fixed and compared whole. The connection id at 20 can differ from run
    // to run, so just its 0x40 bit, in the top byte at 23, is tested.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 20), hex("05 01 00 00  01 00 00 00  00 00 00 10  00 00 00 00  04 00 00 00"));
    EXPECT_EQ(m[23] & 0x40, 0x40) << "the pulse goes to a side-channel connection of the client";
    EXPECT_EQ(Bytes(m.begin() + 32, m.end()), hex("01 00 0a 00  00 00 00 00")) << "code, priority";
    EXPECT_EQ(m[24], 0) << "the value names the descriptor's index in the call (0)";
}

// A mount is a connect message with 6 at offset 2, where an open has 0. No path is given, so its
// length is 1, the terminator alone, padded to four bytes.
TEST_F(Golden, MountRequest)
{
    rec.script({0, 0, {}});
    ASSERT_EQ(clib_mount("/lib/dll/nmod-x.so", nullptr, 0, "tcpip", "opt=1"), 0);
    // The extra block has type 3 and is 0x2b, or 43, bytes long: 12 of header, then strings of 6,
    // 19 and 6 with their terminators. Those three lengths are in the header, in the order type,
    // file, options.
    EXPECT_EQ(rec.last(), cat({hex("00 01 06 00  0b 00 00 00  01 00 00 00  00 00 00 00"),
                               hex("00 00 00 00  01 00 00 00  00 03 2b 00  00 00 00 00"), hex("00 00 00 00"),
                               hex("00 00 00 80  06 00 13 00  06 00 00 00"), text("tcpip", true),
                               text("/lib/dll/nmod-x.so", true), text("opt=1", true)}));
    rec.script({0, ENOSYS, {}});
    EXPECT_EQ(clib_mount("/lib/dll/nmod-x.so", nullptr, 0, "other", ""), -1);
    EXPECT_EQ(errno, ENOSYS) << "no handler took it";
}

}  // namespace
