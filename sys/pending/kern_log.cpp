// Weak stand-ins for logging and panic until the kernel services land; the real ones replace
// them. They write straight to the system log (and abort for panic).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "plat/slog.h"
#include "sys/log.h"

namespace {
void standin_vlog(int level, bool to_stderr, const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    vslogf(SLOG_SETCODE(14, 0), log_severity(level), fmt, ap);
    if (to_stderr) {
        std::vfprintf(stderr, fmt, copy);
        std::fputc('\n', stderr);
    }
    va_end(copy);
}
} // namespace

__attribute__((weak)) int log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    standin_vlog(level, false, fmt, ap);
    va_end(ap);
    return 0;
}

extern "C" __attribute__((weak)) int log_init(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    standin_vlog(level, true, fmt, ap);
    va_end(ap);
    return 0;
}

extern "C" __attribute__((weak)) void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    standin_vlog(LOG_CRIT, true, fmt, ap);
    va_end(ap);
    std::abort();
}
