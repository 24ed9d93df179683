// The `tcpip` start options: the table, the clamps, and the items that name exported variables.
#include "sys/init/start_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>  // the open flags of the platform's typed memory

#include "plat/mem.h"
#include "sys/kern/host.h"
#include "sys/kern/log.h"
#include "sys/sysctl/nlist.h"
#include "sys/kern/oob.h"
#include "sys/mem/pool.h"
#include "sys/init/startup.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/standin/inet6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/key_var.h"
#include "sys/sysctl/sysctl_kern.h"

// Settings of parts that keep them as their own exported variables: the listen-queue limit
// (sockets), IPv4 forwarding and unicast port reuse (IPv4 and UDP).
extern "C" {
extern int somaxconn;
extern int so_ring_enabled;
extern int so_rxring_enabled;
extern int so_dgring_enabled;
extern int so_dgring_send_enabled;
extern int ipforwarding;
extern int reuseport_unicast;
}

extern "C" {
struct start_options start_options;
char *__prefix;
const char percent_s_null[] = "(null)";
}

namespace {

#define UNRECOGNIZED "tcpip: unrecognized option: \"%s\"\n"

// How an option takes its value.
enum class opt_kind {
    number,     // a value is needed: without one the option is ignored
    flag,       // the option's presence is all
    flag_or_num,// with or without a value
    text,       // a value is needed
};

// One option: its value is the parsed number (or 1 for a flag without value) or the text.
struct opt_value {
    bool given;        // a value followed '='
    long num;
    const char *text;
};

using opt_apply = int (*)(struct stk_ctl *sc, const opt_value &v);

struct opt_entry {
    const char *name;
    opt_kind kind;
    opt_apply apply;
};

long clamp(long v, long lo, long hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Which of the two proc limits the string gave, for the clamp between them at the end.
bool threads_min_given;
bool threads_max_given;

int set_recv_ctxt(struct stk_ctl *, const opt_value &v)
{
    long r = clamp(v.num, RECV_CTXT_MIN, RECV_CTXT_MAX);
    start_options.recv_ctxt = static_cast<int>(r / RECV_CTXT_QUANTUM * RECV_CTXT_QUANTUM);
    return 0;
}

int set_somaxconn(struct stk_ctl *, const opt_value &v)
{
    somaxconn = static_cast<int>(clamp(v.num, SOMAXCONN_MIN, INT_MAX));
    return 0;
}

int set_threads_min(struct stk_ctl *sc, const opt_value &v)
{
    sc->threads_min = static_cast<int32_t>(clamp(v.num, THREADS_FLOOR, INT_MAX));
    threads_min_given = true;
    return 0;
}

int set_threads_max(struct stk_ctl *sc, const opt_value &v)
{
    sc->threads_max = static_cast<int32_t>(clamp(v.num, THREADS_FLOOR, INT_MAX));
    threads_max_given = true;
    return 0;
}

int set_threads_incr(struct stk_ctl *sc, const opt_value &v)
{
    sc->threads_incr = static_cast<int32_t>(clamp(v.num, THREADS_FLOOR, INT_MAX));
    return 0;
}

int set_prefix(struct stk_ctl *, const opt_value &v)
{
    char *copy = strdup(v.text);
    if (copy == nullptr)
        return ENOMEM;
    std::free(__prefix);
    __prefix = copy;
    return 0;
}

int set_stacksize(struct stk_ctl *sc, const opt_value &v)
{
    if (v.num > 0 && static_cast<unsigned long>(v.num) > sc->stacksize)
        sc->stacksize = static_cast<size_t>(v.num);
    return 0;
}

int set_forward(struct stk_ctl *, const opt_value &)
{
    ipforwarding = 1;
    return 0;
}

int set_fastforward(struct stk_ctl *sc, const opt_value &v)
{
    if (v.given && v.num == 0) {
        sc->fastforward = 0;
        return 0;
    }
    sc->fastforward = 1;
    ipforwarding = 1;
    return 0;
}

int prio_of(const opt_value &v) { return static_cast<int>(clamp(v.num, 1, nw_max_prio)); }

int set_timer_prio(struct stk_ctl *sc, const opt_value &v)
{
    sc->timer_pulse_prio = prio_of(v);
    return 0;
}

int set_rx_prio(struct stk_ctl *sc, const opt_value &v)
{
    sc->rx_prio = prio_of(v);
    return 0;
}

int set_random(struct stk_ctl *, const opt_value &)
{
    start_options.random = 1;
    return 0;
}

int set_cache(struct stk_ctl *sc, const opt_value &v)
{
    sc->cache = static_cast<int32_t>(v.num);
    return 0;
}

int set_reuseport(struct stk_ctl *, const opt_value &)
{
    reuseport_unicast = 1;
    return 0;
}

int set_mbuf_cache(struct stk_ctl *, const opt_value &v)
{
    mbuf_cache_max = static_cast<int>(clamp(v.num, 0, INT_MAX));
    return 0;
}

int set_pkt_cache(struct stk_ctl *, const opt_value &v)
{
    pkt_cache_max = static_cast<int>(clamp(v.num, 0, INT_MAX));
    return 0;
}

int set_pkt_typed_mem(struct stk_ctl *, const opt_value &v)
{
    int fd = posix_typed_mem_open(v.text, O_RDWR, POSIX_TYPED_MEM_ALLOCATE);
    if (fd == -1) {
        log(LOG_INFO, "unable to open pkt typed memory %s: %d", v.text, errno);
        return 0;
    }
    pkt_typed_mem_fd = fd;
    return 0;
}

int set_pagesize(struct stk_ctl *, const opt_value &v)
{
    long p = clamp(v.num, pagesize, PAGESIZE_MAX);
    pagesize_large = round_pow2(static_cast<int>(p));
    return 0;
}

int set_bigpage_strict(struct stk_ctl *, const opt_value &v)
{
    start_options.bigpage_strict = v.given ? static_cast<int>(v.num) : 1;
    return 0;
}

int set_mclbytes(struct stk_ctl *, const opt_value &v)
{
    mclbytes = round_pow2(static_cast<int>(clamp(v.num, MCLBYTES_MIN, MCLBYTES_MAX)));
    return 0;
}

int set_oob_high(struct stk_ctl *, const opt_value &v)
{
    oob_ctl_high.prio = prio_of(v);
    return 0;
}

int set_oob_low(struct stk_ctl *, const opt_value &v)
{
    oob_ctl_low.prio = prio_of(v);
    return 0;
}

int set_forward6(struct stk_ctl *, const opt_value &)
{
    ip6_forwarding = 1;
    return 0;
}

int set_ipsec(struct stk_ctl *, const opt_value &)
{
    zyxvyo_ipsec_enabled = 1;
    return 0;
}

int set_pfil_ipsec(struct stk_ctl *, const opt_value &)
{
    pfil_ipsec = 1;
    return 0;
}

int set_usetime_zero(struct stk_ctl *, const opt_value &)
{
    usetime_zero = 0;
    return 0;
}

int set_confstr_monitor(struct stk_ctl *, const opt_value &)
{
    start_options.confstr_monitor = 1;
    return 0;
}

int set_enmap(struct stk_ctl *, const opt_value &v)
{
    dravel_enmap = static_cast<int>(v.num);
    return 0;
}

// Clients write and read their TCP sockets by messages alone.
int set_noring(struct stk_ctl *, const opt_value &)
{
    so_ring_enabled = 0;
    so_rxring_enabled = 0;
    so_dgring_enabled = 0;
    return 0;
}

// Clients' UDP sockets are offered send rings as well as receive rings.
int set_dgsend(struct stk_ctl *, const opt_value &)
{
    so_dgring_send_enabled = 1;
    return 0;
}

// In the order the option table has always had (getsubopt returns the index).
constexpr opt_entry kOptions[] = {
    {"recv_ctxt", opt_kind::number, set_recv_ctxt},
    {"somaxconn", opt_kind::number, set_somaxconn},
    {"threads_min", opt_kind::number, set_threads_min},
    {"threads", opt_kind::number, set_threads_max},
    {"threads_max", opt_kind::number, set_threads_max},
    {"threads_incr", opt_kind::number, set_threads_incr},
    {"prefix", opt_kind::text, set_prefix},
    {"stacksize", opt_kind::number, set_stacksize},
    {"forward", opt_kind::flag, set_forward},
    {"fastforward", opt_kind::flag_or_num, set_fastforward},
    {"timer_pulse_prio", opt_kind::number, set_timer_prio},
    {"rx_pulse_prio", opt_kind::number, set_rx_prio},
    {"rx_prio", opt_kind::number, set_rx_prio},
    {"random", opt_kind::flag, set_random},
    {"cache", opt_kind::number, set_cache},
    {"reuseport_unicast", opt_kind::flag, set_reuseport},
    {"mbuf_cache", opt_kind::number, set_mbuf_cache},
    {"pkt_cache", opt_kind::number, set_pkt_cache},
    {"pkt_typed_mem", opt_kind::text, set_pkt_typed_mem},
    {"pagesize", opt_kind::number, set_pagesize},
    {"bigpage_strict", opt_kind::flag_or_num, set_bigpage_strict},
    {"mclbytes", opt_kind::number, set_mclbytes},
    {"oob_prio_high", opt_kind::number, set_oob_high},
    {"oob_prio_low", opt_kind::number, set_oob_low},
    {"forward6", opt_kind::flag, set_forward6},
    {"ipsec", opt_kind::flag, set_ipsec},
    {"pfil_ipsec", opt_kind::flag, set_pfil_ipsec},
    {"usetime_zero", opt_kind::flag, set_usetime_zero},
    {"confstr_monitor", opt_kind::flag, set_confstr_monitor},
    {"enmap", opt_kind::number, set_enmap},
    {"noring", opt_kind::flag, set_noring},
    {"dgsend", opt_kind::flag, set_dgsend},
};
constexpr size_t kNumOptions = sizeof kOptions / sizeof kOptions[0];

// The names as getsubopt wants them: a null-terminated array.
const char *const *option_names()
{
    static const char *names[kNumOptions + 1];
    for (size_t i = 0; i < kNumOptions; i++)
        names[i] = kOptions[i].name;
    names[kNumOptions] = nullptr;
    return names;
}

// The whole of the text is a number (strtol, base 0).
bool parse_number(const char *text, long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

void log_unrecognized(const char *name, const char *value)
{
    if (value == nullptr) {
        log(LOG_INFO, UNRECOGNIZED, name);
        return;
    }
    size_t n = std::strlen(name) + std::strlen(value) + 2;
    char *item = static_cast<char *>(std::malloc(n));
    if (item == nullptr)
        return;
    std::snprintf(item, n, "%s=%s", name, value);
    log(LOG_INFO, UNRECOGNIZED, item);
    std::free(item);
}

// Applies one option of the table: 0, or the errno of a failed copy.
int apply_option(struct stk_ctl *sc, const opt_entry &e, const char *value)
{
    opt_value v{value != nullptr, 1, value};
    switch (e.kind) {
    case opt_kind::number:
        if (value == nullptr)
            return 0;
        if (!parse_number(value, &v.num)) {
            log_unrecognized(e.name, value);
            return 0;
        }
        break;
    case opt_kind::flag:
        break;
    case opt_kind::flag_or_num:
        if (value != nullptr && !parse_number(value, &v.num)) {
            log_unrecognized(e.name, value);
            return 0;
        }
        break;
    case opt_kind::text:
        if (value == nullptr || *value == '\0')
            return 0;
        break;
    }
    return e.apply(sc, v);
}

// The two proc limits, once the whole string is read: a value given wins over a default,
// and when both were given the maximum is raised to the minimum. (Clamping each item as it
// comes would make the result depend on the order: "threads_min=300,threads_max=400" would
// give a minimum of 200, clamped to the maximum still at its default.)
void clamp_thread_limits(struct stk_ctl *sc)
{
    if (sc->threads_min <= sc->threads_max)
        return;
    if (threads_max_given)
        sc->threads_max = sc->threads_min;
    else
        sc->threads_min = sc->threads_max;
}

bool keep_var(char *item)
{
    auto **grown = static_cast<const char **>(
        std::realloc(start_options.vars, sizeof(char *) * static_cast<size_t>(start_options.nvars + 1)));
    if (grown == nullptr)
        return false;
    start_options.vars = grown;
    start_options.vars[start_options.nvars++] = item;
    return true;
}

int max_prio()
{
    int m = 0;
    for (int policy : {SCHED_FIFO, SCHED_RR, SCHED_OTHER}) {
        int p = nw_host_priority_max(policy);
        if (p > m)
            m = p;
    }
    return m;
}

} // namespace

extern "C" {

void start_options_defaults(struct stk_ctl *sc, long system_pagesize)
{
    nw_max_prio = max_prio();
    start_options_release(1);
    start_options.recv_ctxt = RECV_CTXT_DEFAULT;
    start_options.random = 0;
    start_options.confstr_monitor = 0;
    start_options.bigpage_strict = 0;
    threads_min_given = threads_max_given = false;

    sc->cache = 1;
    sc->fastforward = 1;
    sc->stacksize = STACKSIZE_DEFAULT;
    sc->rx_prio = PRIO_DEFAULT;
    sc->timer_pulse_prio = PRIO_DEFAULT;
    sc->threads_min = THREADS_MIN_DEFAULT;
    sc->threads_max = THREADS_MAX_DEFAULT;
    sc->threads_incr = THREADS_INCR_DEFAULT;

    somaxconn = SOMAXCONN_MIN;
    ipforwarding = 0;
    ip6_forwarding = 0;
    reuseport_unicast = 0;
    zyxvyo_ipsec_enabled = 0;
    pfil_ipsec = 0;
    usetime_zero = 1;
    dravel_enmap = 1;
    so_ring_enabled = 1;
    so_rxring_enabled = 1;
    so_dgring_enabled = 1;
    so_dgring_send_enabled = 0;
    mbuf_cache_max = MBUF_CACHE_DEFAULT;
    pkt_cache_max = PKT_CACHE_DEFAULT;
    mclbytes = MCLBYTES_MIN;
    pagesize = static_cast<int>(system_pagesize);
    pagesize_large = pagesize;
    pkt_typed_mem_fd = -1;
    oob_ctl_high.prio = OOB_PRIO_HIGH_DEFAULT;
    oob_ctl_low.prio = OOB_PRIO_LOW_DEFAULT;
}

int start_options_parse(struct stk_ctl *sc, const char *opts, const char **what)
{
    *what = nullptr;
    if (opts == nullptr)
        return 0;
    // getsubopt cuts the string it walks: it walks a copy, which also holds the kept items.
    start_options.items = strdup(opts);
    if (start_options.items == nullptr) {
        *what = "strdup options";
        return ENOMEM;
    }
    const char *const *names = option_names();
    char *p = start_options.items;
    while (*p != '\0') {
        if (*p == ',') {           // an empty item
            p++;
            continue;
        }
        char *value = nullptr;
        int i = getsubopt(&p, const_cast<char *const *>(names), &value);
        if (i < 0) {
            // Not an option of the table: the whole item names an exported variable.
            if (!keep_var(value)) {
                *what = "strdup options";
                return ENOMEM;
            }
            continue;
        }
        if (apply_option(sc, kOptions[i], value) != 0) {
            *what = "strdup prefix";
            return ENOMEM;
        }
    }
    clamp_thread_limits(sc);
    return 0;
}

void start_options_apply_vars(void)
{
    for (int i = 0; i < start_options.nvars; i++) {
        const char *item = start_options.vars[i];
        if (nlist_set_option(item) != 0)
            log(LOG_INFO, UNRECOGNIZED, item);
    }
    std::free(start_options.vars);
    start_options.vars = nullptr;
    start_options.nvars = 0;
    std::free(start_options.items);
    start_options.items = nullptr;
}

void start_options_release(int free_prefix)
{
    std::free(start_options.vars);
    start_options.vars = nullptr;
    start_options.nvars = 0;
    std::free(start_options.items);
    start_options.items = nullptr;
    if (free_prefix) {
        std::free(__prefix);
        __prefix = nullptr;
    }
}

} // extern "C"
