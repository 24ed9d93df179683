/*
 * Packet tags: per-packet state that travels with a packet but is not part of its bytes. Tags
 * hang on the packet header of the packet's first mbuf, newest first; freeing that mbuf deletes
 * them all. Every deletion operation removes all tags: none is kept as persistent.
 */
#ifndef SYS_MEM_M_TAG_H
#define SYS_MEM_M_TAG_H

#include <stdint.h>
#include "sys/mem/mbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct m_tag {
    struct m_tag *m_tag_next;
    uint16_t      m_tag_id;         /* tag type */
    uint16_t      m_tag_len;        /* data bytes behind the head */
};

/* The tag's data lies directly behind its head. */
static inline void *m_tag_data(struct m_tag *t) { return t + 1; }

/* Largest data length a tag can carry (its length field is 16 bits). */
#define M_TAG_MAXLEN 0xffff

/* Tag types in use; each is defined by the part that creates it. */
#define PACKET_TAG_VLAN               1   /* VLAN of a frame */
#define PACKET_TAG_ENCAP              2   /* argument of an encapsulation match */
#define PACKET_TAG_ICMP_SOURCE       11   /* looked up by ICMP error generation */
#define PACKET_TAG_ALTQ_QID          14   /* queueing-discipline classification */
#define PACKET_TAG_IPSEC_IN_CRYPTO_DONE 16
#define PACKET_TAG_IPSEC_IN_DONE     17
#define PACKET_TAG_IPSEC_OUT_DONE    18
#define PACKET_TAG_IPSEC_OUT_CRYPTO_NEEDED 19
#define PACKET_TAG_IPSEC_PENDING     21   /* pending policy */
#define PACKET_TAG_NATT_PORTS        25   /* UDP ports of an ESP-in-UDP packet */
#define PACKET_TAG_INET6             26   /* IPv6 auxiliary data */
#define PACKET_TAG_INET6_FORWARD     41   /* looked up by IPv6 forwarding */

struct m_tag *m_tag_get(int type, int len, int how);
void          m_tag_free(struct m_tag *t);
void          m_tag_prepend(struct mbuf *m, struct m_tag *t);
void          m_tag_unlink(struct mbuf *m, struct m_tag *t);
void          m_tag_delete(struct mbuf *m, struct m_tag *t);
void          m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
void          m_tag_delete_nonpersistent(struct mbuf *m);
struct m_tag *m_tag_find(struct mbuf *m, int type, struct m_tag *t);
struct m_tag *m_tag_first(struct mbuf *m);
struct m_tag *m_tag_next(struct mbuf *m, struct m_tag *t);
void          m_tag_init(struct mbuf *m);
struct m_tag *m_tag_copy(struct m_tag *t);
int           m_tag_copy_chain(struct mbuf *to, struct mbuf *from);

#ifdef __cplusplus
}
#endif

#endif
