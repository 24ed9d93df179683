// The Linux kernel as the peer of a running manager: a network namespace of the test's own
// with a TAP device that the manager's ltap driver holds (Linux 192.0.2.1/24 inside, the
// manager's ltap0 192.0.2.2/24), and programs run either through korvan-run (their IPv4
// sockets are the manager's) or inside the namespace (Linux's). Everything is removed at the
// fixture's end, on failure too. Needs root; tests skip with a message without it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manager.h"

namespace peertest {

constexpr const char *kLinuxAddr = "192.0.2.1";
constexpr const char *kOurAddr = "192.0.2.2";
// With IPv6 on the link (Linux's side without duplicate address detection; ours passes its own
// about a second after the fixture is made).
constexpr const char *kLinuxAddr6 = "2001:db8::1";
constexpr const char *kOurAddr6 = "2001:db8::2";

// Why the peer tests cannot run here ("" when they can).
std::string cannot_run();

class Peer {
public:
    // ltap_options: more of the driver's options. By default the TAP carries frames as the
    // stack makes them ("nooffload"), so that captures on it judge their checksums; "offload"
    // is the driver's own default (checksums and segmentation left to Linux both ways).
    // manager_args: more of the manager's arguments (modules to load); ipv6: the link's IPv6
    // addresses too (Linux kLinuxAddr6/64, the manager kOurAddr6/64).
    explicit Peer(const std::string &ltap_options = "nooffload", const std::vector<std::string> &manager_args = {},
                  bool ipv6 = false);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ok() const { return ok_; }
    const std::string &ns() const { return ns_; }
    const std::string &tap() const { return tap_; }
    const std::string &root() const { return root_.path(); }
    init_test::manager &manager() { return *manager_; }

    // A shell command line inside the namespace (Linux's sockets); its exit status.
    int in_ns(const std::string &cmd) const;
    // The words to run a program through korvan-run against this manager.
    std::vector<std::string> via_manager(const std::vector<std::string> &words) const;

private:
    bool ok_ = false;
    std::string ns_, tap_;
    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> manager_;
};

// A program with its standard output (and input, on request) on pipes, killed at the end.
class Program {
public:
    Program(const std::vector<std::string> &words, bool with_input = false);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Output until it holds `text` (bounded); false on time-out or end.
    bool wait_for(const std::string &text, int timeout_s = 30);
    // Takes what the program wrote within ms milliseconds.
    void drain(int ms) { read_some(ms); }
    // Standard input, then closed.
    void write_input(const std::string &data);
    // The exit status once it ends by itself (SIGKILL after the time-out: -1).
    int wait_exit(int timeout_s = 60);
    const std::string &output() const { return text_; }
    int pid() const { return pid_; }

private:
    void read_some(int timeout_ms);
    int pid_ = -1;
    int out_ = -1, in_ = -1;
    bool done_ = false;
    std::string text_;
};

// A shell command line (the host's); its exit status and standard output.
int shell(const std::string &cmd, std::string *out = nullptr);

// The words run with their standard error on the output as well, for what a program says once
// it is ready (socat's notices of -d -d, nc's of -v, tcpdump's "listening on").
std::vector<std::string> merged(const std::vector<std::string> &words);

// A receiving socat's notice (with -d -d) that it holds its socket: it says so once both its
// addresses are open, and so once a UDP port is bound.
constexpr char kSocatBound[] = "starting data transfer loop";

}  // namespace peertest
