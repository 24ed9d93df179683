// netstat -s for IPv4, ICMP, IPv6 and ICMPv6: the counters of net.inet.ip.stats,
// net.inet.icmp.stats, net.inet6.ip6.stats and net.inet6.icmp6.stats by their slots in the
// manager's own headers (a file of its own: those headers and the host's
// socket headers cannot meet).
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <vector>

#include "sys/netinet/icmp_var.h"
#include "plat/byteorder.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "tools/netstat/inet_stats.h"

namespace netstat {
namespace {

// Prints the IPv4, ICMP, IPv6 and ICMPv6 sections of the statistics from counter arrays the caller
// has already fetched. Each print function picks slots by the constants of the manager's headers,
// reads them with counter, and writes them with line, or with histogram where a run of slots is
// indexed by a type or protocol number. A slot that lies past the end of the array reads as 0, so
// a short or empty value gives zeros and no error. The functions keep no state and return nothing;
// the order of the calls is the order of the output.
uint64_t counter(const std::vector<uint8_t> &b, size_t i)
{
    return (i + 1) * 8 <= b.size() ? get_le64(b.data(), i * 8) : 0;
}

// One tab puts the line under its section heading. The text is built in a fixed buffer that
// snprintf never overruns, and a label too long for it would be cut, so labels should stay well
// below 160 characters.
void line(std::ostream &out, uint64_t n, const char *what)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "\t%" PRIu64 " %s\n", n, what);
    out << buf;
}

// The names of the ICMP types 0 to 18 in the histograms (a type without one shows as #N).
const char *const kIcmpNames[] = {"echo reply",
                                  nullptr,
                                  nullptr,
                                  "destination unreachable",
                                  "source quench",
                                  "routing redirect",
                                  nullptr,
                                  nullptr,
                                  "echo",
                                  "router advertisement",
                                  "router solicitation",
                                  "time exceeded",
                                  "parameter problem",
                                  "time stamp",
                                  "time stamp reply",
                                  "information request",
                                  "information request reply",
                                  "address mask request",
                                  "address mask reply"};

// A null result covers both a gap in the table, such as type 1, and a type past its end, such as
// 19. The histogram then prints the number instead.
const char *icmp_name(size_t t)
{
    return t < std::size(kIcmpNames) ? kIcmpNames[t] : nullptr;
}

// The names of ICMPv6 types, of next headers, and of the errors ICMPv6 was asked for.
const char *icmp6_name(size_t t)
{
    // These are the type numbers of the ICMPv6 header: error messages lie below 128 and
    // informational ones from 128 up. Types not listed here are still counted and shown, as #N.
    switch (t) {
    case 1:
        return "unreach";
    case 2:
        return "packet too big";
    case 3:
        return "time exceed";
    case 4:
        return "parameter problem";
    case 128:
        return "echo";
    case 129:
        return "echo reply";
    case 130:
        return "multicast listener query";
    case 131:
        return "MLDv1 listener report";
    case 132:
        return "multicast listener done";
    case 133:
        return "router solicitation";
    case 134:
        return "router advertisement";
    case 135:
        return "neighbor solicitation";
    case 136:
        return "neighbor advertisement";
    case 137:
        return "redirect";
    case 138:
        return "router renumbering";
    case 139:
        return "node information request";
    case 140:
        return "node information reply";
    default:
        return nullptr;
    }
}

// Maps the value of an IPv6 next-header field, which shares its numbers with the IPv4 protocol
// field, to a name. It mixes upper-layer protocols, such as 6 for TCP, with extension headers,
// such as 44 for a fragment.
const char *nxt_name(size_t t)
{
    switch (t) {
    case 0:
        return "hop by hop";
    case 4:
        return "IP";
    case 6:
        return "TCP";
    case 17:
        return "UDP";
    case 41:
        return "IP6";
    case 43:
        return "routing";
    case 44:
        return "fragment";
    case 50:
        return "ESP";
    case 51:
        return "AH";
    case 58:
        return "ICMP6";
    case 59:
        return "no next header";
    case 60:
        return "destination option";
    case 103:
        return "PIM";
    case 108:
        return "IPComp";
    default:
        return nullptr;
    }
}

// A name's position is its offset from ICMP6_STAT_OUTERRHIST, not an ICMPv6 type: "packet too big"
// is 5 here but type 2 in icmp6_name. The order must therefore follow the slots. The table's
// length also sets how many slots are printed, so a name added at the end makes the histogram read
// one slot more.
constexpr const char *kIcmp6ErrNames[] = {"no route",
                                          "administratively prohibited",
                                          "beyond scope",
                                          "address unreachable",
                                          "port unreachable",
                                          "packet too big",
                                          "time exceed transit",
                                          "time exceed reassembly",
                                          "erroneous header field",
                                          "unrecognized next header",
                                          "unrecognized option",
                                          "redirect",
                                          "unknown"};

// The nonzero counters of `count` slots from `first`, each under its name (or #N).
void histogram(std::ostream &out, const std::vector<uint8_t> &b, size_t first, size_t count, const char *title,
               const char *(*name)(size_t))
{
    // The title is held back until the first nonzero counter turns up, so a histogram with nothing
    // in it leaves no trace in the output.
    bool any = false;
    for (size_t t = 0; t < count; ++t) {
        // t is the type or protocol number and first + t its slot. Slots past the end of the value
        // come back as 0 and are skipped like idle ones.
        uint64_t n = counter(b, first + t);
        if (n == 0)
            continue;
        if (!any)
            out << "\t" << title << ":\n";
        any = true;
        char buf[160];
        // With icmp_name, a count of 7 in bucket 3 prints "destination unreachable: 7", while the
        // same count in the unnamed bucket 1 prints "#1: 7". Two tabs set the entries below the
        // title.
        if (const char *nm = name(t))
            std::snprintf(buf, sizeof buf, "\t\t%s: %" PRIu64 "\n", nm, n);
        else
            std::snprintf(buf, sizeof buf, "\t\t#%zu: %" PRIu64 "\n", t, n);
        out << buf;
    }
}

}  // namespace

// Each label is tied to its counter by the header's constant and not by its place here, so lines
// can be reordered without changing what they show. Unlike the histograms, these lines are printed
// even when the counter is 0.
void print_ip_statistics(const std::vector<uint8_t> &ip, std::ostream &out)
{
    // The slot constants are passed as int and converted here, in one place, to the size_t that
    // counter takes. The other print functions use the same helper on their own arrays.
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

// The two histograms stand between the plain lines, output first and input later, and disappear
// when all their buckets are 0. The other lines are always printed.
void print_icmp_statistics(const std::vector<uint8_t> &icmp, std::ostream &out)
{
    auto c = [&icmp](int i) { return counter(icmp, static_cast<size_t>(i)); };
    out << "icmp:\n";
    line(out, c(ICMP_STAT_ERROR), "calls to icmp_error");
    line(out, c(ICMP_STAT_OLDICMP), "errors not generated because old message was icmp");
    // The number of names also limits the buckets read: types 0 to 18 are shown, and messages of
    // higher types don't appear here even if the manager counts them.
    histogram(out, icmp, ICMP_STAT_OUTHIST, std::size(kIcmpNames), "Output histogram", icmp_name);
    line(out, c(ICMP_STAT_BADCODE), "messages with bad code fields");
    line(out, c(ICMP_STAT_TOOSHORT), "messages < minimum length");
    line(out, c(ICMP_STAT_CHECKSUM), "bad checksums");
    line(out, c(ICMP_STAT_BADLEN), "messages with bad length");
    // Uses the same names and the same limit as the output histogram, so the two can be compared
    // type by type.
    histogram(out, icmp, ICMP_STAT_INHIST, std::size(kIcmpNames), "Input histogram", icmp_name);
    line(out, c(ICMP_STAT_REFLECT), "message responses generated");
    line(out, c(ICMP_STAT_PMTUCHG), "path MTU changes");
}

// Prints the plain counters first, then the histogram of next headers, then the mbuf figures with
// a heading of their own. The lines after the mbuf figures have the same single tab, so nothing in
// the output marks where that group ends.
void print_ip6_statistics(const std::vector<uint8_t> &ip6, std::ostream &out)
{
    auto c = [&ip6](int i) { return counter(ip6, static_cast<size_t>(i)); };
    out << "ip6:\n";
    line(out, c(IP6_STAT_TOTAL), "total packets received");
    line(out, c(IP6_STAT_TOOSMALL), "with size smaller than minimum");
    line(out, c(IP6_STAT_TOOSHORT), "with data size < data length");
    line(out, c(IP6_STAT_BADOPTIONS), "with bad options");
    line(out, c(IP6_STAT_BADVERS), "with incorrect version number");
    line(out, c(IP6_STAT_FRAGMENTS), "fragments received");
    line(out, c(IP6_STAT_FRAGDROPPED), "fragments dropped (dup or out of space)");
    line(out, c(IP6_STAT_FRAGTIMEOUT), "fragments dropped after timeout");
    line(out, c(IP6_STAT_FRAGOVERFLOW), "fragments that exceeded limit");
    line(out, c(IP6_STAT_REASSEMBLED), "packets reassembled ok");
    line(out, c(IP6_STAT_DELIVERED), "packets for this host");
    line(out, c(IP6_STAT_FORWARD), "packets forwarded");
    line(out, c(IP6_STAT_CANTFORWARD), "packets not forwardable");
    line(out, c(IP6_STAT_REDIRECTSENT), "redirects sent");
    line(out, c(IP6_STAT_LOCALOUT), "packets sent from this host");
    line(out, c(IP6_STAT_ODROPPED), "output packets dropped due to no bufs, etc.");
    line(out, c(IP6_STAT_NOROUTE), "output packets discarded due to no route");
    line(out, c(IP6_STAT_FRAGMENTED), "output datagrams fragmented");
    line(out, c(IP6_STAT_OFRAGMENTS), "output fragments created");
    line(out, c(IP6_STAT_BADSCOPE), "packets that violated scope rules");
    line(out, c(IP6_STAT_NOTMEMBER), "multicast packets which we don't join");
    // The next-header field is 8 bits wide, so 256 buckets cover every value it can hold. Those
    // nxt_name doesn't know appear as #N.
    histogram(out, ip6, IP6_STAT_NXTHIST, 256, "Input histogram", nxt_name);
    // The manager spreads this count over 32 slots starting at IP6_STAT_M2M, and the listing shows
    // only their sum: 3 in one slot and 4 in another print as 7. The 32 has to match the number of
    // slots in the header; a larger number would add in unrelated counters.
    uint64_t chains = 0;
    for (int i = 0; i < 32; i++)
        chains += c(IP6_STAT_M2M + i);
    // This heading is written even when the figures below it are 0, unlike a histogram's title.
    out << "\tMbuf statistics:\n";
    line(out, c(IP6_STAT_M1), "one mbuf");
    line(out, chains, "two or more mbuf");
    line(out, c(IP6_STAT_MEXT1), "one ext mbuf");
    line(out, c(IP6_STAT_MEXT2M), "two or more ext mbuf");
    line(out, c(IP6_STAT_NOGIF), "tunneling packets that can't find gif");
    line(out, c(IP6_STAT_TOOMANYHDR), "packets discarded due to too many headers");
    line(out, c(IP6_STAT_FORWARD_CACHEHIT), "forward cache hit");
    line(out, c(IP6_STAT_FORWARD_CACHEMISS), "forward cache miss");
}

// Follows the pattern of the ICMP section but has three histograms: messages sent and received by
// type, and errors by cause. The first two share icmp6_name, and the last has its own table.
void print_icmp6_statistics(const std::vector<uint8_t> &icmp6, std::ostream &out)
{
    auto c = [&icmp6](int i) { return counter(icmp6, static_cast<size_t>(i)); };
    out << "icmp6:\n";
    line(out, c(ICMP6_STAT_ERROR), "calls to icmp_error");
    line(out, c(ICMP6_STAT_CANTERROR), "errors not generated because old message was icmp error or so");
    line(out, c(ICMP6_STAT_TOOFREQ), "errors not generated because rate limitation");
    // The ICMPv6 type is an 8-bit field, so all 256 buckets are read and, unlike in the ICMP
    // section, no type is left out. The input histogram below does the same.
    histogram(out, icmp6, ICMP6_STAT_OUTHIST, 256, "Output histogram", icmp6_name);
    line(out, c(ICMP6_STAT_BADCODE), "messages with bad code fields");
    line(out, c(ICMP6_STAT_TOOSHORT), "messages < minimum length");
    line(out, c(ICMP6_STAT_CHECKSUM), "bad checksums");
    line(out, c(ICMP6_STAT_BADLEN), "messages with bad length");
    histogram(out, icmp6, ICMP6_STAT_INHIST, 256, "Input histogram", icmp6_name);
    // These buckets stand for causes of errors and not for message types, so icmp6_name would
    // label them wrongly. The lambda captures nothing, which is what lets it be passed as the
    // plain function pointer histogram takes.
    histogram(out, icmp6, ICMP6_STAT_OUTERRHIST, std::size(kIcmp6ErrNames),
              "Histogram of error messages to be generated",
              [](size_t t) { return t < std::size(kIcmp6ErrNames) ? kIcmp6ErrNames[t] : nullptr; });
    line(out, c(ICMP6_STAT_REFLECT), "message responses generated");
    line(out, c(ICMP6_STAT_ND_TOOMANYOPT), "messages with too many ND options");
    line(out, c(ICMP6_STAT_ND_BADOPT), "messages with bad ND options");
    line(out, c(ICMP6_STAT_BADNS), "bad neighbor solicitation messages");
    line(out, c(ICMP6_STAT_BADNA), "bad neighbor advertisement messages");
    line(out, c(ICMP6_STAT_BADRS), "bad router solicitation messages");
    line(out, c(ICMP6_STAT_BADRA), "bad router advertisement messages");
    line(out, c(ICMP6_STAT_BADREDIRECT), "bad redirect messages");
    line(out, c(ICMP6_STAT_PMTUCHG), "path MTU changes");
}

}  // namespace netstat
