// Event counters: the list of all counters and their attach and detach.
#include "sys/device/evcnt.h"

#include <cstring>

extern "C" {
struct evcntlist allevents = {nullptr, &allevents.first};
}

namespace {

bool on_list(const struct evcnt *ev) { return ev->ev_prevp != nullptr && *ev->ev_prevp == ev; }

// Whether a record is on the list, without reading the record: a dynamic attach may be given
// one that was never initialised.
bool listed(const struct evcnt *ev)
{
    for (const struct evcnt *e = allevents.first; e != nullptr; e = e->ev_next)
        if (e == ev)
            return true;
    return false;
}

uint8_t len8(const char *s) { return static_cast<uint8_t>(s != nullptr ? std::strlen(s) : 0); }

bool startup_done;

} // namespace

extern "C" {

void evcnt_attach_static(struct evcnt *ev)
{
    // Attaching a counter twice would link it into the list twice: the second is ignored.
    if (ev == nullptr || listed(ev))
        return;
    ev->ev_grouplen = len8(ev->ev_group);
    ev->ev_namelen = len8(ev->ev_name);
    ev->ev_next = nullptr;
    ev->ev_prevp = allevents.lastp;
    *allevents.lastp = ev;
    allevents.lastp = &ev->ev_next;
}

void evcnt_attach_dynamic(struct evcnt *ev, int type, const struct evcnt *parent, const char *group,
                          const char *name)
{
    if (ev == nullptr)
        return;
    // Clearing a counter that is on the list would cut the list behind it.
    if (listed(ev))
        evcnt_detach(ev);
    std::memset(ev, 0, sizeof *ev);
    ev->ev_type = static_cast<uint8_t>(type);
    ev->ev_parent = parent;
    ev->ev_group = group;
    ev->ev_name = name;
    evcnt_attach_static(ev);
}

void evcnt_detach(struct evcnt *ev)
{
    if (ev == nullptr || !on_list(ev))
        return;
    if (ev->ev_next != nullptr)
        ev->ev_next->ev_prevp = ev->ev_prevp;
    else
        allevents.lastp = ev->ev_prevp;
    *ev->ev_prevp = ev->ev_next;
    ev->ev_next = nullptr;
    ev->ev_prevp = nullptr;
}

void evcnt_init(void)
{
    if (startup_done)
        return;
    startup_done = true;
    for (int i = 0; i < link_set_evcnts_count; i++)
        if (link_set_evcnts[i] != nullptr)
            evcnt_attach_static(link_set_evcnts[i]);
}

} // extern "C"
