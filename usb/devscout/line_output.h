// devscout's standard-output line protocol: "<type><pid> <text>\n", one write per line.
#ifndef DEVSCOUT_LINE_OUTPUT_H
#define DEVSCOUT_LINE_OUTPUT_H

#include <cstdarg>
#include <string>

namespace devscout {

constexpr size_t kMaxLine = 1022;  // a line without its newline is cut to this length

// Builds one line (cut, newline added).
std::string format_line(char type, int pid, const std::string &text);
// Writes one line to the output descriptor (standard output unless a test redirects it).
void dump_entry(char type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_output_fd(int fd);

extern int verbosity;

}  // namespace devscout

#endif
