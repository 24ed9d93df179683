// Runs a program as a child process and collects its "key value" lines and exit status.
#ifndef TESTS_PLATFORM_SERVICES_HELPER_PROCESS_H
#define TESTS_PLATFORM_SERVICES_HELPER_PROCESS_H

#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_run.h"

struct HelperRun {
    int status = -1;                            // waitpid status
    std::map<std::string, std::string> values;  // "key value" lines of its standard output
    std::string how;                            // how it ended and all it printed, for messages
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline std::map<std::string, std::string> parse_values(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        if (sp != std::string::npos)
            out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

// argv[0] is the program path; env entries ("NAME=value") are added to the child's environment.
// A helper that does not end within a minute is killed (its status then is that of the kill).
inline HelperRun run_helper(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    korvan_test::ChildOptions opt;
    opt.env = env;
    korvan_test::ChildRun run = korvan_test::run_child(argv, opt);
    HelperRun r;
    r.status = run.ended ? run.status : -1;
    r.values = parse_values(run.out);
    r.how = run.describe();
    return r;
}

#endif
