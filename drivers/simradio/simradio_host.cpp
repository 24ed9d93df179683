// The Linux side of the simulated radio: the medium's socket, the peers, the capture file.
#include "drivers/simradio/simradio_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Gives the radio its medium: UDP datagrams stand for frames on the air, and a copy can go to a
// capture file in pcap format. Opening makes the socket, in another network namespace if one is
// named, then sizes and binds it; sending and receiving work on the bare descriptor. Nothing is
// kept between calls, so the caller owns the descriptors and closes them with simradio_close,
// which accepts -1 for one that was never opened.
constexpr uint32_t kLinkRadiotap = 127;

// The socket made in a named network namespace: the calling thread enters it for the socket
// call only and goes back to its own.
int socket_in(const char *netns, int *err)
{
    if (netns[0] == '\0') {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        *err = fd < 0 ? errno : 0;
        return fd;
    }
    char path[128];
    std::snprintf(path, sizeof path, "/run/netns/%s", netns);
    // setns changes the calling thread alone, so the way back is taken from thread-self, not from
    // the process.
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(path, O_RDONLY | O_CLOEXEC);
    int fd = -1;
    *err = 0;
    if (self < 0 || target < 0)
        *err = errno;
    else if (setns(target, CLONE_NEWNET) != 0)
        *err = errno;
    else {
        // A socket stays in the namespace it was created in, so the later bind and traffic happen
        // there although the thread has gone back.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            *err = errno;
        if (setns(self, CLONE_NEWNET) != 0 && *err == 0)
            *err = errno;
    }
    if (self >= 0)
        close(self);
    if (target >= 0)
        close(target);
    return fd;
}

}  // namespace

int simradio_open_medium(const struct simradio_config *cfg, int *fdp)
{
    int err;
    int fd = socket_in(cfg->netns, &err);
    if (fd < 0)
        return err;
    // Asks for 1 MiB each way so that bursts are less likely to be dropped. The results are not
    // checked: the kernel may grant less, and the socket works with that.
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The address is already in network order, while the port is kept in host order and has to be
    // converted.
    a.sin_addr.s_addr = cfg->bind_addr;
    a.sin_port = htons(cfg->port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        // Saved before close, which can change errno. The caller's descriptor is left untouched on
        // failure.
        err = errno;
        close(fd);
        return err;
    }
    *fdp = fd;
    return 0;
}

uint16_t simradio_bound_port(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A peer that cannot be reached, or a full socket buffer, costs that peer the datagram and the
// loop goes on. With no peers the result is 0.
int simradio_send(int fd, const struct simradio_config *cfg, const uint8_t *buf, size_t len)
{
    int sent = 0;
    for (int i = 0; i < cfg->npeers; i++) {
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = cfg->peers[i].addr;
        a.sin_port = htons(cfg->peers[i].port);
        if (sendto(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == static_cast<ssize_t>(len))
            sent++;
    }
    return sent;
}

long simradio_recv(int fd, uint8_t *buf, size_t cap)
{
    for (;;) {
        // MSG_TRUNC returns the datagram's real length even when it exceeds cap, so the caller has
        // to compare the result with cap before using it as a count of bytes in buf.
        ssize_t n = recv(fd, buf, cap, MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

int simradio_pcap_open(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    uint8_t hdr[24];
    // The header is written in the host's byte order; readers tell the order from how the magic
    // number reads.
    uint32_t magic = 0xa1b2c3d4, snap = 65535;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0;
    std::memcpy(hdr, &magic, 4);
    std::memcpy(hdr + 4, &major, 2);
    std::memcpy(hdr + 6, &minor, 2);
    std::memcpy(hdr + 8, &zone, 4);
    std::memcpy(hdr + 12, &sigfigs, 4);
    std::memcpy(hdr + 16, &snap, 4);
    std::memcpy(hdr + 20, &kLinkRadiotap, 4);
    if (write(fd, hdr, sizeof hdr) != static_cast<ssize_t>(sizeof hdr)) {
        // close can overwrite errno, which the caller reads, so it is put back afterwards.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void simradio_pcap_write(int fd, const uint8_t *buf, size_t len)
{
    if (fd < 0)
        return;
    // Room for the 16-byte record header and 4096 bytes of frame; longer input is cut to that,
    // which keeps the copy below inside the array.
    uint8_t rec[16 + 4096];
    if (len > 4096)
        len = 4096;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t words[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                         static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
    std::memcpy(rec, words, sizeof words);
    std::memcpy(rec + 16, buf, len);
    // A failed write loses this record and nothing else: the radio carries on without its capture.
    ssize_t w = write(fd, rec, 16 + len);
    (void)w;
}

void simradio_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

int simradio_parse_ipv4(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return -1;
    *addr = a.s_addr;
    return 0;
}

uint64_t simradio_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying: 5 s and 1,500,000 ns give 5,001,500. Attach stores
    // the negated value as an offset, so the radio's timer starts near zero.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
