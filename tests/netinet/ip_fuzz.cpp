// Fuzz target: arbitrary IPv4 packets handed to IPv4 input through the fake interface, as a
// peer on the link would send them, with an address on the interface, a neighbour known to
// ARP and a second interface to forward to. The first byte picks forwarding, the interface
// check, source routing, whether the header checksum is made right (so that the rest of input
// is reached), and a split of the frame over two mbufs; the rest is the packet. Every input
// queue is drained after each packet, whatever it sent is discarded, and the reassembly timer
// runs now and then so that held fragments are bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_if.h"
#include "stack_env.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/domain.h"
#include "sys/standin/inet6.h"

extern "C" struct domain arpdomain, routedomain;

namespace {

struct work_thread wt;
struct lwp root;
korvan_test::fake_if *ifs[2];
bool finished;
unsigned long inputs;
const std::array<uint8_t, 6> kOurMac = {0x02, 0, 0, 0, 0, 1}, kOtherMac = {0x02, 0, 0, 0, 0, 3},
                             kPeerMac = {0x02, 0, 0, 0, 0, 2};

void set_address(struct ifnet *ifp, uint32_t addr)
{
    struct in_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    sockaddr_in_init(&r.ifra_addr, hton32(addr), 0);
    sockaddr_in_init(&r.ifra_mask, hton32(0xffffff00u), 0);
    in_control(nullptr, SIOCAIFADDR, &r, ifp, &root);
}

// Takes every queued packet to its handler until nothing is queued any more.
void drain()
{
    socktest::drain_queues({&ipintrq, &arpintrq, &revarpintrq, &ip6intrq});
    for (korvan_test::fake_if *f : ifs)
        f->take_sent();
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    arpinit();
    domain_attach(&inetdomain);
    domain_attach(&arpdomain);
    domain_attach(&routedomain);
    root.l_cred = NOCRED;
    ifs[0] = korvan_test::fake_if_attach("fz0", kOurMac);
    ifs[1] = korvan_test::fake_if_attach("fz1", kOtherMac);
    set_address(ifs[0]->ifp(), 0xc0000202);   // 192.0.2.2/24
    set_address(ifs[1]->ifp(), 0xc6336402);   // 198.51.100.2/24
    // The neighbour 192.0.2.1 answers ARP, so that answers to it leave at once.
    uint8_t arp[14 + 28] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 2,
                            0x02, 0, 0, 0, 0, 2, 192, 0, 2, 1, 0x02, 0, 0, 0, 0, 1, 192, 0, 2, 2};
    ifs[0]->inject(arp);
    drain();
}

}  // namespace

extern "C" void fuzz_ip_input_finish(void)
{
    if (finished)
        return;
    finished = true;
    // Everything held goes: the reassembly queues expire, the queues are empty.
    for (int i = 0; i <= IPFRAGTTL; i++)
        ip_slowtimo();
    drain();
    if (std::getenv("KORVAN_FUZZ_STATS"))
        std::fprintf(stderr, "inputs %lu received %llu delivered %llu forwarded %llu\n", inputs,
                     static_cast<unsigned long long>(ipstat[IP_STAT_TOTAL]),
                     static_cast<unsigned long long>(ipstat[IP_STAT_DELIVERED]),
                     static_cast<unsigned long long>(ipstat[IP_STAT_FORWARD]));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ip_input_finish);
    }
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    ipforwarding = sel & 1;
    ip_checkinterface = (sel >> 1) & 1;
    ip_allowsrcrt = (sel >> 2) & 1;
    std::vector<uint8_t> frame(kOurMac.begin(), kOurMac.end());
    frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
    frame.push_back(0x08);
    frame.push_back(0x00);
    frame.insert(frame.end(), data + 1, data + size);
    uint8_t *ip = frame.data() + ETHER_HDR_LEN;
    size_t iplen = size - 1;
    // Most inputs get a right header checksum, so that input goes past the check.
    if ((sel & 8) && iplen >= IP_HDR_LEN) {
        unsigned hlen = iph_hlen(ip);
        if (hlen >= IP_HDR_LEN && hlen <= iplen) {
            iph_set_sum_raw(ip, 0);
            iph_set_sum_raw(ip, in_cksum_buf(ip, hlen));
        }
    }
    size_t split = (sel & 16) ? ETHER_HDR_LEN + (sel >> 5) * 4 : 0;
    ifs[0]->inject(frame, 0, split);
    drain();
    if (++inputs % 64 == 0)
        ip_slowtimo();
    return 0;
}
