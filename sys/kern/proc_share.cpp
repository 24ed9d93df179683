// Shares of the request procs for the waits of each user and each process.
#include "sys/kern/proc_share.h"

#include <sys/time.h>
#include <unordered_map>

#include "plat/kernel.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"

namespace {

// Stack context only: no lock. Both outlive static destructors (a proc may end at exit).
std::unordered_map<uint32_t, int32_t> &user_waits = *new std::unordered_map<uint32_t, int32_t>;
std::unordered_map<int32_t, int32_t> &process_waits = *new std::unordered_map<int32_t, int32_t>;
int32_t unprivileged_waits;
int32_t all_waits;
uint64_t refused;
struct timeval last_logged;

bool privileged(uint32_t uid)
{
    return uid == 0 || uid == plat_self_euid();
}

// The client a proc waits for: its user and process, from the kernel's view of its connection.
bool client_of(const struct lwp *p, uint32_t *uid, int32_t *pid)
{
    if (p == nullptr || p->l_pnum == 0 || p->l_msgtype == 0 || p->l_ctp.rcvid <= 0)
        return false;
    struct _client_info info;
    if (ConnectClientInfo_r(p->l_ctp.info.scoid, &info, 0) < 0)
        return false;  // the client is going: its requests end with its connection
    *uid = info.cred.euid;
    *pid = info.pid;
    return true;
}

void count(std::unordered_map<uint32_t, int32_t> &m, uint32_t key, int32_t by)
{
    auto it = m.emplace(key, 0).first;
    if ((it->second += by) <= 0)
        m.erase(it);
}

void count(std::unordered_map<int32_t, int32_t> &m, int32_t key, int32_t by)
{
    auto it = m.emplace(key, 0).first;
    if ((it->second += by) <= 0)
        m.erase(it);
}

template <typename Map, typename Key>
int32_t held(const Map &m, Key key)
{
    auto it = m.find(key);
    return it != m.end() ? it->second : 0;
}

void note_refusal(uint32_t uid, int32_t pid, const char *whose)
{
    refused++;
    static const struct timeval minute = {60, 0};
    if (ratecheck(&last_logged, &minute))
        log(LOG_WARNING,
            "uid %u pid %d: the %s share of waiting requests is taken; its calls do not wait (%llu so far)", uid, pid,
            whose, static_cast<unsigned long long>(refused));
}

}  // namespace

extern "C" {

struct proc_wait_limits proc_wait_limits(void)
{
    int32_t max = stk_ctl.threads_max > 1 ? stk_ctl.threads_max : 1;
    struct proc_wait_limits l;
    l.reserve = max / 4 > 0 ? max / 4 : 1;
    l.all_users = max - l.reserve;
    l.process = max / 2 > 0 ? max / 2 : 1;
    return l;
}

int proc_wait_enter(struct lwp *p)
{
    uint32_t uid;
    int32_t pid;
    // Without a pool the start sized (a stack that runs no clients' requests) nothing counts.
    if (stk_ctl.threads_max <= 0 || !client_of(p, &uid, &pid))
        return 0;
    const struct proc_wait_limits l = proc_wait_limits();
    if (held(process_waits, pid) >= l.process) {
        note_refusal(uid, pid, "process's");
        return LWAKE_TIMEDOUT;
    }
    bool priv = privileged(uid);
    // What is left to the unprivileged users; one of them never holds as much as that.
    int32_t left = l.all_users - unprivileged_waits;
    if (!priv && held(user_waits, uid) >= left) {
        note_refusal(uid, pid, "user's");
        return LWAKE_TIMEDOUT;
    }
    count(process_waits, pid, 1);
    count(user_waits, uid, 1);
    if (!priv)
        unprivileged_waits++;
    all_waits++;
    p->l_wait_uid = uid;
    p->l_wait_pid = pid;
    p->l_wait_counted = 1;
    return 0;
}

void proc_wait_leave(struct lwp *p)
{
    if (p == nullptr || !p->l_wait_counted)
        return;
    p->l_wait_counted = 0;
    count(process_waits, p->l_wait_pid, -1);
    count(user_waits, p->l_wait_uid, -1);
    if (!privileged(p->l_wait_uid))
        unprivileged_waits--;
    all_waits--;
}

int32_t proc_waits_held(void)
{
    return all_waits;
}
uint64_t proc_waits_refused(void)
{
    return refused;
}

}  // extern "C"
