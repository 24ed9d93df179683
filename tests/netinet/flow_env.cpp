/*
 * Builds a two-interface router, makes the frames sent through it and reads back the flow cache's
 * counters and list. make_router, drop_router and step enter the stack context themselves, while
 * feed and the state readers expect the caller to be in it already.
 */
#include "flow_env.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace flow_test {

using namespace inet_test;
using stack_test::in_stack;

// The address bytes are copied as they stand, which is already network order, so no swap is
// needed.
struct sockaddr_in sin_of(Addr a)
{
    struct sockaddr_in s;
    uint32_t v;
    std::memcpy(&v, a.data(), 4);
    sockaddr_in_init(&s, v, 0);
    return s;
}

Bytes arp_reply(const Mac &from, Addr from_addr, const Mac &to, Addr to_addr)
{
    return ether(to, from, 0x0806, arp_packet(2, from, from_addr, to, to_addr));
}

Router make_router()
{
    Router r;
    in_stack([&] {
        r.in = attach_with_address("fake0", kOurMac, kOurAddr, 24);
        r.out = attach_with_address("fake1", kOtherMac, kOutAddr, 24);
        // Both sides' neighbours are learnt before any test traffic, so forwarded packets need not
        // wait for ARP.
        feed(r.in, arp_reply(kPeerMac, kPeerAddr, kOurMac, kOurAddr));
        feed(r.out, arp_reply(kFarMac, kFar, kOtherMac, kOutAddr));
        feed(r.out, arp_reply(kGw2Mac, kGw2, kOtherMac, kOutAddr));
        ipforwarding = 1;
        // Discards what the setup itself sent, so a test's first take_sent holds only its own
        // frames.
        r.in->take_sent();
        r.out->take_sent();
    });
    return r;
}

void drop_router(Router &r)
{
    in_stack([&] {
        korvan_test::fake_if_detach(r.in);
        korvan_test::fake_if_detach(r.out);
    });
}

Bytes udp_packet(Addr src, Addr dst, size_t n, const std::function<void(Ip &)> &tweak)
{
    Ip h;
    h.src = src;
    h.dst = dst;
    h.p = 17;
    if (tweak)
        tweak(h);
    Bytes data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = static_cast<uint8_t>(i * 13 + n);
    return ipv4(h, udp_datagram(4000, 5000, data, src, dst));
}

Bytes from_peer(const Bytes &packet, const Mac &dst) { return ether(dst, kPeerMac, 0x0800, packet); }

void feed(fake_if *fif, const Bytes &frame)
{
    fif->inject(frame);
    // Repeats until a pass handles nothing, since one pass may leave packets queued.
    while (process_pkts(&stk_ctl, nw_thread_istracked()) > 0) {
    }
}

void step(fake_if *fif, const Bytes &frame)
{
    in_stack([&] { feed(fif, frame); });
}

uint64_t ipstat_now(int i)
{
    uint64_t n = ipstat[i];
    // One use of a flow counts in all three statistics: a stored 10 and two flows with 3 and 4
    // uses give 17.
    if (i == IP_STAT_TOTAL || i == IP_STAT_FORWARD || i == IP_STAT_FASTFORWARD)
        for (struct ipflow *f = ipflowlist.lh_first; f != nullptr; f = f->ipf_list.le_next)
            n += __atomic_load_n(&f->ipf_uses, __ATOMIC_RELAXED);
    return n;
}

uint64_t fast_forwarded() { return ipstat_now(IP_STAT_FASTFORWARD); }

int flows() { return ipflow_inuse; }

std::vector<uint32_t> flow_sources()
{
    std::vector<uint32_t> out;
    for (struct ipflow *f = ipflowlist.lh_first; f != nullptr; f = f->ipf_list.le_next)
        out.push_back(ntoh32(f->ipf_key.src.v4.s_addr));
    return out;
}

int set_maxflows(int v)
{
    const int name[] = {CTL_NET, AF_INET, 0, 13};
    return sysctl_dispatch(name, 4, nullptr, nullptr, &v, sizeof v, name, nullptr, &sysctl_root);
}

}  // namespace flow_test
