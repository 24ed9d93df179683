// The socket tests' environment: a tracked thread holding the stack context, the pools and
// mbufs, the fixture family, procs and a clock stepped by hand; clients that are real threads
// blocked in one message each, whose received message the test's procs work on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plat/kernel.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/uio.h"
#include "sys/kern/work_thread.h"

namespace socktest {

// Bytes of a receive cluster the message may use (the receive loop's first cluster).
constexpr size_t MSG_MAX = 2048 - 12;

// Pools, mbufs, socket-buffer limits, the kernel-service start and the fixture family: once.
void ensure_started();

// Items of a pool that are out (neither free nor in a pool cache).
long mbufs_out();
long clusters_out();

// A client thread blocked in one message-passing request: `send` is its message, `room` the
// size of its reply buffer (filled with '#' first). The server side receives the first
// `recv` bytes into a buffer of MSG_MAX bytes that first held an earlier client's bytes ('S').
class Request {
public:
    Request(int chid, int coid, std::string send, size_t room, size_t recv = MSG_MAX);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Points a proc's request context at this message.
    void bind(struct lwp *l);
    char *msg() { return buf_.data(); }
    int rcvid() const { return rcvid_; }
    const struct _msg_info &info() const { return info_; }
    // Replies (once) and waits for the client; the reply buffer as the client sees it.
    std::string reply(long status, const iov_t *iov, int n);
    std::string error(int err);
    // Waits for the client after the server replied by itself; the reply buffer.
    std::string replied_elsewhere();
    long status() const { return status_; }
    int client_errno() const { return errno_; }
    bool done() const { return replied_; }

private:
    void finish();
    std::string send_;
    std::vector<char> reply_;
    std::vector<char> buf_;
    std::thread client_;
    struct _msg_info info_ = {};
    int rcvid_ = -1;
    long status_ = 0;
    int errno_ = 0;
    bool replied_ = false;
};

// The test fixture: the calling thread is the stack-context holder, with procs that run the
// test's code; at the end every mbuf, cluster, socket and file is back where it was.
class SockTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts fn in a fresh proc and runs procs until none is runnable; the proc (which may be
    // sleeping).
    struct lwp *spawn(std::function<void()> fn, int prio = 10);
    // Makes fn runnable in a fresh proc without running it: procs started so, one after the
    // other, are runnable together when run() comes (as the receive loop leaves a new request
    // beside procs it woke), first in first out within a priority.
    struct lwp *start(std::function<void()> fn, int prio = 10);
    // Runs runnable procs until none is left.
    void run();
    // Steps the clock by n ticks, running what falls due.
    void ticks(int n);
    // Procs of spawn that have not ended.
    int live() const { return live_; }

    // A socket file over so (as an open would make it): one reference, not larval.
    struct file *file_for(struct socket *so);
    // Closes a file made by file_for (its last reference), from proc0's side.
    void close_file(struct file *fp);

    int chid_ = -1;
    int coid_ = -1;

private:
    static void trampoline(void *arg);
    struct work_thread wt_ {};
    struct work_thread *saved_wtp_ = nullptr;
    std::vector<struct runq_pri> runq_;
    std::vector<std::function<void()> *> fns_;
    long mbufs_ = 0, clusters_ = 0, sockets_ = 0;
    int files_ = 0;
    int live_ = 0;
};

// A transfer descriptor for n bytes of the proc's client message at its running offset.
struct ClientUio {
    iov_t iov;
    struct uio uio;
    ClientUio(struct lwp *l, size_t n, enum uio_rw rw);
};

// A read's reply gathering as the read handler sets it up: `cap` pieces.
struct ReplyVector {
    std::vector<iov_t> iov;
    int count;
    struct mbuf *chain = nullptr;
    explicit ReplyVector(struct lwp *l, int cap = 32);
    ~ReplyVector();
    // The pieces the receive left, as one string.
    std::string joined() const;
};

// Bytes 0..n-1 of a repeatable pattern.
std::string pattern(size_t n, unsigned seed = 1);
std::string sha256(const std::string &s);

}  // namespace socktest
