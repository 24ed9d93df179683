// Weak stand-ins until the routing table lands (owner: the routing task): there are no routes,
// so nothing is installed, purged or checked, and no route record is ever handed in.
#include <cstddef>
#include <cstdint>

struct ifnet;
struct ifaddr;
struct rtentry;
struct sockaddr;

extern "C" {
__attribute__((weak)) int rtinit(struct ifaddr *, int, int) { return 0; }
__attribute__((weak)) void if_rt_purge(struct ifnet *) {}
__attribute__((weak)) int rt_check(struct rtentry **rtp, struct rtentry **rt0p, const struct sockaddr *, int)
{
    *rtp = rt0p != nullptr ? *rt0p : nullptr;
    return 0;
}
__attribute__((weak)) const struct sockaddr *rt_getkey(const struct rtentry *) { return nullptr; }
__attribute__((weak)) struct ifaddr *rt_get_ifa(const struct rtentry *) { return nullptr; }
__attribute__((weak)) void rt_replace_ifa(struct rtentry *, struct ifaddr *) {}
__attribute__((weak)) void rt_set_mtu(struct rtentry *, uint64_t) {}
__attribute__((weak)) uint32_t rt_get_flags(const struct rtentry *) { return 0; }
}
