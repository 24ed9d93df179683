/*
 * Link-level socket addresses (family AF_LINK, 18): the name of an interface and its hardware
 * address. The key of every interface's link address record, the gateway of neighbour routes
 * and part of routing-socket messages. The layout is the same in memory and in client messages.
 */
#ifndef SYS_NETIF_IF_DL_H
#define SYS_NETIF_IF_DL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr_dl {
    uint8_t  sdl_len;       /* length of the whole address */
    uint8_t  sdl_family;    /* AF_LINK */
    uint16_t sdl_index;     /* interface index, 0 when none (host order) */
    uint8_t  sdl_type;      /* interface type */
    uint8_t  sdl_nlen;      /* name length, no NUL */
    uint8_t  sdl_alen;      /* address length */
    uint8_t  sdl_slen;      /* selector length (always 0 here) */
    char     sdl_data[12];  /* name, then address, then selector; may run longer */
};
#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_dl) == 20, "the least sockaddr_dl, the size of a route gateway");
static_assert(offsetof(struct sockaddr_dl, sdl_data) == 8, "sockaddr_dl data");
#endif

#define SDL_DATA_OFF 8
/* The address bytes (behind the name). */
#define CLLADDR(sdl) ((const uint8_t *)(sdl)->sdl_data + (sdl)->sdl_nlen)
#define LLADDR(sdl)  ((uint8_t *)(sdl)->sdl_data + (sdl)->sdl_nlen)

/* 8 + name length + address length, as an 8-bit length. */
uint8_t sockaddr_dl_measure(uint8_t namelen, uint8_t addrlen);
struct sockaddr_dl *sockaddr_dl_init(struct sockaddr_dl *sdl, size_t room, uint16_t ifindex, uint8_t type,
                                     const void *name, uint8_t namelen, const void *addr, uint8_t addrlen);
struct sockaddr_dl *sockaddr_dl_setaddr(struct sockaddr_dl *sdl, size_t room, const void *addr, uint8_t addrlen);
struct sockaddr *sockaddr_dl_alloc(uint16_t ifindex, uint8_t type, const void *name, uint8_t namelen,
                                   const void *addr, uint8_t addrlen, int how);
int sockaddr_dl_cmp(const struct sockaddr *a, const struct sockaddr *b);

#ifdef __cplusplus
}
#endif

#endif
