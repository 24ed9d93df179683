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

#define SLOG_SETCODE(major, minor) ((((major) & 0xfff) << 8) | ((minor) & 0xff))
#define SLOG_TEXTBIT 0x80000000u    /* slogb: the data is text */
#define SLOG_STDERR  0x100          /* severity bit: also write to standard error */

int slogf(int opcode, int severity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vslogf(int opcode, int severity, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int slogb(int opcode, int severity, void *data, size_t size);

/*
 * Where the log goes: KORVAN_SLOG names a file (appended, one line per entry:
 * "<severity> <code in hex> <text>"); without it, entries go to the host's syslog.
 * plat_slog_open re-reads the setting (tests call it after changing the variable).
 */
void plat_slog_open(void);

#ifdef __cplusplus
}
#endif

#endif
