/*
 * Test kit for the USB daemons: a private path space per test, the simulated bus (usbsim)
 * started from a fixture, processes whose output is read line by line, and waits on
 * observable conditions with generous deadlines.
 */
#ifndef TESTS_USB_TESTKIT_H
#define TESTS_USB_TESTKIT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace usbtest {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;

std::string build_dir();
std::string read_file(const std::string &host_path);
void write_file(const std::string &host_path, const std::string &text);
// Polls `cond` until it holds or the deadline passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds deadline = kDeadline);

// A path space of its own (KORVAN_ROOT for this process and its children), removed afterwards.
class Root {
public:
    Root();
    ~Root();
    const std::string &dir() const { return dir_; }
    std::string host(const std::string &platform_path) const { return dir_ + platform_path; }
    void write(const std::string &platform_path, const std::string &text) const;

private:
    std::string dir_;
};

// A child process with its standard output (and optionally error) read line by line.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
            bool merge_stderr = false, const std::string &cwd = "");
    ~Process();
    pid_t pid() const { return pid_; }
    std::vector<std::string> lines();
    // Waits until a line satisfying `pred` has been read; returns it (empty on time-out).
    std::string wait_line(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds d = kDeadline);
    bool wait_lines(size_t count, std::chrono::milliseconds d = kDeadline);
    // Waits until the output ended (every writer closed it); the lines then.
    std::vector<std::string> all_lines(std::chrono::milliseconds d = kDeadline);
    void signal(int sig);
    // Waits for the exit; the wait status, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds d = kDeadline);
    bool running();

private:
    // Shared with the reader, which may outlive the process object: children of the process
    // (a daemon's drivers) can hold the pipe open after it ended.
    struct Output {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> lines;
        bool eof = false;
    };
    static void read_loop(std::shared_ptr<Output> out, int fd);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::shared_ptr<Output> out_ = std::make_shared<Output>();
};

// usbsim on a fixture, with its control socket.
class Bus {
public:
    Bus(const Root &root, const std::string &fixture);
    ~Bus();
    std::string ctl(const std::string &cmd);
    // ctl, expecting a reply that starts with "ok".
    std::string ok(const std::string &cmd);
    pid_t pid() const { return proc_->pid(); }

private:
    const Root &root_;
    std::unique_ptr<Process> proc_;
};

}  // namespace usbtest

#endif

namespace usbtest {

// A disk image with a partition table of the given types (none: no table), and for each
// partition k a content directory <image>.d/p<k> (the whole device: <image>.d/whole).
void make_disk_image(const std::string &path, const std::vector<int> &types);

// Lines of the system log that contain `text`.
std::vector<std::string> log_lines(const std::string &log, const std::string &text);
bool wait_log(const std::string &log, const std::string &text, std::chrono::milliseconds d = kDeadline);

}  // namespace usbtest

