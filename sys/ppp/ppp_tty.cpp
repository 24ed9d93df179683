// Character lists and the tty record of asynchronous PPP lines.
#include "sys/ppp/ppp_tty.h"

#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"

namespace {

// Rounds up to whole bytes: 8 positions need 1 byte, 9 need 2.
size_t quote_bytes(int size)
{
    return static_cast<size_t>((size - 1) / 8 + 1);
}

bool quoted(const struct clist *cl, const uint8_t *p)
{
    if (cl->c_cq == nullptr)
        return false;
    size_t i = static_cast<size_t>(p - cl->c_cs);
    // The bit index is the position in the buffer, not the distance from the read pointer:
    // position 10 is bit 2 of byte 1.
    return (cl->c_cq[i >> 3] >> (i & 7)) & 1;
}

void set_quote(struct clist *cl, const uint8_t *p, bool on)
{
    if (cl->c_cq == nullptr)
        return;
    size_t i = static_cast<size_t>(p - cl->c_cs);
    uint8_t bit = static_cast<uint8_t>(1u << (i & 7));
    if (on)
        cl->c_cq[i >> 3] |= bit;
    else
        cl->c_cq[i >> 3] &= static_cast<uint8_t>(~bit);
}

uint8_t *advance(const struct clist *cl, uint8_t *p)
{
    return ++p == cl->c_ce ? cl->c_cs : p;
}

// Drops only the pointers; the buffer and quote bits stay for the next store. While bytes are
// held, equal read and write pointers mean a full ring, so c_cc must be what tells full from
// empty.
void emptied(struct clist *cl)
{
    cl->c_cf = cl->c_cl = nullptr;
}

// Prepares a list for a store: an empty list starts again at its buffer; one without a buffer
// gets the lazy default (with quote bits). False when the store must be refused.
bool ready_to_store(struct clist *cl, const char *who)
{
    if (cl->c_cc == 0) {
        if (cl->c_cs == nullptr) {
            printf("%s: required clalloc\n", who);
            if (clalloc(cl, CLIST_LAZY_SIZE, 1) != 0)
                return false;
        }
        cl->c_cf = cl->c_cl = cl->c_cs;
    }
    return cl->c_cc < cl->c_cn;
}

// Bytes that can be stored in one piece at the write pointer.
int contiguous_room(const struct clist *cl)
{
    // With the write pointer at or past the read pointer the piece ends at the buffer's end,
    // otherwise at the read pointer. A full ring has equal pointers and takes the first case, so
    // the free count is what brings the result to 0.
    int room = static_cast<int>((cl->c_cl >= cl->c_cf ? cl->c_ce : cl->c_cf) - cl->c_cl);
    int free_bytes = cl->c_cn - cl->c_cc;
    return room < free_bytes ? room : free_bytes;
}

// Bytes readable in one piece at the read pointer.
int contiguous_data(const struct clist *cl)
{
    if (cl->c_cc == 0)
        return 0;
    // Equal pointers here mean a full ring, so the run goes to the buffer's end and the rest
    // follows from c_cs.
    int run = static_cast<int>((cl->c_cf < cl->c_cl ? cl->c_cl : cl->c_ce) - cl->c_cf);
    return run < cl->c_cc ? run : cl->c_cc;
}

}  // namespace

extern "C" {

int clalloc(struct clist *cl, int size, int quot)
{
    // Old pointers are overwritten, not freed, so a list that still owns buffers must go through
    // clfree first.
    std::memset(cl, 0, sizeof *cl);
    if (size <= 0)
        return -1;
    auto *buf = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(size), M_TTYS, M_NOWAIT | M_ZERO));
    if (buf == nullptr)
        return -1;
    uint8_t *q = nullptr;
    if (quot) {
        q = static_cast<uint8_t *>(malloc_bsd(quote_bytes(size), M_TTYS, M_NOWAIT | M_ZERO));
        if (q == nullptr) {
            // The list was zeroed and not yet filled in, so a failure leaves it without a buffer.
            free_bsd(buf, M_TTYS);
            return -1;
        }
    }
    cl->c_cs = buf;
    cl->c_ce = buf + size;
    cl->c_cn = size;
    cl->c_cq = q;
    return 0;
}

void clfree(struct clist *cl)
{
    if (cl->c_cs != nullptr)
        free_bsd(cl->c_cs, M_TTYS);
    if (cl->c_cq != nullptr)
        free_bsd(cl->c_cq, M_TTYS);
    // Zeroing makes a second clfree harmless and lets a later store allocate a buffer again.
    std::memset(cl, 0, sizeof *cl);
}

int tty_getc(struct clist *cl)
{
    if (cl->c_cc == 0)
        return -1;
    uint8_t *p = cl->c_cf;
    // A data byte of 0xff comes back as 0xff or 0x1ff, so it can't be mistaken for the -1 of an
    // empty list.
    int c = *p | (quoted(cl, p) ? TTY_QUOTE : 0);
    cl->c_cf = advance(cl, p);
    if (--cl->c_cc == 0)
        emptied(cl);
    return c;
}

int tty_putc(int c, struct clist *cl)
{
    if (!ready_to_store(cl, "putc"))
        return -1;
    *cl->c_cl = static_cast<uint8_t>(c);
    // The bit is written even for an unquoted character, since the position may keep a set bit
    // from an earlier lap. Without a bitmap the quote is dropped.
    set_quote(cl, cl->c_cl, (c & TTY_QUOTE) != 0);
    cl->c_cl = advance(cl, cl->c_cl);
    cl->c_cc++;
    return 0;
}

int b_to_q(const uint8_t *cp, int n, struct clist *cl)
{
    if (n <= 0)
        return 0;
    if (!ready_to_store(cl, "b_to_q"))
        return n;
    // At most two passes store anything. With capacity 8, read position 3 and write position 6,
    // storing 5 bytes puts 2 at the end and 3 at the start, which fills the ring.
    while (n > 0) {
        int piece = contiguous_room(cl);
        if (piece <= 0)
            break;
        if (piece > n)
            piece = n;
        std::memcpy(cl->c_cl, cp, static_cast<size_t>(piece));
        // Bytes stored here are unquoted, so bits left by earlier contents are cleared.
        for (int i = 0; i < piece && cl->c_cq != nullptr; i++)
            set_quote(cl, cl->c_cl + i, false);
        cl->c_cl += piece;
        if (cl->c_cl == cl->c_ce)
            cl->c_cl = cl->c_cs;
        cl->c_cc += piece;
        cp += piece;
        n -= piece;
    }
    return n;
}

int q_to_b(struct clist *cl, uint8_t *cp, int n)
{
    // Data that wraps is copied in two pieces. Quote bits are not passed on; a caller that needs
    // them must use tty_getc.
    int done = 0;
    while (n > 0) {
        int piece = contiguous_data(cl);
        if (piece <= 0)
            break;
        if (piece > n)
            piece = n;
        std::memcpy(cp, cl->c_cf, static_cast<size_t>(piece));
        cl->c_cf += piece;
        if (cl->c_cf == cl->c_ce)
            cl->c_cf = cl->c_cs;
        cl->c_cc -= piece;
        cp += piece;
        n -= piece;
        done += piece;
    }
    if (cl->c_cc == 0)
        emptied(cl);
    return done;
}

int ndqb(struct clist *cl, int flag)
{
    // Only the run up to the buffer's end is seen: with 6 bytes held from position 7 of a 10-byte
    // buffer the result is 3, and the rest shows up once those are removed.
    int run = contiguous_data(cl);
    if (flag == 0)
        return run;
    // TTY_QUOTE lies above the low 8 bits, so it never matches a data byte and is tested
    // separately.
    int byte_mask = flag & 0xff;
    for (int i = 0; i < run; i++) {
        uint8_t *p = cl->c_cf + i;
        if ((*p & byte_mask) != 0 || ((flag & TTY_QUOTE) && quoted(cl, p)))
            return i;
    }
    return run;
}

void ndflush(struct clist *cl, int n)
{
    // The held count bounds the loop, so an n larger than the contents just empties the list.
    while (n > 0 && cl->c_cc > 0) {
        int piece = contiguous_data(cl);
        if (piece > n)
            piece = n;
        cl->c_cf += piece;
        if (cl->c_cf == cl->c_ce)
            cl->c_cf = cl->c_cs;
        cl->c_cc -= piece;
        n -= piece;
    }
    if (cl->c_cc == 0)
        emptied(cl);
}

uint8_t *firstc(struct clist *cl, int *c)
{
    if (cl->c_cc == 0)
        return nullptr;
    // The walk's state lives in the list, so one walk runs at a time, and the list must not change
    // during it.
    cl->c_walk = cl->c_cc;
    *c = *cl->c_cf | (quoted(cl, cl->c_cf) ? TTY_QUOTE : 0);
    return cl->c_cf;
}

uint8_t *nextc(struct clist *cl, uint8_t *cp, int *c)
{
    if (cl->c_cc == 0)
        return nullptr;
    // Passing the first position restarts the count. With 3 bytes held, two calls return the
    // second and third, and the next one counts down to 0 and returns null. A count is needed
    // because in a full ring the position after the last byte is the first again.
    if (cp == cl->c_cf)
        cl->c_walk = cl->c_cc;
    if (--cl->c_walk <= 0)
        return nullptr;
    cp = advance(cl, cp);
    *c = *cp | (quoted(cl, cp) ? TTY_QUOTE : 0);
    return cp;
}

int unputc(struct clist *cl)
{
    if (cl->c_cc == 0)
        return -1;
    // The write pointer is one past the last byte, so at the buffer's start that byte is in the
    // final position.
    cl->c_cl = cl->c_cl == cl->c_cs ? cl->c_ce - 1 : cl->c_cl - 1;
    int c = *cl->c_cl | (quoted(cl, cl->c_cl) ? TTY_QUOTE : 0);
    if (--cl->c_cc == 0)
        emptied(cl);
    return c;
}

void catq(struct clist *from, struct clist *to)
{
    // Going through whole characters carries each quote bit along, provided the target has a
    // bitmap.
    for (int c; (c = tty_getc(from)) != -1;)
        if (tty_putc(c, to) != 0)
            break;
}

struct tty *ttymalloc(void)
{
    auto *tp = static_cast<struct tty *>(malloc_bsd(sizeof(struct tty), M_TTYS, M_NOWAIT | M_ZERO));
    if (tp == nullptr)
        return nullptr;
    // Without its buffer the list allocates the lazy default at the first store.
    (void)clalloc(&tp->t_outq, TTY_OUTQ_SIZE, 0);
    return tp;
}

void ttyfree(struct tty *tp)
{
    if (tp == nullptr)
        return;
    // The lists are embedded in the record, so their buffers go first. Bytes still queued are
    // discarded without calling t_oproc.
    clfree(&tp->t_rawq);
    clfree(&tp->t_canq);
    clfree(&tp->t_outq);
    free_bsd(tp, M_TTYS);
}

void ttyflush(struct tty *tp, int rw)
{
    if (rw & TTY_FLUSH_READ) {
        // The held count is passed by value, so it stays fixed while ndflush lowers c_cc.
        ndflush(&tp->t_canq, tp->t_canq.c_cc);
        ndflush(&tp->t_rawq, tp->t_rawq.c_cc);
        tp->t_rawcc = tp->t_cancc = 0;
        tp->t_state &= ~TS_READ_CLEAR;
    }
    if (rw & TTY_FLUSH_WRITE) {
        // Dropping the output also lifts a flow-control stop; t_oproc is not called here.
        tp->t_state &= ~TS_TTSTOP;
        ndflush(&tp->t_outq, tp->t_outq.c_cc);
    }
}

}  // extern "C"
