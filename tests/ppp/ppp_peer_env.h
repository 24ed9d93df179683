// Test support of the PPP tests that run against a peer: a reader of asynchronous HDLC frames of
// the tests' own (RFC 1662, with a bit-by-bit check sequence that shares nothing with the
// stack's table), a relay between two pseudo-terminals that records both directions and can
// spoil what passes, and the test daemon as a child process whose output the test waits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace ppp_test {

using Bytes = std::vector<uint8_t>;

// The RFC 1662 check sequence computed bit by bit.
uint16_t fcs16(const uint8_t *p, size_t n);

struct Frame {
    Bytes data;               // unescaped, check sequence removed
    bool fcs_ok = false;
    bool has_ac = false;      // address and control present
    bool short_proto = false; // one-byte protocol field
    uint16_t proto = 0;
    Bytes info;               // after the protocol field
    uint32_t raw_ctl = 0;     // control characters (bit c) that stood in the frame unescaped
    uint32_t escaped_ctl = 0; // control characters (bit c) that stood escaped
    bool escaped_other = false; // a byte 0x20 or above, other than 0x7d and 0x7e, was escaped
};

// The frames of a byte stream, split at flags (empty frames between back-to-back flags are
// not frames). A partial frame at the end is left out.
std::vector<Frame> split_frames(const Bytes &stream);

// A frame as an async line carries it: address and control, the protocol, the information,
// the check sequence; every byte of `accm` and 0x7d, 0x7e escaped.
Bytes encode_frame(uint16_t proto, const Bytes &info, uint32_t accm = 0xffffffffu);

// A pseudo-terminal pair of our own: the master for the relay, the slave's path for a daemon.
struct PtyPair {
    int master = -1;
    std::string slave;
};
PtyPair open_pty_pair();

// Copies bytes between a peer's line (a tty path) and a pair of our own, recording both
// directions; either direction's next frame can be dropped or damaged on its way.
class LineRelay {
public:
    enum Way { FromUs = 0, FromPeer = 1 };
    LineRelay() = default;
    ~LineRelay() { stop(); }
    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    bool start(const std::string &peer_tty, std::string *why);
    void stop();
    // The tty a daemon on our side opens.
    const std::string &our_tty() const { return ours_.slave; }
    Bytes from_us() { return recorded(FromUs); }
    Bytes from_peer() { return recorded(FromPeer); }
    void clear();
    // The next whole frame that way is not passed on.
    void drop_next_frame(Way w = FromUs) { dir_[w].drop = 1; }
    // One byte in the middle of the next frame that way is changed.
    void flip_next_frame(Way w = FromUs) { dir_[w].flip = 1; }
    // Bytes passed that way so far.
    uint64_t passed(Way w) const { return dir_[w].count.load(); }

private:
    enum class Spoil { None, Drop, Flip };
    struct Dir {
        Bytes rec;
        std::atomic<int> drop{0}, flip{0};
        bool in_frame = false;
        Spoil spoiling = Spoil::None;
        size_t pos = 0;
        std::atomic<uint64_t> count{0};
    };
    void run();
    Bytes recorded(Way w);
    // Copies a block read from one side to the other, spoiling as asked.
    void pass(Way w, const uint8_t *p, size_t n, int to);

    PtyPair ours_;
    int peer_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    Dir dir_[2];
};

// The test daemon (ppp-testd of this build) as a child process.
class Daemon {
public:
    Daemon() = default;
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool start(const std::vector<std::string> &args, const std::string &root, std::string *why);
    // Waits (bounded) for a line holding `needle`; the line in *line.
    bool wait_for(const std::string &needle, int timeout_ms, std::string *line = nullptr);
    std::string output();
    // SIGTERM and the wait; its output stays readable.
    void stop();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

// Runs a command through the shell; its exit code.
int sh(const std::string &cmd);
// Runs a program as a client of the manager at `root` through korvan-run; exit code and output.
int korvan_run(const std::string &root, const std::vector<std::string> &argv, std::string *out, int timeout_ms = 60000);

// Whether a TCP socket of the manager at `root` listens on the port, as its netstat shows (a
// minute at most).
bool manager_tcp_listening(const std::string &root, int port);
// Whether a capture tshark writes to `pcap` has started: the file holds its header once the
// interface is open (a minute at most).
bool capture_started(const std::string &pcap);

}  // namespace ppp_test
