// Process start: the first thread prepares the process, parses the command line, creates the
// first receive thread (which brings the stack up) and then only waits: for SIGTERM (or
// SIGINT), which shuts the stack down, and for blocking operations that stack procs queue
// for it in memory.
#include "sys/init/startup.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "plat/procmgr.h"
#include "plat/syspage.h"
#include "sys/init/main_init.h"
#include "sys/kern/blockop.h"
#include "sys/kern/hooks.h"
#include "sys/kern/host.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

#pragma weak proc_stack_fault

namespace {
const struct rcv_stack_ops stack_ops = {main_init, load_drivers, main_fini};
}

extern "C" {
struct rcv_loop_args rcv_loop_args;

// Per-thread slots of the fast-forward cache and the bridge (made before any stack thread).
int  ipflow_pre_main_init(void);
void ipflow_pre_main_fini(void);
int  bridge_pre_main_init(void);
void bridge_pre_main_fini(void);
}
#pragma weak ipflow_pre_main_init
#pragma weak ipflow_pre_main_fini
#pragma weak bridge_pre_main_init
#pragma weak bridge_pre_main_fini

namespace {

constexpr const char *kOptString = "p:P:d:t:vSi:";
constexpr int kDefaultPrio = 21;
constexpr unsigned kThreadsMax = 100;

const char *prog_name = "korvan-v6-hc";
int key_made;
std::atomic<int> segv_busy{0};

void warn_cache_lines()
{
    const struct syspage_entry *sp = plat_syspage();
    if (sp == nullptr)
        return;
    uint32_t i = sp->cpu_data_cache;
    for (int n = 0; i != SYSPAGE_CACHE_END && i < sp->num_cacheattr && n < SYSPAGE_CACHE_MAX; n++) {
        if (sp->cacheattr[i].line_size > 64)
            log(LOG_WARNING, "NET_CACHELINE_SIZE suboptimal");
        i = sp->cacheattr[i].next;
    }
}

// What a fault does before the process ends with it: the report of a blown proc stack, then,
// best effort (the fault may have hit inside the allocator or the log), the shutdown hooks in
// a stack thread or the whole shut-down elsewhere.
void on_fault(const void *addr)
{
    if (proc_stack_fault)
        proc_stack_fault(addr);
    if (segv_busy.exchange(1) == 0) {
        if (nw_thread_istracked() != nullptr)
            doshutdownhooks();
        else
            cleanup();
    }
}

} // namespace

extern "C" {

// Waits for SIGTERM or SIGINT, running blocking operations as they are queued.
void korvan_wait(void)
{
    nw_host_main_wait();
}

} // extern "C"

namespace {

[[noreturn]] void start_failed(int stage, const char *what, int err)
{
    log_init(LOG_ERR, "%s: %s: %s", prog_name, what, std::strerror(err));
    do_exit(stage);
}

} // namespace

extern "C" {

int round_pow2(int n)
{
    if (n < 0)
        return INT_MIN;
    if (n == 0)
        return 0;
    unsigned v = static_cast<unsigned>(n);
    unsigned p = 1;
    while (p <= v / 2)
        p <<= 1;
    return static_cast<int>(p);
}

int init_instance(const char *num, const char *prog, char *end, size_t room)
{
    errno = 0;
    char *stop = nullptr;
    unsigned long v = std::strtoul(num, &stop, 10);
    if (*num == '\0' || *stop != '\0' || v == ULONG_MAX) {
        log_init(LOG_ERR, "%s: Invalid instance number: %s\n", prog, std::strerror(errno));
        return EINVAL;
    }
    if (v == 0)
        return 0;
    int n = std::snprintf(end, room, "%lu", v);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        *end = '\0';
        return EINVAL;
    }
    return 0;
}

int parse_start_opts(int argc, char **argv, struct start_opts *o, const char *prog)
{
    const struct syspage_entry *sp = plat_syspage();
    o->prio = kDefaultPrio;
    o->no_segv = 0;
    o->threads = sp != nullptr && sp->num_cpu > 0 ? sp->num_cpu : 1;
    if (o->threads > kThreadsMax)
        o->threads = kThreadsMax;
    o->threads_given = 0;
    o->proto_opts = nullptr;

    // POSIX mode: words that are not options (module option strings) stay in place and are
    // stepped over.
    char optstring[32];
    std::snprintf(optstring, sizeof optstring, "+%s", kOptString);
    optind = 1;
    opterr = 1;
    while (optind < argc) {
        int c = getopt(argc, argv, optstring);
        if (c == -1) {
            optind++;
            continue;
        }
        switch (c) {
        case 'P': {
            int v = std::atoi(optarg);
            if (v < nw_host_priority_min(SCHED_RR) || v > nw_host_priority_max(SCHED_RR)) {
                log_init(LOG_ERR, "%s: ignoring invalid value %d for option -P", prog, v);
                v = kDefaultPrio;
            }
            o->prio = v;
            break;
        }
        case 'S':
            o->no_segv = 1;
            break;
        case 'i': {
            size_t dl = std::strlen(dravel_instance), kl = std::strlen(korvan_instance);
            if (init_instance(optarg, prog, dravel_instance + dl, KORVAN_INSTANCE_LEN - dl) != 0 ||
                init_instance(optarg, prog, korvan_instance + kl, KORVAN_INSTANCE_LEN - kl) != 0)
                return EINVAL;
            break;
        }
        case 'p':
            if (std::strstr(optarg, "tcpip") != nullptr && optind < argc && argv[optind][0] != '-')
                o->proto_opts = argv[optind];
            break;
        case 't': {
            unsigned long v = std::strtoul(optarg, nullptr, 0);
            if (v > kThreadsMax)
                v = kThreadsMax;
            if (v == 0)
                v = 1;
            o->threads = static_cast<unsigned>(v);
            o->threads_given = 1;
            break;
        }
        default:
            break;      // -d, -v and unknown letters
        }
    }
    return 0;
}

int pre_main_init(void)
{
    int err = interrupt_pre_main_init();
    if (err != 0)
        return err;
    if (ipflow_pre_main_init && (err = ipflow_pre_main_init()) != 0) {
        interrupt_pre_main_fini();
        return err;
    }
    if (bridge_pre_main_init && (err = bridge_pre_main_init()) != 0) {
        if (ipflow_pre_main_fini)
            ipflow_pre_main_fini();
        interrupt_pre_main_fini();
        return err;
    }
    return 0;
}

void pre_main_fini(void)
{
    if (bridge_pre_main_fini)
        bridge_pre_main_fini();
    if (ipflow_pre_main_fini)
        ipflow_pre_main_fini();
    interrupt_pre_main_fini();
}

void cleanup(void)
{
    struct stk_shutdown rec{};
    pthread_sleepon_lock();
    if (MsgSendPulsePtr(stk_ctl.coid, 5, STK_PULSE_SHUTDOWN, &rec) == -1) {
        pthread_sleepon_unlock();
        return;
    }
    while (rec.tid == 0)
        pthread_sleepon_wait(&rec);
    pthread_sleepon_unlock();
    plat_thread_join(rec.tid, nullptr);
    nw_pthread_cleanup(rec.wtp);
}

void process_undo(int stage)
{
    switch (stage) {
    case -1:
    case 4:
        pre_main_fini();
        [[fallthrough]];
    case 3:
        if (key_made) {
            nw_host_work_key_delete();
            key_made = 0;
        }
        [[fallthrough]];
    case 2:
        nw_thread_fini();
        [[fallthrough]];
    case 1:
        korvan_self_free();
        break;
    default:
        break;
    }
}

void do_exit(int stage)
{
    process_undo(stage);
    // An orderly end after a start that failed late (a module named at start) still fails.
    std::exit(stage == -1 ? nw_host_exit_status() : 1);
}

int korvan_start(int argc, char **argv)
{
    prog_name = argc > 0 && argv[0] != nullptr ? argv[0] : prog_name;
    nw_host_name_thread("korvan main");
    rcv_loop_args = {argc, argv, kOptString, nullptr, PEV_PULSE, 0, &stack_ops};

    warn_cache_lines();
    if (ThreadCtl(TCTL_IO, nullptr) == -1) {
        log_init(LOG_ERR, "%s: ThreadCtl: %s", prog_name, std::strerror(errno));
        return 1;
    }
    procmgr_daemon(0, PROCMGR_DAEMON_NODEVNULL);

    struct start_opts o;
    if (parse_start_opts(argc, argv, &o, prog_name) != 0)
        return 1;
    rcv_loop_args.proto_opts = o.proto_opts;
    rcv_loop_args.threads_given = o.threads_given;

    struct sched_param param{};
    if (SchedGet(0, 0, &param) == -1) {
        log_init(LOG_ERR, "%s: SchedGet: %s", prog_name, std::strerror(errno));
        return 1;
    }
    param.sched_priority = o.prio;
    if (SchedSet(0, 0, SCHED_NOCHANGE, &param) == -1) {
        log_init(LOG_ERR, "%s: SchedSet: %s", prog_name, std::strerror(errno));
        return 1;
    }

    stk_ctl.noob_max = STK_NOOB_MAX;        // one high- and one low-priority out-of-band thread
    stk_ctl.ncore_target = static_cast<int32_t>(o.threads);
    stk_ctl.nslots = static_cast<int32_t>(o.threads);
    if (korvan_self_alloc(static_cast<int>(o.threads) + stk_ctl.noob_max) != 0) {
        log_init(LOG_ERR, "%s: Unable to alloc ctrl struct: %s", prog_name, std::strerror(ENOMEM));
        return 12;
    }
    optind = 1;
    opterr = 0;

    if (int err = nw_thread_init())
        start_failed(1, "nw_thread_init", err);
    if (int err = nw_host_work_key_make())
        start_failed(2, "pthread_key_create", err);
    key_made = 1;

    nw_host_block_signals();
    if (!o.no_segv)
        nw_host_on_fault(on_fault);

    if (int err = pre_main_init())
        start_failed(3, "pre_main_init", err);

    // Blocking operations reach the main thread in memory: SIGUSR2 carries nothing and, sent
    // from outside, changes nothing.
    if (int err = nw_host_ignore_signal(SIGUSR2))
        start_failed(4, "sigaction", err);

    if (int err = nw_pthread_create(nullptr, nullptr, o.threads == 1 ? receive_loop_uni : receive_loop_multi,
                                    &rcv_loop_args, WT_CORE | WT_IRUPT | WT_FLOW | WT_BRIDGE, receive_loop_init,
                                    &rcv_loop_args))
        start_failed(4, "pthread_create", err);
    return 0;
}

int korvan_main(int argc, char **argv)
{
    if (int status = korvan_start(argc, argv))
        return status;
    korvan_wait();
    cleanup();
    do_exit(-1);
}

} // extern "C"
