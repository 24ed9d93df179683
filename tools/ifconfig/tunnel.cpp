// ifconfig's tunnel words:
//
//   ifconfig NAME tunnel SRC[:PORT] DST[:PORT]   outer IPv4 addresses (ports: gre in UDP mode)
//   ifconfig NAME tunnel SRC6 DST6               outer IPv6 addresses (gif)
//   ifconfig NAME deletetunnel                    forget them
//   ifconfig NAME link0 | -link0 | link1 | ...    the link flags (gre: link0 GRE, none minimal
//                                                 encapsulation, link0 link2 UDP; gif: link1 ECN,
//                                                 link2 no ingress filter)
#include "tunnel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "tools/route/inet_text.h"

namespace ifconfig_tunnel {

// Turns command words into ioctls that set or clear an interface's outer tunnel addresses and link
// flags, and prints the addresses back for a listing. is_tunnel_word tells whether a word belongs
// here, and configure then runs it and reports through *used how many words it took. The two
// parsers write socket address bytes that endpoint_text reads back, so all three must agree on the
// layout. Nothing is kept between calls. A failed ioctl gives 1 and a bad command line gives 2.
const char *const kUsage = "       ifconfig name tunnel SRC[:PORT] DST[:PORT] | tunnel SRC6 DST6 | deletetunnel\n"
                           "       ifconfig name link0 | -link0 | link1 | -link1 | link2 | -link2\n";

namespace {

// Byte offsets of the two addresses inside if_laddrreq, which is filled and read as raw bytes.
// They lie 128 bytes apart, so a 16-byte IPv4 or a 28-byte IPv6 address fits in the first slot
// without reaching the second.
constexpr size_t kLifSrc = 24;
constexpr size_t kLifDst = 152;

struct flag_word {
    const char *word;
    int flag;
};
// Both is_tunnel_word and configure search this table, so a new entry is recognised and executed
// without further changes.
constexpr flag_word kFlags[] = {{"link0", IFF_LINK0}, {"link1", IFF_LINK1}, {"link2", IFF_LINK2}};

// Reads errno, so call it directly after the failed ioctl, before anything else can overwrite it.
int fail(const char *what, const std::string &name)
{
    std::fprintf(stderr, "ifconfig: %s: %s: %s\n", name.c_str(), what, std::strerror(errno));
    return 1;
}

// "a.b.c.d" or "a.b.c.d:port" into a socket address (port in network order).
bool parse_endpoint(const char *text, uint8_t sa[16])
{
    unsigned a, b, c, d, port = 0;
    char colon, extra;
    int n = std::sscanf(text, "%u.%u.%u.%u%c%u%c", &a, &b, &c, &d, &colon, &port, &extra);
    if (!(n == 4 || (n == 6 && colon == ':')) || a > 255 || b > 255 || c > 255 || d > 255 || port > 65535)
        return false;
    std::memset(sa, 0, 16);
    sa[0] = 16;
    sa[1] = PLAT_AF_INET;
    // High byte first: port 4754 is stored as 18, 146, and endpoint_text gets it back as 18 * 256
    // + 146. Without a port both bytes stay 0, which endpoint_text takes as no port to print.
    sa[2] = static_cast<uint8_t>(port >> 8);
    sa[3] = static_cast<uint8_t>(port);
    sa[4] = static_cast<uint8_t>(a);
    sa[5] = static_cast<uint8_t>(b);
    sa[6] = static_cast<uint8_t>(c);
    sa[7] = static_cast<uint8_t>(d);
    return true;
}

constexpr uint8_t kSin6Len = 28;
constexpr size_t kSin6Addr = 8;

// An IPv6 address into a socket address.
bool parse_endpoint6(const char *text, uint8_t sa[kSin6Len])
{
    std::memset(sa, 0, kSin6Len);
    if (!rtmsg::inet6_from_text(text, sa + kSin6Addr))
        return false;
    sa[0] = kSin6Len;
    sa[1] = PLAT_AF_INET6;
    return true;
}

std::string endpoint_text(const uint8_t *sa)
{
    if (sa[1] == PLAT_AF_INET6)
        return rtmsg::inet6_text(sa + kSin6Addr);
    char buf[32];
    unsigned port = sa[2] << 8 | sa[3];
    if (port != 0)
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", sa[4], sa[5], sa[6], sa[7], port);
    else
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", sa[4], sa[5], sa[6], sa[7]);
    return buf;
}

int set_tunnel(int sock, const std::string &name, const char *src, const char *dst)
{
    struct if_laddrreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.iflr_name, name.c_str(), sizeof r.iflr_name - 1);
    auto *p = reinterpret_cast<uint8_t *>(&r);
    const bool v6 = std::strchr(src, ':') != nullptr && std::strchr(src, '.') == nullptr;
    for (auto [text, off] : {std::pair{src, kLifSrc}, std::pair{dst, kLifDst}})
        if (v6 ? !parse_endpoint6(text, p + off) : !parse_endpoint(text, p + off)) {
            std::fprintf(stderr,
                         v6 ? "ifconfig: %s: not an IPv6 address\n"
                            : "ifconfig: %s: not an IPv4 address (with an optional :port)\n",
                         text);
            return 2;
        }
    if (clib_ioctl(sock, SIOCSLIFPHYADDR, &r) < 0)
        return fail("SIOCSLIFPHYADDR", name);
    return 0;
}

int set_link_flag(int sock, const std::string &name, int flag, bool on)
{
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, name.c_str(), sizeof r.ifr_name - 1);
    if (clib_ioctl(sock, SIOCGIFFLAGS, &r) < 0)
        return fail("SIOCGIFFLAGS", name);
    // The set request replaces the whole flags word, so the change is made on the value just read;
    // otherwise the interface's other flags would be lost.
    r.ifr_flags = on ? (r.ifr_flags | flag) : (r.ifr_flags & ~flag);
    if (clib_ioctl(sock, SIOCSIFFLAGS, &r) < 0)
        return fail("SIOCSIFFLAGS", name);
    return 0;
}

}  // namespace

bool is_tunnel_word(const std::string &word)
{
    if (word == "tunnel" || word == "deletetunnel")
        return true;
    for (const flag_word &f : kFlags)
        if (word == f.word || (word[0] == '-' && word.substr(1) == f.word))
            return true;
    return false;
}

int configure(int sock, const std::string &name, int argc, char **argv, int i, int *used)
{
    std::string word = argv[i];
    if (word == "tunnel") {
        // The word needs two more after it: with i = 2, argc must be at least 5. This return
        // leaves *used unwritten.
        if (i + 2 >= argc) {
            std::fprintf(stderr, "ifconfig: tunnel: a source and a destination are needed\n");
            return 2;
        }
        *used = 3;
        return set_tunnel(sock, name, argv[i + 1], argv[i + 2]);
    }
    *used = 1;
    if (word == "deletetunnel") {
        struct ifreq r;
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.ifr_name, name.c_str(), sizeof r.ifr_name - 1);
        if (clib_ioctl(sock, SIOCDIFPHYADDR, &r) < 0)
            return fail("SIOCDIFPHYADDR", name);
        return 0;
    }
    // A leading dash means clear, so "-link1" becomes the bare word "link1" with on set to false.
    bool on = word[0] != '-';
    std::string bare = on ? word : word.substr(1);
    for (const flag_word &f : kFlags)
        if (bare == f.word)
            return set_link_flag(sock, name, f.flag, on);
    return 2;
}

void show(int sock, const std::string &name)
{
    struct if_laddrreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.iflr_name, name.c_str(), sizeof r.iflr_name - 1);
    // A failed query prints no error, since an interface without outer addresses is an ordinary
    // case in a listing.
    if (clib_ioctl(sock, SIOCGLIFPHYADDR, &r) < 0)
        return;
    auto *p = reinterpret_cast<const uint8_t *>(&r);
    const uint8_t af = p[kLifSrc + 1];
    // Both slots must hold the same known family, because the single "inet" or "inet6" label
    // printed below covers both addresses.
    if ((af != PLAT_AF_INET && af != PLAT_AF_INET6) || p[kLifDst + 1] != af)
        return;
    std::printf("\ttunnel %s %s --> %s\n", af == PLAT_AF_INET6 ? "inet6" : "inet", endpoint_text(p + kLifSrc).c_str(),
                endpoint_text(p + kLifDst).c_str());
}

}  // namespace ifconfig_tunnel
