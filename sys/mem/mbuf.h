/*
 * Mbufs and clusters: the packet buffers of the whole manager.
 *
 * Every frame, datagram, stream segment, socket address, option and control message travels in a
 * chain of mbufs. A plain mbuf holds MLEN (224) bytes inline, one with a packet header MHLEN
 * (200); larger data lives in external storage: a cluster of mclbytes from the cluster pool,
 * a buffer from malloc_bsd, or a driver's own storage. Shared external storage counts its holders;
 * it may be written in place only while it is writable and held once.
 *
 * The record keeps the design's field order and its behaviour-visible capacities; with 64-bit
 * pointers it is larger than 256 bytes, and msize reports its real size.
 *
 * Allocation and free go through the calling thread's work record: the _wtp forms take it, the
 * short forms (m_get, m_gethdr, m_getcl, m_clget, m_free, m_freem) look it up. A thread without
 * a work record may use them too; it simply has no per-thread caches.
 */
#ifndef SYS_MEM_MBUF_H
#define SYS_MEM_MBUF_H

#include <stddef.h>
#include <stdint.h>
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct m_tag;

/* Capacities that other parts rely on. */
#define MLEN        224                 /* inline bytes of a plain mbuf */
#define MHLEN       200                 /* inline bytes of a packet-header mbuf */
#define MINCLSIZE   (MHLEN + MLEN + 1)  /* copies of this many bytes or more take a cluster */
#define M_COPYALL   1000000000          /* length meaning "up to the end of the chain" */

/* Wait modes. */
#define M_WAIT      0                   /* may wait (only a proc sleeps) */
#define M_DONTWAIT  1

/* Mbuf types (m_type); also the index of the per-type counters. */
#define MT_FREE     0
#define MT_DATA     1
#define MT_HEADER   2
#define MT_SONAME   3
#define MT_SOOPTS   4
#define MT_FTABLE   5
#define MT_CONTROL  6
#define MT_OOBDATA  7
#define MT_NTYPES   8

/* m_flags. */
#define M_EXT          0x00000001u  /* external storage present (m_ext valid) */
#define M_PKTHDR       0x00000002u  /* first mbuf of a packet, m_pkthdr valid */
#define M_EOR          0x00000004u  /* end of record */
#define M_PROTO1       0x00000008u  /* protocol-private mark */
#define M_AUTHIPHDR    0x00000010u  /* IP header authenticated */
#define M_DECRYPTED    0x00000020u  /* payload was decrypted */
#define M_LOOP         0x00000040u  /* looped back by the loopback interface */
#define M_AUTHIPDGM    0x00000080u  /* whole datagram authenticated */
#define M_BCAST        0x00000100u  /* link-level broadcast */
#define M_MCAST        0x00000200u  /* link-level multicast */
#define M_CANFASTFWD   0x00000400u  /* IPv4 packet may be fast-forwarded */
#define M_ANYCAST6     0x00000800u  /* IPv6 destination is an own anycast address */
#define M_LINK0        0x00001000u  /* link-layer private marks */
#define M_LINK1        0x00002000u
#define M_LINK2        0x00004000u
#define M_LINK7        0x00008000u  /* 802.11-private mark */
#define M_ALTQ_PREC    0x00030000u  /* queueing discipline: drop precedence while queued (RIO) */
#define M_NOTIFICATION 0x00080000u  /* record mark reported to the reader */
#define M_DECAPSULATED 0x00100000u  /* came out of IPsec or IP-in-IP decapsulation */
#define M_EXT_CLUSTER  0x01000000u  /* external storage is a cluster of the cluster pool cache */
#define M_CLUSTER      0x02000000u  /* set on every cluster; nothing tests it */
#define M_EXT_ROMAP    0x04000000u  /* external storage is mapped read-only */
#define M_EXT_RW       0x08000000u  /* external storage is writable */
#define M_EXT_FLAGS    0xff000000u

/* Flags that travel with a packet header when it is copied or moved. */
#define M_COPYFLAGS    0x00107ff6u

/* The packet header. */
struct pkthdr {
    struct ifnet  *rcvif;           /* receiving interface, or null */
    struct m_tag  *tags;            /* tag list, newest first */
    int32_t        len;             /* total bytes of the packet */
    uint32_t       csum_flags;      /* checksum-offload flags (M_CSUM_*) */
    uint32_t       csum_data;
    uint32_t       segsz;           /* segment size for segmentation offload */
};

/* Checksum-offload flags of m_pkthdr.csum_flags (and of interface capabilities). */
#define M_CSUM_TCPv4        0x00000001u
#define M_CSUM_UDPv4        0x00000002u
#define M_CSUM_TCP_UDP_BAD  0x00000004u
#define M_CSUM_DATA         0x00000008u
#define M_CSUM_TCPv6        0x00000010u
#define M_CSUM_UDPv6        0x00000020u
#define M_CSUM_IPv4         0x00000040u
#define M_CSUM_IPv4_BAD     0x00000080u
#define M_CSUM_TSOv4        0x00000100u
#define M_CSUM_TSOv6        0x00000200u
/* On input only: the transport checksum field holds just the pseudo-header sum, because the
 * sender on this host left the checksum to the interface (a TAP's virtio header said so), and
 * csum_data locates the field as on output. Whoever sends such a packet on has it completed. */
#define M_CSUM_PARTIAL      0x00000400u
#define M_CSUM_NO_PSEUDOHDR 0x80000000u

typedef void (*m_ext_free_t)(struct mbuf *m, char *buf, size_t size, void *arg);

/* External storage. It always lies after the packet-header space. */
struct m_ext {
    char         *ext_buf;
    m_ext_free_t  ext_free;         /* may be null */
    void         *ext_arg;          /* for a cluster: the cluster pool cache */
    size_t        ext_size;
    struct malloc_type *ext_type;   /* malloc'ed storage: its type */
    uint32_t      ext_refcnt_own;   /* the count of storage that was never shared */
    uint32_t     *ext_refcnt;       /* the count in use */
    void         *ext_pageref;      /* page reference of a cluster's pool page; all ones otherwise */
};

struct mbuf {
    struct mbuf *m_next;            /* next mbuf of the same packet or record */
    struct mbuf *m_nextpkt;         /* next packet or record */
    char        *m_data;            /* first valid byte */
    int32_t      m_len;             /* valid bytes in this mbuf */
    uint32_t     m_flags;
    void        *m_pageref;         /* the pool page the record came from */
    int16_t      m_type;
    /*
     * Both inline areas end at the end of the record, so that the data of a header mbuf stays
     * inside the plain area when the header moves away (m_move_pkthdr).
     */
    union {
        struct {
            struct pkthdr m_pkthdr;
            union {
                struct m_ext m_ext;
                char m_pktdat[MHLEN];
            };
        };
        struct {
            char m_dat_pad[sizeof(struct pkthdr) + MHLEN - MLEN];
            char m_dat[MLEN];
        };
    };
};

#ifdef __cplusplus
static_assert(offsetof(struct mbuf, m_dat) + MLEN == sizeof(struct mbuf), "plain inline area ends the record");
static_assert(offsetof(struct mbuf, m_pktdat) + MHLEN == sizeof(struct mbuf), "header inline area ends the record");
static_assert(offsetof(struct mbuf, m_ext) == offsetof(struct mbuf, m_pktdat), "ext after the header");
static_assert(sizeof(struct m_ext) <= MHLEN, "ext fits the header area");
#endif

/* Statistics: seven general counters and one per type. */
struct mbstat {
    uint32_t m_mbufs;
    uint32_t m_clusters;
    uint32_t m_spare;
    uint32_t m_clfree;
    uint32_t m_drops;               /* failed malloc_bsd allocations */
    uint32_t m_wait;
    uint32_t m_drain;               /* drain passes */
    uint32_t m_mtypes[256];
};
#ifdef __cplusplus
static_assert(sizeof(struct mbstat) == 1052, "mbstat is exported whole");
#endif

/* Exported variables. */
extern int msize;                   /* sizeof(struct mbuf) */
extern int mclbytes;                /* cluster size, a power of two (2048) */
extern int mclshift;                /* log2(mclbytes) */
extern int nmbclusters;             /* hard limit of the cluster pool (8192) */
extern int mblowat;                 /* low-water mark of the mbuf pool (16) */
extern int mcllowat;                /* low-water mark of the cluster pool (8) */
extern int mbuf_cache_max;          /* mbufs kept per thread (32) */
extern int pkt_cache_max;           /* mbuf-and-cluster pairs kept per thread (32) */
extern int max_linkhdr;             /* set by the domain start-up */
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;
extern int MCFail;                  /* failed copies */
extern int MPFail;                  /* failed pull-ups */
extern int MSFail;                  /* failed copy-ups */
extern int pkt_typed_mem_fd;        /* typed memory for packet buffers, -1 for none */
extern struct mbstat mbstat;
extern struct pool mbpool;          /* "mbpl" */
extern struct pool mclpool;         /* "mclpl" */
extern struct pool_cache mbpool_cache;
extern struct pool_cache mclpool_cache;
extern struct malloc_type *const mbtypes[MT_NTYPES];

/* A copy of mbstat, read word by word while other threads count in it. */
void mbstat_read(struct mbstat *out);

/* The data pointer of an mbuf as a pointer to t. */
#define mtod(m, t) ((t)((m)->m_data))

/* Storage of m may be written in place. */
static inline int m_writable(const struct mbuf *m)
{
    if (!(m->m_flags & M_EXT))
        return 1;
    return (m->m_flags & (M_EXT_ROMAP | M_EXT_RW)) == M_EXT_RW &&
           __atomic_load_n(m->m_ext.ext_refcnt, __ATOMIC_ACQUIRE) < 2;
}

/* Start and size of the storage that m_data points into. */
static inline char *m_buf_start(struct mbuf *m)
{
    if (m->m_flags & M_EXT)
        return m->m_ext.ext_buf;
    return (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
}
static inline size_t m_buf_size(const struct mbuf *m)
{
    if (m->m_flags & M_EXT)
        return m->m_ext.ext_size;
    return (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
}

/* Writable room before m_data and after the data; 0 for storage that is not writable. */
static inline long m_leadingspace(struct mbuf *m)
{
    if (!m_writable(m))
        return 0;
    return m->m_data - m_buf_start(m);
}
static inline long m_trailingspace(struct mbuf *m)
{
    if (!m_writable(m))
        return 0;
    return (long)(m_buf_start(m) + m_buf_size(m) - (m->m_data + m->m_len));
}
#define M_LEADINGSPACE(m)  m_leadingspace(m)
#define M_TRAILINGSPACE(m) m_trailingspace(m)

/* Places len bytes at the end of an empty mbuf's storage, start rounded down to 4 bytes. */
static inline void m_align_end(struct mbuf *m, int len)
{
    size_t room = m_buf_size(m);
    m->m_data = m_buf_start(m) + ((room - (size_t)len) & ~(size_t)3);
}
#define M_ALIGN(m, len)  m_align_end((m), (len))
#define MH_ALIGN(m, len) m_align_end((m), (len))

/* Allocation. */
struct mbuf *m_get_wtp(int how, int type, struct work_thread *wtp);
struct mbuf *m_gethdr_wtp(int how, int type, struct work_thread *wtp);
void         m_clget_wtp(struct mbuf *m, int how, struct work_thread *wtp);
struct mbuf *m_getcl_wtp(int how, int type, int flags, struct work_thread *wtp);
struct mbuf *m_getclr(int how, int type);

/* Free. */
struct mbuf *m_free_wtp(struct mbuf *m, struct work_thread *wtp);
void         m_freem_wtp(struct mbuf *m, struct work_thread *wtp);
void         m_free_extfree_wtp(struct mbuf *m, struct work_thread *wtp);
void         mextremove(struct mbuf *m);

static inline struct mbuf *m_get(int how, int type) { return m_get_wtp(how, type, nw_thread_istracked_fast()); }
static inline struct mbuf *m_gethdr(int how, int type) { return m_gethdr_wtp(how, type, nw_thread_istracked_fast()); }
static inline void m_clget(struct mbuf *m, int how) { m_clget_wtp(m, how, nw_thread_istracked_fast()); }
static inline struct mbuf *m_getcl(int how, int type, int flags)
{
    return m_getcl_wtp(how, type, flags, nw_thread_istracked_fast());
}
static inline struct mbuf *m_free(struct mbuf *m) { return m_free_wtp(m, nw_thread_istracked_fast()); }
static inline void m_freem(struct mbuf *m) { m_freem_wtp(m, nw_thread_istracked_fast()); }

#define MGET(m, how, type)    ((m) = m_get((how), (type)))
#define MGETHDR(m, how, type) ((m) = m_gethdr((how), (type)))
#define MCLGET(m, how)        m_clget((m), (how))

/*
 * External storage other than clusters. m_extmalloc attaches a malloc_bsd buffer of size bytes
 * (its count lives behind the data); m_extadd attaches a driver's storage, whose count and free
 * function the driver provides. m_extmalloc leaves m without external storage on failure.
 */
void m_extmalloc(struct mbuf *m, size_t size, int how);
void m_extadd(struct mbuf *m, char *buf, size_t size, m_ext_free_t fn, void *arg, uint32_t *refcnt);

/* Chain operations. */
struct mbuf *m_copym0(struct mbuf *m, int off, int len, int how, int deep);
struct mbuf *m_copym(struct mbuf *m, int off, int len, int how);
struct mbuf *m_dup(struct mbuf *m, int off, int len, int how);
struct mbuf *m_copypacket(struct mbuf *m, int how);
struct mbuf *m_split0(struct mbuf *m, int len0, int how, int copyhdr);
struct mbuf *m_split(struct mbuf *m, int len0, int how);
struct mbuf *m_pullup(struct mbuf *n, int len);
struct mbuf *m_copyup(struct mbuf *n, int len, int dstoff);
struct mbuf *m_prepend(struct mbuf *m, int len, int how);
void         m_cat(struct mbuf *m, struct mbuf *n);
void         m_adj(struct mbuf *m, int req_len);

/* m_copyback0 flags. */
#define M_COPYBACK0_COPYBACK 0x0001   /* copy the buffer in */
#define M_COPYBACK0_PRESERVE 0x0002   /* keep the old bytes of storage that is replaced */
#define M_COPYBACK0_COW      0x0004   /* never write shared or read-only storage in place */
#define M_COPYBACK0_EXTEND   0x0008   /* grow the chain when the range runs past its end */

int          m_copyback0(struct mbuf **mp, int off, int len, const void *buf, int flags, int how);
void         m_copyback(struct mbuf *m, int off, int len, const void *buf);
struct mbuf *m_copyback_cow(struct mbuf *m, int off, int len, const void *buf, int how);
int          m_makewritable(struct mbuf **mp, int off, int len, int how);

void         m_copydata(struct mbuf *m, int off, int len, void *buf);
struct mbuf *m_getptr(struct mbuf *m, int loc, int *off);
int          m_apply(struct mbuf *m, int off, int len, int (*fn)(void *arg, void *data, unsigned len), void *arg);
void         m_move_pkthdr(struct mbuf *to, struct mbuf *from);
struct mbuf *m_devget(char *buf, int totlen, int off0, struct ifnet *ifp,
                      void (*copy)(const void *from, void *to, size_t len));
struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp);

/* The pools' drain hook: asks every protocol and interface to give buffers back. */
void m_reclaim(void *arg, int flags);

/* Start-up of the mbuf and cluster pools. */
void mbinit(void);

/* kern.mbuf (node 39 of kern) and its children. */
#define KERN_MBUF         39
#define MBUF_MSIZE        1
#define MBUF_MCLBYTES     2
#define MBUF_NMBCLUSTERS  3
#define MBUF_MBLOWAT      4
#define MBUF_MCLLOWAT     5
#define MBUF_STATS        6

/*
 * The checks of the writable kern.mbuf values. Each returns 0 or EINVAL and applies the value
 * to the pools; nmbclusters never goes below its current value.
 */
int mbuf_set_nmbclusters(int value);
int mbuf_set_mblowat(int value);
int mbuf_set_mcllowat(int value);

#ifdef __cplusplus
}
#endif

#endif
