// The queueing disciplines' deterministic harness: a machine clock the test steps, an interface
// whose send queue nobody drains but the harness (a virtual vlink that takes one packet at a
// time at a set rate, the clock advancing by each packet's transmission time), packets made to
// order, and the discipline devices' commands called in the stack the way a client's request
// reaches them. Everything runs in stack context (stack_test::in_stack) in a child stack.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_if.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_wire.h"

struct mbuf;
struct lwp;

namespace altq_test {

// ---- The clock -----------------------------------------------------------------------------------

// Installs a clock of the test's (nanoseconds; the machine clock runs at 10^9 a second) that
// stands still until advanced.
void clock_install(uint64_t start_ns = 1000000000ull);
void clock_uninstall();
uint64_t clock_now();
void clock_advance(uint64_t ns);
void clock_set(uint64_t ns);

// ---- Packets ----------------------------------------------------------------------------------------

struct pkt_spec {
    int family = 4;        // 4 or 6
    std::string src = "192.0.2.2", dst = "192.0.2.1";
    uint8_t proto = 17;    // UDP
    uint16_t sport = 1000, dport = 2000;
    uint8_t tos = 0;       // TOS or traffic class
    uint32_t flowlabel = 0;
    int len = 1000;        // whole IP packet
    uint16_t id = 0;       // IPv4 identification (the harness's packet number)
    uint16_t frag = 0;     // IPv4 flags and fragment offset, as on the wire
};

// An IP packet: header (IPv4 with a correct checksum) and transport ports, the payload
// carries the packet's id. Split into mbufs of at most split bytes when given.
std::vector<uint8_t> packet_bytes(const pkt_spec &s);
struct mbuf *make_packet(const pkt_spec &s, size_t split = 0);
struct mbuf *make_packet_bytes(const std::vector<uint8_t> &bytes, size_t split = 0);
// The id a packet made here carries.
uint32_t packet_id(struct mbuf *m);
// The packet's bytes.
std::vector<uint8_t> packet_data(struct mbuf *m);
// Checks an IPv4 header checksum by a full recomputation.
bool ipv4_checksum_ok(const std::vector<uint8_t> &p);

// ---- The interface and its virtual vlink ------------------------------------------------------------

struct departure {
    uint64_t t_ns;  // when its last bit left
    uint32_t id;
    int len;
    std::string tag;
};

class vlink {
public:
    // An interface attached with its send queue ready for disciplines; the harness drains it.
    explicit vlink(const std::string &name, uint64_t rate_bps, int mtu = 1500);
    ~vlink();
    vlink(const vlink &) = delete;
    vlink &operator=(const vlink &) = delete;

    struct ifnet *ifp() const { return ifp_; }
    korvan_test::fake_if *fif() const { return fif_; }
    struct ifq *ifq() const;
    const std::string &name() const { return name_; }

    // Puts a packet on the send queue as a vlink layer does (attributes first, then the lock):
    // 0 or ENOBUFS.
    int send(struct mbuf *m, int af = 2);
    int send(const pkt_spec &s) { return send(make_packet(s), s.family == 4 ? 2 : 24); }
    // One dequeue (the regulator's when one is there) under the lock; the clock does not move.
    struct mbuf *take();
    struct mbuf *poll();

    // A scripted mix: packets that arrive at given times with a tag; the vlink takes one packet
    // whenever it is idle, each occupying len * 8 / rate, until `until_ns`. What left, in order.
    struct arrival {
        uint64_t t_ns;
        pkt_spec spec;
        std::string tag;
    };
    std::vector<departure> run(std::vector<arrival> arrivals, uint64_t until_ns, uint64_t poll_step_ns = 20000);

    // A tag's bytes among departures at or after from_ns.
    static std::map<std::string, uint64_t> bytes_by_tag(const std::vector<departure> &d, uint64_t from_ns = 0);

private:
    std::string name_;
    uint64_t rate_;
    korvan_test::fake_if *fif_;
    struct ifnet *ifp_;
};

// Arrivals of a constant-rate flow: `rate_bps` of packets of `len` bytes from `start` to `end`.
std::vector<vlink::arrival> flow(const pkt_spec &s, const std::string &tag, uint64_t rate_bps, uint64_t start_ns,
                                uint64_t end_ns);
// Merged by time (stable).
std::vector<vlink::arrival> merge(std::vector<std::vector<vlink::arrival>> flows);

// ---- Commands ------------------------------------------------------------------------------------------

// A request context with the superuser's credential (or nobody's), as a client's command is run.
struct lwp *root_proc();
struct lwp *nobody_proc();

// A command through a device's ioctl with a record of the client's; regions of the record's
// pointer fields are offsets into `area` (altq_copy_area_set).
int command(altq_ioctl_fn fn, uint32_t cmd, void *rec, struct lwp *l = nullptr);
template <class T> T rec(const std::string &ifname)
{
    T r{};
    for (size_t i = 0; i < ifname.size() && i < 15; i++)
        r.ifname[i] = ifname[i];
    return r;
}

// Filters.
union altq_filter filter4(const std::string &dst = "", int dlen = 32, const std::string &src = "", int slen = 32,
                          uint16_t dport = 0, uint16_t sport = 0, uint8_t proto = 0, uint8_t tos = 0,
                          uint8_t tosmask = 0, int32_t ruleno = 0);
union altq_filter filter6(const std::string &dst = "", int dlen = 128, uint16_t dport = 0, uint8_t proto = 0,
                          uint32_t flowlabel = 0, int32_t ruleno = 0);

// IPv4 (family 4) or IPv6 (6) address text into out.
bool addr_from_text(int family, const std::string &text, void *out);

// Log lines the stack wrote during fn (the system log captured).
std::vector<std::string> log_during(const std::function<void()> &fn);

}  // namespace altq_test

namespace altq_test {

// Runs fn in stack context in a fresh stack (a child process); its failures fail the test.
void in_fresh_stack(const std::function<void()> &fn, int timeout_s = 120);

}  // namespace altq_test
