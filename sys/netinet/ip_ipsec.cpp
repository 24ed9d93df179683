// What IPv4 input asks of the packet filters and of IPsec. Every IPsec question is skipped
// while IPsec is off (the `ipsec` start option), and the IPsec services are reached by name:
// while that subsystem is absent a packet is never held back by a policy.
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/standin/ipsec.h"

extern "C" {

struct secpolicy;
struct inpcb;
struct secpolicy *ipsec_getpolicy(void *tag_data, unsigned dir);
struct secpolicy *ipsec_getpolicybyaddr(struct mbuf *m, unsigned dir, int flag, int *errorp);
struct secpolicy *ipsec4_checkpolicy(struct mbuf *m, unsigned dir, int flag, int *errorp, struct inpcb *inp);
int ipsec_in_reject(struct secpolicy *sp, struct mbuf *m);
void _key_freesp(struct secpolicy **spp, const char *file, int line);
size_t ipsec4_hdrsiz(struct mbuf *m, unsigned dir, struct inpcb *inp);
#pragma weak ipsec_getpolicy
#pragma weak ipsec_getpolicybyaddr
#pragma weak ipsec4_checkpolicy
#pragma weak ipsec_in_reject
#pragma weak _key_freesp
#pragma weak ipsec4_hdrsiz

}  // extern "C"

namespace {

constexpr int kTagInDone = 17;       // inbound IPsec processing done
constexpr int kTagPending = 21;      // a policy still to apply
constexpr unsigned kDirIn = 1, kDirOut = 2;
constexpr int kForwarding = 1;

bool ipsec_on()
{
    return zyxvyo_ipsec_enabled && &ipsec_getpolicybyaddr != nullptr && &ipsec_in_reject != nullptr &&
           &_key_freesp != nullptr;
}

void release(struct secpolicy *sp)
{
    if (sp != nullptr)
        _key_freesp(&sp, __FILE__, __LINE__);
}

// The inbound policy of a packet: the one its input-done tag names, else the one for its
// addresses.
struct secpolicy *inbound_policy(struct mbuf *m, int *error)
{
    *error = 0;
    struct m_tag *tag = m_tag_find(m, kTagInDone, nullptr);
    if (tag != nullptr && &ipsec_getpolicy != nullptr)
        return ipsec_getpolicy(m_tag_data(tag), kDirIn);
    return ipsec_getpolicybyaddr(m, kDirIn, kForwarding, error);
}

}  // namespace

int ip_input_run_filters(struct mbuf **mp, struct ifnet *ifp, int *srcrt)
{
    *srcrt = 0;
    struct mbuf *m = *mp;
    // A packet IPsec has already decrypted was filtered before, unless pfil_ipsec asks to
    // filter it again (and it is no tunnel packet still to be decapsulated).
    if (zyxvyo_ipsec_enabled && m_tag_find(m, kTagInDone, nullptr) != nullptr &&
        !(pfil_ipsec && !(m->m_flags & M_DECAPSULATED)))
        return 0;
    if (pfil_head_is_empty_dir(&inet_pfil_hook, PFIL_IN))
        return 0;
    uint32_t odst = iph_dst(mtod(m, uint8_t *));
    int error = pfil_run_hooks(&inet_pfil_hook, mp, ifp, PFIL_IN);
    if (error != 0 || *mp == nullptr)
        return error != 0 ? error : 1;
    *srcrt = odst != iph_dst(mtod(*mp, uint8_t *));
    return 0;
}

bool ip_input_forward_policy(struct mbuf *m)
{
    if (!ipsec_on())
        return true;
    int error = 0;
    struct secpolicy *sp = inbound_policy(m, &error);
    if (sp == nullptr) {
        if (ipsec_debug)
            printf("ip_input: no SP for forwarding\n");
        m_freem(m);
        return false;
    }
    int reject = ipsec_in_reject(sp, m);
    release(sp);
    if (reject) {
        ip_statinc(IP_STAT_CANTFORWARD);
        m_freem(m);
        return false;
    }
    // A packet output will protect must not take the fast path.
    if (m_tag_find(m, kTagPending, nullptr) != nullptr) {
        m->m_flags &= ~M_CANFASTFWD;
    } else if (&ipsec4_checkpolicy != nullptr) {
        struct secpolicy *out = ipsec4_checkpolicy(m, kDirOut, IP_FORWARDING, &error, nullptr);
        if (out != nullptr) {
            m->m_flags &= ~M_CANFASTFWD;
            release(out);
        }
    }
    return true;
}

bool ip_input_deliver_policy(struct mbuf *m)
{
    if (!ipsec_on())
        return true;
    int error = 0;
    struct secpolicy *sp = inbound_policy(m, &error);
    if (sp == nullptr) {
        if (ipsec_debug)
            printf("ip_input: no SP, packet discarded\n");
        return false;
    }
    int reject = ipsec_in_reject(sp, m);
    release(sp);
    return reject == 0;
}

int ip_input_forward_ipsec_mtu(struct mbuf *copy, int mtu)
{
    if (!ipsec_on() || &ipsec4_hdrsiz == nullptr)
        return mtu;
    int error = 0;
    struct secpolicy *sp = ipsec_getpolicybyaddr(copy, kDirOut, kForwarding, &error);
    if (sp == nullptr)
        return mtu;
    size_t over = ipsec4_hdrsiz(copy, kDirOut, nullptr);
    release(sp);
    return over < static_cast<size_t>(mtu) ? mtu - static_cast<int>(over) : mtu;
}
