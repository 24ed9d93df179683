// Fuzz target: a client that speaks the message-passing transport itself to a server of this
// process (two receiving threads, unblock and disconnect pulses on): hellos well and badly
// formed, frames of every type with descriptors attached, requests posted in the slots with
// any ranges, and a region grown, shrunk (where its seals allow) or resized after the set-up.
// The input is a sequence of operations. After each input the client's connections are closed
// and the server must be back where it started: no descriptor of the server's kept, no map of
// a region left; a server that crashed, hung or leaked fails the input.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../platform/src/ipc/wire.h"
#include "plat/kernel.h"
#include "plat/pathspace.h"

namespace w = plat::ipc::wire;

namespace {

constexpr const char *kPath = "/dev/fuzz-transport";
int g_chid = -1;
std::atomic<long> g_served{0};

void serve()
{
    std::vector<uint8_t> buf(4096);
    for (;;) {
        _msg_info info;
        int rcvid = MsgReceive(g_chid, buf.data(), buf.size(), &info);
        if (rcvid < 0)
            return;
        if (rcvid == 0) {
            _pulse p;
            memcpy(&p, buf.data(), sizeof p);
            if (p.code == PULSE_CODE_DISCONNECT)
                plat_scoid_release(p.scoid);
            continue;
        }
        ++g_served;
        // Every way of answering: descriptors taken and sent back, reads and writes at
        // offsets, an error, a reply.
        int fds[w::kMaxFds];
        int n = plat_msg_fds_r(rcvid, fds, w::kMaxFds);
        for (int i = 0; i < n; ++i)
            close(fds[i]);
        uint8_t b = info.msglen ? buf[0] : 0;
        if (b & 1)
            MsgRead_r(rcvid, buf.data(), buf.size(), b);
        if (b & 2)
            MsgWrite_r(rcvid, buf.data(), 64, b >> 2);
        if (b & 4) {
            MsgError_r(rcvid, EINVAL);
            continue;
        }
        if (b & 8) {
            int back = open("/dev/null", O_RDONLY | O_CLOEXEC);
            plat_msg_reply_fds_r(rcvid, &back, 1);
            close(back);
        }
        MsgReply_r(rcvid, 0, buf.data(), info.msglen < 32 ? info.msglen : 32);
    }
}

// Descriptors of the kinds the inputs make and the server takes: sockets, regions, /dev/null
// (not those the fuzzer itself opens for its corpus and output).
int count_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char link[300], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t k = readlink(link, target, sizeof target - 1);
        if (k <= 0)
            continue;
        target[k] = '\0';
        n += strncmp(target, "socket:", 7) == 0 || strstr(target, "fuzz-region") != nullptr ||
             strcmp(target, "/dev/null") == 0;
    }
    closedir(d);
    return n;
}

int count_maps()
{
    FILE *f = fopen("/proc/self/maps", "r");
    char line[512];
    int n = 0;
    while (fgets(line, sizeof line, f))
        n += strstr(line, "fuzz-region") != nullptr;
    fclose(f);
    return n;
}

int g_fds0 = -1, g_maps0 = -1;

void start()
{
    char root[] = "/tmp/korvan-fuzz-transport-XXXXXX";
    if (!mkdtemp(root))
        abort();
    setenv("KORVAN_ROOT", root, 1);
    static std::string dir = root;
    atexit([] {
        std::string rm = "rm -rf " + dir;
        (void)!system(rm.c_str());
    });
    g_chid = ChannelCreate(CHF_UNBLOCK | CHF_DISCONNECT);
    if (g_chid < 0 || plat_channel_listen(g_chid, "/dev/fuzz-transport", 0600, nullptr) < 0)
        abort();
    (void)kPath;
    std::thread(serve).detach();
    std::thread(serve).detach();
}

// The input, read a byte or a word at a time; zeros past its end.
struct Input {
    const uint8_t *p;
    size_t n, at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    uint64_t big() { return uint64_t(word()) | uint64_t(word()) << 32; }
};

struct Client {
    int sock = -1;
    int region = -1;
    uint8_t *map = nullptr;
    size_t map_len = 0;
};

int make_region(uint64_t size, bool seal)
{
    int fd = int(syscall(SYS_memfd_create, "fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0)
        abort();
    if (seal)
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    return fd;
}

void send_frame(int s, const void *buf, size_t len, const int *fds, int nfds)
{
    iovec v{const_cast<void *>(buf), len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(20 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    if (nfds > 0) {
        m.msg_control = ctl;
        m.msg_controllen = CMSG_SPACE(size_t(nfds) * sizeof(int));
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(size_t(nfds) * sizeof(int));
        memcpy(CMSG_DATA(cm), fds, size_t(nfds) * sizeof(int));
    }
    sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads whatever the server sent (welcomes, descriptors of replies), closing descriptors.
void drain(int s)
{
    for (int k = 0; k < 64; ++k) {
        uint8_t buf[64];
        alignas(cmsghdr) char ctl[CMSG_SPACE(20 * sizeof(int))];
        iovec v{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t r = recvmsg(s, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == ECONNRESET)
            continue;
        for (cmsghdr *cm = r >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm)) {
            size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t j = 0; j < n; ++j) {
                int fd;
                memcpy(&fd, CMSG_DATA(cm) + j * sizeof(int), sizeof fd);
                close(fd);
            }
        }
        if (r <= 0)
            return;
    }
}

void close_client(Client &c)
{
    if (c.map)
        munmap(c.map, c.map_len);
    if (c.region >= 0)
        close(c.region);
    if (c.sock >= 0)
        close(c.sock);
    c = Client{};
}

// Whether the client may touch these bytes of its map: the region may have been shrunk under
// it (a store past the file's end faults in the client, which is not what is being tried here).
bool mapped(const Client &c, size_t off, size_t len)
{
    struct stat st;
    return c.map && off + len <= c.map_len && fstat(c.region, &st) == 0 && off + len <= size_t(st.st_size);
}

void op(Input &in, Client *clients)
{
    Client &c = clients[in.byte() % 3];
    uint8_t what = in.byte();
    int nfds = in.byte() % 20;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> fds(size_t(nfds), null_fd);
    switch (what % 10) {
    case 0: {  // connect, and a hello (well formed or not) with a region
        close_client(c);
        c.sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (plat_path_unix_connect(c.sock, kPath) != 0)
            break;
        uint16_t slots = uint16_t(in.byte() % 70);
        uint64_t size = w::region_min(slots) + (in.word() & 0xfffff);
        c.region = make_region(size, !(in.byte() & 0x80));
        c.map_len = size_t(size);
        c.map = static_cast<uint8_t *>(mmap(nullptr, c.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, c.region, 0));
        uint8_t f[w::kFrameMax + 8];
        size_t n = w::build_hello(f, w::Hello{in.byte() & 1 ? in.word() : w::kRegionMagic,
                                              uint16_t(in.byte() & 1 ? in.byte() : w::kVersion), slots, c.sock, 1,
                                              in.byte()});
        if (in.byte() & 1)
            n = in.byte() % sizeof f;
        fds.insert(fds.begin(), c.region);
        send_frame(c.sock, f, n, fds.data(), in.byte() & 1 ? int(fds.size()) : 1);
        break;
    }
    case 1: {  // any frame, any bytes, with descriptors
        if (c.sock < 0)
            break;
        uint8_t f[40];
        size_t n = in.byte() % sizeof f;
        for (size_t i = 0; i < n; ++i)
            f[i] = in.byte();
        send_frame(c.sock, f, n, fds.data(), nfds);
        break;
    }
    case 2: {  // a well-formed frame of a given type
        if (c.sock < 0)
            break;
        uint8_t f[w::kFrameMax];
        size_t n;
        switch (in.byte() % 4) {
        case 0: n = w::build_bell(f); break;
        case 1: n = w::build_unblock(f, w::Unblock{uint16_t(in.byte() % 70), uint16_t(in.byte() % 3), in.word()}); break;
        case 2: n = w::build_fds(f, w::kFds, w::Fds{uint16_t(in.byte() % 70), uint16_t(nfds), in.word()}); break;
        default: n = w::build_pulse(f, w::PulseEvent{int32_t(in.word()), 1, 10, 0}); break;
        }
        send_frame(c.sock, f, n, fds.data(), nfds);
        break;
    }
    case 3: {  // post a request in a slot, with any description
        unsigned slot = in.byte() % 64;
        if (!mapped(c, w::slot_offset(slot), sizeof(w::Slot)))
            break;
        auto *s = reinterpret_cast<w::Slot *>(c.map + w::slot_offset(slot));
        s->tag = in.word();
        s->flags = in.byte() & 1;
        s->fds_in = uint8_t(in.byte() % 20);
        s->send_len = in.word() & 0x3ffff;
        s->reply_len = in.word() & 0x3ffff;
        s->send_off = in.byte() & 1 ? in.big() : in.word() & 0x1fffff;
        s->reply_off = in.byte() & 1 ? in.big() : in.word() & 0x1fffff;
        if (in.byte() & 1)
            memset(c.map + w::slot_offset(slot) + w::kSlotInline, in.byte(), w::kInlineBytes);
        s->state.store(w::kPosted);
        uint8_t f[w::kFrameMax];
        send_frame(c.sock, f, w::build_bell(f), nullptr, 0);
        break;
    }
    case 4:  // the region grown, or shrunk where its seals allow
        if (c.region >= 0)
            (void)!ftruncate(c.region, off_t(in.word() & 0x3fffff));
        break;
    case 5: {  // change a slot's state under the server
        unsigned slot = in.byte() % 8;
        if (mapped(c, w::slot_offset(slot), sizeof(w::Slot)))
            reinterpret_cast<w::Slot *>(c.map + w::slot_offset(slot))->state.store(in.byte() % 5);
        break;
    }
    case 6:  // shut one direction
        if (c.sock >= 0)
            shutdown(c.sock, in.byte() % 3);
        break;
    case 7:
        close_client(c);
        break;
    default:
        if (c.sock >= 0)
            drain(c.sock);
        break;
    }
    close(null_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        g_fds0 = count_fds();
        g_maps0 = count_maps();
    }
    Input in{data, size};
    Client clients[3];
    for (int k = 0; k < 64 && in.more(); ++k)
        op(in, clients);
    for (Client &c : clients) {
        if (c.sock >= 0)
            drain(c.sock);
        close_client(c);
    }
    // Everything the connections held goes with them, soon.
    for (int i = 0; i < 2000; ++i) {
        if (count_fds() <= g_fds0 && count_maps() <= g_maps0)
            return 0;
        usleep(1000);
    }
    fprintf(stderr, "the server kept %d descriptors and %d region maps after the input\n", count_fds() - g_fds0,
            count_maps() - g_maps0);
    abort();
}
