/*
 * Turns a printf-style message into one line of type, process id and text, cut to kMaxLine, and
 * writes it to g_out. A failed write is dropped. dump_entry does not look at verbosity; callers
 * test it first where a message depends on it.
 */
#include "usb/devscout/line_output.h"

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace devscout {

int verbosity = 0;

namespace {
int g_out = 1;
}

void set_output_fd(int fd) { g_out = fd; }

std::string format_line(char type, int pid, const std::string &text) {
    std::string line = type + std::to_string(pid) + " " + text;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    return line + "\n";
}

void dump_entry(char type, const char *fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The first vsnprintf, which only measures, consumes ap, so the printing pass needs its own
    // copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf(n > 0 ? size_t(n) + 1 : 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    std::string line = format_line(type, int(getpid()), buf.data());
    // One write per line, so that a reader never sees two lines interleaved.
    if (write(g_out, line.data(), line.size()) < 0) return;
}

}  // namespace devscout
