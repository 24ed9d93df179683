/*
 * Converts PPP byte streams to frames and back, relays a serial line in a background thread, and
 * runs helper programs. The relay thread records each block it reads, then forwards it with any
 * damage asked for; tests request damage through atomics and copy the recordings under a mutex for
 * split_frames to decode. A relay has to start before the daemon that uses it, because starting it
 * creates the tty path the daemon opens. A daemon writes to a temporary file that output() and
 * wait_for() reread from the beginning.
 */
#include "ppp_peer_env.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "build_dir.h"
#include "child_run.h"

extern char **environ;

namespace ppp_test {

// Bits are taken lowest first, so the register starts at 0xffff, shifts right and uses the
// reflected polynomial 0x8408. The result is not complemented: encode_frame inverts it before
// sending, and decode compares the raw remainder.
uint16_t fcs16(const uint8_t *p, size_t n)
{
    uint16_t f = 0xffff;
    for (size_t i = 0; i < n; i++) {
        f ^= p[i];
        for (int b = 0; b < 8; b++)
            f = (f & 1) ? static_cast<uint16_t>((f >> 1) ^ 0x8408) : static_cast<uint16_t>(f >> 1);
    }
    return f;
}

namespace {

Frame decode(const Bytes &raw)
{
    Frame f;
    bool esc = false;
    for (uint8_t c : raw) {
        if (esc) {
            // The byte after 0x7d stands for itself with bit 5 inverted: 0x7d 0x31 gives 0x11 and
            // sets bit 17 of escaped_ctl, while 0x7d 0x5d gives 0x7d and sets nothing.
            uint8_t v = c ^ 0x20;
            if (v < 0x20)
                f.escaped_ctl |= 1u << v;
            else if (v != 0x7d && v != 0x7e)
                f.escaped_other = true;
            f.data.push_back(v);
            esc = false;
        } else if (c == 0x7d) {
            esc = true;
        } else {
            if (c < 0x20)
                f.raw_ctl |= 1u << c;
            f.data.push_back(c);
        }
    }
    // Running the check over the data and its transmitted check sequence leaves 0xf0b8 when
    // nothing changed. The last two bytes come off even when the check fails, so a damaged frame
    // still shows its protocol and contents.
    f.fcs_ok = f.data.size() >= 4 && fcs16(f.data.data(), f.data.size()) == 0xf0b8;
    if (f.data.size() >= 2)
        f.data.resize(f.data.size() - 2);
    size_t i = 0;
    if (f.data.size() >= 2 && f.data[0] == 0xff && f.data[1] == 0x03) {
        f.has_ac = true;
        i = 2;
    }
    // The last byte of a protocol number is odd and the first of two is even, so the low bit tells
    // the length: 0x21 alone is 0x0021, while 0xc0 0x21 is 0xc021. A lone even byte fits neither
    // branch: proto stays 0 and the byte lands in info.
    if (i < f.data.size() && (f.data[i] & 1)) {
        f.short_proto = true;
        f.proto = f.data[i];
        i += 1;
    } else if (i + 1 < f.data.size()) {
        f.proto = static_cast<uint16_t>((f.data[i] << 8) | f.data[i + 1]);
        i += 2;
    }
    f.info.assign(f.data.begin() + static_cast<long>(std::min(i, f.data.size())), f.data.end());
    return f;
}

}  // namespace

std::vector<Frame> split_frames(const Bytes &stream)
{
    std::vector<Frame> out;
    Bytes cur;
    bool started = false;
    for (uint8_t c : stream) {
        // One flag can close a frame and open the next. Bytes ahead of the first flag are
        // discarded, so a recording that begins in mid-frame loses only that remnant.
        if (c == 0x7e) {
            if (started && !cur.empty())
                out.push_back(decode(cur));
            cur.clear();
            started = true;
        } else if (started) {
            cur.push_back(c);
        }
    }
    return out;
}

Bytes encode_frame(uint16_t proto, const Bytes &info, uint32_t accm)
{
    Bytes body = {0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    body.insert(body.end(), info.begin(), info.end());
    // The complement goes out low byte first, which makes the reader's remainder come to 0xf0b8.
    // It joins the body before the escaping loop because check bytes may need escaping too.
    uint16_t f = static_cast<uint16_t>(~fcs16(body.data(), body.size()));
    body.push_back(static_cast<uint8_t>(f));
    body.push_back(static_cast<uint8_t>(f >> 8));
    Bytes out = {0x7e};
    for (uint8_t c : body) {
        // Testing c < 0x20 first also keeps the shift within the map's 32 bits. With the default
        // map the control field 0x03 goes out as 0x7d 0x23; with a map of 0 it stays 0x03.
        if ((c < 0x20 && (accm >> c) & 1) || c == 0x7d || c == 0x7e) {
            out.push_back(0x7d);
            out.push_back(c ^ 0x20);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(0x7e);
    return out;
}

PtyPair open_pty_pair()
{
    PtyPair p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        return p;
    p.slave = ptsname(p.master);
    struct termios t;
    // Raw mode keeps the terminal layer from echoing, translating line ends or acting on control
    // characters, any of which would alter binary frames.
    if (tcgetattr(p.master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p.master, TCSANOW, &t);
    }
    return p;
}

bool LineRelay::start(const std::string &peer_tty, std::string *why)
{
    ours_ = open_pty_pair();
    if (ours_.master < 0) {
        *why = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    peer_ = open(peer_tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer_ < 0) {
        *why = "open " + peer_tty + ": " + std::strerror(errno);
        return false;
    }
    struct termios t;
    if (tcgetattr(peer_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(peer_, TCSANOW, &t);
    }
    // The slave stays open here too, so that the master never reads as hung up between daemons.
    int keep = open(ours_.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep >= 0 && tcgetattr(keep, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(keep, TCSANOW, &t);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The thread starts last because it uses the descriptors without a lock. It owns the extra
    // slave descriptor and closes it once run() returns.
    thread_ = std::thread([this, keep] {
        run();
        if (keep >= 0)
            close(keep);
    });
    return true;
}

void LineRelay::stop()
{
    // A byte in the wake pipe ends the poll at once. The join must precede the closes, or the
    // thread could use a descriptor number already given to another file. A repeated call finds
    // nothing to join and only -1 descriptors.
    if (thread_.joinable()) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int *fd : {&ours_.master, &peer_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void LineRelay::pass(Way w, const uint8_t *p, size_t n, int to)
{
    // Reads can cut a frame anywhere, so the position and the spoiling under way live in dir_ and
    // carry over to this direction's next block.
    Dir &d = dir_[w];
    Bytes out;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == 0x7e) {
            // The dropped frame's opening flag has already gone out and serves whatever follows:
            // 7e A 7e B 7e becomes 7e B 7e.
            if (d.in_frame && d.spoiling == Spoil::Drop) {
                d.spoiling = Spoil::None;
                d.in_frame = false;
                continue;   // the dropped frame's closing flag goes too
            }
            if (d.in_frame)
                d.spoiling = Spoil::None;
            d.in_frame = true;
            d.pos = 0;
            out.push_back(c);
            continue;
        }
        // Requests are taken up only at a frame's first byte, so a frame already passing stays
        // whole and back-to-back flags use none up. If both are set, the drop goes first and the
        // flip waits for a later frame.
        if (d.in_frame && d.pos == 0 && d.spoiling == Spoil::None) {
            if (d.drop.exchange(0))
                d.spoiling = Spoil::Drop;
            else if (d.flip.exchange(0))
                d.spoiling = Spoil::Flip;
        }
        d.pos++;
        if (d.spoiling == Spoil::Drop)
            continue;
        // The position counts bytes as they stand on the line, escapes included. Inverting the
        // lowest bit of the sixth, say 0x45 to 0x44, makes the check sequence fail at the
        // receiver.
        if (d.spoiling == Spoil::Flip && d.pos == 6 && c != 0x7d) {
            c ^= 0x01;
            d.spoiling = Spoil::None;
        }
        out.push_back(c);
    }
    size_t off = 0;
    // A write may take only part of the block, so the rest is retried, waiting up to 100 ms at a
    // time when the line is full. Other errors abandon the rest of this block only.
    while (off < out.size()) {
        ssize_t wr = write(to, out.data() + off, out.size() - off);
        if (wr < 0 && errno == EINTR)
            continue;
        if (wr < 0) {
            if (errno == EAGAIN) {
                struct pollfd pw = {to, POLLOUT, 0};
                poll(&pw, 1, 100);
                continue;
            }
            return;
        }
        off += static_cast<size_t>(wr);
    }
}

void LineRelay::run()
{
    uint8_t buf[8192];
    for (;;) {
        // The order matters: entries 0 and 1 double as the directions FromUs and FromPeer in the
        // loop below.
        struct pollfd p[3] = {{ours_.master, POLLIN, 0}, {peer_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 3, 1000) < 0 && errno != EINTR)
            return;
        if (p[2].revents)
            return;
        for (int w = 0; w < 2; w++) {
            if (!(p[w].revents & POLLIN))
                continue;
            int from = w == FromUs ? ours_.master : peer_;
            int to = w == FromUs ? peer_ : ours_.master;
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0)
                continue;
            {
                // The lock covers the recording but not the forwarding, so a blocked line does not
                // hold up a test that reads it. Recording comes before spoiling: a dropped or
                // flipped frame is kept as its sender wrote it.
                std::lock_guard<std::mutex> g(mu_);
                dir_[w].rec.insert(dir_[w].rec.end(), buf, buf + n);
            }
            dir_[w].count += static_cast<uint64_t>(n);
            pass(static_cast<Way>(w), buf, static_cast<size_t>(n), to);
        }
        // A side with nobody on its other end reads as hung up: no busy loop on it.
        if ((p[0].revents | p[1].revents) & POLLHUP)
            usleep(20000);
    }
}

Bytes LineRelay::recorded(Way w)
{
    std::lock_guard<std::mutex> g(mu_);
    return dir_[w].rec;
}

void LineRelay::clear()
{
    // Only the recordings are emptied. The byte counts run on, so a caller of passed() that wants
    // a difference must note its own starting value.
    std::lock_guard<std::mutex> g(mu_);
    dir_[FromUs].rec.clear();
    dir_[FromPeer].rec.clear();
}

bool Daemon::start(const std::vector<std::string> &args, const std::string &root, std::string *why)
{
    char tmpl[] = "/tmp/ppp-testd-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        *why = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    out_path_ = tmpl;
    std::vector<std::string> argv = {korvan_test::build_path("tests/ppp/ppp-testd")};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv, as those of ev do into env, so neither vector
    // may change before posix_spawn returns.
    std::vector<char *> av;
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env = korvan_test::environment_with({"KORVAN_ROOT=" + root});
    std::vector<char *> ev;
    for (auto &e : env)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams share one open file and so one write offset; their text follows in the order
    // written instead of overwriting.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    korvan_test::fresh_signals(&attr);
    int err = posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fd);
    // posix_spawn returns its error number rather than setting errno. Resetting pid_ lets
    // running() and stop() see that there is no child.
    if (err != 0) {
        pid_ = -1;
        *why = std::string("spawn ppp-testd: ") + std::strerror(err);
        return false;
    }
    return true;
}

std::string Daemon::output()
{
    std::ifstream in(out_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Daemon::wait_for(const std::string &needle, int timeout_ms, std::string *line)
{
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        // The whole output is searched on each pass, so text printed before the call counts too.
        // The time is checked after the search, so even a timeout of 0 looks once.
        std::string out = output();
        size_t at = out.find(needle);
        if (at != std::string::npos) {
            if (line != nullptr) {
                // With "a\nRESULT up\n" and the needle "up", b is 1 and e is 11, which gives the 9
                // characters of "RESULT up". On the first line b is npos, and the unsigned e - b -
                // 1 wraps round to e.
                size_t b = out.rfind('\n', at);
                size_t e = out.find('\n', at);
                *line = out.substr(b == std::string::npos ? 0 : b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
            }
            return true;
        }
        int st;
        // A child that has ended is reaped here, and its output is read once more because the
        // needle may have been written between the search above and the exit.
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return output().find(needle) != std::string::npos;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (ms > timeout_ms)
            return false;
        usleep(50000);
    }
}

void Daemon::stop()
{
    // The guard matters beyond saving work: kill() with -1 would signal every process the caller
    // may signal, and with 0 its own process group.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int st;
    // SIGTERM comes first so that the daemon can print its closing statistics, which tests read
    // after this call; SIGKILL follows only if ten seconds do not suffice.
    if (!korvan_test::wait_bounded(pid_, 10000, &st))
        kill(pid_, SIGKILL);
    pid_ = -1;
}

int sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    // A command ended by a signal, or a shell that could not be started as a child, gives -1,
    // which no exit code can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int korvan_run(const std::string &root, const std::vector<std::string> &argv, std::string *out, int timeout_ms)
{
    std::vector<std::string> a = {korvan_test::build_path("tools/korvan-run/korvan-run"), "-r", root, "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    korvan_test::ChildOptions o;
    // Error messages land in *out together with normal output, so a failed test can show both.
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    korvan_test::ChildRun r = korvan_test::run_child(a, o);
    if (out != nullptr)
        *out = r.out;
    return r.exit_code();
}

bool manager_tcp_listening(const std::string &root, int port)
{
    // The dot and the space pin down the whole port number: for 5002, "*.5002 " matches but
    // "*.15002 " and "*.50021 " do not. LISTEN is required as well, since a connected socket can
    // show the same port.
    const std::string end = "." + std::to_string(port) + " ";
    for (int i = 0; i < 600; i++) {
        korvan_test::ChildOptions o;
        o.env = {"KORVAN_ROOT=" + root};
        o.timeout_ms = 30000;
        korvan_test::ChildRun r =
            korvan_test::run_child({korvan_test::build_path("tools/netstat/netstat"), "-a", "-n", "-p", "tcp"}, o);
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (line.find(end) != std::string::npos && line.find("LISTEN") != std::string::npos)
                return true;
        usleep(100000);
    }
    return false;
}

bool capture_started(const std::string &pcap)
{
    // 600 tries at 100 ms make up the minute. A file that does not exist yet is treated like an
    // empty one and tried again.
    for (int i = 0; i < 600; i++) {
        struct stat st = {};
        if (::stat(pcap.c_str(), &st) == 0 && st.st_size > 0)
            return true;
        usleep(100000);
    }
    return false;
}

}  // namespace ppp_test
