// arp: the manager's IPv4 neighbour entries (the cloned host routes that carry a link address),
// listed from the routing-table dump and changed over the routing socket.
//
//   arp -a                       every entry
//   arp HOST                     the entry of one address
//   arp -s HOST XX:..:XX [temp]  a static entry (permanent unless temp: then it expires as a
//                                learnt one does)
//   arp -d HOST                  remove an entry
//   arp -d -a                    remove every entry
//
// Addresses are numeric. Changes take the manager's superuser; anyone may look.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "sys/netif/if_dl.h"
#include "tools/route/rtmsg.h"

namespace {

using rtmsg::Bytes;
using rtmsg::Message;

int sock = -1;
int seq = 0;

// A temporary entry lives as long as a learnt one does by default (net.inet.arp.keep).
constexpr long kTempSeconds = 1200;

int usage()
{
    std::fprintf(stderr,
                 "usage: arp -a\n"
                 "       arp HOST\n"
                 "       arp -s HOST XX:XX:XX:XX:XX:XX [temp]\n"
                 "       arp -d HOST | -d -a\n");
    return 64;
}

bool parse_host(const std::string &text, Bytes *sin)
{
    return rtmsg::parse_addr(text, rtmsg::FAM_INET, sin) && (*sin)[1] == rtmsg::FAM_INET;
}

bool parse_mac(const std::string &text, uint8_t mac[6])
{
    unsigned v[6];
    char extra;
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &extra) != 6)
        return false;
    for (int i = 0; i < 6; i++) {
        if (v[i] > 0xff)
            return false;
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

// An entry of the table: a host route with link-level information and an AF_LINK gateway.
bool is_entry(const Message &m)
{
    const rt_msghdr *h = m.rt();
    return h != nullptr && (h->rtm_flags & RTF_LLINFO) && (h->rtm_flags & RTF_HOST) &&
           m.addr[RTAX_GATEWAY].size() >= SDL_DATA_OFF && m.addr[RTAX_GATEWAY][1] == rtmsg::FAM_LINK &&
           m.addr[RTAX_DST].size() >= 8 && m.addr[RTAX_DST][1] == rtmsg::FAM_INET;
}

std::string host_of(const Message &m) { return rtmsg::addr_text(m.addr[RTAX_DST]); }

void print_entry(const Message &m, const std::vector<Message> &ifs)
{
    const rt_msghdr *h = m.rt();
    const Bytes &gw = m.addr[RTAX_GATEWAY];
    size_t nlen = gw[5], alen = gw[6];
    std::string mac = "(incomplete)";
    if (alen != 0 && SDL_DATA_OFF + nlen + alen <= gw.size()) {
        mac.clear();
        char b[4];
        for (size_t i = 0; i < alen; i++) {
            std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", gw[SDL_DATA_OFF + nlen + i]);
            mac += b;
        }
    }
    std::string ifname = rtmsg::if_name(ifs, h->rtm_index);
    if (ifname.empty())
        ifname = rtmsg::if_name(ifs, rtmsg::dl_index(gw));
    std::printf("%s at %s on %s", host_of(m).c_str(), mac.c_str(), ifname.empty() ? "?" : ifname.c_str());
    if (h->rtm_rmx.rmx_expire == 0) {
        std::printf(" permanent");
    } else {
        long left = static_cast<long>(h->rtm_rmx.rmx_expire) - static_cast<long>(std::time(nullptr));
        std::printf(left > 0 ? " expires in %ld seconds" : " expired", left);
    }
    if (h->rtm_flags & RTF_REJECT)
        std::printf(" rejected");
    std::printf("\n");
}

int entries(std::vector<Message> *out, std::vector<Message> *ifs)
{
    std::vector<Message> all;
    if (int error = rtmsg::dump_routes(rtmsg::FAM_INET, &all); error != 0) {
        std::fprintf(stderr, "arp: cannot read the routing table: %s\n", std::strerror(error));
        return 1;
    }
    rtmsg::list_interfaces(ifs);
    for (Message &m : all)
        if (is_entry(m))
            out->push_back(std::move(m));
    return 0;
}

int open_socket()
{
    sock = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, 0);
    if (sock < 0) {
        std::fprintf(stderr, "arp: socket: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// One request written, its own answer read back: 0 and the answer, or an errno.
int transact(struct rt_msghdr hdr, const Bytes (&addr)[RTAX_MAX], Message *answer)
{
    Bytes out(sizeof hdr);
    hdr.rtm_addrs = 0;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (addr[i].empty())
            continue;
        hdr.rtm_addrs |= 1 << i;
        Bytes a = addr[i];
        a.resize(rt_sa_space(a[0]), 0);
        out.insert(out.end(), a.begin(), a.end());
    }
    hdr.rtm_msglen = static_cast<uint16_t>(out.size());
    hdr.rtm_version = RTM_VERSION;
    hdr.rtm_seq = ++seq;
    hdr.rtm_pid = static_cast<int32_t>(getpid());
    std::memcpy(out.data(), &hdr, sizeof hdr);
    if (clib_write(sock, out.data(), out.size()) < 0)
        return errno;
    std::vector<uint8_t> buf(4096);
    for (;;) {
        struct pollfd p = {sock, POLLIN, 0};
        int n = clib_poll(&p, 1, 10000);
        if (n <= 0)
            return n == 0 ? ETIMEDOUT : errno;
        ssize_t got = clib_read(sock, buf.data(), buf.size());
        if (got < 0)
            return errno;
        Message m;
        std::string why;
        if (!rtmsg::parse(buf.data(), static_cast<size_t>(got), &m, &why))
            continue;
        const rt_msghdr *h = m.rt();
        if (h == nullptr || h->rtm_seq != hdr.rtm_seq || h->rtm_pid != hdr.rtm_pid || h->rtm_type != hdr.rtm_type)
            continue;
        *answer = std::move(m);
        return h->rtm_errno;
    }
}

// The route to a host (RTM_GET): 0 and its message, or an errno.
int get_route(const Bytes &sin, Message *answer)
{
    struct rt_msghdr hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.rtm_type = RTM_GET;
    Bytes addr[RTAX_MAX];
    addr[RTAX_DST] = sin;
    addr[RTAX_IFP] = rtmsg::link_addr(0, "");   // asks for the interface in the answer
    return transact(hdr, addr, answer);
}

int show_one(const std::string &host)
{
    Bytes sin;
    if (!parse_host(host, &sin)) {
        std::fprintf(stderr, "arp: %s: not an IPv4 address\n", host.c_str());
        return 1;
    }
    std::vector<Message> list, ifs;
    if (entries(&list, &ifs) != 0)
        return 1;
    for (const Message &m : list)
        if (host_of(m) == rtmsg::addr_text(sin)) {
            print_entry(m, ifs);
            return 0;
        }
    std::printf("%s (%s) -- no entry\n", host.c_str(), rtmsg::addr_text(sin).c_str());
    return 1;
}

int show_all()
{
    std::vector<Message> list, ifs;
    if (entries(&list, &ifs) != 0)
        return 1;
    for (const Message &m : list)
        print_entry(m, ifs);
    return 0;
}

int set_entry(const std::string &host, const std::string &mac_text, bool temp)
{
    Bytes sin;
    uint8_t mac[6];
    if (!parse_host(host, &sin)) {
        std::fprintf(stderr, "arp: %s: not an IPv4 address\n", host.c_str());
        return 1;
    }
    if (!parse_mac(mac_text, mac)) {
        std::fprintf(stderr, "arp: %s: not a link-level address\n", mac_text.c_str());
        return 1;
    }
    if (open_socket() != 0)
        return 1;
    // The interface is the one of the prefix the host is on: the route to it must lead to a
    // link, not through a gateway.
    Message route;
    if (int error = get_route(sin, &route); error != 0) {
        std::fprintf(stderr, "arp: %s: %s\n", host.c_str(), std::strerror(error));
        return 1;
    }
    const rt_msghdr *r = route.rt();
    const Bytes &gw = route.addr[RTAX_GATEWAY];
    if ((r->rtm_flags & RTF_GATEWAY) || gw.size() < SDL_DATA_OFF || gw[1] != rtmsg::FAM_LINK) {
        std::fprintf(stderr, "arp: %s: not on a directly attached network\n", host.c_str());
        return 1;
    }
    uint16_t index = rtmsg::dl_index(gw);
    struct sockaddr_dl sdl;
    std::memset(&sdl, 0, sizeof sdl);
    sdl.sdl_len = sizeof sdl;
    sdl.sdl_family = rtmsg::FAM_LINK;
    sdl.sdl_index = index;
    sdl.sdl_type = gw.size() > 4 ? gw[4] : 0;
    sdl.sdl_alen = 6;
    std::memcpy(sdl.sdl_data, mac, 6);
    struct rt_msghdr hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.rtm_type = RTM_ADD;
    hdr.rtm_flags = RTF_UP | RTF_HOST | (temp ? 0 : RTF_STATIC);
    hdr.rtm_index = index;
    if (temp) {
        hdr.rtm_inits = RTV_EXPIRE;
        hdr.rtm_rmx.rmx_expire = static_cast<uint32_t>(std::time(nullptr) + kTempSeconds);
    }
    Bytes addr[RTAX_MAX];
    addr[RTAX_DST] = sin;
    addr[RTAX_GATEWAY].assign(reinterpret_cast<uint8_t *>(&sdl), reinterpret_cast<uint8_t *>(&sdl) + sizeof sdl);
    // A learnt or pending entry for the host goes first (an add over it would be refused).
    Message answer;
    struct rt_msghdr del = hdr;
    del.rtm_type = RTM_DELETE;
    Bytes daddr[RTAX_MAX];
    daddr[RTAX_DST] = sin;
    if (r->rtm_flags & RTF_HOST)
        transact(del, daddr, &answer);
    if (int error = transact(hdr, addr, &answer); error != 0) {
        std::fprintf(stderr, "arp: %s: %s\n", host.c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}

int delete_entry(const std::string &host)
{
    Bytes sin;
    if (!parse_host(host, &sin)) {
        std::fprintf(stderr, "arp: %s: not an IPv4 address\n", host.c_str());
        return 1;
    }
    if (sock < 0 && open_socket() != 0)
        return 1;
    Message route;
    int error = get_route(sin, &route);
    const rt_msghdr *r = route.rt();
    if (error == 0 && (r == nullptr || !is_entry(route) || rtmsg::addr_text(route.addr[RTAX_DST]) != rtmsg::addr_text(sin)))
        error = ESRCH;
    if (error == 0) {
        struct rt_msghdr hdr;
        std::memset(&hdr, 0, sizeof hdr);
        hdr.rtm_type = RTM_DELETE;
        Bytes addr[RTAX_MAX];
        addr[RTAX_DST] = sin;
        addr[RTAX_GATEWAY] = route.addr[RTAX_GATEWAY];
        Message answer;
        error = transact(hdr, addr, &answer);
    }
    if (error != 0) {
        std::fprintf(stderr, "arp: %s: %s\n", host.c_str(), error == ESRCH ? "no entry" : std::strerror(error));
        return 1;
    }
    std::printf("%s deleted\n", rtmsg::addr_text(sin).c_str());
    return 0;
}

int delete_all()
{
    std::vector<Message> list, ifs;
    if (entries(&list, &ifs) != 0)
        return 1;
    int rc = 0;
    for (const Message &m : list)
        if (m.rt()->rtm_rmx.rmx_expire != 0 || (m.rt()->rtm_flags & RTF_STATIC))
            rc |= delete_entry(host_of(m));   // (our own addresses stay: they are permanent and not static)
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "-a")
        return show_all();
    if (a.size() == 1 && a[0][0] != '-')
        return show_one(a[0]);
    if ((a.size() == 3 || a.size() == 4) && a[0] == "-s") {
        if (a.size() == 4 && a[3] != "temp")
            return usage();
        return set_entry(a[1], a[2], a.size() == 4);
    }
    if (a.size() == 2 && a[0] == "-d")
        return a[1] == "-a" ? delete_all() : delete_entry(a[1]);
    return usage();
}
