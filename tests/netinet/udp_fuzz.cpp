// Fuzz target: arbitrary UDP datagrams (and what claims to be one) handed to IPv4 input as
// received on lo0, in a stack started once in this process, with sockets of every kind of
// delivery waiting: bound to an address, to the wildcard, two sharing a port, a connected one,
// both ESP-in-UDP modes and a raw socket of protocol 17. The first input byte chooses the
// packet's link-level marks, whether lo0 verifies checksums and whether unicast goes to every
// sharing socket; the next bytes the IPv4 header's length, offset and address fields; the rest
// is the UDP header and payload. With the top bit of the first byte the datagram is an IPv6
// one handed to udp6_input instead (IPv6 sockets of the same kinds wait in the shared table;
// its checksum is made right unless bit 0x10 says to keep the input's; with 0x20 an extension
// header from the input stands before UDP). Receive buffers are
// emptied now and then, so that a long run measures input rather than full buffers.
//
// With KORVAN_FUZZ it is a libFuzzer binary; otherwise main() runs mutations of well-formed
// datagrams and random bytes, then any input files named on the command line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "sock6_env.h"
#include "sock_env.h"
#include "stack_child.h"
#include "sys/init/startup.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/standin/inet6.h"
#include "sys/socket/socket.h"

using namespace socktest;

namespace {

std::vector<std::unique_ptr<Sock>> *g_socks;
std::vector<std::unique_ptr<Sock6>> *g_socks6;
uint64_t g_taken6;   // records the IPv6 sockets got and ESP packets handed to IPsec

// Empties every receive buffer and the spies, counting what the IPv6 sockets got.
void drain()
{
    for (auto &s : *g_socks)
        sbflush(&s->so->so_rcv);
    for (auto &s6 : *g_socks6) {
        for (struct mbuf *rec = s6->s.so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt)
            ++g_taken6;
        sbflush(&s6->s.so->so_rcv);
    }
    g_taken6 += esp_seen.size();
    clear_spies();
}
Client *g_root;
unsigned g_inputs;

char g_root_dir[] = "/tmp/korvan-udpfuzz-XXXXXX";

void start_stack()
{
    if (mkdtemp(g_root_dir) == nullptr)
        abort();
    setenv("KORVAN_ROOT", g_root_dir, 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    char name[] = "korvan-v6-hc";
    char *argv[] = {name, nullptr};
    if (korvan_start(1, argv) != 0)
        abort();
    stack_test::in_stack([] {
        g_root = new Client(0);
        g_socks = new std::vector<std::unique_ptr<Sock>>;
        auto add = [](int type, int proto) -> Sock & {
            g_socks->push_back(std::make_unique<Sock>(type, proto, *g_root));
            return *g_socks->back();
        };
        const uint32_t lo = ip("127.0.0.1");
        add(SOCK_DGRAM, 0).bind(lo, 53);
        add(SOCK_DGRAM, 0).bind(0, 5000);
        for (int i = 0; i < 2; ++i) {
            Sock &s = add(SOCK_DGRAM, 0);
            s.so->so_options |= SO_REUSEPORT;
            s.bind(0, 5001);
        }
        Sock &c = add(SOCK_DGRAM, 0);
        c.bind(lo, 5002);
        c.connect(lo, 4000);
        Sock &e1 = add(SOCK_DGRAM, 0);
        e1.bind(lo, 4500);
        e1.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP);
        Sock &e2 = add(SOCK_DGRAM, 0);
        e2.bind(lo, 4501);
        e2.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP_NON_IKE);
        Sock &t = add(SOCK_DGRAM, 0);
        t.bind(lo, 5003);
        t.setopt(IPPROTO_IP, IP_RECVDSTADDR, 1);
        t.setopt(IPPROTO_IP, IP_RECVIF, 1);
        add(SOCK_RAW, IPPROTO_UDP);

        g_socks6 = new std::vector<std::unique_ptr<Sock6>>;
        auto add6 = [](const Addr6 &a, uint16_t port, int flags = 0, int options = 0) -> Sock6 & {
            g_socks6->push_back(std::make_unique<Sock6>(*g_root, a, port, flags, options));
            return *g_socks6->back();
        };
        add6(kDst6, 53);
        add6(kAny, 5000);
        add6(kAny, 5001, 0, SO_REUSEPORT);
        add6(kAny, 5001, 0, SO_REUSEPORT);
        add6(kAny, 5004, IN6P_IPV6_V6ONLY);
        add6(kGroup6, 5005);
        add6(kAny, 5002).connect(kSrc6, 4000);
        add6(kAny, 5006).connect(mapped4(lo), 4000);
        add6(kAny, 4600).s.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP);
        add6(kAny, 4601).s.setopt(IPPROTO_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP_NON_IKE);
        add6(kAny, 5003, int(IN6P_CONTROLOPTS & 0x7fffffff));
    });
}

// The packet an input stands for.
Bytes packet_of(const uint8_t *data, size_t size, uint32_t *mflags)
{
    uint8_t sel = size > 0 ? data[0] : 0;
    *mflags = (sel & 1 ? M_BCAST : 0) | (sel & 2 ? M_MCAST : 0);
    Ip4 h;
    h.src = ip("127.0.0.1");
    h.dst = sel & 4 ? ip("255.255.255.255") : sel & 8 ? ip("224.0.0.1") : ip("127.0.0.1");
    size_t at = 1;
    Bytes rest(data + (size > at ? at : size), data + size);
    if (sel & 0x40 && rest.size() >= 4) {
        // Header fields from the input: a total length and a fragment field that may lie.
        h.len = rest[0] << 8 | rest[1];
        h.off = uint16_t((rest[2] << 8 | rest[3]) & 0x1fff);  // offsets are for reassembly; keep MF clear
        rest.erase(rest.begin(), rest.begin() + 4);
    }
    return h.build(rest);
}

// The IPv6 packet an input stands for (the selector byte already read).
Bytes packet6_of(uint8_t sel, const uint8_t *data, size_t size, int *off)
{
    Dgram6 d;
    d.dst = sel & 4 ? kGroup6 : sel & 8 ? mapped4(ip("127.0.0.1")) : kDst6;
    Bytes rest(data + (size > 1 ? 1 : size), data + size);
    int plen = -1;
    if (sel & 0x40 && rest.size() >= 2) {
        plen = rest[0] << 8 | rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    // With 0x20 the next 8 bytes are an extension header (destination options) before UDP.
    Bytes ext;
    if (sel & 0x20 && rest.size() >= 8) {
        ext.assign(rest.begin(), rest.begin() + 8);
        rest.erase(rest.begin(), rest.begin() + 8);
    }
    *off = 40 + int(ext.size());
    // The UDP header and payload from the input, behind a real IPv6 header.
    Bytes p = d.build();
    p.resize(40);
    if (!ext.empty())
        p[6] = 60;
    p.insert(p.end(), ext.begin(), ext.end());
    p.insert(p.end(), rest.begin(), rest.end());
    uint16_t pl = uint16_t(plen >= 0 ? plen : int(ext.size() + rest.size()));
    p[4] = uint8_t(pl >> 8);
    p[5] = uint8_t(pl);
    if (!(sel & 0x10) && rest.size() >= 8) {
        Dgram6 sum = d;
        sum.payload.assign(rest.begin() + 8, rest.end());
        sum.sport = uint16_t(rest[0] << 8 | rest[1]);
        sum.dport = uint16_t(rest[2] << 8 | rest[3]);
        sum.ulen = rest[4] << 8 | rest[5];
        Bytes good = sum.build();
        p[size_t(*off) + 6] = good[40 + 6];
        p[size_t(*off) + 7] = good[40 + 7];
    }
    return p;
}

}  // namespace

// Shuts the stack down the way the manager's end does (every socket closed first), so that what
// is still allocated at exit is a leak of the inputs.
extern "C" void fuzz_udp_finish(void)
{
    static bool finished = false;
    if (finished)
        return;
    finished = true;
    stack_test::in_stack([] {
        drain();
        delete g_socks6;   // before the sockets they borrow are closed
        delete g_socks;
        delete g_root;
        g_socks6 = nullptr;
        g_socks = nullptr;
        g_root = nullptr;
    });
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    rmdir(g_root_dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start_stack(), std::atexit(fuzz_udp_finish), true);
    (void)started;
    if (size > 65535 - 20)
        return 0;
    uint32_t mflags = 0;
    Bytes p = packet_of(data, size, &mflags);
    uint8_t sel = size > 0 ? data[0] : 0;
    if (sel & 0x80) {
        int off = 40;
        Bytes p6 = packet6_of(sel, data, size, &off);
        stack_test::in_stack([&] {
            if (!udp6_input_packet(p6, mflags, off))
                abort();
            if (++g_inputs % 64 == 0)
                drain();
        });
        return 0;
    }
    stack_test::in_stack([&] {
        udp_do_loopback_cksum = sel & 0x10 ? 1 : 0;
        reuseport_unicast = sel & 0x20 ? 1 : 0;
        inject(loopback(), p, mflags);
        if (++g_inputs % 64 == 0)
            drain();
        reuseport_unicast = 0;
        udp_do_loopback_cksum = 0;
    });
    return 0;
}

#ifndef KORVAN_FUZZ
namespace {

Bytes seed(uint8_t sel, uint16_t sport, uint16_t dport, const Bytes &payload, int ulen = -1)
{
    Bytes v = {sel};
    Bytes u = udp(ip("127.0.0.1"), sport, ip("127.0.0.1"), dport, payload, -1, ulen);
    v.insert(v.end(), u.begin(), u.end());
    return v;
}

// The same input with a destination-options header (next header UDP, padding) before its UDP.
Bytes ext6(Bytes v)
{
    const Bytes dstopts = {17, 0, 1, 4, 0, 0, 0, 0};
    v.insert(v.begin() + 1, dstopts.begin(), dstopts.end());
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Bytes> seeds = {
        seed(0, 9, 53, {'q'}),
        seed(0x10, 9, 5000, Bytes(100, 'x')),
        seed(0x04, 9, 5001, {'b'}),
        seed(0x20, 9, 5001, {'u'}),
        seed(0, 4000, 5002, {'c'}),
        seed(0, 9, 4500, {0xff}),
        seed(0, 9, 4500, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, 'e', 's', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        seed(0, 9, 4501, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
        seed(0, 9, 5003, {'t'}),
        seed(0x01, 9, 6000, {'n'}),
        seed(0, 9, 5000, {'l'}, 200),
        seed(0, 9, 5000, {'s'}, 3),
        seed(0x80, 9, 53, {'q'}),
        seed(0x80, 9, 5000, Bytes(100, 'x')),
        seed(0x84, 9, 5001, {'m'}),
        seed(0x84, 9, 5005, {'g'}),
        seed(0x88, 9, 5004, {'v'}),
        seed(0x80, 4000, 5002, {'c'}),
        seed(0x80, 9, 4600, {0xff}),
        seed(0x80, 9, 4600, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, 'e', 's', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        seed(0x80, 9, 4601, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
        seed(0x80, 9, 5003, {'t'}),
        seed(0x80, 9, 6000, {'n'}),
        seed(0xc0, 9, 5000, {'l'}, 200),
        ext6(seed(0xa0, 9, 4600, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, 'e', 's', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0})),
    };
    std::mt19937 rng(12345);
    for (const Bytes &s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    for (int i = 0; i < 4000; ++i) {
        Bytes v = seeds[rng() % seeds.size()];
        int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            if (v.empty())
                v.push_back(uint8_t(rng()));
            switch (rng() % 4) {
            case 0:
                v[rng() % v.size()] = uint8_t(rng());
                break;
            case 1:
                v.resize(rng() % (v.size() + 16));
                break;
            case 2:
                v.insert(v.begin() + long(rng() % (v.size() + 1)), uint8_t(rng()));
                break;
            default:
                if (v.size() > 1)
                    v[0] = uint8_t(rng());
                break;
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    for (int i = 0; i < 1000; ++i) {
        Bytes v(rng() % 200);
        for (auto &b : v)
            b = uint8_t(rng());
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        Bytes v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    stack_test::in_stack(drain);
    std::printf("udp fuzz: %u inputs, %llu over IPv6, %llu of them delivered or taken as ESP\n", g_inputs,
                static_cast<unsigned long long>(udp6stat[0]), static_cast<unsigned long long>(g_taken6));
    std::fflush(nullptr);
    fuzz_udp_finish();
    _exit(0);
}
#endif
