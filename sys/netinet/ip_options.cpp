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

// A walk over the options of a received packet: the packet, where its destination stood as it
// arrived, whether a source route sends it on, and the ICMP error that answers a bad option.
struct options_walk {
    struct mbuf *m;
    uint8_t *ip;
    uint32_t arrived_dst;
    bool forward = false;
    int type = ICMP_PARAMPROB, code = 0;

    explicit options_walk(struct mbuf *pkt)
        : m(pkt), ip(mtod(pkt, uint8_t *)), arrived_dst(iph_dst(mtod(pkt, uint8_t *)))
    {}
    // The option is bad: a parameter problem pointing at the byte p.
    bool bad_at(const uint8_t *p)
    {
        code = static_cast<int>(p - ip);
        return false;
    }
    bool fail(int t, int c)
    {
        type = t;
        code = c;
        return false;
    }
};

int answer_bad(options_walk &w)
{
    icmp_error(w.m, w.type, w.code, 0, 0);
    ip_statinc(IP_STAT_BADOPTIONS);
    return 1;
}

// An option with a type, a length and data: its length byte must be there, at least 2 and
// within the options.
bool option_length(options_walk &w, const uint8_t *cp, unsigned cnt, unsigned *optlen)
{
    if (cnt < IPOPT_OLEN + 1)
        return w.bad_at(&cp[IPOPT_OLEN]);
    *optlen = cp[IPOPT_OLEN];
    if (*optlen < IPOPT_OLEN + 1 || *optlen > cnt)
        return w.bad_at(&cp[IPOPT_OLEN]);
    return true;
}

// A route option's pointer, 1-based from the option's start: it must leave room for its own
// byte and point at or past the first address.
bool route_pointer(options_walk &w, const uint8_t *cp, unsigned optlen, unsigned *off)
{
    if (optlen < IPOPT_OFFSET + 1)
        return w.bad_at(&cp[IPOPT_OLEN]);
    *off = cp[IPOPT_OFFSET];
    if (*off < IPOPT_MINOFF)
        return w.bad_at(&cp[IPOPT_OFFSET]);
    return true;
}

// Writes an address at the option's pointer and moves the pointer past it.
void record_address(uint8_t *cp, unsigned off, uint32_t addr)
{
    std::memcpy(cp + off, &addr, sizeof addr);
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
}

// Loose and strict source routes: refused unless allowed; a route that is not addressed to us
// yet passes (a strict one fails); at its end it is saved for a reply; otherwise the next hop
// becomes the destination, our address on the way there is recorded, and the packet is
// forwarded.
bool source_route(options_walk &w, uint8_t *cp, unsigned optlen, uint8_t opt)
{
    if (!ip_allowsrcrt)
        return w.fail(ICMP_UNREACH, ICMP_UNREACH_NET_PROHIB);
    unsigned off;
    if (!route_pointer(w, cp, optlen, &off))
        return false;
    if (own_address(iph_dst(w.ip)) == nullptr) {
        if (opt == IPOPT_SSRR)
            return w.fail(ICMP_UNREACH, ICMP_UNREACH_SRCFAIL);
        return true;
    }
    off--;  // from 0
    if (off + sizeof(struct in_addr) > optlen) {
        save_rte(cp, {iph_src(w.ip)});
        return true;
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
    if (ia == nullptr)
        return w.fail(ICMP_UNREACH, ICMP_UNREACH_SRCFAIL);
    iph_set_dst(w.ip, next);
    record_address(cp, off, ia->ia_addr.sin_addr.s_addr);
    w.forward = !in_multicast_n(next);
    return true;
}

// Record route: our address toward the destination, while the option has room.
bool record_route(options_walk &w, uint8_t *cp, unsigned optlen)
{
    unsigned off;
    if (!route_pointer(w, cp, optlen, &off))
        return false;
    off--;
    if (off + sizeof(struct in_addr) > optlen)
        return true;  // full
    struct in_ifaddr *ia = own_address(iph_dst(w.ip));
    if (ia == nullptr)
        ia = ip_rtaddr({iph_dst(w.ip)});
    if (ia == nullptr)
        return w.fail(ICMP_UNREACH, ICMP_UNREACH_HOST);
    record_address(cp, off, ia->ia_addr.sin_addr.s_addr);
    return true;
}

// The address part of a timestamp entry that carries one: the receiving interface's address
// for the destination as it arrived, or the prespecified address when it is ours. *skip when
// the entry is not ours to fill.
bool timestamp_address(options_walk &w, uint8_t *cp, unsigned optlen, unsigned *off, bool *skip)
{
    if (*off + sizeof(uint32_t) + sizeof(struct in_addr) > optlen)
        return w.bad_at(&cp[IPOPT_OFFSET]);
    if ((cp[IPOPT_TS_OVFL_FLG] & 0x0f) == IPOPT_TS_TSANDADDR) {
        struct sockaddr_in sin = ipaddr_of(w.arrived_dst);
        struct ifaddr *ifa = ifaof_ifpforaddr(sintosa(&sin), w.m->m_pkthdr.rcvif);
        if (ifa == nullptr) {
            *skip = true;
            return true;
        }
        record_address(cp, *off, csatosin(ifa->ifa_addr)->sin_addr.s_addr);
    } else {
        uint32_t want;
        std::memcpy(&want, cp + *off, sizeof want);
        if (own_address(want) == nullptr) {
            *skip = true;
            return true;
        }
        cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(struct in_addr));
    }
    *off += sizeof(struct in_addr);
    return true;
}

// Timestamps: with no room the overflow count rises (its wrap is an error); else the time,
// after an address when the option's flag asks for one.
bool timestamp(options_walk &w, uint8_t *cp, unsigned optlen)
{
    if (optlen < 4 || optlen > IPOPT_TS_MAXLEN)
        return w.bad_at(&cp[IPOPT_OLEN]);
    unsigned off = cp[IPOPT_OFFSET];
    if (off < IPOPT_TS_MINOFF)
        return w.bad_at(&cp[IPOPT_OFFSET]);
    if (off > optlen - sizeof(uint32_t)) {
        cp[IPOPT_TS_OVFL_FLG] = static_cast<uint8_t>(cp[IPOPT_TS_OVFL_FLG] + 0x10);
        if ((cp[IPOPT_TS_OVFL_FLG] & 0xf0) == 0)
            return w.bad_at(&cp[IPOPT_OFFSET]);
        return true;
    }
    off--;
    bool skip = false;
    switch (cp[IPOPT_TS_OVFL_FLG] & 0x0f) {
    case IPOPT_TS_TSONLY:
        break;
    case IPOPT_TS_TSANDADDR:
    case IPOPT_TS_PRESPEC:
        if (!timestamp_address(w, cp, optlen, &off, &skip))
            return false;
        break;
    default:
        return w.bad_at(&cp[IPOPT_TS_OVFL_FLG]);
    }
    if (skip)
        return true;
    uint32_t t = iptime();
    std::memcpy(cp + off, &t, sizeof t);
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(uint32_t));
    return true;
}

bool process_option(options_walk &w, uint8_t *cp, unsigned optlen)
{
    switch (cp[IPOPT_OPTVAL]) {
    case IPOPT_LSRR:
    case IPOPT_SSRR:
        return source_route(w, cp, optlen, cp[IPOPT_OPTVAL]);
    case IPOPT_RR:
        return record_route(w, cp, optlen);
    case IPOPT_TS:
        return timestamp(w, cp, optlen);
    default:
        return true;
    }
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
    options_walk w(m);
    const unsigned hlen = iph_hlen(w.ip);
    uint8_t *cp = w.ip + IP_HDR_LEN;
    for (unsigned cnt = hlen - IP_HDR_LEN, optlen = 0; cnt > 0; cnt -= optlen, cp += optlen) {
        uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL)
            break;
        if (opt == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (!option_length(w, cp, cnt, &optlen) || !process_option(w, cp, optlen))
            return answer_bad(w);
    }
    if (!w.forward)
        return 0;
    if (ip_forwsrcrt && ipforwarding) {
        ip_forward(m, 1);
        return 1;
    }
    w.fail(ICMP_UNREACH, ICMP_UNREACH_SRCFAIL);
    return answer_bad(w);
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
