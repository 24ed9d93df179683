// A client process for the framework's system tests: runs the commands given as arguments in
// order, through the client library, and prints one line per command on standard output.
//   open:PATH:MODE      MODE r, w or rw, with n for non-blocking     -> "open ok" | "open err=E"
//   read:SLOT:N  write:SLOT:TEXT                                     -> "read n=K data=D" | "write n=K"
//   pid                                                              -> "pid=P"
//   grant:SLOT:PID      a dup record for PID naming SLOT's connection -> "record=HEX"
//   dupkey:PATH         reads a record (hex) from stdin, sends it as a dup on a new
//                       connection to PATH                            -> "dup ok" | "dup err=E"
//   dupname:PATH:SLOT   a dup naming SLOT's connection but with this process's pid swapped
//                       for PID read from stdin                      -> "dup ok" | "dup err=E"
//   wait                prints "ready" and waits for a line on stdin
//   poll:S1:S2:FD       poll two slots and a host descriptor         -> "poll n=K r=A,B,C"
//   sigusr1             SIGUSR1 interrupts (no restart)              -> "sigusr1 ok"
//   sigpipe             SIGPIPE counted by a handler                 -> "sigpipe ok"; "sigpipes=N"
//   setown:SLOT         the process becomes the owner of SLOT        -> "setown ok" | err
//   waitio              waits for SIGIO (blocked since start)        -> "signal=SIGIO"
// Slots count the descriptors opened, from 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "plat/client.h"
#include "testrm.h"

namespace {

std::vector<int> slots;
volatile sig_atomic_t sigpipes;

void out(const std::string &line)
{
    std::string l = line + "\n";
    if (write(1, l.data(), l.size()) < 0)
        _exit(9);
}

std::string err_name(int e)
{
    switch (e) {
    case EACCES: return "EACCES";
    case EBADF: return "EBADF";
    case EINTR: return "EINTR";
    case EPIPE: return "EPIPE";
    case ENOENT: return "ENOENT";
    case EAGAIN: return "EAGAIN";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return std::to_string(e);
    }
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t c = s.find(':', at);
        parts.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos)
            return parts;
        at = c + 1;
    }
}

std::string read_line()
{
    std::string l;
    char c;
    while (read(0, &c, 1) == 1 && c != '\n')
        l += c;
    return l;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> from_hex(const std::string &s)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

void on_sigusr1(int) {}
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

int send_dup(const std::string &path, const std::vector<uint8_t> &rec)
{
    int c = plat_connect(path.c_str(), 0);
    if (c < 0)
        return errno;
    if (MsgSend(c, rec.data(), rec.size(), nullptr, 0) < 0) {
        int e = errno;
        ConnectDetach(c);
        return e;
    }
    slots.push_back(c);   // not the library's descriptor: raw reads go with MsgSend
    return 0;
}

void run(const std::string &cmd)
{
    auto a = split(cmd);
    const std::string &op = a[0];
    if (op == "open") {
        int flags = a[2].find("rw") != std::string::npos ? PLAT_O_RDWR : a[2][0] == 'w' ? PLAT_O_WRONLY : PLAT_O_RDONLY;
        if (a[2].find('n') != std::string::npos)
            flags |= PLAT_O_NONBLOCK;
        int fd = clib_open(a[1].c_str(), flags);
        if (fd < 0)
            return out("open err=" + err_name(errno));
        slots.push_back(fd);
        return out("open ok");
    }
    if (op == "read") {
        std::string buf(size_t(std::stoul(a[2])), '\0');
        ssize_t n = clib_read(slots.at(std::stoul(a[1])), buf.data(), buf.size());
        if (n < 0)
            return out("read err=" + err_name(errno));
        return out("read n=" + std::to_string(n) + " data=" + buf.substr(0, size_t(n)));
    }
    if (op == "write") {
        ssize_t n = clib_write(slots.at(std::stoul(a[1])), a[2].data(), a[2].size());
        if (n < 0)
            return out("write err=" + err_name(errno));
        return out("write n=" + std::to_string(n));
    }
    if (op == "pid")
        return out("pid=" + std::to_string(getpid()));
    if (op == "grant") {
        struct {
            int32_t pid;
            uint8_t rest[56];
        } arg{};
        arg.pid = std::stoi(a[2]);
        int r = clib_devctl(slots.at(std::stoul(a[1])), int(testrm::kDcmdGrant), &arg, sizeof arg, nullptr);
        if (r)
            return out("grant err=" + err_name(r));
        return out("record=" + to_hex(reinterpret_cast<uint8_t *>(&arg), sizeof arg));
    }
    if (op == "dupkey") {
        int e = send_dup(a[1], from_hex(read_line()));
        return out(e ? "dup err=" + err_name(e) : "dup ok");
    }
    if (op == "dupname") {
        // The record of another process's connection as this process could make it up.
        std::vector<uint8_t> rec = from_hex(read_line());
        int32_t pid = getpid();
        if (rec.size() == 60) {
            memcpy(&rec[12], &pid, 4);   // the named pid: this process's own
            memset(&rec[56], 0, 4);      // no key
        }
        int e = send_dup(a[1], rec);
        return out(e ? "dup err=" + err_name(e) : "dup ok");
    }
    if (op == "rawread") {
        // A read on a slot made by a dup record (a raw connection).
        struct _io_read rd{_IO_READ, 0, int32_t(std::stoi(a[2])), 0, 0};
        std::string buf(size_t(rd.nbytes), '\0');
        long n = MsgSend(slots.at(std::stoul(a[1])), &rd, sizeof rd, buf.data(), buf.size());
        if (n < 0)
            return out("read err=" + err_name(errno));
        return out("read n=" + std::to_string(n) + " data=" + buf.substr(0, size_t(n)));
    }
    if (op == "wait") {
        out("ready");
        read_line();
        return out("woken");
    }
    if (op == "poll") {
        struct pollfd p[3] = {{slots.at(std::stoul(a[1])), POLLIN, 0},
                              {slots.at(std::stoul(a[2])), POLLIN, 0},
                              {std::stoi(a[3]), POLLIN, 0}};
        int n = clib_poll(p, 3, -1);
        if (n < 0)
            return out("poll err=" + err_name(errno));
        auto ev = [](short r) { return std::string(r & POLLIN ? "in" : r ? "other" : "-"); };
        return out("poll n=" + std::to_string(n) + " r=" + ev(p[0].revents) + "," + ev(p[1].revents) + "," +
                   ev(p[2].revents));
    }
    if (op == "sigusr1") {
        struct sigaction sa{};
        sa.sa_handler = on_sigusr1;
        sigaction(SIGUSR1, &sa, nullptr);
        return out("sigusr1 ok");
    }
    if (op == "sigpipe") {
        struct sigaction sa{};
        sa.sa_handler = on_sigpipe;
        sigaction(SIGPIPE, &sa, nullptr);
        return out("sigpipe ok");
    }
    if (op == "sigpipes")
        return out("sigpipes=" + std::to_string(sigpipes));
    if (op == "setown") {
        if (clib_fcntl(slots.at(std::stoul(a[1])), F_SETOWN, long(getpid())) < 0)
            return out("setown err=" + err_name(errno));
        return out("setown ok");
    }
    if (op == "waitio") {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGIO);
        int sig = sigwaitinfo(&s, nullptr);
        return out(sig == SIGIO ? "signal=SIGIO" : "signal err=" + err_name(errno));
    }
    out("unknown " + op);
}

}  // namespace

int main(int argc, char **argv)
{
    // SIGIO is only ever taken by waitio.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGIO);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    for (int i = 1; i < argc; ++i)
        run(argv[i]);
    return 0;
}
