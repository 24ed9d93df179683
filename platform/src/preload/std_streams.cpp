// The standard streams over sockets of ours. The C library's stdio reads and writes its
// descriptors with calls of its own that no preloaded library can stand in for, so a program
// that prints to standard output when that is a socket of ours (a server's child with the
// connection on 0 and 1, a program run by socat or git daemon) would write its bytes into the
// transport of the connection. A stream whose descriptor is a socket of ours is therefore put
// on this library's read and write (fopencookie), keeping its descriptor number for fileno
// and its buffering (standard error unbuffered, the others fully, as for any socket).
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "preload.h"

// This library's own read, write and close (the replacements the program calls): the linker
// binds the library's plain calls of these names to the host's (--wrap), and its __real_ names
// to the definitions here.
extern "C" ssize_t __real_read(int fd, void *buf, size_t n);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" int __real_close(int fd);

namespace preload {
namespace {

ssize_t cookie_read(void *c, char *buf, size_t n) { return __real_read(int(reinterpret_cast<intptr_t>(c)), buf, n); }

ssize_t cookie_write(void *c, const char *buf, size_t n)
{
    ssize_t w = __real_write(int(reinterpret_cast<intptr_t>(c)), buf, n);
    return w < 0 ? 0 : w;  // 0: the stream's error, with errno from the write
}

int cookie_close(void *c) { return __real_close(int(reinterpret_cast<intptr_t>(c))); }

FILE **stream_of(int fd)
{
    switch (fd) {
    case 0:
        return &stdin;
    case 1:
        return &stdout;
    case 2:
        return &stderr;
    default:
        return nullptr;
    }
}

}  // namespace

void std_stream_follow(int fd)
{
    FILE **at = stream_of(fd);
    if (!at || !*at || fileno(*at) != fd)
        return;  // not the standard stream on that number (already ours, or reopened elsewhere)
    static const cookie_io_functions_t io{cookie_read, cookie_write, nullptr, cookie_close};
    FILE *f = fopencookie(reinterpret_cast<void *>(intptr_t(fd)), fd == 0 ? "r" : "w", io);
    if (!f)
        return;
    setvbuf(f, nullptr, fd == 2 ? _IONBF : _IOFBF, fd == 2 ? 0 : BUFSIZ);
    if (fd != 0)
        fflush(*at);
    f->_fileno = fd;
    *at = f;
    trace("standard stream %d goes through the library", fd);
}

}  // namespace preload
