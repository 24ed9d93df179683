// net.key: the key engine's parameters, and the SA and policy dumps. The SA dump carries the
// keys, so only the superuser may read it.
#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_internal.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// Publishes the key engine's integer parameters under net.key and serves two read-only dumps, of
// the security associations and of the policies. A dump handler checks the request, collects the
// records in a key_buf and hands them to copy_dump, which follows the sysctl size rules. The
// parameter nodes are bound straight to the engine's variables. The two setup functions run in
// rank order, because the dump nodes hang under the key node that the first one creates.
pid_t caller_pid(struct lwp *l) { return l != nullptr ? l->l_ctp.info.pid : 0; }

// Hands out a built dump as the sysctl protocol wants it: the size probe, or as much as fits
// with ENOMEM when it does not all fit.
int copy_dump(struct lwp *l, const uint8_t *data, size_t len, void *oldp, size_t *oldlenp)
{
    // With no buffer the caller only wants the size. The dump has been built by then, so this is
    // its exact length now, though a later call may find more.
    if (oldp == nullptr) {
        *oldlenp = len;
        return 0;
    }
    size_t given = *oldlenp;
    // With 400 bytes of dump and room for 256, the caller gets the first 256, a length of 256 and
    // ENOMEM. The cut may fall inside a record.
    size_t n = len < given ? len : given;
    if (n > 0)
        if (int error = sysctl_copyout(l, data, oldp, n))
            return error;
    *oldlenp = n;
    return len > given ? ENOMEM : 0;
}

int sysctl_net_key_dumpsa(SYSCTLFN_ARGS)
{
    // A query is answered first, before the tests for writes and for the type range could refuse
    // it.
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (newp != nullptr)
        return EPERM;
    // Comes before the dump is built, so no key is copied for a caller who is refused.
    if (l != nullptr && kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) != 0)
        return EPERM;
    if (namelen != 1)
        return EINVAL;
    // The one name component is the SA type. It is checked as an int because the cast to 8 bits
    // would turn 256 into 0.
    if (name[0] < 0 || name[0] > 0xff)
        return EINVAL;
    key_buf out;
    if (int error = key_dumpsa_flat(static_cast<uint8_t>(name[0]), static_cast<uint32_t>(caller_pid(l)), out))
        return error;
    return copy_dump(l, out.data(), out.len(), oldp, oldlenp);
}

int sysctl_net_key_dumpsp(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (newp != nullptr)
        return EPERM;
    // Unlike the SA dump, this one takes no further name component and covers all policies.
    if (namelen != 0)
        return EINVAL;
    int error;
    struct mbuf *records = key_spd_records(SADB_X_SPDDUMP, static_cast<uint32_t>(caller_pid(l)), &error);
    if (records == nullptr)
        return error;
    key_buf out;
    // Joins the separate records into one flat run of bytes. The loop goes on after a failed put,
    // so that every record is still freed; the failure is picked up by ok() afterwards.
    for (struct mbuf *r = records, *next; r != nullptr; r = next) {
        next = r->m_nextpkt;
        // Detaches the record from its successor, which next already holds, before it is copied
        // and freed.
        r->m_nextpkt = nullptr;
        if (uint8_t *p = out.put(static_cast<size_t>(r->m_pkthdr.len)))
            m_copydata(r, 0, r->m_pkthdr.len, p);
        m_freem(r);
    }
    if (!out.ok())
        return ENOBUFS;
    return copy_dump(l, out.data(), out.len(), oldp, oldlenp);
}

// With no handler given, the generic sysctl code reads and writes var itself, so var must live as
// long as the permanent node.
void int_leaf(struct sysctllog **log, const char *nm, const char *desc, int num, int *var)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, nm, desc, nullptr, 0,
                   var, sizeof *var, CTL_NET, CTL_NET_KEY, num, CTL_EOL);
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_keyv2_setup);

void sysctl_net_keyv2_setup(struct sysctllog **log)
{
    // Parents come before children: net, then key, then the leaves addressed below both.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "key", "PF_KEY related settings",
                   nullptr, 0, nullptr, 0, CTL_NET, CTL_NET_KEY, CTL_EOL);
    int_leaf(log, "debug", "Enable key debugging output", KEYCTL_DEBUG_LEVEL, &key_debug_level);
    // The same limit also bounds the search for a free policy id in key_getnewspid, so lowering it
    // affects policy adds too.
    int_leaf(log, "spi_try", "Number of times to try allocating a random SPI", KEYCTL_SPI_TRY, &key_spi_trycnt);
    int_leaf(log, "spi_min_value", "Lowest SPI value handed out", KEYCTL_SPI_MIN_VALUE, &key_spi_minval);
    int_leaf(log, "spi_max_value", "Highest SPI value handed out", KEYCTL_SPI_MAX_VALUE, &key_spi_maxval);
    int_leaf(log, "random_int", "Timer runs between reseeds of the random source", KEYCTL_RANDOM_INT,
             &key_int_random);
    int_leaf(log, "larval_lifetime", "Seconds a larval SA lives", KEYCTL_LARVAL_LIFETIME, &key_larval_lifetime);
    int_leaf(log, "blockacq_count", "Acquires suppressed between two acquire messages", KEYCTL_BLOCKACQ_COUNT,
             &key_blockacq_count);
    int_leaf(log, "blockacq_lifetime", "Seconds an acquire record lives", KEYCTL_BLOCKACQ_LIFETIME,
             &key_blockacq_lifetime);
    int_leaf(log, "esp_keymin", "Smallest ESP key in bits proposed", KEYCTL_ESP_KEYMIN, &ipsec_esp_keymin);
    int_leaf(log, "esp_auth", "ESP proposals carry authentication", KEYCTL_ESP_AUTH, &ipsec_esp_auth);
    int_leaf(log, "ah_keymin", "Smallest AH key in bits proposed", KEYCTL_AH_KEYMIN, &ipsec_ah_keymin);
    int_leaf(log, "prefered_oldsa", "Prefer the oldest SA for output", KEYCTL_PREFERED_OLDSA, &key_prefered_oldsa);
}

// After the parameters' setup, which makes the key node.
SYSCTL_SETUP_RANK(sysctl_net_key_compat_setup, 3);

void sysctl_net_key_compat_setup(struct sysctllog **log)
{
    // Both dump nodes have a handler but no data pointer and a size of 0, since their contents are
    // built anew on each read.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "dumpsa",
                   "Security associations with their keys (superuser only)", sysctl_net_key_dumpsa, 0, nullptr, 0,
                   CTL_NET, CTL_NET_KEY, KEYCTL_DUMPSA, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "dumpsp", "Security policies",
                   sysctl_net_key_dumpsp, 0, nullptr, 0, CTL_NET, CTL_NET_KEY, KEYCTL_DUMPSP, CTL_EOL);
}

}  // extern "C"
