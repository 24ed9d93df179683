/*
 * Scope zones (RFC 4007): the zone table of each interface, the default zones, and the
 * conversions between the form inside the stack (the zone in bytes 2 and 3 of a link-local or
 * interface-local address) and the form clients and the wire see (the zone in sin6_scope_id,
 * or nowhere). Stack context only.
 */
#ifndef SYS_NETINET6_SCOPE6_VAR_H
#define SYS_NETINET6_SCOPE6_VAR_H

#include <stdint.h>

#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;

#define SCOPE6_NZONES 16
/* The zone of each scope on one interface, by scope number. */
struct scope6_id {
    uint32_t s6id_list[SCOPE6_NZONES];
};

extern int ip6_use_defzone;

void scope6_init(void);
struct scope6_id *scope6_ifattach(struct ifnet *ifp);
void scope6_ifdetach(struct scope6_id *sid);
int scope6_set(struct ifnet *ifp, const struct scope6_id *idlist);
int scope6_get(const struct ifnet *ifp, struct scope6_id *idlist);
void scope6_setdefault(const struct ifnet *ifp);
void scope6_get_default(struct scope6_id *idlist);
uint32_t scope6_addr2default(const struct in6_addr *a);

/* The address's zone on ifp (stored in *zone when given), embedded for an embedded kind;
   EINVAL for ::1 on an interface that is not a loopback. */
int in6_setscope(struct in6_addr *a, const struct ifnet *ifp, uint32_t *zone);
/* Clears an embedded zone; 1 when there was one. */
int in6_clearscope(struct in6_addr *a);
/* Moves the scope ID into the address (ENXIO for a zone that names no interface). */
int sa6_embedscope(struct sockaddr_in6 *sin6, int defaultok);
/* Moves the embedded zone into the scope ID (ENXIO, address unchanged, for a departed zone). */
int sa6_recoverscope(struct sockaddr_in6 *sin6);

/* Socket addresses that cross to clients outside the IPv6 sockets (routing messages, interface
   address lists) carry the zone in sin6_scope_id, never inside the address. sa6_to_client
   converts a copy about to be handed out (any family may be passed: only a whole IPv6 socket
   address of embedded kind is changed; a zone that names no interface is cleared, since it
   means nothing to the client); sa6_from_client embeds the scope ID of one a client gave
   (0, or ENXIO for a zone that names no interface). */
void sa6_to_client(struct sockaddr *sa);
int sa6_from_client(struct sockaddr *sa);

#ifdef __cplusplus
}
#endif

#endif
