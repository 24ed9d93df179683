// PIM over IPv6 (protocol 103): every message goes to the raw sockets (the routing daemon's
// among them) once its header and checksum are sound; a register's data packet is taken out
// and fed back to IPv6 input as arriving on the register mif, so that it is forwarded down the
// shared tree like any group traffic. The counters are net.inet6.pim6.stats.
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/pim_wire.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/ip6_mroute.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
uint64_t pim6stat[PIM6_NSTATS];
}

NLIST_EXPORT(pim6stat);

namespace {

// What a register needs contiguous: the PIM and register headers and the inner IPv6 header.
constexpr int kRegisterLen = PIM_MINLEN + IP6_HDR_LEN;  // 48

void count(int slot)
{
    pim6stat[slot]++;
}

bool have_register_mif()
{
    return reg_mif_num != MIFI_INVALID && reg_mif_num < nummifs;
}

// Hands a register's data packet back to IPv6 input on the register interface. False: the
// register is bad (counted) and the chain is gone.
bool decapsulate(struct mbuf **mp, int off)
{
    struct mbuf *m = *mp;
    const uint8_t *inner = mtod(m, const uint8_t *) + off + PIM_MINLEN;
    if (ip6h_version(inner) != 6 || !ip6_addr_is_multicast(ip6h_dst(inner))) {
        count(PIM6_STAT_RCV_BADREGISTERS);
        m_freem(m);
        *mp = nullptr;
        return false;
    }
    struct in6_addr group;
    std::memcpy(&group, ip6h_dst(inner), 16);
    // The daemon sees the register's headers and the inner header.
    struct mbuf *copy = m_copym(m, 0, off + kRegisterLen, M_DONTWAIT);
    if (copy == nullptr) {
        m_freem(m);
        *mp = nullptr;
        return false;
    }
    m_adj(m, off + PIM_MINLEN);
    struct sockaddr_in6 dst;
    std::memset(&dst, 0, sizeof dst);
    dst.sin6_len = sizeof dst;
    dst.sin6_family = AF_INET6;
    dst.sin6_addr = group;
    (void)looutput(mif6table[reg_mif_num].m6_ifp, m, reinterpret_cast<const struct sockaddr *>(&dst), nullptr);
    *mp = copy;
    return true;
}

}  // namespace

extern "C" {

int pim6_input(struct mbuf **mp, int *offp, int proto)
{
    struct mbuf *m = *mp;
    *mp = nullptr;
    int off = *offp;
    int pimlen = m->m_pkthdr.len - off;
    count(PIM6_STAT_RCV_TOTAL);
    if (pimlen < PIM_MINLEN) {
        count(PIM6_STAT_RCV_TOOSHORT);
        m_freem(m);
        return IPPROTO_DONE;
    }
    const uint8_t *pim =
        static_cast<const uint8_t *>(ip6_exthdr_get(&m, off, pimlen >= kRegisterLen ? kRegisterLen : PIM_MINLEN));
    if (pim == nullptr) {
        count(PIM6_STAT_RCV_TOOSHORT);
        return IPPROTO_DONE;
    }
    if (pimh_version(pim) != PIM_VERSION) {
        count(PIM6_STAT_RCV_BADVERSION);
        m_freem(m);
        return IPPROTO_DONE;
    }
    bool reg = pimh_type(pim) == PIM_REGISTER;
    // A register's checksum covers its own two words only, not the data packet behind.
    if (in6_cksum(m, IPPROTO_PIM, static_cast<uint32_t>(off), static_cast<uint32_t>(reg ? PIM_MINLEN : pimlen)) != 0) {
        count(PIM6_STAT_RCV_BADSUM);
        m_freem(m);
        return IPPROTO_DONE;
    }
    if (reg) {
        count(PIM6_STAT_RCV_REGISTERS);
        if (!have_register_mif()) {
            m_freem(m);
            return IPPROTO_DONE;
        }
        if (!(pimh_reg_flags(pim) & PIM_NULL_REGISTER)) {
            if (pimlen < kRegisterLen) {
                count(PIM6_STAT_RCV_TOOSHORT);
                count(PIM6_STAT_RCV_BADREGISTERS);
                m_freem(m);
                return IPPROTO_DONE;
            }
            if (!decapsulate(&m, off))
                return IPPROTO_DONE;
        }
    }
    rip6_input(&m, offp, proto);
    return IPPROTO_DONE;
}

void sysctl_net_inet6_pim6_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "pim6", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, PF_INET6, IPPROTO_PIM, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READONLY, CTLTYPE_STRUCT, "stats", nullptr,
                   nullptr, 0, pim6stat, sizeof pim6stat, CTL_NET, PF_INET6, IPPROTO_PIM, 1, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet6_pim6_setup);
