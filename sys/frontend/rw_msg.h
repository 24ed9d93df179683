/*
 * Read and write messages: the data transfers of every socket and device descriptor, in their
 * plain, address and message forms, decoded into the socket calls; the descriptor-level reads
 * and writes beneath the plain form; and the time-limit helpers of waits.
 *
 * A write's data stays where it was received: the clusters of the receive vector that hold it
 * become the mbuf chain of the send as they are, and only what was not received with the
 * message is read from the client. A read's reply points into the socket buffer's mbufs; the
 * handler replies itself and frees them after the reply. All layouts are the C library's.
 */
#ifndef SYS_FRONTEND_RW_MSG_H
#define SYS_FRONTEND_RW_MSG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct lwp;
struct mbuf;
struct stk_ctl;

/* Handlers of nw_io_funcs (ocb: the file). tcpip_read replies itself. */
int tcpip_read(resmgr_context_t *ctp, io_read_t *msg, void *ocb);
int tcpip_write(resmgr_context_t *ctp, io_write_t *msg, void *ocb);

/* Plain reads and writes of the proc's current file (the descriptor is not used). */
struct sys_read_args  { int fd; void *buf; size_t nbyte; };
struct sys_write_args { int fd; const void *buf; size_t nbyte; };
int sys_read(struct lwp *l, const struct sys_read_args *uap, ssize_t *retval);
int sys_write(struct lwp *l, const struct sys_write_args *uap, ssize_t *retval);

/* dofileread and dofilewrite flags: the file's offset moves by what was transferred. */
#define FOF_UPDATE_OFFSET 0x0001
/*
 * One transfer of nbyte bytes through the file's read or write operation with the file's
 * credential; buf is a client address (null: the proc's running offset in its message).
 * EINVAL for a negative count; a transfer cut short by EINTR, EWOULDBLOCK or ERESTART after
 * some data succeeds with the count; EPIPE on a write also sends the client SIGPIPE.
 */
int dofileread(struct lwp *l, int fd, struct file *fp, void *buf, ssize_t nbyte, off_t *offset, int flags,
               ssize_t *retval);
int dofilewrite(struct lwp *l, int fd, struct file *fp, const void *buf, ssize_t nbyte, off_t *offset, int flags,
                ssize_t *retval);

/*
 * Waits with a time limit: inittimeleft checks the time-out (-1 when invalid) and records the
 * current uptime in start; gettimeleft reduces the time-out by the uptime gone since start,
 * records the current uptime again and returns what is left in ticks.
 */
int inittimeleft(struct timeval *tv, struct timeval *start);
int gettimeleft(struct timeval *tv, struct timeval *start);

/*
 * The clusters a write takes from the receive vector (tcpip_write's first steps, for tests):
 * the proc's held chain becomes the clusters that hold the write's data, from the message's
 * own cluster on, its first past the `header` bytes, the last cut to the data. Only data that
 * arrived with the message is taken (`received` bytes of it, header included), whatever the
 * write claims; the rest is read from the client. A last piece small enough moves into an
 * mbuf of its own (with WRITE_LEADING_SPACE in front when it is the only piece) and its
 * cluster goes back, at once or, for the message's own cluster, through *spare once the send
 * is done with the message.
 */
#define WRITE_LEADING_SPACE 28
#define WRITE_INLINE_MAX    200
struct write_chain {
    int      clusters;      /* clusters of the vector in the chain (0: none was taken) */
    size_t   in_chain;      /* data bytes in the chain */
    int      moved_inline;  /* the last piece left its cluster */
    int      clamped;       /* the write claims more than was received for the clusters taken */
};
int write_take_chain(struct stk_ctl *sc, struct lwp *l, size_t header, size_t received, int32_t nbytes,
                     size_t extra_len, struct mbuf **spare, struct write_chain *out);

/* Counters of the write path (zero-copy evidence for tests and tools). */
struct rw_stats {
    uint64_t clusters_taken;   /* clusters that became send data without a copy */
    uint64_t inline_pieces;    /* small last pieces moved out of their cluster */
    uint64_t inline_bytes;     /* bytes moved so */
    uint64_t claims_clamped;   /* writes that claimed more data than arrived in the clusters */
};
void rw_stats_get(struct rw_stats *out);

/* Zero bytes that pad a short source address up to its room in a read's reply. */
extern const char pad_data[255];

#ifdef __cplusplus
}
#endif

#endif
