/*
 * Polls a channel in 50 ms receive slices and looks between them whether the child processes have
 * ended, using waitid in a mode that leaves them to be reaped elsewhere. The same peek serves the
 * receive loop and the text for failure messages.
 */
#include "peer_receive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <sys/wait.h>

namespace korvan_test {

namespace {

// The child's end as waitid tells it without reaping: false while it runs.
bool peek_end(pid_t pid, siginfo_t *si)
{
    *si = siginfo_t{};
    // With WNOHANG, waitid also returns 0 when nothing has ended, leaving si_pid 0, so the pid has
    // to be compared too.
    return waitid(P_PID, id_t(pid), si, WEXITED | WNOHANG | WNOWAIT) == 0 && si->si_pid == pid;
}

}  // namespace

bool child_has_ended(pid_t pid)
{
    siginfo_t si;
    return peek_end(pid, &si);
}

std::string child_state(pid_t pid)
{
    siginfo_t si;
    if (!peek_end(pid, &si))
        return "running";
    if (si.si_code == CLD_EXITED)
        return "ended with exit " + std::to_string(si.si_status);
    return "ended by signal " + std::to_string(si.si_status);
}

int receive_while_alive(std::span<const pid_t> peers, int chid, void *msg, size_t bytes, struct _msg_info *info,
                        int timeout_ms)
{
    constexpr uint64_t kSliceNs = 50'000'000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Asked before the slice, so that a message sent just before the end is still taken.
        bool all_ended = std::all_of(peers.begin(), peers.end(), child_has_ended);
        // The timeout covers just the next blocking call, so it is armed again for each slice.
        uint64_t ns = kSliceNs;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        int r = MsgReceive_r(chid, msg, bytes, info);
        if (r != -ETIMEDOUT && r != -EINTR)
            return r;
        // An empty peer list counts as all ended: it gets one slice, then -ESRCH.
        if (all_ended)
            return -ESRCH;
        if (std::chrono::steady_clock::now() >= deadline)
            return -ETIMEDOUT;
    }
}

int receive_while_alive(pid_t peer, int chid, void *msg, size_t bytes, struct _msg_info *info, int timeout_ms)
{
    return receive_while_alive(std::span<const pid_t>(&peer, 1), chid, msg, bytes, info, timeout_ms);
}

}  // namespace korvan_test
