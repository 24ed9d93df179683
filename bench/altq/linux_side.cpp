/*
 * Builds a network namespace with a veth pair through shell commands, swaps the queueing
 * discipline on its sending end, and measures how fast a UDP socket can send through it. The
 * constructor has to succeed before pfifo() or htb() can install a qdisc, and round() then
 * measures whichever was installed last. The namespace's name, made from the process id, ties
 * these steps together.
 */
#include "linux_side.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace altq_bench {

namespace {

constexpr int kBatch = 64;

int sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

linux_side::linux_side(bool wanted) : ns_("kaq" + std::to_string(getpid()))
{
    if (!wanted || geteuid() != 0)
        return;
    std::string ip = "ip -n " + ns_;
    // The permanent neighbour entry spares the sender ARP, which nobody would answer for
    // 198.51.100.2. A failure of any command leaves ok_ false.
    ok_ = sh("ip netns add " + ns_) == 0 &&
          sh(ip + " link add v0 type veth peer name v1 && " + ip + " link set v0 up && " + ip + " link set v1 up && " +
             ip + " addr add 198.51.100.1/24 dev v0 && " + ip +
             " neigh add 198.51.100.2 lladdr 02:00:00:00:00:99 nud permanent dev v0") == 0;
}

linux_side::~linux_side()
{
    // Does not look at ok_, so a namespace whose links could not be set up is still removed.
    if (geteuid() == 0)
        sh("ip netns del " + ns_ + " 2>/dev/null");
}

bool linux_side::pfifo()
{
    return sh("tc -n " + ns_ + " qdisc replace dev v0 root pfifo limit 1000") == 0;
}

bool linux_side::htb()
{
    std::string tc = "tc -n " + ns_;
    std::string cmds = tc + " qdisc replace dev v0 root handle 1: htb default 10 && " + tc +
                       " class add dev v0 parent 1: classid 1:1 htb rate 10gbit";
    for (int i = 0; i < kPorts; i++) {
        // Gives 1:10 for port 2000 up to 1:17 for port 2007; 1:10 is also the default class named
        // above.
        std::string id = "1:1" + std::to_string(i);
        cmds += " && " + tc + " class add dev v0 parent 1:1 classid " + id + " htb rate 1250mbit ceil 10gbit";
        cmds += " && " + tc + " filter add dev v0 parent 1: protocol ip prio 1 u32 match ip dport " +
                std::to_string(kFirstPort + i) + " 0xffff flowid " + id;
    }
    // htb warns of large quanta at these rates; the warnings are no failure.
    return sh("(" + cmds + ") 2>/dev/null") == 0;
}

double linux_side::round()
{
    double pps = 0;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays in its own. An early return leaves pps at 0.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        bool in = setns(nsfd, CLONE_NEWNET) == 0;
        close(nsfd);
        int s = in ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
        if (s < 0)
            return;
        // 20 bytes of IPv4 header and 8 of UDP leave 36 of the 64 for payload.
        char payload[kPacketLen - 28];
        std::memset(payload, 0x5a, sizeof payload);
        struct sockaddr_in to[kPorts];
        for (int i = 0; i < kPorts; i++) {
            std::memset(&to[i], 0, sizeof to[i]);
            to[i].sin_family = AF_INET;
            to[i].sin_port = htons(static_cast<uint16_t>(kFirstPort + i));
            inet_pton(AF_INET, "198.51.100.2", &to[i].sin_addr);
        }
        struct iovec iov[kBatch];
        struct mmsghdr msgs[kBatch];
        std::memset(msgs, 0, sizeof msgs);
        for (int i = 0; i < kBatch; i++) {
            iov[i] = {payload, sizeof payload};
            msgs[i].msg_hdr.msg_name = &to[i % kPorts];
            msgs[i].msg_hdr.msg_namelen = sizeof to[0];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        long sent = 0;
        auto t0 = std::chrono::steady_clock::now();
        // A failed call adds nothing and is tried again, so the 30-second limit ends the loop when
        // nothing can be sent.
        while (sent < kPackets && seconds_since(t0) < 30) {
            int n = sendmmsg(s, msgs, kBatch, 0);
            if (n > 0)
                sent += n;
        }
        pps = static_cast<double>(sent) / seconds_since(t0);
        close(s);
    });
    t.join();
    return pps;
}

}  // namespace altq_bench
