/*
 * kern.mbuf: the sizes of mbufs and clusters, the tunable limits of the two pools, and mbstat.
 * The exported variables are listed here too, for tools that read them by name.
 */
#include <errno.h>

#include "sys/sysctl/nlist.h"
#include "sys/mem/mbuf.h"
#include "sys/sysctl/sysctl.h"

NLIST_EXPORT(mbpool);
NLIST_EXPORT(mbstat);
NLIST_EXPORT(mclbytes);
NLIST_EXPORT(mclpool);
NLIST_EXPORT(msize);

extern "C" {

/* nmbclusters, mblowat and mcllowat: read the value, and apply a new one through its check. */
int sysctl_kern_mbuf(SYSCTLFN_ARGS)
{
    int value;
    int (*apply)(int);
    switch (rnode->sysctl_num) {
    case MBUF_NMBCLUSTERS:
        value = nmbclusters;
        apply = mbuf_set_nmbclusters;
        break;
    case MBUF_MBLOWAT:
        value = mblowat;
        apply = mbuf_set_mblowat;
        break;
    case MBUF_MCLLOWAT:
        value = mcllowat;
        apply = mbuf_set_mcllowat;
        break;
    default:
        return EOPNOTSUPP;
    }
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    return apply(value);
}

/* stats: a copy of mbstat taken while other threads keep counting. */
int sysctl_kern_mbuf_stats(SYSCTLFN_ARGS)
{
    struct mbstat st;
    mbstat_read(&st);
    return sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &st, sizeof st);
}

void sysctl_kern_mbuf_setup(struct sysctllog **log)
{
    const int kern = 1;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "mbuf",
                   "mbuf control variables", nullptr, 0, nullptr, 0, kern, KERN_MBUF, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_INT, "msize",
                   "mbuf base size", nullptr, 0, &msize, sizeof msize, kern, KERN_MBUF, MBUF_MSIZE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_INT, "mclbytes",
                   "mbuf cluster size", nullptr, 0, &mclbytes, sizeof mclbytes, kern, KERN_MBUF, MBUF_MCLBYTES,
                   CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "nmbclusters",
                   "Limit on the number of mbuf clusters", sysctl_kern_mbuf, 0, nullptr, 0, kern, KERN_MBUF,
                   MBUF_NMBCLUSTERS, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "mblowat",
                   "mbuf low water mark", sysctl_kern_mbuf, 0, nullptr, 0, kern, KERN_MBUF, MBUF_MBLOWAT, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "mcllowat",
                   "mbuf cluster low water mark", sysctl_kern_mbuf, 0, nullptr, 0, kern, KERN_MBUF, MBUF_MCLLOWAT,
                   CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "mbuf allocation statistics",
                   sysctl_kern_mbuf_stats, 0, nullptr, sizeof(struct mbstat), kern, KERN_MBUF, MBUF_STATS, CTL_EOL);
}

} // extern "C"

SYSCTL_SETUP(sysctl_kern_mbuf_setup);
