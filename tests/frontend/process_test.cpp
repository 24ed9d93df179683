// Client processes that work through the client library, as ordinary programs do, against a
// stack in a child process with its front end and the socket tests' fixture family: bulk
// streams checked by sha256 (also through local-domain sockets), SIGPIPE, the recvfrom and
// recvmsg forms, a close that ends only its own connection's blocked requests while a dup
// held by another process keeps waiting, and owner signals that reach the owner alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "stack_child.h"
#include "fixture_proto.h"
#include "child_process.h"
#include "fx_env.h"
#include "peer_answer.h"
#include "plat/resmgr.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"

extern char **environ;

namespace {

using fe_test::answer;

// A client process (fe_peer beside this test), driven one command line at a time.
class peer {
public:
    explicit peer(const char *mode = nullptr)
        : proc_("tests/frontend/fe_peer", mode ? std::vector<std::string>{mode} : std::vector<std::string>{})
    {
    }

    pid_t pid() const { return proc_.pid(); }

    // Sends the command and reads its answer (r -1000 when the process ended instead).
    answer ask(const std::string &cmd)
    {
        say(cmd);
        return hear();
    }
    // The two halves: a command whose answer comes later, and the answer.
    void say(const std::string &cmd) { proc_.say(cmd); }
    answer hear()
    {
        std::string line;
        return proc_.read_line(&line) ? fe_test::parse_answer(line) : answer{};
    }
    // A descriptor-creating command's result, checked.
    int fd(const std::string &cmd)
    {
        answer a = ask(cmd);
        EXPECT_GE(a.r, 0) << cmd << ": " << a;
        return int(a.r);
    }
    void ok(const std::string &cmd)
    {
        answer a = ask(cmd);
        EXPECT_EQ(a.r, 0) << cmd << ": " << a;
    }

    // Ends the process (end of its input) and returns its wait status.
    int wait() { return proc_.wait(); }

private:
    fe_test::child_process proc_;
};

std::string num(long v) { return std::to_string(v); }

std::string hex_of(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The fixture's address of a name, as hex: length, family 31, a zero, the name.
std::string addr_hex(const std::string &name)
{
    std::string a;
    a += char(3 + name.size());
    a += char(31);
    a += char(0);
    return hex_of(a + name);
}

void with_stack(const std::function<void()> &scenario, unsigned long space = 8192)
{
    fe_test::with_fixture_stack(scenario, space, 120);
}

// A stream connection between two client processes: rx listens on `name` and accepts, tx
// connects. Returns (rx's accepted descriptor, tx's descriptor).
std::pair<int, int> connect_streams(peer &rx, peer &tx, const std::string &name)
{
    int l = rx.fd("socket 1");
    rx.ok("bind " + num(l) + " " + name);
    rx.ok("listen " + num(l) + " 1");
    rx.ok("bg accept " + num(l));
    int s = tx.fd("socket 1");
    tx.ok("connect " + num(s) + " " + name);
    answer acc = rx.ask("join");
    EXPECT_GE(acc.r, 0) << acc;
    return {int(acc.r), s};
}

struct bulk_case {
    long bytes;
    int write_chunk;
    int read_chunk;
};

void PrintTo(const bulk_case &c, std::ostream *os)
{
    *os << c.bytes << " bytes, writes of " << c.write_chunk << ", reads of " << c.read_chunk;
}

class BulkStream : public ::testing::TestWithParam<bulk_case> {};

// A stream from one client process to another arrives whole and in order: the sha256 of what
// the writer sent equals the reader's, for reads around the size that fills one message's
// cluster and for large ones.
TEST_P(BulkStream, ArrivesIntact)
{
    bulk_case c = GetParam();
    with_stack([c] {
        peer rx, tx;
        auto [r, s] = connect_streams(rx, tx, "bulk");
        rx.ok("bg recvbulk " + num(r) + " " + num(c.read_chunk));
        answer sent = tx.ask("sendbulk " + num(s) + " " + num(c.bytes) + " 7 " + num(c.write_chunk));
        EXPECT_EQ(sent.r, c.bytes) << sent;
        tx.ok("close " + num(s));
        answer got = rx.ask("join");
        EXPECT_EQ(got.r, c.bytes) << got;
        EXPECT_EQ(got.word(0), sent.word(0)) << "sha256 of what arrived";
        EXPECT_EQ(rx.wait(), 0);
        EXPECT_EQ(tx.wait(), 0);
    }, 65536);
}

INSTANTIATE_TEST_SUITE_P(Table, BulkStream,
                         ::testing::Values(bulk_case{1 << 20, 65536, 65536}, bulk_case{1 << 20, 65536, 2035},
                                           bulk_case{1 << 20, 2036, 2036}, bulk_case{1 << 20, 100000, 2037},
                                           bulk_case{65536, 1, 65536} /* reads gather many small writes */,
                                           bulk_case{20000, 4096, 1}));

// A write on a stream whose peer has gone raises SIGPIPE at the writer: it ends a process
// that leaves the signal at its default, and a process that blocks it sees EPIPE and the
// signal pending.
TEST(ProcessSignals, BrokenStreamRaisesSigpipe)
{
    with_stack([] {
        {
            peer p;
            answer b = p.ask("socketpair 1");
            ASSERT_GE(b.r, 0) << b;
            p.ok("close " + b.word(0));
            p.ask("write " + num(b.r) + " lost");
            int status = p.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        }
        {
            peer p("sigpipe-block");
            answer b = p.ask("socketpair 1");
            ASSERT_GE(b.r, 0) << b;
            p.ok("close " + b.word(0));
            answer w = p.ask("write " + num(b.r) + " lost");
            EXPECT_EQ(w.r, -1);
            EXPECT_EQ(w.err, EPIPE);
            EXPECT_EQ(p.ask("pending " + num(SIGPIPE)).r, 1) << "SIGPIPE pending";
            EXPECT_EQ(p.wait(), 0);
        }
    });
}

// The same through local-domain sockets, the manager's own family: a stream pair between two
// threads of one client arrives intact, and a write after the peer's close gets EPIPE with
// SIGPIPE raised.
TEST(ProcessLocal, StreamPairIntactAndBrokenPipe)
{
    with_stack([] {
        peer p("sigpipe-block");
        p.ok("family 1");
        answer pr = p.ask("socketpair 1");
        ASSERT_GE(pr.r, 0) << pr;
        std::string a = num(pr.r), b = pr.word(0);
        p.ok("bg recvbulk " + a + " 2037");
        answer sent = p.ask("sendbulk " + b + " 1048576 11 65536");
        EXPECT_EQ(sent.r, 1048576) << sent;
        p.ok("close " + b);
        answer got = p.ask("join");
        EXPECT_EQ(got.r, 1048576) << got;
        EXPECT_EQ(got.word(0), sent.word(0)) << "sha256 of what arrived";

        answer pr2 = p.ask("socketpair 1");
        ASSERT_GE(pr2.r, 0) << pr2;
        p.ok("close " + pr2.word(0));
        answer w = p.ask("write " + num(pr2.r) + " lost");
        EXPECT_EQ(w.r, -1);
        EXPECT_EQ(w.err, EPIPE);
        EXPECT_EQ(p.ask("pending " + num(SIGPIPE)).r, 1) << "SIGPIPE pending";
        EXPECT_EQ(p.wait(), 0);
    }, 65536);
}

// recvfrom through the library with an address room that fits exactly, one that is larger,
// and none; recvmsg in both message forms with its name, and control data whole and cut.
TEST(ProcessDatagrams, RecvfromAndRecvmsgForms)
{
    with_stack([] {
        peer p;
        int a = p.fd("socket 2");
        int b = p.fd("socket 2");
        p.ok("bind " + num(a) + " alice");
        p.ok("bind " + num(b) + " bob");
        std::string alice = addr_hex("alice");   // 8 bytes
        struct room_case {
            int room;
            std::string shown;    // the room's bytes and 8 more, as the library leaves them
        };
        const room_case rooms[] = {
            {8, alice + std::string(16, 'e')},
            {16, alice + std::string(16, '0') + std::string(16, 'e')},
        };
        for (const room_case &rc : rooms) {
            ASSERT_EQ(p.ask("sendto " + num(a) + " bob hello").r, 5);
            answer r = p.ask("recvfrom " + num(b) + " 100 " + num(rc.room));
            EXPECT_EQ(r.r, 5) << r;
            EXPECT_EQ(r.word(0), "8") << "the address length";
            EXPECT_EQ(r.word(1), rc.shown) << "room " << rc.room;
            EXPECT_EQ(r.word(2), hex_of("hello"));
        }
        ASSERT_EQ(p.ask("sendto " + num(a) + " bob plain").r, 5);
        answer r0 = p.ask("recvfrom " + num(b) + " 100 0");
        EXPECT_EQ(r0.r, 5);
        EXPECT_EQ(r0.word(2), hex_of("plain"));

        // A control message of the socket level (16 bytes): length, level, type, data.
        std::string ctl = "10000000ffff000040000000" + hex_of("ctl!");
        for (int wide : {0, 1}) {
            ASSERT_EQ(p.ask("sendmsg " + num(a) + " bob data " + ctl).r, 4);
            answer m = p.ask("recvmsg " + num(b) + " 100 32 64 " + num(wide));
            EXPECT_EQ(m.r, 4) << m;
            EXPECT_EQ(m.word(0), "0") << "flags";
            EXPECT_EQ(m.word(1), alice);
            EXPECT_EQ(m.word(2), ctl);
            EXPECT_EQ(m.word(3), hex_of("data"));
            ASSERT_EQ(p.ask("sendmsg " + num(a) + " bob more " + ctl).r, 4);
            answer cut = p.ask("recvmsg " + num(b) + " 100 32 8 " + num(wide));
            EXPECT_EQ(cut.r, 4) << cut;
            EXPECT_TRUE(std::strtoul(cut.word(0).c_str(), nullptr, 16) & 0x20u) << "MSG_CTRUNC: " << cut;
            EXPECT_EQ(cut.word(2), ctl.substr(0, 16));
            EXPECT_EQ(cut.word(3), hex_of("more"));
        }
        EXPECT_EQ(p.wait(), 0);
    });
}

// A client blocked in a read on its own descriptor is ended (end of file: the read returns 0)
// when it closes that descriptor; another process blocked on a dup of the same file keeps
// waiting and gets the data that comes next.
TEST(ProcessFiles, CloseEndsTheClosersReadAndADupInAnotherProcessWaits)
{
    with_stack([] {
        peer owner, other, writer;
        int s = owner.fd("socket 2");
        owner.ok("bind " + num(s) + " shared");
        answer ids = owner.ask("ids " + num(s));
        ASSERT_EQ(ids.words.size(), 3u) << ids;
        int opid = std::atoi(ids.word(0).c_str()), scoid = std::atoi(ids.word(1).c_str()),
            coid = std::atoi(ids.word(2).c_str());
        struct file *fp = fe_test::file_at(scoid, coid);
        ASSERT_NE(fp, nullptr);
        // The other process may bind a dup of the owner's connection: the server hands it a key,
        // as it would when the descriptor is passed on.
        fe_test::frame dup = fe_test::dup_frame(opid, scoid, coid, 0);
        std::vector<uint8_t> rec = dup.data();
        ASSERT_EQ(resmgr_dup_key_grant(rec.data(), rec.size(), other.pid()), 0);
        uint32_t key;
        std::memcpy(&key, rec.data() + 56, 4);
        std::string named = num(opid) + " " + num(scoid) + " " + num(coid) + " ";
        EXPECT_EQ(other.ask("rawdup " + named + num(key ^ 1)).err, EBADF) << "a key of its own only";
        answer d = other.ask("rawdup " + named + num(key));
        ASSERT_EQ(d.r, 0) << d;
        stack_test::in_stack([fp] { EXPECT_EQ(fp->f_count, 2u); });

        owner.ok("bg read " + num(s) + " 100");
        other.ok("bg rawread 100");
        ASSERT_TRUE(stack_test::eventually([&] { return fe_test::blocked_on(fp) == 2; }));
        owner.ok("close " + num(s));
        answer mine = owner.ask("join");
        EXPECT_EQ(mine.r, 0) << "the closer's own read ends with nothing: " << mine;
        EXPECT_EQ(fe_test::blocked_on(fp), 1) << "the other process's read still waits";
        stack_test::in_stack([fp] { EXPECT_EQ(fp->f_count, 1u); });

        int w = writer.fd("socket 2");
        EXPECT_EQ(writer.ask("sendto " + num(w) + " shared late").r, 4);
        answer theirs = other.ask("join");
        EXPECT_EQ(theirs.r, 4) << theirs;
        EXPECT_EQ(theirs.word(0), hex_of("late"));
        EXPECT_EQ(owner.wait(), 0);
        EXPECT_EQ(other.wait(), 0);
        EXPECT_EQ(writer.wait(), 0);
    });
}

// A read that waits for its low-water mark on a file that its client closes while a dup of it
// lives in another process takes what has arrived: the close ends the wait, however little is
// there, and the read does not go back to sleep until its time-out.
TEST(ProcessFiles, CloseOfADupedFileEndsAReadShortOfItsLowWaterMarkWithTheData)
{
    with_stack([] {
        peer owner, other;
        answer pair = owner.ask("socketpair 1");
        ASSERT_GE(pair.r, 0) << pair;
        int a = int(pair.r), b = std::atoi(pair.word(0).c_str());
        owner.ok("lowat " + num(a) + " 10");
        owner.ok("timeo " + num(a) + " rcv 5000");
        answer ids = owner.ask("ids " + num(a));
        ASSERT_EQ(ids.words.size(), 3u) << ids;
        int opid = std::atoi(ids.word(0).c_str()), scoid = std::atoi(ids.word(1).c_str()),
            coid = std::atoi(ids.word(2).c_str());
        struct file *fp = fe_test::file_at(scoid, coid);
        ASSERT_NE(fp, nullptr);
        fe_test::frame dup = fe_test::dup_frame(opid, scoid, coid, 0);
        std::vector<uint8_t> rec = dup.data();
        ASSERT_EQ(resmgr_dup_key_grant(rec.data(), rec.size(), other.pid()), 0);
        uint32_t key;
        std::memcpy(&key, rec.data() + 56, 4);
        answer d = other.ask("rawdup " + num(opid) + " " + num(scoid) + " " + num(coid) + " " + num(key));
        ASSERT_EQ(d.r, 0) << d;

        owner.ok("bg read " + num(a) + " 100");
        ASSERT_TRUE(stack_test::eventually([&] { return fe_test::blocked_on(fp) == 1; }));
        EXPECT_EQ(owner.ask("write " + num(b) + " four").r, 4);
        // Four bytes are short of the mark: the read keeps waiting for more.
        EXPECT_FALSE(stack_test::eventually([&] { return fe_test::blocked_on(fp) == 0; }, 1));
        owner.ok("close " + num(a));
        answer got = owner.ask("join");
        EXPECT_EQ(got.r, 4) << "the bytes that were there: " << got;
        ASSERT_EQ(got.words.size(), 1u) << got;
        EXPECT_EQ(got.word(0), hex_of("four"));
        stack_test::in_stack([fp] { EXPECT_EQ(fp->f_count, 1u) << "the dup keeps the file"; });
        EXPECT_EQ(owner.wait(), 0);
        EXPECT_EQ(other.wait(), 0);
    });
}

// The owner of a socket is the client that asked for it, and only for itself; its SIGIO
// reaches that client and no other client with a socket of its own.
TEST(ProcessFiles, OwnerSignalsReachTheirOwnerAlone)
{
    with_stack([] {
        peer one, two, writer;
        int s1 = one.fd("socket 2"), s2 = two.fd("socket 2");
        one.ok("bind " + num(s1) + " one");
        two.ok("bind " + num(s2) + " two");
        answer foreign = one.ask("setown " + num(s1) + " " + num(two.pid()));
        EXPECT_EQ(foreign.r, -1);
        EXPECT_EQ(foreign.err, EOPNOTSUPP) << "an owner other than the requester";
        for (peer *p : {&one, &two}) {
            p->ok("blocksig " + num(SIGIO));   // it would end the process
        }
        one.ok("setown " + num(s1) + " " + num(one.pid()));
        two.ok("setown " + num(s2) + " " + num(two.pid()));
        one.ok("async " + num(s1) + " 1");
        two.ok("async " + num(s2) + " 1");
        one.ask("drainsig " + num(SIGIO));
        two.ask("drainsig " + num(SIGIO));

        int w = writer.fd("socket 2");
        EXPECT_EQ(writer.ask("sendto " + num(w) + " one x").r, 1);
        EXPECT_EQ(one.ask("waitsig " + num(SIGIO) + " 30").r, SIGIO);
        EXPECT_EQ(writer.ask("sendto " + num(w) + " two y").r, 1);
        EXPECT_EQ(two.ask("waitsig " + num(SIGIO) + " 30").r, SIGIO);
        EXPECT_EQ(one.ask("pending " + num(SIGIO)).r, 0) << "the second socket's signal went to its owner only";
        EXPECT_EQ(one.wait(), 0);
        EXPECT_EQ(two.wait(), 0);
        EXPECT_EQ(writer.wait(), 0);
    });
}

} // namespace
