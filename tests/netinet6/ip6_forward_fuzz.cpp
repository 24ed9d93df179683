// Fuzz target: sequences of IPv6 packets through a router with two fake interfaces, fz0
// (2001:db8::1/64, a default route through the peer's link-local address fe80::ff:fe00:2) and
// fz1 (2001:db8:1::1/64, the neighbour 2001:db8:1::2 known), so that forwarding, its errors and
// redirects, reassembly of fragments for us and, with forwarding off, redirects and packet too
// big taken in as a host are reached. The first byte picks: host or router, whether ICMPv6
// checksums are made right, fz1's MTU (1280 or 1500), redirects sent or not and a split of each
// frame over two mbufs. Then up to eight records: a 16-bit length, a byte (bit 0: arrives on
// fz1, bit 1: to the all-nodes group) and the packet. The queues are drained after each packet;
// what the stack sends is discarded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_if.h"
#include "fuzz6_cksum.h"
#include "stack_env.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"

extern "C" struct domain routedomain;

namespace {

using Mac = std::array<uint8_t, 6>;
struct work_thread wt;
struct lwp root;
korvan_test::fake_if *fz[2];
bool finished;
unsigned long inputs;
const Mac kMac0 = {0x02, 0, 0, 0, 0, 1}, kMac1 = {0x02, 0, 0, 0, 1, 1};
const Mac kPeer0 = {0x02, 0, 0, 0, 0, 2}, kPeer1 = {0x02, 0, 0, 0, 1, 2};

void drain()
{
    socktest::drain_queues({&ip6intrq});
    fz[0]->take_sent();
    fz[1]->take_sent();
}

void add_address(struct ifnet *ifp, uint8_t net)
{
    struct in6_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    struct in6_addr a = {{0x20, 0x01, 0x0d, 0xb8, 0, net, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    sockaddr_in6_init(&r.ifra_addr, &a);
    struct in6_addr m;
    in6_prefixlen2mask(&m, 64);
    sockaddr_in6_init(&r.ifra_prefixmask, &m);
    r.ifra_lifetime.ia6t_vltime = r.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    if (in6_control(nullptr, SIOCAIFADDR_IN6, &r, ifp, &root) != 0)
        std::abort();
}

// A neighbour that the stack knows from the start, by its link-layer address.
void know(struct ifnet *ifp, const struct in6_addr &a, const Mac &mac)
{
    struct in6_addr x = a;
    in6_setscope(&x, ifp, nullptr);
    nd6_cache_lladdr(ifp, &x, mac.data(), 8, ND_NEIGHBOR_ADVERT, 0);
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    // IPv4's domain too: the transports' tables that IPv6 shares (UDP's, TCP's) are made there,
    // and ICMPv6's notices (a redirect, packet too big) walk them.
    domain_attach(&inetdomain);
    domain_attach(&inet6domain);
    domain_attach(&routedomain);
    root.l_cred = NOCRED;
    ip6_dad_count = 0;
    loopattach(1);
    fz[0] = korvan_test::fake_if_attach("fz0", kMac0);
    fz[1] = korvan_test::fake_if_attach("fz1", kMac1);
    if_attachdomain1(lo0ifp);
    in6_if_up(lo0ifp);
    for (int i = 0; i < 2; i++) {
        if_attachdomain1(fz[i]->ifp());
        in6_if_up(fz[i]->ifp());
        add_address(fz[i]->ifp(), static_cast<uint8_t>(i));
    }
    const struct in6_addr peer_ll = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 2}};
    const struct in6_addr neigh = {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    know(fz[0]->ifp(), peer_ll, kPeer0);
    know(fz[1]->ifp(), neigh, kPeer1);
    struct in6_addr any = {}, gw = peer_ll;
    in6_setscope(&gw, fz[0]->ifp(), nullptr);
    struct sockaddr_in6 d, g, mask;
    sockaddr_in6_init(&d, &any);
    sockaddr_in6_init(&g, &gw);
    sockaddr_in6_init(&mask, &any);
    if (rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&d), reinterpret_cast<struct sockaddr *>(&g),
                  reinterpret_cast<struct sockaddr *>(&mask), RTF_GATEWAY | RTF_STATIC, nullptr) != 0)
        std::abort();
    drain();
}

}  // namespace

extern "C" void fuzz_ip6_forward_finish(void)
{
    if (finished)
        return;
    finished = true;
    drain();
    if (std::getenv("KORVAN_FUZZ_STATS"))
        std::fprintf(stderr,
                     "inputs %lu received %llu forwarded %llu redirects sent %llu reassembled %llu bad redirects "
                     "%llu path-MTU changes %llu\n",
                     inputs, static_cast<unsigned long long>(ip6stat[IP6_STAT_TOTAL]),
                     static_cast<unsigned long long>(ip6stat[IP6_STAT_FORWARD]),
                     static_cast<unsigned long long>(ip6stat[IP6_STAT_REDIRECTSENT]),
                     static_cast<unsigned long long>(ip6stat[IP6_STAT_REASSEMBLED]),
                     static_cast<unsigned long long>(icmp6stat[ICMP6_STAT_BADREDIRECT]),
                     static_cast<unsigned long long>(icmp6stat[ICMP6_STAT_PMTUCHG]));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ip6_forward_finish);
    }
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    ip6_forwarding = (sel & 1) ? 0 : 1;
    ip6_sendredirects = (sel & 8) ? 0 : 1;
    fz[1]->ifp()->if_mtu = (sel & 4) ? 1280 : 1500;
    size_t at = 1;
    for (int n = 0; n < 8 && at + 3 <= size; n++) {
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        uint8_t how = data[at + 2];
        at += 3;
        if (len > size - at)
            len = size - at;
        const int side = how & 1;
        Mac dst = side ? kMac1 : kMac0;
        if (how & 2)
            dst = {0x33, 0x33, 0, 0, 0, 1};
        const Mac &src = side ? kPeer1 : kPeer0;
        std::vector<uint8_t> frame(dst.begin(), dst.end());
        frame.insert(frame.end(), src.begin(), src.end());
        frame.push_back(0x86);
        frame.push_back(0xdd);
        frame.insert(frame.end(), data + at, data + at + len);
        at += len;
        if (sel & 2)
            fuzz6::fix_icmp6_sum(frame.data() + ETHER_HDR_LEN, len);
        size_t split = (sel & 16) ? ETHER_HDR_LEN + ((sel >> 5) & 3) * 20 : 0;
        fz[side]->inject(frame, 0, split);
        drain();
    }
    inputs++;
    return 0;
}
