/*
 * Socket-address helpers: heap copies (malloc type M_SOCKADDR), bounded copies and the order
 * of addresses that tables and lookups use.
 */
#ifndef SYS_SOCKET_SOCKADDR_H
#define SYS_SOCKET_SOCKADDR_H

#include <stddef.h>
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address of at least 2 bytes with length and family set, or null (how: M_WAIT...). */
struct sockaddr *sockaddr_alloc(int family, size_t len, int how);
/*
 * Copies src (src->sa_len bytes) into dst of size bytes and returns dst. A source longer than
 * size is a broken invariant (panic): callers that copy addresses a client gave check the
 * length byte first (sockaddr_fits).
 */
struct sockaddr *sockaddr_copy(struct sockaddr *dst, size_t size, const struct sockaddr *src);
/* 1 when src's length byte is at least 2 and at most size. */
int sockaddr_fits(const struct sockaddr *src, size_t size);
void sockaddr_free(struct sockaddr *sa);
/* Negative, 0 or positive: the family's order, or a byte order within the family's window. */
int sockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b);

#ifdef __cplusplus
}
#endif

#endif
