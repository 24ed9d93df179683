// What the manager keeps of local sockets, seen by clients: the control-block listings
// (net.local.stream.pcblist, net.local.dgram.pcblist) decoded record by record, the
// description of a socket, and that nothing stays behind: connections a closed listener
// never accepted, sockets held only by their own rights in flight, names after their sockets.
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "local_env.h"
#include "plat/clib.h"

namespace {

using namespace unixtest;

constexpr int kNet = 4, kLocal = 1;
constexpr size_t kRecord = 640;

uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t get64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The number of the "pcblist" node below net.local.<type>, from a query of its children.
int pcblist_node(int type)
{
    int q[] = {kNet, kLocal, type, -2};
    uint8_t rec[96] = {};
    uint32_t vers = 0x01000000u;
    std::memcpy(rec, &vers, 4);
    std::vector<uint8_t> kids(96 * 16);
    size_t len = kids.size();
    CK(clib_sysctl(q, 4, kids.data(), &len, rec, sizeof rec) == 0);
    for (size_t off = 0; off + 96 <= len; off += 96)
        if (std::strcmp(reinterpret_cast<const char *>(&kids[off + 8]), "pcblist") == 0)
            return int(get32(&kids[off + 4]));
    child_fail(__FILE__, __LINE__, "no pcblist node");
}

struct Pcb {
    uint64_t pcb, so;
    uint32_t family, type, flags, state;
    uint64_t rcv_cc, snd_cc;
    std::string local, peer;
    uint8_t local_len;
    uint64_t conn;
};

std::vector<Pcb> pcblist(int type)
{
    int node = pcblist_node(type);
    int name[] = {kNet, kLocal, type, node, 0, 0, int(kRecord), INT_MAX};
    size_t len = 0;
    CK(clib_sysctl(name, 8, nullptr, &len, nullptr, 0) == 0);
    // Asked without a buffer, the length leaves room for more records than there are.
    CK(len % kRecord == 0 && len >= 20 * kRecord);
    std::vector<uint8_t> buf(len);
    CK(clib_sysctl(name, 8, buf.data(), &len, nullptr, 0) == 0);
    CK(len % kRecord == 0);
    std::vector<Pcb> out;
    for (size_t off = 0; off < len; off += kRecord) {
        const uint8_t *r = &buf[off];
        Pcb p{};
        p.pcb = get64(r);
        CK(get64(r + 8) == 0);
        p.so = get64(r + 16);
        p.family = get32(r + 24);
        p.type = get32(r + 28);
        p.flags = get32(r + 36);
        p.state = get32(r + 40);
        p.rcv_cc = get64(r + 56);
        p.snd_cc = get64(r + 64);
        p.local_len = r[72];
        CK(r[73] == 1);
        p.local.assign(reinterpret_cast<const char *>(r + 74), strnlen(reinterpret_cast<const char *>(r + 74), 262));
        p.peer.assign(reinterpret_cast<const char *>(r + 338), strnlen(reinterpret_cast<const char *>(r + 338), 262));
        p.conn = get64(r + 616);
        out.push_back(p);
    }
    // A probe naming another record size still answers in the listing's own records (the
    // blocks may have changed since the fetch: the collector runs meanwhile).
    name[6] = 100;
    size_t probed = 0;
    CK(clib_sysctl(name, 8, nullptr, &probed, nullptr, 0) == 0);
    CK(probed % kRecord == 0 && probed >= 20 * kRecord);
    // A record size other than the listing's own is refused for a fetch.
    size_t small = 100;
    uint8_t junk[100];
    CK(clib_sysctl(name, 8, junk, &small, nullptr, 0) == -1 && errno == EINVAL);
    return out;
}

const Pcb *find_local(const std::vector<Pcb> &v, const std::string &name)
{
    for (const Pcb &p : v)
        if (p.local == name)
            return &p;
    return nullptr;
}

int bound(int type, const char *path)
{
    int s = clib_socket(PLAT_AF_LOCAL, type, 0);
    CK(s >= 0);
    LocalAddr a = local_addr(path);
    CK(clib_bind(s, &a, addr_len(a)) == 0);
    return s;
}

TEST_F(LocalTest, ListingsDescribeEveryControlBlock)
{
    clients({[&] {
        size_t streams = pcblist(PLAT_SOCK_STREAM).size();
        size_t dgrams = pcblist(PLAT_SOCK_DGRAM).size();
        int l = bound(PLAT_SOCK_STREAM, name("listed").c_str());
        CK(clib_listen(l, 1) == 0);
        int c = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
        LocalAddr a = local_addr(name("listed").c_str());
        CK(clib_connect(c, &a, addr_len(a)) == 0);
        CK(clib_write(c, "12345", 5) == 5);
        int d = bound(PLAT_SOCK_DGRAM, name("dlisted").c_str());

        std::vector<Pcb> s = pcblist(PLAT_SOCK_STREAM);
        // The listener, the connecting socket and the connection waiting for accept.
        CK(s.size() == streams + 3);
        // The listener and its waiting connection (which takes a copy of its name).
        const Pcb *lp = nullptr;
        int named = 0;
        for (const Pcb &p : s)
            if (p.local == name("listed")) {
                named++;
                if (p.conn == 0)
                    lp = &p;
            }
        CK(named == 2);
        CK(lp != nullptr && lp->family == 1 && lp->type == PLAT_SOCK_STREAM);
        CK(lp->local_len == 2 + name("listed").size());
        CK(lp->pcb != 0 && lp->so != 0);
        int peers = 0;
        for (const Pcb &p : s)
            if (p.peer == name("listed")) {
                peers++;
                CK(p.conn != 0);
            }
        // The connecting side names the listener as its peer; the waiting one holds the data.
        CK(peers == 1);
        bool data_seen = false;
        for (const Pcb &p : s)
            data_seen |= p.rcv_cc == 5;
        CK(data_seen);
        std::vector<Pcb> g = pcblist(PLAT_SOCK_DGRAM);
        CK(g.size() == dgrams + 1);
        CK(find_local(g, name("dlisted")) != nullptr && find_local(s, name("dlisted")) == nullptr);
        CK(clib_close(c) == 0 && clib_close(l) == 0 && clib_close(d) == 0);
        CK(pcblist(PLAT_SOCK_STREAM).size() == streams);
        CK(pcblist(PLAT_SOCK_DGRAM).size() == dgrams);
    }});
}

TEST_F(LocalTest, AClosedListenerFreesWhatItNeverAccepted)
{
    clients({[&] {
        size_t base = pcblist(PLAT_SOCK_STREAM).size();
        int l = bound(PLAT_SOCK_STREAM, name("pending").c_str());
        CK(clib_listen(l, 8) == 0);
        std::vector<int> s;
        for (int i = 0; i < 6; i++) {
            int c = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
            LocalAddr a = local_addr(name("pending").c_str());
            CK(clib_connect(c, &a, addr_len(a)) == 0);
            CK(clib_write(c, "data", 4) == 4);
            s.push_back(c);
        }
        CK(pcblist(PLAT_SOCK_STREAM).size() == base + 1 + 12);
        CK(clib_close(l) == 0);
        // Only the connecting sockets are left, each told that its connection went.
        CK(pcblist(PLAT_SOCK_STREAM).size() == base + 6);
        for (int c : s) {
            char ch;
            ssize_t n = clib_read(c, &ch, 1);
            CK(n == 0 || (n == -1 && errno == ECONNRESET));
            CK(clib_close(c) == 0);
        }
        CK(pcblist(PLAT_SOCK_STREAM).size() == base);
    }});
}

// Sends descriptor fd over s in a rights message with one byte.
void pass(int s, int fd)
{
    std::vector<uint8_t> c(16);
    uint32_t len = 16;
    int32_t level = PLAT_SOL_SOCKET, type = PLAT_SCM_RIGHTS;
    std::memcpy(&c[0], &len, 4);
    std::memcpy(&c[4], &level, 4);
    std::memcpy(&c[8], &type, 4);
    std::memcpy(&c[12], &fd, 4);
    struct iovec v{const_cast<char *>("r"), 1};
    struct clib_msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = c.data();
    m.msg_controllen = 16;
    CK(clib_sendmsg(s, &m, 0) == 1);
}

// Receives one descriptor from s.
int take(int s)
{
    uint8_t c[16] = {};
    char b;
    struct iovec v{&b, 1};
    struct clib_msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = c;
    m.msg_controllen = sizeof c;
    CK(clib_recvmsg(s, &m, 0) == 1 && m.msg_controllen == 16);
    int fd;
    std::memcpy(&fd, c + 12, 4);
    return fd;
}

TEST_F(LocalTest, SocketsHeldOnlyByTheirOwnRightsAreCollected)
{
    clients({[&] {
        size_t base = pcblist(PLAT_SOCK_STREAM).size();
        int sv[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv) == 0);
        // sv[1] travels into its own receive buffer; then both ends are closed.
        pass(sv[0], sv[1]);
        CK(clib_close(sv[1]) == 0);
        CK(clib_close(sv[0]) == 0);
        CK(eventually([&] { return pcblist(PLAT_SOCK_STREAM).size() == base; }));
        // A ring of two: an end of each pair in the other pair's buffer.
        size_t dbase = pcblist(PLAT_SOCK_DGRAM).size();
        int a[2], b[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, a) == 0);
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, b) == 0);
        pass(a[0], b[1]);
        pass(b[0], a[1]);
        for (int fd : {a[0], a[1], b[0], b[1]})
            CK(clib_close(fd) == 0);
        bool gone = eventually([&] {
            return pcblist(PLAT_SOCK_STREAM).size() == base && pcblist(PLAT_SOCK_DGRAM).size() == dbase;
        });
        if (!gone)
            std::fprintf(stderr, "streams %zu (base %zu) dgrams %zu (base %zu)\n", pcblist(PLAT_SOCK_STREAM).size(), base,
                         pcblist(PLAT_SOCK_DGRAM).size(), dbase);
        CK(gone);
    }});
}

TEST_F(LocalTest, TheCollectorLeavesWhatAClientCanStillReceive)
{
    clients({[&] {
        size_t base = pcblist(PLAT_SOCK_STREAM).size();
        int x[2], y[2], z[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, x) == 0);
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, y) == 0);
        // x[1] waits in y[1], which this client still holds; its own descriptor goes.
        pass(y[0], x[1]);
        CK(clib_close(x[1]) == 0);
        // Garbage made after it: once that is collected, a collection has seen x[1].
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, z) == 0);
        pass(z[0], z[1]);
        CK(clib_close(z[0]) == 0 && clib_close(z[1]) == 0);
        CK(eventually([&] { return pcblist(PLAT_SOCK_STREAM).size() == base + 4; }));
        int got = take(y[1]);
        CK(clib_write(x[0], "alive", 5) == 5);
        char buf[8];
        CK(clib_read(got, buf, 5) == 5 && std::memcmp(buf, "alive", 5) == 0);
        for (int fd : {got, x[0], y[0], y[1]})
            CK(clib_close(fd) == 0);
        CK(pcblist(PLAT_SOCK_STREAM).size() == base);
    }});
}

TEST_F(LocalTest, TheBoundNameIsInTheDescriptorsInformation)
{
    clients({[&] {
        // Unbound, the descriptor's path is the socket path; bound, its tail is the name.
        int u = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
        struct _fdinfo info;
        char path[256] = {};
        CK(clib_fdinfo(u, &info, path, sizeof path) >= 0);
        CK(std::string(path) == "/dev/socket/1");
        int s = bound(PLAT_SOCK_STREAM, name("info").c_str());
        // Asked after other requests of other sockets (each may be served by another proc).
        for (int i = 0; i < 3; i++) {
            std::memset(path, 0, sizeof path);
            CK(clib_fdinfo(s, &info, path, sizeof path) >= 0);
            CK(std::string(path) == name("info"));
            CK(clib_fdinfo(u, &info, path, sizeof path) >= 0);
            CK(std::string(path) == "/dev/socket/1");
        }
        CK(clib_close(s) == 0 && clib_close(u) == 0);
    }});
}

TEST_F(LocalTest, TheDescriptionNamesTypeAndBoundName)
{
    clients({[&] {
        int s = bound(PLAT_SOCK_STREAM, name("info").c_str());
        int u = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
        int d = bound(PLAT_SOCK_DGRAM, name("dinfo").c_str());
        char text[128] = {};
        CK(clib_describe(s, text, sizeof text) >= 0);
        CK(std::string(text) == "UDS S " + name("info"));
        CK(clib_describe(u, text, sizeof text) >= 0);
        CK(std::string(text) == "UDS S ");
        CK(clib_describe(d, text, sizeof text) >= 0);
        CK(std::string(text) == "UDS D " + name("dinfo"));
        CK(clib_close(s) == 0 && clib_close(u) == 0 && clib_close(d) == 0);
    }});
}

TEST_F(LocalTest, ANameOutlivesItsSocketUntilUnlinked)
{
    clients({[&] {
        std::string node = name("again");
        int s = bound(PLAT_SOCK_DGRAM, name("again").c_str());
        CK(clib_close(s) == 0);
        struct stat st;
        CK(lstat(node.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
        int t = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        LocalAddr a = local_addr(name("again").c_str());
        CK_ERR(clib_bind(t, &a, addr_len(a)), EADDRINUSE);
        CK_ERR(clib_sendto(t, "x", 1, 0, &a, addr_len(a)), ECONNREFUSED);
        CK(unlink(node.c_str()) == 0);
        CK_ERR(clib_sendto(t, "x", 1, 0, &a, addr_len(a)), ENOENT);
        // Unlinked, the name can be bound again, and then names the new socket only.
        CK(clib_bind(t, &a, addr_len(a)) == 0);
        int u = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        CK(clib_sendto(u, "y", 1, 0, &a, addr_len(a)) == 1);
        char c = 0;
        CK(clib_recv(t, &c, 1, 0) == 1 && c == 'y');
        CK(clib_close(t) == 0 && clib_close(u) == 0);
    }});
}

}  // namespace
