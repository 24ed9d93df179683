// Priority-ordered pulse queue of a channel.
#include "pulse_queue.h"

#include <new>

namespace plat::ipc {

// Each priority has its own linked FIFO, and a bitmap of non-empty priorities leads pop to the
// highest. Popped nodes feed a free list that push reuses, so destruction drains the queue first,
// then that list.
PulseQueue::~PulseQueue()
{
    clear();
    while (free_) {
        Node *n = free_;
        free_ = n->next;
        delete n;
    }
}

bool PulseQueue::push(const QueuedPulse &p)
{
    if (count_ >= kLimit)
        return false;
    Node *n = free_;
    if (n) {
        free_ = n->next;
        --nfree_;
    } else if (!(n = new (std::nothrow) Node)) {
        return false;
    }
    n->p = p;
    n->next = nullptr;
    unsigned prio = p.priority;
    // A null tail means an empty list, so head_ may be stale-free only because pop nulls both.
    if (tail_[prio])
        tail_[prio]->next = n;
    else
        head_[prio] = n;
    tail_[prio] = n;
    busy_[prio >> 6] |= uint64_t(1) << (prio & 63);
    ++count_;
    return true;
}

bool PulseQueue::pop(QueuedPulse *out)
{
    if (count_ == 0)
        return false;
    for (int w = 3; w >= 0; --w) {
        if (!busy_[w])
            continue;
        // Highest set bit wins: priority 200 is bit 8 of word 3, so 192 + 63 - 55 = 200.
        unsigned prio = unsigned(w) * 64 + 63 - unsigned(__builtin_clzll(busy_[w]));
        Node *n = head_[prio];
        head_[prio] = n->next;
        if (!head_[prio]) {
            // Left set, it would make the next push link onto a recycled node.
            tail_[prio] = nullptr;
            busy_[w] &= ~(uint64_t(1) << (prio & 63));
        }
        *out = n->p;
        --count_;
        if (nfree_ < 64) {  // keep a few nodes for the next bursts
            n->next = free_;
            free_ = n;
            ++nfree_;
        } else {
            delete n;
        }
        return true;
    }
    return false;
}

void PulseQueue::clear()
{
    QueuedPulse p;
    while (pop(&p)) {
    }
}

}  // namespace plat::ipc
