// Procs: blocks of procs with their stacks, the free list, starting and ending procs, choosing
// the next one to run, and proc0's privileges.
#include "sys/kern/proc.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "sys/kern/callout.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/proc_impl.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

// Allocates procs in blocks, hands them out from a free list and decides which context runs next.
// A proc goes from proc_take through pcreat to the run queue, runs when resched or sched picks it,
// and returns to the free list in kthread_exit. The choice is made in pick_next, which updates
// curlwp; its callers then set on_cpu, which still names the old context while curlwp is null. The
// lists carry no lock, so they rely on the single holder of the stack context, and init_procs must
// come first.
struct lwp *curlwp;

namespace {

// The context now executing in the stack context (curlwp is null while a proc ends).
struct lwp *on_cpu;

#if defined(KORVAN_SANITIZE)
constexpr size_t stack_scale = 4;   // instrumented frames are several times larger
#else
constexpr size_t stack_scale = 1;
#endif

size_t page_size()
{
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

size_t round_up(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// Each proc gets a sleep callout beside it, in the same allocation.
struct proc_alloc {
    struct lwp     *procs;
    struct callout *callouts;
};

// The callouts start right behind the last proc, so freeing procs releases both. The zero fill
// matters: a proc given no stack keeps a null l_stackbase, which pcreat refuses.
proc_alloc alloc_procs(int count)
{
    size_t bytes = (size_t)count * (sizeof(struct lwp) + sizeof(struct callout));
    auto *mem = static_cast<char *>(malloc_bsd(bytes, M_PROC, M_ZERO));
    if (mem == nullptr)
        return {nullptr, nullptr};
    auto *procs = reinterpret_cast<struct lwp *>(mem);
    auto *callouts = reinterpret_cast<struct callout *>(mem + (size_t)count * sizeof(struct lwp));
    return {procs, callouts};
}

// One mapping for all stacks of a block: per proc an inaccessible guard area, then the stack.
void *map_stacks(int stacks, size_t stride, size_t stack)
{
    size_t len = (size_t)stacks * stride;
    // Everything starts inaccessible and only the stack parts are opened below, so guard areas
    // need no call of their own and one munmap undoes a partial setup.
    void *map = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    for (int i = 0; i < stacks; i++) {
        char *base = static_cast<char *>(map) + (size_t)i * stride + PROC_GUARD_SIZE;
        if (mprotect(base, stack, PROT_READ | PROT_WRITE) != 0) {
            munmap(map, len);
            return nullptr;
        }
    }
    return map;
}

// Makes room for one more entry, the capacity going from 0 to 4 to 8. The table may move, so a
// procblock pointer must not be kept across add_procs; the procs themselves stay put.
bool grow_block_table(struct stk_ctl *stk)
{
    if (stk->nprocblocks < stk->nprocblocks_max)
        return true;
    int max = stk->nprocblocks_max + PROC_BLOCK_GROW;
    auto *table = static_cast<struct procblock *>(malloc_bsd(sizeof(struct procblock) * (size_t)max, M_PROCALLOC, M_ZERO));
    if (table == nullptr)
        return false;
    if (stk->procblocks != nullptr) {
        std::memcpy(table, stk->procblocks, sizeof(struct procblock) * (size_t)stk->nprocblocks);
        free_bsd(stk->procblocks, M_PROCALLOC);
    }
    stk->procblocks = table;
    stk->nprocblocks_max = max;
    return true;
}

void free_push(struct stk_ctl *stk, struct lwp *p)
{
    p->l_sleep_next = stk->freeprocs;
    stk->freeprocs = p;
}

bool packets_waiting(const struct stk_ctl *stk)
{
    return __atomic_load_n(&stk->pkt_worklist, __ATOMIC_ACQUIRE) != nullptr;
}

// The next context: proc0 (told that packets wait) when the work list is not empty, else the
// run queue's best, else proc0.
struct lwp *pick_next(struct stk_ctl *stk)
{
    struct lwp *next = nullptr;
    // Waiting packets go ahead of any runnable proc, whatever its priority; the run queue is left
    // untouched for a later pick.
    if (packets_waiting(stk)) {
        next = stk->proc0;
        next->l_wakeval = LWAKE_PACKETS;
    } else if ((next = proc_pull(stk)) == nullptr) {
        next = stk->proc0;
    }
    curlwp = next;
    next->l_stat = LSRUN;
    return next;
}

} // namespace

// Whole pages, because mprotect works on pages. With stack_scale 1 and 4096-byte pages, a
// stacksize of 70000 gives 73728 bytes.
extern "C" size_t proc_stack_bytes(const struct stk_ctl *stk)
{
    size_t want = stk->stacksize > PROC_STACK_MIN ? stk->stacksize : PROC_STACK_MIN;
    return round_up(want * stack_scale, page_size());
}

// Procs without a stack get a number but stay off the free list. With count 8 and stacks 7, index
// 0 has none and indexes 1 to 7 take stack slots 0 to 6.
extern "C" int add_procs(struct stk_ctl *stk, int count, int stacks)
{
    if (count <= 0 || stacks < 0 || stacks > count) {
        errno = EINVAL;
        return -1;
    }
    if (!grow_block_table(stk)) {
        errno = ENOMEM;
        return -1;
    }
    size_t stack = proc_stack_bytes(stk);
    size_t stride = stack + PROC_GUARD_SIZE;
    proc_alloc a = alloc_procs(count);
    void *map = stacks > 0 ? map_stacks(stacks, stride, stack) : nullptr;
    if (a.procs == nullptr || (stacks > 0 && map == nullptr)) {
        if (a.procs != nullptr)
            free_bsd(a.procs, M_PROC);
        errno = ENOMEM;
        return -1;
    }
    int first_with_stack = count - stacks;
    for (int i = 0; i < count; i++) {
        struct lwp *p = &a.procs[i];
        p->l_pnum = stk->nprocs + i;
        p->l_tsleep = &a.callouts[i];
        p->l_self = p;
        if (i < first_with_stack)
            continue;
        char *base = static_cast<char *>(map) + (size_t)(i - first_with_stack) * stride + PROC_GUARD_SIZE;
        *reinterpret_cast<uint32_t *>(base) = PROC_GUARD_WORD;
        p->l_stackbase = base;
        p->l_jmp.stack_lo = base;
        p->l_jmp.stack_size = stack;
        p->l_proc = &stk->proc_rec;
        p->l_limit = &stk->limit_rec;
        p->l_ctp.dpp = static_cast<dispatch_t *>(stk->dpp);
        free_push(stk, p);
    }
    auto *table = static_cast<struct procblock *>(stk->procblocks);
    table[stk->nprocblocks++] = {a.procs, map, count, stacks, stride, (size_t)stacks * stride};
    stk->nprocs += count;
    return 0;
}

// threads_min must be at least 1, else add_procs refuses and the result is EINVAL. One stack fewer
// than procs is enough because proc0 runs on its thread's own stack.
extern "C" int init_procs(struct stk_ctl *stk)
{
    for (int i = 0; i < 4; i++)
        stk->limit_rec.pl_words[i] = 0x7fffffff;
    stk->limit_rec.pl_words[4] = 0;
    stk->limit_rec.pl_words[5] = 1;
    if (add_procs(stk, stk->threads_min, stk->threads_min - 1) != 0)
        return errno;
    struct lwp *p0 = &static_cast<struct procblock *>(stk->procblocks)[stk->nprocblocks - 1].pb_procs[0];
    p0->l_stat = LSRUN;
    p0->l_wakeval = 0;
    p0->l_priority = 0;
    p0->l_proc = &stk->proc_rec;
    p0->l_limit = &stk->limit_rec;
    p0->l_stackbase = nullptr;
    p0->l_ctp.dpp = static_cast<dispatch_t *>(stk->dpp);
    p0->l_pnum = 0;
    stk->proc0 = p0;
    stk->nprocs_used = 1;
    curlwp = p0;
    on_cpu = p0;
    return 0;
}

// Clears the counters and pointers too, so a second call finds nothing to release and init_procs
// can run afresh. The caller must not be on a proc's stack, since the mappings go away.
extern "C" void fini_procs(struct stk_ctl *stk)
{
    auto *table = static_cast<struct procblock *>(stk->procblocks);
    for (int b = 0; b < stk->nprocblocks; b++) {
        struct procblock *pb = &table[b];
        for (int i = 0; i < pb->pb_nprocs; i++)
            proc_forget(&pb->pb_procs[i]);
        if (pb->pb_stacks != nullptr)
            munmap(pb->pb_stacks, pb->pb_maplen);
        free_bsd(pb->pb_procs, M_PROC);
    }
    if (table != nullptr)
        free_bsd(table, M_PROCALLOC);
    stk->procblocks = nullptr;
    stk->nprocblocks = stk->nprocblocks_max = 0;
    stk->nprocs = stk->nprocs_used = 0;
    stk->freeprocs = nullptr;
    stk->proc0 = nullptr;
    stk->runq_head = stk->runq_tail = nullptr;
    curlwp = nullptr;
    on_cpu = nullptr;
}

extern "C" struct lwp *proc_take(struct stk_ctl *stk)
{
    struct lwp *p = stk->freeprocs;
    if (p != nullptr) {
        stk->freeprocs = p->l_sleep_next;
        p->l_sleep_next = nullptr;
    }
    return p;
}

// The start frame and state are complete before proc_put makes p eligible to run. func does not
// start here but at a later switch.
extern "C" int pcreat(struct lwp *p, void (*func)(void *), void *arg)
{
    if (p->l_stackbase == nullptr || p->l_pnum == 0)
        panic("pcreat: proc %d has no stack", p->l_pnum);
    stk_ctl.nprocs_used++;
    p->l_priority = p->l_ctp.info.priority;
    p->l_wchan = nullptr;
    p->l_wmesg = nullptr;
    proc_prepare_start(p, func, arg);
    p->l_wakeval = 0;
    p->l_unblocked = 0;
    p->l_stat = LSNEW;
    proc_put(p);
    return p->l_pnum;
}

extern "C" int kthread_create1(void (*func)(void *), void *arg, struct lwp **out)
{
    struct lwp *p = proc_take(&stk_ctl);
    if (p == nullptr)
        return EAGAIN;
    // It serves no request: nothing of the request the free proc served last may follow it in.
    // A kept receive id would make an unblock of a later request with that id land here; a
    // kept file would put its sleeps on that file's list of blocked procs (a close would end
    // them with EBADF, and the wake-up write into a file record long freed); a kept connection
    // and credentials would act for a client that is gone.
    p->l_fp = nullptr;
    p->l_cred = nullptr;
    p->l_cred2 = nullptr;
    p->l_req_word1 = 0;
    p->l_req_word2 = 0;
    std::memset(p->l_req_words, 0, sizeof p->l_req_words);
    p->l_offset = 0;
    p->l_segflg = LSEG_LOCAL;
    std::memset(&p->l_ctp.info, 0, sizeof p->l_ctp.info);
    p->l_ctp.rcvid = 0;
    p->l_msgtype = 0;
    // pcreat copies this into l_priority, so it has to be set after the memset and before that
    // call.
    p->l_ctp.info.priority = (int16_t)(curlwp != nullptr ? curlwp->l_priority : 0);
    pcreat(p, func, arg);
    // pcreat only queues p and does not switch, so *out is set before func begins.
    if (out != nullptr)
        *out = p;
    return 0;
}

// Runs to its end on the stack of the proc it frees. That works because free_push only links p,
// and nothing takes it off the list before sched switches away.
extern "C" void kthread_exit(int)
{
    struct lwp *p = curlwp;
    if (p == nullptr || p->l_pnum == 0)
        panic("kthread_exit: not a request proc");
    if (*static_cast<volatile uint32_t *>(p->l_stackbase) != PROC_GUARD_WORD)
        panic("tcpip: blown stack handling %#x.  See \"stacksize\" option.", (unsigned)p->l_msgtype);
    p->l_stat = LSFREE;
    p->l_unblocked = 0;
    stk_ctl.nprocs_used--;
    p->l_msgtype = 0;
    if (p->l_held != nullptr) {
        m_freem_wtp(p->l_held, nw_thread_istracked());
        p->l_held = nullptr;
    }
    free_push(&stk_ctl, p);
    curlwp = nullptr;
    sched();
}

// Starts from on_cpu, not curlwp, because kthread_exit has already set curlwp to null.
extern "C" void sched(void)
{
    struct lwp *from = on_cpu;
    struct lwp *next = pick_next(&stk_ctl);
    on_cpu = next;
    proc_switch_final(from, next);
}

// The wake value is cleared before the pick because pick_next may set it: when p is proc0 and
// packets wait, next is p itself and LWAKE_PACKETS is returned without a switch.
extern "C" int resched(struct lwp *p)
{
    p->l_wakeval = 0;
    struct lwp *next = pick_next(&stk_ctl);
    if (next != p) {
        on_cpu = next;
        proc_switch(p, next);
    }
    return p->l_wakeval;
}

// Queues the caller behind the others at prio, then restores its own priority once it runs again.
// With own priority 10 and prio 5, runnable procs at 8 and 5 go first, but one at 3 does not. p
// must not be proc0, which stays off the run queue.
extern "C" int resched_force(struct lwp *p, int prio)
{
    if (!procs_runnable(&stk_ctl))
        return 0;
    int own = p->l_priority;
    p->l_priority = prio;
    p->l_stat = LSRUNNABLE;
    proc_put(p);
    int r = resched(p);
    p->l_priority = own;
    return r;
}

// Calls do not nest: a second one before proc0_remprivs finds the slots filled and gets EINVAL.
extern "C" int proc0_getprivs(struct lwp *p)
{
    if (p != stk_ctl.proc0 || p->l_cred != nullptr || p->l_cred2 != nullptr)
        return EINVAL;
    p->l_cred = PROC0_PRIVS;
    p->l_cred2 = PROC0_PRIVS;
    return 0;
}

extern "C" int proc0_remprivs(struct lwp *p)
{
    if (p != stk_ctl.proc0)
        return EINVAL;
    p->l_cred = nullptr;
    p->l_cred2 = nullptr;
    return 0;
}

int psignal(struct lwp *p, int signo)
{
    struct plat_event ev;
    PEV_SIGNAL_CODE_INIT(&ev, signo, 0, SI_USER);
    int r = MsgDeliverEvent_r(p->l_ctp.rcvid, &ev);
    return r < 0 ? -r : 0;
}

extern "C" struct lwp *proc_of_request(struct stk_ctl *stk, int rcvid)
{
    if (rcvid <= 0)
        return nullptr;
    auto *table = static_cast<struct procblock *>(stk->procblocks);
    for (int b = 0; table != nullptr && b < stk->nprocblocks; b++) {
        struct procblock *pb = &table[b];
        for (int i = 0; i < pb->pb_nprocs; i++) {
            struct lwp *p = &pb->pb_procs[i];
            // kthread_exit leaves l_ctp.rcvid in place, so a finished proc may still carry the id;
            // the LSFREE test keeps it out.
            if (p->l_pnum != 0 && p->l_stat != LSFREE && p->l_ctp.rcvid == rcvid)
                return p;
        }
    }
    return nullptr;
}
