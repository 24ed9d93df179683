// A crypto driver of the tests' own, registered through the driver module interface as hardware:
// it takes the algorithms it is given, can be busy (ERESTART), can hold requests to finish them
// later (from another thread), and answers asymmetric operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sys/cryptofw/crypto.h"

namespace cryptotest {

class FakeHw {
public:
    // Registers a new driver for `algs` (and the asymmetric operations `kalgs`) with `flags`.
    explicit FakeHw(std::vector<int> algs, std::vector<int> kalgs = {}, uint8_t flags = 0);
    // Unregisters whatever is left of it.
    ~FakeHw();
    FakeHw(const FakeHw &) = delete;
    FakeHw &operator=(const FakeHw &) = delete;

    int32_t id() const { return id_.load(); }
    // Registers it again, under a new driver index, after go().
    void come();
    bool registered() const { return !gone_; }
    // Answer ERESTART while busy.
    void set_busy(bool b) { busy_ = b; }
    // Keep accepted requests instead of finishing them at once.
    void set_hold(bool h) { hold_ = h; }
    // Finishes the held requests (from any thread): crypto_done on each.
    int finish_held();
    int held() const;
    // Unregisters every algorithm now (the driver goes).
    void go();

    std::atomic<int> processed{0};  // requests it finished
    std::atomic<int> refused{0};    // ERESTART answers
    int sessions_opened = 0;
    int sessions_freed = 0;
    int kprocessed = 0;

    // The marker it leaves in crp_olen of what it processed.
    int marker() const { return 1000 + id_; }

private:
    static int newsession(void *arg, uint32_t *sesnum, struct crypto_session_init *cri);
    static int process(void *arg, struct cryptop *crp, int hint);
    static int freesession(void *arg, uint64_t sid);
    static int kprocess(void *arg, struct crypto_keyop *krp, int hint);

    void register_all();

    std::vector<int> algs_, kalgs_;
    uint8_t flags_;
    std::atomic<int32_t> id_{-1};
    bool gone_ = false;
    std::atomic<bool> busy_{false};
    bool hold_ = false;
    uint32_t next_session_ = 1;
    mutable std::mutex m_;
    std::vector<struct cryptop *> held_;
};

}  // namespace cryptotest
