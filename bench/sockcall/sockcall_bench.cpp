// A getsockopt round trip through the manager's socket layer against the platform's bare
// message round trip, both measured in the same run between a client process and this server.
//
// The server listens at a path of a path space of its own. For each message it receives it
// either replies at once (the bare round trip, a message of the same size) or, like the
// manager, starts a proc that serves the private message (getsockopt, 32-bit form) on a socket
// file and replies with the option's value. The client process times batches of each.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_proto.h"
#include "stack_env.h"
#include "plat/client.h"
#include "plat/iomsg.h"
#include "sys/kern/callout.h"
#include "sys/kern/file.h"
#include "sys/frontend/msg_private.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t BARE_TYPE = 0x0999;
constexpr uint16_t STOP_TYPE = 0x0998;
constexpr size_t MSG_MAX = 2048 - 12;
constexpr const char *PATH = "/bench/sockcall";

struct Getsockopt32 {
    struct _io_sockopt32_get req;
};

// ---- The server: the stack's side --------------------------------------------------------

struct work_thread wt;
std::vector<struct runq_pri> runq;
struct file *sockfile;

void start_stack()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    socktest::start_procs(runq, 8);
    sockfile = socktest::socket_file(fixture::make(SOCK_DGRAM));
}

// What every request proc runs: the private-message handler and the reply, as the fast path.
void serve_msg(void *)
{
    struct lwp *l = curlwp;
    resmgr_context_t *ctp = &l->l_ctp;
    int r = tcpip_msg(ctp, static_cast<io_msg_t *>(ctp->msg), sockfile);
    if (r <= 0)
        MsgReplyv(ctp->rcvid, ctp->status, ctp->iov, -r);
    else
        MsgError(ctp->rcvid, r);
    kthread_exit(0);
}

void server_loop(int chid)
{
    std::vector<char> buf(MSG_MAX);
    for (;;) {
        struct lwp *p = proc_take(&stk_ctl);
        resmgr_context_t *ctp = &p->l_ctp;
        int rcvid = MsgReceive(chid, buf.data(), buf.size(), &ctp->info);
        if (rcvid <= 0) {
            // A pulse (a client that went): nothing to serve; give the proc back unused.
            p->l_stat = LSFREE;
            p->l_sleep_next = stk_ctl.freeprocs;
            stk_ctl.freeprocs = p;
            continue;
        }
        uint16_t type;
        std::memcpy(&type, buf.data(), sizeof type);
        if (type == BARE_TYPE || type == STOP_TYPE) {
            MsgReply(rcvid, 0, buf.data(), ctp->info.msglen < 8 ? ctp->info.msglen : 8);
            p->l_stat = LSFREE;
            p->l_sleep_next = stk_ctl.freeprocs;
            stk_ctl.freeprocs = p;
            if (type == STOP_TYPE)
                return;
            continue;
        }
        ctp->rcvid = rcvid;
        ctp->msg = buf.data();
        ctp->msg_max_size = MSG_MAX;
        ctp->size = ctp->info.msglen;
        ctp->offset = 0;
        p->l_self = p;
        p->l_segflg = LSEG_CLIENT;
        p->l_ctp.info.priority = 10;
        pcreat(p, serve_msg, nullptr);
        socktest::run_procs();
    }
}

// ---- The client process -------------------------------------------------------------------

double round_trip_us(int coid, const void *msg, size_t len, long n)
{
    char reply[64];
    auto t0 = clock_type::now();
    for (long i = 0; i < n; i++)
        if (MsgSend(coid, msg, len, reply, sizeof reply) < 0) {
            std::perror("MsgSend");
            std::exit(1);
        }
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / static_cast<double>(n);
}

void client(int result_fd, long n)
{
    int coid = -1;
    for (int tries = 0; tries < 500 && coid < 0; tries++) {
        coid = plat_connect(PATH, 0);
        if (coid < 0)
            usleep(10000);   // the server is still attaching its path
    }
    if (coid < 0) {
        std::perror("plat_connect");
        std::exit(1);
    }
    Getsockopt32 g = {};
    g.req.hdr = {_IO_MSG, 0, _IOMGR_TCPIP, _IOMSG_GETSOCKOPT32};
    g.req.level = SOL_SOCKET;
    g.req.optname = SO_RCVBUF;
    g.req.optlen = 4;
    char bare[sizeof g];
    std::memset(bare, 0, sizeof bare);
    std::memcpy(bare, &BARE_TYPE, sizeof BARE_TYPE);
    // Warm both paths, then take the best of several batches of each, interleaved.
    round_trip_us(coid, bare, sizeof bare, n / 10);
    round_trip_us(coid, &g, sizeof g, n / 10);
    double best_bare = 1e9, best_sock = 1e9;
    for (int round = 0; round < 9; round++) {
        best_bare = std::min(best_bare, round_trip_us(coid, bare, sizeof bare, n));
        best_sock = std::min(best_sock, round_trip_us(coid, &g, sizeof g, n));
    }
    char stop[8] = {};
    std::memcpy(stop, &STOP_TYPE, sizeof STOP_TYPE);
    char reply[8];
    MsgSend(coid, stop, sizeof stop, reply, sizeof reply);
    double out[2] = {best_bare, best_sock};
    (void)!write(result_fd, out, sizeof out);
    std::exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::atol(argv[1]) : 20000;
    char root[] = "/tmp/korvan-bench-sockcall-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("KORVAN_ROOT", root, 1);
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        client(fds[1], n);
    }
    close(fds[1]);
    start_stack();
    int chid = ChannelCreate(CHF_DISCONNECT);
    if (chid < 0 || plat_channel_listen(chid, PATH, 0666, nullptr) < 0) {
        std::perror("listen");
        return 1;
    }
    server_loop(chid);
    double res[2] = {0, 0};
    if (read(fds[0], res, sizeof res) != static_cast<ssize_t>(sizeof res))
        return 1;
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("msg_roundtrip_us %.3f\n", res[0]);
    std::printf("sockcall_roundtrip_us %.3f\n", res[1]);
    std::printf("sockcall_layer_us %.3f\n", res[1] - res[0]);
    std::printf("ratio_sockcall_vs_msg %.3f\n", res[1] / res[0]);
    std::string rm = std::string("rm -rf ") + root;
    (void)!system(rm.c_str());
    return 0;
}
