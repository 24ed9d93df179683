// Stand-ins until IGMP is built (owner: the IGMP task): received IGMP messages go to the raw
// receivers (there are none yet), group joins and leaves send nothing.
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"

extern "C" {
__attribute__((weak)) void igmp_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) void igmp_fasttimo(void) {}
__attribute__((weak)) void igmp_slowtimo(void) {}
}
