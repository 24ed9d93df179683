// Provisional start-up of the stack, run by the first receive thread's init function while it
// holds the stack context: what exists of the stack is initialised in the order the full
// stack initialisation uses, and undone in reverse. Parts that are not built yet are skipped
// (their start functions are referenced weakly). The full stack initialisation replaces this.
#include "sys/stack_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include "sys/callout.h"
#include "sys/clock.h"
#include "sys/exclusion.h"
#include "sys/interrupt.h"
#include "sys/kern_time.h"
#include "sys/log.h"
#include "sys/ocb_cache.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/quiesce.h"
#include "sys/receive_loop.h"
#include "sys/sleep.h"
#include "sys/socket/mbuf.h"
#include "sys/stk_ctl.h"

#pragma weak pool_subsystem_birth
#pragma weak pool_subsystem_init
#pragma weak slpq_init
#pragma weak callout_startup
#pragma weak mbinit
#pragma weak msg_init
#pragma weak init_procs
#pragma weak fini_procs
#pragma weak init_time
#pragma weak clock_intr_init
#pragma weak clock_intr_destroy

namespace {

// Brings the stack up one resource at a time and takes it down again. main_init fills the shared
// stk_ctl with defaults, then acquires the run queue, exclusions, channel, self connection,
// receive vector, timer and later services, noting progress in stage_reached. A step that fails
// after the run queue exists goes through fail to main_fini, whose cumulative stage tests release
// what was acquired, latest first; a shut-down passes -1 and starts from stage_reached.
// load_drivers stands apart and only warns about modules asked for on the command line.
constexpr int kRecvCtxtDefault = 65536;

// How far the start went (the stage main_fini undoes from).
enum start_stage {
    // main_fini compares stages with >=, so the numbers must rise in the order main_init acquires
    // things. A failed step passes its own stage minus one: when quiesce_init fails, 25 still
    // undoes ST_TIMER (10) but not ST_QUIESCE (26).
    ST_NONE = 0,
    ST_RUNQ = 1,
    ST_STK_EX = 3,
    ST_PKT_EX = 4,
    ST_CHANNEL = 5,
    ST_SELF_COID = 6,
    ST_RECV_MBUF = 8,
    ST_RECV_IOV = 9,
    ST_TIMER = 10,
    ST_QUIESCE = 26,
    ST_INTERRUPT = 27,
};

// Advanced only after a step has succeeded, and read only when main_fini gets -1. main_fini resets
// it, so a second shut-down finds nothing to undo.
int stage_reached = ST_NONE;

int max_prio()
{
    // Starting at 0 discards the -1 that sched_get_priority_max returns on error.
    int m = 0;
    const int policies[] = {SCHED_FIFO, SCHED_RR, SCHED_OTHER};
    for (int policy : policies) {
        int p = sched_get_priority_max(policy);
        if (p > m)
            m = p;
    }
    return m;
}

void set_defaults(struct stk_ctl *sc)
{
    // A byte count here; recv_vector_alloc replaces it with the number of clusters.
    sc->recv_max = kRecvCtxtDefault;
    sc->cache = 1;
    sc->fastforward = 1;
    sc->stacksize = 4096;
    sc->rx_prio = STK_RX_PRIO_DEFAULT;
    sc->threads_min = 15;
    sc->threads_incr = 25;
    sc->threads_max = 200;
    sc->timer_pulse_prio = STK_RX_PRIO_DEFAULT;
    nw_max_prio = max_prio();
}

int fail(int stage, int err, const char *name)
{
    main_fini(stage, err, name);
    return err;
}

// The receive vector: r = max(recv_ctxt, mclbytes) rounded up to mclbytes; r / mclbytes + 1
// clusters, with one mbuf slot more than clusters.
int recv_vector_alloc(struct stk_ctl *sc)
{
    int cl = mclbytes > 0 ? mclbytes : 2048;
    int r = sc->recv_max > cl ? sc->recv_max : cl;
    // With 2048-byte clusters, 65536 stays as it is and n becomes 33, giving 34 mbuf slots and 33
    // iov entries; 65537 would round up to 67584 and make n 34.
    r = (r + cl - 1) / cl * cl;
    int n = r / cl + 1;
    sc->recv_mbuf = static_cast<struct mbuf **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(struct mbuf *)));
    if (sc->recv_mbuf == nullptr)
        return ST_RECV_MBUF;
    sc->recv_iov = static_cast<iov_t *>(std::calloc(static_cast<size_t>(n), sizeof(iov_t)));
    if (sc->recv_iov == nullptr)
        return ST_RECV_IOV;
    sc->recv_max = n;
    sc->recv_avail = 0;
    // A start one past the last cluster, with recv_avail 0, is the empty state; main_fini reads
    // recv_mbuf[recv_start] only when recv_avail is above 0.
    sc->recv_start = n;
    return 0;
}

} // namespace

extern "C" {

int main_init(char *proto_opts, int argc, char **argv)
{
    (void)proto_opts;
    (void)argc;
    (void)argv;
    struct stk_ctl *sc = &stk_ctl;
    log(LOG_INFO, "tcpip starting");
    stk_context_take(nw_thread_istracked());
    set_defaults(sc);

    // One entry for each priority from 0 to nw_max_prio inclusive, hence the + 1; set_defaults
    // must run first because it sets nw_max_prio.
    sc->runq = static_cast<struct runq_pri *>(std::calloc(static_cast<size_t>(nw_max_prio) + 1, sizeof(struct runq_pri)));
    if (sc->runq == nullptr)
        return ENOMEM;
    stage_reached = ST_RUNQ;

    if (ex_init(&sc->stk_ex) != 0)
        return fail(2, EINVAL, "ex_init");
    stage_reached = ST_STK_EX;
    if (ex_init(&sc->pkt_ex) != 0)
        return fail(3, EINVAL, "ex_init");
    stage_reached = ST_PKT_EX;
    sc->chid = ChannelCreate(CHF_UNBLOCK | CHF_DISCONNECT);
    if (sc->chid == -1)
        return fail(4, errno, "ChannelCreate");
    stage_reached = ST_CHANNEL;
    sc->coid = ConnectAttach(0, 0, sc->chid, SIDE_CHANNEL, 0);
    if (sc->coid == -1)
        return fail(5, errno, "ConnectAttach");
    stage_reached = ST_SELF_COID;

    sc->stacksize = (sc->stacksize + 7) & ~static_cast<size_t>(7);
    // A nonzero result is the stage that failed: without recv_iov it is 9, so fail gets 8 and
    // main_fini still frees recv_mbuf.
    if (int stage = recv_vector_alloc(sc))
        return fail(stage - 1, ENOMEM, nullptr);
    stage_reached = ST_RECV_IOV;
    if (init_time)
        init_time();

    // The event carries sc->coid, so it can be built only once the self connection exists.
    PEV_PULSE_INIT(&sc->timer_event, sc->coid, sc->timer_pulse_prio, 7, 0);
    if (clock_intr_init) {
        int err = clock_intr_init(sc);
        if (err != 0)
            return fail(9, err, "clock_intr_init");
    }
    stage_reached = ST_TIMER;
    hostname_reread();

    int err = quiesce_init();
    if (err != 0)
        return fail(25, err, "quiesce_init");
    stage_reached = ST_QUIESCE;
    err = interrupt_init();
    if (err != 0)
        return fail(26, err, "interrupt_init");
    stage_reached = ST_INTERRUPT;

    if (pool_subsystem_birth)
        pool_subsystem_birth(0);
    if (pool_subsystem_init)
        pool_subsystem_init();
    if (slpq_init)
        slpq_init();
    if (callout_startup)
        callout_startup();
    if (mbinit)
        mbinit();
    if (msg_init)
        msg_init();
    if (init_procs)
        init_procs(sc);
    return 0;
}

void main_fini(int stage, int err, const char *name)
{
    struct stk_ctl *sc = &stk_ctl;
    if (stage == -1)
        stage = stage_reached;
    if (stage >= ST_INTERRUPT)
        interrupt_fini();
    if (stage >= ST_QUIESCE)
        quiesce_fini();
    if (stage >= ST_TIMER && clock_intr_destroy)
        clock_intr_destroy(sc);
    if (stage >= ST_RECV_IOV) {
        std::free(sc->recv_iov);
        sc->recv_iov = nullptr;
    }
    if (stage >= ST_RECV_MBUF) {
        // The filled clusters are one chain from the first filled one.
        if (sc->recv_mbuf != nullptr && sc->recv_avail > 0)
            m_freem_wtp(sc->recv_mbuf[sc->recv_start], nw_thread_istracked());
        std::free(sc->recv_mbuf);
        sc->recv_mbuf = nullptr;
        sc->recv_avail = 0;
    }
    if (stage >= ST_SELF_COID) {
        ConnectDetach(sc->coid);
        sc->coid = -1;
    }
    if (stage >= ST_CHANNEL && sc->chid != -1) {
        ChannelDestroy(sc->chid);
        sc->chid = -1;
    }
    if (stage >= ST_PKT_EX)
        ex_destroy(&sc->pkt_ex);
    if (stage >= ST_STK_EX)
        ex_destroy(&sc->stk_ex);
    if (stage >= ST_RUNQ) {
        std::free(sc->runq);
        sc->runq = nullptr;
    }
    stage_reached = ST_NONE;

    const char *prog = program_invocation_short_name;
    // An orderly shut-down with a null name and err 0 logs nothing.
    if (name != nullptr && err != 0)
        log(LOG_ERR, "%s: init_main: %s: %s", prog, name, std::strerror(err));
    else if (name != nullptr)
        log(LOG_ERR, "%s: init_main: %s", prog, name);
    else if (err != 0)
        log(LOG_ERR, "%s: init_main: %s", prog, std::strerror(err));
}

int load_drivers(int argc, char **argv)
{
    optind = 1;
    opterr = 0;
    while (optind < argc) {
        int c = getopt(argc, argv, "+d:p:");
        if (c == -1) {
            // The + in the option string makes getopt return -1 at the first non-option; stepping
            // over it resumes the scan. In "-x 3 -d foo", 3 is skipped and -d is still seen.
            optind++;
            continue;
        }
        if (c == 'd' || (c == 'p' && std::strstr(optarg, "tcpip") == nullptr))
            log(LOG_WARNING, "%s: not loaded: module loading is not available", optarg);
    }
    return 0;
}

} // extern "C"
