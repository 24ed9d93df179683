/*
 * Runs shell command lines with system or popen and passes the wait status of either through
 * exit_status.
 */
#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace korvan_test {

namespace {

int exit_status(int st)
{
    // On Linux `exit 3` arrives as 768 and gives 3; a failed call's own -1 stays -1.
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int sh(const std::string &cmd)
{
    return exit_status(std::system(cmd.c_str()));
}

std::string out_of(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // Only after end of file: closing earlier could kill a still-writing command with SIGPIPE.
    int st = pclose(p);
    if (status != nullptr)
        *status = exit_status(st);
    return out;
}

}  // namespace korvan_test
