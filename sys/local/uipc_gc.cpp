// The collector of rights in flight. A client can send a socket's own descriptor into that
// socket (or into a ring of sockets) and close its descriptors: every file of the ring is then
// held only by records in the ring's own buffers, and nothing would ever free it. The
// collector marks what clients can still reach (files with references besides the records and
// claims in flight, the sockets clients hold, and everything in their buffers) and flushes the
// rest, which frees it.
#include <cstdlib>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include <cstring>
#include "sys/kern/file.h"
#include "sys/mem/malloc.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// While rights are in flight the collector also runs every few seconds: a ring becomes
// garbage when its last descriptor is closed, which nothing here hears about.
constexpr int PERIOD_SECONDS = 5;

struct callout gc_ch;
bool gc_ch_init;
bool gc_soon;
bool gc_running;

struct Candidate {
    struct file *fp;
    struct socket *so;     // a local socket behind the file, or null
    int inflight;
    bool marked;
};

struct Collection {
    Candidate *c = nullptr;
    int n = 0;
    int cap = 0;
    int *work = nullptr;   // candidates marked but not yet scanned
    int nwork = 0;
};

bool local_socket(const struct file *fp)
{
    if (fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr)
        return false;
    const auto *so = static_cast<const struct socket *>(fp->f_data);
    return so->so_proto != nullptr && so->so_proto->pr_domain == &unixdomain;
}

void add_candidate(void *ctx, struct file *fp, int count)
{
    auto *col = static_cast<Collection *>(ctx);
    if (col->n == col->cap)
        return;
    Candidate &c = col->c[col->n++];
    c.fp = fp;
    c.so = local_socket(fp) ? static_cast<struct socket *>(fp->f_data) : nullptr;
    c.inflight = count;
    // Held by something besides what is in flight: a client can reach it.
    c.marked = fp->f_count > static_cast<unsigned>(count);
}

int find_by_file(Collection *col, const struct file *fp)
{
    for (int i = 0; i < col->n; i++)
        if (col->c[i].fp == fp)
            return i;
    return -1;
}

int find_by_socket(Collection *col, const struct socket *so)
{
    for (int i = 0; i < col->n; i++)
        if (col->c[i].so == so)
            return i;
    return -1;
}

void mark(Collection *col, const struct file *fp)
{
    int i = find_by_file(col, fp);
    if (i < 0 || col->c[i].marked)
        return;
    col->c[i].marked = true;
    if (col->c[i].so != nullptr)
        col->work[col->nwork++] = i;
}

struct ScanCtx {
    Collection *col;
};

ScanCtx *g_scan;

// unp_scan's operation: marks the file of a passed socket.
int mark_record(void *record)
{
    const auto *r = static_cast<const struct unp_right *>(record);
    if (r->info.priority == 1 && r->info.chid == UDS_RIGHT_SOCKET) {
        struct file *fp;
        std::memcpy(&fp, &r->info.msglen, sizeof fp);
        mark(g_scan->col, fp);
    }
    return 0;
}

void mark_claim(void *ctx, struct file *fp)
{
    mark(static_cast<Collection *>(ctx), fp);
}

// Everything a reachable socket holds is reachable.
void scan(Collection *col, struct socket *so)
{
    ScanCtx ctx = {col};
    g_scan = &ctx;
    unp_scan(so->so_rcv.sb_mb, mark_record);
    g_scan = nullptr;
    unp_claims_each(so, mark_claim, col);
}

void run_gc(void *)
{
    gc_soon = false;
    (void)unp_gc();
}

}  // namespace

namespace uipc {

void unp_gc_schedule(void)
{
    if (!gc_ch_init) {
        callout_init(&gc_ch);
        gc_ch_init = true;
    }
    if (inflight_files() == 0)
        return;
    // Soon, once: everything that happens until then is collected by one run (in place of a
    // periodic run that was waiting).
    if (gc_soon)
        return;
    gc_soon = true;
    callout_reset(&gc_ch, 1, run_gc, nullptr);
}

int unp_gc(void)
{
    if (gc_running || inflight_files() == 0)
        return 0;
    gc_running = true;
    Collection col;
    col.cap = inflight_files();
    col.c = static_cast<Candidate *>(malloc_bsd(sizeof(Candidate) * static_cast<size_t>(col.cap), M_TEMP, M_NOWAIT));
    col.work = static_cast<int *>(malloc_bsd(sizeof(int) * static_cast<size_t>(col.cap), M_TEMP, M_NOWAIT));
    int garbage = 0;
    if (col.c != nullptr && col.work != nullptr) {
        inflight_files_each(add_candidate, &col);
        for (int i = 0; i < col.n; i++)
            if (col.c[i].marked && col.c[i].so != nullptr)
                col.work[col.nwork++] = i;
        // Every local socket that is not itself only in flight is held by a client (or waits
        // on a listener's queue): what it holds is reachable.
        for (struct unp_link *lk = unbtable.ul_next; lk != &unbtable; lk = lk->ul_next) {
            struct socket *so = unp_of(lk)->unp_socket;
            if (find_by_socket(&col, so) < 0)
                scan(&col, so);
        }
        while (col.nwork > 0)
            scan(&col, col.c[col.work[--col.nwork]].so);
        // The rest is reachable only from itself. Each file is held while the others are
        // flushed, so that none goes away in the middle.
        for (int i = 0; i < col.n; i++) {
            Candidate &c = col.c[i];
            if (c.marked || c.so == nullptr)
                continue;
            c.fp->f_count++;
            garbage++;
        }
        for (int i = 0; i < col.n; i++) {
            Candidate &c = col.c[i];
            if (c.marked || c.so == nullptr)
                continue;
            sorflush(c.so);
            unp_claims_release(c.so);
        }
        for (int i = 0; i < col.n; i++) {
            Candidate &c = col.c[i];
            if (!c.marked && c.so != nullptr)
                unp_file_release(c.fp);
        }
    }
    free_bsd(col.c, M_TEMP);
    free_bsd(col.work, M_TEMP);
    gc_running = false;
    if (!gc_ch_init) {
        callout_init(&gc_ch);
        gc_ch_init = true;
    }
    if (inflight_files() > 0 && !callout_pending(&gc_ch))
        callout_reset(&gc_ch, PERIOD_SECONDS * (hz > 0 ? hz : 1), run_gc, nullptr);
    return garbage;
}

}  // namespace uipc
