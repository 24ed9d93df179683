// Helpers shared by the local domain's sources (not an interface of the domain).
#ifndef SYS_LOCAL_UIPC_INTERNAL_H
#define SYS_LOCAL_UIPC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "plat/iomsg.h"
#include "plat/uds.h"
#include "sys/kern/exclusion.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_usrreq.h"
#include "sys/kern/work_thread.h"

struct file;
struct lwp;

// A bound name's node: the socket it names, the identity of the node in the path space (its
// inode kept by a descriptor while the socket lives), and the name as bound.
struct unp_vnode {
    struct unp_vnode *v_next;      // on vn_list
    struct unp_vnode **v_prevp;
    struct unpcb *v_unp;           // the bound socket's block
    char *v_path;                  // the bound address (a reference to the block's string)
    uint64_t v_dev, v_ino;
    uint32_t v_uid, v_gid, v_mode;
    int32_t v_fd;
};

namespace uipc {

// The block that holds a list link.
struct unpcb *unp_of(struct unp_link *l);
// Stream and sequenced-packet sockets connect; datagram sockets only name a receiver.
bool connection_type(const struct socket *so);

// No proc switch in between: wake-ups inside the section wake, but the woken procs run only
// after it, so that a connection's pointers are never seen half changed.
class NoYield {
public:
    NoYield() : ds_(nw_thread_istracked()) {}

private:
    defer_section ds_;
};

// ---- Names --------------------------------------------------------------------------------

// The node goes with its socket (the name stays in the path space until it is unlinked).
void unp_vnode_release(struct unpcb *unp);
// The live bound socket of a node identity, or null.
struct unpcb *unp_vnode_find(uint64_t dev, uint64_t ino);

// A client's name as it gave it: bound names are paths in the host's own file system, kept
// and reported exactly as the program wrote them (relative ones stay relative).
constexpr size_t UNP_PATH_MAX = 108;   // the host's longest, without the terminator
struct unp_name {
    const char *path;              // inside the name's mbuf, not terminated
    size_t len;
};
// 0, or EINVAL (a malformed address, a path longer than UNP_PATH_MAX), ENOENT (an empty path).
int unp_name_of(const struct mbuf *nam, struct unp_name *out);

// The node's descriptor that came with the request for its name (after the descriptors of
// its rights, which unp_internalize takes first): the client's own lookup made it. -1 when
// none came.
int unp_request_node(struct lwp *l);

// The receiver a datagram with a destination goes to (the sender stays unconnected).
int unp_datagram_target(struct socket *so, struct mbuf *nam, struct lwp *l, struct unpcb **target);
// Datagram delivery to a given receiver; m and control are consumed.
int unp_output_to(struct mbuf *m, struct mbuf *control, struct unpcb *unp, struct unpcb *target, struct lwp *l);

// The requesting client's credentials from the kernel: 0 or an errno.
int unp_client_cred(struct lwp *l, struct _client_info *ci);

// Runs fn(arg) on the main thread while the calling proc sleeps (in place when there is no
// proc to sleep); fn's result.
int unp_blocking(struct lwp *l, int (*fn)(void *arg), void *arg);

// Keeps the proc's socket file while the proc sleeps outside the stack: a close of it
// meanwhile leaves the file to the end of the request, when the hold goes.
class FileHold {
public:
    FileHold(struct lwp *l, struct socket *so);
    ~FileHold();
    FileHold(const FileHold &) = delete;
    FileHold &operator=(const FileHold &) = delete;

private:
    struct file *fp_ = nullptr;
};

// ---- Rights in flight ---------------------------------------------------------------------

// A passed descriptor as the stack keeps it: the layout of a dup request (60 bytes).
struct unp_right {
    uint16_t type;                 // _IO_DUP
    uint16_t combine_len;          // 60
    struct _io_conninfo info;      // see uipc_rights.cpp for what each field holds
    uint32_t reserved;
    uint32_t key;
};
static_assert(sizeof(struct unp_right) == UDS_RIGHT_RECORD, "a rights record is 60 bytes");
static_assert(offsetof(struct unp_right, info) + offsetof(struct _io_conninfo, priority) == 44,
              "the held mark sits in the priority slot");

// Counts of what is in flight: by file (for the collector) and by user (the limit).
int  inflight_charge(uint32_t uid, int n);       // 0 or ETOOMANYREFS
void inflight_uncharge(uint32_t uid, int n);
void inflight_file_add(struct file *fp);
void inflight_file_remove(struct file *fp);
int  inflight_file_count(const struct file *fp);
// Every file with rights in flight, for the collector: fn(ctx, fp, count).
void inflight_files_each(void (*fn)(void *ctx, struct file *fp, int count), void *ctx);
int  inflight_files(void);

// One reference to a file the stack held in flight goes; the file is closed when it was the
// last. Closes are queued and run one after the other, never nested, so that a long chain of
// sockets passed inside sockets is closed without deep recursion.
void unp_file_release(struct file *fp);
// The same outside any request (from a callout): for a reference whose release may free the
// file of the request that is still running.
void unp_file_release_later(struct file *fp);

// ---- Claims of passed stack sockets --------------------------------------------------------

// A file handed to the receiving socket `so` for the client `pid`: the claim id. The caller's
// reference to fp becomes the claim's.
uint32_t unp_claim_issue(struct socket *so, pid_t pid, struct file *fp);
// Drops a claim that will never be made (its record was cut off); 0, or -1 when there is none.
int  unp_claim_cancel(uint32_t id);
// Every claim handed to so goes (the socket goes away, or the collector found it garbage).
void unp_claims_release(struct socket *so);
// The files of the claims handed to so, for the collector.
void unp_claims_each(struct socket *so, void (*fn)(void *ctx, struct file *fp), void *ctx);

// ---- The collector ------------------------------------------------------------------------

// Asks for a collection of unreachable rights soon (coalesced; runs in stack context).
void unp_gc_schedule(void);
// Collects now: sockets whose only references are rights in flight inside other such sockets
// are flushed, and so freed. Returns the number of files found unreachable.
int  unp_gc(void);

}  // namespace uipc

#endif
