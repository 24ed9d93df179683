// IPv4 start-up: the init operation of the inet switch's first slot, run once when the
// domain is attached. It fills the protocol-number map first, then empties the reassembly
// buckets, seeds the sequential identification and prepares the input queue.
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_var.h"

extern "C" {

struct intrq ipintrq;

// The handler of the input queue.
void ip_intr(struct mbuf *m)
{
    // Input proper comes with the interface addresses it matches packets against.
    m_freem(m);
}

void ip_init(void)
{
    ip_protox_fill();
    ip_reass_init();
    ip_id = static_cast<uint16_t>(TIME.tv_sec);
    intrq_init(&ipintrq, ip_intr, IPQMAXLEN);
    ip_nmbclusters_changed();
}

}  // extern "C"
