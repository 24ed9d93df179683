// The inet domain (family 2, "internet"): its protocol switch, the protocol-number map that
// turns the protocol field of a received header into a slot of that switch, and the address
// functions of sockaddr_in. Every protocol number without a slot of its own reaches the raw
// slot, 0 and 255 included.
#include "sys/kern/log.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/radix.h"
#include "sys/route/route.h"

// Operations of this family that are not all built yet: a null slot until they are.
#pragma weak ip_output
#pragma weak icmp_input
#pragma weak icmp_init

extern "C" {

const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};

// Slots in ip_protox are offsets from inetdomain.dom_protosw. Code that indexes inetsw with them
// gets the right entry only while both point at the same table, as they do here.
struct protosw *inetsw = inetsw_default;
uint8_t ip_protox[IPPROTO_MAX];

}  // extern "C"

namespace {

// Each trailing hex value is the OR of the flags named. The assertion below repeats all but the
// IPsec one, so renumbering one of those PR_ constants stops the build instead of changing what
// receivers of the flags do.
constexpr uint16_t kUdpFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF | PR_DESCRIBE;                     // 0x8103
constexpr uint16_t kTcpFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS | PR_PURGEIF |
                               PR_RECWAITALL | PR_DESCRIBE;                                          // 0xc1ac
constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF;                                     // 0x103
constexpr uint16_t kIcmpFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR | PR_DESCRIBE;                      // 0x8043
constexpr uint16_t kIpsecFlags = PR_ATOMIC | PR_ADDR;                                                // 0x3
constexpr uint16_t kLastFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR;                                    // 0x43

static_assert(kUdpFlags == 0x8103 && kTcpFlags == 0xc1ac && kRawFlags == 0x103 && kIcmpFlags == 0x8043 &&
              kLastFlags == 0x43, "the flags the socket layer and IPv4 input act on");

using input_fn = void (*)(struct mbuf *, ...);
using output_fn = int (*)(struct mbuf *, ...);

// A raw-type entry that uses the four raw operations.
struct protosw raw_entry(int proto, uint16_t flags, input_fn input, void (*init)(void) = nullptr,
                                   void (*fasttimo)(void) = nullptr, void (*slowtimo)(void) = nullptr)
{
    // The initialiser is positional and must follow the member order of struct protosw. The
    // explicit cast is needed because braces reject a narrowing from int. The last member, the
    // drain hook, is null for each entry built here.
    return {SOCK_RAW, &inetdomain, static_cast<int16_t>(proto), flags, input, rip_output, rip_ctlinput,
            rip_ctloutput, rip_usrreq, init, fasttimo, slowtimo, nullptr};
}

// All members are zero, so pr_domain is null. That null is what makes ip_protox_fill pass over
// slots 3 to 5.
struct protosw empty_entry() { return {}; }

}  // namespace

extern "C" {

// The position of an entry is its slot number, so inserting or moving one renumbers those behind
// it. encap_init stands in two entries and has to tolerate a second call. rip_init hangs on the
// last entry, not on slot 6, although both receive through rip_input.
struct protosw inetsw_default[INETSW_NENTRIES] = {
    {0, &inetdomain, 0, 0, nullptr, ip_output, nullptr, nullptr, nullptr, ip_init, nullptr, ip_slowtimo, ip_drain},
    {SOCK_DGRAM, &inetdomain, IPPROTO_UDP, kUdpFlags, udp_input, nullptr, udp_ctlinput, udp_ctloutput, udp_usrreq,
     udp_init, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &inetdomain, IPPROTO_TCP, kTcpFlags, tcp_input, nullptr, tcp_ctlinput, tcp_ctloutput, tcp_usrreq,
     tcp_init, nullptr, tcp_slowtimo, tcp_drain},
    empty_entry(),
    empty_entry(),
    empty_entry(),
    {SOCK_RAW, &inetdomain, IPPROTO_RAW, kRawFlags, rip_input, rip_output, rip_ctlinput, rip_ctloutput, rip_usrreq,
     nullptr, nullptr, nullptr, nullptr},
    raw_entry(IPPROTO_ICMP, kIcmpFlags, icmp_input, icmp_init),
    {SOCK_RAW, &inetdomain, IPPROTO_AH, kIpsecFlags, ipsec4_common_input, nullptr, ah4_ctlinput, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_ESP, kIpsecFlags, ipsec4_common_input, nullptr, esp4_ctlinput, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_IPCOMP, kIpsecFlags, ipsec4_common_input, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    raw_entry(IPPROTO_IPV4, kLastFlags, encap4_input, encap_init),
    raw_entry(IPPROTO_IPV6, kLastFlags, encap4_input, encap_init),
    raw_entry(IPPROTO_GRE, kLastFlags, gre_input),
    raw_entry(IPPROTO_MOBILE, kLastFlags, gre_mobile_input),
    raw_entry(IPPROTO_IGMP, kLastFlags, igmp_input, nullptr, igmp_fasttimo, igmp_slowtimo),
    raw_entry(0, kIcmpFlags, rip_input, rip_init),
};

// The two table pointers are the first entry and one past the last, the half-open range
// ip_protox_fill walks. The address functions and in_any are reached by other code through this
// record.
struct domain inetdomain = {
    AF_INET,
    "internet",
    nullptr,
    nullptr,
    nullptr,
    inetsw_default,
    inetsw_default + INETSW_NENTRIES,
    rn_inithead_inet,
    32,
    static_cast<int>(sizeof(struct sockaddr_in)),
    nullptr,
    nullptr,
    sockaddr_in_const_addr,
    sockaddr_in_addr,
    nullptr,
    reinterpret_cast<const struct sockaddr *>(&in_any),
    {&ipintrq, nullptr},
    nullptr,
    4,
    4,
    {nullptr},
};

void sockaddr_in_addrlen(const struct sockaddr *sa, socklen_t_k *slenp)
{
    if (slenp == nullptr)
        return;
    // The address starts 4 bytes into sockaddr_in, so only what sa_len covers beyond that counts,
    // held to 0 to 4. A full length of 16 gives 12 and is cut to 4; a trimmed length of 6 gives 2;
    // a length of 0 gives 0.
    int n = static_cast<int>(sa->sa_len) - 4;
    *slenp = static_cast<socklen_t_k>(n < 0 ? 0 : n > 4 ? 4 : n);
}

const void *sockaddr_in_const_addr(const struct sockaddr *sa, socklen_t_k *slenp)
{
    // The pointer is returned whatever sa_len says, even when the reported length is 0. A caller
    // handling trimmed addresses must go by *slenp; one that passes null gets no length at all.
    sockaddr_in_addrlen(sa, slenp);
    return &csatosin(sa)->sin_addr;
}

void *sockaddr_in_addr(struct sockaddr *sa, socklen_t_k *slenp)
{
    sockaddr_in_addrlen(sa, slenp);
    return &satosin(sa)->sin_addr;
}

int rnh_match_hint_inet(struct radix_node *rn, void *hint)
{
    // The cast relies on the radix node being at the very start of rtentry. The hint is only
    // compared as a pointer, never followed.
    return reinterpret_cast<struct rtentry *>(rn)->rt_ifp == hint;
}

int rn_inithead_inet(void **head, int off)
{
    int ok = rn_inithead(head, off);
    // The filter is set only after success, because on failure *head need not point at a usable
    // head.
    if (ok)
        static_cast<struct radix_head *>(*head)->rnh_match_hint = rnh_match_hint_inet;
    return ok;
}

void ip_protox_fill(void)
{
    // The raw entry is looked up first because its slot is the default for every protocol number.
    // Without it there would be nothing to fill the map with, hence the panic.
    struct protosw *raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
    if (raw == nullptr)
        panic("ip_init");
    struct protosw *base = inetdomain.dom_protosw;
    for (auto &slot : ip_protox)
        slot = static_cast<uint8_t>(raw - base);
    // This pass must follow the default fill, or its results would be overwritten. UDP puts 1 at
    // index 17 and ICMP puts 7 at index 1, while an unlisted number such as 200 keeps 6. Entries
    // with protocol 0 are skipped, so neither IPv4 itself nor the last raw entry claims index 0.
    // Should two entries share a number, the later one wins.
    for (struct protosw *pr = base; pr < inetdomain.dom_protoswNPROTOSW; pr++)
        if (pr->pr_domain != nullptr && pr->pr_domain->dom_family == AF_INET && pr->pr_protocol != 0 &&
            pr->pr_protocol != IPPROTO_RAW)
            ip_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - base);
}

}  // extern "C"

DOMAIN_DEFINE(inetdomain);
