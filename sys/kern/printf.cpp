// The kernel printf: standard output from the process's first thread; elsewhere whole lines to
// the system log. The stack-context holder assembles lines in linebuf and sends each as one
// record; other threads write each call directly.
#include "sys/kern/printf.h"

#include "plat/kernel.h"
#include "plat/slog.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/log.h"
#include "sys/kern/work_thread.h"

namespace {

// Used by the stack-context holder only.
char linebuf[LINEBUF_SIZE];
int linebuf_fill;

constexpr int holder_severity = SLOG_INFO | SLOG_STDERR;
constexpr int direct_severity = SLOG_INFO;

bool holds_stack_context(struct work_thread *wtp)
{
    return wtp != nullptr && wtp->stk_context;
}

int write_direct(struct work_thread *wtp, const char *fmt, va_list ap)
{
    va_list count;
    va_copy(count, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, count);
    va_end(count);
    defer_section section(wtp);
    vslogf(LOG_SLOG_CODE, direct_severity, fmt, ap);
    return n;
}

// Sends what linebuf holds (terminated, without its newline) as one record; `size` counts the
// terminating NUL.
void send_line(struct work_thread *wtp, int size)
{
    defer_section section(wtp);
    slogb((int)(LOG_SLOG_CODE | SLOG_TEXTBIT), holder_severity, linebuf, (size_t)size);
    linebuf_fill = 0;
}

// Formats behind the partial line: -1 when it did not fit (linebuf unchanged), else the count.
int assemble(struct work_thread *wtp, const char *fmt, va_list ap)
{
    int room = LINEBUF_SIZE - linebuf_fill;
    va_list try_ap;
    va_copy(try_ap, ap);
    int n = std::vsnprintf(linebuf + linebuf_fill, (size_t)room, fmt, try_ap);
    va_end(try_ap);
    if (n < 0)
        return n;
    if (n >= room) {
        linebuf[linebuf_fill] = '\0';
        return -1;
    }
    if (n == 0)
        return 0;
    linebuf_fill += n;
    if (linebuf[linebuf_fill - 1] == '\n') {
        linebuf[linebuf_fill - 1] = '\0';
        send_line(wtp, linebuf_fill);
    }
    return n;
}

} // namespace

extern "C" int nw_vprintf(const char *fmt, va_list ap)
{
    struct work_thread *wtp = nw_thread_istracked();
    if (!holds_stack_context(wtp))
        return write_direct(wtp, fmt, ap);
    int n = assemble(wtp, fmt, ap);
    if (n != -1)
        return n;
    if (linebuf_fill == 0)
        return write_direct(wtp, fmt, ap);
    // A partial line is waiting: send it as it is and start again in the empty buffer.
    send_line(wtp, linebuf_fill + 1);
    n = assemble(wtp, fmt, ap);
    return n == -1 ? write_direct(wtp, fmt, ap) : n;
}

extern "C" int nw_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n;
    if (plat_thread_id() == 1) {
        n = std::vfprintf(stdout, fmt, ap);
        std::fflush(stdout);
    } else {
        n = nw_vprintf(fmt, ap);
    }
    va_end(ap);
    return n;
}
