// The IPv6 services the stack calls, in their least form while IPv6 is absent. Weak: the IPv6
// subsystem's definitions replace them.
#include "sys/standin/inet6.h"

#include <cerrno>
#include <cstdlib>

#include "sys/kern/rnd.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK int ip6_forwarding = 0;
WEAK int ip6_defhlim = 64;
WEAK int ip6_auto_flowlabel = 1;
WEAK int ip6_use_deprecated = 1;
WEAK int in6_maxmtu = 0;
WEAK int ip6_anonportmin = 49152;
WEAK int ip6_anonportmax = 65535;
WEAK int ip6_lowportmin = 600;
WEAK int ip6_lowportmax = 1023;
WEAK int ip6_gif_hlim = 30;
WEAK int nd6_maxnudhint = 0;
WEAK uint64_t udp6stat[UDP6_NSTATS];
WEAK uint64_t ip6stat[IP6_NSTATS];
WEAK struct intrq ip6intrq;
WEAK uint64_t ip6_absent_drops;

}

namespace {

// Without IPv6 input, every IPv6 packet that reaches the queue is counted and freed.
void ip6_absent_input(struct mbuf *m)
{
    ip6_absent_drops++;
    m_freem_wtp(m, nw_thread_istracked());
}

struct mtudisc_cb {
    icmp6_mtudisc_callback_t fn;
    struct mtudisc_cb *next;
};
struct mtudisc_cb *mtudisc_cbs;

} // namespace

extern "C" {

WEAK void ip6_absent_init(void)
{
    intrq_init(&ip6intrq, ip6_absent_input, IP6INTRQ_MAXLEN);
}

WEAK int in6_if_up(struct ifnet *)
{
    return 0;
}

WEAK int icmp6_mtudisc_callback_register(icmp6_mtudisc_callback_t fn)
{
    for (struct mtudisc_cb *c = mtudisc_cbs; c != nullptr; c = c->next)
        if (c->fn == fn)
            return 0;
    auto *c = static_cast<struct mtudisc_cb *>(std::malloc(sizeof(struct mtudisc_cb)));
    if (c == nullptr)
        return ENOMEM;
    c->fn = fn;
    c->next = mtudisc_cbs;
    mtudisc_cbs = c;
    return 0;
}

WEAK void icmp6_mtudisc_callbacks_run(struct in6_addr *dst)
{
    for (struct mtudisc_cb *c = mtudisc_cbs; c != nullptr; c = c->next)
        c->fn(dst);
}

WEAK uint32_t ip6_randomflowlabel(void)
{
    uint32_t v;
    rnd_extract_data(&v, sizeof v);
    return v & 0xfffffu;
}

} // extern "C"
