// IPsec's part of IPv6 input and output: whether IPsec input already took a packet in, the
// inbound check of a packet that reaches a last header, and the output decision that hands a
// packet to IPsec output when its policy asks for protection.
#include <cerrno>

#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netipsec/ipsec_internal.h"

extern "C" {

int ip6_ipsec_input_done(struct mbuf *m)
{
    return m_tag_find(m, IPSEC_TAG_IN_DONE, nullptr) != nullptr;
}

int ip6_ipsec_input_reject(struct mbuf *m)
{
    int error = 0;
    struct m_tag *tag = m_tag_find(m, IPSEC_TAG_IN_DONE, nullptr);
    struct secpolicy *sp = tag != nullptr ? ipsec_getpolicy(m_tag_data(tag), IPSEC_DIR_INBOUND)
                                          : ipsec_getpolicybyaddr(m, IPSEC_DIR_INBOUND, 1, &error);
    if (sp == nullptr) {
        ipsec_dprintf("ip6_input: no SP, packet discarded\n");
        return 1;
    }
    int reject = ipsec_in_reject(sp, m);
    KEY_FREESP(&sp);
    return reject;
}

int ip6_ipsec_output(struct mbuf **mp, struct socket *so, int flags, int *error)
{
    int needipsec = 0, err = 0;
    struct secpolicy *sp = ipsec6_check_policy(*mp, so, flags, &needipsec, &err);
    if (err != 0) {
        m_freem(*mp);
        *mp = nullptr;
        *error = err == IPSEC_DISCARD_ERROR ? 0 : err;
        return 1;
    }
    if (!needipsec || sp == nullptr)
        return 0;
    struct mbuf *m = *mp;
    *mp = nullptr;
    if (m->m_pkthdr.csum_flags & (M_CSUM_TCPv6 | M_CSUM_UDPv6)) {
        in6_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv6 | M_CSUM_UDPv6);
    }
    // A policy still waiting for its requests (an acquire runs): the packet goes, the send does
    // not fail.
    err = sp->req != nullptr ? ipsec6_process_packet(m, sp->req) : (m_freem(m), ENOENT);
    KEY_FREESP(&sp);
    *error = err == ENOENT ? 0 : err;
    return 1;
}

}  // extern "C"
