// ifconfig: shows and configures the manager's network interfaces through the client library.
//
//   ifconfig [-a] [-v]                 every interface (-v adds the counters)
//   ifconfig [-v] NAME                 one interface
//   ifconfig NAME up | down            administrative state
//   ifconfig NAME mtu N | metric N     MTU, routing metric
//   ifconfig NAME lladdr XX:..:XX      a new active link-level address
//   ifconfig NAME media WORD           select a media word (hex or decimal)
//   ifconfig NAME tso4 | -tso4 | tso6 | -tso6 | tcp4csum | -tcp4csum | tcp6csum | -tcp6csum
//                                      TCP segmentation, TCP checksums by the interface on or
//                                      off (IPv4, IPv6)
//   ifconfig NAME inet A[/LEN] [D] [netmask M] [broadcast B] [dest D] [alias]
//                                      add an IPv4 address beside the others: its prefix as a
//                                      length or a netmask (dotted or 0x hex; else the address's
//                                      class), its broadcast address (broadcast interfaces) or
//                                      its peer D (point-to-point interfaces, also as a second
//                                      address); an address there already takes the new words
//   ifconfig NAME inet A[/LEN] -alias | delete
//                                      remove an IPv4 address
//   ifconfig NAME inet6 A[%ZONE][/LEN] ...  IPv6 addresses (inet6.cpp)
//   ifconfig NAME create | destroy     make or remove a cloned interface (lo1 ...)
//   ifconfig NAME tunnel A B ...       tunnel words (tunnel.cpp)
//   ifconfig -C                        the interface cloners
//
// Settings take the manager's superuser; anyone may look.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_media.h"
#include "inet6.h"
#include "tunnel.h"
#include "wireless.h"

namespace {

// Parses the command line, then either prints interfaces or changes one of them through ioctl
// requests to the manager. main() opens the shared local socket and fills all_interfaces before
// anything else looks at them, since show() uses the socket and zones() searches the list. Showing
// gathers each interface's flags, media, addresses and counters with separate requests.
// Configuring walks the words from left to right and acts on them in turn, except that up and down
// are only noted in updown and applied by main() after the other words succeeded. Exit status 1
// reports a failed request, 2 a wrong command line.
int sock = -1;
bool verbose = false;

// The IPv4 address requests go to an inet socket, whose protocol serves them (the local socket
// above serves the interface requests): made on first need, -1 while IPv4 cannot be had.
int inet_sock()
{
    // -2 means not tried yet and -1 means tried and failed. The socket is therefore requested once
    // per run, and a failure is remembered instead of being retried by each caller.
    static int s = -2;
    if (s == -2)
        s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    return s;
}

// The request of one ifaliasreq (SIOCAIFADDR): name, address, broadcast, netmask.
struct ifaliasreq {
    char ifra_name[IFREQ_NAMSIZ];
    uint8_t ifra_addr[16];
    uint8_t ifra_broadaddr[16];
    uint8_t ifra_mask[16];
};
// The name takes 16 bytes and the three socket addresses 16 each, 64 in all. The request number
// carries the argument's length, so a struct of another size would not match what the manager
// copies; the build stops instead.
static_assert(sizeof(ifaliasreq) == 64 && IOCPARM_LEN(SIOCAIFADDR) == 64, "ifaliasreq");

// Reads errno, so call it straight after the failed request, before another library call can
// change it. It returns 1 so that callers can write "return fail(...)"; a null name leaves out the
// interface part of the message.
int fail(const char *what, const char *name)
{
    std::fprintf(stderr, "ifconfig: %s%s%s: %s\n", name != nullptr ? name : "", name != nullptr ? ": " : "", what,
                 std::strerror(errno));
    return 1;
}

// Zeroing first and copying at most one byte less than the field keeps ifr_name terminated. A
// longer name would be cut short here, which is why main() refuses names of IFREQ_NAMSIZ
// characters or more.
struct ifreq request(const std::string &name)
{
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, name.c_str(), sizeof r.ifr_name - 1);
    return r;
}

// Every interface name and its addresses, in list order.
struct iface {
    std::string name;
    std::vector<std::vector<uint8_t>> addrs;   // socket addresses
};

// Fills out with one iface per run of list entries, or returns -1 with errno from the request. The
// size needed is not known beforehand, so the request is repeated with a larger buffer until the
// answer leaves room to spare.
int list_interfaces(std::vector<iface> *out)
{
    std::vector<uint8_t> buf(16 * IFREQ_SIZE);
    for (;;) {
        // ifc_len goes in as the room in the buffer and comes back as the bytes filled. The embed
        // entry says where in the request the buffer pointer sits and which memory it stands for.
        struct ifconf ifc = {static_cast<int32_t>(buf.size()), 0};
        struct clib_embed e = {offsetof(struct ifconf, ifc_buf), buf.data(), buf.size()};
        if (clib_ioctl_embedded(sock, SIOCGIFCONF, &ifc, sizeof ifc, &e, 1) < 0)
            return -1;
        // A list that was cut short can look like one that just fits, so the answer is taken as
        // complete only when one more entry would still have fitted. With 16 entries of room, 15
        // returned are accepted, while 16 returned double the buffer to 32 and ask again. From 1
        // MiB on the answer is taken as it is, which ends the loop.
        if (static_cast<size_t>(ifc.ifc_len) + IFREQ_SIZE <= buf.size() || buf.size() >= (1u << 20)) {
            buf.resize(static_cast<size_t>(ifc.ifc_len));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    for (size_t off = 0; off + IFREQ_SIZE <= buf.size(); off += IFREQ_SIZE) {
        const auto *r = reinterpret_cast<const struct ifreq *>(buf.data() + off);
        std::string name(r->ifr_name, strnlen(r->ifr_name, IFREQ_NAMSIZ));
        // An interface has one entry per address, and entries next to each other with the same
        // name are merged. The name is added before the address is looked at, so an interface
        // without a usable address is still listed.
        if (out->empty() || out->back().name != name)
            out->push_back({name, {}});
        const uint8_t *sa = buf.data() + off + IFREQ_ADDR_OFF;
        // The first byte of a socket address is its own length. Requiring at least 2 means every
        // stored address has a family byte, which show() and show_address() read as sa[1] without
        // checking.
        if (sa[0] >= 2 && sa[0] <= 128)
            out->back().addrs.emplace_back(sa, sa + sa[0]);
    }
    return 0;
}

// The interfaces as the manager listed them, for the zones of link-local addresses.
std::vector<iface> all_interfaces;

// The index stands in bytes 2 and 3 of the link-level address, low byte first: 0x01 0x02 gives
// 0x0201, or 513. An interface with no link-level address yields 0, the value zones uses for
// "none".
uint16_t link_index(const iface &ifc)
{
    for (const auto &sa : ifc.addrs)
        if (sa.size() >= 4 && sa[1] == PLAT_AF_LINK)
            return static_cast<uint16_t>(sa[2] | sa[3] << 8);
    return 0;
}

// Both lookups search all_interfaces at the time they are called, so the static object may be
// built early, but the list must be filled before a lookup is made.
const ifconfig_inet6::zones &zones()
{
    static const ifconfig_inet6::zones z = {
        [](const std::string &n) -> uint32_t {
            for (const iface &ifc : all_interfaces)
                if (ifc.name == n)
                    return link_index(ifc);
            return 0;
        },
        [](uint32_t index) -> std::string {
            for (const iface &ifc : all_interfaces)
                if (link_index(ifc) == index)
                    return ifc.name;
            return "";
        },
    };
    return z;
}

// Joins the names of the set bits with commas in table order, so up and broadcast give
// "UP,BROADCAST". Bits without a table entry add nothing here; show() prints the whole word in hex
// beside the names, so they stay visible.
std::string flag_names(uint32_t f)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
        {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"},
        {IFF_NOARP, "NOARP"},     {IFF_PROMISC, "PROMISC"},     {IFF_ALLMULTI, "ALLMULTI"},
        {IFF_OACTIVE, "OACTIVE"}, {IFF_SIMPLEX, "SIMPLEX"},     {IFF_LINK0, "LINK0"},
        {IFF_LINK1, "LINK1"},     {IFF_LINK2, "LINK2"},         {IFF_MULTICAST, "MULTICAST"},
    };
    std::string s;
    for (const auto &[bit, n] : names)
        if (f & bit) {
            if (!s.empty())
                s += ',';
            s += n;
        }
    return s;
}

std::string media_text(int word)
{
    // The type part of the word decides how the subtype is read, so wireless words go to their own
    // decoder before the Ethernet subtypes are tried.
    if (IFM_TYPE(word) == IFM_IEEE80211)
        return ifconfig_wireless::media_text(word);
    if (IFM_TYPE(word) != IFM_ETHER)
        return "0x" + std::to_string(word);
    std::string s = "Ethernet ";
    switch (IFM_SUBTYPE(word)) {
    case IFM_AUTO:
        s += "autoselect";
        break;
    case IFM_NONE:
        s += "none";
        break;
    case IFM_10_T:
        s += "10baseT";
        break;
    case IFM_100_TX:
        s += "100baseTX";
        break;
    case IFM_1000_T:
        s += "1000baseT";
        break;
    case IFM_10G_T:
        s += "10Gbase-T";
        break;
    default:
        s += "subtype " + std::to_string(IFM_SUBTYPE(word));
    }
    if (word & IFM_FDX)
        s += " full-duplex";
    if (word & IFM_HDX)
        s += " half-duplex";
    return s;
}

void show_media(const std::string &name)
{
    struct ifmediareq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifm_name, name.c_str(), sizeof req.ifm_name - 1);
    if (clib_ioctl(sock, SIOCGIFMEDIA, &req) < 0)
        return;   // no media list (loopback, tunnels ...)
    std::string line = "\tmedia: " + media_text(req.ifm_current);
    // The active word is added only when it differs from the selected one, as when autoselect has
    // settled on a particular speed.
    if (req.ifm_active != req.ifm_current)
        line += " (" + media_text(req.ifm_active) + ")";
    std::printf("%s\n", line.c_str());
    // IFM_ACTIVE means something only while IFM_AVALID is set; without it no status line is
    // printed, rather than a misleading "no carrier".
    if (req.ifm_status & IFM_AVALID)
        std::printf("\tstatus: %s\n", (req.ifm_status & IFM_ACTIVE) ? "active" : "no carrier");
    // The first request carried no buffer and brought back just the number of media words. That
    // count sizes the buffer for a second request, which fetches the words themselves. The second
    // answer rewrites ifm_count, so the loop is bounded by the buffer as well as by the new count.
    if (verbose && req.ifm_count > 0) {
        std::vector<int32_t> words(static_cast<size_t>(req.ifm_count));
        struct clib_embed e = {offsetof(struct ifmediareq, ifm_ulist), words.data(), words.size() * sizeof(int32_t)};
        if (clib_ioctl_embedded(sock, SIOCGIFMEDIA, &req, sizeof req, &e, 1) == 0)
            for (size_t i = 0; i < words.size() && i < static_cast<size_t>(req.ifm_count); i++)
                std::printf("\tsupported media: %s\n", media_text(words[i]).c_str());
    }
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
    std::string s;
    // Room for a colon, two hex digits and the terminator. The first byte goes without the colon,
    // so 0x02 0x0a becomes "02:0a".
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// The mask, and the broadcast or peer address, of this very address (SIOCGIFALIAS names it):
// false when the manager does not answer the request.
bool show_alias(const std::string &name, const std::vector<uint8_t> &sa)
{
    ifaliasreq ra;
    std::memset(&ra, 0, sizeof ra);
    std::strncpy(ra.ifra_name, name.c_str(), sizeof ra.ifra_name - 1);
    std::memcpy(ra.ifra_addr, sa.data(), sa.size() < 16 ? sa.size() : 16);
    struct ifreq f = request(name);
    // Both answers are fetched before anything is printed. A false return therefore leaves the
    // "inet A.B.C.D" line as it was, and show_address() can go on with its older requests on that
    // same line.
    if (inet_sock() < 0 || clib_ioctl(inet_sock(), SIOCGIFALIAS, &ra) != 0 || clib_ioctl(sock, SIOCGIFFLAGS, &f) != 0)
        return false;
    const uint8_t *m = ra.ifra_mask;
    std::printf(" netmask 0x%02x%02x%02x%02x", m[4], m[5], m[6], m[7]);
    const uint8_t *o = ra.ifra_broadaddr;
    // One field of the answer holds either the broadcast address or the peer, and the interface
    // flags tell which. If neither flag is set, or the field carries no IPv4 family, it is left
    // out.
    if (o[1] == PLAT_AF_INET && (f.ifr_flags & (IFF_BROADCAST | IFF_POINTOPOINT)))
        std::printf(" %s %u.%u.%u.%u", (f.ifr_flags & IFF_BROADCAST) ? "broadcast" : "-->", o[4], o[5], o[6], o[7]);
    return true;
}

void show_address(const std::string &name, const std::vector<uint8_t> &sa)
{
    switch (sa[1]) {
    case PLAT_AF_LINK: {
        auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(sa.data());
        // The hardware address follows the interface name inside the data, so its end is the
        // header plus both lengths. It is printed only if that end lies within the bytes the list
        // gave.
        if (sdl->sdl_alen > 0 && static_cast<size_t>(SDL_DATA_OFF + sdl->sdl_nlen + sdl->sdl_alen) <= sa.size())
            std::printf("\taddress: %s\n", hex_bytes(CLLADDR(sdl), sdl->sdl_alen).c_str());
        break;
    }
    case PLAT_AF_INET: {
        // The four address bytes stand at offsets 4 to 7, after length, family and port.
        if (sa.size() < 8)
            break;
        std::printf("\tinet %u.%u.%u.%u", sa[4], sa[5], sa[6], sa[7]);
        if (show_alias(name, sa)) {
            std::printf("\n");
            break;
        }
        // The mask, and the broadcast or peer address, of the interface's first address.
        auto ask = [&](unsigned long cmd, const char *label, bool hex) {
            // Each question starts from a fresh request with the address put in, because the
            // answer overwrites the same field. A request that fails prints nothing, so the line
            // simply lacks that part.
            struct ifreq r = request(name);
            std::memcpy(&r.ifr_addr, sa.data(), sa.size() < 16 ? sa.size() : 16);
            if (inet_sock() < 0 || clib_ioctl(inet_sock(), cmd, &r) != 0)
                return;
            auto *m = reinterpret_cast<const uint8_t *>(&r.ifr_addr);
            if (!hex && m[1] != PLAT_AF_INET)
                return;   // (a mask made from the address's class carries no family)
            if (hex)
                std::printf(" %s 0x%02x%02x%02x%02x", label, m[4], m[5], m[6], m[7]);
            else
                std::printf(" %s %u.%u.%u.%u", label, m[4], m[5], m[6], m[7]);
        };
        ask(SIOCGIFNETMASK, "netmask", true);
        struct ifreq f = request(name);
        if (clib_ioctl(sock, SIOCGIFFLAGS, &f) == 0) {
            if (f.ifr_flags & IFF_BROADCAST)
                ask(SIOCGIFBRDADDR, "broadcast", false);
            else if (f.ifr_flags & IFF_POINTOPOINT)
                ask(SIOCGIFDSTADDR, "-->", false);
        }
        std::printf("\n");
        break;
    }
    case PLAT_AF_INET6:
        ifconfig_inet6::show(name, sa, zones());
        break;
    default:
        std::printf("\taddress family %u\n", sa[1]);
    }
}

void show_counters(const std::string &name)
{
    struct ifreq r = request(name);
    if (clib_ioctl(sock, SIOCGIFDATA, &r) < 0)
        return;
    struct if_data d;
    std::memcpy(&d, r.ifr_ifru.ifru_data, sizeof d);
    std::printf("\tinput: %llu packets, %llu bytes, %llu multicasts, %llu errors, %llu queue drops, %llu unknown protocol\n",
                (unsigned long long)d.ifi_ipackets, (unsigned long long)d.ifi_ibytes,
                (unsigned long long)d.ifi_imcasts, (unsigned long long)d.ifi_ierrors,
                (unsigned long long)d.ifi_iqdrops, (unsigned long long)d.ifi_noproto);
    std::printf("\toutput: %llu packets, %llu bytes, %llu multicasts, %llu errors, %llu collisions\n",
                (unsigned long long)d.ifi_opackets, (unsigned long long)d.ifi_obytes,
                (unsigned long long)d.ifi_omcasts, (unsigned long long)d.ifi_oerrors,
                (unsigned long long)d.ifi_collisions);
}

int show(const iface &ifc)
{
    struct ifreq r = request(ifc.name);
    if (clib_ioctl(sock, SIOCGIFFLAGS, &r) < 0)
        return fail("SIOCGIFFLAGS", ifc.name.c_str());
    auto flags = static_cast<uint32_t>(r.ifr_flags);
    // MTU and metric get requests of their own, since the answers share one union in ifreq. Only
    // the flags are essential: without them show() fails, while a missing MTU or metric counts as
    // 0, and a metric of 0 is not printed.
    struct ifreq m = request(ifc.name);
    int mtu = clib_ioctl(sock, SIOCGIFMTU, &m) == 0 ? m.ifr_mtu : 0;
    struct ifreq me = request(ifc.name);
    int metric = clib_ioctl(sock, SIOCGIFMETRIC, &me) == 0 ? me.ifr_metric : 0;
    std::printf("%s: flags=0x%x<%s> mtu %d", ifc.name.c_str(), flags, flag_names(flags).c_str(), mtu);
    if (metric != 0)
        std::printf(" metric %d", metric);
    std::printf("\n");
    ifconfig_tunnel::show(sock, ifc.name);
    // The addresses are walked twice so that the link-level address comes before the media lines
    // and the protocol addresses after them, whatever their order in the list.
    for (const auto &sa : ifc.addrs)
        if (sa[1] == PLAT_AF_LINK)
            show_address(ifc.name, sa);
    show_media(ifc.name);
    if (inet_sock() >= 0)
        ifconfig_wireless::show(inet_sock(), ifc.name);
    for (const auto &sa : ifc.addrs)
        if (sa[1] != PLAT_AF_LINK)
            show_address(ifc.name, sa);
    if (verbose)
        show_counters(ifc.name);
    return 0;
}

int set_flag(const std::string &name, bool up)
{
    // The flags are set as a whole word, so the current ones are read first and only IFF_UP is
    // changed. Sending IFF_UP alone would clear the other flags that can be set.
    struct ifreq r = request(name);
    if (clib_ioctl(sock, SIOCGIFFLAGS, &r) < 0)
        return fail("SIOCGIFFLAGS", name.c_str());
    r.ifr_flags = up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP);
    if (clib_ioctl(sock, SIOCSIFFLAGS, &r) < 0)
        return fail("SIOCSIFFLAGS", name.c_str());
    return 0;
}

bool parse_int(const char *s, long min, long max, long *v)
{
    char *end;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal: "1500" and "0x5dc" are the same, but
    // "010" is 8. errno is cleared beforehand because strtol sets it on overflow and does not
    // reset it on success. Empty text, trailing characters and values out of range are refused,
    // and *v is then left alone.
    long x = std::strtol(s, &end, 0);
    if (errno != 0 || *end != '\0' || end == s || x < min || x > max)
        return false;
    *v = x;
    return true;
}

bool parse_inet(const std::string &text, uint8_t addr[4], int *prefix)
{
    std::string a = text;
    *prefix = -1;
    size_t slash = a.find('/');
    if (slash != std::string::npos) {
        long p;
        if (!parse_int(a.c_str() + slash + 1, 0, 32, &p))
            return false;
        *prefix = static_cast<int>(p);
        a.resize(slash);
    }
    unsigned v[4];
    char extra;
    if (std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &extra) != 4)
        return false;
    for (int i = 0; i < 4; i++) {
        if (v[i] > 255)
            return false;
        addr[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

bool parse_addr(const std::string &text, uint8_t addr[4])
{
    int prefix;
    return text.find('/') == std::string::npos && parse_inet(text, addr, &prefix);
}

// A netmask: dotted, or 0x and up to eight hex digits; its one bits leading.
bool parse_mask(const std::string &text, uint8_t mask[4])
{
    uint32_t m = 0;
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        std::string hex = text.substr(2);
        if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        // Short hex is not filled up on the right: "0xff00" is 0x0000ff00, which the test below
        // refuses, while "0xffffff00" passes.
        m = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    } else {
        uint8_t b[4];
        if (!parse_addr(text, b))
            return false;
        m = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    // The inverse of a proper mask is a run of low one bits, and adding 1 to such a run leaves no
    // bit in common. For 0xffffff00 that is 0xff & 0x100, which is 0; for 0xff00ff00 it is
    // 0x00ff00ff & 0x00ff0100, which is not. All zeros and all ones both pass.
    if ((~m & (~m + 1)) != 0)
        return false;   // a one bit after a zero bit
    for (int k = 0; k < 4; k++)
        mask[k] = static_cast<uint8_t>(m >> (24 - 8 * k));
    return true;
}

// Builds a 16-byte IPv4 socket address: length, family, a zero port, the address at offset 4,
// zeros after it. Masks are sent in the same form.
void put_sin(uint8_t *sa, const uint8_t a[4])
{
    std::memset(sa, 0, 16);
    sa[0] = 16;
    sa[1] = PLAT_AF_INET;
    std::memcpy(sa + 4, a, 4);
}

// "up" or "down", wherever it stands among the words: the flag is set after everything else
// the line asks for (its address, MTU, ...), once.
struct flag_word {
    bool given = false;
    bool up = false;
};
flag_word updown;

// Takes an up or down word; 0, or 2 with the message written when both are given.
int take_updown(const std::string &word)
{
    bool up = word == "up";
    // Repeating the same word is harmless; only a contradiction is refused.
    if (updown.given && updown.up != up) {
        std::fprintf(stderr, "ifconfig: up and down: one or the other\n");
        return 2;
    }
    updown = {true, up};
    return 0;
}

bool is_updown(const std::string &word) { return word == "up" || word == "down"; }

// The words of one inet command, checked before the manager is asked anything that changes.
struct inet_words {
    uint8_t addr[4] = {};
    // -1 when the address came without a length, so that /0 can still be told apart.
    int prefix = -1;
    bool has_mask = false, has_broadcast = false, has_dest = false, alias = false, remove = false;
    uint8_t mask[4] = {}, broadcast[4] = {}, dest[4] = {};
};

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ifconfig: inet: %s\n", what.c_str());
    return 2;
}

// 0, or 2 with the message written.
int parse_inet_words(int argc, char **argv, int i, inet_words *w)
{
    if (i >= argc)
        return usage_error("an address is missing");
    if (!parse_inet(argv[i], w->addr, &w->prefix))
        return usage_error(std::string(argv[i]) + ": not an IPv4 address (A.B.C.D or A.B.C.D/LEN, LEN 0 to 32)");
    for (int k = i + 1; k < argc; k++) {
        std::string word = argv[k];
        // Moves the loop's own k on to the value, so the value is not read again as a word. At the
        // end of the line it returns null and leaves k where it is.
        auto value = [&]() -> const char * { return k + 1 < argc ? argv[++k] : nullptr; };
        if (is_updown(word)) {
            if (int rc = take_updown(word))
                return rc;
        } else if (word == "alias" || word == "-alias" || word == "delete") {
            bool remove = word != "alias";
            if (w->alias || w->remove)
                return usage_error(word + ": alias, -alias and delete are given once, one of them");
            (remove ? w->remove : w->alias) = true;
        } else if (word == "netmask") {
            const char *v = value();
            if (v == nullptr)
                return usage_error("netmask: a mask is missing");
            if (w->has_mask || w->prefix >= 0)
                return usage_error("netmask: the prefix is given twice");
            if (!parse_mask(v, w->mask))
                return usage_error(std::string(v) + ": not a netmask (A.B.C.D or 0x hex, its one bits leading)");
            w->has_mask = true;
        } else if (word == "broadcast") {
            const char *v = value();
            if (v == nullptr)
                return usage_error("broadcast: an address is missing");
            if (w->has_broadcast)
                return usage_error("broadcast: given twice");
            if (!parse_addr(v, w->broadcast))
                return usage_error(std::string(v) + ": not an IPv4 address");
            w->has_broadcast = true;
        } else if (word == "dest") {
            const char *v = value();
            if (v == nullptr)
                return usage_error("dest: an address is missing");
            // Also reached when the peer was already given as the second address, since that form
            // sets has_dest too.
            if (w->has_dest)
                return usage_error("dest: the peer is given twice");
            if (!parse_addr(v, w->dest))
                return usage_error(std::string(v) + ": not an IPv4 address");
            w->has_dest = true;
        } else if (k == i + 1 && parse_addr(word, w->dest)) {
            w->has_dest = true;   // the two-address form of a point-to-point link
        } else {
            return usage_error(word + ": unknown word");
        }
    }
    if (w->remove && (w->has_mask || w->has_broadcast || w->has_dest))
        return usage_error("-alias and delete take the address alone");
    if (w->has_broadcast && w->has_dest)
        return usage_error("broadcast and dest: an interface has one or the other");
    return 0;
}

int inet(const std::string &name, int argc, char **argv, int i)
{
    inet_words w;
    if (int rc = parse_inet_words(argc, argv, i, &w))
        return rc;
    if (inet_sock() < 0) {
        std::fprintf(stderr, "ifconfig: inet: no IPv4 socket: %s\n", std::strerror(errno));
        return 1;
    }
    if (w.remove) {
        struct ifreq r = request(name);
        put_sin(reinterpret_cast<uint8_t *>(&r.ifr_addr), w.addr);
        if (clib_ioctl(inet_sock(), SIOCDIFADDR, &r) < 0)
            return fail("SIOCDIFADDR", name.c_str());
        return 0;
    }
    // A broadcast address or a peer only where the interface has one.
    if (w.has_broadcast || w.has_dest) {
        // The flags decide which second address the interface can have. The check comes before the
        // request is built, so a mismatch is reported as a usage error and nothing has been
        // changed.
        struct ifreq f = request(name);
        if (clib_ioctl(sock, SIOCGIFFLAGS, &f) < 0)
            return fail("SIOCGIFFLAGS", name.c_str());
        if (w.has_dest && !(f.ifr_flags & IFF_POINTOPOINT))
            return usage_error(name + " is not a point-to-point interface: no peer address");
        if (w.has_broadcast && !(f.ifr_flags & IFF_BROADCAST))
            return usage_error(name + " is not a broadcast interface: no broadcast address");
    }
    ifaliasreq ra;
    std::memset(&ra, 0, sizeof ra);
    std::strncpy(ra.ifra_name, name.c_str(), sizeof ra.ifra_name - 1);
    put_sin(ra.ifra_addr, w.addr);
    if (w.prefix >= 0) {
        // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For
        // /20 the shift is 12, giving 0xfffff000, stored high byte first as 255.255.240.0.
        uint32_t m = w.prefix == 0 ? 0 : ~0u << (32 - w.prefix);
        for (int k = 0; k < 4; k++)
            w.mask[k] = static_cast<uint8_t>(m >> (24 - 8 * k));
        w.has_mask = true;
    }
    // With neither a length nor a netmask the mask field stays all zero, without length or family.
    // A /0 does go through put_sin(), so the two cases reach the manager as different requests.
    if (w.has_mask)
        put_sin(ra.ifra_mask, w.mask);
    // (The second address of the request is the broadcast address or the peer.)
    if (w.has_dest)
        put_sin(ra.ifra_broadaddr, w.dest);
    else if (w.has_broadcast)
        put_sin(ra.ifra_broadaddr, w.broadcast);
    if (clib_ioctl(inet_sock(), SIOCAIFADDR, &ra) < 0)
        return fail("SIOCAIFADDR", name.c_str());
    return 0;
}

int lladdr(const std::string &name, const char *text)
{
    unsigned v[6];
    char extra;
    // As in parse_inet(), the extra character must stay unread: exactly six conversions mean six
    // groups and nothing after them.
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &extra) != 6) {
        std::fprintf(stderr, "ifconfig: %s: not a link-level address\n", text);
        return 2;
    }
    struct if_laddrreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.iflr_name, name.c_str(), sizeof r.iflr_name - 1);
    r.flags = IFLR_ACTIVE;
    auto *sdl = reinterpret_cast<struct sockaddr_dl *>(r.addr);
    // The name length stays 0 from the memset, so the six address bytes begin right at sdl_data,
    // and the total length is the header plus 6.
    sdl->sdl_len = SDL_DATA_OFF + 6;
    sdl->sdl_family = PLAT_AF_LINK;
    sdl->sdl_alen = 6;
    for (int k = 0; k < 6; k++)
        reinterpret_cast<uint8_t *>(sdl->sdl_data)[k] = static_cast<uint8_t>(v[k]);
    if (clib_ioctl(sock, SIOCALIFADDR, &r) < 0)
        return fail("SIOCALIFADDR", name.c_str());
    return 0;
}

int cloners()
{
    // The first request has no buffer and only learns how many cloners there are. The second
    // supplies room for that many fixed-size names; with a total of 0 it is skipped and an empty
    // line is printed.
    struct if_clonereq req = {0, 0, 0};
    if (clib_ioctl(sock, SIOCIFGCLONERS, &req) < 0)
        return fail("SIOCIFGCLONERS", nullptr);
    std::vector<char> names(static_cast<size_t>(req.ifcr_total) * IFREQ_NAMSIZ + IFREQ_NAMSIZ);
    req.ifcr_count = req.ifcr_total;
    struct clib_embed e = {offsetof(struct if_clonereq, ifcr_buffer), names.data(), names.size()};
    if (req.ifcr_total > 0 && clib_ioctl_embedded(sock, SIOCIFGCLONERS, &req, sizeof req, &e, 1) < 0)
        return fail("SIOCIFGCLONERS", nullptr);
    // Bounded by both numbers, since the second answer may change them. A name may fill its slot
    // without a terminator, hence strnlen.
    for (int i = 0; i < req.ifcr_total && i < req.ifcr_count; i++)
        std::printf("%s%s", i ? " " : "", std::string(&names[static_cast<size_t>(i) * IFREQ_NAMSIZ],
                                                       strnlen(&names[static_cast<size_t>(i) * IFREQ_NAMSIZ],
                                                               IFREQ_NAMSIZ)).c_str());
    std::printf("\n");
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: ifconfig [-a] [-v] [name]\n"
                 "       ifconfig name up | down | mtu N | metric N | lladdr ADDR | media WORD\n"
                 "       ifconfig name [-]tso4 | [-]tso6 | [-]tcp4csum | [-]tcp6csum\n"
                 "       ifconfig name inet ADDR[/LEN] [DEST] [netmask MASK] [broadcast ADDR] [dest DEST] [alias]\n"
                 "       ifconfig name inet ADDR -alias | delete\n"
                 "%s"
                 "       ifconfig name create | destroy\n"
                 "%s"
                 "%s"
                 "       ifconfig -C\n",
                 ifconfig_inet6::kUsage, ifconfig_tunnel::kUsage, ifconfig_wireless::kUsage);
    return 2;
}

// The send capabilities a word turns on or off ("tso4", "-tso6", "-tcp6csum", ...): the bit,
// or 0.
int capability_bit(const std::string &word)
{
    struct cap_word {
        const char *word;
        int bit;
    };
    static constexpr cap_word kWords[] = {{"tso4", IFCAP_TSOv4},
                                          {"tso6", IFCAP_TSOv6},
                                          {"tcp4csum", IFCAP_CSUM_TCPv4},
                                          {"tcp6csum", IFCAP_CSUM_TCPv6}};
    // Only the name is matched here; the caller looks at the leading dash to choose on or off. A
    // result of 0 tells configure() that this is not a capability word.
    const std::string bare = word[0] == '-' ? word.substr(1) : word;
    for (const cap_word &c : kWords)
        if (bare == c.word)
            return c.bit;
    return 0;
}

int set_capability(const std::string &name, int bit, bool on)
{
    struct ifcapreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifcr_name, name.c_str(), sizeof r.ifcr_name - 1);
    // The request writes all send capabilities at once, so the current set is read first and one
    // bit is changed. The bit is widened to 64 bits before it is inverted, so that clearing it
    // keeps every other bit.
    if (clib_ioctl(sock, SIOCGIFCAP, &r) < 0)
        return fail("SIOCGIFCAP", name.c_str());
    if (on)
        r.ifcr_capenable_tx |= static_cast<uint64_t>(bit);
    else
        r.ifcr_capenable_tx &= ~static_cast<uint64_t>(bit);
    if (clib_ioctl(sock, SIOCSIFCAP, &r) < 0)
        return fail("SIOCSIFCAP", name.c_str());
    return 0;
}

int configure(const std::string &name, int argc, char **argv, int i)
{
    std::string word = argv[i];
    long v;
    if (is_updown(word)) {
        if (int rc = take_updown(word))
            return rc;
        return i + 1 < argc ? configure(name, argc, argv, i + 1) : 0;
    }
    if (word == "create" || word == "destroy") {
        struct ifreq r = request(name);
        if (clib_ioctl(sock, word == "create" ? SIOCIFCREATE : SIOCIFDESTROY, &r) < 0)
            return fail(word == "create" ? "SIOCIFCREATE" : "SIOCIFDESTROY", name.c_str());
        return i + 1 < argc ? configure(name, argc, argv, i + 1) : 0;
    }
    if (word == "inet")
        return inet(name, argc, argv, i + 1);
    if (word == "inet6")
        return ifconfig_inet6::configure(name, argc, argv, i + 1, zones());
    if (ifconfig_tunnel::is_tunnel_word(word)) {
        // used comes back as the number of words taken, counting the first one, so i + used is the
        // next word to handle.
        int used = 0;
        if (int rc = ifconfig_tunnel::configure(sock, name, argc, argv, i, &used))
            return rc;
        return i + used < argc ? configure(name, argc, argv, i + used) : 0;
    }
    if (ifconfig_wireless::is_wireless_word(word)) {
        if (inet_sock() < 0)
            return fail("socket", name.c_str());
        int used = 0;
        if (int rc = ifconfig_wireless::configure(inet_sock(), name, argc, argv, i, &used))
            return rc;
        return i + used < argc ? configure(name, argc, argv, i + used) : 0;
    }
    if (int bit = capability_bit(word)) {
        if (int rc = set_capability(name, bit, word[0] != '-'))
            return rc;
        return i + 1 < argc ? configure(name, argc, argv, i + 1) : 0;
    }
    // The words from here on need a value after them, so a word standing last on the line gets the
    // usage text.
    if (i + 1 >= argc)
        return usage();
    const char *arg = argv[i + 1];
    if (word == "lladdr")
        return lladdr(name, arg);
    if (word == "mtu" || word == "metric" || word == "media") {
        // A metric may be negative, an MTU may not. A media word may use all 32 bits, so its upper
        // limit is 0xffffffff, and it is then stored in a signed field.
        if (!parse_int(arg, word == "metric" ? -2147483647L : 0, word == "media" ? 0xffffffffL : 2147483647L, &v)) {
            std::fprintf(stderr, "ifconfig: %s: bad %s\n", arg, word.c_str());
            return 2;
        }
        struct ifreq r = request(name);
        uint32_t cmd;
        if (word == "mtu") {
            r.ifr_mtu = static_cast<int32_t>(v);
            cmd = SIOCSIFMTU;
        } else if (word == "metric") {
            r.ifr_metric = static_cast<int32_t>(v);
            cmd = SIOCSIFMETRIC;
        } else {
            r.ifr_media = static_cast<int32_t>(v);
            cmd = SIOCSIFMEDIA;
        }
        if (clib_ioctl(sock, cmd, &r) < 0)
            return fail(word == "mtu" ? "SIOCSIFMTU" : word == "metric" ? "SIOCSIFMETRIC" : "SIOCSIFMEDIA",
                        name.c_str());
        return i + 2 < argc ? configure(name, argc, argv, i + 2) : 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char **argv)
{
    int i = 1;
    bool list_cloners = false;
    // Options end at the first argument without a leading dash, so "-tso4" after the interface
    // name is left for configure(). Letters may be joined, as in "-av", and a lone "-" is taken as
    // a name. -a changes nothing, because listing every interface is what happens without a name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        for (const char *p = argv[i] + 1; *p; p++) {
            if (*p == 'a')
                continue;
            if (*p == 'v')
                verbose = true;
            else if (*p == 'C')
                list_cloners = true;
            else
                return usage();
        }
    }
    sock = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    if (sock < 0) {
        std::fprintf(stderr, "ifconfig: cannot reach the manager: %s\n", std::strerror(errno));
        return 1;
    }
    if (list_cloners)
        return cloners();
    std::vector<iface> &all = all_interfaces;
    if (list_interfaces(&all) < 0)
        return fail("SIOCGIFCONF", nullptr);
    if (i >= argc) {
        int rc = 0;
        // A failure on one interface does not stop the listing; it only makes the final exit
        // status nonzero.
        for (const iface &ifc : all)
            rc |= show(ifc);
        return rc;
    }
    std::string name = argv[i++];
    if (name.size() >= IFREQ_NAMSIZ) {
        std::fprintf(stderr, "ifconfig: %s: name too long\n", name.c_str());
        return 2;
    }
    if (i < argc) {
        // Returning here on failure also means that a noted up or down is not applied: an
        // interface whose address could not be set is not brought up.
        if (int rc = configure(name, argc, argv, i))
            return rc;
        return updown.given ? set_flag(name, updown.up) : 0;
    }
    for (const iface &ifc : all)
        if (ifc.name == name)
            return show(ifc);
    // Not in the list by that name: ask the interface itself (an index, an "en" name).
    errno = ENXIO;
    struct ifreq r = request(name);
    if (clib_ioctl(sock, SIOCGIFFLAGS, &r) < 0)
        return fail("SIOCGIFFLAGS", name.c_str());
    // The address list is empty here, so only what can be asked by name is shown: flags, MTU,
    // metric, tunnel, media, wireless and, with -v, the counters.
    return show({name, {}});
}
