// Domains: attach, lookup of protocols by family, type and number, control input to every
// protocol and the fast and slow protocol timers.
#include "sys/socket/domain.h"

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"

extern "C" {

struct domain *domains;
unsigned pffasttimo_now;
unsigned pfslowtimo_now;

// The start-up table of domains (empty when no family declared one).
extern struct domain *const __start_korvan_domain_init[] __attribute__((weak));
extern struct domain *const __stop_korvan_domain_init[] __attribute__((weak));

}  // extern "C"

namespace {

struct callout pffasttimo_ch;
struct callout pfslowtimo_ch;

// The smallest header room a link layer may need in front of a packet.
constexpr int MIN_LINKHDR = 16;

template <typename F>
void each_protocol(struct domain *dp, F f)
{
    for (struct protosw *pr = dp->dom_protosw; pr != nullptr && pr < dp->dom_protoswNPROTOSW; pr++)
        f(pr);
}

template <typename F>
void each_protocol(F f)
{
    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
        each_protocol(dp, f);
}

int ticks_per(int rate)
{
    int t = hz / rate;
    return t > 0 ? t : 1;
}

}  // namespace

extern "C" {

void domain_attach(struct domain *dp)
{
    struct domain **tail = &domains;
    while (*tail != nullptr)
        tail = &(*tail)->dom_next;
    dp->dom_next = nullptr;
    *tail = dp;
    if (dp->dom_init != nullptr)
        dp->dom_init();
    each_protocol(dp, [](struct protosw *pr) {
        if (pr->pr_init != nullptr)
            pr->pr_init();
    });
    if (max_linkhdr < MIN_LINKHDR)
        max_linkhdr = MIN_LINKHDR;
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = MHLEN - max_hdr;
}

void domaininit(void)
{
    struct domain *route = nullptr;
    for (struct domain *const *d = __start_korvan_domain_init; d != nullptr && d < __stop_korvan_domain_init; d++) {
        // The route domain goes last: its protocol's start-up looks at the other families.
        if ((*d)->dom_family == AF_ROUTE)
            route = *d;
        else
            domain_attach(*d);
    }
    if (route != nullptr)
        domain_attach(route);
    callout_init(&pffasttimo_ch);
    callout_init(&pfslowtimo_ch);
    callout_reset(&pffasttimo_ch, 1, pffasttimo, nullptr);
    callout_reset(&pfslowtimo_ch, 1, pfslowtimo, nullptr);
}

struct domain *pffinddomain(int family)
{
    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_family == family)
            return dp;
    return nullptr;
}

struct protosw *pffindtype(int family, int type)
{
    struct domain *dp = pffinddomain(family);
    if (dp == nullptr)
        return nullptr;
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
        if (pr->pr_type != 0 && pr->pr_type == type)
            return pr;
    return nullptr;
}

struct protosw *pffindproto(int family, int protocol, int type)
{
    if (family == 0)
        return nullptr;
    struct domain *dp = pffinddomain(family);
    if (dp == nullptr)
        return nullptr;
    struct protosw *wildcard = nullptr;
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        // Entries of type 0 exist only for their start-up and are never handed out.
        if (pr->pr_type == 0)
            continue;
        if (pr->pr_protocol == protocol && pr->pr_type == type)
            return pr;
        if (type == SOCK_RAW && pr->pr_type == SOCK_RAW && pr->pr_protocol == 0 && wildcard == nullptr)
            wildcard = pr;
    }
    return wildcard;
}

void pfctlinput(int cmd, const struct sockaddr *sa)
{
    each_protocol([cmd, sa](struct protosw *pr) {
        if (pr->pr_ctlinput != nullptr)
            pr->pr_ctlinput(cmd, sa, nullptr);
    });
}

void pfctlinput2(int cmd, const struct sockaddr *sa, void *param)
{
    if (sa == nullptr)
        return;
    for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        if (dp->dom_family != sa->sa_family)
            continue;
        each_protocol(dp, [cmd, sa, param](struct protosw *pr) {
            if (pr->pr_ctlinput != nullptr)
                pr->pr_ctlinput(cmd, sa, param);
        });
    }
}

void domain_drain_all(void)
{
    // Drains free what the protocols keep (reassembly queues, held packets): protocol state,
    // which only the holder of the stack context may touch. A pool short of memory in another
    // thread gets the thread caches back and leaves the protocols to the next holder's need.
    if (!wtp_in_stack(nw_thread_istracked_fast()))
        return;
    each_protocol([](struct protosw *pr) {
        if (pr->pr_drain != nullptr)
            pr->pr_drain();
    });
}

void pffasttimo(void *)
{
    pffasttimo_now++;
    each_protocol([](struct protosw *pr) {
        if (pr->pr_fasttimo != nullptr)
            pr->pr_fasttimo();
    });
    callout_reset(&pffasttimo_ch, ticks_per(PR_FASTHZ), pffasttimo, nullptr);
}

void pfslowtimo(void *)
{
    pfslowtimo_now++;
    each_protocol([](struct protosw *pr) {
        if (pr->pr_slowtimo != nullptr)
            pr->pr_slowtimo();
    });
    callout_reset(&pfslowtimo_ch, ticks_per(PR_SLOWHZ), pfslowtimo, nullptr);
}

}  // extern "C"

// ---- The net sysctl root with the local-domain subtree -----------------------------------

#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" int sysctl_unpcblist(SYSCTLFN_PROTO);


extern "C" {

SYSCTL_SETUP(sysctl_net_setup);

void sysctl_net_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "local", "Local-domain sockets",
                   nullptr, 0, nullptr, 0, CTL_NET, PF_LOCAL, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "stream", "Stream sockets", nullptr, 0,
                   nullptr, 0, CTL_NET, PF_LOCAL, SOCK_STREAM, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "dgram", "Datagram sockets", nullptr, 0,
                   nullptr, 0, CTL_NET, PF_LOCAL, SOCK_DGRAM, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist",
                   "Control blocks of local stream sockets", sysctl_unpcblist, 0, nullptr, 0, CTL_NET, PF_LOCAL,
                   SOCK_STREAM, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "pcblist",
                   "Control blocks of local datagram sockets", sysctl_unpcblist, 0, nullptr, 0, CTL_NET, PF_LOCAL,
                   SOCK_DGRAM, CTL_CREATE, CTL_EOL);
}

}  // extern "C"
