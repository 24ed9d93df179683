// Stack initialisation, its staged teardown, and the modules of the command line.
#include "sys/init/main_init.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "plat/cache.h"
#include "plat/dispatch.h"
#include "plat/pci.h"
#include "plat/procmgr.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/dl.h"
#include "sys/kern/exclusion.h"
#include "sys/frontend/file_listing.h"
#include "sys/frontend/frontend.h"
#include "sys/kern/host.h"
#include "sys/kern/hostname.h"
#include "sys/kern/interrupt.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/sysctl/nlist.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/served_paths.h"
#include "sys/mem/pool.h"
#include "sys/kern/proc.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/rnd.h"
#include "sys/kauth/secmodel.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/init/start_options.h"
#include "sys/socket/so_ring.h"
#include "sys/kern/stk_ctl.h"
#include "sys/standin/inet6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptodev.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/ppp/pppoe_queues.h"
#include "sys/sysctl/sysctl.h"

// The start-up calls of the parts, in the order they are started. A part that is not built
// yet is skipped: its calls are weak references.
extern "C" {
// Brings the stack up in one fixed sequence and takes it down by stages. main_init fills the
// shared stk_ctl record step by step: options, run queue, locks, channel, receive vector, clock,
// served paths, then the parts. A failing step passes its stage number to main_fini, which enters
// its switch there and falls through, undoing the earlier steps in reverse. The order of the steps
// and the order of the cases must therefore change together. load_drivers separately walks the
// command line and loads each named module through init_load.
struct ifnet;
struct socket;
void soinit(void);
void file_init(void);
void evcnt_init(void);
void arpinit(void);
void loopattach(int n);
void greattach(int n);
void gifattach(int n);
void vlanattach(int n);
void bridgeattach(int n);
void ifinit(void);
void domaininit(void);
void if_attachdomain(void);
int bpf_init(void);
void tunattach(int n);
void tapattach(int n);
struct ifnet *ifunit(const char *name);
int in_control(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l);
}
#pragma weak pool_subsystem_birth
#pragma weak pool_subsystem_init
#pragma weak mbinit
#pragma weak soinit
#pragma weak file_init
#pragma weak evcnt_init
#pragma weak arpinit
#pragma weak loopattach
#pragma weak greattach
#pragma weak gifattach
#pragma weak vlanattach
#pragma weak bridgeattach
#pragma weak ifinit
#pragma weak domaininit
#pragma weak if_attachdomain
#pragma weak bpf_init
#pragma weak tunattach
#pragma weak tapattach
#pragma weak ifunit
#pragma weak in_control

extern "C" {
// The cache-control record of the platform's library (exported for drivers).
struct cache_ctrl zyx_cachectl;
}

namespace {

constexpr int kTimerPulseCode = CLOCK_PULSE_CODE;
constexpr int kHostnamePulsePrio = 21;
constexpr unsigned long kSiocDifaddr = 0x80906919ul;
constexpr unsigned long kSiocAifaddr = 0x8040691aul;
// Both sizes agree with those encoded in the request codes above, 0x90 being 144 and 0x40 being
// 64, so a code and its buffer size change together.
constexpr size_t kIfreqSize = 144;
constexpr size_t kIfaliasreqSize = 64;

// What the start has made that no other record keeps.
int pci_handle = -1;
// True from the success of cache_init until main_fini runs cache_fini, so a repeated teardown does
// not finish the cache twice.
bool cache_made;

// The step named by KORVAN_START_FAIL fails (tests drive every teardown with it).
bool start_fault(const char *step)
{
    // The whole name is compared, so "ex_init" fails the first lock only and "ex_init pkt" the
    // second only.
    const char *want = std::getenv("KORVAN_START_FAIL");
    return want != nullptr && std::strcmp(want, step) == 0;
}

// The teardown is complete when this returns. Callers just hand the error up; a second call for
// the same failure would undo the steps twice.
int fail(int stage, int err, const char *name)
{
    main_fini(stage, err, name);
    return err;
}

// A null %s argument of the C library's formatting prints "(null)" where the library lets the
// text be chosen.
void bind_percent_s_null()
{
    if (void *sym = nw_dl_self_symbol("output_for_percent_s_NULL"))
        *static_cast<const char **>(sym) = percent_s_null;
}

// Rounds down: 2048 and 3000 both give 11, and anything below 2 gives 0.
int log2_of(int n)
{
    int s = 0;
    while ((1 << (s + 1)) <= n)
        s++;
    return s;
}

// The receive vector: r = the larger of recv_ctxt and mclbytes, rounded up to a multiple of
// mclbytes; r / mclbytes + 1 clusters, an mbuf table of one entry more, an I/O vector piece
// for each. Returns the stage of the failed allocation, or 0.
int recv_vector_alloc(struct stk_ctl *sc)
{
    // With recv_ctxt 5000 and mclbytes 2048, r becomes 6144 and n becomes 4, so the table gets 5
    // entries and the I/O vector 4.
    int r = start_options.recv_ctxt > mclbytes ? start_options.recv_ctxt : mclbytes;
    r = (r + mclbytes - 1) / mclbytes * mclbytes;
    int n = r / mclbytes + 1;
    if (!start_fault("recv_mbuf"))
        sc->recv_mbuf = static_cast<struct mbuf **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(struct mbuf *)));
    // One test serves both a failed allocation and a simulated one, which relies on the pointer
    // being null beforehand.
    if (sc->recv_mbuf == nullptr)
        return 7;
    if (!start_fault("recv_iov"))
        sc->recv_iov = static_cast<iov_t *>(std::calloc(static_cast<size_t>(n), sizeof(iov_t)));
    if (sc->recv_iov == nullptr)
        return 8;
    sc->recv_max = n;
    sc->recv_avail = 0;
    // An empty vector starts at its end. The extra table entry keeps recv_mbuf[n] a valid, null
    // slot.
    sc->recv_start = n;
    return 0;
}

void recv_vector_free_mbufs(struct stk_ctl *sc)
{
    // The filled clusters are one chain from the first filled one.
    if (sc->recv_mbuf != nullptr && sc->recv_avail > 0 && sc->recv_mbuf[sc->recv_start] != nullptr)
        m_freem_wtp(sc->recv_mbuf[sc->recv_start], nw_thread_istracked());
    // The table goes after the chain, whose head is read from it. Freeing null is harmless, so
    // stage 7 can come here without a table.
    std::free(sc->recv_mbuf);
    sc->recv_mbuf = nullptr;
    sc->recv_avail = 0;
    sc->recv_start = 0;
}

// Attaches one path; the failure, if any, is undone with the path's stage.
int attach(struct stk_ctl *sc, struct path_info *pi, char *buf, int plen, const char *name, int stage)
{
    const char *step = name != nullptr ? name : "mount";
    int err = start_fault(step) ? EIO : path_attach(sc, pi, buf, plen, name);
    if (err != 0)
        return fail(stage, err, "resmgr_attach");
    return 0;
}

int attach_socket_paths(struct stk_ctl *sc, char *buf, int plen)
{
    struct {
        struct path_info *pi;
        // The number names the case that undoes everything before this path, not the path itself:
        // when route_info fails with 11, main_fini starts by detaching inet_info.
        int stage;
    } const socks[] = {{&inet_info, 10}, {&route_info, 11}, {&unix_info, 12}, {&inet6_info, 13}, {&key_info, 14}};
    for (auto s : socks) {
        // The key socket is served only with IPsec enabled, yet case 15 of main_fini runs
        // path_detach on key_info either way.
        if (s.pi == &key_info && !zyxvyo_ipsec_enabled)
            continue;
        char name[16];
        path_socket_name(s.pi->family, name);
        if (int err = attach(sc, s.pi, buf, plen, name, s.stage))
            return err;
    }
    if (int err = attach(sc, &autoconnect_info, buf, plen, "/dev/socket/autoconnect", 15))
        return err;
    if (int err = attach(sc, &config_info, buf, plen, "/dev/socket/config", 16))
        return err;
    if (int err = attach(sc, &netmanager_info, buf, plen, "/dev/socket/netmanager", 17))
        return err;
    return attach(sc, &mount_info, buf, plen, nullptr, 18);
}

int attach_devices(struct stk_ctl *sc, char *buf, int plen)
{
    crypto_init();
    if (int err = attach(sc, &cryptodev_info, buf, plen, "/dev/crypto", 21))
        return err;
    // A missing bpf_init counts as success, and the paths below are attached all the same.
    int err = start_fault("bpf_init") ? EIO : (bpf_init ? bpf_init() : 0);
    // Stages 22 and 23 share a case, because for both the last path attached is /dev/crypto.
    if (err != 0)
        return fail(22, err, "bpf_init");
    if ((err = attach(sc, &bpf_info, buf, plen, "/dev/bpf", 23)) != 0)
        return err;
    return attach(sc, &bpf0_info, buf, plen, "/dev/bpf0", 24);
}

int attach_tun_tap(struct stk_ctl *sc, char *buf, int plen)
{
    if (tunattach)
        tunattach(1);
    for (int i = 0; i < TUN_PATHS; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "/dev/tun%d", i);
        // Each tun and tap path uses stage 29, whose case walks both whole arrays. A failure
        // halfway through therefore also runs path_detach on entries not yet attached.
        if (int err = attach(sc, &tun_info[i], buf, plen, name, 29))
            return err;
    }
    if (tapattach)
        tapattach(5);
    for (int i = 0; i < TAP_PATHS; i++) {
        char name[16];
        // The first entry has no number, which shifts the rest by one: tap_info[1] is /dev/tap0
        // and tap_info[2] is /dev/tap1.
        if (i == 0)
            std::snprintf(name, sizeof name, "/dev/tap");
        else
            std::snprintf(name, sizeof name, "/dev/tap%d", i - 1);
        if (int err = attach(sc, &tap_info[i], buf, plen, name, 29))
            return err;
    }
    return 0;
}

// The parts, in their order; results are not checked (each reports its own trouble).
void start_parts(struct stk_ctl *sc, char *buf, int plen)
{
    // An unresolved weak function has a null address, so each such call needs its test; calling
    // without it would jump to null.
    if (pool_subsystem_birth)
        pool_subsystem_birth(start_options.bigpage_strict);
    if (pool_subsystem_init)
        pool_subsystem_init();
    slpq_init();
    callout_startup();
    if (mbinit)
        mbinit();
    if (soinit)
        soinit();
    if (file_init)
        file_init();
    if (evcnt_init)
        evcnt_init();
    sysctl_init();
    kauth_init();
    secmodel_start();
    // The errno is dropped here. If the mapping failed, the cache stays null and
    // ocb_local_cache_find returns null for each request.
    msg_init();
    if (arpinit)
        arpinit();
    init_procs(sc);
    if (loopattach)
        loopattach(1);
    pppmgr_resinit(sc, buf, plen);
    pppoeattach(1);
    cryptoattach(1);
    swcryptoattach(1);
    if (greattach)
        greattach(1);
    if (gifattach)
        gifattach(1);
    if (vlanattach)
        vlanattach(1);
    if (bridgeattach)
        bridgeattach(1);
    ipsec_attach();
    if (ifinit)
        ifinit();
    if (domaininit)
        domaininit();
    if (if_attachdomain)
        if_attachdomain();
}

void put_loopback_addr(unsigned char *sa)
{
    static constexpr unsigned char in_loopback[16] = {16, 2, 0, 0, 127, 0, 0, 1};
    std::memcpy(sa, in_loopback, sizeof in_loopback);
}

// lo0 gets 127.0.0.1 and IPv6, with proc0's privileges for the address requests.
void loopback_address(struct stk_ctl *sc)
{
    // Without an interface part or an lo0 there is nothing to configure, and the start goes on.
    struct ifnet *lo = ifunit ? ifunit("lo0") : nullptr;
    if (lo == nullptr)
        return;
    struct lwp *p0 = sc->proc0;
    // The privileges last until proc0_remprivs at the end, so no return may be added in between.
    proc0_getprivs(p0);
    if (in_control) {
        unsigned char ifr[kIfreqSize] = {};
        std::strcpy(reinterpret_cast<char *>(ifr), "lo0");
        // The old address is removed before the new one is added. Both results are ignored, so an
        // lo0 with nothing to remove does not stop the start.
        in_control(nullptr, kSiocDifaddr, ifr, lo, p0);
        unsigned char ifra[kIfaliasreqSize] = {};
        std::strcpy(reinterpret_cast<char *>(ifra), "lo0");
        // The address follows the 16-byte interface name. The two further 16-byte addresses that
        // fill the 64 bytes stay zero.
        put_loopback_addr(ifra + 16);
        in_control(nullptr, kSiocAifaddr, ifra, lo, p0);
    }
    in6_if_up(lo);
    proc0_remprivs(p0);
}

void watch_hostname(struct stk_ctl *sc)
{
    struct plat_event ev;
    // The pulse travels over the stack's connection to its own channel, so make_channel must have
    // run first.
    PEV_PULSE_INIT(&ev, sc->coid, kHostnamePulsePrio, STK_PULSE_HOSTNAME, 0);
    procmgr_event_notify(PROCMGR_EVENT_CONFSTR, &ev);
}

int lock_init(ex_lock_t *lock)
{
    // lock_destroy chooses between the table and the direct function in the same way, so a lock is
    // destroyed by the counterpart of what made it, as long as the table does not change in
    // between.
    if (korvan_selfp != nullptr && korvan_selfp->ex_init != nullptr)
        return korvan_selfp->ex_init(lock);
    return ex_init(lock);
}

void lock_destroy(ex_lock_t *lock)
{
    if (korvan_selfp != nullptr && korvan_selfp->ex_destroy != nullptr)
        korvan_selfp->ex_destroy(lock);
    else
        ex_destroy(lock);
}

// Channel, self connection, dispatch handle, PCI; the failed stage or 0.
int make_channel(struct stk_ctl *sc, int *err, const char **name)
{
    // The comma expression sets errno and yields -1, so a simulated failure takes the same branch
    // as a real one.
    sc->chid = start_fault("ChannelCreate") ? (errno = EIO, -1)
                                            : ChannelCreate(CHF_UNBLOCK | CHF_UNBLOCK_RESTART | CHF_DISCONNECT);
    if (sc->chid == -1) {
        *err = errno;
        *name = "ChannelCreate";
        return 4;
    }
    // The stack connects to its own channel, to send itself pulses. SIDE_CHANNEL keeps the
    // connection id out of the range of file descriptors.
    sc->coid = start_fault("ConnectAttach") ? (errno = EIO, -1) : ConnectAttach(0, 0, sc->chid, SIDE_CHANNEL, 0);
    if (sc->coid == -1) {
        *err = errno;
        *name = "ConnectAttach";
        return 5;
    }
    sc->dpp = start_fault("_dispatch_create") ? (errno = EIO, nullptr) : _dispatch_create(sc->chid, 0);
    if (sc->dpp == nullptr) {
        *err = errno;
        *name = "_dispatch_create";
        return 6;
    }
    // Clients ring when they wrote into an empty send ring.
    if (dispatch_pulse_attach(static_cast<dispatch_t *>(sc->dpp), PULSE_CODE_RING, so_ring_pulse, nullptr) == -1) {
        *err = errno;
        *name = "dispatch_pulse_attach";
        return 6;
    }
    pci_handle = pci_attach(0);
    // A missing PCI server is no failure: pci_handle stays -1, and main_fini then skips
    // pci_detach.
    if (pci_handle == -1)
        log(LOG_WARNING, "Unable to attach to pci server: %s", std::strerror(errno));
    return 0;
}

int init_locks_and_cache(struct stk_ctl *sc, int *err, const char **name)
{
    *name = "cache_init";
    if (start_fault("cache_init") || cache_init(0, &zyx_cachectl, nullptr) == -1) {
        *err = start_fault("cache_init") ? EIO : errno;
        return 1;
    }
    cache_made = true;
    uint32_t nops = zyx_cachectl.flags & (CACHE_NOP_FLUSH | CACHE_NOP_INVAL);
    // The warning comes when exactly one of the two flags is set; both or neither are consistent.
    if (nops == CACHE_NOP_FLUSH || nops == CACHE_NOP_INVAL)
        log(LOG_WARNING, "cache nops mismatch");
    *name = "ex_init";
    if ((*err = start_fault("ex_init") ? EIO : lock_init(&sc->stk_ex)) != 0)
        return 2;
    // Stage 3 destroys only stk_ex, the one lock that exists at this point.
    if ((*err = start_fault("ex_init pkt") ? EIO : lock_init(&sc->pkt_ex)) != 0)
        return 3;
    return 0;
}

void detach_all(struct stk_ctl *sc, struct path_info *pis, int n)
{
    // The last path attached is the first detached, matching the reverse order of the whole
    // teardown.
    for (int i = n - 1; i >= 0; i--)
        path_detach(sc, &pis[i]);
}

void log_failure(int err, const char *name)
{
    // With no name and no error nothing is logged, which keeps an ordinary stop silent.
    const char *prog = program_invocation_short_name;
    if (name != nullptr && err != 0)
        log_init(LOG_ERR, "%s: init_main: %s: %s", prog, name, std::strerror(err));
    else if (name != nullptr)
        log_init(LOG_ERR, "%s: init_main: %s", prog, name);
    else if (err != 0)
        log_init(LOG_ERR, "%s: init_main: %s", prog, std::strerror(err));
}

} // namespace

extern "C" {

int main_init(char *proto_opts, int argc, char **argv)
{
    (void)argc;
    (void)argv;
    struct stk_ctl *sc = &stk_ctl;
    log(LOG_INFO, "tcpip starting");
    bind_percent_s_null();

    // Set beforehand so that a page size refused without an errno, or by simulation, is still
    // reported as an error and not as 0.
    errno = EIO;
    long pg = start_fault("_SC_PAGESIZE") ? -1 : nw_host_page_size();
    if (pg <= 0)
        return fail(0, errno, "_SC_PAGESIZE");
    stk_context_take(nw_thread_istracked());
    start_options_defaults(sc, pg);

    const char *what = nullptr;
    if (int err = start_options_parse(sc, proto_opts, &what))
        return fail(0, err, what);
    // The cluster size is settled here, before mclshift is derived from it and before
    // recv_vector_alloc sizes its tables by it.
    if (mclbytes > pagesize_large)
        mclbytes = pagesize_large;
    mclshift = log2_of(mclbytes);

    // One queue for each priority from 0 to nw_max_prio inclusive, hence the added one.
    if (!start_fault("runq"))
        sc->runq = static_cast<struct runq_pri *>(std::calloc(static_cast<size_t>(nw_max_prio) + 1, sizeof(struct runq_pri)));
    if (sc->runq == nullptr) {
        // Stage 0 only releases the start options, and without a name or error it logs nothing;
        // the caller learns of it by ENOMEM alone.
        main_fini(0, 0, nullptr);
        return ENOMEM;
    }

    int err = 0;
    const char *name = nullptr;
    if (int stage = init_locks_and_cache(sc, &err, &name))
        return fail(stage, err, name);
    if (int stage = make_channel(sc, &err, &name))
        return fail(stage, err, name);

    if (start_options.random)
        rnd_seed_fd();
    else
        log(LOG_WARNING, "Using pseudo random generator.  See \"random\" option");
    hz = 119;
    // The microseconds in one period of hz, rounded down: 1000000 / 119 is 8403.36. Change both
    // together.
    tick = 8403;

    // Rounds up to a multiple of 8: 4097 becomes 4104, and 4096 stays.
    sc->stacksize = (sc->stacksize + 7) & ~static_cast<size_t>(7);
    if (int stage = recv_vector_alloc(sc))
        return fail(stage, ENOMEM, nullptr);
    nlist_init();
    start_options_apply_vars();
    init_time();
    request_tables_set(&frontend_tables);
    notify_init();

    // The event needs sc->coid, and it is complete before clock_intr_init receives the record.
    PEV_PULSE_INIT(&sc->timer_event, sc->coid, sc->timer_pulse_prio, kTimerPulseCode, 0);
    if ((err = start_fault("clock_intr_init") ? EIO : clock_intr_init(sc)) != 0)
        return fail(9, err, "clock_intr_init");
    hostname_reread();

    paths_prepare();
    int plen = __prefix != nullptr ? static_cast<int>(std::strlen(__prefix)) : 0;
    size_t bufsize = PATH_BUF_EXTRA + static_cast<size_t>(plen);
    // An array of variable length cannot report that it does not fit, so the stack left is
    // measured first.
    if (start_fault("path buffer") || plat_stack_left() < bufsize + PATH_BUF_STACK_SLACK)
        return fail(10, ENOMEM, nullptr);
    // The helpers only borrow this buffer: it is gone when main_init returns, so no pointer into
    // it may be kept.
    char buf[bufsize];
    std::memcpy(buf, __prefix != nullptr ? __prefix : "", static_cast<size_t>(plen));
    buf[plen] = '\0';

    // The helper has already torn everything down through fail, so the error is only passed on,
    // here and for the other attach helpers.
    if ((err = attach_socket_paths(sc, buf, plen)) != 0)
        return err;
    if ((err = attach_devices(sc, buf, plen)) != 0)
        return err;
    if ((err = start_fault("quiesce_init") ? EIO : quiesce_init()) != 0)
        return fail(25, err, "quiesce_init");
    if ((err = start_fault("interrupt_init") ? EIO : interrupt_init()) != 0)
        return fail(26, err, "interrupt_init");

    // This call and the next return no result, so the next failure that can stop the start is a
    // tun or tap path, with stage 29.
    start_parts(sc, buf, plen);
    loopback_address(sc);
    if ((err = attach_tun_tap(sc, buf, plen)) != 0)
        return err;
    if (start_options.confstr_monitor)
        watch_hostname(sc);
    return 0;
}

void main_fini(int stage, int err, const char *name)
{
    struct stk_ctl *sc = &stk_ctl;
    // The stage names the step that failed, and its case undoes the one before: a failed
    // clock_intr_init is stage 9 and begins by freeing recv_iov. A full stop is -1 and enters with
    // 29, at the top. A new step needs its undo in the case of the step after it.
    switch (stage) {
    case -1:
    case 29:
        // The PPP and tap paths too: the nodes of a manager that has gone would stay behind.
        pppmgr_resfini(sc);
        detach_all(sc, tap_info, TAP_PATHS);
        detach_all(sc, tun_info, TUN_PATHS);
        [[fallthrough]];
    case 27:
        interrupt_fini();
        [[fallthrough]];
    case 26:
        quiesce_fini();
        [[fallthrough]];
    case 25:
        path_detach(sc, &bpf0_info);
        [[fallthrough]];
    case 24:
        path_detach(sc, &bpf_info);
        [[fallthrough]];
    case 23:
    case 22:
        path_detach(sc, &cryptodev_info);
        [[fallthrough]];
    case 21:
    case 20:
    case 19:
        path_detach(sc, &mount_info);
        [[fallthrough]];
    case 18:
        path_detach(sc, &netmanager_info);
        [[fallthrough]];
    case 17:
        path_detach(sc, &config_info);
        [[fallthrough]];
    case 16:
        path_detach(sc, &autoconnect_info);
        [[fallthrough]];
    case 15:
        path_detach(sc, &key_info);
        [[fallthrough]];
    case 14:
        path_detach(sc, &inet6_info);
        [[fallthrough]];
    case 13:
        path_detach(sc, &unix_info);
        [[fallthrough]];
    case 12:
        path_detach(sc, &route_info);
        [[fallthrough]];
    case 11:
        path_detach(sc, &inet_info);
        [[fallthrough]];
    case 10:
        clock_intr_destroy(sc);
        [[fallthrough]];
    case 9:
        std::free(sc->recv_iov);
        sc->recv_iov = nullptr;
        [[fallthrough]];
    case 8:
        recv_vector_free_mbufs(sc);
        [[fallthrough]];
    case 7:
        // The dispatch handle was created on the channel, so it goes before the connection and the
        // channel do.
        if (sc->dpp != nullptr)
            dispatch_destroy(static_cast<dispatch_t *>(sc->dpp));
        sc->dpp = nullptr;
        if (pci_handle != -1)
            pci_detach(static_cast<unsigned>(pci_handle));
        pci_handle = -1;
        [[fallthrough]];
    case 6:
        ConnectDetach(sc->coid);
        sc->coid = -1;
        [[fallthrough]];
    case 5:
        if (sc->chid != -1)
            ChannelDestroy(sc->chid);
        sc->chid = -1;
        [[fallthrough]];
    case 4:
        lock_destroy(&sc->pkt_ex);
        [[fallthrough]];
    case 3:
        lock_destroy(&sc->stk_ex);
        [[fallthrough]];
    case 2:
        if (cache_made)
            cache_fini(&zyx_cachectl);
        cache_made = false;
        [[fallthrough]];
    case 1:
        std::free(sc->runq);
        sc->runq = nullptr;
        [[fallthrough]];
    case 0:
        break;
    default:
        // An unknown stage undoes nothing, releases no options and logs nothing.
        return;
    }
    if (stage == -1) {
        // Only the full stop closes these two descriptors. Resetting them to -1 keeps a repeated
        // stop from closing a number that has since gone to another file.
        if (rnd_fd >= 0)
            nw_host_close(rnd_fd);
        rnd_fd = -1;
        if (pkt_typed_mem_fd >= 0)
            nw_host_close(pkt_typed_mem_fd);
        pkt_typed_mem_fd = -1;
    }
    start_options_release(1);
    log_failure(err, name);
}

int load_drivers(int argc, char **argv)
{
    // The words that are not options (the options of -d and -p) are stepped over.
    int verbose = 0;
    optind = 1;
    // Each pass meets options that only the other one knows, and getopt would print a complaint
    // for each.
    opterr = 0;
    // The first pass only counts -v, so one that stands after a module still applies to every
    // load. The leading "+" makes getopt stop at a plain word, which is then stepped over by hand.
    while (optind < argc) {
        int c = getopt(argc, argv, "+v");
        if (c == -1)
            optind++;
        else if (c == 'v')
            verbose++;
    }
    optind = 1;
    while (optind < argc) {
        int c = getopt(argc, argv, "+d:p:");
        if (c == -1) {
            optind++;
            continue;
        }
        if (c != 'd' && c != 'p')
            continue;
        const char *mod = optarg;
        const char *options = nullptr;
        // A following word without a dash is the module's option string: in "-d abc x=1 -v" the
        // module abc gets "x=1". Taking it here moves optind past it.
        if (optind < argc && argv[optind][0] != '-')
            options = argv[optind++];
        int err = 0;
        if (c == 'd')
            err = init_load("nmod-", mod, ".so", options, verbose);
        else if (std::strstr(mod, "tcpip") == nullptr)
            err = init_load("lsm-", mod, ".so", options, verbose);
        if (err != 0) {
            // Going on without an interface or protocol that was asked for would leave the
            // manager running wrong, said only in the log.
            log_cons(LOG_ERR, "Start failed: module %s not loaded", mod);
            // The first module that fails ends the walk; later ones are not tried.
            optind = 1;
            nw_host_stop(1);
            return err;
        }
    }
    optind = 1;
    return 0;
}

int init_load(const char *prefix, const char *name, const char *suffix, const char *options, int verbose)
{
    // At start, a load's failure reaches standard error whatever the verbosity.
    int report = verbose > 0 ? verbose : 1;
    // An absolute path is used as it stands, without prefix or suffix.
    if (name[0] == '/')
        return nw_dlload_module(report, name, options);
    // The last byte is for the terminator: "nmod-", "abc" and ".so" need 5 + 3 + 3 + 1 = 12.
    size_t n = std::strlen(prefix) + std::strlen(name) + std::strlen(suffix) + 1;
    auto *file = static_cast<char *>(malloc_bsd(n, M_TEMP, 0));
    if (file == nullptr) {
        log_cons(LOG_ERR, "Unable to load %s: no mem", name);
        return ENOMEM;
    }
    std::snprintf(file, n, "%s%s%s", prefix, name, suffix);
    int err = nw_dlload_module(report, file, options);
    // The name is freed whether or not the load succeeded, so the loader must not hold on to this
    // pointer.
    free_bsd(file, M_TEMP);
    return err;
}

} // extern "C"
