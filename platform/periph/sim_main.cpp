// usbsim: starts the simulated bus, resource database and block-device world, and serves
// the test's control socket.
//
//   usbsim --fixture FILE [--stack NAME]
//
// Listens on the stack path (default "halvo": /dev/halvo in the path space) and on
// /dev/periph/{control,storage,rsrcdb}; prints "ready" once it accepts connections.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/periph/sim.h"

namespace periph::sim {

// Accepts a listed name or a positive number, so "EIO" and "5" both work. 0 means not recognized,
// which handle_control reports as a bad error.
int errno_by_name(const std::string &s) {
    static const std::pair<const char *, int> names[] = {
        {"EBUSY", EBUSY}, {"EIO", EIO}, {"ENOMEM", ENOMEM}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL},
        {"EAGAIN", EAGAIN}, {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"ETIMEDOUT", ETIMEDOUT}, {"EPERM", EPERM},
    };
    for (auto &[n, v] : names)
        if (s == n) return v;
    long v;
    return parse_number(s, v) && v > 0 ? int(v) : 0;
}

// Splits a command into plain words and numeric options, then runs it. "fail io stall count=2
// addr=3" gives three words plus count and addr, whatever their order.
std::string Sim::handle_control(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::map<std::string, long> kv;
    for (std::string t; in >> t;) {
        auto eq = t.find('=');
        long v;
        // An option whose value is not a number stays a word, so commands that check their word
        // count reject it.
        if (eq != std::string::npos && parse_number(t.substr(eq + 1), v)) kv[t.substr(0, eq)] = v;
        else w.push_back(t);
    }
    auto opt = [&](const char *k, long dflt) { return kv.count(k) ? kv[k] : dflt; };
    // The helpers called below do not lock, and std::mutex must not be locked twice by one thread,
    // so the lock is taken once here.
    std::lock_guard lk(mu);
    if (w.empty()) return "error empty command";
    if (w[0] == "ping") return "ok";
    if (w[0] == "insert" && w.size() == 2) return insert(w[1], int(opt("bus", 0)), int(opt("addr", 0)));
    if (w[0] == "remove" && w.size() == 2) {
        long addr;
        if (!parse_number(w[1], addr)) return "error bad address";
        return remove(int(opt("bus", 0)), int(addr));
    }
    if (w[0] == "fail" && w.size() == 3) {
        Injection inj;
        inj.op = w[1];
        inj.count = int(opt("count", 1));
        inj.addr = int(opt("addr", -1));
        inj.ms = int(opt("ms", 0));
        // These words set only kind and leave err at 0; other words must name an errno.
        if (w[2] == "stall" || w[2] == "timeout" || w[2] == "error" || w[2] == "sync" || w[2] == "slow")
            inj.kind = w[2];
        else if (!(inj.err = errno_by_name(w[2]))) return "error bad error " + w[2];
        injections.push_back(inj);
        return "ok";
    }
    if (w[0] == "clear") {
        injections.clear();
        return "ok";
    }
    if (w[0] == "media" && w.size() == 2) {
        auto r = raw.find(w[1]);
        if (r == raw.end()) return "error no raw device " + w[1];
        // An option left out keeps the current value, so flags and word can be changed separately.
        r->second.media_flags = uint32_t(opt("flags", r->second.media_flags));
        r->second.media_word = uint32_t(opt("word", r->second.media_word));
        return "ok";
    }
    if (w[0] == "stats") return stats();
    if (w[0] == "mounts") return mount_list();
    if (w[0] == "raw") return raw_list();
    return "error unknown command " + line;
}

}  // namespace periph::sim


using namespace periph::sim;

namespace {

// Paths of the bound sockets, kept for on_term to unlink.
std::vector<std::string> g_sockets;

// Returns a listening descriptor or ends the process with status 2, so main needs no error checks.
int listen_at(const std::string &host) {
    // The path must be shorter than sun_path because the copy below includes its terminating zero.
    if (host.empty() || host.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usbsim: bad socket path %s\n", host.c_str());
        std::exit(2);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(host.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, host.c_str(), host.size() + 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        std::fprintf(stderr, "usbsim: cannot listen on %s: %s\n", host.c_str(), std::strerror(errno));
        std::exit(2);
    }
    g_sockets.push_back(host);
    return fd;
}

// Packet sockets keep message boundaries, so one recv is one whole command and one send its whole
// reply. A result of 0 means that the client closed.
void serve_control(int fd) {
    std::vector<char> buf(periph::wire::kMaxMessage);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::string reply = periph::sim::sim().handle_control(std::string(buf.data(), size_t(n)));
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
}

// Gives each connection a thread. Ids come from one counter for all services, so an owner id is
// not shared by a bus and a storage connection. Only bus connections enter conns, where insert()
// looks for receivers of events.
template <class Serve>
void accept_loop(int lfd, Serve serve, bool bus) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        {
            std::lock_guard lk(periph::sim::sim().mu);
            c->id = periph::sim::sim().next_conn++;
            if (bus) periph::sim::sim().conns[c->id] = c;
        }
        // The lambda's shared_ptr keeps the Conn alive for the detached thread, and the descriptor
        // is closed only after serve has returned.
        std::thread([c, serve] {
            serve(c);
            close(c->fd);
        }).detach();
    }
}

// _exit skips static destructors, which would otherwise destroy the Sim while detached threads
// still use it.
void on_term(int) {
    for (auto &s : g_sockets) unlink(s.c_str());
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string fixture, stack = "halvo";
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--fixture" && k + 1 < argc) fixture = argv[++k];
        else if (a == "--stack" && k + 1 < argc) stack = argv[++k];
        else {
            std::fprintf(stderr, "usage: usbsim --fixture FILE [--stack NAME]\n");
            return 2;
        }
    }
    // The library is filled without mu because no other thread exists yet. Without a fixture it
    // stays empty and insert commands answer "unknown device".
    if (!fixture.empty()) {
        std::ifstream f(fixture);
        std::stringstream text;
        text << f.rdbuf();
        std::string err;
        if (!f || !periph::parse_fixture(text.str(), periph::sim::sim().library, err)) {
            std::fprintf(stderr, "usbsim: %s: %s\n", fixture.c_str(), f ? err.c_str() : "cannot read");
            return 2;
        }
    }
    // Writing to a connection whose peer has gone then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    // All four sockets listen before "ready" is printed, so a client that connects at once is
    // queued even if its accept thread has not started.
    int bus = listen_at(periph::wire::stack_host_path(stack.c_str()));
    int storage = listen_at(periph::wire::service_host_path("/dev/periph/storage"));
    int rsrcdb = listen_at(periph::wire::service_host_path("/dev/periph/rsrcdb"));
    int control = listen_at(periph::wire::service_host_path("/dev/periph/control"));
    std::thread([=] { accept_loop(bus, serve_bus, true); }).detach();
    std::thread([=] { accept_loop(storage, serve_storage, false); }).detach();
    std::thread([=] { accept_loop(rsrcdb, serve_rsrcdb, false); }).detach();
    std::thread([=] {
        for (;;) {
            int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serve_control, fd).detach();
            else if (errno != EINTR && errno != ECONNABORTED) break;
        }
    }).detach();
    std::printf("ready\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a waiting test would not
    // see the line.
    std::fflush(stdout);
    // Returning from main would end the process and its detached threads; pause comes back after a
    // handled signal, hence the loop.
    for (;;) pause();
}
