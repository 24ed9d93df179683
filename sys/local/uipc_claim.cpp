// Claims of passed stack sockets. A stack socket a client received is a claim on the
// receiving socket: the receiving client opens a new connection to the manager whose openfd
// names its receiving socket and the claim's id, and that connection is then bound to the
// passed file. Only the receiving process, through the receiving socket, can make the claim;
// claims not made go with the receiving socket (or with the oldest when too many wait).
#include <cerrno>

#include "sys/kern/file.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// Claims one socket may have waiting; a client that receives more without making them loses
// the oldest.
constexpr int CLAIMS_PER_SOCKET = 64;

struct Claim {
    Claim *next;
    uint32_t id;
    struct socket *so;     // the receiving socket
    pid_t pid;             // the receiving client
    struct file *fp;       // the passed file (one reference, counted in flight)
};

Claim *claims;             // oldest first
Claim **claims_tail = &claims;
uint32_t next_id;

void unlink_claim(Claim **pp)
{
    Claim *c = *pp;
    *pp = c->next;
    if (claims_tail == &c->next)
        claims_tail = pp;
}

// Frees an unlinked claim and lets its file go (which may close files and so change the
// list: the claim is off it first).
void release_claim(Claim *c)
{
    struct file *fp = c->fp;
    free_bsd(c, M_PCB);
    inflight_file_remove(fp);
    unp_file_release(fp);
}

void drop_claim(Claim **pp)
{
    Claim *c = *pp;
    unlink_claim(pp);
    release_claim(c);
}

Claim **find(uint32_t id)
{
    Claim **pp = &claims;
    while (*pp != nullptr && (*pp)->id != id)
        pp = &(*pp)->next;
    return pp;
}

uint32_t fresh_id()
{
    do
        next_id++;
    while (next_id == 0 || *find(next_id) != nullptr);
    return next_id;
}

}  // namespace

namespace uipc {

uint32_t unp_claim_issue(struct socket *so, pid_t pid, struct file *fp)
{
    int waiting = 0;
    Claim **oldest = nullptr;
    for (Claim **pp = &claims; *pp != nullptr; pp = &(*pp)->next)
        if ((*pp)->so == so && waiting++ == 0)
            oldest = pp;
    if (waiting >= CLAIMS_PER_SOCKET && oldest != nullptr)
        drop_claim(oldest);
    auto *c = static_cast<Claim *>(malloc_bsd(sizeof(Claim), M_PCB, M_NOWAIT | M_ZERO));
    if (c == nullptr) {
        inflight_file_remove(fp);
        unp_file_release(fp);
        return 0;
    }
    c->id = fresh_id();
    c->so = so;
    c->pid = pid;
    c->fp = fp;
    *claims_tail = c;
    claims_tail = &c->next;
    return c->id;
}

int unp_claim_cancel(uint32_t id)
{
    Claim **pp = find(id);
    if (*pp == nullptr)
        return -1;
    drop_claim(pp);
    return 0;
}

void unp_claims_release(struct socket *so)
{
    // All of them off the list first: letting a file go may close sockets that have claims of
    // their own.
    Claim *gone = nullptr;
    Claim **pp = &claims;
    while (*pp != nullptr) {
        if ((*pp)->so == so) {
            Claim *c = *pp;
            unlink_claim(pp);
            c->next = gone;
            gone = c;
        } else {
            pp = &(*pp)->next;
        }
    }
    while (gone != nullptr) {
        Claim *next = gone->next;
        release_claim(gone);
        gone = next;
    }
}

void unp_claims_each(struct socket *so, void (*fn)(void *ctx, struct file *fp), void *ctx)
{
    for (Claim *c = claims; c != nullptr; c = c->next)
        if (c->so == so)
            fn(ctx, c->fp);
}

}  // namespace uipc

extern "C" int uipc_claim(struct lwp *l, struct file *fp, uint32_t claim_id)
{
    if (l == nullptr || fp == nullptr || fp->f_type != DTYPE_SOCKET || claim_id == 0)
        return EBADF;
    Claim **pp = find(claim_id);
    Claim *c = *pp;
    if (c == nullptr || c->so != fp->f_data || c->pid != l->l_ctp.info.pid)
        return EBADF;
    struct file *passed = c->fp;
    if (int error = vyo_bindit(&l->l_ctp, passed))
        return error;
    fp_local_cache(&l->l_ctp.info, passed);
    // The claim's reference is the new connection's now.
    unlink_claim(pp);
    free_bsd(c, M_PCB);
    inflight_file_remove(passed);
    l->l_ctp.status = 0;
    return 0;
}
