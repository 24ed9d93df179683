/*
 * Lets tests open sockets in a running stack, feed it hand-built IPv4 packets and read back what
 * arrived. A scenario's body runs in a child process, and the socket wrappers there call the
 * socket layer or the protocol directly with a client's credentials. Addresses and ports are
 * host-order numbers at this interface and big-endian bytes inside mbufs and packets. Injected
 * packets go to ip_input, after which settle() works off what they queued, so that receive buffers
 * can be read straight away.
 */
#include "sock_env.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "stack_child.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/socket/socket.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

namespace socktest {

void scenario(const std::vector<std::string> &args, const std::function<void()> &body, int timeout_s)
{
    int status = stack_test::run_stack(args, body, timeout_s);
    // Death by a signal fails WIFEXITED and a nonzero exit fails the second test. The raw status
    // tells them apart: exit code 1 shows as 0x100 on Linux.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

void in_stack(const std::function<void()> &fn) { stack_test::in_stack(fn); }

// The group id equals the uid, and the zeroed struct leaves no further groups. Sockets keep a
// pointer to their Client and pass its l on later calls, so the Client has to outlive their use.
Client::Client(uint32_t uid)
{
    struct uucred u = {};
    u.cr_uid = uid;
    u.cr_gid = uid;
    l.l_cred = kauth_uucred_to_cred(kauth_cred_alloc(), &u);
}

Client::~Client() { kauth_cred_free(l.l_cred); }

uint32_t ip(const char *text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

std::string dotted(uint32_t h)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
    return buf;
}

namespace {

// The name is copied into a single mbuf, so it must fit one. The caller frees the result.
struct mbuf *name_mbuf(const Bytes &name)
{
    struct mbuf *m = m_get(M_WAIT, MT_SONAME);
    m->m_len = int(name.size());
    std::memcpy(mtod(m, void *), name.data(), name.size());
    return m;
}

Bytes sin_bytes(uint32_t addr, uint16_t port)
{
    Bytes b(16, 0);
    b[0] = 16;
    b[1] = AF_INET;
    b[2] = uint8_t(port >> 8);
    b[3] = uint8_t(port);
    b[4] = uint8_t(addr >> 24);
    b[5] = uint8_t(addr >> 16);
    b[6] = uint8_t(addr >> 8);
    b[7] = uint8_t(addr);
    return b;
}

// Ignores the length and family bytes, so a zeroed mbuf reads as address 0, port 0.
void sin_of(struct mbuf *m, uint32_t *addr, uint16_t *port)
{
    const auto *p = mtod(m, const uint8_t *);
    *port = uint16_t(p[2] << 8 | p[3]);
    *addr = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

}  // namespace

// On failure so is null and error holds the reason; check it first, since the other methods use so
// unchecked.
Sock::Sock(int type, int protocol, Client &c, int family) : client(&c)
{
    error = socreate(family, &so, type, protocol, &c.l);
    if (error != 0)
        so = nullptr;
}

Sock::~Sock()
{
    if (so != nullptr)
        soclose(so);
}

struct inpcb *Sock::pcb() const { return sotoinpcb(so); }

// Takes the name as raw bytes, so a test can pass a wrong length or family. The name mbuf stays
// ours and is freed whether or not the bind succeeds.
int Sock::bind_raw(const Bytes &name)
{
    struct mbuf *nam = name_mbuf(name);
    int e = sobind(so, nam, &client->l);
    m_freem(nam);
    return e;
}

int Sock::bind(uint32_t addr, uint16_t port) { return bind_raw(sin_bytes(addr, port)); }

int Sock::connect_raw(const Bytes &name)
{
    struct mbuf *nam = name_mbuf(name);
    int e = soconnect(so, nam, &client->l);
    m_freem(nam);
    return e;
}

int Sock::connect(uint32_t addr, uint16_t port) { return connect_raw(sin_bytes(addr, port)); }

int Sock::disconnect() { return sodisconnect(so); }

int Sock::setopt(int level, int name, int value)
{
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = sizeof value;
    std::memcpy(mtod(m, void *), &value, sizeof value);
    // The option mbuf is handed over to sosetopt, so unlike a name it is not freed here.
    return sosetopt(so, level, name, m);
}

int Sock::getopt(int level, int name, int *value)
{
    struct mbuf *m = nullptr;
    int e = sogetopt(so, level, name, &m);
    if (e == 0 && m != nullptr) {
        *value = 0;
        // Copies no more than an int holds. A shorter option leaves the remaining bytes at the
        // zero set above; on error *value is untouched.
        std::memcpy(value, mtod(m, void *), size_t(m->m_len) < sizeof *value ? size_t(m->m_len) : sizeof *value);
    }
    if (m != nullptr)
        m_freem(m);
    return e;
}

// The request's result is ignored: the mbuf starts zeroed, so if no name is written the caller
// gets address 0, port 0.
void Sock::local(uint32_t *addr, uint16_t *port) const
{
    struct mbuf *m = m_getclr(M_WAIT, MT_SONAME);
    so->so_proto->pr_usrreq(so, PRU_SOCKADDR, nullptr, m, nullptr, &client->l);
    sin_of(m, addr, port);
    m_freem(m);
}

void Sock::peer(uint32_t *addr, uint16_t *port) const
{
    struct mbuf *m = m_getclr(M_WAIT, MT_SONAME);
    so->so_proto->pr_usrreq(so, PRU_PEERADDR, nullptr, m, nullptr, &client->l);
    sin_of(m, addr, port);
    m_freem(m);
}

namespace {

// A packet of these bytes (a chain as long as it needs).
struct mbuf *chain_of(const Bytes &data)
{
    struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    // An empty packet skips the copy and stays a lone header mbuf of length 0.
    if (!data.empty())
        m_copyback(m, 0, int(data.size()), data.data());
    return m;
}

}  // namespace

// Goes straight to the protocol's send request, past sosend. The protocol takes over m, while nam
// is freed here. With settle_after clear, work the send queued waits for a later settle().
int Sock::send(const Bytes &data, uint32_t addr, uint16_t port, bool with_dst)
{
    struct mbuf *m = chain_of(data);
    struct mbuf *nam = with_dst ? name_mbuf(sin_bytes(addr, port)) : nullptr;
    int e = so->so_proto->pr_usrreq(so, PRU_SEND, m, nam, nullptr, &client->l);
    if (nam != nullptr)
        m_freem(nam);
    if (settle_after)
        settle();
    return e;
}

// Reads and clears the pending error, so a second call gives 0 unless a new one came in.
int Sock::take_error()
{
    int e = so->so_error;
    so->so_error = 0;
    return e;
}

std::vector<Datagram> received(Sock &s)
{
    std::vector<Datagram> out;
    struct sockbuf *sb = &s.so->so_rcv;
    for (struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        Datagram d;
        for (struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            if (m->m_type == MT_SONAME) {
                sin_of(m, &d.src, &d.sport);
            } else if (m->m_type == MT_CONTROL) {
                const auto *c = mtod(m, const struct cmsghdr *);
                const uint8_t *data = mtod(m, const uint8_t *) + CMSG_HDRLEN;
                // Level and type share one number: level 41, type 2 gives 0x290002. The data
                // length is cmsg_len less the header.
                d.control.push_back({c->cmsg_level << 16 | c->cmsg_type,
                                     Bytes(data, data + (c->cmsg_len - CMSG_HDRLEN))});
            } else {
                const auto *p = mtod(m, const uint8_t *);
                d.data.insert(d.data.end(), p, p + m->m_len);
            }
        }
        out.push_back(std::move(d));
    }
    sbflush(sb);
    return out;
}

// The sum argument lets a caller add a pseudo-header first. An odd last byte counts as the high
// half of a word: 45 00 01 gives 0x4500 + 0x0100 = 0x4600, returned inverted as 0xb9ff.
uint16_t inet_sum(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

Bytes Ip4::build(const Bytes &payload) const
{
    Bytes h(20, 0);
    h[0] = 0x45;
    h[1] = tos;
    uint16_t total = len >= 0 ? uint16_t(len) : uint16_t(20 + payload.size());
    h[2] = uint8_t(total >> 8);
    h[3] = uint8_t(total);
    h[4] = uint8_t(id >> 8);
    h[5] = uint8_t(id);
    h[6] = uint8_t(off >> 8);
    h[7] = uint8_t(off);
    h[8] = ttl;
    h[9] = p;
    for (int i = 0; i < 4; ++i) {
        h[12 + i] = uint8_t(src >> (24 - 8 * i));
        h[16 + i] = uint8_t(dst >> (24 - 8 * i));
    }
    // Summed while bytes 10 and 11 are zero, and over the header alone, so the payload is appended
    // afterwards. A forced len is covered by the sum, so the header still checks.
    uint16_t s = inet_sum(h.data(), h.size());
    h[10] = uint8_t(s >> 8);
    h[11] = uint8_t(s);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

Bytes udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes &payload, int sum, int ulen)
{
    Bytes u(8, 0);
    uint16_t len = ulen >= 0 ? uint16_t(ulen) : uint16_t(8 + payload.size());
    u[0] = uint8_t(sport >> 8);
    u[1] = uint8_t(sport);
    u[2] = uint8_t(dport >> 8);
    u[3] = uint8_t(dport);
    u[4] = uint8_t(len >> 8);
    u[5] = uint8_t(len);
    u.insert(u.end(), payload.begin(), payload.end());
    if (sum < 0) {
        // Over what the UDP length covers (all of it when the length lies beyond).
        size_t covered = len < u.size() ? len : u.size();
        // The pseudo-header as 16-bit halves, plus protocol 17 and the length field, even where
        // that field was forced.
        uint32_t ph = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 17 + len;
        uint16_t s = inet_sum(u.data(), covered, ph);
        if (s == 0)
            s = 0xffff;
        sum = s;
    }
    u[6] = uint8_t(sum >> 8);
    u[7] = uint8_t(sum);
    return u;
}

void inject(struct ifnet *ifp, const Bytes &packet, uint32_t mflags)
{
    struct mbuf *m = chain_of(packet);
    // A chain with fewer than 20 bytes in all is left alone, because m_pullup would free it and
    // return null; such runts reach ip_input as they are.
    if (m->m_len < 20 && m->m_pkthdr.len >= 20)
        m = m_pullup(m, 20);
    m->m_pkthdr.rcvif = ifp;
    m->m_flags |= mflags;
    ip_input(m);
    settle();
}

// Copies the first packet on the IP input queue and leaves it there.
Bytes peek_looped()
{
    struct mbuf *m = ipintrq.head;
    if (m == nullptr)
        return {};
    Bytes b(size_t(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    return b;
}

// Handling one packet can queue another, so rounds go on until one finds nothing; the cap of 1000
// ends a loop that feeds itself. pkt_ex is left after each round, before the test for an empty
// one, so no return skips it.
void settle()
{
    struct work_thread *wtp = nw_thread_istracked();
    for (int rounds = 0; rounds < 1000; ++rounds) {
        int n = process_pkts(&stk_ctl, wtp);
        nw_ex_leave(&stk_ctl.pkt_ex, wtp);
        if (n == 0)
            return;
    }
}

struct ifnet *loopback() { return ifunit("lo0"); }

}  // namespace socktest
