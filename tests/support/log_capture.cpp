/*
 * Redirects the system log into a temporary file by setting KORVAN_SLOG and reopening the log, and
 * undoes both at destruction. The readers open the file anew on every call, so they see what has
 * been written up to that moment. Parsing and searching build on lines().
 */
#include "log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "plat/slog.h"

namespace korvan_test {

LogCapture::LogCapture()
{
    // Copied, because setenv may invalidate the pointer; had_ tells an unset variable from an
    // empty one.
    if (const char *old = std::getenv("KORVAN_SLOG")) {
        saved_ = old;
        had_ = true;
    }
    char tmpl[] = "/tmp/korvan-test-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    path_ = tmpl;
    setenv("KORVAN_SLOG", path_.c_str(), 1);
    plat_slog_open();
}

LogCapture::~LogCapture()
{
    if (had_)
        setenv("KORVAN_SLOG", saved_.c_str(), 1);
    else
        unsetenv("KORVAN_SLOG");
    // The log must leave the file before it is unlinked.
    plat_slog_open();
    unlink(path_.c_str());
}

std::string LogCapture::text() const
{
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<LogRecord> LogCapture::records() const
{
    std::vector<LogRecord> out;
    for (const std::string &line : lines()) {
        std::istringstream fields(line);
        LogRecord r;
        // "3 1f hello" gives severity 3, code 31 and " hello", whose separating space is then
        // erased.
        fields >> r.severity >> std::hex >> r.code;
        std::getline(fields, r.text);
        if (!r.text.empty() && r.text[0] == ' ')
            r.text.erase(0, 1);
        out.push_back(r);
    }
    return out;
}

std::vector<LogRecord> LogCapture::matching(const std::string &needle) const
{
    std::vector<LogRecord> out;
    for (LogRecord &r : records())
        if (r.text.find(needle) != std::string::npos)
            out.push_back(r);
    return out;
}

int LogCapture::count(const std::string &needle) const
{
    int n = 0;
    // Searches whole lines, so unlike matching() it also finds the needle in the numbers.
    for (const std::string &line : lines())
        if (line.find(needle) != std::string::npos)
            n++;
    return n;
}

}  // namespace korvan_test
