// Counting the SIGIO signals a test process gets as the owner of a device in asynchronous mode.
// A handler counts them (the signal may reach any thread of the process, and its default action
// would end it); the old disposition comes back when the counter goes.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace sigio_wait {

inline std::atomic<int> received{0};

class Counter {
public:
    Counter()
    {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { received.fetch_add(1); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGIO, &sa, &old_);
        received.store(0);
    }
    ~Counter() { sigaction(SIGIO, &old_, nullptr); }
    Counter(const Counter &) = delete;
    Counter &operator=(const Counter &) = delete;
    int count() const { return received.load(); }
    // True once at least n signals have come, false after `seconds` without.
    bool wait_for(int n, int seconds = 10) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (received.load() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    struct sigaction old_;
};

}  // namespace sigio_wait
