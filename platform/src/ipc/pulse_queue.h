// The pulses queued on a channel: delivered highest priority first, in arrival order within
// one priority. Not locked: the channel's mutex guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plat::ipc {

struct QueuedPulse {
    int8_t   code;
    uint8_t  priority;
    int32_t  scoid;
    void    *value;
};

class PulseQueue {
public:
    static constexpr size_t kLimit = 1 << 18;  // a channel nobody receives on stops growing here

    PulseQueue() = default;
    PulseQueue(const PulseQueue &) = delete;
    PulseQueue &operator=(const PulseQueue &) = delete;
    ~PulseQueue();

    // False when the queue is at its limit or memory is short.
    bool push(const QueuedPulse &p);
    // False when empty.
    bool pop(QueuedPulse *out);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear();

private:
    struct Node {
        QueuedPulse p;
        Node *next;
    };
    std::array<Node *, 256> head_{};
    std::array<Node *, 256> tail_{};
    std::array<uint64_t, 4> busy_{};  // bit per priority with pulses queued
    Node *free_ = nullptr;
    size_t count_ = 0;
    size_t nfree_ = 0;
};

}  // namespace plat::ipc
