// netstat's IPv4 socket listing and statistics, from the manager's sysctl tree.
#include "tools/netstat/inet_sockets.h"
#include "tools/netstat/inet_stats.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "plat/byteorder.h"

namespace netstat {
namespace {

// Lists a networking manager's sockets and prints its IPv4, TCP and UDP counters, reading both as
// raw bytes from sysctl nodes. For the listing, read_pcblist resolves a node, fetches its value
// and has decode_pcblist cut it into InetSocket entries, which print_sockets then filters and
// formats through endpoint and endpoint6. For the statistics, print_statistics fetches one value
// per protocol and prints each from numbered 64-bit slots, handing IPv4, ICMP and the IPv6 family
// to the printers of inet_stats. Nothing is kept between calls; callers supply the tree, the call
// and the output stream.
constexpr size_t kRecord = 640;
constexpr int kFetchTries = 4;

// The position in this table is the state number found in a record, from 0 for CLOSED to 10 for
// TIME_WAIT, so the order must not change.
const char *const kTcpStates[] = {"CLOSED",      "LISTEN",     "SYN_SENT",  "SYN_RCVD",  "ESTABLISHED", "CLOSE_WAIT",
                                  "FIN_WAIT_1",  "CLOSING",    "LAST_ACK",  "FIN_WAIT_2", "TIME_WAIT"};

// A whole value of a node, asked for again when it grew between the size and the fetch.
int fetch(sysctl_tool::Call &call, const sysctl_tool::Name &name, std::vector<uint8_t> *out)
{
    int error = 0;
    // Each pass asks for the size first and then for the data. If the value outgrows the buffer in
    // between, the second call gives ENOMEM and the next pass starts from the new size. After
    // kFetchTries such passes the caller gets ENOMEM.
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        size_t len = 0;
        if ((error = call(name, nullptr, &len, nullptr, 0)) != 0)
            return error;
        out->assign(len, 0);
        // len now carries the room available into the call and comes back as the number of bytes
        // written.
        len = out->size();
        error = call(name, out->empty() ? nullptr : out->data(), &len, nullptr, 0);
        if (error == ENOMEM)
            continue;
        // The value may also have shrunk since it was sized, so the unused tail is cut off;
        // otherwise its zeros would be taken for data. The smaller of the two lengths is used, so
        // this never grows the buffer.
        if (error == 0)
            out->resize(len < out->size() ? len : out->size());
        return error;
    }
    return error;
}

// Slot i takes bytes i*8 to i*8+7, so slot 3 needs a value of at least 32 bytes. A slot past the
// end reads as 0, which lets a shorter statistics array print without an error.
uint64_t counter(const std::vector<uint8_t> &b, size_t i) { return (i + 1) * 8 <= b.size() ? get_le64(&b[i * 8], 0) : 0; }

void line(std::ostream &out, uint64_t n, const char *what)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "\t%" PRIu64 " %s\n", n, what);
    out << buf;
}

// TCP's counters (net.inet.tcp.stats, in the order of its statistics array), each a line with
// the depth it is shown at. Entries with a second index show that counter too, as a byte count.
struct TcpLine {
    int depth;
    // Both are slot numbers for counter(); bytes is -1 when the line has no second counter, since
    // 0 is a valid slot.
    int index, bytes;
    const char *what;
};
// Rows are in display order, not slot order, so a row can move freely as long as its slot numbers
// stay with its text. With 5 in slot 19 and 700 in slot 20, the second row prints as "5 with data
// (bytes): 700" behind two tabs.
const TcpLine kTcpLines[] = {
    {0, 18, -1, "segments sent"},
    {1, 19, 20, "with data (bytes)"},
    {1, 21, 22, "retransmitted with data (bytes)"},
    {1, 23, -1, "acknowledgements only"},
    {2, 8, -1, "of them delayed"},
    {1, 25, -1, "urgent pointer only"},
    {1, 24, -1, "window probes"},
    {1, 26, -1, "window updates"},
    {1, 27, -1, "SYN, FIN or RST"},
    {0, 28, -1, "segments received"},
    {1, 47, 48, "acknowledgements (bytes acknowledged)"},
    {1, 45, -1, "duplicate acknowledgements"},
    {1, 46, -1, "acknowledgements of unsent data"},
    {1, 29, 30, "in sequence with data (bytes)"},
    {1, 35, 36, "duplicates only (bytes)"},
    {1, 37, 38, "partly duplicate (duplicate bytes)"},
    {1, 39, 40, "out of order (bytes)"},
    {1, 41, 42, "with data past the window (bytes)"},
    {1, 44, -1, "window probes"},
    {1, 49, -1, "window updates"},
    {1, 43, -1, "after the socket closed"},
    {1, 31, -1, "dropped: bad checksum"},
    {1, 32, -1, "dropped: bad data offset"},
    {1, 34, -1, "dropped: too short"},
    {1, 33, -1, "dropped: out of memory"},
    {1, 50, -1, "dropped: older timestamp (PAWS)"},
    {1, 54, -1, "dropped: no socket"},
    {1, 55, -1, "bad SYNs"},
    {0, 0, -1, "connections initiated"},
    {0, 1, -1, "connections accepted"},
    {0, 2, -1, "connections established"},
    {0, 5, -1, "connections closed"},
    {1, 3, -1, "dropped"},
    {1, 4, -1, "dropped before they were established"},
    {0, 7, 6, "round-trip updates (segments timed)"},
    {0, 10, -1, "retransmit time-outs"},
    {1, 9, -1, "connections dropped by them"},
    {0, 76, -1, "fast recoveries"},
    {1, 77, -1, "segments resent in them"},
    {2, 78, -1, "holes resent from SACK blocks"},
    {2, 79, -1, "rescue retransmissions"},
    {0, 80, -1, "segments sent by limited transmit"},
    {0, 11, -1, "persist time-outs"},
    {1, 15, -1, "connections dropped by them"},
    {0, 12, -1, "keepalive time-outs"},
    {1, 13, -1, "probes sent"},
    {1, 14, -1, "connections dropped by them"},
    {0, 51, -1, "acknowledgements predicted"},
    {0, 52, -1, "data segments predicted"},
    {0, 53, -1, "connection hash misses"},
    {0, 16, -1, "connections drained for memory"},
    {0, 57, -1, "syn cache entries added"},
    {1, 58, -1, "completed"},
    {1, 59, -1, "timed out"},
    {1, 60, -1, "dropped: cache full"},
    {1, 63, -1, "dropped: bucket full"},
    {1, 61, -1, "dropped: RST"},
    {1, 62, -1, "dropped: unreachable"},
    {1, 64, -1, "aborted"},
    {1, 65, -1, "duplicate SYNs"},
    {1, 66, -1, "SYNs dropped"},
    {1, 68, -1, "SYN+ACKs retransmitted"},
    {0, 70, -1, "output held back for the interface queue"},
};

void tcp_statistics(const std::vector<uint8_t> &tcp, std::ostream &out)
{
    out << "tcp:\n";
    for (const TcpLine &l : kTcpLines) {
        char buf[200];
        // Depth 0 still gets one tab, to stand under the "tcp:" heading.
        std::string tabs(size_t(l.depth) + 1, '\t');
        if (l.bytes >= 0)
            std::snprintf(buf, sizeof buf, "%s%" PRIu64 " %s: %" PRIu64 "\n", tabs.c_str(), counter(tcp, size_t(l.index)), l.what,
                          counter(tcp, size_t(l.bytes)));
        else
            std::snprintf(buf, sizeof buf, "%s%" PRIu64 " %s\n", tabs.c_str(), counter(tcp, size_t(l.index)), l.what);
        out << buf;
    }
}

}  // namespace

// Walks the value in steps of kRecord and reads fixed offsets. A tail shorter than a record is
// ignored: 1300 bytes give two records and 20 unused bytes. Numbers are little-endian, while ports
// and addresses are copied byte for byte because InetSocket keeps them in network order.
std::vector<InetSocket> decode_pcblist(const std::string &proto, const std::vector<uint8_t> &bytes)
{
    std::vector<InetSocket> out;
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        const uint8_t *r = &bytes[at];
        uint32_t family = get_le32(r, 24);
        // These are the manager's own family numbers, written out because the host's AF_INET6 may
        // differ. Records of other families are dropped.
        if (family != 2 /* AF_INET */ && family != 24 /* AF_INET6 */)
            continue;
        InetSocket s;
        s.proto = proto;
        s.ipv6 = family == 24;
        s.protocol = int(get_le32(r, 32));
        s.pcb = get_le64(r, 0);
        s.pcb_state = int(get_le32(r, 44));
        s.recvq = get_le64(r, 56);
        s.sendq = get_le64(r, 64);
        // The local socket address starts at offset 72 and the foreign one at 336. In both, the
        // port is at +2 and an IPv4 address at +4; the port has the same place in an IPv6 address,
        // so it needs no second copy below.
        std::memcpy(&s.lport, r + 72 + 2, 2);
        std::memcpy(&s.laddr, r + 72 + 4, 4);
        std::memcpy(&s.fport, r + 336 + 2, 2);
        std::memcpy(&s.faddr, r + 336 + 4, 4);
        if (s.ipv6) {
            // sockaddr_in6: length, family, port, flow label, then the address.
            s.laddr = s.faddr = 0;
            std::memcpy(s.laddr6, r + 72 + 8, 16);
            std::memcpy(s.faddr6, r + 336 + 8, 16);
        }
        // For other protocols tcp_state keeps its default of -1, which print_sockets shows as an
        // empty state.
        if (proto == "tcp")
            s.tcp_state = int(get_le32(r, 48));
        out.push_back(s);
    }
    return out;
}

// Appends to *out, so several nodes can be gathered into one list; on an error *out is left as it
// was.
int read_pcblist(sysctl_tool::Tree &tree, sysctl_tool::Call call, const std::string &node, const std::string &proto,
                 std::vector<InetSocket> *out)
{
    sysctl_tool::Node n;
    if (int error = tree.resolve(node, &n))
        return error;
    sysctl_tool::Name name = n.path;
    // {operation, argument, record size, record count}: every block.
    for (int w : {0, 0, int(kRecord), 0x7fffffff})
        name.push_back(w);
    std::vector<uint8_t> bytes;
    if (int error = fetch(call, name, &bytes))
        return error;
    std::vector<InetSocket> got = decode_pcblist(proto, bytes);
    out->insert(out->end(), got.begin(), got.end());
    return 0;
}

// The port stays in network order until the last line, because getservbyport expects it that way.
// Port bytes 00 35 give ".53", or the service's name when numeric is false and the host knows one
// for proto. A null proto skips the lookup.
std::string endpoint(uint32_t addr, uint16_t port, const char *proto, bool numeric)
{
    std::string s;
    if (addr == 0) {
        s = "*";
    } else {
        char text[INET_ADDRSTRLEN];
        struct in_addr a = {addr};
        inet_ntop(AF_INET, &a, text, sizeof text);
        s = text;
    }
    if (port == 0)
        return s + ".*";
    if (!numeric && proto != nullptr) {
        if (const struct servent *sv = getservbyport(port, proto))
            return s + "." + sv->s_name;
    }
    return s + "." + std::to_string(ntohs(port));
}

std::string endpoint6(const uint8_t addr[16], uint16_t port, const char *proto, bool numeric)
{
    static const uint8_t kAny[16] = {};
    std::string s = "*";
    // The unspecified address is compared over all 16 bytes and keeps the "*"; "::1" with port 53
    // becomes "::1.53".
    if (std::memcmp(addr, kAny, 16) != 0) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, addr, text, sizeof text);
        s = text;
    }
    if (port == 0)
        return s + ".*";
    if (!numeric && proto != nullptr) {
        if (const struct servent *sv = getservbyport(port, proto))
            return s + "." + sv->s_name;
    }
    return s + "." + std::to_string(ntohs(port));
}

void print_sockets(const std::vector<InetSocket> &socks, const ListOptions &o, std::ostream &out)
{
    out << "Active Internet connections" << (o.all ? " (including servers)" : "") << "\n";
    char buf[256];
    if (o.pcb)
        out << "PCB              ";
    std::snprintf(buf, sizeof buf, "%-5.5s %6.6s %6.6s  %-22.22s %-22.22s %s\n", "Proto", "Recv-Q", "Send-Q",
                  "Local Address", "Foreign Address", "State");
    out << buf;
    static const uint8_t kAny[16] = {};
    for (const InetSocket &s : socks) {
        // A socket counts as connected when its foreign address is not all zero; the foreign port
        // and pcb_state play no part.
        bool connected = s.ipv6 ? std::memcmp(s.faddr6, kAny, 16) != 0 : s.faddr != 0;
        if (!o.all && !connected)
            continue;  // servers and unconnected sockets only with -a
        // Raw sockets have no services to look up, so their port field is shown as a number.
        const char *svc = s.proto == "raw" ? nullptr : s.proto.c_str();
        std::string local = s.ipv6 ? endpoint6(s.laddr6, s.lport, svc, o.numeric)
                                   : endpoint(s.laddr, s.lport, svc, o.numeric);
        std::string foreign = s.ipv6 ? endpoint6(s.faddr6, s.fport, svc, o.numeric)
                                     : endpoint(s.faddr, s.fport, svc, o.numeric);
        std::string label = s.ipv6 ? s.proto + "6" : s.proto;
        std::string state;
        // The lower bound is tested before the cast, since -1 as a size_t would be huge. A state
        // number beyond the table leaves the column empty.
        if (s.tcp_state >= 0 && size_t(s.tcp_state) < sizeof kTcpStates / sizeof kTcpStates[0])
            state = kTcpStates[s.tcp_state];
        if (o.pcb) {
            // Sixteen digits and a space keep the later columns under their headings.
            std::snprintf(buf, sizeof buf, "%016" PRIx64 " ", s.pcb);
            out << buf;
        }
        // (IPv6 ends are printed whole, however long.)
        std::snprintf(buf, sizeof buf,
                      s.ipv6 ? "%-5.5s %6" PRIu64 " %6" PRIu64 "  %-22s %-22s %s\n"
                             : "%-5.5s %6" PRIu64 " %6" PRIu64 "  %-22.22s %-22.22s %s\n",
                      label.c_str(), s.recvq, s.sendq, local.c_str(), foreign.c_str(), state.c_str());
        out << buf;
    }
}

namespace {

// Without the IPv6 counters nothing is printed. If only the ICMPv6 node fails, the ip6 section is
// already out and that node's error is returned.
int print_inet6_statistics(sysctl_tool::Tree &tree, sysctl_tool::Call call, std::ostream &out)
{
    sysctl_tool::Node n;
    std::vector<uint8_t> ip6, icmp6;
    int error = tree.resolve("net.inet6.ip6.stats", &n);
    if (error == 0)
        error = fetch(call, n.path, &ip6);
    if (error != 0)
        return error;
    print_ip6_statistics(ip6, out);
    if ((error = tree.resolve("net.inet6.icmp6.stats", &n)) == 0 && (error = fetch(call, n.path, &icmp6)) == 0)
        print_icmp6_statistics(icmp6, out);
    return error;
}

}  // namespace

// The IP, ICMP and TCP sections are left out quietly when their node can't be read, but a failure
// on the UDP node ends the call with its error, before the raw and IPv6 sections. Each fetch uses
// n straight after its own resolve, as the next resolve reuses n.
int print_statistics(sysctl_tool::Tree &tree, sysctl_tool::Call call, std::ostream &out, bool inet, bool inet6)
{
    if (!inet)
        return inet6 ? print_inet6_statistics(tree, call, out) : 0;
    sysctl_tool::Node n;
    std::vector<uint8_t> udp, ip, icmp, tcp;
    bool have_ip = tree.resolve("net.inet.ip.stats", &n) == 0 && fetch(call, n.path, &ip) == 0;
    if (have_ip)
        print_ip_statistics(ip, out);
    if (tree.resolve("net.inet.icmp.stats", &n) == 0 && fetch(call, n.path, &icmp) == 0)
        print_icmp_statistics(icmp, out);
    if (tree.resolve("net.inet.tcp.stats", &n) == 0 && fetch(call, n.path, &tcp) == 0)
        tcp_statistics(tcp, out);
    int error = tree.resolve("net.inet.udp.stats", &n);
    if (error == 0)
        error = fetch(call, n.path, &udp);
    if (error != 0)
        return error;
    out << "udp:\n";
    uint64_t received = counter(udp, 0);
    line(out, received, "datagrams received");
    line(out, counter(udp, 1), "with incomplete header");
    line(out, counter(udp, 3), "with bad data length field");
    line(out, counter(udp, 2), "with bad checksum");
    line(out, counter(udp, 4), "dropped due to no socket");
    line(out, counter(udp, 5), "broadcast/multicast datagrams dropped due to no socket");
    line(out, counter(udp, 6), "dropped due to full socket buffers");
    line(out, counter(udp, 7), "not for hashed pcb");
    // Slot 7 is left out of the sum. With 100 received and 3 in slots 1 to 6 together, 97 are
    // delivered.
    uint64_t lost = counter(udp, 1) + counter(udp, 2) + counter(udp, 3) + counter(udp, 4) + counter(udp, 5) +
                    counter(udp, 6);
    // The subtraction is unsigned and would wrap to a huge number if the losses exceeded the
    // total, so it stops at 0.
    line(out, received >= lost ? received - lost : 0, "delivered");
    line(out, counter(udp, 8), "datagrams output");
    // The raw lines come from the IP counters fetched at the top, so they appear only if that
    // fetch succeeded.
    if (have_ip) {
        out << "raw:\n";
        line(out, counter(ip, 13), "packets for unknown/unsupported protocol");
        line(out, counter(ip, 24), "raw packets sent with the header included");
    }
    return inet6 ? print_inet6_statistics(tree, call, out) : 0;
}

}  // namespace netstat
