// The packet checker: expectations on a frame's headers, composed layer by layer, checked by a
// parser of its own (offsets and checksums written here from the protocols' definitions, not
// taken from the stack), so that a test can catch the stack's mistakes in the bytes it sends.
//
//   using namespace korvan_test::pkt;
//   EXPECT_TRUE(check(frame, ether().dst(mac("02:00:00:00:00:02")).type(0x0800)
//                            / ipv4().ttl(64).protocol(17).src(ip4("192.0.2.1")).df(true)
//                            / udp().sport(53).dport(4000)
//                            / payload("hello")));
//
// Every layer checks what makes its header sound whether or not the test asks: the IPv4
// version, header length, total length against the bytes there and the header checksum; the
// ICMP, UDP and TCP checksums (UDP and TCP over the pseudo-header). Expectations add field
// values. A failure names the layer, its byte offset, the field, what was there and what was
// expected, and shows the frame in hex. A layer that cannot be parsed (too short, wrong version)
// ends the check there: what follows it has no known place.
//
// A header quoted in an ICMP error (after icmp() or icmp6() of an error type) is checked as
// such: its total length may exceed the bytes quoted, and the transport header after it has no
// length or checksum to check, only the fields its first bytes hold.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace korvan_test::pkt {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ip4 = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;

// ---- Fixtures and values ------------------------------------------------------------------

// Bytes from hex text: pairs of digits, with spaces, newlines, ':' and '-' between them ignored.
// Text that is not hex (or an odd digit) fails the calling test and gives what came before.
Bytes from_hex(std::string_view text);
// "02:00:5e:00:00:01" (the test fails on other text).
Mac mac(std::string_view text);
// "192.0.2.1", "2001:db8::1" (the test fails on other text).
Ip4 ip4(std::string_view text);
Ip6 ip6(std::string_view text);

std::string to_text(const Mac &m);
std::string to_text(const Ip4 &a);
std::string to_text(const Ip6 &a);
// Offset, sixteen bytes in hex and their printable characters, one line each.
std::string hexdump(std::span<const uint8_t> bytes);

// The Internet checksum: the one's complement of the one's-complement sum of the bytes taken as
// big-endian 16-bit words (an odd last byte padded with zero), `partial` a sum already made
// (e.g. of a pseudo-header, as partial_sum gives). Over bytes holding a right checksum it is 0.
uint16_t internet_checksum(std::span<const uint8_t> bytes, uint32_t partial = 0);
// The one's-complement sum itself, folded to 16 bits, to go on with.
uint32_t partial_sum(std::span<const uint8_t> bytes, uint32_t partial = 0);

// TCP flag bits as they stand in the header's flags byte.
enum TcpFlag : uint8_t {
    FIN = 0x01,
    SYN = 0x02,
    RST = 0x04,
    PSH = 0x08,
    ACK = 0x10,
    URG = 0x20,
    ECE = 0x40,
    CWR = 0x80,
};
// "SYN|ACK" ("none" for 0).
std::string tcp_flags_text(uint8_t flags);

// ---- Layers -------------------------------------------------------------------------------

// Where the checking stands in the frame; each layer reads at `off` and moves it on.
struct Cursor {
    std::span<const uint8_t> frame;
    size_t off = 0;            // where the next layer starts
    size_t end = 0;            // where the current packet's bytes end (before link padding)
    bool stop = false;         // a layer could not be parsed: the rest is not checked
    bool quoted = false;       // inside the packet an ICMP error quotes
    bool link_padded = false;  // an Ethernet frame: padding up to the minimum frame may follow
    int net = 0;               // 4 or 6 once a network header was read (for pseudo-headers)
    Ip6 src{}, dst{};          // its addresses (an IPv4 address in the first four bytes)
    std::vector<std::string> failures;

    // Records a failure of `layer` (a name) at the layer's start `at`.
    void fail(const char *layer, size_t at, const std::string &what);
    // True when `need` bytes from `at` are within end; else records that the layer is cut short
    // and stops the check.
    bool have(const char *layer, size_t at, size_t need);
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual void check(Cursor &c) const = 0;
};

// A layer whose expectations are set one by one, each setter returning the layer.
template <class Self>
class Layered : public Layer {
protected:
    template <class T, class V>
    Self &set(T &field, const V &v)
    {
        field = v;
        return static_cast<Self &>(*this);
    }
};

// A list of layers, checked in order from the start of the frame.
class Expect {
public:
    Expect() = default;
    template <class L>
    requires std::derived_from<L, Layer> Expect(const L &layer)
        : layers_{std::make_shared<L>(layer)}  // NOLINT: layers convert
    {}
    Expect &operator/=(const Expect &more);
    const std::vector<std::shared_ptr<const Layer>> &layers() const { return layers_; }

private:
    std::vector<std::shared_ptr<const Layer>> layers_;
};

Expect operator/(Expect a, const Expect &b);

// The failures alone ("" each), for use outside an assertion (e.g. to count matching frames).
std::vector<std::string> failures(std::span<const uint8_t> frame, const Expect &expect);
inline bool matches(std::span<const uint8_t> frame, const Expect &expect)
{
    return failures(frame, expect).empty();
}
// For EXPECT_TRUE / ASSERT_TRUE: success, or the failures and the frame in hex.
testing::AssertionResult check(std::span<const uint8_t> frame, const Expect &expect);

// What a layer read, for a test that goes on with a value the stack chose (a sequence number,
// an identification): give a record to into() and it is filled as the layer is checked.
struct EtherFields {
    Mac dst{}, src{};
    uint16_t type = 0;
};
struct Ipv4Fields {
    uint8_t header_length = 0, tos = 0, ttl = 0, protocol = 0;
    uint16_t total_length = 0, id = 0, frag = 0, checksum = 0;
    Ip4 src{}, dst{};
};
struct Ipv6Fields {
    uint8_t traffic_class = 0, next_header = 0, hop_limit = 0;
    uint32_t flow_label = 0;
    uint16_t payload_length = 0;
    Ip6 src{}, dst{};
};
struct ArpFields {
    uint16_t htype = 0, ptype = 0, op = 0;
    uint8_t hlen = 0, plen = 0;
    Mac sha{}, tha{};
    Ip4 spa{}, tpa{};
};
struct IcmpFields {
    uint8_t type = 0, code = 0;
    uint16_t checksum = 0;
    uint32_t rest = 0;  // bytes 4 to 7
};
struct UdpFields {
    uint16_t sport = 0, dport = 0, length = 0, checksum = 0;
};
struct TcpFields {
    uint16_t sport = 0, dport = 0, window = 0, checksum = 0, urgent = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t header_length = 0, flags = 0;
    Bytes options;
};

class Ether : public Layered<Ether> {
public:
    Ether &dst(const Mac &v) { return set(dst_, v); }
    Ether &src(const Mac &v) { return set(src_, v); }
    Ether &type(uint16_t v) { return set(type_, v); }
    Ether &into(EtherFields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    std::optional<Mac> dst_, src_;
    std::optional<uint16_t> type_;
    EtherFields *out_ = nullptr;
};

// An 802.1Q tag after an Ethernet header whose type is 0x8100.
class Vlan : public Layered<Vlan> {
public:
    Vlan &vid(uint16_t v) { return set(vid_, v); }
    Vlan &pcp(uint8_t v) { return set(pcp_, v); }
    Vlan &type(uint16_t v) { return set(type_, v); }
    void check(Cursor &c) const override;

private:
    std::optional<uint16_t> vid_, type_;
    std::optional<uint8_t> pcp_;
};

// An ARP packet; the address expectations need Ethernet (6) and IPv4 (4) address lengths.
class Arp : public Layered<Arp> {
public:
    Arp &htype(uint16_t v) { return set(htype_, v); }
    Arp &ptype(uint16_t v) { return set(ptype_, v); }
    Arp &hlen(uint8_t v) { return set(hlen_, v); }
    Arp &plen(uint8_t v) { return set(plen_, v); }
    Arp &op(uint16_t v) { return set(op_, v); }
    Arp &sha(const Mac &v) { return set(sha_, v); }
    Arp &spa(const Ip4 &v) { return set(spa_, v); }
    Arp &tha(const Mac &v) { return set(tha_, v); }
    Arp &tpa(const Ip4 &v) { return set(tpa_, v); }
    Arp &into(ArpFields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    std::optional<uint16_t> htype_, ptype_, op_;
    std::optional<uint8_t> hlen_, plen_;
    std::optional<Mac> sha_, tha_;
    std::optional<Ip4> spa_, tpa_;
    ArpFields *out_ = nullptr;
};

class Ipv4 : public Layered<Ipv4> {
public:
    Ipv4 &header_length(uint8_t bytes) { return set(hl_, bytes); }
    Ipv4 &tos(uint8_t v) { return set(tos_, v); }
    Ipv4 &total_length(uint16_t v) { return set(len_, v); }
    Ipv4 &id(uint16_t v) { return set(id_, v); }
    Ipv4 &df(bool v) { return set(df_, v); }
    Ipv4 &mf(bool v) { return set(mf_, v); }
    // In bytes (a multiple of 8, as the header counts in eights).
    Ipv4 &fragment_offset(uint16_t bytes) { return set(fragoff_, bytes); }
    Ipv4 &ttl(uint8_t v) { return set(ttl_, v); }
    Ipv4 &protocol(uint8_t v) { return set(proto_, v); }
    Ipv4 &src(const Ip4 &v) { return set(src_, v); }
    Ipv4 &dst(const Ip4 &v) { return set(dst_, v); }
    Ipv4 &options(const Bytes &v) { return set(options_, v); }
    // The checksum field's value (a right checksum is checked in any case).
    Ipv4 &checksum(uint16_t v) { return set(sum_, v); }
    Ipv4 &into(Ipv4Fields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    std::optional<uint8_t> hl_, tos_, ttl_, proto_;
    std::optional<uint16_t> len_, id_, fragoff_, sum_;
    std::optional<bool> df_, mf_;
    std::optional<Ip4> src_, dst_;
    std::optional<Bytes> options_;
    Ipv4Fields *out_ = nullptr;
};

// The fixed IPv6 header; a layer after it starts right behind the 40 bytes.
class Ipv6 : public Layered<Ipv6> {
public:
    Ipv6 &traffic_class(uint8_t v) { return set(tc_, v); }
    Ipv6 &flow_label(uint32_t v) { return set(flow_, v); }
    Ipv6 &payload_length(uint16_t v) { return set(len_, v); }
    Ipv6 &next_header(uint8_t v) { return set(nh_, v); }
    Ipv6 &hop_limit(uint8_t v) { return set(hlim_, v); }
    Ipv6 &src(const Ip6 &v) { return set(src_, v); }
    Ipv6 &dst(const Ip6 &v) { return set(dst_, v); }
    Ipv6 &into(Ipv6Fields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    std::optional<uint8_t> tc_, nh_, hlim_;
    std::optional<uint32_t> flow_;
    std::optional<uint16_t> len_;
    std::optional<Ip6> src_, dst_;
    Ipv6Fields *out_ = nullptr;
};

// ICMP over IPv4 (checksum over the message) or ICMPv6 (over the IPv6 pseudo-header too). After
// an error type the next layers check the quoted packet.
class Icmp : public Layered<Icmp> {
public:
    explicit Icmp(bool v6) : v6_(v6) {}
    Icmp &type(uint8_t v) { return set(type_, v); }
    Icmp &code(uint8_t v) { return set(code_, v); }
    // Echo request and reply.
    Icmp &id(uint16_t v) { return set(id_, v); }
    Icmp &seq(uint16_t v) { return set(seq_, v); }
    // The next-hop MTU of "fragmentation needed" (low 16 bits of the second word) or ICMPv6's
    // "packet too big" (the whole word).
    Icmp &mtu(uint32_t v) { return set(mtu_, v); }
    // Bytes 4 to 7 as one word (gateway of a redirect, pointer of a parameter problem...).
    Icmp &rest(uint32_t v) { return set(rest_, v); }
    Icmp &into(IcmpFields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    bool v6_;
    std::optional<uint8_t> type_, code_;
    std::optional<uint16_t> id_, seq_;
    std::optional<uint32_t> mtu_, rest_;
    IcmpFields *out_ = nullptr;
};

class Udp : public Layered<Udp> {
public:
    Udp &sport(uint16_t v) { return set(sport_, v); }
    Udp &dport(uint16_t v) { return set(dport_, v); }
    Udp &length(uint16_t v) { return set(len_, v); }
    // Over IPv4 a zero checksum means none was computed, which is accepted unless this is set.
    Udp &checksum_required() { return set(required_, true); }
    Udp &checksum(uint16_t v) { return set(sum_, v); }
    Udp &into(UdpFields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    std::optional<uint16_t> sport_, dport_, len_, sum_;
    bool required_ = false;
    UdpFields *out_ = nullptr;
};

class Tcp : public Layered<Tcp> {
public:
    Tcp &sport(uint16_t v) { return set(sport_, v); }
    Tcp &dport(uint16_t v) { return set(dport_, v); }
    Tcp &seq(uint32_t v) { return set(seq_, v); }
    Tcp &ack(uint32_t v) { return set(ack_, v); }
    Tcp &header_length(uint8_t bytes) { return set(hl_, bytes); }
    // The whole flags byte (e.g. SYN | ACK).
    Tcp &flags(uint8_t v) { return set(flags_, v); }
    // Bits that must be set, bits that must be clear; the others may be either.
    Tcp &flags_set(uint8_t v)
    {
        set_ |= v;
        return *this;
    }
    Tcp &flags_clear(uint8_t v)
    {
        clear_ |= v;
        return *this;
    }
    Tcp &window(uint16_t v) { return set(win_, v); }
    Tcp &urgent(uint16_t v) { return set(urg_, v); }
    Tcp &checksum(uint16_t v) { return set(sum_, v); }
    // Options (the list must be well formed whatever is asked): their raw bytes, padding
    // included; or single options by kind.
    Tcp &options(const Bytes &v) { return set(options_, v); }
    Tcp &no_options() { return set(options_, Bytes{}); }
    Tcp &mss(uint16_t v) { return set(mss_, v); }
    Tcp &wscale(uint8_t v) { return set(wscale_, v); }
    Tcp &sack_permitted(bool v = true) { return set(sackok_, v); }
    // Timestamps: the value, and the echo reply when given.
    Tcp &timestamps(uint32_t val, std::optional<uint32_t> ecr = std::nullopt)
    {
        tsval_ = val;
        tsecr_ = ecr;
        return *this;
    }
    Tcp &has_timestamps(bool v = true) { return set(has_ts_, v); }
    Tcp &into(TcpFields *f) { return set(out_, f); }
    void check(Cursor &c) const override;

private:
    void check_options(Cursor &c, size_t at, std::span<const uint8_t> opts) const;
    std::optional<uint16_t> sport_, dport_, win_, urg_, sum_, mss_;
    std::optional<uint32_t> seq_, ack_, tsval_, tsecr_;
    std::optional<uint8_t> hl_, flags_, wscale_;
    uint8_t set_ = 0, clear_ = 0;
    std::optional<bool> sackok_, has_ts_;
    std::optional<Bytes> options_;
    TcpFields *out_ = nullptr;
};

// The bytes after the last header, up to the packet's end (link padding not included).
class Payload : public Layer {
public:
    explicit Payload(std::optional<Bytes> bytes, std::optional<size_t> size = std::nullopt)
        : bytes_(std::move(bytes)), size_(size)
    {}
    void check(Cursor &c) const override;

private:
    std::optional<Bytes> bytes_;
    std::optional<size_t> size_;
};

inline Ether ether()
{
    return {};
}
inline Vlan vlan()
{
    return {};
}
inline Arp arp()
{
    return {};
}
inline Ipv4 ipv4()
{
    return {};
}
inline Ipv6 ipv6()
{
    return {};
}
inline Icmp icmp()
{
    return Icmp(false);
}
inline Icmp icmp6()
{
    return Icmp(true);
}
inline Udp udp()
{
    return {};
}
inline Tcp tcp()
{
    return {};
}
inline Payload payload(const Bytes &b)
{
    return Payload(b);
}
inline Payload payload(std::string_view s)
{
    return Payload(Bytes(s.begin(), s.end()));
}
inline Payload payload_size(size_t n)
{
    return Payload(std::nullopt, n);
}

}  // namespace korvan_test::pkt
