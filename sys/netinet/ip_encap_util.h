/*
 * Packet shaping every tunnel does: room for an outer header in front of a packet, and a
 * header made contiguous and writable before it is changed in place. Stack context.
 */
#ifndef SYS_NETINET_IP_ENCAP_UTIL_H
#define SYS_NETINET_IP_ENCAP_UTIL_H

#include "sys/mem/mbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* len bytes in front of the packet (in place when its first mbuf has writable room, else in a
 * new mbuf), the packet length grown by them: the packet, or null (freed). */
static inline struct mbuf *encap_prepend(struct mbuf *m, int len)
{
    if (m_leadingspace(m) >= len) {
        m->m_data -= len;
        m->m_len += len;
    } else if ((m = m_prepend(m, len, M_DONTWAIT)) == NULL) {
        return NULL;
    }
    m->m_pkthdr.len += len;
    return m;
}

/* The first len bytes contiguous in a first mbuf that may be written: the packet, or null
 * (freed; also when the packet is shorter). */
static inline struct mbuf *encap_pullup_writable(struct mbuf *m, int len)
{
    if (m->m_pkthdr.len < len) {
        m_freem(m);
        return NULL;
    }
    if (m->m_len >= len && m_writable(m))
        return m;
    return m_copyup(m, len, 0);
}

#ifdef __cplusplus
}
#endif

#endif
