// Shares of a server process's connections and parked descriptors per user and per process.
#include "share.h"

#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

#include "core.h"
#include "plat/slog.h"
#include "sys.h"

namespace plat::ipc {
namespace {

// Counts what each user and process holds of the server's connections, set-ups and parked
// descriptors, and refuses a take that would pass a limit derived from RLIMIT_NOFILE. The take
// functions check and count under one mutex, so two threads cannot both claim the last place. Each
// successful take needs one matching put with the same uid, and pid or n, or the share stays used
// up. Map entries exist only while something is counted in them, which keeps the maps from growing
// with every client seen.
struct UserUse {
    unsigned conns = 0;
    unsigned setup = 0;
    unsigned parked = 0;
};

std::mutex g_share_mtx;
ShareLimits g_limits;
bool g_have_limits = false;
unsigned g_conns = 0;   // all connections taken
unsigned g_unpriv_conns = 0;  // of those, the unprivileged users'
unsigned g_parked = 0;  // all parked descriptors
// Both outlive static destructors: a server thread may still end a connection at exit.
std::unordered_map<uid_t, UserUse> &g_users = *new std::unordered_map<uid_t, UserUse>;
std::unordered_map<pid_t, unsigned> &g_procs = *new std::unordered_map<pid_t, unsigned>;

ShareLimits compute(rlim_t nofile)
{
    ShareLimits l{};
    // The floor of four connections' worth keeps the subtraction from wrapping when the limit is
    // at or below kFdsKept.
    uint64_t budget = nofile > kFdsKept + 4 * kFdsPerConn ? uint64_t(nofile) - kFdsKept : 4 * kFdsPerConn;
    if (nofile == RLIM_INFINITY || budget > uint64_t(kMaxConns) * 4 * kFdsPerConn)
        budget = uint64_t(kMaxConns) * 4 * kFdsPerConn;
    // With nofile 1024, and kMaxConns not binding: budget 960, park_max 120, conn_max 840 / 3 =
    // 280, conn_reserve 17, user_conns 131, proc_conns 140.
    l.park_max = unsigned(budget / 8);
    uint64_t conns = (budget - l.park_max) / kFdsPerConn;
    l.conn_max = unsigned(conns < kMaxConns ? conns : kMaxConns);
    // Never more than half of conn_max, so conn_max - conn_reserve cannot wrap: 280 gives 17, 40
    // gives 16, 20 gives 10.
    l.conn_reserve = l.conn_max / 16 > 16 ? l.conn_max / 16 : (l.conn_max > 32 ? 16 : l.conn_max / 2);
    l.user_conns = (l.conn_max - l.conn_reserve) / 2;
    l.proc_conns = l.conn_max / 2;
    l.user_setup = kMaxHandshakes / 4;
    l.park_user = l.park_max / 2;
    l.park_conn = 8 * wire::kMaxFds;  // a request in flight on each of a client's slots
    return l;
}

// The caller holds g_share_mtx. A lower limit ends no connection; it only refuses new ones until
// the counts fall.
void refresh_locked()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        rl.rlim_cur = 1024;
    g_limits = compute(rl.rlim_cur);
    g_have_limits = true;
}

const ShareLimits &limits_locked()
{
    if (!g_have_limits)
        refresh_locked();
    return g_limits;
}

void drop_user_if_idle(std::unordered_map<uid_t, UserUse>::iterator it)
{
    if (it->second.conns == 0 && it->second.setup == 0 && it->second.parked == 0)
        g_users.erase(it);
}

}  // namespace

const ShareLimits &share_limits()
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    return limits_locked();
}

void share_refresh()
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    refresh_locked();
}

bool share_privileged(uid_t uid)
{
    // Read once, so a later change of the effective uid cannot make a put judge a user differently
    // from its take.
    static const uid_t self = geteuid();
    return uid == 0 || uid == self;
}

int share_take_conn(uid_t uid, pid_t pid)
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    const ShareLimits &l = limits_locked();
    bool priv = share_privileged(uid);
    // Checked before either map is touched, so this refusal has no entry to undo.
    if (g_conns >= (priv ? l.conn_max : l.conn_max - l.conn_reserve))
        return ENFILE;
    unsigned &proc = g_procs[pid];
    if (proc >= l.proc_conns) {
        if (proc == 0)
            g_procs.erase(pid);
        return EMFILE;
    }
    UserUse &u = g_users[uid];
    // An unprivileged user holds less than the unprivileged users leave free: alone at most
    // its share, and beside others at most half of what they left, so that a newcomer always
    // finds connections.
    unsigned left = l.conn_max - l.conn_reserve > g_unpriv_conns ? l.conn_max - l.conn_reserve - g_unpriv_conns : 0;
    // With 263 unprivileged places, the first user stops at 131, a second then at 66 (66 left), a
    // third at 33.
    if (!priv && (u.conns >= l.user_conns || u.conns >= left)) {
        // operator[] has just inserted a zero for an unknown pid; it must go again on refusal.
        if (proc == 0)
            g_procs.erase(pid);
        drop_user_if_idle(g_users.find(uid));
        return EAGAIN;
    }
    ++proc;
    ++u.conns;
    ++g_conns;
    if (!priv)
        ++g_unpriv_conns;
    return 0;
}

void share_put_conn(uid_t uid, pid_t pid)
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    if (g_conns)
        --g_conns;
    if (!share_privileged(uid) && g_unpriv_conns)
        --g_unpriv_conns;
    // A stored count is at least 1, so the decrement cannot wrap.
    if (auto it = g_procs.find(pid); it != g_procs.end() && --it->second == 0)
        g_procs.erase(it);
    if (auto it = g_users.find(uid); it != g_users.end()) {
        if (it->second.conns)
            --it->second.conns;
        drop_user_if_idle(it);
    }
}

int share_take_setup(uid_t uid)
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    UserUse &u = g_users[uid];
    // The lookup above may have created the entry, hence the drop on refusal. Privileged users are
    // counted but not limited here.
    if (!share_privileged(uid) && u.setup >= limits_locked().user_setup) {
        drop_user_if_idle(g_users.find(uid));
        return EAGAIN;
    }
    ++u.setup;
    return 0;
}

void share_put_setup(uid_t uid)
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    if (auto it = g_users.find(uid); it != g_users.end()) {
        if (it->second.setup)
            --it->second.setup;
        drop_user_if_idle(it);
    }
}

bool share_take_parked(uid_t uid, unsigned held, unsigned n)
{
    std::lock_guard<std::mutex> g(g_share_mtx);
    const ShareLimits &l = limits_locked();
    // These two limits bind privileged users too; the n descriptors are taken all together or not
    // at all.
    if (held + n > l.park_conn || g_parked + n > l.park_max)
        return false;
    UserUse &u = g_users[uid];
    if (!share_privileged(uid) && u.parked + n > l.park_user) {
        drop_user_if_idle(g_users.find(uid));
        return false;
    }
    u.parked += n;
    g_parked += n;
    return true;
}

void share_put_parked(uid_t uid, unsigned n)
{
    if (n == 0)
        return;
    std::lock_guard<std::mutex> g(g_share_mtx);
    // Clamped at zero, since a wrapped count would refuse all later parking.
    g_parked = g_parked > n ? g_parked - n : 0;
    if (auto it = g_users.find(uid); it != g_users.end()) {
        it->second.parked = it->second.parked > n ? it->second.parked - n : 0;
        drop_user_if_idle(it);
    }
}

void share_note_refusal(uid_t uid, pid_t pid, int err, const char *why)
{
    static std::mutex m;
    static int64_t last = 0;
    static unsigned quiet = 0;
    std::lock_guard<std::mutex> g(m);
    int64_t t = now_ns();
    // Refusals at 0, 0.2, 0.5 and 1.3 s log the first and the last, the last reporting 2 unlogged.
    // Those counted after the final line stay unreported until another refusal is logged.
    if (last != 0 && t - last < 1'000'000'000) {
        ++quiet;
        return;
    }
    last = t;
    unsigned before = quiet;
    quiet = 0;
    slogf(SLOG_SETCODE(0, 0), SLOG_WARNING, "ipc: connection of uid %u pid %d refused: %s (%s); %u more refused unlogged",
          unsigned(uid), int(pid), why, strerror(err), before);
}

}  // namespace plat::ipc
