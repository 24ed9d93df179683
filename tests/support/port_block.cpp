#include "port_block.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace korvan_test {

namespace {

// Linux's ephemeral range ends at 60999 by default; read it, since a machine may widen it.
int first_port_above_ephemeral()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 60999;
    if (!(in >> lo >> hi))
        hi = 60999;
    return hi + 1;
}

bool port_bindable(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The descriptor holding the lock of the block starting at `base`, -1 when another process
// holds it. It stays open for the process's life, outside exec'd children (close-on-exec) so
// that a manager the test starts does not keep the block after the test.
int lock_block(const std::string &dir, int base)
{
    std::string path = dir + "/udp-" + std::to_string(base) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    fchmod(fd, 0666);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int udp_port_block(int count)
{
    static std::mutex mu;
    static std::map<int, int> held;  // count -> base
    std::lock_guard<std::mutex> g(mu);
    if (auto it = held.find(count); it != held.end())
        return it->second;
    std::string dir = "/tmp/korvan-port-locks";
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777);
    int low = first_port_above_ephemeral();
    // Blocks of 16 whatever the count, so that tests asking for different counts never
    // overlap; a test starts its search at its pid's block to spread the contention.
    constexpr int kBlock = 16;
    if (count <= 0 || count > kBlock || low + kBlock > 65536)
        return -1;
    int blocks = (65536 - low) / kBlock;
    int start = static_cast<int>(getpid()) % blocks;
    for (int i = 0; i < blocks; i++) {
        int base = low + ((start + i) % blocks) * kBlock;
        int fd = lock_block(dir, base);
        if (fd < 0)
            continue;
        bool free = true;
        for (int p = base; p < base + count && free; p++)
            free = port_bindable(p);
        if (!free) {
            close(fd);
            continue;
        }
        held[count] = base;
        return base;
    }
    return -1;
}

}  // namespace korvan_test
