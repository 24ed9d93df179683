// Routing messages for the tools: parsing, text, and the sysctl dumps.
#include "tools/route/rtmsg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/sysctl/sysctl_kern.h"
#include "tools/route/inet_text.h"

namespace rtmsg {

namespace {

// The size of the fixed part that parse expects before the addresses. An unlisted type is measured
// as a route message, so an unknown message shorter than rt_msghdr is refused.
size_t header_size(int type)
{
    switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return sizeof(struct ifa_msghdr);
    case RTM_OIFINFO:
        return sizeof(struct oif_msghdr);
    case RTM_IFINFO:
        return sizeof(struct if_msghdr);
    case RTM_IFANNOUNCE:
    case RTM_IEEE80211:
        return sizeof(struct if_announcemsghdr);
    default:
        return sizeof(struct rt_msghdr);
    }
}

// Announcements carry an interface name and no address bits, so parse stops after their header.
bool has_addresses(int type) { return type != RTM_IFANNOUNCE && type != RTM_IEEE80211; }

// A view into raw and not a copy, so it holds only while raw is left unchanged. Null if the
// message is too short for the header.
template <typename T>
const T *header_as(const Bytes &raw, size_t size)
{
    return raw.size() >= size ? reinterpret_cast<const T *>(raw.data()) : nullptr;
}

// Joins the names of the set bits with commas, in table order. Each named bit is cleared, and what
// remains is added as one hex number, so unknown bits still show: with a table naming 1 and 4, the
// value 13 gives both names and then 0x8.
std::string names_of(uint32_t v, const std::pair<uint32_t, const char *> *table, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if ((v & table[i].first) == 0)
            continue;
        if (!s.empty())
            s += ',';
        s += table[i].second;
        v &= ~table[i].first;
    }
    if (v != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s0x%x", s.empty() ? "" : ",", v);
        s += buf;
    }
    return s;
}

constexpr std::pair<uint32_t, const char *> route_flags[] = {
    {RTF_UP, "UP"},           {RTF_GATEWAY, "GATEWAY"},   {RTF_HOST, "HOST"},       {RTF_REJECT, "REJECT"},
    {RTF_DYNAMIC, "DYNAMIC"}, {RTF_MODIFIED, "MODIFIED"}, {RTF_DONE, "DONE"},       {RTF_CLONING, "CLONING"},
    {RTF_XRESOLVE, "XRESOLVE"}, {RTF_LLINFO, "LLINFO"},   {RTF_STATIC, "STATIC"},   {RTF_BLACKHOLE, "BLACKHOLE"},
    {RTF_CLONED, "CLONED"},   {RTF_ANNOUNCE, "ANNOUNCE"},
};

constexpr std::pair<uint32_t, const char *> iface_flags[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},     {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},     {IFF_PROMISC, "PROMISC"},     {IFF_ALLMULTI, "ALLMULTI"}, {IFF_OACTIVE, "OACTIVE"},
    {IFF_SIMPLEX, "SIMPLEX"}, {IFF_LINK0, "LINK0"},         {IFF_LINK1, "LINK1"},     {IFF_LINK2, "LINK2"},
    {IFF_MULTICAST, "MULTICAST"},
};

constexpr std::pair<uint32_t, const char *> addr_bits[] = {
    {RTA_DST, "DST"}, {RTA_GATEWAY, "GATEWAY"}, {RTA_NETMASK, "NETMASK"}, {RTA_GENMASK, "GENMASK"},
    {RTA_IFP, "IFP"}, {RTA_IFA, "IFA"},         {RTA_AUTHOR, "AUTHOR"},   {RTA_BRD, "BRD"},
};

constexpr std::pair<uint32_t, const char *> metric_bits[] = {
    {RTV_MTU, "mtu"},           {RTV_HOPCOUNT, "hopcount"}, {RTV_EXPIRE, "expire"}, {RTV_RPIPE, "recvpipe"},
    {RTV_SPIPE, "sendpipe"},    {RTV_SSTHRESH, "ssthresh"}, {RTV_RTT, "rtt"},       {RTV_RTTVAR, "rttvar"},
};

// Byte i of an address, zero beyond its length.
uint8_t byte_at(const Bytes &sa, size_t i) { return i < sa.size() && i < sa[0] ? sa[i] : 0; }

// Bytes 0, 26 and 255 give 00:1a:ff. The buffer just fits a colon, two digits and the terminator.
std::string hex_colons(const uint8_t *p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", p[i]);
        s += buf;
    }
    return s;
}

}  // namespace

// Reads the address bits straight from the bytes, at offset 4 in address and interface messages
// and at 12 in route messages. This also works for unknown types, for which the header accessors
// return null. A message too short to hold them gives 0.
int Message::bits() const
{
    int32_t b = 0;
    switch (type()) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
        if (raw.size() >= 8)
            std::memcpy(&b, raw.data() + 4, 4);
        return b;
    case RTM_OIFINFO:
    case RTM_IFINFO:
        if (raw.size() >= 8)
            std::memcpy(&b, raw.data() + 4, 4);
        return b;
    case RTM_IFANNOUNCE:
    case RTM_IEEE80211:
        return 0;
    default:
        if (raw.size() >= 16)
            std::memcpy(&b, raw.data() + 12, 4);
        return b;
    }
}

// Relies on the route message types forming one run of numbers from RTM_ADD to RTM_RESOLVE. An
// unknown type gets null here although parse measures it as a route message.
const struct rt_msghdr *Message::rt() const
{
    int t = type();
    return t >= RTM_ADD && t <= RTM_RESOLVE ? header_as<rt_msghdr>(raw, sizeof(rt_msghdr)) : nullptr;
}
const struct ifa_msghdr *Message::ifa() const
{
    int t = type();
    return t == RTM_NEWADDR || t == RTM_DELADDR ? header_as<ifa_msghdr>(raw, sizeof(ifa_msghdr)) : nullptr;
}
const struct if_msghdr *Message::ifm() const
{
    return type() == RTM_IFINFO ? header_as<if_msghdr>(raw, sizeof(if_msghdr)) : nullptr;
}
const struct oif_msghdr *Message::oifm() const
{
    return type() == RTM_OIFINFO ? header_as<oif_msghdr>(raw, sizeof(oif_msghdr)) : nullptr;
}
const struct if_announcemsghdr *Message::ifan() const
{
    int t = type();
    return t == RTM_IFANNOUNCE || t == RTM_IEEE80211 ? header_as<if_announcemsghdr>(raw, sizeof(if_announcemsghdr))
                                                     : nullptr;
}

// Reads one message from the front of p. avail may reach beyond it, and split uses the size of raw
// to find the next one. On failure why says what was wrong, and out may be partly filled.
bool parse(const uint8_t *p, size_t avail, Message *out, std::string *why)
{
    *out = Message{};
    if (avail < 4) {
        *why = "short message";
        return false;
    }
    uint16_t len;
    std::memcpy(&len, p, 2);
    // A length below 4 couldn't cover the length, version and type bytes, and a zero would keep
    // split on the same spot for ever.
    if (len < 4 || len > avail) {
        *why = "length " + std::to_string(len) + " of " + std::to_string(avail) + " bytes";
        return false;
    }
    if (p[2] != RTM_VERSION) {
        *why = "version " + std::to_string(p[2]);
        return false;
    }
    // Must come before the address walk, because bits() reads from raw.
    out->raw.assign(p, p + len);
    size_t hdr = header_size(p[3]);
    if (len < hdr) {
        *why = "header of " + std::to_string(len) + " bytes";
        return false;
    }
    if (!has_addresses(p[3]))
        return true;
    int bits = out->bits();
    size_t off = hdr;
    for (int i = 0; i < RTAX_MAX; i++) {
        if ((bits & (1 << i)) == 0)
            continue;
        // A bit is set but the message has already ended, so the header and the contents disagree.
        if (off >= len) {
            *why = std::string("address ") + addr_bit_names(1u << i) + " missing";
            return false;
        }
        size_t alen = p[off];
        // Addresses are padded to a multiple of 4, and an empty one still takes 4 bytes: lengths
        // 0, 7 and 16 take 4, 8 and 16.
        size_t space = alen == 0 ? 4 : (alen + 3) & ~size_t{3};
        // An address that claims to run past the message is cut at its end; byte_at later reads
        // the missing bytes as zero.
        size_t take = off + alen <= len ? alen : len - off;
        out->addr[i].assign(p + off, p + off + take);
        // A zero-length address is present, which an empty entry would deny. The single 0 keeps
        // it, so a default route's zero-length mask reads as prefix length 0 and run_flush sends
        // it back with its bit set.
        if (out->addr[i].empty())
            out->addr[i].push_back(0);
        off += space;
    }
    return true;
}

// Cuts a sysctl dump into its messages. It stops at the first one that doesn't parse, since the
// start of the next can't be relied on then, and returns those before it.
std::vector<Message> split(const Bytes &buf)
{
    std::vector<Message> out;
    size_t off = 0;
    while (off + 4 <= buf.size()) {
        Message m;
        std::string why;
        if (!parse(buf.data() + off, buf.size() - off, &m, &why))
            break;
        // The size has to be taken before the move, which may leave m empty.
        off += m.raw.size();
        out.push_back(std::move(m));
    }
    return out;
}

const char *type_name(int type)
{
    switch (type) {
    case RTM_ADD: return "RTM_ADD";
    case RTM_DELETE: return "RTM_DELETE";
    case RTM_CHANGE: return "RTM_CHANGE";
    case RTM_GET: return "RTM_GET";
    case RTM_LOSING: return "RTM_LOSING";
    case RTM_REDIRECT: return "RTM_REDIRECT";
    case RTM_MISS: return "RTM_MISS";
    case RTM_LOCK: return "RTM_LOCK";
    case RTM_RESOLVE: return "RTM_RESOLVE";
    case RTM_NEWADDR: return "RTM_NEWADDR";
    case RTM_DELADDR: return "RTM_DELADDR";
    case RTM_OIFINFO: return "RTM_OIFINFO";
    case RTM_IFINFO: return "RTM_IFINFO";
    case RTM_IFANNOUNCE: return "RTM_IFANNOUNCE";
    case RTM_IEEE80211: return "RTM_IEEE80211";
    default: return "RTM_?";
    }
}

std::string route_flag_names(int flags)
{
    return names_of(static_cast<uint32_t>(flags), route_flags, std::size(route_flags));
}
std::string if_flag_names(int flags)
{
    return names_of(static_cast<uint32_t>(flags), iface_flags, std::size(iface_flags));
}
std::string addr_bit_names(int bits) { return names_of(static_cast<uint32_t>(bits), addr_bits, std::size(addr_bits)); }
std::string metric_names(uint32_t bits) { return names_of(bits, metric_bits, std::size(metric_bits)); }

// Unlike the name lists, this drops bits it has no letter for. Case matters: D is dynamic and d
// done, C cloning and c cloned.
std::string route_flag_letters(int flags)
{
    static constexpr std::pair<int, char> letters[] = {
        {RTF_UP, 'U'},      {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'},    {RTF_REJECT, 'R'},   {RTF_DYNAMIC, 'D'},
        {RTF_MODIFIED, 'M'}, {RTF_DONE, 'd'},   {RTF_CLONING, 'C'}, {RTF_XRESOLVE, 'X'}, {RTF_LLINFO, 'L'},
        {RTF_STATIC, 'S'},  {RTF_BLACKHOLE, 'B'}, {RTF_CLONED, 'c'}, {RTF_ANNOUNCE, 'p'},
    };
    std::string s;
    for (const auto &[bit, c] : letters)
        if (flags & bit)
            s += c;
    return s;
}

// Byte 5 holds the length of the name, which is cut to the bytes present. The result is empty both
// for an address that is no link address and for one without a name.
std::string dl_name(const Bytes &sdl)
{
    if (sdl.size() < SDL_DATA_OFF || sdl[1] != FAM_LINK)
        return "";
    size_t nlen = sdl[5];
    if (SDL_DATA_OFF + nlen > sdl.size())
        nlen = sdl.size() - SDL_DATA_OFF;
    return std::string(reinterpret_cast<const char *>(sdl.data()) + SDL_DATA_OFF, nlen);
}

// The index is stored in the machine's own byte order, hence the plain copy. 0 means there is
// none.
uint16_t dl_index(const Bytes &sdl)
{
    if (sdl.size() < 4 || sdl[1] != FAM_LINK)
        return 0;
    uint16_t idx;
    std::memcpy(&idx, sdl.data() + 2, 2);
    return idx;
}

std::string addr_text(const Bytes &sa)
{
    // Too short to hold a family byte. A zero-length address shows as none, a single byte claiming
    // more as short.
    if (sa.size() < 2)
        return sa.empty() || sa[0] == 0 ? "(none)" : "(short)";
    char buf[32];
    switch (sa[1]) {
    case FAM_INET: {
        uint8_t a[4];
        for (size_t i = 0; i < 4; i++)
            a[i] = byte_at(sa, 4 + i);
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return buf;
    }
    case FAM_INET6: {
        uint8_t a[16];
        for (size_t i = 0; i < 16; i++)
            a[i] = byte_at(sa, 8 + i);
        uint32_t zone = 0;
        // The zone is put together from its lowest byte up, the order parse_addr writes it in:
        // bytes 2, 0, 0, 0 are zone 2.
        for (size_t i = 0; i < 4; i++)
            zone |= uint32_t(byte_at(sa, 24 + i)) << (8 * i);
        return inet6_text(a) + (zone != 0 ? "%" + zone_text(zone) : "");
    }
    case FAM_LINK: {
        std::string name = dl_name(sa);
        std::string s = name.empty() ? "link#" + std::to_string(dl_index(sa)) : name;
        if (sa.size() >= SDL_DATA_OFF) {
            size_t nlen = sa[5], alen = sa[6];
            // The hardware address follows the name directly, so its start depends on the name's
            // length. It is left out if it would run past the end.
            if (alen != 0 && SDL_DATA_OFF + nlen + alen <= sa.size())
                s += (name.empty() ? " " : " ") + hex_colons(sa.data() + SDL_DATA_OFF + nlen, alen);
        }
        return s;
    }
    default: {
        std::string s = "(family " + std::to_string(sa[1]) + ")";
        if (sa.size() > 2)
            s += " " + hex_colons(sa.data() + 2, sa.size() - 2);
        return s;
    }
    }
}

int prefix_len(const Bytes &mask, int family)
{
    size_t from, to;
    if (family == FAM_INET) {
        from = 4;
        to = 8;
    } else if (family == FAM_INET6) {
        from = 8;
        to = 24;
    } else {
        return -1;
    }
    int len = 0;
    bool ended = false;
    for (size_t i = from; i < to; i++) {
        uint8_t b = byte_at(mask, i);
        for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
            if (b & bit) {
                if (ended)
                    return -1;
                len++;
            } else {
                ended = true;
            }
        }
    }
    return len;
}

// IPv4 masks are always dotted, so gaps show too. IPv6 masks are shown as a length where there is
// one; the rest fall back to hex after the two leading bytes.
std::string mask_text(const Bytes &mask, int family)
{
    if (family == FAM_INET) {
        char buf[20];
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", byte_at(mask, 4), byte_at(mask, 5), byte_at(mask, 6),
                      byte_at(mask, 7));
        return buf;
    }
    int len = prefix_len(mask, family);
    if (len >= 0)
        return "/" + std::to_string(len);
    return mask.size() > 2 ? hex_colons(mask.data() + 2, mask.size() - 2) : "(none)";
}

// Builds a complete socket address from text. Without a family hint IPv4 is tried first, then
// IPv6. out is written only on success.
bool parse_addr(const std::string &text, int family_hint, Bytes *out)
{
    uint8_t a[16];
    if (family_hint != FAM_INET6 && inet4_from_text(text, a)) {
        *out = Bytes(16, 0);
        (*out)[0] = 16;
        (*out)[1] = FAM_INET;
        std::memcpy(out->data() + 4, a, 4);
        return true;
    }
    // An IPv6 address may name its zone: fe80::1%ltap0 or fe80::1%2.
    std::string addr = text;
    uint32_t zone = 0;
    if (size_t pct = text.find('%'); pct != std::string::npos && family_hint != FAM_INET) {
        addr = text.substr(0, pct);
        zone = zone_index(text.substr(pct + 1));
        // 0 means the zone names no known interface, and the address is refused rather than used
        // without its zone.
        if (zone == 0)
            return false;
    }
    if (family_hint != FAM_INET && inet6_from_text(addr, a)) {
        *out = Bytes(28, 0);
        (*out)[0] = 28;
        (*out)[1] = FAM_INET6;
        std::memcpy(out->data() + 8, a, 16);
        for (size_t i = 0; i < 4; i++)
            (*out)[24 + i] = static_cast<uint8_t>(zone >> (8 * i));
        return true;
    }
    return false;
}

// Sets the first len bits after the address offset. For IPv4 and 20, the last step is i = 19:
// third address byte, bit 0x10, giving 255.255.240.0. The family byte is set, and callers that
// send the mask clear it.
Bytes prefix_mask(int family, int len)
{
    Bytes m = family == FAM_INET6 ? Bytes(28, 0) : Bytes(16, 0);
    m[0] = static_cast<uint8_t>(m.size());
    m[1] = static_cast<uint8_t>(family);
    size_t base = family == FAM_INET6 ? 8 : 4;
    for (int i = 0; i < len; i++)
        m[base + static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return m;
}

// Carries index and name but no hardware address. A name is cut to 16 bytes, and the result is
// never smaller than sockaddr_dl.
Bytes link_addr(uint16_t index, const std::string &name)
{
    size_t nlen = std::min<size_t>(name.size(), 16);
    Bytes sdl(std::max<size_t>(SDL_DATA_OFF + nlen, sizeof(struct sockaddr_dl)), 0);
    sdl[0] = static_cast<uint8_t>(sdl.size());
    sdl[1] = FAM_LINK;
    std::memcpy(sdl.data() + 2, &index, 2);
    sdl[5] = static_cast<uint8_t>(nlen);
    std::memcpy(sdl.data() + SDL_DATA_OFF, name.data(), nlen);
    return sdl;
}

// Asks for the size first and then for the data. The table can grow between the two calls, which
// shows as ENOMEM, so the pair is repeated up to eight times before giving up.
int sysctl_read(const std::vector<int> &name, Bytes *out)
{
    for (int tries = 0; tries < 8; tries++) {
        size_t len = 0;
        // A failure with errno 0 becomes EIO, as callers take 0 for success.
        if (clib_sysctl(name.data(), static_cast<unsigned>(name.size()), nullptr, &len, nullptr, 0) != 0)
            return errno != 0 ? errno : EIO;
        out->assign(len, 0);
        size_t got = len;
        if (clib_sysctl(name.data(), static_cast<unsigned>(name.size()), out->data(), &got, nullptr, 0) == 0) {
            // The data may have shrunk since the size was asked for; split must not see the unused
            // zeros at the end.
            out->resize(got);
            return 0;
        }
        if (errno != ENOMEM)
            return errno != 0 ? errno : EIO;
    }
    return ENOMEM;
}

// Family 0 asks for the routes of all families. On an error out is left untouched.
int dump_routes(int family, std::vector<Message> *out)
{
    Bytes buf;
    int error = sysctl_read({CTL_NET, FAM_ROUTE, 0, family, NET_RT_DUMP, 0}, &buf);
    if (error == 0)
        *out = split(buf);
    return error;
}

// The list also holds the interfaces' address messages, so callers pick out those for which ifm()
// isn't null.
int list_interfaces(std::vector<Message> *out)
{
    Bytes buf;
    int error = sysctl_read({CTL_NET, FAM_ROUTE, 0, 0, NET_RT_IFLIST, 0}, &buf);
    if (error == 0)
        *out = split(buf);
    return error;
}

std::string if_name(const std::vector<Message> &iflist, uint16_t index)
{
    for (const Message &m : iflist) {
        const if_msghdr *h = m.ifm();
        if (h != nullptr && h->ifm_index == index && !m.addr[RTAX_IFP].empty())
            return dl_name(m.addr[RTAX_IFP]);
    }
    return "";
}

// The list is read once, on first use, and kept for the life of the process, so a long-running
// monitor doesn't list interfaces for each address printed.
const std::vector<Message> &zone_interfaces()
{
    static std::vector<Message> ifs;
    static bool read = false;
    if (!read) {
        // Set before the attempt, so a failed listing isn't repeated; the list stays empty and
        // zones are shown as numbers.
        read = true;
        list_interfaces(&ifs);
    }
    return ifs;
}

std::string zone_text(uint32_t zone)
{
    // Interface indexes have 16 bits. Without the range test, zone 65537 would be cut to 1 and
    // show the name of interface 1.
    std::string name = zone <= 0xffff ? if_name(zone_interfaces(), static_cast<uint16_t>(zone)) : "";
    return name.empty() ? std::to_string(zone) : name;
}

uint32_t zone_index(const std::string &text)
{
    char *end;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // All-digit text is taken as an index and not looked up as a name. Values above 65535 give 0,
    // which parse_addr refuses.
    if (!text.empty() && *end == '\0')
        return v <= 0xffff ? static_cast<uint32_t>(v) : 0;
    for (const Message &m : zone_interfaces()) {
        const if_msghdr *h = m.ifm();
        if (h != nullptr && !m.addr[RTAX_IFP].empty() && dl_name(m.addr[RTAX_IFP]) == text)
            return h->ifm_index;
    }
    return 0;
}

}  // namespace rtmsg
