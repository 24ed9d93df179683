// The PPPoE services the stack calls, in their least form while PPPoE is absent. Weak: the
// PPPoE definitions replace them.
#include "sys/standin/ppp.h"

#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

#define WEAK __attribute__((weak))

extern "C" {
WEAK struct intrq ppoediscinq;
WEAK struct intrq ppoeinq;
WEAK uint64_t pppoe_absent_drops;
}

namespace {

// Without PPPoE, every discovery or session frame is counted and freed.
void pppoe_absent_input(struct mbuf *m)
{
    pppoe_absent_drops++;
    m_freem_wtp(m, nw_thread_istracked());
}

} // namespace

extern "C" {

WEAK void pppoeattach(int)
{
    intrq_init(&ppoediscinq, pppoe_absent_input, PPPOE_INTRQ_MAXLEN);
    intrq_init(&ppoeinq, pppoe_absent_input, PPPOE_INTRQ_MAXLEN);
}

} // extern "C"
