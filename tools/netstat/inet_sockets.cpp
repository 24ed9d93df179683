// netstat's IPv4 socket listing and statistics, from the manager's sysctl tree.
#include "tools/netstat/inet_sockets.h"
#include "tools/netstat/inet_stats.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netdb.h>

namespace netstat {
namespace {

constexpr size_t kRecord = 640;
constexpr int kFetchTries = 4;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

const char *const kTcpStates[] = {"CLOSED",      "LISTEN",     "SYN_SENT",  "SYN_RCVD",  "ESTABLISHED", "CLOSE_WAIT",
                                  "FIN_WAIT_1",  "CLOSING",    "LAST_ACK",  "FIN_WAIT_2", "TIME_WAIT"};

// A whole value of a node, asked for again when it grew between the size and the fetch.
int fetch(sysctl_tool::Call &call, const sysctl_tool::Name &name, std::vector<uint8_t> *out)
{
    int error = 0;
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        size_t len = 0;
        if ((error = call(name, nullptr, &len, nullptr, 0)) != 0)
            return error;
        out->assign(len, 0);
        len = out->size();
        error = call(name, out->empty() ? nullptr : out->data(), &len, nullptr, 0);
        if (error == ENOMEM)
            continue;
        if (error == 0)
            out->resize(len < out->size() ? len : out->size());
        return error;
    }
    return error;
}

uint64_t counter(const std::vector<uint8_t> &b, size_t i) { return (i + 1) * 8 <= b.size() ? le64(&b[i * 8]) : 0; }

void line(std::ostream &out, uint64_t n, const char *what)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "\t%" PRIu64 " %s\n", n, what);
    out << buf;
}

}  // namespace

std::vector<InetSocket> decode_pcblist(const std::string &proto, const std::vector<uint8_t> &bytes)
{
    std::vector<InetSocket> out;
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        const uint8_t *r = &bytes[at];
        if (le32(r + 24) != 2 /* AF_INET */)
            continue;
        InetSocket s;
        s.proto = proto;
        s.protocol = int(le32(r + 32));
        s.pcb_state = int(le32(r + 44));
        s.recvq = le64(r + 56);
        s.sendq = le64(r + 64);
        std::memcpy(&s.lport, r + 72 + 2, 2);
        std::memcpy(&s.laddr, r + 72 + 4, 4);
        std::memcpy(&s.fport, r + 336 + 2, 2);
        std::memcpy(&s.faddr, r + 336 + 4, 4);
        if (proto == "tcp")
            s.tcp_state = int(le32(r + 48));
        out.push_back(s);
    }
    return out;
}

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

void print_sockets(const std::vector<InetSocket> &socks, const ListOptions &o, std::ostream &out)
{
    out << "Active Internet connections" << (o.all ? " (including servers)" : "") << "\n";
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-5.5s %6.6s %6.6s  %-22.22s %-22.22s %s\n", "Proto", "Recv-Q", "Send-Q",
                  "Local Address", "Foreign Address", "State");
    out << buf;
    for (const InetSocket &s : socks) {
        if (!o.all && s.faddr == 0)
            continue;  // servers and unconnected sockets only with -a
        const char *svc = s.proto == "raw" ? nullptr : s.proto.c_str();
        std::string local = endpoint(s.laddr, s.lport, svc, o.numeric);
        std::string foreign = endpoint(s.faddr, s.fport, svc, o.numeric);
        std::string state;
        if (s.tcp_state >= 0 && size_t(s.tcp_state) < sizeof kTcpStates / sizeof kTcpStates[0])
            state = kTcpStates[s.tcp_state];
        std::snprintf(buf, sizeof buf, "%-5.5s %6" PRIu64 " %6" PRIu64 "  %-22.22s %-22.22s %s\n", s.proto.c_str(),
                      s.recvq, s.sendq, local.c_str(), foreign.c_str(), state.c_str());
        out << buf;
    }
}

int print_statistics(sysctl_tool::Tree &tree, sysctl_tool::Call call, std::ostream &out)
{
    sysctl_tool::Node n;
    std::vector<uint8_t> udp, ip, icmp;
    bool have_ip = tree.resolve("net.inet.ip.stats", &n) == 0 && fetch(call, n.path, &ip) == 0;
    if (have_ip)
        print_ip_statistics(ip, out);
    if (tree.resolve("net.inet.icmp.stats", &n) == 0 && fetch(call, n.path, &icmp) == 0)
        print_icmp_statistics(icmp, out);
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
    uint64_t lost = counter(udp, 1) + counter(udp, 2) + counter(udp, 3) + counter(udp, 4) + counter(udp, 5) +
                    counter(udp, 6);
    line(out, received >= lost ? received - lost : 0, "delivered");
    line(out, counter(udp, 8), "datagrams output");
    if (have_ip) {
        out << "raw:\n";
        line(out, counter(ip, 13), "packets for unknown/unsupported protocol");
        line(out, counter(ip, 24), "raw packets sent with the header included");
    }
    return 0;
}

}  // namespace netstat
