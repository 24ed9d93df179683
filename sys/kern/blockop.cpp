// Blocking operations: an in-memory queue from the stack to the main thread, woken through an
// eventfd; completions come back as pulse 6 on the stack's self connection.
#include "sys/kern/blockop.h"

#include <cerrno>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include "plat/kernel.h"
#include "sys/kern/log.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"

namespace {

constexpr int completion_pulse = 6;

std::mutex queue_mutex;
struct blockop *queue_head;
struct blockop **queue_tailp = &queue_head;

int wake_fd()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void enqueue(struct blockop *bo)
{
    std::lock_guard<std::mutex> guard(queue_mutex);
    bo->bo_next = nullptr;
    *queue_tailp = bo;
    queue_tailp = &bo->bo_next;
}

struct blockop *take_all()
{
    std::lock_guard<std::mutex> guard(queue_mutex);
    struct blockop *list = queue_head;
    queue_head = nullptr;
    queue_tailp = &queue_head;
    return list;
}

void ring(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" int blockop_main_fd(void)
{
    return wake_fd();
}

extern "C" const char blockop_wmesg[] = "blockop";

extern "C" int blockop_dispatch(struct blockop *bo)
{
    int fd = wake_fd();
    if (fd < 0)
        return ENOMEM;
    bo->bo_done = 0;
    bo->bo_complete = nullptr;
    bo->bo_complete_arg = nullptr;
    enqueue(bo);
    ring(fd);
    // The request lives on this proc's stack until the main thread and the completion are
    // done with it, so neither an unblock nor a close may end this wait early: one that came
    // before it or comes during it is kept for the sleep after it.
    struct lwp *l = curlwp;
    int pending = l != nullptr ? l->l_unblocked : 0;
    if (l != nullptr)
        l->l_unblocked = 0;
    int r = 0;
    while (!bo->bo_done)
        r = ltsleep(bo, 0, blockop_wmesg, 0, nullptr);
    if (l != nullptr && l->l_unblocked == 0)
        l->l_unblocked = pending;
    return r;
}

extern "C" void blockop_wakeup(void *arg)
{
    auto *bo = static_cast<struct blockop *>(arg);
    bo->bo_done = 1;
    wakeup(bo);
}

extern "C" int blockop_main_take(void)
{
    int fd = wake_fd();
    if (fd < 0)
        return -ENOMEM;
    drain(fd);
    int n = 0;
    struct blockop *next;
    for (struct blockop *bo = take_all(); bo != nullptr; bo = next) {
        next = bo->bo_next;
        bo->bo_func(bo->bo_arg);
        bo->bo_complete = blockop_wakeup;
        bo->bo_complete_arg = bo;
        int r = MsgSendPulsePtr_r(stk_ctl.coid, bo->bo_prio, completion_pulse, bo);
        if (r < 0)
            log(LOG_ERR, "blockop: completion pulse: %d", -r);
        n++;
    }
    return n;
}
