// IPv4 options of received packets: source routes (loose and strict), record route and
// timestamps, each checked against its own length before anything is read or written; the
// saved source route of a packet that ends here, reversed for replies; removal of options.
//
// A source-routed packet is relayed only while this host forwards at all (and the forwsrcrt
// switch allows it): a host that does not forward never becomes an intermediate hop.
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"

struct ip_srcrt_saved ip_srcrt;
int ip_nhops;

namespace {

struct sockaddr_in ipaddr_of(uint32_t a)
{
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, a, 0);
    return sin;
}

struct in_ifaddr *own_address(uint32_t a)
{
    struct sockaddr_in sin = ipaddr_of(a);
    struct ifaddr *ifa = ifa_ifwithaddr(sintosa(&sin), nullptr);
    return ifa != nullptr ? ifatoia(ifa) : nullptr;
}

// The end of a source route at this host: saved for a reply.
void save_rte(const uint8_t *option, struct in_addr dst)
{
    unsigned olen = option[IPOPT_OLEN];
    if (olen >= sizeof ip_srcrt.srcopt + sizeof ip_srcrt.route + 1)
        return;
    std::memcpy(ip_srcrt.srcopt, option, olen);
    ip_nhops = static_cast<int>((olen - IPOPT_OFFSET - 1) / sizeof(struct in_addr));
    ip_srcrt.dst = dst;
}

}  // namespace

extern "C" {

uint32_t iptime(void)
{
    struct timeval tv;
    microtime(&tv);
    uint32_t t = static_cast<uint32_t>((tv.tv_sec % (24 * 60 * 60)) * 1000 + tv.tv_usec / 1000);
    return hton32(t);
}

int ip_dooptions(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    const unsigned hlen = iph_hlen(ip);
    const uint32_t dst = iph_dst(ip);   // the destination as the packet arrived
    int type = ICMP_PARAMPROB, code = 0;
    bool forward = false;
    uint8_t *cp = ip + IP_HDR_LEN;
    unsigned cnt = hlen - IP_HDR_LEN;
    auto at = [ip](const uint8_t *p) { return static_cast<int>(p - ip); };

    for (unsigned optlen = 0; cnt > 0; cnt -= optlen, cp += optlen) {
        uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL)
            break;
        if (opt == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt < IPOPT_OLEN + 1) {
            code = at(&cp[IPOPT_OLEN]);
            goto bad;
        }
        optlen = cp[IPOPT_OLEN];
        if (optlen < IPOPT_OLEN + 1 || optlen > cnt) {
            code = at(&cp[IPOPT_OLEN]);
            goto bad;
        }
        switch (opt) {
        case IPOPT_LSRR:
        case IPOPT_SSRR: {
            if (!ip_allowsrcrt) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_NET_PROHIB;
                goto bad;
            }
            if (optlen < IPOPT_OFFSET + 1) {
                code = at(&cp[IPOPT_OLEN]);
                goto bad;
            }
            unsigned off = cp[IPOPT_OFFSET];
            if (off < IPOPT_MINOFF) {
                code = at(&cp[IPOPT_OFFSET]);
                goto bad;
            }
            if (own_address(iph_dst(ip)) == nullptr) {
                if (opt == IPOPT_SSRR) {
                    type = ICMP_UNREACH;
                    code = ICMP_UNREACH_SRCFAIL;
                    goto bad;
                }
                break;   // a loose route through us that is not addressed to us yet
            }
            off--;   // from 0
            if (off + sizeof(struct in_addr) > optlen) {
                // The route ends here.
                save_rte(cp, {iph_src(ip)});
                break;
            }
            uint32_t next;
            std::memcpy(&next, cp + off, sizeof next);
            struct in_ifaddr *ia;
            if (opt == IPOPT_SSRR) {
                struct sockaddr_in sin = ipaddr_of(next);
                struct ifaddr *ifa = ifa_ifwithladdr(sintosa(&sin), nullptr);
                ia = ifa != nullptr ? ifatoia(ifa) : nullptr;
            } else {
                ia = ip_rtaddr({next});
            }
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_SRCFAIL;
                goto bad;
            }
            iph_set_dst(ip, next);
            std::memcpy(cp + off, &ia->ia_addr.sin_addr.s_addr, sizeof(uint32_t));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
            forward = !in_multicast_n(next);
            break;
        }
        case IPOPT_RR: {
            if (optlen < IPOPT_OFFSET + 1) {
                code = at(&cp[IPOPT_OLEN]);
                goto bad;
            }
            unsigned off = cp[IPOPT_OFFSET];
            if (off < IPOPT_MINOFF) {
                code = at(&cp[IPOPT_OFFSET]);
                goto bad;
            }
            off--;
            if (off + sizeof(struct in_addr) > optlen)
                break;   // full
            struct in_ifaddr *ia = own_address(iph_dst(ip));
            if (ia == nullptr)
                ia = ip_rtaddr({iph_dst(ip)});
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_HOST;
                goto bad;
            }
            std::memcpy(cp + off, &ia->ia_addr.sin_addr.s_addr, sizeof(uint32_t));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
            break;
        }
        case IPOPT_TS: {
            if (optlen < 4 || optlen > IPOPT_TS_MAXLEN) {
                code = at(&cp[IPOPT_OLEN]);
                goto bad;
            }
            unsigned off = cp[IPOPT_OFFSET];
            if (off < IPOPT_TS_MINOFF) {
                code = at(&cp[IPOPT_OFFSET]);
                goto bad;
            }
            if (off > optlen - sizeof(uint32_t)) {
                // No room: count the overflow; a wrapped count is an error.
                cp[IPOPT_TS_OVFL_FLG] = static_cast<uint8_t>(cp[IPOPT_TS_OVFL_FLG] + 0x10);
                if ((cp[IPOPT_TS_OVFL_FLG] & 0xf0) == 0) {
                    code = at(&cp[IPOPT_OFFSET]);
                    goto bad;
                }
                break;
            }
            off--;
            bool skip = false;
            switch (cp[IPOPT_TS_OVFL_FLG] & 0x0f) {
            case IPOPT_TS_TSONLY:
                break;
            case IPOPT_TS_TSANDADDR: {
                if (off + sizeof(uint32_t) + sizeof(struct in_addr) > optlen) {
                    code = at(&cp[IPOPT_OFFSET]);
                    goto bad;
                }
                struct sockaddr_in sin = ipaddr_of(dst);
                struct ifaddr *ifa = ifaof_ifpforaddr(sintosa(&sin), m->m_pkthdr.rcvif);
                if (ifa == nullptr) {
                    skip = true;
                    break;
                }
                std::memcpy(cp + off, &csatosin(ifa->ifa_addr)->sin_addr.s_addr, sizeof(uint32_t));
                cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
                off += sizeof(struct in_addr);
                break;
            }
            case IPOPT_TS_PRESPEC: {
                if (off + sizeof(uint32_t) + sizeof(struct in_addr) > optlen) {
                    code = at(&cp[IPOPT_OFFSET]);
                    goto bad;
                }
                uint32_t want;
                std::memcpy(&want, cp + off, sizeof want);
                if (own_address(want) == nullptr) {
                    skip = true;
                    break;
                }
                cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
                off += sizeof(struct in_addr);
                break;
            }
            default:
                code = at(&cp[IPOPT_TS_OVFL_FLG]);
                goto bad;
            }
            if (skip)
                break;
            uint32_t t = iptime();
            std::memcpy(cp + off, &t, sizeof t);
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(uint32_t));
            break;
        }
        default:
            break;
        }
    }
    if (forward) {
        if (ip_forwsrcrt && ipforwarding) {
            ip_forward(m, 1);
            return 1;
        }
        type = ICMP_UNREACH;
        code = ICMP_UNREACH_SRCFAIL;
        goto bad;
    }
    return 0;
bad:
    icmp_error(m, type, code, 0, 0);
    ip_statinc(IP_STAT_BADOPTIONS);
    return 1;
}

struct mbuf *ip_srcroute(void)
{
    if (ip_nhops == 0)
        return nullptr;
    struct mbuf *m = m_get(M_DONTWAIT, MT_SOOPTS);
    if (m == nullptr)
        return nullptr;
    constexpr int optsiz = sizeof ip_srcrt.nop + sizeof ip_srcrt.srcopt;
    m->m_len = ip_nhops * static_cast<int>(sizeof(struct in_addr)) + static_cast<int>(sizeof(struct in_addr)) + optsiz;
    uint8_t *p = mtod(m, uint8_t *);
    int hop = ip_nhops - 1;
    std::memcpy(p, &ip_srcrt.route[hop--], sizeof(struct in_addr));
    ip_srcrt.nop = IPOPT_NOP;
    ip_srcrt.srcopt[IPOPT_OFFSET] = IPOPT_MINOFF;
    std::memcpy(p + sizeof(struct in_addr), &ip_srcrt.nop, optsiz);
    uint8_t *q = p + sizeof(struct in_addr) + optsiz;
    for (; hop >= 0; hop--, q += sizeof(struct in_addr))
        std::memcpy(q, &ip_srcrt.route[hop], sizeof(struct in_addr));
    std::memcpy(q, &ip_srcrt.dst, sizeof(struct in_addr));
    return m;
}

void ip_stripoptions(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    int olen = static_cast<int>(iph_hlen(ip)) - IP_HDR_LEN;
    if (olen <= 0)
        return;
    uint8_t *opts = ip + IP_HDR_LEN;
    int rest = m->m_len - (IP_HDR_LEN + olen);
    std::memmove(opts, opts + olen, static_cast<size_t>(rest));
    m->m_len -= olen;
    if (m->m_flags & M_PKTHDR)
        m->m_pkthdr.len -= olen;
    iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) - olen));
    iph_set_hlen(ip, IP_HDR_LEN);
}

}  // extern "C"
