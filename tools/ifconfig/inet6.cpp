// ifconfig's inet6 words:
//
//   ifconfig NAME inet6 A[%ZONE][/LEN] [prefixlen LEN] [DEST | dest DEST] [pltime S] [vltime S]
//                 [anycast] [deprecated] [alias]
//                                      add an IPv6 address (prefix length 64 unless given, 128
//                                      with a point-to-point peer DEST), or give an address
//                                      there new lifetimes (seconds, or "infinity") and flags
//   ifconfig NAME inet6 A[%ZONE] -alias | delete
//                                      remove it with its routes
//
// A link-local address names its zone with %NAME or %INDEX, or takes NAME's. The listing shows
// each address with its zone, prefix length, flags and finite lifetimes.
#include "inet6.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/clib.h"
#include "sys/netinet6/in6.h"
#include "tools/route/inet_text.h"

namespace ifconfig_inet6 {

const char *const kUsage =
    "       ifconfig name inet6 ADDR[%ZONE][/LEN] [prefixlen LEN] [DEST] [pltime S] [vltime S] [anycast] [deprecated]\n"
    "       ifconfig name inet6 ADDR[%ZONE] -alias | delete\n";

namespace {

// The IPv6 address requests go to an IPv6 socket, whose protocol serves them.
int inet6_sock()
{
    // The value -2 means not tried yet. A failed open is kept as well, so later calls return the
    // same negative result without trying again.
    static int s = -2;
    if (s == -2)
        s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    return s;
}

// Taking the array by reference keeps its size known, so sizeof is 16 here and not the size of a
// pointer. At most 15 bytes are copied, which leaves the terminator.
void put_name(char (&dst)[16], const std::string &name)
{
    std::memset(dst, 0, sizeof dst);
    std::strncpy(dst, name.c_str(), sizeof dst - 1);
}

bool embeds_zone(const uint8_t a[16])
{
    // Link-local is fe80::/10: febf:: matches because bf & c0 is 80, fec0:: does not. For
    // multicast the low four bits of the second byte are the scope, so ff02::1 and ff12::1 match
    // and ff05::1 does not.
    return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2));
}

std::string address_text(const struct sockaddr_in6 &sa, const zones &z)
{
    std::string s = rtmsg::inet6_text(sa.sin6_addr.s6_addr);
    if (sa.sin6_scope_id != 0) {
        // An index without a name is printed as its number, giving "fe80::1%3" where a known one
        // gives "fe80::1%ltap0".
        std::string n = z.name(sa.sin6_scope_id);
        s += "%" + (n.empty() ? std::to_string(sa.sin6_scope_id) : n);
    }
    return s;
}

struct in6_ifreq address_request(const std::string &ifname, const struct sockaddr_in6 &sa)
{
    struct in6_ifreq r;
    std::memset(&r, 0, sizeof r);
    put_name(r.ifr_name, ifname);
    r.ifr_ifru.ifru_addr = sa;
    return r;
}

std::string lifetime_text(uint32_t seconds)
{
    return seconds == ND6_INFINITE_LIFETIME ? "infinity" : std::to_string(seconds);
}

// Reads errno, so it must directly follow the failed call. It returns 1 for a failed request,
// while usage_error() returns 2 for bad words.
int fail(const char *what, const std::string &name)
{
    std::fprintf(stderr, "ifconfig: %s: %s: %s\n", name.c_str(), what, std::strerror(errno));
    return 1;
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ifconfig: inet6: %s\n", what.c_str());
    return 2;
}

bool parse_seconds(const char *s, uint32_t *out)
{
    if (std::strcmp(s, "infinity") == 0 || std::strcmp(s, "forever") == 0) {
        *out = ND6_INFINITE_LIFETIME;
        return true;
    }
    char *end;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    // The all-ones value stands for infinity, so as a number it is refused and 4294967294 is the
    // largest accepted. The minus is tested because strtoull() would wrap a negative number
    // instead of failing.
    if (errno != 0 || *end != '\0' || end == s || *s == '-' || v >= ND6_INFINITE_LIFETIME)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_prefixlen(const char *s, int *out)
{
    char *end;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // Testing end == s refuses an empty length, as in "2001:db8::1/". On failure the caller's
    // value stays as it was.
    if (errno != 0 || *end != '\0' || end == s || v < 0 || v > 128)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// A[%ZONE][/LEN]: the socket address (zone as its scope ID) and the length (-1: none given).
bool parse_address(const std::string &text, const zones &z, struct sockaddr_in6 *sa, int *plen, std::string *why)
{
    // The suffixes come off from the right, length before zone: "fe80::1%ltap0/64" yields 64, then
    // "ltap0", then "fe80::1". The other order, "fe80::1/64%ltap0", fails because "64%ltap0" is
    // not a number.
    std::string a = text;
    *plen = -1;
    size_t slash = a.find('/');
    if (slash != std::string::npos) {
        if (!parse_prefixlen(a.c_str() + slash + 1, plen)) {
            *why = a.substr(slash + 1) + ": not a prefix length (0 to 128)";
            return false;
        }
        a.resize(slash);
    }
    uint32_t zone = 0;
    size_t pct = a.find('%');
    if (pct != std::string::npos) {
        std::string zn = a.substr(pct + 1);
        a.resize(pct);
        char *end;
        // A zone wholly in digits from 1 to 65535 is taken as an interface index without a lookup.
        // Anything else, including an empty zone or 0, goes to z.index(), where 0 counts as not
        // found.
        unsigned long v = std::strtoul(zn.c_str(), &end, 10);
        if (!zn.empty() && *end == '\0' && v > 0 && v <= 0xffff)
            zone = static_cast<uint32_t>(v);
        else
            zone = z.index(zn);
        if (zone == 0) {
            *why = zn + ": no such interface for the zone";
            return false;
        }
    }
    std::memset(sa, 0, sizeof *sa);
    sa->sin6_len = sizeof *sa;
    sa->sin6_family = PLAT_AF_INET6;
    if (!rtmsg::inet6_from_text(a, sa->sin6_addr.s6_addr)) {
        *why = a + ": not an IPv6 address";
        return false;
    }
    // A zone on a global address, such as 2001:db8::1%ltap0, is refused. A link-local address
    // without one passes with scope ID 0.
    if (zone != 0 && !embeds_zone(sa->sin6_addr.s6_addr)) {
        *why = text + ": only link-local and interface-local addresses have a zone";
        return false;
    }
    sa->sin6_scope_id = zone;
    return true;
}

// The parsed words, before any request is made. A plen of -1 means no length was given, which
// keeps a given 0 distinct. Adding is the default, so alias changes nothing in the request; it is
// kept to refuse a second or conflicting word.
struct inet6_words {
    struct sockaddr_in6 addr = {}, dest = {};
    int plen = -1;
    bool has_dest = false, remove = false, alias = false;
    uint32_t pltime = ND6_INFINITE_LIFETIME, vltime = ND6_INFINITE_LIFETIME;
    int flags = 0;
};

int parse_words(int argc, char **argv, int i, const zones &z, inet6_words *w)
{
    if (i >= argc)
        return usage_error("an address is missing");
    std::string why;
    if (!parse_address(argv[i], z, &w->addr, &w->plen, &why))
        return usage_error(why);
    for (int k = i + 1; k < argc; k++) {
        std::string word = argv[k];
        // Moves k onto the value it returns, so the loop does not read that value again as a word.
        // At the end of the line it returns nullptr and leaves k alone.
        auto value = [&]() -> const char * { return k + 1 < argc ? argv[++k] : nullptr; };
        if (word == "alias" || word == "-alias" || word == "delete") {
            if (w->alias || w->remove)
                return usage_error(word + ": alias, -alias and delete are given once, one of them");
            (word == "alias" ? w->alias : w->remove) = true;
        } else if (word == "prefixlen") {
            const char *v = value();
            // A plen already set means a length came with the address or from an earlier
            // prefixlen, so "2001:db8::1/64 prefixlen 64" is refused even though the two agree.
            if (v == nullptr || w->plen >= 0 || !parse_prefixlen(v, &w->plen))
                return usage_error("prefixlen: one length, 0 to 128");
        } else if (word == "pltime" || word == "vltime") {
            const char *v = value();
            uint32_t *t = word == "pltime" ? &w->pltime : &w->vltime;
            if (v == nullptr || !parse_seconds(v, t))
                return usage_error(word + ": seconds (below 4294967295) or infinity");
        } else if (word == "anycast") {
            w->flags |= IN6_IFF_ANYCAST;
        } else if (word == "deprecated") {
            w->flags |= IN6_IFF_DEPRECATED;
        } else if (word == "dest" || (k == i + 1 && word.find(':') != std::string::npos)) {
            // A bare peer is recognised only directly after the address and by its colon, which no
            // keyword contains. Further on, it needs the word dest.
            const char *v = word == "dest" ? value() : argv[k];
            int dlen;
            // The peer must leave dlen at -1: its length would compete with the one given for the
            // address itself.
            if (v == nullptr || w->has_dest || !parse_address(v, z, &w->dest, &dlen, &why) || dlen >= 0)
                return usage_error(v == nullptr ? "dest: an address is missing" : "dest: one peer address, no length");
            w->has_dest = true;
        } else {
            return usage_error(word + ": unknown word");
        }
    }
    if (w->remove && (w->has_dest || w->flags != 0 || w->plen >= 0))
        return usage_error("-alias and delete take the address alone");
    return 0;
}

}  // namespace

void show(const std::string &ifname, const std::vector<uint8_t> &sa, const zones &z)
{
    // Too short to hold an IPv6 socket address, so nothing is printed for it.
    if (sa.size() < sizeof(struct sockaddr_in6))
        return;
    struct sockaddr_in6 a;
    std::memcpy(&a, sa.data(), sizeof a);
    std::printf("\tinet6 %s", address_text(a, z).c_str());
    // Without a socket the details cannot be asked for, but the address itself is still listed.
    if (inet6_sock() < 0) {
        std::printf("\n");
        return;
    }
    struct in6_ifreq r = address_request(ifname, a);
    // This and the queries below are optional: one that fails leaves its part out of the line. The
    // family test skips a reply that holds no IPv6 peer.
    if (clib_ioctl(inet6_sock(), SIOCGIFDSTADDR_IN6, &r) == 0 && r.ifr_ifru.ifru_dstaddr.sin6_family == PLAT_AF_INET6)
        std::printf(" --> %s", address_text(r.ifr_ifru.ifru_dstaddr, z).c_str());
    // The reply comes back in the same ifr_ifru that carried the address, so the request is built
    // anew before each query.
    r = address_request(ifname, a);
    if (clib_ioctl(inet6_sock(), SIOCGIFNETMASK_IN6, &r) == 0) {
        int len = 0;
        // Counts the leading one bits of each byte, which gives the length for a contiguous mask:
        // seven bytes of ff and one of f0 make 56 + 4 = 60.
        for (uint8_t b : r.ifr_ifru.ifru_addr.sin6_addr.s6_addr)
            for (uint8_t bit = 0x80; bit != 0 && (b & bit); bit >>= 1)
                len++;
        std::printf(" prefixlen %d", len);
    }
    r = address_request(ifname, a);
    if (clib_ioctl(inet6_sock(), SIOCGIFAFLAG_IN6, &r) == 0) {
        static const std::pair<int, const char *> names[] = {
            {IN6_IFF_ANYCAST, "anycast"},   {IN6_IFF_TENTATIVE, "tentative"},   {IN6_IFF_DUPLICATED, "duplicated"},
            {IN6_IFF_DETACHED, "detached"}, {IN6_IFF_DEPRECATED, "deprecated"}, {IN6_IFF_NODAD, "nodad"},
            {IN6_IFF_AUTOCONF, "autoconf"}, {IN6_IFF_TEMPORARY, "temporary"},
        };
        // Bits are tested one by one, so several names can follow each other, in table order.
        for (const auto &[bit, name] : names)
            if (r.ifr_ifru.ifru_flags6 & bit)
                std::printf(" %s", name);
    }
    r = address_request(ifname, a);
    if (clib_ioctl(inet6_sock(), SIOCGIFALIFETIME_IN6, &r) == 0) {
        const struct in6_addrlifetime &lt = r.ifr_ifru.ifru_lifetime;
        // Two infinite lifetimes print nothing. If either is finite both are shown, as in "pltime
        // 600 vltime infinity".
        if (lt.ia6t_pltime != ND6_INFINITE_LIFETIME || lt.ia6t_vltime != ND6_INFINITE_LIFETIME)
            std::printf(" pltime %s vltime %s", lifetime_text(lt.ia6t_pltime).c_str(),
                        lifetime_text(lt.ia6t_vltime).c_str());
    }
    std::printf("\n");
}

int configure(const std::string &ifname, int argc, char **argv, int i, const zones &z)
{
    inet6_words w;
    // The whole command line is checked before the socket is used, so a bad word changes nothing
    // on the interface.
    if (int rc = parse_words(argc, argv, i, z, &w))
        return rc;
    if (inet6_sock() < 0) {
        std::fprintf(stderr, "ifconfig: inet6: no IPv6 socket: %s\n", std::strerror(errno));
        return 1;
    }
    if (w.remove) {
        struct in6_ifreq r = address_request(ifname, w.addr);
        if (clib_ioctl(inet6_sock(), SIOCDIFADDR_IN6, &r) < 0)
            return fail("SIOCDIFADDR_IN6", ifname);
        return 0;
    }
    struct in6_aliasreq ra;
    // Without a peer, ifra_dstaddr stays all zero, with no address family set.
    std::memset(&ra, 0, sizeof ra);
    put_name(ra.ifra_name, ifname);
    ra.ifra_addr = w.addr;
    if (w.has_dest)
        ra.ifra_dstaddr = w.dest;
    // A given length wins, even 0; otherwise a peer makes it 128, and an address alone gets 64.
    int plen = w.plen >= 0 ? w.plen : w.has_dest ? 128 : 64;
    ra.ifra_prefixmask.sin6_len = sizeof ra.ifra_prefixmask;
    ra.ifra_prefixmask.sin6_family = PLAT_AF_INET6;
    // Sets the mask bit by bit from the left: for length 60, bits 0 to 55 fill seven bytes with ff
    // and bits 56 to 59 make the eighth f0.
    for (int b = 0; b < plen; b++)
        ra.ifra_prefixmask.sin6_addr.s6_addr[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    ra.ifra_flags = w.flags;
    ra.ifra_lifetime.ia6t_pltime = w.pltime;
    ra.ifra_lifetime.ia6t_vltime = w.vltime;
    // The same request adds a new address or updates one already there, so the lifetimes and flags
    // sent are the defaults wherever no word gave them.
    if (clib_ioctl(inet6_sock(), SIOCAIFADDR_IN6, &ra) < 0)
        return fail("SIOCAIFADDR_IN6", ifname);
    return 0;
}

}  // namespace ifconfig_inet6
