// The IPv6 services of parts not built yet, in their least form. Weak: the owning parts'
// definitions replace them.
#include "sys/standin/inet6.h"

#include <cerrno>
#include <cstdlib>

#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

#define WEAK __attribute__((weak))

namespace {

struct mtudisc_cb {
    icmp6_mtudisc_callback_t fn;
    struct mtudisc_cb *next;
};
struct mtudisc_cb *mtudisc_cbs;

} // namespace

extern "C" {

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

} // extern "C"
