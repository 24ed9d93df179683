// The system log: entries to the file named by KORVAN_SLOG, else to the host's syslog socket;
// standard error as well when the severity asks for it. No call waits for a slow reader.
#include "thread_fork.h"
#include "plat/slog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Turns formatted text or raw bytes into one-line log entries and writes them to a file, the
// syslog socket or standard error. vslogf and slogb build the text in a stack or heap buffer and
// pass it to emit, which flattens line breaks and then holds sink.mu while it picks the
// destination and writes. The first entry configures the sink if plat_slog_open has not done so.
// Failed writes are counted in dropped and not reported to the caller.
constexpr size_t kTextMax = 16384;         // longer entries are cut
constexpr size_t kStackText = 1024;        // entries up to this size are built on the stack
constexpr time_t kReconnectSeconds = 1;    // how often a missing syslog socket is tried again
const char kSyslogPath[] = "/dev/log";

// mu guards the other fields except dropped, which is atomic so that plat_slog_dropped can read it
// without the lock.
struct Sink {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    bool configured = false;
    int file_fd = -1;          // KORVAN_SLOG
    bool file_wanted = false;  // KORVAN_SLOG was set (when it cannot be opened, stderr takes the entries)
    int syslog_fd = -1;
    time_t syslog_tried = 0;
    std::atomic<unsigned long> dropped{0};
};

Sink sink;

void close_sinks_locked()
{
    if (sink.file_fd >= 0)
        close(sink.file_fd);
    if (sink.syslog_fd >= 0)
        close(sink.syslog_fd);
    sink.file_fd = -1;
    sink.syslog_fd = -1;
    // Zero means never tried, so the next syslog entry connects at once instead of waiting out the
    // retry interval.
    sink.syslog_tried = 0;
}

void configure_locked()
{
    close_sinks_locked();
    const char *path = getenv("KORVAN_SLOG");
    // An empty KORVAN_SLOG counts as unset and leaves entries going to syslog.
    sink.file_wanted = path && *path;
    if (sink.file_wanted)
        sink.file_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    sink.configured = true;
}

bool syslog_connect_locked()
{
    if (sink.syslog_fd >= 0)
        return true;
    time_t now = time(nullptr);
    // Times are whole seconds: after a failed try at 100, another call at 100 gives up at once and
    // a call at 101 tries again.
    if (sink.syslog_tried && now - sink.syslog_tried < kReconnectSeconds)
        return false;
    sink.syslog_tried = now;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, kSyslogPath, sizeof kSyslogPath);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return false;
    }
    sink.syslog_fd = fd;
    return true;
}

int syslog_level(int severity)
{
    // Indexed by severity: 0 gives LOG_EMERG, 3 gives LOG_WARNING, and 6 and 7 both give
    // LOG_DEBUG.
    static constexpr int levels[8] = {LOG_EMERG, LOG_CRIT, LOG_ERR, LOG_WARNING,
                                      LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    return levels[severity & SLOG_SEVMASK];
}

// One datagram in the traditional syslog form: "<PRI>Mmm dd hh:mm:ss tag[pid]: text".
void send_syslog_locked(int severity, const char *text, size_t len)
{
    if (!syslog_connect_locked()) {
        sink.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    char head[128];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
    // The facility and level share one number: LOG_DAEMON is 24 and LOG_WARNING is 4, so a warning
    // starts with <28>.
    int hl = snprintf(head, sizeof head, "<%d>%s %s[%d]: ", LOG_DAEMON | syslog_level(severity), stamp,
                      program_invocation_short_name, static_cast<int>(getpid()));
    // snprintf returns the length it wanted, which may exceed head. Sending that many bytes would
    // read past the array, so the text goes out without a header instead.
    if (hl < 0 || static_cast<size_t>(hl) >= sizeof head)
        hl = 0;
    iovec iov[2] = {{head, static_cast<size_t>(hl)}, {const_cast<char *>(text), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    if (sendmsg(sink.syslog_fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        sink.dropped.fetch_add(1, std::memory_order_relaxed);
        // A full queue costs this entry but keeps the socket; other errors close it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            close(sink.syslog_fd);  // the log daemon went away: connect again later
            sink.syslog_fd = -1;
        }
    }
}

// Writes a line to a descriptor that may be a pipe or a terminal, but only when it can take it now.
void write_line_now(int fd, const char *text, size_t len)
{
    pollfd p{fd, POLLOUT, 0};
    // The zero timeout asks about the present moment. Without this test a full pipe could block
    // writev while sink.mu is held and stall other logging threads.
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
        sink.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    iovec iov[2] = {{const_cast<char *>(text), len}, {const_cast<char *>("\n"), 1}};
    if (writev(fd, iov, 2) < 0)
        sink.dropped.fetch_add(1, std::memory_order_relaxed);
}

// Edits text in place and writes a terminator at text[len], so the buffer must be writable and
// hold at least len + 1 bytes.
void emit(int opcode, int severity, char *text, size_t len)
{
    // One entry is one line.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    text[len] = '\0';

    int sev = severity & SLOG_SEVMASK;
    pthread_mutex_lock(&sink.mu);
    if (!sink.configured)
        configure_locked();
    if (sink.file_fd >= 0) {
        char head[40];
        int hl = snprintf(head, sizeof head, "%d %x ", sev, static_cast<unsigned>(opcode) & ~SLOG_TEXTBIT);
        iovec iov[3] = {{head, static_cast<size_t>(hl)}, {text, len}, {const_cast<char *>("\n"), 1}};
        if (writev(sink.file_fd, iov, 3) < 0)
            sink.dropped.fetch_add(1, std::memory_order_relaxed);
    } else if (sink.file_wanted) {
        // With SLOG_STDERR set the write further down sends the entry there, so this one is
        // skipped to avoid printing it twice.
        if (!(severity & SLOG_STDERR))
            write_line_now(STDERR_FILENO, text, len);
    } else {
        send_syslog_locked(sev, text, len);
    }
    if (severity & SLOG_STDERR)
        write_line_now(STDERR_FILENO, text, len);
    pthread_mutex_unlock(&sink.mu);
}

bool looks_like_text(const unsigned char *p, size_t n)
{
    // One trailing NUL is ignored so that a C string passed with its terminator counts as text.
    // Empty data counts as text too.
    if (n > 0 && p[n - 1] == '\0')
        n--;
    for (size_t i = 0; i < n; i++)
        if (!isprint(p[i]) && !isspace(p[i]))
            return false;
    return true;
}

// Holding the mutex across fork keeps another thread from being halfway through a change to the
// sink when it is copied.
void fork_prepare() { pthread_mutex_lock(&sink.mu); }
void fork_parent() { pthread_mutex_unlock(&sink.mu); }
// The copied mutex is locked, so the child starts with a fresh one; the descriptors and
// configuration carry over.
void fork_child() { pthread_mutex_init(&sink.mu, nullptr); }

[[maybe_unused]] const bool fork_ready = plat::fork_handlers_install();

} // namespace

namespace plat {

void slog_fork_prepare() { fork_prepare(); }
void slog_fork_parent() { fork_parent(); }
void slog_fork_child() { fork_child(); }

} // namespace plat

extern "C" int vslogf(int opcode, int severity, const char *fmt, va_list ap)
{
    if (!fmt) {
        errno = EINVAL;
        return -1;
    }
    char small[kStackText];
    va_list again;
    // The first vsnprintf consumes ap, so formatting long text a second time needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    char *text = small;
    size_t len = static_cast<size_t>(n);
    // n excludes the terminator: 1023 characters fit the stack buffer, 1024 go to the heap.
    if (len >= sizeof small) {
        if (len > kTextMax)
            len = kTextMax;
        text = static_cast<char *>(malloc(len + 1));
        if (!text) {
            text = small;  // no memory: log what fits on the stack
            len = sizeof small - 1;
        } else {
            vsnprintf(text, len + 1, fmt, again);
        }
    }
    va_end(again);
    emit(opcode, severity, text, len);
    if (text != small)
        free(text);
    // Returns the full formatted length even when the entry was cut: 20000 characters log 16384
    // and return 20000.
    return n;
}

extern "C" int slogf(int opcode, int severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vslogf(opcode, severity, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int slogb(int opcode, int severity, void *data, size_t size)
{
    if (!data && size) {
        errno = EINVAL;
        return -1;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    bool text = (static_cast<unsigned>(opcode) & SLOG_TEXTBIT) || looks_like_text(p, size);
    // Hex takes two characters per byte, so 600 bytes want 1200 and need the heap, and the 16384
    // limit covers the first 8192 bytes.
    size_t want = text ? size : 2 * size;
    if (want > kTextMax)
        want = kTextMax;
    char small[kStackText];
    char *buf = want < sizeof small ? small : static_cast<char *>(malloc(want + 1));
    if (!buf) {
        buf = small;
        want = sizeof small - 1;
    }
    size_t len = 0;
    if (text) {
        // Text ends at the first NUL, even when size reaches further.
        for (; len < want && len < size && p[len] != '\0'; len++)
            buf[len] = static_cast<char>(p[len]);
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        // Writes whole pairs only: with the 1023-character fallback it stops at 1022.
        for (size_t i = 0; len + 2 <= want && i < size; i++) {
            buf[len++] = hex[p[i] >> 4];
            buf[len++] = hex[p[i] & 15];
        }
    }
    emit(opcode, severity, buf, len);
    if (buf != small)
        free(buf);
    return static_cast<int>(size);
}

extern "C" void plat_slog_open(void)
{
    pthread_mutex_lock(&sink.mu);
    // Runs even when already configured, so a changed KORVAN_SLOG takes effect and the old
    // descriptors are closed.
    configure_locked();
    pthread_mutex_unlock(&sink.mu);
}

extern "C" unsigned long plat_slog_dropped(void)
{
    return sink.dropped.load(std::memory_order_relaxed);
}
