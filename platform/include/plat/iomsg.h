/*
 * The messages a client sends to a resource manager, and the replies it gets: the wire format
 * shared by the resource-manager framework, the servers built on it (the networking manager,
 * storwatch, test servers) and the client library.
 *
 * Every layout is little-endian with fixed-width fields (this host is little-endian; nothing
 * here depends on the pointer width). Offsets are from the start of the message. Records that
 * carry variable data (paths, addresses, option values, ioctl arguments) are followed by that
 * data; their lengths are fields of the record and are checked by whoever reads them.
 *
 * Message types: 0x100 connect (open, unlink, mount ...), 0x101 to 0x11a I/O messages on an
 * open connection. A server's I/O function table (plat/resmgr.h) has one slot per type, the
 * slot of type t at index t - 0x101; the slots of close_ocb (0x103), lock_ocb (0x117) and
 * unlock_ocb (0x118) are called by the framework only and never taken from a client.
 */
#ifndef PLAT_IOMSG_H
#define PLAT_IOMSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define IOMSG_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define IOMSG_ASSERT(c, m) _Static_assert(c, m)
#endif

#define IOMSG_SIZE(t, n) IOMSG_ASSERT(sizeof(t) == (n), #t " is " #n " bytes on the wire")
#define IOMSG_AT(t, f, n) IOMSG_ASSERT(offsetof(t, f) == (n), #t "." #f " at offset " #n)

/* ---- Message types ----------------------------------------------------------------------- */

#define _IO_BASE        0x100
#define _IO_CONNECT     0x100
#define _IO_READ        0x101
#define _IO_WRITE       0x102
#define _IO_RSVD_CLOSE_OCB 0x103   /* framework only: the last binding of an OCB went */
#define _IO_STAT        0x104
#define _IO_NOTIFY      0x105
#define _IO_DEVCTL      0x106
#define _IO_PULSE       0x107      /* a pulse handed to a server's unblock function */
#define _IO_PATHCONF    0x108
#define _IO_LSEEK       0x109
#define _IO_CHMOD       0x10a
#define _IO_CHOWN       0x10b
#define _IO_UTIME       0x10c
#define _IO_OPENFD      0x10d
#define _IO_FDINFO      0x10e
#define _IO_LOCK        0x10f
#define _IO_SPACE       0x110
#define _IO_SHUTDOWN    0x111
#define _IO_MMAP        0x112
#define _IO_MSG         0x113
#define _IO_POWER       0x114
#define _IO_DUP         0x115
#define _IO_CLOSE       0x116
#define _IO_RSVD_LOCK_OCB   0x117  /* framework only */
#define _IO_RSVD_UNLOCK_OCB 0x118  /* framework only */
#define _IO_SYNC        0x119
#define _IO_RSVD_11A    0x11a
#define _IO_MAX         0x11a

/* Slot index of an I/O message type in a server's I/O table. */
#define _IO_SLOT(type)  ((unsigned)(type) - 0x101u)
#define _IO_NSLOTS      26

/* Every message starts with these two words. */
struct _io_hdr {
    uint16_t type;
    uint16_t combine_len;   /* not used by this platform: always 0 */
};
IOMSG_SIZE(struct _io_hdr, 4);

/* ---- Open flags and I/O flags -------------------------------------------------------------- */

/* The platform's open flags (a client's oflag). */
#define PLAT_O_RDONLY   0x0000
#define PLAT_O_WRONLY   0x0001
#define PLAT_O_RDWR     0x0002
#define PLAT_O_ACCMODE  0x0003
#define PLAT_O_APPEND   0x0008
#define PLAT_O_DSYNC    0x0010
#define PLAT_O_SYNC     0x0020
#define PLAT_O_RSYNC    0x0040
#define PLAT_O_NONBLOCK 0x0080
#define PLAT_O_CREAT    0x0100
#define PLAT_O_TRUNC    0x0200
#define PLAT_O_EXCL     0x0400
#define PLAT_O_NOCTTY   0x0800
#define PLAT_O_CLOEXEC  0x0020000  /* client side only: never sent */
#define PLAT_O_ASYNC    0x10000

/* The I/O flags of a message are oflag + 1: bit 0 read, bit 1 write, the rest as in oflag. */
#define _IO_FLAG_RD     0x0001
#define _IO_FLAG_WR     0x0002
#define _IO_FLAG_MASK   0x0003
#define PLAT_IOFLAG(oflag)  ((uint32_t)(oflag) + 1u)
#define PLAT_OFLAG(ioflag)  ((uint32_t)(ioflag) - 1u)

/* Share flags (sflag) of an open: 0 lets others read and write. */
#define PLAT_SH_COMPAT  0x0000
#define PLAT_SH_DENYRW  0x0010
#define PLAT_SH_DENYWR  0x0020
#define PLAT_SH_DENYRD  0x0030
#define PLAT_SH_DENYNO  0x0040

/* File types an open or an attach names. */
#define _FTYPE_ANY      0
#define _FTYPE_FILE     1
#define _FTYPE_SOCKET   7
#define _FTYPE_NAME     8    /* named special (a device node) */
#define _FTYPE_MOUNT    11

/* ---- Connect (0x100): open, unlink, mount ... ------------------------------------------------ */

/* Subtypes, one per connect function (plat/resmgr.h, same order but the unblock slot). */
#define _IO_CONNECT_OPEN     0
#define _IO_CONNECT_UNLINK   1
#define _IO_CONNECT_RENAME   2
#define _IO_CONNECT_MKNOD    3
#define _IO_CONNECT_READLINK 4
#define _IO_CONNECT_LINK     5
#define _IO_CONNECT_MOUNT    6

/* Extra types: what the extra block behind the path holds. */
#define _IO_CONNECT_EXTRA_NONE   0
#define _IO_CONNECT_EXTRA_LINK   1
#define _IO_CONNECT_EXTRA_RENAME 2
#define _IO_CONNECT_EXTRA_MOUNT  3
#define _IO_CONNECT_EXTRA_SOCKET 5   /* socket-creating open: struct _io_connect_socket */

/* Extra flags (eflag). */
#define _IO_CONNECT_EFLAG_DIR    0x01  /* the path named a directory (ended in '/') */

/*
 * The connect message:
 *    0 u16 type 0x100        2 u16 subtype           4 u32 file type
 *    8 u32 ioflag (oflag+1) 12 u32 mode (creation)  16 u16 sflag      18 u16 access
 *   20 u16 path length, with its terminating zero   22 u16 0
 *   24 u8 eflag  25 u8 extra type  26 u16 extra length (these three form one 32-bit word)
 *   28 u32 0
 *   32 the path (NUL-terminated, path length bytes), then zero bytes up to a multiple of 4
 *   then the extra block (extra length bytes)
 * The path is the platform path the client opened. A path longer than _IO_CONNECT_PATH_MAX
 * (with its zero) is refused by both sides.
 */
struct _io_connect {
    uint16_t type;
    uint16_t subtype;
    uint32_t file_type;
    uint32_t ioflag;
    uint32_t mode;
    uint16_t sflag;
    uint16_t access;
    uint16_t path_len;
    uint16_t zero1;
    uint8_t  eflag;
    uint8_t  extra_type;
    uint16_t extra_len;
    uint32_t zero2;
    /* char path[path_len]; padding; extra block */
};
IOMSG_SIZE(struct _io_connect, 32);
IOMSG_AT(struct _io_connect, subtype, 2);
IOMSG_AT(struct _io_connect, file_type, 4);
IOMSG_AT(struct _io_connect, ioflag, 8);
IOMSG_AT(struct _io_connect, mode, 12);
IOMSG_AT(struct _io_connect, sflag, 16);
IOMSG_AT(struct _io_connect, access, 18);
IOMSG_AT(struct _io_connect, path_len, 20);
IOMSG_AT(struct _io_connect, eflag, 24);
IOMSG_AT(struct _io_connect, extra_type, 25);
IOMSG_AT(struct _io_connect, extra_len, 26);

#define _IO_CONNECT_PATH_MAX 1024
#define _IO_CONNECT_EXTRA_MAX 4096
/* Offset of the extra block behind a path of path_len bytes (with its zero). */
#define _IO_CONNECT_EXTRA_OFF(path_len) (32u + (((unsigned)(path_len) + 3u) & ~3u))

/* Extra block of a socket-creating open (file type 7, extra type 5, length 4). */
struct _io_connect_socket {
    uint16_t type;       /* socket type */
    uint16_t protocol;
};
IOMSG_SIZE(struct _io_connect_socket, 4);

/*
 * Extra block of a mount request (file type 11, subtype mount, extra type 3):
 *    0 u32 mount flags (bit 31 set by every mount request; 0x1000 asks for an unmount)
 *    4 u16 type length   6 u16 special length   8 u16 options length  (each with its zero)
 *   10 u16 0
 *   12 the type, the special name and the options, each NUL-terminated, in that order
 * The connect's path is the mount point ("" for none).
 */
struct _io_connect_mount {
    uint32_t flags;
    uint16_t type_len;
    uint16_t special_len;
    uint16_t options_len;
    uint16_t zero;
};
IOMSG_SIZE(struct _io_connect_mount, 12);
#define _MOUNT_REQUEST  0x80000000u   /* set in every mount request */
#define _MOUNT_UNMOUNT  0x00001000u
#define _IO_MOUNT_TEXT_MAX 1024       /* longest type, special or options text, with its zero */

/* ---- Read (0x101) and write (0x102) --------------------------------------------------------- */

/* Forms: the low byte of the xtype word. */
#define _IO_XTYPE_NONE    0   /* plain read or write */
#define _IO_XTYPE_ADDR    3   /* with an address (recvfrom, sendto) */
#define _IO_XTYPE_MSG     4   /* message form, 16-bit fields (recvmsg, sendmsg) */
#define _IO_XTYPE_OFFSET  5   /* positioned transfer (refused by sockets) */
#define _IO_XTYPE_MSG32   7   /* message form, 32-bit fields (recvmsg only) */
#define _IO_XTYPE_MASK    0xff

/* Common header of both: 0 type, 2 combine, 4 i32 nbytes, 8 u32 xtype, 12 u32 0. */
struct _io_read {
    uint16_t type;
    uint16_t combine_len;
    int32_t  nbytes;
    uint32_t xtype;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_read, 16);
IOMSG_AT(struct _io_read, nbytes, 4);
IOMSG_AT(struct _io_read, xtype, 8);
struct _io_write {
    uint16_t type;
    uint16_t combine_len;
    int32_t  nbytes;
    uint32_t xtype;
    uint32_t zero;
    /* data (form 0), or the form's fields then data */
};
IOMSG_SIZE(struct _io_write, 16);

/* Positioned transfer, from offset 16. */
struct _xtype_offset {
    int64_t offset;
};
IOMSG_SIZE(struct _xtype_offset, 8);

/* Write form 3, from offset 16: flags, address length, then the address, then the data. */
struct _xtype_sendto {
    uint16_t flags;
    uint16_t addrlen;
    /* address, then data */
};
IOMSG_SIZE(struct _xtype_sendto, 4);

/* Write form 4, from offset 16: then the name, the control data and the data. */
struct _xtype_sendmsg {
    uint16_t unused;
    uint16_t flags;
    uint16_t namelen;
    uint16_t controllen;
};
IOMSG_SIZE(struct _xtype_sendmsg, 8);

/* Read form 3 request, from offset 16. */
struct _xtype_recvfrom {
    uint16_t flags;
    uint16_t addrlen;     /* room for the source address */
};
IOMSG_SIZE(struct _xtype_recvfrom, 4);
/* Read form 3 reply: 0 u16 address length, 2 the address (room bytes), then the data. */
struct _xtype_recvfrom_reply {
    uint16_t addrlen;
};
IOMSG_SIZE(struct _xtype_recvfrom_reply, 2);

/* Read form 4 request, from offset 16. */
struct _xtype_recvmsg {
    uint16_t unused;
    uint16_t flags;
    uint16_t namelen;     /* rooms */
    uint16_t controllen;
};
IOMSG_SIZE(struct _xtype_recvmsg, 8);
/* Read form 4 reply (8 bytes): name at 8, control at 8 + name room, data behind the control room. */
struct _xtype_recvmsg_reply {
    uint16_t unused;      /* left as it was */
    uint16_t flags;       /* returned message flags */
    uint16_t namelen;     /* actual lengths */
    uint16_t controllen;
};
IOMSG_SIZE(struct _xtype_recvmsg_reply, 8);

/* Read form 7 request, from offset 16. */
struct _xtype_recvmsg32 {
    uint32_t flags;
    uint32_t namelen;
    uint32_t controllen;
    uint32_t cookie;      /* control cookie, handed to the receive */
};
IOMSG_SIZE(struct _xtype_recvmsg32, 16);
/* Read form 7 reply (20 bytes): name at 20, control at 20 + name room, data behind the control room. */
struct _xtype_recvmsg32_reply {
    uint32_t flags;       /* bit 31 cleared */
    uint32_t namelen;
    uint32_t controllen;
    uint32_t controltot;  /* all control data the record held (0 when the control room is 0) */
    uint32_t cookie;
};
IOMSG_SIZE(struct _xtype_recvmsg32_reply, 20);

/* ---- Stat (0x104) ---------------------------------------------------------------------------- */

struct _io_stat {
    uint16_t type;
    uint16_t combine_len;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_stat, 8);

/*
 * The stat record (the reply, 72 bytes):
 *    0 u64 inode   8 i64 size   16 u32 device  20 u32 rdev   24 u32 uid   28 u32 gid
 *   32 u32 mtime  36 u32 atime  40 u32 ctime   44 u32 mode   48 u32 nlink 52 u32 block size
 *   56 u32 number of blocks (of block size)    60 u32 preferred I/O size  64 u64 512-byte blocks
 */
struct plat_stat {
    uint64_t ino;
    int64_t  size;
    uint32_t dev;
    uint32_t rdev;
    uint32_t uid;
    uint32_t gid;
    uint32_t mtime;
    uint32_t atime;
    uint32_t ctime;
    uint32_t mode;
    uint32_t nlink;
    uint32_t blocksize;
    uint32_t nblocks;
    uint32_t blksize;
    uint64_t blocks;
};
IOMSG_SIZE(struct plat_stat, 72);
IOMSG_AT(struct plat_stat, dev, 16);
IOMSG_AT(struct plat_stat, uid, 24);
IOMSG_AT(struct plat_stat, mtime, 32);
IOMSG_AT(struct plat_stat, mode, 44);
IOMSG_AT(struct plat_stat, blocksize, 52);
IOMSG_AT(struct plat_stat, blocks, 64);

/* Mode bits (the platform's, octal as usual). */
#define PLAT_S_IFMT   0170000
#define PLAT_S_IFIFO  0010000
#define PLAT_S_IFCHR  0020000
#define PLAT_S_IFDIR  0040000
#define PLAT_S_IFNAM  0050000   /* named special */
#define PLAT_S_IFBLK  0060000
#define PLAT_S_IFREG  0100000
#define PLAT_S_IFLNK  0120000
#define PLAT_S_IFSOCK 0140000

/* ---- Notify (0x105) -------------------------------------------------------------------------- */

/* Actions. */
#define _NOTIFY_ACTION_POLL      0   /* report the conditions now true */
#define _NOTIFY_ACTION_POLLARM   1   /* report; arm when none of those asked for is true */
#define _NOTIFY_ACTION_TRANARM   2   /* arm for the next transition to true */
#define _NOTIFY_ACTION_CONDARM   3   /* arm while the conditions asked for are not true */
#define _NOTIFY_ACTION_MASK      3

/* Conditions. */
#define _NOTIFY_COND_INPUT   0x10000000u
#define _NOTIFY_COND_OUTPUT  0x20000000u
#define _NOTIFY_COND_OBAND   0x40000000u
#define _NOTIFY_COND_MASK    0x70000000u
#define _NOTIFY_COND_EXTEN   0x80000000u   /* reserved */

/*
 * An event on the wire: what the server delivers when an armed condition comes true.
 *    0 i32 kind (PEV_PULSE: a pulse to a connection of the client's own; PEV_SIGNAL*: a signal)
 *    4 i32 the client's connection id (pulse) or the signal number (the host's)
 *    8 u64 value   16 i16 pulse code or signal code   18 i16 priority   20 u32 0
 */
struct _io_event {
    int32_t  notify;
    int32_t  coid;
    uint64_t value;
    int16_t  code;
    int16_t  priority;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_event, 24);

/* Request: 0 type, 2 combine, 4 i32 action, 8 u32 conditions asked for, 12 u32 0, 16 event. */
struct _io_notify {
    uint16_t type;
    uint16_t combine_len;
    int32_t  action;
    uint32_t flags;
    uint32_t zero;
    struct _io_event event;
};
IOMSG_SIZE(struct _io_notify, 40);
IOMSG_AT(struct _io_notify, action, 4);
IOMSG_AT(struct _io_notify, flags, 8);
IOMSG_AT(struct _io_notify, event, 16);

/* Reply: 0 u32 the conditions asked for that are true now, 4 u32 1 when the request armed. */
struct _io_notify_reply {
    uint32_t flags;
    uint32_t armed;
};
IOMSG_SIZE(struct _io_notify_reply, 8);

/* ---- Devctl (0x106) -------------------------------------------------------------------------- */

/*
 * Request and reply share the layout: 0 type, 2 combine, 4 i32 command (reply: the return
 * value), 8 i32 nbytes (the argument's length), 12 i32 0, 16 the argument (reply: the result).
 */
struct _io_devctl {
    uint16_t type;
    uint16_t combine_len;
    int32_t  dcmd;
    int32_t  nbytes;
    int32_t  zero;
};
IOMSG_SIZE(struct _io_devctl, 16);
struct _io_devctl_reply {
    uint16_t type;
    uint16_t combine_len;
    int32_t  ret_val;
    int32_t  nbytes;
    int32_t  zero;
};
IOMSG_SIZE(struct _io_devctl_reply, 16);

/* Commands: bit 31 the argument goes in, bit 30 the result comes out, the length from bit 16. */
#define DEVDIR_NONE    0x00000000u
#define DEVDIR_TO      0x80000000u
#define DEVDIR_FROM    0x40000000u
#define DEVDIR_TOFROM  0xc0000000u
#define DEVDIR_MASK    0xc0000000u
#define DEVCTL_LEN(cmd)    (((uint32_t)(cmd) >> 16) & 0x3fffu)
#define DEVCTL_GROUP(cmd)  (((uint32_t)(cmd) >> 8) & 0xffu)
#define DEVCTL_NUM(cmd)    ((uint32_t)(cmd) & 0xffu)
#define DEVCTL_CMD(dir, group, num, len) \
    ((uint32_t)(dir) | (((uint32_t)(len) & 0x3fffu) << 16) | (((uint32_t)(group) & 0xffu) << 8) | ((uint32_t)(num) & 0xffu))

/* The socket calls and descriptor commands of the devctl message. */
#define DCMD_SOCK_GETSOCKNAME 0x40100600u  /* result: the local address; return value = its length */
#define DCMD_SOCK_BIND        0x80100601u  /* argument: the address (nbytes = its length) */
#define DCMD_SOCK_GETPEERNAME 0x40100602u
#define DCMD_SOCK_CONNECT     0x80100603u
#define DCMD_SOCK_LISTEN      0x80040604u  /* argument: i32 backlog */
#define DCMD_SOCK_SHUTDOWN    0x80040605u  /* argument: i32 how */
#define DCMD_SOCK_DESCRIBE    0x40010606u  /* result: a one-line description text */
#define DCMD_ALL_GETFLAGS     0x40040101u  /* result: i32 open flags (oflag) */
#define DCMD_ALL_SETFLAGS     0x80040102u  /* argument: i32 open flags (oflag) */
#define DCMD_ALL_GETOWN       0x40040104u  /* result: i32 owner */
#define DCMD_ALL_SETOWN       0x80040105u  /* argument: i32 owner */
#define DCMD_FSYS_STATVFS     0x40a8020du  /* result: 168 bytes of file-system information */
#define DCMD_EMBED_QUERY      0xc0100503u  /* embedded-pointer query (below) */

/* Commands whose return-value word is left as the command (a client ignores it). */
#define DCMD_RETVAL_IGNORED(cmd) \
    ((cmd) == DCMD_SOCK_DESCRIBE || (cmd) == DCMD_ALL_GETFLAGS || (cmd) == DCMD_ALL_GETOWN || (cmd) == DCMD_FSYS_STATVFS)

/*
 * Embedded-pointer query (DCMD_EMBED_QUERY): which regions of client memory the argument of a
 * command points at. Argument, from offset 16 of the message:
 *   16 u32 the command   20 u32 the argument's length   24 u32 n, the number of answer pairs
 *   28 u32 0             32 n answer pairs              32 + 8n the command's argument
 * In the argument the client writes a token of its own in each pointer field (32 bits); the
 * server answers each pair {u32 the token as given, u32 the length of the data it points to}
 * (zero pairs for pointers the command does not have). In the command itself, a pointer field
 * holds the offset, from the start of the devctl message, of that data placed behind the
 * argument; it is never an address.
 */
struct _io_embed_query {
    uint32_t dcmd;
    uint32_t arglen;
    uint32_t npairs;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_embed_query, 16);
struct _io_embed_pair {
    uint32_t ptr;
    uint32_t len;
};
IOMSG_SIZE(struct _io_embed_pair, 8);
#define _IO_EMBED_PAIRS_OFF 32u

/* ---- Lseek (0x109) --------------------------------------------------------------------------- */

struct _io_lseek {
    uint16_t type;
    uint16_t combine_len;
    int16_t  whence;      /* 0 set, 1 current, 2 end */
    uint16_t zero;
    int64_t  offset;
};
IOMSG_SIZE(struct _io_lseek, 16);
IOMSG_AT(struct _io_lseek, offset, 8);
/* Reply: the new offset. */
struct _io_lseek_reply {
    int64_t offset;
};
IOMSG_SIZE(struct _io_lseek_reply, 8);

/* ---- Connection records (dup and openfd) ------------------------------------------------------ */

/*
 * What a client names one of its connections by (48 bytes): the message information of a
 * connection as the server sees it. Only pid, scoid and coid are looked at by a server; the
 * pid must be the sender's unless the record carries a key the server gave out for the sender.
 *    0 u32 node  4 u32 source node  8 i32 pid  12 i32 tid  16 i32 chid  20 i32 scoid
 *   24 i32 coid 28 u32 msglen 32 u32 srcmsglen 36 u32 dstmsglen 40 i16 priority 42 i16 flags
 *   44 u32 reserved
 */
struct _io_conninfo {
    uint32_t nd;
    uint32_t srcnd;
    int32_t  pid;
    int32_t  tid;
    int32_t  chid;
    int32_t  scoid;
    int32_t  coid;
    uint32_t msglen;
    uint32_t srcmsglen;
    uint32_t dstmsglen;
    int16_t  priority;
    int16_t  flags;
    uint32_t reserved;
};
IOMSG_SIZE(struct _io_conninfo, 48);
IOMSG_AT(struct _io_conninfo, pid, 8);
IOMSG_AT(struct _io_conninfo, scoid, 20);
IOMSG_AT(struct _io_conninfo, coid, 24);
IOMSG_AT(struct _io_conninfo, priority, 40);

/*
 * Dup (0x115), sent on a new connection (60 bytes): binds it to what the named connection is
 * bound to. 0 type, 2 combine length (60), 4 the named connection, 52 u32 reserved, 56 u32 key
 * (over the first 56 bytes; 0 for a connection of the sender's own).
 */
struct _io_dup {
    uint16_t type;
    uint16_t combine_len;
    struct _io_conninfo info;
    uint32_t reserved;
    uint32_t key;
};
IOMSG_SIZE(struct _io_dup, 60);
IOMSG_AT(struct _io_dup, info, 4);
IOMSG_AT(struct _io_dup, key, 56);
#define _IO_DUP_KEYED_LEN 56u

/*
 * Openfd (0x10d), sent on a new connection: a new open made from the named one (accept, a
 * second socket like it, the other end of a socket pair ...).
 *    0 type  2 combine  4 u32 ioflag  8 u16 sflag  10 u16 extended type
 *   12 the named connection (48 bytes)  60 u32 key  64 data of the extended type
 * Reply of an accept: the peer's address, status = its length.
 */
struct _io_openfd {
    uint16_t type;
    uint16_t combine_len;
    uint32_t ioflag;
    uint16_t sflag;
    uint16_t xtype;
    struct _io_conninfo info;
    uint32_t key;
};
IOMSG_SIZE(struct _io_openfd, 64);
IOMSG_AT(struct _io_openfd, ioflag, 4);
IOMSG_AT(struct _io_openfd, sflag, 8);
IOMSG_AT(struct _io_openfd, xtype, 10);
IOMSG_AT(struct _io_openfd, info, 12);
IOMSG_AT(struct _io_openfd, key, 60);

#define _IO_OPENFD_NONE     0   /* a second socket like the named one */
#define _IO_OPENFD_PAIR     1   /* a second socket, connected to the named one as a pair */
#define _IO_OPENFD_ACCEPT   3   /* the next connection the named listening socket accepted */
#define _IO_OPENFD_PEELOFF  4   /* an association peeled off the named socket (data from 64) */
#define _IO_OPENFD_CLAIM    5   /* a socket passed to the named local socket (u32 claim id at 64) */

/* ---- Fdinfo (0x10e) -------------------------------------------------------------------------- */

/* Request: 0 type, 2 combine, 4 u32 flags, 8 u32 room for the path, 12 u32 0. */
struct _io_fdinfo {
    uint16_t type;
    uint16_t combine_len;
    uint32_t flags;
    uint32_t path_len;
    uint32_t reserved;
};
IOMSG_SIZE(struct _io_fdinfo, 16);
#define _FDINFO_FLAG_LOCALPATH 0x1u   /* the path without the node's prefix */

/*
 * Reply: this 72-byte header, then the path the descriptor was opened through (NUL-terminated,
 * cut to the room); status = the length of the whole path with its zero.
 *    0 u32 flags  4 u32 0  8 u32 mode  12 u32 ioflag  16 i64 offset  24 i64 size
 *   32 u32 open count  36 u32 read opens  40 u32 write opens  44 u32 read locks
 *   48 u32 write locks  52 u32 sflag  56 16 bytes 0
 */
struct _fdinfo {
    uint32_t flags;
    uint32_t zero0;
    uint32_t mode;
    uint32_t ioflag;
    int64_t  offset;
    int64_t  size;
    uint32_t count;
    uint32_t rcount;
    uint32_t wcount;
    uint32_t rlocks;
    uint32_t wlocks;
    uint32_t sflag;
    uint32_t zero1[4];
};
IOMSG_SIZE(struct _fdinfo, 72);
IOMSG_AT(struct _fdinfo, mode, 8);
IOMSG_AT(struct _fdinfo, ioflag, 12);
IOMSG_AT(struct _fdinfo, offset, 16);

/* ---- Private messages (0x113) ----------------------------------------------------------------- */

/* 0 type, 2 combine, 4 u16 manager id, 6 u16 subtype, data from 8. */
struct _io_msg {
    uint16_t type;
    uint16_t combine_len;
    uint16_t mgrid;
    uint16_t subtype;
};
IOMSG_SIZE(struct _io_msg, 8);

#define _IOMGR_TCPIP 6   /* the networking manager's private messages */

#define _IOMSG_SETSOCKOPT16  0
#define _IOMSG_GETSOCKOPT16  1
#define _IOMSG_NLIST         2
#define _IOMSG_SYSCTL16      3
#define _IOMSG_SYSCTL32      4
#define _IOMSG_SETSOCKOPT32  5
#define _IOMSG_GETSOCKOPT32  6
#define _IOMSG_RING_ATTACH   7
#define _IOMSG_RXRING_ATTACH 8
#define _IOMSG_DGRING_ATTACH   9
#define _IOMSG_DGRXRING_ATTACH 10

/* Subtype 7: the stream ring of the connection's socket lies at off (len bytes) of the client's
 * region (plat/ring.h). No reply data; status 0, or an error: the socket is written by messages.
 * Subtype 8, the same record: its receive ring (plat/rxring.h); on an error it is read by
 * messages.
 * Subtypes 9 and 10, the same record: the datagram send and receive rings (plat/dgring.h). */
struct _io_ring_attach {
    struct _io_msg hdr;
    uint32_t len;
    uint32_t unused;
    uint64_t off;
};
IOMSG_SIZE(struct _io_ring_attach, 24);

/* Subtype 0: then the value (value length bytes). No reply data; status 0. */
struct _io_sockopt16_set {
    struct _io_msg hdr;
    uint16_t unused;
    uint16_t level;
    uint16_t optname;
    uint16_t optlen;
};
IOMSG_SIZE(struct _io_sockopt16_set, 16);
/* Subtype 1: reply: the value alone (room 1024 bytes); status = its length. */
struct _io_sockopt16_get {
    struct _io_msg hdr;
    uint16_t level;
    uint16_t optname;
};
IOMSG_SIZE(struct _io_sockopt16_get, 12);
#define _IOMSG_GETSOCKOPT16_ROOM 1024
/* Subtype 5: then the value from offset 24. No reply data; status 0. */
struct _io_sockopt32_set {
    struct _io_msg hdr;
    int32_t  level;
    int32_t  optname;
    int32_t  optlen;
    uint32_t unused;
};
IOMSG_SIZE(struct _io_sockopt32_set, 24);
/* Subtype 6: reply: the value alone, at most optlen bytes; status = its length. */
struct _io_sockopt32_get {
    struct _io_msg hdr;
    int32_t  level;
    int32_t  optname;
    uint32_t optlen;      /* the room the client has for the value */
    uint32_t unused;
};
IOMSG_SIZE(struct _io_sockopt32_get, 24);

/*
 * Subtype 2: from offset 8 an array of lookup entries (24 bytes each: a 12-byte zero-terminated
 * name, then u64 address and u32 size, filled in by the manager; see docs/sysctl.md). The
 * reply is the array as filled; status 0.
 */
#define _IOMSG_NLIST_ENTRY 24
#define _IOMSG_NLIST_NAME  12

/* Subtype 3: the name (namelen 32-bit words) from 16, the new value behind it. */
struct _io_sysctl16 {
    struct _io_msg hdr;
    uint16_t namelen;
    uint16_t oldlen;
    uint16_t newlen;
    uint16_t unused;
};
IOMSG_SIZE(struct _io_sysctl16, 16);
/* Subtype 4: the name from 20, the new value behind it. The old value is written to the
 * client from offset 0 of its reply buffer; status = the old value's length. */
struct _io_sysctl32 {
    struct _io_msg hdr;
    uint32_t namelen;
    uint32_t oldlen;
    uint32_t newlen;
};
IOMSG_SIZE(struct _io_sysctl32, 20);
#define _IOMSG_SYSCTL_NAMEMAX 12   /* components of a name */

/* ---- Close (0x116) --------------------------------------------------------------------------- */

struct _io_close {
    uint16_t type;
    uint16_t combine_len;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_close, 8);

/* ---- Utime, chmod, chown (small file operations) ---------------------------------------------- */

struct _io_chmod {
    uint16_t type;
    uint16_t combine_len;
    uint32_t mode;
};
IOMSG_SIZE(struct _io_chmod, 8);
struct _io_chown {
    uint16_t type;
    uint16_t combine_len;
    int32_t  uid;
    int32_t  gid;
    uint32_t zero;
};
IOMSG_SIZE(struct _io_chown, 16);
struct _io_utime {
    uint16_t type;
    uint16_t combine_len;
    int32_t  cur_flag;    /* 1: set both times to now */
    uint32_t actime;
    uint32_t modtime;
};
IOMSG_SIZE(struct _io_utime, 16);

/* The message a server's unblock function is given for an unblock pulse (type 0x107). */
struct _io_pulse {
    uint16_t type;        /* _IO_PULSE */
    uint16_t subtype;     /* 0 */
    int8_t   code;        /* the pulse's code */
    uint8_t  zero[3];
    int32_t  value;       /* the receive id the pulse is about */
    int32_t  scoid;
};
IOMSG_SIZE(struct _io_pulse, 16);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_IOMSG_H */
