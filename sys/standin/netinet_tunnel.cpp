// Stand-ins until GRE input is built (owner: the tunnel task): GRE and minimal-encapsulation
// packets find no tunnel and are dropped.
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"

extern "C" {
__attribute__((weak)) void gre_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) void gre_mobile_input(struct mbuf *m, ...) { m_freem(m); }
}
