// The encapsulation table's IPv6 side: lookups, input and control notices of the IPv6 switch.
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_encap.h"
#include "sys/socket/domain.h"
#include "sys/standin/inet6_encap.h"

namespace {

constexpr int kIp6HdrLen = 40;
constexpr int kIp6Src = 8;
constexpr int kIp6Dst = 24;
constexpr int kPrcMsgsize = 5;
constexpr int kPrcHostdead = 6;
constexpr int kDone = 257;

void put_sin6(uint8_t *sa, const uint8_t *addr)
{
    sa[0] = ENCAP_SIN6_LEN;
    sa[1] = AF_INET6;
    std::memcpy(sa + ENCAP_SIN6_ADDR, addr, 16);
}

// A 60-byte search key: the local socket address holds `local`, the remote one `remote`.
void pack6(uint8_t key[ENCAP_KEYLEN6], const uint8_t *local, const uint8_t *remote)
{
    // Cleared first so that the bytes put_sin6 does not set hold no stack leftovers when keys are
    // compared. The local address fills bytes 4 to 31, the remote one 32 to 59.
    std::memset(key, 0, ENCAP_KEYLEN6);
    key[0] = ENCAP_KEYLEN6;
    put_sin6(key + ENCAP_KEY6_LOCAL, local);
    put_sin6(key + ENCAP_KEY6_REMOTE, remote);
}

using ip6_input_fn = int (*)(struct mbuf **mp, int *offp, int proto);

}  // namespace

extern "C" {

const struct encaptab *encap6_lookup(struct mbuf *m, int off, int proto, int dir)
{
    // The copy below needs all 40 header bytes; a shorter packet matches nothing, and encap6_input
    // then hands it to the raw sockets.
    if (m->m_pkthdr.len < kIp6HdrLen)
        return nullptr;
    uint8_t hdr[kIp6HdrLen];
    m_copydata(m, 0, kIp6HdrLen, hdr);
    uint8_t key[ENCAP_KEYLEN6];
    // The local side comes first in the key: the destination of an inbound packet, the source of
    // an outbound one.
    if (dir == ENCAP_INBOUND)
        pack6(key, hdr + kIp6Dst, hdr + kIp6Src);
    else
        pack6(key, hdr + kIp6Src, hdr + kIp6Dst);
    return encap_lookup_key(AF_INET6, key, m, off, proto);
}

int encap6_input(struct mbuf **mp, int *offp, int proto)
{
    const struct encaptab *ep = encap6_lookup(*mp, *offp, proto, ENCAP_INBOUND);
    if (ep == nullptr)
        return rip6_input(mp, offp, proto);
    if (ep->psw == nullptr || ep->psw->pr_input == nullptr) {
        // The entry claimed the packet but has no receiver, so the packet ends here, and the
        // cleared pointer keeps the caller off it.
        m_freem(*mp);
        *mp = nullptr;
        return kDone;
    }
    // Must precede the receiver, which fetches the argument with encap_getarg.
    encap_tag_arg(*mp, ep->arg);
    // IPv6 receivers sit in the switch under the common input type; this is their own.
    auto input = reinterpret_cast<ip6_input_fn>(reinterpret_cast<void (*)(void)>(ep->psw->pr_input));
    return input(mp, offp, proto);
}

void *encap6_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != ENCAP_SIN6_LEN)
        return nullptr;
    // Bounds cmd before it indexes inet6ctlerrmap.
    if (cmd < 0 || cmd >= PRC6_NCMDS)
        return nullptr;
    void *received = d;
    // Without d, nxt stays -1, so only entries for any protocol are told.
    if (cmd == kPrcHostdead)
        d = nullptr;
    else if (cmd != kPrcMsgsize && inet6ctlerrmap[cmd] == 0)
        return nullptr;
    int nxt = -1;
    if (d != nullptr) {
        auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
        nxt = ip6cp->ip6c_nxt;
        if (cmd == kPrcMsgsize && ip6cp->ip6c_ip6 != nullptr) {
            bool matched = encap6_lookup(ip6cp->ip6c_m, ip6cp->ip6c_off, nxt, ENCAP_OUTBOUND) != nullptr;
            icmp6_mtudisc_update(ip6cp, matched ? 1 : 0);
        }
    }
    for (struct encaptab *ep = encaptab.lh_first; ep != nullptr; ep = ep->chain.le_next) {
        // Addresses are not compared: with nxt 41, every IPv6 entry for 41 or -1 is told.
        if (ep->af != AF_INET6 || (ep->proto >= 0 && ep->proto != nxt))
            continue;
        if (ep->psw != nullptr && ep->psw->pr_ctlinput != nullptr)
            ep->psw->pr_ctlinput(cmd, sa, d);
    }
    // Raw sockets get the caller's d, even where it was nulled for the entries.
    rip6_ctlinput(cmd, sa, received);
    return nullptr;
}

}  // extern "C"
