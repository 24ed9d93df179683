// The deterministic harness of the queueing-discipline tests.
#include "altq_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "log_capture.h"
#include "plat/byteorder.h"
#include "sys/altq/altq_clock.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace altq_test {

// Gives the tests and the fuzz target a clock, packets, links and device commands under their own
// control. Time stands still until a caller sets or advances it, so results depend on the sequence
// of calls and not on the machine. packet_bytes() lays out a packet, make_packet_bytes() turns it
// into mbufs, and a vlink puts it on a send queue and takes it off again. vlink::run() joins
// these: it numbers each packet, and the number read back from the payload tells which flow a
// departure belongs to.
bool addr_from_text(int family, const std::string &text, void *out);

namespace {

// Nanoseconds. Readers and writers use relaxed atomics, as the number orders no other data;
// clock_install() stores it plainly, so install before other threads read it.
uint64_t fake_ns;

uint64_t fake_clock()
{
    return __atomic_load_n(&fake_ns, __ATOMIC_RELAXED);
}

// Internet checksum over big-endian words; an odd last byte counts as the high half of a word.
// Folding repeats because a fold can carry again: 0x2fffe becomes 0x10000, then 1, and the result
// is 0xfffe.
uint16_t sum16(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One slot serves NOCRED and the other any other credential. A call clears and refills its slot,
// so the pointer is shared with earlier callers of the same kind.
struct lwp *proc_with(kauth_cred_t cred)
{
    // Only the credential of the request context matters to the commands.
    static struct lwp procs[2];
    struct lwp *l = &procs[cred == NOCRED ? 0 : 1];
    std::memset(static_cast<void *>(l), 0, sizeof *l);
    l->l_cred = cred;
    return l;
}

}  // namespace

void clock_install(uint64_t start_ns)
{
    fake_ns = start_ns;
    altq_clock_set(fake_clock);
    // Comes after the clock is set, so that what it works out is based on the fake one.
    init_machclk();
}

void clock_uninstall()
{
    altq_clock_set(nullptr);
}

uint64_t clock_now()
{
    return fake_clock();
}

void clock_advance(uint64_t ns)
{
    __atomic_add_fetch(&fake_ns, ns, __ATOMIC_RELAXED);
}

void clock_set(uint64_t ns)
{
    __atomic_store_n(&fake_ns, ns, __ATOMIC_RELAXED);
}

std::vector<uint8_t> packet_bytes(const pkt_spec &s)
{
    int hlen = s.family == 4 ? 20 : 40;
    // Leaves room for the ports and four more bytes: a shorter request grows to 28 bytes for IPv4
    // or 48 for IPv6.
    int len = std::max(s.len, hlen + 8);
    std::vector<uint8_t> p(static_cast<size_t>(len), 0);
    uint8_t *h = p.data();
    if (s.family == 4) {
        h[0] = 0x45;
        h[1] = s.tos;
        put16(h + 2, static_cast<uint16_t>(len));
        put16(h + 4, s.id);
        put16(h + 6, s.frag);
        h[8] = 64;
        h[9] = s.proto;
        addr_from_text(4, s.src, h + 12);
        addr_from_text(4, s.dst, h + 16);
        // Must come last: it covers the finished header, with the checksum field itself still
        // zero.
        put16(h + 10, sum16(h, 20));
    } else {
        // Version, traffic class and 20-bit flow label share one word: TOS 0xb8 with label 0x12345
        // gives 0x6b812345.
        uint32_t w = (6u << 28) | (static_cast<uint32_t>(s.tos) << 20) | (s.flowlabel & 0xfffff);
        h[0] = static_cast<uint8_t>(w >> 24);
        h[1] = static_cast<uint8_t>(w >> 16);
        h[2] = static_cast<uint8_t>(w >> 8);
        h[3] = static_cast<uint8_t>(w);
        put16(h + 4, static_cast<uint16_t>(len - 40));
        h[6] = s.proto;
        h[7] = 64;
        addr_from_text(6, s.src, h + 8);
        addr_from_text(6, s.dst, h + 24);
    }
    uint8_t *t = h + hlen;
    put16(t, s.sport);
    put16(t + 2, s.dport);
    // The packet's number, where the payload begins (beyond a TCP or UDP header).
    if (len >= hlen + 24) {
        t[20] = static_cast<uint8_t>(s.id >> 8);
        t[21] = static_cast<uint8_t>(s.id);
    }
    return p;
}

struct mbuf *make_packet_bytes(const std::vector<uint8_t> &bytes, size_t split)
{
    std::vector<uint8_t> b = bytes;
    struct mbuf *m = m_devget(reinterpret_cast<char *>(b.data()), static_cast<int>(b.size()), 0, nullptr, nullptr);
    if (m == nullptr || split == 0 || split >= b.size())
        return m;
    // Cuts the packet so that code reading headers meets a buffer boundary at a chosen byte. If
    // the split fails, the packet goes back without a second part.
    struct mbuf *tail = m_split(m, static_cast<int>(split), M_DONTWAIT);
    if (tail != nullptr) {
        // Back into one packet of two buffers: the first holds only `split` bytes.
        struct mbuf *last = m;
        while (last->m_next != nullptr)
            last = last->m_next;
        last->m_next = tail;
        // Only the first buffer of a packet may carry a packet header, and the split had cut its
        // length: 100 bytes split at 8 must say 100 again.
        tail->m_flags &= ~M_PKTHDR;
        m->m_pkthdr.len = static_cast<int>(b.size());
    }
    return m;
}

struct mbuf *make_packet(const pkt_spec &s, size_t split)
{
    return make_packet_bytes(packet_bytes(s), split);
}

// Leaves the packet with the caller. It must hold at least one byte, and an IPv4 header is taken
// to have no options.
uint32_t packet_id(struct mbuf *m)
{
    std::vector<uint8_t> b = packet_data(m);
    int hlen = (b[0] >> 4) == 4 ? 20 : 40;
    if (b.size() < static_cast<size_t>(hlen + 24))
        return 0;
    return static_cast<uint32_t>(b[static_cast<size_t>(hlen) + 20] << 8 | b[static_cast<size_t>(hlen) + 21]);
}

std::vector<uint8_t> packet_data(struct mbuf *m)
{
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    return b;
}

// Needs at least 20 bytes, and sums them with the checksum field zeroed, as packet_bytes() did.
bool ipv4_checksum_ok(const std::vector<uint8_t> &p)
{
    std::vector<uint8_t> h(p.begin(), p.begin() + 20);
    uint16_t given = static_cast<uint16_t>(h[10] << 8 | h[11]);
    h[10] = h[11] = 0;
    return sum16(h.data(), 20) == given;
}

// ---- The vlink ---------------------------------------------------------------------------------------

vlink::vlink(const std::string &name, uint64_t rate_bps, int mtu) : name_(name), rate_(rate_bps)
{
    std::array<uint8_t, 6> mac = {0x02, 0, 0, 0, 0x0a, static_cast<uint8_t>(name.size())};
    fif_ = korvan_test::fake_if_attach(name, mac);
    fif_->hold_output = true;
    ifp_ = fif_->ifp();
    ifp_->if_mtu = mtu;
    // run() counts on queued packets staying put until take() asks for them.
    ifp_->if_flags2 |= IFF2_NOSTART;
    ifp_->if_snd.altq_flags |= ALTQF_READY;
    ifp_->if_snd.ifq_maxlen = 1000;
}

vlink::~vlink()
{
    korvan_test::fake_if_detach(fif_);
}

struct ifq *vlink::ifq() const
{
    return &ifp_->if_snd;
}

// The packet belongs to the queue from here on, whatever is returned: callers do not free it after
// an error. The classification lives on this stack frame, which outlasts the put.
int vlink::send(struct mbuf *m, int af)
{
    struct altq_pktattr pa;
    ifq_classify(&ifp_->if_snd, m, af, &pa);
    if_snd_enter(ifp_, nw_thread_istracked_fast());
    int err = ifq_put(&ifp_->if_snd, m, &pa);
    if_snd_leave(ifp_, nw_thread_istracked_fast());
    return err;
}

struct mbuf *vlink::take()
{
    if_snd_enter(ifp_, nw_thread_istracked_fast());
    struct mbuf *m = if_snd_dequeue(ifp_);
    if_snd_leave(ifp_, nw_thread_istracked_fast());
    return m;
}

// Looks at the next packet without removing it, so the caller must not free the result, unlike
// that of take().
struct mbuf *vlink::poll()
{
    if_snd_enter(ifp_, nw_thread_istracked_fast());
    struct mbuf *m = ifq_poll(&ifp_->if_snd);
    if_snd_leave(ifp_, nw_thread_istracked_fast());
    return m;
}

// Models a link that sends one packet at a time. Packets that arrive during a transmission are
// queued when it ends, before the next take. A packet started before until_ns is still reported,
// even if it finishes later.
std::vector<departure> vlink::run(std::vector<arrival> arrivals, uint64_t until_ns, uint64_t poll_step_ns)
{
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival &a, const arrival &b) { return a.t_ns < b.t_ns; });
    std::map<uint32_t, std::string> tags;
    std::vector<departure> out;
    size_t next = 0;
    uint32_t serial = 1;
    while (clock_now() < until_ns) {
        // Everything that has arrived by now is queued first.
        while (next < arrivals.size() && arrivals[next].t_ns <= clock_now()) {
            pkt_spec s = arrivals[next].spec;
            s.id = static_cast<uint16_t>(serial);
            tags[serial] = arrivals[next].tag;
            // Runs from 1 to 65535 and back to 1, never 0, which packet_id() returns for packets
            // too short to carry a number.
            serial = serial % 65535 + 1;
            send(s);
            next++;
        }
        struct mbuf *m = take();
        if (m == nullptr) {
            uint64_t step = poll_step_ns;
            // Idle time stops at the next arrival: with a 1 ms step and a packet due in 200 us,
            // the clock moves 200 us. A zero step still moves 1 ns, or the loop would not end.
            if (next < arrivals.size() && arrivals[next].t_ns > clock_now() && arrivals[next].t_ns - clock_now() < step)
                step = arrivals[next].t_ns - clock_now();
            clock_advance(step > 0 ? step : 1);
            continue;
        }
        int len = m->m_pkthdr.len;
        uint32_t id = packet_id(m);
        m_freem(m);
        // Time on the wire, so departures are stamped at their last bit: 1500 bytes at 10 Mbit/s
        // take 1200000 ns. The rate must not be zero.
        clock_advance(static_cast<uint64_t>(len) * 8 * 1000000000ull / rate_);
        out.push_back({clock_now(), id, len, tags[id]});
    }
    return out;
}

std::map<std::string, uint64_t> vlink::bytes_by_tag(const std::vector<departure> &d, uint64_t from_ns)
{
    std::map<std::string, uint64_t> m;
    for (const departure &x : d)
        if (x.t_ns >= from_ns)
            m[x.tag] += static_cast<uint64_t>(x.len);
    return m;
}

// Evenly spaced arrivals from start_ns up to but not including end_ns: 1000 bytes at 8 Mbit/s come
// 1 ms apart. The gap must come out as at least 1 ns, or the loop never reaches the end.
std::vector<vlink::arrival> flow(const pkt_spec &s, const std::string &tag, uint64_t rate_bps, uint64_t start_ns,
                                uint64_t end_ns)
{
    std::vector<vlink::arrival> a;
    uint64_t gap = static_cast<uint64_t>(s.len) * 8 * 1000000000ull / rate_bps;
    for (uint64_t t = start_ns; t < end_ns; t += gap)
        a.push_back({t, s, tag});
    return a;
}

std::vector<vlink::arrival> merge(std::vector<std::vector<vlink::arrival>> flows)
{
    std::vector<vlink::arrival> all;
    for (auto &f : flows)
        all.insert(all.end(), f.begin(), f.end());
    std::stable_sort(all.begin(), all.end(), [](const vlink::arrival &a, const vlink::arrival &b) { return a.t_ns < b.t_ns; });
    return all;
}

// ---- Commands ----------------------------------------------------------------------------------------

struct lwp *root_proc()
{
    return proc_with(NOCRED);
}

struct lwp *nobody_proc()
{
    static struct kauth_cred *nobody = kauth_cred_alloc();
    return proc_with(nobody);
}

int command(altq_ioctl_fn fn, uint32_t cmd, void *rec, struct lwp *l)
{
    return fn(0, cmd, rec, 0, l != nullptr ? l : root_proc());
}

union altq_filter filter4(const std::string &dst, int dlen, const std::string &src, int slen, uint16_t dport,
                          uint16_t sport, uint8_t proto, uint8_t tos, uint8_t tosmask, int32_t ruleno)
{
    union altq_filter f;
    std::memset(&f, 0, sizeof f);
    f.v4.ff_ruleno = ruleno;
    f.v4.ff_flow.fi_len = 48;
    f.v4.ff_flow.fi_family = ALTQ_FLOW_INET;
    f.v4.ff_flow.fi_proto = proto;
    f.v4.ff_flow.fi_tos = tos;
    f.v4.ff_mask_tos = tosmask;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24
    // gives 0xffffff00, stored in network order.
    auto mask_of = [](int len) { return len == 0 ? 0u : hton32(~0u << (32 - len)); };
    if (!dst.empty()) {
        addr_from_text(4, dst, &f.v4.ff_flow.fi_dst);
        f.v4.ff_mask_dst = mask_of(dlen);
    }
    if (!src.empty()) {
        addr_from_text(4, src, &f.v4.ff_flow.fi_src);
        f.v4.ff_mask_src = mask_of(slen);
    }
    f.v4.ff_flow.fi_dport = hton16(dport);
    f.v4.ff_flow.fi_sport = hton16(sport);
    return f;
}

union altq_filter filter6(const std::string &dst, int dlen, uint16_t dport, uint8_t proto, uint32_t flowlabel,
                          int32_t ruleno)
{
    union altq_filter f;
    std::memset(&f, 0, sizeof f);
    f.v6.ff_ruleno = ruleno;
    f.v6.ff_flow6.fi6_len = 48;
    f.v6.ff_flow6.fi6_family = ALTQ_FLOW_INET6;
    f.v6.ff_flow6.fi6_proto = proto;
    f.v6.ff_flow6.fi6_flowlabel = hton32(flowlabel);
    f.v6.ff_flow6.fi6_dport = hton16(dport);
    if (!dst.empty()) {
        addr_from_text(6, dst, f.v6.ff_flow6.fi6_dst);
        // Sets the mask bit by bit from the top: 20 gives ff ff f0. dlen must not exceed 128.
        for (int b = 0; b < dlen; b++)
            f.v6.ff_mask_dst6[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    return f;
}

std::vector<std::string> log_during(const std::function<void()> &fn)
{
    korvan_test::LogCapture cap;
    fn();
    return cap.lines();
}

}  // namespace altq_test

#include <sys/wait.h>

#include "stack_child.h"

namespace altq_test {

void in_fresh_stack(const std::function<void()> &fn, int timeout_s)
{
    // The outer limit is 30 seconds longer, so the scenario's own timeout acts first. Failures in
    // the child reach this test through its exit status alone; death by a signal counts as one
    // too.
    int status = stack_test::run_stack({}, [&] { stack_test::in_stack(fn, timeout_s); }, timeout_s + 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

}  // namespace altq_test
