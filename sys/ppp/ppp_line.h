/*
 * The byte-level writer of the asynchronous framing, shared by the single-line encoder and the
 * Multilink fragment writer: runs of bytes escaped by the transmit map into a tty's output
 * list, never splitting an escape pair, and the frame trailer (check sequence and closing
 * flag) written all or nothing. Output path only (stack context).
 */
#ifndef SYS_PPP_PPP_LINE_H
#define SYS_PPP_PPP_LINE_H

#include <stddef.h>
#include <stdint.h>

struct clist;
struct ppp_softc;
struct tty;

/* The output list is filled while it holds less than this (so the driver always has data). */
constexpr int kPppOutWindow = 400;

/* Writes as much of [p, p + n) as the list takes; returns the bytes consumed. */
size_t ppp_escape_out(struct clist *q, const uint32_t *xmap, const uint8_t *p, size_t n, uint32_t *obytes);
/* The complemented check sequence and a closing flag, all or nothing; false when they do not fit. */
bool ppp_put_trailer(struct clist *q, const uint32_t *xmap, uint16_t fcs, uint32_t *obytes);
/* One flag byte; false when the list is full. */
bool ppp_put_flag(struct clist *q, uint32_t *obytes);
/* Drains the list to the line; true when it is empty afterwards. */
bool ppp_line_drain(struct ppp_softc *sc, struct tty *tp);

#endif
