/*
 * Builds frames as a peer would put them on the wire, drives them through the stack and collects
 * what it sends back. A scenario given to run attaches an interface, then nests the builders from
 * the inside out: an ICMP or UDP payload goes into ipv4, that into ether, and the frame into
 * inject. The address calls and attach_with_address must be made in the stack context already; the
 * inject, settle_sent and counter calls enter it themselves. Collecting frames also removes them
 * from the interface's list.
 */
#include "inet_env.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "plat/byteorder.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"

namespace inet_test {

// The scenario's failures reach the parent only through the child's exit status, so an end by
// signal fails the test as well.
void run(const std::function<void()> &scenario, const std::vector<std::string> &args)
{
    int status = stack_test::run_stack(args, scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

namespace {

// The four bytes are copied unswapped, because an Addr is already in network order.
struct sockaddr_in sin_of(Addr a)
{
    struct sockaddr_in s;
    uint32_t v;
    std::memcpy(&v, a.data(), 4);
    sockaddr_in_init(&s, v, 0);
    return s;
}

}  // namespace

// Privileges are raised just around the call and dropped before the error is returned, so a
// refused request leaves none behind.
int in_ioctl(struct ifnet *ifp, unsigned long cmd, void *req)
{
    struct lwp *p0 = stk_ctl.proc0;
    proc0_getprivs(p0);
    int error = in_control(nullptr, cmd, req, ifp, p0);
    proc0_remprivs(p0);
    return error;
}

// A negative prefixlen leaves the whole mask sockaddr zeroed, whereas 0 sends a proper one holding
// 0.0.0.0. An all-zero brd or dst counts as not given.
int add_address(struct ifnet *ifp, Addr addr, int prefixlen, Addr brd, Addr dst)
{
    struct in_aliasreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    r.ifra_addr = sin_of(addr);
    if (prefixlen >= 0) {
        r.ifra_mask = sin_of({0, 0, 0, 0});
        in_len2mask(&r.ifra_mask.sin_addr, static_cast<unsigned>(prefixlen));
    }
    if (brd != Addr{0, 0, 0, 0})
        r.ifra_broadaddr = sin_of(brd);
    if (dst != Addr{0, 0, 0, 0})
        r.ifra_dstaddr = sin_of(dst);
    return in_ioctl(ifp, SIOCAIFADDR, &r);
}

int delete_address(struct ifnet *ifp, Addr addr)
{
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifr_name, ifp->if_xname, sizeof r.ifr_name);
    struct sockaddr_in s = sin_of(addr);
    std::memcpy(&r.ifr_addr, &s, sizeof s);
    return in_ioctl(ifp, SIOCDIFADDR, &r);
}

korvan_test::fake_if *attach_with_address(const std::string &name, const Mac &mac, Addr addr, int prefixlen)
{
    korvan_test::fake_if *fif = korvan_test::fake_if_attach(name, mac);
    EXPECT_EQ(add_address(fif->ifp(), addr, prefixlen), 0);
    // Drops whatever setting the address sent, so that later counts start from zero.
    fif->take_sent();
    return fif;
}

void inject(korvan_test::fake_if *fif, const Bytes &frame)
{
    stack_test::in_stack([&] { fif->inject(frame); });
}

// One visit to the stack context hands over the whole batch back to back.
void inject_all(korvan_test::fake_if *fif, const std::vector<Bytes> &frames)
{
    stack_test::in_stack([&] {
        for (const Bytes &f : frames)
            fif->inject(f);
    });
}

// A timeout is not reported here: callers must check the size, which can also exceed n.
std::vector<Bytes> wait_sent(korvan_test::fake_if *fif, size_t n, int timeout_s)
{
    stack_test::eventually([&] { return fif->sent_count() >= n; }, timeout_s);
    return fif->take_sent();
}

std::vector<Bytes> settle_sent(korvan_test::fake_if *fif, int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // One round through the stack context so that queued input has been taken.
    stack_test::in_stack([] {});
    // Time for output caused by that round; with ms = 300 the whole wait is about 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 3));
    return fif->take_sent();
}

Bytes ether(const Mac &dst, const Mac &src, uint16_t type, const Bytes &payload)
{
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    // Ethernet's minimum without the frame check sequence: a 42-byte ARP frame gains 18 zero
    // bytes.
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

Bytes arp_packet(uint16_t op, const Mac &sha, Addr spa, const Mac &tha, Addr tpa)
{
    Bytes a = {0x00, 0x01, 0x08, 0x00, 6, 4, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
    a.insert(a.end(), sha.begin(), sha.end());
    a.insert(a.end(), spa.begin(), spa.end());
    a.insert(a.end(), tha.begin(), tha.end());
    a.insert(a.end(), tpa.begin(), tpa.end());
    return a;
}

// Options are padded to whole words: 11 bytes become 12, so hlen is 32 and the first byte 0x48.
// The overrides change only the header fields, not the bytes laid out.
Bytes ipv4(const Ip &h, const Bytes &payload)
{
    Bytes opts = h.options;
    while (opts.size() % 4 != 0)
        opts.push_back(IPOPT_EOL);
    size_t hlen = IP_HDR_LEN + opts.size();
    Bytes b(hlen, 0);
    b[0] = static_cast<uint8_t>(h.version << 4 | ((h.hlen_override ? h.hlen_override : hlen) / 4));
    b[1] = h.tos;
    put_be16(b.data(), IPH_LEN, static_cast<uint16_t>(static_cast<int>(hlen + payload.size()) + h.len_delta));
    put_be16(b.data(), IPH_ID, h.id);
    put_be16(b.data(), IPH_OFF, h.off);
    b[IPH_TTL] = h.ttl;
    b[IPH_P] = h.p;
    std::memcpy(b.data() + IPH_SRC, h.src.data(), 4);
    std::memcpy(b.data() + IPH_DST, h.dst.data(), 4);
    std::copy(opts.begin(), opts.end(), b.begin() + IP_HDR_LEN);
    // Summed while the checksum field is still zero and after any overrides, so a packet with a
    // false length still has a right checksum.
    uint16_t sum = in_cksum_buf(b.data(), hlen);
    if (h.bad_sum)
        sum = static_cast<uint16_t>(sum ^ 0x0101);
    std::memcpy(b.data() + IPH_SUM, &sum, 2);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// rest is the second header word, sent high byte first.
Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest, const Bytes &data)
{
    Bytes m = {type, code, 0, 0};
    for (int i = 3; i >= 0; i--)
        m.push_back(static_cast<uint8_t>(rest >> (8 * i)));
    m.insert(m.end(), data.begin(), data.end());
    uint16_t sum = in_cksum_buf(m.data(), m.size());
    std::memcpy(m.data() + 2, &sum, 2);
    return m;
}

Bytes echo_request(uint16_t id, uint16_t seq, size_t datalen)
{
    Bytes data(datalen);
    // The pattern (7, 38, 69, ...) repeats only after 256 bytes, so misplaced data shows up in a
    // comparison.
    for (size_t i = 0; i < datalen; i++)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    return icmp_message(ICMP_ECHO, 0, static_cast<uint32_t>(id) << 16 | seq, data);
}

// src and dst enter the checksum through the pseudo-header and must match those given to ipv4.
Bytes udp_datagram(uint16_t sport, uint16_t dport, const Bytes &data, Addr src, Addr dst)
{
    uint16_t len = static_cast<uint16_t>(8 + data.size());
    Bytes u = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
               static_cast<uint8_t>(dport), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0};
    u.insert(u.end(), data.begin(), data.end());
    Bytes ph(src.begin(), src.end());
    ph.insert(ph.end(), dst.begin(), dst.end());
    ph.push_back(0);
    ph.push_back(17);
    ph.push_back(static_cast<uint8_t>(len >> 8));
    ph.push_back(static_cast<uint8_t>(len));
    ph.insert(ph.end(), u.begin(), u.end());
    uint16_t sum = in_cksum_buf(ph.data(), ph.size());
    // Zero on the wire means no checksum in UDP; 0xffff is its equal in ones' complement.
    if (sum == 0)
        sum = 0xffff;
    std::memcpy(u.data() + 6, &sum, 2);
    return u;
}

// Each call is a separate visit to the stack context, so two counters read in turn are not one
// snapshot.
uint64_t ipstat_of(int i) { return in_stack_value([i] { return ipstat[i]; }); }
uint64_t icmpstat_of(int i) { return in_stack_value([i] { return icmpstat[i]; }); }
uint64_t arpstat_of(int i) { return in_stack_value([i] { return arpstat[i]; }); }

}  // namespace inet_test
