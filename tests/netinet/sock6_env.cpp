// The IPv6 side of the inet socket tests: IPv6 sockets in the shared UDP table, IPv6 datagrams,
// and spies on what UDP hands to IPv6 (the errors it asks ICMPv6 for are read from ICMPv6's own
// counters).
#include "sock6_env.h"

#include "sys/mem/m_tag.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "plat/byteorder.h"

namespace socktest {

std::vector<EspSeen> esp_seen;

namespace {
// The output-error histogram of ICMPv6 at the last clear_spies.
uint64_t errhist_at_clear[13];
}

// Compares the live counters with the snapshot clear_spies() took and adds one entry for each
// count gained, so the list is ordered by slot and not by time. If slot 4 went from 2 to 4, {1, 4}
// appears twice.
std::vector<Icmp6Error> icmp6_errors_seen()
{
    // Each slot of the histogram names a type and code (slot 12: any other).
    static const Icmp6Error kSlot[13] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 0}, {3, 0},
                                         {3, 1}, {4, 0}, {4, 1}, {4, 2}, {137, 0}, {-1, -1}};
    std::vector<Icmp6Error> seen;
    for (int i = 0; i < 13; i++)
        for (uint64_t n = errhist_at_clear[i]; n < icmp6stat[ICMP6_STAT_OUTERRHIST + i]; n++)
            seen.push_back(kSlot[i]);
    return seen;
}

// Moves the baseline up to the present counts and leaves ICMPv6's own counters alone, so other
// readers of icmp6stat are not disturbed.
void clear_spies()
{
    for (int i = 0; i < 13; i++)
        errhist_at_clear[i] = icmp6stat[ICMP6_STAT_OUTERRHIST + i];
    esp_seen.clear();
}

// The tag's data lies straight behind its header, hence t + 1. A missing tag and one without data
// both come back empty.
Bytes tag_of(struct mbuf *m)
{
    struct m_tag *t = m_tag_find(m, PACKET_TAG_IPSEC_NAT_T_PORTS, nullptr);
    if (t == nullptr)
        return {};
    const auto *p = reinterpret_cast<const uint8_t *>(t + 1);
    return Bytes(p, p + t->m_tag_len);
}

Bytes bytes_of(struct mbuf *m)
{
    Bytes b(size_t(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    return b;
}

// Head fills from byte 0 and tail ends at byte 15, with zeros between, like the :: of the text
// form: {0x20, 0x01, 0x0d, 0xb8} and {0x02} make 2001:db8::2. Neither list may exceed 16 bytes;
// where they overlap the tail wins, being written last.
Addr6 a6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail)
{
    Addr6 a{};
    size_t i = 0;
    for (uint8_t b : head)
        a[i++] = b;
    i = 16 - tail.size();
    for (uint8_t b : tail)
        a[i++] = b;
    return a;
}
const Addr6 kAny{};
const Addr6 kSrc6 = a6({0x20, 0x01, 0x0d, 0xb8}, {0x01});
const Addr6 kDst6 = a6({0x20, 0x01, 0x0d, 0xb8}, {0x02});
const Addr6 kOther6 = a6({0x20, 0x01, 0x0d, 0xb8}, {0x03});
const Addr6 kGroup6 = a6({0xff, 0x02}, {0x01, 0x23});

// The IPv4-mapped form: 0xc0000201 becomes ::ffff:192.0.2.1.
Addr6 mapped4(uint32_t host_order)
{
    Addr6 a{};
    a[10] = a[11] = 0xff;
    a[12] = uint8_t(host_order >> 24);
    a[13] = uint8_t(host_order >> 16);
    a[14] = uint8_t(host_order >> 8);
    a[15] = uint8_t(host_order);
    return a;
}

Sock6::Sock6(Client &c, const Addr6 &laddr, uint16_t lport, int flags, int options) : s(SOCK_DGRAM, 0, c, AF_INET6)
{
    // A failed socreate leaves no block to place, and pcb() must not be used on such a socket.
    if (s.so == nullptr)
        return;
    struct in6pcb &p = pcb();
    // Assigned, not or-ed, so flags set at socket creation go too; so_options below only gains
    // bits.
    p.in6p_flags = flags;
    struct in6_addr a;
    std::memcpy(a.s6_addr, laddr.data(), 16);
    in6_pcbsetlocal(&p, &a, hton16(lport));
    s.so->so_options |= options;
}

// The peer's address and port are written before the state change, so the block already names its
// peer when it becomes connected.
void Sock6::connect(const Addr6 &faddr, uint16_t fport)
{
    struct in6pcb &p = pcb();
    std::memcpy(p.in6p_faddr.s6_addr, faddr.data(), 16);
    p.in6p_fport = hton16(fport);
    in6_pcbstate(&p, INP_CONNECTED);
}

std::vector<Sock6::Got> Sock6::take()
{
    std::vector<Got> out;
    struct sockbuf *sb = &s.so->so_rcv;
    for (struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        Got g;
        g.controls = 0;
        for (struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            const auto *b = mtod(m, const uint8_t *);
            if (m->m_type == MT_SONAME)
                g.name.assign(b, b + m->m_len);
            else if (m->m_type == MT_CONTROL)
                g.controls++;
            else
                g.data.insert(g.data.end(), b, b + m->m_len);
        }
        out.push_back(std::move(g));
    }
    // Must come after the loop: it frees the mbufs just walked, and out holds copies.
    sbflush(sb);
    return out;
}

// The socket address a receiver sees: length 28, family 24, port, address.
Bytes sin6_name(const Addr6 &a, uint16_t port)
{
    Bytes b(28, 0);
    b[0] = 28;
    b[1] = AF_INET6;
    b[2] = uint8_t(port >> 8);
    b[3] = uint8_t(port);
    std::memcpy(b.data() + 8, a.data(), 16);
    return b;
}

// The pseudo-header is 40 bytes (two addresses, a 32-bit length, three zeros and protocol 17), so
// u starts on a 16-bit boundary of the sum. The checksum bytes in u must still be zero.
uint16_t udp6_sum(const Addr6 &src, const Addr6 &dst, const Bytes &u)
{
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    uint32_t len = uint32_t(u.size());
    for (int shift : {24, 16, 8, 0})
        pseudo.push_back(uint8_t(len >> shift));
    pseudo.insert(pseudo.end(), {0, 0, 0, 17});
    pseudo.insert(pseudo.end(), u.begin(), u.end());
    uint16_t s = inet_sum(pseudo.data(), pseudo.size());
    // Zero in the field means no checksum, so a computed zero is sent as its equal in one's
    // complement, 0xffff.
    return s == 0 ? 0xffff : s;
}

Bytes Dgram6::build() const
{
    Bytes u(8 + payload.size());
    if (!payload.empty())
        std::memcpy(u.data() + 8, payload.data(), payload.size());
    uint16_t l = uint16_t(ulen >= 0 ? ulen : int(u.size()));
    u[0] = uint8_t(sport >> 8), u[1] = uint8_t(sport);
    u[2] = uint8_t(dport >> 8), u[3] = uint8_t(dport);
    u[4] = uint8_t(l >> 8), u[5] = uint8_t(l);
    // Bytes 6 and 7 are still zero here, as udp6_sum needs. A sum of 0 is taken literally and
    // gives a datagram without a checksum.
    uint16_t s = sum >= 0 ? uint16_t(sum) : udp6_sum(src, dst, u);
    u[6] = uint8_t(s >> 8), u[7] = uint8_t(s);
    Bytes p(40 + u.size(), 0);
    p[0] = 0x60;
    uint16_t pl = uint16_t(plen >= 0 ? plen : int(u.size()));
    p[4] = uint8_t(pl >> 8), p[5] = uint8_t(pl);
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
    std::memcpy(p.data() + 40, u.data(), u.size());
    return p;
}

bool udp6_input_packet(const Bytes &packet, uint32_t mflags, int off)
{
    struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
    // m_copyback extends the chain from its present length, so both lengths have to start at zero.
    m->m_pkthdr.len = m->m_len = 0;
    m_copyback(m, 0, int(packet.size()), packet.data());
    m->m_flags |= mflags;
    m->m_pkthdr.rcvif = nullptr;
    struct mbuf *mp = m;
    int r = udp6_input(&mp, &off, IPPROTO_UDP);
    return r == IPPROTO_DONE && mp == nullptr;
}

}  // namespace socktest

using namespace socktest;

// Stands in for ipsec6_common_input through the linker's symbol wrapping. It owns the packet, so
// it copies bytes and tag before freeing the chain, then clears the caller's pointer to show that
// the packet is gone.
extern "C" int __wrap_ipsec6_common_input(struct mbuf **mp, int *, int)
{
    esp_seen.push_back({AF_INET6, bytes_of(*mp), tag_of(*mp)});
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}
