/*
 * The class queue every discipline keeps its packets in: a circular list of packets through
 * their next-packet links, entered at its tail (whose link points at the head).
 */
#ifndef SYS_ALTQ_ALTQ_CLASSQ_H
#define SYS_ALTQ_ALTQ_CLASSQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* Queue types. */
#define Q_DROPHEAD 0
#define Q_RED      1
#define Q_RIO      2
#define Q_DROPTAIL 3

typedef struct _class_queue_ {
    struct mbuf *tail_;
    int qlen_;
    int qlim_;
    int qtype_;
} class_queue_t;

#define qtail(q)  ((q)->tail_)
#define qlen(q)   ((q)->qlen_)
#define qlimit(q) ((q)->qlim_)
#define qtype(q)  ((q)->qtype_)
#define qempty(q) ((q)->qlen_ == 0)
struct mbuf *qhead(const class_queue_t *q);

void _addq(class_queue_t *q, struct mbuf *m);
struct mbuf *_getq(class_queue_t *q);
struct mbuf *_getq_tail(class_queue_t *q);
struct mbuf *_getq_random(class_queue_t *q);
void _removeq(class_queue_t *q, struct mbuf *m);
void _flushq(class_queue_t *q);

#ifdef __cplusplus
}
#endif

#endif
