/* The system log: severity, code and text to a sink that tests can read. */
#ifndef PLAT_SLOG_H
#define PLAT_SLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SLOG_SHUTDOWN 0
#define SLOG_CRITICAL 1
#define SLOG_ERROR    2
#define SLOG_WARNING  3
#define SLOG_NOTICE   4
#define SLOG_INFO     5
#define SLOG_DEBUG1   6
#define SLOG_DEBUG2   7

#define SLOG_SEVMASK  0x7           /* the severity proper */
#define SLOG_STDERR   0x8           /* severity bit: also write the text (and a newline) to standard error */

#define SLOG_SETCODE(major, minor) ((((major) & 0xfff) << 8) | ((minor) & 0xff))
#define SLOG_TEXTBIT 0x80000000u    /* opcode bit for slogb: the data is text */

/*
 * Each call makes one entry. slogf and vslogf return the length of the text, slogb its size,
 * or -1 with errno (EINVAL for a null format or data). A trailing newline of the text is
 * dropped and newlines inside it become spaces, so that an entry is one line. slogb data that
 * is not text (no SLOG_TEXTBIT, and bytes other than printable ones and a final NUL) is logged
 * as hexadecimal. Any thread may log; a call never waits for a slow reader: a log that cannot
 * take an entry at once (a full syslog socket, a full pipe on standard error) drops it.
 */
int slogf(int opcode, int severity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vslogf(int opcode, int severity, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int slogb(int opcode, int severity, void *data, size_t size);

/*
 * Where the log goes: KORVAN_SLOG names a file (appended, one line per entry:
 * "<severity> <code in hex> <text>"); without it, entries go to the host's syslog (facility
 * daemon, the severities mapped to syslog's levels). plat_slog_open re-reads the setting (tests
 * call it after changing the variable).
 */
void plat_slog_open(void);

/* Entries dropped because a sink could not take them at once. */
unsigned long plat_slog_dropped(void);

#ifdef __cplusplus
}
#endif

#endif
