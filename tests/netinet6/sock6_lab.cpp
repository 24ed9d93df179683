/*
 * Builds the socket names, control messages and packets that IPv6 tests feed to the stack, and
 * turns what comes back into plain C++ values. Layouts are written byte by byte at fixed offsets,
 * so a test can also make malformed ones. Sends and end queries go straight to the protocol's
 * request function, option calls go through the socket layer, and crafted packets enter at IPv6
 * input. Sending and injecting both let the stack settle before returning, so received6 can be
 * called right after them.
 */
#include "sock6_lab.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"

namespace sock6 {

Ip6 a6(const std::string &t)
{
    Ip6 a{};
    struct in6_addr v;
    EXPECT_EQ(in6_pton(t.c_str(), &v), 1) << t;
    std::memcpy(a.data(), v.s6_addr, 16);
    return a;
}

std::string text(const Ip6 &a)
{
    char buf[IN6_ADDRSTRLEN];
    struct in6_addr v;
    std::memcpy(v.s6_addr, a.data(), 16);
    in6_ntop(&v, buf, sizeof buf);
    return buf;
}

// Only the port is big-endian: 7101 (0x1bbd) is stored as 1b bd, while the scope at offset 24 is
// little-endian. Bytes 4 to 7, the flow information, stay zero.
Bytes name6(const std::string &addr, uint16_t port, uint32_t scope)
{
    Bytes b(28, 0);
    b[0] = 28;
    b[1] = 24;
    put_be16(b.data(), 2, port);
    Ip6 a = a6(addr);
    std::memcpy(b.data() + 8, a.data(), 16);
    put_le32(b.data(), 24, scope);
    return b;
}

int bind6(socktest::Sock &s, const std::string &addr, uint16_t port, uint32_t scope)
{
    return s.bind_raw(name6(addr, port, scope));
}

int connect6(socktest::Sock &s, const std::string &addr, uint16_t port, uint32_t scope)
{
    return s.connect_raw(name6(addr, port, scope));
}

namespace {

End end_of(socktest::Sock &s, int req)
{
    // Zeroed, so a request that writes no name reads back as family 0, port 0.
    struct mbuf *m = m_getclr(M_WAIT, MT_SONAME);
    s.so->so_proto->pr_usrreq(s.so, req, nullptr, m, nullptr, &s.client->l);
    const auto *p = mtod(m, const uint8_t *);
    End e;
    e.family = p[1];
    e.port = get_be16(p, 2);
    std::memcpy(e.addr.data(), p + 8, 16);
    e.scope = get_le32(p, 24);
    m_freem(m);
    return e;
}

// Data becomes a packet-header chain of any length; other types become one contiguous mbuf, so
// their bytes must fit a single cluster.
struct mbuf *mbuf_of(const Bytes &b, short type)
{
    struct mbuf *m = type == MT_DATA ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, type);
    if (type == MT_DATA) {
        // m_copyback raises the packet length only when it writes past the current end, so both
        // lengths must start at zero.
        m->m_len = m->m_pkthdr.len = 0;
        if (!b.empty())
            m_copyback(m, 0, int(b.size()), b.data());
        return m;
    }
    if (b.size() > MLEN)
        m_clget(m, M_WAIT);
    m->m_len = int(b.size());
    if (!b.empty())
        std::memcpy(mtod(m, void *), b.data(), b.size());
    return m;
}

// The socket call runs as the client's request would: the client's proc is the current one.
struct AsClient {
    // Put back by the destructor, so early returns and nested uses restore the right lwp.
    struct lwp *saved;
    explicit AsClient(socktest::Sock &s) : saved(curlwp) { curlwp = &s.client->l; }
    ~AsClient() { curlwp = saved; }
};

}  // namespace

End local6(socktest::Sock &s)
{
    return end_of(s, PRU_SOCKADDR);
}
End peer6(socktest::Sock &s)
{
    return end_of(s, PRU_PEERADDR);
}

Bytes control(const std::vector<Cmsg> &msgs)
{
    Bytes out;
    for (const Cmsg &c : msgs) {
        // An offset, not a pointer, because the resize may move the buffer.
        size_t at = out.size();
        out.resize(at + CMSG_SPACE(c.data.size()), 0);
        // The length field leaves out the trailing padding that CMSG_SPACE reserved; the padding
        // keeps the next header aligned.
        put_le32(out.data(), at, uint32_t(CMSG_LEN(c.data.size())));
        put_le32(out.data(), at + 4, uint32_t(c.level));
        put_le32(out.data(), at + 8, uint32_t(c.type));
        if (!c.data.empty())
            std::memcpy(out.data() + at + CMSG_HDRLEN, c.data.data(), c.data.size());
    }
    return out;
}

Bytes int_bytes(int v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

int send6(socktest::Sock &s, const Bytes &data, const Bytes &name, const Bytes &ctl)
{
    struct mbuf *m = mbuf_of(data, MT_DATA);
    struct mbuf *nam = name.empty() ? nullptr : mbuf_of(name, MT_SONAME);
    struct mbuf *c = ctl.empty() ? nullptr : mbuf_of(ctl, MT_CONTROL);
    int e;
    {
        // Scoped so that the former lwp is current again before settle() runs the looped-back
        // packets.
        AsClient as(s);
        e = s.so->so_proto->pr_usrreq(s.so, PRU_SEND, m, nam, c, &s.client->l);
    }
    // Only the name is still ours; the data and control chains went with the request.
    if (nam != nullptr)
        m_freem(nam);
    socktest::settle();
    return e;
}

// Returns the first match, pointing into control, so it is valid only while this Got is unchanged.
const Cmsg *Got::find(int level, int type) const
{
    for (const Cmsg &c : control)
        if (c.level == level && c.type == type)
            return &c;
    return nullptr;
}

std::vector<Got> received6(socktest::Sock &s)
{
    std::vector<Got> out;
    struct sockbuf *sb = &s.so->so_rcv;
    // m_nextpkt steps between records, m_next through the mbufs of one record.
    for (struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        Got g;
        for (struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            const auto *p = mtod(m, const uint8_t *);
            if (m->m_type == MT_SONAME) {
                g.from.family = p[1];
                g.from.port = get_be16(p, 2);
                // A shorter name, such as a 16-byte IPv4 one, yields just family and port.
                if (m->m_len >= 28) {
                    std::memcpy(g.from.addr.data(), p + 8, 16);
                    g.from.scope = get_le32(p, 24);
                }
            } else if (m->m_type == MT_CONTROL) {
                for (int off = 0; off + int(CMSG_HDRLEN) <= m->m_len;) {
                    uint32_t len = get_le32(p, size_t(off));
                    // A length below the header size would make the data range run backwards, and
                    // one past the mbuf would read beyond it; parsing of this mbuf ends there.
                    if (len < CMSG_HDRLEN || off + int(len) > m->m_len)
                        break;
                    g.control.push_back({int(get_le32(p, size_t(off) + 4)), int(get_le32(p, size_t(off) + 8)),
                                         Bytes(p + off + CMSG_HDRLEN, p + off + len)});
                    off += int(CMSG_ALIGN(len));
                }
            } else {
                g.data.insert(g.data.end(), p, p + m->m_len);
            }
        }
        out.push_back(std::move(g));
    }
    // Must follow the walk, since it frees the mbufs being read.
    sbflush(sb);
    return out;
}

int setopt6(socktest::Sock &s, int level, int name, const Bytes &value)
{
    struct mbuf *m = mbuf_of(value, MT_SOOPTS);
    AsClient as(s);
    return sosetopt(s.so, level, name, m);
}

int getopt6(socktest::Sock &s, int level, int name, Bytes *value)
{
    struct mbuf *m = nullptr;
    AsClient as(s);
    int e = sogetopt(s.so, level, name, &m);
    // Cleared first, so a failed call leaves no stale value behind.
    value->clear();
    if (e == 0 && m != nullptr) {
        const auto *p = mtod(m, const uint8_t *);
        value->assign(p, p + m->m_len);
    }
    if (m != nullptr)
        m_freem(m);
    return e;
}

// The checksum field inside msg must be zero when computing a sum to send, as udp6 leaves it.
uint16_t sum6(const Ip6 &src, const Ip6 &dst, uint8_t nxt, const Bytes &msg)
{
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    uint32_t len = uint32_t(msg.size());
    for (int shift : {24, 16, 8, 0})
        pseudo.push_back(uint8_t(len >> shift));
    pseudo.insert(pseudo.end(), {0, 0, 0, nxt});
    pseudo.insert(pseudo.end(), msg.begin(), msg.end());
    return socktest::inet_sum(pseudo.data(), pseudo.size());
}

Bytes Pkt6::build() const
{
    Bytes p(40, 0);
    // The traffic class straddles two bytes: 0x28 gives 0x62 and 0x80. The flow label stays zero.
    p[0] = uint8_t(0x60 | tclass >> 4);
    p[1] = uint8_t(tclass << 4);
    put_be16(p.data(), 4, uint16_t(payload.size()));
    p[6] = nxt;
    p[7] = hlim;
    std::memcpy(p.data() + 8, src.data(), 16);
    std::memcpy(p.data() + 24, dst.data(), 16);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes udp6(const Ip6 &src, uint16_t sport, const Ip6 &dst, uint16_t dport, const Bytes &data, int sum)
{
    Bytes u(8, 0);
    put_be16(u.data(), 0, sport);
    put_be16(u.data(), 2, dport);
    put_be16(u.data(), 4, uint16_t(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    uint16_t s = sum >= 0 ? uint16_t(sum) : sum6(src, dst, 17, u);
    // A zero UDP checksum means none was computed, so a computed zero goes out as 0xffff. An
    // explicit sum of 0 is kept, to let tests send that case.
    if (sum < 0 && s == 0)
        s = 0xffff;
    put_be16(u.data(), 6, s);
    return u;
}

void inject6(struct ifnet *ifp, const Bytes &packet, uint32_t mflags, size_t split)
{
    struct mbuf *m;
    if (split != 0 && split < packet.size()) {
        m = mbuf_of(Bytes(packet.begin(), packet.begin() + long(split)), MT_DATA);
        struct mbuf *rest = m_get(M_WAIT, MT_DATA);
        if (packet.size() - split > MLEN)
            m_clget(rest, M_WAIT);
        rest->m_len = int(packet.size() - split);
        std::memcpy(mtod(rest, void *), packet.data() + split, packet.size() - split);
        m->m_next = rest;
        // mbuf_of counted just the first piece; the header must give the whole packet's length.
        m->m_pkthdr.len = int(packet.size());
    } else {
        m = mbuf_of(packet, MT_DATA);
    }
    // IPv6 input gets the fixed header contiguous: a 60-byte packet split at 20 is pulled up to at
    // least 40 bytes, while a split at 44 stays. Packets under 40 bytes skip this, as m_pullup
    // would fail and free them.
    if (m->m_len < 40 && m->m_pkthdr.len >= 40)
        m = m_pullup(m, 40);
    // Set after the pullup, which may return a different mbuf.
    m->m_pkthdr.rcvif = ifp;
    m->m_flags |= mflags;
    ip6_input(m);
    socktest::settle();
}

}  // namespace sock6
