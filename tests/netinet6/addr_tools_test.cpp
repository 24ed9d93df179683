// IPv6 addresses of a running manager through its clients: every address request of an IPv6
// socket with the errors it gives, as root and as an unprivileged client (refused on every
// setting request, allowed every reading one); then ifconfig's inet6 words (zones, prefix
// lengths, lifetimes, flags), netstat -r -f inet6 with the prefix and local routes, and a
// routing-socket listener hearing each change. The manager has lo0 and a cloned lo1.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "manager.h"
#include "plat/clib.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/in6.h"
#include "tools/route/inet_text.h"

namespace {

// Also serves as the group ID in as_client.
constexpr uid_t kNobody = 65534;
// A lifetime that does not end: ifconfig shows it as infinity, and the prefix list gives it back
// as 4294967295.
constexpr uint32_t kInfinite = 0xffffffffu;

// Runs fn in a forked client of the manager as uid (0: as this test): what it returns.
std::string as_client(uid_t uid, const std::function<std::string()> &fn)
{
    // Carries the child's text back to the test; the exit status only says whether the client
    // itself ran.
    int fds[2];
    if (pipe(fds) != 0)
        return "(pipe)";
    // The user is changed in a child, so the test process keeps its own rights for the next
    // client.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (uid != 0) {
            gid_t g = static_cast<gid_t>(uid);
            // The order matters: once the user ID is given up, the process may no longer change
            // its groups. All three IDs are set, so the client cannot switch back. A failure ends
            // the child with status 2 before fn runs.
            if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(2);
        }
        std::string r = fn();
        (void)!write(fds[1], r.data(), r.size());
        // Leaves without running the exit handlers and static destructors that the child copied
        // from the test process.
        _exit(0);
    }
    // While the parent held this end open, read would never report the end of the child's text.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        // Waits at most 60 seconds for each piece, so a client that hangs cannot stop the test for
        // good. A timeout ends the loop with the text received so far.
        if (poll(&p, 1, 60000) != 1)
            break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    // Closed before the wait: a child that is still writing then fails instead of blocking on a
    // full pipe.
    close(fds[0]);
    int st;
    // A client that does not end with status 0 has its status added to the text. Callers compare
    // the whole text, so "0" followed by a status no longer matches "0".
    if (!korvan_test::wait_bounded(pid, 20000, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += "(client: " + korvan_test::status_text(st) + ")";
    return out;
}

// Taking the array by reference keeps its size known to sizeof. A name of more than 15 characters
// is cut, and the last byte stays NUL.
void put_name(char (&dst)[16], const char *name)
{
    std::memset(dst, 0, sizeof dst);
    std::strncpy(dst, name, sizeof dst - 1);
}

struct sockaddr_in6 sin6(const char *text, uint32_t zone = 0)
{
    struct sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof sa);
    // The record starts with its own length, 28 bytes, and a family in the manager's numbering,
    // which the prefix list test reads back as 24. The host's own AF_INET6 is not used.
    sa.sin6_len = sizeof sa;
    sa.sin6_family = PLAT_AF_INET6;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // bad text marks the test as failed, but the record is still returned.
    EXPECT_TRUE(rtmsg::inet6_from_text(text, sa.sin6_addr.s6_addr)) << text;
    sa.sin6_scope_id = zone;
    return sa;
}

struct sockaddr_in6 mask6(int len)
{
    struct sockaddr_in6 m;
    std::memset(&m, 0, sizeof m);
    m.sin6_len = sizeof m;
    m.sin6_family = PLAT_AF_INET6;
    // Sets the leading len bits, highest bit of each byte first: a length of 20 gives ff ff f0. A
    // length of 0 leaves the mask empty, and len may not exceed 128, the bits in s6_addr.
    for (int b = 0; b < len; b++)
        m.sin6_addr.s6_addr[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    return m;
}

struct in6_aliasreq alias(const char *ifname, const char *addr, int plen, uint32_t zone = 0)
{
    struct in6_aliasreq r;
    std::memset(&r, 0, sizeof r);
    put_name(r.ifra_name, ifname);
    r.ifra_addr = sin6(addr, zone);
    r.ifra_prefixmask = mask6(plen);
    // Both lifetimes have to be filled in: left at 0 by the memset, the request would succeed and
    // make no address, as one row of the request table shows.
    r.ifra_lifetime.ia6t_vltime = r.ifra_lifetime.ia6t_pltime = kInfinite;
    return r;
}

struct in6_ifreq addr_req(const char *ifname, const char *addr, uint32_t zone = 0)
{
    struct in6_ifreq r;
    std::memset(&r, 0, sizeof r);
    put_name(r.ifr_name, ifname);
    // The address shares a union with the answers, so a get request overwrites it with, for
    // example, the lifetimes.
    r.ifr_ifru.ifru_addr = sin6(addr, zone);
    return r;
}

// One address request: the command and its record (bytes), and what root and an unprivileged
// client get (errno, 0 for success).
struct Row {
    const char *what;
    uint32_t cmd;
    std::vector<uint8_t> req;
    int as_root;
    int as_user;
};

// Copies the raw bytes of a record. The helpers clear their records with memset first, so padding
// and unused fields go out as zeros.
template <class R>
std::vector<uint8_t> bytes(const R &r)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// The errno of one request on a fresh IPv6 socket (0: success).
int request(uint32_t cmd, std::vector<uint8_t> req)
{
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    // Negative, so a failed socket cannot be taken for an errno of the request.
    if (s < 0)
        return -errno;
    // errno is kept before the close, which might change it.
    int r = clib_ioctl(s, cmd, req.data()) == 0 ? 0 : errno;
    clib_close(s);
    return r;
}

// The index of a manager's interface (its zone), from the interface list; 0 when none.
uint32_t if_index(const char *name)
{
    std::vector<uint8_t> buf(16 * IFREQ_SIZE);
    // The buffer field stays 0 here; the clib_embed record below gives its offset, with the buffer
    // and size that belong there.
    struct ifconf ifc = {static_cast<int32_t>(buf.size()), 0};
    struct clib_embed e = {offsetof(struct ifconf, ifc_buf), buf.data(), buf.size()};
    int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    uint32_t index = 0;
    // ifc_len now holds the bytes filled in. The bound on off + IFREQ_SIZE leaves out a record
    // that is only partly there.
    if (s >= 0 && clib_ioctl_embedded(s, SIOCGIFCONF, &ifc, sizeof ifc, &e, 1) == 0)
        for (size_t off = 0; off + IFREQ_SIZE <= static_cast<size_t>(ifc.ifc_len); off += IFREQ_SIZE) {
            const uint8_t *sa = buf.data() + off + IFREQ_ADDR_OFF;
            // An interface can have several records, one for each address, so the name alone is
            // not enough. The link-level record carries the index in bytes 2 and 3, low byte
            // first: 02 00 is 2, and 01 01 is 257.
            if (std::strncmp(reinterpret_cast<const char *>(buf.data() + off), name, IFREQ_NAMSIZ) == 0 &&
                sa[1] == PLAT_AF_LINK)
                index = static_cast<uint32_t>(sa[2] | sa[3] << 8);
        }
    clib_close(s);
    return index;
}

// One manager serves all the tests of the suite, so interfaces and addresses that one test leaves
// are there for the next. Tests that count or look for something missing depend on this.
class Ipv6Addresses : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new init_test::root_dir();
        chmod(root_->path().c_str(), 0755);  // clients of other users reach the manager's nodes
        // Set before the manager starts and inherited by each forked client, so that they all use
        // the same root.
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        manager_ = new init_test::manager(*root_, {});
    }
    static void TearDownTestSuite()
    {
        // The manager goes first, as it was started on the directory that root_ stands for.
        delete manager_;
        delete root_;
    }
    void SetUp() override
    {
        // The tests open sockets at once, so they wait for this node first; if it does not appear,
        // the failure shows the manager's log.
        ASSERT_TRUE(manager_->wait_path("/dev/socket/24")) << manager_->log_text();
        int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        struct ifreq r;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.ifr_name, "lo1");
        // Runs before each test, but lo1 outlives a test: it is created only while reading its
        // flags fails.
        if (clib_ioctl(s, SIOCGIFFLAGS, &r) != 0) {
            ASSERT_EQ(clib_ioctl(s, SIOCIFCREATE, &r), 0) << std::strerror(errno);
            ASSERT_EQ(clib_ioctl(s, SIOCGIFFLAGS, &r), 0);
            // The flags were read again after the creation, so the bits lo1 already has are
            // written back with the new one.
            r.ifr_flags |= 0x1;
            ASSERT_EQ(clib_ioctl(s, SIOCSIFFLAGS, &r), 0) << std::strerror(errno);
        }
        clib_close(s);
    }
    // Runs a tool on this suite's manager. Error output is merged into r.out, where the refused
    // cases look for their messages.
    korvan_test::ChildRun tool(const char *path, const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root_->path()};
        opt.merge_stderr = true;
        return korvan_test::run_child(argv, opt);
    }
    static init_test::root_dir *root_;
    static init_test::manager *manager_;
};
init_test::root_dir *Ipv6Addresses::root_;
init_test::manager *Ipv6Addresses::manager_;

TEST_F(Ipv6Addresses, EveryRequestWithItsErrorsAsRootAndAsAnotherUser)
{
    // An address both clients act on, and one only root may take away.
    ASSERT_EQ(request(SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:10::1", 64))), 0);
    ASSERT_EQ(request(SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:11::1", 64))), 0);

    // Takes the request by value, so each row changes a copy of its own before it becomes bytes.
    auto with = [](struct in6_aliasreq r, const std::function<void(struct in6_aliasreq &)> &f) {
        f(r);
        return bytes(r);
    };
    // The lifetime record of a set-lifetimes request lies where the address request's address
    // does: the address names the record, and its first eight bytes are the lifetimes. So the
    // request for 100e:0:807::1 sets 3600 s and 1800 s (10 0e 00 00, 08 07 00 00), and the one
    // for 2001:db8:10::1 asks for a valid lifetime of 0xb80d0120 s, past the clock's range.
    ASSERT_EQ(request(SIOCAIFADDR_IN6, bytes(alias("lo1", "100e:0:807::1", 64))), 0);
    struct if_laddrreq lif;
    std::memset(&lif, 0, sizeof lif);
    std::strcpy(lif.iflr_name, "lo1");
    lif.prefixlen = 64;
    struct sockaddr_in6 lifaddr = sin6("2001:db8:12::1");
    std::memcpy(lif.addr, &lifaddr, sizeof lifaddr);
    struct if_laddrreq lif_get = lif;
    // This one asks by prefix: it gives 2001:db8:10:: with length 64, and the manager has to find
    // the address under it. The add request, lif, names a whole address.
    lif_get.flags = IFLR_PREFIX;
    struct sockaddr_in6 pfx = sin6("2001:db8:10::");
    std::memcpy(lif_get.addr, &pfx, sizeof pfx);
    // The name and otherwise zeros; three rows and the seeds check below send it.
    uint8_t nd[72] = {};
    std::memcpy(nd, "lo1", 3);
    uint8_t flush[288] = {};
    std::memcpy(flush, "lo1", 3);
    struct ifreq generic;
    std::memset(&generic, 0, sizeof generic);
    std::strcpy(generic.ifr_name, "lo1");

    // Rows run in order on one manager and later ones see what earlier ones changed. The two
    // errors also show the order of the checks: a wrong family or an unknown zone is refused alike
    // for both clients, so it is found before the privilege check, while a bad mask gives the
    // other user EPERM. Deleting looks up the address before it checks the privilege; setting
    // lifetimes does it the other way round.
    const std::vector<Row> rows = {
        // Adding and updating.
        {"add", SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:13::1", 64)), 0, EPERM},
        {"update with the same length", SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:10::1", 64)), 0, EPERM},
        {"update with another length", SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:10::1", 48)), EINVAL, EPERM},
        {"prefix length 0", SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:14::1", 0)), EINVAL, EPERM},
        {"a mask that is not contiguous", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64), [](auto &r) { r.ifra_prefixmask.sin6_addr.s6_addr[15] = 1; }), EINVAL,
         EPERM},
        {"a mask longer than a socket address", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64), [](auto &r) { r.ifra_prefixmask.sin6_len = 29; }), EINVAL, EPERM},
        {"a link-local address of lo0's zone on lo1", SIOCAIFADDR_IN6, bytes(alias("lo1", "fe80::5", 64, 1)), EINVAL,
         EPERM},
        {"a zone that names no interface", SIOCAIFADDR_IN6, bytes(alias("lo1", "fe80::5", 64, 999)), ENXIO, ENXIO},
        {"the autoconf flag", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64), [](auto &r) { r.ifra_flags = IN6_IFF_AUTOCONF; }), EINVAL, EPERM},
        {"the no-DAD flag", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64), [](auto &r) { r.ifra_flags = IN6_IFF_NODAD; }), EINVAL, EPERM},
        {"a preferred lifetime beyond the valid one", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64),
              [](auto &r) {
                  // Each lifetime would be accepted alone; only 100 > 50 makes the request
                  // invalid.
                  r.ifra_lifetime.ia6t_pltime = 100;
                  r.ifra_lifetime.ia6t_vltime = 50;
              }),
         EINVAL, EPERM},
        {"a valid lifetime of 0 makes nothing", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:15::1", 64),
              [](auto &r) { r.ifra_lifetime.ia6t_pltime = r.ifra_lifetime.ia6t_vltime = 0; }),
         0, EPERM},
        {"an IPv4 address", SIOCAIFADDR_IN6,
         with(alias("lo1", "2001:db8:14::1", 64), [](auto &r) { r.ifra_addr.sin6_family = PLAT_AF_INET; }),
         EAFNOSUPPORT, EAFNOSUPPORT},
        // Reading: allowed to anyone.
        {"get the address", SIOCGIFADDR_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"get the mask", SIOCGIFNETMASK_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"get the flags", SIOCGIFAFLAG_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"get the lifetimes", SIOCGIFALIFETIME_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"get an address lo1 lacks", SIOCGIFADDR_IN6, bytes(addr_req("lo1", "2001:db8:99::1")), EADDRNOTAVAIL,
         EADDRNOTAVAIL},
        {"get the destination of a loopback", SIOCGIFDSTADDR_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), EINVAL,
         EINVAL},
        {"IPv6 counters of the interface", SIOCGIFSTAT_IN6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"ICMPv6 counters of the interface", SIOCGIFSTAT_ICMP6, bytes(addr_req("lo1", "2001:db8:10::1")), 0, 0},
        {"get the prefix form", SIOCGLIFADDR, bytes(lif_get), 0, 0},
        {"get neighbour-discovery parameters", SIOCGIFINFO_IN6, std::vector<uint8_t>(nd, nd + 72), 0, 0},
        // Lifetimes.
        {"set the lifetimes", SIOCSIFALIFETIME_IN6, bytes(addr_req("lo1", "100e:0:807::1")), 0, EPERM},
        {"set lifetimes that end past the clock's range", SIOCSIFALIFETIME_IN6,
         bytes(addr_req("lo1", "2001:db8:10::1")), EINVAL, EPERM},
        {"set the lifetimes of an address lo1 lacks", SIOCSIFALIFETIME_IN6, bytes(addr_req("lo1", "2001:db8:99::1")),
         EADDRNOTAVAIL, EPERM},
        // The address-and-prefix forms and neighbour-discovery settings.
        {"add in the address-and-prefix form", SIOCALIFADDR, bytes(lif), 0, EPERM},
        {"set neighbour-discovery flags", SIOCSIFINFO_FLAGS, std::vector<uint8_t>(nd, nd + 72), 0, EPERM},
        {"flush prefixes", SIOCSPFXFLUSH_IN6, std::vector<uint8_t>(flush, flush + 288), 0, EPERM},
        // Requests that carry no IPv6 or are served no longer.
        {"the generic set-address form", SIOCSIFADDR_GENERIC, bytes(generic), EOPNOTSUPP, EOPNOTSUPP},
        {"set the address in the address-request form", SIOCSIFADDR_IN6, bytes(addr_req("lo1", "2001:db8:10::1")),
         EINVAL, EINVAL},
        {"an old prefix request", SIOCGIFPREFIX_IN6, std::vector<uint8_t>(nd, nd + 72), EOPNOTSUPP, EOPNOTSUPP},
        // Deleting (the first row as the other user, the last as root).
        {"delete an address lo1 lacks", SIOCDIFADDR_IN6, bytes(addr_req("lo1", "2001:db8:99::1")), EADDRNOTAVAIL,
         EADDRNOTAVAIL},
        {"delete", SIOCDIFADDR_IN6, bytes(addr_req("lo1", "2001:db8:11::1")), 0, EPERM},
    };
    for (const Row &r : rows) {
        // The other user first, so that root's request finds the state the row was written for.
        std::string user = as_client(kNobody, [&] { return std::to_string(request(r.cmd, r.req)); });
        EXPECT_EQ(user, std::to_string(r.as_user)) << r.what << " as another user";
        std::string root = as_client(0, [&] { return std::to_string(request(r.cmd, r.req)); });
        EXPECT_EQ(root, std::to_string(r.as_root)) << r.what << " as root";
    }
    EXPECT_NE(manager_->log_text().find("prefix ioctls are now invalidated. please use ifconfig."), std::string::npos);

    // What the rows left: the lifetimes set, nothing made by a zero lifetime, the deleted one gone.
    struct in6_ifreq q = addr_req("lo1", "100e:0:807::1");
    std::vector<uint8_t> got = bytes(q);
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    // Sent directly and not through request, which would drop the answer.
    ASSERT_EQ(clib_ioctl(s, SIOCGIFALIFETIME_IN6, got.data()), 0);
    std::memcpy(&q, got.data(), sizeof q);
    EXPECT_EQ(q.ifr_ifru.ifru_lifetime.ia6t_vltime, 3600u);
    EXPECT_EQ(q.ifr_ifru.ifru_lifetime.ia6t_pltime, 1800u);
    // With a finite valid lifetime, the answer also holds the time at which the address ends.
    EXPECT_NE(q.ifr_ifru.ifru_lifetime.ia6t_expire, 0u);
    // 2001:db8:14::1 appears only in rows that must be refused, so finding it would mean that one
    // of them took effect after all.
    for (const char *gone : {"2001:db8:15::1", "2001:db8:11::1", "2001:db8:14::1"}) {
        std::vector<uint8_t> g = bytes(addr_req("lo1", gone));
        EXPECT_NE(clib_ioctl(s, SIOCGIFADDR_IN6, g.data()), 0) << gone;
        EXPECT_EQ(errno, EADDRNOTAVAIL) << gone;
    }
    // The prefix form's get found the address under its prefix; an unprivileged client reads
    // the interface parameters without the seeds of the temporary identifiers.
    std::vector<uint8_t> lg = bytes(lif_get);
    ASSERT_EQ(clib_ioctl(s, SIOCGLIFADDR, lg.data()), 0);
    std::memcpy(&lif_get, lg.data(), sizeof lif_get);
    struct sockaddr_in6 found;
    std::memcpy(&found, lif_get.addr, sizeof found);
    // The request ended in ::, so a last byte of 1 can only come from the address the manager
    // found.
    EXPECT_EQ(found.sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(lif_get.prefixlen, 64u);
    std::string seeds = as_client(kNobody, [&] {
        std::vector<uint8_t> r(nd, nd + 72);
        // Shows first that the request is allowed. request drops its answer, so the ioctl is sent
        // a second time to read the record.
        if (request(SIOCGIFINFO_IN6, r) != 0)
            return std::string("refused");
        int sock = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
        clib_ioctl(sock, SIOCGIFINFO_IN6, r.data());
        // All 24 bytes from 46 to 69 have to be 0 for this client; one that is not counts as a
        // seed shown.
        for (size_t i = 46; i < 70; i++)
            if (r[i] != 0)
                return std::string("seeds shown");
        return std::string("seeds hidden");
    });
    EXPECT_EQ(seeds, "seeds hidden");
    clib_close(s);
}

// A link-local address in the zone the interface and the client name it by: the client sees
// the zone only as the scope ID, in every answer.
TEST_F(Ipv6Addresses, ZonesReachClientsAsScopeIds)
{
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> add = bytes(alias("lo1", "fe80::77", 64));
    ASSERT_EQ(clib_ioctl(s, SIOCAIFADDR_IN6, add.data()), 0) << std::strerror(errno);
    // Named without a zone (the interface's is taken) and with it: the same address.
    uint32_t lo1 = if_index("lo1");
    // An index of 0 means that lo1 was not found, and 1 is lo0's zone, as the request table uses
    // it. Only a larger one can tell the two zones apart.
    ASSERT_GT(lo1, 1u);
    for (uint32_t zone : {0u, lo1}) {
        std::vector<uint8_t> g = bytes(addr_req("lo1", "fe80::77", zone));
        ASSERT_EQ(clib_ioctl(s, SIOCGIFADDR_IN6, g.data()), 0) << "zone " << zone << ": " << std::strerror(errno);
        struct in6_ifreq r;
        std::memcpy(&r, g.data(), sizeof r);
        struct sockaddr_in6 want = sin6("fe80::77");
        // Compares all 16 bytes with plain fe80::77. A zone kept inside the address would sit in
        // bytes 2 and 3 and read, for zone 2, as fe80:2::77.
        EXPECT_EQ(std::memcmp(&r.ifr_ifru.ifru_addr.sin6_addr, &want.sin6_addr, 16), 0) << "no zone inside";
        EXPECT_EQ(r.ifr_ifru.ifru_addr.sin6_scope_id, lo1);
    }
    // The interface list shows it the same way.
    std::vector<uint8_t> buf(16 * IFREQ_SIZE);
    struct ifconf ifc = {static_cast<int32_t>(buf.size()), 0};
    struct clib_embed e = {offsetof(struct ifconf, ifc_buf), buf.data(), buf.size()};
    int ls = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    ASSERT_EQ(clib_ioctl_embedded(ls, SIOCGIFCONF, &ifc, sizeof ifc, &e, 1), 0);
    int scoped = 0;
    for (size_t off = 0; off + IFREQ_SIZE <= static_cast<size_t>(ifc.ifc_len); off += IFREQ_SIZE) {
        struct sockaddr_in6 a;
        std::memcpy(&a, buf.data() + off + IFREQ_ADDR_OFF, sizeof a);
        // The first byte is enough to pick out link-local addresses here; the others these tests
        // add start with 0x20 or 0x10.
        if (a.sin6_family != PLAT_AF_INET6 || a.sin6_addr.s6_addr[0] != 0xfe)
            continue;
        scoped++;
        EXPECT_EQ(a.sin6_addr.s6_addr[2] | a.sin6_addr.s6_addr[3], 0) << "a zone inside an address of the list";
        EXPECT_NE(a.sin6_scope_id, 0u);
    }
    // An exact count, so it depends on what earlier tests left: the request table's fe80::5 rows
    // are refused and leave nothing. The ifconfig test leaves fe80::a on lo1 and would make it
    // three if it ran first.
    EXPECT_EQ(scoped, 2) << "fe80::1%lo0 and fe80::77%lo1";
    clib_close(ls);
    // Deleted by its full name, zone included, so the shared manager does not keep it for later
    // tests.
    std::vector<uint8_t> del = bytes(addr_req("lo1", "fe80::77", lo1));
    EXPECT_EQ(clib_ioctl(s, SIOCDIFADDR_IN6, del.data()), 0);
    clib_close(s);
}

// The prefix list as net.inet6.icmp6.nd6_prlist gives it to any client: the size first, ENOMEM
// for a buffer one byte short, then the records; the router list is empty (no routers yet).
TEST_F(Ipv6Addresses, PrefixListReadWithItsSize)
{
    ASSERT_EQ(request(SIOCAIFADDR_IN6, bytes(alias("lo1", "2001:db8:30::1", 64))), 0);
    // The two names differ only in their last number, which chooses the prefix list or the router
    // list.
    const int prlist[] = {4, 24, 58, 20}, drlist[] = {4, 24, 58, 19};
    for (uid_t uid : {uid_t(0), kNobody}) {
        std::string got = as_client(uid, [&] {
            size_t need = 0;
            // With no buffer the call only reports the size. It must be a whole number of 60-byte
            // records, the step of the loop below.
            if (clib_sysctl(prlist, 4, nullptr, &need, nullptr, 0) != 0 || need == 0 || need % 60 != 0)
                return "size " + std::to_string(need) + " errno " + std::to_string(errno);
            std::vector<uint8_t> buf(need - 1);
            size_t len = buf.size();
            // (The size needed reaches a client only with a successful answer: it asks first.)
            if (clib_sysctl(prlist, 4, buf.data(), &len, nullptr, 0) == 0 || errno != ENOMEM)
                return "one byte short: errno " + std::to_string(errno);
            buf.resize(need);
            len = need;
            if (clib_sysctl(prlist, 4, buf.data(), &len, nullptr, 0) != 0 || len != need)
                return std::string("the whole list: ") + std::strerror(errno);
            std::string found = "no record of 2001:db8:30::/64";
            for (size_t at = 0; at + 60 <= len; at += 60) {
                const uint8_t *r = buf.data() + at;
                struct sockaddr_in6 p;
                std::memcpy(&p, r, sizeof p);
                // In 2001:db8:30:: the bytes are 20 01 0d b8 00 30, so byte 5 tells this test's
                // prefix from those left by others. Byte 32 of the record is the prefix length.
                if (p.sin6_addr.s6_addr[5] != 0x30 || r[32] != 64)
                    continue;
                uint32_t raf, vltime, state, refs;
                uint16_t ifindex;
                // The address takes the first 28 bytes, and the other fields are read at fixed
                // offsets behind it. They are copied out because a byte buffer promises no
                // alignment for wider types.
                std::memcpy(&raf, r + 28, 4);
                std::memcpy(&vltime, r + 36, 4);
                std::memcpy(&state, r + 48, 4);
                std::memcpy(&refs, r + 52, 4);
                std::memcpy(&ifindex, r + 56, 2);
                // The fields go into one text, so a single comparison in the parent covers them
                // and a failure shows them all.
                found = "len " + std::to_string(p.sin6_len) + " family " + std::to_string(p.sin6_family) + " raf " +
                        std::to_string(raf) + " vltime " + std::to_string(vltime) + " state " + std::to_string(state) +
                        " refs " + std::to_string(refs) + " index " + std::to_string(ifindex);
            }
            // Starts at 99, so a 0 in the result has to come from the call.
            size_t routers = 99;
            clib_sysctl(drlist, 4, nullptr, &routers, nullptr, 0);
            int zero = 0;
            // Tries to set the list. Root is expected to get EPERM as well: the list can only be
            // read.
            int wrote = clib_sysctl(prlist, 4, nullptr, nullptr, &zero, sizeof zero) == 0 ? 0 : errno;
            return found + " routers " + std::to_string(routers) + " write " + std::to_string(wrote);
        });
        // The valid lifetime is the infinite one that alias() fills in, and the single reference
        // is the one address added above.
        EXPECT_EQ(got, "len 28 family 24 raf 1 vltime 4294967295 state 1 refs 1 index " +
                           std::to_string(if_index("lo1")) + " routers 0 write " + std::to_string(EPERM))
            << "as uid " << uid;
    }
}

TEST_F(Ipv6Addresses, IfconfigNetstatAndTheRoutingSocket)
{
    korvan_test::ChildRun r = tool(IFCONFIG, {"lo0"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("\tinet6 ::1 prefixlen 128 nodad\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tinet6 fe80::1%lo0 prefixlen 64\n"), std::string::npos) << r.out;

    // A listener hears every change from here on.
    std::string mon_file = root_->path() + "/monitor.out";
    // The listener runs beside the test to its end and writes to a file, which heard() searches.
    pid_t mon = fork();
    if (mon == 0) {
        // With exec the shell is replaced by the route tool, so mon is the listener's own process
        // and the SIGTERM at the end reaches it.
        std::string cmd = std::string("exec ") + ROUTE + " -n monitor > " + mon_file + " 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    // Looks for the text up to 100 times, a tenth of a second apart, and reads the whole file
    // again each time. After a miss it asks for the route to ::1, which gives the listener a
    // message to report.
    auto heard = [&](const std::string &text) {
        for (int i = 0; i < 100; i++) {
            std::ifstream in(mon_file);
            std::stringstream all;
            all << in.rdbuf();
            if (all.str().find(text) != std::string::npos)
                return true;
            tool(ROUTE, {"-n", "get", "::1"});
            usleep(100000);
        }
        return false;
    };
    // Has to succeed before the first change: a message sent before the listener has its socket
    // open would not be heard. RTM_GET comes from heard()'s own route requests.
    ASSERT_TRUE(heard("RTM_GET")) << "the listener is there";

    struct Add {
        std::vector<std::string> words;
        std::string line;
    };
    // Some lines show what ifconfig fills in: no length means 64, and deprecated becomes a
    // preferred lifetime of 0 with an endless valid one. A zone given by name or by index is
    // printed by name.
    const std::vector<Add> adds = {
        {{"lo1", "inet6", "2001:db8:20::1/64"}, "\tinet6 2001:db8:20::1 prefixlen 64\n"},
        {{"lo1", "inet6", "2001:db8:21::1", "prefixlen", "56", "pltime", "1000", "vltime", "2000"},
         "\tinet6 2001:db8:21::1 prefixlen 56 pltime 1000 vltime 2000\n"},
        {{"lo1", "inet6", "2001:db8:22::1", "anycast"}, "\tinet6 2001:db8:22::1 prefixlen 64 anycast\n"},
        {{"lo1", "inet6", "2001:db8:23::1/64", "deprecated"},
         "\tinet6 2001:db8:23::1 prefixlen 64 deprecated pltime 0 vltime infinity\n"},
        {{"lo1", "inet6", "fe80::9%lo1"}, "\tinet6 fe80::9%lo1 prefixlen 64\n"},
        {{"lo1", "inet6", "fe80::a%" + std::to_string(if_index("lo1")) + "/64"}, "\tinet6 fe80::a%lo1 prefixlen 64\n"},
    };
    for (const Add &a : adds) {
        r = tool(IFCONFIG, a.words);
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
    }
    // Listed once after all the additions, so each address must also have survived the ones added
    // after it.
    r = tool(IFCONFIG, {"lo1"});
    for (const Add &a : adds)
        EXPECT_NE(r.out.find(a.line), std::string::npos) << a.line << "in\n" << r.out;

    // Refused: by the manager (1) or by ifconfig's own check of the words (2).
    struct Refused {
        std::vector<std::string> words;
        int status;
        std::string says;
    };
    // Status 2 goes with words that are wrong in themselves, such as length 129. Length 0, another
    // interface's zone and a preferred lifetime of 20 over a valid one of 10 get past ifconfig,
    // and the manager refuses them.
    const std::vector<Refused> refused = {
        {{"lo1", "inet6", "fe80::b%lo0"}, 1, "Invalid argument"},
        {{"lo1", "inet6", "2001:db8:24::1/0"}, 1, "Invalid argument"},
        {{"lo1", "inet6", "2001:db8:24::1/129"}, 2, "not a prefix length"},
        {{"lo1", "inet6", "2001:db8:24::1", "pltime", "20", "vltime", "10"}, 1, "Invalid argument"},
        {{"lo1", "inet6", "2001:db8:24::1%lo1"}, 2, "only link-local"},
        {{"lo1", "inet6", "fe80::b%nosuch0"}, 2, "no such interface"},
    };
    for (const Refused &f : refused) {
        r = tool(IFCONFIG, f.words);
        EXPECT_EQ(r.exit_code(), f.status) << r.describe();
        EXPECT_NE(r.out.find(f.says), std::string::npos) << r.describe();
    }

    // The prefix routes and the local routes (through lo0) of the addresses.
    r = tool(NETSTAT, {"-r", "-f", "inet6"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    // Searches r as it is at the call, so r must hold netstat's output by then. The space after
    // the destination keeps 2001:db8:20::1 from matching a longer one; the result is empty when
    // there is no such route.
    auto route_line = [&](const std::string &dst) {
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(dst + " ", 0) == 0)
                return line;
        return std::string();
    };
    for (const char *prefix : {"2001:db8:20::/64", "2001:db8:21::/56", "fe80::%lo1/64", "fe80::%lo0/64"})
        EXPECT_NE(route_line(prefix), "") << prefix << " in\n" << r.out;
    for (const char *local : {"2001:db8:20::1", "fe80::9%lo1", "::1"}) {
        std::string line = route_line(local);
        // A host route that is up. It goes through lo0 even for the addresses that belong to lo1.
        EXPECT_NE(line.find(" UH"), std::string::npos) << local << " in\n" << r.out;
        EXPECT_NE(line.find("lo0"), std::string::npos) << local << " in\n" << r.out;
    }
    // Goes through every link-local address in the output: "fe80:" must be followed at once by a
    // second colon, where a zone left inside would print as, for example, fe80:2::9.
    for (size_t at = r.out.find("fe80:"); at != std::string::npos; at = r.out.find("fe80:", at + 1))
        EXPECT_EQ(r.out.substr(at, 6), "fe80::") << "a zone inside an address\n" << r.out;

    // Deleted: the address and its routes go.
    r = tool(IFCONFIG, {"lo1", "inet6", "2001:db8:20::1", "delete"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(IFCONFIG, {"lo1", "inet6", "fe80::9%lo1", "-alias"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(IFCONFIG, {"lo1"});
    EXPECT_EQ(r.out.find("2001:db8:20::1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fe80::9"), std::string::npos) << r.out;
    // Fetched again because route_line reads r, which held ifconfig's listing until here.
    r = tool(NETSTAT, {"-r", "-f", "inet6"});
    EXPECT_EQ(route_line("2001:db8:20::/64"), "") << r.out;
    EXPECT_EQ(route_line("2001:db8:20::1"), "") << r.out;
    EXPECT_EQ(route_line("fe80::9%lo1"), "") << r.out;
    // fe80::9 and fe80::a share this prefix route, so removing one address must not take it away.
    EXPECT_NE(route_line("fe80::%lo1/64"), "") << "the link-local prefix stays with fe80::a\n" << r.out;

    // What the listener heard of it, with zones as scope IDs.
    EXPECT_TRUE(heard("2001:db8:20::1")) << "nothing of the deletion";
    // Both the additions and the deletions have to be reported, and the link-local address has to
    // appear with its zone as a suffix.
    for (const char *text : {"RTM_NEWADDR", "RTM_DELADDR", "RTM_ADD", "RTM_DELETE", "2001:db8:21::", "fe80::9%lo1"})
        EXPECT_TRUE(heard(text)) << text;
    kill(mon, SIGTERM);
    int st;
    // Collects the listener, waiting at most 5 seconds for it to end.
    korvan_test::wait_bounded(mon, 5000, &st);
}

}  // namespace
