/*
 * Allocation by malloc type: variable-sized blocks from the C library's heap, named by the class
 * of memory they hold. The wrappers make the heap call safe against interrupt work of the calling
 * thread and count failed allocations; no per-type accounting is kept.
 */
#ifndef SYS_MEM_MALLOC_H
#define SYS_MEM_MALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define M_MAGIC 0x3454f8e9u

struct malloc_type {
    uint32_t    ks_next;          /* not used */
    uint32_t    ks_magic;         /* M_MAGIC */
    const char *ks_shortdesc;
    uint32_t    ks_stats[8];      /* usage statistics, never updated */
};

/* Allocation flags. Only M_ZERO has an effect: an allocation never waits and may always fail. */
#define M_NOWAIT    0x0001
#define M_ZERO      0x0002
#define M_CANFAIL   0x0004

#define MALLOC_TYPES(X)                      \
    X(M_CRYPTO_DATA, "crypto")               \
    X(M_80211_NODE, "80211node")             \
    X(M_IFMADDR, "ether_multi")              \
    X(M_IFADDR, "ifaddr")                    \
    X(M_IFMEDIA, "ifmedia")                  \
    X(M_IP6OPT, "ip6_options")               \
    X(M_INIT, "minit")                       \
    X(M_IPFLOW, "ipflow")                    \
    X(M_KSLEEP, "mksleep")                   \
    X(M_IOCTLOPS, "ioctlops")                \
    X(M_FILEDESC, "file desc")               \
    X(M_FILE, "file")                        \
    X(M_1394DATA, "1394data")                \
    X(M_BWMETER, "bwmeter")                  \
    X(M_MRTABLE, "mrt")                      \
    X(M_IPMADDR, "in_multi")                 \
    X(M_IPMOPTS, "ip_moptions")              \
    X(M_NETADDR, "Export Host")              \
    X(M_UFSMNT, "UFS mount")                 \
    X(M_FTABLE, "fragtbl")                   \
    X(M_RTABLE, "routetbl")                  \
    X(M_TEMP, "temp")                        \
    X(M_SOFTINTR, "softintr")                \
    X(M_PCB, "pcb")                          \
    X(M_FREE, "free")                        \
    X(M_DMAMAP, "DMA map")                   \
    X(M_DEVBUF, "devbuf")                    \
    X(M_IOV, "iov")                          \
    X(M_SYSCTLDATA, "sysctldata")            \
    X(M_SYSCTLNODE, "sysctlnode")            \
    X(M_SECA, "key mgmt")                    \
    X(M_IP6NDP, "NDP")                       \
    X(M_PROC, "proc")                        \
    X(M_PROCALLOC, "pralloc")                \
    X(M_TCPCONGCTL, "tcpcongctl")            \
    X(M_TTYS, "ttys")                        \
    X(M_SOCKADDR, "sockaddr")                \
    X(M_MBUF, "mbuf")                        \
    X(M_PACKET_TAGS, "packet tags")          \
    X(M_SONAME, "soname")                    \
    X(M_SOOPTS, "soopts")                    \
    X(M_VNODE, "vnodes")                     \
    X(M_XDATA, "xform")

/* Each type is an exported record of one element, so that its name passes as a pointer. */
#define MALLOC_DECLARE_ONE(name, desc) extern struct malloc_type name[1];
MALLOC_TYPES(MALLOC_DECLARE_ONE)
#undef MALLOC_DECLARE_ONE

/* The start-up table of malloc types, in declaration order. */
#define MALLOC_NTYPES 43
extern struct malloc_type *const malloc_types[MALLOC_NTYPES];

void *malloc_bsd(size_t size, struct malloc_type *type, int flags);
void *realloc_bsd(void *block, size_t size, struct malloc_type *type, int flags);
void  free_bsd(void *block, struct malloc_type *type);

/*
 * Test hook: when set, the heap call of the three functions goes through it (the contract of
 * realloc, except that size 0 with a block always means free). Lets tests make allocations fail.
 */
extern void *(*malloc_bsd_heap_hook)(void *block, size_t size);

#ifdef __cplusplus
}
#endif

#endif
