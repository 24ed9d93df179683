// The start-up event counters: the checksum counters of IPv4, TCP and UDP input, attached by
// evcnt_init.
#include "sys/device/evcnt.h"

// Each use defines one zeroed counter with no parent and null list links, so its owner can count
// in it before evcnt_init puts it on allevents. The record keeps the group and name pointers, not
// copies; string literals last long enough. Both lengths stay 0 until the attach.
#define CSUM_EVCNT(var, group, name) struct evcnt var = EVCNT_INITIALIZER(EVCNT_TYPE_MISC, nullptr, group, name)

extern "C" {

CSUM_EVCNT(ip_swcsum, "inet", "swcsum");
CSUM_EVCNT(ip_hwcsum_ok, "inet", "hwcsum ok");
CSUM_EVCNT(ip_hwcsum_bad, "inet", "hwcsum bad");

CSUM_EVCNT(tcp_swcsum, "tcp", "swcsum");
CSUM_EVCNT(tcp_hwcsum_data, "tcp", "hwcsum data");
CSUM_EVCNT(tcp_hwcsum_ok, "tcp", "hwcsum ok");
CSUM_EVCNT(tcp_hwcsum_bad, "tcp", "hwcsum bad");

// IPv6 counters reuse the IPv4 names, so only the group, tcp6 against tcp, tells the two sets
// apart in a report.
CSUM_EVCNT(tcp6_swcsum, "tcp6", "swcsum");
CSUM_EVCNT(tcp6_hwcsum_data, "tcp6", "hwcsum data");
CSUM_EVCNT(tcp6_hwcsum_ok, "tcp6", "hwcsum ok");
CSUM_EVCNT(tcp6_hwcsum_bad, "tcp6", "hwcsum bad");

CSUM_EVCNT(udp_swcsum, "udp", "swcsum");
CSUM_EVCNT(udp_hwcsum_data, "udp", "hwcsum data");
CSUM_EVCNT(udp_hwcsum_ok, "udp", "hwcsum ok");
CSUM_EVCNT(udp_hwcsum_bad, "udp", "hwcsum bad");

CSUM_EVCNT(udp6_swcsum, "udp6", "swcsum");
CSUM_EVCNT(udp6_hwcsum_data, "udp6", "hwcsum data");
CSUM_EVCNT(udp6_hwcsum_ok, "udp6", "hwcsum ok");
CSUM_EVCNT(udp6_hwcsum_bad, "udp6", "hwcsum bad");

// The first entry is the table's placeholder.
struct evcnt *const link_set_evcnts[] = {
    nullptr,
    &ip_swcsum, &ip_hwcsum_ok, &ip_hwcsum_bad,
    &tcp_swcsum, &tcp_hwcsum_data, &tcp_hwcsum_ok, &tcp_hwcsum_bad,
    &tcp6_swcsum, &tcp6_hwcsum_data, &tcp6_hwcsum_ok, &tcp6_hwcsum_bad,
    &udp_swcsum, &udp_hwcsum_data, &udp_hwcsum_ok, &udp_hwcsum_bad,
    &udp6_swcsum, &udp6_hwcsum_data, &udp6_hwcsum_ok, &udp6_hwcsum_bad,
};
// Counts the null placeholder too: 1 + 3 + 4 * 4 = 20 entries for 19 counters, so a loop over the
// table must test each pointer.
const int link_set_evcnts_count = sizeof link_set_evcnts / sizeof link_set_evcnts[0];

} // extern "C"
