/*
 * Builds IPv6 packets byte by byte, sets up a fake interface in the running stack and sorts what
 * the stack sends. The builders nest from the inside out: a checksummed ICMPv6 message, extension
 * headers, the fixed header, then the Ethernet frame to inject. bring_up comes first, since it
 * attaches the interface and teaches the stack its peer. in6_ioctl, add_address and neighbour do
 * not enter stack context themselves, while send and the counter readers do. Frames taken from the
 * interface are filtered and stripped of their Ethernet header before a test looks at them.
 */
#include "ip6_env.h"

#include <algorithm>
#include <cstring>

#include "chain.h"

#include "plat/byteorder.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

namespace ip6_test {

using inet_test::in_stack_value;
using stack_test::in_stack;

Ip6 a6(std::string_view text)
{
    return korvan_test::pkt::ip6(text);
}

const Ip6 kOurLL = a6("fe80::ff:fe00:1");
const Ip6 kOurAddr = a6("2001:db8::1");
const Ip6 kPeerLL = a6("fe80::ff:fe00:2");
const Ip6 kPeerAddr = a6("2001:db8::2");

// The last three bytes of the address go into the group's tail: 2001:db8::1 gives ff02::1:ff00:1,
// which group_mac turns into 33:33:ff:00:00:01.
Ip6 solicited(const Ip6 &a)
{
    Ip6 g = a6("ff02::1:ff00:0");
    g[13] = a[13];
    g[14] = a[14];
    g[15] = a[15];
    return g;
}

Mac group_mac(const Ip6 &group)
{
    return {0x33, 0x33, group[12], group[13], group[14], group[15]};
}

Bytes ip6(const Hdr &h, const Bytes &payload)
{
    Bytes p(40 + payload.size());
    ip6h_init(p.data(), 0, 0, static_cast<uint16_t>(h.plen >= 0 ? h.plen : static_cast<int>(payload.size())), h.nxt,
              h.hlim, h.src.data(), h.dst.data());
    // ip6h_init has no version argument, so the top four bits are overwritten afterwards; a
    // version of 5 makes a bad packet. The low four bits belong to the traffic class and are kept.
    p[0] = static_cast<uint8_t>((p[0] & 0x0f) | (h.version << 4));
    if (!payload.empty())
        std::memcpy(p.data() + 40, payload.data(), payload.size());
    return p;
}

Bytes opt(uint8_t type, const Bytes &data)
{
    Bytes o = {type, static_cast<uint8_t>(data.size())};
    o.insert(o.end(), data.begin(), data.end());
    return o;
}

// Pad1 is the one option without a length byte, so opt cannot make it.
Bytes pad1()
{
    return {0};
}

Bytes opts_header(uint8_t nxt, const Bytes &options, bool pad)
{
    Bytes h = {nxt, 0};
    h.insert(h.end(), options.begin(), options.end());
    if (pad) {
        // Pads to a multiple of 8. A gap of one byte needs Pad1, because a PadN takes at least
        // two. An option of 4 bytes makes 6 with the header's own two, so the gap is 2 and the
        // PadN is empty.
        size_t rest = (8 - h.size() % 8) % 8;
        if (rest == 1)
            h.push_back(0);
        else if (rest >= 2) {
            Bytes padn = opt(1, Bytes(rest - 2, 0));
            h.insert(h.end(), padn.begin(), padn.end());
        }
    }
    // The length counts 8-byte units beyond the first: 8 bytes give 0, 16 give 1. Without padding
    // it is rounded up, so the header claims more than it holds.
    h[1] = static_cast<uint8_t>((h.size() + 7) / 8 - 1);
    return h;
}

// An address is two 8-byte units, so the true length is 2 for one address. A len_byte of 0 or more
// replaces it without changing the bytes that follow.
Bytes routing_header(uint8_t nxt, uint8_t type, uint8_t segleft, const std::vector<Ip6> &addrs, int len_byte)
{
    Bytes h = {nxt,  static_cast<uint8_t>(len_byte >= 0 ? len_byte : static_cast<int>(2 * addrs.size())),
               type, segleft,
               0,    0,
               0,    0};
    for (const Ip6 &a : addrs)
        h.insert(h.end(), a.begin(), a.end());
    return h;
}

Bytes frag_header(uint8_t nxt, uint32_t offset, bool more, uint32_t id)
{
    Bytes f(8);
    ip6f_init(f.data(), nxt, offset, more ? 1 : 0, id);
    return f;
}

Bytes icmp6(const Ip6 &src, const Ip6 &dst, uint8_t type, uint8_t code, uint32_t rest, const Bytes &body)
{
    Bytes msg(8 + body.size());
    msg[0] = type;
    msg[1] = code;
    put_be32(msg.data(), 4, rest);
    if (!body.empty())
        std::memcpy(msg.data() + 8, body.data(), body.size());
    // The checksum runs over a pseudo-header of both addresses, the message length at 32 and the
    // next header 58 at 39, then the message with its checksum field still zero. src and dst must
    // match the fixed header's, or the receiver finds the sum wrong.
    Bytes pseudo(40 + msg.size());
    std::memcpy(pseudo.data(), src.data(), 16);
    std::memcpy(pseudo.data() + 16, dst.data(), 16);
    put_be32(pseudo.data(), 32, static_cast<uint32_t>(msg.size()));
    pseudo[39] = 58;
    std::memcpy(pseudo.data() + 40, msg.data(), msg.size());
    uint16_t sum = in_cksum_buf(pseudo.data(), pseudo.size());
    std::memcpy(msg.data() + 2, &sum, 2);
    return msg;
}

Bytes echo_request(const Ip6 &src, const Ip6 &dst, uint16_t id, uint16_t seq, const Bytes &data)
{
    return icmp6(src, dst, 128, 0, uint32_t(id) << 16 | seq, data);
}

Bytes nd_body(const Ip6 &target, uint8_t opt_type, const Mac *lladdr)
{
    Bytes b(lladdr != nullptr ? 24 : 16);
    std::memcpy(b.data(), target.data(), 16);
    if (lladdr != nullptr)
        nd_opt_lladdr_put(b.data() + 16, opt_type, lladdr->data(), 6);
    return b;
}

Bytes frame(const Mac &dst, const Mac &src, const Bytes &packet)
{
    return inet_test::ether(dst, src, 0x86dd, packet);
}

Bytes to_us(const Bytes &packet)
{
    return frame(kOurMac, kPeerMac, packet);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

int in6_ioctl(struct ifnet *ifp, unsigned long cmd, void *req)
{
    struct lwp *p0 = stk_ctl.proc0;
    // Privileges are held for this one call; the result is kept in error so that they are dropped
    // on failure too.
    proc0_getprivs(p0);
    int error = in6_control(nullptr, cmd, req, ifp, p0);
    proc0_remprivs(p0);
    return error;
}

int add_address(struct ifnet *ifp, const Ip6 &addr, int plen, int flags)
{
    struct in6_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    struct in6_addr a;
    std::memcpy(a.s6_addr, addr.data(), 16);
    sockaddr_in6_init(&r.ifra_addr, &a);
    struct in6_addr m;
    in6_prefixlen2mask(&m, plen);
    sockaddr_in6_init(&r.ifra_prefixmask, &m);
    r.ifra_flags = flags;
    // Infinite lifetimes keep the address from expiring when a test steps the clock.
    r.ifra_lifetime.ia6t_vltime = r.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    return in6_ioctl(ifp, SIOCAIFADDR_IN6, &r);
}

korvan_test::fake_if *bring_up()
{
    korvan_test::fake_if *f = in_stack_value([] {
        // Set before the address is added, so that it can be used at once without duplicate
        // detection.
        ip6_dad_count = 0;
        korvan_test::fake_if *fif = korvan_test::fake_if_attach("fake0", kOurMac);
        in6_if_up(fif->ifp());
        EXPECT_EQ(add_address(fif->ifp(), kOurAddr, 64), 0);
        return fif;
    });
    // The peer asks for us: the stack learns its link-layer address (and answers).
    inet_test::inject(f, frame(group_mac(solicited(kOurAddr)), kPeerMac,
                               ip6({kPeerAddr, solicited(kOurAddr), 58, 255},
                                   icmp6(kPeerAddr, solicited(kOurAddr), 135, 0, 0, nd_body(kOurAddr, 1, &kPeerMac)))));
    // The answer shows that the solicitation has been handled, so the peer's entry can be looked
    // up next.
    inet_test::wait_sent(f, 1);
    // Kept for good: a long scenario never sees the peer probed and forgotten.
    stack_test::in_stack([f] {
        struct in6_addr peer;
        std::memcpy(peer.s6_addr, kPeerAddr.data(), 16);
        in6_setscope(&peer, f->ifp(), nullptr);
        // The 0 asks for an existing entry only, so a peer that was not learned fails here. The
        // entry is then made reachable with its timer stopped and no expiry.
        struct rtentry *rt = nd6_lookup(&peer, 0, f->ifp());
        ASSERT_NE(rt, nullptr);
        auto *ln = static_cast<struct llinfo_nd6 *>(rt->rt_llinfo);
        ln->ln_state = ND6_LLINFO_REACHABLE;
        nd6_llinfo_settimer(ln, -1);
        ln->ln_expire = 0;
        nd6_confirmed(ln);
    });
    f->take_sent();
    return f;
}

int send(struct ifnet *ifp, const Bytes &pkt, struct ip6_pktopts *opts, int flags,
         const std::function<void(struct mbuf *)> &prepare)
{
    return in_stack_value([&] {
        std::vector<nettest::Cut> cuts;
        for (size_t at = 0; at < pkt.size(); at += 1900)
            cuts.push_back({static_cast<int>(std::min<size_t>(1900, pkt.size() - at)), at == 0 ? 64 : 0, true});
        struct mbuf *m = nettest::chain_of(pkt, cuts);
        // Both addresses get their zone written in before ip6_output sees them. They lie in the
        // first buffer, which takes up to 1900 bytes; pkt must hold at least the 40-byte fixed
        // header. prepare runs last and sees the finished chain.
        uint8_t *ip6 = mtod(m, uint8_t *);
        in6_setscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_SRC), ifp, nullptr);
        in6_setscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_DST), ifp, nullptr);
        if (prepare)
            prepare(m);
        return ip6_output(m, opts, nullptr, flags, nullptr, nullptr, nullptr);
    });
}

uint64_t ip6stat_of(int i)
{
    return in_stack_value([i] { return ip6stat[i]; });
}

uint64_t icmp6stat_of(int i)
{
    return in_stack_value([i] { return icmp6stat[i]; });
}

Neighbour neighbour(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_nbrinfo nb;
    std::memset(&nb, 0, sizeof nb);
    std::memcpy(nb.ifname, ifp->if_xname, sizeof nb.ifname);
    std::memcpy(nb.addr.s6_addr, a.data(), 16);
    Neighbour n;
    if (in6_ioctl(ifp, SIOCGNBRINFO_IN6, &nb) == 0) {
        n.state = nb.state;
        n.asked = nb.asked;
        n.isrouter = nb.isrouter;
    }
    return n;
}

void freeze_clock()
{
    stack_test::freeze_clock();
}

void advance_ms(uint64_t ms)
{
    stack_test::step_clock_ms(ms);
}

std::vector<Bytes> packets_of(const std::vector<Bytes> &frames)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames)
        if (f.size() >= 54 && f[12] == 0x86 && f[13] == 0xdd)
            out.emplace_back(f.begin() + 14, f.end());
    return out;
}

// Finds only ICMPv6 directly behind the fixed header; a message behind an extension header is
// passed over.
std::vector<Bytes> icmp6_of_type(const std::vector<Bytes> &frames, uint8_t type)
{
    std::vector<Bytes> out;
    for (const Bytes &p : packets_of(frames))
        if (p.size() >= 48 && p[6] == 58 && p[40] == type)
            out.push_back(p);
    return out;
}

bool is_listener_message(const Bytes &f)
{
    // Ethernet, the fixed header naming a hop-by-hop header, that header naming ICMPv6 and a
    // query, report or done behind it.
    return f.size() >= 14 + 48 + 1 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 0 && f[14 + 40] == 58 &&
           f[14 + 48] >= 130 && f[14 + 48] <= 132;
}

std::vector<Bytes> without_listener_messages(std::vector<Bytes> frames)
{
    std::erase_if(frames, is_listener_message);
    return frames;
}

// take_sent empties the interface, so frames are gathered in got across the polls, and listener
// messages are lost. The result can hold more than n frames, or fewer after a timeout, so callers
// check the size.
std::vector<Bytes> wait_sent_others(korvan_test::fake_if *fif, size_t n, int timeout_s)
{
    std::vector<Bytes> got;
    stack_test::eventually(
        [&] {
            for (Bytes &f : without_listener_messages(fif->take_sent()))
                got.push_back(std::move(f));
            return got.size() >= n;
        },
        timeout_s);
    return got;
}

}  // namespace ip6_test
