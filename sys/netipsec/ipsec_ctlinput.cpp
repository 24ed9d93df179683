// Control input of the AH and ESP protocol entries: an ICMP "fragmentation needed" or ICMPv6
// "packet too big" quoting one of our protected packets becomes a path MTU, but only when the
// quoted SPI names a mature or dying SA of ours (a report about a packet we never sent under a
// live SA changes nothing).
#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/esp_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket_defs.h"

namespace {

// Whether an SA of ours to dst with that SPI is in use (mature or dying).
bool sa_in_use(const struct sockaddr *dst, unsigned proto, uint32_t spi)
{
    union sockaddr_union su;
    std::memset(&su, 0, sizeof su);
    std::memcpy(&su, dst, dst->sa_len <= sizeof su ? dst->sa_len : sizeof su);
    struct secasv *sav = KEY_ALLOCSA(&su, proto, spi, 0, 0);
    if (sav == nullptr)
        return false;
    bool in_use = sav->state == SADB_SASTATE_MATURE || sav->state == SADB_SASTATE_DYING;
    KEY_FREESAV(&sav);
    return in_use;
}

bool ip6_gate(int cmd, const struct sockaddr *sa, const void *d)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != PFKEY_SIN6_LEN)
        return false;
    if (cmd < 0 || cmd >= PRC6_NCMDS || d == nullptr)
        return false;
    return static_cast<const struct ip6ctlparam *>(d)->ip6c_ip6 != nullptr;
}

// The SPI of the IPsec header quoted at the record's offset (`at` bytes into it), when the
// quote holds `need` bytes there.
bool quoted_spi(const struct ip6ctlparam *ip6cp, int need, int at, uint32_t *spi)
{
    struct mbuf *m = ip6cp->ip6c_m;
    int off = ip6cp->ip6c_off;
    if (m == nullptr || off < 0 || m->m_pkthdr.len < off + need)
        return false;
    m_copydata(m, off + at, 4, spi);
    return true;
}

}  // namespace

extern "C" {

void *ah4_ctlinput(int, const struct sockaddr *, void *)
{
    return nullptr;
}

void *esp4_ctlinput(int cmd, const struct sockaddr *sa, void *v)
{
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != PFKEY_SIN_LEN)
        return nullptr;
    if (cmd != PRC_MSGSIZE || !ip_mtudisc || v == nullptr)
        return nullptr;
    const auto *ip = static_cast<const uint8_t *>(v);
    if (iph_version(ip) != IPVERSION)
        return nullptr;
    // ICMP input has made the quoted header and the 8 bytes behind it contiguous.
    uint32_t spi;
    std::memcpy(&spi, ip + iph_hlen(ip) + ESPH_SPI, 4);
    if (sa_in_use(sa, IPPROTO_ESP, spi)) {
        struct in_addr faddr;
        std::memcpy(&faddr, ip + IPH_DST, 4);
        icmp_mtudisc(ip - ICMP_MINLEN, faddr);
    }
    return nullptr;
}

void *ah6_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (!ip6_gate(cmd, sa, d))
        return nullptr;
    auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
    uint32_t spi;
    if (!quoted_spi(ip6cp, AH_NEW_HDR_LEN, AHH_SPI, &spi))
        return nullptr;
    if (cmd == PRC_MSGSIZE)
        icmp6_mtudisc_update(ip6cp, sa_in_use(sa, IPPROTO_AH, spi) ? 1 : 0);
    return nullptr;
}

void *esp6_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (!ip6_gate(cmd, sa, d))
        return nullptr;
    auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
    // The other protocols hear it by addresses alone (no quoted header: this handler is not
    // entered again).
    struct ip6ctlparam by_address;
    std::memset(&by_address, 0, sizeof by_address);
    by_address.ip6c_src = ip6cp->ip6c_src;
    pfctlinput2(cmd, sa, &by_address);
    uint32_t spi;
    if (cmd == PRC_MSGSIZE && quoted_spi(ip6cp, ESP_NEW_HDR_LEN, ESPH_SPI, &spi))
        icmp6_mtudisc_update(ip6cp, sa_in_use(sa, IPPROTO_ESP, spi) ? 1 : 0);
    return nullptr;
}

}  // extern "C"
