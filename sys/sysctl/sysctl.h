/*
 * The run-time parameter tree: numbered, named nodes that every subsystem publishes at start
 * with sysctl_createv and that clients read, write, list, describe, add and remove through the
 * sysctl private messages, which arrive at sys___sysctl.
 *
 * The node record is also the wire form exchanged with clients (96 bytes, little-endian, each
 * pointer in a 64-bit slot). In memory a parent keeps an array of pointers to its children,
 * each child allocated on its own: a node never moves while it exists, so the pointers that
 * sysctl_createv hands to subsystems stay valid when siblings come and go.
 *
 * The tree is used only in the stack context and has no lock.
 */
#ifndef SYS_SYSCTL_SYSCTL_H
#define SYS_SYSCTL_SYSCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;

/* Types (the low four bits of the flags word). */
#define CTLTYPE_NODE    1   /* has children */
#define CTLTYPE_INT     2   /* 4 bytes */
#define CTLTYPE_STRING  3
#define CTLTYPE_QUAD    4   /* 8 bytes */
#define CTLTYPE_STRUCT  5
#define CTLTYPE_MASK    0x0000000fu

/* Flags (bits 4-23). */
#define CTLFLAG_READONLY   0x00000000u
#define CTLFLAG_READWRITE  0x00000070u  /* any of these bits allows writing */
#define CTLFLAG_ANYWRITE   0x00000080u  /* anyone may write, not only the superuser */
#define CTLFLAG_PRIVATE    0x00000100u  /* only authorised readers */
#define CTLFLAG_PERMANENT  0x00000200u  /* can never be removed */
#define CTLFLAG_OWNDATA    0x00000400u  /* the data buffer belongs to the node */
#define CTLFLAG_IMMEDIATE  0x00000800u  /* the value is kept inside the node */
#define CTLFLAG_HEX        0x00001000u  /* display hint */
#define CTLFLAG_ROOT       0x00002000u  /* top of a tree */
#define CTLFLAG_ANYNUMBER  0x00004000u  /* single child matching every non-negative number */
#define CTLFLAG_HIDDEN     0x00008000u  /* display hint */
#define CTLFLAG_ALIAS      0x00010000u  /* refers to a sibling by number */
#define CTLFLAG_OWNDESC    0x00040000u  /* the description belongs to the node */
#define CTLFLAG_MASK       0x00fffff0u
/* The flags a client may give when it creates a node. */
#define CTLFLAG_USERFLAGS  0x00009df0u

/* Record version (bits 24-31). */
#define SYSCTL_VERS_MASK   0xff000000u
#define SYSCTL_VERS_0      0x00000000u
#define SYSCTL_VERS_1      0x01000000u
#define SYSCTL_VERSION     SYSCTL_VERS_1

#define SYSCTL_TYPE(f)     ((f) & CTLTYPE_MASK)
#define SYSCTL_FLAGS(f)    ((f) & CTLFLAG_MASK)
#define SYSCTL_VERS(f)     ((f) & SYSCTL_VERS_MASK)

/* Meta numbers: the last component of a name. */
#define CTL_EOL       (-1)  /* ends a path given to sysctl_createv / sysctl_destroyv */
#define CTL_QUERY     (-2)  /* list the children */
#define CTL_CREATE    (-3)  /* add a child; as a node number: pick one */
#define CTL_CREATESYM (-4)  /* refused */
#define CTL_DESTROY   (-5)  /* remove a child */
#define CTL_MMAP      (-6)  /* refused */
#define CTL_DESCRIBE  (-7)  /* read or set descriptions */

#define CTL_MAXNAME     12  /* components of a name */
#define SYSCTL_NAMELEN  32  /* bytes of a node name with its terminating zero */

/* Numbers chosen for CTL_CREATE start above this value. */
#define CREATE_BASE     1024

/* Description records: u32 number, u32 version, u32 length with the zero, text padded to 4. */
#define SYSCTL_DESC_HDR      12u
#define SYSCTL_DESC_BUF      1024u  /* the work buffer: one record never exceeds it */
#define SYSCTL_DESC_MAXTEXT  (SYSCTL_DESC_BUF - SYSCTL_DESC_HDR - 4u)  /* 1008 characters */
#define SYSCTL_DESC_MAXSET   1024u  /* a description set by describe, with its zero */

struct sysctlnode;

/* Handler arguments: what remains of the name below the node, the old and new values (client
 * addresses when a proc is given), the full name and the proc of the request (none for the
 * stack's own calls, which also skips authorisation). */
#define SYSCTLFN_PROTO const int *name, unsigned namelen, void *oldp, size_t *oldlenp, \
    const void *newp, size_t newlen, const int *oname, struct lwp *l, const struct sysctlnode *rnode
#define SYSCTLFN_ARGS SYSCTLFN_PROTO
#define SYSCTLFN_CALL(node) name, namelen, oldp, oldlenp, newp, newlen, oname, l, node

typedef int (*sysctlfn)(SYSCTLFN_PROTO);

struct sysctlnode {
    uint32_t sysctl_flags;               /*  0 version | flags | type */
    int32_t  sysctl_num;                 /*  4 */
    char     sysctl_name[SYSCTL_NAMELEN];/*  8 */
    uint32_t sysctl_ver;                 /* 40 changes whenever the subtree changes */
    uint32_t sysctl_rsvd;                /* 44 */
    union {                              /* 48 */
        struct {
            uint32_t suc_csize;          /* slots of the child array */
            uint32_t suc_clen;           /* children */
            struct sysctlnode **suc_child;
        } scu_child;
        struct {
            void    *sud_data;
            uint64_t sud_pad;
        } scu_data;
        int32_t  scu_alias;              /* alias: the target's number */
        int32_t  scu_idata;              /* immediate int */
        uint64_t scu_qdata;              /* immediate quad */
    } sysctl_un;
    uint32_t sysctl_size;                /* 64 bytes of data */
    uint32_t sysctl_size_pad;
    sysctlfn sysctl_func;                /* 72 handler; none: the standard leaf handler */
    struct sysctlnode *sysctl_parent;    /* 80 */
    const char *sysctl_desc;             /* 88 description */
};

#define sysctl_csize  sysctl_un.scu_child.suc_csize
#define sysctl_clen   sysctl_un.scu_child.suc_clen
#define sysctl_child  sysctl_un.scu_child.suc_child
#define sysctl_data   sysctl_un.scu_data.sud_data
#define sysctl_alias  sysctl_un.scu_alias
#define sysctl_idata  sysctl_un.scu_idata
#define sysctl_qdata  sysctl_un.scu_qdata

#define SYSCTL_NODE_SIZE 96u

/*
 * The creation log of a module: the tree top it belongs to and its entries, latest first, so
 * that sysctl_teardown removes what the module made in the reverse order.
 */
struct sysctllog {
    const struct sysctlnode *log_root;
    int32_t *log_num;     /* entries are written backwards from the end */
    int32_t  log_size;    /* words of log_num */
    int32_t  log_left;    /* index of the first used word */
};

extern struct sysctlnode sysctl_root;

/* A setup function of the start-up table; called once by sysctl_init with no log. */
typedef void (*sysctl_setup_fn)(struct sysctllog **log);

struct sysctl_setup_entry {
    int             rank;    /* tree tops first (0), then the subtrees that build on them */
    const char     *name;
    sysctl_setup_fn fn;
};

/*
 * Adds a setup function to the start-up table. sysctl_init runs the table ordered by rank,
 * then by name, so the order never depends on how the objects were linked. Ranks: 0 the top
 * of the tree, 1 the kern and hw nodes and the net root, 2 everything below them.
 */
#define SYSCTL_SETUP_RANK(fn_, rank_)                                                           \
    void fn_(struct sysctllog **);                                                              \
    static const struct sysctl_setup_entry sysctl_setup_rec_##fn_ = {rank_, #fn_, fn_};         \
    __attribute__((used, section("korvan_sysctl_setup")))                                       \
    static const struct sysctl_setup_entry *const sysctl_setup_ptr_##fn_ = &sysctl_setup_rec_##fn_
#define SYSCTL_SETUP(fn_) SYSCTL_SETUP_RANK(fn_, 2)

/* Start: counter at CREATE_BASE, every setup function, then the root becomes permanent. */
void sysctl_init(void);
/* True once sysctl_init has finished (the root is permanent). */
int sysctl_setup_done(void);

/* The client entry. `oldlenp` lies in stack memory; name, old and new are client addresses. */
struct sys___sysctl_args {
    const int *name;
    unsigned   namelen;
    void      *oldv;
    size_t    *oldlenp;
    const void *newv;
    size_t     newlen;
};
int sys___sysctl(struct lwp *l, const struct sys___sysctl_args *uap);

int sysctl_dispatch(SYSCTLFN_PROTO);
int sysctl_locate(struct lwp *l, const int *name, unsigned namelen,
                  const struct sysctlnode **rnode, int *nip);
int sysctl_lookup(SYSCTLFN_PROTO);
/* sysctl_lookup on a copy of rnode whose data is `data` (its size `size`, or the node's own when
   0): for snapshots read out whole and for values a handler checks before it stores them. */
int sysctl_lookup_copy(SYSCTLFN_PROTO, void *data, size_t size);
int sysctl_query(SYSCTLFN_PROTO);
int sysctl_create(SYSCTLFN_PROTO);
int sysctl_destroy(SYSCTLFN_PROTO);
int sysctl_describe(SYSCTLFN_PROTO);

/* Programmatic creation; the path numbers follow `newlen`, ended by CTL_EOL. */
int sysctl_createv(struct sysctllog **log, int cflags, const struct sysctlnode **rnode,
                   const struct sysctlnode **cnode, int flags, int type, const char *namep,
                   const char *desc, sysctlfn func, uint64_t qv, void *newp, size_t newlen, ...);
/* Programmatic removal; the path numbers follow `rnode`, ended by CTL_EOL. */
int sysctl_destroyv(struct sysctlnode *rnode, ...);
void sysctl_teardown(struct sysctllog **log);

/* Copies between a client (with a proc) or stack memory (without). */
int sysctl_copyin(struct lwp *l, const void *src, void *dst, size_t len);
int sysctl_copyout(struct lwp *l, const void *src, void *dst, size_t len);
/*
 * A zero-terminated text of at most `len` bytes with its zero; `*done` gets the length with the
 * zero. ENAMETOOLONG when no zero lies within `len` bytes.
 */
int sysctl_copyinstr(struct lwp *l, const void *src, void *dst, size_t len, size_t *done);

/*
 * Client pointers inside a node record (the data of a created node, a description) are not
 * addresses: they are offsets from the start of the record, and the data they name travels
 * right behind the record in the client's new value, whose length covers both. 0 means none.
 */
#define SYSCTL_CLIENT_DATA_MIN SYSCTL_NODE_SIZE

/* Record conversion between a client (or caller) and the stack. */
int sysctl_cvt_in(struct lwp *l, int *vp, const void *i, size_t sz, struct sysctlnode *node);
int sysctl_cvt_out(struct lwp *l, int v, const struct sysctlnode *node, void *ovp, size_t left,
                   size_t *szp);

/* The nodes of a parent, in number order (for handlers that walk children). */
static inline struct sysctlnode *sysctl_child_at(const struct sysctlnode *n, unsigned i)
{
    return n->sysctl_child[i];
}

#ifdef __cplusplus
}
#endif

#endif
