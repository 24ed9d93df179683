// The translation between a Linux program's numbering and the platform's: tables of known
// pairs both ways, flag words with unknown bits, and socket addresses with their length byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "plat/clib.h"
#include "plat/errno.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A number without a counterpart comes back as -1 in both directions, so a caller has to test for
// -1 before passing the result on.
TEST(Numbering, FamiliesAndTypes)
{
    // The platform's side is given as plain numbers, so an edit to a PLAT_ constant cannot move
    // the expectation with it. Small families agree on both sides, while AF_INET6 is 10 on Linux
    // and 24 here.
    struct {
        int linux_v, plat_v;
    } families[] = {{AF_UNSPEC, 0}, {AF_UNIX, 1}, {AF_INET, 2}, {AF_INET6, 24}, {AF_KEY, 29}};
    for (auto &f : families) {
        EXPECT_EQ(clib_af_to_plat(f.linux_v), f.plat_v);
        EXPECT_EQ(clib_af_from_plat(f.plat_v), f.linux_v);
    }
    EXPECT_EQ(clib_af_to_plat(AF_PACKET), -1) << "no platform family of that kind";
    EXPECT_EQ(clib_af_from_plat(PLAT_AF_ROUTE), -1) << "the platform's routing socket is not Linux's netlink";

    // Linux packs SOCK_NONBLOCK and SOCK_CLOEXEC into the type argument. The call splits them off
    // and hands them back through extra as platform open flags; the -1 shows that it really writes
    // there.
    int extra = -1;
    EXPECT_EQ(clib_socktype_to_plat(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, &extra), PLAT_SOCK_STREAM);
    EXPECT_EQ(extra, PLAT_O_NONBLOCK | PLAT_O_CLOEXEC);
    // extra still holds the two flags of the call before, so the 0 below proves that the call
    // assigns the word and does not add to it.
    EXPECT_EQ(clib_socktype_to_plat(SOCK_SEQPACKET, &extra), PLAT_SOCK_SEQPACKET);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(clib_socktype_to_plat(SOCK_PACKET, nullptr), -1);
    EXPECT_EQ(clib_socktype_from_plat(PLAT_SOCK_RAW), SOCK_RAW);
}

TEST(Numbering, LevelsAndOptions)
{
    // Each row is the Linux level and option, then the platform's. Protocol levels keep their
    // number, but options under them move: IP_TTL is 2 on Linux and 4 here.
    struct {
        int level, opt, plevel, popt;
    } pairs[] = {
        {SOL_SOCKET, SO_REUSEADDR, 0xffff, 0x4},      {SOL_SOCKET, SO_KEEPALIVE, 0xffff, 0x8},
        {SOL_SOCKET, SO_LINGER, 0xffff, 0x80},        {SOL_SOCKET, SO_SNDBUF, 0xffff, 0x1001},
        {SOL_SOCKET, SO_RCVTIMEO, 0xffff, 0x1006},    {SOL_SOCKET, SO_ERROR, 0xffff, 0x1007},
        {SOL_SOCKET, SO_TYPE, 0xffff, 0x1008},        {IPPROTO_IP, IP_TOS, 0, 3},
        {IPPROTO_IP, IP_TTL, 0, 4},                   {IPPROTO_IP, IP_HDRINCL, 0, 2},
        {IPPROTO_IP, IP_MULTICAST_IF, 0, 9},          {IPPROTO_IP, IP_ADD_MEMBERSHIP, 0, 12},
        {IPPROTO_TCP, TCP_NODELAY, 6, 1},             {IPPROTO_TCP, TCP_KEEPIDLE, 6, 4},
        {IPPROTO_IPV6, IPV6_UNICAST_HOPS, 41, 4},     {IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, 41, 12},
        {IPPROTO_IPV6, IPV6_V6ONLY, 41, 27},
    };
    for (auto &p : pairs) {
        // Both start at -1 for each pair, so a value left by the pair before cannot pass for an
        // answer.
        int l = -1, o = -1;
        ASSERT_EQ(clib_sockopt_to_plat(p.level, p.opt, &l, &o), 0) << p.level << "/" << p.opt;
        EXPECT_EQ(l, p.plevel) << p.level << "/" << p.opt;
        EXPECT_EQ(o, p.popt) << p.level << "/" << p.opt;
        // The same two variables now take the Linux numbers, so the platform's values checked
        // above are overwritten here.
        ASSERT_EQ(clib_sockopt_from_plat(p.plevel, p.popt, &l, &o), 0);
        EXPECT_EQ(l, p.level);
        EXPECT_EQ(o, p.opt);
    }
    // Neither variable needs a start value: the two refused calls are judged by their return
    // alone, and o is read only after the UDP call has succeeded.
    int l, o;
    EXPECT_EQ(clib_sockopt_to_plat(SOL_SOCKET, SO_PEERCRED, &l, &o), -1);
    EXPECT_EQ(clib_sockopt_to_plat(IPPROTO_IP, IP_PKTINFO, &l, &o), -1);
    EXPECT_EQ(clib_sockopt_to_plat(IPPROTO_UDP, 100, &l, &o), 0) << "UDP options keep their numbers";
    EXPECT_EQ(o, 100);
}

TEST(Numbering, FlagWords)
{
    // The translation has two results: the platform's flags as return value, and in unknown the
    // Linux bits that have no platform form. A caller can then choose whether such bits are an
    // error.
    int unknown = 0;
    EXPECT_EQ(clib_msgflags_to_plat(MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL, &unknown),
              PLAT_MSG_PEEK | PLAT_MSG_DONTWAIT | PLAT_MSG_NOSIGNAL);
    EXPECT_EQ(unknown, 0);
    // MSG_MORE has no counterpart here. The other four flags are still translated, and unknown
    // carries MSG_MORE with its Linux value.
    EXPECT_EQ(clib_msgflags_to_plat(MSG_TRUNC | MSG_CTRUNC | MSG_EOR | MSG_WAITALL | MSG_MORE, &unknown),
              PLAT_MSG_TRUNC | PLAT_MSG_CTRUNC | PLAT_MSG_EOR | PLAT_MSG_WAITALL);
    EXPECT_EQ(unknown, MSG_MORE);
    EXPECT_EQ(clib_msgflags_from_plat(PLAT_MSG_CTRUNC | PLAT_MSG_OOB), MSG_CTRUNC | MSG_OOB);

    EXPECT_EQ(clib_oflags_to_plat(O_RDWR | O_NONBLOCK | O_APPEND | O_CLOEXEC),
              PLAT_O_RDWR | PLAT_O_NONBLOCK | PLAT_O_APPEND | PLAT_O_CLOEXEC);
    EXPECT_EQ(clib_oflags_to_plat(O_WRONLY | O_CREAT | O_EXCL | O_TRUNC),
              PLAT_O_WRONLY | PLAT_O_CREAT | PLAT_O_EXCL | PLAT_O_TRUNC);
    // On Linux O_SYNC is 04010000 and O_DSYNC 010000 (octal), so a translation bit by bit would
    // add PLAT_O_DSYNC. The full O_SYNC pattern has to be recognised before its O_DSYNC part.
    EXPECT_EQ(clib_oflags_to_plat(O_SYNC), PLAT_O_SYNC) << "Linux's O_SYNC includes O_DSYNC's bit";
    EXPECT_EQ(clib_oflags_to_plat(O_DSYNC), PLAT_O_DSYNC);
    EXPECT_EQ(clib_oflags_from_plat(PLAT_O_RDONLY | PLAT_O_ASYNC), O_RDONLY | O_ASYNC);
    // On the way back the single platform flag must give both Linux bits again.
    EXPECT_EQ(clib_oflags_from_plat(PLAT_O_SYNC), O_SYNC);
}

TEST(Numbering, IoctlsAndErrors)
{
    struct {
        unsigned long linux_v;
        uint32_t plat_v;
    } cmds[] = {{FIONREAD, 0x4004667f}, {FIONBIO, 0x8004667e}, {FIOASYNC, 0x8004667d}, {SIOCATMARK, 0x40047307},
                {SIOCSPGRP, 0x80047308}, {SIOCGPGRP, 0x40047309}, {FIOSETOWN, 0x8004667c}, {FIOGETOWN, 0x4004667b}};
    for (auto &c : cmds)
        EXPECT_EQ(clib_ioctl_to_plat(c.linux_v), c.plat_v) << std::hex << c.linux_v;
    // A terminal request has no platform code, and here the answer for that is 0, not -1, since
    // the result is unsigned.
    EXPECT_EQ(clib_ioctl_to_plat(TCGETS), 0u);

    // The first three platform errors fold onto a Linux number that programs know, so the
    // translation cannot be undone: after it, ERESTART and a plain EINTR look the same.
    EXPECT_EQ(clib_errno_from_plat(EMSGOVERRUN), EMSGSIZE);
    EXPECT_EQ(clib_errno_from_plat(EENDIAN), EPROTO);
    EXPECT_EQ(clib_errno_from_plat(ERESTART), EINTR);
    EXPECT_EQ(clib_errno_from_plat(ECONNREFUSED), ECONNREFUSED) << "host numbers pass as they are";
}

TEST(Numbering, SocketAddresses)
{
    struct sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(0x1234);
    inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
    uint8_t out[128];
    // The return value is the length written, and it matches byte 0. Linux's two-byte family
    // becomes a length byte (0x10) and a family byte (2); port and address stay in network order.
    ASSERT_EQ(clib_sockaddr_to_plat(&in, sizeof in, out, sizeof out), 16);
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0x10, 0x02, 0x12, 0x34, 0xc0, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));

    struct sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    in6.sin6_scope_id = 3;
    // Offsets in the result: length 0, family 1, port 2 to 3, address 8 to 23, scope 24 to 27. The
    // scope is in host order, so finding 3 at byte 24 assumes a little-endian machine.
    ASSERT_EQ(clib_sockaddr_to_plat(&in6, sizeof in6, out, sizeof out), 28);
    EXPECT_EQ(out[0], 28);
    EXPECT_EQ(out[1], 24);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 80);
    EXPECT_EQ(out[8], 0x20);
    EXPECT_EQ(out[9], 0x01);
    EXPECT_EQ(out[24], 3);

    struct sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/tmp/a");
    // The whole 110-byte structure is passed, but the length follows the string: 2 bytes of
    // header, 6 characters and a terminator make 9.
    ASSERT_EQ(clib_sockaddr_to_plat(&un, sizeof un, out, sizeof out), 9);
    EXPECT_EQ(Bytes(out, out + 9), (Bytes{9, 1, '/', 't', 'm', 'p', '/', 'a', 0}));

    // A name as long as the host allows fills sun_path without a terminator; the platform's
    // form has one (2 + 108 + 1 bytes), and it comes back whole.
    struct sockaddr_un full{};
    full.sun_family = AF_UNIX;
    memset(full.sun_path, 'f', sizeof full.sun_path);
    uint8_t longest[128];
    ASSERT_EQ(clib_sockaddr_to_plat(&full, sizeof full, longest, sizeof longest), 111);
    EXPECT_EQ(longest[0], 111);
    EXPECT_EQ(longest[2 + 107], 'f');
    EXPECT_EQ(longest[2 + 108], 0);
    // The 111 bytes are one more than a sockaddr_un holds, so the result needs the larger
    // sockaddr_storage.
    struct sockaddr_storage wide{};
    ASSERT_EQ(clib_sockaddr_from_plat(longest, 111, &wide, sizeof wide), 111);
    EXPECT_EQ(std::string(reinterpret_cast<struct sockaddr_un *>(&wide)->sun_path, 108), std::string(108, 'f'));

    // And back, from what a server sends.
    uint8_t back[128];
    // out still holds the 9 bytes made from "/tmp/a", because the longest name went to a buffer of
    // its own. This check has to stay ahead of the refused cases, which use out again.
    ASSERT_EQ(clib_sockaddr_from_plat(out, 9, back, sizeof back), int(offsetof(struct sockaddr_un, sun_path) + 7));
    EXPECT_STREQ(reinterpret_cast<struct sockaddr_un *>(back)->sun_path, "/tmp/a");
    uint8_t p4[16] = {0x10, 0x02, 0x12, 0x34, 0xc0, 0x00, 0x02, 0x01};
    ASSERT_EQ(clib_sockaddr_from_plat(p4, 16, back, sizeof back), int(sizeof(struct sockaddr_in)));
    auto *b4 = reinterpret_cast<struct sockaddr_in *>(back);
    EXPECT_EQ(b4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(b4->sin_port), 0x1234);
    EXPECT_EQ(b4->sin_addr.s_addr, in.sin_addr.s_addr);

    struct Bad {
        const char *what;
        const void *sa;
        uint32_t len, cap;
        int err;
    };
    struct sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    // sun_path[0] stays zero and the name starts at the next byte, which is how Linux marks an
    // abstract name.
    abstract.sun_path[1] = 'x';
    struct sockaddr pkt{};
    pkt.sa_family = AF_PACKET;
    // Each row is refused for one reason: 8 bytes are half an IPv4 address structure, and the IPv6
    // form needs 28 bytes where only 20 are offered.
    Bad bad[] = {
        {"short IPv4 address", &in, 8, 128, EINVAL},
        {"abstract local name", &abstract, sizeof abstract, 128, EINVAL},
        {"family without a platform form", &pkt, sizeof pkt, 128, EAFNOSUPPORT},
        {"no room", &in6, sizeof in6, 20, ENOSPC},
    };
    for (auto &k : bad) {
        // A successful call need not clear errno, so it is reset to keep the value of the row
        // before from passing this one.
        errno = 0;
        EXPECT_EQ(clib_sockaddr_to_plat(k.sa, k.len, out, k.cap), -1) << k.what;
        EXPECT_EQ(errno, k.err) << k.what;
    }
    // The length byte agrees with the size given and the family is right, so the refusal rests on
    // the size alone: after the port only two of the four address bytes are left.
    uint8_t short4[6] = {6, 2, 0, 80, 1, 2};
    EXPECT_EQ(clib_sockaddr_from_plat(short4, sizeof short4, back, sizeof back), -1) << "an IPv4 address cut short";
}

}  // namespace
