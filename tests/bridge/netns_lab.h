// The namespace lab of the bridge's system tests: the manager as a process loaded with the TAP
// driver for each member, each TAP device moved into a Linux network namespace of its own (a
// host there with a fixed address), the manager's tools run as clients, tshark captures on
// the Linux side, and scapy to craft frames. Names carry the test's pid; everything the lab
// made goes with it, also when the test fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "manager.h"
#include "netns.h"
#include "shell.h"

namespace bridge_lab {

using korvan_test::out_of;
using korvan_test::sh;
// Root and the Linux tools: empty when the lab can run, else why not.
std::string missing();

struct lab {
    std::string tag;
    std::vector<std::unique_ptr<korvan_test::Netns>> spaces;
    std::vector<std::string> ns, tap;   // per member: namespace, and the TAP device's Linux name
    init_test::root_dir root;
    init_test::manager *mgr = nullptr;

    // `members` TAP members (ltap0 ...), the manager with `threads` receive threads; extra
    // driver options and manager words may follow.
    lab(int members, int threads, const std::string &prefix = "kb");
    ~lab();
    lab(const lab &) = delete;
    lab &operator=(const lab &) = delete;

    bool ok() const { return mgr != nullptr && error.empty(); }
    std::string error;

    // ltapN's station address (the manager's) and the Linux host's behind it.
    static std::string our_mac(int i);
    static std::string host_mac(int i);
    static std::string host_ip(int i);   // 192.0.2.(10 + i)

    // A tool of this build (ifconfig, bridgectl) as a client of the manager.
    korvan_test::ChildRun tool(const std::string &name, const std::vector<std::string> &args, int timeout_ms = 20000);
    // A shell command inside member i's namespace.
    std::string in(int i, const std::string &cmd) const;
    std::string log() const { return mgr != nullptr ? mgr->log_text() : std::string(); }
    // Ends the manager (SIGTERM): true when it shut down cleanly (exit status 0).
    bool stop_manager(std::string *why);
};

// A tshark capture in a namespace on one interface, to a file read back when it ends.
class capture {
public:
    capture(const std::string &ns, const std::string &ifname, const std::string &file);
    ~capture();
    bool started() const { return pid_ > 0; }
    // Waits until tshark is writing (its file has the header), bounded.
    bool wait_ready();
    // Stops it (SIGINT) and waits for its end.
    void stop();
    // The frames matching a display filter, one line each (fields as asked).
    std::vector<std::string> frames(const std::string &filter, const std::string &fields = "frame.number");
    size_t count(const std::string &filter) { return frames(filter).size(); }
    // Every frame's link-layer fields, read once: what most checks need.
    struct frame_fields {
        std::string src, dst, type, arp_op, icmp_type, ip_dst, tcp_dport;
    };
    const std::vector<frame_fields> &all();
    // Frames for which pred holds.
    template <class Pred>
    size_t count_if(Pred pred)
    {
        size_t n = 0;
        for (const frame_fields &f : all())
            n += pred(f) ? 1 : 0;
        return n;
    }
    const std::string &file() const { return file_; }

private:
    int pid_ = -1;
    std::string file_;
    bool read_ = false;
    std::vector<frame_fields> all_;
};

// A scapy program run with the distribution's python in a namespace; its exit status.
int scapy(const std::string &ns, const std::string &program);

}  // namespace bridge_lab
