// Test support: a program beside the running test binary, started with its standard input and
// output on pipes (nothing else of this process reaches it) and with signals as a freshly
// started program has them (the stack's process blocks signals in its own threads). The test
// talks to it a line at a time.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fe_test {

class child_process {
public:
    // `program` is a path below the build tree ("tests/frontend/fe_client"); the NAME=value
    // words of `env` replace or add to this process's environment.
    child_process(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {});
    ~child_process() { wait(); }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const { return pid_; }
    FILE *from() const { return from_; }
    void say(const std::string &line);
    // The next line without its end (false when the program ended).
    bool read_line(std::string *line);
    // The next line's words (none when the program ended).
    std::vector<std::string> words();
    // Ends its input and waits for its end, at most 30 s (then it is killed and the test
    // fails); the wait status.
    int wait();

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
    int status_ = -1;
};

}  // namespace fe_test
