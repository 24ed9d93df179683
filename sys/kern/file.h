/*
 * File records: one per socket or device a client opens. The record is also the open-control
 * block the resource-manager framework hands back with each of the client's messages, so a
 * message handler reaches the socket or device through it; the operations table lets the
 * generic handlers call sockets, BPF, tun, tap and the crypto device alike.
 *
 * Files are touched only in the stack context; the list of open files has no lock.
 */
#ifndef SYS_KERN_FILE_H
#define SYS_KERN_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "sys/kauth/kauth.h"
#include "sys/mem/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct lwp;
struct uio;
struct knote;
struct plat_stat;
struct path_info;

/* Open flags (f_flag): the client's open flags plus 1 for the access mode. */
#define FREAD      0x00001
#define FWRITE     0x00002
#define FAPPEND    0x00008
#define FSYNC      0x00020
#define FNONBLOCK  0x00080
#define FASYNC     0x10000
/* The bits a descriptor-flags request may change. */
#define FCNTLFLAGS (FAPPEND | FSYNC | FNONBLOCK | FASYNC)

/* Internal flags (f_iflags). */
#define FIF_LARVAL 0x2             /* being set up: the open routine clears it */
#define FIF_CLOSING 0x4            /* its last reference went while requests still used it */

/* Kinds (f_type). */
#define DTYPE_SOCKET 2
#define DTYPE_MISC   5             /* BPF, tun or tap */
#define DTYPE_CRYPTO 6

/* Pending time marks (f_tmarks): applied with the current time at the next stat. */
#define FILE_TMARK_MTIME 0x1
#define FILE_TMARK_ATIME 0x2
#define FILE_TMARK_CTIME 0x4
#define FILE_TMARK_ALL   0x7

/* The operations of a kind of file, in slot order; each returns an errno unless said otherwise. */
struct fileops {
    int (*fo_read)(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
    int (*fo_write)(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
    int (*fo_ioctl)(struct file *fp, unsigned long cmd, void *data, struct lwp *l);
    int (*fo_fcntl)(struct file *fp, unsigned cmd, void *data, struct lwp *l);
    /* The platform's notify service decides the result (a reply count or an errno). */
    int (*fo_poll)(struct file *fp, int events, struct lwp *l);
    int (*fo_stat)(struct file *fp, struct plat_stat *st, struct lwp *l);
    /* When the last reference goes. */
    int (*fo_close)(struct file *fp, struct lwp *l);
    int (*fo_kqfilter)(struct file *fp, struct knote *kn);
    /* At every close of a reference, before the last-reference close (may be null). */
    int (*fo_close1)(struct file *fp, struct lwp *l);
};

struct file {
    struct file  *f_next;          /* list of all open files, headed by filehead */
    struct file **f_prevp;
    int           f_flag;          /* F* open flags */
    int           f_iflags;        /* FIF_* */
    int           f_type;          /* DTYPE_* */
    unsigned      f_count;         /* references: 1 at allocation, one more per dup */
    int           f_usecount;      /* operations in progress */
    kauth_cred_t  f_cred;          /* the opener's credential (a reference held) */
    const struct fileops *f_ops;
    int32_t       f_offset;        /* given to read and write (sockets ignore it) */
    void         *f_data;          /* the socket, BPF descriptor, softc or crypto sessions */
    struct path_info *f_path;      /* the path the file was opened through */
    struct lwp   *f_blocked;       /* procs blocked in an operation on this file */
    uint32_t      f_atime;         /* seconds */
    uint32_t      f_ctime;
    uint32_t      f_mtime;
    uint32_t      f_tmarks;        /* FILE_TMARK_* */
};

/* The list of all open files and its length. */
extern struct file *filehead;
extern int nfiles;
/* The pool of file records ("filepl"). */
extern struct pool file_pool;

/*
 * A zeroed, larval file with one reference and the proc's credential, linked at the head of
 * filehead; when fpp is given, its use count is raised and it is stored there. 0 or ENOMEM.
 */
int  falloc(struct lwp *l, struct file **fpp);
/* Unlinks the file, drops its credential and returns it to the pool. */
void ffree(struct file *fp);
/*
 * Ends a use of the file (an operation in progress, f_usecount). The use that ends last on a
 * file whose last reference went meanwhile closes and frees it: a request sleeping on a file
 * never wakes to find it (or its socket) freed. Returns the close's result, else 0.
 */
int  file_unuse(struct file *fp, struct lwp *l);
/*
 * Releases one reference: first ends, with EBADF, every proc blocked on the file whose client
 * connection is the closer's, lets them run, then calls close1 and, at the last reference,
 * close (whose result is returned); frees the record when no reference is left. 0 for null.
 */
int  closef(struct file *fp, struct lwp *l);
/* closef of the proc's current file (its use count raised first). */
int  fdrelease(struct lwp *l);
int  sys_close(struct lwp *l);

/* The arguments of sys___fstat30 (the descriptor is not used: the proc's current file is). */
struct sys___fstat30_args {
    int fd;
    struct plat_stat *sb;
};
int  sys___fstat30(struct lwp *l, const struct sys___fstat30_args *uap);

/*
 * Owner of a descriptor for signal delivery. fsetown accepts only the requesting client's own
 * process id (EOPNOTSUPP otherwise, and always for TIOCSPGRP) and keeps the request's receive
 * id, through which fownsignal later delivers the signal. fgetown stores the owner at data
 * (negated for TIOCGPGRP).
 */
int  fsetown(struct lwp *l, pid_t *pgid, int *rcvidp, unsigned long cmd, const void *data);
int  fgetown(struct lwp *l, pid_t pgid, unsigned long cmd, void *data);
/* The owner commands (FIOSETOWN, SIOCSPGRP, TIOCSPGRP and the three gets) through fsetown or
 * fgetown: their result; -1 for any other command. */
int  fowner_ioctl(struct lwp *l, unsigned long cmd, void *data, pid_t *pgid, int *rcvidp);
/* Delivers signo to the owner behind rcvid (no-op for rcvid 0); code and band are informative. */
void fownsignal(int rcvid, int signo, int code, int band, void *fdescdata);


/* The head of fp's list of blocked procs (linked through the procs' run-queue links). */
struct lwp **file_blocked_head(struct file *fp);

/* ---- Stub operations for the slots a kind of file does not have ----------------------------- */

int fnullop_fcntl(struct file *fp, unsigned cmd, void *data, struct lwp *l);
int fnullop_poll(struct file *fp, int events, struct lwp *l);
int fnullop_kqfilter(struct file *fp, struct knote *kn);
int fnullop_stat(struct file *fp, struct plat_stat *st, struct lwp *l);
int fnullop_read(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
int fnullop_write(struct file *fp, off_t *offset, struct uio *uio, kauth_cred_t cred, int flags);
int fbadop_stat(struct file *fp, struct plat_stat *st, struct lwp *l);

/* The file-control command that sets file flags (the only one sockets accept). */
#define F_SETFL 4

/* ---- Kernel-event notes (the note run and free are empty: nothing in the stack uses them) ---- */

#define EVFILT_READ  0
#define EVFILT_WRITE 1

#define NOTE_LOWAT   0x0001        /* kn_sfflags: kn_sdata is the low-water mark */
#define EV_EOF       0x8000        /* kn_flags: the other side is gone */

struct filterops {
    int   f_isfd;
    int (*f_attach)(struct knote *kn);
    void (*f_detach)(struct knote *kn);
    int (*f_event)(struct knote *kn, long hint);
};

struct knote {
    struct knote *kn_selnext;      /* on a buffer's note list */
    struct file  *kn_fp;
    const struct filterops *kn_fop;
    int           kn_filter;       /* EVFILT_* */
    unsigned      kn_sfflags;      /* NOTE_* asked for */
    long          kn_sdata;        /* low-water mark with NOTE_LOWAT */
    unsigned      kn_flags;        /* EV_* */
    unsigned      kn_fflags;       /* filter flags (the socket's error at end of file) */
    long          kn_data;         /* bytes readable or writable */
    void         *kn_hook;
};

void knote(struct knote *list, long hint);
void knote_free(struct knote *kn);
/* Filters 0 and 1 get the always-ready operations; any other filter: 1. */
int  seltrue_kqfilter(void *dev, struct knote *kn);
extern const struct filterops seltrue_filtops;

#ifdef __cplusplus
}
#endif

#endif
