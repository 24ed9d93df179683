// Test support of the radio system tests: managers with simulated radios on a loopback medium.
#include "radio_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "build_dir.h"
#include "port_block.h"

namespace radio_test {

// The block is taken on the first call and kept in a static, so all radios of one test process
// share it: with base 40000, radio 2 gets 40002. Nothing checks n here; it must stay below 16 to
// fall inside the block.
int medium_port(int n)
{
    static const int base = korvan_test::udp_port_block(16);
    return base < 0 ? -1 : base + n;
}

std::string peer_of(int n)
{
    return "127.0.0.1:" + std::to_string(medium_port(n));
}

// Failures are kept in error_ instead of thrown, and ok_ turns true only after the last step, so
// callers must check ok() before they use the station.
station::station(int n, const std::string &options)
{
    chmod(root_.path().c_str(), 0755);
    // With port 40001 and options "ssid=lab" this gives "port=40001,ssid=lab"; empty options add
    // no trailing comma.
    std::string opts = "port=" + std::to_string(medium_port(n)) + (options.empty() ? "" : "," + options);
    mgr_ = std::make_unique<init_test::manager>(
        root_, std::vector<std::string>{"-d", korvan_test::build_path("modules/nmod-simradio.so"), opts});
    if (!mgr_->wait_path("/dev/socket/2")) {
        error_ = "the manager did not start:\n" + mgr_->log_text();
        return;
    }
    auto up = tool("ifconfig", {"wsim0", "up"});
    if (up.exit_code() != 0) {
        error_ = "ifconfig wsim0 up: " + up.describe() + "\n" + mgr_->log_text();
        return;
    }
    ok_ = true;
}

station::~station()
{
    // This runs before the members are destroyed, and root_ is declared ahead of mgr_, so the root
    // directory outlives the manager that uses it.
    if (mgr_ != nullptr)
        mgr_->terminate();
}

korvan_test::ChildRun station::tool(const std::string &name, const std::vector<std::string> &words, int timeout_ms)
{
    // "ifconfig" becomes tools/ifconfig/ifconfig in the build tree; KORVAN_ROOT then points the
    // tool at this station's root, not another's.
    std::vector<std::string> argv = {korvan_test::build_path("tools/" + name + "/" + name)};
    argv.insert(argv.end(), words.begin(), words.end());
    korvan_test::ChildOptions opt;
    opt.env = {"KORVAN_ROOT=" + root_.path()};
    opt.merge_stderr = true;
    opt.timeout_ms = timeout_ms;
    return korvan_test::run_child(argv, opt);
}

std::vector<std::string> station::via(const std::vector<std::string> &words) const
{
    // The "--" ends korvan-run's own options, so words such as "-c" reach the program.
    std::vector<std::string> argv = {korvan_test::build_path("tools/korvan-run/korvan-run"), "-r", root_.path(), "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

korvan_test::ChildRun station::run(const std::vector<std::string> &words, int timeout_ms)
{
    korvan_test::ChildOptions opt;
    opt.merge_stderr = true;
    opt.timeout_ms = timeout_ms;
    return korvan_test::run_child(via(words), opt);
}

bool station::wait_ifconfig(const std::string &text, int timeout_s)
{
    // Five looks a second: 30 s makes 150. The time ifconfig itself takes comes on top, and a
    // timeout of 0 returns false without looking.
    for (int i = 0; i < timeout_s * 5; i++) {
        auto r = tool("ifconfig", {"wsim0"});
        if (r.out.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

background::background(const std::vector<std::string> &argv, const std::string &out_path)
{
    pid_ = fork();
    if (pid_ == 0) {
        // The child leads its own process group, whose id is its pid, so the destructor's
        // kill(-pid_) also reaches programs it started.
        setpgid(0, 0);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run a second time.
        _exit(127);
    }
}

background::~background()
{
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGTERM);
    int st;
    if (!korvan_test::wait_bounded(pid_, 5000, &st))
        kill(-pid_, SIGKILL);
}

// The result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: exit code 1
// arrives as 256. Clearing pid_ keeps the destructor from signalling a pid that was already
// reaped.
int background::wait(int timeout_s)
{
    int st;
    if (pid_ <= 0 || !korvan_test::wait_bounded(pid_, timeout_s * 1000, &st)) {
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return st;
}

std::string tmp(const std::string &name)
{
    // The pid keeps test processes running side by side apart; within one process the same name
    // gives the same path again.
    return "/tmp/korvan-wifi-" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string &path)
{
    // A file that cannot be opened reads as "", so callers may poll a path before it exists.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string transfer_bytes()
{
    // The fixed seed makes each call return the same bytes, so a test can compare a captured
    // stream with a fresh call.
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (char &c : data)
        c = static_cast<char>(rng());
    return data;
}

void transfer(station &from, station &to, const std::string &to_addr)
{
    std::string in = tmp("in"), out = tmp("out");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // sender opens it.
    std::ofstream(in, std::ios::binary) << transfer_bytes();
    background rx(to.via({"socat", "-u", "TCP-LISTEN:5201,reuseaddr", "OPEN:" + out + ",creat,trunc"}));
    int rc = -1;
    // The listener may not be ready yet, so a refused connection is tried again, up to 50 times.
    for (int i = 0; i < 50 && rc != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rc = from.run({"socat", "-u", "OPEN:" + in, "TCP:" + to_addr + ":5201,connect-timeout=5"}, 120000).exit_code();
    }
    EXPECT_EQ(rc, 0) << "the sender";
    // The receiver must end before the files are compared, or its output could still be
    // incomplete. A -1 from wait fails the WIFEXITED check too.
    int st = rx.wait(60);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the receiver: " << st;
    EXPECT_TRUE(slurp(in) == slurp(out)) << "the bytes arrived as sent";
    unlink(in.c_str());
    unlink(out.c_str());
}

network::~network()
{
    // The captures go with the network, so tests must read them while it is alive.
    unlink(ap_pcap.c_str());
    unlink(sta_pcap.c_str());
}

std::string network::bring_up(const std::vector<std::string> &ap_words, const std::vector<std::string> &sta_words,
                              bool wait)
{
    if (!ap.ok() || !sta.ok())
        return ap.error() + sta.error();
    for (auto *s : {&ap, &sta}) {
        const auto &words = s == &ap ? ap_words : sta_words;
        // Without words the call is skipped, as a bare "ifconfig wsim0" would set nothing. Keys go
        // in before the address.
        if (!words.empty()) {
            std::vector<std::string> w = {"wsim0"};
            w.insert(w.end(), words.begin(), words.end());
            auto r = s->tool("ifconfig", w);
            if (r.exit_code() != 0)
                return "ifconfig: " + r.describe();
        }
        auto r = s->tool("ifconfig", {"wsim0", "inet", s == &ap ? "10.80.0.1/24" : "10.80.0.2/24"});
        if (r.exit_code() != 0)
            return "ifconfig inet: " + r.describe();
    }
    if (wait && !sta.wait_ifconfig(std::string("bssid ") + kApMac))
        return "the station did not associate:\n" + sta.tool("ifconfig", {"wsim0"}).out + sta.log();
    return "";
}

int sh(const std::string &cmd, std::string *out)
{
    korvan_test::ChildOptions opt;
    opt.merge_stderr = true;
    opt.timeout_ms = 120000;
    auto r = korvan_test::run_child({"sh", "-c", cmd}, opt);
    if (out != nullptr)
        *out = r.out;
    return r.exit_code();
}

int tshark_count(const std::string &pcap, const std::string &filter, const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {"tshark", "-n", "-r", pcap};
    for (const auto &o : options) {
        argv.push_back("-o");
        argv.push_back(o);
    }
    argv.insert(argv.end(), {"-Y", filter, "-T", "fields", "-e", "frame.number"});
    korvan_test::ChildOptions opt;
    opt.timeout_ms = 120000;
    auto r = korvan_test::run_child(argv, opt);
    // -1 rather than 0, so a failed tshark cannot pass a check that expects no frames.
    if (r.exit_code() != 0)
        return -1;
    int n = 0;
    // tshark prints one frame number per line, so "4\n9\n12\n" counts as 3.
    for (char c : r.out)
        n += c == '\n';
    return n;
}

std::string tcp_payload(const std::string &pcap, const std::vector<std::string> &options)
{
    std::vector<std::string> base = {"tshark", "-n", "-r", pcap};
    for (const auto &o : options) {
        base.push_back("-o");
        base.push_back(o);
    }
    korvan_test::ChildOptions opt;
    opt.timeout_ms = 120000;
    std::vector<std::string> argv = base;
    // The first pass prints the stream number of every segment with data; the first line picks the
    // stream that the second pass follows.
    argv.insert(argv.end(), {"-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.stream"});
    auto first = korvan_test::run_child(argv, opt);
    size_t nl = first.out.find('\n');
    if (first.exit_code() != 0 || nl == std::string::npos || nl == 0)
        return "";
    std::string stream = first.out.substr(0, nl);
    argv = base;
    argv.insert(argv.end(), {"-q", "-z", "follow,tcp,raw," + stream});
    auto follow = korvan_test::run_child(argv, opt);
    if (follow.exit_code() != 0)
        return "";
    // The stream's lines: hex of what the first side sent; the other side's are indented, the
    // header and trailer are not hex.
    std::string data;
    std::istringstream lines(follow.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '\t' || line.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        // Two digits make a byte: "4869" gives 0x48 and 0x69. The filter above let only hex digits
        // through, so stoi cannot throw; an odd last digit is dropped.
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            data.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    return data;
}

}  // namespace radio_test
