// A small resource manager for the tests (not the stack): it serves
//   /dev/testrm  a file of bytes (mode given at start, owned by root): reads and writes at the
//                descriptor's offset, in several reply pieces and from past the receive buffer;
//                devctl commands answered in place; the defaults for stat, lseek and flags;
//   /dev/testq, /dev/testq2  two queues: a read takes what was fed (one record per read), waits
//                when there is none (unblocked by a signal of the client), is ready for input
//                when something is queued; a write to one while it is "broken" raises SIGPIPE
//                in the client and fails with EPIPE; each keeps the owner a client set and
//                signals it on demand.
// The test process runs it on a thread pool and watches what it did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plat/dispatch.h"
#include "plat/iofunc.h"

namespace testrm {

constexpr const char *kFilePath = "/dev/testrm";
constexpr const char *kQueuePath = "/dev/testq";
constexpr const char *kQueue2Path = "/dev/testq2";

// Devctl commands of /dev/testrm.
constexpr uint32_t kDcmdDouble = DEVCTL_CMD(DEVDIR_TOFROM, 'T', 1, 4);   // i32 doubled in place
constexpr uint32_t kDcmdSize = DEVCTL_CMD(DEVDIR_FROM, 'T', 2, 8);       // i64 size of the file
// In: i32 pid; out: a 60-byte dup record naming the caller's connection, keyed for that pid.
constexpr uint32_t kDcmdGrant = DEVCTL_CMD(DEVDIR_TOFROM, 'T', 3, 60);
// Of /dev/testq: signal the owner set with F_SETOWN (SIGIO, through the receive id it came with).
constexpr uint32_t kDcmdSignalOwner = DEVCTL_CMD(DEVDIR_NONE, 'T', 4, 0);

// One queue object.
struct Queue {
    iofunc_attr_t attr;
    std::deque<std::string> records;
    std::deque<int> parked;           // receive ids of waiting reads
    iofunc_notify_t notify[3] = {};
    bool broken = false;
    int owner_rcvid = 0;
    int id = -1;
};

class Server {
public:
    // With socket_path, queue 0 is also served there (e.g. "/dev/socket/1"): every socket of
    // that family opened there reads and writes queue 0, as /dev/testq does.
    explicit Server(unsigned file_mode = 0644, const char *socket_path = nullptr);
    ~Server();
    bool ok() const { return ok_; }

    // Queue a record on queue q (0: /dev/testq, 1: /dev/testq2): answers a waiting read,
    // wakes armed clients.
    void feed(int q, const std::string &record);
    void set_broken(int q, bool b);
    std::string file_contents();

    // What the server saw, under its lock; wait() waits (20 s at most) until pred holds.
    struct Seen {
        int opens = 0;          // OCBs open now, both paths
        int close_ocbs = 0;     // OCBs ended
        int closes = 0;         // close messages and disconnect closes
        int armed_input[2] = {};  // registrations on each queue's input list
        int parked = 0;           // reads waiting on the queues
        int unblocks = 0;
    };
    Seen seen();
    bool wait(const std::function<bool(const Seen &)> &pred);

private:
    friend struct Handlers;
    bool ok_ = false;
    dispatch_t *dpp_ = nullptr;
    thread_pool_t *pool_ = nullptr;
    iofunc_attr_t file_attr_;
    Queue queues_[2];
    resmgr_connect_funcs_t cf_;
    resmgr_io_funcs_t file_io_, queue_io_;
    int file_id_ = -1;
    int socket_id_ = -1;

    std::mutex m_;
    std::condition_variable cv_;
    Seen seen_;
    std::vector<uint8_t> file_;
    void feed_locked(Queue &q, const std::string &record);
    void count_armed_locked();
};

}  // namespace testrm
