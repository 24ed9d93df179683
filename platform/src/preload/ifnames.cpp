// Interface names and indexes as a program of the manager's sockets needs them: the zone of a
// link-local address (sin6_scope_id, "%ltap0"), the interface of a multicast option or of
// packet information are the manager's interfaces. A name the manager knows has the manager's
// index; any other is the host's, so that a program's other uses of interfaces keep working.
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "plat/byteorder.h"
#include "plat/clib.h"
#include "preload.h"
#include "real.h"

using namespace preload;

namespace {

constexpr uint32_t kSiocGifconf = 0xc0086926u;
constexpr size_t kIfreq = 144;
constexpr size_t kNameLen = 16;

struct Interface {
    std::string name;
    unsigned index;
};

// A socket of the manager for the list: of a family that goes to it.
int manager_socket()
{
    int pf;
    bool fallback;
    for (int af : {AF_INET6, AF_INET})
        if (family_to_manager(af, &pf, &fallback)) {
            int s = clib_socket(pf, PLAT_SOCK_DGRAM, 0);
            if (s >= 0)
                return s;
        }
    return -1;
}

// The manager's interfaces, in its order (empty without a manager).
std::vector<Interface> manager_interfaces()
{
    KeepErrno keep;
    std::vector<Interface> out;
    int s = manager_socket();
    if (s < 0)
        return out;
    std::vector<uint8_t> buf(64 * kIfreq);
    struct {
        int32_t len;
        uint32_t buf;
    } ifc = {int32_t(buf.size()), 0};
    struct clib_embed e = {4, buf.data(), buf.size()};
    if (clib_ioctl_embedded(s, kSiocGifconf, &ifc, sizeof ifc, &e, 1) == 0) {
        for (size_t off = 0; off + kIfreq <= size_t(ifc.len) && off + kIfreq <= buf.size(); off += kIfreq) {
            const uint8_t *r = buf.data() + off;
            const uint8_t *sa = r + kNameLen;
            if (sa[1] != PLAT_AF_LINK || sa[0] < 4)
                continue;
            std::string name(reinterpret_cast<const char *>(r), strnlen(reinterpret_cast<const char *>(r), kNameLen));
            out.push_back({name, unsigned(get_le16(sa, 2))});
        }
    }
    clib_close(s);
    return out;
}

std::string manager_name(unsigned index)
{
    for (const Interface &i : manager_interfaces())
        if (i.index == index)
            return i.name;
    return "";
}

unsigned manager_index(const char *name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    for (const Interface &i : manager_interfaces())
        if (i.name == name)
            return i.index;
    return 0;
}

}  // namespace

PRELOAD_EXPORT unsigned if_nametoindex(const char *name)
{
    if (unsigned idx = manager_index(name))
        return idx;
    return real::if_nametoindex(name);
}

PRELOAD_EXPORT char *if_indextoname(unsigned idx, char *buf)
{
    for (const Interface &i : manager_interfaces())
        if (i.index == idx && buf != nullptr) {
            strncpy(buf, i.name.c_str(), IF_NAMESIZE - 1);
            buf[IF_NAMESIZE - 1] = '\0';
            return buf;
        }
    return real::if_indextoname(idx, buf);
}

PRELOAD_EXPORT struct if_nameindex *if_nameindex(void)
{
    std::vector<Interface> list = manager_interfaces();
    if (list.empty())
        return real::if_nameindex();
    auto *out = static_cast<struct if_nameindex *>(calloc(list.size() + 1, sizeof(struct if_nameindex)));
    if (out == nullptr) {
        errno = ENOBUFS;
        return nullptr;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        out[i].if_index = list[i].index;
        out[i].if_name = strdup(list[i].name.c_str());
    }
    return out;
}

PRELOAD_EXPORT void if_freenameindex(struct if_nameindex *p)
{
    if (p == nullptr)
        return;
    for (struct if_nameindex *q = p; q->if_index != 0 || q->if_name != nullptr; ++q)
        free(q->if_name);
    free(p);
}

// "fe80::1%ltap0": the zone by the manager's index, which the host's resolver cannot know.
PRELOAD_EXPORT int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                               struct addrinfo **res)
{
    const char *pct = node != nullptr ? strchr(node, '%') : nullptr;
    if (pct != nullptr)
        if (unsigned idx = manager_index(pct + 1)) {
            std::string numeric = std::string(node, size_t(pct - node)) + "%" + std::to_string(idx);
            return real::getaddrinfo(numeric.c_str(), service, hints, res);
        }
    return real::getaddrinfo(node, service, hints, res);
}

// The zone of a scoped address by the manager's interface name, as the host names its own: the
// host's resolver would look the index up among the host's interfaces. The address is turned
// to text without its zone, which is then added when the text is the address itself.
PRELOAD_EXPORT int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                               socklen_t servlen, int flags)
{
    const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    bool scoped = sa != nullptr && salen >= sizeof(struct sockaddr_in6) && sa->sa_family == AF_INET6 &&
                  host != nullptr && hostlen > 0 && s6->sin6_scope_id != 0 &&
                  (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&s6->sin6_addr));
    std::string zone = scoped ? manager_name(s6->sin6_scope_id) : "";
    if (zone.empty())
        return real::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
    struct sockaddr_in6 bare = *s6;
    bare.sin6_scope_id = 0;
    int r = real::getnameinfo(reinterpret_cast<const struct sockaddr *>(&bare), sizeof bare, host, hostlen, serv,
                              servlen, flags);
    struct in6_addr parsed;
    if (r != 0 || inet_pton(AF_INET6, host, &parsed) != 1)
        return r;
    size_t len = strlen(host);
    if (len + 1 + zone.size() + 1 > hostlen)
        return EAI_OVERFLOW;
    host[len] = '%';
    memcpy(host + len + 1, zone.c_str(), zone.size() + 1);
    return 0;
}
