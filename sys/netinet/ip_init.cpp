// IPv4 start-up: the init operation of the inet switch's first slot, run once when the
// domain is attached. It fills the protocol-number map first, then empties the reassembly
// buckets, seeds the sequential identification, prepares the input queue, the address and
// membership hashes, the path-MTU timer queue and the IPv4 packet-filter head.
#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/route.h"

extern "C" {

struct intrq ipintrq;

void ip_init(void)
{
    ip_protox_fill();
    ip_reass_init();
    ip_id = static_cast<uint16_t>(TIME.tv_sec);
    intrq_init(&ipintrq, ip_intr, IPQMAXLEN);
    ip_nmbclusters_changed();
    in_ifaddrhead.tqh_first = nullptr;
    in_ifaddrhead.tqh_last = &in_ifaddrhead.tqh_first;
    in_init_hashes();
    ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<unsigned long>(ip_mtudisc_timeout));
    ipflow_init();
    inet_pfil_hook.ph_type = PFIL_TYPE_AF;
    inet_pfil_hook.ph_key = reinterpret_cast<void *>(static_cast<uintptr_t>(AF_INET));
    if (int error = pfil_head_register(&inet_pfil_hook))
        printf("ip_init: WARNING: unable to register pfil hook, error %d\n", error);
}

}  // extern "C"
