// Test support of the radio system tests: managers of this build, each with simulated radios
// on a medium of UDP datagrams on the loopback (a block of ports held for the test), and
// the tools and programs run against each (ifconfig, route, korvan-run).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "manager.h"

namespace radio_test {

// The medium port of radio n of this test (n < 16); -1 when no port block was free.
int medium_port(int n);
// "127.0.0.1:PORT" of radio n.
std::string peer_of(int n);

class station {
public:
    // A manager with one radio: its medium port is radio `n`, and `options` the driver's
    // further options (mode, ssid, peers ...).
    station(int n, const std::string &options);
    ~station();
    station(const station &) = delete;
    station &operator=(const station &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &root() const { return root_.path(); }
    std::string log() const { return mgr_ != nullptr ? mgr_->log_text() : std::string(); }

    // A tool of this build with these words; its output merged.
    korvan_test::ChildRun tool(const std::string &name, const std::vector<std::string> &words, int timeout_ms = 30000);
    // A program through korvan-run against this manager.
    korvan_test::ChildRun run(const std::vector<std::string> &words, int timeout_ms = 60000);
    // The words that run a program through korvan-run against this manager.
    std::vector<std::string> via(const std::vector<std::string> &words) const;
    // Waits (bounded) until "ifconfig wsim0" shows `text`.
    bool wait_ifconfig(const std::string &text, int timeout_s = 30);

private:
    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
    bool ok_ = false;
    std::string error_;
};

// A program started in the background, killed (and reaped) at the object's end.
class background {
public:
    explicit background(const std::vector<std::string> &argv, const std::string &out_path = "/dev/null");
    ~background();
    background(const background &) = delete;
    background &operator=(const background &) = delete;
    // Its exit status once it ended by itself within timeout_s, else -1.
    int wait(int timeout_s);

private:
    int pid_ = -1;
};

inline constexpr const char *kApMac = "02:00:00:00:0a:01";
inline constexpr const char *kStaMac = "02:00:00:00:05:01";

// A path for a file of this test in /tmp, and a whole file's bytes.
std::string tmp(const std::string &name);
std::string slurp(const std::string &path);
// One mebibyte from `from` to `to` (its address to_addr) over TCP through socat, compared byte
// for byte (the test's expectations); the bytes it sends.
void transfer(station &from, station &to, const std::string &to_addr);
std::string transfer_bytes();

// The access point (radio 0) and a station (radio 1) of one network, each in its manager, both
// capturing; addresses 10.80.0.1 and 10.80.0.2.
struct network {
    std::string ap_pcap = tmp("ap.pcap"), sta_pcap = tmp("sta.pcap");
    station ap, sta;
    network(const std::string &ap_extra, const std::string &sta_extra)
        : ap(0, std::string("mac=") + kApMac + ",peer=" + peer_of(1) + ",peer=" + peer_of(2) +
                    ",mode=hostap,ssid=lab,channel=6,pcap=" + ap_pcap + ap_extra),
          sta(1, std::string("mac=") + kStaMac + ",peer=" + peer_of(0) + ",peer=" + peer_of(2) +
                     ",ssid=lab,dwell=30,pcap=" + sta_pcap + sta_extra)
    {}
    ~network();
    // Keys and addresses; then waits for the association (unless told not to). "" when all went
    // well, else why not.
    std::string bring_up(const std::vector<std::string> &ap_words = {}, const std::vector<std::string> &sta_words = {},
                         bool wait = true);
};

// A shell command line; its exit status, its output in *out when given.
int sh(const std::string &cmd, std::string *out = nullptr);
// The number of frames of a capture that a display filter selects (tshark), -1 on failure.
int tshark_count(const std::string &pcap, const std::string &filter, const std::vector<std::string> &options = {});
// What the first side of a capture's first TCP stream with data sent, as tshark reassembles it
// (with the options, such as keys); "" on failure.
std::string tcp_payload(const std::string &pcap, const std::vector<std::string> &options = {});

}  // namespace radio_test
