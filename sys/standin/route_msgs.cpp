// Weak stand-ins until the routing socket lands (owner: the routing task): no listener exists,
// so the interface layer's announcements go nowhere.
struct ifnet;
struct ifaddr;
struct rtentry;

extern "C" {
__attribute__((weak)) void rt_ifmsg(struct ifnet *) {}
__attribute__((weak)) void rt_ifannouncemsg(struct ifnet *, int) {}
__attribute__((weak)) void rt_newaddrmsg(int, struct ifaddr *, int, struct rtentry *) {}
}
