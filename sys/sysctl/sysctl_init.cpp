// Start of the tree from the start-up table of setup functions, and the client entry.
#include <cerrno>
#include <cstring>
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

// Bounds of the start-up table, provided by the linker; weak so that a program without any
// entry still links.
extern "C" const struct sysctl_setup_entry *const __start_korvan_sysctl_setup[] __attribute__((weak));
extern "C" const struct sysctl_setup_entry *const __stop_korvan_sysctl_setup[] __attribute__((weak));

namespace {

// Order of the table: rank, then name, then place (identical entries run once each).
bool before(const struct sysctl_setup_entry *const *a, const struct sysctl_setup_entry *const *b)
{
    if ((*a)->rank != (*b)->rank)
        return (*a)->rank < (*b)->rank;
    int c = std::strcmp((*a)->name, (*b)->name);
    return c != 0 ? c < 0 : a < b;
}

}  // namespace

extern "C" {

int sysctl_setup_done(void) { return (sysctl_root.sysctl_flags & CTLFLAG_PERMANENT) != 0; }

void sysctl_init(void)
{
    sysctl_root.sysctl_num = CREATE_BASE;
    const struct sysctl_setup_entry *const *b = __start_korvan_sysctl_setup;
    const struct sysctl_setup_entry *const *e = __stop_korvan_sysctl_setup;
    if (b == nullptr || e == nullptr)
        e = b;
    // The table is small and read-only: each round runs the least entry after the last one run.
    const struct sysctl_setup_entry *const *last = nullptr;
    for (;;) {
        const struct sysctl_setup_entry *const *next = nullptr;
        for (auto p = b; p != e; ++p)
            if ((last == nullptr || before(last, p)) && (next == nullptr || before(p, next)))
                next = p;
        if (next == nullptr)
            break;
        (*next)->fn(nullptr);
        last = next;
    }
    sysctl_root.sysctl_flags |= CTLFLAG_PERMANENT;
}

int sys___sysctl(struct lwp *l, const struct sys___sysctl_args *uap)
{
    size_t offered = uap->oldlenp != nullptr ? *uap->oldlenp : 0;
    if (uap->namelen < 1 || uap->namelen > CTL_MAXNAME)
        return EINVAL;
    int name[CTL_MAXNAME];
    int error = sysctl_copyin(l, uap->name, name, uap->namelen * sizeof(int));
    if (error != 0)
        return error;
    size_t oldlen = offered;
    error = sysctl_dispatch(name, uap->namelen, uap->oldv, &oldlen, uap->newv, uap->newlen, name, l, nullptr);
    if (uap->oldlenp != nullptr)
        *uap->oldlenp = oldlen;
    if (error != 0)
        return error;
    if (uap->oldv != nullptr && oldlen > offered)
        return ENOMEM;
    return 0;
}

}  // extern "C"
