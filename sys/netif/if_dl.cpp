// Link-level socket addresses and the link domain, which makes the family known to the
// generic socket-address code (its order of addresses).
#include "sys/netif/if_dl.h"

#include <cstring>

#include "sys/socket/domain.h"
#include "sys/socket/sockaddr.h"

extern "C" {

// Lays out, changes and orders link-level addresses. The name bytes and the address bytes stand
// back to back in sdl_data without a terminator, so sdl_nlen alone tells where the address begins.
// sockaddr_dl_alloc obtains storage and fills it through sockaddr_dl_init, and sockaddr_dl_setaddr
// later replaces just the address part. The total length is kept in one byte, which is why the
// builders refuse more than 255. The comparison is reached through the link domain registered at
// the end.
uint8_t sockaddr_dl_measure(uint8_t namelen, uint8_t addrlen)
{
    return static_cast<uint8_t>(SDL_DATA_OFF + namelen + addrlen);
}

struct sockaddr_dl *sockaddr_dl_init(struct sockaddr_dl *sdl, size_t room, uint16_t ifindex, uint8_t type,
                                     const void *name, uint8_t namelen, const void *addr, uint8_t addrlen)
{
    if (name == nullptr)
        namelen = 0;
    if (addr == nullptr)
        addrlen = 0;
    sdl->sdl_family = AF_LINK;
    sdl->sdl_slen = 0;
    size_t len = size_t{SDL_DATA_OFF} + namelen + addrlen;
    // On failure the length covers the room, up to 255, and index, type and data are not set.
    if (len > room || len > 255) {
        sdl->sdl_len = static_cast<uint8_t>(room > 255 ? 255 : room);
        return nullptr;
    }
    sdl->sdl_len = static_cast<uint8_t>(len);
    sdl->sdl_index = ifindex;
    sdl->sdl_type = type;
    // The check above guarantees that room is at least SDL_DATA_OFF, so the subtraction cannot
    // wrap.
    std::memset(sdl->sdl_data, 0, room - SDL_DATA_OFF);
    if (namelen > 0)
        std::memcpy(sdl->sdl_data, name, namelen);
    sdl->sdl_nlen = namelen;
    if (addrlen > 0)
        std::memcpy(sdl->sdl_data + namelen, addr, addrlen);
    sdl->sdl_alen = addrlen;
    return sdl;
}

// Needs an initialised sdl, because the name length decides where the address goes. A 3-byte name
// and a 6-byte address make SDL_DATA_OFF + 9. On failure nothing is changed.
struct sockaddr_dl *sockaddr_dl_setaddr(struct sockaddr_dl *sdl, size_t room, const void *addr, uint8_t addrlen)
{
    size_t len = size_t{SDL_DATA_OFF} + sdl->sdl_nlen + addrlen;
    if (len > room || len > 255)
        return nullptr;
    if (addrlen > 0)
        std::memcpy(LLADDR(sdl), addr, addrlen);
    sdl->sdl_alen = addrlen;
    sdl->sdl_len = static_cast<uint8_t>(len);
    return sdl;
}

struct sockaddr *sockaddr_dl_alloc(uint16_t ifindex, uint8_t type, const void *name, uint8_t namelen,
                                   const void *addr, uint8_t addrlen, int how)
{
    size_t len = size_t{SDL_DATA_OFF} + (name != nullptr ? namelen : 0) + (addr != nullptr ? addrlen : 0);
    if (len > 255)
        return nullptr;
    // Short addresses still get a full sockaddr_dl of storage, though sockaddr_dl_init then sets
    // the length to the bytes used.
    struct sockaddr *sa = sockaddr_alloc(AF_LINK, len < sizeof(struct sockaddr_dl) ? sizeof(struct sockaddr_dl) : len, how);
    if (sa == nullptr)
        return nullptr;
    if (sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl *>(sa), sa->sa_len, ifindex, type, name, namelen, addr,
                         addrlen) == nullptr) {
        sockaddr_free(sa);
        return nullptr;
    }
    return sa;
}

// Orders by index and type, then name bytes, name length, address bytes, address length,
// selector length and total length; never reads past either address's own length.
int sockaddr_dl_cmp(const struct sockaddr *sa1, const struct sockaddr *sa2)
{
    auto *a = reinterpret_cast<const struct sockaddr_dl *>(sa1);
    auto *b = reinterpret_cast<const struct sockaddr_dl *>(sa2);
    auto *pa = reinterpret_cast<const uint8_t *>(a);
    auto *pb = reinterpret_cast<const uint8_t *>(b);
    // Index (2 bytes) and type, as stored.
    if (int c = std::memcmp(pa + 2, pb + 2, 3))
        return c;
    // Cuts a claimed length to what the address holds: with sdl_len 12, offset 8 and 6 bytes
    // claimed, 4 are left.
    auto avail = [](const struct sockaddr_dl *s, size_t off, size_t n) {
        return off >= s->sdl_len ? size_t{0} : (s->sdl_len - off < n ? s->sdl_len - off : n);
    };
    size_t na = avail(a, SDL_DATA_OFF, a->sdl_nlen), nb = avail(b, SDL_DATA_OFF, b->sdl_nlen);
    size_t n = na < nb ? na : nb;
    if (int c = std::memcmp(a->sdl_data, b->sdl_data, n))
        return c;
    // Reached when the common part is equal, so "en1" sorts before "en10".
    if (a->sdl_nlen != b->sdl_nlen)
        return a->sdl_nlen - b->sdl_nlen;
    size_t aa = avail(a, SDL_DATA_OFF + a->sdl_nlen, a->sdl_alen);
    size_t ab = avail(b, SDL_DATA_OFF + b->sdl_nlen, b->sdl_alen);
    n = aa < ab ? aa : ab;
    if (int c = std::memcmp(CLLADDR(a), CLLADDR(b), n))
        return c;
    if (a->sdl_alen != b->sdl_alen)
        return a->sdl_alen - b->sdl_alen;
    if (a->sdl_slen != b->sdl_slen)
        return a->sdl_slen - b->sdl_slen;
    return a->sdl_len - b->sdl_len;
}

}  // extern "C"

namespace {

// No protocols or per-interface hooks are set, so attaching or detaching an interface calls
// nothing in this domain.
struct domain linkdomain = [] {
    struct domain d {};
    d.dom_family = AF_LINK;
    d.dom_name = "link";
    d.dom_sockaddr_cmp = sockaddr_dl_cmp;
    return d;
}();

}  // namespace

DOMAIN_DEFINE(linkdomain);
