// The stack side of the TAP tests.
#include "tap_stack.h"

#include <cerrno>
#include <cstring>

#include "sys/device/device.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/standin/inet6.h"
#include "sys/ppp/if_pppoe.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace tap_stack {

namespace {

// Callers turn a null return into ENOBUFS. The null interface argument means the chain names no
// receiving interface.
struct mbuf *mbuf_of(const uint8_t *p, size_t n)
{
    return m_devget(const_cast<char *>(reinterpret_cast<const char *>(p)), static_cast<int>(n), 0, nullptr, nullptr);
}

// The memset and the one-byte-short strncpy together keep the name terminated; a longer name is
// cut, not overrun.
struct ifreq request(const std::string &ifname)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname.c_str(), sizeof ifr.ifr_name - 1);
    return ifr;
}

}  // namespace

int set_flags(const std::string &ifname, int set, int clear)
{
    struct ifnet *ifp = ifunit(ifname.c_str());
    if (ifp == nullptr)
        return ENXIO;
    struct ifreq ifr = request(ifname);
    // SIOCSIFFLAGS takes the whole flags word, so the change is merged into the current one: 0x1
    // with set 0x100 gives 0x101. A bit in both arguments ends up cleared.
    ifr.ifr_flags = (ifp->if_flags | set) & ~clear;
    if (int err = ifioctl(nullptr, SIOCSIFFLAGS, &ifr, nullptr))
        return err;
    // PROMISC and ALLMULTI are not the client's to set: they follow their users, as BPF does.
    if (set & IFF_PROMISC)
        return ifpromisc(ifp, 1);
    // Reached only when set lacks IFF_PROMISC, so a call naming the bit in both arguments only
    // turns it on.
    if (clear & IFF_PROMISC)
        return ifpromisc(ifp, 0);
    return 0;
}

int join(const std::string &ifname, const uint8_t group[4])
{
    struct ifreq ifr = request(ifname);
    // A BSD IPv4 socket address built by hand: length, family, two port bytes, then the group; the
    // remaining eight bytes are zero.
    uint8_t sin[16] = {16, AF_INET, 0, 0, group[0], group[1], group[2], group[3]};
    std::memcpy(&ifr.ifr_addr, sin, sizeof sin);
    return ifioctl(nullptr, SIOCADDMULTI, &ifr, nullptr);
}

int send_frame(const std::string &ifname, const Bytes &f)
{
    struct ifnet *ifp = ifunit(ifname.c_str());
    if (ifp == nullptr)
        return ENXIO;
    // Without this check the payload size below would wrap around. A bare 14-byte header passes,
    // with an empty payload.
    if (f.size() < ETHER_HDR_LEN)
        return EINVAL;
    struct sockaddr dst;
    std::memset(&dst, 0, sizeof dst);
    dst.sa_len = sizeof dst;
    dst.sa_family = AF_UNSPEC;
    // sa_data is filled like an Ethernet header: destination at 0, type at 12. Bytes 6 to 11 stay
    // zero, so the frame's own source address is not passed on.
    std::memcpy(dst.sa_data, f.data(), ETHER_ADDR_LEN);
    std::memcpy(dst.sa_data + 12, f.data() + 12, 2);
    struct mbuf *m = mbuf_of(f.data() + ETHER_HDR_LEN, f.size() - ETHER_HDR_LEN);
    if (m == nullptr)
        return ENOBUFS;
    return ifp->if_output(ifp, m, &dst, nullptr);
}

int send_ipv4(const std::string &ifname, const Bytes &packet, const uint8_t a[4], bool multicast)
{
    struct ifnet *ifp = ifunit(ifname.c_str());
    if (ifp == nullptr)
        return ENXIO;
    uint8_t sin[16] = {16, AF_INET, 0, 0, a[0], a[1], a[2], a[3]};
    struct mbuf *m = mbuf_of(packet.data(), packet.size());
    if (m == nullptr)
        return ENOBUFS;
    m->m_flags |= multicast ? M_MCAST : M_BCAST;
    return ifp->if_output(ifp, m, reinterpret_cast<struct sockaddr *>(sin), nullptr);
}

int send_arp(const std::string &ifname, const Bytes &arp)
{
    struct ifnet *ifp = ifunit(ifname.c_str());
    if (ifp == nullptr)
        return ENXIO;
    struct mbuf *m = mbuf_of(arp.data(), arp.size());
    if (m == nullptr)
        return ENOBUFS;
    m->m_flags |= M_BCAST;
    struct sockaddr dst;
    std::memset(&dst, 0, sizeof dst);
    // Two bytes cover just the length and family; the destination comes from M_BCAST above.
    dst.sa_len = 2;
    dst.sa_family = AF_ARP;
    return ifp->if_output(ifp, m, &dst, nullptr);
}

// When the interface is absent, *c is left untouched.
bool counters(const std::string &ifname, counts *c)
{
    struct ifnet *ifp = ifunit(ifname.c_str());
    if (ifp == nullptr)
        return false;
    *c = {ifp->if_ipackets, ifp->if_ierrors,  ifp->if_ibytes, ifp->if_imcasts, ifp->if_iqdrops,
          ifp->if_opackets, ifp->if_oerrors, ifp->if_obytes, ifp->if_omcasts};
    return true;
}

// Values are matched to fields by position, so both orders must change together. The PPPoE queue
// length is a current depth, not a running total, and falls as the queue drains.
ether_counts ether()
{
    const struct ether_stats &e = ether_stats;
    return {e.es_runt,   e.es_oversize, e.es_slowproto_bad, e.es_vlan_none,  e.es_promisc,
            e.es_8023,   e.es_unknown_type, ipintrq.drops, ppoeinq.len, pppoe_drops.unmatched};
}

// The pointer is only compared, never followed, so a record taken before a detach can still be
// passed.
int queued_for(const void *ifp)
{
    int n = 0;
    for (struct intrq *q : {&ipintrq, &arpintrq, &ip6intrq, &ppoeinq, &ppoediscinq})
        for (struct mbuf *m = q->head; m != nullptr; m = m->m_nextpkt)
            n += m->m_pkthdr.rcvif == ifp;
    return n;
}

const void *record_of(const std::string &ifname) { return ifunit(ifname.c_str()); }

int ipq_set_maxlen(int v)
{
    const int name[] = {CTL_NET, AF_INET, 0, 21, 2};
    return sysctl_dispatch(name, 5, nullptr, nullptr, &v, sizeof v, name, nullptr, &sysctl_root);
}

int ipq_get(const char *leaf, int *v)
{
    // Any leaf other than len or maxlen, such as drops, reads node 4.
    int node = std::strcmp(leaf, "len") == 0 ? 1 : std::strcmp(leaf, "maxlen") == 0 ? 2 : 4;
    const int name[] = {CTL_NET, AF_INET, 0, 21, node};
    size_t len = sizeof *v;
    return sysctl_dispatch(name, 5, v, &len, nullptr, 0, name, nullptr, &sysctl_root);
}

int detach(const std::string &devname) { return dev_detach_name(devname.c_str(), 0); }

}  // namespace tap_stack
