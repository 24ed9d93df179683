// Runs a program as a child process and collects its "key value" lines and exit status.
#ifndef TESTS_PLATFORM_SERVICES_HELPER_PROCESS_H
#define TESTS_PLATFORM_SERVICES_HELPER_PROCESS_H

#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct HelperRun {
    int status = -1;                            // waitpid status
    std::map<std::string, std::string> values;  // "key value" lines of its standard output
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
inline HelperRun run_helper(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    HelperRun r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    r.values = parse_values(text);
    return r;
}

#endif
