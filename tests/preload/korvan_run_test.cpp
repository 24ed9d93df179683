// korvan-run: the settings it gives the program (the library first among the preloaded ones,
// the path space, the prefix, the families), and its answers to a bad command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include "build_dir.h"

namespace {

// The command's standard output and exit status.
std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
    return out;
}

bool has_line(const std::string &text, const std::string &line) { return ("\n" + text).find("\n" + line + "\n") != std::string::npos; }

TEST(KorvanRun, GivesTheProgramTheLibraryAndTheManagersSettings)
{
    int st = 0;
    std::string out = run(std::string("LD_PRELOAD=/nonexistent-other.so ") + korvan_test::build_path("tools/korvan-run/korvan-run") +
                              " -r /tmp -p /alt -f local,inet -v -- /usr/bin/env 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has_line(out, std::string("LD_PRELOAD=") + korvan_test::build_path("platform/src/preload/libkorvan-preload.so") + ":/nonexistent-other.so")) << out;
    EXPECT_TRUE(has_line(out, "KORVAN_ROOT=/tmp")) << out;
    EXPECT_TRUE(has_line(out, "KORVAN_SOCK_PREFIX=/alt")) << out;
    EXPECT_TRUE(has_line(out, "KORVAN_PRELOAD_FAMILIES=local,inet")) << out;
    EXPECT_TRUE(has_line(out, "KORVAN_PRELOAD_DEBUG=1")) << out;
}

TEST(KorvanRun, RefusesBadCommandLines)
{
    struct Case {
        const char *args;
        int status;
    } cases[] = {
        {"", 2},                                  // no program
        {"-r /nonexistent-root -- /bin/true", 2}, // not a directory
        {"-p relative -- /bin/true", 2},          // the prefix is a platform path
        {"-p /a/../b -- /bin/true", 2},
        {"-l /nonexistent.so -- /bin/true", 127},
        {"-- /nonexistent-program", 127},
        {"-x", 2},
    };
    for (const Case &c : cases) {
        int st = 0;
        run(korvan_test::build_path("tools/korvan-run/korvan-run") + " " + c.args + " 2>/dev/null", &st);
        EXPECT_EQ(st, c.status) << c.args;
    }
}

}  // namespace
