// Starting and switching proc contexts, with the sanitizers told about every stack change.
//
// A proc with its own stack (number above 0) keeps its bounds in its jump context from the
// start. proc0 runs on the stack of whichever receive thread holds the stack context; its
// bounds (and, under ThreadSanitizer, the thread's fiber) are noted each time it switches away,
// and it is always resumed by the thread that switched away from it.
#include "sys/kern/proc_impl.h"

#include <cstdint>
#include <pthread.h>

#include "plat/kernel.h"
#include "sys/kern/proc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define PROC_ASAN 1
#else
#define PROC_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define PROC_TSAN 1
#else
#define PROC_TSAN 0
#endif

extern "C" void korvan_ctx_switch(void **save_sp, void *const *load_sp);
extern "C" void korvan_ctx_trampoline(void);

namespace {

constexpr uint64_t initial_mxcsr = 0x1f80;   // all exceptions masked, round to nearest
constexpr uint64_t initial_x87cw = 0x037f;

struct thread_stack {
    bool        known;
    const void *lo;
    size_t      size;
};
thread_local thread_stack own_stack;

void thread_stack_bounds(const void **lo, size_t *size)
{
    if (!own_stack.known) {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t len = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &len);
            pthread_attr_destroy(&attr);
        }
        own_stack = {true, addr, len};
    }
    *lo = own_stack.lo;
    *size = own_stack.size;
}

bool on_thread_stack(const struct lwp *p)
{
    return p->l_pnum == 0;
}

// The thread's TLS record names the stack in use, for the platform's stack checks.
void note_stack_in_use(const struct lwp *p)
{
    struct plat_tls *tls = plat_tls();
    tls->stackaddr = const_cast<void *>(p->l_jmp.stack_lo);
    tls->stacksize = p->l_jmp.stack_size;
}

void leaving(struct lwp *from, struct lwp *to, bool from_ends)
{
    if (on_thread_stack(from)) {
        thread_stack_bounds(&from->l_jmp.stack_lo, &from->l_jmp.stack_size);
#if PROC_TSAN
        from->l_jmp.tsan_fiber = __tsan_get_current_fiber();
#endif
    }
    note_stack_in_use(to);
#if PROC_ASAN
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->l_jmp.asan_fake, to->l_jmp.stack_lo,
                                   to->l_jmp.stack_size);
#else
    (void)from_ends;
#endif
#if PROC_TSAN
    __tsan_switch_to_fiber(to->l_jmp.tsan_fiber, 0);
#endif
}

void entered(struct lwp *self)
{
#if PROC_ASAN
    __sanitizer_finish_switch_fiber(self->l_jmp.asan_fake, nullptr, nullptr);
#else
    (void)self;
#endif
}

// Where korvan_ctx_trampoline sends a new proc.
void proc_entry(struct lwp *p)
{
#if PROC_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    p->l_jmp.start(p->l_jmp.start_arg);
    kthread_exit(0);
}

} // namespace

void proc_prepare_start(struct lwp *p, void (*func)(void *), void *arg)
{
    p->l_jmp.start = func;
    p->l_jmp.start_arg = arg;
    p->l_jmp.asan_fake = nullptr;
#if PROC_ASAN
    // Frames of the proc's last run may have left poisoned redzones behind.
    __asan_unpoison_memory_region(p->l_jmp.stack_lo, p->l_jmp.stack_size);
#endif
#if PROC_TSAN
    if (p->l_jmp.tsan_fiber != nullptr)
        __tsan_destroy_fiber(p->l_jmp.tsan_fiber);
    p->l_jmp.tsan_fiber = __tsan_create_fiber(0);
#endif
    // The frame korvan_ctx_switch pops: MXCSR and x87 word, r15, r14, r13, r12, rbx, rbp, the
    // return address; above it the argument and a null return address. The stack's top is
    // 16-aligned, and so is the trampoline's stack pointer at its call.
    auto *top = static_cast<uint64_t *>(
        static_cast<void *>(static_cast<char *>(const_cast<void *>(p->l_jmp.stack_lo)) + p->l_jmp.stack_size));
    uint64_t *frame = top - 10;
    frame[0] = initial_mxcsr | (initial_x87cw << 32);
    frame[1] = 0;                                         // r15
    frame[2] = 0;                                         // r14
    frame[3] = reinterpret_cast<uint64_t>(p);             // r13: proc_entry's argument
    frame[4] = reinterpret_cast<uint64_t>(&proc_entry);   // r12
    frame[5] = 0;                                         // rbx
    frame[6] = 0;                                         // rbp: the end of the frame chain
    frame[7] = reinterpret_cast<uint64_t>(&korvan_ctx_trampoline);
    frame[8] = reinterpret_cast<uint64_t>(arg);
    frame[9] = 0;
    p->l_jmp.sp = frame;
}

void proc_switch(struct lwp *from, struct lwp *to)
{
    leaving(from, to, false);
    korvan_ctx_switch(&from->l_jmp.sp, &to->l_jmp.sp);
    entered(from);
}

void proc_switch_final(struct lwp *from, struct lwp *to)
{
    leaving(from, to, true);
    korvan_ctx_switch(&from->l_jmp.sp, &to->l_jmp.sp);
    __builtin_unreachable();
}

void proc_forget(struct lwp *p)
{
#if PROC_TSAN
    if (!on_thread_stack(p) && p->l_jmp.tsan_fiber != nullptr)
        __tsan_destroy_fiber(p->l_jmp.tsan_fiber);
#endif
    p->l_jmp.tsan_fiber = nullptr;
}
