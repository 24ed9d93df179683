// netstat -s for IPv4 and ICMP: the counters of net.inet.ip.stats and net.inet.icmp.stats by
// their slots in the manager's own headers (a file of its own: those headers and the host's
// socket headers cannot meet).
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <vector>

#include "sys/netinet/icmp_var.h"
#include "plat/byteorder.h"
#include "sys/netinet/ip_var.h"
#include "tools/netstat/inet_stats.h"

namespace netstat {
namespace {

uint64_t counter(const std::vector<uint8_t> &b, size_t i)
{
    return (i + 1) * 8 <= b.size() ? get_le64(b.data(), i * 8) : 0;
}

void line(std::ostream &out, uint64_t n, const char *what)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "\t%" PRIu64 " %s\n", n, what);
    out << buf;
}

// The names of the ICMP types 0 to 18 in the histograms (a type without one shows as #N).
const char *const kIcmpNames[] = {"echo reply", nullptr, nullptr, "destination unreachable", "source quench",
                                  "routing redirect", nullptr, nullptr, "echo", "router advertisement",
                                  "router solicitation", "time exceeded", "parameter problem", "time stamp",
                                  "time stamp reply", "information request", "information request reply",
                                  "address mask request", "address mask reply"};

void histogram(std::ostream &out, const std::vector<uint8_t> &icmp, size_t first, const char *title)
{
    bool any = false;
    for (size_t t = 0; t < sizeof kIcmpNames / sizeof kIcmpNames[0]; ++t) {
        uint64_t n = counter(icmp, first + t);
        if (n == 0)
            continue;
        if (!any)
            out << "\t" << title << ":\n";
        any = true;
        char buf[160];
        if (kIcmpNames[t] != nullptr)
            std::snprintf(buf, sizeof buf, "\t\t%s: %" PRIu64 "\n", kIcmpNames[t], n);
        else
            std::snprintf(buf, sizeof buf, "\t\t#%zu: %" PRIu64 "\n", t, n);
        out << buf;
    }
}

}  // namespace

void print_ip_statistics(const std::vector<uint8_t> &ip, std::ostream &out)
{
    auto c = [&ip](int i) { return counter(ip, static_cast<size_t>(i)); };
    out << "ip:\n";
    line(out, c(IP_STAT_TOTAL), "total packets received");
    line(out, c(IP_STAT_BADSUM), "bad header checksums");
    line(out, c(IP_STAT_TOOSMALL), "with size smaller than minimum");
    line(out, c(IP_STAT_TOOSHORT), "with data size < data length");
    line(out, c(IP_STAT_TOOLONG), "with length > max ip packet size");
    line(out, c(IP_STAT_BADHLEN), "with header length < data size");
    line(out, c(IP_STAT_BADLEN), "with data length < header length");
    line(out, c(IP_STAT_BADOPTIONS), "with bad options");
    line(out, c(IP_STAT_BADVERS), "with incorrect version number");
    line(out, c(IP_STAT_FRAGMENTS), "fragments received");
    line(out, c(IP_STAT_FRAGDROPPED), "fragments dropped (dup or out of space)");
    line(out, c(IP_STAT_BADFRAGS), "malformed fragments dropped");
    line(out, c(IP_STAT_FRAGTIMEOUT), "fragments dropped after timeout");
    line(out, c(IP_STAT_REASSEMBLED), "packets reassembled ok");
    line(out, c(IP_STAT_DELIVERED), "packets for this host");
    line(out, c(IP_STAT_NOPROTO), "packets for unknown/unsupported protocol");
    line(out, c(IP_STAT_FORWARD), "packets forwarded");
    line(out, c(IP_STAT_FASTFORWARD), "packets fast forwarded");
    line(out, c(IP_STAT_CANTFORWARD), "packets not forwardable");
    line(out, c(IP_STAT_REDIRECTSENT), "redirects sent");
    line(out, c(IP_STAT_NOGIF), "packets no matching gif found");
    line(out, c(IP_STAT_LOCALOUT), "packets sent from this host");
    line(out, c(IP_STAT_RAWOUT), "packets sent with fabricated ip header");
    line(out, c(IP_STAT_ODROPPED), "output packets dropped due to no bufs, etc.");
    line(out, c(IP_STAT_NOROUTE), "output packets discarded due to no route");
    line(out, c(IP_STAT_FRAGMENTED), "output datagrams fragmented");
    line(out, c(IP_STAT_OFRAGMENTS), "fragments created");
    line(out, c(IP_STAT_CANTFRAG), "datagrams that can't be fragmented");
    line(out, c(IP_STAT_BADADDR), "datagrams with bad address in header");
}

void print_icmp_statistics(const std::vector<uint8_t> &icmp, std::ostream &out)
{
    auto c = [&icmp](int i) { return counter(icmp, static_cast<size_t>(i)); };
    out << "icmp:\n";
    line(out, c(ICMP_STAT_ERROR), "calls to icmp_error");
    line(out, c(ICMP_STAT_OLDICMP), "errors not generated because old message was icmp");
    histogram(out, icmp, ICMP_STAT_OUTHIST, "Output histogram");
    line(out, c(ICMP_STAT_BADCODE), "messages with bad code fields");
    line(out, c(ICMP_STAT_TOOSHORT), "messages < minimum length");
    line(out, c(ICMP_STAT_CHECKSUM), "bad checksums");
    line(out, c(ICMP_STAT_BADLEN), "messages with bad length");
    histogram(out, icmp, ICMP_STAT_INHIST, "Input histogram");
    line(out, c(ICMP_STAT_REFLECT), "message responses generated");
    line(out, c(ICMP_STAT_PMTUCHG), "path MTU changes");
}


}  // namespace netstat
