// Serial lines over host terminal descriptors: a reader that waits on the line and on a wake-up
// descriptor together, and writes that never block.
#include "sys/kern/serial_line.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

// The reading thread polls fd and kick together. Other threads set woken or want_write and then
// write to kick, so the flags carry the meaning and the eventfd merely ends the poll.
struct serial_line {
    int fd;
    int kick;                   // eventfd: makes the reader's poll return
    int woken;                  // a wake-up is pending (atomic)
    int want_write;             // the writer waits for room (atomic)
    serial_writable_fn writable;
    void *arg;
};

namespace {

void kick(struct serial_line *sl)
{
    uint64_t one = 1;
    ssize_t r = write(sl->kick, &one, sizeof one);
    (void)r;   // a full counter already makes poll return
}

void drain_kick(struct serial_line *sl)
{
    // One read resets the counter to zero, however many kicks have piled up.
    uint64_t v;
    ssize_t r = read(sl->kick, &v, sizeof v);
    (void)r;
}

bool set_flags(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return false;
    int fdfl = fcntl(fd, F_GETFD);
    return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

}  // namespace

extern "C" {

int serial_line_adopt(int fd, serial_writable_fn writable, void *arg, struct serial_line **out)
{
    if (fd < 0)
        return EBADF;
    if (!isatty(fd)) {
        // errno is read before close can overwrite it; it tells a bad descriptor from an open one
        // that is no terminal.
        int err = errno == EBADF ? EBADF : ENOTTY;
        close(fd);
        return err;
    }
    if (!set_flags(fd)) {
        int err = errno;
        close(fd);
        return err;
    }
    auto *sl = static_cast<struct serial_line *>(calloc(1, sizeof(struct serial_line)));
    if (sl == nullptr) {
        close(fd);
        return ENOMEM;
    }
    sl->kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sl->kick < 0) {
        int err = errno;
        close(fd);
        free(sl);
        return err;
    }
    sl->fd = fd;
    sl->writable = writable;
    sl->arg = arg;
    *out = sl;
    return 0;
}

ssize_t serial_line_read(struct serial_line *sl, void *buf, size_t n, int *err)
{
    for (;;) {
        // Tested before every poll and not cleared here, so reads keep returning SERIAL_WOKEN
        // until serial_line_wake_clear. A wake that arrives just after this test has also written
        // to kick, so poll returns at once and the loop comes back here.
        if (__atomic_load_n(&sl->woken, __ATOMIC_ACQUIRE))
            return SERIAL_WOKEN;
        struct pollfd pfd[2] = {};
        pfd[0].fd = sl->fd;
        pfd[0].events = POLLIN;
        // POLLOUT is polled for only on request: a line with room would otherwise end every poll
        // at once and keep the loop spinning.
        if (__atomic_load_n(&sl->want_write, __ATOMIC_ACQUIRE))
            pfd[0].events |= POLLOUT;
        pfd[1].fd = sl->kick;
        pfd[1].events = POLLIN;
        int r = poll(pfd, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                return SERIAL_WOKEN;
            *err = errno;
            return SERIAL_ERROR;
        }
        if (pfd[1].revents & POLLIN)
            drain_kick(sl);
        // The exchange clears the request before the callback runs, so a callback that calls
        // serial_line_want_write again leaves a new request standing.
        if ((pfd[0].revents & POLLOUT) && __atomic_exchange_n(&sl->want_write, 0, __ATOMIC_ACQ_REL))
            sl->writable(sl->arg);
        // A hang-up or line error also goes on to read, whose result tells end of file from a real
        // error.
        if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t got = read(sl->fd, buf, n);
        if (got > 0)
            return got;
        if (got == 0)
            return SERIAL_EOF;
        if (errno == EAGAIN || errno == EINTR)
            continue;
        // A pseudo-terminal whose other side closed answers EIO: that is the line's end.
        if (errno == EIO)
            return SERIAL_EOF;
        *err = errno;
        return SERIAL_ERROR;
    }
}

int serial_line_pause(struct serial_line *sl, int ms)
{
    if (__atomic_load_n(&sl->woken, __ATOMIC_ACQUIRE))
        return 1;
    struct pollfd pfd = {sl->kick, POLLIN, 0};
    // A kick from serial_line_want_write ends this sleep too, so 0 can come back before ms have
    // passed. Draining it loses nothing: want_write stays set for the next serial_line_read.
    if (poll(&pfd, 1, ms) > 0 && (pfd.revents & POLLIN))
        drain_kick(sl);
    return __atomic_load_n(&sl->woken, __ATOMIC_ACQUIRE) ? 1 : 0;
}

void serial_line_wake(struct serial_line *sl)
{
    // The flag is stored before the kick, so a reader roused by the kick finds it set.
    __atomic_store_n(&sl->woken, 1, __ATOMIC_RELEASE);
    kick(sl);
}

void serial_line_wake_clear(struct serial_line *sl)
{
    __atomic_store_n(&sl->woken, 0, __ATOMIC_RELEASE);
}

ssize_t serial_line_write(struct serial_line *sl, const void *buf, size_t n)
{
    for (;;) {
        ssize_t w = write(sl->fd, buf, n);
        if (w >= 0)
            return w;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        return -errno;
    }
}

void serial_line_want_write(struct serial_line *sl)
{
    // Only the change from 0 to 1 kicks; a request still pending has already had its kick.
    if (__atomic_exchange_n(&sl->want_write, 1, __ATOMIC_ACQ_REL) == 0)
        kick(sl);
}

int serial_line_speed(struct serial_line *sl)
{
    struct termios t;
    if (tcgetattr(sl->fd, &t) != 0)
        return 0;
    static const struct {
        speed_t code;
        int bps;
    } speeds[] = {{B9600, 9600},     {B19200, 19200},   {B38400, 38400},     {B57600, 57600},
                  {B115200, 115200}, {B230400, 230400}, {B460800, 460800},   {B921600, 921600},
                  {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000}};
    // The speed code is looked up, not used as a number: B115200 gives 115200, and a code outside
    // the table gives 0.
    speed_t s = cfgetospeed(&t);
    for (const auto &e : speeds)
        if (e.code == s)
            return e.bps;
    return 0;
}

void serial_line_close(struct serial_line *sl)
{
    if (sl == nullptr)
        return;
    close(sl->fd);
    close(sl->kick);
    free(sl);
}

}  // extern "C"
