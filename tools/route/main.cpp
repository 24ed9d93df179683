// route: manages and watches the networking manager's routing table over its routing socket.
//
//   route [-n] [-q] [-v] add    [-net|-host] [-inet|-inet6] DEST[/LEN] GATEWAY [MODIFIERS]
//   route [-n] [-q] [-v] delete [-net|-host] [-inet|-inet6] DEST[/LEN] [GATEWAY] [MODIFIERS]
//   route [-n] [-q] [-v] change [-net|-host] [-inet|-inet6] DEST[/LEN] [GATEWAY] [MODIFIERS]
//   route [-n] [-v] get [-inet|-inet6] DEST[/LEN]
//   route [-n] [-q] flush [-inet|-inet6]      deletes every route through a gateway
//   route [-n] monitor [-inet|-inet6]         prints the messages of the routing socket as they come
//
// DEST is an address, A/LEN, or "default". GATEWAY is an address, or with -interface (or
// -link) the name of an interface the destination is reached on directly. Modifiers:
//   -netmask MASK | -prefixlen N    the destination's mask
//   -interface | -iface | -link     the gateway names an interface
//   -ifp NAME  -ifa ADDR            the interface and interface address to use
//   -genmask MASK                   the mask of the host routes cloned from this one
//   -cloning -xresolve -static -nostatic -reject -blackhole -llinfo -proto1
//   -mtu N -hopcount N -expire N|+N -recvpipe N -sendpipe N -ssthresh N -rtt N -rttvar N
//   -lock (locks the next metric)   -lockrest (locks every following metric)
// Changes take the manager's superuser; anyone may get, dump and watch.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "tools/route/rtmsg.h"

using rtmsg::Bytes;
using rtmsg::Message;

namespace {

// The switches are set by main before a command runs and stay fixed after that. The socket and the
// sequence counter are shared by all request code: open_socket must have succeeded before a
// message is read or written, and seq is raised before each request so its answer can be
// recognised.
bool quiet = false;
bool verbose = false;
int sock = -1;
int seq = 0;

// Returns the exit status as well as printing, so a caller can end with return usage(). 64 stands
// for a wrong command line; other failures end in 1.
int usage()
{
    std::fprintf(stderr,
                 "usage: route [-n] [-q] [-v] add|delete|change [-net|-host] [-inet|-inet6] dest[/len] "
                 "[gateway] [modifiers]\n"
                 "       route [-n] [-v] get [-inet|-inet6] dest[/len]\n"
                 "       route [-n] [-q] flush [-inet|-inet6]\n"
                 "       route [-n] monitor [-inet|-inet6]\n");
    return 64;
}

// Opens the one socket the process uses and stores it in sock. Protocol 0 takes messages of every
// address family, while run_monitor passes one family to narrow them. On failure the reason is
// already printed.
int open_socket(int protocol)
{
    sock = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, protocol);
    if (sock < 0) {
        std::fprintf(stderr, "route: socket: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// The next message on the socket, waiting at most timeout_ms (-1: forever). 0, ETIMEDOUT or an
// errno.
int read_message(Message *m, int timeout_ms)
{
    std::vector<uint8_t> buf(4096);
    struct pollfd p = {sock, POLLIN, 0};
    // Polling first lets a missing answer end as ETIMEDOUT instead of a read that blocks for good.
    int n = clib_poll(&p, 1, timeout_ms);
    if (n < 0)
        return errno;
    if (n == 0)
        return ETIMEDOUT;
    // A routing socket hands over one message per read. One longer than the buffer arrives cut,
    // and parse then refuses it because its stated length exceeds the bytes received.
    ssize_t got = clib_read(sock, buf.data(), buf.size());
    if (got < 0)
        return errno;
    std::string why;
    if (!rtmsg::parse(buf.data(), static_cast<size_t>(got), m, &why)) {
        // Kept as it came, so that a monitor can still show it.
        m->raw.assign(buf.begin(), buf.begin() + got);
        return EBADMSG;
    }
    return 0;
}

// A request of a route header and addresses, written as one message.
struct Request {
    struct rt_msghdr hdr;
    // Indexed by RTAX_ number; an empty entry means the request doesn't carry that address.
    Bytes addr[RTAX_MAX];
    Request() { std::memset(&hdr, 0, sizeof hdr); }
    Bytes bytes()
    {
        // Room for the header is kept at the front and filled last, because the address bits and
        // the total length are known only after the loop.
        Bytes out(sizeof hdr);
        hdr.rtm_addrs = 0;
        // Addresses carry no tags, so they must go out in ascending index order: the reader pairs
        // them with the set bits from the lowest up, as rtmsg::parse does. With entries 0 and 2
        // filled, the bits are 1 | 4 = 5 and the two addresses follow in that order.
        for (int i = 0; i < RTAX_MAX; i++) {
            if (addr[i].empty())
                continue;
            hdr.rtm_addrs |= 1 << i;
            Bytes a = addr[i];
            // The first byte of an address is its own length. A copy is padded with zeros to its
            // aligned size, so that the next address starts where the reader looks for it.
            a.resize(rt_sa_space(a[0]), 0);
            out.insert(out.end(), a.begin(), a.end());
        }
        hdr.rtm_msglen = static_cast<uint16_t>(out.size());
        hdr.rtm_version = RTM_VERSION;
        std::memcpy(out.data(), &hdr, sizeof hdr);
        return out;
    }
};

// Sends a request and waits for its answer (the message with our pid and sequence). 0 and the
// answer, or the errno of the write or of the answer.
int transact(Request &r, Message *answer)
{
    // A new number for each request keeps a late answer to an earlier one from being taken for
    // this one, which matters when run_flush sends many in a row.
    r.hdr.rtm_seq = ++seq;
    r.hdr.rtm_pid = static_cast<int32_t>(getpid());
    Bytes b = r.bytes();
    if (clib_write(sock, b.data(), b.size()) < 0)
        return errno;
    // Messages about other processes' changes arrive on the same socket, so reading goes on until
    // sequence, pid and type all match. The ten seconds apply to each wait and start again after
    // every message passed over.
    for (;;) {
        Message m;
        int error = read_message(&m, 10000);
        if (error == ETIMEDOUT || (error != 0 && error != EBADMSG))
            return error;
        const rt_msghdr *h = m.rt();
        // A message that failed to parse can still hold a complete header, so the error is tested
        // as well as the pointer.
        if (error != 0 || h == nullptr || h->rtm_seq != r.hdr.rtm_seq || h->rtm_pid != r.hdr.rtm_pid ||
            h->rtm_type != r.hdr.rtm_type)
            continue;
        *answer = std::move(m);
        // The write can succeed and the answer still carry a refusal, so the answer's own errno
        // decides.
        return h->rtm_errno;
    }
}

// Looks a name up in the system's interface list and builds a link address from its index and
// name. Returns the index, 0 if no interface has that name, or a negative errno if the list can't
// be read, so callers test for <= 0. sdl is written only on a match.
int interface_index(const std::string &name, Bytes *sdl)
{
    std::vector<Message> ifs;
    if (int error = rtmsg::list_interfaces(&ifs); error != 0)
        return -error;
    for (const Message &m : ifs) {
        if (m.ifm() == nullptr || m.addr[RTAX_IFP].empty())
            continue;
        if (rtmsg::dl_name(m.addr[RTAX_IFP]) == name) {
            *sdl = rtmsg::link_addr(m.ifm()->ifm_index, name);
            return m.ifm()->ifm_index;
        }
    }
    return 0;
}

// Base 0 makes strtol accept decimal, 0x hex and leading-zero octal: 0x5dc is 1500 and 010 is 8.
// Empty text, trailing characters and overflow fail. A minus sign passes, so callers check the
// sign themselves.
bool parse_number(const char *s, long *v)
{
    char *end = nullptr;
    // strtol reports overflow through errno and doesn't clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    *v = std::strtol(s, &end, 0);
    return errno == 0 && end != s && *end == '\0';
}

// A destination as typed: address, A/LEN or "default", and whether a prefix length came with it.
bool parse_dest(const std::string &text, int family, Bytes *dst, int *plen)
{
    *plen = -1;
    std::string a = text;
    // The all-zero address with prefix length 0, which parse_change turns into a network route
    // with an all-zero mask. Without a family it means the IPv4 default.
    if (a == "default") {
        rtmsg::parse_addr(family == rtmsg::FAM_INET6 ? "::" : "0.0.0.0", family, dst);
        *plen = 0;
        return true;
    }
    size_t slash = a.find('/');
    if (slash != std::string::npos) {
        long n;
        if (!parse_number(a.c_str() + slash + 1, &n) || n < 0)
            return false;
        *plen = static_cast<int>(n);
        a.resize(slash);
    }
    if (!rtmsg::parse_addr(a, family, dst))
        return false;
    // The limit follows the family the address turned out to have, since the one asked for may be
    // 0. Without a prefix length the value is -1 and passes.
    int max = (*dst)[1] == rtmsg::FAM_INET6 ? 128 : 32;
    return *plen <= max;
}

// The text of a destination for messages: "198.51.100.0/24", "default", an address.
std::string dest_text(const Bytes &dst, const Bytes &mask)
{
    int fam = dst.size() > 1 ? dst[1] : 0;
    if (mask.empty())
        return rtmsg::addr_text(dst);
    // Length 0 reads as default whatever the destination holds. A mask with gaps has no prefix
    // length and is written out in full.
    int len = rtmsg::prefix_len(mask, fam);
    if (len == 0)
        return "default";
    if (len < 0)
        return rtmsg::addr_text(dst) + " mask " + rtmsg::mask_text(mask, fam);
    return rtmsg::addr_text(dst) + "/" + std::to_string(len);
}

// What one add, delete or change asks for. cmd must be set before parse_change runs, because it
// decides whether a gateway is required and becomes the message type. The two argument strings
// keep the words as typed, for messages.
struct Change {
    int cmd = 0;
    int family = 0;
    // host wins if net is given too. iface makes the gateway word an interface name even when it
    // would also read as an address.
    bool net = false, host = false, iface = false;
    std::string dest_arg, gate_arg;
    Request req;
    std::string why;   // a usage error
};

// Stores one named metric in the request. True means only that the word is a metric name: if its
// value is bad, c.why is set and the caller must check it. False means the word is no metric and
// nothing was changed.
bool set_metric(Change &c, const std::string &word, const char *value, bool lock)
{
    static const std::pair<const char *, uint32_t> names[] = {
        {"mtu", RTV_MTU},           {"hopcount", RTV_HOPCOUNT}, {"expire", RTV_EXPIRE}, {"recvpipe", RTV_RPIPE},
        {"sendpipe", RTV_SPIPE},    {"ssthresh", RTV_SSTHRESH}, {"rtt", RTV_RTT},       {"rttvar", RTV_RTTVAR},
    };
    for (const auto &[name, bit] : names) {
        if (word != name)
            continue;
        long v;
        // Only expire takes a relative value, because the message holds an absolute time: +60 is
        // parsed as 60 and becomes the current time plus 60 seconds.
        bool relative = bit == RTV_EXPIRE && value[0] == '+';
        if (!parse_number(value + (relative ? 1 : 0), &v) || v < 0) {
            c.why = "bad value for -" + word + ": " + value;
            return true;
        }
        if (relative)
            v += static_cast<long>(std::time(nullptr));
        rt_metrics &m = c.req.hdr.rtm_rmx;
        // The slots stand in the order of the RTV_ bits, and the position of the set bit picks the
        // field: RTV_EXPIRE is bit 2 and selects the third slot. Reordering this list would put
        // values in the wrong metrics.
        uint32_t *slot[] = {&m.rmx_mtu,      &m.rmx_hopcount, &m.rmx_expire, &m.rmx_recvpipe,
                            &m.rmx_sendpipe, &m.rmx_ssthresh, &m.rmx_rtt,    &m.rmx_rttvar};
        *slot[__builtin_ctz(bit)] = static_cast<uint32_t>(v);
        // The bit marks the metric as given, so that an explicit 0 differs from a metric never
        // mentioned.
        c.req.hdr.rtm_inits |= bit;
        if (lock)
            m.rmx_locks |= bit;
        return true;
    }
    return false;
}

// The words after add/delete/change. False with c.why on a usage error.
bool parse_change(Change &c, int argc, char **argv)
{
    // A route is taken to be static and to go through a gateway until an option, or a gateway that
    // is an interface, says otherwise.
    int flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    bool lock = false, lockrest = false;
    Bytes netmask, genmask;
    std::string ifp_name, ifa_text;
    int plen_opt = -1;
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++) {
        std::string w = argv[i];
        // Takes the next argument as the option's value. i is captured by reference, so the loop
        // goes on after the value. Null, with c.why set, when no argument is left.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                c.why = "missing value for " + w;
                return nullptr;
            }
            return argv[++i];
        };
        // A lone dash, or a dash followed by a digit, counts as a plain word and not as an option.
        if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) {
            words.push_back(w);
            continue;
        }
        std::string o = w.substr(1);
        if (o == "net") c.net = true;
        else if (o == "host") c.host = true;
        else if (o == "inet") c.family = rtmsg::FAM_INET;
        else if (o == "inet6") c.family = rtmsg::FAM_INET6;
        else if (o == "interface" || o == "iface" || o == "link") c.iface = true;
        else if (o == "cloning") flags |= RTF_CLONING;
        else if (o == "xresolve") flags |= RTF_XRESOLVE;
        else if (o == "static") flags |= RTF_STATIC;
        else if (o == "nostatic") flags &= ~RTF_STATIC;
        else if (o == "reject") flags |= RTF_REJECT;
        else if (o == "blackhole") flags |= RTF_BLACKHOLE;
        else if (o == "llinfo") flags |= RTF_LLINFO;
        else if (o == "lock") lock = true;
        else if (o == "lockrest") lockrest = true;
        else if (o == "netmask" || o == "genmask") {
            const char *v = value();
            if (v == nullptr)
                return false;
            Bytes m;
            // Masks are written like addresses and read with the family known so far, so -inet6
            // affects only the masks that come after it.
            if (!rtmsg::parse_addr(v, c.family, &m)) {
                c.why = "bad mask: " + std::string(v);
                return false;
            }
            (o == "netmask" ? netmask : genmask) = m;
        } else if (o == "prefixlen") {
            const char *v = value();
            long n;
            if (v == nullptr || !parse_number(v, &n) || n < 0 || n > 128) {
                c.why = "bad prefix length";
                return false;
            }
            plen_opt = static_cast<int>(n);
        } else if (o == "ifp") {
            const char *v = value();
            if (v == nullptr)
                return false;
            ifp_name = v;
        } else if (o == "ifa") {
            const char *v = value();
            if (v == nullptr)
                return false;
            ifa_text = v;
        } else {
            // The value is only peeked at here; i moves past it once the word has proved to be a
            // metric.
            const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
            if (v != nullptr && set_metric(c, o, v, lock || lockrest)) {
                i++;
                // -lock is used up by one metric, while lockrest stays on for the rest of the
                // line.
                lock = false;
                if (!c.why.empty())
                    return false;
                continue;
            }
            c.why = "unknown option " + w;
            return false;
        }
    }
    if (words.empty() || words.size() > 2) {
        c.why = "expected a destination and a gateway";
        return false;
    }
    c.dest_arg = words[0];
    int plen;
    Bytes dst;
    if (!parse_dest(c.dest_arg, c.family, &dst, &plen)) {
        c.why = "bad destination: " + c.dest_arg;
        return false;
    }
    int fam = dst[1];
    // -prefixlen replaces the length in DEST/LEN, and an explicit -netmask beats both. DEST/8 with
    // -prefixlen 16 gives a 16-bit mask.
    if (plen_opt >= 0)
        plen = plen_opt;
    if (plen >= 0 && netmask.empty())
        netmask = rtmsg::prefix_mask(fam, plen);
    // With neither -net nor a mask the destination is a single host. Any length, even the full
    // one, makes it a network route unless -host is given, and then the mask is dropped.
    if (c.host || (!c.net && netmask.empty()))
        flags |= RTF_HOST;
    if (flags & RTF_HOST)
        netmask.clear();
    else if (netmask.empty()) {
        c.why = "a network route needs a mask: DEST/LEN, -netmask or -prefixlen";
        return false;
    }
    c.req.addr[RTAX_DST] = dst;
    c.req.addr[RTAX_NETMASK] = netmask;
    if (!netmask.empty()) {
        netmask[1] = 0;   // a mask carries no family of its own
        c.req.addr[RTAX_NETMASK] = netmask;
    }
    if (!genmask.empty()) {
        genmask[1] = 0;
        c.req.addr[RTAX_GENMASK] = genmask;
    }
    if (words.size() == 2) {
        c.gate_arg = words[1];
        Bytes gw;
        // The gateway has to be of the destination's own family. A word that doesn't parse as such
        // an address is tried as an interface name, so a name works without -interface too.
        if (!c.iface && rtmsg::parse_addr(c.gate_arg, fam, &gw)) {
            c.req.addr[RTAX_GATEWAY] = gw;
        } else {
            int idx = interface_index(c.gate_arg, &gw);
            if (idx <= 0) {
                c.why = idx < 0 ? "cannot list interfaces: " + std::string(std::strerror(-idx))
                                : "no such interface or address: " + c.gate_arg;
                return false;
            }
            c.req.addr[RTAX_GATEWAY] = gw;
            flags &= ~RTF_GATEWAY;
        }
    } else if (c.cmd == RTM_ADD) {
        c.why = "add needs a gateway";
        return false;
    } else {
        // Delete and change may leave the gateway out, and then the request must not claim to have
        // one.
        flags &= ~RTF_GATEWAY;
    }
    if (!ifp_name.empty()) {
        Bytes sdl;
        if (interface_index(ifp_name, &sdl) <= 0) {
            c.why = "no such interface: " + ifp_name;
            return false;
        }
        c.req.addr[RTAX_IFP] = sdl;
    }
    if (!ifa_text.empty() && !rtmsg::parse_addr(ifa_text, fam, &c.req.addr[RTAX_IFA])) {
        c.why = "bad interface address: " + ifa_text;
        return false;
    }
    c.req.hdr.rtm_flags = flags;
    c.req.hdr.rtm_type = static_cast<uint8_t>(c.cmd);
    return true;
}

// The whole line is parsed before the socket is opened, so a wrong command line sends nothing. It
// ends in usage and 64, a failed or refused request in 1.
int run_change(int cmd, int argc, char **argv)
{
    Change c;
    c.cmd = cmd;
    if (!parse_change(c, argc, argv)) {
        std::fprintf(stderr, "route: %s\n", c.why.c_str());
        return usage();
    }
    if (open_socket(0) != 0)
        return 1;
    const char *verb = cmd == RTM_ADD ? "add" : cmd == RTM_DELETE ? "delete" : "change";
    std::string what = std::string(verb) + ((c.req.hdr.rtm_flags & RTF_HOST) ? " host " : " net ") +
                       dest_text(c.req.addr[RTAX_DST], c.req.addr[RTAX_NETMASK]);
    if (!c.gate_arg.empty())
        what += ": gateway " + c.gate_arg;
    Message answer;
    int error = transact(c.req, &answer);
    if (error != 0) {
        std::fprintf(stderr, "route: %s: %s\n", what.c_str(), std::strerror(error));
        return 1;
    }
    if (!quiet)
        std::printf("%s\n", what.c_str());
    return 0;
}

void print_metrics(const rt_msghdr *h)
{
    const rt_metrics &m = h->rtm_rmx;
    long expire = 0;
    // The stored expiry is an absolute time and is shown as the seconds left, negative once it has
    // passed. 0 means no expiry and is shown as it is.
    if (m.rmx_expire != 0)
        expire = static_cast<long>(m.rmx_expire) - static_cast<long>(std::time(nullptr));
    std::printf(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
    auto col = [&](uint32_t v, uint32_t bit) {
        std::printf("%8u%c ", v, (m.rmx_locks & bit) ? 'L' : ' ');
    };
    col(m.rmx_recvpipe, RTV_RPIPE);
    col(m.rmx_sendpipe, RTV_SPIPE);
    col(m.rmx_ssthresh, RTV_SSTHRESH);
    // Divided by 1000 to fit the heading's milliseconds: a stored 250000 prints as 250.
    col(m.rmx_rtt / 1000, RTV_RTT);
    col(m.rmx_rttvar / 1000, RTV_RTTVAR);
    col(m.rmx_hopcount, RTV_HOPCOUNT);
    col(m.rmx_mtu, RTV_MTU);
    std::printf("%8ld%c\n", expire, (m.rmx_locks & RTV_EXPIRE) ? 'L' : ' ');
}

// Follows the steps of transact without calling it, because the finished request needs an address
// bit that Request::bytes would clear. It raises seq, writes, and reads until the matching answer
// comes.
int run_get(int argc, char **argv)
{
    int family = 0;
    std::string dest;
    for (int i = 0; i < argc; i++) {
        std::string w = argv[i];
        if (w == "-inet")
            family = rtmsg::FAM_INET;
        else if (w == "-inet6")
            family = rtmsg::FAM_INET6;
        else if (w == "-net" || w == "-host")
            continue;
        else if (dest.empty())
            dest = w;
        else
            return usage();
    }
    Request r;
    int plen;
    if (dest.empty() || !parse_dest(dest, family, &r.addr[RTAX_DST], &plen)) {
        std::fprintf(stderr, "route: bad destination: %s\n", dest.c_str());
        return usage();
    }
    int fam = r.addr[RTAX_DST][1];
    if (plen >= 0) {
        r.addr[RTAX_NETMASK] = rtmsg::prefix_mask(fam, plen);
        r.addr[RTAX_NETMASK][1] = 0;
    }
    r.hdr.rtm_type = RTM_GET;
    r.hdr.rtm_flags = RTF_UP | (plen < 0 ? RTF_HOST : 0);
    // The interface is asked for with its bit and no address.
    Bytes b;
    if (open_socket(0) != 0)
        return 1;
    r.hdr.rtm_seq = ++seq;
    r.hdr.rtm_pid = static_cast<int32_t>(getpid());
    b = r.bytes();
    rt_msghdr h;
    // bytes() has just rebuilt rtm_addrs from the filled entries, so the extra bit can be added
    // only now, in the finished message. Going through a copy avoids casting the byte buffer to a
    // header.
    std::memcpy(&h, b.data(), sizeof h);
    h.rtm_addrs |= RTA_IFP;
    std::memcpy(b.data(), &h, sizeof h);
    if (clib_write(sock, b.data(), b.size()) < 0) {
        std::fprintf(stderr, "route: get %s: %s\n", dest.c_str(), std::strerror(errno));
        return 1;
    }
    Message answer;
    for (;;) {
        int error = read_message(&answer, 10000);
        if (error != 0 && error != EBADMSG) {
            std::fprintf(stderr, "route: get %s: %s\n", dest.c_str(), std::strerror(error));
            return 1;
        }
        const rt_msghdr *a = answer.rt();
        if (error == 0 && a != nullptr && a->rtm_seq == h.rtm_seq && a->rtm_pid == h.rtm_pid && a->rtm_type == RTM_GET)
            break;
    }
    // The loop ends only on a message whose header pointer is not null, so no further test is
    // needed.
    const rt_msghdr *a = answer.rt();
    if (a->rtm_errno != 0) {
        std::fprintf(stderr, "route: get %s: %s\n", dest.c_str(), std::strerror(a->rtm_errno));
        return 1;
    }
    const Bytes *ad = answer.addr;
    int dfam = ad[RTAX_DST].size() > 1 ? ad[RTAX_DST][1] : fam;
    std::printf("   route to: %s\n", rtmsg::addr_text(r.addr[RTAX_DST]).c_str());
    std::printf("destination: %s\n", ad[RTAX_DST].empty() ? "(none)" : rtmsg::addr_text(ad[RTAX_DST]).c_str());
    if (!ad[RTAX_NETMASK].empty())
        std::printf("       mask: %s\n", rtmsg::mask_text(ad[RTAX_NETMASK], dfam).c_str());
    if (!ad[RTAX_GATEWAY].empty())
        std::printf("    gateway: %s\n", rtmsg::addr_text(ad[RTAX_GATEWAY]).c_str());
    if (!ad[RTAX_GENMASK].empty())
        std::printf("    genmask: %s\n", rtmsg::mask_text(ad[RTAX_GENMASK], dfam).c_str());
    if (!ad[RTAX_IFP].empty())
        std::printf("  interface: %s\n", rtmsg::dl_name(ad[RTAX_IFP]).c_str());
    if (!ad[RTAX_IFA].empty())
        std::printf(" if address: %s\n", rtmsg::addr_text(ad[RTAX_IFA]).c_str());
    std::printf("      flags: <%s>\n", rtmsg::route_flag_names(a->rtm_flags).c_str());
    print_metrics(a);
    if (verbose)
        std::printf("  sockaddrs: <%s>\n", rtmsg::addr_bit_names(a->rtm_addrs).c_str());
    return 0;
}

// Works from a dump taken at the start, so routes added meanwhile are not seen. A failed delete is
// reported and makes the exit status 1, but the remaining routes are still tried.
int run_flush(int argc, char **argv)
{
    int family = 0;
    for (int i = 0; i < argc; i++) {
        std::string w = argv[i];
        if (w == "-inet")
            family = rtmsg::FAM_INET;
        else if (w == "-inet6")
            family = rtmsg::FAM_INET6;
        else
            return usage();
    }
    std::vector<Message> routes;
    if (int error = rtmsg::dump_routes(family, &routes); error != 0) {
        std::fprintf(stderr, "route: cannot read the routing table: %s\n", std::strerror(error));
        return 1;
    }
    if (open_socket(0) != 0)
        return 1;
    int status = 0;
    for (const Message &m : routes) {
        const rt_msghdr *h = m.rt();
        // Routes without RTF_GATEWAY, such as those straight to an interface, are left in place.
        if (h == nullptr || (h->rtm_flags & RTF_GATEWAY) == 0)
            continue;
        Request r;
        r.hdr.rtm_type = RTM_DELETE;
        r.hdr.rtm_flags = h->rtm_flags;
        r.addr[RTAX_DST] = m.addr[RTAX_DST];
        r.addr[RTAX_GATEWAY] = m.addr[RTAX_GATEWAY];
        // A host route is sent without a mask, the same form parse_change gives it.
        if (!(h->rtm_flags & RTF_HOST))
            r.addr[RTAX_NETMASK] = m.addr[RTAX_NETMASK];
        std::string what = dest_text(m.addr[RTAX_DST], m.addr[RTAX_NETMASK]) + " " +
                           rtmsg::addr_text(m.addr[RTAX_GATEWAY]);
        Message answer;
        int error = transact(r, &answer);
        if (error != 0) {
            std::fprintf(stderr, "route: %s: %s\n", what.c_str(), std::strerror(error));
            status = 1;
        } else if (!quiet) {
            std::printf("%-30s done\n", what.c_str());
        }
    }
    return status;
}

// The addresses come out in index order. A mask may not carry its own family, so the caller passes
// the family of the address it belongs to.
void print_addrs(const Message &m, int family)
{
    std::printf("sockaddrs: <%s>\n", rtmsg::addr_bit_names(m.bits()).c_str());
    for (int i = 0; i < RTAX_MAX; i++) {
        if (m.addr[i].empty())
            continue;
        bool mask = i == RTAX_NETMASK || i == RTAX_GENMASK;
        std::printf(" %s", mask ? rtmsg::mask_text(m.addr[i], family).c_str() : rtmsg::addr_text(m.addr[i]).c_str());
    }
    std::printf("\n");
}

// Covers the same types as rtmsg::type_name. The default keeps the result non-null, as
// print_message passes it straight to %s.
const char *type_meaning(int type)
{
    switch (type) {
    case RTM_ADD: return "Add Route";
    case RTM_DELETE: return "Delete Route";
    case RTM_CHANGE: return "Change Metrics or flags";
    case RTM_GET: return "Report Metrics";
    case RTM_LOSING: return "Kernel Suspects Partitioning";
    case RTM_REDIRECT: return "Told to use different route";
    case RTM_MISS: return "Lookup failed on this address";
    case RTM_LOCK: return "fix specified metrics";
    case RTM_RESOLVE: return "Route created by cloning";
    case RTM_NEWADDR: return "address being added to iface";
    case RTM_DELADDR: return "address being removed from iface";
    case RTM_OIFINFO: return "iface status change (old statistics)";
    case RTM_IFINFO: return "iface status change";
    case RTM_IFANNOUNCE: return "iface arrival/departure";
    case RTM_IEEE80211: return "IEEE80211 wireless event";
    default: return "unknown message";
    }
}

// Each header accessor returns null unless the type fits and the message is long enough. Their
// types don't overlap, so the order of the branches doesn't matter, and an unknown type ends in
// the plain byte count.
void print_message(const Message &m)
{
    char when[64];
    std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", std::localtime(&now));
    std::printf("got message of size %zu on %s\n", m.raw.size(), when);
    int type = m.type();
    std::printf("%s: %s: len %zu, ", rtmsg::type_name(type), type_meaning(type), m.raw.size());
    if (const rt_msghdr *h = m.rt()) {
        std::printf("pid: %d, seq %d, errno %d, flags:<%s>\n", h->rtm_pid, h->rtm_seq, h->rtm_errno,
                    rtmsg::route_flag_names(h->rtm_flags).c_str());
        std::printf("locks: %s inits: %s\n", rtmsg::metric_names(h->rtm_rmx.rmx_locks).c_str(),
                    rtmsg::metric_names(h->rtm_inits).c_str());
        int fam = m.addr[RTAX_DST].size() > 1 ? m.addr[RTAX_DST][1] : 0;
        print_addrs(m, fam);
    } else if (const ifa_msghdr *a = m.ifa()) {
        std::printf("if# %u, metric %d, flags:<%s>\n", a->ifam_index, a->ifam_metric,
                    rtmsg::route_flag_names(a->ifam_flags).c_str());
        int fam = m.addr[RTAX_IFA].size() > 1 ? m.addr[RTAX_IFA][1] : 0;
        print_addrs(m, fam);
    } else if (const if_msghdr *f = m.ifm()) {
        int32_t link_state;
        // The link state is the four bytes at offset 4 of the interface data, copied out so that
        // alignment doesn't matter. 2 is up, 1 is down, and other values show as unknown.
        std::memcpy(&link_state, f->ifm_data + 4, 4);
        const char *link = link_state == 2 ? "up" : link_state == 1 ? "down" : "unknown";
        std::printf("if# %u, link: %s, flags:<%s>\n", f->ifm_index, link, rtmsg::if_flag_names(f->ifm_flags).c_str());
    } else if (const oif_msghdr *o = m.oifm()) {
        std::printf("if# %u, flags:<%s>\n", o->ifm_index, rtmsg::if_flag_names(o->ifm_flags).c_str());
    } else if (const if_announcemsghdr *n = m.ifan()) {
        std::string name(n->ifan_name, strnlen(n->ifan_name, sizeof n->ifan_name));
        if (type == RTM_IFANNOUNCE)
            std::printf("if# %u, what: %s, name %s\n", n->ifan_index,
                        n->ifan_what == IFAN_ARRIVAL ? "arrival" : n->ifan_what == IFAN_DEPARTURE ? "departure" : "?",
                        name.c_str());
        else
            std::printf("if# %u, what: %u, name %s\n", n->ifan_index, n->ifan_what, name.c_str());
    } else {
        std::printf("(%zu bytes)\n", m.raw.size());
    }
    std::printf("\n");
    // Into a pipe stdout is fully buffered, so without this a reader would see messages late and
    // in clumps.
    std::fflush(stdout);
}

int run_monitor(int argc, char **argv)
{
    int protocol = 0;
    for (int i = 0; i < argc; i++) {
        std::string w = argv[i];
        if (w == "-inet")
            protocol = rtmsg::FAM_INET;
        else if (w == "-inet6")
            protocol = rtmsg::FAM_INET6;
        else
            return usage();
    }
    if (open_socket(protocol) != 0)
        return 1;
    for (;;) {
        Message m;
        int error = read_message(&m, -1);
        // read_message keeps the bytes of a message it can't parse. Up to 64 of them are shown and
        // watching goes on; only a failed read ends the loop.
        if (error == EBADMSG) {
            std::printf("got a malformed message of %zu bytes:", m.raw.size());
            for (size_t k = 0; k < m.raw.size() && k < 64; k++)
                std::printf(" %02x", m.raw[k]);
            std::printf("\n\n");
            std::fflush(stdout);
            continue;
        }
        if (error != 0) {
            std::fprintf(stderr, "route: read from routing socket: %s\n", std::strerror(error));
            return 1;
        }
        print_message(m);
    }
}

}  // namespace

// Options before the command may be bundled, as in -nq; the first argument without a dash is the
// command. What follows goes to the command's own parser, so -q after add is refused as an unknown
// option.
int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        for (const char *p = argv[i] + 1; *p != '\0'; p++) {
            switch (*p) {
            case 'n':   // addresses are always shown as numbers
                break;
            case 'q':
                quiet = true;
                break;
            case 'v':
                verbose = true;
                break;
            default:
                return usage();
            }
        }
    }
    if (i >= argc)
        return usage();
    std::string cmd = argv[i++];
    int rest = argc - i;
    char **args = argv + i;
    if (cmd == "add")
        return run_change(RTM_ADD, rest, args);
    if (cmd == "delete")
        return run_change(RTM_DELETE, rest, args);
    if (cmd == "change")
        return run_change(RTM_CHANGE, rest, args);
    if (cmd == "get")
        return run_get(rest, args);
    if (cmd == "flush")
        return run_flush(rest, args);
    if (cmd == "monitor")
        return run_monitor(rest, args);
    return usage();
}
