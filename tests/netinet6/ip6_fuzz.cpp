// Fuzz target: arbitrary IPv6 packets handed to IPv6 input through the fake interface, as a
// peer on the link would send them, to an interface with its link-local address, 2001:db8::1/64
// and a neighbour the stack knows. The first byte picks: the frame's destination (our address
// or the all-nodes group), whether the ICMPv6 checksum is made right (so that ICMPv6 and
// neighbour-discovery input are reached behind any chain of extension headers), type-0
// routing headers, forwarding, the header-chain limit, and a split of the frame over two
// mbufs; the rest is the packet. The queues are drained after each packet and whatever the
// stack sent is discarded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_if.h"
#include "fuzz6_cksum.h"
#include "plat/byteorder.h"
#include "stack_env.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_wire.h"
#include "sys/socket/domain.h"

extern "C" struct domain routedomain;

namespace {

struct work_thread wt;
struct lwp root;
korvan_test::fake_if *fif;
bool finished;
unsigned long inputs;
const std::array<uint8_t, 6> kOurMac = {0x02, 0, 0, 0, 0, 1}, kPeerMac = {0x02, 0, 0, 0, 0, 2};

void drain()
{
    socktest::drain_queues({&ip6intrq});
    fif->take_sent();
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    // IPv4's domain too: the transports' tables that IPv6 shares (UDP's, TCP's) are made there,
    // and ICMPv6's notices (a redirect, packet too big) walk them.
    domain_attach(&inetdomain);
    domain_attach(&inet6domain);
    domain_attach(&routedomain);  // (after the families whose tables it makes)
    root.l_cred = NOCRED;
    ip6_dad_count = 0;
    // Own addresses are reached through routes via the loopback.
    loopattach(1);
    fif = korvan_test::fake_if_attach("fz0", kOurMac);
    // (The domains were attached by hand: each interface gets IPv6's record now.)
    if_attachdomain1(lo0ifp);
    if_attachdomain1(fif->ifp());
    in6_if_up(lo0ifp);
    in6_if_up(fif->ifp());
    struct in6_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, fif->ifp()->if_xname, sizeof r.ifra_name);
    struct in6_addr a = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    sockaddr_in6_init(&r.ifra_addr, &a);
    struct in6_addr m;
    in6_prefixlen2mask(&m, 64);
    sockaddr_in6_init(&r.ifra_prefixmask, &m);
    r.ifra_lifetime.ia6t_vltime = r.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    if (in6_control(nullptr, SIOCAIFADDR_IN6, &r, fif->ifp(), &root) != 0)
        std::abort();
    drain();
}

}  // namespace

extern "C" void fuzz_ip6_input_finish(void)
{
    if (finished)
        return;
    finished = true;
    drain();
    if (std::getenv("KORVAN_FUZZ_STATS"))
        std::fprintf(stderr, "inputs %lu received %llu icmp6 in %llu bad sums %llu nd6 learned %d\n", inputs,
                     static_cast<unsigned long long>(ip6stat[IP6_STAT_TOTAL]),
                     static_cast<unsigned long long>(icmp6stat[ICMP6_STAT_INHIST + 128] +
                                                     icmp6stat[ICMP6_STAT_INHIST + 135] +
                                                     icmp6stat[ICMP6_STAT_INHIST + 136]),
                     static_cast<unsigned long long>(icmp6stat[ICMP6_STAT_CHECKSUM]), nd6_learned);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ip6_input_finish);
    }
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    ip6_forwarding = (sel >> 2) & 1;
    ip6_rht0 = (sel & 8) ? 1 : -1;
    ip6_hdrnestlimit = (sel & 0x80) ? 0 : 50;
    ip6_accept_rtadv = (sel & 0x40) ? 1 : 0;  // router advertisements taken (and the lists they fill)
    std::array<uint8_t, 6> dst = kOurMac;
    if (sel & 1)
        dst = {0x33, 0x33, 0, 0, 0, 1};
    std::vector<uint8_t> frame(dst.begin(), dst.end());
    frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
    frame.push_back(0x86);
    frame.push_back(0xdd);
    frame.insert(frame.end(), data + 1, data + size);
    uint8_t *ip6 = frame.data() + ETHER_HDR_LEN;
    size_t len = size - 1;
    // Most inputs get a right ICMPv6 checksum, so that ICMPv6 input goes past the check.
    if (sel & 2)
        fuzz6::fix_icmp6_sum(ip6, len);
    size_t split = (sel & 16) ? ETHER_HDR_LEN + ((sel >> 5) & 3) * 20 : 0;
    fif->inject(frame, 0, split);
    drain();
    inputs++;
    return 0;
}
