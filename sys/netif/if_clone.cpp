// Interface names and cloners: the name lookup with its mapping of "en" names onto Ethernet
// interfaces, creating and destroying pseudo-interfaces by name, the interface list request,
// and the sysctl nodes of the protocol input queues.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sys/kern/copy.h"
#include "sys/kern/lwp.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/socket_defs.h"
#include "sys/standin/inet6.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

// Turns interface names into interfaces and lets registered cloners make and remove
// pseudo-interfaces. A lookup enters at ifunit, which bounds the name; ifunit_iter then tries it
// as an index, as an exact name and last as an "enN" alias through en_map. if_clone_create and
// if_clone_destroy split a name with if_clone_lookup, check it with ifunit and hand over to the
// cloner's own function, so a cloner has to be attached before its names work. The list requests
// walk the same interface and cloner lists and copy fixed or sized records out to the client.
int if_cloners_count;

}  // extern "C"

namespace {

// The newest cloner stands first. Each le_prev holds the address of the pointer that leads to its
// element, so removing the first one needs no special case.
struct {
    struct if_clone *lh_first;
} if_cloners;

// Fifteen digits stay below 10 to the 15th, so the sum in digits_value cannot overflow 64 bits.
constexpr size_t kMaxDigits = 15;

// The value of a name made only of decimal digits (at most kMaxDigits), or false.
bool digits_value(const char *s, uint64_t *v)
{
    size_t n = 0;
    uint64_t x = 0;
    for (; s[n] != '\0'; n++) {
        // A sixteenth digit fails just as a letter does, and the caller's value is left untouched.
        if (s[n] < '0' || s[n] > '9' || n >= kMaxDigits)
            return false;
        x = x * 10 + static_cast<uint64_t>(s[n] - '0');
    }
    // Without this test a bare "en" would pass as number 0 in ifunit_iter.
    if (n == 0)
        return false;
    *v = x;
    return true;
}

// Only the first character after "en" is tested: "en0" and "en1x" match, "enc0" does not.
bool en_digit_name(const char *name)
{
    return name[0] == 'e' && name[1] == 'n' && name[2] >= '0' && name[2] <= '9';
}

// Inactive interfaces are passed over, so a name can be unknown here while its interface is still
// on the list.
struct ifnet *by_name(const char *name)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
        if (if_is_active(ifp) && std::strncmp(ifp->if_xname, name, IFNAMSIZ) == 0)
            return ifp;
    return nullptr;
}

// "enN": the N-th Ethernet interface, counting the interfaces named "en" and a number below N
// as taken. N is bounded by the interfaces that exist, so the walk is bounded by them too.
struct ifnet *en_map(uint64_t n)
{
    // The two counts are disjoint, an "en" name going first whatever its type. With active wm0,
    // en0 and wm1, all Ethernet, they are 2 and 1, so N may run from 0 to 2.
    uint64_t ethers = 0, en_named = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (!if_is_active(ifp))
            continue;
        if (en_digit_name(ifp->if_xname))
            en_named++;
        else if (ifp->if_type == IFT_ETHER)
            ethers++;
    }
    if (n >= ethers + en_named)
        return nullptr;
    // Each existing "enK" below N uses up one number. For "en2" with wm0, en0 and wm1, pos starts
    // at 2 and en0 lowers it to 1; the walk below then passes wm0, skips en0 and returns wm1.
    uint64_t pos = n;
    char name[IFNAMSIZ + 8];
    for (uint64_t k = 0; k < n; k++) {
        std::snprintf(name, sizeof name, "en%llu", static_cast<unsigned long long>(k));
        // Depth 1 limits this to interfaces that really bear the name; depth 0 would lead back
        // into en_map and count aliases as taken.
        if (ifunit_iter(name, 1) != nullptr)
            pos--;
    }
    IFNET_FOREACH(ifp) {
        if (!if_is_active(ifp) || ifp->if_type != IFT_ETHER || en_digit_name(ifp->if_xname))
            continue;
        if (pos-- == 0)
            return ifp;
    }
    return nullptr;
}

// The space one interface-list record of an address takes in the older list forms.
size_t old_entry_size(unsigned long cmd, const struct sockaddr *sa)
{
    // A missing or short address takes the 16-byte name and a 16-byte address field.
    if (sa == nullptr || sa->sa_len <= 16)
        return 32;
    // Zero means no record at all, as the oldest form has no place for a longer address. The other
    // form grows with it: a 28-byte address gives 44.
    return cmd == OSIOCGIFCONF ? 0 : 16 + sa->sa_len;
}

}  // namespace

extern "C" {

// Depth 0 allows the "enN" alias and any other depth forbids it. The order matters: an all-digit
// name is settled as an index and never compared with interface names.
struct ifnet *ifunit_iter(const char *name, int depth)
{
    uint64_t idx;
    if (digits_value(name, &idx)) {
        // Compared at 64 bits before the cast below, since 4294967297 would otherwise narrow to
        // index 1.
        if (idx >= static_cast<uint64_t>(if_indexlim))
            return nullptr;
        struct ifnet *ifp = if_byindex(static_cast<unsigned>(idx));
        return ifp != nullptr && if_is_active(ifp) ? ifp : nullptr;
    }
    if (struct ifnet *ifp = by_name(name))
        return ifp;
    // An interface that bears the name itself has already been returned above, so an alias never
    // hides it.
    if (!dravel_enmap || depth != 0 || name[0] != 'e' || name[1] != 'n')
        return nullptr;
    uint64_t n;
    if (!digits_value(name + 2, &n))
        return nullptr;
    return en_map(n);
}

struct ifnet *ifunit(const char *name)
{
    char buf[IFNAMSIZ + 1];
    // A longer name is cut to IFNAMSIZ characters and terminated by hand, because strncpy adds no
    // terminator then. The cut name still cannot match a terminated if_xname, as by_name compares
    // all IFNAMSIZ characters.
    std::strncpy(buf, name, IFNAMSIZ);
    buf[IFNAMSIZ] = '\0';
    return ifunit_iter(buf, 0);
}

// The cloner must not be on the list already. Names are not checked for duplicates; the one
// attached last is found first.
void if_clone_attach(struct if_clone *ifc)
{
    ifc->ifc_list.le_next = if_cloners.lh_first;
    if (ifc->ifc_list.le_next != nullptr)
        ifc->ifc_list.le_next->ifc_list.le_prev = &ifc->ifc_list.le_next;
    ifc->ifc_list.le_prev = &if_cloners.lh_first;
    if_cloners.lh_first = ifc;
    if_cloners_count++;
}

void if_clone_detach(struct if_clone *ifc)
{
    // A null le_prev marks a cloner that is off the list, so a second detach changes neither the
    // list nor the count.
    if (ifc->ifc_list.le_prev == nullptr)
        return;
    if (ifc->ifc_list.le_next != nullptr)
        ifc->ifc_list.le_next->ifc_list.le_prev = ifc->ifc_list.le_prev;
    *ifc->ifc_list.le_prev = ifc->ifc_list.le_next;
    ifc->ifc_list.le_next = nullptr;
    ifc->ifc_list.le_prev = nullptr;
    if_cloners_count--;
}

// Splits a name into prefix and unit: "vlan12" gives a prefix of 4 characters and unit 12. Null
// means a malformed name or no such cloner, and *unitp is written only on success.
struct if_clone *if_clone_lookup(const char *name, int *unitp)
{
    if (name[0] == '\0' || (name[0] >= '0' && name[0] <= '9'))
        return nullptr;
    size_t plen = 0;
    while (name[plen] != '\0' && !(name[plen] >= '0' && name[plen] <= '9'))
        plen++;
    // A name without a unit number, such as "vlan", is refused.
    if (plen >= IFNAMSIZ || name[plen] == '\0')
        return nullptr;
    struct if_clone *found = nullptr;
    // The lengths must be equal too, or a cloner "vlan" would also take "vlanx0".
    for (struct if_clone *ifc = if_cloners.lh_first; ifc != nullptr; ifc = ifc->ifc_list.le_next)
        if (static_cast<size_t>(ifc->ifc_namelen) == plen && std::strncmp(ifc->ifc_name, name, plen) == 0) {
            found = ifc;
            break;
        }
    if (found == nullptr)
        return nullptr;
    // The unit is worked out wider than an int: 214748364 followed by 8 or 9 would not fit.
    int64_t unit = 0;
    size_t i = plen;
    for (; name[i] != '\0' && i < IFNAMSIZ - 1; i++) {
        if (name[i] < '0' || name[i] > '9')
            return nullptr;
        unit = unit * 10 + (name[i] - '0');
        if (unit > INT32_MAX)
            return nullptr;
    }
    // Characters left over mean the name does not fit IFNAMSIZ with its terminator.
    if (name[i] != '\0')
        return nullptr;
    if (unitp != nullptr)
        *unitp = static_cast<int>(unit);
    return found;
}

int if_clone_create(const char *name)
{
    int unit;
    struct if_clone *ifc = if_clone_lookup(name, &unit);
    if (ifc == nullptr)
        return EINVAL;
    // ifunit also resolves "enN" aliases, so a name that only maps onto an existing interface
    // counts as taken.
    if (ifunit(name) != nullptr)
        return EEXIST;
    return ifc->ifc_create(ifc, unit);
}

// The errors come in a fixed order: EINVAL for a name no cloner owns, ENXIO for a missing
// interface, EOPNOTSUPP for a cloner that cannot destroy.
int if_clone_destroy(const char *name)
{
    struct if_clone *ifc = if_clone_lookup(name, nullptr);
    if (ifc == nullptr)
        return EINVAL;
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    if (ifc->ifc_destroy == nullptr)
        return EOPNOTSUPP;
    return ifc->ifc_destroy(ifp);
}

int if_clone_list(char *dst, size_t n)
{
    size_t i = 0;
    // At most n records are written, each IFNAMSIZ bytes and padded with zeros. The caller is not
    // told how many there were; if_cloners_count holds the total.
    for (struct if_clone *ifc = if_cloners.lh_first; ifc != nullptr && i < n; ifc = ifc->ifc_list.le_next, i++) {
        char rec[IFNAMSIZ] = {};
        if (std::strlen(ifc->ifc_name) >= IFNAMSIZ)
            return ENAMETOOLONG;
        std::memcpy(rec, ifc->ifc_name, std::strlen(ifc->ifc_name));
        if (int err = copyout(rec, dst + i * IFNAMSIZ, IFNAMSIZ))
            return err;
    }
    return 0;
}

// Copies the whole address or nothing: on EFBIG the request is unchanged.
int ifreq_setaddr(unsigned long cmd, struct ifreq *ifr, const struct sockaddr *sa)
{
    auto c = static_cast<uint32_t>(cmd);
    // The room depends on the request's layout: 28 bytes for the two IPv6 requests, 16 for the
    // older short request, otherwise 128.
    size_t room = 128;
    if (c == SIOCGIFPSRCADDR_IN6 || c == SIOCGIFPDSTADDR_IN6)
        room = 28;
    else if (IOCPARM_LEN(c) == OIFREQ_SIZE)
        room = 16;
    if (sa->sa_len > room)
        return EFBIG;
    std::memcpy(&ifr->ifr_addr, sa, sa->sa_len);
    // Applied to the copy, so the address passed in keeps its own form.
    sa6_to_client(&ifr->ifr_addr);
    return 0;
}

// The list: one 144-byte request per address (or one with a zeroed union for an interface
// without addresses), written to the client's buffer while a whole record still fits.
int ifconf(unsigned long, void *data)
{
    auto *ifc = static_cast<struct ifconf *>(data);
    int32_t space = ifc->ifc_len;
    char *dst = nullptr;
    // ifc_buf is an offset from the current thread's message, not a pointer, and zero asks for the
    // size only.
    if (ifc->ifc_buf != 0 && curlwp != nullptr && curlwp->l_ctp.msg != nullptr)
        dst = static_cast<char *>(curlwp->l_ctp.msg) + ifc->ifc_buf;
    int32_t total = 0, written = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (strnlen(ifp->if_xname, IFNAMSIZ) >= IFNAMSIZ)
            return ENAMETOOLONG;
        struct ifaddr *ifa = ifp->if_addrlist.tqh_first;
        // The body runs once even when ifa is null, which gives an interface without addresses its
        // record.
        do {
            struct ifreq r;
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.ifr_name, ifp->if_xname, IFNAMSIZ);
            if (ifa != nullptr && ifa->ifa_addr != nullptr) {
                size_t n = ifa->ifa_addr->sa_len < sizeof r.ifr_ifru ? ifa->ifa_addr->sa_len : sizeof r.ifr_ifru;
                std::memcpy(&r.ifr_addr, ifa->ifa_addr, n);
                sa6_to_client(&r.ifr_addr);
            }
            total += IFREQ_SIZE;
            // total has already counted the record, whether it fits or not. With 300 bytes of
            // space two 144-byte records are written, as only 12 bytes remain after 288.
            if (dst != nullptr && space - written >= static_cast<int32_t>(IFREQ_SIZE)) {
                if (int err = copyout(&r, dst + written, sizeof r))
                    return err;
                written += IFREQ_SIZE;
            }
            if (ifa != nullptr)
                ifa = ifa->ifa_list.tqe_next;
        } while (ifa != nullptr);
    }
    // Without a buffer the client learns the size it needs, with one the bytes actually written.
    ifc->ifc_len = dst != nullptr ? written : total;
    return 0;
}

int compat_ifconf(unsigned long cmd, void *data)
{
    auto *ifc = static_cast<struct ifconf *>(data);
    int32_t space = ifc->ifc_len;
    char *dst = nullptr;
    if (ifc->ifc_buf != 0 && curlwp != nullptr && curlwp->l_ctp.msg != nullptr)
        dst = static_cast<char *>(curlwp->l_ctp.msg) + ifc->ifc_buf;
    int32_t total = 0, written = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp) {
        if (strnlen(ifp->if_xname, IFNAMSIZ) >= IFNAMSIZ)
            return ENAMETOOLONG;
        struct ifaddr *ifa = ifp->if_addrlist.tqh_first;
        // Stays false while every address has been left out for its size. The null ifa at the end
        // then yields one record with just the name, so the interface still appears.
        bool any = false;
        for (;; ifa = ifa->ifa_list.tqe_next) {
            const struct sockaddr *sa = ifa != nullptr ? ifa->ifa_addr : nullptr;
            if (ifa == nullptr && any)
                break;
            size_t size = old_entry_size(cmd, sa);
            if (size != 0) {
                any = true;
                uint8_t rec[IFNAMSIZ + 128] = {};
                std::memcpy(rec, ifp->if_xname, IFNAMSIZ);
                if (sa != nullptr) {
                    std::memcpy(rec + IFNAMSIZ, sa, sa->sa_len < 128 ? sa->sa_len : 128);
                    sa6_to_client(reinterpret_cast<struct sockaddr *>(rec + IFNAMSIZ));
                    if (static_cast<uint32_t>(cmd) == OSIOCGIFCONF) {
                        // The old layout: the family as 16 bits where length and family stand.
                        rec[IFNAMSIZ] = sa->sa_family;
                        rec[IFNAMSIZ + 1] = 0;
                    }
                }
                total += static_cast<int32_t>(size);
                if (dst != nullptr && space - written >= static_cast<int32_t>(size)) {
                    if (int err = copyout(rec, dst + written, size))
                        return err;
                    written += static_cast<int32_t>(size);
                }
            }
            if (ifa == nullptr)
                break;
        }
    }
    ifc->ifc_len = dst != nullptr ? written : total;
    return 0;
}

// Parents are created before their children, down to the three values. These are given the
// addresses of q's own fields, so q must live as long as the nodes. Only maxlen is writable.
void sysctl_net_ifq_setup(struct sysctllog **log, int pf, const char *pfname, const char *pfdesc, int ipn,
                          const char *ipname, const char *ipdesc, int qid, struct intrq *q)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, pfname, pfdesc, nullptr, 0, nullptr, 0,
                   CTL_NET, pf, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, ipname, ipdesc, nullptr, 0, nullptr, 0,
                   CTL_NET, pf, ipn, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ifq", "Protocol input queue controls",
                   nullptr, 0, nullptr, 0, CTL_NET, pf, ipn, qid, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_INT, "len", "Current input queue length",
                   nullptr, 0, &q->len, 0, CTL_NET, pf, ipn, qid, 1, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "maxlen",
                   "Maximum allowed input queue length", nullptr, 0, &q->maxlen, 0, CTL_NET, pf, ipn, qid, 2,
                   CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_INT, "drops",
                   "Packets dropped due to full input queue", nullptr, 0, &q->drops, 0, CTL_NET, pf, ipn, qid, 4,
                   CTL_EOL);
}

void sysctl_net_inet_ip_ifq_setup(struct sysctllog **log)
{
    sysctl_net_ifq_setup(log, AF_INET, "inet", net_inet_sysctl_desc, 0, "ip", net_inet_ip_sysctl_desc, 21, &ipintrq);
}

void sysctl_net_inet6_ip6_ifq_setup(struct sysctllog **log)
{
    sysctl_net_ifq_setup(log, AF_INET6, "inet6", nullptr, 41, "ip6", nullptr, 42, &ip6intrq);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_net_inet_ip_ifq_setup);
SYSCTL_SETUP(sysctl_net_inet6_ip6_ifq_setup);
