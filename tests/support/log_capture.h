// The system log sent to a file of this test's own while the capture lives, and read back: the
// entries a test expects the code under test to log, and those it must not.
#pragma once

#include <string>
#include <vector>

namespace korvan_test {

// One entry as the log file holds it: "severity code-in-hex text".
struct LogRecord {
    int severity = 0;
    unsigned code = 0;
    std::string text;
};

class LogCapture {
public:
    // Points the log (KORVAN_SLOG) at a fresh file and reopens it; the destructor points it back
    // where the process's environment had it and removes the file.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The whole file, its lines, its entries parsed.
    std::string text() const;
    std::vector<std::string> lines() const;
    std::vector<LogRecord> records() const;
    // Entries whose text holds `needle`, and how many lines hold it.
    std::vector<LogRecord> matching(const std::string &needle) const;
    int count(const std::string &needle) const;
    bool contains(const std::string &needle) const { return count(needle) > 0; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string saved_;  // KORVAN_SLOG before, when it was set
    bool had_ = false;
};

}  // namespace korvan_test
