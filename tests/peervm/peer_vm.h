// A Linux peer machine for the tests: a Debian kernel under qemu (software emulation) with a small
// busybox initramfs, its network card a TAP device in a network namespace the test made, driven
// over its serial console. It has what this host's kernel lacks (IP-in-IP, GRE, sit, 802.1Q,
// ESP/AH/IPComp with xfrm and PF_KEY, PPP, queueing disciplines), so that those protocols are
// checked against an implementation we did not write.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korvan_test {

struct PeerVmOptions {
    std::string netns;       // the namespace qemu runs in (it must hold `tap`)
    std::string tap;         // the TAP device there that becomes the machine's eth0
    int memory_mb = 256;
    int boot_timeout_ms = 180000;  // software emulation under a loaded machine
    // Extra initramfs archives (gzip'ed cpio, e.g. from make_overlay) unpacked over the image.
    std::vector<std::string> overlays;
    // More qemu arguments (serial ports on host pseudo-terminals, for example: their first
    // -serial must be "-serial stdio", the console, since any -serial replaces qemu's default).
    std::vector<std::string> extra_args;
};

// A command line for the machine's shell that ends once a TCP socket there listens on the port,
// as its socket tables show (status 0), or after a minute (status 1): a connection that came
// before the listener would be refused. Give its run more than a minute.
std::string tcp_listening_command(int port);
// The same for a UDP socket bound to the port.
std::string udp_bound_command(int port);

struct PeerResult {
    bool done = false;       // the command ended within its bound
    int status = -1;         // its exit status
    std::string out;         // what it printed (console line endings removed)
};

class PeerVm {
public:
    PeerVm() = default;
    PeerVm(const PeerVm &) = delete;
    PeerVm &operator=(const PeerVm &) = delete;
    ~PeerVm() { stop(); }

    // Why the peer cannot run here (qemu or the image tools missing, not root), or "" when it can.
    static std::string unavailable();
    // The directory of the cached boot files (built on first use, shared by concurrent tests).
    static std::string image_dir();
    // An overlay archive at `out` holding host files at guest paths ({host path, guest path}),
    // modes kept; false with the reason in *why.
    static bool make_overlay(const std::vector<std::pair<std::string, std::string>> &files, const std::string &out,
                             std::string *why);

    // Builds the image if needed, boots the machine and waits for its shell. False with the
    // reason in *why.
    bool start(const PeerVmOptions &options, std::string *why);
    // Runs a shell command on the machine; the whole console output on failure to end. The
    // default bound is generous: under software emulation on a loaded machine, loading a
    // module or starting a program can take many seconds.
    PeerResult run(const std::string &command, int timeout_ms = 90000);
    // Powers the machine off (qemu is killed if it does not end by itself).
    void stop();

    double boot_seconds() const { return boot_seconds_; }
    // The host pseudo-terminal qemu gave the character device `label` (-chardev pty,id=label),
    // or "" when it said none.
    std::string pty_of(const std::string &label) const;
    // Everything the console printed so far (for failure messages).
    const std::string &console() const { return console_; }

private:
    // Reads the console until `needle` appears at or after `from`; its position in *at.
    bool read_until(const std::string &needle, int timeout_ms, size_t from, size_t *at);
    bool write_all(const std::string &text);

    pid_t pid_ = -1;
    int in_ = -1;            // qemu's standard input: the serial console's keyboard
    int out_ = -1;           // qemu's standard output and error: the console's screen
    std::string console_;
    size_t consumed_ = 0;    // console_ up to here belongs to earlier commands
    unsigned serial_ = 0;
    double boot_seconds_ = 0;
    std::string initrd_;     // the image with its overlays, when there are any (removed at stop)
};

}  // namespace korvan_test
