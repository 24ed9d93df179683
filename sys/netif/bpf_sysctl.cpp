// net.bpf: the largest buffer a descriptor may ask for, the capture statistics, and one peer
// record per descriptor for listing tools (privileged).
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/netif/bpf_impl.h"
#include "sys/netif/if.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// Both bounds are inclusive: writing 32 or 16777216 to maxbufsize is accepted, 31 or 16777217
// gives EINVAL.
constexpr int kMinBufsize = 32;
constexpr int kMaxBufsize = 16 * 1024 * 1024;

void peer_record(const struct bpf_d *d, struct bpf_d_ext *e)
{
    // The whole struct goes out to the caller, so padding and the tail of the name must not carry
    // old stack bytes.
    std::memset(e, 0, sizeof *e);
    e->bde_bufsize = static_cast<int32_t>(d->bd_bufsize);
    e->bde_promisc = d->bd_promisc;
    e->bde_state = d->bd_state;
    e->bde_immediate = d->bd_immediate;
    e->bde_hdrcmplt = static_cast<int32_t>(d->bd_hdrcmplt);
    e->bde_seesent = static_cast<int32_t>(d->bd_seesent);
    e->bde_pid = static_cast<int32_t>(d->bd_pid);
    // tap_all adds to this counter without holding bpf_mutex, hence the atomic load; catchpacket
    // changes the other two under the mutex.
    e->bde_rcount = __atomic_load_n(&d->bd_rcount, __ATOMIC_RELAXED);
    e->bde_dcount = d->bd_dcount;
    e->bde_ccount = d->bd_ccount;
    // A descriptor with no tap keeps the empty name; stopping one byte short leaves the zero from
    // the memset as terminator.
    if (d->bd_bif != nullptr)
        std::memcpy(e->bde_ifname, d->bd_bif->bif_ifp->if_xname, strnlen(d->bd_bif->bif_ifp->if_xname, sizeof e->bde_ifname - 1));
    e->bde_nd = d->bd_nd;
}

}  // namespace

extern "C" {

int sysctl_net_bpf_maxbufsize(SYSCTLFN_ARGS)
{
    // The lookup works on a local copy, so a value out of range never reaches bpf_maxbufsize.
    int value = bpf_maxbufsize;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < kMinBufsize || value > kMaxBufsize)
        return EINVAL;
    bpf_maxbufsize = value;
    return 0;
}

// Takes two name components, the record size the caller expects and the most records it wants, and
// walks bpf_list from the newest descriptor.
int sysctl_net_bpf_peers(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 2)
        return EINVAL;
    if (l != nullptr && kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE,
                                                KAUTH_REQ_NETWORK_INTERFACE_GETPRIV, nullptr, nullptr, nullptr) != 0)
        return EPERM;
    int elem_size = name[0], elem_count = name[1];
    if (elem_size <= 0 || elem_count < 0)
        return EINVAL;
    char *dp = static_cast<char *>(oldp);
    // Without an old buffer room stays 0, so the loop copies nothing and only adds up the size
    // needed.
    size_t room = oldp != nullptr && oldlenp != nullptr ? *oldlenp : 0;
    size_t needed = 0;
    const auto size = static_cast<size_t>(elem_size);
    for (struct bpf_d *d = bpf_list; d != nullptr && elem_count > 0; d = d->bd_next) {
        // With elem_size 100, room 250 and three descriptors, two records are copied, 50 bytes
        // stay unused and needed ends at 300.
        if (dp != nullptr && room >= size) {
            struct bpf_d_ext e;
            peer_record(d, &e);
            // A smaller elem_size gets a truncated record; with a larger one dp still advances by
            // the full size, leaving the excess bytes unwritten.
            size_t n = size < sizeof e ? size : sizeof e;
            if (int err = sysctl_copyout(l, &e, dp, n))
                return err;
            dp += size;
            room -= size;
        }
        needed += size;
        // INT_MAX means no limit, so the count is left alone.
        if (elem_count != INT_MAX)
            elem_count--;
    }
    if (oldlenp != nullptr)
        *oldlenp = needed;
    return 0;
}

void sysctl_net_bpf_setup(struct sysctllog **log)
{
    const struct sysctlnode *node = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    // Stores the new node in node, the parent of the three entries below; if it stays null they
    // are not created.
    sysctl_createv(log, 0, nullptr, &node, CTLFLAG_PERMANENT, CTLTYPE_NODE, "bpf", "BPF options", nullptr, 0,
                   nullptr, 0, CTL_NET, CTL_CREATE, CTL_EOL);
    if (node == nullptr)
        return;
    sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "maxbufsize",
                   "Maximum size for data capture buffer", sysctl_net_bpf_maxbufsize, 0, &bpf_maxbufsize,
                   sizeof bpf_maxbufsize, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "BPF stats", nullptr, 0,
                   bpf_gstats, sizeof bpf_gstats, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "peers", "BPF peers",
                   sysctl_net_bpf_peers, 0, nullptr, 0, CTL_CREATE, CTL_EOL);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_bpf_setup);
