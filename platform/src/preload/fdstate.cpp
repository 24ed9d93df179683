// The table of descriptor kinds: chunks made on first use and kept for the process's life
// (readers never lock, so a chunk is never freed under them).
#include "fdstate.h"

#include <cstdlib>

namespace preload::fds {

std::atomic<std::atomic<uint8_t> *> g_chunks[kChunks];

namespace {

std::atomic<uint8_t> *chunk_for(int fd)
{
    if (fd < 0 || unsigned(fd) >= kChunk * kChunks)
        return nullptr;
    std::atomic<std::atomic<uint8_t> *> &slot = g_chunks[unsigned(fd) / kChunk];
    std::atomic<uint8_t> *c = slot.load(std::memory_order_acquire);
    if (c)
        return c;
    auto *fresh = static_cast<std::atomic<uint8_t> *>(calloc(kChunk, sizeof(std::atomic<uint8_t>)));
    if (!fresh)
        return nullptr;
    if (!slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
        free(fresh);
        return c;
    }
    return fresh;
}

}  // namespace

void set(int fd, Kind k, bool is_shared)
{
    uint8_t v = uint8_t(k) | (is_shared ? kShared : 0);
    if (v == 0) {
        // Clearing never needs a chunk that is not there.
        if (fd < 0 || unsigned(fd) >= kChunk * kChunks)
            return;
        if (std::atomic<uint8_t> *c = g_chunks[unsigned(fd) / kChunk].load(std::memory_order_acquire))
            c[unsigned(fd) % kChunk].store(0, std::memory_order_release);
        return;
    }
    if (std::atomic<uint8_t> *c = chunk_for(fd))
        c[unsigned(fd) % kChunk].store(v, std::memory_order_release);
}

void mark_shared(int fd)
{
    if (std::atomic<uint8_t> *c = chunk_for(fd))
        c[unsigned(fd) % kChunk].fetch_or(kShared, std::memory_order_acq_rel);
}

}  // namespace preload::fds
