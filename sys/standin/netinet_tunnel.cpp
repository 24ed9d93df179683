// Stand-ins until the encapsulation table and GRE input are built (owner: the tunnel task):
// IP-in-IP, IPv6-in-IPv4, GRE and minimal-encapsulation packets find no tunnel and are dropped.
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"

extern "C" {
__attribute__((weak)) void encap4_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) void encap_init(void) {}
__attribute__((weak)) void gre_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) void gre_mobile_input(struct mbuf *m, ...) { m_freem(m); }
}
