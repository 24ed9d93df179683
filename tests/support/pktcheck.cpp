/*
 * Checks the bytes of a frame against a list of expected protocol layers and gathers the
 * mismatches as text. failures() walks one Cursor through the layers in order: a layer reads its
 * header at c.off, compares the fields the test asked for and moves off past it. The IP layers
 * also leave their addresses for later checksums and shrink c.end to the packet's own length. An
 * ICMP error switches the cursor to quoted mode, in which later layers expect a packet that may be
 * cut. A header that cannot be parsed sets stop, and no later layer runs.
 */
#include "pktcheck.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "plat/byteorder.h"

namespace korvan_test::pkt {

namespace {

constexpr size_t kEtherHeader = 14;
constexpr size_t kEtherMinFrame = 60;  // without the frame check sequence
// Hardware and protocol types, the two address lengths and the operation; the addresses after them
// vary in size.
constexpr size_t kArpFixed = 8;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpMinHeader = 20;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;

std::string hex(uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, (unsigned long long)v);
    return buf;
}

std::string dec(uint64_t v)
{
    return std::to_string(v);
}

// Compares one field: an empty want means the test does not care, so nothing is recorded. A
// mismatch is added to the cursor's failures and checking goes on, so one run can show several
// wrong fields. show is called only on a mismatch.
template <class T, class Show>
void expect_field(Cursor &c, const char *layer, size_t at, const char *name, const std::optional<T> &want, const T &got,
                  Show show)
{
    if (want && !(*want == got))
        c.fail(layer, at, std::string(name) + " is " + show(got) + ", expected " + show(*want));
}

// T is deduced from both want and got, so the two types must agree; this is why callers cast
// computed values, as in uint16_t(tci & 0x0fff).
template <class T>
void expect_num(Cursor &c, const char *layer, size_t at, const char *name, const std::optional<T> &want, T got)
{
    expect_field(c, layer, at, name, want, got, [](T v) { return dec(v); });
}

// Shows two hex digits per byte of the field's type, so a 16-bit 0x800 prints as 0x0800.
template <class T>
void expect_hex(Cursor &c, const char *layer, size_t at, const char *name, const std::optional<T> &want, T got)
{
    expect_field(c, layer, at, name, want, got, [](T v) { return hex(v, 2 * sizeof(T)); });
}

// Copies N bytes without a bounds check; callers must have passed have() for the range first.
template <size_t N>
std::array<uint8_t, N> read_array(std::span<const uint8_t> f, size_t at)
{
    std::array<uint8_t, N> a{};
    for (size_t i = 0; i < N; i++)
        a[i] = f[at + i];
    return a;
}

std::string bytes_text(std::span<const uint8_t> b)
{
    std::string out;
    for (size_t i = 0; i < b.size(); i++) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", b[i]);
        out += buf;
    }
    return out.empty() ? "(none)" : out;
}

// The sum of the pseudo-header of RFC 768/793 (IPv4) or RFC 8200 (IPv6) for an upper-layer
// packet of `length` bytes and protocol `proto`.
uint32_t pseudo_sum(const Cursor &c, uint8_t proto, size_t length)
{
    // Sized for the IPv6 form. The IPv4 form fills the first 12 bytes: source, destination, a zero
    // byte, the protocol and the 16-bit length. Any net other than 4 takes the IPv6 path, so
    // callers rule out 0 beforehand.
    uint8_t ph[40] = {};
    if (c.net == 4) {
        std::copy(c.src.begin(), c.src.begin() + 4, ph);
        std::copy(c.dst.begin(), c.dst.begin() + 4, ph + 4);
        ph[9] = proto;
        put_be16(ph, 10, uint16_t(length));
        return partial_sum(std::span<const uint8_t>(ph, 12));
    }
    std::copy(c.src.begin(), c.src.end(), ph);
    std::copy(c.dst.begin(), c.dst.end(), ph + 16);
    put_be32(ph, 32, uint32_t(length));
    ph[39] = proto;
    return partial_sum(std::span<const uint8_t>(ph, 40));
}

// Checks the checksum field at `field` of the bytes [at, end) (with `partial` for a
// pseudo-header): the value that stands there against the one the other bytes call for.
void expect_sum(Cursor &c, const char *layer, size_t at, size_t end, size_t field, uint32_t partial)
{
    uint16_t stands = get_be16(c.frame.data(), field);
    // The sum is taken over a copy with the field zeroed, as the sender computes it. `field` is an
    // offset in the frame, hence field - at: with an IPv4 header at 14, the checksum at 24 is byte
    // 10 of the copy.
    Bytes copy(c.frame.begin() + long(at), c.frame.begin() + long(end));
    put_be16(copy.data(), field - at, 0);
    uint16_t right = internet_checksum(copy, partial);
    if (stands != right)
        c.fail(layer, at, "checksum " + hex(stands, 4) + " is wrong (" + hex(right, 4) + " is right)");
}

// Types whose body quotes the packet that caused them: destination unreachable, source quench,
// redirect, time exceeded and parameter problem.
bool is_icmp4_error(uint8_t type)
{
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}
// ICMPv6 keeps types 0 to 127 for errors and 128 upwards for informational messages such as echo.
bool is_icmp6_error(uint8_t type)
{
    return type < 128;
}

}  // namespace

// ---- Fixtures and values ------------------------------------------------------------------

Bytes from_hex(std::string_view text)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is waiting. "08 06" gives 0 << 4 | 8 =
    // 0x08, then 0x06. Separators are skipped anywhere, even between the two digits of one byte.
    int high = -1;
    for (char ch : text) {
        if (std::isspace((unsigned char)ch) || ch == ':' || ch == '-')
            continue;
        if (!std::isxdigit((unsigned char)ch)) {
            // ADD_FAILURE marks the test failed without leaving the function, so the caller still
            // gets the bytes read so far.
            ADD_FAILURE() << "from_hex: '" << ch << "' is not a hex digit in \"" << text << "\"";
            return out;
        }
        int v = std::isdigit((unsigned char)ch) ? ch - '0' : std::tolower((unsigned char)ch) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        ADD_FAILURE() << "from_hex: odd number of digits in \"" << text << "\"";
    return out;
}

// The final %c catches trailing text: an exact address converts six items, one with something
// after it seven, and is refused. A refused address comes back as all zeros with the test marked
// failed.
Mac mac(std::string_view text)
{
    Mac m{};
    unsigned v[6];
    char tail;
    std::string s(text);
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
        ADD_FAILURE() << "mac: \"" << text << "\" is not six hex bytes with ':' between them";
        return m;
    }
    for (int i = 0; i < 6; i++) {
        // %x takes wider groups too, so 100 would otherwise be cut to 00 unnoticed.
        if (v[i] > 0xff)
            ADD_FAILURE() << "mac: \"" << text << "\" has a group above ff";
        m[i] = uint8_t(v[i]);
    }
    return m;
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
// writes the address in network order, as it stands in a frame.
Ip4 ip4(std::string_view text)
{
    Ip4 a{};
    if (inet_pton(AF_INET, std::string(text).c_str(), a.data()) != 1)
        ADD_FAILURE() << "ip4: \"" << text << "\" is not an IPv4 address";
    return a;
}

Ip6 ip6(std::string_view text)
{
    Ip6 a{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), a.data()) != 1)
        ADD_FAILURE() << "ip6: \"" << text << "\" is not an IPv6 address";
    return a;
}

std::string to_text(const Mac &m)
{
    // Six pairs of digits, five colons and the terminator make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string to_text(const Ip4 &a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.data(), buf, sizeof buf);
    return buf;
}

std::string to_text(const Ip6 &a)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    return buf;
}

// A line covers 16 bytes: the offset, the hex bytes, then the same bytes as characters with a dot
// for the unprintable. A short last line is filled with three blanks per absent byte, so that the
// character column lines up.
std::string hexdump(std::span<const uint8_t> bytes)
{
    std::string out;
    for (size_t line = 0; line < bytes.size(); line += 16) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%04zx ", line);
        out += buf;
        std::string chars;
        for (size_t i = line; i < line + 16; i++) {
            if (i < bytes.size()) {
                std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
                out += buf;
                chars += std::isprint(bytes[i]) ? char(bytes[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  " + chars + "\n";
    }
    return out;
}

// Adds the bytes as big-endian 16-bit words and folds the carries back in until 16 bits remain:
// 0x1fffe becomes 0xffff. The result is not inverted, so it can be passed on as `partial`, as the
// pseudo-header's is. The earlier piece must then have an even length, because an odd last byte is
// padded with a zero on its right.
uint32_t partial_sum(std::span<const uint8_t> bytes, uint32_t partial)
{
    uint64_t sum = partial;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size())
        sum += uint32_t(bytes[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint32_t(sum);
}

uint16_t internet_checksum(std::span<const uint8_t> bytes, uint32_t partial)
{
    return uint16_t(~partial_sum(bytes, partial) & 0xffff);
}

// Bit i has the name at index i, so 0x12, with bits 1 and 4, reads SYN|ACK.
std::string tcp_flags_text(uint8_t flags)
{
    static const char *const names[8] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG", "ECE", "CWR"};
    std::string out;
    for (int i = 0; i < 8; i++)
        if (flags & (1u << i))
            out += (out.empty() ? "" : "|") + std::string(names[i]);
    return out.empty() ? "none" : out;
}

// ---- Composition --------------------------------------------------------------------------

void Cursor::fail(const char *layer, size_t at, const std::string &what)
{
    // Recording a failure does not set stop; a caller that cannot go on sets it itself.
    failures.push_back(std::string(layer) + " (byte " + std::to_string(at) + "): " + what);
}

// Tests that `need` bytes from `at` lie before c.end, which an IP layer may have moved in from the
// frame's end, so link padding does not pass for header bytes. On failure it records the shortage
// and sets stop, and the caller just returns.
bool Cursor::have(const char *layer, size_t at, size_t need)
{
    if (at + need <= end)
        return true;
    size_t there = at <= end ? end - at : 0;
    fail(layer, at, "cut short: " + std::to_string(there) + " bytes, the header needs " + std::to_string(need));
    stop = true;
    return false;
}

// Order matters: layers run in the order they were joined, outermost first.
Expect &Expect::operator/=(const Expect &more)
{
    layers_.insert(layers_.end(), more.layers_.begin(), more.layers_.end());
    return *this;
}

Expect operator/(Expect a, const Expect &b)
{
    a /= b;
    return a;
}

// An empty result means a match. The walk itself does not report bytes left over after the last
// layer; that is up to layers that look at c.end, such as Payload.
std::vector<std::string> failures(std::span<const uint8_t> frame, const Expect &expect)
{
    Cursor c;
    c.frame = frame;
    c.end = frame.size();
    for (const auto &layer : expect.layers()) {
        if (c.stop)
            break;
        layer->check(c);
    }
    return c.failures;
}

testing::AssertionResult check(std::span<const uint8_t> frame, const Expect &expect)
{
    std::vector<std::string> f = failures(frame, expect);
    if (f.empty())
        return testing::AssertionSuccess();
    std::ostringstream msg;
    msg << "the frame of " << frame.size() << " bytes does not match:\n";
    for (const std::string &line : f)
        msg << "  " << line << "\n";
    msg << hexdump(frame);
    return testing::AssertionFailure() << msg.str();
}

// ---- Layers -------------------------------------------------------------------------------

void Ether::check(Cursor &c) const
{
    const char *L = "Ethernet";
    size_t at = c.off;
    if (!c.have(L, at, kEtherHeader))
        return;
    auto show_mac = [](const Mac &m) { return to_text(m); };
    EtherFields f{read_array<6>(c.frame, at), read_array<6>(c.frame, at + 6), get_be16(c.frame.data(), at + 12)};
    expect_field(c, L, at, "destination", dst_, f.dst, show_mac);
    expect_field(c, L, at, "source", src_, f.src, show_mac);
    expect_hex(c, L, at, "type", type_, f.type);
    // Filled even when a comparison failed, so the test can still look at what the header held.
    if (out_)
        *out_ = f;
    // Only a header at the very start of the frame is the link's own, where padding to the minimum
    // size is to be expected. An Ethernet header further in turns that allowance off.
    c.link_padded = at == 0;
    c.off = at + kEtherHeader;
}

void Vlan::check(Cursor &c) const
{
    const char *L = "VLAN tag";
    size_t at = c.off;
    if (!c.have(L, at, 4))
        return;
    // The layer before has already moved past its type field, so that field lies two bytes back;
    // at < 2 keeps the read from starting before the frame.
    if (at < 2 || get_be16(c.frame.data(), at - 2) != 0x8100)
        c.fail(L, at, "the type before the tag is not 0x8100");
    // The low 12 bits are the id and the top three the priority: 0x6064 is id 100 with priority 3.
    // Bit 12 is not compared.
    uint16_t tci = get_be16(c.frame.data(), at);
    expect_num(c, L, at, "VLAN id", vid_, uint16_t(tci & 0x0fff));
    expect_num(c, L, at, "priority", pcp_, uint8_t(tci >> 13));
    expect_hex(c, L, at, "type", type_, get_be16(c.frame.data(), at + 2));
    c.off = at + 4;
}

void Arp::check(Cursor &c) const
{
    const char *L = "ARP";
    size_t at = c.off;
    if (!c.have(L, at, kArpFixed))
        return;
    const uint8_t *p = c.frame.data();
    ArpFields f;
    f.htype = get_be16(p, at);
    f.ptype = get_be16(p, at + 2);
    f.hlen = p[at + 4];
    f.plen = p[at + 5];
    f.op = get_be16(p, at + 6);
    expect_num(c, L, at, "hardware type", htype_, f.htype);
    expect_hex(c, L, at, "protocol type", ptype_, f.ptype);
    expect_num(c, L, at, "hardware address length", hlen_, f.hlen);
    expect_num(c, L, at, "protocol address length", plen_, f.plen);
    expect_num(c, L, at, "operation", op_, f.op);
    // Each length counts twice, for sender and target: 6 and 4 give 20, so ARP for Ethernet and
    // IPv4 takes 28 bytes in all.
    size_t body = 2 * size_t(f.hlen) + 2 * size_t(f.plen);
    if (!c.have(L, at, kArpFixed + body))
        return;
    // Other address lengths are a failure only if the test asked for an address, so such a packet
    // can still be checked by its fixed fields.
    bool addresses_asked = sha_ || spa_ || tha_ || tpa_;
    if (f.hlen == 6 && f.plen == 4) {
        size_t a = at + kArpFixed;
        f.sha = read_array<6>(c.frame, a);
        f.spa = read_array<4>(c.frame, a + 6);
        f.tha = read_array<6>(c.frame, a + 10);
        f.tpa = read_array<4>(c.frame, a + 16);
        auto show_mac = [](const Mac &m) { return to_text(m); };
        auto show_ip = [](const Ip4 &v) { return to_text(v); };
        expect_field(c, L, at, "sender hardware address", sha_, f.sha, show_mac);
        expect_field(c, L, at, "sender protocol address", spa_, f.spa, show_ip);
        expect_field(c, L, at, "target hardware address", tha_, f.tha, show_mac);
        expect_field(c, L, at, "target protocol address", tpa_, f.tpa, show_ip);
    } else if (addresses_asked) {
        c.fail(L, at, "address lengths " + dec(f.hlen) + " and " + dec(f.plen) + " are not Ethernet's and IPv4's");
    }
    if (out_)
        *out_ = f;
    c.off = at + kArpFixed + body;
}

void Ipv4::check(Cursor &c) const
{
    const char *L = c.quoted ? "quoted IPv4" : "IPv4";
    size_t at = c.off;
    // One byte is enough to tell the version. Looking at it first gives a short packet of another
    // version the right message, not one about its size.
    if (!c.have(L, at, 1))
        return;
    const uint8_t *p = c.frame.data();
    uint8_t version = p[at] >> 4;
    if (version != 4) {
        c.fail(L, at, "version is " + dec(version) + ", not 4");
        c.stop = true;
        return;
    }
    if (!c.have(L, at, kIpv4MinHeader))
        return;
    Ipv4Fields f;
    // The low four bits count 32-bit words: 5 is 20 bytes, the largest value 15 is 60.
    f.header_length = uint8_t((p[at] & 0x0f) * 4);
    f.tos = p[at + 1];
    f.total_length = get_be16(p, at + 2);
    f.id = get_be16(p, at + 4);
    f.frag = get_be16(p, at + 6);
    f.ttl = p[at + 8];
    f.protocol = p[at + 9];
    f.checksum = get_be16(p, at + 10);
    f.src = read_array<4>(c.frame, at + 12);
    f.dst = read_array<4>(c.frame, at + 16);
    // Without a valid header length there is no telling where the next layer begins, so the walk
    // ends here.
    if (f.header_length < kIpv4MinHeader) {
        c.fail(L, at, "header length " + dec(f.header_length) + " is below 20");
        c.stop = true;
        return;
    }
    if (!c.have(L, at, f.header_length))
        return;
    size_t there = c.end - at;
    // The length must agree with the bytes up to c.end, with two allowances: a quoted packet may
    // be cut, and a frame of exactly 60 bytes may be padded. A 28-byte packet in such a frame has
    // 46 bytes there and passes; in a 61-byte frame the surplus is reported.
    if (f.total_length < f.header_length) {
        c.fail(L, at, "total length " + dec(f.total_length) + " is below the header length " + dec(f.header_length));
    } else if (f.total_length > there && !c.quoted) {
        c.fail(L, at, "total length " + dec(f.total_length) + " but only " + dec(there) + " bytes follow");
    } else if (f.total_length < there && !c.quoted && !(c.link_padded && c.end == kEtherMinFrame)) {
        c.fail(L, at,
               "total length " + dec(f.total_length) + " but " + dec(there) + " bytes follow (" +
                   dec(there - f.total_length) + " beyond the packet)");
    }
    expect_num(c, L, at, "header length", hl_, f.header_length);
    expect_hex(c, L, at, "type of service", tos_, f.tos);
    expect_num(c, L, at, "total length", len_, f.total_length);
    expect_hex(c, L, at, "identification", id_, f.id);
    // The word holds three flag bits on top and the offset below them in units of 8 bytes: 0x20b9
    // is MF with offset 185 * 8 = 1480.
    expect_field(c, L, at, "DF", df_, (f.frag & 0x4000) != 0, [](bool b) { return std::string(b ? "set" : "clear"); });
    expect_field(c, L, at, "MF", mf_, (f.frag & 0x2000) != 0, [](bool b) { return std::string(b ? "set" : "clear"); });
    if (f.frag & 0x8000)
        c.fail(L, at, "the reserved flag is set");
    expect_num(c, L, at, "fragment offset (bytes)", fragoff_, uint16_t((f.frag & 0x1fff) * 8));
    expect_num(c, L, at, "TTL", ttl_, f.ttl);
    expect_num(c, L, at, "protocol", proto_, f.protocol);
    auto show_ip = [](const Ip4 &v) { return to_text(v); };
    expect_field(c, L, at, "source", src_, f.src, show_ip);
    expect_field(c, L, at, "destination", dst_, f.dst, show_ip);
    Bytes opts(c.frame.begin() + long(at + kIpv4MinHeader), c.frame.begin() + long(at + f.header_length));
    expect_field(c, L, at, "option list", options_, opts, [](const Bytes &b) { return bytes_text(b); });
    expect_hex(c, L, at, "checksum", sum_, f.checksum);
    // This checksum covers the header with its options but no payload, and takes no pseudo-header,
    // so it can be checked in a quoted packet too.
    expect_sum(c, L, at, at + f.header_length, at + 10, 0);
    if (out_)
        *out_ = f;
    c.net = 4;
    // The cursor's address fields have room for IPv6; IPv4 uses the first four bytes, where
    // pseudo_sum reads them.
    c.src = {};
    c.dst = {};
    std::copy(f.src.begin(), f.src.end(), c.src.begin());
    std::copy(f.dst.begin(), f.dst.end(), c.dst.begin());
    // From here on the packet ends where its length says, which keeps padding out of the next
    // layer's length and checksum: 28 bytes at offset 14 move end from 60 to 42. An impossible
    // length leaves end alone.
    if (!c.quoted && f.total_length >= f.header_length && f.total_length <= there)
        c.end = at + f.total_length;
    c.off = at + f.header_length;
}

void Ipv6::check(Cursor &c) const
{
    const char *L = c.quoted ? "quoted IPv6" : "IPv6";
    size_t at = c.off;
    if (!c.have(L, at, 1))
        return;
    const uint8_t *p = c.frame.data();
    if (p[at] >> 4 != 6) {
        c.fail(L, at, "version is " + dec(p[at] >> 4) + ", not 6");
        c.stop = true;
        return;
    }
    if (!c.have(L, at, kIpv6Header))
        return;
    // The first word is 4 bits of version, 8 of traffic class and 20 of flow label, and the cast
    // drops the version: 0x6ab12345 gives class 0xab and label 0x12345.
    uint32_t word = get_be32(p, at);
    Ipv6Fields f;
    f.traffic_class = uint8_t(word >> 20);
    f.flow_label = word & 0xfffff;
    f.payload_length = get_be16(p, at + 4);
    f.next_header = p[at + 6];
    f.hop_limit = p[at + 7];
    f.src = read_array<16>(c.frame, at + 8);
    f.dst = read_array<16>(c.frame, at + 24);
    // The payload length leaves out the fixed header, so it is compared with what follows these 40
    // bytes. Extension headers would count as payload.
    size_t there = c.end - at - kIpv6Header;
    if (!c.quoted) {
        if (f.payload_length > there)
            c.fail(L, at, "payload length " + dec(f.payload_length) + " but only " + dec(there) + " bytes follow");
        else if (f.payload_length < there && !(c.link_padded && c.end == kEtherMinFrame))
            c.fail(L, at, "payload length " + dec(f.payload_length) + " but " + dec(there) + " bytes follow");
    }
    expect_hex(c, L, at, "traffic class", tc_, f.traffic_class);
    expect_hex(c, L, at, "flow label", flow_, f.flow_label);
    expect_num(c, L, at, "payload length", len_, f.payload_length);
    expect_num(c, L, at, "next header", nh_, f.next_header);
    expect_num(c, L, at, "hop limit", hlim_, f.hop_limit);
    auto show_ip = [](const Ip6 &v) { return to_text(v); };
    expect_field(c, L, at, "source", src_, f.src, show_ip);
    expect_field(c, L, at, "destination", dst_, f.dst, show_ip);
    if (out_)
        *out_ = f;
    c.net = 6;
    c.src = f.src;
    c.dst = f.dst;
    if (!c.quoted && f.payload_length <= there)
        c.end = at + kIpv6Header + f.payload_length;
    c.off = at + kIpv6Header;
}

// Serves both versions: v6_ picks the echo type numbers, the width of the MTU and whether the
// checksum takes a pseudo-header.
void Icmp::check(Cursor &c) const
{
    const char *L = v6_ ? "ICMPv6" : "ICMP";
    size_t at = c.off;
    if (!c.have(L, at, kIcmpHeader))
        return;
    const uint8_t *p = c.frame.data();
    IcmpFields f{p[at], p[at + 1], get_be16(p, at + 2), get_be32(p, at + 4)};
    expect_num(c, L, at, "type", type_, f.type);
    expect_num(c, L, at, "code", code_, f.code);
    bool echo = v6_ ? (f.type == 128 || f.type == 129) : (f.type == 0 || f.type == 8);
    if ((id_ || seq_) && !echo)
        c.fail(L, at, "type " + dec(f.type) + " is not an echo request or reply, which carry an id and sequence");
    // In an echo the second word has the id in its upper half and the sequence in its lower:
    // 0x00070002 is id 7, sequence 2.
    expect_hex(c, L, at, "id", id_, uint16_t(f.rest >> 16));
    expect_num(c, L, at, "sequence", seq_, uint16_t(f.rest));
    // ICMPv4 has the next hop's MTU in the low half of the word, ICMPv6 uses all 32 bits.
    expect_num(c, L, at, "MTU", mtu_, v6_ ? f.rest : (f.rest & 0xffff));
    expect_hex(c, L, at, "second word", rest_, f.rest);
    // The ICMPv6 checksum covers the IPv6 addresses, so an Ipv6 layer must have run before;
    // ICMPv4's covers the message alone. In quoted data the message may be cut, and its sum is not
    // checked.
    if (v6_ && c.net != 6)
        c.fail(L, at, "not inside an IPv6 packet: its checksum cannot be checked");
    else if (!c.quoted)
        expect_sum(c, L, at, c.end, at + 2, v6_ ? pseudo_sum(c, kProtoIcmp6, c.end - at) : 0);
    if (out_)
        *out_ = f;
    // Once set, quoted stays set for the rest of the walk, since what follows an error's header is
    // the packet it reports on.
    c.quoted = c.quoted || (v6_ ? is_icmp6_error(f.type) : is_icmp4_error(f.type));
    c.off = at + kIcmpHeader;
}

void Udp::check(Cursor &c) const
{
    const char *L = c.quoted ? "quoted UDP" : "UDP";
    size_t at = c.off;
    // A quoted datagram may be cut after its first eight bytes, which hold all its header.
    if (!c.have(L, at, kUdpHeader))
        return;
    const uint8_t *p = c.frame.data();
    UdpFields f{get_be16(p, at), get_be16(p, at + 2), get_be16(p, at + 4), get_be16(p, at + 6)};
    expect_num(c, L, at, "source port", sport_, f.sport);
    expect_num(c, L, at, "destination port", dport_, f.dport);
    expect_num(c, L, at, "length", len_, f.length);
    expect_hex(c, L, at, "checksum", sum_, f.checksum);
    if (!c.quoted) {
        size_t there = c.end - at;
        if (f.length != there)
            c.fail(L, at, "length " + dec(f.length) + " but the datagram has " + dec(there) + " bytes");
        // A zero checksum means none was computed: over IPv4 that passes unless required_ is set,
        // over IPv6 it fails. The sum is recomputed only when the length agrees, as a wrong length
        // has been reported already.
        if (c.net == 0)
            c.fail(L, at, "not inside an IP packet: its checksum cannot be checked");
        else if (f.checksum == 0 && c.net == 4 && !required_)
            ;  // sent without a checksum
        else if (f.checksum == 0)
            c.fail(L, at, "checksum is 0 (none computed)");
        else if (f.length == there) {
            // A computed checksum of 0 goes on the wire as 0xffff.
            Bytes copy(c.frame.begin() + long(at), c.frame.begin() + long(c.end));
            put_be16(copy.data(), 6, 0);
            uint16_t right = internet_checksum(copy, pseudo_sum(c, kProtoUdp, there));
            if (right == 0)
                right = 0xffff;
            if (f.checksum != right)
                c.fail(L, at, "checksum " + hex(f.checksum, 4) + " is wrong (" + hex(right, 4) + " is right)");
        }
    }
    if (out_)
        *out_ = f;
    c.off = at + kUdpHeader;
}

void Tcp::check(Cursor &c) const
{
    const char *L = c.quoted ? "quoted TCP" : "TCP";
    size_t at = c.off;
    const uint8_t *p = c.frame.data();
    // Only the ports and the sequence number are compared in this mode; other expectations are not
    // looked at and out_ is left untouched.
    if (c.quoted) {
        // An ICMP error need quote only the first eight bytes: ports and sequence number.
        if (!c.have(L, at, 8))
            return;
        expect_num(c, L, at, "source port", sport_, get_be16(p, at));
        expect_num(c, L, at, "destination port", dport_, get_be16(p, at + 2));
        expect_num(c, L, at, "sequence number", seq_, get_be32(p, at + 4));
        c.off = at + 8;
        return;
    }
    if (!c.have(L, at, kTcpMinHeader))
        return;
    TcpFields f;
    f.sport = get_be16(p, at);
    f.dport = get_be16(p, at + 2);
    f.seq = get_be32(p, at + 4);
    f.ack = get_be32(p, at + 8);
    // The upper four bits count 32-bit words: 0x80 is 32 bytes, of which 12 are options.
    f.header_length = uint8_t((p[at + 12] >> 4) * 4);
    f.flags = p[at + 13];
    f.window = get_be16(p, at + 14);
    f.checksum = get_be16(p, at + 16);
    f.urgent = get_be16(p, at + 18);
    if (f.header_length < kTcpMinHeader) {
        c.fail(L, at, "header length " + dec(f.header_length) + " is below 20");
        c.stop = true;
        return;
    }
    if (!c.have(L, at, f.header_length))
        return;
    if (p[at + 12] & 0x0f)
        c.fail(L, at, "reserved bits are set: " + hex(p[at + 12] & 0x0f, 1));
    expect_num(c, L, at, "source port", sport_, f.sport);
    expect_num(c, L, at, "destination port", dport_, f.dport);
    expect_num(c, L, at, "sequence number", seq_, f.seq);
    expect_num(c, L, at, "acknowledgment number", ack_, f.ack);
    expect_num(c, L, at, "header length", hl_, f.header_length);
    // Flags can be asked for in three ways: flags_ is the exact set, set_ the bits that must be
    // there, clear_ those that must not. With set_ 0x12, a segment carrying 0x10 is reported as
    // without SYN.
    if (flags_ && *flags_ != f.flags)
        c.fail(L, at, "flags are " + tcp_flags_text(f.flags) + ", expected " + tcp_flags_text(*flags_));
    if ((f.flags & set_) != set_)
        c.fail(L, at, "flags are " + tcp_flags_text(f.flags) + ", without " + tcp_flags_text(set_ & ~f.flags));
    if (f.flags & clear_)
        c.fail(L, at, "flags are " + tcp_flags_text(f.flags) + ", with " + tcp_flags_text(f.flags & clear_));
    expect_num(c, L, at, "window", win_, f.window);
    expect_num(c, L, at, "urgent pointer", urg_, f.urgent);
    expect_hex(c, L, at, "checksum", sum_, f.checksum);
    // TCP carries no length of its own, so c.end as the IP layer left it decides both the bytes
    // summed and the length in the pseudo-header.
    if (c.net == 0)
        c.fail(L, at, "not inside an IP packet: its checksum cannot be checked");
    else
        expect_sum(c, L, at, c.end, at + 16, pseudo_sum(c, kProtoTcp, c.end - at));
    f.options.assign(c.frame.begin() + long(at + kTcpMinHeader), c.frame.begin() + long(at + f.header_length));
    check_options(c, at, f.options);
    if (out_)
        *out_ = f;
    c.off = at + f.header_length;
}

// Compares the raw option bytes first, then walks the list and compares the options it knows. A
// malformed list ends the check before that second step. Unknown kinds are stepped over by their
// length, and of an option that occurs twice the last one counts.
void Tcp::check_options(Cursor &c, size_t at, std::span<const uint8_t> opts) const
{
    const char *L = "TCP";
    expect_field(c, L, at, "option list", options_, Bytes(opts.begin(), opts.end()),
                 [](const Bytes &b) { return bytes_text(b); });
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
    bool sackok = false;
    std::optional<std::pair<uint32_t, uint32_t>> ts;
    // Each option: kind 0 ends the list, kind 1 is one byte of padding, any other kind has a
    // length byte counting kind and length too.
    for (size_t i = 0; i < opts.size();) {
        // The bytes 02 04 05 b4 01 03 03 07 read as MSS 0x05b4 = 1460, one byte of padding, then
        // window scale 7.
        uint8_t kind = opts[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        // A length of 0 would leave i where it is and loop for ever, and one past the end would
        // read beyond the options.
        if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size()) {
            c.fail(L, at, "option list malformed at option byte " + dec(i) + " (kind " + dec(kind) + ")");
            return;
        }
        uint8_t len = opts[i + 1];
        // A known kind with the wrong length is reported and then counts as absent, though its
        // stated length still carries the walk to the next option.
        auto want_len = [&](uint8_t n) {
            if (len == n)
                return true;
            c.fail(L, at, "option kind " + dec(kind) + " has length " + dec(len) + ", not " + dec(n));
            return false;
        };
        if (kind == 2 && want_len(4))
            mss = get_be16(opts.data(), i + 2);
        else if (kind == 3 && want_len(3))
            wscale = opts[i + 2];
        else if (kind == 4 && want_len(2))
            sackok = true;
        else if (kind == 8 && want_len(10))
            ts = std::pair(get_be32(opts.data(), i + 2), get_be32(opts.data(), i + 6));
        i += len;
    }
    auto present = [](bool b) { return std::string(b ? "present" : "absent"); };
    // An expected option that is absent has no value to compare, so it gets a message of its own.
    // One that is present but not asked for passes, as mss_ is then empty.
    if (mss_ && !mss)
        c.fail(L, at, "no MSS option, expected " + dec(*mss_));
    else if (mss)
        expect_num(c, L, at, "MSS option", mss_, *mss);
    if (wscale_ && !wscale)
        c.fail(L, at, "no window-scale option, expected " + dec(*wscale_));
    else if (wscale)
        expect_num(c, L, at, "window-scale option", wscale_, *wscale);
    expect_field(c, L, at, "SACK-permitted option", sackok_, sackok, present);
    expect_field(c, L, at, "timestamps option", has_ts_, ts.has_value(), present);
    if (tsval_) {
        if (!ts) {
            c.fail(L, at, "no timestamps option, expected value " + dec(*tsval_));
        } else {
            expect_num(c, L, at, "timestamp value", tsval_, ts->first);
            expect_num(c, L, at, "timestamp echo reply", tsecr_, ts->second);
        }
    }
}

// Takes what lies between c.off and c.end as the payload, so padding is left out once an IP layer
// has run. It does not move the cursor.
void Payload::check(Cursor &c) const
{
    const char *L = "payload";
    size_t at = c.off;
    // n is 0 if off has passed end, and the start is held within the frame, because a subspan
    // beginning beyond it is undefined.
    size_t n = c.end >= at ? c.end - at : 0;
    std::span<const uint8_t> got = c.frame.subspan(std::min(at, c.frame.size()), n);
    if (size_ && n != *size_)
        c.fail(L, at, dec(n) + " bytes, expected " + dec(*size_));
    if (!bytes_)
        return;
    if (n != bytes_->size()) {
        c.fail(L, at, dec(n) + " bytes, expected " + dec(bytes_->size()));
        return;
    }
    // Only the first differing byte is reported, since a shift by one would make nearly all of
    // them differ. Its index counts from the payload's start, not the frame's.
    for (size_t i = 0; i < n; i++) {
        if (got[i] != (*bytes_)[i]) {
            c.fail(L, at, "byte " + dec(i) + " is " + hex(got[i], 2) + ", expected " + hex((*bytes_)[i], 2));
            return;
        }
    }
}

}  // namespace korvan_test::pkt
