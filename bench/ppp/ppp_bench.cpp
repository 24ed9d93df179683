// TCP bulk over our PPP unit against the line's own ceiling, in the same run: Linux's pppd in
// the peer machine on a qemu serial port (a host pseudo-terminal), our unit on the other end
// through a relay that counts what passes, our side negotiated by the test daemon. First the
// line carries raw bytes from us to a reader in the machine (no PPP: the pty, qemu's serial
// port and Linux's tty layer are the ceiling), then a TCP transfer from a client of ours
// (socat through korvan-run) to nc in the machine crosses the PPP link, then raw bytes again.
// Printed: both rates, what the line carried per payload byte (framing, escapes, IP and TCP
// headers) and how busy the line was during the transfer; the ratio of goodput to the raw rate
// last (ratio_ppp_bulk_vs_line).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "manager.h"
#include "peer_vm.h"
#include "ppp_peer_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using ppp_test::Bytes;
using ppp_test::LineRelay;

constexpr char kOurs[] = "198.51.100.1";
constexpr char kPeer[] = "198.51.100.2";
constexpr size_t kRawBytes = 1u << 20;
constexpr size_t kTcpBytes = 1u << 20;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench-ppp: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Raw bytes from our end of the line to `head -c` on the machine's port: the time until the
// relay has passed them all into qemu's port (the machine reading them as they come).
double raw_rate(korvan_test::PeerVm &vm, LineRelay &relay)
{
    auto r = vm.run("stty -F /dev/ttyS1 115200 raw -echo -ixon -ixoff -crtscts clocal && rm -f /tmp/raw && "
                    "(timeout 300 head -c " +
                    std::to_string(kRawBytes) + " /dev/ttyS1 > /tmp/raw &) ; sleep 1");
    if (r.status != 0)
        die("the machine's port: " + r.out);
    int fd = open(relay.our_tty().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        die("our end of the line: " + std::string(std::strerror(errno)));
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    Bytes data(kRawBytes);
    std::mt19937 rng(1);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(rng());
    uint64_t before = relay.passed(LineRelay::FromUs);
    auto t0 = Clock::now();
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            die("writing the line: " + std::string(std::strerror(errno)));
        if (w > 0)
            off += static_cast<size_t>(w);
    }
    while (relay.passed(LineRelay::FromUs) < before + kRawBytes && seconds_since(t0) < 300)
        usleep(2000);
    double s = seconds_since(t0);
    close(fd);
    std::string got;
    for (int i = 0; i < 60; i++) {
        got = vm.run("wc -c < /tmp/raw").out;
        if (std::strtoul(got.c_str(), nullptr, 10) >= kRawBytes)
            break;
        sleep(1);
    }
    if (std::strtoul(got.c_str(), nullptr, 10) < kRawBytes)
        die("the machine read " + got + " of the raw bytes");
    return static_cast<double>(kRawBytes) / s;
}

struct PppRun {
    double goodput = 0;          // payload bytes per second
    double line_per_payload = 0; // bytes the line carried from us per payload byte
    double line_rate = 0;        // bytes per second the line carried from us meanwhile
};

PppRun ppp_transfer(korvan_test::PeerVm &vm, LineRelay &relay, const std::string &root)
{
    auto r = vm.run(std::string("rm -f /var/run/ppp-bench.pid; mkdir -p /var/run /var/lock; pppd /dev/ttyS1 115200 "
                                "local nocrtscts linkname bench noauth asyncmap 0 novj noccp ") +
                    kPeer + ":" + kOurs + " </dev/null >/dev/null 2>&1");
    if (r.status != 0)
        die("pppd: " + r.out);
    ppp_test::Daemon daemon;
    std::string why;
    if (!daemon.start({"--tty", relay.our_tty(), "--local", kOurs, "--remote", kPeer}, root, &why))
        die("the test daemon: " + why);
    if (!daemon.wait_for("RESULT interface", 120000))
        die("the link did not come up:\n" + daemon.output());
    bool up = false;
    for (int i = 0; i < 60 && !up; i++) {
        up = vm.run(std::string("/usr/sbin/ip -4 addr show ppp0 | grep -q ") + kPeer).status == 0;
        if (!up)
            sleep(1);
    }
    if (!up)
        die("pppd's side did not come up");
    std::string file = "/tmp/bench-ppp-" + std::to_string(getpid()) + ".bin";
    if (std::system(("head -c " + std::to_string(kTcpBytes) + " /dev/urandom > " + file).c_str()) != 0)
        die("the data file");
    vm.run("rm -f /tmp/recv; (sleep 100000 | nc -l -p 5001 > /tmp/recv &) ; sleep 1");
    // A first packet across, so that neither end's first-packet work is in the figure.
    std::string out;
    ppp_test::korvan_run(root, {"/usr/bin/ping", "-c", "1", "-W", "5", kPeer}, &out, 30000);
    uint64_t before = relay.passed(LineRelay::FromUs);
    auto t0 = Clock::now();
    int rc = ppp_test::korvan_run(root, {"socat", "-u", "OPEN:" + file, std::string("TCP:") + kPeer + ":5001"}, &out,
                                  600000);
    if (rc != 0)
        die("the transfer: " + out);
    // The transfer ends when the machine has every byte.
    size_t got = 0;
    while (got < kTcpBytes && seconds_since(t0) < 600) {
        got = std::strtoul(vm.run("wc -c < /tmp/recv").out.c_str(), nullptr, 10);
        if (got < kTcpBytes)
            usleep(100000);
    }
    double s = seconds_since(t0);
    uint64_t line = relay.passed(LineRelay::FromUs) - before;
    std::remove(file.c_str());
    if (got < kTcpBytes)
        die("the machine received " + std::to_string(got) + " bytes of " + std::to_string(kTcpBytes));
    daemon.stop();
    vm.run("f=/var/run/ppp-bench.pid; test -f $f && p=$(head -1 $f) && kill $p 2>/dev/null && "
           "for n in $(seq 60); do kill -0 $p 2>/dev/null || break; sleep 1; done; rm -f $f; "
           "for p in $(ps | awk '/nc -l/ && !/awk/ {print $1}'); do kill $p; done",
           120000);
    PppRun run;
    run.goodput = static_cast<double>(kTcpBytes) / s;
    run.line_per_payload = static_cast<double>(line) / static_cast<double>(kTcpBytes);
    run.line_rate = static_cast<double>(line) / s;
    return run;
}

}  // namespace

int main()
{
    if (const char *b = std::getenv("KORVAN_BUILD_DIR"); b == nullptr || *b == '\0')
        setenv("KORVAN_BUILD_DIR", korvan_test::build_dir().c_str(), 1);
    std::string why = korvan_test::PeerVm::unavailable();
    if (!why.empty())
        die(why);
    std::string ns = "kppb" + std::to_string(getpid() % 100000);
    ppp_test::sh("ip netns del " + ns + " 2>/dev/null");
    if (ppp_test::sh("ip netns add " + ns + " && ip -n " + ns + " tuntap add dev " + ns + "t mode tap") != 0)
        die("the namespace " + ns);
    double raw1 = 0, raw2 = 0;
    PppRun ppp;
    {
        korvan_test::PeerVm vm;
        korvan_test::PeerVmOptions o;
        o.netns = ns;
        o.tap = ns + "t";
        o.extra_args = {"-serial", "stdio", "-chardev", "pty,id=s1", "-serial", "chardev:s1"};
        if (!vm.start(o, &why))
            die(why);
        LineRelay relay;
        std::string pty = vm.pty_of("s1");
        if (pty.empty() || !relay.start(pty, &why))
            die("the serial port: " + (pty.empty() ? std::string("no pseudo-terminal") : why));
        auto r = vm.run("modprobe ppp_async && (test -c /dev/ppp || mknod /dev/ppp c 108 0) && mkdir -p /etc/ppp && "
                        ": > /etc/ppp/options");
        if (r.status != 0)
            die("ppp modules: " + r.out);
        init_test::root_dir root;
        init_test::manager mgr(root, {});
        if (!mgr.wait_path("/dev/socket/pppmgr"))
            die("the manager did not serve the control device\n" + mgr.log_text());
        raw1 = raw_rate(vm, relay);
        ppp = ppp_transfer(vm, relay, root.path());
        raw2 = raw_rate(vm, relay);
        mgr.terminate();
    }
    ppp_test::sh("ip netns del " + ns + " 2>/dev/null");
    double raw = (raw1 + raw2) / 2;
    double payload_share = 1.0 / ppp.line_per_payload;
    double busy = ppp.line_rate / raw;
    std::printf("line_raw_bytes_per_s %.0f (runs %.0f, %.0f)\n", raw, raw1, raw2);
    std::printf("ppp_tcp_goodput_bytes_per_s %.0f\n", ppp.goodput);
    std::printf("ppp_line_bytes_per_payload_byte %.3f\n", ppp.line_per_payload);
    std::printf("ppp_line_busy_fraction %.3f\n", busy);
    std::printf("where the time goes: %.1f%% of the line's bytes were payload, the rest flags, escapes, check "
                "sequences and the IP and TCP headers; the line was busy %.1f%% of the transfer (the rest: TCP "
                "waiting for acknowledgements that share the slow line back, and the stack's and daemon's work)\n",
                100.0 * payload_share, 100.0 * busy);
    std::printf("ratio_ppp_bulk_vs_line %.3f\n", ppp.goodput / raw);
    return 0;
}
