// Notification lists: the clients waiting for input, output or out-of-band conditions of an
// object, each with the event to deliver and the receive id to deliver it through. A client
// connection holds one registration per list and event target: the threads of one process
// share the connection but each waits on its own channel, so each keeps its own registration,
// and a thread that arms again replaces its own instead of piling them up. A connection holds
// at most kMaxPerClient per list; past that its oldest goes (threads that ended leave theirs).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/iofunc.h"

namespace {

constexpr int kMaxPerClient = 64;

constexpr uint32_t kCond[IOFUNC_NOTIFY_COUNT] = {_NOTIFY_COND_INPUT, _NOTIFY_COND_OUTPUT, _NOTIFY_COND_OBAND};

bool event_from_wire(const struct _io_event &w, struct plat_event *ev)
{
    switch (w.notify) {
    case PEV_PULSE:
    case PEV_SIGNAL:
    case PEV_SIGNAL_CODE:
    case PEV_SIGNAL_THREAD:
        break;
    default:
        return false;
    }
    memset(ev, 0, sizeof *ev);
    ev->notify = w.notify;
    ev->coid = w.coid;
    ev->value.sival_ptr = reinterpret_cast<void *>(uintptr_t(w.value));
    ev->code = w.code;
    ev->priority = w.priority;
    return true;
}

bool same_client(const iofunc_notify_event_t *e, int32_t scoid, int32_t coid) { return e->scoid == scoid && e->coid == coid; }

// Unlinks and frees the entries of list l that match; delivers their events first when asked.
void sweep(iofunc_notify_t *l, bool (*match)(const iofunc_notify_event_t *, const void *), const void *arg, bool deliver)
{
    iofunc_notify_event_t **pp = &l->list;
    while (*pp) {
        iofunc_notify_event_t *e = *pp;
        if (!match(e, arg)) {
            pp = &e->next;
            continue;
        }
        *pp = e->next;
        l->cnt--;
        if (deliver)
            MsgDeliverEvent_r(e->rcvid, &e->event);
        free(e);
    }
}

struct Who {
    int32_t scoid, coid;
    int cnt;
};
bool match_client(const iofunc_notify_event_t *e, const void *arg)
{
    auto *w = static_cast<const Who *>(arg);
    return same_client(e, w->scoid, w->coid);
}
bool match_client_cnt(const iofunc_notify_event_t *e, const void *arg)
{
    auto *w = static_cast<const Who *>(arg);
    return same_client(e, w->scoid, w->coid) && e->cnt <= w->cnt;
}
bool match_cnt(const iofunc_notify_event_t *e, const void *arg) { return e->cnt <= *static_cast<const int *>(arg); }
bool match_all(const iofunc_notify_event_t *, const void *) { return true; }

struct Target {
    int32_t scoid, coid, event_coid;
};
bool match_target(const iofunc_notify_event_t *e, const void *arg)
{
    auto *t = static_cast<const Target *>(arg);
    return same_client(e, t->scoid, t->coid) && e->event.coid == t->event_coid;
}

// Makes room for one more registration of the client on list l: its registration for the same
// event target goes, and its oldest when it holds the most it may.
void make_room(iofunc_notify_t *l, const Target &t)
{
    sweep(l, match_target, &t, false);
    iofunc_notify_event_t **oldest = nullptr;
    int held = 0;
    for (iofunc_notify_event_t **pp = &l->list; *pp; pp = &(*pp)->next)
        if (same_client(*pp, t.scoid, t.coid)) {
            ++held;
            oldest = pp;  // the list is newest first
        }
    if (held < kMaxPerClient || !oldest)
        return;
    iofunc_notify_event_t *e = *oldest;
    *oldest = e->next;
    l->cnt--;
    free(e);
}

}  // namespace

extern "C" {

int iofunc_notify(resmgr_context_t *ctp, io_notify_t *msg, iofunc_notify_t *nop, int trig, const int *notifycounts,
                  int *armed)
{
    if (!ctp || !msg || !nop)
        return EINVAL;
    // A copy of the request: a server may have received it into a buffer that is not aligned
    // for its 64-bit event value.
    io_notify_t req;
    memcpy(&req, msg, sizeof req);
    uint32_t asked = req.flags & _NOTIFY_COND_MASK;
    uint32_t now = asked & uint32_t(trig);
    uint32_t to_arm = 0;
    switch (req.action & _NOTIFY_ACTION_MASK) {
    case _NOTIFY_ACTION_POLL:
        break;
    case _NOTIFY_ACTION_POLLARM:
        to_arm = now ? 0 : asked;
        break;
    case _NOTIFY_ACTION_TRANARM:
        to_arm = asked;
        break;
    case _NOTIFY_ACTION_CONDARM:
        to_arm = asked & ~uint32_t(trig);
        break;
    }
    struct plat_event ev{};
    if (to_arm && !event_from_wire(req.event, &ev))
        return EINVAL;

    // Everything needed first, so that a failure arms nothing.
    iofunc_notify_event_t *fresh[IOFUNC_NOTIFY_COUNT] = {};
    for (int i = 0; i < IOFUNC_NOTIFY_COUNT; ++i)
        if ((to_arm & kCond[i]) && !(fresh[i] = static_cast<iofunc_notify_event_t *>(calloc(1, sizeof(iofunc_notify_event_t))))) {
            for (auto *f : fresh)
                free(f);
            return ENOMEM;
        }
    Target who{ctp->info.scoid, ctp->info.coid, ev.coid};
    for (int i = 0; i < IOFUNC_NOTIFY_COUNT; ++i) {
        if (!fresh[i])
            continue;
        make_room(&nop[i], who);
        iofunc_notify_event_t *e = fresh[i];
        e->rcvid = ctp->rcvid;
        e->scoid = who.scoid;
        e->coid = who.coid;
        e->cnt = notifycounts ? notifycounts[i] : 1;
        e->event = ev;
        e->next = nop[i].list;
        nop[i].list = e;
        nop[i].cnt++;
    }
    if (armed)
        *armed = int(to_arm);
    struct _io_notify_reply rep{now, to_arm ? 1u : 0u};
    memcpy(msg, &rep, sizeof rep);
    ctp->status = 0;
    return _RESMGR_PTR(ctp, msg, sizeof rep);
}

void iofunc_notify_trigger(iofunc_notify_t *nop, int cnt, int index)
{
    if (nop && index >= 0 && index < IOFUNC_NOTIFY_COUNT)
        sweep(&nop[index], match_cnt, &cnt, true);
}

void iofunc_notify_trigger_strict(resmgr_context_t *ctp, iofunc_notify_t *nop, int cnt, int index)
{
    if (!ctp || !nop || index < 0 || index >= IOFUNC_NOTIFY_COUNT)
        return;
    Who who{ctp->info.scoid, ctp->info.coid, cnt};
    sweep(&nop[index], match_client_cnt, &who, true);
}

void iofunc_notify_remove_strict(resmgr_context_t *ctp, iofunc_notify_t *nop, int lim)
{
    if (!ctp || !nop)
        return;
    Who who{ctp->info.scoid, ctp->info.coid, 0};
    for (int i = 0; i < lim && i < IOFUNC_NOTIFY_COUNT; ++i)
        sweep(&nop[i], match_client, &who, false);
}

void iofunc_notify_remove(resmgr_context_t *ctp, iofunc_notify_t *nop)
{
    iofunc_notify_remove_strict(ctp, nop, IOFUNC_NOTIFY_COUNT);
}

void iofunc_notify_clear(iofunc_notify_t *nop, int lim)
{
    if (!nop)
        return;
    for (int i = 0; i < lim && i < IOFUNC_NOTIFY_COUNT; ++i)
        sweep(&nop[i], match_all, nullptr, false);
}

}  // extern "C"
