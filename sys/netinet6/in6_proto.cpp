// The inet6 domain (family 24, "internet6"): its protocol switch, the map from next-header
// values to the entries whose input takes them, and the errno each control command gives IPv6
// sockets. Entries whose operations other parts provide name them; an operation not yet built
// is a null slot (and the map sends its value to the raw entry).
#include "sys/netinet6/in6_proto.h"

#include <cerrno>

#include "sys/kern/log.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/route/radix.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"

#pragma weak frag6_input
#pragma weak frag6_init
#pragma weak frag6_slowtimo
#pragma weak frag6_drain
#pragma weak pim6_input
#pragma weak ah6_ctlinput
#pragma weak esp6_ctlinput
#pragma weak udp6_ctlinput
#pragma weak udp6_init
#pragma weak rip6_init

namespace {

constexpr uint16_t kUdpFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF | PR_DESCRIBE;
constexpr uint16_t kTcpFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS | PR_PURGEIF |
                               PR_RECWAITALL | PR_DESCRIBE;
constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF;
// Entries with this set differ from kRawFlags in carrying PR_LASTHDR in place of PR_PURGEIF;
// extension headers carry neither.
constexpr uint16_t kLastFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR;
constexpr uint16_t kExtFlags = PR_ATOMIC | PR_ADDR;
// Pins the numeric values, so a renumbered PR_ constant stops the build. PR_ATOMIC and PR_ADDR
// make 0x3, and PR_LASTHDR adds 0x40 to give 0x43.
static_assert(kUdpFlags == 0x8103 && kTcpFlags == 0xc1ac && kRawFlags == 0x103 && kLastFlags == 0x43 &&
                  kExtFlags == 0x3,
              "the flags the socket layer and IPv6 input act on");

using input_fn = void (*)(struct mbuf *, ...);
using output_fn = int (*)(struct mbuf *, ...);

// Stores an IPv6 handler in the switch's variadic input slot. The pointer must be cast back before
// it is called, as ip6_input_of does. A weak handler that was not linked in is null and stays null
// here.
input_fn in(ip6_input_fn f) { return reinterpret_cast<input_fn>(reinterpret_cast<void (*)(void)>(f)); }
output_fn out(int (*f)(struct mbuf *, ...)) { return f; }

// An entry for input only: output, ctloutput and usrreq stay null, and ctl is null unless given.
struct protosw ext_entry(int proto, ip6_input_fn f, void *(*ctl)(int, const struct sockaddr *, void *) = nullptr)
{
    return {SOCK_RAW, &inet6domain, static_cast<int16_t>(proto), kExtFlags, in(f), nullptr, ctl, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr};
}

// These entries share the rip6 output, option and user-request routines, and differ only in
// protocol, flags, input, control input and init.
struct protosw raw_entry(int proto, uint16_t flags, ip6_input_fn f, void *(*ctl)(int, const struct sockaddr *, void *),
                         void (*init)(void))
{
    return {SOCK_RAW, &inet6domain, static_cast<int16_t>(proto), flags, in(f), out(rip6_output), ctl,
            rip6_ctloutput, rip6_usrreq, init, nullptr, nullptr, nullptr};
}

}  // namespace

extern "C" {

// Index into inet6sw for each next-header value. Until ip6_protox_fill runs it is all zeros, which
// selects entry 0, whose input is null.
uint8_t ip6_protox[256];

// Indexed by control command, with 0 meaning no error: commands 10 and 11 give ECONNREFUSED,
// command 20 ENOPROTOOPT.
const int inet6ctlerrmap[PRC6_NCMDS] = {0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
                                        ECONNREFUSED, ECONNREFUSED, EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0,
                                        ENOPROTOOPT};

// Order matters: ip6_protox holds positions in this array, INET6SW_RAW must name an entry with an
// input, and of two entries with input for one protocol the later wins the map. IPPROTO_IPV6
// appears twice, first without input for the stack's own hooks, then with encap6_input.
struct protosw inet6sw[INET6SW_NENTRIES] = {
    {0, &inet6domain, IPPROTO_IPV6, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ip6_init, nullptr, frag6_slowtimo,
     frag6_drain},
    {SOCK_DGRAM, &inet6domain, IPPROTO_UDP, kUdpFlags, in(udp6_input), nullptr, udp6_ctlinput, udp6_ctloutput,
     udp6_usrreq, udp6_init, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &inet6domain, IPPROTO_TCP, kTcpFlags, in(tcp6_input), nullptr, tcp6_ctlinput, tcp_ctloutput,
     tcp_usrreq, nullptr, nullptr, nullptr, nullptr},
    raw_entry(IPPROTO_RAW, kRawFlags, rip6_input, rip6_ctlinput, nullptr),
    raw_entry(IPPROTO_ICMPV6, kLastFlags, icmp6_input, rip6_ctlinput, icmp6_init),
    ext_entry(IPPROTO_DSTOPTS, dest6_input),
    ext_entry(IPPROTO_ROUTING, route6_input),
    ext_entry(IPPROTO_FRAGMENT, frag6_input),
    ext_entry(IPPROTO_AH, ipsec6_common_input, ah6_ctlinput),
    ext_entry(IPPROTO_ESP, ipsec6_common_input, esp6_ctlinput),
    ext_entry(IPPROTO_IPCOMP, ipsec6_common_input),
    raw_entry(IPPROTO_IPV4, kLastFlags, encap6_input, encap6_ctlinput, encap_init),
    raw_entry(IPPROTO_IPV6, kLastFlags, encap6_input, encap6_ctlinput, encap_init),
    raw_entry(IPPROTO_PIM, kLastFlags, pim6_input, nullptr, nullptr),
    raw_entry(0, kLastFlags, rip6_input, nullptr, rip6_init),
};

struct domain inet6domain = {
    AF_INET6,
    "internet6",
    nullptr,
    nullptr,
    nullptr,
    inet6sw,
    inet6sw + INET6SW_NENTRIES,
    rn_inithead_inet,
    64,
    static_cast<int>(sizeof(struct sockaddr_in6)),
    in6_domifattach,
    in6_domifdetach,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<const struct sockaddr *>(&in6_any),
    {&ip6intrq, nullptr},
    nullptr,
    8,
    16,
    {nullptr},
};

void ip6_protox_fill(void)
{
    struct protosw *raw = pffindproto(AF_INET6, IPPROTO_RAW, SOCK_RAW);
    // Without a raw entry the map would have no default to fill in.
    if (raw == nullptr)
        panic("ip6_init");
    struct protosw *base = inet6domain.dom_protosw;
    // The default goes in first, so values the next loop leaves alone reach raw input.
    for (auto &slot : ip6_protox)
        slot = static_cast<uint8_t>(raw - base);
    // Protocol 0 and IPPROTO_RAW are skipped, so their slots keep the default, as do protocols
    // with a null input. UDP (17) maps to 1; IPPROTO_IPV6 (41) skips entry 0 and maps to 12.
    for (struct protosw *pr = base; pr < inet6domain.dom_protoswNPROTOSW; pr++)
        if (pr->pr_domain != nullptr && pr->pr_domain->dom_family == AF_INET6 && pr->pr_protocol != 0 &&
            pr->pr_protocol != IPPROTO_RAW && pr->pr_input != nullptr)
            ip6_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - base);
}

ip6_input_fn ip6_input_of(int nxt)
{
    // The mask keeps the index within the 256 slots: 300 is looked up as 44.
    struct protosw *pr = &inet6sw[ip6_protox[nxt & 0xff]];
    // Covers a lookup made before the map is filled, when slots still point at entry 0.
    if (pr->pr_input == nullptr)
        pr = &inet6sw[INET6SW_RAW];
    // Reverses the cast made by in(), so the handler is called through its real type.
    return reinterpret_cast<ip6_input_fn>(reinterpret_cast<void (*)(void)>(pr->pr_input));
}

}  // extern "C"

DOMAIN_DEFINE(inet6domain);
