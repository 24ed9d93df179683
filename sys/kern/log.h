/*
 * Logging: the BSD log levels carried to the platform's system log, the console copies,
 * the autoconfiguration printers drivers use, and panic.
 *
 * Levels 0 (emergency) to 7 (debug); the system-log severity is the level minus 1 from level
 * 2 on (3, error, arrives as 2; 6, info, as 5) and the level itself below. Every record uses
 * code 14 (LOG_SLOG_CODE).
 *
 * `log` keeps its name although the C library has log(double): it has C++ linkage and is an
 * overload beside the mathematical one, so neither hides the other. Everything else here has C
 * linkage.
 */
#ifndef SYS_KERN_LOG_H
#define SYS_KERN_LOG_H

#include <stdarg.h>
#include "plat/slog.h"
#include "sys/kern/printf.h"

#ifndef LOG_EMERG
#define LOG_EMERG   0
#define LOG_ALERT   1
#define LOG_CRIT    2
#define LOG_ERR     3
#define LOG_WARNING 4
#define LOG_NOTICE  5
#define LOG_INFO    6
#define LOG_DEBUG   7
#endif

#define LOG_SLOG_CODE SLOG_SETCODE(14, 0)   /* the code of every record the stack writes */

#ifdef __cplusplus
extern "C" {
#endif

struct device;

/* Severity of a level (without the standard-error bit). */
static inline int log_severity(int level)
{
    return level >= 2 ? level - 1 : level;
}

/* Exported: aprint_naive prints only when (boothowto & 0x70000) == 0x10000. */
extern int boothowto;
#define AB_SILENT_MASK 0x70000
#define AB_NAIVE       0x10000

/* The level of the last log, vlog or log_cons call, which addlog reuses. */
extern int last_level;

/* Each returns 0 or the errno of a failed write; all but log_init run in a deferral section. */
int vlog(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int log_cons(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int addlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* System log and standard error, for use before the stack's threads exist. */
int log_init(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Logs at severity 1 (critical), also on standard error, and ends the process. Broken invariants only. */
void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void vpanic(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0), noreturn));

/* Autoconfiguration printers: through the kernel printf. */
void aprint_normal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void aprint_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void aprint_naive(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void aprint_verbose(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void aprint_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* "xname: " and then the message. */
void aprint_error_dev(struct device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void aprint_verbose_dev(struct device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}

int log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#endif

#endif
