// The inet domain and its protocol switch: the family record, which slot each protocol number
// reaches, the flags that decide socket semantics, and the address functions of sockaddr_in.
#include <gtest/gtest.h>

#include "net_env.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_var.h"
#include "sys/socket/sockaddr.h"

using namespace nettest;

namespace {

// Checks the fixed tables through which the inet domain finds its protocols. ip_protox turns the
// protocol number of a datagram into an index of inetsw_default, while pffindproto and pffindtype
// find an entry of the same array for a new socket, so the slot numbers here tie both paths
// together. The last test leaves the tables for the sockaddr_in helpers. No test sends a packet or
// depends on another having run.
class Proto : public InetTest {};

TEST_F(Proto, DomainRecord)
{
    EXPECT_EQ(inetdomain.dom_family, AF_INET);
    EXPECT_STREQ(inetdomain.dom_name, "internet");
    EXPECT_EQ(inetdomain.dom_protoswNPROTOSW - inetdomain.dom_protosw, 17);
    // Counted in bits, unlike dom_sa_cmpofs below: 32 bits are the 4 bytes of length, family and
    // port before the address.
    EXPECT_EQ(inetdomain.dom_rtoffset, 32);
    EXPECT_EQ(inetdomain.dom_maxrtkey, 16);
    EXPECT_EQ(inetdomain.dom_sa_cmpofs, 4);
    EXPECT_EQ(inetdomain.dom_sa_cmplen, 4);
    EXPECT_EQ(inetdomain.dom_ifqueues[0], &ipintrq);
    EXPECT_EQ(reinterpret_cast<const void *>(inetdomain.dom_sa_any), &in_any);
    EXPECT_EQ(in_any.sin_len, 16);
    EXPECT_EQ(in_any.sin_family, AF_INET);
    EXPECT_EQ(in_any.sin_addr.s_addr, 0u);
    EXPECT_EQ(pffinddomain(AF_INET), &inetdomain);
    EXPECT_EQ(ipintrq.maxlen, 256);
}

TEST_F(Proto, ProtocolNumbersReachTheirSlots)
{
    struct Case {
        int proto, slot;
    } const cases[] = {
        {1, 7},  {2, 15}, {4, 11},  {6, 2},  {17, 1}, {41, 12}, {47, 13}, {50, 9},
        {51, 8}, {55, 14}, {108, 10}, {0, 6}, {132, 6}, {255, 6}, {103, 6}, {253, 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_protox[c.proto], c.slot) << "protocol " << c.proto;
    int raw = 0;
    // Counting the raw entries also covers the numbers missing from the table above. Eleven
    // protocols have their own slot (1, 2, 4, 6, 17, 41, 47, 50, 51, 55, 108), which leaves 245,
    // so a new slot changes this figure.
    for (int p = 0; p < IPPROTO_MAX; p++)
        raw += ip_protox[p] == 6;
    EXPECT_EQ(raw, 256 - 11) << "every number without a slot of its own goes to the raw slot";
}

TEST_F(Proto, SlotsAndTheirFlags)
{
    struct Case {
        int slot, type, proto;
        unsigned flags;
        bool input;
    } const cases[] = {
        {0, 0, 0, 0, false},          {1, SOCK_DGRAM, 17, 0x8103, true}, {2, SOCK_STREAM, 6, 0xc1ac, true},
        {3, 0, 0, 0, false},          {6, SOCK_RAW, 255, 0x103, true},   {7, SOCK_RAW, 1, 0x8043, false},
        {8, SOCK_RAW, 51, 0x3, true}, {9, SOCK_RAW, 50, 0x3, true},      {10, SOCK_RAW, 108, 0x3, true},
        {11, SOCK_RAW, 4, 0x43, true}, {12, SOCK_RAW, 41, 0x43, true},   {13, SOCK_RAW, 47, 0x43, true},
        {14, SOCK_RAW, 55, 0x43, true}, {15, SOCK_RAW, 2, 0x43, true},   {16, SOCK_RAW, 0, 0x8043, true},
    };
    // Flags are compared whole, so one bit more or less fails. A false input only skips the
    // handler check; it does not demand a null pr_input.
    for (const auto &c : cases) {
        const struct protosw &pr = inetsw_default[c.slot];
        EXPECT_EQ(pr.pr_type, c.type) << "slot " << c.slot;
        EXPECT_EQ(pr.pr_protocol, c.proto) << "slot " << c.slot;
        EXPECT_EQ(pr.pr_flags, c.flags) << "slot " << c.slot;
        if (c.input) {
            EXPECT_NE(pr.pr_input, nullptr) << "slot " << c.slot;
        }
    }
    EXPECT_EQ(inetsw_default[0].pr_init, ip_init);
    EXPECT_EQ(inetsw_default[0].pr_slowtimo, ip_slowtimo);
    EXPECT_EQ(inetsw_default[0].pr_drain, ip_drain);
    EXPECT_EQ(inetsw_default[3].pr_domain, nullptr);
    EXPECT_EQ(inetsw_default[15].pr_fasttimo, igmp_fasttimo);
    EXPECT_EQ(inetsw_default[16].pr_init, rip_init);
    // Sockets find the protocols by type and number through the domain's array.
    EXPECT_EQ(pffindproto(AF_INET, IPPROTO_UDP, SOCK_DGRAM), &inetsw_default[1]);
    EXPECT_EQ(pffindproto(AF_INET, IPPROTO_TCP, SOCK_STREAM), &inetsw_default[2]);
    // Input and socket lookup part here: ip_protox sends 253 to slot 6, but a raw socket for 253
    // matches no entry by number and gets slot 16, whose protocol is 0.
    EXPECT_EQ(pffindproto(AF_INET, 253, SOCK_RAW), &inetsw_default[16]) << "any other raw protocol: the wildcard";
    EXPECT_EQ(pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW), &inetsw_default[6]);
    EXPECT_EQ(pffindtype(AF_INET, SOCK_DGRAM), &inetsw_default[1]);
}

TEST_F(Proto, AddressPartOfSocketAddresses)
{
    struct Case {
        uint8_t len;
        socklen_t_k want;
    } const cases[] = {{0, 0}, {2, 0}, {4, 0}, {5, 1}, {8, 4}, {16, 4}, {255, 4}};
    // The usable length is what sin_len covers past the first 4 bytes, kept between 0 and 4: 2
    // gives 0, 5 gives 1, 255 gives 4.
    for (const auto &c : cases) {
        struct sockaddr_in sin{};
        sin.sin_len = c.len;
        sin.sin_family = AF_INET;
        // 99 is no valid answer, so a helper that leaves n unwritten is caught.
        socklen_t_k n = 99;
        sockaddr_in_addrlen(sintosa(&sin), &n);
        EXPECT_EQ(n, c.want) << "length " << int(c.len);
        n = 99;
        EXPECT_EQ(sockaddr_in_addr(sintosa(&sin), &n), &sin.sin_addr);
        EXPECT_EQ(n, c.want);
        EXPECT_EQ(sockaddr_in_const_addr(sintosa(&sin), nullptr), &sin.sin_addr) << "a null length is allowed";
    }
    // Nothing to compare: the call only has to survive a null length.
    sockaddr_in_addrlen(reinterpret_cast<const struct sockaddr *>(&in_any), nullptr);
    struct sockaddr_in a, b;
    // Same address with ports 7 and 9, which must compare equal because the comparison starts at
    // byte 4, behind the port.
    sockaddr_in_init(&a, hton32(0xc0000201), hton16(7));
    sockaddr_in_init(&b, hton32(0xc0000201), hton16(9));
    EXPECT_EQ(sockaddr_cmp(sintosa(&a), sintosa(&b)), 0) << "only the address takes part in comparisons";
    b.sin_addr.s_addr = hton32(0xc0000202);
    EXPECT_NE(sockaddr_cmp(sintosa(&a), sintosa(&b)), 0);
}

}  // namespace
