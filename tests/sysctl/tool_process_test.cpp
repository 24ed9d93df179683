// The sysctl program itself: its command line and how it fails when no manager serves it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_path.h"

namespace {

using sysctl_test::tool_path;

// Runs the built sysctl program as a separate process and checks its exit status and how its
// output begins. Each test gets an empty temporary directory, handed to the program as
// KORVAN_ROOT, so a request finds no manager there. The text checks match only a prefix, which
// leaves the rest of each message free.
struct Result {
    int status;
    std::string output;  // standard output and error together
};

Result run_tool(const std::string &root, const std::string &args)
{
    // The shell splits args, so "-a -x" arrives as two arguments and "" as none.
    std::string cmd = "KORVAN_ROOT=" + root + " " + tool_path() + " " + args + " 2>&1";
    Result r{-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    std::array<char, 512> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    int st = pclose(p);
    // A program ended by a signal gives -1, as a failed popen does, so neither can pass for exit
    // status 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class ToolProcess : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvan-sysctl-tool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { rmdir(root.c_str()); }
};

TEST_F(ToolProcess, WithoutAManagerEveryRequestFailsClearly)
{
    struct Case {
        const char *args;
        const char *says;
    } cases[] = {
        {"-a", "sysctl: "},
        {"kern.ostype", "sysctl: kern.ostype: "},
        {"kern.hostname=x", "sysctl: kern.hostname: "},
    };
    for (const Case &c : cases) {
        Result r = run_tool(root, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        // rfind with position 0 can match only at the start, so 0 means the output begins with the
        // text.
        EXPECT_EQ(r.output.rfind(c.says, 0), 0u) << c.args << ": " << r.output;
    }
}

TEST_F(ToolProcess, CommandLine)
{
    for (const char *args : {"", "-z", "-a -x"}) {
        Result r = run_tool(root, args);
        EXPECT_EQ(r.status, 1) << '"' << args << '"';
        EXPECT_EQ(r.output.rfind("usage: sysctl", 0), 0u) << '"' << args << "\": " << r.output;
    }
}

}  // namespace
