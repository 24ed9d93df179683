// Routing-socket message layouts on golden bytes written from the layout of each header: a
// route request with two addresses, an address announcement, the interface headers and the
// interface announcement; the rounding of addresses; the header size of each type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sys/route/rtsock_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole object representation, padding included, so each header is zeroed with memset
// before its fields are set; otherwise stray padding bytes would make the comparison fail at
// random.
template <typename T>
Bytes bytes_of(const T &v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Little-endian host: the golden bytes below are in host order of this machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "golden bytes are little-endian");

TEST(RtsockWire, RouteHeaderFields)
{
    struct rt_msghdr h;
    std::memset(&h, 0, sizeof h);
    // The length counts the two 16-byte addresses of a full request, 76 + 16 + 16 = 108 = 0x6c,
    // though only the 76-byte header is built and compared here.
    h.rtm_msglen = 76 + 16 + 16;
    h.rtm_version = RTM_VERSION;
    h.rtm_type = RTM_ADD;
    // Multi-byte fields get a different value in each byte where it matters, so a swapped order or
    // a field of the wrong width shows up in the golden bytes.
    h.rtm_index = 0x0203;
    h.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    h.rtm_addrs = RTA_DST | RTA_GATEWAY;
    h.rtm_pid = 0x11223344;
    h.rtm_seq = 7;
    h.rtm_errno = 17;
    h.rtm_use = 0x55;
    h.rtm_inits = RTV_MTU | RTV_EXPIRE;
    h.rtm_rmx.rmx_locks = 0x1;
    h.rtm_rmx.rmx_mtu = 1500;
    h.rtm_rmx.rmx_expire = 100;
    // The last word of the metrics, at offset 72; it ends the header at 76, so a metric added or
    // widened before it moves these bytes.
    h.rtm_rmx.rmx_pksent = 0xa0b0c0d0;
    const Bytes golden = {
        0x6c, 0x00, 0x03, 0x01,             // length 108, version 3, type 1
        0x03, 0x02, 0x00, 0x00,             // index 0x203, padding
        0x03, 0x08, 0x00, 0x00,             // flags UP|GATEWAY|STATIC
        0x03, 0x00, 0x00, 0x00,             // addresses DST|GATEWAY
        0x44, 0x33, 0x22, 0x11,             // pid
        0x07, 0x00, 0x00, 0x00,             // sequence
        0x11, 0x00, 0x00, 0x00,             // errno
        0x55, 0x00, 0x00, 0x00,             // use
        0x05, 0x00, 0x00, 0x00,             // inits MTU|EXPIRE
        0x01, 0x00, 0x00, 0x00,             // locks (36)
        0xdc, 0x05, 0x00, 0x00,             // mtu (40)
        0x00, 0x00, 0x00, 0x00,             // hop count (44)
        0x64, 0x00, 0x00, 0x00,             // expire (48)
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // receive pipe, send pipe, threshold (52..63)
        0, 0, 0, 0, 0, 0, 0, 0,             // rtt, rttvar (64..71)
        0xd0, 0xc0, 0xb0, 0xa0,             // packets sent (72)
    };
    // Vector equality compares lengths as well, so this also fixes the size of the header at 76
    // bytes.
    EXPECT_EQ(bytes_of(h), golden);
}

TEST(RtsockWire, AddressAndInterfaceHeaders)
{
    struct ifa_msghdr a;
    std::memset(&a, 0, sizeof a);
    a.ifam_msglen = 20;
    a.ifam_version = RTM_VERSION;
    a.ifam_type = RTM_NEWADDR;
    // The four bits 0x04, 0x10, 0x20 and 0x80 combine to the 0xb4 at offset 4.
    a.ifam_addrs = RTA_NETMASK | RTA_IFP | RTA_IFA | RTA_BRD;
    a.ifam_flags = 0x1;
    a.ifam_index = 4;
    a.ifam_metric = 9;
    EXPECT_EQ(bytes_of(a), (Bytes{0x14, 0, 3, 0x0c, 0xb4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0}));

    struct if_msghdr i;
    std::memset(&i, 0, sizeof i);
    i.ifm_msglen = 144;
    i.ifm_version = RTM_VERSION;
    i.ifm_type = RTM_IFINFO;
    i.ifm_flags = 0x8843;
    i.ifm_index = 2;
    // Only the first and last bytes of the data are marked: index 0 must land at offset 16 and
    // index 127 at 16 + 127 = 143, the final byte of the 144-byte message.
    i.ifm_data[0] = 6;      // the statistics record starts at 16
    i.ifm_data[127] = 0xee;
    Bytes b = bytes_of(i);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 17), (Bytes{0x90, 0, 3, 0x0f, 0, 0, 0, 0, 0x43, 0x88, 0, 0, 2, 0, 0, 0, 6}));
    EXPECT_EQ(b[143], 0xee);

    struct oif_msghdr o;
    std::memset(&o, 0, sizeof o);
    o.ifm_msglen = 84;
    o.ifm_version = RTM_VERSION;
    o.ifm_type = RTM_OIFINFO;
    o.ifm_index = 2;
    o.ifm_data.ifi_type = 6;
    o.ifm_data.ifi_addrlen = 6;
    o.ifm_data.ifi_hdrlen = 14;
    o.ifm_data.ifi_mtu = 1500;
    // These three 32-bit fields close the record. The noproto counter sits 56 bytes into the data,
    // at offset 16 + 56 = 72, and the two time words follow at 76 and 80, which ends the message
    // at 84.
    o.ifm_data.ifi_noproto = 0x01020304;
    o.ifm_data.ifi_lastchange_sec = 0x0a0b0c0d;
    o.ifm_data.ifi_lastchange_usec = 0x11;
    b = bytes_of(o);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 24),
              (Bytes{0x54, 0, 3, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 6, 6, 14, 0, 0xdc, 0x05, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 16 + 56, b.end()), (Bytes{4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0x11, 0, 0, 0}));

    struct if_announcemsghdr n;
    std::memset(&n, 0, sizeof n);
    n.ifan_msglen = 24;
    n.ifan_version = RTM_VERSION;
    n.ifan_type = RTM_IFANNOUNCE;
    n.ifan_index = 0x0105;
    // Four characters are copied without a terminator; the memset supplies it. The name fills 16
    // bytes from offset 6, which puts the departure code at 22.
    std::memcpy(n.ifan_name, "tap0", 4);
    n.ifan_what = IFAN_DEPARTURE;
    EXPECT_EQ(bytes_of(n), (Bytes{0x18, 0, 3, 0x10, 5, 1, 't', 'a', 'p', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

// A length is rounded up to a multiple of four, and a zero length still takes 4 bytes, so a walk
// over packed addresses always advances. At the top, 255 gives 256, which no longer fits the type
// of the length itself.
TEST(RtsockWire, AddressesRoundToFourBytes)
{
    struct Case {
        uint8_t len;
        size_t space;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {2, 4}, {4, 4}, {5, 8}, {6, 8}, {16, 16}, {17, 20}, {20, 20},
                          {28, 28}, {29, 32}, {254, 256}, {255, 256}};
    // The length is printed as an int because a uint8_t would be streamed as a character.
    for (const Case &c : cases)
        EXPECT_EQ(rt_sa_space(c.len), c.space) << int(c.len);
}

// Types fall into groups by the header they carry: the route messages share 76 bytes, the two
// address messages 20, and the interface types have 84, 144 or 24. A new message type needs a row
// here.
TEST(RtsockWire, HeaderSizeOfEachType)
{
    struct Case {
        int type;
        size_t len;
    };
    const Case cases[] = {{RTM_ADD, 76},     {RTM_DELETE, 76},   {RTM_CHANGE, 76},    {RTM_GET, 76},
                          {RTM_LOSING, 76},  {RTM_REDIRECT, 76}, {RTM_MISS, 76},      {RTM_LOCK, 76},
                          {RTM_RESOLVE, 76}, {RTM_NEWADDR, 20},  {RTM_DELADDR, 20},   {RTM_OIFINFO, 84},
                          {RTM_IFINFO, 144}, {RTM_IFANNOUNCE, 24}, {RTM_IEEE80211, 24}};
    for (const Case &c : cases)
        EXPECT_EQ(rt_msg_hdrlen(c.type), c.len) << c.type;
}

}  // namespace
