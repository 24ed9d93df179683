// Fuzz target: device controls of /dev/crypto handed to the front end's devctl handler on a
// crypto file, one per input, with the file's sessions carried from one input to the next.
// The first byte picks the command (or takes one from the input), whether the message declares
// more than it carries, and whether it arrived in receive clusters or in the message buffer;
// the rest is the argument and its data. The client behind the message is gone (every transfer
// to it fails), as for a client that died; completions run from the work list after each input.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stack_env.h"
#include "plat/iomsg.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptodev.h"
#include "sys/cryptofw/cryptodev_wire.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/file.h"
#include "sys/kern/proc.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"

namespace {

constexpr size_t MSG_MAX = 2048 - 12;
constexpr int kClusters = 4;
constexpr uint32_t kCommands[] = {CRYPTO_DEV_NEW_SESSION, CRYPTO_DEV_FREE_SESSION,  CRYPTO_DEV_CRYPT,
                                  CRYPTO_DEV_KEY_OP,      CRYPTO_DEV_ASYM_FEATURES, CRYPTO_DEV_EMBED_QUERY};

struct work_thread wt;
std::vector<struct runq_pri> runq;
struct file *crypto_file;
bool finished;

struct file *new_crypto_file()
{
    struct file *fp = socktest::socket_file(nullptr);
    if (fp != nullptr && cryptodev_file_init(fp) != 0) {
        fp->f_usecount++;
        closef(fp, nullptr);
        return nullptr;
    }
    return fp;
}

void close_crypto_file()
{
    if (crypto_file == nullptr)
        return;
    crypto_file->f_usecount++;
    closef(crypto_file, nullptr);
    crypto_file = nullptr;
}

void start()
{
    socktest::hold_stack_context(&wt);
    stk_context_take(&wt);
    socktest::start_stack_once();
    socktest::start_procs(runq, 4);
    crypto_init();
    swcryptoattach(1);
    crypto_file = new_crypto_file();
}

// The receive vector of the stack, as the receive loop leaves it with a message in it.
struct mbuf *vec_mbuf[kClusters + 1];
iov_t vec_iov[kClusters];

void *fill_vector(const std::vector<uint8_t> &msg)
{
    for (int i = 0; i < kClusters; i++) {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, i == 0 ? M_PKTHDR : 0);
        if (m == nullptr)
            return nullptr;
        m->m_len = mclbytes;
        if (i == 0) {
            m->m_data += 12;
            m->m_len -= 12;
        }
        vec_mbuf[i] = m;
        SETIOV(&vec_iov[i], m->m_data, m->m_len);
    }
    vec_mbuf[kClusters] = nullptr;
    size_t at = 0;
    for (int i = 0; i < kClusters && at < msg.size(); i++) {
        size_t n = msg.size() - at < vec_iov[i].iov_len ? msg.size() - at : vec_iov[i].iov_len;
        std::memcpy(vec_iov[i].iov_base, msg.data() + at, n);
        at += n;
    }
    stk_ctl.recv_mbuf = vec_mbuf;
    stk_ctl.recv_iov = vec_iov;
    stk_ctl.recv_start = 0;
    stk_ctl.recv_avail = kClusters;
    stk_ctl.recv_max = kClusters;
    return vec_mbuf[0]->m_data;
}

void clear_vector()
{
    for (int i = stk_ctl.recv_start; i < kClusters; i++)
        if (vec_mbuf[i] != nullptr)
            m_freem(vec_mbuf[i]);
    for (auto &m : vec_mbuf)
        m = nullptr;
    stk_ctl.recv_mbuf = nullptr;
    stk_ctl.recv_iov = nullptr;
    stk_ctl.recv_avail = stk_ctl.recv_start = stk_ctl.recv_max = 0;
}

struct Job {
    void *msg;
    size_t received;
    size_t sent;
};

void run_job(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    struct lwp *l = curlwp;
    resmgr_context_t *ctp = &l->l_ctp;
    ctp->rcvid = 0x7ffffff0;  // no such request: every client transfer fails
    ctp->msg = job->msg;
    ctp->msg_max_size = MSG_MAX;
    ctp->size = job->received < MSG_MAX ? job->received : MSG_MAX;
    ctp->info = {};
    ctp->info.msglen = job->received;
    ctp->info.srcmsglen = job->sent;
    ctp->info.dstmsglen = job->sent;
    ctp->offset = 0;
    l->l_self = l;
    l->l_segflg = LSEG_CLIENT;
    (void)tcpip_devctl(ctp, static_cast<io_devctl_t *>(ctp->msg), crypto_file);
    if (l->l_held != nullptr) {
        m_freem(l->l_held);
        l->l_held = nullptr;
    }
    l->l_fp = nullptr;
    kthread_exit(0);
}

// Runs the procs and the completions they wait for until nothing is left to do.
void settle()
{
    for (int round = 0; round < 16; round++) {
        socktest::run_procs();
        int n = process_pkts(&stk_ctl, &wt);
        nw_ex_leave(&stk_ctl.pkt_ex, &wt);
        if (n == 0 && !procs_runnable(&stk_ctl))
            return;
    }
}

}  // namespace

extern "C" void fuzz_cryptodev_finish(void)
{
    if (finished || stk_ctl.runq == nullptr)
        return;
    finished = true;
    close_crypto_file();
    settle();
    fini_procs(&stk_ctl);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_cryptodev_finish);
    }
    if (size < 3)
        return 0;
    uint8_t sel = data[0];
    size_t extra = (sel & 0x08) ? (static_cast<size_t>(data[1]) << 8 | data[2]) : 0;
    data += 3;
    size -= 3;
    uint32_t cmd;
    unsigned which = sel & 7;
    if (which == 7) {
        // The open goes (its sessions and any request still out with it) and another comes.
        close_crypto_file();
        settle();
        crypto_file = new_crypto_file();
        return 0;
    }
    if (which == 6) {
        if (size < 4)
            return 0;
        std::memcpy(&cmd, data, 4);
        data += 4;
        size -= 4;
    } else {
        cmd = kCommands[which];
    }
    if (crypto_file == nullptr)
        return 0;
    size_t body = size < (kClusters * 2048 - 64) ? size : kClusters * 2048 - 64;
    std::vector<uint8_t> msg(16 + body);
    struct _io_devctl h = {_IO_DEVCTL, 0, static_cast<int32_t>(cmd), static_cast<int32_t>(body + extra), 0};
    std::memcpy(msg.data(), &h, sizeof h);
    std::memcpy(msg.data() + 16, data, body);
    std::vector<char> buf(MSG_MAX, 'S');
    Job job{nullptr, msg.size(), msg.size()};
    if (sel & 0x10) {
        job.msg = fill_vector(msg);
        job.received = msg.size() < kClusters * 2048 - 12 ? msg.size() : kClusters * 2048 - 12;
    } else {
        std::memcpy(buf.data(), msg.data(), msg.size() < MSG_MAX ? msg.size() : MSG_MAX);
        job.msg = buf.data();
        job.received = msg.size() < MSG_MAX ? msg.size() : MSG_MAX;
    }
    if (job.msg != nullptr) {
        struct lwp *p = proc_take(&stk_ctl);
        if (p != nullptr) {
            p->l_ctp.info.priority = 10;
            pcreat(p, run_job, &job);
            settle();
            // A request still asleep is ended the way its client's unblock would end it.
            for (int i = 0; i < 4 && p->l_stat != LSFREE; i++) {
                (void)unblock(&stk_ctl, crypto_file, 0x7ffffff0, EINTR);
                settle();
            }
        }
    }
    clear_vector();
    return 0;
}
