/*
 * Helpers shared by the parts of the sysctl engine (not for other subsystems).
 */
#ifndef SYS_SYSCTL_SYSCTL_INTERNAL_H
#define SYS_SYSCTL_SYSCTL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include "sys/sysctl/sysctl.h"

struct lwp;
struct kauth_cred;

namespace sysctl_impl {

/* Memory of the tree: nodes and child arrays, and data buffers, descriptions and logs. */
void *alloc_node_mem(size_t size);
void  free_node_mem(void *p);
void *alloc_data(size_t size, bool zero);
void  free_data(void *p);
void *alloc_temp(size_t size);
void  free_temp(void *p);

/* The system page size: client text is read a page at a time. */
size_t page_bytes();

/* Engine messages go to the stack's log. */
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline bool right_version(const struct sysctlnode *n)
{
    return SYSCTL_VERS(n->sysctl_flags) == SYSCTL_VERS_1;
}
inline unsigned type_of(const struct sysctlnode *n) { return SYSCTL_TYPE(n->sysctl_flags); }
inline bool writable(const struct sysctlnode *n)
{
    return (n->sysctl_flags & CTLFLAG_READWRITE) != 0;
}

/* The nearest ancestor (or the node itself) with the root flag; the root of the tree at the latest. */
const struct sysctlnode *tree_top(const struct sysctlnode *n);

/* The node and each ancestor up to its tree top take the top's version plus one. */
void bump_versions(struct sysctlnode *n);

/* Index of the first child with that number, or -1. */
int child_index(const struct sysctlnode *parent, int num);
/* Index at which a child of that number keeps the children sorted. */
unsigned insert_index(const struct sysctlnode *parent, int num);
/* Makes room for one more child; ENOMEM when the array cannot grow. */
int reserve_child(struct sysctlnode *parent, bool anynumber);
/* Inserts at `idx` (room reserved); links the parent. */
void insert_child(struct sysctlnode *parent, unsigned idx, struct sysctlnode *child);
/* Removes the child at `idx`; frees the array when it becomes empty. */
void remove_child(struct sysctlnode *parent, unsigned idx);

/* The credential of a request's proc, for authorisation. */
struct kauth_cred *proc_cred(struct lwp *l);
/* 0 when the proc may see private nodes (or there is no proc). */
int may_see_private(struct lwp *l);

/*
 * A client address `off` bytes behind `base` (a client address itself), computed without
 * pointer arithmetic on memory we do not own; the copy routines check where it lands.
 */
inline const void *client_addr(const void *base, uint64_t off)
{
    return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(off));
}
inline void *client_addr(void *base, uint64_t off)
{
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(off));
}

/*
 * A client's data behind the record in its new value: a pointer field of the record holds the
 * offset from the record's start (0: none), and the data must lie within the new value.
 */
struct client_data {
    const void *src;  /* client address, or null for none */
    size_t avail;     /* bytes of the new value from src on */
};
int client_data_at(const void *field, const void *newp, size_t newlen, client_data *out);

/* How much of a new value is the node record: a client's may carry data behind it. */
inline size_t record_len(struct lwp *l, size_t newlen)
{
    return l != nullptr && newlen > SYSCTL_NODE_SIZE ? SYSCTL_NODE_SIZE : newlen;
}

}  // namespace sysctl_impl

#endif
