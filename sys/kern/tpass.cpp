// Two-pass removal: an object leaves every thread's private structure before it is freed.
#include "sys/kern/tpass.h"

#include "sys/kern/log.h"

namespace {

// The cast relies on the object beginning with its two counters.
struct tpass_counts *counts_of(void *obj) { return static_cast<struct tpass_counts *>(obj); }

} // namespace

extern "C" {

void tpass_push(struct tpass_head *h, void *obj, const struct tpass_reminfo *ri, int i)
{
    struct tpass_link *l = tpass_link_of(obj, ri, i);
    if (h->first != nullptr)
        tpass_link_of(h->first, ri, i)->prevp = &l->next;
    l->next = h->first;
    l->prevp = &h->first;
    h->first = obj;
    h->count++;
}

void tpass_unlink(void *obj, const struct tpass_reminfo *ri, int i)
{
    struct tpass_link *l = tpass_link_of(obj, ri, i);
    if (l->next != nullptr)
        tpass_link_of(l->next, ri, i)->prevp = l->prevp;
    if (l->prevp != nullptr)
        *l->prevp = l->next;
    // A null prevp marks the link as free: tpass_start_rem tests it, and tpass_push may then reuse
    // the link for done.
    l->next = nullptr;
    l->prevp = nullptr;
}

void tpass_drain_locked(void *heads, struct tpass_head *done, int i, const struct tpass_reminfo *ri)
{
    struct tpass_head *h = tpass_head_of(heads, ri, i);
    while (h->first != nullptr) {
        void *obj = h->first;
        tpass_unlink(obj, ri, i);
        // Only removals are subtracted, so pending insertions still show in the count after a
        // drain.
        h->count--;
        ri->callback(obj, i);
        if (--counts_of(obj)->pending_rem == 0)
            tpass_push(done, obj, ri, i);
    }
}

// With three threads, one of which has the insertion still pending, pending_ins goes 1 to 0 and
// pending_rem reaches 2; the caller's own drain, if it held the object, leaves 1, and the last
// thread's drain puts it on its own done list.
void tpass_start_rem(void *obj, void *heads, struct tpass_head *done, int own,
                     const struct tpass_reminfo *ri)
{
    struct work_thread *wtp = nw_thread_istracked();
    done->count = 0;
    done->word = 0;
    done->first = nullptr;
    nw_ex_enter(ri->lock, wtp);
    struct tpass_counts *c = counts_of(obj);
    for (int i = 0; i < ri->nthreads; i++) {
        struct tpass_head *h = tpass_head_of(heads, ri, i);
        if (tpass_link_of(obj, ri, i)->prevp == nullptr) {
            // The thread holds the object: it must drop it.
            tpass_push(h, obj, ri, i);
            c->pending_rem++;
        } else {
            // An insertion the thread has not taken yet: it never sees the object.
            tpass_unlink(obj, ri, i);
            c->pending_ins--;
            h->count--;
        }
    }
    // The loop withdrew every queued insertion, so a remainder means counter and links disagree.
    if (c->pending_ins != 0)
        panic("tpass: creating while destroying.\n");
    if (c->pending_rem == 0)
        tpass_push(done, obj, ri, own);
    // This also drops objects other threads queued for the caller, so done may hold more than obj,
    // or not obj at all.
    tpass_drain_locked(heads, done, own, ri);
    nw_ex_leave(ri->lock, wtp);
}

} // extern "C"
