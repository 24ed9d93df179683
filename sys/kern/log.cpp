// Logging: BSD levels to system-log severities, console copies, addlog, panic and the
// autoconfiguration printers.
#include "sys/kern/log.h"

#include <cerrno>
#include <cstdlib>

#include "plat/slog.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/work_thread.h"

int boothowto;
int last_level = LOG_INFO;

namespace {

// Every writer of last_level may be on another thread; a torn level is harmless but a data
// race is not, so it is kept with relaxed atomics.
void set_last_level(int level)
{
    __atomic_store_n(&last_level, level, __ATOMIC_RELAXED);
}

int write_record(int severity, const char *fmt, va_list ap)
{
    return vslogf(LOG_SLOG_CODE, severity, fmt, ap) < 0 ? errno : 0;
}

int log_section(int level, int extra, const char *fmt, va_list ap)
{
    defer_section section(nw_thread_istracked());
    set_last_level(level);
    return write_record(log_severity(level) | extra, fmt, ap);
}

} // namespace

int log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int error = log_section(level, 0, fmt, ap);
    va_end(ap);
    return error;
}

extern "C" int vlog(int level, const char *fmt, va_list ap)
{
    return log_section(level, 0, fmt, ap);
}

extern "C" int log_cons(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int error = log_section(level, SLOG_STDERR, fmt, ap);
    va_end(ap);
    return error;
}

extern "C" int addlog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int level = __atomic_load_n(&last_level, __ATOMIC_RELAXED);
    int error;
    {
        defer_section section(nw_thread_istracked());
        error = write_record(log_severity(level), fmt, ap);
    }
    va_end(ap);
    return error;
}

extern "C" int log_init(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    set_last_level(level);
    int error = write_record(log_severity(level) | SLOG_STDERR, fmt, ap);
    va_end(ap);
    return error;
}

extern "C" void vpanic(const char *fmt, va_list ap)
{
    // A panic while panicking (the log itself broke) must still end the process. The message
    // also goes to standard error: it is the last word of a process that is about to end.
    static int panicking;
    if (__atomic_exchange_n(&panicking, 1, __ATOMIC_ACQ_REL) == 0)
        vslogf(LOG_SLOG_CODE, SLOG_CRITICAL | SLOG_STDERR, fmt, ap);
    std::abort();
}

extern "C" void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vpanic(fmt, ap);
}
