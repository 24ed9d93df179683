// The tests' own reading and writing of routing-socket messages, from the layout of the
// messages alone (field offsets, header sizes, address rounding), apart from the manager's
// records, so that a mistake in those is not repeated here.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rtcodec {

using Bytes = std::vector<uint8_t>;

// Types, flags, address and metric bits.
enum : uint8_t { ADD = 1, DELETE = 2, CHANGE = 3, GET = 4, LOSING = 5, REDIRECT = 6, MISS = 7, LOCK = 8,
                 RESOLVE = 11, NEWADDR = 12, DELADDR = 13, OIFINFO = 14, IFINFO = 15, IFANNOUNCE = 16 };
enum : int32_t { F_UP = 0x1, F_GATEWAY = 0x2, F_HOST = 0x4, F_DONE = 0x40, F_CLONING = 0x100, F_STATIC = 0x800 };
enum : int32_t { A_DST = 0x1, A_GATEWAY = 0x2, A_NETMASK = 0x4, A_GENMASK = 0x8, A_IFP = 0x10, A_IFA = 0x20,
                 A_AUTHOR = 0x40, A_BRD = 0x80 };
enum : uint32_t { V_MTU = 0x1, V_HOPCOUNT = 0x2, V_EXPIRE = 0x4 };

// Offsets of the route header (76 bytes).
constexpr size_t ROUTE_HDR = 76, O_LEN = 0, O_VERSION = 2, O_TYPE = 3, O_INDEX = 4, O_FLAGS = 8, O_ADDRS = 12,
                 O_PID = 16, O_SEQ = 20, O_ERRNO = 24, O_USE = 28, O_INITS = 32, O_RMX = 36;
// Metric words after O_RMX.
constexpr size_t M_LOCKS = 0, M_MTU = 1, M_HOPCOUNT = 2, M_EXPIRE = 3;

inline uint16_t get16(const Bytes &b, size_t o) { return b.size() >= o + 2 ? uint16_t(b[o] | b[o + 1] << 8) : 0; }
inline uint32_t get32(const Bytes &b, size_t o)
{
    return b.size() >= o + 4 ? uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
                                   uint32_t(b[o + 3]) << 24
                             : 0;
}
inline void put16(Bytes &b, size_t o, uint16_t v)
{
    b[o] = uint8_t(v);
    b[o + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes &b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[o + size_t(i)] = uint8_t(v >> (8 * i));
}

inline size_t rounded(uint8_t len) { return len == 0 ? 4 : (size_t(len) + 3) & ~size_t(3); }

// Socket addresses: IPv4 (16 bytes), a mask of a prefix length (cut after its last non-zero
// byte when `trim`), a link address naming an interface.
inline Bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0}; }
inline Bytes mask4(int len, bool trim = false)
{
    Bytes m = {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < len; i++)
        m[4 + size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    if (trim) {
        size_t n = 8;
        while (n > 4 && m[n - 1] == 0)
            n--;
        m.resize(n);
        m[0] = uint8_t(n);
    }
    return m;
}
inline Bytes link(uint16_t index, const std::string &name = "")
{
    Bytes s(20, 0);
    s[1] = 18;
    put16(s, 2, index);
    s[5] = uint8_t(name.size());
    std::memcpy(s.data() + 8, name.data(), name.size());
    s[0] = 20;
    return s;
}

// A request: header fields, then the addresses by bit in order, each rounded.
struct Request {
    uint8_t type = GET;
    int32_t flags = F_UP;
    int32_t seq = 0;
    uint32_t inits = 0;
    uint32_t rmx[10] = {};
    std::map<int, Bytes> addrs;   // by bit
    int32_t extra_bits = 0;       // bits set without an address behind them
    uint8_t version = 3;
    int32_t pid = 0;   // the sender's, for matching answers the manager could not fill in

    Bytes bytes() const
    {
        Bytes out(ROUTE_HDR, 0);
        int32_t bits = extra_bits;
        for (const auto &[bit, sa] : addrs) {
            bits |= bit;
            Bytes a = sa;
            a.resize(rounded(sa.empty() ? 0 : sa[0]), 0);
            out.insert(out.end(), a.begin(), a.end());
        }
        put16(out, O_LEN, uint16_t(out.size()));
        out[O_VERSION] = version;
        out[O_TYPE] = type;
        put32(out, O_FLAGS, uint32_t(flags));
        put32(out, O_ADDRS, uint32_t(bits));
        put32(out, O_PID, uint32_t(pid));
        put32(out, O_SEQ, uint32_t(seq));
        put32(out, O_INITS, inits);
        for (size_t i = 0; i < 10; i++)
            put32(out, O_RMX + 4 * i, rmx[i]);
        return out;
    }
};

// A message read back: header size by type, addresses by their bits.
inline size_t header_size(uint8_t type)
{
    switch (type) {
    case NEWADDR:
    case DELADDR: return 20;
    case OIFINFO: return 84;
    case IFINFO: return 144;
    case IFANNOUNCE:
    case 17: return 24;
    default: return 76;
    }
}

inline int32_t addr_bits(const Bytes &m)
{
    if (m.size() < 4)
        return 0;
    switch (m[O_TYPE]) {
    case NEWADDR:
    case DELADDR:
    case OIFINFO:
    case IFINFO: return int32_t(get32(m, 4));
    case IFANNOUNCE:
    case 17: return 0;
    default: return int32_t(get32(m, O_ADDRS));
    }
}

// The addresses of a message by bit; empty when it does not parse.
inline std::map<int, Bytes> addresses(const Bytes &m)
{
    std::map<int, Bytes> out;
    if (m.size() < 4)
        return out;
    size_t off = header_size(m[O_TYPE]);
    int32_t bits = addr_bits(m);
    for (int i = 0; i < 8; i++) {
        int bit = 1 << i;
        if ((bits & bit) == 0)
            continue;
        if (off >= m.size())
            return {};
        uint8_t len = m[off];
        size_t take = std::min<size_t>(len, m.size() - off);
        out[bit] = Bytes(m.begin() + long(off), m.begin() + long(off + take));
        off += rounded(len);
    }
    return out;
}

// Every byte a listener receives that is not a field or address byte must be zero: the header's
// padding, the rounding behind each address, the tail of the interface name. The first fault
// as text, or "" when there is none.
inline std::string padding_fault(const Bytes &m)
{
    if (m.size() < 4 || get16(m, O_LEN) != m.size())
        return "length field " + std::to_string(get16(m, O_LEN)) + " of " + std::to_string(m.size()) + " bytes";
    uint8_t type = m[O_TYPE];
    size_t hdr = header_size(type);
    if (m.size() < hdr)
        return "short header";
    std::vector<size_t> pads;
    switch (type) {
    case NEWADDR:
    case DELADDR: pads = {14, 15}; break;
    case OIFINFO:
    case IFINFO: pads = {14, 15, 19}; break;   // and the statistics record's own pad byte
    case IFANNOUNCE: {
        size_t nul = 6;
        while (nul < 22 && m[nul] != 0)
            nul++;
        for (size_t i = nul; i < 22; i++)
            pads.push_back(i);
        break;
    }
    default: pads = {6, 7}; break;
    }
    for (size_t p : pads)
        if (m[p] != 0)
            return "header byte " + std::to_string(p) + " is " + std::to_string(m[p]);
    if (type == IFANNOUNCE)
        return m.size() == hdr ? "" : "bytes behind an announcement";
    size_t off = hdr;
    int32_t bits = addr_bits(m);
    for (int i = 0; i < 8; i++) {
        if ((bits & (1 << i)) == 0)
            continue;
        if (off >= m.size())
            return "address " + std::to_string(i) + " missing";
        uint8_t len = m[off];
        size_t end = off + rounded(len);
        if (end > m.size())
            return "address " + std::to_string(i) + " runs past the message";
        for (size_t k = off + (len == 0 ? 0 : len); k < end; k++)
            if (m[k] != 0)
                return "rounding byte " + std::to_string(k - off) + " of address " + std::to_string(i) + " is " +
                       std::to_string(m[k]);
        off = end;
    }
    if (off != m.size())
        return std::to_string(m.size() - off) + " bytes behind the addresses";
    return "";
}

}  // namespace rtcodec
