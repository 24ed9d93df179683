/*
 * The stack's kernel printf: whole lines assembled by the stack-context holder and sent to
 * the system log as one record each; standard output from the process's first thread.
 *
 * Stack code calls it by its usual names, `printf` and `vprintf`. The symbols are nw_printf and
 * nw_vprintf, reached through function-like macros, so that nothing else in the process (the
 * platform layer, the C library, test harnesses) ever calls the stack's printf by accident: the
 * C library's printf stays what it is. The C headers are taken in first, so that their own
 * declarations and their #undef of these names cannot undo the macros later.
 */
#ifndef SYS_KERN_PRINTF_H
#define SYS_KERN_PRINTF_H

#include <stdarg.h>
#include <stdio.h>
#ifdef __cplusplus
#include <cstdio>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int nw_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int nw_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

/* Size of the holder's line buffer: longer lines are written directly. */
#define LINEBUF_SIZE 128

#ifdef __cplusplus
}
#endif

#undef printf
#undef vprintf
#define printf(...)  nw_printf(__VA_ARGS__)
#define vprintf(...) nw_vprintf(__VA_ARGS__)

#endif
