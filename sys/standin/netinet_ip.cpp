// Weak stand-ins until IPv4 input lands (owner: the IPv4 task): the input queue takes
// packets and drops them (the fast-forward cache never forwards).
#include "sys/kern/intrq.h"
#include "sys/mem/mbuf.h"

namespace {
void ip_absent_input(struct mbuf *m) { m_freem(m); }
}  // namespace

extern "C" {
__attribute__((weak)) struct intrq ipintrq = {nullptr, nullptr, 0, 256, 0, ip_absent_input, &ipintrq, nullptr, nullptr};
__attribute__((weak)) int ipflow_fastforward(struct mbuf *) { return 0; }
}
