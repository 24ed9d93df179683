// Fuzz target: arbitrary device-control and private messages handed to their handlers, on a
// socket file of the fixture family, a device file and a crypto-device file. The received
// buffer is exactly as large as a receive cluster's message area, so that a handler reading
// or writing past it is caught; the client behind the message is gone (every transfer to it
// fails), as for a client that died.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture_proto.h"
#include "stack_env.h"
#include "plat/iomsg.h"
#include "sys/kern/callout.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/frontend/msg_private.h"
#include "sys/sysctl/nlist.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"
#include "sys/kern/stk_ctl.h"
#include "sys/sysctl/sysctl.h"
#include "sys/kern/work_thread.h"

namespace {

constexpr size_t MSG_MAX = 2048 - 12;

// A device whose ioctl works on the whole record its command encodes.
int dev_ioctl(struct file *, unsigned long cmd, void *data, struct lwp *)
{
    if (cmd == DCMD_EMBED_QUERY)
        return ioctl_getptrembed(static_cast<char *>(data) - 16, 0x1234, 8, 5);
    std::memset(data, 0x5a, IOCPARM_LEN(cmd));
    return 0;
}
int dev_close(struct file *, struct lwp *) { return 0; }
const struct fileops devops = {fnullop_read, fnullop_write, dev_ioctl, fnullop_fcntl, fnullop_poll,
                               fnullop_stat, dev_close, fnullop_kqfilter, nullptr};

struct work_thread wt;
std::vector<struct runq_pri> runq;
struct file *files[4];

struct file *new_file(int type, const struct fileops *ops, void *data)
{
    struct file *fp = socktest::socket_file(nullptr);
    fp->f_type = type;
    fp->f_ops = ops;
    fp->f_data = data;
    return fp;
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    nlist_init();
    sysctl_init();
    socktest::start_procs(runq, 4);
    files[0] = new_file(DTYPE_SOCKET, &socketops, fixture::make(SOCK_STREAM));
    files[1] = new_file(DTYPE_SOCKET, &socketops, fixture::make(SOCK_DGRAM));
    files[2] = new_file(DTYPE_MISC, &devops, nullptr);
    files[3] = new_file(DTYPE_CRYPTO, &devops, nullptr);
}

bool finished = false;

struct Job {
    std::vector<char> *buf;
    size_t len;
    struct file *fp;
    bool private_msg;
};

void run_job(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    struct lwp *l = curlwp;
    resmgr_context_t *ctp = &l->l_ctp;
    socktest::gone_client_request(l, job->buf->data(), job->len, MSG_MAX);
    if (job->private_msg)
        (void)tcpip_msg(ctp, static_cast<io_msg_t *>(ctp->msg), job->fp);
    else
        (void)tcpip_devctl(ctp, static_cast<io_devctl_t *>(ctp->msg), job->fp);
    if (l->l_held != nullptr) {
        m_freem(l->l_held);
        l->l_held = nullptr;
    }
    l->l_fp = nullptr;
    kthread_exit(0);
}

}  // namespace

// Closes what the start made (the driver's end, so that nothing is left allocated).
extern "C" void fuzz_devctl_finish(void)
{
    if (finished || stk_ctl.runq == nullptr)
        return;
    finished = true;
    for (struct file *&fp : files) {
        if (fp == nullptr)
            continue;
        fp->f_usecount++;
        closef(fp, nullptr);
        fp = nullptr;
    }
    fini_procs(&stk_ctl);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        // Before the leak check at exit: everything the start made goes.
        std::atexit(fuzz_devctl_finish);
    }
    if (size < 1)
        return 0;
    // The first byte picks the kind of message and the file; the rest is the message.
    uint8_t sel = data[0];
    size_t len = size - 1 < MSG_MAX ? size - 1 : MSG_MAX;
    std::vector<char> buf(MSG_MAX, 'S');
    std::memcpy(buf.data(), data + 1, len);
    Job job = {&buf, len, files[(sel >> 1) & 3], (sel & 1) != 0};
    struct lwp *p = proc_take(&stk_ctl);
    if (p == nullptr)
        return 0;
    p->l_ctp.info.priority = 10;
    pcreat(p, run_job, &job);
    socktest::run_procs();
    // A request that went to sleep (a socket call waiting) is ended the way its client's
    // unblock would end it.
    for (int i = 0; i < 4 && p->l_stat != LSFREE; i++) {
        (void)unblock(&stk_ctl, job.fp, 0x7ffffff0, EINTR);
        socktest::run_procs();
    }
    return 0;
}
