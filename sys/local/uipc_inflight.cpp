// What is in flight: how many references to each file the stack holds in records and claims
// (the collector needs them), how many descriptors each user has in flight (a user may not
// pin more than unp_maxinflight or a quarter of the manager's descriptors, all of them
// together half, so that no client can exhaust the manager's descriptors),
// and the release of the stack's references, one after the other.
#include <cerrno>
#include <cstdint>

#include "sys/kern/callout.h"
#include "sys/kern/file.h"
#include "sys/mem/malloc.h"
#include "sys/local/uipc_internal.h"

extern "C" {

// Descriptors in flight one user may have (root is not limited).
int unp_maxinflight = 1024;

}  // extern "C"

namespace {

// ---- Files --------------------------------------------------------------------------------

struct FileCount {
    FileCount *next;
    struct file *fp;
    int count;
};

constexpr unsigned FILE_BUCKETS = 64;
FileCount *file_buckets[FILE_BUCKETS];
int files_in_flight;

unsigned bucket_of(const struct file *fp)
{
    auto v = reinterpret_cast<uintptr_t>(fp);
    return static_cast<unsigned>((v >> 4) ^ (v >> 12)) % FILE_BUCKETS;
}

FileCount **find_file(const struct file *fp)
{
    FileCount **pp = &file_buckets[bucket_of(fp)];
    while (*pp != nullptr && (*pp)->fp != fp)
        pp = &(*pp)->next;
    return pp;
}

// ---- Users --------------------------------------------------------------------------------

struct UserCount {
    UserCount *next;
    uint32_t uid;
    int count;
};

UserCount *users;

UserCount **find_user(uint32_t uid)
{
    UserCount **pp = &users;
    while (*pp != nullptr && (*pp)->uid != uid)
        pp = &(*pp)->next;
    return pp;
}

// ---- Releases -----------------------------------------------------------------------------

// Files whose reference goes, in order; a release inside a release only queues.
struct Queue {
    struct file **items = nullptr;
    size_t head = 0, tail = 0, cap = 0;

    bool push(struct file *fp)
    {
        if (tail == cap) {
            if (head > 0) {
                for (size_t i = head; i < tail; i++)
                    items[i - head] = items[i];
                tail -= head;
                head = 0;
            }
            if (tail == cap) {
                size_t ncap = cap == 0 ? 32 : cap * 2;
                auto *n = static_cast<struct file **>(realloc_bsd(items, ncap * sizeof *items, M_TEMP, 0));
                if (n == nullptr)
                    return false;
                items = n;
                cap = ncap;
            }
        }
        items[tail++] = fp;
        return true;
    }
    struct file *pop() { return head < tail ? items[head++] : nullptr; }
    bool empty() const { return head == tail; }
};

Queue releases;
bool releasing;

Queue later;
struct callout later_ch;
bool later_init;

void close_ref(struct file *fp)
{
    // closef gives back a use and a reference: the use is raised for it here.
    fp->f_usecount++;
    (void)closef(fp, nullptr);
}

void run_later(void *)
{
    while (struct file *fp = later.pop())
        uipc::unp_file_release(fp);
    later.head = later.tail = 0;
}

}  // namespace

namespace uipc {

int inflight_charge(uint32_t uid, int n)
{
    if (n <= 0)
        return 0;
    // The manager's own descriptors are shared by every client: rights in flight may take half
    // of them in all, and one user (root aside) a quarter, so that nobody can starve the others.
    int budget = plat_uds_fd_budget();
    if (unp_rights + n > budget / 2)
        return ETOOMANYREFS;
    int user_cap = unp_maxinflight < budget / 4 ? unp_maxinflight : budget / 4;
    UserCount **pp = find_user(uid);
    if (*pp == nullptr) {
        auto *u = static_cast<UserCount *>(malloc_bsd(sizeof(UserCount), M_TEMP, M_NOWAIT | M_ZERO));
        if (u == nullptr)
            return ENOBUFS;
        u->uid = uid;
        *pp = u;
    }
    UserCount *u = *pp;
    if (uid != 0 && u->count + n > user_cap) {
        if (u->count == 0) {
            *pp = u->next;
            free_bsd(u, M_TEMP);
        }
        return ETOOMANYREFS;
    }
    u->count += n;
    return 0;
}

void inflight_uncharge(uint32_t uid, int n)
{
    UserCount **pp = find_user(uid);
    UserCount *u = *pp;
    if (u == nullptr || n <= 0)
        return;
    u->count -= n;
    if (u->count <= 0) {
        *pp = u->next;
        free_bsd(u, M_TEMP);
    }
}

void inflight_file_add(struct file *fp)
{
    FileCount **pp = find_file(fp);
    if (*pp == nullptr) {
        auto *c = static_cast<FileCount *>(malloc_bsd(sizeof(FileCount), M_TEMP, M_NOWAIT | M_ZERO));
        // Without the count the collector only misses this file: it never frees too much.
        if (c == nullptr)
            return;
        c->fp = fp;
        *pp = c;
        files_in_flight++;
    }
    (*pp)->count++;
}

void inflight_file_remove(struct file *fp)
{
    FileCount **pp = find_file(fp);
    FileCount *c = *pp;
    if (c == nullptr)
        return;
    if (--c->count <= 0) {
        *pp = c->next;
        free_bsd(c, M_TEMP);
        files_in_flight--;
    }
}

int inflight_file_count(const struct file *fp)
{
    FileCount *c = *find_file(fp);
    return c != nullptr ? c->count : 0;
}

void inflight_files_each(void (*fn)(void *ctx, struct file *fp, int count), void *ctx)
{
    for (FileCount *b : file_buckets)
        for (FileCount *c = b; c != nullptr; c = c->next)
            fn(ctx, c->fp, c->count);
}

int inflight_files(void)
{
    return files_in_flight;
}

void unp_file_release(struct file *fp)
{
    if (!releases.push(fp)) {
        close_ref(fp);
        return;
    }
    if (releasing)
        return;
    releasing = true;
    while (struct file *next = releases.pop())
        close_ref(next);
    releases.head = releases.tail = 0;
    releasing = false;
}

void unp_file_release_later(struct file *fp)
{
    if (fp->f_count > 1) {
        fp->f_count--;
        return;
    }
    if (!later_init) {
        callout_init(&later_ch);
        later_init = true;
    }
    if (!later.push(fp)) {
        // Nothing to keep it in: the reference stays (a leak of one file, never a use after
        // its free).
        return;
    }
    if (!callout_pending(&later_ch))
        callout_reset(&later_ch, 1, run_later, nullptr);
}

}  // namespace uipc
