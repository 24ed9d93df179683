// The sysctl tool's logic against the engine in-process: listing the whole tree with query and
// describe, reading, writing, as root and as another user.
#include "sysctl_fixture.h"

#include <sstream>
#include <string>

#include "sys/kern/clock.h"
#include "sys/sysctl/sysctl_kern.h"
#include "tools/sysctl/sysctl_tree.h"

using namespace sysctl_test;

namespace {

// Drives the tool's own code in-process against the engine, with a client of a chosen uid behind
// it. A Tree sends its requests through the callback made here, which turns them into Client::call
// messages and copies the reply back. run builds the argument list and captures both output
// streams, so tests compare the status, the text and the variables behind the nodes. The callback
// holds the client by reference, so the client must outlive the Tree.
sysctl_tool::Call through(Client &c)
{
    return [&c](const sysctl_tool::Name &name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
        size_t room = oldp != nullptr && oldlenp != nullptr ? *oldlenp : 0;
        Reply r = c.call(name, room, newp, newlen);
        // The whole room is copied whatever the engine filled. Unwritten bytes keep the 0xa5 fill,
        // and the length stored below tells the caller how much counts.
        if (room != 0)
            std::memcpy(oldp, r.old.data(), room);
        if (oldlenp != nullptr)
            *oldlenp = r.oldlen;
        return r.error;
    };
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(Client &c, std::vector<std::string> args)
{
    sysctl_tool::Tree t(through(c));
    args.insert(args.begin(), "sysctl");
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so they are taken only after the insert above,
    // which may move those strings.
    for (std::string &a : args)
        argv.push_back(a.data());
    std::ostringstream out, err;
    int status = sysctl_tool::run(t, static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

// Compares whole lines, so "debug.tunable = 10" is not satisfied by "debug.tunable = 100".
bool has_line(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

// The tunable and secret nodes point at this fixture's members, so a write through the tool shows
// up in the member itself. The base TearDown empties the tree before those members go away.
class Tool : public SysctlTest {
protected:
    int32_t secret = 5;
    int32_t tunable = 10;
    void SetUp() override
    {
        // Must come first: it wipes the tree and restarts authorisation, which would undo nodes
        // made earlier.
        SysctlTest::SetUp();
        hz = 119;
        tick = 8403;
        std::strcpy(hostname, "toolhost");
        dravel_enmap = 1;
        sysctl_init();
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 1}, "tunable", CTLTYPE_INT, CTLFLAG_READWRITE, &tunable, 4, 0, nullptr,
                       "a value to turn"),
                  nullptr);
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 2}, "secret", CTLTYPE_INT, CTLFLAG_PRIVATE, &secret, 4), nullptr);
        // Immediate: the value 8 is passed in the call itself, with no variable behind it.
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 3}, "hushed", CTLTYPE_INT, CTLFLAG_HIDDEN | CTLFLAG_IMMEDIATE, nullptr, 0,
                       8),
                  nullptr);
    }
};

TEST_F(Tool, ListsTheWholeTree)
{
    Client root(0);
    Outcome r = run(root, {"-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *line : {"kern.hostname = toolhost", "kern.clockrate = { hz = 119, tick = 8403 }",
                             "hw.alignbytes = 3", "zyx.kern.enmap = 1", "debug.tunable = 10", "debug.secret = 5"})
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("kern.ostype = "), std::string::npos);
    EXPECT_EQ(r.out.find("kern.file2"), std::string::npos) << "needs more of a name than a listing gives";
    EXPECT_EQ(r.out.find("hushed"), std::string::npos);
    // The same node that -a left out appears once h is added.
    EXPECT_TRUE(has_line(run(root, {"-ah"}).out, "debug.hushed = 8"));
    // Depth first, in number order: kern before net before hw before zyx.
    EXPECT_LT(r.out.find("kern."), r.out.find("hw."));
    // Both names were found by the line checks above. A missing one would give npos, the largest
    // position, and pass this comparison unnoticed.
    EXPECT_LT(r.out.find("hw."), r.out.find("zyx."));
}

TEST_F(Tool, OtherUsersDoNotSeePrivateNodes)
{
    Client user(1000);
    Outcome r = run(user, {"-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "debug.tunable = 10"));
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    // Asking for the private node by its full name must fail too, not just leave it out of a
    // listing.
    Outcome one = run(user, {"debug.secret"});
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("debug.secret"), std::string::npos);
}

TEST_F(Tool, Describes)
{
    Client user(1000);
    Outcome r = run(user, {"-d", "debug"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "debug.tunable: a value to turn")) << r.out;
    EXPECT_TRUE(has_line(run(user, {"-d", "debug.tunable"}).out, "debug.tunable: a value to turn"));
    Outcome all = run(user, {"-ad"});
    // This is a whole-line match, so nothing may follow the colon and space: the node is listed
    // although it has no description text.
    EXPECT_TRUE(has_line(all.out, "hw.alignbytes: "));
}

TEST_F(Tool, ReadsByNameOrNumber)
{
    Client user(1000);
    // 6.11, hw.11 and hw.alignbytes reach the same node, and the output shows the full name
    // whichever form was asked for. Failing cases expect empty standard output; their messages go
    // to err, which is not compared here.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"hw.alignbytes"}, "hw.alignbytes = 3\n", 0},
        {{"6.11"}, "hw.alignbytes = 3\n", 0},
        {{"hw.11"}, "hw.alignbytes = 3\n", 0},
        {{"-n", "kern.hostname"}, "toolhost\n", 0},
        // A subtree by name (zyx.net holds TCP's second hiwat_adjust nodes).
        {{"zyx.kern"}, "zyx.kern.enmap = 1\n", 0},
        {{"kern.nosuch"}, "", 1},
        {{"hw..alignbytes"}, "", 1},
        {{"-z"}, "", 1},
        {{}, "", 1},
    };
    for (const Case &c : cases) {
        Outcome r = run(user, c.args);
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.status, c.status) << joined;
    }
}

TEST_F(Tool, Writes)
{
    Client root(0), user(1000);
    Outcome denied = run(user, {"debug.tunable=11"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find(std::strerror(EPERM)), std::string::npos) << denied.err;
    // The variable itself is checked, so a write that reported EPERM but still took effect would
    // be caught.
    EXPECT_EQ(tunable, 10);

    // 0x20 is read as hexadecimal, so the new value is shown as 32 in decimal beside the old 10.
    Outcome ok = run(root, {"debug.tunable=0x20"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "debug.tunable: 10 -> 32\n");
    EXPECT_EQ(tunable, 32);

    EXPECT_EQ(run(root, {"zyx.kern.enmap=0"}).out, "zyx.kern.enmap: 1 -> 0\n");
    EXPECT_EQ(dravel_enmap, 0);
    EXPECT_EQ(run(root, {"kern.hostname=elsewhere"}).status, 1) << "read-only";
    EXPECT_EQ(run(root, {"debug.tunable=abc"}).status, 1) << "not a number";
    // 99999999999 is above 2147483647, the largest 32-bit int, and must be refused rather than cut
    // down to fit.
    EXPECT_EQ(run(root, {"debug.tunable=99999999999"}).status, 1) << "too big for an int";
    // Still 32 from the successful write, so neither refused value reached the variable.
    EXPECT_EQ(tunable, 32);
}

}  // namespace
