// The system log without KORVAN_SLOG: datagrams to the syslog socket, in a mount namespace of
// the test's own where /dev/log is a socket the test reads. A reader that does not keep up
// loses entries (counted); the caller never waits for it.
#include "plat/slog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Runs `body` in a child with its own mount namespace and an empty /dev holding only the
// syslog socket, whose descriptor it passes. Returns the child's exit status.
int with_syslog_socket(void (*body)(int fd))
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
            perror("mount namespace");
            _exit(2);
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            perror("syslog socket");
            _exit(2);
        }
        unsetenv("KORVAN_SLOG");
        plat_slog_open();
        body(fd);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string receive(int fd)
{
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SlogSyslog, EntriesAreSyslogDatagramsWithMappedSeverities)
{
    EXPECT_EQ(with_syslog_socket([](int fd) {
                  struct Case {
                      int severity;
                      int level;
                  } cases[] = {{SLOG_SHUTDOWN, LOG_EMERG}, {SLOG_CRITICAL, LOG_CRIT}, {SLOG_ERROR, LOG_ERR},
                               {SLOG_WARNING, LOG_WARNING}, {SLOG_NOTICE, LOG_NOTICE}, {SLOG_INFO, LOG_INFO},
                               {SLOG_DEBUG1, LOG_DEBUG}, {SLOG_DEBUG2, LOG_DEBUG}};
                  for (const Case &c : cases) {
                      slogf(14, c.severity, "severity %d\n", c.severity);
                      std::string d = receive(fd);
                      std::string pri = "<" + std::to_string(LOG_DAEMON | c.level) + ">";
                      EXPECT_EQ(d.rfind(pri, 0), 0u) << d;
                      std::string tail = "]: severity " + std::to_string(c.severity);
                      EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
                      EXPECT_NE(d.find(program_invocation_short_name), std::string::npos) << d;
                  }
              }),
              0);
}

TEST(SlogSyslog, AFullSocketDropsEntriesWithoutWaiting)
{
    EXPECT_EQ(with_syslog_socket([](int fd) {
                  // Nobody reads: the socket's queue fills, and further entries are dropped.
                  unsigned long before = plat_slog_dropped();
                  constexpr int kEntries = 5000;
                  for (int i = 0; i < kEntries; i++)
                      EXPECT_GE(slogf(14, SLOG_INFO, "entry %d of a reader that sleeps", i), 0);
                  unsigned long dropped = plat_slog_dropped() - before;
                  EXPECT_GT(dropped, 0u);
                  EXPECT_LT(dropped, static_cast<unsigned long>(kEntries));
                  // What was taken is intact and in order.
                  std::string first = receive(fd);
                  EXPECT_NE(first.find("]: entry 0 of a reader that sleeps"), std::string::npos) << first;
              }),
              0);
}

TEST(SlogSyslog, MissingSocketDropsTheEntry)
{
    EXPECT_EQ(with_syslog_socket([](int fd) {
                  close(fd);
                  unlink("/dev/log");
                  plat_slog_open();
                  unsigned long before = plat_slog_dropped();
                  EXPECT_GE(slogf(14, SLOG_INFO, "nobody listens"), 0);
                  EXPECT_EQ(plat_slog_dropped() - before, 1u);
              }),
              0);
}

} // namespace
