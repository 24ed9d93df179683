/*
 * Character lists and the tty record of an asynchronous PPP line.
 *
 * The serial device belongs to another process (on this platform: a host terminal descriptor a
 * client handed over); inside the manager the line is a small tty record that carries what the
 * PPP line discipline needs: its output list, the discipline and unit links, the output
 * function, a state word and the flow-control characters. Its output bytes wait in a character
 * list (clist): a ring of bytes with an optional quote bit per byte. The functions are the
 * classic tty list primitives, exported for driver modules; the byte-at-a-time ones carry a
 * tty_ prefix so that they never stand for the C library's getc and putc.
 *
 * A list is used by one thread at a time (the PPP output list: the stack context).
 */
#ifndef SYS_PPP_PPP_TTY_H
#define SYS_PPP_PPP_TTY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct linesw;

struct clist {
    int32_t  c_cc;       /* bytes held */
    int32_t  c_cn;       /* capacity */
    uint8_t *c_cf;       /* next byte to read; null when empty */
    uint8_t *c_cl;       /* next free position; null when empty */
    uint8_t *c_cs;       /* buffer start; null when there is no buffer */
    uint8_t *c_ce;       /* buffer start + capacity */
    uint8_t *c_cq;       /* quote bits, one per position, or null */
    int32_t  c_walk;     /* what is left of the firstc/nextc walk */
};

/* A character with its quote bit. */
#define TTY_QUOTE 0x100

/* The tty output list's size, and the size a store into a list without a buffer allocates. */
#define TTY_OUTQ_SIZE  2048
#define CLIST_LAZY_SIZE 1024

/* State word bits. */
#define TS_TTSTOP   0x0200   /* output stopped by flow control */
#define TS_CARR_ON  0x0008   /* carrier present */
#define TS_ISOPEN   0x0040
#define TS_ASYNC    0x0002
#define TS_READ_CLEAR 0xf800 /* cleared by a read-side flush */
/* Input flag: input flow control (start and stop characters). */
#define TTY_IXON    0x0400

/* ttyflush's sides. */
#define TTY_FLUSH_READ  1
#define TTY_FLUSH_WRITE 2

struct tty {
    struct clist t_rawq;
    struct clist t_canq;
    struct clist t_outq;
    const struct linesw *t_linesw;   /* the PPP discipline while PPP owns the line */
    int32_t  t_state;                /* TS_* */
    uint32_t t_iflag;                /* TTY_IXON */
    uint8_t  t_startc;               /* flow-control characters */
    uint8_t  t_stopc;
    int32_t  t_ospeed;               /* output speed, bits per second */
    int32_t  t_rawcc;                /* read-side counters */
    int32_t  t_cancc;
    void    *t_sc;                   /* the PPP unit */
    void   (*t_oproc)(struct tty *tp); /* drains the output list to the device */
};

/* 0, or -1 when no buffer (or no quote bitmap) can be had. */
int  clalloc(struct clist *cl, int size, int quot);
void clfree(struct clist *cl);
/* The next character (with TTY_QUOTE when quoted), or -1 when empty. */
int  tty_getc(struct clist *cl);
/* 0, or -1 when the list is full or no buffer can be had. */
int  tty_putc(int c, struct clist *cl);
/* Stores n bytes; returns how many were NOT stored. */
int  b_to_q(const uint8_t *cp, int n, struct clist *cl);
/* Takes up to n bytes out into cp; returns how many. */
int  q_to_b(struct clist *cl, uint8_t *cp, int n);
/* The bytes readable in one run from the read pointer, stopping before a byte with a mask bit
 * (and, with TTY_QUOTE in the mask, before a quoted byte). */
int  ndqb(struct clist *cl, int flag);
/* Drops n bytes from the front. */
void ndflush(struct clist *cl, int n);
/* A walk without removing: the first position (and its character), then the following ones. */
uint8_t *firstc(struct clist *cl, int *c);
uint8_t *nextc(struct clist *cl, uint8_t *cp, int *c);
/* Takes back the last byte stored (with its quote bit), or -1 when empty. */
int  unputc(struct clist *cl);
/* Moves every byte of `from` to `to`. */
void catq(struct clist *from, struct clist *to);

/* A zeroed record with an output list of TTY_OUTQ_SIZE bytes, or null. */
struct tty *ttymalloc(void);
void ttyfree(struct tty *tp);
void ttyflush(struct tty *tp, int rw);

#ifdef __cplusplus
}
#endif

#endif
