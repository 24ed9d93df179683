/*
 * Serial lines the stack holds: on this platform a serial device is a host terminal descriptor
 * (a tty or a pseudo-terminal) that a client hands over with its request; the stack then owns
 * it. One thread reads the line (it may block there, and can always be woken); the output path
 * writes without ever blocking and asks to hear when the line can take more.
 *
 * A pseudo-terminal whose other side is gone reads as end of file (the host answers EIO there),
 * never as an error to be retried.
 */
#ifndef SYS_KERN_SERIAL_LINE_H
#define SYS_KERN_SERIAL_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct serial_line;

/* Called on the reading thread when a line that was asked to (serial_line_want_write) can take
 * bytes again. */
typedef void (*serial_writable_fn)(void *arg);

/*
 * Takes over fd (closed on failure too). It must be a terminal: ENOTTY otherwise. The
 * descriptor is made non-blocking and close-on-exec. 0 with *out, or an errno.
 */
int  serial_line_adopt(int fd, serial_writable_fn writable, void *arg, struct serial_line **out);

/* Results of serial_line_read besides a byte count. */
#define SERIAL_EOF   0
#define SERIAL_WOKEN (-1)     /* serial_line_wake was called (or a signal came) */
#define SERIAL_ERROR (-2)     /* another error; errno-style code in *err */

/*
 * Waits for bytes (and, when asked, for room to write, reported through the writable
 * function) and reads up to n of them. Returns the count, SERIAL_EOF, SERIAL_WOKEN or
 * SERIAL_ERROR. Reading thread only.
 */
ssize_t serial_line_read(struct serial_line *sl, void *buf, size_t n, int *err);
/* Sleeps up to ms milliseconds unless woken; 1 when woken. Reading thread only. */
int  serial_line_pause(struct serial_line *sl, int ms);
/* Makes the reader's current or next wait return SERIAL_WOKEN. Any thread. */
void serial_line_wake(struct serial_line *sl);
/* Wake-ups asked and not yet seen by the reader are forgotten (the reader calls it after one). */
void serial_line_wake_clear(struct serial_line *sl);

/* Writes what the line takes now: the count (possibly 0), or -errno (EAGAIN never: 0). */
ssize_t serial_line_write(struct serial_line *sl, const void *buf, size_t n);
/* Asks the reader to report room to write once (any thread). */
void serial_line_want_write(struct serial_line *sl);

/* The line's output speed in bits per second (0 when the host does not say). */
int  serial_line_speed(struct serial_line *sl);

/* Closes the descriptor and frees the record; nothing may use it afterwards. */
void serial_line_close(struct serial_line *sl);

#ifdef __cplusplus
}
#endif

#endif
