// netstat: shows the networking manager's state.
//
//   netstat [-a] [-n] [-A] [-p udp|raw|tcp]
//                                          IPv4 sockets with a peer (-a: every socket, -A: with
//                                          each one's control block)
//   netstat -s [-f inet|inet6]             IP, ICMP, TCP, UDP, raw IPv4, IPv6 and ICMPv6 statistics
//   netstat -r [-n] [-f inet|inet6|link]   the routing table, from its sysctl dump
//   netstat -N                             IPv6 neighbours with their states (the cache's view)
//   netstat -R                             IPv6 default routers and prefixes with their lifetimes
//   netstat -m                             mbuf and cluster statistics
//
// -n shows addresses and ports as numbers (the tool never looks host names up); -f limits the
// table to one address family. Anyone may look.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/in6.h"
#include "sys/sysctl/sysctl_kern.h"
#include "tools/netstat/inet_sockets.h"
#include "tools/route/rtmsg.h"

using rtmsg::Bytes;
using rtmsg::Message;

namespace {

// Runs only while main is still checking arguments, before any table has been read; main returns
// its 64 as the exit status.
int usage()
{
    std::fprintf(stderr, "usage: netstat [-anA] [-p protocol]\n       netstat -s [-f inet|inet6]\n"
                         "       netstat -r [-n] [-f inet|inet6|link]\n       netstat -N\n       netstat -R\n       netstat -m\n");
    return 64;
}

// Gives null for a family that has no title. show_routes tests for that and prints the family's
// number instead, so a new caller must test too before handing the result to printf.
const char *family_title(int family)
{
    switch (family) {
    case rtmsg::FAM_INET: return "Internet";
    case rtmsg::FAM_INET6: return "Internet6";
    case rtmsg::FAM_LINK: return "Link";
    default: return nullptr;
    }
}

// Builds the Destination column in one of four forms: a bare address, "default", address/length or
// address&mask.
std::string destination(const Message &m)
{
    const Bytes &dst = m.addr[RTAX_DST];
    const Bytes &mask = m.addr[RTAX_NETMASK];
    // The family is byte 1 of a socket address, so one too short to hold it counts as family 0.
    int fam = dst.size() > 1 ? dst[1] : 0;
    // A host route needs no mask. A route without a mask is also shown bare unless it is IPv4 or
    // IPv6; those two go on to prefix_len even with an empty mask.
    if ((m.rt()->rtm_flags & RTF_HOST) || (mask.empty() && fam != rtmsg::FAM_INET && fam != rtmsg::FAM_INET6))
        return rtmsg::addr_text(dst);
    int len = rtmsg::prefix_len(mask, fam);
    if (len == 0)
        return "default";
    if (len < 0)
        return rtmsg::addr_text(dst) + "&" + rtmsg::mask_text(mask, fam);
    return rtmsg::addr_text(dst) + "/" + std::to_string(len);
}

// A link gateway by its hardware address (neighbour entries), else by interface.
std::string gateway(const Message &m)
{
    const Bytes &gw = m.addr[RTAX_GATEWAY];
    // Two bytes are the least that let the family at gw[1] be read.
    if (gw.size() < 2)
        return "-";
    // The fixed part of a link-level address is 8 bytes. Anything shorter, or of another family,
    // is left to addr_text, so the reads of gw[5] and gw[6] below stay in range.
    if (gw[1] != rtmsg::FAM_LINK || gw.size() < 8)
        return rtmsg::addr_text(gw);
    size_t nlen = gw[5], alen = gw[6];
    // The interface name comes first in the data after byte 8, and the hardware address follows
    // it. With a 3-byte name and a 6-byte address the record must hold 8 + 3 + 6 = 17 bytes; if it
    // holds fewer, the interface index is shown instead.
    if (alen != 0 && 8 + nlen + alen <= gw.size()) {
        std::string s;
        // Room for the longest piece, a colon with two hex digits, and the terminating zero.
        char b[4];
        for (size_t i = 0; i < alen; i++) {
            std::snprintf(b, sizeof b, i == 0 ? "%02x" : ":%02x", gw[8 + nlen + i]);
            s += b;
        }
        return s;
    }
    return "link#" + std::to_string(rtmsg::dl_index(gw));
}

// Reads the whole dump first, groups it by destination family, then prints one table per family.
// Only a failed dump gives exit status 1.
int show_routes(int family)
{
    std::vector<Message> routes, ifs;
    if (int error = rtmsg::dump_routes(family, &routes); error != 0) {
        std::fprintf(stderr, "netstat: cannot read the routing table: %s\n", std::strerror(error));
        return 1;
    }
    rtmsg::list_interfaces(&ifs);
    // Holds pointers into routes, so routes must not grow or be moved from once this is filled.
    // The map also puts the tables in order of family number.
    std::map<int, std::vector<const Message *>> by_family;
    // Messages without a route header or without a readable destination family are dropped here,
    // which is why the printing loop can use rt() and byte 1 of the destination unchecked.
    for (const Message &m : routes)
        if (m.rt() != nullptr && m.addr[RTAX_DST].size() > 1)
            by_family[m.addr[RTAX_DST][1]].push_back(&m);
    std::printf("Routing tables\n");
    for (const auto &[fam, list] : by_family) {
        const char *title = family_title(fam);
        if (title != nullptr)
            std::printf("\n%s:\n", title);
        else
            std::printf("\nFamily %d:\n", fam);
        // IPv6 text is longer, so its two address columns get 30 places instead of 18. Longer text
        // is not cut; it only pushes the row to the right.
        int width = fam == rtmsg::FAM_INET6 ? 30 : 18;
        std::printf("%-*s %-*s %-6s %8s %6s  %s\n", width, "Destination", width, "Gateway", "Flags", "Use", "Mtu",
                    "Interface");
        for (const Message *m : list) {
            const rt_msghdr *h = m->rt();
            // The name carried in the route message itself is preferred. When it is absent or
            // empty, the name is looked up by interface index in the list read above.
            std::string ifname = m->addr[RTAX_IFP].empty() ? "" : rtmsg::dl_name(m->addr[RTAX_IFP]);
            if (ifname.empty())
                ifname = rtmsg::if_name(ifs, h->rtm_index);
            // An MTU of zero is shown as "-", so it does not read as a real size.
            std::string mtu = h->rtm_rmx.rmx_mtu != 0 ? std::to_string(h->rtm_rmx.rmx_mtu) : "-";
            std::printf("%-*s %-*s %-6s %8d %6s  %s\n", width, destination(*m).c_str(), width, gateway(*m).c_str(),
                        rtmsg::route_flag_letters(h->rtm_flags).c_str(), h->rtm_use, mtu.c_str(), ifname.c_str());
        }
    }
    return 0;
}

// The neighbour-information request's record.
struct nbrinfo {
    char ifname[16];
    uint8_t addr[16];
    int32_t asked, isrouter, state, expire;
};
// The ioctl request number carries the size of its argument, so the struct must match it exactly:
// 16 + 16 + 4 * 4 = 48 bytes. Changing a field here without the kernel's record stops the build.
static_assert(sizeof(nbrinfo) == 48 && IOCPARM_LEN(SIOCGNBRINFO_IN6) == 48, "the neighbour-information record");

// States start at -2, so the table is indexed by s + 2: -2 gives "nostate", 0 "incomplete" and 4
// "probe". Values outside -2 to 4 give "?" and never reach the table.
const char *state_name(int s)
{
    static const char *const names[] = {"nostate", "?", "incomplete", "reachable", "stale", "delay", "probe"};
    return s >= -2 && s <= 4 ? names[s + 2] : "?";
}

// Every IPv6 neighbour entry of the routing table (a link-level host route through the
// interface its gateway names), with what the cache says of it.
int show_neighbours()
{
    // The work is in two steps: the routing dump supplies the candidates and their link-layer
    // addresses, then one ioctl for each supplies state, probe count, router flag and expiry.
    std::vector<Message> routes, ifs;
    if (int error = rtmsg::dump_routes(rtmsg::FAM_INET6, &routes); error != 0) {
        std::fprintf(stderr, "netstat: cannot read the routing table: %s\n", std::strerror(error));
        return 1;
    }
    rtmsg::list_interfaces(&ifs);
    // The socket is only a handle for the ioctl; no data is sent through it. It is opened after
    // the dump has succeeded, so the earlier return has nothing to close.
    int sock = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    if (sock < 0) {
        std::fprintf(stderr, "netstat: no IPv6 socket: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%-32s %-18s %-8s %-10s %6s %6s  %s\n", "Neighbour", "Link-layer address", "Netif", "State", "Probes",
                "Router", "Expires");
    // Taken once, so all the rows count their remaining time from the same moment.
    long now = static_cast<long>(std::time(nullptr));
    for (const Message &m : routes) {
        const rt_msghdr *h = m.rt();
        const Bytes &gw = m.addr[RTAX_GATEWAY];
        // The size tests guard the later reads: 8 bytes for the fixed part of the link address,
        // and 24 for the destination, whose IPv6 address lies in bytes 8 to 23. The index test
        // keeps only entries whose gateway names the same interface as the route.
        if (h == nullptr || !(h->rtm_flags & RTF_LLINFO) || !(h->rtm_flags & RTF_HOST) || gw.size() < 8 ||
            gw[1] != rtmsg::FAM_LINK || rtmsg::dl_index(gw) != h->rtm_index || m.addr[RTAX_DST].size() < 24)
            continue;
        bool loopback = false;
        for (const Message &i : ifs)
            if (i.ifm() != nullptr && i.ifm()->ifm_index == h->rtm_index)
                loopback = (i.ifm()->ifm_flags & IFF_LOOPBACK) != 0;
        if (loopback)
            continue;  // the host's own addresses
        std::string ifname = rtmsg::if_name(ifs, h->rtm_index);
        nbrinfo nb;
        // Zeroing first, and copying at most 15 characters, keeps the interface name terminated
        // whatever its length.
        std::memset(&nb, 0, sizeof nb);
        std::strncpy(nb.ifname, ifname.c_str(), sizeof nb.ifname - 1);
        std::memcpy(nb.addr, m.addr[RTAX_DST].data() + 8, 16);
        if (clib_ioctl(sock, SIOCGNBRINFO_IN6, &nb) != 0)
            continue;  // gone since the dump
        // Stays as the text when the gateway holds no hardware address, or when its lengths do not
        // fit in the bytes received.
        std::string lladdr = "(incomplete)";
        size_t nlen = gw[5], alen = gw[6];
        if (alen != 0 && 8 + nlen + alen <= gw.size()) {
            lladdr.clear();
            char b[4];
            for (size_t i = 0; i < alen; i++) {
                std::snprintf(b, sizeof b, i == 0 ? "%02x" : ":%02x", gw[8 + nlen + i]);
                lladdr += b;
            }
        }
        // An expiry of 0 means no limit. Otherwise it is a clock time: with now at 1000, 1030
        // prints "30s" and 1000 prints "expired".
        std::string expires = nb.expire == 0 ? "permanent"
                                              : (nb.expire > now ? std::to_string(nb.expire - now) + "s" : "expired");
        std::printf("%-32s %-18s %-8s %-10s %6d %6s  %s\n", rtmsg::addr_text(m.addr[RTAX_DST]).c_str(), lladdr.c_str(),
                    ifname.c_str(), state_name(nb.state), nb.asked, nb.isrouter ? "yes" : "no", expires.c_str());
    }
    clib_close(sock);
    return 0;
}

// Assembles the value byte by byte, so the records need no alignment. The top byte is widened to
// unsigned before its shift, since 0x80 or more moved up by 24 would not fit in an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Seconds until a stack time in seconds, or what stands for it.
std::string expiry_text(uint32_t expire, long now)
{
    // Zero has to be caught before the comparison, or it would come out as "expired".
    if (expire == 0)
        return "never";
    return static_cast<long>(expire) > now ? std::to_string(static_cast<long>(expire) - now) + "s" : "expired";
}
// All ones is the value for an unlimited lifetime, so it is kept from being printed as a number of
// seconds.
std::string lifetime_text(uint32_t s) { return s == 0xffffffffu ? "infinity" : std::to_string(s) + "s"; }

// The default routers (net.inet6.icmp6.nd6_drlist) and the prefixes with the routers that
// advertise them (nd6_prlist), with what is left of their lifetimes.
int show_routers_and_prefixes()
{
    // Both lists are read before anything is printed, so a failure of either leaves no
    // half-finished output.
    Bytes dr, pr;
    if (int error = rtmsg::sysctl_read({CTL_NET, rtmsg::FAM_INET6, 58, 19}, &dr); error != 0) {
        std::fprintf(stderr, "netstat: cannot read the router list: %s\n", std::strerror(error));
        return 1;
    }
    if (int error = rtmsg::sysctl_read({CTL_NET, rtmsg::FAM_INET6, 58, 20}, &pr); error != 0) {
        std::fprintf(stderr, "netstat: cannot read the prefix list: %s\n", std::strerror(error));
        return 1;
    }
    std::vector<Message> ifs;
    rtmsg::list_interfaces(&ifs);
    long now = static_cast<long>(std::time(nullptr));
    // Indexed by the two preference bits of the router flags. Flags of 0x88 give (0x88 >> 3) & 3 =
    // 1, "high", and also set the M letter; the value 2 is treated as medium.
    static const char *const prefs[4] = {"medium", "high", "medium", "low"};
    std::printf("Default routers:\n%-32s %-8s %-7s %9s %9s %s\n", "Router", "Netif", "Pref", "Lifetime", "Expires",
                "Flags");
    // Router records are a fixed 40 bytes: a 28-byte address, flags at 28, lifetime at 30, expiry
    // at 32 and interface index at 36. Fewer than 40 bytes left over at the end are ignored.
    for (size_t at = 0; at + 40 <= dr.size(); at += 40) {
        const uint8_t *r = dr.data() + at;
        uint8_t flags = r[28];
        std::string fl = std::string(flags & 0x80 ? "M" : "") + (flags & 0x40 ? "O" : "");
        std::printf("%-32s %-8s %-7s %9s %9s %s\n", rtmsg::addr_text(Bytes(r, r + 28)).c_str(),
                    rtmsg::if_name(ifs, le16(r + 36)).c_str(), prefs[(flags >> 3) & 3],
                    (std::to_string(le16(r + 30)) + "s").c_str(), expiry_text(le32(r + 32), now).c_str(), fl.c_str());
    }
    std::printf("\nPrefixes:\n%-28s %-8s %-5s %9s %9s %9s %-9s %4s  %s\n", "Prefix", "Netif", "Flags", "Valid",
                "Preferred", "Expires", "State", "Refs", "Advertised by");
    // A prefix record varies in length: 60 fixed bytes, then 28 for each advertising router. The
    // step is therefore left to the end of the body, where the count is known.
    for (size_t at = 0; at + 60 <= pr.size();) {
        const uint8_t *p = pr.data() + at;
        uint32_t raf = le32(p + 28), state = le32(p + 48);
        int routers = le16(p + 58);
        std::string flags = std::string(raf & 1 ? "L" : "") + (raf & 2 ? "A" : "");
        // The detached bit is tested first, so a prefix with both bits set shows as detached, not
        // onlink.
        std::string st = state & 2 ? "detached" : state & 1 ? "onlink" : "offlink";
        std::string by;
        // The count comes from the record, so each router address is also checked against the
        // bytes actually received before it is read.
        for (int i = 0; i < routers && at + 60 + 28 * (i + 1) <= pr.size(); i++) {
            const uint8_t *a = p + 60 + 28 * i;
            by += (i ? " " : "") + rtmsg::addr_text(Bytes(a, a + 28));
        }
        std::string prefix = rtmsg::addr_text(Bytes(p, p + 28)) + "/" + std::to_string(p[32]);
        // An unlimited valid lifetime prints "never" under Expires, whatever the expiry field
        // holds.
        uint32_t vl = le32(p + 36);
        std::printf("%-28s %-8s %-5s %9s %9s %9s %-9s %4u  %s\n", prefix.c_str(),
                    rtmsg::if_name(ifs, le16(p + 56)).c_str(), flags.c_str(), lifetime_text(vl).c_str(),
                    lifetime_text(le32(p + 40)).c_str(),
                    vl == 0xffffffffu ? "never" : expiry_text(le32(p + 44), now).c_str(), st.c_str(), le32(p + 52),
                    by.c_str());
        // With two routers this moves on by 60 + 56 = 116 bytes. Should the count reach past the
        // data, the loop condition ends the walk.
        at += 60 + 28 * static_cast<size_t>(routers);
    }
    return 0;
}

// Leaves *v untouched on an error or a reply shorter than 4 bytes, so callers must set it
// beforehand. show_mbufs starts from 0 and ignores the result, so an unreadable limit prints as 0.
int read_int(std::vector<int> name, int *v)
{
    Bytes b;
    int error = rtmsg::sysctl_read(name, &b);
    if (error == 0 && b.size() >= 4)
        std::memcpy(v, b.data(), 4);
    return error;
}

int show_mbufs()
{
    Bytes raw;
    if (int error = rtmsg::sysctl_read({CTL_KERN, KERN_MBUF, MBUF_STATS}, &raw); error != 0) {
        std::fprintf(stderr, "netstat: cannot read kern.mbuf.stats: %s\n", std::strerror(error));
        return 1;
    }
    struct mbstat st;
    // The copy takes the smaller of the reply and the struct, so a short reply leaves the
    // remaining counters at zero and a long one cannot overrun.
    std::memset(&st, 0, sizeof st);
    std::memcpy(&st, raw.data(), std::min(raw.size(), sizeof st));
    int msize_v = 0, mclbytes_v = 0, nmbclusters_v = 0;
    read_int({CTL_KERN, KERN_MBUF, MBUF_MSIZE}, &msize_v);
    read_int({CTL_KERN, KERN_MBUF, MBUF_MCLBYTES}, &mclbytes_v);
    read_int({CTL_KERN, KERN_MBUF, MBUF_NMBCLUSTERS}, &nmbclusters_v);
    static const char *const type_names[MT_NTYPES] = {"free", "data", "packet headers", "socket names",
                                                      "socket options", "fragment reassembly", "control", "out-of-band data"};
    uint64_t in_use = 0;
    for (uint32_t n : st.m_mtypes)
        in_use += n;
    std::printf("%llu mbufs in use:\n", static_cast<unsigned long long>(in_use));
    // Walks the array's own size, which need not equal MT_NTYPES; the test below keeps type_names
    // from being indexed past its end, and such types are shown by number.
    for (size_t t = 0; t < std::size(st.m_mtypes); t++) {
        if (st.m_mtypes[t] == 0)
            continue;
        if (t < MT_NTYPES)
            std::printf("\t%u mbufs allocated to %s\n", st.m_mtypes[t], type_names[t]);
        else
            std::printf("\t%u mbufs allocated to <mbuf type %zu>\n", st.m_mtypes[t], t);
    }
    std::printf("%d bytes per mbuf, %d bytes per cluster, at most %d clusters\n", msize_v, mclbytes_v, nmbclusters_v);
    std::printf("%u requests for memory denied\n", st.m_drops);
    std::printf("%u requests for memory delayed\n", st.m_wait);
    std::printf("%u calls to protocol drain routines\n", st.m_drain);
    return 0;
}

// The callback through which the shared sysctl and socket code reaches the system. It turns the -1
// and errno style into a plain error value, with EIO standing in if errno is 0, so a failure is
// never taken for success.
int sysctl_call(const sysctl_tool::Name &name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen)
{
    if (clib_sysctl(name.data(), static_cast<unsigned>(name.size()), oldp, oldlenp, newp, newlen) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

// Gathers the lists of all the chosen protocols into one vector and prints once at the end. A list
// that fails is reported and sets the exit status to 1, but the others are still shown.
int show_sockets(const netstat::ListOptions &o, const std::string &only)
{
    sysctl_tool::Tree tree(sysctl_call);
    std::vector<netstat::InetSocket> socks;
    int status = 0;
    for (const char *proto : {"tcp", "udp", "raw"}) {
        if (!only.empty() && only != proto)
            continue;
        // IPv4's list, then IPv6's (net.inet6.tcp6.pcblist and so on).
        for (bool six : {false, true}) {
            std::string node = six ? std::string("net.inet6.") + proto + "6.pcblist"
                                   : std::string("net.inet.") + proto + ".pcblist";
            int error = netstat::read_pcblist(tree, sysctl_call, node, proto, &socks);
            // A missing node is passed over when no protocol was asked for, and for IPv6 in either
            // case. With -p tcp, a missing net.inet.tcp.pcblist is therefore an error, while a
            // missing tcp6 list is not.
            if (error == ENOENT && (only.empty() || six))
                continue;  // the manager has no such protocol
            if (error != 0) {
                std::fprintf(stderr, "netstat: %s: %s\n", node.c_str(), std::strerror(error));
                status = 1;
            }
        }
    }
    netstat::print_sockets(socks, o, std::cout);
    return status;
}

int show_statistics(int family)
{
    // Each flag is true unless the other family was chosen, so without -f the family is 0 and both
    // IPv4 and IPv6 statistics are printed.
    sysctl_tool::Tree tree(sysctl_call);
    int error = netstat::print_statistics(tree, sysctl_call, std::cout, family != rtmsg::FAM_INET6,
                                          family != rtmsg::FAM_INET);
    if (error != 0)
        std::fprintf(stderr, "netstat: statistics: %s\n", std::strerror(error));
    return error != 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool routes = false, mbufs = false, stats = false, neighbours = false, routers = false;
    netstat::ListOptions o;
    std::string only;
    int family = 0;
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i];
        // -f and -p take the next word as their value, so they must stand alone; inside a bundle
        // such as -rf the letter falls to the default case and gives the usage text.
        if (w == "-f") {
            if (++i >= argc)
                return usage();
            std::string f = argv[i];
            // -1 marks an unknown name; 0 is kept for the case where -f was not given.
            family = f == "inet" ? rtmsg::FAM_INET : f == "inet6" ? rtmsg::FAM_INET6 : f == "link" ? rtmsg::FAM_LINK : -1;
            if (family < 0)
                return usage();
            continue;
        }
        if (w == "-p") {
            if (++i >= argc)
                return usage();
            only = argv[i];
            continue;
        }
        if (w.size() < 2 || w[0] != '-')
            return usage();
        for (char c : w.substr(1)) {
            switch (c) {
            case 'r': routes = true; break;
            case 'm': mbufs = true; break;
            case 's': stats = true; break;
            case 'N': neighbours = true; break;
            case 'R': routers = true; break;
            case 'a': o.all = true; break;
            case 'n': o.numeric = true; break;
            case 'A': o.pcb = true; break;
            default: return usage();
            }
        }
    }
    // At most one report may be chosen. With none, control falls through to the socket list, the
    // only one that uses -a, -n, -A and -p.
    if (int(routes) + int(mbufs) + int(stats) + int(neighbours) + int(routers) > 1)
        return usage();
    if (routers)
        return show_routers_and_prefixes();
    if (neighbours)
        return show_neighbours();
    if (routes)
        return show_routes(family);
    if (mbufs)
        return show_mbufs();
    if (stats)
        return show_statistics(family);
    return show_sockets(o, only);
}
