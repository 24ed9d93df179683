// The PPP services the stack calls, in their least form while PPP is absent. Weak: the PPP
// subsystem's definitions replace them.
#include "sys/standin/ppp.h"

#include <cstring>

#include "plat/kernel.h"
#include "sys/kern/log.h"
#include "sys/kern/served_paths.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

#define WEAK __attribute__((weak))

extern "C" {
WEAK struct intrq ppoediscinq;
WEAK struct intrq ppoeinq;
WEAK uint64_t pppoe_absent_drops;
WEAK struct path_info pppmgr_info;
}

namespace {

constexpr char kPppmgrPath[] = "/dev/socket/pppmgr";
// Stack the attach needs below the caller (the framework's attach and the path node).
constexpr size_t kAttachStack = 4096;

// Without PPPoE, every discovery or session frame is counted and freed.
void pppoe_absent_input(struct mbuf *m)
{
    pppoe_absent_drops++;
    m_freem_wtp(m, nw_thread_istracked());
}

} // namespace

extern "C" {

WEAK void pppmgr_resinit(struct stk_ctl *sc, char *buf, int prefix_len)
{
    std::memset(&pppmgr_info, 0, sizeof pppmgr_info);
    iofunc_attr_init(&pppmgr_info.attr, PLAT_S_IFCHR | 0600, nullptr, nullptr);
    pppmgr_info.link_id = -1;
    pppmgr_info.kind = PATH_KIND_HOOK;   // its open is PPP's; none while PPP is absent
    pppmgr_info.unit = -1;
    if (sc == nullptr || buf == nullptr)
        return;
    // The device is optional: a failed attach leaves it absent, and says so.
    if (plat_stack_left() < kAttachStack) {
        log(LOG_WARNING, "pppmgr: %s not attached: too little stack", kPppmgrPath);
        return;
    }
    if (int err = path_attach(sc, &pppmgr_info, buf, prefix_len, kPppmgrPath))
        log(LOG_WARNING, "pppmgr: %s not attached: %s", kPppmgrPath, std::strerror(err));
}

WEAK void pppmgr_resfini(struct stk_ctl *sc)
{
    path_detach(sc, &pppmgr_info);
}

WEAK void pppoeattach(int)
{
    intrq_init(&ppoediscinq, pppoe_absent_input, PPPOE_INTRQ_MAXLEN);
    intrq_init(&ppoeinq, pppoe_absent_input, PPPOE_INTRQ_MAXLEN);
}

} // extern "C"
