/*
 * Socket addresses handed back through a name mbuf (the local and peer address requests of
 * the local domain and of raw sockets). The socket layer gives a plain mbuf; an address longer
 * than its inline room goes into malloc'ed external storage.
 */
#ifndef SYS_SOCKET_SO_NAME_H
#define SYS_SOCKET_SO_NAME_H

#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* Copies sa (sa->sa_len bytes) into nam; 0, or ENOBUFS when the storage cannot be had (nam is
 * then left empty). */
int so_name_set(struct mbuf *nam, const struct sockaddr *sa);

#ifdef __cplusplus
}
#endif

#endif
