// bridgectl: shows and configures the manager's bridges through the client library.
//
//   bridgectl NAME                         members, parameters and learned addresses
//   bridgectl NAME add IF | delete IF      join or leave an Ethernet interface
//   bridgectl NAME learn IF | -learn IF    learning of source addresses on a member
//   bridgectl NAME discover IF | -discover IF   flooding of unknown unicast to a member
//   bridgectl NAME stp IF | -stp IF        the spanning tree on a member
//   bridgectl NAME static IF XX:..:XX      a static entry behind a member
//   bridgectl NAME deladdr XX:..:XX        remove an entry
//   bridgectl NAME flush | flushall        remove learned (or all) entries
//   bridgectl NAME addr                    the address table only
//   bridgectl NAME maxaddr N | timeout N   table size, lifetime of learned entries (s)
//   bridgectl NAME priority N | hellotime N | fwddelay N | maxage N   spanning-tree parameters
//   bridgectl NAME ifpriority IF N | ifpathcost IF N                  port parameters
//
// Several settings may follow one another. Settings take the manager's superuser.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "sys/bridge/bridge_ioctl.h"

namespace {

// Opened once in main() before the first request; request() uses it without checking it.
int sock = -1;
// Set once by main(), which refuses a name of BRIDGE_NAMSIZ bytes or more. request() copies the
// name without a check of its own and depends on that.
std::string bridge;
// Entries one request can bring back (the request must fit in one receive buffer).
constexpr size_t kMaxListed = 60;

// One request: header, then the argument; for lists, room for the entries behind it.
int request(uint32_t cmd, bool get, void *arg, uint32_t len, std::vector<uint8_t> *extra = nullptr)
{
    // The zero fill keeps any gap between the header and BRIDGE_DRV_ARG_OFF defined. With len 16
    // and 160 bytes of extra, the buffer is BRIDGE_DRV_ARG_OFF + 176 bytes long.
    std::vector<uint8_t> buf(BRIDGE_DRV_ARG_OFF + len + (extra != nullptr ? extra->size() : 0), 0);
    struct bridge_drv_req h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.ifd_name, bridge.data(), bridge.size());
    h.ifd_cmd = cmd;
    // The header counts the fixed argument alone. The room for list entries shows in the buffer
    // size given to clib_devctl() and in the list request's own ifbic_len.
    h.ifd_len = len;
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + BRIDGE_DRV_ARG_OFF, arg, len);
    int ret = 0;
    int err = clib_devctl(sock, static_cast<int>(get ? SIOCGDRVSPEC : SIOCSDRVSPEC), buf.data(), buf.size(), &ret);
    if (err != 0) {
        // The call returns its error number, so it is put into errno, where fail() looks for it.
        // On this path arg and extra keep the caller's contents.
        errno = err;
        return -1;
    }
    // Sets copy back too, so after a success the caller's struct holds what the reply left in it,
    // not what was sent.
    std::memcpy(arg, buf.data() + BRIDGE_DRV_ARG_OFF, len);
    if (extra != nullptr)
        std::memcpy(extra->data(), buf.data() + BRIDGE_DRV_ARG_OFF + len, extra->size());
    return 0;
}

// Call it directly after the failure, since another library call could change errno. The result 1
// means a failed request; bad command lines give 2.
int fail(const char *what)
{
    std::fprintf(stderr, "bridgectl: %s: %s: %s\n", bridge.c_str(), what, std::strerror(errno));
    return 1;
}

bool parse_mac(const char *s, uint8_t out[6])
{
    unsigned v[6];
    char tail;
    // The final %c catches leftover text: "0:1:2:3:4:5" converts six items and passes,
    // "0:1:2:3:4:5x" converts seven and is refused, and a shorter address converts fewer than six.
    if (std::sscanf(s, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) {
        // %x takes more than two digits, so a group such as 1ff gets this far. The groups before
        // it are already in out by then, so out is usable only after true.
        if (v[i] > 0xff)
            return false;
        out[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

bool parse_num(const char *s, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    // strtoul() sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for a failure.
    errno = 0;
    // Base 0 reads 10 as ten, 0x10 as sixteen and 010 as eight.
    unsigned long v = std::strtoul(s, &end, 0);
    // A leading minus needs its own test because strtoul() accepts it and wraps the result into
    // the unsigned range. The caller's value is untouched on failure.
    if (errno != 0 || end == s || *end != '\0' || v > max || s[0] == '-')
        return false;
    *out = v;
    return true;
}

struct bridge_member_req member(const char *ifname)
{
    struct bridge_member_req r;
    std::memset(&r, 0, sizeof r);
    // Copying one byte less than BRIDGE_NAMSIZ into zeroed storage leaves a terminator behind the
    // name.
    std::strncpy(r.ifbr_ifsname, ifname, BRIDGE_NAMSIZ - 1);
    return r;
}

// Asks twice: first with no room, to learn the size, then with a buffer of that size. A failed
// request and a bridge without members both give an empty list.
std::vector<struct bridge_member_req> members()
{
    std::vector<struct bridge_member_req> out;
    struct bridge_list_req l = {0, 0};
    if (request(BRCMD_GIFS, true, &l, sizeof l) < 0)
        return out;
    std::vector<uint8_t> room(l.ifbic_len);
    l.ifbic_len = static_cast<uint32_t>(room.size());
    if (room.empty() || request(BRCMD_GIFS, true, &l, sizeof l, &room) < 0)
        return out;
    // A partial record at the end is ignored. Each record is copied out with memcpy because its
    // place in the byte buffer need not be aligned for the struct.
    for (size_t off = 0; off + sizeof(struct bridge_member_req) <= l.ifbic_len; off += sizeof(struct bridge_member_req)) {
        struct bridge_member_req r;
        std::memcpy(&r, room.data() + off, sizeof r);
        out.push_back(r);
    }
    return out;
}

const char *state_name(uint8_t s)
{
    static const char *names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
    // The position in the table is the state number, so 3 prints "forwarding"; 5 and above print
    // "?" instead of reading past the end.
    return s < 5 ? names[s] : "?";
}

int show_addresses()
{
    // The table is at most as large as its limit; one request lists what fits in the
    // manager's receive buffer.
    struct bridge_param p = {};
    if (request(BRCMD_GCACHE, true, &p, sizeof p) < 0)
        return fail("addresses");
    // A limit of 10 gives room for 11 entries, a limit of 0 still for one, and a limit of 100 is
    // cut to 60.
    size_t n = p.ifbrp_csize + 1u;
    if (n > kMaxListed)
        n = kMaxListed;
    std::vector<uint8_t> room(n * sizeof(struct bridge_addr_req));
    struct bridge_list_req l = {static_cast<uint32_t>(room.size()), 0};
    if (request(BRCMD_RTS, true, &l, sizeof l, &room) < 0)
        return fail("addresses");
    std::printf("\tAddress cache (max cache: %u):\n", p.ifbrp_csize);
    // A reply of exactly 60 records gets this note even if the table holds no more, because a full
    // reply does not tell the two cases apart.
    if (l.ifbic_len / sizeof(struct bridge_addr_req) == kMaxListed)
        std::printf("\t\t(the first %zu entries)\n", kMaxListed);
    for (size_t off = 0; off + sizeof(struct bridge_addr_req) <= l.ifbic_len; off += sizeof(struct bridge_addr_req)) {
        struct bridge_addr_req a;
        std::memcpy(&a, room.data() + off, sizeof a);
        // The precision in %.16s bounds the read if the name fills its field without a terminator.
        std::printf("\t\t%02x:%02x:%02x:%02x:%02x:%02x %.16s %u %s\n", a.ifba_dst[0], a.ifba_dst[1], a.ifba_dst[2],
                    a.ifba_dst[3], a.ifba_dst[4], a.ifba_dst[5], a.ifba_ifsname, a.ifba_expire,
                    (a.ifba_flags & IFBAF_TYPEMASK) == IFBAF_STATIC ? "static" : "dynamic");
    }
    return 0;
}

int show()
{
    struct bridge_param pri = {}, ht = {}, fd = {}, ma = {}, to = {};
    // All five parameters are fetched before anything is printed, so a failure here leaves no half
    // listing. Each has its own struct because request() overwrites the whole struct with the
    // reply.
    if (request(BRCMD_GPRI, true, &pri, sizeof pri) < 0 || request(BRCMD_GHT, true, &ht, sizeof ht) < 0 ||
        request(BRCMD_GFD, true, &fd, sizeof fd) < 0 || request(BRCMD_GMA, true, &ma, sizeof ma) < 0 ||
        request(BRCMD_GTO, true, &to, sizeof to) < 0)
        return fail("parameters");
    std::printf("%s:\n\tpriority %u hellotime %u fwddelay %u maxage %u timeout %u\n", bridge.c_str(),
                pri.ifbrp_prio, ht.ifbrp_seconds, fd.ifbrp_seconds, ma.ifbrp_seconds, to.ifbrp_ctime);
    std::printf("\tInterfaces:\n");
    for (const auto &m : members()) {
        std::string f;
        if (m.ifbr_ifsflags & IFBIF_LEARNING)
            f += "LEARNING,";
        if (m.ifbr_ifsflags & IFBIF_DISCOVER)
            f += "DISCOVER,";
        if (m.ifbr_ifsflags & IFBIF_STP)
            f += "STP,";
        // Drops the last comma, so learning and STP print as "LEARNING,STP". A member with no
        // flags prints <>, and pop_back() on an empty string would be undefined.
        if (!f.empty())
            f.pop_back();
        std::printf("\t\t%.16s flags=%x<%s>\n", m.ifbr_ifsname, m.ifbr_ifsflags, f.c_str());
        if (m.ifbr_ifsflags & IFBIF_STP)
            std::printf("\t\t\tport %u priority %u path cost %u %s\n", m.ifbr_portno, m.ifbr_priority,
                        m.ifbr_path_cost, state_name(m.ifbr_state));
    }
    return show_addresses();
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bridgectl NAME [add IF | delete IF | learn IF | -learn IF | discover IF | -discover IF |\n"
                 "                       stp IF | -stp IF | static IF ADDR | deladdr ADDR | flush | flushall |\n"
                 "                       addr | maxaddr N | timeout N | priority N | hellotime N | fwddelay N |\n"
                 "                       maxage N | ifpriority IF N | ifpathcost IF N] ...\n");
    return 2;
}

// Reads the member's flags, changes one bit and writes the whole word back, because a word built
// from the one bit alone would clear the others. With 5 read and bit 4, off sends 1 and on sends
// 5.
int set_member_flag(const char *ifname, uint32_t bit, bool on)
{
    struct bridge_member_req r = member(ifname);
    if (request(BRCMD_GIFFLAGS, true, &r, sizeof r) < 0)
        return fail(ifname);
    r.ifbr_ifsflags = on ? (r.ifbr_ifsflags | bit) : (r.ifbr_ifsflags & ~bit);
    if (request(BRCMD_SIFFLAGS, false, &r, sizeof r) < 0)
        return fail(ifname);
    return 0;
}

// Width picks the field that carries the value, and max must fit that field or the cast would drop
// bits: hellotime 300 is refused against 255, where a cast would send 44. Bad text returns 2 with
// nothing sent.
int set_param(uint32_t cmd, const char *text, unsigned long max, int width)
{
    unsigned long v;
    if (!parse_num(text, max, &v)) {
        std::fprintf(stderr, "bridgectl: %s: not a number up to %lu\n", text, max);
        return 2;
    }
    struct bridge_param p = {};
    if (width == 1)
        p.ifbrp_seconds = static_cast<uint8_t>(v);
    else if (width == 2)
        p.ifbrp_prio = static_cast<uint16_t>(v);
    else
        p.ifbrp_csize = static_cast<uint32_t>(v);
    if (request(cmd, false, &p, sizeof p) < 0)
        return fail(text);
    return 0;
}

// Runs the settings from argv[i] on; the status of the first that failed.
int configure(int argc, char **argv, int i)
{
    // Each setting is carried out before the next is read, so the earlier ones stay in force when
    // a later one is bad or fails.
    while (i < argc) {
        std::string w = argv[i];
        // Captures i by reference, so arg(1) is the operand of the current word in every round,
        // and nullptr past the end of the line.
        auto arg = [&](int k) -> const char * { return i + k < argc ? argv[i + k] : nullptr; };
        int rc = 0, used = 1;
        if (w == "addr") {
            rc = show_addresses();
        } else if (w == "flush" || w == "flushall") {
            // A flush concerns no single member, so the name stays empty and the flags field
            // carries the kind of flush instead of member flags.
            struct bridge_member_req r = member("");
            r.ifbr_ifsflags = w == "flushall" ? IFBF_FLUSHALL : IFBF_FLUSHDYN;
            rc = request(BRCMD_FLUSH, false, &r, sizeof r) < 0 ? fail(w.c_str()) : 0;
        } else if (arg(1) == nullptr) {
            // The words tested after this point take at least one operand, so arg(1) is not null
            // there. An unknown word at the end of the line also stops here.
            return usage();
        } else if (w == "add" || w == "delete") {
            struct bridge_member_req r = member(arg(1));
            rc = request(w == "add" ? BRCMD_ADD : BRCMD_DEL, false, &r, sizeof r) < 0 ? fail(arg(1)) : 0;
            used = 2;
        } else if (w == "learn" || w == "-learn") {
            rc = set_member_flag(arg(1), IFBIF_LEARNING, w[0] != '-');
            used = 2;
        } else if (w == "discover" || w == "-discover") {
            rc = set_member_flag(arg(1), IFBIF_DISCOVER, w[0] != '-');
            used = 2;
        } else if (w == "stp" || w == "-stp") {
            rc = set_member_flag(arg(1), IFBIF_STP, w[0] != '-');
            used = 2;
        } else if (w == "deladdr") {
            struct bridge_addr_req a;
            std::memset(&a, 0, sizeof a);
            if (!parse_mac(arg(1), a.ifba_dst)) {
                std::fprintf(stderr, "bridgectl: %s: not an Ethernet address\n", arg(1));
                return 2;
            }
            rc = request(BRCMD_DADDR, false, &a, sizeof a) < 0 ? fail(arg(1)) : 0;
            used = 2;
        } else if (w == "static") {
            if (arg(2) == nullptr)
                return usage();
            struct bridge_addr_req a;
            std::memset(&a, 0, sizeof a);
            std::strncpy(a.ifba_ifsname, arg(1), BRIDGE_NAMSIZ - 1);
            // The expiry field stays zero from the memset; only the member name, the address and
            // the type are filled in.
            a.ifba_flags = IFBAF_STATIC;
            if (!parse_mac(arg(2), a.ifba_dst)) {
                std::fprintf(stderr, "bridgectl: %s: not an Ethernet address\n", arg(2));
                return 2;
            }
            rc = request(BRCMD_SADDR, false, &a, sizeof a) < 0 ? fail(arg(2)) : 0;
            used = 3;
        } else if (w == "maxaddr") {
            rc = set_param(BRCMD_SCACHE, arg(1), 0xffffffffu, 4);
            used = 2;
        } else if (w == "timeout") {
            rc = set_param(BRCMD_STO, arg(1), 0xffffffffu, 4);
            used = 2;
        } else if (w == "priority") {
            rc = set_param(BRCMD_SPRI, arg(1), 0xffff, 2);
            used = 2;
        } else if (w == "hellotime" || w == "fwddelay" || w == "maxage") {
            uint32_t cmd = w == "hellotime" ? BRCMD_SHT : w == "fwddelay" ? BRCMD_SFD : BRCMD_SMA;
            rc = set_param(cmd, arg(1), 0xff, 1);
            used = 2;
        } else if (w == "ifpriority" || w == "ifpathcost") {
            unsigned long v;
            if (arg(2) == nullptr || !parse_num(arg(2), 0xff, &v)) {
                std::fprintf(stderr, "bridgectl: %s: a number up to 255 is needed\n", w.c_str());
                return 2;
            }
            // Only the name and one value are set, and the command sent matches the value filled
            // in, so the other fields stay zero.
            struct bridge_member_req r = member(arg(1));
            if (w == "ifpriority")
                r.ifbr_priority = static_cast<uint8_t>(v);
            else
                r.ifbr_path_cost = static_cast<uint8_t>(v);
            rc = request(w == "ifpriority" ? BRCMD_SIFPRIO : BRCMD_SIFCOST, false, &r, sizeof r) < 0 ? fail(arg(1)) : 0;
            used = 3;
        } else {
            return usage();
        }
        if (rc != 0)
            return rc;
        // Steps over the word and its operands: "static IF ADDR" at index 2 uses three words, so
        // the next setting is read from index 5.
        i += used;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // An option in the place of the name, such as -h, gets the usage instead of being taken for a
    // bridge.
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    bridge = argv[1];
    if (bridge.size() >= BRIDGE_NAMSIZ) {
        std::fprintf(stderr, "bridgectl: %s: name too long\n", bridge.c_str());
        return 2;
    }
    sock = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    if (sock < 0) {
        std::fprintf(stderr, "bridgectl: cannot reach the manager: %s\n", std::strerror(errno));
        return 1;
    }
    // A name alone lists the bridge; otherwise the settings start at index 2, behind the name.
    if (argc == 2)
        return show();
    return configure(argc, argv, 2);
}
