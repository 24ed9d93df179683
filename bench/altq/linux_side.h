// Linux's side of the disciplines' benchmark: a namespace with a veth pair whose qdisc is pfifo
// or htb with the benchmark's tree, and a UDP socket there sending the same packets. Kept apart
// from the stack's headers, which define the socket layer's names their own way.
#pragma once

#include <string>

namespace altq_bench {

constexpr int kPorts = 8;
constexpr int kFirstPort = 2000;
constexpr int kPacketLen = 64;  // the whole IPv4 packet
constexpr long kPackets = 400000;

class linux_side {
public:
    // wanted false: no namespace, ok() false (profiling runs of ours alone).
    explicit linux_side(bool wanted = true);
    ~linux_side();
    linux_side(const linux_side &) = delete;
    linux_side &operator=(const linux_side &) = delete;

    bool ok() const { return ok_; }
    bool pfifo();
    bool htb();
    // Packets a second that a UDP socket in the namespace gets through the qdisc.
    double round();

private:
    std::string ns_;
    bool ok_ = false;
};

}  // namespace altq_bench
