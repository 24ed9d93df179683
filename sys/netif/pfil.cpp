// Packet-filter hooks: heads found by type and key, lists of (function, argument) pairs, and
// the walk that runs them.
#include "sys/netif/pfil.h"

#include <cerrno>

#include "sys/kern/quiesce.h"
#include "sys/mem/malloc.h"

namespace {

// Keeps a global list of heads, found by type and key, and runs the hooks hanging on a head's
// lists until one refuses or consumes the packet. Additions and removals edit doubly linked lists
// inside a section that parks other threads when the head is shared, while the walk takes no lock
// and relies on release stores paired with its acquire loads. Registering a head resets its lists,
// so hooks are added after it. Unregistering leaves the hooks allocated; pfil_head_free_hooks
// releases them.
struct {
    struct pfil_head *lh_first;
} pfil_head_list;

// An empty list's tail pointer refers to the list's own first field, so an initialised list must
// not be copied or moved in memory.
void list_init(struct pfil_list *l)
{
    l->tqh_first = nullptr;
    l->tqh_last = &l->tqh_first;
}

// Lists that were never set up (a zeroed head) read as empty.
void list_ready(struct pfil_list *l)
{
    if (l->tqh_last == nullptr)
        list_init(l);
}

// Takes exactly one flag: a combination such as PFIL_IN | PFIL_OUT (3) matches no case and gives
// null.
struct pfil_list *list_of(struct pfil_head *ph, int flag)
{
    switch (flag) {
    case PFIL_IN:
        return &ph->ph_in;
    case PFIL_OUT:
        return &ph->ph_out;
    case PFIL_IFADDR:
        return &ph->ph_ifaddr;
    case PFIL_IFNET:
        return &ph->ph_ifnet;
    default:
        return nullptr;
    }
}

struct packet_filter_hook *find(struct pfil_list *l, pfil_func_t func, void *arg)
{
    for (auto *h = l->tqh_first; h != nullptr; h = h->pfil_link.tqe_next)
        if (h->pfil_func == func && h->pfil_arg == arg)
            return h;
    return nullptr;
}

// tqe_prev holds the address of whichever pointer leads to this entry, the list's first field or
// the previous entry's next link, so removing the first entry needs no special case. The entry
// itself is not freed here.
void unlink(struct pfil_list *l, struct packet_filter_hook *h)
{
    if (h->pfil_link.tqe_next != nullptr)
        h->pfil_link.tqe_next->pfil_link.tqe_prev = h->pfil_link.tqe_prev;
    else
        l->tqh_last = h->pfil_link.tqe_prev;
    __atomic_store_n(h->pfil_link.tqe_prev, h->pfil_link.tqe_next, __ATOMIC_RELEASE);
}

// In hooks go to the front, everything else to the back: a module hooked both ways sees
// inbound packets in the reverse order of outbound ones.
int add_one(struct pfil_list *l, pfil_func_t func, void *arg, int flag)
{
    list_ready(l);
    if (find(l, func, arg) != nullptr)
        return EEXIST;
    auto *h = static_cast<struct packet_filter_hook *>(malloc_bsd(sizeof(struct packet_filter_hook), M_IFADDR, M_ZERO));
    if (h == nullptr)
        return ENOMEM;
    h->pfil_func = func;
    h->pfil_arg = arg;
    h->pfil_flags = flag;
    // Adding A and then B leaves the in list as B, A and any other list as A, B.
    if (flag == PFIL_IN) {
        h->pfil_link.tqe_next = l->tqh_first;
        if (l->tqh_first != nullptr)
            l->tqh_first->pfil_link.tqe_prev = &h->pfil_link.tqe_next;
        else
            l->tqh_last = &h->pfil_link.tqe_next;
        h->pfil_link.tqe_prev = &l->tqh_first;
        // Published last: a walker that loads this pointer must find the function, argument and
        // next link already filled in.
        __atomic_store_n(&l->tqh_first, h, __ATOMIC_RELEASE);
    } else {
        h->pfil_link.tqe_next = nullptr;
        h->pfil_link.tqe_prev = l->tqh_last;
        // On an empty list tqh_last is the address of tqh_first, so this same store also sets the
        // head.
        __atomic_store_n(l->tqh_last, h, __ATOMIC_RELEASE);
        l->tqh_last = &h->pfil_link.tqe_next;
    }
    return 0;
}

int remove_one(struct pfil_list *l, pfil_func_t func, void *arg)
{
    list_ready(l);
    struct packet_filter_hook *h = find(l, func, arg);
    if (h == nullptr)
        return ENOENT;
    unlink(l, h);
    free_bsd(h, M_IFADDR);
    return 0;
}

constexpr int kLists[] = {PFIL_IN, PFIL_OUT, PFIL_IFADDR, PFIL_IFNET};

// Changes of a head that receive threads walk happen with them parked.
struct change_section {
    // The flag is read once and kept, so the destructor undoes exactly what the constructor did,
    // on early returns too.
    explicit change_section(const struct pfil_head *ph) : q(ph->ph_shared != 0)
    {
        if (q)
            quiesce_all();
    }
    ~change_section()
    {
        if (q)
            unquiesce_all();
    }
    bool q;
};

}  // namespace

extern "C" {

int pfil_head_register(struct pfil_head *ph)
{
    for (auto *h = pfil_head_list.lh_first; h != nullptr; h = h->ph_list.le_next)
        if (h->ph_type == ph->ph_type && h->ph_key == ph->ph_key)
            return EEXIST;
    list_init(&ph->ph_in);
    list_init(&ph->ph_out);
    list_init(&ph->ph_ifaddr);
    list_init(&ph->ph_ifnet);
    ph->ph_list.le_next = pfil_head_list.lh_first;
    if (pfil_head_list.lh_first != nullptr)
        pfil_head_list.lh_first->ph_list.le_prev = &ph->ph_list.le_next;
    pfil_head_list.lh_first = ph;
    ph->ph_list.le_prev = &pfil_head_list.lh_first;
    ph->ph_registered = 1;
    return 0;
}

int pfil_head_unregister(struct pfil_head *ph)
{
    if (!ph->ph_registered)
        return 0;
    if (ph->ph_list.le_next != nullptr)
        ph->ph_list.le_next->ph_list.le_prev = ph->ph_list.le_prev;
    *ph->ph_list.le_prev = ph->ph_list.le_next;
    ph->ph_list.le_next = nullptr;
    ph->ph_list.le_prev = nullptr;
    ph->ph_registered = 0;
    return 0;
}

struct pfil_head *pfil_head_get(int type, void *key)
{
    for (auto *h = pfil_head_list.lh_first; h != nullptr; h = h->ph_list.le_next)
        if (h->ph_type == type && h->ph_key == key)
            return h;
    return nullptr;
}

// All or nothing across the requested lists. Flag bits outside the four lists, such as
// PFIL_WAITOK, are ignored.
int pfil_add_hook(pfil_func_t func, void *arg, int flags, struct pfil_head *ph)
{
    change_section cs(ph);
    int added = 0;
    for (int flag : kLists) {
        if (!(flags & flag))
            continue;
        if (int err = add_one(list_of(ph, flag), func, arg, flag)) {
            // Only lists changed by this call are undone; with EEXIST, the entry that was already
            // there stays.
            for (int undo : kLists)
                if (added & undo)
                    remove_one(list_of(ph, undo), func, arg);
            return err;
        }
        added |= flag;
    }
    return 0;
}

// Stops at the first requested list without the pair; removals already made from earlier lists
// stand.
int pfil_remove_hook(pfil_func_t func, void *arg, int flags, struct pfil_head *ph)
{
    change_section cs(ph);
    for (int flag : kLists)
        if (flags & flag)
            if (int err = remove_one(list_of(ph, flag), func, arg))
                return err;
    return 0;
}

void pfil_head_free_hooks(struct pfil_head *ph)
{
    change_section cs(ph);
    for (int flag : kLists) {
        struct pfil_list *l = list_of(ph, flag);
        list_ready(l);
        while (struct packet_filter_hook *h = l->tqh_first) {
            unlink(l, h);
            free_bsd(h, M_IFADDR);
        }
    }
}

int pfil_run_hooks(struct pfil_head *ph, struct mbuf **mp, struct ifnet *ifp, int dir)
{
    struct pfil_list *l = list_of(ph, dir);
    if (l == nullptr)
        return 0;
    // For the address and interface lists mp may carry a plain number, such as PFIL_IFNET_DETACH,
    // so it is neither read nor written here.
    bool packet = dir == PFIL_IN || dir == PFIL_OUT;
    struct mbuf *m = packet ? *mp : nullptr;
    int rv = 0;
    // The next link is read after the hook returns, so a hook must not remove its own entry while
    // running.
    for (auto *h = __atomic_load_n(&l->tqh_first, __ATOMIC_ACQUIRE); h != nullptr;
         h = __atomic_load_n(&h->pfil_link.tqe_next, __ATOMIC_ACQUIRE)) {
        if (h->pfil_func == nullptr)
            continue;
        if (h->pfil_flags & PFIL_ALL) {
            rv = h->pfil_func(h->pfil_arg, &m, ifp, dir);
            // A hook may consume the packet and still return 0, so callers must check *mp as well
            // as the result.
            if (rv != 0 || m == nullptr)
                break;
        } else {
            rv = h->pfil_func(h->pfil_arg, mp, ifp, dir);
            if (rv != 0)
                break;
        }
    }
    if (packet)
        *mp = m;
    return rv;
}

}  // extern "C"
